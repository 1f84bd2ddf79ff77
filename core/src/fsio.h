// Paths and the small file-system services the engine shares. Every path the
// engine opens is absolute and lexically normalised (`long_path`); relative
// paths use '/' and are joined with `join_rel`, never with an operator that
// lets an absolute right side replace the base. Nothing here logs; failures
// come back as sentences. A path holding a NUL byte is refused with
// "Invalid argument" before any system call sees it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "unique_fd.h"

namespace vq {

// `other` is a FIFO, socket or device: never opened by a copy or a check.
enum class FileKind : std::uint8_t { file = 0, folder = 1, link = 2, other = 3 };

struct FileInfo {
    std::uint64_t size = 0;
    std::int64_t mtime = 0;        // 0 before 1970
    std::uint32_t mtime_nanos = 0; // 0 before 1970
    FileKind kind = FileKind::file;
};

// "~" and "~/..." expanded, made absolute against the working folder,
// "." dropped, ".." popped (never above "/"), no doubled or trailing '/'.
// A text holding a NUL byte comes back unchanged, so that it is refused.
std::string long_path(std::string_view text);
// base + '/' + rel; an empty rel gives base; a leading '/' of rel never escapes base.
std::string join_rel(std::string_view base, std::string_view rel);
// The path as shown to people (`visible_text`): invalid UTF-8 bytes become
// U+FFFD, control characters are shown escaped.
std::string display_path(std::string_view path);
// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string lossy_utf8(std::string_view text);
bool valid_utf8(std::string_view text);
// True when the text holds a control character (a byte below 0x20, or 0x7F),
// which no XML document can hold as it is.
bool has_control_character(std::string_view text);

// lstat: a link is reported as a link, never followed.
std::optional<FileInfo> file_info(const std::string& path);
// Names in byte order. "cannot read folder {}: {}" / "cannot finish reading folder {}: {}".
std::expected<std::vector<std::string>, std::string> list_dir(const std::string& dir);
// "cannot make folder {}: {}"
std::expected<void, std::string> make_dir_all(const std::string& path);
// Sets access and modification time (nanoseconds kept); failures are ignored.
void set_mtime(const std::string& path, std::int64_t secs, std::uint32_t nanos);

bool folder_exists(const std::string& path);
// Whole content of a regular file; the error is `io_error_text` of the failure
// ("not a regular file" for FIFOs, devices and folders, which are never read).
std::expected<std::string, std::string> read_whole_file(const std::string& path);
// Writes every byte, continuing partial writes and retrying EINTR; false with
// errno set on failure.
bool write_all(int fd, std::string_view data);

// ---- Below a drive's root ----
// What the engine makes on a drive lies below the destination folder the
// operator chose (`root`; links in the root's own path are the operator's).
// Below it every folder and file is reached from the root's descriptor
// without following a link and without crossing a mount point (openat2 with
// RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV), so a link or a
// volume mounted on the drive can never send a write, a listing or a removal
// anywhere else. `path` is absolute and is `root` or lies below it; any other
// path is refused (EXDEV). Errors are errno values: ELOOP for a link on the
// way, EXDEV for a mount point, ENOTDIR for a file where a folder must be.

// openat2 of path with `flags` (O_NOFOLLOW and O_CLOEXEC added); on a kernel
// without openat2, a walk one name at a time under the same rules.
std::expected<UniqueFd, int> open_below(const std::string& root, const std::string& path, int flags,
                                        mode_t mode = 0);
// The same from an open folder: `rel` is relative to `dir`.
std::expected<UniqueFd, int> openat_below(int dir, const std::string& rel, int flags, mode_t mode = 0);
// The folder holding path, opened below root, and path's last name.
struct BelowEntry {
    UniqueFd dir;
    std::string name;
};
std::expected<BelowEntry, int> entry_below(const std::string& root, const std::string& path);
// Makes the folder path and the missing folders on the way from root, and
// opens it. "cannot make folder {}: {}", naming a link, a file or another
// volume found on the way.
std::expected<UniqueFd, std::string> make_dir_below(const std::string& root, const std::string& path);
// The same walk from root's open descriptor (root_fd is `root`, opened and
// checked by the caller), one name at a time under the rules above; with
// `make_missing` false nothing is made and a missing folder fails ("cannot
// open folder {}: {}").
std::expected<UniqueFd, std::string> open_dir_below(int root_fd, const std::string& root, const std::string& path,
                                                    bool make_missing);
// Its sentence for errno err at `level` on the way to `path`: "cannot make
// folder {path}: {level} is a link, not a folder" (or "is another volume
// mounted there", "is not a folder"), else the system's text.
std::string cannot_make_folder(const std::string& path, const std::string& level, int err);
// `set_mtime` of a folder or file below root; failures are ignored.
void set_mtime_below(const std::string& root, const std::string& path, std::int64_t secs, std::uint32_t nanos);
// `list_dir` of a folder below root, with its sentences.
std::expected<std::vector<std::string>, std::string> list_dir_below(const std::string& root, const std::string& path);
// The reason for an errno of the calls above, as a few words for a sentence:
// a link or a mount point says so; anything else is `io_error_text`.
std::string below_reason(int err);

// ---- Inside a chosen folder -------------------------------------------------
// A folder a person chose may hold links and mount points leading anywhere;
// below it the engine opens nothing through either.

// `openat_below` for callers that keep errno: rel ('/'-separated, relative)
// below the folder open as dir_fd, a link on the way or at the end failing
// with ELOOP, a mount point or a way out with EXDEV. The descriptor, or -1
// with errno set.
int open_beneath(int dir_fd, std::string_view rel, int flags);

// The folder a person chose, opened for `open_beneath` (a link naming the
// folder itself is followed: that is the choice). -1 with errno set.
int open_chosen_folder(const std::string& path);

// `list_dir` of the folder open as dir_fd (the descriptor stays the
// caller's); `shown` names it in the sentences.
std::expected<std::vector<std::string>, std::string> list_dir_at(int dir_fd, const std::string& shown);

// The folder `name` directly inside the folder open as dir_fd, made when
// missing and opened as `open_beneath` opens (never a link, never another
// volume). The errno on failure.
std::expected<UniqueFd, int> make_dir_beneath(int dir_fd, const std::string& name);

// True when the folder open as dir_fd is still the one found at `path` below
// root (`open_below`): neither moved away nor replaced since it was opened.
bool still_at(int dir_fd, const std::string& root, const std::string& path);

// ---- Temporary files ---------------------------------------------------------
// A file is never written into a name that already exists: whatever is there
// (a stale file, a link, a hard link to another file) may belong to someone
// else. A temporary file is made new in the folder open as dir_fd, and only a
// rename puts it at its final name.

struct TempFile {
    UniqueFd fd;       // open for writing
    std::string name;  // its name in the folder
    dev_t dev = 0;     // which file it is, to know it again by name
    ino_t ino = 0;
};

// Creates "{target}.varezed-tmp" (O_CREAT | O_EXCL | O_NOFOLLOW) in the
// folder open as dir_fd; when that name is taken, a fresh
// "{target}.{8 hex}.varezed-tmp" instead, never touching the one there.
// `target` is a plain name. The errno on failure.
std::expected<TempFile, int> create_temp_file(int dir_fd, const std::string& target);
// The target a temporary file's name was made for; empty when it is none.
std::string temp_file_target(std::string_view name);
// Renames the temporary file over target in the folder open as dir_fd, then
// flushes the folder (a folder that cannot be flushed, or opened only as a
// path, is left as it is). The errno on failure.
std::expected<void, int> rename_temp_file(int dir_fd, const std::string& temp, const std::string& target);

// Gives the file `from` in the folder open as dir_fd the name `to`, which
// must be free: a file there (planted, or another run's) is never replaced,
// and the rename fails with EEXIST. Where the file system has no such
// rename, the name is looked at first. The errno on failure.
std::expected<void, int> rename_new(int dir_fd, const std::string& from, const std::string& to);

struct ReadFailure {
    int err = 0;           // the system's error number; 0 for a refusal of ours
    bool refused = false;  // a link, another volume or too large: never opened or never read
    std::string text;  // "it is a link", "it lies on another volume", "not a regular file",
                       // "it holds {}, more than the {} ...", or io_error_text
};

// Whole content of the regular file rel below dir_fd, opened as
// `open_beneath` does; a file larger than `limit` is refused unread.
std::expected<std::string, ReadFailure> read_file_beneath(int dir_fd, std::string_view rel, std::uint64_t limit);

}  // namespace vq
