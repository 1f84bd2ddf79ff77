/*
 * Runs drive probes and card reads on detached threads; each result lands in a shared `Call` that
 * both the thread and the waiting caller hold. `probes_` and `cards_` keep each key's latest call.
 * A key is stuck while either map holds an unanswered call past its deadline, and nothing new is
 * started on a stuck key. `probe_all` registers and starts its calls under `mu_`, waits with the
 * lock released, then takes the lock again to record answers in `names_` and `last_`, fill gaps
 * from `last_`, and drop answered calls. `read_card` follows the same register-then-wait shape for
 * a single key.
 */
#include "volume_queries.h"

#include "detached.h"

namespace vq {

// The caller must hold `mu_`. Both maps are checked, so an overdue probe also refuses card reads
// of the same key, and an overdue card read refuses probes.
bool VolumeQueries::stuck_locked(const std::string& key, Clock::time_point now) const {
    if (auto it = probes_.find(key); it != probes_.end() && it->second->overdue(now)) return true;
    if (auto it = cards_.find(key); it != cards_.end() && it->second->overdue(now)) return true;
    return false;
}

// Reads the clock itself and makes the same check that `probe_all` and `read_card` make under the
// lock.
bool VolumeQueries::stuck(const std::string& key) const {
    std::lock_guard lock(mu_);
    return stuck_locked(key, Clock::now());
}

// Empty until some probe of `key` has read a non-empty name; a later empty name never erases a
// stored one.
std::string VolumeQueries::known_name(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = names_.find(key);
    return it == names_.end() ? std::string() : it->second;
}

std::vector<std::optional<VolumeQueries::Probe>> VolumeQueries::probe_all(
    const std::vector<DriveMount>& drives, std::function<Probe(const DriveMount&)> probe, Clock::duration limit,
    Clock::duration keep_for) {
    // One deadline covers the whole batch: with a 3 s limit, every probe started now is waited for
    // until now + 3 s, not for 3 s each in turn.
    const auto now = Clock::now();
    const auto until = now + limit;
    std::vector<std::shared_ptr<Call<Probe>>> calls(drives.size());
    {
        std::lock_guard lock(mu_);
        for (std::size_t i = 0; i < drives.size(); ++i) {
            const std::string& key = drives[i].point;
            // A stuck drive gets no call and no wait; below, it can still be served its last
            // answer.
            if (stuck_locked(key, now)) continue;
            auto& slot = probes_[key];
            // An answered slot left from an earlier call is replaced by a fresh probe; only a
            // probe that is still running is joined.
            if (slot && !slot->answered()) {
                calls[i] = slot;  // a probe of this drive is under way: its answer serves this call too
                continue;
            }
            auto call = std::make_shared<Call<Probe>>();
            call->started = now;
            call->deadline = until;
            // The thread owns the call; a probe that answers late still lands there.
            if (!start_detached([call, probe, drive = drives[i]] { call->deliver(probe(drive)); })) continue;
            slot = call;
            calls[i] = call;
        }
    }
    std::vector<std::optional<Probe>> out(drives.size());
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (!calls[i]) continue;
        // A joined call keeps its own earlier deadline, so it is waited for only until the sooner
        // of the two.
        out[i] = calls[i]->wait_until(std::min(until, calls[i]->deadline));
    }
    std::lock_guard lock(mu_);
    // `after` is read once, so every silent check in this pass uses the same moment.
    const auto after = Clock::now();
    for (std::size_t i = 0; i < drives.size(); ++i) {
        const std::string& key = drives[i].point;
        if (out[i]) {
            // An empty name is not stored, so `known_name` keeps the last name that was read.
            if (!out[i]->name.empty()) names_[key] = out[i]->name;
            last_[key] = *out[i];
            continue;
        }
        auto slot = probes_.find(key);
        auto last = last_.find(key);
        // A drive with no last answer stays none.
        if (slot == probes_.end() || last == last_.end()) continue;
        out[i] = last->second;
        // `silent` is set on the returned copy, not in `last_`. With `keep_for` at 5 s, a probe
        // started 3 s ago gives the last answer unmarked, and one started 7 s ago gives it marked
        // silent.
        out[i]->silent = after - slot->second->started >= keep_for;
    }
    // Drives gone from the table leave no answered call behind.
    std::erase_if(probes_, [](const auto& entry) { return entry.second->answered(); });
    return out;
}

std::optional<VolumeQueries::CardReply> VolumeQueries::read_card(const std::string& key,
                                                                 std::function<CardReply()> read,
                                                                 Clock::duration limit) {
    // The deadline is fixed before the lock is taken, so any time spent waiting for `mu_` counts
    // against `limit`.
    const auto now = Clock::now();
    auto call = std::make_shared<Call<CardReply>>();
    call->deadline = now + limit;
    {
        std::lock_guard lock(mu_);
        // A stuck key returns at once, before any thread is started, so a hung volume never gains
        // a second blocked read.
        if (stuck_locked(key, now)) return std::nullopt;
        // Answered reads of every key are dropped here; an unanswered read stays, and once past
        // its deadline it keeps its key stuck.
        std::erase_if(cards_, [](const auto& entry) { return entry.second->answered(); });
        // A read that throws has answered: the volume is not left marked stuck.
        if (!start_detached([call, read = std::move(read)] {
                try {
                    call->deliver(read());
                } catch (const std::exception& e) {
                    // Turning the failure into an error reply means `result` is always filled, so
                    // the call is never left unanswered for ever.
                    call->deliver(std::unexpected(std::string("the task failed: ") + e.what()));
                } catch (...) {
                    call->deliver(std::unexpected(std::string("the task failed")));
                }
            }))
            return std::nullopt;
        // The call is registered only after its thread has started, so a failed start leaves no
        // entry that could mark the key stuck.
        cards_[key] = call;
    }
    // The wait happens outside `mu_`, so other keys and `stuck` queries proceed meanwhile. On a
    // timeout this returns none while the call stays in `cards_`.
    return call->wait_until(call->deadline);
}

}  // namespace vq
