// The one window: GTK 3 with a WebKitGTK view showing the embedded page on
// the app's own scheme, the page's bridge (commands, events, folder picker,
// file drops, drag area), and the close guard. GTK is touched only on the
// thread that calls `run_window`; replies and events from other threads are
// handed to its main loop and dropped once the view is gone.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app_context.h"
#include "host.h"

namespace vq {

// The page's command calls go here (the shell's `dispatch_command`, or a
// test's wrapper of it): false for a name that is no command.
using CommandHandler = std::function<bool(const std::shared_ptr<Host>&, std::string_view name,
                                          std::string_view args_json,
                                          std::shared_ptr<Responder> responder)>;

// Opens the window and runs the main loop until the window closes (code 0)
// or the host's `exit` ends it (that code). Error: why the window could not
// be made, such as "cannot open a display".
std::expected<int, std::string> run_window(const AppContext& ctx, CommandHandler handler);

// The whole program after `main`: the context built on an 8 MiB start-up
// thread, then the window. Returns the exit code; start-up failures print
// their line on standard error and give 101.
int start_program(AssetTable assets, CommandHandler handler);

}  // namespace vq
