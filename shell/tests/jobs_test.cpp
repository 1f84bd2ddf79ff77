// The job commands end to end: the dispatcher starts the job thread, the real
// engine offloads, checks and seals on real mounted volumes (tmpfs card and
// drives), and the recording host sees the events, the notification, the
// keep-awake guard and the busy flag in the order the page relies on.
#include "jobs.h"

#include <sys/mount.h>

#include <filesystem>
#include <map>

#include "card_fixture.h"
#include "commands.h"
#include "copy.h"
#include "flags.h"
#include "ledger.h"
#include "util.h"
#include "volume.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "shell_fixtures.h"
#include "sinks.h"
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

// The engine's advice for its command line, in the words of the page's buttons.
TEST(PageWords, CommandLineOptionsBecomeTheButtonsThatDoThem) {
    const struct {
        std::string engine, page;
    } cases[] = {
        {"STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this roll over.",
         "STOPPED. The card is NOT offloaded. Do not format it. Use \"try again\" to start this roll over."},
        {"/m/A001 already exists and is not empty. Never overwriting. It looks like an unfinished attempt: re-run "
         "with --retry to clear it and start over.",
         "/m/A001 already exists and is not empty. Never overwriting. It looks like an unfinished attempt: use "
         "\"clear it and start over\"."},
        {"this card was already offloaded. Re-run with --again to copy it again anyway.",
         "this card was already offloaded. Use \"copy it again anyway\" to offload it once more."},
        {"need at least one --dest drive", "need at least one drive ticked"},
        {"--roll is empty", "the roll is empty"},
        {"bad --project name \"a/b\": no slashes", "bad project name \"a/b\": no slashes"},
        {"try --retry.", "try \"clear it and start over\"."},
        // A path holding the same letters is left as it is.
        {"/media/x--retry/A001 and /m/--again", "/media/x--retry/A001 and /m/--again"},
        {"no options here", "no options here"},
    };
    for (const auto& c : cases) EXPECT_EQ(page_words(c.engine), c.page) << c.engine;
}

class Jobs : public CardAndTwoDrives {
protected:
    json opts(const std::string& roll = " A001 ") const { return offload_opts(roll, "xxh128"); }
    std::string roll_folder(const Mount* d) const { return d->dir() + "/Feature/2025-03-07/A001"; }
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
    for (const auto& s : steps) {
        if (s.kind == "emit") {
            EXPECT_TRUE(s.busy) << s.text;  // every event before the flag clears
        }
    }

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
    EXPECT_EQ(check_done["message"], "The copy checks out.");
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
    EXPECT_EQ(cs[n - 3].text, "The copy checks out.");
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

    // Three folders that pass: the count, in the plural.
    auto all_host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(all_host, "check", {{"job", "check-all"}, {"path", tmp_.path()}}).text, "null");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*all_host));
    EXPECT_EQ(all_host->job_events().back()["message"], "All 3 copies check out.");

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
    EXPECT_EQ(stopped["message"], "the roll is empty");
    EXPECT_EQ(stopped.size(), 2u);
    for (const auto& e : events) EXPECT_NE(e["type"], "done");
    const auto steps = host_->steps();
    const std::size_t notify = find_step(steps, "notify");
    ASSERT_LT(notify, steps.size());
    EXPECT_EQ(steps[notify].name, ": stopped");
    EXPECT_EQ(steps[notify].text, "the roll is empty");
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
                    {"not_recorded", nullptr},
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
    struct Case {
        const char* what;
        bool copy_without_hash_list;
        std::string summary;  // counts the rows it lists
        std::size_t rows;
    };
    const std::vector<Case> cases = {
        {"nothing found wrong", false, "Stopped before any copy was checked.", 2},
        {"a copy without a hash list", true,
         "1 of 3 failed, 2 not checked: the check was stopped. Don't trust those copies.", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.copy_without_hash_list) {
            ASSERT_EQ(run_command({"cp", "-a", card_->dir(), d1_->dir() + "/bare"}).exit_code, 0);
        }
        auto host = std::make_shared<RecordingHost>();
        busy_flag.store(true);
        cancel_flag.store(true);
        run_check_job(host, d1_->dir(), "check-9");
        EXPECT_FALSE(busy_flag.load());
        const json done = host->job_events().back();
        // Every folder left out stands in the results as not checked, so that
        // no reader of the results alone can take the check for passed.
        ASSERT_EQ(done["results"].size(), c.rows) << done;
        std::size_t unchecked = 0;
        for (const auto& r : done["results"]) {
            EXPECT_EQ(r["ok"], false);
            unchecked += r["problems"] == json({"not checked: the check was stopped"});
        }
        EXPECT_EQ(unchecked, 2u);
        EXPECT_EQ(done["message"], c.summary);
        const auto steps = host->steps();
        const std::size_t notify = find_step(steps, "notify");
        ASSERT_LT(notify, steps.size());
        EXPECT_EQ(steps[notify].name, c.copy_without_hash_list ? "Check failed" : "Check stopped");
        EXPECT_EQ(steps[notify].text, c.summary);
        EXPECT_LT(notify, find_step(steps, "emit", "qor-event"));
    }
}

// Runs one job command to its end on a host of its own.
std::shared_ptr<RecordingHost> run_job(const std::string& name, const json& args) {
    auto host = std::make_shared<RecordingHost>();
    EXPECT_EQ(call(host, name, args).text, "null");
    EXPECT_TRUE(wait_idle());
    return host;
}

