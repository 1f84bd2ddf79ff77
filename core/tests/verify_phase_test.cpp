// The verify phase re-reads the card and every copy from real volumes: only
// the target that differs reports, a drive that went or hangs fails alone,
// and a worker left behind never reaches the sink once the phase is over.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "copy.h"
#include "offload_fixtures.h"
#include "testkit.h"
#include "verify_phase.h"

using namespace vq;
using namespace vq::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MiB = 1 << 20;

std::vector<CheckedEvent> checked(const RecordingUi& ui) { return ui.events_of<CheckedEvent>(); }

// Fixture for one card on a 32 MiB tmpfs with three files, and destinations each test adds. Calls
// must run in order: SetUp, then add destinations, then copy_all, then verify, because copy_all
// writes only to the destinations already in dests_ and fills digests_.
class VerifyPhaseTest : public VolumeTest {
protected:
    void SetUp() override {
        VolumeTest::SetUp();
        // When the base fixture skipped (no mounts available) or failed, nothing is mounted, so
        // the card must not be built.
        if (IsSkipped() || HasFatalFailure()) return;
        card_ = mount(Mount::tmpfs(tmp_ / "card", 32 * MiB)).dir();
        // The sizes give three cases: one byte past 4096, a 9 MiB file, and an empty file that is
        // hashed and checked like any other.
        files_ = {{"A001/C0001.MP4", 4097, 0, 0}, {"A001/C0002.MP4", static_cast<std::int64_t>(9 * MiB), 0, 0},
                  {"EMPTY.XML", 0, 0, 0}};
        for (const auto& f : files_) {
            fs::create_directories(fs::path(card_ + "/" + f.path).parent_path());
            write_file(card_ + "/" + f.path, random_bytes(static_cast<std::size_t>(f.size), 21));
            // total_ here is 4097 + 9437184 + 0 = 9441281 bytes, the amount read once per target.
            total_ += f.size;
        }
        // The card's serial is read once here and handed to every verify run.
        card_serial_ = *volume_serial(card_);
    }

    // Copies the card to every destination with the copy engine.
    void copy_all() {
        Progress meter(ui_);
        for (const auto& f : files_) {
            // Each file is copied to all of dests_ at once, and its digest is appended in file
            // order, so digests_[i] belongs to files_[i]. A failing ASSERT returns from copy_all
            // only, not from the test.
            auto digest = copy_file(card_, f.path, static_cast<std::uint64_t>(f.size), dests_, HashAlgo::xxh64, meter, *ui_);
            ASSERT_TRUE(digest) << digest.error();
            digests_.push_back(*digest);
        }
    }
    // Each destination's index is dests_.size() at push time, so indices continue after any
    // destinations already added. Mount points are d0, d1 and so on.
    void add_tmpfs_dests(int n) {
        for (int i = 0; i < n; ++i)
            dests_.push_back(make_dest(mount(Mount::tmpfs(tmp_ / ("d" + std::to_string(i)), 32 * MiB)).dir(), dests_.size()));
    }

    std::vector<std::vector<std::string>> verify() {
        // The phase total is the card plus one read per copy. With two destinations it is 3 ×
        // 9441281 = 28323843, which the tests check as the meter's final done.
        meter_->start_phase("verify", total_ * static_cast<std::int64_t>(dests_.size() + 1));
        // One problem list comes back per target: index 0 is the card, and index t is dests_[t-1].
        return run_verify_phase(card_, card_serial_, files_, digests_, dests_, HashAlgo::xxh64, meter_, ui_);
    }

    std::string card_;
    std::uint64_t card_serial_ = 0;
    std::vector<CardFile> files_;
    std::int64_t total_ = 0;
    std::vector<std::string> digests_;
    std::vector<DestPtr> dests_;
};

TEST_F(VerifyPhaseTest, EveryTargetThatMatchesReportsNothing) {
    add_tmpfs_dests(1);
    dests_.push_back(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "", 32 * MiB)).dir(), 1));
    copy_all();
    auto lists = verify();
    ASSERT_EQ(lists.size(), 3u);
    for (const auto& l : lists) EXPECT_TRUE(l.empty()) << l.front();
    auto events = checked(*ui_);
    ASSERT_EQ(events.size(), 3u);
    // Events arrive from concurrent workers, so they are sorted by label to compare them in a
    // fixed order.
    std::sort(events.begin(), events.end(), [](auto& a, auto& b) { return a.label < b.label; });
    EXPECT_EQ(events[0].label, "card");
    EXPECT_FALSE(events[0].index.has_value());
    EXPECT_EQ(events[1].label, dest_label(*dests_[0]));
    EXPECT_EQ(events[1].index, 0u);
    // The second destination carries index 1, which shows as "copy 2" with its volume name.
    EXPECT_EQ(events[2].label, "copy 2 (" + dests_[1]->volume.name + ")");
    EXPECT_EQ(events[2].index, 1u);
    for (const auto& e : events) {
        EXPECT_TRUE(e.ok);
        EXPECT_EQ(e.problems, 0u);
    }
    meter_->finish();
    EXPECT_EQ(ui_->updates().back().done, 3 * total_);
}

