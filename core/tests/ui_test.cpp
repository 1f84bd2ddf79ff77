// The progress meter's throttle, its snapshots, its behaviour under several
// threads, and the record form of the engine's events.
#include "ui.h"

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "testkit.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

// A sink that keeps every snapshot; safe for calls from several threads.
class RecordingUi : public Ui {
public:
    void log(LogStyle, const std::string&) override {}
    void progress(const ProgressUpdate& update) override {
        std::lock_guard lock(mu_);
        updates_.push_back(update);
    }
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return true; }

    std::vector<ProgressUpdate> updates() const {
        std::lock_guard lock(mu_);
        return updates_;
    }

private:
    mutable std::mutex mu_;
    std::vector<ProgressUpdate> updates_;
};

// A clock that moves only when told to.
class FakeClock {
public:
    Progress::Clock fn() const {
        return [now = now_] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now->load())); };
    }
    void advance(std::chrono::nanoseconds d) { *now_ += d.count(); }

private:
    std::shared_ptr<std::atomic<std::int64_t>> now_ = std::make_shared<std::atomic<std::int64_t>>(1'000'000'000);
};

class ProgressTest : public ::testing::Test {
protected:
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    FakeClock clock;
    Progress meter{ui, clock.fn()};
};

TEST_F(ProgressTest, ZeroTotalBecomesOneAndTheFirstAddSends) {
    meter.start_phase("copy  ", 0);
    meter.add(0);
    const auto u = ui->updates();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].phase, "copy  ");
    EXPECT_EQ(u[0].done, 0);
    EXPECT_EQ(u[0].total, 1);
    EXPECT_EQ(u[0].rate, 0);
    EXPECT_EQ(u[0].eta, 0);
    EXPECT_FALSE(u[0].finished);

    meter.start_phase("copy  ", -5);
    meter.add(0);
    EXPECT_EQ(ui->updates().back().total, 1);
}

TEST_F(ProgressTest, SendsAtMostOneSnapshotPerQuarterSecond) {
    meter.start_phase("verify", 1000);
    meter.add(10);  // t = 0: first add always sends
    clock.advance(100ms);
    meter.add(10);  // 0.1 s after: held back
    clock.advance(150ms);
    meter.add(10);  // exactly 0.25 s after: still held back (not greater)
    clock.advance(50ms);
    meter.add(10);  // 0.3 s after the first: sends
    clock.advance(250ms);
    meter.add(10);
    clock.advance(1ns);
    meter.add(10);  // 0.25 s + 1 ns after the last one sent: sends
    const auto u = ui->updates();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].done, 10);
    EXPECT_EQ(u[1].done, 40);
    EXPECT_EQ(u[2].done, 60);
}

TEST_F(ProgressTest, ReachingOrPassingTheTotalAlwaysSends) {
    meter.start_phase("copy  ", 100);
    meter.add(40);
    clock.advance(100ms);
    meter.add(60);  // done == total, within the quarter second
    clock.advance(1ms);
    meter.add(50);  // more than announced
    const auto u = ui->updates();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[1].done, 100);
    EXPECT_EQ(u[1].eta, 0);
    EXPECT_EQ(u[2].done, 150);
    EXPECT_LT(u[2].eta, 0);
}

TEST_F(ProgressTest, ClockReadingEarlierThanLastSentCountsAsNoTimePassed) {
    meter.start_phase("copy  ", 1000);
    clock.advance(10s);
    meter.add(1);
    clock.advance(-5s);
    meter.add(1);
    EXPECT_EQ(ui->updates().size(), 1u);
}

TEST_F(ProgressTest, RateAndEtaFromTheTimeSincePhaseStart) {
    clock.advance(7s);  // time before the phase does not count
    meter.start_phase("hash  ", 1000);
    clock.advance(2s);
    meter.add(500);
    auto u = ui->updates();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_DOUBLE_EQ(u[0].rate, 250);
    EXPECT_DOUBLE_EQ(u[0].eta, 2);

    // No time at all since the start: divided by one microsecond.
    meter.start_phase("hash  ", 3000);
    meter.add(1000);
    u = ui->updates();
    EXPECT_DOUBLE_EQ(u.back().rate, 1e9);
    EXPECT_DOUBLE_EQ(u.back().eta, 2000 / 1e9);
}

