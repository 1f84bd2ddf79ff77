// Work on several threads handed back in item order: the order holds however
// the items' times vary, no item starts more than the window ahead of the one
// taken next, a slow item is a timeout its caller can wait out or walk away
// from, and a work object let go with items still running leaves them to end
// alone (run under ASan and TSan).
#include "ordered_work.h"

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "testkit.h"

using namespace vq;
using namespace std::chrono_literals;

TEST(OrderedWork, ResultsComeInItemOrderWhateverTheirTimes) {
    for (std::size_t threads : {1u, 3u, 8u}) {
        auto running = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        OrderedWork<std::string> work(200, threads, 16, [running, most](std::size_t i) {
            const int now = ++*running;
            for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds((i * 7919) % 500));
            --*running;
            return "item " + std::to_string(i);
        });
        for (std::size_t i = 0; i < 200; ++i) {
            EXPECT_EQ(work.next_index(), i);
            auto r = work.next_for(10s);
            ASSERT_TRUE(r) << "threads " << threads << " item " << i;
            EXPECT_EQ(*r, "item " + std::to_string(i));
        }
        EXPECT_EQ(work.next_for(10ms).error(), RecvError::closed);
        EXPECT_LE(most->load(), static_cast<int>(threads));
        if (threads > 1) {
            EXPECT_GT(most->load(), 1) << "the items never ran side by side";
        }
    }
}

TEST(OrderedWork, NoItemStartsMoreThanTheWindowAheadOfTheOneTakenNext) {
    auto highest = std::make_shared<std::atomic<std::size_t>>(0);
    OrderedWork<std::size_t> work(100, 4, 5, [highest](std::size_t i) {
        for (std::size_t seen = highest->load(); i > seen && !highest->compare_exchange_weak(seen, i);) {
        }
        return i;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(highest->load(), 4u);  // items 0 to 4 only, none taken yet
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(work.next_for(10s), i);
        std::this_thread::sleep_for(1ms);
        EXPECT_LE(highest->load(), i + 5);
    }
}

TEST(OrderedWork, ASlowItemIsATimeoutAndTheOthersWaitBehindIt) {
    Signal release;
    OrderedWork<int> work(10, 4, 8, [release](std::size_t i) {
        if (i == 2) release.sleep_for(30s);
        return static_cast<int>(i);
    });
    EXPECT_EQ(work.next_for(5s), 0);
    EXPECT_EQ(work.next_for(5s), 1);
    EXPECT_EQ(work.next_for(100ms).error(), RecvError::timeout);
    EXPECT_EQ(work.next_index(), 2u);
    release.fire();
    for (int i = 2; i < 10; ++i) EXPECT_EQ(work.next_for(5s), i);
}

TEST(OrderedWork, AThrowingItemIsClosedAndTheRestGoOn) {
    OrderedWork<int> work(5, 2, 4, [](std::size_t i) -> int {
        if (i == 1) throw std::runtime_error("boom");
        return static_cast<int>(i);
    });
    EXPECT_EQ(work.next_for(5s), 0);
    EXPECT_EQ(work.next_for(5s).error(), RecvError::closed);
    for (int i = 2; i < 5; ++i) EXPECT_EQ(work.next_for(5s), i);
}

TEST(OrderedWork, LetGoWhileItemsRunTheyEndAloneAndNoNewOneStarts) {
    Signal release;
    auto started = std::make_shared<std::atomic<int>>(0);
    auto ended = std::make_shared<std::atomic<int>>(0);
    {
        OrderedWork<int> work(100, 3, 10, [release, started, ended](std::size_t) {
            ++*started;
            release.sleep_for(30s);
            ++*ended;
            return 1;
        });
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (started->load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    }
    release.fire();
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (ended->load() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started->load(), 3);
    EXPECT_EQ(ended->load(), 3);
}

TEST(OrderedWork, NoItemsIsClosedAtOnce) {
    OrderedWork<int> work(0, 4, 4, [](std::size_t) { return 0; });
    EXPECT_EQ(work.next_for(1s).error(), RecvError::closed);
}

// Results are handed over in batches; none may wait for a slow item running
// beside it, nor for its caller's limit, once the threads have nothing else
// to add to the batch.
TEST(OrderedWork, AReadyResultIsNotHeldBackBehindASlowItem) {
    for (int round = 0; round < 20; ++round) {
        Signal release;
        auto slow_started = std::make_shared<std::atomic<bool>>(false);
        OrderedWork<int> work(3, 2, 32, [release, slow_started](std::size_t i) {
            if (i == 1) {
                *slow_started = true;
                release.sleep_for(30s);
            } else {
                while (!*slow_started) std::this_thread::yield();  // the slow item runs beside this one
            }
            return static_cast<int>(i);
        });
        const auto began = std::chrono::steady_clock::now();
        ASSERT_EQ(work.next_for(20s), 0);
        ASSERT_LT(std::chrono::steady_clock::now() - began, 5s) << "round " << round;
        release.fire();
        EXPECT_EQ(work.next_for(30s), 1);
        EXPECT_EQ(work.next_for(30s), 2);
    }
}

TEST(OrderedWork, ARunOfQuickItemsNeverWaitsForTheCallersLimit) {
    const std::size_t count = 3000;
    OrderedWork<std::size_t> work(count, 3, 32, [](std::size_t i) {
        // Mostly quick items, now and then a long one, as small files among clips.
        std::this_thread::sleep_for(i % 97 == 0 ? 3ms : std::chrono::microseconds(i % 50));
        return i;
    });
    const auto began = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(work.next_for(60s), i);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
}
