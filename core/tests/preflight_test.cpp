/*
 * Tests the offload preflight, which turns an OffloadConfig into a PreflightPlan or a refusal
 * sentence, against real volumes: an exFAT card and two ext4 drives for each fixture test, plus
 * tmpfs, overlay, loop, btrfs and FUSE mounts where a case needs them. The Preflight fixture
 * redirects HOME and VEXA_QOR_LOGS into a temporary root, builds the volumes and offers a baseline
 * config that each case edits. expect_refused and expect_plan run preflight_checks with a LogSink
 * and hold every case to the same checks: an exact sentence or a plan, no change to any file size
 * on card or drives for a refusal, and no sink call other than log. Helpers the preflight relies
 * on (name checks, clash finding, ledger matching, space arithmetic, folder byte counts) are also
 * tested directly on built inputs.
 */
#include "preflight.h"

#include <sys/statvfs.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "card_fixture.h"
#include "fsio.h"
#include "offload_fixtures.h"
#include "testkit.h"
#include "util.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::Mount;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One log call as the sink saw it; the defaulted equality lets whole log sequences be compared
// with EXPECT_EQ and with matchers such as ElementsAre and Contains.
struct Line {
    LogStyle style;
    std::string text;
    bool operator==(const Line&) const = default;
};

// Found by gtest through argument lookup in this namespace, so a failing comparison prints the
// style's name and the quoted text instead of raw bytes.
void PrintTo(const Line& line, std::ostream* os) {
    *os << log_style_name(line.style) << " \"" << line.text << "\"";
}

// Keeps the log lines; the preflight must use nothing else of the sink.
class LogSink : public Ui {
public:
    // Every log call in arrival order; tests compare it whole, compare its tail, or search it for
    // one line.
    std::vector<Line> lines;
    // Counts calls to progress, event and confirm; both helpers expect it to stay zero, which
    // holds the preflight to logging only.
    int other_calls = 0;

    // Copies style and text, so a sink copied out of a helper keeps its lines after the helper's
    // own sink is gone.
    void log(LogStyle style, const std::string& text) override { lines.push_back({style, text}); }
    void progress(const ProgressUpdate&) override { ++other_calls; }
    void event(const OffloadEvent&) override { ++other_calls; }
    // Answers yes so a preflight that did ask would carry on, while the count still records the
    // call and fails the check.
    bool confirm(const std::string&) override {
        ++other_calls;
        return true;
    }
};

// Every path under dir with its size (folders as -1), to show that nothing changed.
std::map<std::string, std::int64_t> snapshot(const std::string& dir) {
    std::map<std::string, std::int64_t> out;
    // The iterator does not follow directory links by default, and lstat reads a link's own size,
    // so links are recorded as themselves rather than their targets.
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        // Zero-initialised, so an entry whose lstat fails is recorded as a file of size 0.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // Only kinds and sizes are compared, so a change that keeps every size equal would pass
        // the comparison.
        out[e.path().string()] = S_ISDIR(st.st_mode) ? -1 : static_cast<std::int64_t>(st.st_size);
    }
    return out;
}

// Gives a file any size while taking almost no room: created empty, then extended by resize_file,
// so a small tmpfs card can report clips far larger than its capacity.
void make_sparse(const std::string& path, std::int64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, "");
    // The size must not be negative; the cast would turn a negative value into a huge unsigned
    // size.
    fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

