#include "copy.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <algorithm>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <utility>

#include "channel.h"
#include "detached.h"
#include "fsio.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {

std::atomic<bool> cancel_flag{false};

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// VEXA_QOR_TEST_MBPS, read once per process: bytes per microsecond, 0 when off.
// It slows the card's reads, as a slow card would.
double test_mbps() {
    static const double value = [] {
        const char* text = std::getenv("VEXA_QOR_TEST_MBPS");
        if (!text || !valid_utf8(text)) return 0.0;
        std::string_view sv(text);
        double v = 0;
        auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), v);
        if (ec != std::errc() || end != sv.data() + sv.size() || !std::isfinite(v) || v <= 0) return 0.0;
        return v;
    }();
    return value;
}

void throttle(std::uint64_t len) {
    const double mbps = test_mbps();
    if (mbps <= 0) return;
    const double secs = std::min(static_cast<double>(len) / (mbps * 1e6), 3600.0);
    std::this_thread::sleep_for(std::chrono::duration<double>(secs));
}

// Starts the drive's write-back of each block as soon as it is written and
// waits for the block two back, so a slow drive shows in the per-block reply
// time and the final flush stays short.
class WriteBehind {
public:
    // errno of a failed range sync; 0 when fine or when the file system has
    // no range sync (then this stays off for the file).
    int after_write(int fd, std::uint64_t offset, std::uint64_t len) {
        if (off_ || len == 0) return 0;
        if (int err = sync(fd, offset, len, SYNC_FILE_RANGE_WRITE)) return err;
        ranges_[count_ % 3] = {offset, len};
        ++count_;
        if (count_ >= 3) {
            auto [o, l] = ranges_[(count_ - 3) % 3];
            return sync(fd, o, l,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        }
        return 0;
    }

private:
    int sync(int fd, std::uint64_t offset, std::uint64_t len, unsigned flags) {
        int rc;
        do {
            rc = ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(len), flags);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) return 0;
        const int err = errno;
        if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
            off_ = true;
            return 0;
        }
        // A write-back error seen here is not reported again by fsync on
        // this descriptor: it must fail the copy now.
        return err;
    }

    std::pair<std::uint64_t, std::uint64_t> ranges_[3]{};
    std::uint64_t count_ = 0;
    bool off_ = false;
};

std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string stall_while_writing(const DestState& dest, std::uint64_t stall, const std::string& rel) {
    return "drive " + dest.volume.name + " stopped responding for " + std::to_string(stall) +
           "s while writing " + display_path(rel) + ". Disconnected or failing?";
}

std::string stall_while_saving(const DestState& dest, const std::string& rel) {
    return "drive " + dest.volume.name + " stopped responding while saving " + display_path(rel) +
           ". Disconnected or failing?";
}

constexpr std::string_view partial_suffix = ".varezed-partial";

std::string card_stall(const std::string& rel) {
    return "the card stopped answering while reading " + display_path(rel) + ". Check the reader and cable";
}

// The figures of a card file that differ between the scan, the start of its
// copy and its end; empty when none does.
std::string what_changed(const FileInfo& start, const FileInfo& end, std::uint64_t read, std::uint64_t expected) {
    std::string out;
    auto add = [&](const std::string& part) { out += (out.empty() ? "" : ", ") + part; };
    if (read != expected) add(std::to_string(read) + " bytes read, " + std::to_string(expected) + " expected");
    if (end.size != start.size)
        add("size " + std::to_string(start.size) + " bytes before, " + std::to_string(end.size) + " after");
    if (end.mtime != start.mtime || end.mtime_nanos != start.mtime_nanos) {
        auto when = [](const FileInfo& f) {
            char nanos[16];
            std::snprintf(nanos, sizeof nanos, ".%09u", static_cast<unsigned>(f.mtime_nanos));
            return format_local_time(local_time_at(f.mtime, f.mtime_nanos)) + nanos;
        };
        add("modified " + when(start) + " before, " + when(end) + " after");
    }
    return out;
}

// lstat with the reason kept.
std::expected<FileInfo, std::string> stat_card_file(const std::string& path) {
    errno = EINVAL;  // file_info refuses a NUL without a system call
    auto info = file_info(path);
    if (!info) return std::unexpected(io_error_text(errno));
    return *info;
}

}  // namespace

const std::string& dest_root(const DestState& dest) { return dest.root.empty() ? dest.volume.mount : dest.root; }

std::string dest_label(const DestState& dest) {
    return "copy " + std::to_string(dest.index + 1) + " (" + dest.volume.name + ")";
}

bool mark_dest_failed(DestState& dest, const std::string& reason, Ui& ui) {
    {
        std::lock_guard lock(dest.failure_mu_);
        if (dest.failure_) return false;
        dest.failure_ = reason;
    }
    ui.log(LogStyle::bad, dest_label(dest) + " FAILED: " + reason);
    ui.event(DestFailedEvent{dest.index, dest.volume.name, reason});
    return true;
}

bool dest_is_ok(const DestState& dest) {
    std::lock_guard lock(dest.failure_mu_);
    return !dest.failure_.has_value();
}

std::optional<std::string> dest_failure(const DestState& dest) {
    std::lock_guard lock(dest.failure_mu_);
    return dest.failure_;
}

namespace {

std::optional<std::string> serial_problem(const DestState& dest,
                                          const std::expected<std::uint64_t, std::string>& serial) {
    if (!serial) return "drive " + dest.volume.name + " is gone (" + serial.error() + "). Disconnected?";
    if (*serial != dest.serial) return "drive " + dest.volume.name + " is no longer the same drive. Disconnected?";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> drive_problem_now(const DestState& dest) {
    // A drive that does not answer within the limit counts as gone.
    auto serial = call_within(step_limit(stall_secs()), [mount = dest.volume.mount] { return volume_serial(mount); })
                      .value_or(std::unexpected(io_error_text(ETIMEDOUT)));
    return serial_problem(dest, serial);
}

bool check_destination(DestState& dest, Ui& ui) {
    if (!dest_is_ok(dest)) return false;
    if (auto problem = drive_problem_now(dest)) {
        mark_dest_failed(dest, *problem, ui);
        return false;
    }
    return true;
}

std::chrono::steady_clock::duration secs_duration(std::uint64_t secs) {
    constexpr std::uint64_t century = 100ull * 365 * 24 * 3600;
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(secs, century)));
}

std::chrono::steady_clock::duration step_limit(std::uint64_t stall) {
    return std::max(secs_duration(stall), Clock::duration(2s));
}

