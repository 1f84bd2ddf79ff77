// The commands that run on the blocking pool: card information, preflight and
// eject, on real volumes (a tmpfs card, an exFAT card image on a loop device
// for eject) with real programs; `udisksctl` is a stand-in first on PATH.
#include <sys/stat.h>

#include <filesystem>

#include "card_fixture.h"
#include "card_info.h"
#include "desktop_services.h"
#include "eject.h"
#include "ledger.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "scan.h"
#include "shell_fixtures.h"
#include "testkit.h"
#include "util.h"
#include "volume.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The shell volume fixture plus a tmpfs drive, `drive_`, which the preflight tests use as their
// offload destination.
class Async : public ShellVolumeTest {
protected:
    // 32 << 20 is 32 MiB, passed to the base fixture.
    Async() : ShellVolumeTest(32 << 20) {}
    void SetUp() override {
        ShellVolumeTest::SetUp();
        // When the base setup skipped, nothing more is mounted.
        if (IsSkipped()) return;
        // A 160 MiB tmpfs (160 << 20 bytes) at `SSD` under the test's temporary folder.
        drive_ = &mount(Mount::tmpfs(tmp_ / "SSD", 160 << 20));
    }
    void append(const json& entry) { ASSERT_TRUE(append_ledger(entry)); }

    const Mount* drive_ = nullptr;
};

TEST_F(Async, CardInfoOfACameraCardAndItsEarlierOffloads) {
    make_camera_card(card_->dir());
    auto scan = scan_card(card_->dir(), false);
    ASSERT_TRUE(scan);
    const std::string fp = card_fingerprint(*scan);
    const std::string legacy = legacy_card_fingerprint(*scan);
    const auto volume = volume_info(card_->dir());
    ASSERT_TRUE(volume && volume->uuid);
    const std::string uuid = *volume->uuid;
    // Matches by fingerprint. It is a PASS with no verified list, so its two dests count as its
    // copies and show up as its `verified` in `offloads[0]`.
    append({{"fingerprint", fp}, {"project", "P"}, {"roll", "A001"}, {"result", "PASS"}, {"end_local", "e1"},
            {"dests", {"/x/A001", "/y/A001"}}, {"card_uuid", uuid}});
    // The same card volume, but a fingerprint that is neither the card's nor its legacy one, so it
    // is not among the card's offloads.
    append({{"fingerprint", "0000000000000000"}, {"roll", "B001"}, {"result", "PASS"}, {"dests", {"/z"}},
            {"card_uuid", uuid}});
    // Matches through its legacy fingerprint; it is a FAIL that still verified two paths, one of
    // them shared with the first entry.
    append({{"fingerprint", "1111111111111111"}, {"legacy_fingerprint", legacy}, {"result", "FAIL"},
            {"verified", {"/y/A001", "/w/A001"}}, {"dests", {"/v"}}, {"card_uuid", uuid}});
    // The legacy fingerprint, put in the main field, also matches; this FAIL has no verified list,
    // hence the empty `verified` of `offloads[2]`.
    append({{"fingerprint", legacy}, {"result", "FAIL"}, {"dests", {"/u"}}, {"card_uuid", uuid}});
    // The same files from another card volume, and a line that names none:
    // not this card, so told apart and never counted.
    append({{"fingerprint", fp}, {"project", "P"}, {"roll", "B007"}, {"result", "PASS"}, {"end_local", "e2"},
            {"verified", {"/t/B007", "/u/B007"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}},
            {"card_uuid", uuid == "0000AAAA" ? "0000BBBB" : "0000AAAA"}});
    append({{"fingerprint", fp}, {"project", "P"}, {"roll", "B008"}, {"result", "PASS"}, {"end_local", "e3"},
            {"verified", {"/s/B008"}}});

    // The mount is sent with a trailing slash, which is accepted.
    auto a = call(host_, "card_info", {{"mount", card_->dir() + "/"}});
    ASSERT_TRUE(a.ok) << a.text;
    const json info = a.json();
    EXPECT_EQ(info["fingerprint"], fp);
    // `files` and `bytes` come from a scan of the same card, so they must agree with the test's
    // own `scan_card`.
    EXPECT_EQ(info["files"], scan->files.size());
    EXPECT_EQ(info["empty"], false);
    EXPECT_EQ(info["roll"], "A001");
    EXPECT_NE(info["camera"], "Unknown");
    // Neither entry names its volumes: only the copies of one entry are
    // provably on distinct drives.
    EXPECT_EQ(info["copies"], 2);
    EXPECT_EQ(info["min_copies"], 2);
    // Two provable copies against a minimum of two make the card safe.
    EXPECT_EQ(info["safe"], true);
    ASSERT_EQ(info["offloads"].size(), 3u);
    EXPECT_EQ(info["offloads"][0], json({{"end", "e1"}, {"project", "P"}, {"result", "PASS"}, {"roll", "A001"},
                                         {"verified", {"/x/A001", "/y/A001"}}}));
    EXPECT_EQ(info["offloads"][2]["verified"], json::array());
    ASSERT_EQ(info["same_files"].size(), 2u);
    EXPECT_EQ(info["same_files"][0]["roll"], "B007");
    EXPECT_EQ(info["same_files"][1]["roll"], "B008");
    EXPECT_EQ(info["failed_checks"], json::array());
    std::int64_t bytes = 0;
    for (const auto& f : scan->files) bytes += f.size;
    // The expected byte total is the sum of the scanned file sizes.
    EXPECT_EQ(info["bytes"], bytes);
    // Keys in byte order.
    EXPECT_EQ(a.text.rfind("{\"bytes\":", 0), 0u);
}