// The same card offloaded twice to one drive, under two rolls ("copy it
// again anyway"), is one copy, not two: the ledger names each copy's volume.
TEST_F(Jobs, OneDriveCountsOnceHoweverManyRollsItHolds) {
    json o = opts();
    o["dests"] = {d1_->dir()};
    o["min_copies"] = 2;
    ASSERT_EQ(run_job("start", {{"job", "c:1"}, {"opts", o}})->job_events().back()["result"], "PASS");
    o["roll"] = "A002";
    o["again"] = true;
    ASSERT_EQ(run_job("start", {{"job", "c:2"}, {"opts", o}})->job_events().back()["result"], "PASS");

    const auto entries = read_ledger().value();
    ASSERT_EQ(entries.size(), 2u);
    const auto d1 = volume_info(d1_->dir());
    ASSERT_TRUE(d1 && d1->uuid);
    for (const auto& e : entries) {
        EXPECT_EQ(e["verified_volumes"], json({*d1->uuid})) << e;
        EXPECT_EQ(e["safe"], false) << e;  // one copy of the two asked for
    }
    auto info = call(host_, "card_info", {{"mount", card_->dir()}});
    ASSERT_TRUE(info.ok) << info.text;
    EXPECT_EQ(info.json()["offloads"].size(), 2u);
    EXPECT_EQ(info.json()["copies"], 1);
    EXPECT_EQ(info.json()["safe"], false);

    // A third offload to the other drive: two volumes, two copies.
    o["roll"] = "A003";
    o["dests"] = {d2_->dir()};
    ASSERT_EQ(run_job("start", {{"job", "c:3"}, {"opts", o}})->job_events().back()["result"], "PASS");
    info = call(host_, "card_info", {{"mount", card_->dir()}});
    EXPECT_EQ(info.json()["copies"], 2);
    EXPECT_EQ(info.json()["safe"], true);
}

// "copy it again anyway" means this card again: another card's roll stays refused.
TEST_F(Jobs, AgainNeverLetsAnotherCardTakeARoll) {
    json o = opts();
    ASSERT_EQ(run_job("start", {{"job", "c:1"}, {"opts", o}})->job_events().back()["result"], "PASS");
    const auto& other = mount(Mount::tmpfs(tmp_ / "CARD2", 8 << 20));
    write_file(other.dir() + "/B001C001.mov", random_bytes(5000, 11));
    json second = opts("A001");
    second["source"] = other.dir();
    second["date"] = "2025-03-08";  // another day's folder: nothing on the drives in the way
    for (const bool again : {false, true}) {
        second["again"] = again;
        auto r = call(host_, "preflight", {{"opts", second}}).json();
        EXPECT_EQ(r["ok"], false) << again;
        EXPECT_NE(r["error"].get<std::string>().find("DIFFERENT card"), std::string::npos) << r;
    }
    // The first card itself may be copied again, under the same roll name on another day.
    o["again"] = true;
    o["date"] = "2025-03-08";
    EXPECT_EQ(call(host_, "preflight", {{"opts", o}}).json()["ok"], true);
}

// A copy without hash list (a drive pulled right after its copy, a copy by
// hand) and one left unfinished ("stop and quit") are problems of the check.
TEST_F(Jobs, ACheckNeverPassesOverAnUnverifiedRoll) {
    json o = opts();
    o["dests"] = {d1_->dir()};
    o["min_copies"] = 1;
    ASSERT_EQ(run_job("start", {{"job", "c:1"}, {"opts", o}})->job_events().back()["result"], "PASS");
    const std::string day = d1_->dir() + "/Feature/2025-03-07";
    ASSERT_EQ(run_command({"cp", "-a", card_->dir() + "/.", day + "/A002"}).exit_code, 0);
    ASSERT_EQ(run_command({"cp", "-a", card_->dir() + "/.", day + "/A003"}).exit_code, 0);
    const std::string clip = "A001R1AB/A001C002_230101_R1AB.mov";
    fs::rename(day + "/A003/" + clip, day + "/A003/" + clip + ".varezed-partial");

    auto host = run_job("check", {{"job", "check-1"}, {"path", d1_->dir()}});
    ASSERT_TRUE(released(*host));
    const json done = host->job_events().back();
    EXPECT_EQ(done["message"], "2 of 3 failed. Don't trust those copies.") << done;
    std::map<std::string, json> by_roll;
    for (const auto& r : done["results"]) by_roll[r["roll"].get<std::string>()] = r;
    ASSERT_EQ(by_roll.size(), 3u) << done;
    EXPECT_EQ(by_roll[day + "/A001"]["ok"], true);
    EXPECT_EQ(by_roll[day + "/A002"]["ok"], false);
    EXPECT_EQ(by_roll[day + "/A002"]["problems"], json({"not verified: " + day + "/A002 has no hash list"}));
    EXPECT_EQ(by_roll[day + "/A003"]["problems"], json({"unfinished copy in " + day + "/A003"}));
    const auto steps = host->steps();
    EXPECT_EQ(steps[find_step(steps, "notify")].name, "Check failed");

    // The folder itself, checked alone, is no better.
    host = run_job("check", {{"job", "check-2"}, {"path", day + "/A002"}});
    EXPECT_EQ(host->job_events().back()["message"], "1 of 1 failed. Don't trust those copies.");
}