std::uint64_t stall_secs() {
    constexpr std::uint64_t fallback = 90;
    const char* text = std::getenv("VEXA_QOR_STALL_SECS");
    if (!text || !valid_utf8(text)) return fallback;
    std::string_view sv(text);
    if (sv.starts_with('+')) sv.remove_prefix(1);
    if (sv.empty()) return fallback;
    for (char c : sv)
        if (c < '0' || c > '9') return fallback;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), value);
    if (ec != std::errc() || end != sv.data() + sv.size()) return fallback;
    return value;
}

bool test_hook_matches(const char* variable, const DestState& dest) {
    const char* value = std::getenv(variable);
    if (!value || !valid_utf8(value)) return false;
    const std::string v = value;
    const std::string& name = dest.volume.name;
    return name == v || name.starts_with(v + " (");
}

std::optional<std::string> drive_problem(const DestState& dest, VolumeWatch& watch) {
    return serial_problem(dest, watch.serial());
}

namespace {

// What a drive's thread answers for one step: the file's size on the drive
// (after the last step), or the sentence that fails the drive.
using DriveReply = std::expected<std::uint64_t, std::string>;

// One card file on one drive. Touched by that drive's thread only, but for
// `dropped`, which the job thread sets when it lets the file go (the steps
// still queued then do nothing).
struct PartialFile {
    PartialFile(std::string rel, std::string final_path, bool freeze, Signal abandoned)
        : rel(std::move(rel)), final_path(std::move(final_path)), freeze(freeze), abandoned(std::move(abandoned)) {}

    bool gone() const { return dropped.load() || abandoned.fired(); }
    std::string name() const { return last_name(final_path); }
    std::string partial_name() const { return name() + std::string(partial_suffix); }

    const std::string rel;
    const std::string final_path;
    const bool freeze;       // test hook: the drive's writes never return
    const Signal abandoned;  // the drive's thread has been let go
    std::atomic<bool> dropped{false};
    UniqueFd fd;
    std::shared_ptr<const UniqueFd> folder;  // the folder holding the partial file, once opened
    std::uint64_t offset = 0;
    WriteBehind behind;
    // Set by the drive's thread once the partial file is made (and `folder`
    // with it): from then on it is ours to delete.
    std::atomic<bool> created{false};
};
using PartialPtr = std::shared_ptr<PartialFile>;

// One destination's side of the copy, shared by its threads. Everything is
// made and opened below the destination's root, opened and checked to be the
// drive before the first file. Copies are closed under their partial names
// and wait there for the drive's flush; only then do they get their final
// names, so that a crash or a power cut leaves no partial copy under a card
// file's name and one flush of the drive serves many files. The drive is
// flushed once more at the end, after the renames, the folders and their
// times, before anything on it is read back.
struct DriveSide {
    // Waiting copies beyond this many bytes are flushed while the copy goes
    // on, so that no flush has more to write than a slow drive takes in a
    // stall limit.
    static constexpr std::uint64_t flush_batch_bytes = 256ull << 20;

    explicit DriveSide(DestPtr dest) : dest(std::move(dest)) {}

    const DestPtr dest;

    // Set by the first step that needs them (drive threads, one at a time).
    UniqueFd root;
    // A file system served from user space is not flushed by a flush of the
    // whole volume: each file and folder is flushed on its own there.
    bool flush_each = false;
    std::string folder_path;  // the folder of the last file opened, and its descriptor
    std::shared_ptr<const UniqueFd> folder;

    // The root, opened once and checked to lie on the drive.
    std::expected<void, std::string> open_root(VolumeWatch& watch) {
        if (root) return {};
        const std::string& path = dest_root(*dest);
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) return std::unexpected("cannot reach " + display_path(path) + ": " + io_error_text(errno));
        if (auto problem = root_problem(fd.get(), watch.serial())) return std::unexpected(*problem);
        struct statfs sf {};
        flush_each = ::fstatfs(fd.get(), &sf) == 0 && sf.f_type == FUSE_SUPER_MAGIC;
        root = std::move(fd);
        return {};
    }

    // Why the open root is not (or no longer) on the drive the preflight
    // saw: the drive is gone or swapped at its mount point, or the root lies
    // on another mount than the one there now.
    std::optional<std::string> root_problem(int fd, const std::expected<std::uint64_t, std::string>& serial) const {
        if (dest->serial != unknown_serial)
            if (auto problem = serial_problem(*dest, serial)) return problem;
        struct statx here {}, there {};
        if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &here) != 0 ||
            ::statx(AT_FDCWD, dest->volume.mount.c_str(), 0, STATX_MNT_ID, &there) != 0)
            return "drive " + dest->volume.name + " is gone (" + io_error_text(errno) + "). Disconnected?";
        const bool same = (here.stx_mask & there.stx_mask & STATX_MNT_ID)
                              ? here.stx_mnt_id == there.stx_mnt_id
                              : here.stx_dev_major == there.stx_dev_major && here.stx_dev_minor == there.stx_dev_minor;
        if (!same) return "drive " + dest->volume.name + " is no longer the same drive. Disconnected?";
        return std::nullopt;
    }

    // Creates the file's partial file new in its folder below the root: a
    // name that exists (a link planted there, say) is never written into.
    std::expected<void, std::string> open_partial(PartialFile& file) {
        const auto cut = file.final_path.rfind('/');
        const std::string into = file.final_path.substr(0, cut);
        if (!folder || into != folder_path) {
            folder.reset();
            auto made = open_dir_below(root.get(), dest_root(*dest), into, true);
            if (!made) return std::unexpected(made.error());
            folder = std::make_shared<const UniqueFd>(std::move(*made));
            folder_path = into;
        }
        const std::string name = file.partial_name();
        if (name.find('\0') != std::string::npos)
            return std::unexpected("cannot create " + display_path(file.rel) + ": " + io_error_text(EINVAL));
        UniqueFd fd(::openat(folder->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!fd) return std::unexpected("cannot create " + display_path(file.rel) + ": " + io_error_text(errno));
        file.fd = std::move(fd);
        file.folder = folder;
        file.created.store(true);
        return {};
    }

    // A copy closed under its partial name, to be renamed after the next
    // flush; past the batch size, the flush and the renames are done now.
    std::expected<void, std::string> closed(const PartialFile& file, std::uint64_t bytes) {
        std::lock_guard lock(mu);
        const auto cut = file.rel.rfind('/');
        std::string dir = cut == std::string::npos ? std::string() : file.rel.substr(0, cut);
        if (waiting.empty() || waiting.back().folder != file.folder || waiting.back().dir != dir)
            waiting.push_back(Waiting{file.folder, std::move(dir), {}});
        waiting.back().names += file.name();
        waiting.back().names += '\0';  // no name holds one
        waiting_bytes += bytes;
        if (waiting_bytes < flush_batch_bytes) return {};
        waiting_bytes = 0;
        return flush_and_rename(waiting);
    }

    // The copies waiting now, flushed and given their final names on the
    // drive's second thread, while the first goes on closing copies: those
    // wait for the next flush. So the flush at the end of many small files
    // has only the last of them left to do.
    std::expected<void, std::string> flush_waiting() {
        std::vector<Waiting> taken;
        {
            std::lock_guard lock(mu);
            taken.swap(waiting);
            waiting_bytes = 0;
        }
        return flush_and_rename(taken);
    }

    // The end of the copy: the drive checked still to be there under the
    // root, flushed, every waiting copy given its final name, the card's
    // folders made and given their times, and the drive flushed again.
    std::expected<void, std::string> finish(VolumeWatch& watch, const std::vector<std::string>& dirs,
                                            const FolderTimes& times) {
        hold_here_for_test("VEXA_QOR_TEST_HOLD_FLUSH", dest->path);
        if (auto opened = open_root(watch); !opened) return opened;
        if (auto problem = root_problem(root.get(), volume_serial(dest->volume.mount)))
            return std::unexpected(*problem);
        std::lock_guard lock(mu);
        if (auto done = flush_and_rename(waiting); !done) return done;
        waiting_bytes = 0;
        const std::string& top = dest_root(*dest);
        for (const auto& dir : dirs)
            if (auto made = open_dir_below(root.get(), top, join_rel(dest->path, dir), true); !made)
                return std::unexpected(made.error());
        // Deepest first: making or renaming into a folder changes its time.
        auto roll = open_dir_below(root.get(), top, dest->path, true);
        if (!roll) return std::unexpected(roll.error());
        for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
            auto time = times.find(*it);
            if (time == times.end()) continue;
            UniqueFd fd(open_beneath(roll->get(), *it, O_RDONLY | O_DIRECTORY));
            if (!fd) continue;  // a time that cannot be set is not a failure
            struct timespec t[2];
            t[0].tv_sec = static_cast<time_t>(time->second.first);
            t[0].tv_nsec = static_cast<long>(time->second.second);
            t[1] = t[0];
            (void)::futimens(fd.get(), t);
        }
        return sync_drive();
    }

