// Whole offloads on real volumes: an exFAT camera card through exfat-fuse and
// ext4 or tmpfs drives, in a private mount namespace. Each case drives
// `run_offload` exactly as the desktop shell does and then looks at what is on
// the drives, in the ledger and in the records folder.
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "card_fixture.h"
#include "fsio.h"
#include "ledger.h"
#include "offload.h"
#include "offload_fixtures.h"
#include "testkit.h"
#include "verify.h"

using namespace vq;
using namespace vq::test;
namespace fs = std::filesystem;

namespace {

// A recording sink that can also act at a chosen moment, from the job thread.
class HookUi : public RecordingUi {
public:
    std::function<void(const ProgressUpdate&)> on_progress;
    std::function<void(const OffloadEvent&)> on_event;
    bool answer = true;

    void progress(const ProgressUpdate& u) override {
        RecordingUi::progress(u);
        if (on_progress) on_progress(u);
    }
    void event(const OffloadEvent& e) override {
        RecordingUi::event(e);
        if (on_event) on_event(e);
    }
    bool confirm(const std::string& q) override {
        RecordingUi::confirm(q);
        return answer;
    }
};

struct CancelReset {
    ~CancelReset() { cancel_flag.store(false); }
};

// The card, the drives and the environment of one offload.
struct Rig {
    TempDir tmp;
    ScopedEnv logs{"VEXA_QOR_LOGS", tmp / "records"};
    ScopedEnv home{"HOME", tmp / "home"};
    ScopedEnv stall{"VEXA_QOR_STALL_SECS", "5"};
    std::optional<Mount> card;
    CameraCard layout;
    std::vector<Mount> drives;
    OffloadConfig config = default_config();
    CancelReset reset_cancel;

    Rig() {
        fs::create_directories(tmp / "home");
        card.emplace(Mount::exfat(tmp / "card", "CARD"));
        layout = make_camera_card(card->dir());
        config.source = card->dir();
        config.project = "Feature";
        config.roll = "A001";
        config.date = "2025-03-07";
        config.yes = true;
        config.operator_name = "dit";
    }
    void add_ext4(const std::string& label, std::uint64_t bytes = 128ull << 20) {
        drives.push_back(Mount::ext4(tmp / label, label, "", bytes));
        config.dests.push_back(drives.back().dir());
    }
    void add_tmpfs(const std::string& name, std::uint64_t bytes) {
        drives.push_back(Mount::tmpfs(tmp / name, bytes));
        config.dests.push_back(drives.back().dir());
    }
    std::string roll_folder(std::size_t i) const { return drives[i].dir() + "/Feature/2025-03-07/A001"; }
};

std::vector<std::string> files_named(const std::string& root, const std::string& suffix) {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(root))
        if (e.path().string().ends_with(suffix)) found.push_back(e.path().string());
    return found;
}

template <class T>
std::vector<T> events_of(const RecordingUi& ui) {
    std::vector<T> out;
    for (const auto& e : ui.events())
        if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
    return out;
}

