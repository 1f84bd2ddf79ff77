// The copy engine. A `CopySession` serves one offload's copy phase with
// long-lived threads that take the steps on their volume as messages, so a
// file costs a few hand-offs, not new threads: one for the card, and per
// destination one that creates, writes and closes files and one that flushes
// the drive at the end. Each card file is read once, in 8 MiB blocks on the
// card's thread (two reads queued ahead; the first blocks of the next big
// file the caller names are asked while the drives still write this one's
// last), hashed on the calling thread, and each block is queued to every live
// destination (at most three blocks ahead of its replies), where it fills "{final}.varezed-partial", created new
// below the destination's root, opened once and checked to be the drive
// (never through a link or across a mount point, never into a name that
// exists). Once the card file is seen unchanged, the last block's step closes
// the copy under its partial name with the card's time and its size checked;
// the copy waits there for its drive's flush (one for many files: every 256
// MiB, every 512 small files on the drive's second thread while the copy goes
// on, and at `finish`), and only then is renamed over the final name, so a
// crash or power cut never leaves a partial copy under a card file's name.
// Small files (up to 1 MiB) that the caller names ahead are read up to 64 to
// one buffer in one step of the card's thread, each with the same checks, and
// go to each drive a batch to a step, so a small file costs no hand-off. A
// failure of the card, a cancel or the loss of every destination stops the
// offload (the stop text is the error; copies left under partial names are
// for a retry to clear); a failure of one destination is recorded in its
// `DestState` (the first failure wins) and the copy goes on with the others.
//
// Threads are never joined: the caller waits for each answer with a deadline
// (the card may stay silent for twice the stall limit, a drive for the limit)
// and walks away from a thread stuck in a system call, which ends on its own
// once the call returns; what it shares is reference-counted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash.h"
#include "scan.h"
#include "ui.h"
#include "volume.h"

namespace vq {

// The one process-wide flag: the shell sets it to stop the running job and
// clears it when it starts one. The engine only reads it.
extern std::atomic<bool> cancel_flag;

inline constexpr std::uint64_t unknown_serial = std::numeric_limits<std::uint64_t>::max();

// One destination of an offload, shared by reference count between the run,
// the copy, the verify workers and the report writers. Built by the
// preflight. Live while no failure is recorded; the first failure is final.
struct DestState {
    DestState() = default;
    DestState(std::string path, VolumeInfo volume, std::uint64_t index, std::uint64_t serial)
        : path(std::move(path)), volume(std::move(volume)), index(index), serial(serial) {}
    DestState(const DestState&) = delete;
    DestState& operator=(const DestState&) = delete;

    std::string path;      // the roll folder on this destination, long form
    // The destination folder the operator chose, long form: below it nothing
    // is reached through a link or across a mount point. Empty: the volume's root.
    std::string root;
    VolumeInfo volume;     // as read at preflight; `volume.name` is shown to people
    std::uint64_t index = 0;
    std::uint64_t serial = unknown_serial;  // `volume_serial` at preflight

private:
    friend bool mark_dest_failed(DestState& dest, const std::string& reason, Ui& ui);
    friend bool dest_is_ok(const DestState& dest);
    friend std::optional<std::string> dest_failure(const DestState& dest);