private:
    struct Waiting {
        std::shared_ptr<const UniqueFd> folder;
        std::string dir;                 // the folder's path in the roll, for sentences
        std::string names;  // final names, each ended by a NUL; each file lies under its partial name
    };
    std::mutex mu;
    std::vector<Waiting> waiting;
    std::uint64_t waiting_bytes = 0;

    // Writes everything to the drive, then flushes the root: some file
    // systems (FAT, exFAT) ask the drive to empty its own cache only on a
    // flush of a file or folder, never on a flush of the volume.
    std::expected<void, std::string> sync_drive() {
        if (::syncfs(root.get()) != 0) return std::unexpected("flush failed on the drive: " + io_error_text(errno));
        if (::fsync(root.get()) != 0 && errno != EINVAL)
            return std::unexpected("flush failed on the drive: " + io_error_text(errno));
        return {};
    }

    // Empties `list` once every copy in it has its final name.
    std::expected<void, std::string> flush_and_rename(std::vector<Waiting>& list) {
        if (list.empty()) return {};
        if (auto synced = sync_drive(); !synced) return synced;
        for (const auto& w : list)
            for (std::size_t at = 0, end; at < w.names.size(); at = end + 1) {
                end = w.names.find('\0', at);
                const std::string name = w.names.substr(at, end - at);
                const std::string from = name + std::string(partial_suffix);
                // A name taken meanwhile (planted, or another run's copy) is
                // never replaced: this drive's copy fails instead.
                if (auto renamed = rename_new(w.folder->get(), from, name); !renamed)
                    return std::unexpected("cannot finish " +
                                           display_path(w.dir.empty() ? name : w.dir + "/" + name) + ": " +
                                           io_error_text(renamed.error()));
            }
        if (flush_each)
            for (const auto& w : list)
                if (::fsync(w.folder->get()) != 0 && errno != EINVAL)
                    return std::unexpected("cannot finish " + display_path(w.dir.empty() ? dest->path : w.dir) +
                                           ": " + io_error_text(errno));
        list.clear();
        return {};
    }
};
using DrivePtr = std::shared_ptr<DriveSide>;

// A file's steps on a drive: its partial file's creation, its blocks, and
// (for an empty file) the closing alone; the last step closes the file.
enum class DriveStep : unsigned char { open, write, complete };

// A batch of small files is one step: it makes, writes and closes each in
// turn, counting the files done, so that a drive still taking them is told
// from one that stopped answering.
struct PendingStep {
    DriveStep step;
    bool closes;
    PartialPtr file;  // of a batch: its last file
    PendingCall<DriveReply> call;
    std::vector<PartialPtr> batch;                  // a batch's files, in order
    std::shared_ptr<std::atomic<std::size_t>> done;  // a batch's files done so far
};

// A small file read and checked, waiting to go to a drive with the others
// of its batch: its bytes lie in the batch's buffer.
struct SmallWrite {
    PartialPtr file;
    std::size_t offset = 0;
    std::size_t len = 0;
    std::int64_t secs = 0;
    std::uint32_t nanos = 0;
};

// One destination's long-lived thread, its drive watch, the file being
// copied and the steps in flight (the last file's completion may still be
// among them while the next file is read).
struct Lane {
    DestPtr dest;
    std::shared_ptr<VolumeWatch> watch;
    DrivePtr side;
    StepWorker worker;    // opens, writes and closes files
    StepWorker finisher;  // flushes the drive at the end
    Signal abandoned;
    FireOnDrop release{abandoned};  // wakes a frozen step once the lane goes
    PartialPtr file;                // the file being copied; none once failed
    std::optional<std::string> last_rel;  // the last copy finished here
    std::deque<PendingStep> pending;
    std::vector<SmallWrite> small;  // small files not yet handed to the drive, all of one batch
    BlockRef small_block;           // their batch's buffer
    std::size_t unflushed = 0;      // small files handed over since the last flush was started
    std::optional<PendingCall<DriveReply>> flushing;  // a flush of the copies waiting, on `finisher`
};

// One card file being read. Touched by the card's thread only, but `dropped`.
struct CardRead {
    CardRead(std::string path, std::string rel) : path(std::move(path)), rel(std::move(rel)) {}
    const std::string path;
    const std::string rel;
    std::atomic<bool> dropped{false};
    BlockReader reader;
};
using CardReadPtr = std::shared_ptr<CardRead>;

// What one step on the card's thread brings back.
struct Chunk {
    FileInfo start;               // with the first block: the file before the read
    BlockRef block;
    std::optional<FileInfo> end;  // with the last block: the file after the read
};
using CardReply = std::expected<Chunk, std::string>;  // error: the text that stops the offload

