// Threads the engine never joins. A job thread that waits on a card or drive
// must be able to walk away from a thread stuck in a system call, so:
// - `start_detached` runs a body on a detached thread; the body owns (by move
//   or reference count) everything it touches, and nothing it throws escapes.
// - `Signal` is a one-way flag that sleepers can wait on; firing it wakes
//   them at once. `FireOnDrop` fires one when its owner lets go, which is how
//   a job tells a thread it has been abandoned.
// - `call_within` runs one blocking call (open, stat, rename ...) on a
//   detached thread and waits for it up to a limit; the result lives in
//   reference-counted state, so a call that answers late writes into memory
//   that is still there, and nobody reads it. A call that throws has
//   answered: its exception is thrown again in the waiting caller at once,
//   so a fault of the program is never taken for a volume that hangs.
// - `call_while_active` is the same for a call that may rightly take long (a
//   large hash list history): it is waited for while it shows progress
//   (`Liveness::stamp`), and given up once it has shown none for the limit.
// - `StepWorker` is the same bound for a run of calls on one card or drive:
//   one long-lived thread takes the calls in turn, so a step costs a hand-off
//   instead of a new thread. A call that misses its limit leaves the thread
//   to finish it alone; the next call gets a fresh thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "channel.h"

namespace vq {

// False when the system could not start a thread; fn is then dropped unrun.
template <class F>
bool start_detached(F fn) {
    try {
        std::thread([body = std::move(fn)]() mutable noexcept {
            try {
                body();
            } catch (...) {
            }
        }).detach();
        return true;
    } catch (...) {
        return false;
    }
}

class Signal {
public:
    Signal() : state_(std::make_shared<State>()) {}

    // Sets the flag for good and wakes every sleeper.
    void fire() const {
        {
            std::lock_guard lock(state_->mu);
            state_->fired = true;
        }
        state_->cv.notify_all();
    }

    bool fired() const {
        std::lock_guard lock(state_->mu);
        return state_->fired;
    }

    // Sleeps up to `limit`; true when the signal fired (before or during).
    bool sleep_for(std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, limit, [&] { return state_->fired; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool fired = false;
    };
    std::shared_ptr<State> state_;
};

// Fires its signal when destroyed or reset; movable, so it can sit in a slot.
class FireOnDrop {
public:
    FireOnDrop() = default;
    explicit FireOnDrop(Signal signal) : signal_(std::move(signal)), armed_(true) {}
    FireOnDrop(FireOnDrop&& other) noexcept
        : signal_(other.signal_), armed_(std::exchange(other.armed_, false)) {}
    FireOnDrop& operator=(FireOnDrop&& other) noexcept {
        if (this != &other) {
            reset();
            signal_ = other.signal_;
            armed_ = std::exchange(other.armed_, false);
        }
        return *this;
    }
    FireOnDrop(const FireOnDrop&) = delete;
    FireOnDrop& operator=(const FireOnDrop&) = delete;
    ~FireOnDrop() { reset(); }

    void reset() {
        if (armed_) signal_.fire();
        armed_ = false;
    }

private:
    Signal signal_;
    bool armed_ = false;
};

// The answer of one call started by `start_call`, shared with its thread.
template <class T>
class PendingCall {
public:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<T> result;
        std::exception_ptr failure;  // what the call threw instead

        // Runs fn and keeps what it returns or throws; wakes the waiter.
        template <class F>
        void settle(F& fn) noexcept {
            std::optional<T> value;
            std::exception_ptr thrown;
            try {
                value.emplace(fn());
            } catch (...) {
                thrown = std::current_exception();
            }
            {
                std::lock_guard lock(mu);
                result = std::move(value);
                failure = std::move(thrown);
            }
            cv.notify_all();
        }
    };

    explicit PendingCall(std::shared_ptr<State> state) : state_(std::move(state)) {}

    // The result once the call has returned (moved out: ask again only
    // while the answer is none); none while it is still running after
    // `limit`. A call that threw throws the same exception here.
    std::optional<T> wait_for(std::chrono::steady_clock::duration limit) const {
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_for(lock, limit, [&] { return state_->result.has_value() || state_->failure; }))
            return std::nullopt;
        if (state_->failure) std::rethrow_exception(state_->failure);
        return std::move(state_->result);
    }

private:
    std::shared_ptr<State> state_;
};