// Copies count once per physical disk the ledger can prove (once per volume
// on older lines), never per path text.
TEST(ProvableCopies, OnePerDistinctDisk) {
    // An empty array in `verified_disks` marks a copy whose disks could not be named.
    const json none = json::array();
    // Each case holds a label, the ledger lines, and the copies that `provable_copies` must
    // return, in that order.
    const struct {
        const char* what;
        std::vector<LedgerEntry> entries;
        std::vector<std::string> want;
    } cases[] = {
        {"one drive under two rolls",
         {{{"verified", {"/s/A001"}}, {"verified_volumes", {"AAAA0001"}}},
          {{"verified", {"/s/A002"}}, {"verified_volumes", {"AAAA0001"}}}},
         {"/s/A001"}},
        {"two drives over two offloads",
         {{{"verified", {"/s/A001"}}, {"verified_volumes", {"AAAA0001"}}},
          {{"verified", {"/t/A002"}}, {"verified_volumes", {"BBBB0002"}}}},
         {"/s/A001", "/t/A002"}},
        {"legacy entries: the largest one alone",
         {{{"verified", {"/s/A001"}}}, {{"verified", {"/s/A002", "/t/A002"}}}, {{"verified", {"/u/A003"}}}},
         {"/s/A002", "/t/A002"}},
        {"a pass without a verified list counts its drives",
         {{{"result", "PASS"}, {"dests", {"/s/A001", "/t/A001"}}}},
         {"/s/A001", "/t/A001"}},
        {"volumes that do not pair with the copies prove nothing",
         {{{"verified", {"/s/A001", "/t/A001"}}, {"verified_volumes", {"AAAA0001"}}},
          {{"verified", {"/s/A002"}}, {"verified_volumes", {"CCCC0003"}}}},
         {"/s/A001", "/t/A001"}},
        {"an empty serial proves nothing",
         {{{"verified", {"/s/A001"}}, {"verified_volumes", {""}}},
          {{"verified", {"/t/A002"}}, {"verified_volumes", {""}}}},
         {"/s/A001"}},
        {"known volumes win when they prove more",
         {{{"verified", {"/s/A001", "/t/A001"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}}},
          {{"verified", {"/u/A002"}}, {"verified_volumes", {"CCCC0003"}}},
          {{"verified", {"/s/A003"}}, {"verified_volumes", {"AAAA0001"}}}},
         {"/s/A001", "/t/A001", "/u/A002"}},
        {"nothing verified", {{{"result", "FAIL"}, {"dests", {"/s/A001"}}}}, {}},
        {"two partitions of one disk, one run each",
         {{{"verified", {"/p1/A001"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {{"sdb"}}}},
          {{"verified", {"/p2/A002"}}, {"verified_volumes", {"BBBB0002"}}, {"verified_disks", {{"sdb"}}}}},
         {"/p1/A001"}},
        {"two disks over two runs",
         {{{"verified", {"/p1/A001"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {{"sdb"}}}},
          {{"verified", {"/q/A002"}}, {"verified_volumes", {"CCCC0003"}}, {"verified_disks", {{"sdc"}}}}},
         {"/p1/A001", "/q/A002"}},
        {"a copy sharing any disk of a mapped volume counts once",
         {{{"verified", {"/m/A001", "/q/A001"}}, {"verified_disks", {{"sdb", "sdc"}, {"sdd"}}}},
          {{"verified", {"/r/A002"}}, {"verified_disks", {{"sdc"}}}}},
         {"/m/A001", "/q/A001"}},
        {"a copy whose disks could not be named counts for none, as the run counted it",
         {{{"verified", {"/view/A001", "/s/A001"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}},
           {"verified_disks", {none, {"sdb"}}}}},
         {"/s/A001"}},
        {"copies whose disks could not be named, over two runs, count for none",
         {{{"verified", {"/view/A001"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {none}}},
          {{"verified", {"/view/A002"}}, {"verified_volumes", {"CCCC0003"}}, {"verified_disks", {none}}}},
         {}},
        {"a RAM disk counts by the medium the run named",
         {{{"verified", {"/ram/A001", "/s/A001"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}},
           {"verified_disks", {{"tmpfs:0:52"}, {"sdb"}}}}},
         {"/ram/A001", "/s/A001"}},
        {"a copy of no named disk without its serial proves nothing",
         {{{"verified", {"/ram/A001", "/s/A001"}}, {"verified_volumes", {"", "BBBB0002"}},
           {"verified_disks", {none, {"sdb"}}}}},
         {"/s/A001"}},
        {"a malformed disk list is read as none: the serials tell",
         {{{"verified", {"/s/A001", "/t/A001"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}},
           {"verified_disks", {{"sdb"}}}}},
         {"/s/A001", "/t/A001"}},
        {"one volume twice in one line is one copy",
         {{{"verified", {"/s/A001", "/t/A001"}}, {"verified_volumes", {"AAAA0001", "AAAA0001"}}}},
         {"/s/A001"}},
        {"one volume whose disk is called otherwise in the next run (a loop device re-attached) is one copy",
         {{{"verified", {"/l/A001"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {{"loop3"}}}},
          {{"verified", {"/l/A002"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {{"loop5"}}}}},
         {"/l/A001"}},
        {"a volume joined to another through a shared disk and a shared serial is one copy",
         {{{"verified", {"/a/A001"}}, {"verified_volumes", {"AAAA0001"}}, {"verified_disks", {{"sdb"}}}},
          {{"verified", {"/b/A002"}}, {"verified_volumes", {"BBBB0002"}}, {"verified_disks", {{"sdc"}}}},
          {{"verified", {"/c/A003"}}, {"verified_volumes", {"BBBB0002"}}, {"verified_disks", {{"sdb"}}}}},
         {"/a/A001"}},
        {"lines with disks outweigh older serials only when they prove more",
         {{{"verified", {"/s/A001", "/t/A001"}}, {"verified_volumes", {"AAAA0001", "BBBB0002"}}},
          {{"verified", {"/p1/A002"}}, {"verified_volumes", {"CCCC0003"}}, {"verified_disks", {{"sdb"}}}}},
         {"/s/A001", "/t/A001"}},
    };
    // Each failure is reported with its case's label. In the legacy case, for example, no line
    // names volumes, so the single line with the most paths wins: {/s/A002, /t/A002}.
    for (const auto& c : cases) EXPECT_EQ(provable_copies(ledger_copies(c.entries)), c.want) << c.what;
}

TEST_F(Async, CardInfoOfAnEmptyCardAndOfOnePulled) {
    // A card holding only an empty folder tree counts as empty: no files, `0 B`, and no roll.
    fs::create_directories(card_->dir() + "/DCIM/100");
    auto a = call(host_, "card_info", {{"mount", card_->dir()}});
    ASSERT_TRUE(a.ok) << a.text;
    const json info = a.json();
    EXPECT_EQ(info["files"], 0);
    EXPECT_EQ(info["bytes"], 0);
    EXPECT_EQ(info["size"], "0 B");
    EXPECT_EQ(info["empty"], true);
    EXPECT_EQ(info["roll"], nullptr);

    // Unplugging alone leaves the folder in place; removing it makes the read fail, with the
    // system's own reason in the text.
    const_cast<Mount*>(card_)->unplug();
    fs::remove_all(card_->dir());
    auto pulled = call(host_, "card_info", {{"mount", card_->dir()}});
    EXPECT_FALSE(pulled.ok);
    EXPECT_EQ(pulled.text, "cannot read folder " + card_->dir() + ": No such file or directory");
}

// The window's blocking pool, with everything else recorded.
class PoolHost : public RecordingHost {
public:
    // Sends tasks to the real blocking pool, so the test can see whether stuck queries use it up.
    void run_blocking(std::function<void()> task) override { run_on_blocking_pool(std::move(task)); }
};

std::vector<std::string> listed_mounts(const Answer& a) {
    std::vector<std::string> out;
    // Collects the mounts in list order, from each entry's "mount" field.
    for (const auto& v : a.json()) out.push_back(v["mount"].get<std::string>());
    return out;
}

bool lists(const Answer& a, const std::string& mount) {
    const auto mounts = listed_mounts(a);
    return std::find(mounts.begin(), mounts.end(), mount) != mounts.end();
}

// Listed, and marked as having stopped answering.
bool lists_silent(const Answer& a, const std::string& mount) {
    // Only the first entry with this mount is checked, and its `silent` must be exactly true.
    for (const auto& v : a.json())
        if (v["mount"] == mount) return v["silent"] == true;
    return false;
}

// A card whose reader stops answering (its exFAT daemon stopped, as a hung
// reader behaves) is left out of the list and refused with a sentence, and
// the polls that follow never pile up on it: the healthy drive and card are
// still answered, poll after poll, through the window's own pool.
TEST_F(Async, AFrozenCardNeverFreezesTheListOrThePool) {
    // The parent returns here, and the test body runs in a child process.
    if (!rerun_in_child({})) return;  // the stuck threads stay with the child
    // Sets VEXA_QOR_STALL_SECS to 1 for this test; the timings below depend on that short value.
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    using Clock = std::chrono::steady_clock;
    auto host = std::make_shared<PoolHost>();
    // An exFAT card, whose daemon `Freeze` can stop, next to a healthy ext4 drive.
    const auto& frozen = mount(Mount::exfat(tmp_ / "FROZEN", "FROZEN"));
    make_camera_card(frozen.dir());
    const auto& ssd = mount(Mount::ext4(tmp_ / "SSD1", "SSD1", ""));
    make_camera_card(card_->dir());

    // Before the freeze, both are listed normally.
    auto before = call(host, "volumes");
    ASSERT_TRUE(before.ok) << before.text;
    EXPECT_TRUE(lists(before, frozen.dir())) << before.text;
    EXPECT_TRUE(lists(before, ssd.dir())) << before.text;

    // Stops the frozen card's filesystem daemon until `thaw`, so every read of that card blocks.
    Freeze freeze(fuse_daemon(frozen.dir()));
    auto start = Clock::now();
    auto first = call(host, "volumes");
    ASSERT_TRUE(first.ok) << first.text;
    // The first poll after the freeze must still come back, even though its probe of the card
    // hangs.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(lists(first, ssd.dir())) << first.text;
    // Listed with what is known for up to the stall limit, then still listed
    // but marked: the page tells the operator rather than lose the card.
    EXPECT_TRUE(wait_until([&] { return lists_silent(call(host, "volumes"), frozen.dir()); },
                           std::chrono::seconds(20)));

    const std::string sentence =
        "the card FROZEN (" + frozen.dir() + ") stopped answering. Check the reader and cable.";
    start = Clock::now();
    // The card is refused with the sentence instead of hanging, and within 20 s.
    auto info = call(host, "card_info", {{"mount", frozen.dir()}});
    EXPECT_FALSE(info.ok);
    EXPECT_EQ(info.text, sentence);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    // Each poll is answered, and a stuck volume costs no further wait.
    start = Clock::now();
    // Seventy polls in under 60 s: each must list the healthy drive unmarked and the frozen card
    // as silent, so no poll waits long on the card.
    for (int i = 0; i < 70; ++i) {
        auto poll = call(host, "volumes");
        ASSERT_TRUE(poll.ok) << i;
        ASSERT_TRUE(lists(poll, ssd.dir())) << i << " " << poll.text;
        ASSERT_FALSE(lists_silent(poll, ssd.dir())) << i;
        ASSERT_TRUE(lists_silent(poll, frozen.dir())) << i;
    }
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(60));
    start = Clock::now();
    // Now that the card is stuck, a second request is refused at once, in under 5 s, instead of
    // waiting out its limit again.
    info = call(host, "card_info", {{"mount", frozen.dir()}});
    EXPECT_EQ(info.text, sentence);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));

    // The healthy card still reads and a preflight still runs, which shows the pool still has
    // threads to spare.
    auto healthy = call(host, "card_info", {{"mount", card_->dir()}});
    EXPECT_TRUE(healthy.ok) << healthy.text;
    // All ten `Opts` fields, with the optional ones given as null.
    json opts = {{"source", card_->dir()}, {"dests", {drive_->dir()}}, {"project", "Feature"},
                 {"roll", "A001"},         {"date", nullptr},      {"operator", nullptr},
                 {"hash", nullptr},        {"min_copies", 1},      {"again", nullptr},
                 {"retry", nullptr}};
    auto plan = call(host, "preflight", {{"opts", opts}});
    ASSERT_TRUE(plan.ok);
    EXPECT_EQ(plan.json()["ok"], true) << plan.text;

    // Back again: answering again once its stuck query has returned.
    freeze.thaw();
    EXPECT_TRUE(wait_until([&] {
        const auto poll = call(host, "volumes");
        return lists(poll, frozen.dir()) && !lists_silent(poll, frozen.dir());
    }, std::chrono::seconds(30)));
}

// A drive holding one of the card's copies that stops answering while the
// copies are counted is named as the one that stopped, within its own limit;
// the card answered and is not taken for stuck. Thawed, the copy counts again.
TEST_F(Async, ADriveThatStopsAnsweringWhileCopiesAreCountedIsNamedNotTheCard) {
    // As above, the body runs in a child so its stuck threads end with it.
    if (!rerun_in_child({})) return;  // the stuck threads stay with the child
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    make_camera_card(card_->dir());
    const auto& shuttle = mount(Mount::exfat(tmp_ / "SHUTTLE", "SHUTTLE", 64 << 20));
    // The copy's folder on the drive, named as verified in the ledger line below.
    const std::string copy = shuttle.dir() + "/Feature/2025-03-07/A001";
    fs::create_directories(copy);
    const auto drive = volume_info(shuttle.dir());
    const auto card = volume_info(card_->dir());
    ASSERT_TRUE(drive && drive->uuid && card && card->uuid);
    // A first read, to learn the card's fingerprint for the ledger line.
    auto first = call(host_, "card_info", {{"mount", card_->dir()}});
    ASSERT_TRUE(first.ok) << first.text;
    // One PASS line that verified one copy, on the shuttle's volume serial.
    append({{"card_uuid", *card->uuid}, {"fingerprint", first.json()["fingerprint"]}, {"project", "Feature"},
            {"result", "PASS"}, {"roll", "A001"}, {"end_local", "2025-03-07 10:00:00"}, {"verified", {copy}},
            {"verified_volumes", {*drive->uuid}}});
    // Before the freeze, the copy is provable: one copy.
    auto counted = call(host_, "card_info", {{"mount", card_->dir()}, {"min_copies", 1}});
    ASSERT_TRUE(counted.ok) << counted.text;
    ASSERT_EQ(counted.json()["copies"], 1);

    {
        // The shuttle's daemon is stopped for this block only; leaving the block ends the freeze.
        Freeze frozen(fuse_daemon(shuttle.dir()));
        auto info = call(host_, "card_info", {{"mount", card_->dir()}, {"min_copies", 1}});
        EXPECT_FALSE(info.ok);
        // The error names the copy's path and blames its drive, not the card.
        EXPECT_EQ(info.text, "the drive of " + copy +
                                 " stopped answering while the card's copies were counted. Check the drive and "
                                 "its cable.");
        // The card's own read answered, so the card's key is not stuck.
        EXPECT_FALSE(host_->volume_queries().stuck(card_->dir()));
    }
    // Once the freeze has ended, the copy counts again and the card is safe at a minimum of one.
    auto thawed = call(host_, "card_info", {{"mount", card_->dir()}, {"min_copies", 1}});
    ASSERT_TRUE(thawed.ok) << thawed.text;
    EXPECT_EQ(thawed.json()["copies"], 1);
    EXPECT_EQ(thawed.json()["safe"], true);
}

TEST_F(Async, PreflightPassedRefusedAndAfterThePullOfTheCard) {
    make_camera_card(card_->dir());
    json opts = {{"source", card_->dir()}, {"dests", {drive_->dir()}}, {"project", "Feature"},
                 {"roll", "A001"},         {"date", nullptr},          {"operator", nullptr},
                 {"hash", nullptr},        {"min_copies", 1},          {"again", nullptr},
                 {"retry", nullptr}};
    // A passing preflight only plans: nothing is written and no step reaches the host.
    auto a = call(host_, "preflight", {{"opts", opts}});
    ASSERT_TRUE(a.ok) << a.text;
    json r = a.json();
    EXPECT_EQ(r["ok"], true) << r;
    // With `date` null, the plan takes today's date.
    EXPECT_EQ(r["date"], today_date());
    EXPECT_EQ(r["retry_clears"], json::array());
    EXPECT_GT(r["files"].get<int>(), 0);
    EXPECT_GT(r["lines"].size(), 0u);
    // Each log line is a pair of two values.
    for (const auto& l : r["lines"]) EXPECT_EQ(l.size(), 2u);
    EXPECT_EQ(a.text.rfind("{\"bytes\":", 0), 0u);
    EXPECT_TRUE(host_->steps().empty());  // no event, no flag
    EXPECT_FALSE(fs::exists(drive_->dir() + "/Feature"));

    // An unfinished attempt with --retry: listed to be cleared, as a display path.
    opts["date"] = "2025-03-07";
    // Builds an earlier, unfinished attempt: the roll's folder with one partial clip in it.
    fs::create_directories(drive_->dir() + "/Feature/2025-03-07/A001/A001R1AB");
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    // The partial holds the clip's first byte and is named after the clip with `.varezed-partial`
    // added.
    write_file(drive_->dir() + "/Feature/2025-03-07/A001/" + clip + ".varezed-partial",
               read_file(card_->dir() + "/" + clip).substr(0, 1));  // the start of the clip
    // Without `retry` the preflight refuses, and the error contains the phrase "unfinished
    // attempt".
    r = call(host_, "preflight", {{"opts", opts}}).json();
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("unfinished attempt"), std::string::npos) << r;
    // With `retry`, the attempt's folder is listed to be cleared, the given date is kept, and
    // `retry_frees` is 1, the one byte the partial holds.
    opts["retry"] = true;
    r = call(host_, "preflight", {{"opts", opts}}).json();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["date"], "2025-03-07");
    EXPECT_EQ(r["retry_clears"], json({drive_->dir() + "/Feature/2025-03-07/A001"}));
    EXPECT_EQ(r["retry_frees"], json({1}));  // what the drive row may count as free

    // A slash in the roll is refused, and `lines` is still sent along with the error.
    opts["roll"] = "bad/roll";
    r = call(host_, "preflight", {{"opts", opts}}).json();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r.contains("lines"));
    EXPECT_EQ(r["error"].get<std::string>().rfind("bad roll name", 0), 0u) << r;  // the page's words

    opts["roll"] = "A002";
    // After the card is unplugged, the preflight fails with some non-empty error text.
    const_cast<Mount*>(card_)->unplug();
    r = call(host_, "preflight", {{"opts", opts}}).json();
    EXPECT_EQ(r["ok"], false) << r;
    EXPECT_FALSE(r["error"].get<std::string>().empty());
}