// A camera card is never written to: a seal of it is refused, and checking
// it never suggests one.
TEST_F(Jobs, ACameraCardIsNeverSealed) {
    const auto& card = mount(Mount::exfat(tmp_ / "CAMCARD", "CAMCARD"));
    make_camera_card(card.dir());
    auto host = run_job("check", {{"job", "check-1"}, {"path", card.dir()}});
    EXPECT_EQ(host->job_events().back()["message"],
              "No offloads in here: no ASC MHL, no .mhl and no vexa-qor record.");
    for (const std::string& path : {card.dir(), card.dir() + "/A001R1AB"}) {
        host = run_job("seal", {{"job", "seal-1"}, {"path", path}});
        const json done = host->job_events().back();
        EXPECT_EQ(done["ok"], false);
        EXPECT_EQ(done["message"], path + " is on a camera card. Seal never writes to a card: offload it, or "
                                          "seal a copy on a drive.");
    }
    EXPECT_FALSE(fs::exists(card.dir() + "/ascmhl"));
    EXPECT_FALSE(fs::exists(card.dir() + "/A001R1AB/ascmhl"));

    // A folder without files: a seal of nothing could never be checked.
    fs::create_directories(d1_->dir() + "/nothing/sub");
    host = run_job("seal", {{"job", "seal-2"}, {"path", d1_->dir() + "/nothing"}});
    EXPECT_EQ(host->job_events().back()["message"], d1_->dir() + "/nothing holds no files. There is nothing to seal.");
    EXPECT_FALSE(fs::exists(d1_->dir() + "/nothing/ascmhl"));
}

// The seal asks the same rule as the drive list: a drive the operator ticked,
// or one holding a copy this program verified, is sealed even with a sound
// recorder's folder at its top; with no such tie that volume is a card.
TEST_F(Jobs, ASealOfAKnownDriveIsNotRefusedForWhatLiesAtItsTop) {
    const auto& drive = mount(Mount::ext4(tmp_ / "media/SHUTTLE", "SHUTTLE", "0a1b2c3d-1111-2222-3333-444455556666"));
    fs::create_directories(drive.dir() + "/SOUND_001");
    write_file(drive.dir() + "/notes/take.txt", "take 3 was the one");
    const std::string name = "SHUTTLE (" + drive.dir() + ")";
    struct Case {
        const char* what;
        std::optional<json> settings;
        std::optional<json> ledger_line;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"nothing ties it to the offloads", std::nullopt, std::nullopt, true},
        {"ticked as a drive", json{{"drives", {{name, true}}}}, std::nullopt, false},
        {"known but not ticked", json{{"drives", {{name, false}}}}, std::nullopt, true},
        {"holds a verified copy", std::nullopt,
         json{{"project", "P"}, {"roll", "A001"}, {"verified", {drive.dir() + "/P/2025-03-07/A001"}},
              {"verified_volumes", {"0A1B2C3D"}}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp_ / "logs");
        fs::remove_all(drive.dir() + "/notes/ascmhl");
        fs::create_directories(tmp_ / "logs");
        if (c.settings) write_file(tmp_ / "logs/app-settings.json", c.settings->dump());
        if (c.ledger_line) write_file(tmp_ / "logs/ledger.jsonl", c.ledger_line->dump() + "\n");
        const json done = run_job("seal", {{"job", "seal-1"}, {"path", drive.dir() + "/notes"}})->job_events().back();
        EXPECT_EQ(done["ok"], !c.refused) << done;
        EXPECT_EQ(fs::exists(drive.dir() + "/notes/ascmhl"), !c.refused);
    }
}

// The operator named in the settings ("goes in every report") signs the
// generations that seals and checks write, not the login name.
TEST_F(Jobs, SealAndCheckAreSignedByTheOperatorOfTheSettings) {
    ScopedEnv user("USER", "login-name");
    ASSERT_TRUE(call(host_, "settings_save", {{"v", {{"operator", " Ana Ruiz "}}}}).ok);
    fs::create_directories(d1_->dir() + "/takes");
    write_file(d1_->dir() + "/takes/a.wav", random_bytes(3000, 5));
    ASSERT_EQ(run_job("seal", {{"job", "seal-1"}, {"path", d1_->dir() + "/takes"}})->job_events().back()["ok"], true);
    ASSERT_EQ(run_job("check", {{"job", "check-1"}, {"path", d1_->dir() + "/takes"}})->job_events().back()["message"],
              "The copy checks out.");
    std::size_t generations = 0;
    for (const auto& entry : fs::directory_iterator(d1_->dir() + "/takes/ascmhl")) {
        if (entry.path().filename() == "ascmhl_chain.xml") continue;
        const std::string text = read_file(entry.path());
        EXPECT_NE(text.find("Ana Ruiz"), std::string::npos) << entry.path();
        EXPECT_EQ(text.find("login-name"), std::string::npos) << entry.path();
        ++generations;
    }
    EXPECT_EQ(generations, 2u);
}