TEST_F(ProgressTest, SnapshotCarriesTheCurrentItemAndANewPhaseResetsIt) {
    meter.start_phase("copy  ", 1000);
    meter.set_item("A001/CLIP.MXF", 3, 10);
    meter.add(1);
    clock.advance(1s);
    meter.set_file("A001/OTHER.MXF");
    meter.add(1);
    auto u = ui->updates();
    ASSERT_EQ(u.size(), 2u);
    EXPECT_EQ(u[0].file, "A001/CLIP.MXF");
    EXPECT_EQ(u[0].item, 3u);
    EXPECT_EQ(u[0].items, 10u);
    EXPECT_EQ(u[1].file, "A001/OTHER.MXF");
    EXPECT_EQ(u[1].item, 3u);

    // A new phase right away: its first add sends although 0.25 s have not passed.
    meter.start_phase("verify", 500);
    meter.add(5);
    u = ui->updates();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[2].phase, "verify");
    EXPECT_EQ(u[2].file, "");
    EXPECT_EQ(u[2].item, 0u);
    EXPECT_EQ(u[2].items, 0u);
    EXPECT_EQ(u[2].done, 5);
}

TEST_F(ProgressTest, FinishSendsExactlyOneFinalSnapshotPerPhase) {
    meter.finish();  // nothing open yet
    EXPECT_TRUE(ui->updates().empty());

    meter.start_phase("copy  ", 1000);
    meter.finish();
    meter.finish();
    auto u = ui->updates();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_TRUE(u[0].finished);
    EXPECT_EQ(u[0].done, 0);
    EXPECT_EQ(u[0].rate, 0);
    EXPECT_EQ(u[0].eta, 0);

    // The final snapshot is sent whatever the throttle held back.
    meter.start_phase("verify", 1000);
    meter.add(100);
    meter.add(100);
    meter.finish();
    u = ui->updates();
    ASSERT_EQ(u.size(), 3u);
    EXPECT_FALSE(u[1].finished);
    EXPECT_TRUE(u[2].finished);
    EXPECT_EQ(u[2].done, 200);
    EXPECT_EQ(u[2].phase, "verify");
}

TEST_F(ProgressTest, ReportBytesCountsLikeAdd) {
    meter.start_phase("hash  ", 10);
    report_bytes(meter, 10);
    const auto u = ui->updates();
    ASSERT_EQ(u.size(), 1u);
    EXPECT_EQ(u[0].done, 10);
}

// A sink that calls back into the meter on every snapshot: it would deadlock
// if the meter called it with its lock held.
class ReentrantUi : public RecordingUi {
public:
    void progress(const ProgressUpdate& update) override {
        RecordingUi::progress(update);
        if (auto m = meter.lock()) m->set_file("seen " + std::to_string(update.done));
    }
    std::weak_ptr<Progress> meter;
};

