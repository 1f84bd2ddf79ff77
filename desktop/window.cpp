/*
 * Hosts the program's single GTK window around a WebKit view that loads the embedded page from the
 * app's own URI scheme and links page and native code both ways. Page messages arrive on the "qor"
 * script-message channel, are checked in handle_message for origin and shape, and are either
 * answered there or passed to the command handler with a PageResponder. PageLink and PageResponder
 * may be called from any thread; both route their work through on_main_loop, so GTK and WebKit are
 * called only on the main loop. Events go from WindowHost into PageLink's queue and run as script
 * in the page, file drags become the page's drag-drop events, and the delete-event guard reads the
 * shared busy flag. run_window builds all of this, runs gtk_main and returns the exit code kept in
 * PageLink.
 */
#include "window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "desktop_services.h"
#include "drop_paths.h"
#include "flags.h"
#include "folder_picker.h"

namespace vq {
namespace {

// The page's drag-drop events travel as an event of this name (bridge.js).
constexpr char kDragDropEvent[] = "vq:drag-drop";

// Encodes text as a JSON string literal. Invalid UTF-8 bytes are replaced instead of making dump
// throw, so any native text, such as an error message or a path, can go into a reply or a script.
std::string json_text(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false,
                                                  nlohmann::json::error_handler_t::replace);
}

// Wraps already-serialized JSON in the page's success envelope without parsing it again, so the
// caller must pass valid JSON text; for example "null" gives {"ok":true,"value":null}.
std::string reply_value(std::string_view value_json) {
    return R"({"ok":true,"value":)" + std::string(value_json) + "}";
}

// The message goes through json_text, so quotes or bad bytes cannot break the envelope: unknown
// command "x" becomes {"ok":false,"error":"unknown command \"x\""}.
std::string reply_error(std::string_view error) {
    return R"({"ok":false,"error":)" + json_text(error) + "}";
}

// Runs fn on the main loop on a later turn, never inline, from any thread.
void on_main_loop(std::function<void()> fn) {
    // The function is moved to the heap and owned by the idle source. The destroy notify deletes
    // it once the source is gone, so the lambda's captures stay alive until it has run.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Removing the source after one call makes it one-shot, and that removal is what
            // triggers the destroy notify that frees the function.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Accepts the origin itself, or the origin followed by '/' and a path. A bare prefix match would
// also accept a longer name that only begins with the origin's text. The index is in range because
// a URI that starts with the origin and is not equal to it must be longer. A null URI, as from a
// view with nothing loaded, is refused.
bool is_app_uri(const char* uri) {
    if (!uri) return false;
    std::string_view u(uri);
    std::string_view origin(kAppOrigin);
    return u == origin || (u.starts_with(origin) && u[origin.size()] == '/');
}

// The page's side of the window, shared by every thread that emits or ends
// the application; only the main thread touches `view`.
class PageLink : public std::enable_shared_from_this<PageLink> {
public:
    // Set by run_window once the view exists and cleared by the view's destroy handler, so flush
    // drops any scripts queued after that.
    WebKitWebView* view = nullptr;  // main thread; null once the view is gone
    // Written by request_exit from any thread and read by run_window after gtk_main returns. It
    // stays 0 when the window is just closed.
    std::atomic<int> exit_code{0};

    // Any thread. Events keep their order: one queue, flushed on the main loop.
    void emit(std::string_view name, std::string_view payload_json) {
        // Payloads that are not valid JSON are dropped without notice. The payload is then passed
        // to the page as a JSON string through json_text, so both name and payload are quoted
        // inside the script.
        if (!nlohmann::json::accept(payload_json)) return;
        std::string script = "window.__qorDeliver&&window.__qorDeliver(" + json_text(name) + "," +
                             json_text(payload_json) + ")";
        // pending_ and scheduled_ are read and written only under mu_.
        std::lock_guard lock(mu_);
        pending_.push_back(std::move(script));
        // At most one flush is scheduled at a time. Emits that arrive before it runs only join the
        // queue, which keeps one order across threads and gathers a burst into a single main-loop
        // turn.
        if (scheduled_) return;
        scheduled_ = true;
        // Capturing shared_from_this keeps the link alive until the flush runs. It also requires
        // the link to be owned by a shared_ptr before any emit, as run_window does.
        on_main_loop([self = shared_from_this()] { self->flush(); });
    }

    // The code is stored before the quit is queued, so run_window reads it after gtk_main returns.
    // The quit runs on the main loop because GTK is not called from other threads.
    void request_exit(int code) {
        exit_code = code;
        on_main_loop([] { gtk_main_quit(); });
    }

private:
    // Swaps out the whole queue and clears scheduled_ in one locked step. An emit that arrives
    // while the scripts run then schedules a new flush instead of being lost, and running the
    // scripts outside the lock keeps emitters from waiting on them.
    void flush() {
        std::deque<std::string> scripts;
        {
            std::lock_guard lock(mu_);
            scripts.swap(pending_);
            scheduled_ = false;
        }
        // Once the view is destroyed, the swapped-out scripts are discarded.
        if (!view) return;
        // Runs each script with no callback, so its result or error is ignored.
        for (const auto& script : scripts)
            webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                                nullptr, nullptr);
    }

    std::mutex mu_;
    std::deque<std::string> pending_;
    bool scheduled_ = false;
};

// The host given to command handlers. It sends event emission and exit requests to the shared
// PageLink and takes everything else from DesktopHost.
class WindowHost final : public DesktopHost {
public:
    explicit WindowHost(std::shared_ptr<PageLink> link) : link_(std::move(link)) {}
    void emit(std::string_view name, std::string payload_json) override {
        link_->emit(name, payload_json);
    }
    void exit(int code) override { link_->request_exit(code); }

private:
    std::shared_ptr<PageLink> link_;
};

// One message of the page still to be answered; main thread only.
struct PendingReply {
    // Both references are taken in on_script_message and released by finish_reply.
    WebKitScriptMessageReply* reply;
    JSCContext* js;
};

// Sends the text to the page as a JS string, then drops the references taken in on_script_message
// and frees the record. It must therefore run exactly once for each PendingReply, on the main
// thread.
void finish_reply(PendingReply* pending, const std::string& text) {
    JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
    webkit_script_message_reply_return_value(pending->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(pending->reply);
    g_object_unref(pending->js);
    delete pending;
}

// Answers one command call exactly once, from any thread; a responder let go
// unanswered rejects, so the page's promise never hangs.
class PageResponder final : public Responder {
public:
    // Takes ownership of the pending reply. deliver hands it to finish_reply on the main loop.
    explicit PageResponder(PendingReply* pending) : pending_(pending) {}
    // When the last owner lets go of an unanswered responder, this rejects the call. That is how
    // test_no_answer, or a handler that drops its responder, still settles the page's promise.
    ~PageResponder() override {
        if (!answered_.exchange(true)) deliver(reply_error("the command ended without an answer"));
    }
    void resolve(std::string reply_json) override {
        // exchange lets the first of resolve, reject or destruction win across threads. Later
        // calls do nothing, so finish_reply runs at most once for pending_.
        if (answered_.exchange(true)) return;
        // The reply must already be serialized JSON. For example, resolve("\"late\"") reaches the
        // page as {"ok":true,"value":"late"}, while a bare late is sent back as an error.
        deliver(nlohmann::json::accept(reply_json) ? reply_value(reply_json)
                                                   : reply_error("the command's reply is not JSON"));
    }
    void reject(std::string error) override {
        if (answered_.exchange(true)) return;
        deliver(reply_error(error));
    }

private:
    // Always deferred, even on the main thread, so a handler that resolves at once still answers
    // the page on a later turn.
    void deliver(std::string text) {
        on_main_loop([pending = pending_, text = std::move(text)] { finish_reply(pending, text); });
    }
    PendingReply* pending_;
    std::atomic<bool> answered_{false};
};

// Per-window state, passed as user data to every signal handler. run_window releases it without
// freeing it, so the raw pointers held by callbacks stay valid.
struct Window {
    const AppContext* ctx = nullptr;
    CommandHandler handler;
    std::shared_ptr<PageLink> link;
    std::shared_ptr<WindowHost> host;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // A drag of files over the view.
    bool drag_inside = false;
    // True from a file drop until its data arrives. A leave seen in that gap must not end the
    // drag.
    bool dropping = false;
    // Id of the pending idle that decides a leave, or 0 when none is pending.
    guint leave_source = 0;
};

// --- the page's messages ------------------------------------------------

void start_move_drag(Window* w) {
    // The GdkWindow is null before the widget is realized.
    GdkWindow* gdk_window = gtk_widget_get_window(w->window);
    if (!gdk_window) return;
    // The pointer's button state is read here, at the time of the message, rather than taken from
    // the page.
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w->window)));
    GdkModifierType mask{};
    gdk_window_get_device_position(gdk_window, pointer, nullptr, nullptr, &mask);
    // The message comes after the press; a button already up was a click.
    if (!(mask & GDK_BUTTON1_MASK)) return;
    // The pointer's root position and button 1 are passed to the window manager as the start of
    // the move.
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(w->window), 1, x, y, GDK_CURRENT_TIME);
}