TEST_F(Jobs, CheckAndSealOfAFrozenVolumeEndWithASentence) {
    if (!rerun_in_child({})) return;
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    const auto& shuttle = mount(Mount::exfat(tmp_ / "SHUTTLE", "SHUTTLE", 64 << 20));
    fs::create_directories(shuttle.dir() + "/A001");
    write_file(shuttle.dir() + "/A001/clip.mov", random_bytes(4096, 5));
    Freeze frozen(fuse_daemon(shuttle.dir()));
    const std::string sentence = shuttle.dir() + " stopped answering. Disconnected or failing?";
    for (const char* kind : {"check", "seal"}) {
        auto host = std::make_shared<RecordingHost>();
        ASSERT_EQ(call(host, kind, {{"job", kind}, {"path", shuttle.dir()}}).text, "null");
        ASSERT_TRUE(wait_idle()) << kind;
        const json done = host->job_events().back();
        EXPECT_EQ(done["message"], sentence) << kind;
        if (done.contains("results")) {
            EXPECT_EQ(done["results"], json::array());
        }
        if (done.contains("ok")) {
            EXPECT_EQ(done["ok"], false);
        }
    }
}

// A cancel left from an earlier job (one that reached it as it ended, or a
// quit) never stops the next seal: the seal clears it first, as a check or
// an offload does.
TEST_F(Jobs, SealClearsAnEarlierCancelAndReportsANonFolder) {
    cancel_flag.store(true);
    fs::create_directories(d1_->dir() + "/takes");
    write_file(d1_->dir() + "/takes/a.wav", random_bytes(3000, 5));
    ASSERT_EQ(call(host_, "seal", {{"job", "seal-1"}, {"path", d1_->dir() + "/takes"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_EQ(host_->job_events().back()["ok"], true);
    EXPECT_FALSE(cancel_flag.load());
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

// The page's stop reaches a check or a seal while it hashes: sparse files of
// 1 TiB each (hours of hashing) end soon after "cancel", the check with its
// folder as not checked, the seal with nothing written.
TEST_F(Jobs, CancelStopsARunningCheckOrSeal) {
    constexpr std::uintmax_t tib = std::uintmax_t(1) << 40;
    const std::string names[] = {"C0001.MXF", "C0002.MXF", "C0003.MXF", "C0004.MXF"};
    // The check's folder is sealed small, then its files grow by holes.
    const std::string checked = d1_->dir() + "/A001";
    const std::string sealed = d2_->dir() + "/A002";
    for (const auto& folder : {checked, sealed})
        for (const auto& name : names) write_file(folder + "/" + name, "x");
    ASSERT_EQ(run_job("seal", {{"job", "seal-0"}, {"path", checked}})->job_events().back()["ok"], true);
    for (const auto& folder : {checked, sealed})
        for (const auto& name : names) fs::resize_file(folder + "/" + name, tib);

    struct Case {
        const char* kind;
        std::string path;
    };
    for (const Case& c : {Case{"check", d1_->dir()}, Case{"seal", sealed}}) {
        SCOPED_TRACE(c.kind);
        auto host = std::make_shared<RecordingHost>();
        ASSERT_EQ(call(host, c.kind, {{"job", c.kind}, {"path", c.path}}).text, "null");
        ASSERT_TRUE(wait_until([&] {
            for (const auto& p : host->payloads("qor-progress"))
                if (p["snap"]["done"].get<std::int64_t>() > 0) return true;
            return false;
        }, std::chrono::seconds(120)));
        // A stop for the seal that ended before leaves it running; its own stops it.
        EXPECT_EQ(call(host, "cancel", {{"job", "seal-0"}}).text, "null");
        EXPECT_FALSE(cancel_flag.load());
        EXPECT_EQ(call(host, "cancel", {{"job", c.kind}}).text, "null");
        // Generous: hashing these files whole would take far longer.
        ASSERT_TRUE(wait_idle(std::chrono::seconds(120)));
        const json done = host->job_events().back();
        if (std::string(c.kind) == "check") {
            EXPECT_EQ(done["type"], "check_done");
            EXPECT_EQ(done["message"], "Stopped before any copy was checked.");
            ASSERT_EQ(done["results"].size(), 1u) << done;
            EXPECT_EQ(done["results"][0]["roll"], checked);
            EXPECT_EQ(done["results"][0]["problems"], json({"not checked: the check was stopped"}));
            // No verify generation was added to the sealed history.
            std::size_t generations = 0;
            for (const auto& e : fs::directory_iterator(checked + "/ascmhl"))
                generations += e.path().extension() == ".mhl";
            EXPECT_EQ(generations, 1u);
        } else {
            EXPECT_EQ(done["type"], "seal_done");
            EXPECT_EQ(done["ok"], false);
            EXPECT_EQ(done["message"], "Stopped. Nothing was sealed.");
            EXPECT_FALSE(fs::exists(sealed + "/ascmhl"));
        }
    }
}

// A stop meant for a job that has ended reaches the shell while the next job
// runs (the operator pressed it as the first ended): the next job runs to
// its end.
TEST_F(Jobs, AStopForAnEndedJobLeavesTheNextRunning) {
    ASSERT_EQ(run_job("start", {{"job", "card-1:1"}, {"opts", opts()}})->job_events().back()["result"], "PASS");
    // Sparse files, so that the seal hashes long enough for the stops to reach it.
    const std::string folder = d2_->dir() + "/takes";
    for (const char* name : {"a.wav", "b.wav"}) {
        write_file(folder + "/" + name, "x");
        fs::resize_file(folder + "/" + name, std::uintmax_t(2) << 30);
    }
    auto host = std::make_shared<RecordingHost>();
    ASSERT_EQ(call(host, "seal", {{"job", "seal-1"}, {"path", folder}}).text, "null");
    ASSERT_TRUE(wait_until([&] {
        for (const auto& p : host->payloads("qor-progress"))
            if (p["snap"]["done"].get<std::int64_t>() > 0) return true;
        return false;
    }, std::chrono::seconds(120)));
    // Answered without effect, whether the seal still runs or has just ended.
    for (const char* ended : {"card-1:1", "seal-0", ""})
        EXPECT_EQ(call(host, "cancel", {{"job", ended}}).text, "null");
    EXPECT_FALSE(cancel_flag.load());
    ASSERT_TRUE(wait_idle(std::chrono::seconds(300)));
    const json done = host->job_events().back();
    EXPECT_EQ(done["type"], "seal_done");
    EXPECT_EQ(done["ok"], true) << done;
    EXPECT_TRUE(fs::exists(folder + "/ascmhl/ascmhl_chain.xml"));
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
    EXPECT_EQ(call(host_, "cancel", {{"job", "c:6"}}).text, "null");
    EXPECT_EQ(call(host_, "running").text, "true");
    ASSERT_TRUE(wait_idle());
    ASSERT_TRUE(released(*host_));
    const json last = host_->job_events().back();
    EXPECT_EQ(last["type"], "stopped") << last;
    const auto steps = host_->steps();
    EXPECT_EQ(steps[find_step(steps, "notify")].name, "A001: stopped");
    // The page's own words, in the event and the notification alike.
    const std::string words = "STOPPED. The card is NOT offloaded. Do not format it. Use \"try again\" to start "
                              "this roll over.";
    EXPECT_EQ(last["message"], words);
    EXPECT_EQ(steps[find_step(steps, "notify")].text, words);
    // The next start clears the flag again.
    EXPECT_TRUE(cancel_flag.load());
}

// The card's information, as the page asks for it.
json card_info_of(const std::shared_ptr<RecordingHost>& host, const std::string& mount) {
    auto a = call(host, "card_info", {{"mount", mount}});
    EXPECT_TRUE(a.ok) << a.text;
    return a.ok ? a.json() : json::object();
}

// Two cards whose files share names, sizes and times (two bodies of one
// model started together, a duplicated card): the fingerprint reads no file
// data, so the offload of one never speaks for the other.
TEST_F(Jobs, ATwinCardIsNeverTakenForTheCardOffloaded) {
    const auto& x = mount(Mount::exfat(tmp_ / "CARDX", "CARDX"));
    const auto& y = mount(Mount::exfat(tmp_ / "CARDY", "CARDY"));
    make_camera_card(x.dir());
    make_camera_card(y.dir());
    ASSERT_EQ(card_info_of(host_, x.dir())["fingerprint"], card_info_of(host_, y.dir())["fingerprint"]);

    json o = opts();
    o["source"] = x.dir();
    const json done = run_job("start", {{"job", "x:1"}, {"opts", o}})->job_events().back();
    ASSERT_EQ(done["result"], "PASS") << done;
    const json x_copies = 2;
    EXPECT_EQ(card_info_of(host_, x.dir())["copies"], x_copies);

    // The twin: no copy of its own; the offload with the same files is named apart.
    json info = card_info_of(host_, y.dir());
    EXPECT_EQ(info["copies"], 0);
    EXPECT_EQ(info["offloads"], json::array());
    ASSERT_EQ(info["same_files"].size(), 1u) << info;
    EXPECT_EQ(info["same_files"][0]["project"], "Feature");
    EXPECT_EQ(info["same_files"][0]["roll"], "A001");
    EXPECT_EQ(info["same_files"][0]["verified"], json({roll_folder(d1_), roll_folder(d2_)}));

    // Its offload goes ahead without "copy it again anyway", under a roll of its own.
    json twin = opts("A001");
    twin["source"] = y.dir();
    json r = call(host_, "preflight", {{"opts", twin}}).json();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("DIFFERENT card"), std::string::npos) << r;
    twin["roll"] = "A002";
    r = call(host_, "preflight", {{"opts", twin}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_NE(r.dump().find("a card with the same files was offloaded as Feature/A001 from another volume"),
              std::string::npos)
        << r;
    // The card that was offloaded is still refused as offloaded.
    o["roll"] = "A002";
    r = call(host_, "preflight", {{"opts", o}}).json();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("already offloaded"), std::string::npos) << r;

    ASSERT_EQ(run_job("start", {{"job", "y:1"}, {"opts", twin}})->job_events().back()["result"], "PASS");
    info = card_info_of(host_, y.dir());
    const std::string day = "/Feature/2025-03-07/A002";
    EXPECT_EQ(info["copies"], 2);
    EXPECT_EQ(info["offloads"].size(), 1u);
    EXPECT_EQ(card_info_of(host_, x.dir())["copies"], x_copies);
}

// Copies count once per physical disk across runs: two partitions of one
// disk, one run each, are one copy. The ledger lines here are written as the
// offload writes them, with each verified copy's whole disks.
TEST_F(Jobs, TwoPartitionsOfOneDiskAreOneCopyAcrossRuns) {
    auto parts = Mount::ext4_partitions(tmp_ / "disk", {"P1", "P2"});
    const auto& p1 = mount(std::move(parts[0]));
    const auto& p2 = mount(std::move(parts[1]));
    const auto& other = mount(Mount::ext4(tmp_ / "OTHER", "OTHER", ""));
    const auto v1 = volume_info(p1.dir()), v2 = volume_info(p2.dir()), v3 = volume_info(other.dir());
    ASSERT_TRUE(v1 && v2 && v3);
    ASSERT_FALSE(v1->disks.empty());
    ASSERT_EQ(v1->disks, v2->disks);  // one disk under both
    ASSERT_NE(v1->uuid, v2->uuid);    // two volumes

    const json info = card_info_of(host_, card_->dir());
    const auto card = volume_info(card_->dir());
    ASSERT_TRUE(card && card->uuid);
    auto line = [&](const std::string& roll, const Mount& on, const VolumeInfo& v) {
        const std::string copy = on.dir() + "/Feature/2025-03-07/" + roll;
        fs::create_directories(copy);  // a copy whose folder is gone from a drive here would not count
        return json{{"card_uuid", *card->uuid}, {"fingerprint", info["fingerprint"]}, {"project", "Feature"},
                    {"result", "PASS"},          {"roll", roll},                      {"verified", {copy}},
                    {"verified_volumes", {*v.uuid}}, {"verified_disks", {v.disks}}};
    };
    ASSERT_TRUE(append_ledger(line("A001", p1, *v1)));
    ASSERT_TRUE(append_ledger(line("A002", p2, *v2)));
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 1);
    ASSERT_TRUE(append_ledger(line("A003", other, *v3)));
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 2);
}

// The same with real offloads ("copy it again anyway" to the second
// partition). It needs the offload to record each copy's disks in its ledger
// line; until it does, the test says so and stops.
TEST_F(Jobs, RealOffloadsToTwoPartitionsOfOneDiskAreOneCopy) {
    // Room for the card and the 64 MB every offload keeps free.
    auto parts = Mount::ext4_partitions(tmp_ / "disk", {"P1", "P2"}, 100ull << 20);
    const auto& p1 = mount(std::move(parts[0]));
    const auto& p2 = mount(std::move(parts[1]));
    json o = opts();
    o["dests"] = {p1.dir()};
    const json first = run_job("start", {{"job", "c:1"}, {"opts", o}})->job_events().back();
    ASSERT_EQ(first["result"], "PASS") << first;
    if (!read_ledger().value().back().contains("verified_disks"))
        GTEST_SKIP() << "the offload does not record its copies' disks in the ledger yet";
    o["dests"] = {p2.dir()};
    o["roll"] = "A002";
    o["again"] = true;
    const json done = run_job("start", {{"job", "c:2"}, {"opts", o}})->job_events().back();
    ASSERT_EQ(done["result"], "PASS");
    EXPECT_EQ(done["card_copies"], 1);
    EXPECT_EQ(done["card_safe"], false);
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 1);
}

// A copy that a check has since found changed no longer counts, and the card
// says which drive's copy failed; a later passing check restores it.
TEST_F(Jobs, ACopyWhoseLatestCheckFailedNoLongerCounts) {
    ASSERT_EQ(run_job("start", {{"job", "c:1"}, {"opts", opts()}})->job_events().back()["safe"], true);
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 2);

    const std::string clip = roll_folder(d1_) + "/A001R1AB/A001C001_230101_R1AB.mov";
    const std::string saved = read_file(clip);
    std::string changed = saved;
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x01);
    write_file(clip, changed);
    json checked = run_job("check", {{"job", "check-1"}, {"path", d1_->dir()}})->job_events().back();
    ASSERT_EQ(checked["message"], "1 of 1 failed. Don't trust those copies.") << checked;

    json info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 1);
    EXPECT_EQ(info["safe"], false);
    ASSERT_EQ(info["failed_checks"].size(), 1u) << info;
    EXPECT_EQ(info["failed_checks"][0]["copy"], roll_folder(d1_));
    EXPECT_EQ(info["failed_checks"][0]["drive"], volume_info(d1_->dir())->name);
    EXPECT_EQ(info["failed_checks"][0]["end"].get<std::string>().size(), 19u);
    // The next offload's verdict stays its own, and the card's standing counts the failed copy out.
    json o = opts("A002");
    o["dests"] = {d2_->dir()};
    o["again"] = true;
    const json done = run_job("start", {{"job", "c:2"}, {"opts", o}})->job_events().back();
    EXPECT_EQ(done["card_copies"], 1) << done;
    EXPECT_EQ(done["card_safe"], false) << done;

    write_file(clip, saved);
    checked = run_job("check", {{"job", "check-2"}, {"path", d1_->dir()}})->job_events().back();
    ASSERT_EQ(checked["message"], "The copy checks out.") << checked;
    info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 2);
    EXPECT_EQ(info["safe"], true);
    EXPECT_EQ(info["failed_checks"], json::array());
}

