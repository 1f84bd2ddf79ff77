#include "copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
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

// A block for a writer; an empty reference is the finish mark.
using WriterMessage = BlockRef;
// After a block: 0. After the finish mark: the file's size on the drive.
using WriterReply = std::expected<std::uint64_t, std::string>;

struct WriterSlot {
    Sender<WriterMessage> blocks;
    Receiver<WriterReply> replies;
    std::string partial;
    std::string final_path;
    FireOnDrop abandon;  // ends a frozen writer's sleep once the slot is let go
};
using Slots = std::vector<std::optional<WriterSlot>>;

// VEXA_QOR_TEST_MBPS, read once per process: bytes per microsecond, 0 when off.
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

// Body of one writer thread. Owns the partial file and both channel ends.
void destination_writer(UniqueFd file, std::string rel, Receiver<WriterMessage> blocks,
                        Sender<WriterReply> replies, bool freeze, Signal abandoned) {
    WriteBehind behind;
    std::uint64_t offset = 0;
    for (;;) {
        auto message = blocks.recv();
        if (!message) return;  // abandoned or stopped: close without flush or reply
        if (!*message) {
            // The finish mark.
            WriterReply reply;
            if (::fsync(file.get()) != 0) {
                reply = std::unexpected("could not flush " + rel + " to the drive: " + io_error_text(errno));
            } else {
                struct stat st {};
                if (::fstat(file.get(), &st) != 0)
                    reply = std::unexpected(io_error_text(errno));
                else
                    reply = static_cast<std::uint64_t>(st.st_size);
            }
            // A failed close can mean lost data, even after a good flush.
            if (file.close_checked() != 0 && reply)
                reply = std::unexpected("could not flush " + rel + " to the drive: " + io_error_text(errno));
            replies.send(std::move(reply));
            return;
        }
        if (freeze && abandoned.sleep_for(3600s)) return;
        BlockRef block = std::move(*message);
        const std::uint64_t len = block->len();
        int err = 0;
        if (!write_all(file.get(), std::string_view(reinterpret_cast<const char*>(block->buf()), len)))
            err = errno;
        block.reset();  // back to the pool before the reply lets the next block in
        if (err == 0) err = behind.after_write(file.get(), offset, len);
        offset += len;
        if (err != 0) {
            replies.send(std::unexpected("write failed on " + rel + ": " + io_error_text(err)));
            return;
        }
        if (!replies.send(std::uint64_t{0})) return;
    }
}

// Deletes a partial file, best effort, waiting at most `limit` for the drive.
void delete_partial(const std::string& partial, Clock::duration limit) {
    (void)call_within(limit, [partial] { return ::unlink(partial.c_str()); });
}

void fail_slot(const std::vector<DestPtr>& dests, Slots& slots, std::size_t i, const std::string& reason,
               Ui& ui, Clock::duration drive_limit) {
    mark_dest_failed(*dests[i], reason, ui);
    std::string partial = std::move(slots[i]->partial);
    // Dropping the slot closes the block channel (the writer closes its file
    // and ends), wakes a frozen writer and drops the reply channel.
    slots[i].reset();
    delete_partial(partial, drive_limit);
}

std::string stall_while_writing(const DestState& dest, std::uint64_t stall, const std::string& rel) {
    return "drive " + dest.volume.name + " stopped responding for " + std::to_string(stall) +
           "s while writing " + rel + ". Disconnected or failing?";
}

std::string stall_while_saving(const DestState& dest, const std::string& rel) {
    return "drive " + dest.volume.name + " stopped responding while saving " + rel +
           ". Disconnected or failing?";
}