// Empties dir but keeps dir itself, so a mount point survives between cases.
void clear_folder(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// The roll folder a destination gets under the baseline config: project, then date, then roll; for
// example /m/ssd1 gives /m/ssd1/Feature/2024-05-06/A001.
std::string roll_of(const std::string& dest) { return dest + "/Feature/2024-05-06/A001"; }

// Temporary records folder and home, a camera card on exFAT and two labelled
// ext4 drives, all in a private mount namespace.
class Preflight : public ::testing::Test {
protected:
    // layout_ keeps the files, folders, skipped entries and empty files make_camera_card reported,
    // which HappyPathPlanAndLog compares the plan against.
    void SetUp() override {
        VQ_REQUIRE_MOUNTS();
        fs::create_directories(root_ / "home");
        home_.emplace("HOME", root_ / "home");
        logs_.emplace("VEXA_QOR_LOGS", root_ / "logs");
        card_.emplace(Mount::exfat(root_ / "card", "CARD"));
        layout_ = test::make_camera_card(card_->dir());
        // Two separate ext4 volumes of 128 << 20 = 134,217,728 bytes (128 MiB) with different
        // labels, so the happy path has two drives that are truly apart.
        ssd1_.emplace(Mount::ext4(root_ / "ssd1", "SSD1", "", 128ull << 20));
        ssd2_.emplace(Mount::ext4(root_ / "ssd2", "SSD2", "", 128ull << 20));
    }

    // The baseline every case edits: the card as source, both drives as destinations, and a fixed
    // project, roll and date so roll folder paths can be predicted; other fields keep
    // default_config's values.
    OffloadConfig config() const {
        OffloadConfig c = default_config();
        c.source = card_->dir();
        c.dests = {ssd1_->dir(), ssd2_->dir()};
        c.roll = "A001";
        c.project = "Feature";
        c.date = "2024-05-06";
        return c;
    }

    std::string ssd1() const { return ssd1_->dir(); }
    std::string ssd2() const { return ssd2_->dir(); }
    std::string card() const { return card_->dir(); }

    // merge keeps the first value on a duplicate key, but full paths under three separate mount
    // points never repeat, so every entry survives.
    std::map<std::string, std::int64_t> disks() const {
        auto all = snapshot(card());
        all.merge(snapshot(ssd1()));
        all.merge(snapshot(ssd2()));
        return all;
    }

    // Runs the preflight and checks what every refusal promises: the
    // sentence, nothing changed on disk, and no line logged after the
    // banner lines that precede the failing step.
    void expect_refused(const OffloadConfig& c, const std::string& sentence, LogSink* sink_out = nullptr) {
        // Taken before the run, so any file, folder or size change the refusing preflight made
        // shows in the comparison at the end.
        const auto before = disks();
        LogSink sink;
        // preflight_checks returns an expected: the plan, or the sentence shown to the user.
        auto plan = preflight_checks(c, sink);
        ASSERT_FALSE(plan.has_value()) << "expected: " << sentence;
        EXPECT_EQ(plan.error(), sentence);
        EXPECT_EQ(disks(), before);
        EXPECT_EQ(sink.other_calls, 0);
        // A refusal may leave banner lines, but never a destination line of the '  copy N:' form
        // that the happy path logs last.
        for (const Line& l : sink.lines) EXPECT_EQ(l.text.find("  copy "), std::string::npos) << l.text;
        // Copied out only when asked, so a caller can inspect the exact lines a refusal left.
        if (sink_out) *sink_out = sink;
    }

    // Returns the plan, or an empty PreflightPlan after a failed expectation, so the caller's
    // later checks fail on values instead of dereferencing a missing plan.
    PreflightPlan expect_plan(const OffloadConfig& c, LogSink* sink_out = nullptr) {
        LogSink sink;
        auto plan = preflight_checks(c, sink);
        EXPECT_TRUE(plan.has_value()) << plan.error();
        EXPECT_EQ(sink.other_calls, 0);
        if (sink_out) *sink_out = sink;
        return plan ? std::move(*plan) : PreflightPlan{};
    }

    // Members are destroyed in reverse order: layout_, then the drives and card are released, then
    // the environment, and the temporary root goes last, after everything made under it.
    TempDir root_;
    std::optional<ScopedEnv> home_, logs_;
    std::optional<Mount> card_, ssd1_, ssd2_;
    test::CameraCard layout_;
};

// A roll folder is judged against the card's paths held end to end: a name
// is the card's only when it is one path exactly, never a run of bytes
// across two, a prefix of one, or one path's folder.
TEST(CardFileSizes, FindsExactPathsOnly) {
    // Given unsorted, with 'a' a prefix of 'ab' and 'a/b', and 'b/c.mov' a prefix of 'b/c.mov.x',
    // so only a whole-path lookup gives every expected answer.
    const std::vector<CardFile> files = {
        {"b/c.mov", 30, 0, 0}, {"a", 1, 0, 0}, {"ab", 2, 0, 0}, {"a/b", 3, 0, 0}, {"b/c.mov.x", 40, 0, 0}};
    // 'aab' is 'a' followed by 'ab', a run across two stored paths; 'b' is only the folder of
    // 'b/c.mov', 'b/c' a prefix of it, and the empty string matches nothing.
    const CardFileSizes sizes(files);
    const struct {
        const char* path;
        std::optional<std::int64_t> size;
    } cases[] = {
        {"a", 1},       {"ab", 2},        {"a/b", 3},      {"b/c.mov", 30}, {"b/c.mov.x", 40}, {"aab", std::nullopt},
        {"b", std::nullopt}, {"b/c", std::nullopt}, {"", std::nullopt},  {"c.mov", std::nullopt},
        {"b/c.mov.x.y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sizes.find(c.path), c.size) << c.path;
    // One entry per file given, with no path merged or dropped.
    ASSERT_EQ(sizes.size(), files.size());
    std::vector<std::string> listed;
    for (std::size_t i = 0; i < sizes.size(); ++i) listed.emplace_back(sizes.path(i));
    // path(i) yields the stored paths in byte order whatever order the files came in: 'a/b' sorts
    // before 'ab' because '/' is below 'b'.
    EXPECT_EQ(listed, (std::vector<std::string>{"a", "a/b", "ab", "b/c.mov", "b/c.mov.x"}));
    // A default-constructed table holds nothing and finds nothing.
    EXPECT_EQ(CardFileSizes().find("a"), std::nullopt);
}

TEST(PreflightConfig, Defaults) {
    // default_config takes the operator name from USER, and operator_name() must read the same
    // value.
    ScopedEnv user("USER", "dana");
    OffloadConfig c = default_config();
    EXPECT_EQ(c.operator_name, "dana");
    EXPECT_EQ(c.operator_name, operator_name());
    EXPECT_TRUE(c.source.empty() && c.dests.empty() && c.roll.empty() && c.project.empty());
    EXPECT_FALSE(c.date.has_value());
    EXPECT_EQ(c.min_copies, 2u);
    // The five flags that loosen or repeat an offload all start off; check_clips is on and xxh64
    // is the hash by default.
    EXPECT_FALSE(c.yes || c.again || c.retry || c.allow_same_drive || c.allow_internal_disk);
    EXPECT_TRUE(c.check_clips);
    EXPECT_EQ(c.hash, HashAlgo::xxh64);
}

TEST_F(Preflight, HappyPathPlanAndLog) {
    const auto before = disks();
    LogSink sink;
    PreflightPlan plan = expect_plan(config(), &sink);
    EXPECT_EQ(disks(), before);  // no roll folder is made here

    // A second, separate reading of the card with the same path form the plan uses, to check the
    // plan's files, totals and fingerprints.
    auto scan = scan_card(long_path(card()), false);
    ASSERT_TRUE(scan.has_value());
    std::int64_t total = 0;
    std::vector<std::string> files;
    for (const auto& f : scan->files) {
        total += f.size;
        files.push_back(f.path);
    }
    EXPECT_EQ(plan.source, long_path(card()));
    EXPECT_EQ(files, layout_.files);
    std::vector<std::string> planned;
    for (const auto& f : plan.scan.files) planned.push_back(f.path);
    EXPECT_EQ(planned, layout_.files);
    EXPECT_EQ(plan.scan.dirs, layout_.dirs);
    EXPECT_EQ(plan.scan.skipped, layout_.skipped);
    // Both fingerprints must come from the card's own scan; the ledger tests below match earlier
    // offloads by either one.
    EXPECT_EQ(plan.fingerprint, card_fingerprint(*scan));
    EXPECT_EQ(plan.legacy_fingerprint, legacy_card_fingerprint(*scan));
    EXPECT_EQ(plan.date, "2024-05-06");
    EXPECT_EQ(plan.empty_files, layout_.empty_files);
    EXPECT_THAT(plan.retry_clears, IsEmpty());
    EXPECT_EQ(plan.total_bytes, total);
    EXPECT_EQ(plan.card_serial, *volume_serial(card()));
    EXPECT_EQ(plan.card.fs, "exFAT");
    // rfind with position 0 only tries a match at the start, so this is a starts-with test on the
    // label followed by ' ('.
    EXPECT_EQ(plan.card.name.rfind("CARD (", 0), 0u) << plan.card.name;

    ASSERT_EQ(plan.dests.size(), 2u);
    // Index i of both arrays belongs to plan.dests[i], so the plan must keep the destinations in
    // the order they were given.
    const std::string labels[] = {"SSD1 (", "SSD2 ("};
    const std::string mounts[] = {ssd1(), ssd2()};
    for (std::size_t i = 0; i < 2; ++i) {
        const DestState& d = *plan.dests[i];
        EXPECT_EQ(d.index, i);
        EXPECT_EQ(d.path, roll_of(mounts[i]));
        EXPECT_EQ(d.volume.name.rfind(labels[i], 0), 0u) << d.volume.name;
        EXPECT_EQ(d.serial, *volume_serial(mounts[i]));
        EXPECT_EQ(d.volume.serial, d.serial);
        EXPECT_TRUE(dest_is_ok(d));
    }
    // Two separate ext4 volumes must report different serials.
    EXPECT_NE(plan.dests[0]->serial, plan.dests[1]->serial);

    // The whole log of a passing run, in order: version banner, the card's reading line, its file
    // count with size and card id, the skipped system entries, the one empty file the camera card
    // holds, then a line per destination.
    std::vector<Line> expected = {
        {LogStyle::dim, "\nvexa-qor 2.1.1"},
        {LogStyle::plain, "Reading " + plan.card.name + " (" + volume_summary(plan.card) + ") ..."},
        {LogStyle::plain, "  " + std::to_string(layout_.files.size()) + " files in " +
                              std::to_string(layout_.dirs.size()) + " folders, " + format_size(total) +
                              ", card id " + plan.fingerprint},
        {LogStyle::dim, "  leaving out " + std::to_string(layout_.skipped.size()) +
                            " system entries (.Spotlight-V100, .fseventsd, ._ files ...)"},
        {LogStyle::warn, "  1 empty (0 byte) file(s) on the card, copied as they are: " + layout_.empty_files[0]},
    };
    // Built after the plan because each line reads the plan's own values: the number is index + 1
    // and the free room is the volume's figure at planning time.
    for (const auto& d : plan.dests)
        expected.push_back({LogStyle::plain, "  copy " + std::to_string(d->index + 1) + ": " + d->path + "  (" +
                                                 volume_summary(d->volume) + ", " +
                                                 format_size(static_cast<std::int64_t>(d->volume.free)) + " free)"});
    // Whole-vector equality: any extra, missing or reordered line fails, including a warning the
    // happy path must not give.
    EXPECT_EQ(sink.lines, expected);
}

TEST_F(Preflight, DateDefaultsToTodayAndOneDriveWarnsLast) {
    OffloadConfig c = config();
    c.date.reset();
    // A trailing slash on the drive is accepted, and the roll folder path comes out without a
    // doubled slash.
    c.dests = {ssd1() + "/"};
    LogSink sink;
    PreflightPlan plan = expect_plan(c, &sink);
    // With no date set, the roll folder's date part is today's.
    EXPECT_EQ(plan.date, today_date());
    ASSERT_EQ(plan.dests.size(), 1u);
    EXPECT_EQ(plan.dests[0]->path, ssd1() + "/Feature/" + today_date() + "/A001");
    ASSERT_FALSE(sink.lines.empty());
    // With fewer destinations than min_copies, which defaults to 2, the last logged line is this
    // warning.
    EXPECT_EQ(sink.lines.back(),
              (Line{LogStyle::warn, "Only 1 destination(s). A card is not safe to format until it has 2 verified copies."}));

    // With min_copies lowered to one drive, the warning goes and the last line is a plain one.
    c.min_copies = 1;
    expect_plan(c, &sink);
    EXPECT_EQ(sink.lines.back().style, LogStyle::plain);
}

// The configuration's problems, each with a later problem present too, so
// the first one in step order is the one reported.
TEST_F(Preflight, ConfigurationRefusalsInStepOrder) {
    // Never created, so it stands for a drive that is not there.
    const std::string missing = root_ / "no-drive";
    fs::create_directories(root_ / "home/Footage");
    // Two ext4 partitions of one disk image: separate volumes on the same disk, which the
    // same-drive check must see through.
    const auto parts = Mount::ext4_partitions(root_ / "disk", {"PART1", "PART2"}, 96ull << 20);
    const std::string part1 = parts[0].dir(), part2 = parts[1].dir();
    struct Case {
        const char* name;
        std::function<void(OffloadConfig&)> change;
        std::string sentence;
    };
    // Each case adds a second fault a later step would report, so the expected sentence pins which
    // step runs first; for example a missing card with an empty drive list must name the card, not
    // the drives.
    const std::vector<Case> cases = {
        {"missing card before empty drive list", [&](OffloadConfig& c) { c.source = "~/no-card"; c.dests.clear(); },
         "source ~/no-card not found. Is the card mounted?"},
        {"card is a file", [&](OffloadConfig& c) { c.source = card() + "/EMPTY.BIN"; },
         "source " + card() + "/EMPTY.BIN not found. Is the card mounted?"},
        {"no drive before bad names", [&](OffloadConfig& c) { c.dests.clear(); c.roll = "A/1"; },
         "need at least one --dest drive"},
        {"empty roll", [&](OffloadConfig& c) { c.roll = ""; c.project = "."; }, "--roll is empty"},
        {"bad project", [&](OffloadConfig& c) { c.project = "Big:Film"; c.date = ""; },
         "bad --project name \"Big:Film\": no slashes, colons, leading dots or < > \" | ? *"},
        {"bad date", [&](OffloadConfig& c) { c.date = "2024/05/06"; c.dests = {missing}; },
         "bad --date name \"2024/05/06\": no slashes, colons, leading dots or < > \" | ? *"},
        {"missing drive", [&](OffloadConfig& c) { c.dests = {ssd1(), missing, card()}; },
         "destination " + missing + " does not exist. Is the drive mounted?"},
        {"drive is a file", [&](OffloadConfig& c) { c.dests = {card() + "/EMPTY.BIN"}; },
         "destination " + card() + "/EMPTY.BIN does not exist. Is the drive mounted?"},
        {"system disk", [&](OffloadConfig& c) { c.dests = {"~/Footage", card()}; },
         "~/Footage is on this computer's own disk, not an external drive. If a drive should be mounted there, it isn't."},
        {"on the card", [&](OffloadConfig& c) { c.dests = {ssd1(), card() + "/AUDIO"}; },
         "destination " + card() + "/AUDIO is on the card itself."},
        {"same folder twice", [&](OffloadConfig& c) { c.dests = {ssd1(), ssd2(), ssd1() + "/"}; },
         "two destinations on the same drive (" + ssd1() + "/). That is not a backup. Use separate drives."},
        {"two folders on one drive", [&](OffloadConfig& c) { c.dests = {ssd2() + "/lost+found", ssd2()}; },
         "two destinations on the same drive (" + ssd2() + "). That is not a backup. Use separate drives."},
        {"same folder twice, one drive allowed",
         [&](OffloadConfig& c) {
             c.dests = {ssd1(), ssd1() + "/"};
             c.allow_same_drive = true;
         },
         "destination " + ssd1() + "/ is the same folder as destination " + ssd1() +
             ". Its two copies would be one. Give each copy its own drive."},
        {"two partitions of one disk", [&](OffloadConfig& c) { c.dests = {part1, ssd1(), part2}; },
         "two destinations on the same drive (" + part2 + "). That is not a backup. Use separate drives."},
    };
    // Each case starts from a fresh config(), so no change leaks into the next one.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        OffloadConfig c = config();
        k.change(c);
        LogSink sink;
        expect_refused(c, k.sentence, &sink);
        EXPECT_THAT(sink.lines, IsEmpty());  // these steps log nothing
    }

    // The ledger must outlive the card: a records folder that resolves to the
    // card (a home folder on it, or the records set there) is refused.
    for (const bool by_home : {false, true}) {
        SCOPED_TRACE(by_home ? "home on the card" : "records on the card");
        // VEXA_QOR_LOGS gets no value when by_home is true, so the records folder follows HOME;
        // otherwise it is pointed straight at a folder on the card.
        ScopedEnv logs("VEXA_QOR_LOGS", by_home ? std::nullopt : std::optional<std::string>(card() + "/records"));
        ScopedEnv home("HOME", by_home ? card() : root_ / "home");
        // The sentence names the folder as resolved: the home folder plus vexa-qor-logs, or the
        // set folder itself.
        const std::string records = by_home ? card() + "/vexa-qor-logs" : card() + "/records";
        expect_refused(config(), "the records folder " + records +
                                     " is on the card itself, and would go when the card is formatted. Set HOME "
                                     "to a folder on this computer.");
    }

    // The allow flags lift exactly their own refusal.
    OffloadConfig c = config();
    // lost+found lies on the same ext4 volume as ssd2, so these are two folders on one drive,
    // which allow_same_drive lets through.
    c.dests = {ssd2() + "/lost+found", ssd2()};
    c.allow_same_drive = true;
    EXPECT_EQ(expect_plan(c).dests.size(), 2u);
    // Two partitions of one disk pass too, with allow_same_drive still set from above.
    c.dests = {part1, part2};
    EXPECT_EQ(expect_plan(c).dests.size(), 2u);
}

// Where a copy really lies: a destination is refused by the whole disks
// under it, found through partitions and the image files behind loop
// devices, compared with the card's, the earlier destinations' and this
// computer's own; a view served from user space shows no disk at all.
TEST_F(Preflight, ADestinationCountsByTheDisksUnderIt) {
    std::deque<Mount> mounts;  // each may be made on an earlier one: they go last first
    // Pops from the back so the last mount made is undone first; called after each case and once
    // at the end.
    auto cleanup = [&] { while (!mounts.empty()) mounts.pop_back(); };
    fs::create_directories(ssd1() + "/images");
    fs::create_directories(ssd1() + "/shared");
    const std::string images = ssd1() + "/images";
    // Makes a 16 MiB ext4 image stored in folder, mounts it under the temporary root and returns
    // its mount point; it stays in mounts until cleanup.
    auto ext4_in = [&](const std::string& name, const std::string& folder) {
        return mounts.emplace_back(Mount::ext4(root_ / name, name, "", 16ull << 20, folder)).dir();
    };
    // The first partition gets a camera card's layout so it can serve as a source in the
    // card's-disk cases.
    const auto parts = Mount::ext4_partitions(root_ / "disk", {"PART1", "PART2"}, 64ull << 20);
    test::make_camera_card(parts[0].dir());
    // Whether a FUSE view can be made here; the view cases are passed over without one.
    const bool views = Mount::fuse_view_available();
    const auto same = [](const std::string& d) {
        return "two destinations on the same drive (" + d + "). That is not a backup. Use separate drives.";
    };
    const auto on_card = [](const std::string& d) { return "destination " + d + " is on the card itself."; };
    const auto own_disk = [](const std::string& d) {
        return d + " is on this computer's own disk, not an external drive. If a drive should be mounted there, it isn't.";
    };
    const auto view = [](const std::string& d) {
        return "destination " + d + " is served by a program (vq_view), not by a drive of this computer, so nothing "
               "shows on which drive its copy would lie. Use the drive itself.";
    };
    struct Case {
        const char* name;
        std::function<std::string(OffloadConfig&)> change;  // gives the refusal
        bool needs_view = false;
        bool needs_system_disk = false;
        bool needs_btrfs = false;
    };
    // The btrfs case stores one of its images in this folder.
    fs::create_directories(ssd2() + "/images");
    // Each change makes its mounts while it runs and returns the expected sentence; the three
    // flags mark cases that are passed over where their facility is missing.
    const std::vector<Case> cases = {
        {"an image stored on drive 1, mounted as drive 2",
         [&](OffloadConfig& c) {
             c.dests = {ssd1(), ext4_in("IMG", images)};
             return same(c.dests[1]);
         }},
        {"two images stored on drive 1, mounted as two drives",
         [&](OffloadConfig& c) {
             c.dests = {ext4_in("IMGA", images), ssd2(), ext4_in("IMGB", images)};
             return same(c.dests[2]);
         }},
        {"an image stored on an image stored on drive 1",
         [&](OffloadConfig& c) {
             // A 40 MiB image stored on drive 1 holds DEEP's image, so DEEP lies two images above
             // drive 1.
             const std::string outer = mounts.emplace_back(Mount::ext4(root_ / "OUTER", "OUTER", "", 40ull << 20, images)).dir();
             c.dests = {ssd1(), ext4_in("DEEP", outer)};
             return same(c.dests[1]);
         }},
        {"an image stored on the card",
         [&](OffloadConfig& c) {
             // The image's file lies on the exFAT card, so the destination's disk is the card's.
             c.dests = {ssd1(), ext4_in("ONCARD", card())};
             return on_card(c.dests[1]);
         }},
        {"another partition of the card's disk",
         [&](OffloadConfig& c) {
             // The card is now partition 1 of the shared disk image, so partition 2 shares its
             // disk.
             c.source = parts[0].dir();
             c.dests = {ssd1(), parts[1].dir()};
             return on_card(parts[1].dir());
         }},
        {"an image stored on another partition of the card's disk",
         [&](OffloadConfig& c) {
             c.source = parts[0].dir();
             c.dests = {ssd1(), ext4_in("ONPART", parts[1].dir())};
             return on_card(c.dests[1]);
         }},
        {"an image stored on this computer's own disk",
         [&](OffloadConfig& c) {
             // Stored under the temporary root, which lies on this computer's disk; passed over
             // where no disk is found under the system volume.
             c.dests = {ssd1(), ext4_in("LOCAL", root_.path())};
             return own_disk(c.dests[1]);
         },
         false, true},
        {"two images stored on this computer's own disk, own disk allowed",
         [&](OffloadConfig& c) {
             // With the own-disk refusal lifted, two images on the same system disk still meet the
             // same-drive refusal: each flag lifts only its own.
             c.allow_internal_disk = true;
             c.dests = {ext4_in("LOCALA", root_.path()), ext4_in("LOCALB", root_.path())};
             return same(c.dests[1]);
         },
         false, true},
        {"two images on one RAM disk, mounted as two drives",
         [&](OffloadConfig& c) {
             // The two images lie on one tmpfs, which has no disk below it, and must still count
             // as one drive.
             const std::string ram = mounts.emplace_back(Mount::tmpfs(root_ / "ram", 64ull << 20)).dir();
             c.dests = {ext4_in("RAMA", ram), ssd2(), ext4_in("RAMB", ram)};
             return same(c.dests[2]);
         }},
        {"an overlay writing onto drive 1, with drive 1",
         [&](OffloadConfig& c) {
             fs::create_directories(root_ / "lower");
             // The overlay's upper folder, where its writes go, is on drive 1, so the overlay and
             // drive 1 are one drive.
             c.dests = {ssd1(), mounts.emplace_back(Mount::overlay(root_ / "overlay", root_ / "lower", ssd1() + "/upper")).dir()};
             return same(c.dests[1]);
         }},
        {"an overlay writing onto the card",
         [&](OffloadConfig& c) {
             fs::create_directories(root_ / "lower");
             c.source = parts[1].dir();
             // The source moves to partition 2, and the overlay's upper folder lies on it.
             c.dests = {ssd1(), mounts.emplace_back(Mount::overlay(root_ / "overlay", root_ / "lower", parts[1].dir() + "/upper")).dir()};
             return on_card(c.dests[1]);
         }},
        {"an overlay writing onto this computer's own disk",
         [&](OffloadConfig& c) {
             fs::create_directories(root_ / "lower");
             c.dests = {ssd1(), mounts.emplace_back(Mount::overlay(root_ / "overlay", root_ / "lower", root_ / "upper")).dir()};
             return own_disk(c.dests[1]);
         },
         false, true},
        {"a loop device with an offset over the card's own device",
         [&](OffloadConfig& c) {
             // Into the card's free space; the card is refused before it is read.
             c.dests = {ssd1(), mounts.emplace_back(Mount::ext4_over(root_ / "offset", "OFFSET", card_->device(),
                                                                      24ull << 20, 8ull << 20)).dir()};
             return on_card(c.dests[1]);
         }},
        {"a btrfs over a RAM disk image and an image stored on drive 2",
         [&](OffloadConfig& c) {
             // One of the btrfs's devices comes from an image stored in drive 2's images folder,
             // so the btrfs shares a disk with drive 2 though its other device does not.
             c.dests = {ssd2(), mounts.emplace_back(Mount::btrfs(root_ / "btrfs", "BT", {"", ssd2() + "/images"})).dir()};
             return same(c.dests[1]);
         },
         false, false, true},
        {"a view of a folder on drive 1 served from user space",
         [&](OffloadConfig& c) {
             // The refusal is the view's own sentence rather than the same-drive one, even though
             // the viewed folder is on drive 1.
             c.dests = {ssd1(), mounts.emplace_back(Mount::fuse_view(root_ / "view", ssd1() + "/shared")).dir()};
             return view(c.dests[1]);
         },
         true},
        {"a view alone",
         [&](OffloadConfig& c) {
             // Refused even as the first destination, with no earlier destination to clash with.
             c.dests = {mounts.emplace_back(Mount::fuse_view(root_ / "view", ssd1() + "/shared")).dir(), ssd2()};
             return view(c.dests[0]);
         },
         true},
    };
    // Whether any disk is found under the system volume; the own-disk cases are passed over
    // without one.
    const bool system_disk = !system_disks().empty();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Cases passed over here are reported by one GTEST_SKIP at the end, after every case that
        // could run.
        if ((k.needs_view && !views) || (k.needs_system_disk && !system_disk) ||
            (k.needs_btrfs && !Mount::btrfs_available()))
            continue;
        OffloadConfig c = config();
        const std::string sentence = k.change(c);
        expect_refused(c, sentence);
        // Mounts are taken down after each case, so mount points under root_ such as view or
        // overlay can be made again by the next.
        cleanup();
    }

    // The same drives pass where they are separate, and the flag for one
    // drive lets an image on drive 1 through.
    OffloadConfig c = config();
    // With the card on partition 1, two separate drives that share no disk with it pass.
    c.source = parts[0].dir();
    c.dests = {ssd1(), ssd2()};
    EXPECT_EQ(expect_plan(c).dests.size(), 2u);
    c = config();
    // A 96 MiB image on drive 1 passes beside drive 1 only because allow_same_drive is set.
    c.dests = {ssd1(), mounts.emplace_back(Mount::ext4(root_ / "IMG", "IMG", "", 96ull << 20, images)).dir()};
    c.allow_same_drive = true;
    EXPECT_EQ(expect_plan(c).dests.size(), 2u);
    cleanup();
    if (!views || !system_disk || !Mount::btrfs_available())
        GTEST_SKIP() << "no FUSE view helper, no disk under the system volume, or no btrfs";
}

// A destination whose media can't be named (a network view this computer
// serves, one whose server can't be named) is taken, but the plan says its
// copy does not count as a separate copy; a drive of its own says nothing.
TEST_F(Preflight, ADestinationWhoseDisksCannotBeNamedIsSaid) {
    if (!Mount::fuse_view_available()) GTEST_SKIP() << "no FUSE view helper (libfuse3) here";
    fs::create_directories(ssd1() + "/shared");
    const std::string shared = ssd1() + "/shared";
    struct Case {
        const char* name;
        std::string subtype, source;
    };
    const Case cases[] = {
        {"sshfs of this computer", "sshfs", "localhost:" + shared},
        {"rclone", "rclone", "remote:footage"},
    };
    auto warning = [](const std::string& d) {
        return Line{LogStyle::warn, "  cannot tell which disk holds " + d + ": its copy does not count as a separate copy"};
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A fresh view per case on the same mount point, released when view goes out of scope at
        // the end of the iteration.
        Mount view = Mount::fuse_view(root_ / "view", shared, k.subtype, k.source);
        OffloadConfig c = config();
        c.dests = {ssd1(), view.dir()};
        LogSink sink;
        EXPECT_EQ(expect_plan(c, &sink).dests.size(), 2u);
        // The plan is still made, with one warning naming the view; drive 1 beside it draws none.
        EXPECT_THAT(sink.lines, Contains(warning(view.dir())));
        EXPECT_THAT(sink.lines, ::testing::Not(Contains(warning(ssd1()))));
    }
    LogSink sink;
    expect_plan(config(), &sink);
    // With no view among the destinations, no such warning appears at all.
    for (const Line& l : sink.lines) EXPECT_EQ(l.text.find("cannot tell"), std::string::npos) << l.text;
}

// A card or drive that stops answering once it was found, while the
// preflight reads its facts, refuses the offload within a few stall limits,
// naming it. The preflight is held right after it found the volume, and the
// volume's exFAT daemon is stopped there.
TEST_F(Preflight, AVolumeThatStopsAnsweringOnceFoundIsRefused) {
    using namespace std::chrono_literals;
    // A second exFAT volume, so the drive case has a FUSE daemon to freeze just as the card case
    // does.
    Mount drive = Mount::exfat(root_ / "backup", "BACKUP");
    // A stall limit of one second, so the 20 s bound below covers many stall limits.
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    const std::string gate = root_ / "hold";
    // The gate file names the volume to pause on; the preflight writes gate.held when it pauses
    // and goes on once gate is removed.
    ScopedEnv hold("VEXA_QOR_TEST_HOLD_PREFLIGHT", gate);
    for (const bool on_card : {true, false}) {
        SCOPED_TRACE(on_card ? "card" : "drive");
        const std::string dir = on_card ? card() : drive.dir();
        // Rewritten for each pass, so the first pass holds on the card and the second on the
        // drive.
        write_file(gate, dir);
        OffloadConfig c = config();
        c.dests = {ssd1(), drive.dir()};
        std::expected<PreflightPlan, std::string> result = std::unexpected("not run");
        LogSink sink;
        // The preflight runs on its own thread so this one can freeze the volume while the
        // preflight is held.
        std::thread run([&] { result = preflight_checks(c, sink); });
        // Up to 20 s for the preflight to reach the hold.
        const bool held = test::wait_until([&] { return fs::exists(gate + ".held"); }, 20s);
        std::optional<test::Freeze> frozen;
        // Freezes only if the hold was reached; otherwise the gate is still removed, the join
        // still returns and the assert below reports it.
        if (held) frozen.emplace(test::fuse_daemon(dir));
        const auto began = std::chrono::steady_clock::now();
        // The clock starts before the release, so took covers everything the preflight does after
        // resuming onto the frozen volume.
        fs::remove(gate);
        fs::remove(gate + ".held");
        // Joined before any ASSERT: a failed assert returns from the test, and a still joinable
        // std::thread ends the program when destroyed.
        run.join();
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(held) << "the preflight never reached the volume's facts";
        ASSERT_FALSE(result) << "a frozen volume passed the preflight";
        EXPECT_EQ(result.error(), on_card ? "the card " + dir + " stopped answering. Check the reader and cable."
                                          : "drive " + dir + " stopped answering. Disconnected or failing?");
        // Under 20 s at a 1 s stall limit, so the refusal comes from the stall limit and not from
        // waiting on the frozen volume without end.
        EXPECT_LT(took, 20s);
        // Thawed so the daemon answers again before the next pass and before the volumes are taken
        // down.
        frozen->thaw();
    }
}

TEST_F(Preflight, ReadOnlyDrive) {
    Mount ro = Mount::ext4(root_ / "ro", "ARCHIVE", "");
    // The volume is mounted and found normally, but writing to it is refused at its mount.
    ro.make_read_only();
    OffloadConfig c = config();
    c.dests = {ssd1(), ro.dir()};
    auto v = volume_info(ro.dir());
    ASSERT_TRUE(v.has_value());
    // The sentence starts with the volume's name as volume_info reports it, read before the run.
    expect_refused(c, v->name + " is mounted read-only. Can't copy to it.");
}

// Card contents that can't land on a drive as they are. The card is a
// tmpfs, which holds names exFAT would refuse.
TEST_F(Preflight, CardContentRefusals) {
    // 16 MiB is ample for the one-byte files each case writes.
    Mount card = Mount::tmpfs(root_ / "tcard", 16ull << 20);
    const std::string t = card.dir();
    const std::string up = "F00", low = "f00";
    struct Case {
        const char* name;
        std::vector<std::string> files;  // "dir/" makes a folder
        std::string sentence;
    };
    std::vector<std::string> eleven;
    // Eleven pairs of names that differ only in letter case, numbered 00 to 10.
    for (int i = 0; i <= 10; ++i) {
        // to_string(100 + i).substr(1) gives two digits: 100 gives "00" and 110 gives "10".
        std::string n = std::to_string(100 + i).substr(1);
        eleven.push_back("CLIP" + n + ".MOV");
        eleven.push_back("clip" + n + ".mov");
    }
    // Only the first ten pairs, 00 to 09, are expected in the sentence; the eleventh is left out.
    std::string ten_lines;
    for (int i = 0; i < 10; ++i) {
        std::string n = std::to_string(100 + i).substr(1);
        ten_lines += "\n  CLIP" + n + ".MOV  and  clip" + n + ".mov";
    }
    // In "no files" every entry is a left-out system entry or a folder, so nothing remains to
    // copy; in "control character" the tab shows as the text \x09 so the sentence stays printable.
    const std::vector<Case> cases = {
        {"no files", {".DS_Store", "DCIM/", "._A.MOV"}, "the card has no files."},
        {"name not UTF-8", {"A.MOV", "b\xff.MOV"},
         "a file name on the card can't be read as text: b\xEF\xBF\xBD.MOV"},
        {"folder name not UTF-8", {"A.MOV", "D\xfe/"}, "a file name on the card can't be read as text: D\xEF\xBF\xBD"},
        {"a sealed folder's history", {"A.MOV", "ascmhl/0001_x.mhl"},
         "the card holds ascmhl at its top, a name every copy gets for its own reports and hash lists. Offload the "
         "folder that holds it instead, so that it is copied as a subfolder."},
        {"a roll folder offloaded before", {"A001/C.MOV", "A001_report.txt", "A001_varezed.json"},
         "the card holds A001_report.txt at its top, a name every copy gets for its own reports and hash lists. "
         "Offload the folder that holds it instead, so that it is copied as a subfolder."},
        {"name with U+FFFD", {"A.MOV", "C/b\xEF\xBF\xBD.MOV"},
         "a file name on the card can't be read as text: C/b\xEF\xBF\xBD.MOV"},
        {"colon", {"A.MOV", "B/clip:1.MOV"}, "this name can't exist on an exFAT, FAT or NTFS drive: B/clip:1.MOV"},
        {"question mark", {"what?.MOV"}, "this name can't exist on an exFAT, FAT or NTFS drive: what?.MOV"},
        {"control character", {"a\tb.MOV"}, "this name can't exist on an exFAT, FAT or NTFS drive: a\\x09b.MOV"},
        {"trailing dot", {"CLIP.", "A.MOV"}, "this name can't exist on an exFAT, FAT or NTFS drive: CLIP."},
        {"trailing space", {"CLIP "}, "this name can't exist on an exFAT, FAT or NTFS drive: CLIP "},
        {"empty folder with a trailing dot", {"A.MOV", "DIR./"},
         "this name can't exist on an exFAT, FAT or NTFS drive: DIR."},
        {"case", {"A001.MOV", "a001.mov", "B.MOV"},
         "these names on the card would land on the same file on the drive:\n  A001.MOV  and  a001.mov"},
        {"normalisation", {"Cafe\xCC\x81.MOV", "Caf\xC3\xA9.MOV"},
         "these names on the card would land on the same file on the drive:\n  Cafe\xCC\x81.MOV  and  Caf\xC3\xA9.MOV"},
        {"case of a non-ASCII letter", {"\xC3\x84.MOV", "\xC3\xA4.mov"},
         "these names on the card would land on the same file on the drive:\n  \xC3\x84.MOV  and  \xC3\xA4.mov"},
        {"file and folder", {"CLIPS/", "clips"},
         "these names on the card would land on the same file on the drive:\n  clips  and  CLIPS"},
        {"eleven clashes show ten", eleven,
         "these names on the card would land on the same file on the drive:" + ten_lines},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // The card folder is emptied before each case, so only that case's names are on it.
        clear_folder(t);
        for (const std::string& f : k.files) {
            // A name ending in '/' becomes a folder; any other becomes a one-byte file holding
            // "x".
            if (f.ends_with('/')) fs::create_directories(t + "/" + f);
            else write_file(t + "/" + f, "x");
        }
        OffloadConfig c = config();
        c.source = t;
        expect_refused(c, k.sentence);
    }
}

// Byte limits of names, in UTF-8: a component of 255 bytes and a path of
// 1023 bytes on the drive pass; one byte more is refused.
TEST_F(Preflight, NameLengthBoundaries) {
    const std::string e = "\xC3\xA9";  // two bytes
    std::string c255 = "a";
    // c255 is 'a' plus 127 two-byte sequences, 1 + 254 = 255 bytes; c256 is 128 of them, 256
    // bytes.
    for (int i = 0; i < 127; ++i) c255 += e;
    std::string c256;
    for (int i = 0; i < 128; ++i) c256 += e;
    // Guards the arithmetic above, so the boundary tested really is 255 against 256 bytes.
    ASSERT_EQ(c255.size(), 255u);
    ASSERT_EQ(c256.size(), 256u);

    // Each long name is removed before the next is written, so each run sees one long name on the
    // card.
    OffloadConfig cfg = config();
    write_file(card() + "/" + c255, "x");
    expect_plan(cfg);
    fs::remove(card() + "/" + c255);
    write_file(card() + "/" + c256, "x");  // exFAT counts 128 characters, not bytes
    expect_refused(cfg, "a name on the card is longer than drives allow (255 bytes): " + c256);
    fs::remove(card() + "/" + c256);

    // Paths: the longest roll folder's text + '/' + the card path.
    Mount t = Mount::tmpfs(root_ / "tcard", 16ull << 20);
    cfg.source = t.dir();
    // lost+found lengthens drive 2's roll folder, so that folder is the longest and sets the limit
    // for the card path.
    cfg.dests = {ssd1(), ssd2() + "/lost+found"};
    // For example, with a 60-byte roll folder, a card path of 1023 - 60 - 1 = 962 bytes gives
    // exactly 1023 bytes on the drive.
    const std::size_t longest = roll_of(ssd2() + "/lost+found").size();
    // Builds a path of exactly bytes bytes from 199-byte folders and a final file name, so no
    // component reaches the 255-byte limit; for 962 it adds four 200-byte runs of 'd' ending in
    // '/', then 162 'f'.
    auto name_of = [](std::size_t bytes) {
        std::string n;
        while (bytes - n.size() > 200) n.append(199, 'd').push_back('/');
        n.append(bytes - n.size(), 'f');
        return n;
    };
    // The card path exactly at the limit passes.
    const std::string fits = name_of(1023 - longest - 1);
    write_file(t.dir() + "/" + fits, "x");
    expect_plan(cfg);
    clear_folder(t.dir());
    // One byte longer, and the whole card path is named in the refusal.
    const std::string too_long = name_of(1024 - longest - 1);
    write_file(t.dir() + "/" + too_long, "x");
    expect_refused(cfg, "this path would be too long on the drive (1024 bytes max): " + too_long +
                            ". Use a shorter project name.");
}

TEST_F(Preflight, EmptyFilesAreListedThreeAtMost) {
    Mount t = Mount::tmpfs(root_ / "tcard", 16ull << 20);
    OffloadConfig c = config();
    c.source = t.dir();
    // Rebuilds the card with one data file plus the given empty files, runs the preflight, and
    // returns the first log line about empty files, or an empty Line if there is none.
    auto empty_line = [&](const std::vector<std::string>& files) {
        clear_folder(t.dir());
        write_file(t.dir() + "/CLIP.MOV", "data");
        for (const auto& f : files) write_file(t.dir() + "/" + f, "");
        LogSink sink;
        PreflightPlan plan = expect_plan(c, &sink);
        EXPECT_EQ(plan.empty_files, files);
        for (const Line& l : sink.lines)
            if (l.text.find("empty (0 byte)") != std::string::npos) return l;
        return Line{};
    };
    // With three empty files all are named; with five only the first three, followed by " ...",
    // while the count still says 5.
    EXPECT_EQ(empty_line({"E1", "E2", "E3"}),
              (Line{LogStyle::warn, "  3 empty (0 byte) file(s) on the card, copied as they are: E1, E2, E3"}));
    EXPECT_EQ(empty_line({"E1", "E2", "E3", "E4", "E5"}),
              (Line{LogStyle::warn, "  5 empty (0 byte) file(s) on the card, copied as they are: E1, E2, E3 ..."}));
}

TEST_F(Preflight, LedgerRefusals) {
    auto scan = scan_card(long_path(card()), false);
    ASSERT_TRUE(scan.has_value());
    const std::string fp = card_fingerprint(*scan), legacy = legacy_card_fingerprint(*scan);
    // Replaces the whole ledger file, one JSON object per line.
    auto write_ledger = [&](const std::vector<nlohmann::json>& entries) {
        std::string text;
        for (const auto& e : entries) text += e.dump() + "\n";
        fs::create_directories(root_ / "logs");
        write_file(root_ / "logs/ledger.jsonl", text);
    };
    // The card's volume uuid, which the ledger lines below carry as card_uuid.
    const auto card_volume = volume_info(card());
    ASSERT_TRUE(card_volume && card_volume->uuid);
    const std::string uuid = *card_volume->uuid;
    // A passing offload of this card under another project and roll, naming this card's volume.
    const nlohmann::json same_card = {{"project", "Other"},    {"roll", "B002"}, {"fingerprint", fp},
                                      {"result", "PASS"},      {"end_local", "2024-05-01 18:00:00"},
                                      {"dests", {"copy 1 (SSD1)", "copy 2 (SSD2)"}}, {"card_uuid", uuid}};
    // Matches this card only through legacy_fingerprint, since its fingerprint field matches
    // nothing; its FAIL result still lists a verified copy.
    const nlohmann::json by_legacy = {{"project", "Feature"}, {"roll", "A001"}, {"fingerprint", "old"},
                                      {"legacy_fingerprint", legacy}, {"result", "FAIL"},
                                      {"end_local", "2024-05-02 09:30:00"}, {"verified", {"copy 2 (SSD2)"}},
                                      {"card_uuid", uuid}};
    // The same files from another card volume, and a line that names no volume.
    nlohmann::json twin = same_card;
    // Takes whichever of the two values differs from the card's own uuid, so the twin always names
    // another volume.
    twin["card_uuid"] = uuid == "0000AAAA" ? "0000BBBB" : "0000AAAA";
    twin["project"] = "Feature";
    twin["roll"] = "A001";
    // The same files, project and roll, but no card_uuid at all.
    nlohmann::json unnamed = same_card;
    unnamed.erase("card_uuid");
    unnamed["project"] = "Feature";
    unnamed["roll"] = "A001";
    // Another card by fingerprint, failed, with nothing verified.
    const nlohmann::json other_card_failed = {{"project", "Feature"}, {"roll", "A001"},
                                              {"fingerprint", "0123456789abcdef"}, {"result", "FAIL"}};
    // The same line with one verified copy, which is what claims the roll for another card.
    nlohmann::json other_card_verified = other_card_failed;
    other_card_verified["verified"] = {"copy 1 (SSD1)"};
    // Differs from the config's project only in letter case.
    nlohmann::json other_project = other_card_verified;
    other_project["project"] = "feature";
    // This card on this roll, with an empty verified list.
    nlohmann::json same_card_none_verified = same_card;
    same_card_none_verified["verified"] = nlohmann::json::array();
    same_card_none_verified["roll"] = "A001";
    same_card_none_verified["project"] = "Feature";

    const std::string already = "this card was already offloaded. Re-run with --again to copy it again anyway.";
    const std::string reused = "roll A001 was already used for a DIFFERENT card in Feature. Pick the next roll name.";

    // An earlier offload of this card, by either fingerprint: listed, then refused.
    write_ledger({same_card, other_card_failed, by_legacy});
    LogSink sink;
    // same_card passed with no verified list, so its dests are listed; by_legacy failed, so only
    // its verified copy is listed; other_card_failed is not this card and is not listed.
    expect_refused(config(), already, &sink);
    // The three listing lines are the last ones before the refusal; anything earlier is banner
    // lines.
    ASSERT_GE(sink.lines.size(), 3u);
    EXPECT_THAT(std::vector<Line>(sink.lines.end() - 3, sink.lines.end()),
                ElementsAre(Line{LogStyle::warn, "This exact card was already offloaded and verified:"},
                            Line{LogStyle::plain, "  Other/B002 at 2024-05-01 18:00:00 -> copy 1 (SSD1), copy 2 (SSD2)"},
                            Line{LogStyle::plain, "  Feature/A001 at 2024-05-02 09:30:00 -> copy 2 (SSD2)"}));

    struct Case {
        const char* name;
        std::vector<nlohmann::json> ledger;
        bool again;
        std::string sentence;  // empty: passes
    };
    // --again lifts only the refusal for this card's own earlier offload; a roll taken by another
    // card refuses with or without it.
    const std::vector<Case> cases = {
        {"again copies a verified card", {same_card, other_card_failed}, true, ""},
        {"again never takes another card's roll", {same_card, other_card_verified}, true, reused},
        {"another card verified on this roll", {other_card_failed, other_card_verified}, false, reused},
        {"another card that never verified", {other_card_failed}, false, ""},
        {"another project by letter case", {other_project}, false, ""},
        {"this card, no copy verified", {same_card_none_verified}, false, ""},
        {"a twin card's offload never refuses as this card", {twin}, false, reused},
        {"a line naming no card volume is not this card", {unnamed}, false, ""},
        {"damaged ledger lines", {}, false, ""},
    };
    // Each case rewrites the ledger and starts from a fresh config.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_ledger(k.ledger);
        OffloadConfig c = config();
        c.again = k.again;
        if (k.sentence.empty()) expect_plan(c);
        else expect_refused(c, k.sentence);
    }
    // Lines that are not JSON, or are JSON but not an object, are passed over; the valid last line
    // still refuses the roll.
    write_file(root_ / "logs/ledger.jsonl", "not json\n[1]\n" + other_card_verified.dump());
    expect_refused(config(), reused);

    // A twin card's offload on another roll is said, and the offload goes ahead.
    nlohmann::json twin_elsewhere = twin;
    // A twin that went to another project and roll does not claim this roll.
    twin_elsewhere["project"] = "Other";
    twin_elsewhere["roll"] = "B002";
    write_ledger({twin_elsewhere});
    LogSink told;
    expect_plan(config(), &told);
    // The offload passes, and a plain line names where the same files went.
    EXPECT_THAT(told.lines, Contains(Line{LogStyle::plain, "  a card with the same files was offloaded as Other/B002 "
                                                           "from another volume; this card is copied as its own."}));
}

