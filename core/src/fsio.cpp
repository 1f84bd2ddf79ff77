#include "fsio.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <random>

#include "unique_fd.h"
#include "util.h"

namespace vq {
namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Length of the valid UTF-8 sequence at text[i], or 0 when it is invalid; in
// that case `bad` is the length of its maximal valid prefix (at least 1), the
// unit that one U+FFFD replaces.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3;
        if (b0 == 0xE0) lo = 0xA0;          // no overlong forms
        if (b0 == 0xED) hi = 0x9F;          // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4;
        if (b0 == 0xF0) lo = 0x90;          // no overlong forms
        if (b0 == 0xF4) hi = 0x8F;          // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (i + k >= text.size()) return 0;
        const auto b = static_cast<unsigned char>(text[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80;
        const unsigned char h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return 0;
        bad = k + 1;
    }
    return len;
}

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

std::string current_folder() {
    std::string buf(256, '\0');
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            buf.resize(std::char_traits<char>::length(buf.c_str()));
            return buf;
        }
        if (errno != ERANGE) return {};
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

bool valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t bad = 0;
        const std::size_t n = utf8_sequence(text, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::string display_path(std::string_view path) { return visible_text(path); }

std::string long_path(std::string_view text) {
    if (text.empty()) return {};
    // Resolving ".." could drop the component holding the NUL and turn the
    // text into another, valid path; kept as it came, every call refuses it.
    if (has_nul(text)) return std::string(text);
    std::string path;
    if (text == "~" || text.starts_with("~/")) {
        path = lossy_utf8(home_dir());
        path.append(text.substr(1));
    } else {
        path.assign(text);
    }
    if (!path.starts_with('/')) {
        // Without a working folder the text is kept relative, as it came.
        const std::string cwd = current_folder();
        if (!cwd.empty()) path = cwd + "/" + path;
    }
    const bool absolute = path.starts_with('/');

    std::vector<std::string_view> parts;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const auto part : parts) {
        if (absolute || !out.empty()) out += '/';
        out.append(part);
    }
    if (out.empty() && absolute) out = "/";
    return out;
}

std::string join_rel(std::string_view base, std::string_view rel) {
    // A leading '/' never makes rel absolute: it stays under base.
    while (rel.starts_with('/')) rel.remove_prefix(1);
    std::string out(base);
    if (rel.empty()) return out;
    if (!out.empty() && !out.ends_with('/')) out += '/';
    out.append(rel);
    return out;
}

std::optional<FileInfo> file_info(const std::string& path) {
    if (has_nul(path)) return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    FileInfo info;
    info.size = static_cast<std::uint64_t>(st.st_size);
    if (st.st_mtim.tv_sec >= 0) {
        info.mtime = st.st_mtim.tv_sec;
        info.mtime_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    }
    if (S_ISLNK(st.st_mode)) {
        info.kind = FileKind::link;
    } else if (S_ISDIR(st.st_mode)) {
        info.kind = FileKind::folder;
    } else if (S_ISREG(st.st_mode)) {
        info.kind = FileKind::file;
    } else {
        info.kind = FileKind::other;
    }
    return info;
}

namespace {

// The names in an open folder, in byte order; the descriptor is consumed.
std::expected<std::vector<std::string>, std::string> list_open_dir(UniqueFd fd, const std::string& dir) {
    const auto fail = [&](const char* what, int err) {
        return std::unexpected(std::string(what) + display_path(dir) + ": " + io_error_text(err));
    };
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.get()));
    if (!listing) return fail("cannot read folder ", errno);
    fd.release();  // now owned by the listing

    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return fail("cannot finish reading folder ", errno);
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        names.push_back(lossy_utf8(name));
    }
    // std::string compares as unsigned bytes: "C" < "a" < "b" < "Ä".
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_dir(const std::string& dir) {
    if (has_nul(dir)) return std::unexpected("cannot read folder " + display_path(dir) + ": " + io_error_text(EINVAL));
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot read folder " + display_path(dir) + ": " + io_error_text(errno));
    return list_open_dir(std::move(fd), dir);
}