// Switches between maximized and normal size on each call.
void toggle_maximize(Window* w) {
    if (gtk_window_is_maximized(GTK_WINDOW(w->window)))
        gtk_window_unmaximize(GTK_WINDOW(w->window));
    else
        gtk_window_maximize(GTK_WINDOW(w->window));
}

// Every path ends in finish_reply exactly once: directly, through the folder picker's callback, or
// through the PageResponder.
void handle_message(Window* w, JSCValue* value, PendingReply* pending) {
    // Messages are answered only while the view shows the app's own origin. Any other page gets a
    // refusal and nothing runs.
    if (!is_app_uri(webkit_web_view_get_uri(w->view)))
        return finish_reply(pending, reply_error("refused: the page is not the application's own"));
    nlohmann::json message;
    // Only a string message is parsed. Other JS values leave message null and are refused below,
    // and a parse failure yields a discarded value instead of an exception inside the GLib
    // callback.
    if (jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        message = nlohmann::json::parse(text, nullptr, false);
        g_free(text);
    }
    if (!message.is_object() || !message.contains("kind") || !message["kind"].is_string())
        return finish_reply(pending, reply_error("refused: not a message of the window's bridge"));
    const std::string kind = message["kind"];

    if (kind == "invoke") {
        // A command name of any other kind is a bad message, never a throw
        // out of the main loop's callback.
        const auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string())
            return finish_reply(pending, reply_error("refused: not a message of the window's bridge"));
        const std::string name = cmd->get<std::string>();
        // Args are serialized again so the handler always gets JSON text. Missing args become
        // "{}", while args of another type, such as an array, are passed on as they are.
        std::string args = message.contains("args") ? message["args"].dump(
                                                          -1, ' ', false, nlohmann::json::error_handler_t::replace)
                                                    : "{}";
        // Shared so the handler can keep it for a later or threaded answer. When every copy is
        // dropped unanswered, the destructor rejects.
        auto responder = std::make_shared<PageResponder>(pending);
        bool handled = false;
        try {
            handled = w->handler(w->host, name, args, responder);
        } catch (const std::exception& e) {
            // If the handler had already answered before it threw, this reject does nothing,
            // because a responder answers only once.
            responder->reject(e.what());
            return;
        }
        if (!handled) responder->reject("unknown command \"" + name + "\"");
    } else if (kind == "pick-folder") {
        const auto title = message.find("title");
        // A missing or non-string title becomes an empty title. The picker's callback finishes the
        // reply: null if nothing was chosen, otherwise the path as a JSON string.
        pick_folder(GTK_WINDOW(w->window), title != message.end() && title->is_string() ? title->get<std::string>() : "",
                    [pending](std::optional<std::string> path) {
                        finish_reply(pending, reply_value(path ? json_text(*path) : "null"));
                    });
    } else if (kind == "start-drag") {
        start_move_drag(w);
        finish_reply(pending, reply_value("null"));
    } else if (kind == "toggle-maximize") {
        toggle_maximize(w);
        finish_reply(pending, reply_value("null"));
    } else {
        finish_reply(pending, reply_error("refused: not a message of the window's bridge"));
    }
}