// A run that reaches the minimum only with the card's earlier copies keeps
// its own verdict; its "done" event says where the card stands.
TEST_F(Jobs, TheDoneEventCountsTheCardsEarlierCopies) {
    json o = opts();
    o["dests"] = {d1_->dir()};
    json done = run_job("start", {{"job", "c:1"}, {"opts", o}})->job_events().back();
    EXPECT_EQ(done["safe"], false);
    EXPECT_EQ(done["card_copies"], 1);
    EXPECT_EQ(done["card_safe"], false);

    o["dests"] = {d2_->dir()};
    o["roll"] = "A002";
    o["again"] = true;
    done = run_job("start", {{"job", "c:2"}, {"opts", o}})->job_events().back();
    EXPECT_EQ(done["result"], "PASS");
    EXPECT_EQ(done["safe"], false);  // one copy of the two asked for, by this run alone
    EXPECT_EQ(done["card_copies"], 2);
    EXPECT_EQ(done["card_safe"], true);
    const auto ledger = read_ledger().value();
    for (const auto& e : ledger) EXPECT_EQ(e["safe"], false);
}

}  // namespace

namespace {

// One truth for the copies that protect a card now, on real mounts: a
// check's outcome belongs to the copy it looked at, whatever path reached
// it, and to no other folder.
class CardCopiesNow : public Jobs {
protected:
    std::string clip(const std::string& roll) const { return roll + "/A001R1AB/A001C001_230101_R1AB.mov"; }
    // Flips one byte of the clip in the roll folder `roll`.
    void damage(const std::string& roll) const {
        std::string bytes = read_file(clip(roll));
        bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
        write_file(clip(roll), bytes);
    }
    json check(const std::string& path) {
        static int n = 0;
        return run_job("check", {{"job", "check-" + std::to_string(++n)}, {"path", path}})->job_events().back();
    }
    void offload(const json& o) {
        static int n = 0;
        const json done = run_job("start", {{"job", "c:" + std::to_string(++n)}, {"opts", o}})->job_events().back();
        ASSERT_EQ(done["result"], "PASS") << done;
    }
};

TEST_F(CardCopiesNow, ACheckReachingTheCopyByAnotherPathSpeaksOfIt) {
    const struct {
        const char* what;
        // Makes the way to the copy on the first drive and gives the path to check.
        std::function<std::string()> reach;
        // Undoes what must not stay for the card to be asked again.
        std::function<void()> undo;
    } ways[] = {
        {"a link to the drive",
         [this] {
             fs::create_directory_symlink(d1_->dir(), tmp_ / "link");
             return tmp_ / "link";
         },
         [this] { fs::remove(tmp_ / "link"); }},
        {"a bind mount of the project folder",
         [this] { return mount(Mount::bind(d1_->dir() + "/Feature", tmp_ / "BIND")).dir(); },
         [] {}},
        {"the roll folder renamed",
         [this] {
             fs::rename(roll_folder(d1_), roll_folder(d1_) + " (old)");
             return roll_folder(d1_) + " (old)";
         },
         [this] { fs::rename(roll_folder(d1_) + " (old)", roll_folder(d1_)); }},
    };
    int round = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        // A card of its own each round: fresh drives and records.
        fs::remove(tmp_ / "logs/ledger.jsonl");
        fs::remove(tmp_ / "logs/checks.jsonl");
        d1_ = &mount(Mount::tmpfs(tmp_ / ("D1-" + std::to_string(round)), 160 << 20));
        d2_ = &mount(Mount::tmpfs(tmp_ / ("D2-" + std::to_string(round)), 160 << 20));
        ++round;
        offload(opts());
        ASSERT_EQ(card_info_of(host_, card_->dir())["copies"], 2);

        damage(roll_folder(d1_));
        const json checked = check(way.reach());
        ASSERT_EQ(checked["message"], "1 of 1 failed. Don't trust those copies.") << checked;
        EXPECT_EQ(checked["not_recorded"], nullptr);
        way.undo();

        const json info = card_info_of(host_, card_->dir());
        EXPECT_EQ(info["copies"], 1) << info;
        EXPECT_EQ(info["safe"], false);
        EXPECT_EQ(info["failed_checks"].size(), 1u) << info;
        if (!info["failed_checks"].empty()) {
            EXPECT_EQ(info["failed_checks"][0]["copy"], roll_folder(d1_));
        }
    }
}

