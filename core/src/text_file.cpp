#include "text_file.h"

#include <fcntl.h>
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

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

std::expected<AtomicFile, std::string> AtomicFile::create(const std::string& target) {
    AtomicFile file(target, UniqueFd());
    if (target.find('\0') != std::string::npos) return std::unexpected(file.fail(EINVAL).error());
    return open_temp(std::move(file));
}

std::expected<AtomicFile, std::string> AtomicFile::create_below(const std::string& root, const std::string& target) {
    AtomicFile file(target, UniqueFd());
    file.done_ = true;  // nothing to remove until the temporary file is there
    auto dir = open_below(root, folder_of(target), O_RDONLY | O_DIRECTORY);
    if (!dir) {
        return std::unexpected("cannot write " + display_path(target) + ": " + below_reason(dir.error()));
    }
    file.dir_ = std::move(*dir);
    file.done_ = false;
    return open_temp(std::move(file));
}

std::expected<AtomicFile, std::string> AtomicFile::create_in(int dir_fd, const std::string& target) {
    AtomicFile file(target, UniqueFd());
    file.done_ = true;  // nothing to remove until the temporary file is there
    if (target.find('\0') != std::string::npos) return std::unexpected(file.fail(EINVAL).error());
    file.dir_ = UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!file.dir_) return std::unexpected(file.fail(errno).error());
    file.done_ = false;
    return open_temp(std::move(file));
}

std::expected<AtomicFile, std::string> AtomicFile::open_temp(AtomicFile file) {
    // O_NOFOLLOW: a link planted at the temporary name must not redirect the write.
    constexpr int flags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
    file.fd_ = UniqueFd(file.dir_ ? ::openat(file.dir_.get(), name_of(file.temp_).c_str(), flags, 0666)
                                  : ::open(file.temp_.c_str(), flags, 0666));
    if (!file.fd_) {
        const int err = errno;
        file.unlink_temp();
        file.done_ = true;
        return std::unexpected(file.fail(err).error());
    }
    file.buffer_.reserve(buffer_size);
    return file;
}

void AtomicFile::unlink_temp() {
    if (dir_)
        ::unlinkat(dir_.get(), name_of(temp_).c_str(), 0);
    else
        ::unlink(temp_.c_str());
}

AtomicFile::AtomicFile(std::string target, UniqueFd fd)
    : target_(std::move(target)), temp_(target_ + ".varezed-tmp"), fd_(std::move(fd)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::move(other.temp_)),
      dir_(std::move(other.dir_)),
      fd_(std::move(other.fd_)),
      buffer_(std::move(other.buffer_)),
      error_(other.error_),
      done_(std::exchange(other.done_, true)) {}

AtomicFile::~AtomicFile() {
    if (done_ || !fd_) return;
    fd_.reset();
    unlink_temp();
}

std::expected<void, std::string> AtomicFile::fail(int err) {
    return std::unexpected("cannot write " + display_path(target_) + ": " + io_error_text(err));
}

bool AtomicFile::flush_buffer() {
    if (error_ == 0 && !buffer_.empty() && !write_all(fd_.get(), buffer_)) error_ = errno;
    buffer_.clear();
    return error_ == 0;
}

void AtomicFile::write(std::string_view bytes) {
    if (error_ != 0 || done_) return;
    if (buffer_.size() + bytes.size() > buffer_size && !flush_buffer()) return;
    if (bytes.size() >= buffer_size) {
        if (!write_all(fd_.get(), bytes)) error_ = errno;
        return;
    }
    buffer_.append(bytes);
}

std::expected<void, std::string> AtomicFile::commit() {
    if (done_) return fail(EBADF);
    done_ = true;
    int err = 0;
    if (!flush_buffer()) {
        err = error_;
    } else if (::fsync(fd_.get()) != 0) {
        err = errno;
    } else if (fd_.close_checked() != 0) {
        // Some file systems (NFS, FUSE) report deferred write errors only here.
        err = errno;
    }
    if (err != 0) {
        fd_.reset();
        unlink_temp();
        return fail(err);
    }

    if (dir_) {
        if (::renameat(dir_.get(), name_of(temp_).c_str(), dir_.get(), name_of(target_).c_str()) != 0)
            return fail(errno);
        if (::fsync(dir_.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(errno);
        return {};
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(errno);

    // The rename is durable only once the folder holding it is flushed.
    // A folder we may write but not open (mode -wx), or a file system that
    // cannot flush folders (EINVAL, ENOTSUP), leaves nothing more to do.
    UniqueFd dir(::open(folder_of(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir && ::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(errno);
    return {};
}

}  // namespace vq