// Takes its own references to the reply and the JS context because the answer may come on a later
// main-loop turn, after this signal returns. Returning TRUE tells WebKit that a reply will be
// given.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                     JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    handle_message(static_cast<Window*>(data), value, pending);
    return TRUE;
}

// --- navigation and the app's scheme -----------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // Requests to open a new window are always ignored.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Navigations to anything outside the app origin are ignored, so the view never leaves the
        // bundled page. Other decision types fall through to WebKit's default by returning FALSE.
        if (!is_app_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

// Serves every request on the app's scheme from the embedded asset table. Status, type and body
// come from serve_asset, and only HTML responses also carry the context's content security policy.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto* ctx = static_cast<const AppContext*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    AssetResponse served = serve_asset(*ctx->assets, path ? path : "");

    // The body is moved to the heap and owned by the GBytes. Its free function deletes the string
    // when the last reference to the bytes goes, which is after WebKit has read the stream.
    auto* body = new std::string(std::move(served.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); },
                                               body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    // A null reason phrase leaves the status text to WebKit.
    webkit_uri_scheme_response_set_status(response, served.status, nullptr);
    webkit_uri_scheme_response_set_content_type(response, served.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served.content_type.c_str());
    if (served.is_html)
        soup_message_headers_append(headers, "Content-Security-Policy", ctx->content_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // Only this function's own references are dropped here. The request has been finished with the
    // response, so WebKit holds what it still uses.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// --- files dragged onto the view -----------------------------------------
// GTK's drag signals are taken before WebKit's own handlers, so a file
// dropped on the page becomes the page's drop event and the view never
// navigates to it. Drags that carry no files stay WebKit's.

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

// A drag counts as a file drag only if it offers a text/uri-list target.
bool offers_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
    return false;
}

// paths is given only for "drop"; the other drag events carry none.
void emit_drag(Window* w, const char* type, const std::vector<std::string>* paths = nullptr) {
    w->link->emit(kDragDropEvent, drag_drop_payload(type, paths));
}

// Cancelling a pending leave decision keeps a motion or drop that follows a leave from being
// followed by a false "leave" event.
void cancel_leave(Window* w) {
    if (w->leave_source) g_source_remove(w->leave_source);
    w->leave_source = 0;
}

// The first motion of a file drag emits "enter" and later ones "over". Copy is chosen whenever the
// source allows it; otherwise the source's suggested action is used.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    if (!offers_files(context)) return FALSE;
    cancel_leave(w);
    emit_drag(w, w->drag_inside ? "over" : "enter");
    w->drag_inside = true;
    GdkDragAction action = (gdk_drag_context_get_actions(context) & GDK_ACTION_COPY)
                               ? GDK_ACTION_COPY
                               : gdk_drag_context_get_suggested_action(context);
    gdk_drag_status(context, action, time);
    // Returning TRUE claims the motion, so WebKit does not handle it too.
    return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Leaves of drags that never became file drags are left to WebKit.
    if (!w->drag_inside) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    // GTK also sends a leave just before a drop: decide on the next turn.
    cancel_leave(w);
    // If a drop comes before this idle runs, on_drag_drop cancels it and sets dropping, so no
    // "leave" is sent for the drop's own leave.
    w->leave_source = g_idle_add(
        [](gpointer p) -> gboolean {
            auto* w = static_cast<Window*>(p);
            w->leave_source = 0;
            if (!w->dropping) {
                w->drag_inside = false;
                emit_drag(w, "leave");
            }
            return G_SOURCE_REMOVE;
        },
        w);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Drops that carry no files are left to WebKit.
    if (!offers_files(context)) return FALSE;
    cancel_leave(w);
    w->dropping = true;
    // Asks for the URI list. The data arrives in on_drag_data_received, which emits the drop and
    // finishes it.
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint,
                           GtkSelectionData* selection, guint, guint time, gpointer data) {
    auto* w = static_cast<Window*>(data);
    // Data that on_drag_drop did not request is left to WebKit's own handler.
    if (!w->dropping) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    w->dropping = false;
    w->drag_inside = false;
    // The NULL-terminated URI array is handed to paths_from_uris and then freed with g_strfreev.
    gchar** uris = gtk_selection_data_get_uris(selection);
    std::vector<std::string> paths = paths_from_uris(uris);
    g_strfreev(uris);
    emit_drag(w, "drop", &paths);
    // Reports the drop as successful without asking the source to delete the files.
    gtk_drag_finish(context, TRUE, FALSE, time);
}