TEST(EjectText, ErrorTextRules) {
    const std::string fallback = "the system would not eject it. Close anything using the card and try again.";
    EXPECT_EQ(eject_error_text(""), fallback);
    EXPECT_EQ(eject_error_text(" \n\t"), fallback);
    // Outer whitespace is trimmed and each line feed becomes a space, while the carriage return is
    // kept: "  busy\r\nreally\n" gives "busy\r really".
    EXPECT_EQ(eject_error_text("  busy\r\nreally\n"), "busy\r really");
    // An invalid byte is replaced by U+FFFD.
    EXPECT_EQ(eject_error_text("bad \xff byte"), "bad \xEF\xBF\xBD byte");
    const std::string long_text = std::string(200, 'a') + std::string(300, 'b');
    // After trimming, the text is cut to 300 characters: 200 a followed by 100 b.
    EXPECT_EQ(eject_error_text("  " + long_text), std::string(200, 'a') + std::string(100, 'b'));
    const std::string wide(400, 'x');
    std::string accents;
    for (int i = 0; i < 400; ++i) accents += "\u00e9";
    // Four hundred two-byte é are cut to 300 characters, which is 600 bytes.
    EXPECT_EQ(eject_error_text(accents), accents.substr(0, 600));  // characters, not bytes
    // Trailing slashes are removed, but the root stays "/" and empty text stays empty.
    EXPECT_EQ(trim_mount_text("/media/CARD//"), "/media/CARD");
    EXPECT_EQ(trim_mount_text("/"), "/");
    EXPECT_EQ(trim_mount_text("///"), "/");
    EXPECT_EQ(trim_mount_text(""), "");
}