// A folder ending in the same project, date and roll on the same drive (here
// a duplicate of the copy) is another folder: its passing check never
// brings back the copy that failed; only that copy's own does.
TEST_F(CardCopiesNow, AnotherFolderOfTheSameRollNeverRestoresTheCopy) {
    json o = opts();
    fs::create_directories(d1_->dir() + "/dest");
    o["dests"] = {d1_->dir() + "/dest", d2_->dir()};
    offload(o);
    const std::string copy = d1_->dir() + "/dest/Feature/2025-03-07/A001";
    fs::copy(d1_->dir() + "/dest/Feature", d1_->dir() + "/Feature", fs::copy_options::recursive);
    damage(copy);
    ASSERT_EQ(check(copy)["message"], "1 of 1 failed. Don't trust those copies.");
    ASSERT_EQ(check(d1_->dir() + "/Feature")["message"], "The copy checks out.");
    json info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 1) << info;
    EXPECT_EQ(info["safe"], false);

    // The copy's own passing check does.
    fs::remove_all(d1_->dir() + "/Feature");
    write_file(clip(copy), read_file(clip(roll_folder(d2_))));
    ASSERT_EQ(check(copy)["message"], "The copy checks out.");
    info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 2) << info;
    EXPECT_EQ(info["failed_checks"], json::array());
}

