/*
 * Turns engine events into wire tags and JSON records, and runs the `Progress` meter that feeds a
 * `Ui` sink. `event_type` and `event_json` each visit the `OffloadEvent` variant with one
 * `Overloaded` set of lambdas and no catch-all, so a new alternative fails to compile until both
 * handle it. `Progress` keeps every counter under `mu_`. `start_phase` resets the counters, and
 * `add`, `set_file` and `set_item` update them from any thread. `add` and `finish` build a
 * `ProgressUpdate` under the lock but pass it to the sink only after releasing it. `finish` sends
 * nothing unless a `start_phase` came first.
 */
#include "ui.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace vq {
namespace {

// Merges several lambdas into one visitor whose call operator overloads them all, as std::visit
// needs.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// NaN and infinities become JSON null, since JSON numbers cannot hold them; every finite value
// passes through unchanged.
nlohmann::json number(double value) {
    if (!std::isfinite(value)) return nullptr;
    return value;
}

// An empty optional becomes null; otherwise the held value goes through nlohmann's usual
// conversion for T.
template <class T>
nlohmann::json maybe(const std::optional<T>& value) {
    if (!value) return nullptr;
    return *value;
}

// Clamped to zero, so a clock that stands still or a `from` later than `to` never yields a
// negative span.
double seconds_between(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
    if (to <= from) return 0;
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

const char* log_style_name(LogStyle style) {
    switch (style) {
        case LogStyle::plain: return "plain";
        case LogStyle::dim: return "dim";
        case LogStyle::warn: return "warn";
        case LogStyle::good: return "good";
        case LogStyle::bad: return "bad";
        case LogStyle::head: return "head";
    }
    // Reached only for a value outside the enumerators, such as one cast from a number; it reads
    // as plain.
    return "plain";
}

const char* event_type(const OffloadEvent& event) {
    return std::visit(Overloaded{
                          [](const PhaseEvent&) { return "phase"; },
                          [](const ScannedEvent&) { return "scanned"; },
                          [](const CheckedEvent&) { return "checked"; },
                          [](const DestFailedEvent&) { return "dest_failed"; },
                          [](const DoneEvent&) { return "done"; },
                      },
                      event);
}

nlohmann::json event_json(const OffloadEvent& event) {
    // Each alternative fills only its own fields; an absent index or report becomes null through
    // `maybe`.
    nlohmann::json j = std::visit(
        Overloaded{
            [](const PhaseEvent& e) { return nlohmann::json{{"phase", e.phase}}; },
            [](const ScannedEvent& e) {
                return nlohmann::json{{"files", e.files},
                                      {"bytes", e.bytes},
                                      {"camera", e.camera},
                                      {"skipped", e.skipped},
                                      {"warnings", e.warnings}};
            },
            [](const CheckedEvent& e) {
                return nlohmann::json{
                    {"label", e.label}, {"index", maybe(e.index)}, {"ok", e.ok}, {"problems", e.problems},
                    {"stopped", e.stopped}};
            },
            [](const DestFailedEvent& e) {
                return nlohmann::json{{"index", e.index}, {"name", e.name}, {"why", e.why}};
            },
            [](const DoneEvent& e) {
                return nlohmann::json{{"result", e.result},
                                      {"safe", e.safe},
                                      {"verified", e.verified},
                                      {"message", e.message},
                                      {"report", maybe(e.report)},
                                      {"files", e.files},
                                      {"bytes", e.bytes},
                                      {"copy_secs", number(e.copy_secs)},
                                      {"verify_secs", number(e.verify_secs)},
                                      {"hash", e.hash},
                                      {"warnings", e.warnings}};
            },
        },
        event);
    // Added after the visit, so every record carries the same tag that `event_type` returns.
    j["type"] = event_type(event);
    return j;
}

// `clock_` is declared before `start_`, so `start_(clock_())` already sees the stored clock; an
// empty Clock is replaced by steady_clock::now.
Progress::Progress(UiPtr sink, Clock clock)
    : sink_(std::move(sink)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      start_(clock_()) {}

// The caller holds `mu_`. The rate is bytes per second since the phase began, with elapsed time
// floored at one microsecond against division by zero. For example, 50,000,000 bytes after 2 s
// give 25,000,000 B/s, and with a total of 100,000,000 an ETA of 2 s. A zero rate leaves the ETA
// at 0.
ProgressUpdate Progress::snapshot_locked(std::chrono::steady_clock::time_point now, bool finished) const {
    ProgressUpdate u;
    u.phase = label_;
    u.done = done_;
    u.total = total_;
    const double elapsed = seconds_between(start_, now);
    u.rate = static_cast<double>(done_) / std::max(elapsed, 1e-6);
    u.eta = u.rate > 0 ? static_cast<double>(total_ - done_) / u.rate : 0;
    u.file = file_;
    u.item = item_;
    u.items = items_;
    u.finished = finished;
    return u;
}

void Progress::start_phase(const std::string& label, std::int64_t total) {
    std::lock_guard lock(mu_);
    label_ = label;
    file_.clear();
    start_ = clock_();
    // Cleared so that the first `add` of the new phase is sent at once.
    last_sent_.reset();
    // A total below one is stored as 1, matching the ProgressUpdate default, so a phase with
    // nothing to count still has a positive total.
    total_ = total < 1 ? 1 : total;
    done_ = 0;
    item_ = 0;
    items_ = 0;
    open_ = true;
}

void Progress::add(std::int64_t bytes) {
    ProgressUpdate update;
    {
        std::lock_guard lock(mu_);
        done_ += bytes;
        const auto now = clock_();
        // An update is dropped when the last one went out at most 0.25 s ago, unless this add
        // reached the total, so the final count always gets through. The bytes are counted either
        // way. For example, after a send, adds at +0.1 s and +0.2 s are dropped and one at +0.3 s
        // is sent.
        if (last_sent_ && seconds_between(*last_sent_, now) <= 0.25 && done_ < total_) return;
        last_sent_ = now;
        update = snapshot_locked(now, false);
    }
    // Outside the lock: the sink may call back into the meter.
    if (sink_) sink_->progress(update);
}

void Progress::set_file(const std::string& name) {
    std::lock_guard lock(mu_);
    file_ = name;
}

void Progress::set_item(const std::string& name, std::uint64_t item, std::uint64_t items) {
    std::lock_guard lock(mu_);
    file_ = name;
    item_ = item;
    items_ = items;
}

void Progress::finish() {
    ProgressUpdate update;
    {
        std::lock_guard lock(mu_);
        // Only the first finish after a `start_phase` sends the finished snapshot; later calls
        // return at once.
        if (!open_) return;
        open_ = false;
        update = snapshot_locked(clock_(), true);
    }
    if (sink_) sink_->progress(update);
}

void report_bytes(Progress& meter, std::int64_t bytes) { meter.add(bytes); }

}  // namespace vq
