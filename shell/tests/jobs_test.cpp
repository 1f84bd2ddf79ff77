// The job commands end to end: the dispatcher starts the job thread, the real
// engine offloads, checks and seals on real mounted volumes (tmpfs card and
// drives), and the recording host sees the events, the notification, the
// keep-awake guard and the busy flag in the order the page relies on.
#include "jobs.h"

#include <filesystem>

#include "card_fixture.h"
#include "commands.h"
#include "copy.h"
#include "flags.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "testkit.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

TEST(JobConfig, FromOpts) {
    ScopedEnv user("USER", "env-operator");
    Opts o;
    o.source = " /media/CARD ";
    o.dests = {"/b", "/a"};
    o.project = "\u3000Feature\t";
    o.roll = "\u00a0 A001 \n";
    o.date = " 2025-03-07";
    o.operator_name = " \u2003 ";
    o.hash = "XXH64";
    o.min_copies = 0;
    OffloadConfig c = job_config_from_opts(o);
    EXPECT_EQ(c.source, " /media/CARD ");
    EXPECT_EQ(c.dests, (std::vector<std::string>{"/b", "/a"}));
    EXPECT_EQ(c.project, "Feature");
    EXPECT_EQ(c.roll, "A001");
    EXPECT_EQ(c.date, " 2025-03-07");
    EXPECT_EQ(c.operator_name, "env-operator");
    EXPECT_EQ(c.hash, HashAlgo::xxh64);
    EXPECT_EQ(c.min_copies, 0u);
    EXPECT_TRUE(c.yes);
    EXPECT_FALSE(c.again || c.retry || c.allow_same_drive || c.allow_internal_disk);
    EXPECT_TRUE(c.check_clips);

    o.date = "";
    o.operator_name = " dit ";
    o.hash = "sha1";
    o.min_copies.reset();
    o.again = true;
    o.retry = true;
    c = job_config_from_opts(o);
    EXPECT_FALSE(c.date.has_value());
    EXPECT_EQ(c.operator_name, " dit ");
    EXPECT_EQ(c.hash, HashAlgo::sha1);
    EXPECT_EQ(c.min_copies, 2u);
    EXPECT_TRUE(c.again && c.retry);
}

TEST(JobConfig, TrimKeepsInnerSpaceAndInvalidBytes) {
    EXPECT_EQ(trim_white_space(" \u2028a b\u3000"), "a b");
    EXPECT_EQ(trim_white_space("\xff a \xff"), "\xff a \xff");
    EXPECT_EQ(trim_white_space(" \u00a0 "), "");
    EXPECT_EQ(trim_white_space("\u200b"), "\u200b");  // zero-width space is not White_Space
}

class Jobs : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        if (IsSkipped()) return;
        card_ = &mount(Mount::tmpfs(tmp_ / "CARD", 64 << 20));
        make_camera_card(card_->dir());
        d1_ = &mount(Mount::tmpfs(tmp_ / "SSD1", 160 << 20));
        d2_ = &mount(Mount::tmpfs(tmp_ / "SSD2", 160 << 20));
    }
    void TearDown() override {
        wait_idle();
        busy_flag.store(false);
    }

    json opts(const std::string& roll = " A001 ") const {
        return {{"source", card_->dir()}, {"dests", {d1_->dir(), d2_->dir()}}, {"project", "Feature"},
                {"roll", roll},          {"date", "2025-03-07"},             {"operator", nullptr},
                {"hash", "xxh128"},      {"min_copies", 2},                  {"again", nullptr},
                {"retry", nullptr}};
    }
    std::string roll_folder(const Mount* d) const { return d->dir() + "/Feature/2025-03-07/A001"; }

    const Mount* card_ = nullptr;
    const Mount* d1_ = nullptr;
    const Mount* d2_ = nullptr;
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

// The guard is released after the flag clears: a job with a guard has ended
// once its last step is the release.
bool released(const RecordingHost& host) {
    return wait_until([&] {
        const auto kinds = host.kinds();
        return !kinds.empty() && kinds.back() == "release";
    });
}

// Index of the first step of that kind (and name, when given) at or after `from`.
std::size_t find_step(const std::vector<HostStep>& steps, const std::string& kind, const std::string& name = "",
                      std::size_t from = 0) {
    for (std::size_t i = from; i < steps.size(); ++i)
        if (steps[i].kind == kind && (name.empty() || steps[i].name == name)) return i;
    return steps.size();
}