// A stand-in udisksctl that records its unmount and power-off arguments and
// answers as told; its `status` says whether udisks answers.
class Eject : public VolumeTest {
protected:
    // Writes a udisksctl script. For `status` it runs `status_script`, which with the scripts used
    // here exits before anything is recorded. For any other command it appends its arguments as
    // one line to `calls`, then runs the unmount or power-off script.
    void stand_in(const std::string& unmount_script, const std::string& power_off_script,
                  const std::string& status_script = "exit 0") {
        fs::create_directories(tmp_ / "bin");
        write_file(tmp_ / "bin/udisksctl",
                   "#!/bin/sh\ncase \"$1\" in status) " + status_script + ";; esac\n"
                   "printf '%s\\n' \"$*\" >> '" + (tmp_ / "calls") + "'\n"
                   "case \"$1\" in unmount) " + unmount_script + ";; power-off) " + power_off_script + ";; esac\n");
        ::chmod((tmp_ / "bin/udisksctl").c_str(), 0755);
    }
    // Empty when the script was never called for unmount or power-off.
    std::string calls() { return fs::exists(tmp_ / "calls") ? read_file(tmp_ / "calls") : ""; }

    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
    // No system bus: the machine's own udisks, if any, never takes part.
    ScopedEnv system_bus_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp_ / "no-bus")};
};