bool logged(const RecordingUi& ui, const std::string& needle) {
    for (const auto& t : ui.texts())
        if (t.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(Offload, CopiesVerifiesAndRecordsACardOnTwoDrives) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_ext4("SSD1");
    rig.add_ext4("SSD2");
    auto ui = std::make_shared<HookUi>();

    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 0u);
    EXPECT_TRUE(outcome->safe);
    EXPECT_EQ(outcome->message, "PASS: A001 verified on 2 drives. Safe to hand the card back.");
    ASSERT_EQ(outcome->verified.size(), 2u);
    ASSERT_TRUE(outcome->report);

    for (std::size_t i = 0; i < 2; ++i) {
        std::string roll = rig.roll_folder(i);
        EXPECT_EQ(outcome->verified[i], roll);
        for (const auto& rel : rig.layout.files) {
            std::string on_card = rig.card->dir() + "/" + rel, on_copy = roll + "/" + rel;
            EXPECT_EQ(read_file(on_copy), read_file(on_card)) << rel;
            auto a = file_info(on_card), b = file_info(on_copy);
            ASSERT_TRUE(a && b) << rel;
            EXPECT_EQ(b->mtime, a->mtime) << rel;
            EXPECT_EQ(b->mtime_nanos, a->mtime_nanos) << rel;
        }
        for (const auto& dir : rig.layout.dirs) EXPECT_TRUE(folder_exists(roll + "/" + dir)) << dir;
        for (const auto* name : {"A001_report.txt", "A001_files.csv", "A001_varezed.json"})
            EXPECT_TRUE(fs::is_regular_file(roll + "/" + name)) << name;
        auto mhl = files_named(roll + "/ascmhl", ".mhl");
        ASSERT_EQ(mhl.size(), 1u);
        EXPECT_EQ(xmllint_errors(mhl[0]), "");
        EXPECT_EQ(xmllint_errors(roll + "/ascmhl/ascmhl_chain.xml"), "");
        // Skipped system entries are never copied.
        EXPECT_FALSE(fs::exists(roll + "/.DS_Store"));
    }
    for (const auto& m : rig.drives) {
        EXPECT_TRUE(files_named(m.dir(), ".varezed-partial").empty());
        EXPECT_TRUE(files_named(m.dir(), ".varezed-tmp").empty());
    }

    auto ledger = read_ledger();
    ASSERT_EQ(ledger.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = ledger[0].begin(); it != ledger[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "camera", "card_uuid", "date", "dests", "end_local",
                                              "files", "fingerprint", "hash", "legacy_fingerprint", "project",
                                              "result", "roll", "tool", "verified"}));
    EXPECT_EQ(ledger[0]["result"], "PASS");
    EXPECT_EQ(ledger[0]["tool"], "vexa-qor 2.1.1");
    EXPECT_EQ(ledger[0]["files"], rig.layout.files.size());
    // The ledger is written on one line, in byte order of its keys.
    std::string raw = read_file(logs_dir() + "/ledger.jsonl");
    EXPECT_EQ(raw.find("{\"bytes\":"), 0u);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);

    std::string txt = *outcome->report;
    EXPECT_TRUE(txt.starts_with(logs_dir() + "/Feature_A001_"));
    EXPECT_TRUE(fs::is_regular_file(txt));
    EXPECT_TRUE(fs::is_regular_file(txt.substr(0, txt.size() - 4) + ".json"));

    // The stages in order, and one re-read of each target.
    std::vector<std::string> phases;
    for (const auto& p : events_of<PhaseEvent>(*ui)) phases.push_back(p.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"scan", "copy", "verify", "report"}));
    auto scanned = events_of<ScannedEvent>(*ui);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].files, rig.layout.files.size());
    EXPECT_EQ(events_of<CheckedEvent>(*ui).size(), 3u);
    auto done = events_of<DoneEvent>(*ui);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, "PASS");
    EXPECT_TRUE(done[0].safe);
    EXPECT_EQ(done[0].report, txt);
    EXPECT_EQ(done[0].hash, "xxHash64");
    EXPECT_TRUE(logged(*ui, std::string(64, '#') + "\n  PASS: A001 verified on 2 drives."));
}

// The verdict line and "safe" for the number of copies asked for.
TEST(Offload, VerdictFollowsTheCopiesAskedFor) {
    VQ_REQUIRE_MOUNTS();
    struct Case {
        int drives;
        std::uint64_t min_copies;
        bool safe;
        const char* message;
    };
    const Case cases[] = {
        {1, 2, false, "PASS: A001 verified on 1 drive. Only 1 copy: do NOT format the card yet."},
        {1, 1, true, "PASS: A001 verified on 1 drive. Safe to hand the card back."},
        {2, 2, true, "PASS: A001 verified on 2 drives. Safe to hand the card back."},
    };
    for (const auto& c : cases) {
        Rig rig;
        rig.config.check_clips = false;
        rig.config.min_copies = c.min_copies;
        for (int i = 0; i < c.drives; ++i) rig.add_tmpfs("ram" + std::to_string(i), 96 << 20);
        auto ui = std::make_shared<HookUi>();
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_EQ(outcome->safe, c.safe);
        EXPECT_EQ(outcome->failed, 0u);
        EXPECT_TRUE(logged(*ui, "  " + std::string(c.message)));
    }
}

TEST(Offload, ANoToTheQuestionCopiesNothing) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.yes = false;
    rig.add_tmpfs("ram", 96 << 20);
    auto ui = std::make_shared<HookUi>();
    ui->answer = false;
    auto outcome = run_offload(rig.config, ui);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "cancelled.");
    ASSERT_EQ(ui->events().size(), 1u);
    EXPECT_EQ(std::get<PhaseEvent>(ui->events()[0]).phase, "scan");
    EXPECT_TRUE(fs::is_empty(rig.drives[0].dir()));
}