std::string card_stall(const std::string& rel) {
    return "the card stopped answering while reading " + rel + ". Check the reader and cable";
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

// Makes the file's folder and opens its partial file. Error: the sentence
// that fails the destination.
std::expected<UniqueFd, std::string> open_partial(const std::string& final_path, const std::string& partial,
                                                  const std::string& rel) {
    const auto cut = final_path.rfind('/');
    if (cut != std::string::npos && cut > 0) {
        if (auto made = make_dir_all(final_path.substr(0, cut)); !made) return std::unexpected(made.error());
    }
    const auto refuse = [&](int err) { return std::unexpected("cannot create " + rel + ": " + io_error_text(err)); };
    if (partial.find('\0') != std::string::npos) return refuse(EINVAL);
    // O_NOFOLLOW: a link at the partial name must not redirect the write;
    // O_NONBLOCK: a FIFO there must not hang the open.
    UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    if (!fd) return refuse(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refuse(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot create " + rel + ": not a regular file");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

// Gives the partial file the card file's time, renames it over the final
// name and flushes the folder, so the new name survives a power cut.
std::expected<void, std::string> finish_partial(const std::string& partial, const std::string& final_path,
                                                std::int64_t secs, std::uint32_t nanos) {
    set_mtime(partial, secs, nanos);
    if (::rename(partial.c_str(), final_path.c_str()) != 0) return std::unexpected(io_error_text(errno));
    const auto cut = final_path.rfind('/');
    const std::string folder = cut == 0 ? "/" : final_path.substr(0, cut);
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return std::unexpected(io_error_text(errno));
    // EINVAL: a file system that has nothing to flush for a folder.
    if (::fsync(dir.get()) != 0 && errno != EINVAL) return std::unexpected(io_error_text(errno));
    if (dir.close_checked() != 0) return std::unexpected(io_error_text(errno));
    return {};
}

bool any_live(const std::vector<DestPtr>& dests) {
    for (const auto& d : dests)
        if (dest_is_ok(*d)) return true;
    return false;
}

}  // namespace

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

std::optional<std::string> drive_problem(const DestState& dest) {
    return serial_problem(dest, volume_serial(dest.volume.mount));
}

bool check_destination(DestState& dest, Ui& ui) {
    if (!dest_is_ok(dest)) return false;
    // A drive that does not answer within the limit counts as gone.
    auto serial = call_within(step_limit(stall_secs()), [mount = dest.volume.mount] { return volume_serial(mount); })
                      .value_or(std::unexpected(io_error_text(ETIMEDOUT)));
    if (auto problem = serial_problem(dest, serial)) {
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

std::expected<std::string, std::string> copy_file(const std::string& card_root, const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const std::vector<DestPtr>& dests, HashAlgo algo,
                                                  Progress& meter, Ui& ui) {
    const std::string card_path = join_rel(card_root, rel);
    const std::uint64_t stall = stall_secs();
    const Clock::duration writer_limit = secs_duration(stall);
    const Clock::duration card_limit = 2 * secs_duration(stall);
    const Clock::duration drive_step = step_limit(stall);
    const Clock::duration card_step = std::max(card_limit, Clock::duration(2s));

    // 1. The card file as it is before the copy.
    auto before = call_within(card_step, [card_path] { return stat_card_file(card_path); });
    if (!before) return std::unexpected(card_stall(rel));
    if (!*before) return std::unexpected("cannot read " + rel + ": " + before->error());
    const FileInfo start = **before;

    // 3. One writer per live destination.
    Slots slots(dests.size());
    for (std::size_t i = 0; i < dests.size(); ++i) {
        DestState& dest = *dests[i];
        if (!dest_is_ok(dest)) continue;
        std::string final_path = join_rel(dest.path, rel);
        std::string partial = final_path + ".varezed-partial";
        auto opened = call_within(drive_step, [final_path, partial, rel] { return open_partial(final_path, partial, rel); });
        if (!opened) {
            mark_dest_failed(dest, stall_while_writing(dest, stall, rel), ui);
            continue;
        }
        if (!*opened) {
            mark_dest_failed(dest, opened->error(), ui);
            continue;
        }
        const bool freeze = test_hook_matches("VEXA_QOR_TEST_FREEZE", dest);
        auto [block_tx, block_rx] = make_channel<WriterMessage>(unbounded);
        auto [reply_tx, reply_rx] = make_channel<WriterReply>(unbounded);
        Signal abandoned;
        // If no thread starts, its channel ends are dropped and the first
        // send reports the writer gone.
        start_detached([file = std::move(**opened), rel, rx = std::move(block_rx), tx = std::move(reply_tx), freeze,
                        abandoned]() mutable {
            destination_writer(std::move(file), std::move(rel), std::move(rx), std::move(tx), freeze, abandoned);
        });
        slots[i] = WriterSlot{std::move(block_tx), std::move(reply_rx), std::move(partial), std::move(final_path),
                              FireOnDrop(abandoned)};
    }

    // 4, 5. The card reader.
    auto opened = call_within(card_step, [card_path] { return open_block_reader(card_path); });
    if (!opened) return std::unexpected(card_stall(rel));
    if (!*opened) return std::unexpected("cannot open " + rel + " on the card: " + opened->error());
    auto [feed_tx, feed] = make_channel<BlockMessage>(2);
    start_detached([reader = std::move(**opened), tx = std::move(feed_tx),
                    pool = hashing_pool()]() mutable {
        card_reader(std::move(reader), std::move(tx), std::move(pool));
    });
    Hasher hasher(algo);
    std::uint64_t read = 0;

    // 6. One block at a time.
    for (;;) {
        const auto wait_began = Clock::now();
        std::optional<PendingCall<std::expected<std::uint64_t, std::string>>> serial_query;
        std::expected<BlockMessage, RecvError> got = std::unexpected(RecvError::timeout);
        for (;;) {
            got = feed.recv_until(Clock::now() + 2s);
            if (got || got.error() != RecvError::timeout) break;
            if (cancel_flag.load()) return std::unexpected("stopped");
            // The card's volume query runs bounded; one that hangs is asked
            // again at a later tick, never twice at once.
            if (!serial_query)
                serial_query = start_call([root = card_root] { return volume_serial(root); });
            if (auto serial = serial_query->wait_for(1s)) {
                if (!*serial) return std::unexpected("the card disconnected during the copy");
                serial_query.reset();
            }
            if (Clock::now() - wait_began > card_limit) return std::unexpected(card_stall(rel));
        }
        if (!got) return std::unexpected("the card stopped sending " + rel);
        if (!*got) return std::unexpected("read error on the card at " + rel + ": " + io_error_text(got->error()));
        BlockRef block = std::move(**got);
        const std::uint64_t len = block->len();

        if (len > 0) {
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i] && !slots[i]->blocks.send(block))
                    fail_slot(dests, slots, i, dests[i]->volume.name + " stopped writing", ui, drive_step);
            }
            hasher.update(block->bytes());
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (!slots[i]) continue;
                auto reply = slots[i]->replies.recv_until(Clock::now() + writer_limit);
                if (reply && *reply) continue;
                std::string why = reply ? reply->error()
                                  : reply.error() == RecvError::timeout ? stall_while_writing(*dests[i], stall, rel)
                                                                        : "write failed on " + rel;
                fail_slot(dests, slots, i, why, ui, drive_step);
            }
            read += len;
            meter.add(static_cast<std::int64_t>(len));
            throttle(len);
        }
        if (cancel_flag.load()) return std::unexpected("stopped");
        if (!any_live(dests)) return std::unexpected("every destination failed");
        block.reset();
        if (len < Block::cap) break;
    }

    // 7. Destinations failed elsewhere meanwhile (by a verify worker's check, say).
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i] && !dest_is_ok(*dests[i]))
            fail_slot(dests, slots, i, dest_failure(*dests[i]).value_or(""), ui, drive_step);
    }

    // 8. The card file must be as it was.
    auto after = call_within(card_step, [card_path] { return stat_card_file(card_path); });
    if (!after) return std::unexpected(card_stall(rel));
    if (!*after) return std::unexpected(rel + " vanished from the card during copy");
    const FileInfo& end = **after;
    if (auto figures = what_changed(start, end, read, expected_size); !figures.empty())
        return std::unexpected(rel + " changed on the card while copying (" + figures +
                               "). Is the camera still writing to it?");

    // 9, 10. Flush, check the size, and give each copy its final name.
    for (auto& slot : slots)
        if (slot) slot->blocks.send(nullptr);
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (!slots[i]) continue;
        auto reply = slots[i]->replies.recv_until(Clock::now() + writer_limit);
        if (!reply) {
            fail_slot(dests, slots, i, stall_while_saving(*dests[i], rel), ui, drive_step);
            continue;
        }
        if (!*reply) {
            fail_slot(dests, slots, i, reply->error(), ui, drive_step);
            continue;
        }
        if (**reply != read) {
            fail_slot(dests, slots, i, rel + " is the wrong size on the drive", ui, drive_step);
            continue;
        }
        std::string partial = std::move(slots[i]->partial);
        std::string final_path = std::move(slots[i]->final_path);
        slots[i].reset();
        auto finished = call_within(drive_step, [partial, final_path, secs = start.mtime, nanos = start.mtime_nanos] {
            return finish_partial(partial, final_path, secs, nanos);
        });
        if (!finished || !*finished) {
            mark_dest_failed(*dests[i],
                             finished ? "cannot finish " + rel + ": " + finished->error() : stall_while_saving(*dests[i], rel),
                             ui);
            delete_partial(partial, drive_step);
        }
    }
    return std::move(hasher).finish_hex();
}

}  // namespace vq