// Reads the next block; after the last one, looks at the file again.
CardReply read_chunk(CardRead& file, const std::shared_ptr<BlockPool>& pool) {
    if (file.dropped.load()) return std::unexpected("stopped");
    BlockBuffer buf = pool->take();
    const auto n = fill_block(file.reader, buf.data(), block_size);
    if (!n)
        return std::unexpected("read error on the card at " + display_path(file.rel) + ": " +
                               io_error_text(n.error()));
    throttle(*n);
    Chunk chunk;
    chunk.block = std::make_shared<const Block>(std::move(buf), *n, pool);
    if (*n < block_size) {
        file.reader.file.reset();
        auto after = stat_card_file(file.path);
        if (!after) return std::unexpected(display_path(file.rel) + " vanished from the card during copy");
        chunk.end = *after;
    }
    return chunk;
}

// Card files up to this size are read in batches, many to one buffer and
// one step of the card's thread, and go to each drive in batches too: a
// small file costs no hand-off and no wake-up of its own.
constexpr std::uint64_t small_file_max = 1u << 20;
constexpr std::size_t batch_files_max = 64;
// Small files handed to a drive between two flushes while the copy goes on.
constexpr std::size_t flush_batch_files = 512;
// Batches asked of the card ahead of the one being copied.
constexpr std::size_t batches_ahead = 2;

std::uint64_t round_to_page(std::uint64_t n) { return (n + block_align - 1) / block_align * block_align; }
// The room a small file is given in its batch's buffer: its size, and a page
// more, so that a file that grew is read past its size and seen to differ.
std::uint64_t slot_of(std::uint64_t size) { return round_to_page(size) + block_align; }

// One small card file of a batch as the card's thread found it: its bytes
// at `offset` in the batch's buffer, or the text that stops the offload.
struct SmallRead {
    std::optional<std::string> failure;
    FileInfo start;  // before the read
    FileInfo end;    // after it
    std::size_t offset = 0;
    std::size_t len = 0;
};

struct CardBatch {
    std::vector<SmallRead> files;  // in the order asked; a failure ends it
    BlockRef block;
};
using BatchPtr = std::shared_ptr<const CardBatch>;

// The files asked for, each as the single-file step reads it: the card
// checked, the file looked at, opened, read whole, and looked at again.
BatchPtr read_batch(const std::string& card_root, const std::vector<std::pair<std::string, std::uint64_t>>& files,
                    const std::shared_ptr<BlockPool>& pool, VolumeWatch& watch, std::optional<std::uint64_t> serial,
                    const std::atomic<bool>& dropped, std::atomic<std::size_t>& reading) {
    auto batch = std::make_shared<CardBatch>();
    batch->files.reserve(files.size());
    BlockBuffer buf = pool->take();
    std::size_t at = 0;
    for (const auto& [rel, expected] : files) {
        SmallRead& r = batch->files.emplace_back();
        reading.fetch_add(1);
        auto fail = [&](std::string text) { r.failure = std::move(text); };
        if (dropped.load()) {
            fail("stopped");
            break;
        }
        if (serial) {
            auto now = watch.serial();
            if (!now || *now != *serial) {
                fail("the card disconnected during the copy");
                break;
            }
        }
        const std::string path = join_rel(card_root, rel);
        auto before = stat_card_file(path);
        if (!before) {
            fail("cannot read " + display_path(rel) + ": " + before.error());
            break;
        }
        auto reader = open_block_reader(path);
        if (!reader) {
            fail("cannot open " + display_path(rel) + " on the card: " + reader.error());
            break;
        }
        const auto n = fill_block(*reader, buf.data() + at, static_cast<std::size_t>(slot_of(expected)));
        if (!n) {
            fail("read error on the card at " + display_path(rel) + ": " + io_error_text(n.error()));
            break;
        }
        throttle(*n);
        reader->file.reset();
        auto after = stat_card_file(path);
        if (!after) {
            fail(display_path(rel) + " vanished from the card during copy");
            break;
        }
        r.start = *before;
        r.end = *after;
        r.offset = at;
        r.len = *n;
        at += static_cast<std::size_t>(round_to_page(*n));
    }
    batch->block = std::make_shared<const Block>(std::move(buf), at, pool);
    return batch;
}

// A step that fails on a drive that went away (pulled, unmounted, another
// one mounted in its place) fails for that reason, not for what the system
// said of the file it was writing. Asked afresh (a watch could answer from
// what it saw before) on the drive's own thread, only once a step failed.
std::move_only_function<DriveReply()> blaming_a_lost_drive(std::move_only_function<DriveReply()> fn,
                                                         const Lane& lane) {
    return [fn = std::move(fn), dest = lane.dest]() mutable -> DriveReply {
        auto reply = fn();
        if (!reply && reply.error() != "dropped" && dest->serial != unknown_serial)
            if (auto problem = serial_problem(*dest, volume_serial(dest->volume.mount)))
                return std::unexpected(*problem);
        return reply;
    };
}

// Closes a copy whose bytes are all written, under its partial name: flushed
// on its own where the drive needs that, with the card file's time and its
// size checked, and handed to the drive's side to wait for the flush.
DriveReply close_partial(PartialFile& file, DriveSide& side, std::int64_t secs, std::uint32_t nanos) {
    const auto flush_failed = [&](int err) {
        return std::unexpected("could not flush " + display_path(file.rel) + " to the drive: " + io_error_text(err));
    };
    if (side.flush_each && ::fsync(file.fd.get()) != 0) return flush_failed(errno);
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0) return std::unexpected(io_error_text(errno));
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(secs);
    times[0].tv_nsec = static_cast<long>(nanos);
    times[1] = times[0];
    (void)::futimens(file.fd.get(), times);
    // A failed close can mean lost data.
    if (file.fd.close_checked() != 0) return flush_failed(errno);
    if (static_cast<std::uint64_t>(st.st_size) != file.offset)
        return std::unexpected(display_path(file.rel) + " is the wrong size on the drive");
    if (auto done = side.closed(file, file.offset); !done) return std::unexpected(done.error());
    return file.offset;
}

}  // namespace

struct CopySession::Impl {
    std::string card_root;
    std::optional<std::uint64_t> card_serial;
    bool check_drives = false;
    std::shared_ptr<VolumeWatch> card_watch;
    StepWorker card;
    std::vector<Lane> lanes;