TEST_F(VerifyPhaseTest, OnlyTheTargetThatDiffersReports) {
    struct Case {
        const char* what;
        bool on_card;
        std::function<void(const std::string&)> damage;  // the file's path on the target
        std::function<std::string(const std::string& label, const std::string& path)> want;
    };
    const std::string big = "A001/C0002.MP4";
    // The byte at 5 MiB lies inside the 9 MiB file. Flipping one bit there keeps the size, so only
    // the hash can differ.
    const auto flip = [](const std::string& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(5 * MiB);
        char c = 0;
        f.read(&c, 1);
        f.seekp(5 * MiB);
        c = static_cast<char>(c ^ 0x20);
        f.write(&c, 1);
    };
    const Case cases[] = {
        {"a flipped byte", false, flip,
         [&](const std::string& label, const std::string& p) {
             // The expected line holds the digest of the damaged file, computed after the damage.
             return label + ": " + big + ": hash " + reference_digest("xxh64", p) + ", expected " + digests_[1];
         }},
        {"a missing copy", false, [](const std::string& p) { fs::remove(p); },
         [&](const std::string& label, const std::string&) { return label + ": missing on the drive: " + big; }},
        {"a card file gone since the copy", true, [](const std::string& p) { fs::remove(p); },
         [&](const std::string&, const std::string&) { return "card: missing on the card: " + big; }},
        {"a short copy", false, [](const std::string& p) { fs::resize_file(p, 10); },
         [&](const std::string& label, const std::string&) {
             // The truncation gives size 10 against 9 × 1048576 = 9437184.
             return label + ": " + big + ": size 10, expected " + std::to_string(9 * MiB);
         }},
        {"a card file changed since the copy", true, flip,
         [&](const std::string&, const std::string& p) {
             return "card: " + big + ": hash " + reference_digest("xxh64", p) + ", expected " + digests_[1];
         }},
    };
    add_tmpfs_dests(2);
    copy_all();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Damage goes to the card or to dests_[1]. dests_[1] reports in lists[2], which is why bad
        // is 2 below.
        const std::string root = c.on_card ? card_ : dests_[1]->path;
        const std::string path = root + "/" + big;
        // The bytes are saved before each case and rewritten at the end, so every case starts from
        // intact targets. The rewrite also recreates a removed file.
        const std::string saved = read_file(path);
        c.damage(path);
        auto lists = verify();
        ASSERT_EQ(lists.size(), 3u);
        const std::size_t bad = c.on_card ? 0 : 2;
        for (std::size_t t = 0; t < 3; ++t) {
            if (t == bad)
                EXPECT_EQ(lists[t], std::vector<std::string>{c.want(t == 0 ? "card" : dest_label(*dests_[1]), path)});
            else
                EXPECT_TRUE(lists[t].empty()) << lists[t].front();
        }
        // A problem found here is the run's to judge; the phase fails no drive for it.
        EXPECT_TRUE(dest_is_ok(*dests_[1]));
        // The recording UI is never reset, so this loops over the events of every case run so far.
        for (const auto& e : checked(*ui_)) EXPECT_FALSE(e.stopped) << e.label;  // found, not cut short
        write_file(path, saved);
    }
}

