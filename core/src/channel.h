// A bounded hand-off between threads: a mutex, two condition variables and a
// queue, shared by reference count between every `Sender` and the one
// `Receiver`, so a thread abandoned in a system call never touches freed
// memory: its next channel call simply fails.
//
// - `send` waits while `capacity` messages are queued; it fails (and drops the
//   message) once the receiver is gone or has closed the channel.
// - `recv` waits for a message; once every sender is gone or a sender closed
//   the channel, it still hands out what is queued and then reports `closed`.
// - `recv_until` / `recv_for` give up with `timeout` at a steady-clock deadline.
// - A receiver that goes away drops every queued message at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace vq {

// A capacity for channels whose sender never waits.
inline constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

enum class RecvError : unsigned char { timeout, closed };

namespace detail {

template <class T>
struct ChannelState {
    explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}

    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> queue;
    std::size_t capacity;
    std::size_t senders = 1;
    bool sender_closed = false;  // no more messages will come
    bool receiver_gone = false;  // messages are no longer wanted
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mu);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { drop(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits while the channel is full. False when the message could not be
    // delivered (receiver gone, channel closed, or an empty sender).
    bool send(T value) {
        if (!state_) return false;
        std::unique_lock lock(state_->mu);
        state_->not_full.wait(lock, [&] {
            return state_->receiver_gone || state_->sender_closed ||
                   state_->queue.size() < state_->capacity;
        });
        if (state_->receiver_gone || state_->sender_closed) return false;
        state_->queue.push_back(std::move(value));
        lock.unlock();
        state_->not_empty.notify_one();
        return true;
    }

    // No more messages: the receiver drains the queue and then sees `closed`.
    void close() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mu);
            state_->sender_closed = true;
        }
        state_->not_empty.notify_all();
        state_->not_full.notify_all();
    }

    // True once the receiver has gone or closed its end.
    bool receiver_gone() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->receiver_gone;
    }

    // Lets go of this end; the last sender to go closes the channel.
    void drop() {
        if (!state_) return;
        bool last = false;
        {
            std::lock_guard lock(state_->mu);
            last = --state_->senders == 0;
            if (last) state_->sender_closed = true;
        }
        if (last) state_->not_empty.notify_all();
        state_.reset();
    }

private:
    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    explicit operator bool() const { return state_ != nullptr; }

    // Waits without a deadline; nullopt once the channel is closed and empty.
    std::optional<T> recv() {
        auto got = recv_impl([](auto& lock, auto& cv, auto pred) {
            cv.wait(lock, pred);
            return true;
        });
        if (!got) return std::nullopt;
        return std::move(*got);
    }

    // Waits until `deadline` (steady clock).
    std::expected<T, RecvError> recv_until(std::chrono::steady_clock::time_point deadline) {
        return recv_impl([&](auto& lock, auto& cv, auto pred) {
            return cv.wait_until(lock, deadline, pred);
        });
    }

    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> wait) {
        return recv_until(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait));
    }

    // Ends this side at once: queued messages are dropped and every later or
    // waiting `send` fails.
    void close() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mu);
            state_->receiver_gone = true;
            dropped.swap(state_->queue);
        }
        state_->not_full.notify_all();
        state_.reset();
        // `dropped` goes here, outside the lock: a message's destructor may
        // take locks of its own.
    }

private:
    template <class Wait>
    std::expected<T, RecvError> recv_impl(Wait wait) {
        if (!state_) return std::unexpected(RecvError::closed);
        auto& s = *state_;
        std::unique_lock lock(s.mu);
        bool ready = wait(lock, s.not_empty, [&] { return !s.queue.empty() || s.sender_closed; });
        if (!ready) return std::unexpected(RecvError::timeout);
        if (s.queue.empty()) return std::unexpected(RecvError::closed);
        T value = std::move(s.queue.front());
        s.queue.pop_front();
        lock.unlock();
        s.not_full.notify_one();
        return value;
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel holding at most `capacity` waiting messages (0 counts as 1;
// `unbounded` never makes the sender wait).
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vq