    // A batch of small files asked of the card's thread, and the next of
    // its files to copy.
    struct Ahead {
        std::vector<std::pair<std::string, std::uint64_t>> files;  // as asked: path and size
        std::shared_ptr<std::atomic<bool>> dropped;
        std::shared_ptr<std::atomic<std::size_t>> reading;  // files the card's thread has begun
        std::optional<PendingCall<BatchPtr>> call;
        BatchPtr got;
        std::size_t at = 0;
    };
    std::deque<Ahead> ahead;

    // A big card file being read: its first blocks are asked of the card's
    // thread while the file before it is still being written.
    struct BigRead {
        std::string rel;
        std::uint64_t size = 0;
        CardReadPtr file;
        std::deque<PendingCall<CardReply>> reads;  // in order
        std::uint64_t asked = 0;                   // reads asked so far
    };
    std::optional<BigRead> big_ahead;

    ~Impl() { drop_ahead(); }

    std::expected<std::string, std::string> copy_file(const std::string& rel, std::uint64_t expected_size,
                                                      HashAlgo algo, Progress& meter, Ui& ui,
                                                      std::span<const CardFile> next);
    void finish(Ui& ui, const std::vector<std::string>& dirs, const FolderTimes& times);

private:
    struct Limits {
        std::uint64_t stall = 0;
        Clock::duration writer;  // one block on a drive
        Clock::duration drive;   // one step on a drive
        Clock::duration card;    // the card's silence
    };
    static Limits limits_now() {
        Limits limits;
        limits.stall = stall_secs();
        limits.writer = secs_duration(limits.stall);
        limits.drive = step_limit(limits.stall);
        limits.card = 2 * secs_duration(limits.stall);
        return limits;
    }

    template <class T>
    std::expected<T, std::string> wait_card(PendingCall<T>& call, const std::string& rel, const Limits& limits,
                                            const Ahead* batch = nullptr);
    std::expected<std::string, std::string> copy_small(const std::string& rel, std::uint64_t expected_size,
                                                       HashAlgo algo, Progress& meter, Ui& ui,
                                                       std::span<const CardFile> next, const Limits& limits);
    void ask_batch(std::vector<std::pair<std::string, std::uint64_t>> files);
    BigRead start_big(const std::string& rel, std::uint64_t size);
    void ask_reads(BigRead& big);
    void ask_more(std::span<const CardFile> next);
    void drop_ahead();
    void send_small(const Limits& limits, Ui& ui);
    void start_step(Lane& lane, DriveStep step, bool closes, std::move_only_function<DriveReply()> fn);
    void settle_at(Lane& lane, std::size_t at, const Limits& limits, Ui& ui);
    void settle(Lane& lane, std::size_t keep, const Limits& limits, Ui& ui);
    void fail_lane(Lane& lane, const std::string& reason, const Limits& limits, Ui& ui);
    void drop_files(const CardReadPtr& card_file);
};

CopySession::CopySession(std::string card_root, std::vector<DestPtr> dests, std::optional<std::uint64_t> card_serial,
                         bool check_drives)
    : impl_(std::make_unique<Impl>()) {
    impl_->card_watch = std::make_shared<VolumeWatch>(card_root);
    impl_->card_root = std::move(card_root);
    impl_->card_serial = card_serial;
    impl_->check_drives = check_drives;
    impl_->lanes.resize(dests.size());
    for (std::size_t i = 0; i < dests.size(); ++i) {
        impl_->lanes[i].watch = std::make_shared<VolumeWatch>(dests[i]->volume.mount);
        impl_->lanes[i].side = std::make_shared<DriveSide>(dests[i]);
        impl_->lanes[i].dest = std::move(dests[i]);
    }
}

CopySession::~CopySession() = default;

std::expected<std::string, std::string> CopySession::copy_file(const std::string& rel, std::uint64_t expected_size,
                                                               HashAlgo algo, Progress& meter, Ui& ui,
                                                               std::span<const CardFile> next) {
    return impl_->copy_file(rel, expected_size, algo, meter, ui, next);
}

void CopySession::finish(Ui& ui, const std::vector<std::string>& dirs, const FolderTimes& times) {
    impl_->finish(ui, dirs, times);
}

void CopySession::Impl::finish(Ui& ui, const std::vector<std::string>& dirs, const FolderTimes& times) {
    const Limits limits = limits_now();
    drop_ahead();
    send_small(limits, ui);
    // The last file's completion on every drive.
    for (auto& lane : lanes) {
        settle(lane, 0, limits, ui);
        lane.file.reset();
    }
    // A flush begun during the copy ends first.
    for (auto& lane : lanes) {
        if (!lane.flushing || !dest_is_ok(*lane.dest)) continue;
        auto flushed = lane.flushing->wait_for(limits.writer + limits.drive);
        lane.flushing.reset();
        if (flushed && *flushed) continue;
        fail_lane(lane,
                  flushed ? flushed->error()
                          : stall_while_saving(*lane.dest, lane.last_rel.value_or(display_path(lane.dest->path))),
                  limits, ui);
    }
    // Every drive flushed at once, each on its own thread.
    auto shared_dirs = std::make_shared<const std::vector<std::string>>(dirs);
    auto shared_times = std::make_shared<const FolderTimes>(times);
    std::vector<std::optional<PendingCall<DriveReply>>> calls(lanes.size());
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!dest_is_ok(*lanes[i].dest)) continue;
        std::move_only_function<DriveReply()> flush = [side = lanes[i].side, watch = lanes[i].watch, shared_dirs,
                                                       shared_times]() -> DriveReply {
            if (auto done = side->finish(*watch, *shared_dirs, *shared_times); !done)
                return std::unexpected(done.error());
            return 0;
        };
        flush = blaming_a_lost_drive(std::move(flush), lanes[i]);
        calls[i] = lanes[i].finisher.start(std::move(flush));
    }
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (!calls[i]) continue;
        Lane& lane = lanes[i];
        auto reply = calls[i]->wait_for(limits.writer + limits.drive);
        if (reply && *reply) continue;
        mark_dest_failed(*lane.dest,
                         reply ? reply->error()
                               : stall_while_saving(*lane.dest, lane.last_rel.value_or(display_path(lane.dest->path))),
                         ui);
        lane.release.reset();
        lane.worker.abandon();
        lane.finisher.abandon();
    }
}

