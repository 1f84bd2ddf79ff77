// The copy engine. `copy_file` reads one card file once, in 8 MiB blocks on a
// reader thread, hashes every block on the calling thread and hands the same
// block to one writer thread per live destination. Each writer fills
// "{final}.varezed-partial", flushes it, and the caller renames it over the
// final name once its size is right. A failure of the card, a cancel or the
// loss of every destination stops the offload (the stop text is the error);
// a failure of one destination is recorded in its `DestState` (the first
// failure wins) and the copy goes on with the others.
//
// Reader and writers are never joined: the caller waits with deadlines (the
// card may stay silent for twice the stall limit, a writer for the limit) and
// walks away from a thread stuck in a system call; that thread ends on its own
// when its next channel call fails. Every step the caller itself takes on the
// card or a drive (stat, open, rename, folder flush, deleting a partial file,
// the drive check) runs bounded, so a dead drive fails alone.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hash.h"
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

// The failure `check_destination` would record, without recording it or
// bounding the query: none while the drive is still the same volume. For
// threads whose caller watches them with a deadline of its own.
std::optional<std::string> drive_problem(const DestState& dest);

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

// Copies card_root/rel to every live destination's path/rel. Result: the
// copy-time digest (lowercase hex), or a stop text that ends the offload.
// The meter and the sink are called from this thread only.
std::expected<std::string, std::string> copy_file(const std::string& card_root,
                                                  const std::string& rel,
                                                  std::uint64_t expected_size,
                                                  const std::vector<DestPtr>& dests, HashAlgo algo,
                                                  Progress& meter, Ui& ui);

}  // namespace vq