// Looks in the process's mountinfo for the path with a space on each side, since the mount point
// is a field of its own there.
bool mounted_at(const std::string& dir) {
    const std::string info = read_file("/proc/self/mountinfo");
    return info.find(" " + dir + " ") != std::string::npos;
}

// Without udisks to ask, umount does the job: no udisksctl at all, or a
// udisksctl with no udisks service behind it (a container, a minimal
// desktop), which is never called then.
TEST_F(Eject, UmountWithoutUdisks) {
    struct Case {
        std::string name;
        bool stand_in;
    };
    // Without a stand-in, a udisksctl the machine may have finds no bus.
    const std::vector<Case> cases = {
        {"no udisksctl, or the machine's own with no bus", false},
        {"a udisksctl that cannot reach its service", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no script and no recorded calls.
        fs::remove_all(tmp_ / "bin");
        fs::remove(tmp_ / "calls");
        if (c.stand_in)
            stand_in("exit 1", "exit 1",
                     "echo 'Error connecting to the udisks daemon: Could not connect' >&2; exit 1");
        // The temporary bin comes first on PATH, so its script, when present, is the udisksctl
        // that gets found.
        ScopedEnv path("PATH", (tmp_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
        // A separate folder for each case, numbered by the case's index.
        const std::string dir = tmp_ / ("CARD-" + std::to_string(&c - cases.data()));
        mount(Mount::exfat(dir, "CARD"));
        ASSERT_TRUE(mounted_at(dir));
        // Trailing slashes on the mount are accepted, and a successful eject answers "null".
        auto a = call(host_, "eject", {{"mount", dir + "//"}});
        EXPECT_TRUE(a.ok) << a.text;
        EXPECT_EQ(a.text, "null");
        EXPECT_FALSE(mounted_at(dir));
        // Nothing is recorded: an unreachable udisks is asked only `status`, which the script
        // never records.
        EXPECT_EQ(calls(), "");
        // Nothing mounted there any more: nothing is run.
        auto again = call(host_, "eject", {{"mount", dir}});
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.text, dir + " is not a drive that can be ejected.");
    }
    // Neither case sent a step to the host.
    EXPECT_TRUE(host_->steps().empty());
}

TEST_F(Eject, UdisksUnmountsThenPowersOffTheDevice) {
    const std::string dir = tmp_ / "CARD";
    mount(Mount::exfat(dir, "CARD"));
    // The exFAT image sits on a loop device, the block device that udisks is asked about.
    const auto device = mount_device(dir);
    ASSERT_TRUE(device) << "no block device behind the exFAT card";
    EXPECT_EQ(device->rfind("/dev/loop", 0), 0u);

    struct Case {
        std::string unmount, power_off;
        bool ok;
        std::string error;
        int calls;
    };
    // The unmount's exit status decides success, and a failed power-off is ignored. A failed
    // unmount reports its trimmed standard error, or the fixed sentence when there is none, and
    // power-off is then not tried.
    const std::vector<Case> cases = {
        {"echo 'noise' >&2; exit 0", "exit 0", true, "", 2},
        {"exit 0", "echo 'Error powering off' >&2; exit 1", true, "", 2},
        {"printf '\\n  Error unmounting: target is busy\\n\\n' >&2; exit 1", "exit 0", false,
         "Error unmounting: target is busy", 1},
        // Standard output is never the error: the fixed sentence is.
        {"echo 'only on stdout'; exit 1", "exit 0", false,
         "the system would not eject it. Close anything using the card and try again.", 1},
        {"exit 3", "exit 0", false, "the system would not eject it. Close anything using the card and try again.", 1},
    };
    for (const auto& c : cases) {
        fs::remove(tmp_ / "calls");
        // Rewrites the script for this case; `status` keeps the default `exit 0`, so udisks counts
        // as present.
        stand_in(c.unmount, c.power_off);
        ScopedEnv path("PATH", (tmp_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin");
        auto a = call(host_, "eject", {{"mount", dir}});
        EXPECT_EQ(a.ok, c.ok) << a.text;
        if (!c.ok) {
            EXPECT_EQ(a.text, c.error);
        }
        // Both calls name the block device, never the mount path, and ask for no user interaction.
        std::string expected = "unmount --block-device " + *device + " --no-user-interaction\n";
        if (c.calls == 2) expected += "power-off --block-device " + *device + " --no-user-interaction\n";
        EXPECT_EQ(calls(), expected);
    }
    EXPECT_TRUE(mounted_at(dir));  // the stand-in never unmounted anything
}

}  // namespace