// Cancel mid-file: STOPPED, no ledger line, the partial file stays; the
// re-run is refused as an unfinished attempt and passes with retry.
TEST(Offload, CancelStopsAndRetryStartsTheRollOver) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    write_file(rig.card->dir() + "/A000BIG.bin", random_bytes(17 << 20, 7));
    rig.add_tmpfs("ram", 128 << 20);
    auto ui = std::make_shared<HookUi>();
    ui->on_progress = [](const ProgressUpdate& u) {
        if (u.phase == "copy  " && u.done > 0) cancel_flag.store(true);
    };
    auto stopped = run_offload(rig.config, ui);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this "
              "roll over.");
    EXPECT_TRUE(read_ledger().empty());
    EXPECT_TRUE(events_of<DoneEvent>(*ui).empty());
    EXPECT_FALSE(files_named(rig.roll_folder(0), ".varezed-partial").empty());

    cancel_flag.store(false);
    auto again = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("Never overwriting. It looks like an unfinished"), std::string::npos)
        << again.error();

    rig.config.retry = true;
    auto retried_ui = std::make_shared<HookUi>();
    auto retried = run_offload(rig.config, retried_ui);
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(retried->failed, 0u);
    EXPECT_TRUE(logged(*retried_ui, "  clearing the unfinished attempt at " + rig.roll_folder(0)));
    EXPECT_TRUE(files_named(rig.roll_folder(0), ".varezed-partial").empty());
    EXPECT_EQ(read_file(rig.roll_folder(0) + "/A000BIG.bin"), read_file(rig.card->dir() + "/A000BIG.bin"));
    EXPECT_EQ(read_ledger().size(), 1u);
}

// A drive that fills up fails alone; the other copy is complete and recorded.
TEST(Offload, ADriveThatFillsUpFailsAlone) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    write_file(rig.card->dir() + "/A000BIG.bin", random_bytes(3 << 20, 3));
    rig.add_ext4("SSD1");
    rig.add_tmpfs("small", 72 << 20);
    // The preflight's space check would refuse a full drive: fill it only
    // once the copy has begun.
    auto ui = std::make_shared<HookUi>();
    std::string filler = rig.drives[1].dir() + "/filler.bin";
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "copy")
            write_file(filler, std::string(70 << 20, 'x'));
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_FALSE(outcome->safe);
    EXPECT_EQ(outcome->message, "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD. 1 copy did verify (SSD1 (" +
                                    rig.drives[0].dir() + ")).");
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    EXPECT_TRUE(logged(*ui, "copy 2 (" + rig.drives[1].dir() + ") FAILED: write failed on A000BIG.bin: No space "
                                                               "left on device"));
    EXPECT_TRUE(fs::is_regular_file(rig.roll_folder(0) + "/A001_varezed.json"));
    EXPECT_FALSE(fs::exists(rig.roll_folder(1) + "/A001_varezed.json"));
    auto ledger = read_ledger();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["result"], "FAIL");
    EXPECT_EQ(ledger[0]["verified"].size(), 1u);
    EXPECT_EQ(ledger[0]["dests"].size(), 2u);
}

// Pulling a drive fails that copy only; pulling the card stops the offload.
TEST(Offload, PulledDriveFailsAlonePulledCardStops) {
    VQ_REQUIRE_MOUNTS();
    {
        Rig rig;
        rig.config.check_clips = false;
        rig.add_tmpfs("ram1", 96 << 20);
        rig.add_tmpfs("ram2", 96 << 20);
        auto ui = std::make_shared<HookUi>();
        ui->on_progress = [&](const ProgressUpdate& u) {
            if (u.phase == "copy  " && u.item == 1) rig.drives[1].unplug();
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        // Pulled mid-file, the copy cannot be finished on that drive.
        EXPECT_TRUE(logged(*ui, "copy 2 (" + rig.drives[1].dir() + ") FAILED: "));
        EXPECT_FALSE(logged(*ui, "copy 1 (" + rig.drives[0].dir() + ") FAILED: "));
    }
    {
        Rig rig;
        rig.config.check_clips = false;
        rig.add_tmpfs("ram1", 96 << 20);
        auto ui = std::make_shared<HookUi>();
        ui->on_progress = [&](const ProgressUpdate& u) {
            if (u.phase == "copy  " && u.item == 1) rig.card->unplug();
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_FALSE(outcome);
        EXPECT_TRUE(outcome.error().ends_with(". The card is NOT offloaded. Do not format it.")) << outcome.error();
        EXPECT_TRUE(read_ledger().empty());
    }
}

// A report that cannot be written fails that copy; copies written after it
// show it as failed, under the verdict as it stood then.
TEST(Offload, AReportWriteFailureFailsThatCopy) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    rig.add_tmpfs("ram1", 96 << 20);
    rig.add_tmpfs("ram2", 96 << 20);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "report")
            fs::create_directories(rig.roll_folder(0) + "/A001_report.txt");
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(1)});
    EXPECT_TRUE(logged(*ui, "copy 1 (" + rig.drives[0].dir() + ") FAILED: report not written"));
    std::string second = read_file(rig.roll_folder(1) + "/A001_report.txt");
    EXPECT_NE(second.find("PASS"), std::string::npos);
    EXPECT_NE(second.find("FAILED"), std::string::npos);
    ASSERT_TRUE(outcome->report);
    std::string kept = read_file(*outcome->report);
    EXPECT_NE(kept.find("FAIL"), std::string::npos);
    EXPECT_NE(kept.find("could not write the report"), std::string::npos);
}