TEST_F(Jobs, OffloadThenCheckAndSealItsOutput) {
    auto started = call(host_, "start", {{"job", "card-1:1700000000000"}, {"opts", opts()}});
    ASSERT_TRUE(started.ok) << started.text;
    EXPECT_EQ(started.text, "null");
    // One job at a time, whatever kind: nothing else starts, the cancel flag keeps its value.
    EXPECT_EQ(call(host_, "start", {{"job", "x"}, {"opts", opts()}}).text, "another offload is running");
    EXPECT_EQ(call(host_, "seal", {{"job", "seal-1"}, {"path", tmp_.path()}}).text, "something else is running");
    EXPECT_EQ(call(host_, "check", {{"job", "check-1"}, {"path", tmp_.path()}}).text, "something else is running");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(call(host_, "running").text, "false");
    ASSERT_TRUE(released(*host_));

    const auto steps = host_->steps();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front().kind, "awake");
    EXPECT_EQ(steps.front().name, "offload");
    EXPECT_EQ(steps.front().text, "Offloading a camera card");
    for (const char* event : {"qor-log", "qor-progress", "qor-event"})
        for (const auto& p : host_->payloads(event)) EXPECT_EQ(p["job"], "card-1:1700000000000") << p;
    for (const auto& s : steps)
        if (s.kind == "emit") EXPECT_TRUE(s.busy) << s.text;  // every event before the flag clears

    const auto events = host_->job_events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), json({{"phase", "scan"}, {"type", "phase"}}));
    const json done = events.back();
    ASSERT_EQ(done["type"], "done") << done;
    EXPECT_EQ(done["result"], "PASS");
    EXPECT_EQ(done["safe"], true);
    EXPECT_EQ(done["hash"], "xxHash128");
    EXPECT_EQ(done["verified"].size(), 2u);

    // The last steps: "done", the notification, the flag cleared, the guard released.
    const std::size_t notify = find_step(steps, "notify");
    const std::size_t release = find_step(steps, "release");
    ASSERT_LT(notify, steps.size());
    ASSERT_EQ(release, steps.size() - 1);
    EXPECT_EQ(notify, release - 1);
    EXPECT_EQ(steps[notify - 1].kind, "emit");
    EXPECT_EQ(json::parse(steps[notify - 1].text)["event"]["type"], "done");
    EXPECT_EQ(steps[notify].name, "A001: safe to format");
    EXPECT_EQ(steps[notify].text, done["message"]);
    EXPECT_TRUE(steps[notify].busy);
    EXPECT_FALSE(steps[release].busy);
    EXPECT_TRUE(fs::exists(roll_folder(d1_) + "/A001_varezed.json"));

    // A check of the first drive finds the roll and passes.
    auto check_host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(check_host, "check", {{"job", "check-1"}, {"path", d1_->dir()}}).text, "null");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*check_host));
    auto cs = check_host->steps();
    EXPECT_EQ(check_host->kinds().front(), "awake");
    EXPECT_EQ(cs.front().name, "check");
    EXPECT_EQ(cs.front().text, "Checking copies");
    auto check_events = check_host->job_events();
    EXPECT_EQ(check_events.front(), json({{"roll", roll_folder(d1_)}, {"type", "check_roll"}}));
    const json check_done = check_events.back();
    EXPECT_EQ(check_done["type"], "check_done");
    EXPECT_EQ(check_done["message"], "All 1 copy check out.");
    ASSERT_EQ(check_done["results"].size(), 1u);
    const json& result = check_done["results"][0];
    EXPECT_EQ(result["ok"], true);
    EXPECT_EQ(result["roll"], roll_folder(d1_));
    EXPECT_TRUE(result.contains("source"));
    EXPECT_GT(result["files"].get<int>(), 0);
    const std::size_t n = cs.size();
    ASSERT_GE(n, 3u);
    EXPECT_EQ(cs[n - 3].kind, "notify");
    EXPECT_EQ(cs[n - 3].name, "Check passed");
    EXPECT_EQ(cs[n - 3].text, "All 1 copy check out.");
    EXPECT_EQ(cs[n - 2].kind, "emit");
    EXPECT_TRUE(cs[n - 2].busy);
    EXPECT_EQ(cs[n - 1].kind, "release");
    EXPECT_FALSE(cs[n - 1].busy);

    // Seal a plain folder on the second drive, then damage the first copy:
    // a check of both drives finds one of two failed.
    fs::create_directories(d2_->dir() + "/plain/sub");
    write_file(d2_->dir() + "/plain/sub/take.wav", random_bytes(5000, 7));
    auto seal_host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(seal_host, "seal", {{"job", "seal-2"}, {"path", d2_->dir() + "/plain"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    const json sealed = seal_host->job_events().back();
    EXPECT_EQ(sealed["type"], "seal_done");
    EXPECT_EQ(sealed["ok"], true);
    EXPECT_EQ(sealed["message"].get<std::string>().rfind("Sealed. Wrote ascmhl/", 0), 0u) << sealed;
    EXPECT_EQ(seal_host->kinds().back(), "emit");  // no guard, no notification
    for (const auto& s : seal_host->steps()) EXPECT_NE(s.kind, "notify");

    write_file(roll_folder(d1_) + "/EMPTY.BIN", "now it has bytes");
    fs::create_directories(tmp_ / "both");
    auto both_host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(both_host, "check", {{"job", "check-3"}, {"path", tmp_.path()}}).text, "null");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*both_host));
    const json both = both_host->job_events().back();
    EXPECT_EQ(both["message"], "1 of 3 failed. Don't trust those copies.") << both;
    std::size_t failed = 0;
    for (const auto& r : both["results"]) failed += r["ok"] == false;
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(both_host->steps()[find_step(both_host->steps(), "notify")].name, "Check failed");
}