// What an earlier attempt left in a roll folder decides; a roll folder that
// exists but can't be listed refuses the offload. Only this card's own copy
// is offered to a retry: a file there is the card's only when its path, size
// and bytes are; the outputs only by their exact names and contents.
TEST_F(Preflight, RollFolderStates) {
    // The roll folders both drives get under the baseline config.
    const std::string roll1 = roll_of(ssd1()), roll2 = roll_of(ssd2());
    const std::string never = " already exists and is not empty. Never overwriting.";
    const std::string hint = " It looks like an unfinished attempt: re-run with --retry to clear it and start over.";
    const std::string verified_hint =
        " It holds a verified copy of this card that this computer's records do not list (made on another "
        "computer, or stopped before its ledger line): re-run with --retry to clear it and copy the card again.";
    // The camera card's clip that earlier attempts are made to leave behind.
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    auto scan = scan_card(long_path(card()), false);
    ASSERT_TRUE(scan.has_value());
    const std::string fp = card_fingerprint(*scan);
    // This card's clip, whole, beside a partial file: an attempt killed mid-copy.
    auto own_clip = [&](const std::string& roll) {
        // Copies the card's clip whole and leaves the first 100 bytes of the next clip under its
        // .varezed-partial name.
        fs::create_directories(roll + "/A001R1AB");
        fs::copy_file(card() + "/" + clip, roll + "/" + clip);
        const std::string started = "A001R1AB/A001C002_230101_R1AB.mov";
        write_file(roll + "/" + started + ".varezed-partial", test::read_file(card() + "/" + started).substr(0, 100));
    };
    // Another card's clip under this card's name, the same size.
    auto other_clip = [&](const std::string& roll) {
        std::string bytes = test::read_file(card() + "/" + clip);
        // Flips the lowest bit of the middle byte: same path and size as the card's clip but other
        // bytes, so only a content comparison tells them apart.
        bytes[bytes.size() / 2] ^= 1;
        write_file(roll + "/" + clip, bytes);
    };
    // Writes the roll's record file with the given fingerprint and an empty file list.
    auto record_of = [&](const std::string& roll, const std::string& fingerprint) {
        write_file(roll + "/A001_varezed.json", nlohmann::json{{"fingerprint", fingerprint}, {"files", {}}}.dump());
    };
    // A passing ledger line of this card whose verified list holds the given folder path.
    auto ledger_names = [&](const std::string& roll) {
        fs::create_directories(root_ / "logs");
        write_file(root_ / "logs/ledger.jsonl",
                   nlohmann::json{{"fingerprint", fp}, {"project", "Other"}, {"roll", "A001"}, {"result", "PASS"},
                                  {"verified", {roll}}}.dump() + "\n");
    };
    const std::string not_made = ", which an offload of this card does not make";
    const std::string not_folder = " is not a folder. Move it away or choose another destination.";
    const std::string link =
        " is a link, not a folder. Links on a drive are never followed: make it a real folder or choose another "
        "destination.";
    // Mounts made by a case, cleared at the start of the next so the roll folder can be emptied.
    std::deque<Mount> mounted;
    struct Case {
        const char* name;
        std::function<void()> make;
        bool retry;
        std::string sentence;  // empty: passes
    };
    // retry turns on --retry for the case; without it a refused folder gets the "Never
    // overwriting" sentence with a hint, with it the refusal names what retry would have to
    // remove.
    const std::vector<Case> cases = {
        {"empty roll folder", [&] { fs::create_directories(roll1); }, false, ""},
        {"finished offload, even with retry",
         [&] { own_clip(roll2); record_of(roll2, fp); ledger_names(roll2); }, true, roll2 + never},
        {"unfinished attempt", [&] { own_clip(roll1); }, false, roll1 + never + hint},
        {"a verified copy this computer's ledger does not list", [&] { own_clip(roll1); record_of(roll1, fp); },
         false, roll1 + never + verified_hint},
        {"a verified copy whose ledger line names another date's folder",
         [&] { own_clip(roll1); record_of(roll1, fp); ledger_names(ssd1() + "/Feature/2024-05-05/A001"); }, false,
         roll1 + never + verified_hint},
        {"another card's clip, same name and size", [&] { own_clip(roll1); other_clip(roll1); }, false,
         roll1 + never + " It holds " + roll1 + "/" + clip +
             ", another file than the card's of that name (its bytes differ)."},
        {"another card's clip beside this card's record, retried",
         [&] { own_clip(roll2); other_clip(roll2); record_of(roll2, fp); }, true,
         "cannot clear " + roll2 + ": it holds " + roll2 + "/" + clip +
             ", another file than the card's of that name (its bytes differ). Move it away first."},
        {"a clip of another size", [&] { own_clip(roll1); write_file(roll1 + "/" + clip, "short"); }, false,
         roll1 + never + " It holds " + roll1 + "/" + clip + ", another file than the card's of that name (its size differs)."},
        {"a file the card does not hold", [&] { own_clip(roll1); write_file(roll1 + "/A001R1AB/C.mov.varezed-partial", "x"); },
         false, roll1 + never + " It holds " + roll1 + "/A001R1AB/C.mov.varezed-partial" + not_made + "."},
        {"a record of another card, retried", [&] { own_clip(roll1); record_of(roll1, "0123456789abcdef"); }, true,
         "cannot clear " + roll1 + ": it holds " + roll1 + "/A001_varezed.json, the record of another card's offload. "
                                    "Move it away first."},
        {"a report named like another roll's", [&] { own_clip(roll1); write_file(roll1 + "/CAM_report.txt", "mine"); },
         true, "cannot clear " + roll1 + ": it holds " + roll1 + "/CAM_report.txt" + not_made + ". Move it away first."},
        {"a hash list of the user's", [&] { own_clip(roll1); write_file(roll1 + "/budget.mhl", "<hashlist/>"); }, false,
         roll1 + never + " It holds " + roll1 + "/budget.mhl" + not_made + "."},
        {"a file list of the user's", [&] { own_clip(roll1); write_file(roll1 + "/Day1_files.csv", "a,b"); }, true,
         "cannot clear " + roll1 + ": it holds " + roll1 + "/Day1_files.csv" + not_made + ". Move it away first."},
        {"a note in the history folder", [&] { own_clip(roll1); write_file(roll1 + "/ascmhl/notes.txt", "mine"); }, true,
         "cannot clear " + roll1 + ": it holds " + roll1 + "/ascmhl/notes.txt" + not_made + ". Move it away first."},
        {"roll is a file", [&] { fs::create_directories(fs::path(roll1).parent_path()); write_file(roll1, "x"); }, true,
         roll1 + not_folder},
        {"roll is a FIFO", [&] { fs::create_directories(fs::path(roll2).parent_path()); ASSERT_EQ(::mkfifo(roll2.c_str(), 0600), 0); },
         true, roll2 + not_folder},
        {"project is a file", [&] { write_file(ssd1() + "/Feature", "x"); }, false, ssd1() + "/Feature" + not_folder},
        {"roll is a dangling link",
         [&] { fs::create_directories(fs::path(roll1).parent_path()); fs::create_symlink(ssd1() + "/gone", roll1); }, false,
         roll1 + link},
        {"date is a link to a folder of the drive",
         [&] {
             fs::create_directories(ssd1() + "/Elsewhere/A001");
             fs::create_directories(ssd1() + "/Feature");
             fs::create_directory_symlink("../Elsewhere", ssd1() + "/Feature/2024-05-06");
         },
         true, ssd1() + "/Feature/2024-05-06" + link},
        {"another volume mounted as the roll folder",
         [&] {
             fs::create_directories(roll2);
             mounted.push_back(Mount::tmpfs(roll2, 1 << 20));
         },
         true, roll2 + " is another volume mounted inside the destination. Unmount it or choose another destination."},
    };
    // Each case starts from empty drives and no ledger.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Unmount first: a tmpfs on roll2 must be gone before clear_folder removes its mount
        // point.
        mounted.clear();
        clear_folder(ssd1());
        clear_folder(ssd2());
        fs::remove_all(root_ / "logs");
        k.make();
        OffloadConfig c = config();
        c.again = true;  // the cases with a ledger line of this card copy it again
        c.retry = k.retry;
        // A passing case must plan nothing for clearing.
        if (k.sentence.empty()) {
            EXPECT_THAT(expect_plan(c).retry_clears, IsEmpty());
        } else {
            expect_refused(c, k.sentence);
        }
    }

    // With retry an unfinished attempt is planned for clearing, not cleared.
    mounted.clear();
    clear_folder(ssd1());
    clear_folder(ssd2());
    // Only a partial file, in roll2, is left.
    const std::string partial = roll2 + "/A001R1AB/A001C001_230101_R1AB.mov.varezed-partial";
    write_file(partial, test::read_file(card() + "/A001R1AB/A001C001_230101_R1AB.mov").substr(0, 100));
    OffloadConfig c = config();
    c.retry = true;
    // With retry, the plan lists roll2 for clearing.
    EXPECT_THAT(expect_plan(c).retry_clears, ElementsAre(roll2));
    // The preflight only plans: the partial file is still there afterwards.
    EXPECT_TRUE(fs::exists(partial));
}