std::expected<void, std::string> make_dir_all(const std::string& path) {
    const auto fail = [&](int err) {
        return std::unexpected("cannot make folder " + display_path(path) + ": " + io_error_text(err));
    };
    if (has_nul(path)) return fail(EINVAL);
    if (path.empty()) return fail(ENOENT);

    // Walk up to the deepest level that exists, then make the rest parents first.
    std::vector<std::string> missing;
    std::string level = path;
    while (level.size() > 1 && level.ends_with('/')) level.pop_back();
    for (;;) {
        struct stat st {};
        if (::stat(level.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
            break;
        }
        if (errno != ENOENT) return fail(errno);
        missing.push_back(level);
        const auto slash = level.rfind('/');
        if (slash == std::string::npos) break;  // relative: the working folder exists
        level.erase(slash == 0 ? 1 : slash);
        while (level.size() > 1 && level.ends_with('/')) level.pop_back();
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) == 0) continue;
        const int err = errno;
        struct stat st {};
        // Another process may have made it in the meantime.
        if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(err);
    }
    return {};
}

void set_mtime(const std::string& path, std::int64_t secs, std::uint32_t nanos) {
    if (has_nul(path)) return;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(secs);
    times[0].tv_nsec = static_cast<long>(nanos);
    times[1] = times[0];
    // A link is not followed; failures are ignored by contract.
    (void)::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool folder_exists(const std::string& path) {
    if (has_nul(path)) return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::expected<std::string, std::string> read_whole_file(const std::string& path) {
    if (has_nul(path)) return std::unexpected(io_error_text(EINVAL));
    // O_NONBLOCK so that opening a FIFO cannot wait for a writer; it has no
    // effect on a regular file's reads.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(io_error_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));

    std::string out;
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) {
            // A write that takes nothing would loop forever.
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

namespace {

constexpr std::uint64_t below_rules = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;

// The mount a descriptor lies on. A bind mount of the same drive has the
// drive's device number, so only the mount id tells it apart: statx gives it
// from Linux 5.8, name_to_handle_at before that (where the file system can
// name its files). None when neither answers.
std::optional<std::uint64_t> mount_id(int fd) {
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id;
    alignas(file_handle) unsigned char buf[sizeof(file_handle) + MAX_HANDLE_SZ] = {};
    auto* handle = reinterpret_cast<file_handle*>(buf);
    handle->handle_bytes = MAX_HANDLE_SZ;
    int id = 0;
    if (::name_to_handle_at(fd, "", handle, &id, AT_EMPTY_PATH) == 0) return static_cast<std::uint64_t>(id);
    return std::nullopt;
}

// Where a descriptor lies: its device, and its mount when that can be told.
struct Place {
    dev_t dev = 0;
    std::optional<std::uint64_t> mount;
};

std::optional<Place> place_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return Place{st.st_dev, mount_id(fd)};
}

// The walk of `openat2_below` one name at a time, for kernels without
// openat2: every name is opened without following a link and must lie on the
// folder's own mount, and its errors are those openat2 gives.
int open_beneath_by_walk(int dir_fd, std::string_view rel, int flags, mode_t mode) {
    const auto top = place_of(dir_fd);
    if (!top) return -1;
    if (rel == ".") return ::openat(dir_fd, ".", flags | O_CLOEXEC);
    UniqueFd held;
    int at = dir_fd;
    for (;;) {
        const auto slash = rel.find('/');
        const std::string part(rel.substr(0, slash));
        const bool last = slash == std::string_view::npos;
        if (part.empty() || part == "." || part == "..") {
            errno = EXDEV;
            return -1;
        }
        UniqueFd next(::openat(at, part.c_str(),
                               last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                               mode));
        if (!next) {
            // O_DIRECTORY | O_NOFOLLOW on a link says ENOTDIR: a link is a link.
            if (errno == ENOTDIR && (!last || (flags & O_DIRECTORY) != 0)) {
                struct stat st {};
                if (::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) errno = ELOOP;
                else errno = ENOTDIR;
            }
            return -1;
        }
        const auto here = place_of(next.get());
        if (!here) return -1;
        // Both mount ids known: they decide; else the device numbers.
        if (here->dev != top->dev || (here->mount && top->mount && here->mount != top->mount)) {
            errno = EXDEV;
            return -1;
        }
        if (last) return next.release();
        held = std::move(next);
        at = held.get();
        rel.remove_prefix(slash + 1);
    }
}


int openat2_below(int dir, const char* rel, int flags, mode_t mode) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = below_rules;
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dir, rel, &how, sizeof how));
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN));  // a rename elsewhere raced the lookup
    if (fd < 0 && errno == ENOSYS) return open_beneath_by_walk(dir, rel, flags, mode);
    if (fd < 0 && errno == ENOTDIR && (flags & O_DIRECTORY) != 0) {
        // A link as the last name reads as "not a folder": told apart, so
        // that the sentence says it is a link.
        struct open_how plain {};
        plain.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        plain.resolve = below_rules;
        const int other = static_cast<int>(::syscall(SYS_openat2, dir, rel, &plain, sizeof plain));
        if (other >= 0) {
            struct stat st {};
            const bool link = ::fstat(other, &st) == 0 && S_ISLNK(st.st_mode);
            ::close(other);
            errno = link ? ELOOP : ENOTDIR;
        } else {
            errno = errno == ELOOP ? ELOOP : ENOTDIR;
        }
    }
    return fd;
}