template <class T>
std::expected<T, std::string> CopySession::Impl::wait_card(PendingCall<T>& call, const std::string& rel,
                                                           const Limits& limits, const Ahead* batch) {
    auto began = Clock::now();
    std::size_t seen = 0;
    std::optional<PendingCall<std::expected<std::uint64_t, std::string>>> serial_query;
    for (;;) {
        if (auto reply = call.wait_for(2s)) return std::move(*reply);
        if (cancel_flag.load()) return std::unexpected("stopped");
        // The card's own thread is busy with the read: its volume is asked
        // on a thread of its own, never twice at once.
        if (!serial_query)
            serial_query = start_call([watch = card_watch] { return watch->serial(); });
        if (auto serial = serial_query->wait_for(1s)) {
            if (!*serial) return std::unexpected("the card disconnected during the copy");
            serial_query.reset();
        }
        // A batch's card is silent only while it gets no further file.
        if (batch && batch->reading->load() != seen) {
            seen = batch->reading->load();
            began = Clock::now();
        }
        if (Clock::now() - began > limits.card) {
            card.abandon();  // the next file gets a thread that is not stuck
            return std::unexpected(card_stall(batch && seen > 0 ? batch->files[seen - 1].first : rel));
        }
    }
}

void CopySession::Impl::start_step(Lane& lane, DriveStep step, bool closes,
                                   std::move_only_function<DriveReply()> fn) {
    // A file's steps run in order on the drive's one thread.
    fn = blaming_a_lost_drive(std::move(fn), lane);
    lane.pending.push_back(PendingStep{step, closes, lane.file, lane.worker.start(std::move(fn)), {}, nullptr});
}

// Takes the drive's outstanding reply at `at`.
void CopySession::Impl::settle_at(Lane& lane, std::size_t at, const Limits& limits, Ui& ui) {
    PendingStep front = std::move(lane.pending[at]);
    lane.pending.erase(lane.pending.begin() + static_cast<std::ptrdiff_t>(at));
    const Clock::duration limit = front.step == DriveStep::open ? limits.drive
                                  : front.closes                ? limits.writer + limits.drive
                                                                : limits.writer;
    auto reply = front.call.wait_for(limit);
    // A batch is waited for while it gets on with its files.
    for (std::size_t seen = 0; !reply && front.done && front.done->load() != seen;) {
        seen = front.done->load();
        reply = front.call.wait_for(limit);
    }
    if (reply && *reply) {
        if (front.closes) lane.last_rel = front.file->rel;
        return;
    }
    const std::string& rel = front.done ? front.batch[std::min(front.done->load(), front.batch.size() - 1)]->rel
                                        : front.file->rel;
    std::string why = reply                                ? reply->error()
                      : front.step == DriveStep::complete ? stall_while_saving(*lane.dest, rel)
                                                       : stall_while_writing(*lane.dest, limits.stall, rel);
    lane.pending.push_front(std::move(front));  // its partial file goes with the others
    fail_lane(lane, why, limits, ui);
}

// Takes the drive's replies in order until at most `keep` are outstanding.
void CopySession::Impl::settle(Lane& lane, std::size_t keep, const Limits& limits, Ui& ui) {
    while (lane.pending.size() > keep) settle_at(lane, 0, limits, ui);
}

void CopySession::Impl::fail_lane(Lane& lane, const std::string& reason, const Limits& limits, Ui& ui) {
    mark_dest_failed(*lane.dest, reason, ui);
    std::vector<PartialPtr> files;
    for (const auto& p : lane.pending) {
        for (const auto& f : p.batch)
            if (std::find(files.begin(), files.end(), f) == files.end()) files.push_back(f);
        if (std::find(files.begin(), files.end(), p.file) == files.end()) files.push_back(p.file);
    }
    lane.small.clear();
    lane.small_block.reset();
    lane.flushing.reset();
    if (lane.file && std::find(files.begin(), files.end(), lane.file) == files.end()) files.push_back(lane.file);
    lane.file.reset();
    lane.pending.clear();
    // A failed drive gets no more steps: its thread is let go (a frozen step
    // wakes and ends) and the partial files it made are deleted.
    lane.release.reset();
    lane.worker.abandon();
    lane.finisher.abandon();
    std::vector<PartialPtr> made;
    for (const auto& file : files) {
        file->dropped.store(true);
        if (file->created.load()) made.push_back(file);
    }
    // Best effort, waiting at most the drive's limit for them all.
    if (!made.empty())
        (void)call_within(limits.drive, [made = std::move(made)] {
            for (const auto& file : made) ::unlinkat(file->folder->get(), file->partial_name().c_str(), 0);
            return true;
        });
}

// The steps still queued for the file being copied do nothing once it is
// dropped; an earlier file's completion still runs.
void CopySession::Impl::drop_files(const CardReadPtr& card_file) {
    if (card_file) card_file->dropped.store(true);
    for (auto& lane : lanes) {
        if (!lane.file) continue;
        lane.file->dropped.store(true);
        lane.file.reset();
    }
}

void CopySession::Impl::ask_batch(std::vector<std::pair<std::string, std::uint64_t>> files) {
    Ahead a;
    a.files = std::move(files);
    a.dropped = std::make_shared<std::atomic<bool>>(false);
    a.reading = std::make_shared<std::atomic<std::size_t>>(0);
    a.call = card.start([root = card_root, files = a.files, pool = hashing_pool(), watch = card_watch,
                         serial = card_serial, dropped = a.dropped, reading = a.reading] {
        return read_batch(root, files, pool, *watch, serial, *dropped, *reading);
    });
    ahead.push_back(std::move(a));
}

// Keeps the card's thread a few batches ahead: the small files that follow
// the ones already asked for, as many as one buffer holds.
void CopySession::Impl::ask_more(std::span<const CardFile> next) {
    while (ahead.size() <= batches_ahead) {
        std::size_t asked = 0;  // files of `next` asked for already
        for (const auto& a : ahead) asked += a.files.size();
        asked -= ahead.front().at + 1;  // the front's files up to the one being copied come before `next`
        std::vector<std::pair<std::string, std::uint64_t>> files;
        std::uint64_t room = block_size;
        for (std::size_t k = asked; k < next.size() && files.size() < batch_files_max; ++k) {
            if (next[k].size < 0 || static_cast<std::uint64_t>(next[k].size) > small_file_max) break;
            const auto size = static_cast<std::uint64_t>(next[k].size);
            if (slot_of(size) > room) break;
            room -= slot_of(size);
            files.emplace_back(next[k].path, size);
        }
        if (files.empty()) return;
        ask_batch(std::move(files));
    }
}

void CopySession::Impl::drop_ahead() {
    for (auto& a : ahead) a.dropped->store(true);
    ahead.clear();
    if (big_ahead) big_ahead->file->dropped.store(true);
    big_ahead.reset();
}