    mutable std::mutex failure_mu_;
    std::optional<std::string> failure_;
};

using DestPtr = std::shared_ptr<DestState>;

// `root`, or the volume's root when none was given.
const std::string& dest_root(const DestState& dest);

// "copy {index + 1} ({volume.name})"
std::string dest_label(const DestState& dest);

// Records the first failure: logs "{label} FAILED: {reason}" (style bad) and
// sends dest_failed. False, with nothing logged or sent, when a failure was
// already recorded. The lock is never held while the sink is called.
bool mark_dest_failed(DestState& dest, const std::string& reason, Ui& ui);
bool dest_is_ok(const DestState& dest);
std::optional<std::string> dest_failure(const DestState& dest);

// True when the destination is live and its drive is still the same volume.
// Otherwise records "drive {name} is gone ({reason}). Disconnected?" or
// "drive {name} is no longer the same drive. Disconnected?". The drive query
// is bounded by the stall limit (a drive that does not answer is gone, with
// the reason "Connection timed out").
bool check_destination(DestState& dest, Ui& ui);
// The failure `check_destination` would record, without recording it: none
// while the drive is still the same volume. Bounded likewise.
std::optional<std::string> drive_problem_now(const DestState& dest);


// VEXA_QOR_STALL_SECS when it is a decimal u64 (an optional '+', digits only,
// no overflow), else 90. Read anew on every call.
std::uint64_t stall_secs();
// Whole seconds as a clock duration; beyond a century counts as a century, so
// that doubling it and adding it to "now" can never overflow.
std::chrono::steady_clock::duration secs_duration(std::uint64_t secs);
// The bound on one step the job thread takes on a drive (doubled for the
// card): the stall limit, but never so short that a healthy drive misses it.
std::chrono::steady_clock::duration step_limit(std::uint64_t stall);

// The test hooks' destination match: `variable` is set, valid UTF-8, and
// equals the destination's volume name or is followed in it by " (".
bool test_hook_matches(const char* variable, const DestState& dest);

// Blocks a drive's thread may be given ahead of its replies, and card reads
// queued ahead of the block being handed out.
inline constexpr std::size_t copy_writer_slack = 3;
inline constexpr std::size_t copy_reads_ahead = 2;

// The failure `check_destination` would record, without recording it or
// bounding the query: none while the drive is still the same volume. One
// statx while the drive is unchanged. For threads whose caller watches them
// with a deadline of its own.
std::optional<std::string> drive_problem(const DestState& dest, VolumeWatch& watch);

// A card folder's modification time, by its path relative to the card.
using FolderTimes = std::map<std::string, std::pair<std::int64_t, std::uint32_t>>;

class CopySession {
public:
    // `card_serial`: before each file the card must still be that volume
    // ("the card disconnected during the copy"); none: not asked.
    // `check_drives`: before each file every live destination must still be
    // its drive (`check_destination`'s meaning and sentences).
    CopySession(std::string card_root, std::vector<DestPtr> dests, std::optional<std::uint64_t> card_serial,
                bool check_drives);
    CopySession(const CopySession&) = delete;
    CopySession& operator=(const CopySession&) = delete;
    ~CopySession();

    // Copies card_root/rel to every live destination's path/rel. Result: the
    // copy-time digest (lowercase hex), or a stop text that ends the offload.
    // The meter and the sink are called from this thread only.
    // `next`: the files the caller will ask for after this one, in order;
    // small ones are read ahead, many in one step of the card's thread, and
    // a big one's first blocks once this file's last block is read. The
    // digest comes back once the card file is read and seen unchanged: its
    // last blocks may still be on their way to the drives, which a drive's
    // later failure fails alone, as any other.
    std::expected<std::string, std::string> copy_file(const std::string& rel, std::uint64_t expected_size,
                                                      HashAlgo algo, Progress& meter, Ui& ui,
                                                      std::span<const CardFile> next = {});

    // Waits for the steps still queued on every drive, then on each
    // drive still the one the preflight saw under the root: flushes the
    // drive, gives the copies waiting under their partial names their final
    // names, makes `dirs` (relative to the card) in the roll folder, gives
    // them `times`, and flushes the drive again. A drive where any of it
    // fails is failed. Before anything on the drives is read back.
    void finish(Ui& ui, const std::vector<std::string>& dirs = {}, const FolderTimes& times = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// One file in a session of its own, without the card and drive checks.
std::expected<std::string, std::string> copy_file(const std::string& card_root,
                                                  const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const std::vector<DestPtr>& dests, HashAlgo algo,
                                                  Progress& meter, Ui& ui);

}  // namespace vq