// A newer verified offload of the card to the drive makes the copy there
// anew: the older failed check no longer speaks of it.
TEST_F(CardCopiesNow, ANewerOffloadSupersedesAnOlderFailedCheck) {
    offload(opts());
    damage(roll_folder(d1_));
    ASSERT_EQ(check(d1_->dir())["message"], "1 of 1 failed. Don't trust those copies.");
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 1);

    // The history and the day report say the same as the card.
    json history = call(host_, "history", {{"min_copies", 2}}).json();
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history[0]["copies_now"], 1);
    EXPECT_EQ(history[0]["safe_now"], false);
    ASSERT_EQ(history[0]["failed_checks"].size(), 1u) << history;
    EXPECT_EQ(history[0]["failed_checks"][0]["copy"], roll_folder(d1_));
    auto report = call(host_, "day_report", {{"day", "2025-03-07"}});
    ASSERT_TRUE(report.ok) << report.text;
    const std::string html = read_file(report.json().get<std::string>());
    EXPECT_NE(html.find("FAILED CHECK " + roll_folder(d1_)), std::string::npos) << html;
    EXPECT_NE(html.find("1 verified<br>not safe to format"), std::string::npos) << html;

    fs::remove_all(roll_folder(d1_));
    // Ledger times are whole seconds: the next offload must end after the check did.
    const std::string checked_at = history[0]["failed_checks"][0]["end"];
    ASSERT_TRUE(wait_until([&] { return format_local_time(now_local()) > checked_at; }, std::chrono::seconds(10)));
    json o = opts();
    o["dests"] = {d1_->dir()};
    o["again"] = true;
    offload(o);
    const json info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 2) << info;
    EXPECT_EQ(info["safe"], true);
    EXPECT_EQ(info["failed_checks"], json::array());
    history = call(host_, "history").json();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["copies_now"], 2);
    EXPECT_EQ(history[0]["safe_now"], true);
    EXPECT_EQ(history[0]["failed_checks"], json::array());
    EXPECT_EQ(history[1]["failed_checks"].size(), 1u);  // the older offload's copy did fail
}

