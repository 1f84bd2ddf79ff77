// The bounded channel: its capacity, deadlines, draining after the senders go,
// and abandonment from either side, including a thread that outlives the
// other end (run under ASan, that shows any touch of freed memory).
#include "channel.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "testkit.h"

using namespace vq;
using namespace std::chrono_literals;

namespace {

// Polls until cond holds or the limit passes.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace

TEST(Channel, SenderWaitsWhileCapacityMessagesAreQueued) {
    for (std::size_t capacity : {1u, 2u, 5u}) {
        auto [tx, rx] = make_channel<int>(capacity);
        std::atomic<int> sent{0};
        std::thread t([&, tx = std::move(tx)]() mutable {
            for (int i = 0; i < 10; ++i) {
                if (!tx.send(i)) return;
                ++sent;
            }
        });
        ASSERT_TRUE(eventually([&] { return sent.load() == static_cast<int>(capacity); }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(sent.load(), static_cast<int>(capacity)) << "capacity " << capacity;
        // Each message taken frees exactly one place, in order.
        EXPECT_EQ(rx.recv(), 0);
        ASSERT_TRUE(eventually([&] { return sent.load() == static_cast<int>(capacity) + 1; }));
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(sent.load(), static_cast<int>(capacity) + 1);
        for (int i = 1; i < 10; ++i) EXPECT_EQ(rx.recv(), i);
        t.join();
        EXPECT_EQ(rx.recv(), std::nullopt);  // the sender ended with its thread
    }
}

TEST(Channel, UnboundedNeverWaits) {
    auto [tx, rx] = make_channel<int>(unbounded);
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx.send(i));
    tx.drop();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rx.recv(), i);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, DeadlineReceive) {
    auto [tx, rx] = make_channel<int>(2);
    const auto start = std::chrono::steady_clock::now();
    auto none = rx.recv_for(60ms);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), RecvError::timeout);

    // A message arriving before the deadline is returned at once.
    std::thread t([tx = std::move(tx)]() mutable {
        std::this_thread::sleep_for(30ms);
        tx.send(7);
    });
    auto got = rx.recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 7);
    t.join();
    // The sender is gone now: closed, not a timeout, and without waiting.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(rx.recv_for(5s).error(), RecvError::closed);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
}

TEST(Channel, QueuedMessagesSurviveTheSendersAndCloseComesAfter) {
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> second = tx;
    ASSERT_TRUE(tx.send(1));
    tx.drop();
    EXPECT_EQ(rx.recv_for(10ms), 1);
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::timeout) << "one sender is still there";
    ASSERT_TRUE(second.send(2));
    ASSERT_TRUE(second.send(3));
    second.drop();
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 3);
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, SenderCloseEndsTheStreamForEverySender) {
    auto [tx, rx] = make_channel<int>(4);
    Sender<int> other = tx;
    ASSERT_TRUE(tx.send(1));
    tx.close();
    EXPECT_FALSE(other.send(2));
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv_for(5s).error(), RecvError::closed);
}

TEST(Channel, ReceiverLeavingWakesAWaitingSenderAndDropsTheQueue) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>(1);
    auto held = std::make_shared<int>(1);
    ASSERT_TRUE(tx.send(held));
    EXPECT_EQ(held.use_count(), 2);
    std::atomic<int> result{-1};
    std::thread t([&, tx = std::move(tx)]() mutable {
        result = tx.send(std::make_shared<int>(2)) ? 1 : 0;  // waits: the channel is full
        result = result + (tx.send(std::make_shared<int>(3)) ? 10 : 0);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(result.load(), -1);
    rx.close();
    t.join();
    EXPECT_EQ(result.load(), 0) << "both sends fail once the receiver is gone";
    EXPECT_EQ(held.use_count(), 1) << "the queued message was released";
}

TEST(Channel, ReceiverWaitingWithoutDeadlineWakesWhenTheSenderGoes) {
    auto [tx, rx] = make_channel<int>(2);
    std::atomic<bool> woke{false};
    std::thread t([&, rx = std::move(rx)]() mutable {
        EXPECT_EQ(rx.recv(), std::nullopt);
        woke = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(woke.load());
    tx.drop();
    t.join();
    EXPECT_TRUE(woke.load());
}

TEST(Channel, AbandonedThreadsOutliveTheOtherEnd) {
    // A sender thread stuck long after its receiver and everything around it
    // is gone; then the mirror case with a receiver thread.
    auto sender_result = std::make_shared<std::atomic<int>>(-1);
    auto receiver_result = std::make_shared<std::atomic<int>>(-1);
    {
        auto [tx, rx] = make_channel<std::string>(1);
        tx.send("queued");
        std::thread([tx = std::move(tx), sender_result]() mutable {
            std::this_thread::sleep_for(50ms);
            *sender_result = tx.send(std::string(1000, 'x')) ? 1 : 0;
        }).detach();
        auto [tx2, rx2] = make_channel<std::string>(1);
        std::thread([rx2 = std::move(rx2), receiver_result]() mutable {
            std::this_thread::sleep_for(50ms);
            auto got = rx2.recv_for(5s);
            *receiver_result = got ? 1 : (got.error() == RecvError::closed ? 0 : 2);
        }).detach();
        // Both ends held here go out of scope now.
    }
    ASSERT_TRUE(eventually([&] { return sender_result->load() != -1 && receiver_result->load() != -1; }));
    EXPECT_EQ(sender_result->load(), 0);
    EXPECT_EQ(receiver_result->load(), 0);
}

TEST(Channel, EmptyEndsFailQuietly) {
    Sender<int> tx;
    Receiver<int> rx;
    EXPECT_FALSE(tx.send(1));
    EXPECT_TRUE(tx.receiver_gone());
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::closed);
}
