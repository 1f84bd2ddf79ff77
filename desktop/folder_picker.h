// The page's folder picker: a folder dialog over the window that opens on a
// real folder (the home folder), so "Select" answers at once, and takes a
// path typed into its location entry (Ctrl+L, or typing "/") on Enter. What
// it hands back is always an existing folder; a typed path that names none
// keeps the dialog open with a message. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vq {

// The folder a typed text names: "~" and "~/..." from the home folder, other
// relative text against `base` (the folder the dialog shows), normalised as
// the engine normalises paths. Error: the operator's sentence when it names
// no existing folder (a link to a folder counts as the folder), or when its
// drive does not answer within 2 seconds.
std::expected<std::string, std::string> typed_folder(std::string_view text, const std::string& base);

// Shows the picker, titled `title`, modal over `parent`, and returns at once.
// `done` is called exactly once: with the chosen folder, or with nothing when
// the picker is cancelled or closed.
void pick_folder(GtkWindow* parent, const std::string& title,
                 std::function<void(std::optional<std::string>)> done);

}  // namespace vq