TEST(ProgressThreads, ConcurrentAddsThroughACallingBackSinkCountEveryByte) {
    constexpr int threads = 8;
    constexpr int adds = 2000;
    auto ui = std::make_shared<ReentrantUi>();
    // Every clock reading moves time on by 1 ms, so the throttle really works.
    auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);
    auto meter = std::make_shared<Progress>(ui, [ticks] {
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(ticks->fetch_add(1)));
    });
    ui->meter = meter;
    meter->start_phase("verify", threads * adds);

    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([meter] {
            for (int i = 0; i < adds; ++i) meter->add(1);
        });
    }
    for (auto& w : workers) w.join();
    meter->finish();

    const auto u = ui->updates();
    ASSERT_FALSE(u.empty());
    EXPECT_TRUE(u.back().finished);
    EXPECT_EQ(u.back().done, threads * adds);
    std::size_t at_total = 0, finished = 0;
    for (const auto& s : u) {
        EXPECT_GE(s.done, 1);
        EXPECT_LE(s.done, threads * adds);
        if (s.finished) ++finished;
        else if (s.done == threads * adds) ++at_total;
    }
    EXPECT_EQ(finished, 1u);
    EXPECT_EQ(at_total, 1u);  // the add that reached the total
    // 16 000 ms of clock: one snapshot per > 250 ms, plus the first and the one at the total.
    EXPECT_LE(u.size(), 16'000u / 250 + 3);
    EXPECT_GE(u.size(), 16'000u / 252);
}

TEST(LogStyleTest, WireNamesAndValues) {
    const std::vector<std::tuple<LogStyle, int, std::string>> cases = {
        {LogStyle::plain, 0, "plain"}, {LogStyle::dim, 1, "dim"}, {LogStyle::warn, 2, "warn"},
        {LogStyle::good, 3, "good"},   {LogStyle::bad, 4, "bad"}, {LogStyle::head, 5, "head"},
    };
    for (const auto& [style, value, name] : cases) {
        EXPECT_EQ(static_cast<int>(style), value);
        EXPECT_EQ(log_style_name(style), name);
    }
}

TEST(EventJson, EachVariantWithItsTagAndFields) {
    using nlohmann::json;
    EXPECT_EQ(event_json(PhaseEvent{"scan"}), (json{{"type", "phase"}, {"phase", "scan"}}));

    EXPECT_EQ(event_json(ScannedEvent{12, 3'000'000'000, "ARRI", 2, {"empty file A/B.MXF"}}),
              (json{{"type", "scanned"},
                    {"files", 12},
                    {"bytes", 3'000'000'000},
                    {"camera", "ARRI"},
                    {"skipped", 2},
                    {"warnings", {"empty file A/B.MXF"}}}));

    // The card has no index: null.
    EXPECT_EQ(event_json(CheckedEvent{"card", std::nullopt, true, 0}),
              (json{{"type", "checked"}, {"label", "card"}, {"index", nullptr}, {"ok", true}, {"problems", 0},
                    {"stopped", false}}));
    EXPECT_EQ(event_json(CheckedEvent{"copy 2 (SSD1 (/media/SSD1))", 1, false, 4})["index"], 1);

    EXPECT_EQ(event_json(DestFailedEvent{0, "SSD1", "drive SSD1 is gone"}),
              (json{{"type", "dest_failed"}, {"index", 0}, {"name", "SSD1"}, {"why", "drive SSD1 is gone"}}));
}

TEST(EventJson, DoneWithoutReportAndNonFiniteSecondsGiveNull) {
    DoneEvent done;
    done.result = "PASS";
    done.safe = true;
    done.verified = {"/media/SSD1/A001", "/media/SSD2/A001"};
    done.message = "SAFE TO FORMAT";
    done.files = 3;
    done.bytes = -1;
    done.copy_secs = std::numeric_limits<double>::quiet_NaN();
    done.verify_secs = std::numeric_limits<double>::infinity();
    done.hash = "XXH64";
    auto j = event_json(done);
    EXPECT_EQ(j["type"], "done");
    EXPECT_TRUE(j["report"].is_null());
    EXPECT_TRUE(j["copy_secs"].is_null());
    EXPECT_TRUE(j["verify_secs"].is_null());
    EXPECT_EQ(j["verified"], (nlohmann::json{"/media/SSD1/A001", "/media/SSD2/A001"}));
    EXPECT_EQ(j["bytes"], -1);
    EXPECT_EQ(j.size(), 12u);  // the tag and the eleven fields

    done.report = "/root/.vexa-qor/P_A001.txt";
    done.copy_secs = 1.5;
    done.verify_secs = -0.0;
    j = event_json(done);
    EXPECT_EQ(j["report"], "/root/.vexa-qor/P_A001.txt");
    EXPECT_EQ(j["copy_secs"], 1.5);
    EXPECT_TRUE(j["verify_secs"].is_number_float());
}

TEST(EventJson, TypeNames) {
    EXPECT_STREQ(event_type(PhaseEvent{}), "phase");
    EXPECT_STREQ(event_type(ScannedEvent{}), "scanned");
    EXPECT_STREQ(event_type(CheckedEvent{}), "checked");
    EXPECT_STREQ(event_type(DestFailedEvent{}), "dest_failed");
    EXPECT_STREQ(event_type(DoneEvent{}), "done");
}

}  // namespace
}  // namespace vq