// A card of many small files is read a few files at a time, in runs: every
// byte still reaches the meter once, and a copy's problems come in file
// order, a file grown past the reader's own buffer included.
TEST_F(VerifyPhaseTest, ManySmallFilesAreReadInRunsAndTheirProblemsComeInFileOrder) {
    // The card's three files stay on the tmpfs but are no longer listed; only these 300 are
    // checked.
    files_.clear();
    total_ = 0;
    for (int i = 0; i < 300; ++i) {
        // The 300 files are spread over folders 100, 101 and 102, with 100 files in each.
        const std::string path = "DCIM/" + std::to_string(100 + i / 100) + "/F" + std::to_string(1000 + i) + ".JPG";
        // Sizes come from (i*977)%6000. File 0 is empty, file 7 has 839 bytes, file 150 has 2550
        // bytes and file 299 has 4123 bytes.
        const auto size = static_cast<std::int64_t>((i * 977) % 6000);
        fs::create_directories(fs::path(card_ + "/" + path).parent_path());
        write_file(card_ + "/" + path, random_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(i)));
        files_.push_back({path, size, 0, 0});
        total_ += size;
    }
    add_tmpfs_dests(2);
    copy_all();
    // This first pass is clean and fixes the meter total before any damage is done.
    for (const auto& l : verify()) EXPECT_TRUE(l.empty()) << l.front();
    meter_->finish();
    EXPECT_EQ(ui_->updates().back().done, 3 * total_);

    const std::string root = dests_[0]->path + "/";
    const CardFile& flipped = files_[7];
    const CardFile& gone = files_[150];
    const CardFile& grown = files_[299];
    std::string bytes = read_file(root + flipped.path);
    // A non-empty file is needed because byte 0 is flipped next. File 7 holds 839 bytes.
    ASSERT_FALSE(bytes.empty());
    bytes[0] = static_cast<char>(bytes[0] ^ 0x20);
    write_file(root + flipped.path, bytes);
    fs::remove(root + gone.path);
    const std::string longer = read_file(root + grown.path) + random_bytes(2 * MiB, 5);
    write_file(root + grown.path, longer);

    auto lists = verify();
    ASSERT_EQ(lists.size(), 3u);
    const std::string label = dest_label(*dests_[0]);
    // lists[1] is dests_[0]. Its three problems must come in file order 7, 150, 299, whatever
    // order the runs finish in.
    EXPECT_EQ(lists[1], (std::vector<std::string>{
                            label + ": " + flipped.path + ": hash " + reference_digest("xxh64", root + flipped.path) +
                                ", expected " + digests_[7],
                            label + ": missing on the drive: " + gone.path,
                            label + ": " + grown.path + ": size " + std::to_string(longer.size()) + ", expected " +
                                std::to_string(grown.size)}));
    EXPECT_TRUE(lists[0].empty());
    EXPECT_TRUE(lists[2].empty());
}

TEST_F(VerifyPhaseTest, AFileWithoutACopyTimeDigestNeverMatches) {
    add_tmpfs_dests(1);
    copy_all();
    // EMPTY.XML is the last file, so it has no entry, and both lines end with an empty expected
    // digest.
    digests_.pop_back();  // the list is one short: the last file has nothing to match
    auto lists = verify();
    ASSERT_EQ(lists.size(), 2u);
    const std::string empty_digest = reference_digest("xxh64", card_ + "/EMPTY.XML");
    EXPECT_EQ(lists[0], std::vector<std::string>{"card: EMPTY.XML: hash " + empty_digest + ", expected "});
    EXPECT_EQ(lists[1], std::vector<std::string>{dest_label(*dests_[0]) + ": EMPTY.XML: hash " + empty_digest +
                                                 ", expected "});
}

TEST_F(VerifyPhaseTest, ADriveUnpluggedBeforeItsCheckFailsAlone) {
    add_tmpfs_dests(3);
    copy_all();
    // mounts_[0] is the card, so mounts_[2] and mounts_[3] are d1 and d2, that is dests_[1] and
    // dests_[2].
    mounts_[2].unplug();
    mounts_[3].unplug();
    // d1 is left as an empty folder, which reads as a different drive. d2's folder is removed, so
    // its path fails with "No such file or directory".
    fs::remove(tmp_ / "d2");
    auto lists = verify();
    ASSERT_EQ(lists.size(), 4u);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_TRUE(lists[1].empty());
    const std::string unplugged = "drive " + dests_[1]->volume.name + " is no longer the same drive. Disconnected?";
    const std::string gone = "drive " + dests_[2]->volume.name + " is gone (No such file or directory). Disconnected?";
    EXPECT_EQ(lists[2], std::vector<std::string>{dest_label(*dests_[1]) + ": " + unplugged});
    EXPECT_EQ(lists[3], std::vector<std::string>{dest_label(*dests_[2]) + ": " + gone});
    EXPECT_EQ(dest_failure(*dests_[1]), unplugged);
    EXPECT_EQ(dest_failure(*dests_[2]), gone);
    // dests_[0] was never touched and must stay healthy.
    EXPECT_TRUE(dest_is_ok(*dests_[0]));
}