// Starts fn() on a detached thread. When no thread can be started, fn runs
// here and now, so the caller still gets its answer.
template <class F, class T = std::invoke_result_t<F&>>
PendingCall<T> start_call(F fn) {
    static_assert(!std::is_void_v<T>, "a bounded call must return a value");
    auto state = std::make_shared<typename PendingCall<T>::State>();
    // The body is kept here until the thread has it, so it can still run
    // inline when the thread does not start.
    auto shared_fn = std::make_shared<F>(std::move(fn));
    if (!start_detached([shared_fn, state] { state->settle(*shared_fn); })) state->settle(*shared_fn);
    return PendingCall<T>(std::move(state));
}

// fn()'s result when it returns within `limit`; none when it is still
// running (it then carries on alone and its result is dropped). What fn
// throws within the limit is thrown here.
template <class F>
auto call_within(std::chrono::steady_clock::duration limit, F fn) {
    return start_call(std::move(fn)).wait_for(limit);
}

// The time of a call's last progress, shared with the thread that makes it;
// copies share one stamp. Starts stamped.
class Liveness {
public:
    using Clock = std::chrono::steady_clock;
    Liveness() : last_(std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count())) {}
    void stamp() const { last_->store(Clock::now().time_since_epoch().count()); }
    Clock::time_point last() const { return Clock::time_point(Clock::duration(last_->load())); }

private:
    std::shared_ptr<std::atomic<Clock::rep>> last_;
};

// fn(activity)'s result, waited for as long as fn stamps `activity` within
// `limit` of its start or of its previous stamp; none once it has gone
// `limit` without one (it then carries on alone and its result is dropped).
// What fn throws is thrown here as soon as it is thrown.
template <class F>
auto call_while_active(std::chrono::steady_clock::duration limit, F fn) {
    using Clock = std::chrono::steady_clock;
    Liveness activity;
    auto call = start_call([fn = std::move(fn), activity]() mutable { return fn(activity); });
    for (;;) {
        const Clock::time_point until = activity.last() + limit;
        const Clock::time_point now = Clock::now();
        auto result = call.wait_for(until > now ? until - now : Clock::duration::zero());
        if (result || Clock::now() - activity.last() > limit) return result;
    }
}

// One long-lived thread for the bounded steps on one volume. Calls run in the
// order they were started; each is waited for with its own limit. Used by one
// owner thread at a time (not safe for concurrent calls); the thread ends once
// the worker is gone and its queue is empty.
class StepWorker {
public:
    StepWorker() = default;
    StepWorker(StepWorker&&) noexcept = default;
    StepWorker& operator=(StepWorker&&) noexcept = default;

    // Starts fn() behind the calls already queued. When no thread can be
    // started, fn runs here and now. A call that throws answers with its
    // exception (thrown again by `wait`) and the thread goes on to the next.
    template <class F, class T = std::invoke_result_t<F&>>
    PendingCall<T> start(F fn) {
        static_assert(!std::is_void_v<T>, "a bounded call must return a value");
        auto state = std::make_shared<typename PendingCall<T>::State>();
        auto job = [state, fn = std::move(fn)]() mutable { state->settle(fn); };
        if (!jobs_ && !spawn()) {
            job();
            return PendingCall<T>(std::move(state));
        }
        // The thread takes every job while this end exists, so the send
        // cannot fail.
        jobs_.send(Job(std::move(job)));
        return PendingCall<T>(std::move(state));
    }

    // The answer of a call started here, waiting up to `limit`. None when it
    // is still running: the thread is then left to it and never used again.
    // A call that threw throws here.
    template <class T>
    std::optional<T> wait(const PendingCall<T>& call, std::chrono::steady_clock::duration limit) {
        auto result = call.wait_for(limit);
        if (!result) abandon();
        return result;
    }

    template <class F>
    auto call_within(std::chrono::steady_clock::duration limit, F fn) {
        auto call = start(std::move(fn));
        return wait(call, limit);
    }

    // Lets go of the current thread: it ends after the calls queued on it.
    void abandon() { jobs_ = {}; }

private:
    using Job = std::move_only_function<void()>;

    bool spawn() {
        auto [tx, rx] = make_channel<Job>(unbounded);
        if (!start_detached([rx = std::move(rx)]() mutable {
                // A job keeps what its call throws, so none escapes here.
                while (auto job = rx.recv()) (*job)();
            }))
            return false;
        jobs_ = std::move(tx);
        return true;
    }

    Sender<Job> jobs_;
};

}  // namespace vq