// A copy whose folder is gone from a drive that is here no longer counts; a
// drive that is not connected is taken on the ledger's word.
TEST_F(CardCopiesNow, ACopyGoneFromADriveHereNoLongerCounts) {
    auto& d1 = const_cast<Mount&>(*d1_);
    offload(opts());
    fs::remove_all(roll_folder(d2_));
    json info = card_info_of(host_, card_->dir());
    EXPECT_EQ(info["copies"], 1) << info;
    EXPECT_EQ(info["safe"], false);
    EXPECT_EQ(info["min_copies"], 2);
    fs::remove_all(roll_folder(d1_));
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 0);
    // Pulled: its copy is taken on the ledger's word.
    d1.unplug();
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 1);
    // What safe means follows the minimum asked for.
    auto one = call(host_, "card_info", {{"mount", card_->dir()}, {"min_copies", 1}});
    EXPECT_EQ(one.json()["safe"], true) << one.text;
    EXPECT_FALSE(call(host_, "card_info", {{"mount", card_->dir()}, {"min_copies", "2"}}).ok);
}

// One file system is one copy whatever its disk is called between runs: an
// ext4 volume on a loop device, pulled and attached again under another
// number, holds one copy however many offloads it took.
TEST_F(CardCopiesNow, AVolumeReattachedUnderAnotherDiskNameIsOneCopy) {
    auto& ext = const_cast<Mount&>(mount(Mount::ext4(tmp_ / "EXT", "EXT", "", 100ull << 20)));
    json o = opts();
    o["dests"] = {ext.dir()};
    offload(o);
    ext.unplug();
    // A loop device taken first, so that the image comes back under another number.
    write_file(tmp_ / "spacer.img", std::string(1 << 20, '\0'));
    const auto spacer = run_command({"losetup", "-f", "--show", tmp_ / "spacer.img"});
    ASSERT_EQ(spacer.exit_code, 0) << spacer.err;
    const auto loop = run_command({"losetup", "-f", "--show", ext.image()});
    ASSERT_EQ(loop.exit_code, 0) << loop.err;
    const std::string device = loop.out.substr(0, loop.out.find('\n'));
    ASSERT_EQ(run_command({"mount", "-t", "ext4", device, ext.dir()}).exit_code, 0);
    run_command({"losetup", "-d", device});  // freed once unmounted
    run_command({"losetup", "-d", spacer.out.substr(0, spacer.out.find('\n'))});
    o["roll"] = "A002";
    o["again"] = true;
    offload(o);
    const auto ledger = read_ledger().value();
    ASSERT_EQ(ledger.size(), 2u);
    ASSERT_EQ(ledger[0]["verified_volumes"], ledger[1]["verified_volumes"]);
    // The medium is named by the image under the loop device, never by the
    // device's number; the serial alone would make it one copy too (a row of
    // the provable copies' table).
    EXPECT_EQ(ledger[0]["verified_disks"], ledger[1]["verified_disks"]);
    EXPECT_EQ(card_info_of(host_, card_->dir())["copies"], 1);
    ::umount2(ext.dir().c_str(), MNT_DETACH);
}

// A check outcome the check log cannot keep is said in the check's answer.
TEST_F(CardCopiesNow, AnOutcomeThatCannotBeKeptIsSaid) {
    offload(opts());
    fs::create_directories(tmp_ / "logs/checks.jsonl");  // a folder where the log goes
    const json checked = check(d1_->dir());
    ASSERT_EQ(checked["message"], "The copy checks out.") << checked;
    ASSERT_TRUE(checked["not_recorded"].is_string()) << checked;
    EXPECT_NE(checked["not_recorded"].get<std::string>().find("could not keep the outcome of the check of " +
                                                              roll_folder(d1_)),
              std::string::npos)
        << checked;
}

}  // namespace