// The card: its check, the file before, and the first block, in one step;
// then the blocks after it.
CopySession::Impl::BigRead CopySession::Impl::start_big(const std::string& rel, std::uint64_t size) {
    BigRead big{rel, size, std::make_shared<CardRead>(join_rel(card_root, rel), rel), {}, 1};
    big.reads.push_back(card.start([file = big.file, pool = hashing_pool(), watch = card_watch,
                                    serial = card_serial]() -> CardReply {
        if (serial) {
            auto now = watch->serial();
            if (!now || *now != *serial) return std::unexpected("the card disconnected during the copy");
        }
        auto before = stat_card_file(file->path);
        if (!before) return std::unexpected("cannot read " + display_path(file->rel) + ": " + before.error());
        auto opened = open_block_reader(file->path);
        if (!opened)
            return std::unexpected("cannot open " + display_path(file->rel) + " on the card: " + opened.error());
        file->reader = std::move(*opened);
        auto chunk = read_chunk(*file, pool);
        if (chunk) chunk->start = *before;
        return chunk;
    }));
    ask_reads(big);
    return big;
}

// Keeps `copy_reads_ahead` reads asked of the card: beyond the one that
// finds the end of the file as the scan saw it only while none is asked, so
// that a file that grew is still read to its end.
void CopySession::Impl::ask_reads(BigRead& big) {
    while (big.reads.size() < copy_reads_ahead && (big.reads.empty() || big.asked * block_size <= big.size)) {
        big.reads.push_back(card.start([file = big.file, pool = hashing_pool()] { return read_chunk(*file, pool); }));
        ++big.asked;
    }
}

// Hands each drive the small files checked so far, as one step.
void CopySession::Impl::send_small(const Limits& limits, Ui& ui) {
    for (auto& lane : lanes) {
        if (lane.small.empty()) continue;
        std::vector<SmallWrite> items = std::move(lane.small);
        lane.small.clear();
        BlockRef block = std::move(lane.small_block);
        if (!dest_is_ok(*lane.dest)) {
            // Failed elsewhere meanwhile: what it still has in flight goes too.
            if (!lane.pending.empty()) fail_lane(lane, dest_failure(*lane.dest).value_or(""), limits, ui);
            continue;
        }
        std::vector<PartialPtr> files;
        files.reserve(items.size());
        for (const auto& item : items) files.push_back(item.file);
        auto done = std::make_shared<std::atomic<std::size_t>>(0);
        std::move_only_function<DriveReply()> fn =
            [items = std::move(items), block = std::move(block), side = lane.side, watch = lane.watch,
             check = check_drives, done]() mutable -> DriveReply {
            std::uint64_t bytes = 0;
            for (auto& item : items) {
                PartialFile& file = *item.file;
                if (file.gone()) return std::unexpected("dropped");
                if (check)
                    if (auto problem = drive_problem(*side->dest, *watch)) return std::unexpected(*problem);
                if (auto root = side->open_root(*watch); !root) return std::unexpected(root.error());
                if (auto opened = side->open_partial(file); !opened) return std::unexpected(opened.error());
                if (file.freeze && file.abandoned.sleep_for(3600s)) return std::unexpected("dropped");
                if (!write_all(file.fd.get(),
                               std::string_view(reinterpret_cast<const char*>(block->buf()) + item.offset, item.len)))
                    return std::unexpected("write failed on " + display_path(file.rel) + ": " + io_error_text(errno));
                file.offset = item.len;
                if (auto closed = close_partial(file, *side, item.secs, item.nanos); !closed) return closed;
                bytes += item.len;
                done->fetch_add(1);
            }
            return bytes;
        };
        fn = blaming_a_lost_drive(std::move(fn), lane);
        PartialPtr last = files.back();
        lane.unflushed += files.size();
        lane.pending.push_back(PendingStep{DriveStep::write, true, std::move(last), lane.worker.start(std::move(fn)),
                                           std::move(files), done});
        settle(lane, copy_writer_slack, limits, ui);
        if (!dest_is_ok(*lane.dest)) continue;
        // A flush that has answered is taken; past enough files, another begins.
        if (lane.flushing) {
            auto flushed = lane.flushing->wait_for(Clock::duration::zero());
            if (!flushed) continue;
            lane.flushing.reset();
            if (!*flushed) {
                fail_lane(lane, flushed->error(), limits, ui);
                continue;
            }
        }
        if (lane.unflushed < flush_batch_files) continue;
        lane.unflushed = 0;
        std::move_only_function<DriveReply()> flush = [side = lane.side]() -> DriveReply {
            if (auto done = side->flush_waiting(); !done) return std::unexpected(done.error());
            return 0;
        };
        lane.flushing = lane.finisher.start(blaming_a_lost_drive(std::move(flush), lane));
    }
}

// A small file: taken from the batch the card's thread read it in, checked
// unchanged, hashed, and put with the others of its batch for the drives,
// which get the batch once its last file is through.
std::expected<std::string, std::string> CopySession::Impl::copy_small(const std::string& rel,
                                                                      std::uint64_t expected_size, HashAlgo algo,
                                                                      Progress& meter, Ui& ui,
                                                                      std::span<const CardFile> next,
                                                                      const Limits& limits) {
    if (ahead.empty()) {
        std::vector<std::pair<std::string, std::uint64_t>> first;
        first.emplace_back(rel, expected_size);
        ask_batch(std::move(first));
    }
    ask_more(next);
    Ahead& a = ahead.front();
    const auto stop = [&](std::string text) -> std::expected<std::string, std::string> {
        drop_ahead();
        for (auto& lane : lanes) {
            lane.small.clear();
            lane.small_block.reset();
        }
        return std::unexpected(std::move(text));
    };
    if (!a.got) {
        auto got = wait_card(*a.call, rel, limits, &a);
        if (!got) return stop(got.error());
        a.got = std::move(*got);
    }
    if (a.at >= a.got->files.size()) return stop("stopped");
    const SmallRead& r = a.got->files[a.at];
    if (r.failure) return stop(*r.failure);
    // Nothing goes to a drive before the card file is seen unchanged.
    if (auto figures = what_changed(r.start, r.end, r.len, expected_size); !figures.empty())
        return stop(display_path(rel) + " changed on the card while copying (" + figures +
                    "). Is the camera still writing to it?");
    Hasher hasher(algo);
    hasher.update(std::span(a.got->block->buf() + r.offset, r.len));
    meter.add(static_cast<std::int64_t>(r.len));
    for (auto& lane : lanes) {
        if (!dest_is_ok(*lane.dest)) continue;
        auto file = std::make_shared<PartialFile>(rel, join_rel(lane.dest->path, rel),
                                                  test_hook_matches("VEXA_QOR_TEST_FREEZE", *lane.dest),
                                                  lane.abandoned);
        lane.small.push_back(SmallWrite{std::move(file), r.offset, r.len, r.start.mtime, r.start.mtime_nanos});
        lane.small_block = a.got->block;
    }
    if (++a.at == a.got->files.size()) {
        ahead.pop_front();
        send_small(limits, ui);
    }
    if (cancel_flag.load()) return stop("stopped");
    const auto live = std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return dest_is_ok(*l.dest); });
    if (!live) return stop("every destination failed");
    return std::move(hasher).finish_hex();
}

