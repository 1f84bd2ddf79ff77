#include "records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fsio.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {

namespace {

// What the operator can do about any records file the program cannot use:
// the program starts a new one, the old one stays theirs to look into.
constexpr std::string_view kMoveItOut = ". Move it out of the records folder and keep it; a new one is then started.";

std::string too_large(const std::string& path, std::uint64_t size, const RecordsFile& file) {
    return display_path(path) + " holds " + format_size(static_cast<std::int64_t>(size)) + ", more than the " +
           format_size(static_cast<std::int64_t>(file.bound)) + " this records file may hold: it is damaged" +
           std::string(kMoveItOut);
}

std::string unreadable(const std::string& path, const std::string& reason) {
    return "cannot read " + display_path(path) + ": " + reason + std::string(kMoveItOut);
}

// The reason for an errno of opening a records file without following a link.
std::string open_reason(int err) { return err == ELOOP ? "it is a link" : io_error_text(err); }

// The file opened for reading, checked to be a regular file within its
// bound; none when it is missing.
std::expected<std::optional<UniqueFd>, std::string> open_for_reading(const std::string& path,
                                                                     const RecordsFile& file,
                                                                     struct stat* opened = nullptr) {
    if (path.find('\0') != std::string::npos) return std::unexpected(unreadable(path, io_error_text(EINVAL)));
    // O_NOFOLLOW: a link in the file's place is refused, never read through.
    // O_NONBLOCK: a FIFO in its place never waits for a writer.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    if (!fd) {
        // ENOTDIR: the records folder can't be there, so neither can the file.
        if (errno == ENOENT || errno == ENOTDIR) return std::optional<UniqueFd>();
        return std::unexpected(unreadable(path, open_reason(errno)));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(unreadable(path, io_error_text(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(unreadable(path, "not a regular file"));
    if (static_cast<std::uint64_t>(st.st_size) > file.bound)
        return std::unexpected(too_large(path, static_cast<std::uint64_t>(st.st_size), file));
    if (opened) *opened = st;
    return std::optional<UniqueFd>(std::move(fd));
}

// Reads the open file block by block from where it stands (`start`), never
// past its bound (it may grow while it is read).
std::expected<void, std::string> read_blocks(int fd, const std::string& path, const RecordsFile& file,
                                             const std::function<void(std::string_view)>& block,
                                             std::uint64_t start = 0) {
    std::string buffer(65536, '\0');
    std::uint64_t total = start;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(unreadable(path, io_error_text(errno)));
        }
        if (n == 0) return {};
        total += static_cast<std::uint64_t>(n);
        if (total > file.bound) return std::unexpected(too_large(path, total, file));
        block(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    }
}

}  // namespace

std::string logs_dir() {
    const char* value = std::getenv("VEXA_QOR_LOGS");
    if (value != nullptr && *value != '\0' && valid_utf8(value)) return value;
    return join_rel(home_dir(), "vexa-qor-logs");
}

std::string records_path(std::string_view name) { return join_rel(logs_dir(), name); }

std::expected<void, std::string> make_records_dir() {
    const std::string dir = logs_dir();
    // The folder itself, never a link in its place (a trailing '/' would
    // have the system follow one).
    std::string own = dir;
    while (own.size() > 1 && own.ends_with('/')) own.pop_back();
    const auto refuse = [&](std::string_view why) {
        return std::unexpected("cannot use the records folder " + display_path(dir) + ": " + std::string(why) +
                               ". Put a folder of your own in its place.");
    };
    struct stat st {};
    const bool existed = own.find('\0') == std::string::npos && ::lstat(own.c_str(), &st) == 0;
    if (existed && S_ISLNK(st.st_mode)) return refuse("it is a link");
    if (auto made = make_dir_all(dir); !made) return made;
    UniqueFd fd(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (!fd) return refuse(errno == ELOOP ? "it is a link" : io_error_text(errno));
    if (::fstat(fd.get(), &st) != 0) return refuse(io_error_text(errno));
    // Another user's folder could be read by them whatever its mode says.
    if (st.st_uid != ::geteuid()) return refuse("it belongs to another user");
    // Closed to other users before anything is written into it: when made
    // here, and when an earlier version or a copy left it open.
    if (!existed) (void)::fchmod(fd.get(), 0700);
    else if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
    return {};
}

std::expected<void, std::string> read_records_lines(const RecordsFile& file,
                                                    const std::function<void(std::string_view)>& line) {
    const std::string path = records_path(file.name);
    auto opened = open_for_reading(path, file);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return {};

    std::string pending;
    bool too_long = false;  // the current line passed its bound: it is skipped up to its end
    auto finish = [&] {
        std::string_view text(pending);
        if (!too_long) {
            if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
            line(text);
        }
        pending.clear();
        too_long = false;
    };
    auto read = read_blocks((*opened)->get(), path, file, [&](std::string_view block) {
        while (!block.empty()) {
            const auto nl = block.find('\n');
            const std::string_view part = block.substr(0, nl);
            if (!too_long) {
                if (pending.size() + part.size() > kRecordLineBound) {
                    too_long = true;
                    pending.clear();
                } else {
                    pending.append(part);
                }
            }
            if (nl == std::string_view::npos) return;
            finish();
            block.remove_prefix(nl + 1);
        }
    });
    if (!read) return read;
    if (!pending.empty()) finish();
    return {};
}

std::expected<std::optional<std::string>, std::string> read_records_text(const RecordsFile& file) {
    const std::string path = records_path(file.name);
    struct stat st {};
    auto opened = open_for_reading(path, file, &st);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<std::string>();
    std::string text;
    // Room for the file as it stands (within its bound): years of records are not copied as the text grows.
    text.reserve(static_cast<std::size_t>(st.st_size));
    auto read = read_blocks((*opened)->get(), path, file, [&](std::string_view block) { text.append(block); });
    if (!read) return std::unexpected(read.error());
    return std::optional<std::string>(std::move(text));
}

std::expected<std::optional<RecordsRead>, std::string> read_records_since(const RecordsFile& file,
                                                                          const RecordsMark& mark) {
    return read_records_since(logs_dir(), file, mark);
}

std::expected<std::optional<RecordsRead>, std::string> read_records_since(std::string_view dir,
                                                                          const RecordsFile& file,
                                                                          const RecordsMark& mark) {
    const std::string path = join_rel(dir, file.name);
    struct stat st {};
    auto opened = open_for_reading(path, file, &st);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<RecordsRead>();
    const int fd = (*opened)->get();
    RecordsRead out;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    // Only a file that grew from what was read is read on from the mark.
    bool grew = mark.offset > 0 && out.device == mark.device && out.inode == mark.inode &&
                static_cast<std::uint64_t>(st.st_size) >= mark.offset && mark.last.size() <= mark.offset;
    if (grew) {
        std::string before(mark.last.size(), '\0');
        std::size_t got = 0;
        while (got < before.size()) {
            const ssize_t n = ::pread(fd, before.data() + got, before.size() - got,
                                      static_cast<off_t>(mark.offset - mark.last.size() + got));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(unreadable(path, io_error_text(errno)));
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        grew = got == before.size() && before == mark.last &&
               ::lseek(fd, static_cast<off_t>(mark.offset), SEEK_SET) == static_cast<off_t>(mark.offset);
    }
    out.whole = !grew;
    out.text.reserve(static_cast<std::size_t>(st.st_size) - (grew ? mark.offset : 0));
    if (out.whole && ::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(unreadable(path, io_error_text(errno)));
    auto read = read_blocks(
        fd, path, file, [&](std::string_view block) { out.text.append(block); }, grew ? mark.offset : 0);
    if (!read) return std::unexpected(read.error());
    return std::optional<RecordsRead>(std::move(out));
}

std::expected<void, std::string> append_records_text(std::string_view name, std::string_view text,
                                                     const std::string& at_path, const std::string& after_open) {
    if (auto made = make_records_dir(); !made) return made;
    const std::string path = records_path(name);
    if (path.find('\0') != std::string::npos)
        return std::unexpected(at_path + display_path(path) + ": " + io_error_text(EINVAL));
    // O_NOFOLLOW: a link in the file's place (even one leading nowhere) is
    // never written through. O_NONBLOCK: a device or FIFO never waits.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW,
                       0600));
    if (!fd) return std::unexpected(at_path + display_path(path) + ": " + open_reason(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(after_open + io_error_text(errno));
    // Anything else would swallow the line and still report it written.
    if (!S_ISREG(st.st_mode)) return std::unexpected(at_path + display_path(path) + ": not a regular file");
    // A file an earlier version left readable by others is closed to them.
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd.get(), st.st_mode & 0700);
    std::string whole(text);
    // A torn earlier write leaves a line without its line feed; ending it
    // first keeps the new line readable on its own.
    if (st.st_size > 0) {
        char last = 0;
        ssize_t n;
        do {
            n = ::pread(fd.get(), &last, 1, st.st_size - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(after_open + io_error_text(errno));
        if (n == 1 && last != '\n') whole.insert(whole.begin(), '\n');
    }
    if (!write_all(fd.get(), whole)) return std::unexpected(after_open + io_error_text(errno));
    ::fsync(fd.get());  // not reported: the line is written either way
    return {};
}

}  // namespace vq
