#include "folder_picker.h"

#include <chrono>
#include <utility>

#include "detached.h"
#include "fsio.h"
#include "util.h"

namespace vq {
namespace {

// Not one of GTK's accept responses: GTK's own handling of those reads the
// location entry itself and, in folder mode, makes a folder of a typed name
// that does not exist. "Select" is answered here instead.
constexpr gint kSelect = 1;

struct Picker {
    std::function<void(std::optional<std::string>)> done;
};

void answer(Picker* picker, std::optional<std::string> path) {
    if (auto done = std::exchange(picker->done, nullptr)) done(std::move(path));
}

// GTK makes the location entry when it is first shown and destroys it when
// the dialog goes back to its path bar; it is the one entry of this type.
bool is_location_entry(GtkWidget* widget) {
    return widget && GTK_IS_ENTRY(widget) &&
           std::string_view(G_OBJECT_TYPE_NAME(widget)) == "GtkFileChooserEntry";
}

void find_location_entry(GtkWidget* widget, gpointer found) {
    auto** entry = static_cast<GtkWidget**>(found);
    if (*entry) return;
    if (is_location_entry(widget) && gtk_widget_get_mapped(widget))
        *entry = widget;
    else if (GTK_IS_CONTAINER(widget))
        gtk_container_forall(GTK_CONTAINER(widget), find_location_entry, found);
}

std::optional<std::string> chooser_folder(GtkFileChooser* chooser, bool current) {
    char* path = current ? gtk_file_chooser_get_current_folder(chooser) : gtk_file_chooser_get_filename(chooser);
    if (!path) return std::nullopt;
    std::string text(path);
    g_free(path);
    return text;
}

void show_problem(GtkWidget* dialog, const std::string& sentence) {
    GtkWidget* message = gtk_message_dialog_new(
        GTK_WINDOW(dialog), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", sentence.c_str());
    gtk_window_set_title(GTK_WINDOW(message), "Not a folder");
    g_signal_connect(message, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(message);
}

// "Select", or Enter in the location entry: a path in the entry wins, as it
// is what the dialog shows; otherwise the highlighted folder, else the one shown.
void select_folder(GtkWidget* dialog) {
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    GtkWidget* entry = nullptr;
    find_location_entry(dialog, &entry);
    const char* typed = entry ? gtk_entry_get_text(GTK_ENTRY(entry)) : "";
    std::expected<std::string, std::string> folder = std::unexpected("Choose a folder first.");
    if (typed && *typed) {
        folder = typed_folder(typed, chooser_folder(chooser, true).value_or(""));
    } else if (auto chosen = chooser_folder(chooser, false)) {
        folder = typed_folder(*chosen, "");
    }
    if (!folder) return show_problem(dialog, folder.error());
    answer(static_cast<Picker*>(g_object_get_data(G_OBJECT(dialog), "vq-picker")), *folder);
    gtk_widget_destroy(dialog);
}

// GTK completes a typed path in place, the added part selected, and after a
// trailing '/' even adds the only folder inside: Enter would then take a
// folder that was never typed. The entry turns that completion back on with
// each folder it loads, so its insertion is refused instead; Tab still
// completes, in plain sight.
void on_set_focus(GtkWindow*, GtkWidget* widget, gpointer) {
    if (!is_location_entry(widget)) return;
    GtkEntryCompletion* completion = gtk_entry_get_completion(GTK_ENTRY(widget));
    if (!completion || g_object_get_data(G_OBJECT(completion), "vq-as-typed")) return;
    g_object_set_data(G_OBJECT(completion), "vq-as-typed", completion);
    g_signal_connect(completion, "insert-prefix",
                     G_CALLBACK(+[](GtkEntryCompletion*, gchar*, gpointer) -> gboolean { return TRUE; }), nullptr);
}

gboolean on_key_press(GtkWidget* dialog, GdkEventKey* event, gpointer) {
    const bool enter = event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter ||
                       event->keyval == GDK_KEY_ISO_Enter;
    if (!enter || !is_location_entry(gtk_window_get_focus(GTK_WINDOW(dialog)))) return FALSE;
    select_folder(dialog);
    return TRUE;
}

void on_response(GtkDialog* dialog, gint response, gpointer) {
    if (response == kSelect) return select_folder(GTK_WIDGET(dialog));
    answer(static_cast<Picker*>(g_object_get_data(G_OBJECT(dialog), "vq-picker")), std::nullopt);
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

}  // namespace

std::expected<std::string, std::string> typed_folder(std::string_view text, const std::string& base) {
    if (text.empty()) return std::unexpected("Type a folder's path.");
    const bool from_home = text == "~" || text.starts_with("~/");
    std::string path;
    if (text.starts_with('/') || from_home)
        path = long_path(text);
    else if (!base.empty())
        path = long_path(base + "/" + std::string(text));
    // No folder shown and a relative text: the working folder means nothing here.
    if (path.empty())
        return std::unexpected("There is no folder at " + display_path(text) + ".");
    // A path on a drive that stopped answering must not freeze the window:
    // the look goes to a thread of its own, waited for a moment only.
    const std::optional<bool> found = call_within(std::chrono::seconds(2), [path] { return folder_exists(path); });
    if (!found)
        return std::unexpected(display_path(path) + " does not answer. Check the drive and its cable.");
    if (!*found) return std::unexpected("There is no folder at " + display_path(path) + ".");
    return path;
}

void pick_folder(GtkWindow* parent, const std::string& title,
                 std::function<void(std::optional<std::string>)> done) {
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        title.empty() ? "Choose a folder" : title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
        "_Cancel", GTK_RESPONSE_CANCEL, "_Select", kSelect, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), kSelect);
    // Left to itself GTK opens on "Recent", where nothing can be selected.
    std::string start = home_dir();
    if (!folder_exists(start)) start = "/";
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());

    // Answered with nothing if the dialog goes without an answer.
    g_object_set_data_full(G_OBJECT(dialog), "vq-picker", new Picker{std::move(done)}, [](gpointer p) {
        auto* picker = static_cast<Picker*>(p);
        answer(picker, std::nullopt);
        delete picker;
    });
    g_signal_connect(dialog, "set-focus", G_CALLBACK(on_set_focus), nullptr);
    g_signal_connect(dialog, "key-press-event", G_CALLBACK(on_key_press), nullptr);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace vq
