// Ejecting a card: the block device behind the mount is unmounted and powered
// off through udisks (`udisksctl`, as the desktop's own eject does), or, on a
// system without udisks (no `udisksctl`, or no udisks service answering on
// the system bus), the mount is unmounted with `umount`. Programs run
// from argument vectors found on PATH, never through a shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace vq {

// Trailing '/' removed, one after another; "/" stays as it is.
std::string trim_mount_text(std::string_view mount);

// The operator's sentence for a failed program: its error output as lossy
// UTF-8, trimmed of white space, cut to 300 characters, line feeds as spaces;
// a fixed sentence when that is empty.
std::string eject_error_text(std::string_view err);

// True when `point` is the mount point of a drive the `volumes` list offers.
bool is_listed_mount(const std::string& point);

// Success, or the error text. A power-off that fails after a good unmount is
// still success: the card can be pulled.
std::expected<void, std::string> eject_volume(const std::string& mount);

}  // namespace vq
