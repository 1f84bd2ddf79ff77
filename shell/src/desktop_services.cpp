#include "desktop_services.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <memory>

#include "fsio.h"
#include "unique_fd.h"

namespace vq {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kCallMs = 2000;

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

// A private connection to the system or session bus, made within kConnectMs;
// null without a bus. Private, so a bus that goes away takes nothing of the
// program with it and every call finds the bus the environment names now.
Connection open_bus(GBusType type) {
    gchar* address = g_dbus_address_get_for_bus_sync(type, nullptr, nullptr);
    if (!address) return nullptr;
    // No session bus: never let GLib start one through dbus-launch.
    if (g_str_has_prefix(address, "autolaunch:")) {
        g_free(address);
        return nullptr;
    }

    struct Wait {
        GDBusConnection* connection = nullptr;
        bool done = false;
    } wait;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GCancellable* cancel = g_cancellable_new();
    GSource* timer = g_timeout_source_new(kConnectMs);
    g_source_set_callback(
        timer,
        [](gpointer c) {
            g_cancellable_cancel(static_cast<GCancellable*>(c));
            return G_SOURCE_REMOVE;
        },
        cancel, nullptr);
    g_source_attach(timer, context);
    g_dbus_connection_new_for_address(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel,
        [](GObject*, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            w->connection = g_dbus_connection_new_for_address_finish(result, nullptr);
            w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_object_unref(cancel);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_free(address);
    return Connection(wait.connection);
}

void close_bus(Connection& bus) {
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
}

class InhibitGuard : public KeepAwake {
public:
    explicit InhibitGuard(UniqueFd fd) : fd_(std::move(fd)) {}

private:
    UniqueFd fd_;  // logind holds the lock until this is closed
};

std::string parent_folder(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

struct PoolTask {
    // Written before the hand-off and read after it, so that checkers that do
    // not see GLib's own locks still see the order.
    std::atomic<bool> ready{false};
    std::function<void()> fn;
};

void run_pool_task(gpointer data, gpointer) {
    std::unique_ptr<PoolTask> task(static_cast<PoolTask*>(data));
    if (!task->ready.load(std::memory_order_acquire)) return;
    try {
        task->fn();
    } catch (...) {
    }
}

GThreadPool* blocking_pool() {
    // Shared threads, at most 64 busy at once: a dead network mount may hold
    // a few for a long time, and the rest still run.
    static GThreadPool* pool = g_thread_pool_new(run_pool_task, nullptr, 64, FALSE, nullptr);
    return pool;
}

}  // namespace

std::unique_ptr<KeepAwake> inhibit_sleep(AwakeKind kind, const std::string& why) {
    Connection bus = open_bus(G_BUS_TYPE_SYSTEM);
    if (!bus) return nullptr;
    const char* what = kind == AwakeKind::offload ? "sleep:idle" : "idle";
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
        "Inhibit", g_variant_new("(ssss)", what, "Vexa Qor", why.c_str(), "block"), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, &fds, nullptr, nullptr);
    close_bus(bus);
    std::unique_ptr<KeepAwake> guard;
    if (reply && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        const int fd = g_unix_fd_list_get(fds, index, nullptr);  // a duplicate we own
        if (fd >= 0) guard = std::make_unique<InhibitGuard>(UniqueFd(fd));
    }
    if (fds) g_object_unref(fds);  // closes the list's own copies
    if (reply) g_variant_unref(reply);
    return guard;
}

std::string notification_body_text(const std::string& body) {
    std::string out;
    for (const char c : lossy_utf8(body)) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

void send_notification(const std::string& title, const std::string& body) {
    Connection bus = open_bus(G_BUS_TYPE_SESSION);
    if (!bus) return;
    const std::string summary = lossy_utf8(title);
    const std::string text = notification_body_text(body);
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "Vexa Qor", 0u, "", summary.c_str(), text.c_str(), nullptr, nullptr, -1),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    close_bus(bus);
}

void open_with_default(const std::string& path_or_url) {
    if (path_or_url.empty() || path_or_url.find('\0') != std::string::npos) return;
    // An address goes as it is; a path goes absolute, so it can never read as an option.
    const bool address = g_uri_peek_scheme(path_or_url.c_str()) != nullptr;
    const std::string target = address ? path_or_url : long_path(path_or_url);
    gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(target.c_str()), nullptr};
    g_spawn_async(nullptr, argv, nullptr,
                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                           G_SPAWN_STDERR_TO_DEV_NULL),
                  nullptr, nullptr, nullptr, nullptr);
}

void reveal_in_file_manager(const std::string& path) {
    if (path.empty() || path.find('\0') != std::string::npos) return;
    const std::string full = long_path(path);
    bool shown = false;
    if (gchar* uri = g_filename_to_uri(full.c_str(), nullptr, nullptr)) {
        if (Connection bus = open_bus(G_BUS_TYPE_SESSION)) {
            const gchar* uris[] = {uri, nullptr};
            GVariant* reply = g_dbus_connection_call_sync(
                bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                G_DBUS_CALL_FLAGS_NONE, kCallMs, nullptr, nullptr);
            shown = reply != nullptr;
            if (reply) g_variant_unref(reply);
            close_bus(bus);
        }
        g_free(uri);
    }
    if (!shown) open_with_default(parent_folder(full));
}

void run_on_blocking_pool(std::function<void()> task) {
    auto t = std::make_unique<PoolTask>();
    t->fn = std::move(task);
    t->ready.store(true, std::memory_order_release);
    // Even when no new thread can be started the task stays queued for the
    // pool's other threads, so the pool owns it either way.
    g_thread_pool_push(blocking_pool(), t.release(), nullptr);
}

}  // namespace vq
