/*
 * Writes a file under a temporary name in its target's folder and puts it in place by renaming it.
 * Each AtomicFile holds that folder open as a descriptor, so every later step is done relative to
 * it. It is made in one of three ways: from a path, from a folder reached through `open_below`
 * from a root, or from a descriptor the caller already holds. Writes go through a fixed buffer,
 * and the first write error is kept and reported by `stage`. `stage` flushes, optionally syncs and
 * closes the temporary file; `publish` then renames it over the target. `commit` runs both, and an
 * object dropped before publishing removes its temporary file.
 */
#include "text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fsio.h"
#include "util.h"

namespace vq {

namespace {

// Large enough that a report costs few system calls, small enough to stay
// a fixed cost whatever the card holds.
constexpr std::size_t buffer_size = 256 * 1024;

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name;
// "a/b.txt" gives "b.txt".
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// "x" gives ".", "/x" gives "/", and "a/b" gives "a".
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::expected<AtomicFile, std::string> AtomicFile::create(const std::string& target) {
    AtomicFile file(target, UniqueFd());
    // c_str() would cut the path at the NUL and so name another file.
    if (target.find('\0') != std::string::npos) return std::unexpected(file.fail(EINVAL).error());
    // A folder we may write but not list (mode -wx) is still reached as a path.
    UniqueFd dir(::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir && errno == EACCES) dir = UniqueFd(::open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(file.fail(errno).error());
    file.dir_ = std::move(dir);
    return open_temp(std::move(file));
}

std::expected<AtomicFile, std::string> AtomicFile::create_below(const std::string& root, const std::string& target) {
    auto dir = open_below(root, folder_of(target), O_RDONLY | O_DIRECTORY);
    if (!dir) return std::unexpected("cannot write " + display_path(target) + ": " + below_reason(dir.error()));
    return open_temp(AtomicFile(target, std::move(*dir)));
}

std::expected<AtomicFile, std::string> AtomicFile::create_in(int dir_fd, const std::string& target) {
    AtomicFile file(target, UniqueFd());
    if (target.find('\0') != std::string::npos) return std::unexpected(file.fail(EINVAL).error());
    // The caller keeps its own descriptor; this object closes only its duplicate.
    file.dir_ = UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!file.dir_) return std::unexpected(file.fail(errno).error());
    return open_temp(std::move(file));
}

std::expected<AtomicFile, std::string> AtomicFile::open_temp(AtomicFile file) {
    // The temporary file is made in the target's own folder, so publishing is a rename within one
    // folder.
    auto temp = create_temp_file(file.dir_.get(), name_of(file.target_));
    if (!temp) return std::unexpected(file.fail(temp.error()).error());
    file.temp_ = std::move(*temp);
    file.state_ = State::open;
    file.buffer_.reserve(buffer_size);
    return file;
}

void AtomicFile::unlink_temp() {
    // Only the very file made: a name that now leads elsewhere is left.
    struct stat st {};
    if (::fstatat(dir_.get(), temp_.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_temp(st.st_dev, st.st_ino))
        ::unlinkat(dir_.get(), temp_.name.c_str(), 0);
}

AtomicFile::AtomicFile(std::string target, UniqueFd dir) : target_(std::move(target)), dir_(std::move(dir)) {}

// The moved-from object is marked done, so its destructor leaves alone the temporary file this one
// now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      temp_(std::move(other.temp_)),
      buffer_(std::move(other.buffer_)),
      error_(other.error_),
      state_(std::exchange(other.state_, State::done)) {}

AtomicFile::~AtomicFile() {
    // An object that is open or staged still owns an unpublished temporary file.
    if (state_ == State::done) return;
    temp_.fd.reset();
    unlink_temp();
}

std::expected<void, std::string> AtomicFile::fail(int err) {
    return std::unexpected("cannot write " + display_path(target_) + ": " + io_error_text(err));
}

bool AtomicFile::flush_buffer() {
    // Once error_ is set, buffered bytes are dropped and later writes do nothing, so error_ keeps
    // the first failure's errno.
    if (error_ == 0 && !buffer_.empty() && !write_all(temp_.fd.get(), buffer_)) error_ = errno;
    buffer_.clear();
    return error_ == 0;
}

void AtomicFile::write(std::string_view bytes) {
    if (error_ != 0 || state_ != State::open) return;
    // With 200 KiB buffered, a 100 KiB write would pass 256 KiB, so the buffer is flushed first; a
    // write of 256 KiB or more then bypasses the buffer.
    if (buffer_.size() + bytes.size() > buffer_size && !flush_buffer()) return;
    if (bytes.size() >= buffer_size) {
        if (!write_all(temp_.fd.get(), bytes)) error_ = errno;
        return;
    }
    buffer_.append(bytes);
}

std::expected<void, std::string> AtomicFile::stage(Flush flush) {
    if (state_ != State::open) return fail(EBADF);
    int err = 0;
    if (!flush_buffer()) {
        err = error_;
    } else if (flush == Flush::each && ::fsync(temp_.fd.get()) != 0) {
        err = errno;
    } else if (temp_.fd.close_checked() != 0) {
        // Some file systems (NFS, FUSE) report deferred write errors only here.
        err = errno;
    }
    // Any failure ends the object, so a later stage or publish fails with EBADF.
    if (err != 0) {
        state_ = State::done;
        temp_.fd.reset();
        unlink_temp();
        return fail(err);
    }
    state_ = State::staged;
    return {};
}

std::expected<void, std::string> AtomicFile::publish(Flush flush) {
    if (state_ != State::staged) return fail(EBADF);
    // Marked done before the rename, so a failed rename leaves the staged file under its temporary
    // name.
    state_ = State::done;
    if (flush == Flush::later) {
        if (::renameat(dir_.get(), temp_.name.c_str(), dir_.get(), name_of(target_).c_str()) != 0) return fail(errno);
        return {};
    }
    if (auto renamed = rename_temp_file(dir_.get(), temp_.name, name_of(target_)); !renamed)
        return fail(renamed.error());
    return {};
}

std::expected<void, std::string> AtomicFile::commit() {
    if (auto staged = stage(); !staged) return staged;
    return publish();
}

}  // namespace vq
