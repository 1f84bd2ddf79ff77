// Bounded calls: one detached thread per call (`call_within`) and one
// long-lived thread per volume (`StepWorker`). What matters: answers come
// back in order and on time, a call that hangs costs its caller only the
// limit and never blocks the next call, a call that throws is a failure
// and not a hang, and a late answer lands in memory
// that is still there (run under ASan and TSan).
#include "detached.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace vq;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

TEST(CallWithin, AnswersOrGivesUpAtTheLimit) {
    EXPECT_EQ(call_within(1s, [] { return 7; }), 7);
    Signal release;
    const auto t0 = Clock::now();
    EXPECT_EQ(call_within(100ms, [release] { return release.sleep_for(10s) ? 1 : 2; }), std::nullopt);
    EXPECT_LT(seconds_since(t0), 2.0);
    release.fire();  // the abandoned call ends and writes into state nobody reads
}

// Slow is not stuck: a call that keeps showing progress is waited for far
// past the limit; one that stops is given up once the limit passes after
// its last sign.
TEST(CallWhileActive, CountsTimeWithoutProgressNotTotalTime) {
    const auto busy_for_3s = [](const Liveness& activity) {
        for (int i = 0; i < 150; ++i) {
            std::this_thread::sleep_for(20ms);
            activity.stamp();
        }
        return 7;
    };
    EXPECT_EQ(call_while_active(1s, busy_for_3s), 7);
    Signal release;
    EXPECT_EQ(call_while_active(100ms,
                                [release](const Liveness& activity) {
                                    activity.stamp();
                                    return release.sleep_for(10s) ? 1 : 2;
                                }),
              std::nullopt);
    release.fire();
}

// A body that throws has answered: its caller gets the exception at once
// (the limits here are far longer than a throw takes), never a stall.
TEST(BoundedCalls, ABodyThatThrowsReachesItsCallerAsThatFailure) {
    const auto boom = [] () -> int { throw std::runtime_error("the list is malformed"); };
    StepWorker worker;
    const struct {
        const char* name;
        std::function<std::optional<int>()> call;
    } cases[] = {
        {"call_within", [&] { return call_within(30s, boom); }},
        {"call_while_active", [&] { return call_while_active(30s, [&](const Liveness&) { return boom(); }); }},
        {"StepWorker::call_within", [&] { return worker.call_within(30s, boom); }},
        {"StepWorker::wait", [&] {
             auto call = worker.start(boom);
             return worker.wait(call, 30s);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const auto answer = c.call();
            ADD_FAILURE() << "no exception; answered " << (answer ? "a value" : "none");
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "the list is malformed");
        }
    }
    // The worker's thread survives the throw and takes the next call.
    EXPECT_EQ(worker.call_within(5s, [] { return 3; }), 3);
}

TEST(StepWorker, RunsCallsInOrderOnOneThread) {
    StepWorker worker;
    std::vector<PendingCall<std::thread::id>> calls;
    for (int i = 0; i < 50; ++i) calls.push_back(worker.start([] { return std::this_thread::get_id(); }));
    std::thread::id first;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        auto id = worker.wait(calls[i], 5s);
        ASSERT_TRUE(id.has_value()) << "call " << i;
        if (i == 0) first = *id;
        EXPECT_EQ(*id, first) << "a new thread for call " << i;
        EXPECT_NE(*id, std::this_thread::get_id());
    }
    // Queued calls run in the order they were started.
    std::vector<int> order;
    std::mutex mu;
    std::vector<PendingCall<bool>> queued;
    for (int i = 0; i < 20; ++i)
        queued.push_back(worker.start([&, i] {
            std::lock_guard lock(mu);
            order.push_back(i);
            return true;
        }));
    for (auto& c : queued) ASSERT_EQ(worker.wait(c, 5s), true);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(StepWorker, AHungCallCostsItsLimitAndTheNextCallGetsAFreshThread) {
    StepWorker worker;
    const auto before = worker.call_within(5s, [] { return std::this_thread::get_id(); });
    ASSERT_TRUE(before);

    Signal release;
    std::atomic<bool> finished{false};
    auto t0 = Clock::now();
    auto hung = worker.call_within(200ms, [release, &finished] {
        release.sleep_for(30s);
        finished = true;
        return 1;
    });
    EXPECT_EQ(hung, std::nullopt);
    EXPECT_LT(seconds_since(t0), 2.0);

    // The next call does not wait behind the hung one.
    t0 = Clock::now();
    const auto after = worker.call_within(5s, [] { return std::this_thread::get_id(); });
    ASSERT_TRUE(after);
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_NE(*after, *before);

    release.fire();
    const auto end = Clock::now() + 5s;
    while (!finished && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(finished);
}

TEST(StepWorker, AWorkerLetGoWhileACallRunsLeavesItToFinishAlone) {
    Signal release;
    auto done = std::make_shared<std::atomic<int>>(0);
    {
        StepWorker worker;
        for (int i = 0; i < 3; ++i)
            (void)worker.start([release, done] {
                release.sleep_for(30s);
                return ++*done;
            });
    }
    release.fire();
    const auto end = Clock::now() + 5s;
    while (done->load() < 3 && Clock::now() < end) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(done->load(), 3);  // queued calls still run once their worker is gone
}