// path relative to root: "." for root itself; none when path is elsewhere.
std::optional<std::string> rel_below(const std::string& root, const std::string& path) {
    if (root.empty() || has_nul(root) || has_nul(path)) return std::nullopt;
    if (path == root) return std::string(".");
    const std::string prefix = root.ends_with('/') ? root : root + "/";
    if (!path.starts_with(prefix) || path.size() == prefix.size()) return std::nullopt;
    return path.substr(prefix.size());
}

// The root itself is reached as the operator gave it, links and all.
std::expected<UniqueFd, int> open_root(const std::string& root) {
    UniqueFd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    return fd;
}

}  // namespace

std::expected<UniqueFd, int> open_below(const std::string& root, const std::string& path, int flags, mode_t mode) {
    const auto rel = rel_below(root, path);
    if (!rel) return std::unexpected(EXDEV);
    auto top = open_root(root);
    if (!top) return std::unexpected(top.error());
    UniqueFd fd(openat2_below(top->get(), rel->c_str(), flags, mode));
    if (!fd) return std::unexpected(errno);
    return fd;
}

std::expected<UniqueFd, int> openat_below(int dir, const std::string& rel, int flags, mode_t mode) {
    if (has_nul(rel)) return std::unexpected(EINVAL);
    UniqueFd fd(openat2_below(dir, rel.c_str(), flags, mode));
    if (!fd) return std::unexpected(errno);
    return fd;
}