// --- the close guard -------------------------------------------------------

// While a job runs the close is refused and the page asked to confirm; at
// any other time the window closes and the program ends.
gboolean close_request_guard(GtkWidget*, GdkEvent*, gpointer data) {
    // Returning FALSE lets the delete proceed: the window is destroyed, and the destroy handler
    // set in run_window quits the main loop. Returning TRUE keeps the window open, and the
    // question is sent through the host, so it goes through PageLink's queue.
    if (!busy_flag.load()) return FALSE;
    static_cast<Window*>(data)->host->emit("qor-confirm-quit", "null");
    return TRUE;
}

// Builds the view with its own web context, the app scheme, the injected bridge script, the "qor"
// message handler and the settings. It returns null if the view cannot be made.
WebKitWebView* make_view(Window* w) {
    const AppContext& ctx = *w->ctx;
    WebKitWebContext* web_context = webkit_web_context_new();
    // ctx is passed with no destroy notify, so it must outlive the view.
    webkit_web_context_register_uri_scheme(web_context, kAppScheme, on_scheme_request,
                                           const_cast<AppContext*>(&ctx), nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start in the top frame only, so the bridge exists before page scripts
    // run, and subframes do not get it.
    WebKitUserScript* bridge = webkit_user_script_new(
        ctx.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    // The "::qor" detail matches the handler name registered below, so only messages on that name
    // reach on_script_message, with w as data.
    g_signal_connect(content, "script-message-with-reply-received::qor",
                     G_CALLBACK(on_script_message), w);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "qor", nullptr);

#ifdef NDEBUG
    // Developer tools are enabled only in builds without NDEBUG.
    const gboolean developer_tools = FALSE;
#else
    const gboolean developer_tools = TRUE;
#endif
    // The chime must play without a click first: media needs no gesture and
    // autoplay is allowed, which also lets the page's audio context start.
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", developer_tools, "media-playback-requires-user-gesture", FALSE,
        "enable-webaudio", TRUE, "enable-javascript", TRUE, nullptr);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, "settings", settings,
                                              "website-policies", policies, nullptr));
    // The view holds its own references to these objects, so dropping ours here leaves them owned
    // by the view.
    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(web_context);
    if (!view) return nullptr;

    // background is 0xRRGGBB. For example, 0x1e1e1e gives 30/255 ≈ 0.118 for each channel with
    // alpha 1, so the view shows the app's color before the page paints.
    const std::uint32_t bg = ctx.window.background;
    GdkRGBA ground = {((bg >> 16) & 0xff) / 255.0, ((bg >> 8) & 0xff) / 255.0, (bg & 0xff) / 255.0, 1.0};
    webkit_web_view_set_background_color(view, &ground);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // Drag handlers are connected only when the context allows file drops; otherwise every drag
    // stays with WebKit.
    if (ctx.window.file_drop) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), w);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), w);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), w);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), w);
    }
    // The unary plus turns the captureless lambda into a function pointer for G_CALLBACK. Clearing
    // link->view makes any later flush discard its scripts.
    g_signal_connect(view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         static_cast<Window*>(data)->link->view = nullptr;
                     }),
                     w);
    return view;
}

}  // namespace