// A records folder that cannot be made changes nothing but the absent report.
TEST(Offload, AnUnwritableRecordsFolderLeavesTheVerdictAlone) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    rig.config.min_copies = 1;
    rig.add_tmpfs("ram1", 96 << 20);
    write_file(rig.tmp / "blocker", "a file where the records folder would be");
    ScopedEnv logs("VEXA_QOR_LOGS", rig.tmp / "blocker/records");
    auto ui = std::make_shared<HookUi>();
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 0u);
    EXPECT_TRUE(outcome->safe);
    EXPECT_FALSE(outcome->report);
    auto done = events_of<DoneEvent>(*ui);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].report);
    EXPECT_TRUE(logged(*ui, "could not write the ledger: "));
}

TEST(Offload, ListingCheckNamesUnexpectedAndMissingEntries) {
    TempDir tmp;
    write_file(tmp / "copy/a.mov", "1");
    write_file(tmp / "copy/extra.txt", "2");
    write_file(tmp / "copy/A001_report.txt", "own output, not counted");
    CardScan card;
    for (const char* p : {"z.mov", "a.mov", "b/c.mov"}) card.files.push_back(CardFile{p, 1, 0, 0});
    card.dirs = {"b", "EMPTY"};
    VolumeInfo ssd1, ssd2;
    ssd1.name = "SSD1";
    ssd2.name = "SSD2";
    DestState dest(tmp / "copy", ssd1, 0, 1);
    EXPECT_EQ(compare_copy_listing(dest, card),
              (std::vector<std::string>{"copy 1 (SSD1): unexpected file on the drive: extra.txt",
                                        "copy 1 (SSD1): missing on the drive: b/c.mov",
                                        "copy 1 (SSD1): missing on the drive: z.mov",
                                        "copy 1 (SSD1): folder missing on the drive: b",
                                        "copy 1 (SSD1): folder missing on the drive: EMPTY"}));
    DestState gone(tmp / "nowhere", ssd2, 1, 1);
    EXPECT_EQ(compare_copy_listing(gone, card), std::vector<std::string>{"copy 2 (SSD2): cannot list the copy"});
}

// A copy made by an offload checks clean against its own history, and against
// its JSON record once the history is gone; damage is named file by file.
TEST(Offload, ACopyChecksAgainstItsHistoryAndItsRecord) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    rig.config.min_copies = 1;
    rig.add_tmpfs("ram1", 96 << 20);
    auto outcome = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_TRUE(outcome && outcome->failed == 0);
    std::string roll = rig.roll_folder(0);

    auto ui = std::make_shared<HookUi>();
    auto against_history = verify_folder(roll, true, ui);
    ASSERT_TRUE(against_history) << against_history.error();
    EXPECT_FALSE(against_history->failed) << testing::PrintToString(against_history->problems);
    EXPECT_EQ(files_named(roll + "/ascmhl", ".mhl").size(), 2u);

    fs::remove_all(roll + "/ascmhl");
    auto against_record = verify_folder(roll, true, ui);
    ASSERT_TRUE(against_record) << against_record.error();
    EXPECT_FALSE(against_record->failed) << testing::PrintToString(against_record->problems);
    EXPECT_FALSE(fs::exists(roll + "/ascmhl"));

    const std::string& clip = rig.layout.clips.at(0);
    std::string bytes = read_file(roll + "/" + clip);
    bytes[bytes.size() / 2] ^= 1;
    write_file(roll + "/" + clip, bytes);
    fs::remove(roll + "/" + rig.layout.clips.at(1));
    write_file(roll + "/added.mov", "not from the card");
    auto damaged = verify_folder(roll, false, ui);
    ASSERT_TRUE(damaged) << damaged.error();
    EXPECT_TRUE(damaged->failed);
    EXPECT_THAT(damaged->problems,
                testing::UnorderedElementsAre("hash changed: " + clip, "missing: " + rig.layout.clips.at(1),
                                              "not in the record: added.mov"));
}
