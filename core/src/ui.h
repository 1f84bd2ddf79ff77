// The engine's only way out: every log line, progress snapshot, structured
// event and the one yes/no question go through a `Ui` sink handed in by the
// caller. `Progress` turns byte counts from several threads into at most about
// four snapshots a second. No sink call is ever made while the meter's lock is
// held, so a sink may call back into the meter.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vq {

enum class LogStyle : std::uint8_t { plain = 0, dim = 1, warn = 2, good = 3, bad = 4, head = 5 };

// Wire name: "plain", "dim", "warn", "good", "bad", "head".
const char* log_style_name(LogStyle style);

struct ProgressUpdate {
    std::string phase;
    std::int64_t done = 0;
    std::int64_t total = 1;
    double rate = 0;
    double eta = 0;
    std::string file;
    std::uint64_t item = 0;
    std::uint64_t items = 0;
    bool finished = false;
};

struct PhaseEvent {
    std::string phase;
};
struct ScannedEvent {
    std::uint64_t files = 0;
    std::int64_t bytes = 0;
    std::string camera;
    std::uint64_t skipped = 0;
    std::vector<std::string> warnings;
};
struct CheckedEvent {
    std::string label;
    std::optional<std::uint64_t> index;
    bool ok = false;
    std::uint64_t problems = 0;
    // The stop cut the read-back short before anything was found wrong:
    // not verified, but not found different either.
    bool stopped = false;
};
struct DestFailedEvent {
    std::uint64_t index = 0;
    std::string name;
    std::string why;
};
struct DoneEvent {
    std::string result;
    bool safe = false;
    std::vector<std::string> verified;
    std::string message;
    std::optional<std::string> report;
    std::uint64_t files = 0;
    std::int64_t bytes = 0;
    double copy_secs = 0;
    double verify_secs = 0;
    std::string hash;
    std::vector<std::string> warnings;
};

using OffloadEvent = std::variant<PhaseEvent, ScannedEvent, CheckedEvent, DestFailedEvent, DoneEvent>;

// The tag: "phase", "scanned", "checked", "dest_failed" or "done".
const char* event_type(const OffloadEvent& event);

// The record form: member "type" holds the tag, the other members the fields;
// an absent value and a non-finite float are null.
nlohmann::json event_json(const OffloadEvent& event);

class Ui {
public:
    virtual ~Ui() = default;
    virtual void log(LogStyle style, const std::string& text) = 0;
    virtual void progress(const ProgressUpdate& update) = 0;
    virtual void event(const OffloadEvent& event) = 0;
    virtual bool confirm(const std::string& question) = 0;
};

using UiPtr = std::shared_ptr<Ui>;

class Progress {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Without a clock the meter reads std::chrono::steady_clock; tests pass their own.
    explicit Progress(UiPtr sink, Clock clock = nullptr);

    void start_phase(const std::string& label, std::int64_t total);
    void add(std::int64_t bytes);
    void set_file(const std::string& name);
    void set_item(const std::string& name, std::uint64_t item, std::uint64_t items);
    void finish();

private:
    ProgressUpdate snapshot_locked(std::chrono::steady_clock::time_point now, bool finished) const;

    UiPtr sink_;
    Clock clock_;
    mutable std::mutex mu_;
    std::string label_;
    std::string file_;
    std::chrono::steady_clock::time_point start_;
    std::optional<std::chrono::steady_clock::time_point> last_sent_;
    std::int64_t total_ = 1;
    std::int64_t done_ = 0;
    std::uint64_t item_ = 0;
    std::uint64_t items_ = 0;
    bool open_ = false;
};

// The byte-count callback handed to file hashing by the folder check and seal.
void report_bytes(Progress& meter, std::int64_t bytes);

}  // namespace vq