TEST_F(VerifyPhaseTest, ACardGoneDuringVerifyFailsNoDrive) {
    add_tmpfs_dests(1);
    copy_all();
    // mounts_[0] is the card. Only the card's list reports, and no destination is failed for it.
    mounts_[0].unplug();
    auto lists = verify();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], std::vector<std::string>{"card: the card disconnected during verify"});
    EXPECT_TRUE(lists[1].empty());
    EXPECT_TRUE(dest_is_ok(*dests_[0]));
}

TEST_F(VerifyPhaseTest, WithNoDriveLeftOnlyTheCardIsRead) {
    add_tmpfs_dests(1);
    copy_all();
    dests_.clear();  // the live list when every drive failed during the copy
    auto lists = verify();
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_TRUE(lists[0].empty());
}

TEST_F(VerifyPhaseTest, CancelStopsEveryWorkerAtItsNextFileAndNoneReadsAsChecked) {
    add_tmpfs_dests(1);
    copy_all();
    cancel_.set();
    // The count of progress updates before the phase shows whether the phase read anything.
    const auto updates = ui_->updates().size();
    auto lists = verify();
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], std::vector<std::string>{"card: stopped before every file was read back"});
    EXPECT_EQ(lists[1], std::vector<std::string>{dest_label(*dests_[0]) + ": stopped before every file was read back"});
    EXPECT_EQ(ui_->updates().size(), updates);  // nothing was read
    // Neither the card nor the copy was read back: neither is reported as matching.
    const auto events = checked(*ui_);
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_FALSE(e.ok) << e.label;
        // Each target's single problem is the stop line.
        EXPECT_EQ(e.problems, 1u) << e.label;
        EXPECT_TRUE(e.stopped) << e.label;  // not read back, and nothing found different
    }
}

TEST_F(VerifyPhaseTest, AFrozenCheckIsDeclaredStalledAndLeftBehind) {
    add_tmpfs_dests(1);
    dests_.push_back(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "", 32 * MiB)).dir(), 1));
    copy_all();
    // With a 1-second stall limit, a frozen check must be abandoned after about a second.
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    // The hook freezes only the check of the SSD1 volume, which is dests_[1].
    ScopedEnv freeze("VEXA_QOR_TEST_FREEZE_CHECK", "SSD1");
    const auto began = std::chrono::steady_clock::now();
    auto lists = verify();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the hook's hour
    const std::string label = dest_label(*dests_[1]);
    const std::string reason = "stopped responding for 1s while being checked. Disconnected or failing?";
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2], std::vector<std::string>{label + ": " + reason});
    // The failure is shown after the copy's name, which it does not repeat.
    EXPECT_EQ(dest_failure(*dests_[1]), reason);
    EXPECT_TRUE(dest_is_ok(*dests_[0]));
    const auto lines = ui_->texts();
    // The UI log gets the failure as the copy's label, " FAILED: ", and the reason.
    EXPECT_NE(std::find(lines.begin(), lines.end(), label + " FAILED: " + reason), lines.end());
    bool stalled_event = false;
    for (const auto& e : checked(*ui_))
        if (e.label == label) stalled_event = !e.ok && e.problems == 1 && e.index == 1u;
    EXPECT_TRUE(stalled_event);
    // The frozen worker wakes when the phase ends, and says nothing more.
    const auto calls = ui_->calls();
    // Any late UI call from the frozen worker within 300 ms would change the call count.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(ui_->calls(), calls);
}

TEST_F(VerifyPhaseTest, ADriveHungInARealReadNeverReachesTheSinkLate) {
    add_tmpfs_dests(1);
    // exFAT is served by a FUSE daemon, so freezing that process makes real reads hang.
    auto& exfat = mount(Mount::exfat(tmp_ / "x", "BACKUP", 32 * MiB));
    dests_.push_back(make_dest(exfat.dir(), 1));
    copy_all();
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    // Freezing the daemon makes the copy's reads block with the stall limit at 1 second.
    Freeze frozen(fuse_daemon(exfat.dir()));
    auto lists = verify();
    const std::string label = dest_label(*dests_[1]);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_TRUE(lists[0].empty());
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2],
              std::vector<std::string>{label + ": stopped responding for 1s while being checked. Disconnected or failing?"});
    // The drive answers again after the phase: the abandoned worker finishes
    // its read and goes, without a progress snapshot or an event.
    const auto calls = ui_->calls();
    frozen.thaw();
    // The wait of 1500 ms is longer than the stall limit, leaving the released worker time to
    // finish its read.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(ui_->calls(), calls);
}

}  // namespace