std::expected<BelowEntry, int> entry_below(const std::string& root, const std::string& path) {
    const auto rel = rel_below(root, path);
    if (!rel || *rel == ".") return std::unexpected(EXDEV);
    const auto cut = path.rfind('/');
    std::string parent = path.substr(0, cut);
    if (parent.size() <= root.size()) parent = root;
    auto dir = open_below(root, parent, O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected(dir.error());
    return BelowEntry{std::move(*dir), path.substr(cut + 1)};
}

namespace {

// Why the walk stopped at `level`: a link, a mount point or a file in the
// way says so; anything else is the system's text.
std::string in_the_way(const std::string& level, int err) {
    if (err != ELOOP && err != EXDEV && err != ENOTDIR) return io_error_text(err);
    return display_path(level) + " is " +
           (err == ELOOP ? "a link, not a folder" : err == EXDEV ? "another volume mounted there" : "not a folder");
}

}  // namespace

std::string cannot_make_folder(const std::string& path, const std::string& level, int err) {
    return "cannot make folder " + display_path(path) + ": " + in_the_way(level, err);
}

std::expected<UniqueFd, std::string> open_dir_below(int root_fd, const std::string& root, const std::string& path,
                                                    bool make_missing) {
    const std::string what = (make_missing ? "cannot make folder " : "cannot open folder ") + display_path(path) + ": ";
    if (has_nul(path)) return std::unexpected(what + io_error_text(EINVAL));
    const auto rel = rel_below(root, path);
    if (!rel) return std::unexpected(what + below_reason(EXDEV));
    UniqueFd dir(openat2_below(root_fd, ".", O_RDONLY | O_DIRECTORY, 0));
    if (!dir) return std::unexpected(what + io_error_text(errno));
    if (*rel == ".") return dir;
    // One name at a time, so that the sentence names the link, file or
    // mount point in the way.
    std::string done = root;
    std::string_view rest(*rel);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string name(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (name.empty()) continue;
        done = join_rel(done, name);
        UniqueFd next(openat2_below(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0));
        if (!next && errno == ENOENT && make_missing) {
            if (::mkdirat(dir.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
                return std::unexpected(what + io_error_text(errno));
            next = UniqueFd(openat2_below(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY, 0));
        }
        if (!next) return std::unexpected(what + in_the_way(done, errno));
        dir = std::move(next);
    }
    return dir;
}

std::expected<UniqueFd, std::string> make_dir_below(const std::string& root, const std::string& path) {
    if (has_nul(path))
        return std::unexpected("cannot make folder " + display_path(path) + ": " + io_error_text(EINVAL));
    if (!rel_below(root, path))
        return std::unexpected("cannot make folder " + display_path(path) + ": " + below_reason(EXDEV));
    auto top = open_root(root);
    if (!top) return std::unexpected("cannot make folder " + display_path(path) + ": " + io_error_text(top.error()));
    return open_dir_below(top->get(), root, path, true);
}

void set_mtime_below(const std::string& root, const std::string& path, std::int64_t secs, std::uint32_t nanos) {
    auto entry = entry_below(root, path);
    if (!entry) return;
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(secs);
    times[0].tv_nsec = static_cast<long>(nanos);
    times[1] = times[0];
    (void)::utimensat(entry->dir.get(), entry->name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::expected<std::vector<std::string>, std::string> list_dir_below(const std::string& root, const std::string& path) {
    auto fd = open_below(root, path, O_RDONLY | O_DIRECTORY);
    if (!fd) return std::unexpected("cannot read folder " + display_path(path) + ": " + below_reason(fd.error()));
    return list_open_dir(std::move(*fd), path);
}

std::string below_reason(int err) {
    if (err == ELOOP) return "a link is in the way (links on a drive are never followed)";
    if (err == EXDEV) return "another volume is mounted in the way";
    return io_error_text(err);
}

int open_beneath(int dir_fd, std::string_view rel, int flags) {
    if (rel.empty() || has_nul(rel)) {
        errno = EINVAL;
        return -1;
    }
    return openat2_below(dir_fd, std::string(rel).c_str(), flags, 0);
}

int open_chosen_folder(const std::string& path) {
    if (has_nul(path)) {
        errno = EINVAL;
        return -1;
    }
    return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

std::expected<std::string, ReadFailure> read_file_beneath(int dir_fd, std::string_view rel, std::uint64_t limit) {
    // O_NONBLOCK so that opening a FIFO cannot wait for a writer.
    UniqueFd fd(open_beneath(dir_fd, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) return std::unexpected(ReadFailure{err, true, "it is a link or lies behind one"});
        if (err == EXDEV) return std::unexpected(ReadFailure{err, true, "it lies on another volume"});
        return std::unexpected(ReadFailure{err, false, io_error_text(err)});
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadFailure{errno, false, io_error_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadFailure{0, false, "not a regular file"});
    const auto too_large = [&](std::uint64_t size) {
        std::string held = format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX)));
        std::string most = format_size(static_cast<std::int64_t>(limit));
        // Just past the limit both round to one text: then the bytes tell them apart.
        if (held == most) {
            held = std::to_string(size) + " bytes";
            most = std::to_string(limit) + " bytes";
        }
        return std::unexpected(ReadFailure{
            0, true, "it holds " + held + ", more than the " + most + " any hash list or record of a card may hold"});
    };
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));

    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(ReadFailure{errno, false, io_error_text(errno)});
        }
        if (n == 0) break;
        // A file that grows while it is read is held to the same limit.
        if (out.size() + static_cast<std::size_t>(n) > limit) return too_large(out.size() + static_cast<std::size_t>(n));
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<std::vector<std::string>, std::string> list_dir_at(int dir_fd, const std::string& shown) {
    // The listing owns a descriptor of its own, so the caller's stays open.
    UniqueFd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected("cannot read folder " + display_path(shown) + ": " + io_error_text(errno));
    return list_open_dir(std::move(fd), shown);
}

std::expected<UniqueFd, int> make_dir_beneath(int dir_fd, const std::string& name) {
    if (name.empty() || has_nul(name) || name.find('/') != std::string::npos) return std::unexpected(EINVAL);
    if (::mkdirat(dir_fd, name.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(errno);
    UniqueFd fd(open_beneath(dir_fd, name, O_RDONLY | O_DIRECTORY));
    if (!fd) return std::unexpected(errno);
    return fd;
}

bool still_at(int dir_fd, const std::string& root, const std::string& path) {
    auto now = open_below(root, path, O_PATH | O_DIRECTORY);
    struct stat a {}, b {};
    return now && ::fstat(dir_fd, &a) == 0 && ::fstat(now->get(), &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

namespace {

constexpr std::string_view temp_suffix = ".varezed-tmp";

bool is_hex8(std::string_view text) {
    return text.size() == 8 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::expected<TempFile, int> create_temp_file(int dir_fd, const std::string& target) {
    if (target.empty() || has_nul(target) || target.find('/') != std::string::npos) return std::unexpected(EINVAL);
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    std::random_device random;
    std::string name = target + std::string(temp_suffix);
    // A name taken a few dozen times over is someone making them on purpose.
    for (int attempt = 0; attempt < 32; ++attempt) {
        UniqueFd fd(::openat(dir_fd, name.c_str(), flags, 0666));
        if (fd) {
            struct stat st {};
            if (::fstat(fd.get(), &st) != 0) {
                const int err = errno;
                ::unlinkat(dir_fd, name.c_str(), 0);
                return std::unexpected(err);
            }
            return TempFile{std::move(fd), name, st.st_dev, st.st_ino};
        }
        if (errno != EEXIST) return std::unexpected(errno);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(random()));
        name = target + "." + hex + std::string(temp_suffix);
    }
    return std::unexpected(EEXIST);
}

std::string temp_file_target(std::string_view name) {
    if (!name.ends_with(temp_suffix)) return {};
    std::string_view base = name.substr(0, name.size() - temp_suffix.size());
    const auto dot = base.rfind('.');
    if (dot != std::string_view::npos && dot > 0 && is_hex8(base.substr(dot + 1))) base = base.substr(0, dot);
    return std::string(base);
}

std::expected<void, int> rename_new(int dir_fd, const std::string& from, const std::string& to) {
    if (::renameat2(dir_fd, from.c_str(), dir_fd, to.c_str(), RENAME_NOREPLACE) == 0) return {};
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(errno);
    struct stat there {};
    if (::fstatat(dir_fd, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) return std::unexpected(EEXIST);
    if (::renameat(dir_fd, from.c_str(), dir_fd, to.c_str()) != 0) return std::unexpected(errno);
    return {};
}

std::expected<void, int> rename_temp_file(int dir_fd, const std::string& temp, const std::string& target) {
    if (::renameat(dir_fd, temp.c_str(), dir_fd, target.c_str()) != 0) return std::unexpected(errno);
    // The rename is durable only once the folder holding it is flushed.
    if (::fsync(dir_fd) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) return std::unexpected(errno);
    return {};
}

}  // namespace vq
