// The desktop's services as the Linux desktop offers them, through GIO: no
// GTK here. None of them may fail a job: with no bus, no handler or a
// refusal they do nothing and return quietly.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "host.h"

namespace vq {

// logind's sleep inhibitor on the system bus (who "Vexa Qor", mode "block";
// "sleep:idle" for an offload, "idle" for a check); null without one.
std::unique_ptr<KeepAwake> inhibit_sleep(AwakeKind kind, const std::string& why);

// A notification body's text with '&', '<' and '>' as entities: servers that
// read body markup would otherwise take a drive's or card's name for markup.
std::string notification_body_text(const std::string& body);

// A notification through org.freedesktop.Notifications, bounded to ~2 s.
void send_notification(const std::string& title, const std::string& body);

// Opens a path or address with the desktop's default handler.
void open_with_default(const std::string& path_or_url);

// Shows a path selected in the file manager, else opens its folder.
void reveal_in_file_manager(const std::string& path);

// Runs a task on GLib's shared pool of blocking workers.
void run_on_blocking_pool(std::function<void()> task);

// The `Host` operations that the desktop provides as services; the window
// adds `emit` and `exit`.
class DesktopHost : public Host {
public:
    void notify(std::string title, std::string body) override { send_notification(title, body); }
    void open(std::string path_or_url) override { open_with_default(path_or_url); }
    void reveal(std::string path) override { reveal_in_file_manager(path); }
    std::unique_ptr<KeepAwake> keep_awake(AwakeKind kind, std::string why) override {
        return inhibit_sleep(kind, why);
    }
    void run_blocking(std::function<void()> task) override { run_on_blocking_pool(std::move(task)); }
};

}  // namespace vq
