// Items worked on several threads at once and handed back in item order, for
// a check or a seal that hashes many files while its report keeps the order of
// the list. `OrderedWork` runs job(0) .. job(count - 1) on up to `threads`
// detached threads, never more than `window` items ahead of the one its
// caller takes next, so memory stays bounded however far a slow item lags.
// Results of quick items are handed over in batches, so a run of small items
// costs few wake-ups: a waiting caller is woken once a few results have
// gathered, an item took long, or no more can come soon; at the latest its
// limit wakes it, and a result that is there is then never a timeout.
//
// The job is shared by every thread and must own what it touches (copies and
// reference-counted state), since a thread stuck in a system call is left
// behind: once the work object is gone no new item starts, and a running one
// finishes alone and stores its result where nobody reads it.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "channel.h"
#include "detached.h"

namespace vq {

template <class R>
class OrderedWork {
public:
    using Job = std::function<R(std::size_t)>;

    OrderedWork(std::size_t count, std::size_t threads, std::size_t window, Job job)
        : state_(std::make_shared<State>(count, window == 0 ? 1 : window, std::move(job))) {
        const std::size_t n = std::max<std::size_t>(1, std::min(threads, count));
        std::size_t started = 0;
        for (std::size_t t = 0; t < n; ++t)
            if (start_detached([state = state_] { work(*state); })) ++started;
        // Without any thread the items still get done, here, as they are asked for.
        inline_ = started == 0;
    }
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;
    ~OrderedWork() { stop(); }

    // The next item's result, waiting up to `limit`: `timeout` when it is not
    // ready (ask again, or walk away), `closed` once every item was taken or
    // when the item's job threw.
    std::expected<R, RecvError> next_for(std::chrono::steady_clock::duration limit) {
        State& s = *state_;
        std::unique_lock lock(s.mu);
        if (s.taken >= s.count) return std::unexpected(RecvError::closed);
        if (inline_ && s.started == s.taken) run_one(s, s.started++, lock);
        auto& slot = s.ring[s.taken % s.window];
        if (!slot) {
            s.caller_waiting = true;
            const bool ready = s.done_cv.wait_for(lock, limit, [&] { return slot.has_value(); });
            s.caller_waiting = false;
            if (!ready) return std::unexpected(RecvError::timeout);
        }
        auto result = std::move(*slot);
        slot.reset();
        ++s.taken;
        --s.ready;
        const bool wake = s.idle_threads > 0;
        lock.unlock();
        if (wake) s.space_cv.notify_one();  // one slot freed: one more item may start
        if (!result) return std::unexpected(RecvError::closed);
        return std::move(*result);
    }

    // The index `next_for` answers about next.
    std::size_t next_index() const {
        std::lock_guard lock(state_->mu);
        return state_->taken;
    }

    // No item starts any more; running ones finish alone.
    void stop() {
        {
            std::lock_guard lock(state_->mu);
            state_->stopped = true;
        }
        state_->space_cv.notify_all();
    }

private:
    struct State {
        State(std::size_t n, std::size_t w, Job j) : count(n), window(w), job(std::move(j)), ring(w) {}
        std::mutex mu;
        std::condition_variable done_cv;   // a result was stored
        std::condition_variable space_cv;  // an item was taken, or the work stopped
        const std::size_t count;
        const std::size_t window;
        const Job job;
        // The result of item i sits at i % window; empty expected: the job threw.
        std::vector<std::optional<std::optional<R>>> ring;
        std::size_t started = 0;
        std::size_t taken = 0;
        bool stopped = false;
        std::size_t ready = 0;  // results stored and not yet taken
        // Who sleeps: a wake-up goes only to someone waiting for it, and the
        // caller is woken for a batch of results, not for each one, so a run
        // of small items costs few system calls.
        bool caller_waiting = false;
        std::size_t idle_threads = 0;

        // The caller's next result is there, and either a batch has gathered,
        // or nothing more may come soon: no other item is running, a thread
        // is about to wait for room in the window or to end, or an item took
        // long (`at_once`: one wake-up more is nothing beside it).
        bool caller_should_wake(bool at_once) const {
            if (!caller_waiting || !ring[taken % window]) return false;
            const std::size_t running = started - taken - ready;
            return at_once || running == 0 || ready >= batch();
        }
        std::size_t batch() const { return std::clamp<std::size_t>(window / 4, 1, 8); }
    };

    // Runs item i and stores its result; called and returning with `lock` held.
    static void run_one(State& s, std::size_t i, std::unique_lock<std::mutex>& lock) {
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        std::optional<R> result;
        try {
            result.emplace(s.job(i));
        } catch (...) {
        }
        const bool took_long = std::chrono::steady_clock::now() - began >= std::chrono::milliseconds(1);
        lock.lock();
        s.ring[i % s.window].emplace(std::move(result));
        ++s.ready;
        if (s.caller_should_wake(took_long)) s.done_cv.notify_all();
    }

    static void work(State& s) {
        auto may_go = [&] { return s.stopped || s.started >= s.count || s.started < s.taken + s.window; };
        std::unique_lock lock(s.mu);
        for (;;) {
            if (!may_go()) {
                if (s.caller_should_wake(true)) s.done_cv.notify_all();
                ++s.idle_threads;
                s.space_cv.wait(lock, may_go);
                --s.idle_threads;
            }
            if (s.stopped || s.started >= s.count) {
                if (s.caller_should_wake(true)) s.done_cv.notify_all();
                return;
            }
            run_one(s, s.started++, lock);
        }
    }

    std::shared_ptr<State> state_;
    bool inline_ = false;
};

}  // namespace vq
