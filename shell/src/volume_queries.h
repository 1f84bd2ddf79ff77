// The shell's queries of volumes that may stop answering (a hung card
// reader, a dead network share). Each query runs on a thread of its own and
// is waited for up to a limit, so a blocking-pool task never waits for ever
// and the pool never fills with stuck tasks. A volume whose query is still
// unanswered past its limit is stuck: nothing more is started on it until
// that query returns, so at most one query of each kind (the list's probe, a
// card read) is ever left behind per volume. One instance per host, shared
// by every command; any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "volume.h"

namespace vq {

// What a card tells of itself (`look_at_card`): its files and its volume.
struct CardLook {
    std::vector<std::string> paths;  // the files, relative, in scan order
    std::int64_t bytes = 0;
    std::string fingerprint;
    std::string legacy;               // the legacy fingerprint
    std::optional<std::string> uuid;  // the card's volume serial, when read
};

class VolumeQueries {
public:
    using Clock = std::chrono::steady_clock;

    // One drive of the list as the page sees it, or not a folder.
    struct Probe {
        bool folder = false;
        std::optional<nlohmann::ordered_json> volume;  // none when unreadable or a system volume
        std::string name;                              // the volume's name, when read
        bool silent = false;  // the last answer of a drive that has stopped answering
    };
    using CardReply = std::expected<CardLook, std::string>;

    // Probes every drive at once, through `probe` on a thread each, and waits
    // up to `limit` in all. A probe still running from an earlier call and
    // not yet past its limit is joined instead of started again. Answers in
    // drive order. A drive that did not answer is given its last answer
    // while its probe has run for less than `keep_for` (a slow drive does
    // not flicker out of the list), and after that its last answer marked
    // `silent` (it stopped answering: the page says so rather than lose it);
    // none without a last answer.
    std::vector<std::optional<Probe>> probe_all(const std::vector<DriveMount>& drives,
                                                std::function<Probe(const DriveMount&)> probe,
                                                Clock::duration limit, Clock::duration keep_for);

    // read() on a thread of its own, keyed by the card's long path; none when
    // it did not answer within `limit`, or at once when that volume is stuck.
    // A read that throws answers with "the task failed: {what}".
    std::optional<CardReply> read_card(const std::string& key, std::function<CardReply()> read,
                                       Clock::duration limit);

    // True while a query of `key` is unanswered past its limit.
    bool stuck(const std::string& key) const;

    // The name the last probe of `key` read, else the empty text.
    std::string known_name(const std::string& key) const;

private:
    template <class T>
    struct Call {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> result;
        Clock::time_point started;
        Clock::time_point deadline;

        void deliver(T value) {
            {
                std::lock_guard lock(mu);
                result.emplace(std::move(value));
            }
            cv.notify_all();
        }
        std::optional<T> wait_until(Clock::time_point until) {
            std::unique_lock lock(mu);
            cv.wait_until(lock, until, [&] { return result.has_value(); });
            return result;
        }
        bool answered() {
            std::lock_guard lock(mu);
            return result.has_value();
        }
        bool overdue(Clock::time_point now) { return !answered() && now > deadline; }
    };

    bool stuck_locked(const std::string& key, Clock::time_point now) const;

    mutable std::mutex mu_;
    std::map<std::string, std::shared_ptr<Call<Probe>>> probes_;
    std::map<std::string, std::shared_ptr<Call<CardReply>>> cards_;
    std::map<std::string, std::string> names_;
    std::map<std::string, Probe> last_;  // each drive's last answer
};

}  // namespace vq