// The room a card takes is counted in the drive's own allocation units:
// many small files take a unit each, not a fixed 64 KiB.
TEST(SpaceNeeded, CountsInTheDrivesAllocationUnits) {
    CardScan small_files;
    // 100,000 files of 1 KiB in one folder, so on large units the count of files, not their bytes,
    // drives the need.
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        // Names run from C/000000.JPG to C/099999.JPG, 12 characters plus the terminator within
        // the 16-byte buffer.
        std::snprintf(name, sizeof name, "C/%06d.JPG", i);
        small_files.files.push_back(CardFile{name, 1024, 0, 0});
    }
    small_files.dirs = {"C"};
    CardScan one_clip;
    one_clip.files = {CardFile{"A.MOV", 10'000'000'000, 0, 0}};
    CardScan empty_file;
    empty_file.files = {CardFile{"A.MOV", 0, 0, 0}};
    CardScan top;
    // The largest int64 size, so adding any unit or margin would overflow and space_needed must
    // stop at the maximum.
    top.files = {CardFile{"A.MOV", std::numeric_limits<std::int64_t>::max(), 0, 0}};
    // scan is held by reference; the CardScans above outlive the array.
    const struct {
        const char* what;
        const CardScan& scan;
        std::int64_t unit;
        std::int64_t needed;
    } cases[] = {
        // 100 MB of 1 KiB files: 4 KiB each, their lines in the outputs, the folders and the margin.
        {"100,000 files of 1 KiB, 4 KiB blocks", small_files, 4096, 581'844'992},
        {"the same on 128 KiB clusters", small_files, 131072, 13'280'096'256},
        {"one 10 GB clip", one_clip, 4096, 10'164'023'552},
        {"an empty file takes no unit", empty_file, 512, 64'003'584},
        {"the largest size saturates", top, 4096, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(space_needed(c.scan, c.unit), c.needed) << c.what;
    // format_size prints decimal megabytes with one decimal: 581,844,992 bytes shows as 581.8 MB.
    EXPECT_EQ(format_size(space_needed(small_files, 4096)), "581.8 MB");
}

// The preflight compares each drive's free room with `space_needed` in that
// drive's allocation unit; an unfinished attempt it will clear counts as free.
TEST_F(Preflight, FreeSpace) {
    // An 80 MiB tmpfs as the drive, small enough for the card's need to reach its free room.
    Mount drive = Mount::tmpfs(root_ / "small", 80ull << 20);
    // The card holds only sparse files, so 1 MiB of tmpfs can report a clip as large as the drive.
    Mount t = Mount::tmpfs(root_ / "tcard", 1ull << 20);  // sparse files use no room
    struct statvfs st {};
    ASSERT_EQ(::statvfs(drive.dir().c_str(), &st), 0);
    // f_frsize is the filesystem's fragment size, used here as the drive's allocation unit.
    const auto unit = static_cast<std::int64_t>(st.f_frsize);
    auto needed = [unit](std::int64_t total) {
        CardScan scan;
        scan.files = {CardFile{"CLIP.MOV", total, 0, 0}};
        return space_needed(scan, unit);
    };
    // The free room the preflight reads for this drive.
    const std::int64_t free = static_cast<std::int64_t>(volume_info(drive.dir())->free);
    // The largest card that fits, by bisection: the need grows with the total.
    std::int64_t fits = 0, too_big = free;
    // Keeps needed(fits) <= free < needed(too_big) and stops when the two are one apart, so fits
    // ends as the largest card total whose need fits.
    while (too_big - fits > 1) {
        // Midpoint as an offset from fits, so the sum cannot overflow.
        const std::int64_t mid = fits + (too_big - fits) / 2;
        (needed(mid) <= free ? fits : too_big) = mid;
    }
    ASSERT_GT(fits, 0) << "free " << free;

    OffloadConfig c = config();
    c.source = t.dir();
    c.dests = {drive.dir()};
    // At fits the plan passes; one byte more needs more than is free and is refused with both
    // figures.
    make_sparse(t.dir() + "/CLIP.MOV", fits);
    expect_plan(c);
    make_sparse(t.dir() + "/CLIP.MOV", fits + 1);
    const std::string name = volume_info(drive.dir())->name;
    expect_refused(c, name + " has " + format_size(free) + " free and needs " + format_size(needed(fits + 1)) +
                          ". Switch to the next drive.");

    // An unfinished attempt's files count as free room when it is to be cleared.
    const std::int64_t partial = 4 << 20;
    // 4 << 20 = 4,194,304 bytes of zeros as the unfinished attempt's partial file, taking real
    // room on the drive.
    write_file(roll_of(drive.dir()) + "/CLIP.MOV.varezed-partial", std::string(partial, '\0'));  // the start of the sparse clip
    // A clip 2 MiB below fits, so the room the partial file takes is more than the clip gave up.
    make_sparse(t.dir() + "/CLIP.MOV", fits - partial / 2);
    // Checks the clip truly no longer fits the free room left, so the pass below needs the partial
    // file counted as free.
    ASSERT_LT(static_cast<std::int64_t>(volume_info(drive.dir())->free), needed(fits - partial / 2));
    c.retry = true;
    const PreflightPlan plan = expect_plan(c);
    EXPECT_THAT(plan.retry_clears, ElementsAre(roll_of(drive.dir())));
    // Lines up with retry_clears: each folder to be cleared, with its bytes counted as free.
    EXPECT_THAT(plan.retry_frees, ElementsAre(partial));  // what a drive's free space may count
    // The roll folder holds the partial file's 4 MiB and nothing else.
    EXPECT_EQ(folder_bytes(roll_of(drive.dir())), partial);
}

// Sizes near the top of the signed range (sparse files on tmpfs) must never
// wrap around to a small or negative need that any drive appears to meet.
TEST_F(Preflight, SpaceNeededNeverWraps) {
    Mount t = Mount::tmpfs(root_ / "tcard", 1ull << 20);
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    // Sizes beyond any tmpfs, made as sparse files that still report the sizes given.
    const std::vector<std::vector<std::int64_t>> cards = {
        {top},                                          // total + total / 100 overflows
        {5'000'000'000'000'000'000, 5'000'000'000'000'000'000},  // the total itself overflows
    };
    OffloadConfig c = config();
    c.source = t.dir();
    c.dests = {ssd1()};
    const auto v = volume_info(ssd1());
    ASSERT_TRUE(v.has_value());
    for (const auto& sizes : cards) {
        SCOPED_TRACE(sizes.size());
        clear_folder(t.dir());
        // Files named C0.MOV, C1.MOV and so on, one per size.
        for (std::size_t i = 0; i < sizes.size(); ++i) make_sparse(t.dir() + "/C" + std::to_string(i) + ".MOV", sizes[i]);
        LogSink sink;
        // The need is shown as the largest int64 in both cases, so it exceeds any drive's free
        // room.
        expect_refused(c, v->name + " has " + format_size(static_cast<std::int64_t>(v->free)) + " free and needs " +
                              format_size(top) + ". Switch to the next drive.", &sink);
        ASSERT_GE(sink.lines.size(), 3u);
        // The card's total on the third log line is saturated the same way, not wrapped.
        EXPECT_NE(sink.lines[2].text.find(" files in 0 folders, " + format_size(top) + ", card id "), std::string::npos)
            << sink.lines[2].text;
    }
}

// The scan's left-out entries are counted, then each of its warnings follows.
TEST_F(Preflight, ScanWarningsAreLogged) {
    Mount t = Mount::tmpfs(root_ / "tcard", 1ull << 20);
    write_file(t.dir() + "/A.MOV", "data");
    // A "._" entry, expected among the left-out system entries.
    write_file(t.dir() + "/._A.MOV", "x");
    // A relative link to A.MOV, logged as not copied.
    fs::create_symlink("A.MOV", t.dir() + "/LINK.MOV");
    ASSERT_EQ(::mkfifo((t.dir() + "/PIPE").c_str(), 0600), 0);
    OffloadConfig c = config();
    c.source = t.dir();
    LogSink sink;
    expect_plan(c, &sink);
    ASSERT_GE(sink.lines.size(), 6u);
    EXPECT_THAT(std::vector<Line>(sink.lines.begin() + 3, sink.lines.begin() + 6),
                ElementsAre(Line{LogStyle::dim, "  leaving out 2 system entries (.Spotlight-V100, .fseventsd, ._ files ...)"},
                            Line{LogStyle::warn, "  symlink not copied: LINK.MOV"},
                            Line{LogStyle::warn, "  special file not copied: PIPE"}));
}

TEST(PreflightNames, BadNameComponent) {
    // Rejected: characters the sentence above says exFAT, FAT or NTFS refuse, a backslash, control
    // bytes, a trailing dot or space, and the names "." and "..".
    for (std::string bad : {"a:b", "a*b", "a?b", "a<b", "a>b", "a|b", "a\\b", "a\"b", "a\x1f", "\x01", "end.",
                            "end ", "..", "."}) {
        EXPECT_TRUE(bad_name_component(bad)) << bad;
    }
    // Accepted: an empty string, a leading space or dot, an inner dot, a non-ASCII name, byte
    // 0x7f, "CON" and a slash.
    for (std::string good : {"", " lead", ".lead", "in.ner", "A001C001_230101_R1AB.mov", "caf\xC3\xA9",
                             "x\x7f", "CON", "a/b"}) {
        EXPECT_FALSE(bad_name_component(good)) << good;
    }
}

TEST(PreflightNames, FatVolumes) {
    struct Case {
        const char* fs;
        bool fat;
    };
    // The match ignores case ("Fat32"), exFAT is not counted as FAT, and an empty type is not FAT.
    for (const Case& k : {Case{"FAT", true}, Case{"FAT16", true}, Case{"FAT32", true}, Case{"vfat", true},
                          Case{"msdos", true}, Case{"Fat32", true}, Case{"exFAT", false}, Case{"EXFAT", false},
                          Case{"NTFS", false}, Case{"ext4", false}, Case{"", false}}) {
        VolumeInfo v;
        v.fs = k.fs;
        EXPECT_EQ(is_fat_volume(v), k.fat) << k.fs;
    }
}

// Each clash reads "first  and  later"; with folding, "A.mov" clashes with the first-seen "A.MOV"
// rather than with "a.mov".
TEST(PreflightNames, NameClashes) {
    // The first name of a key stays; a third one clashes with it again.
    EXPECT_THAT(find_name_clashes({"A.MOV", "B", "a.mov", "A.mov", "b/c", "B/C"}, true),
                ElementsAre("A.MOV  and  a.mov", "A.MOV  and  A.mov", "b/c  and  B/C"));
    // Folding off: names differing only in case do not clash.
    EXPECT_THAT(find_name_clashes({"A.MOV", "a.mov"}, false), IsEmpty());
    // Normalisation applies with or without folding; lower case is Unicode's full mapping.
    EXPECT_THAT(find_name_clashes({"e\xCC\x81", "\xC3\xA9"}, false), ElementsAre("e\xCC\x81  and  \xC3\xA9"));
    // With folding on, both pairs are expected to clash.
    EXPECT_THAT(find_name_clashes({"\xCE\xA3", "\xCF\x83", "\xC3\x89", "e\xCC\x81"}, true),
                ElementsAre("\xCE\xA3  and  \xCF\x83", "\xC3\x89  and  e\xCC\x81"));
    // The same text twice is one name, not a clash.
    EXPECT_THAT(find_name_clashes({"x", "x"}, true), IsEmpty());
}

TEST(PreflightLedger, RollUsedElsewhere) {
    OffloadConfig c = default_config();
    c.project = "Feature";
    c.roll = "A001";
    // verified is added only when given, so a missing list and an empty list can be told apart.
    auto entry = [](const char* project, const char* roll, const char* fp, const char* result,
                    std::optional<std::vector<std::string>> verified) {
        nlohmann::json e = {{"project", project}, {"roll", roll}, {"fingerprint", fp}, {"result", result},
                            {"dests", {"copy 1 (SSD1)"}}};
        if (verified) e["verified"] = *verified;
        return e;
    };
    auto with_uuid = [](nlohmann::json e, const char* uuid) {
        e["card_uuid"] = uuid;
        return e;
    };
    struct Case {
        const char* name;
        LedgerEntry e;
        bool blocks;
    };
    // A line blocks only when it is another card's, on this project and roll in exact case, and
    // verified by a non-empty list or by PASS with no list; a matching fingerprint under another
    // volume's uuid counts as another card.
    const std::vector<Case> cases = {
        {"other card verified", entry("Feature", "A001", "other", "FAIL", std::vector<std::string>{"x"}), true},
        {"other card PASS without list", entry("Feature", "A001", "other", "PASS", std::nullopt), true},
        {"other card FAIL without list", entry("Feature", "A001", "other", "FAIL", std::nullopt), false},
        {"other card none verified", entry("Feature", "A001", "other", "PASS", std::vector<std::string>{}), false},
        {"this card", entry("Feature", "A001", "fp", "PASS", std::nullopt), false},
        {"this card by legacy", entry("Feature", "A001", "legacy", "PASS", std::nullopt), false},
        {"other roll", entry("Feature", "A002", "other", "PASS", std::nullopt), false},
        {"project differs in case", entry("feature", "A001", "other", "PASS", std::nullopt), false},
        {"a twin card: same files, another volume",
         with_uuid(entry("Feature", "A001", "fp", "PASS", std::nullopt), "BBBB0002"), true},
        {"this card on its own volume", with_uuid(entry("Feature", "A001", "fp", "PASS", std::nullopt), "AAAA0001"),
         false},
    };
    // This card is given as fingerprint "fp", legacy fingerprint "legacy" and volume "AAAA0001".
    for (const Case& k : cases)
        EXPECT_EQ(roll_used_elsewhere({k.e}, c, "fp", "legacy", std::string("AAAA0001")), k.blocks) << k.name;
    // An empty ledger never blocks.
    EXPECT_FALSE(roll_used_elsewhere({}, c, "fp", "legacy", std::string("AAAA0001")));
    // A card without a volume id can tell no twin from itself.
    EXPECT_FALSE(roll_used_elsewhere({with_uuid(entry("Feature", "A001", "fp", "PASS", std::nullopt), "BBBB0002")}, c,
                                     "fp", "legacy", std::nullopt));
}

TEST(PreflightSpace, FolderBytes) {
    TempDir dir;
    write_file(dir / "a/b.bin", std::string(1000, 'x'));
    write_file(dir / "c.bin", std::string(24, 'x'));
    write_file(dir / "._c.bin", std::string(5, 'x'));  // left out like on a card
    // 1000 + 24 = 1024; the 5-byte "._" file is not counted.
    EXPECT_EQ(folder_bytes(dir.path()), 1024);
    // A missing folder counts 0 bytes rather than failing.
    EXPECT_EQ(folder_bytes(dir / "missing"), 0);
}

}  // namespace
}  // namespace vq