std::expected<std::string, std::string> CopySession::Impl::copy_file(const std::string& rel,
                                                                     std::uint64_t expected_size, HashAlgo algo,
                                                                     Progress& meter, Ui& ui,
                                                                     std::span<const CardFile> next) {
    const Limits limits = limits_now();

    const auto live = [this] {
        return std::any_of(lanes.begin(), lanes.end(), [](const Lane& l) { return dest_is_ok(*l.dest); });
    };
    if (!live()) return std::unexpected("every destination failed");

    // The file the card's thread read ahead, or a small one; anything else
    // asked ahead is let go.
    std::optional<BigRead> big;
    if (big_ahead && big_ahead->rel == rel && big_ahead->size == expected_size) big.swap(big_ahead);
    const bool asked = !ahead.empty() && ahead.front().at < ahead.front().files.size() &&
                       ahead.front().files[ahead.front().at] == std::pair(rel, expected_size);
    if (!asked) drop_ahead();
    if (asked || expected_size <= small_file_max) return copy_small(rel, expected_size, algo, meter, ui, next, limits);
    send_small(limits, ui);

    // Each live drive: its check and its partial file, queued at once.
    for (auto& lane : lanes) {
        lane.file.reset();
        if (!dest_is_ok(*lane.dest)) continue;
        lane.file = std::make_shared<PartialFile>(rel, join_rel(lane.dest->path, rel),
                                                  test_hook_matches("VEXA_QOR_TEST_FREEZE", *lane.dest),
                                                  lane.abandoned);
        start_step(lane, DriveStep::open, false,
                   [file = lane.file, side = lane.side, watch = lane.watch, check = check_drives]() -> DriveReply {
                       if (file->gone()) return std::unexpected("dropped");
                       if (check)
                           if (auto problem = drive_problem(*side->dest, *watch)) return std::unexpected(*problem);
                       if (auto root = side->open_root(*watch); !root) return std::unexpected(root.error());
                       if (auto opened = side->open_partial(*file); !opened) return std::unexpected(opened.error());
                       return 0;
                   });
    }

    if (!big) big = start_big(rel, expected_size);
    const CardReadPtr card_file = big->file;
    // A file left on a stop is dropped; a copied one still completes.
    struct DropOnStop {
        Impl& self;
        CardReadPtr file;
        bool copied = false;
        ~DropOnStop() {
            if (!copied) self.drop_files(file);
        }
    } drop_on_stop{*this, card_file};

    Hasher hasher(algo);
    std::uint64_t read = 0;
    FileInfo start;
    for (bool first = true;; first = false) {
        auto waited = wait_card(big->reads.front(), rel, limits);
        big->reads.pop_front();
        if (!waited) return std::unexpected(waited.error());
        auto got = std::move(*waited);
        if (!got) return std::unexpected(got.error());
        if (first) start = got->start;
        BlockRef block = std::move(got->block);
        const std::uint64_t len = block->len();
        if (len == Block::cap) ask_reads(*big);

        const bool last = len < Block::cap;
        read += len;
        // Nothing is closed before the card file is seen unchanged.
        if (last)
            if (auto figures = what_changed(start, *got->end, read, expected_size); !figures.empty())
                return std::unexpected(display_path(rel) + " changed on the card while copying (" + figures +
                                       "). Is the camera still writing to it?");
        // The card goes on to the next file while the drives write this one's last blocks.
        if (last && !next.empty() && next.front().size > static_cast<std::int64_t>(small_file_max))
            big_ahead = start_big(next.front().path, static_cast<std::uint64_t>(next.front().size));
        // Each drive's step for this block; the last one also closes the
        // file, so a small file costs each drive two steps.
        for (auto& lane : lanes) {
            if (!lane.file || (len == 0 && !last)) continue;
            start_step(lane, len > 0 ? DriveStep::write : DriveStep::complete, last,
                       [file = lane.file, side = lane.side, block = len > 0 ? block : BlockRef(), last,
                        secs = start.mtime, nanos = start.mtime_nanos]() mutable -> DriveReply {
                           if (file->gone() || !file->fd) return std::unexpected("dropped");
                           if (block) {
                               if (file->freeze && file->abandoned.sleep_for(3600s)) return std::unexpected("dropped");
                               const std::uint64_t n = block->len();
                               int err = 0;
                               if (!write_all(file->fd.get(),
                                              std::string_view(reinterpret_cast<const char*>(block->buf()), n)))
                                   err = errno;
                               block.reset();  // back to the pool before the reply
                               if (err == 0 && n == Block::cap)
                                   err = file->behind.after_write(file->fd.get(), file->offset, n);
                               file->offset += n;
                               if (err != 0)
                                   return std::unexpected("write failed on " + display_path(file->rel) + ": " +
                                                          io_error_text(err));
                           }
                           if (!last) return 0;
                           return close_partial(*file, *side, secs, nanos);
                       });
            settle(lane, copy_writer_slack, limits, ui);
        }
        if (len > 0) {
            hasher.update(block->bytes());
            meter.add(static_cast<std::int64_t>(len));
        }
        block.reset();
        if (cancel_flag.load()) return std::unexpected("stopped");
        if (!live()) return std::unexpected("every destination failed");
        if (last) break;
    }

    // Destinations failed elsewhere meanwhile (by the test of a caller, say).
    for (auto& lane : lanes)
        if (lane.file && !dest_is_ok(*lane.dest)) fail_lane(lane, dest_failure(*lane.dest).value_or(""), limits, ui);

    // The drives may still be writing this file's last blocks (at most
    // `copy_writer_slack` steps each): they take them while the card reads
    // the next file, and `finish` or the next file's blocks wait for them.
    if (!live()) return std::unexpected("every destination failed");

    drop_on_stop.copied = true;
    return std::move(hasher).finish_hex();
}

std::expected<std::string, std::string> copy_file(const std::string& card_root, const std::string& rel,
                                                  std::uint64_t expected_size, const std::vector<DestPtr>& dests,
                                                  HashAlgo algo, Progress& meter, Ui& ui) {
    CopySession session(card_root, dests, std::nullopt, false);
    auto digest = session.copy_file(rel, expected_size, algo, meter, ui);
    if (!digest) return digest;
    session.finish(ui);
    if (std::none_of(dests.begin(), dests.end(), [](const DestPtr& d) { return dest_is_ok(*d); }))
        return std::unexpected("every destination failed");
    return digest;
}
}  // namespace vq