TEST_F(Jobs, RefusedOffloadIsStoppedWithTheEngineSentence) {
    // A blank roll reaches the engine trimmed to nothing.
    ASSERT_EQ(call(host_, "start", {{"job", "c:2"}, {"opts", opts(" \u3000 ")}}).text, "null");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*host_));
    const auto events = host_->job_events();
    ASSERT_FALSE(events.empty());
    const json stopped = events.back();
    ASSERT_EQ(stopped["type"], "stopped");
    EXPECT_EQ(stopped["message"], "--roll is empty");
    EXPECT_EQ(stopped.size(), 2u);
    for (const auto& e : events) EXPECT_NE(e["type"], "done");
    const auto steps = host_->steps();
    const std::size_t notify = find_step(steps, "notify");
    ASSERT_LT(notify, steps.size());
    EXPECT_EQ(steps[notify].name, ": stopped");
    EXPECT_EQ(steps[notify].text, "--roll is empty");
    EXPECT_TRUE(steps[notify].busy);
    EXPECT_EQ(host_->kinds().back(), "release");
    EXPECT_FALSE(fs::exists(d1_->dir() + "/Feature"));
}

TEST_F(Jobs, ArgumentErrorLeavesTheFlagSoTheNextStartRuns) {
    json bad = opts();
    bad.erase("roll");
    EXPECT_FALSE(call(host_, "start", {{"job", "c:3"}, {"opts", bad}}).ok);
    EXPECT_FALSE(call(host_, "start", {{"job", 3}, {"opts", opts()}}).ok);
    EXPECT_FALSE(busy_flag.load());
    EXPECT_TRUE(host_->steps().empty());
    EXPECT_EQ(call(host_, "start", {{"job", "c:4"}, {"opts", opts()}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(host_->job_events().back()["type"], "done");
}

TEST_F(Jobs, NoKeepAwakeGuardStillEndsTheJob) {
    host_->set_guard_given(false);
    ASSERT_EQ(call(host_, "start", {{"job", "c:5"}, {"opts", opts()}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(host_->job_events().back()["type"], "done");
    EXPECT_EQ(host_->kinds().back(), "notify");
}

TEST_F(Jobs, CheckWithNothingToCheck) {
    fs::create_directories(tmp_ / "empty/a/b");
    ASSERT_EQ(call(host_, "check", {{"job", "check-1"}, {"path", tmp_ / "empty"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*host_));
    EXPECT_EQ(host_->kinds(), (std::vector<std::string>{"awake", "emit", "release"}));
    EXPECT_EQ(host_->job_events().back(),
              json({{"message", "No offloads in here: no ASC MHL, no .mhl and no vexa-qor record. Use Seal to make one."},
                    {"results", json::array()},
                    {"type", "check_done"}}));
    // A folder that does not exist is accepted the same way.
    auto missing = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(missing, "check", {{"job", "check-2"}, {"path", tmp_ / "nowhere"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(missing->job_events().back()["results"], json::array());
}

TEST_F(Jobs, CheckCancelledBeforeItsFirstRollNeverSaysPassed) {
    // Two sealed folders to check; the flag is up before the first.
    for (const char* name : {"r1", "r2"}) {
        fs::create_directories(d1_->dir() + "/" + name);
        write_file(d1_->dir() + "/" + name + "/f.bin", random_bytes(100, 3));
        ASSERT_TRUE(call(host_, "seal", {{"job", name}, {"path", d1_->dir() + "/" + name}}).ok);
        ASSERT_TRUE(wait_idle());
    }
    auto host = std::make_shared<RecordingHost>();
    busy_flag.store(true);
    cancel_flag.store(true);
    run_check_job(host, d1_->dir(), "check-9");
    EXPECT_FALSE(busy_flag.load());
    const json done = host->job_events().back();
    EXPECT_EQ(done["results"], json::array());
    EXPECT_EQ(done["message"], "Stopped before any copy was checked.");
    const auto steps = host->steps();
    const std::size_t notify = find_step(steps, "notify");
    ASSERT_LT(notify, steps.size());
    EXPECT_EQ(steps[notify].name, "Check stopped");
    EXPECT_EQ(steps[notify].text, "Stopped before any copy was checked.");
    EXPECT_LT(notify, find_step(steps, "emit", "qor-event"));
}

TEST_F(Jobs, SealIgnoresTheCancelFlagAndReportsANonFolder) {
    EXPECT_EQ(call(host_, "cancel").text, "null");
    fs::create_directories(d1_->dir() + "/takes");
    write_file(d1_->dir() + "/takes/a.wav", random_bytes(3000, 5));
    ASSERT_EQ(call(host_, "seal", {{"job", "seal-1"}, {"path", d1_->dir() + "/takes"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(host_->job_events().back()["ok"], true);
    EXPECT_TRUE(cancel_flag.load());  // a seal neither reads nor clears it
    EXPECT_TRUE(fs::exists(d1_->dir() + "/takes/ascmhl/ascmhl_chain.xml"));

    auto host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(host, "seal", {{"job", "seal-2"}, {"path", d1_->dir() + "/takes/a.wav"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    const json done = host->job_events().back();
    EXPECT_EQ(done["ok"], false);
    EXPECT_EQ(done["type"], "seal_done");
    EXPECT_NE(done["message"].get<std::string>().find("is not a folder"), std::string::npos) << done;
    for (const auto& s : host->steps()) EXPECT_NE(s.kind, "notify");
}

// Cancel while the copy runs, with the copy slowed down so there is time.
TEST_F(Jobs, CancelStopsARunningOffload) {
    if (!rerun_in_child({{"VEXA_QOR_TEST_MBPS", "1"}})) return;
    write_file(card_->dir() + "/BIG.BIN", random_bytes(10 << 20, 9));
    ASSERT_EQ(call(host_, "start", {{"job", "c:6"}, {"opts", opts()}}).text, "null");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& p : host_->payloads("qor-progress"))
            if (p["snap"]["phase"] != "scan" && p["snap"]["done"].get<std::int64_t>() > 0) return true;
        return false;
    }, std::chrono::seconds(60))) << [&] {
        std::string all;
        for (const auto& s : host_->steps()) all += s.kind + " " + s.name + " " + s.text + "\n";
        return all;
    }();
    EXPECT_EQ(call(host_, "cancel").text, "null");
    EXPECT_EQ(call(host_, "running").text, "true");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*host_));
    const json last = host_->job_events().back();
    EXPECT_EQ(last["type"], "stopped") << last;
    const auto steps = host_->steps();
    EXPECT_EQ(steps[find_step(steps, "notify")].name, "A001: stopped");
    // The next start clears the flag again.
    EXPECT_TRUE(cancel_flag.load());
}

}  // namespace