// Call on the thread that is to own GTK. ctx's address is kept by the window and the scheme
// handler, so ctx must outlive the call.
std::expected<int, std::string> run_window(const AppContext& ctx, CommandHandler handler) {
    // The id names the program to the desktop (X11 class, Wayland app id).
    g_set_prgname(ctx.identifier.c_str());
    g_set_application_name(ctx.product_name.c_str());
    // Returns an error when there is no display, instead of aborting as gtk_init would.
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open a display");
    if (ctx.window.dark_theme)
        g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

    auto w = std::make_unique<Window>();
    w->ctx = &ctx;
    w->handler = std::move(handler);
    // The link is shared by the host and by queued flush closures. The host is shared with
    // handlers, which may keep it on other threads.
    w->link = std::make_shared<PageLink>();
    w->host = std::make_shared<WindowHost>(w->link);
    w->host->warm_records_cache();

    w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (!w->window) return std::unexpected("the window cannot be created");
    GtkWindow* window = GTK_WINDOW(w->window);
    gtk_window_set_title(window, ctx.window.title.c_str());
    gtk_window_set_default_size(window, ctx.window.width, ctx.window.height);
    // Only the minimum size is used. The other zeroed fields are ignored because only
    // GDK_HINT_MIN_SIZE is passed.
    GdkGeometry geometry{};
    geometry.min_width = ctx.window.min_width;
    geometry.min_height = ctx.window.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, ctx.window.resizable);
    gtk_window_set_icon_name(window, ctx.icon_name.c_str());

    // Paints the GTK window in the same color as the view's background, so no other color shows
    // before the page paints or while resizing. snprintf truncates to the buffer instead of
    // overrunning it.
    char css[64];
    std::snprintf(css, sizeof css, "window { background-color: #%06x; }", ctx.window.background);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w->window),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);

    w->view = make_view(w.get());
    if (!w->view) return std::unexpected("the web view cannot be created");
    // Flushes run only inside gtk_main, so events queued before this point are still delivered to
    // this view.
    w->link->view = w->view;
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    // delete-event goes through the close guard. destroy quits the main loop, leaving exit_code as
    // it is: 0 unless exit was requested.
    g_signal_connect(w->window, "delete-event", G_CALLBACK(close_request_guard), w.get());
    g_signal_connect(w->window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

    // For example, content "index.html" gives the origin followed by "/index.html", which
    // is_app_uri accepts.
    std::string start = std::string(kAppOrigin) + "/" + ctx.window.content;
    webkit_web_view_load_uri(w->view, start.c_str());
    gtk_widget_show_all(w->window);
    gtk_main();
    int code = w->link->exit_code.load();
    // The widgets are left as they are: the process ends next.
    (void)w.release();
    return code;
}

}  // namespace vq
