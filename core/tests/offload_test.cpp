// Whole offloads on real volumes: an exFAT camera card through exfat-fuse and
// ext4 or tmpfs drives, in a private mount namespace. Each case drives
// `run_offload` exactly as the desktop shell does and then looks at what is on
// the drives, in the ledger and in the records folder.
#include <fcntl.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <map>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "card_fixture.h"
#include "fsio.h"
#include "ledger.h"
#include "mhl.h"
#include "offload.h"
#include "offload_fixtures.h"
#include "report.h"
#include "testkit.h"
#include "util.h"
#include "verify.h"
#include "volume.h"

using namespace vq;
using namespace vq::test;
namespace fs = std::filesystem;

namespace {

// A recording sink that can also act at a chosen moment, from the job thread.
class HookUi : public RecordingUi {
public:
    std::function<void(const ProgressUpdate&)> on_progress;
    std::function<void(const OffloadEvent&)> on_event;
    std::function<void()> on_confirm;
    bool answer = true;
    std::vector<std::string> questions;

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
        questions.push_back(q);
        if (on_confirm) on_confirm();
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

    explicit Rig(std::uint64_t card_bytes = 32ull << 20) {
        fs::create_directories(tmp / "home");
        card.emplace(Mount::exfat(tmp / "card", "CARD", card_bytes));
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
    void add_exfat(const std::string& label, std::uint64_t bytes = 64 << 20, const std::string& image_folder = "") {
        drives.push_back(Mount::exfat(tmp / label, label, bytes, image_folder));
        config.dests.push_back(drives.back().dir());
    }
    void add_tmpfs(const std::string& name, std::uint64_t bytes) {
        drives.push_back(Mount::tmpfs(tmp / name, bytes));
        config.dests.push_back(drives.back().dir());
    }
    // Drives "ram1" ... "ram{n}", and no clip check, for cases about the run.
    void add_rams(int n) {
        config.check_clips = false;
        for (int i = 1; i <= n; ++i) add_tmpfs("ram" + std::to_string(i), 96 << 20);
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

// The style of the first log line that is exactly `text`; none when absent.
std::optional<LogStyle> style_of(const RecordingUi& ui, const std::string& text) {
    for (const auto& l : ui.lines())
        if (l.text == text) return l.style;
    return std::nullopt;
}

std::string banner(const std::string& message) {
    std::string bar(64, '#');
    return bar + "\n  " + message + "\n" + bar + "\n";
}

// Files of a records folder whose names start with the project and roll.
std::vector<std::string> record_copies() {
    std::vector<std::string> names;
    if (!fs::is_directory(logs_dir())) return names;
    for (auto& e : fs::directory_iterator(logs_dir()))
        if (e.path().filename().string().starts_with("Feature_A001_")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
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
        // Every card folder, the empty one too, with the card folder's time.
        for (const auto& dir : rig.layout.dirs) {
            auto on_copy = file_info(roll + "/" + dir);
            ASSERT_TRUE(on_copy && on_copy->kind == FileKind::folder) << dir;
            EXPECT_EQ(on_copy->mtime, kCardTime) << dir;
        }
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

    auto ledger = read_ledger().value();
    ASSERT_EQ(ledger.size(), 1u);
    std::vector<std::string> keys;
    for (auto it = ledger[0].begin(); it != ledger[0].end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "camera", "card_uuid", "date", "dests", "end_local",
                                              "files", "fingerprint", "hash", "legacy_fingerprint", "project",
                                              "result", "roll", "safe", "staged", "tool", "verified",
                                              "verified_disks", "verified_volumes"}));
    EXPECT_EQ(ledger[0]["safe"], true);
    // Each copy's whole disks, for counting copies per disk across runs.
    const auto disks0 = volume_info(rig.drives[0].dir())->disk_ids, disks1 = volume_info(rig.drives[1].dir())->disk_ids;
    EXPECT_EQ(disks0.size(), 1u);
    EXPECT_NE(disks0, disks1);
    EXPECT_EQ(ledger[0]["verified_disks"], (std::vector<std::vector<std::string>>{disks0, disks1}));
    EXPECT_EQ(ledger[0]["verified_volumes"],
              (std::vector<std::string>{*volume_info(rig.drives[0].dir())->uuid, *volume_info(rig.drives[1].dir())->uuid}));
    EXPECT_EQ(ledger[0]["result"], "PASS");
    EXPECT_EQ(ledger[0]["tool"], "vexa-qor 2.1.1");
    EXPECT_EQ(ledger[0]["files"], rig.layout.files.size());
    EXPECT_EQ(ledger[0]["dests"], (std::vector<std::string>{rig.roll_folder(0), rig.roll_folder(1)}));
    EXPECT_EQ(ledger[0]["verified"], ledger[0]["dests"]);
    EXPECT_EQ(ledger[0]["hash"], "xxh64");
    EXPECT_EQ(ledger[0]["date"], "2025-03-07");
    EXPECT_EQ(ledger[0]["project"], "Feature");
    EXPECT_EQ(ledger[0]["roll"], "A001");
    std::int64_t bytes = 0;
    for (const auto& rel : rig.layout.files) bytes += static_cast<std::int64_t>(fs::file_size(rig.card->dir() + "/" + rel));
    EXPECT_EQ(ledger[0]["bytes"], bytes);
    // The ledger is written on one line, in byte order of its keys.
    std::string raw = read_file(logs_dir() + "/ledger.jsonl");
    EXPECT_EQ(raw.find("{\"bytes\":"), 0u);
    EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);

    std::string txt = *outcome->report;
    EXPECT_TRUE(txt.starts_with(logs_dir() + "/Feature_A001_"));
    EXPECT_TRUE(fs::is_regular_file(txt));
    EXPECT_TRUE(fs::is_regular_file(txt.substr(0, txt.size() - 4) + ".json"));

    // The stages in order, and one re-read of each target.
    std::vector<std::string> kinds;
    for (const auto& e : ui->events()) kinds.push_back(event_type(e));
    EXPECT_EQ(kinds, (std::vector<std::string>{"phase", "scanned", "phase", "phase", "checked", "checked", "checked",
                                               "phase", "phase", "done"}));
    std::vector<std::string> phases;
    for (const auto& p : events_of<PhaseEvent>(*ui)) phases.push_back(p.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"scan", "copy", "verify", "clips", "report"}));
    // The clip check counts in clips, each named before it is opened, and
    // ends finished at all of them.
    std::vector<ProgressUpdate> clip_steps;
    for (const auto& u : ui->updates())
        if (u.phase == "clips ") clip_steps.push_back(u);
    ASSERT_FALSE(clip_steps.empty());
    EXPECT_EQ(clip_steps.front().file, rig.layout.clips.at(0));
    EXPECT_EQ(clip_steps.front().item, 1u);
    const ProgressUpdate& last = clip_steps.back();
    EXPECT_TRUE(last.finished);
    EXPECT_EQ(std::tuple(last.done, last.total, last.item, last.items),
              std::tuple(std::int64_t(2), std::int64_t(2), std::uint64_t(2), std::uint64_t(2)));
    const std::vector<std::string> warnings{"empty (0 byte) file on the card: EMPTY.BIN"};
    auto scanned = events_of<ScannedEvent>(*ui);
    ASSERT_EQ(scanned.size(), 1u);
    EXPECT_EQ(scanned[0].files, rig.layout.files.size());
    EXPECT_EQ(scanned[0].bytes, bytes);
    EXPECT_EQ(scanned[0].camera, ledger[0]["camera"]);
    EXPECT_EQ(scanned[0].skipped, rig.layout.skipped.size());
    EXPECT_EQ(scanned[0].warnings, warnings);
    auto done = events_of<DoneEvent>(*ui);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, "PASS");
    EXPECT_TRUE(done[0].safe);
    EXPECT_EQ(done[0].verified, outcome->verified);
    EXPECT_EQ(done[0].message, outcome->message);
    EXPECT_EQ(done[0].report, txt);
    EXPECT_EQ(done[0].files, rig.layout.files.size());
    EXPECT_EQ(done[0].bytes, bytes);
    EXPECT_GT(done[0].copy_secs, 0);
    EXPECT_GT(done[0].verify_secs, 0);
    EXPECT_EQ(done[0].hash, "xxHash64");
    EXPECT_EQ(done[0].warnings, warnings);

    EXPECT_EQ(style_of(*ui, "\nCOPY  xxHash64, one read of the card to every drive"), LogStyle::good);
    EXPECT_EQ(style_of(*ui, "\nVERIFY  re-reading the card and every copy from disk"), LogStyle::good);
    EXPECT_EQ(style_of(*ui, "Checking clips ..."), LogStyle::plain);
    EXPECT_EQ(style_of(*ui, read_file(txt)), LogStyle::plain);
    EXPECT_EQ(style_of(*ui, banner(outcome->message)), LogStyle::good);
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

// Copies count per medium: two copies on one (an image file stored on the
// other drive, two images on one RAM disk, an overlay writing onto the other
// drive; allowed here) make one drive, a view served from user space or a
// network view this computer serves makes none, and the ledger keeps each
// copy's disks (none where they can't be named).
// A view that hands O_DIRECT on to an ext4 drive refuses unbuffered reads:
// its files are re-read through the cache, dropped first, and that is said.
TEST(Offload, CopiesCountPerDiskAndAViewIsReReadThroughTheCache) {
    VQ_REQUIRE_MOUNTS();
    if (!Mount::fuse_view_available()) GTEST_SKIP() << "no FUSE view helper (libfuse3) here";
    struct Case {
        const char* what;
        std::function<void(Rig&)> setup;
        std::string message;
        bool safe;
        std::string warning;  // a line the run must warn with, "" for none
        bool copies_share_disks;
    };
    const std::string one = "PASS: A001 verified on 1 drive. Only 1 copy: do NOT format the card yet.";
    const std::string fell_back = ": re-read through the system's cache, dropped before each file, not straight from the ";
    const std::vector<Case> cases = {
        {"an image stored on drive 1 as drive 2",
         [](Rig& rig) {
             rig.add_ext4("SSD1");
             fs::create_directories(rig.drives[0].dir() + "/images");
             rig.drives.push_back(Mount::ext4(rig.tmp / "IMG", "IMG", "", 96ull << 20, rig.drives[0].dir() + "/images"));
             rig.config.dests.push_back(rig.drives.back().dir());
         },
         one, false, "", true},
        {"two folders on drive 1",
         [](Rig& rig) {
             rig.add_ext4("SSD1");
             rig.config.dests = {rig.drives[0].dir() + "/a", rig.drives[0].dir() + "/b"};
             fs::create_directories(rig.config.dests[0]);
             fs::create_directories(rig.config.dests[1]);
         },
         one, false, "", true},
        {"a view of a folder on drive 1 as drive 2",
         [](Rig& rig) {
             rig.add_ext4("SSD1");
             fs::create_directories(rig.drives[0].dir() + "/shared");
             rig.drives.push_back(Mount::fuse_view(rig.tmp / "view", rig.drives[0].dir() + "/shared"));
             rig.config.dests.push_back(rig.drives.back().dir());
         },
         one, false, "copy 2 (" + std::string() + "VIEW)" + fell_back + "drive (it refused unbuffered reads)", false},
        {"a network view of a folder on drive 1, served by this computer, as drive 2",
         [](Rig& rig) {
             rig.add_ext4("SSD1");
             const std::string shared = rig.drives[0].dir() + "/shared";
             fs::create_directories(shared);
             rig.drives.push_back(Mount::fuse_view(rig.tmp / "ssh", shared, "sshfs", "localhost:" + shared));
             rig.config.dests.push_back(rig.drives.back().dir());
         },
         one, false, "", false},
        {"two images on one RAM disk as two drives",
         [](Rig& rig) {
             rig.drives.push_back(Mount::tmpfs(rig.tmp / "ram", 300ull << 20));
             const std::string ram = rig.drives.back().dir();
             for (const char* label : {"IMGA", "IMGB"}) {
                 rig.drives.push_back(Mount::ext4(rig.tmp / label, label, "", 96ull << 20, ram));
                 rig.config.dests.push_back(rig.drives.back().dir());
             }
         },
         one, false, "", true},
        {"an overlay writing onto drive 1 as drive 2",
         [](Rig& rig) {
             rig.add_ext4("SSD1");
             fs::create_directories(rig.tmp / "lower");
             rig.drives.push_back(Mount::overlay(rig.tmp / "overlay", rig.tmp / "lower", rig.drives[0].dir() + "/upper"));
             rig.config.dests.push_back(rig.drives.back().dir());
         },
         one, false, "", true},
        {"a card read through a view of an ext4 drive",
         [](Rig& rig) {
             rig.add_ext4("SRC");
             make_camera_card(rig.drives[0].dir() + "/card");
             rig.drives.push_back(Mount::fuse_view(rig.tmp / "cardview", rig.drives[0].dir() + "/card"));
             rig.config.source = rig.drives.back().dir();
             rig.config.dests.clear();
             rig.add_rams(2);
         },
         "PASS: A001 verified on 2 drives. Safe to hand the card back.", true,
         "card" + fell_back + "card (it refused unbuffered reads)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.config.check_clips = false;
        rig.config.allow_same_drive = true;
        c.setup(rig);
        auto ui = std::make_shared<HookUi>();
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 0u);
        EXPECT_EQ(outcome->message, c.message);
        EXPECT_EQ(outcome->safe, c.safe);
        EXPECT_EQ(outcome->verified.size(), 2u);
        auto done = events_of<DoneEvent>(*ui);
        ASSERT_EQ(done.size(), 1u);
        std::string warning = c.warning;
        if (const auto at = warning.find("VIEW)"); at != std::string::npos)
            warning.replace(at, 5, rig.drives.back().dir() + ")");
        if (!warning.empty()) {
            EXPECT_NE(std::find(done[0].warnings.begin(), done[0].warnings.end(), warning), done[0].warnings.end())
                << ::testing::PrintToString(done[0].warnings);
            EXPECT_TRUE(logged(*ui, "  " + warning));
        }
        // Each copy's report says the verdict's count, as the banner does.
        const std::string result = c.safe ? "RESULT:     PASS  (2 verified copies, safe to format the card)"
                                          : "RESULT:     PASS  (only 1 verified copy, do not format the card yet)";
        for (const auto& roll : outcome->verified)
            EXPECT_NE(read_file(roll + "/A001_report.txt").find("\n" + result + "\n"), std::string::npos) << roll;
        auto ledger = read_ledger().value();
        ASSERT_EQ(ledger.size(), 1u);
        EXPECT_EQ(ledger[0]["safe"], c.safe);
        const auto& disks = ledger[0]["verified_disks"];
        ASSERT_EQ(disks.size(), 2u);
        if (c.copies_share_disks) {
            EXPECT_EQ(disks[0], disks[1]);
            EXPECT_EQ(disks[0].size(), 1u);
        }
        for (std::size_t i = 0; i < 2; ++i) {
            const auto v = volume_info(rig.config.dests[i]);
            ASSERT_TRUE(v);
            EXPECT_EQ(disks[i], v->disk_ids);  // a view: none
        }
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
    std::int64_t bytes = 0;
    for (const auto& rel : rig.layout.files) bytes += static_cast<std::int64_t>(fs::file_size(rig.card->dir() + "/" + rel));
    EXPECT_EQ(ui->questions, std::vector<std::string>{"\nCopy " + format_size(bytes) + " from CARD (" + rig.card->dir() +
                                                      ") to 1 drive(s) as Feature/2025-03-07/A001? [y/N] "});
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
    EXPECT_TRUE(read_ledger().value().empty());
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
    EXPECT_EQ(read_ledger().value().size(), 1u);
}

// A kill after the copy of many small files and before their drive's flush
// leaves them under their partial names only, never a card file's name over
// bytes that may not have reached the drive; a retry clears them and
// finishes the roll.
TEST(Offload, AKillBeforeTheDrivesFlushLeavesOnlyPartialNamesAndARetryFinishes) {
    VQ_REQUIRE_MOUNTS();
    Rig rig(64ull << 20);
    rig.config.check_clips = false;
    std::vector<std::string> stills;
    for (int i = 0; i < 400; ++i) {
        stills.push_back("DCIM/1" + std::to_string(i / 200) + "0CANON/IMG_" + std::to_string(1000 + i) + ".JPG");
        fs::create_directories(fs::path(rig.card->dir() + "/" + stills.back()).parent_path());
        write_file(rig.card->dir() + "/" + stills.back(), random_bytes(4096, 900 + i));
    }
    rig.add_ext4("SSD1");
    rig.add_tmpfs("ram", 96 << 20);
    const std::string gate = rig.tmp / "flush-gate";
    write_file(gate, rig.roll_folder(0));

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VEXA_QOR_TEST_HOLD_FLUSH", gate.c_str(), 1);
        (void)run_offload(rig.config, std::make_shared<HookUi>());
        ::_exit(0);
    }
    const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, std::chrono::seconds(120));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove(gate);
    ASSERT_TRUE(held) << "the offload never reached the drive's flush";

    std::size_t partial = 0;
    for (const auto& e : fs::recursive_directory_iterator(rig.roll_folder(0))) {
        if (!e.is_regular_file()) continue;
        EXPECT_TRUE(e.path().string().ends_with(".varezed-partial")) << e.path();
        ++partial;
    }
    EXPECT_GE(partial, stills.size());  // and the camera's other files

    rig.config.retry = true;
    auto ui = std::make_shared<HookUi>();
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 0u) << outcome->message;
    EXPECT_TRUE(logged(*ui, "  clearing the unfinished attempt at " + rig.roll_folder(0)));
    for (std::size_t d = 0; d < rig.drives.size(); ++d) {
        EXPECT_TRUE(files_named(rig.roll_folder(d), ".varezed-partial").empty());
        for (const auto& still : stills)
            ASSERT_EQ(read_file(rig.roll_folder(d) + "/" + still), read_file(rig.card->dir() + "/" + still)) << still;
    }
}

// A drive unmounted after the copy, before its flush: its roll's folders
// are never made in the folder it was mounted on (this computer's own disk),
// and the drive fails; the other copy verifies.
TEST(Offload, ADriveUnmountedBeforeItsFlushGetsNoFoldersOnTheEmptyMountPoint) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
    const std::string gate = rig.tmp / "flush-gate";
    write_file(gate, rig.roll_folder(1));
    ScopedEnv hold("VEXA_QOR_TEST_HOLD_FLUSH", gate);
    std::thread pull([&] {
        if (wait_until([&] { return fs::exists(gate + ".held"); }, std::chrono::seconds(120)))
            rig.drives[1].unplug();
        fs::remove(gate);
    });
    auto ui = std::make_shared<HookUi>();
    auto outcome = run_offload(rig.config, ui);
    pull.join();
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u) << outcome->message;
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    EXPECT_TRUE(logged(*ui, "copy 2 (" + rig.drives[1].dir() + ") FAILED: drive " + rig.drives[1].dir() +
                                " is no longer the same drive. Disconnected?"));
    EXPECT_TRUE(fs::is_empty(rig.drives[1].dir())) << files_named(rig.drives[1].dir(), "").size();
}

// A copy's name taken on its drive while the copy runs (planted there, or
// another run's copy of the same roll) is never replaced: that drive fails,
// the file there is kept as it was, and the other copy verifies. On exFAT
// the name is looked at before the rename.
TEST(Offload, ANameTakenInACopysPlaceDuringTheCopyIsNeverReplaced) {
    VQ_REQUIRE_MOUNTS();
    for (const std::string kind : {"tmpfs", "exfat"}) {
        SCOPED_TRACE(kind);
        Rig rig;
        rig.add_rams(1);
        if (kind == "tmpfs") rig.add_tmpfs("ram2", 96 << 20);
        else rig.add_exfat("EXF", 96 << 20);
        const std::string gate = rig.tmp / "flush-gate";
        write_file(gate, rig.roll_folder(1));
        ScopedEnv hold("VEXA_QOR_TEST_HOLD_FLUSH", gate);
        // Held before the drive's last flush, its copies still under their
        // partial names.
        std::string planted;
        std::thread plant([&] {
            if (wait_until([&] { return fs::exists(gate + ".held"); }, std::chrono::seconds(120))) {
                const std::string suffix = ".varezed-partial";
                if (auto partials = files_named(rig.roll_folder(1), suffix); !partials.empty()) {
                    planted = partials.front().substr(0, partials.front().size() - suffix.size());
                    write_file(planted, "someone else's file");
                }
            }
            fs::remove(gate);
        });
        auto ui = std::make_shared<HookUi>();
        auto outcome = run_offload(rig.config, ui);
        plant.join();
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_FALSE(planted.empty());
        EXPECT_EQ(read_file(planted), "someone else's file");
        EXPECT_EQ(outcome->failed, 1u) << outcome->message;
        EXPECT_FALSE(outcome->safe);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        const std::string rel = planted.substr(rig.roll_folder(1).size() + 1);
        EXPECT_TRUE(logged(*ui, rig.drives[1].dir() + ")" + (kind == "exfat" ? ")" : "") +
                                    " FAILED: cannot finish " + rel + ": File exists"));
    }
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
    auto ledger = read_ledger().value();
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
        rig.add_rams(2);
        auto ui = std::make_shared<HookUi>();
        ui->on_progress = [&](const ProgressUpdate& u) {
            if (u.phase == "copy  " && u.item == 1) rig.drives[1].unplug();
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        // Pulled mid-file, the copy cannot be finished on that drive, which
        // is what the failure says (not what became of the file).
        EXPECT_TRUE(logged(*ui, "copy 2 (" + rig.drives[1].dir() + ") FAILED: drive " + rig.drives[1].dir() +
                                    " is no longer the same drive. Disconnected?"));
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
        if (outcome) {
            // The card's small files can all be read ahead before the pull:
            // the copy then ends, and the read-back finds the card gone.
            EXPECT_EQ(outcome->failed, 1u);
            EXPECT_FALSE(outcome->safe);
            EXPECT_EQ(outcome->verified, std::vector<std::string>{});
            EXPECT_TRUE(logged(*ui, "card: the card disconnected during verify"));
        } else {
            EXPECT_TRUE(outcome.error().ends_with(". The card is NOT offloaded. Do not format it.")) << outcome.error();
        }
        // Either way no line says a copy of the card is verified.
        const auto ledger = read_ledger().value();
        for (const auto& e : ledger) EXPECT_EQ(entry_verified(e), std::vector<std::string>{});
    }
}

// Another drive mounted in the same folder after the preflight is not the
// drive that was checked: it gets nothing of the card, and that copy fails.
TEST(Offload, ADriveSwappedAfterThePreflightFailsAlone) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    rig.add_ext4("SSD1");
    rig.add_ext4("SSD2");
    const std::string swapped_dir = rig.drives[1].dir();
    auto ui = std::make_shared<HookUi>();
    bool swapped = false;
    ui->on_event = [&](const OffloadEvent& e) {
        auto* p = std::get_if<PhaseEvent>(&e);
        if (swapped || !p || p->phase != "copy") return;
        swapped = true;
        rig.drives[1].unplug();
        rig.drives.push_back(Mount::ext4(swapped_dir, "SSD2", ""));
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(swapped);
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    EXPECT_TRUE(logged(*ui, "is no longer the same drive. Disconnected?"));
    // Nothing of the card reached the drive mounted in its place.
    EXPECT_EQ(files_named(swapped_dir, ".mov"), std::vector<std::string>{});
    EXPECT_EQ(files_named(swapped_dir, ".varezed-partial"), std::vector<std::string>{});
}

// A report that cannot be written fails that copy; copies written after it
// show it as failed, under the verdict as it stood then.
TEST(Offload, AReportWriteFailureFailsThatCopy) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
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
    // The other copy's report is written under the final verdict.
    std::string second = read_file(rig.roll_folder(1) + "/A001_report.txt");
    EXPECT_NE(second.find("\nRESULT:     FAIL  (do not format the card)\n"), std::string::npos);
    EXPECT_NE(second.find("FAILED"), std::string::npos);
    EXPECT_NE(second.find("could not write the report"), std::string::npos);
    ASSERT_TRUE(outcome->report);
    EXPECT_EQ(read_file(*outcome->report), second);
    EXPECT_TRUE(fs::is_empty(rig.roll_folder(0) + "/A001_report.txt"));
    EXPECT_TRUE(files_named(rig.drives[0].dir(), ".varezed-tmp").empty());
}

namespace {

// Fills a volume to its last byte.
void fill_up(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string chunk(1 << 16, 'x');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
}

// What a drive claims about the card: no file at an output's name on it may
// say PASS unless the ledger does.
std::vector<std::string> passes_claimed(const std::string& drive) {
    std::vector<std::string> found;
    for (auto& e : fs::recursive_directory_iterator(drive)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        if (!name.ends_with("_report.txt") && !name.ends_with("_varezed.json")) continue;
        const std::string text = read_file(e.path().string());
        if (text.find("RESULT:     PASS") != std::string::npos || text.find("\"result\": \"PASS\"") != std::string::npos)
            found.push_back(e.path().string());
    }
    return found;
}

// Drive 2 fills up while the outputs are written: the run ends FAIL, and
// drive 1's report and record, the records folder and the ledger all say so.
TEST(Offload, ADriveThatFillsUpWhileTheOutputsAreWrittenLeavesNoPassAnywhere) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.config.check_clips = false;
    rig.add_tmpfs("ram1", 96 << 20);
    rig.add_tmpfs("ram2", 96 << 20);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "report") fill_up(rig.drives[1].dir() + "/filler");
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_FALSE(outcome->safe);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    EXPECT_TRUE(outcome->message.starts_with("FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD."));
    for (const auto& m : rig.drives) {
        EXPECT_EQ(passes_claimed(m.dir()), std::vector<std::string>{}) << m.dir();
        EXPECT_EQ(files_named(m.dir(), ".varezed-tmp"), std::vector<std::string>{}) << m.dir();
    }
    const std::string report = read_file(rig.roll_folder(0) + "/A001_report.txt");
    EXPECT_NE(report.find("\nRESULT:     FAIL  (do not format the card)\n"), std::string::npos) << report;
    EXPECT_NE(report.find("copy 2 (" + rig.drives[1].dir() + "): could not write the report: cannot write "),
              std::string::npos);
    const std::string record = read_file(rig.roll_folder(0) + "/A001_varezed.json");
    EXPECT_NE(record.find("\"result\": \"FAIL\""), std::string::npos);
    EXPECT_NE(record.find("\"error\": \"report not written\""), std::string::npos);
    ASSERT_TRUE(outcome->report);
    EXPECT_EQ(read_file(*outcome->report), report);
    auto ledger = read_ledger().value();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["result"], "FAIL");
    EXPECT_EQ(ledger[0]["safe"], false);
    // The hash list vouches for the report as it stands.
    EXPECT_EQ(xmllint_errors(files_named(rig.roll_folder(0) + "/ascmhl", ".mhl").at(0)), "");
    EXPECT_EQ(xmllint_errors(rig.roll_folder(0) + "/ascmhl/ascmhl_chain.xml"), "");
    auto checked = verify_folder(rig.roll_folder(0), false, std::make_shared<HookUi>());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->failed) << testing::PrintToString(checked->problems);
}

// Runs this test alone in a new process of this executable with `env`
// added, waits until it holds at `gate` ("{gate}.held"), and kills it there.
// False when the process ended first or never got there.
bool kill_child_when_held(const std::vector<std::pair<std::string, std::string>>& env, const std::string& gate) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<ScopedEnv>("VQ_CHILD_TEST", name));
    for (const auto& [k, v] : env) scoped.push_back(std::make_unique<ScopedEnv>(k, v));
    const std::string self = fs::read_symlink("/proc/self/exe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string filter = "--gtest_filter=" + name;
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::execl(self.c_str(), self.c_str(), filter.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) return false;
    int status = 0;
    bool ended = false;
    const bool held = wait_until([&] {
        ended = ended || ::waitpid(pid, &status, WNOHANG) == pid;
        return ended || fs::exists(gate + ".held");
    }, std::chrono::seconds(180));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    fs::remove(gate + ".held");
    return held && !ended;
}

// The run a test's child process makes, killed at a gate: the card and the
// two drives its parent named.
OffloadConfig child_config() {
    OffloadConfig config = default_config();
    config.source = std::getenv("VQ_TEST_CARD");
    config.dests = {std::getenv("VQ_TEST_DRIVE1"), std::getenv("VQ_TEST_DRIVE2")};
    config.project = "Feature";
    config.roll = "A001";
    config.date = "2025-03-07";
    config.yes = true;
    config.operator_name = "dit";
    config.check_clips = false;
    return config;
}

}  // namespace

// The process killed at any write of the outputs, or before the ledger line,
// leaves no file on any drive saying PASS, only temporary names, which a
// retry clears as this card's own before it copies the card again.
TEST(Offload, AKillAtAnyOutputWriteLeavesNoPassAndARetryFinishes) {
    VQ_REQUIRE_MOUNTS();
    if (in_child_process()) {
        const char* gate = std::getenv("VEXA_QOR_TEST_HOLD_OUTPUT");
        if (!gate) GTEST_SKIP() << "no gate";
        auto outcome = run_offload(child_config(), std::make_shared<HookUi>());
        FAIL() << "the run was not stopped at " << read_file(gate) << ": "
               << (outcome ? outcome->message : outcome.error());
    }
    const std::vector<std::string> outputs = {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl"};
    std::vector<std::pair<int, std::string>> holds;  // drive (0: none) and the output about to be written
    for (int drive : {1, 2})
        for (const auto& o : outputs) holds.emplace_back(drive, o);
    holds.emplace_back(0, "ledger");
    for (const auto& [drive, output] : holds) {
        SCOPED_TRACE(std::to_string(drive) + " " + output);
        Rig rig;
        rig.add_rams(2);
        const std::string gate = rig.tmp / "gate";
        write_file(gate, drive == 0 ? output : rig.roll_folder(drive - 1) + "/" + output);
        ASSERT_TRUE(kill_child_when_held({{"VEXA_QOR_TEST_HOLD_OUTPUT", gate},
                                          {"VQ_TEST_CARD", rig.card->dir()},
                                          {"VQ_TEST_DRIVE1", rig.drives[0].dir()},
                                          {"VQ_TEST_DRIVE2", rig.drives[1].dir()}},
                                         gate));
        fs::remove(gate);
        EXPECT_TRUE(read_ledger().value().empty());
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(passes_claimed(rig.drives[i].dir()), std::vector<std::string>{});
            for (const char* name : {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl/ascmhl_chain.xml"})
                EXPECT_FALSE(fs::exists(rig.roll_folder(i) + "/" + name)) << name;
            EXPECT_EQ(files_named(rig.roll_folder(i), ".mhl"), std::vector<std::string>{});
        }

        // Drive 2's leftovers as they are when a usual temporary name was
        // taken and a fresh one made instead.
        for (const auto& temp : files_named(rig.roll_folder(1), ".varezed-tmp"))
            fs::rename(temp, temp.substr(0, temp.size() - 12) + ".0badcafe.varezed-tmp");

        rig.config.retry = true;
        auto ui = std::make_shared<HookUi>();
        auto retried = run_offload(rig.config, ui);
        ASSERT_TRUE(retried) << retried.error();
        EXPECT_TRUE(retried->safe) << retried->message;
        EXPECT_EQ(read_ledger().value().size(), 1u);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(files_named(rig.drives[i].dir(), ".varezed-tmp"), std::vector<std::string>{});
            auto checked = verify_folder(rig.roll_folder(i), false, std::make_shared<HookUi>());
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_FALSE(checked->failed) << testing::PrintToString(checked->problems);
        }
    }
}

// Every file an offload copies from the card, by its path, with its bytes.
std::map<std::string, std::string> files_below(const Rig& rig) {
    std::map<std::string, std::string> files;
    for (const std::string& f : rig.layout.files) files[f] = read_file(rig.card->dir() + "/" + f);
    return files;
}

// The copies a ledger line calls verified, as the drive holds them: the
// card's files with their bytes, and every output in place and checking out.
void expect_finished_copy(const Rig& rig, std::size_t i, const std::map<std::string, std::string>& card) {
    SCOPED_TRACE("drive " + std::to_string(i + 1));
    for (const auto& [rel, bytes] : card) EXPECT_EQ(read_file(rig.roll_folder(i) + "/" + rel), bytes) << rel;
    EXPECT_EQ(files_named(rig.drives[i].dir(), ".varezed-tmp"), std::vector<std::string>{});
    for (const char* name : {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl/ascmhl_chain.xml"})
        EXPECT_TRUE(fs::exists(rig.roll_folder(i) + "/" + name)) << name;
    auto checked = verify_folder(rig.roll_folder(i), false, std::make_shared<HookUi>());
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_FALSE(checked->failed) << testing::PrintToString(checked->problems);
}

// A kill after the ledger line, before the outputs go in place: the copies
// the line calls verified hold their outputs only under temporary names.
// A retry puts them in place and refuses (the card is offloaded), and one
// that asks for the card again never clears them.
TEST(Offload, AKillBetweenTheLedgerLineAndTheRenamesKeepsTheCopiesAndARetryPutsTheirReportsInPlace) {
    VQ_REQUIRE_MOUNTS();
    if (in_child_process()) {
        auto outcome = run_offload(child_config(), std::make_shared<HookUi>());
        FAIL() << "the run was not stopped: " << (outcome ? outcome->message : outcome.error());
    }
    Rig rig;
    rig.add_rams(2);
    const auto card = files_below(rig);
    const std::string gate = rig.tmp / "gate";
    write_file(gate, "publish");
    ASSERT_TRUE(kill_child_when_held({{"VEXA_QOR_TEST_HOLD_OUTPUT", gate},
                                      {"VQ_TEST_CARD", rig.card->dir()},
                                      {"VQ_TEST_DRIVE1", rig.drives[0].dir()},
                                      {"VQ_TEST_DRIVE2", rig.drives[1].dir()}},
                                     gate));
    fs::remove(gate);
    ASSERT_EQ(read_ledger().value().size(), 1u);
    EXPECT_EQ(entry_result(read_ledger().value()[0]), "PASS");
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_FALSE(fs::exists(rig.roll_folder(i) + "/A001_report.txt"));
        EXPECT_FALSE(files_named(rig.roll_folder(i), ".varezed-tmp").empty());
    }

    for (bool again : {true, false}) {
        SCOPED_TRACE(again ? "--retry --again" : "--retry");
        rig.config.retry = true;
        rig.config.again = again;
        auto retried = run_offload(rig.config, std::make_shared<HookUi>());
        ASSERT_FALSE(retried) << retried->message;
        EXPECT_NE(retried.error().find(again ? "already exists and is not empty" : "already offloaded"),
                  std::string::npos)
            << retried.error();
        EXPECT_EQ(read_ledger().value().size(), 1u);
        for (std::size_t i = 0; i < 2; ++i) expect_finished_copy(rig, i, card);
    }
}

// A rename that fails after the ledger line leaves that copy not finished:
// it does not count, the run says so, and its outputs wait under their
// temporary names until a later run puts them in place.
TEST(Offload, AReportThatCannotGoInPlaceAfterTheLedgerLineLeavesItsCopyUnfinished) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
    const auto card = files_below(rig);
    const std::string gate = rig.tmp / "gate";
    ScopedEnv hold("VEXA_QOR_TEST_HOLD_OUTPUT", gate);
    write_file(gate, "publish");
    const std::string blocker = rig.roll_folder(0) + "/A001_report.txt";
    std::expected<OffloadOutcome, std::string> outcome = std::unexpected("not run");
    std::thread run([&] { outcome = run_offload(rig.config, std::make_shared<HookUi>()); });
    const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, std::chrono::seconds(120));
    if (held) fs::create_directory(blocker);  // a rename over it fails
    fs::remove(gate);
    fs::remove(gate + ".held");
    run.join();
    ASSERT_TRUE(held);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u) << outcome->message;
    EXPECT_FALSE(outcome->safe);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(1)});
    EXPECT_FALSE(files_named(rig.roll_folder(0), ".varezed-tmp").empty());
    expect_finished_copy(rig, 1, card);

    // Never over what is at a report's name; once it is gone, in place.
    rig.config.retry = true;
    auto refused = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("were never put in place"), std::string::npos) << refused.error();
    EXPECT_TRUE(fs::is_directory(blocker));
    fs::remove(blocker);
    auto retried = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_FALSE(retried);
    EXPECT_NE(retried.error().find("already offloaded"), std::string::npos) << retried.error();
    expect_finished_copy(rig, 0, card);
}

// A hard link planted at a report's temporary name during the offload (to
// another roll's clip on the drive) is never written through: that clip
// keeps its bytes, and the report goes in place through a fresh name.
TEST(Offload, AHardLinkPlantedAtAReportsTemporaryNameIsNeverWrittenThrough) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
    const std::string clip = rig.drives[0].dir() + "/B001/B001C001.mov";
    const std::string bytes = random_bytes(5000, 8);
    fs::create_directories(rig.drives[0].dir() + "/B001");
    write_file(clip, bytes);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "report")
            fs::create_hard_link(clip, rig.roll_folder(0) + "/A001_report.txt.varezed-tmp");
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_TRUE(outcome->safe) << outcome->message;
    EXPECT_EQ(read_file(clip), bytes);
    EXPECT_EQ(read_file(rig.roll_folder(0) + "/A001_report.txt"), read_file(*outcome->report));
}

// A ledger or records folder that cannot be written changes nothing but the
// absent report; the report copies are only written after the ledger line.
TEST(Offload, AnUnwritableLedgerOrRecordsFolderLeavesTheVerdictAlone) {
    VQ_REQUIRE_MOUNTS();
    for (bool ledger_is_a_folder : {false, true}) {
        SCOPED_TRACE(ledger_is_a_folder ? "ledger is a folder" : "records folder under a file");
        Rig rig;
        rig.add_rams(1);
        rig.config.min_copies = 1;
        std::optional<ScopedEnv> logs;
        auto ui = std::make_shared<HookUi>();
        if (ledger_is_a_folder) {
            // Once the preflight has read the ledger: one it cannot read refuses the offload.
            ui->on_event = [](const OffloadEvent& e) {
                if (std::holds_alternative<ScannedEvent>(e)) fs::create_directories(logs_dir() + "/ledger.jsonl");
            };
        } else {
            write_file(rig.tmp / "blocker", "a file where the records folder would be");
            logs.emplace("VEXA_QOR_LOGS", rig.tmp / "blocker/records");
        }
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->message, "PASS: A001 verified on 1 drive. Safe to hand the card back.");
        EXPECT_EQ(outcome->failed, 0u);
        EXPECT_TRUE(outcome->safe);
        EXPECT_FALSE(outcome->report);
        auto done = events_of<DoneEvent>(*ui);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].result, "PASS");
        EXPECT_FALSE(done[0].report);
        EXPECT_TRUE(fs::is_regular_file(rig.roll_folder(0) + "/A001_report.txt"));
        EXPECT_TRUE(record_copies().empty());
        bool told = false;
        for (const auto& l : ui->lines())
            told = told || (l.style == LogStyle::bad && l.text.starts_with("could not write the ledger: "));
        EXPECT_TRUE(told);
        EXPECT_EQ(style_of(*ui, banner(outcome->message)), LogStyle::good);
    }
}

TEST(Offload, StopMessages) {
    const std::string tail = " The card is NOT offloaded. Do not format it.";
    const std::pair<std::string, std::string> cases[] = {
        {"stopped", "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this "
                    "roll over."},
        {"every destination failed", "every destination failed." + tail},
        {"the card stopped answering while reading A.MOV. Check the reader and cable",
         "the card stopped answering while reading A.MOV. Check the reader and cable." + tail},
        // A reason that asks a question keeps its question mark alone.
        {"A.MOV changed on the card while copying (size 1 bytes before, 2 after). Is the camera still writing to it?",
         "A.MOV changed on the card while copying (size 1 bytes before, 2 after). Is the camera still writing to it?" +
             tail},
    };
    for (const auto& [reason, message] : cases) EXPECT_EQ(stop_message(reason), message);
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

// The report and the file list in a copy, whole. The zone is pinned; only the
// run's own times, speeds and the machine name are masked.
TEST(Offload, ReportAndFileListInACopyReadWhole) {
    VQ_REQUIRE_MOUNTS();
    ScopedEnv tz("TZ", "EST5");
    Rig rig;
    rig.config.check_clips = false;
    rig.add_tmpfs("ram1", 96 << 20);
    rig.add_tmpfs("ram2", 96 << 20);
    auto outcome = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string card = rig.card->dir(), roll1 = rig.roll_folder(0), roll2 = rig.roll_folder(1);
    auto digest = [&](const std::string& rel) { return reference_digest("xxh64", card + "/" + rel); };
    auto size_of = [&](const std::string& rel) { return static_cast<std::int64_t>(fs::file_size(card + "/" + rel)); };
    const std::string clip1 = "A001R1AB/A001C001_230101_R1AB", clip2 = "A001R1AB/A001C002_230101_R1AB";
    const std::int64_t clip_bytes = size_of(clip1 + ".mov");
    const std::int64_t total = 2 * clip_bytes + 2 * 24;
    auto cell = [](std::int64_t n) {
        std::string s = format_size(n);
        return s + std::string(s.size() < 10 ? 10 - s.size() : 0, ' ');
    };

    // Lines whose values belong to this run and machine are masked.
    auto masked = [](const std::string& text) {
        std::string out;
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = text.find('\n', pos);
            std::string line = text.substr(pos, end - pos);
            for (const char* label : {"Machine:    ", "Started:    ", "Finished:   ", "Speed:      "})
                if (line.starts_with(label)) line = std::string(label) + "*";
            out += line + "\n";
            pos = end == std::string::npos ? text.size() : end + 1;
        }
        return out;
    };
    const std::string expected_report =
        "VEXA QOR OFFLOAD REPORT   vexa-qor 2.1.1\n" + std::string(64, '=') +
        "\n"
        "Project:    Feature\n"
        "Roll:       A001\n"
        "Shoot date: 2025-03-07\n"
        "Operator:   dit\n"
        "Machine:    *\n"
        "Started:    *\n"
        "Finished:   *\n"
        "Card:       CARD (" + card + ") \u00b7 exFAT \u00b7 Fixed  (volume " + *volume_info(card)->uuid + ")\n"
        "Camera:     Video files (MOV/MP4)\n"
        "Card id:    " + read_ledger().value().at(0)["fingerprint"].get<std::string>() + "\n"
        "Files:      5 in 2 folders\n"
        "Size:       " + format_size(total) + " (" + std::to_string(total) + " bytes)\n"
        "Checksum:   xxHash64. The card is hashed while copying, then the card and every copy are re-read from "
        "disk and compared.\n"
        "Speed:      *\n"
        "\n"
        "Copies:\n"
        "  VERIFIED  " + roll1 + "   [" + rig.drives[0].dir() + " \u00b7 tmpfs \u00b7 Other]\n"
        "  VERIFIED  " + roll2 + "   [" + rig.drives[1].dir() + " \u00b7 tmpfs \u00b7 Other]\n"
        "\n"
        "RESULT:     PASS  (2 verified copies, safe to format the card)\n"
        "\n"
        "Warnings:\n"
        "  empty (0 byte) file on the card: EMPTY.BIN\n"
        "\n"
        "Files (xxh64):\n"
        "  " + digest(clip1 + ".mov") + "  " + cell(clip_bytes) + " " + clip1 + ".mov\n"
        "  " + digest(clip1 + ".xml") + "  " + cell(24) + " " + clip1 + ".xml\n"
        "  " + digest(clip2 + ".mov") + "  " + cell(clip_bytes) + " " + clip2 + ".mov\n"
        "  " + digest(clip2 + ".xml") + "  " + cell(24) + " " + clip2 + ".xml\n"
        "  " + digest("EMPTY.BIN") + "  " + cell(0) + " EMPTY.BIN\n"
        "\n"
        "Left out (system entries, not camera media):\n"
        "  .DS_Store\n"
        "  A001R1AB/._A001C001_230101_R1AB.mov\n";
    // The card's times are 2023-01-01 12:00:00 UTC plus the file's place.
    const std::string expected_csv =
        "path,size,modified,xxh64\n" +
        clip1 + ".mov," + std::to_string(clip_bytes) + ",2023-01-01T07:00:00-05:00," + digest(clip1 + ".mov") + "\n" +
        clip1 + ".xml,24,2023-01-01T07:00:01-05:00," + digest(clip1 + ".xml") + "\n" +
        clip2 + ".mov," + std::to_string(clip_bytes) + ",2023-01-01T07:00:02-05:00," + digest(clip2 + ".mov") + "\n" +
        clip2 + ".xml,24,2023-01-01T07:00:03-05:00," + digest(clip2 + ".xml") + "\n" +
        "EMPTY.BIN,0,2023-01-01T07:00:04-05:00," + digest("EMPTY.BIN") + "\n";
    for (const auto& roll : {roll1, roll2}) {
        EXPECT_EQ(masked(read_file(roll + "/A001_report.txt")), expected_report) << roll;
        EXPECT_EQ(read_file(roll + "/A001_files.csv"), expected_csv) << roll;
    }
    EXPECT_EQ(masked(read_file(*outcome->report)), expected_report);
}

// Three drives, one lost during the copy: FAIL, the two others verified and
// named, and the lost one named once, by its own failure.
TEST(Offload, ThreeDrivesOneLostDuringTheCopy) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(3);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "copy") rig.drives[2].unplug();
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string d1 = rig.drives[0].dir(), d2 = rig.drives[1].dir(), d3 = rig.drives[2].dir();
    EXPECT_EQ(outcome->message,
              "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD. 2 copies did verify (" + d1 + ", " + d2 + ").");
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_FALSE(outcome->safe);
    EXPECT_EQ(outcome->verified, (std::vector<std::string>{rig.roll_folder(0), rig.roll_folder(1)}));
    EXPECT_EQ(style_of(*ui, banner(outcome->message)), LogStyle::bad);
    EXPECT_TRUE(fs::is_regular_file(rig.roll_folder(0) + "/A001_varezed.json"));
    EXPECT_TRUE(fs::is_regular_file(rig.roll_folder(1) + "/A001_varezed.json"));
    // The card and the two live copies are re-read; the lost drive is not.
    EXPECT_EQ(events_of<CheckedEvent>(*ui).size(), 3u);
    auto ledger = read_ledger().value();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["result"], "FAIL");
    EXPECT_EQ(ledger[0]["verified"], (std::vector<std::string>{rig.roll_folder(0), rig.roll_folder(1)}));
    EXPECT_EQ(ledger[0]["dests"].size(), 3u);
    auto done = events_of<DoneEvent>(*ui);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].result, "FAIL");
    EXPECT_FALSE(done[0].safe);

    ASSERT_TRUE(outcome->report);
    std::string report = read_file(*outcome->report);
    const std::string label = "  copy 3 (" + d3 + "): drive " + d3 + " is";
    EXPECT_NE(report.find("PROBLEMS:\n" + label), std::string::npos) << report;
    EXPECT_EQ(report.find("  copy 3 (", report.find("PROBLEMS:\n") + 10 + label.size()), std::string::npos)
        << report;
}

// A file added to a copy during the run fails that copy through the listing
// check, named once; the other copy still verifies.
TEST(Offload, AnUnexpectedFileFailsThatCopyOnce) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "verify")
            write_file(rig.roll_folder(1) + "/A001R1AB/added.mov", "by hand");
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    const std::string label = "copy 2 (" + rig.drives[1].dir() + ")";
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    const std::string line = label + ": unexpected file on the drive: A001R1AB/added.mov";
    EXPECT_EQ(style_of(*ui, label + " FAILED: unexpected file on the drive: A001R1AB/added.mov"), LogStyle::bad);
    ASSERT_TRUE(outcome->report);
    std::string report = read_file(*outcome->report);
    EXPECT_NE(report.find("PROBLEMS:\n  " + line + "\n\n"), std::string::npos) << report;
}

// A card that reads back differently fails the offload even though every copy
// matches what was copied: no copy counts, none gets outputs.
TEST(Offload, ACardThatReadsBackDifferentlyVerifiesNoCopy) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(2);
    const std::string clip = rig.card->dir() + "/" + rig.layout.clips.at(0);
    auto ui = std::make_shared<HookUi>();
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "verify") {
            std::string bytes = read_file(clip);
            bytes[bytes.size() / 2] ^= 1;
            write_file(clip, bytes);
        }
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->message, "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD.");
    EXPECT_EQ(outcome->failed, 1u);
    EXPECT_FALSE(outcome->safe);
    EXPECT_TRUE(outcome->verified.empty());
    for (std::size_t i = 0; i < 2; ++i) EXPECT_FALSE(fs::exists(rig.roll_folder(i) + "/A001_varezed.json"));
    auto ledger = read_ledger().value();
    ASSERT_EQ(ledger.size(), 1u);
    EXPECT_EQ(ledger[0]["result"], "FAIL");
    EXPECT_TRUE(ledger[0]["verified"].empty());
    EXPECT_EQ(ledger[0]["dests"].size(), 2u);
    auto done = events_of<DoneEvent>(*ui);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].verified.empty());
    EXPECT_FALSE(done[0].safe);
}

// Cancel while card and copies are re-read, or while the clips are opened
// after it: STOPPED once that step returns (the clip check before its next
// clip), no verdict, no ledger line, no outputs, no report copies.
TEST(Offload, CancelAfterTheCopyStops) {
    VQ_REQUIRE_MOUNTS();
    const std::vector<std::pair<const char*, std::function<bool(const OffloadEvent&)>>> cases = {
        {"verify", [](const OffloadEvent& e) { return std::holds_alternative<CheckedEvent>(e); }},
        {"clips", [](const OffloadEvent& e) {
             auto* p = std::get_if<PhaseEvent>(&e);
             return p && p->phase == "clips";
         }},
    };
    for (const auto& [name, stop_at] : cases) {
        SCOPED_TRACE(name);
        Rig rig;
        rig.add_rams(2);
        rig.config.check_clips = true;
        auto ui = std::make_shared<HookUi>();
        ui->on_event = [&](const OffloadEvent& e) {
            if (stop_at(e)) cancel_flag.store(true);
        };
        auto outcome = run_offload(rig.config, ui);
        cancel_flag.store(false);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(),
                  "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to start this roll "
                  "over.");
        EXPECT_TRUE(read_ledger().value().empty());
        EXPECT_TRUE(record_copies().empty());
        EXPECT_TRUE(events_of<DoneEvent>(*ui).empty());
        for (const auto& p : events_of<PhaseEvent>(*ui)) EXPECT_NE(p.phase, "report");
        // The clip check stopped before it opened a clip.
        for (const auto& u : ui->updates())
            if (u.phase == "clips ") {
                EXPECT_EQ(u.done, 0);
            }
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_TRUE(fs::is_regular_file(rig.roll_folder(i) + "/" + rig.layout.clips.at(0)));
            EXPECT_FALSE(fs::exists(rig.roll_folder(i) + "/A001_report.txt"));
        }
    }
}

// A stop while a prober hangs on a clip ends the run at once, long before
// the prober's own 120-second limit, and the prober is gone.
TEST(Offload, CancelDuringAHungProberStops) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(1);
    rig.config.check_clips = true;
    TempDir bin;
    const std::string pid_file = bin / "pid";
    write_file(bin / "ffprobe", "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'; mv '" + pid_file + ".tmp' '" +
                                    pid_file + "'\nexec sleep 600\n");
    ::chmod((bin / "ffprobe").c_str(), 0755);
    ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
    auto ui = std::make_shared<HookUi>();
    std::thread stopper;
    ui->on_event = [&](const OffloadEvent& e) {
        auto* p = std::get_if<PhaseEvent>(&e);
        if (!p || p->phase != "clips") return;
        stopper = std::thread([&] {
            if (wait_until([&] { return fs::exists(pid_file); }, std::chrono::seconds(60))) cancel_flag.store(true);
        });
    };
    const auto began = std::chrono::steady_clock::now();
    auto outcome = run_offload(rig.config, ui);
    const auto took = std::chrono::steady_clock::now() - began;
    if (stopper.joinable()) stopper.join();
    cancel_flag.store(false);
    ASSERT_FALSE(outcome);
    EXPECT_TRUE(outcome.error().starts_with("STOPPED. The card is NOT offloaded.")) << outcome.error();
    // The prober's own limit is 120 s: a run that waited for it did not end the probe.
    EXPECT_LT(took, std::chrono::seconds(100));
    ASSERT_TRUE(fs::exists(pid_file));
    const std::string pid = read_file(pid_file).substr(0, read_file(pid_file).find('\n'));
    EXPECT_TRUE(wait_until(
        [&] {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string p, comm, state;
            return !(stat >> p >> comm >> state) || state == "Z";
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(read_ledger().value().empty());
    EXPECT_TRUE(events_of<DoneEvent>(*ui).empty());
}

// A roll folder that cannot be made fails that drive alone; when none can be
// made, nothing is copied.
TEST(Offload, RollFoldersThatCannotBeMade) {
    VQ_REQUIRE_MOUNTS();
    for (std::size_t blocked : {1u, 2u}) {
        SCOPED_TRACE(blocked);
        Rig rig;
        rig.add_rams(2);
        rig.config.yes = false;
        auto ui = std::make_shared<HookUi>();
        // After the preflight: a file where the project folder goes.
        ui->on_confirm = [&] {
            for (std::size_t i = 2 - blocked; i < 2; ++i) write_file(rig.drives[i].dir() + "/Feature", "in the way");
        };
        auto outcome = run_offload(rig.config, ui);
        if (blocked == 2) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), "could not make a folder on any destination.");
            for (const auto& p : events_of<PhaseEvent>(*ui)) EXPECT_NE(p.phase, "copy");
            EXPECT_TRUE(read_ledger().value().empty());
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        EXPECT_TRUE(logged(*ui, "copy 2 (" + rig.drives[1].dir() + ") FAILED: cannot make folder "));
    }
    // A drive pulled (its exFAT daemon gone) just before its folder is made
    // fails as a drive that is gone, not as a folder problem.
    Rig rig;
    rig.add_rams(1);
    rig.add_exfat("BACKUP");
    rig.config.yes = false;
    auto ui = std::make_shared<HookUi>();
    ui->on_confirm = [&] { ::kill(fuse_daemon(rig.drives[1].dir()), SIGKILL); };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 1u);
    const std::string name = "BACKUP (" + rig.drives[1].dir() + ")";
    EXPECT_TRUE(logged(*ui, "copy 2 (" + name + ") FAILED: drive " + name +
                                " is gone (Transport endpoint is not connected). Disconnected?"))
        << testing::PrintToString(ui->texts());
}

// A value beyond any sensible stall limit still lets a healthy offload pass.
TEST(Offload, AHugeStallLimitStillOffloads) {
    VQ_REQUIRE_MOUNTS();
    Rig rig;
    rig.add_rams(1);
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "18446744073709551615");
    auto outcome = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->failed, 0u);
}

// A drive that stops answering after its re-read, while it is listed or while
// its outputs are written, fails alone and does not hold up the verdict.
TEST(Offload, ADriveThatStopsAnsweringAfterItsCheckFailsAlone) {
    VQ_REQUIRE_MOUNTS();
    for (bool at_report : {false, true}) {
        SCOPED_TRACE(at_report ? "while writing its outputs" : "while listed");
        Rig rig;
        rig.add_rams(1);
        rig.add_exfat("BACKUP");
        ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
        const std::string label = "copy 2 (BACKUP (" + rig.drives[1].dir() + "))";
        std::optional<Freeze> frozen;
        auto ui = std::make_shared<HookUi>();
        ui->on_event = [&](const OffloadEvent& e) {
            auto* checked = std::get_if<CheckedEvent>(&e);
            auto* phase = std::get_if<PhaseEvent>(&e);
            if (at_report ? (phase && phase->phase == "report") : (checked && checked->label == label))
                frozen.emplace(fuse_daemon(rig.drives[1].dir()));
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(frozen);
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        EXPECT_TRUE(logged(*ui, label + " FAILED: " + (at_report ? "report not written" : "cannot list the copy")));
        EXPECT_EQ(read_ledger().value().size(), 1u);
    }
}

// ---- The card changing, a cache in the way, a second offload, a frozen volume ----

// A file that appears on the card after the scan is on no drive; one that
// vanishes or changes after its re-read is not on the drives as it is now.
// Either way the card is not safe to format.
TEST(Offload, ACardThatChangesDuringTheOffloadIsNotSafe) {
    VQ_REQUIRE_MOUNTS();
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    struct Case {
        const char* what;
        bool mid_copy;  // else once the card has been re-read
        std::function<void(const std::string& card)> change;
        std::string problem;
    };
    const Case cases[] = {
        {"a clip written during the copy", true,
         [](const std::string& card) { write_file(card + "/A001R1AB/A001C003_230101_R1AB.mov", "new clip"); },
         "card: A001R1AB/A001C003_230101_R1AB.mov appeared on the card during the offload"},
        {"a clip deleted after its re-read", false, [&](const std::string& card) { fs::remove(card + "/" + clip); },
         "card: " + clip + " vanished from the card during the offload"},
        {"a clip touched after its re-read", false,
         [&](const std::string& card) { set_mtime(card + "/" + clip, kCardTime + 3600, 0); },
         "card: " + clip + " changed on the card during the offload"},
        // Names like a copy's own outputs were refused at the top of the card
        // at the start; one that turns up later is still a file on no drive.
        {"a hash list written at the top during the copy", true,
         [](const std::string& card) { write_file(card + "/NEW.mhl", "<hashlist/>"); },
         "card: NEW.mhl appeared on the card during the offload"},
        {"a report written at the top during the copy", true,
         [](const std::string& card) { write_file(card + "/CAM_report.txt", "notes"); },
         "card: CAM_report.txt appeared on the card during the offload"},
        {"a history folder made at the top after the re-read", false,
         [](const std::string& card) {
             fs::create_directories(card + "/ascmhl");
             write_file(card + "/ascmhl/notes.txt", "notes");
         },
         "card: ascmhl/notes.txt appeared on the card during the offload"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.add_rams(2);
        write_file(rig.card->dir() + "/A000BIG.bin", random_bytes(17 << 20, 5));
        auto ui = std::make_shared<HookUi>();
        bool changed = false;
        auto change = [&] {
            if (changed) return;
            changed = true;
            c.change(rig.card->dir());
        };
        ui->on_progress = [&](const ProgressUpdate& u) {
            if (c.mid_copy && u.phase == "copy  " && u.done > 0) change();
        };
        ui->on_event = [&](const OffloadEvent& e) {
            if (auto* checked = std::get_if<CheckedEvent>(&e); checked && !c.mid_copy && checked->label == "card")
                change();
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(changed);
        EXPECT_EQ(outcome->message, "FAIL: A001 did NOT fully verify. DO NOT FORMAT THIS CARD.");
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_FALSE(outcome->safe);
        EXPECT_TRUE(outcome->verified.empty());
        ASSERT_TRUE(outcome->report);
        const std::string report = read_file(*outcome->report);
        EXPECT_NE(report.find("  " + c.problem + "\n"), std::string::npos) << report;
        EXPECT_EQ(read_ledger().value().at(0)["result"], "FAIL");
    }
}

// On a drive or card served through FUSE (exFAT through exfat-fuse) the
// daemon reads the device through the device's cache. Bytes that rot on the
// medium after the copy must still be seen by the re-read.
TEST(Offload, TheReReadOfAFuseVolumeComesFromTheMedium) {
    VQ_REQUIRE_MOUNTS();
    for (const bool on_card : {false, true}) {
        SCOPED_TRACE(on_card ? "the card" : "a drive");
        Rig rig;
        rig.config.check_clips = false;
        rig.add_tmpfs("ram", 96 << 20);
        rig.add_exfat("BACKUP", 96 << 20);
        const std::string rel = "A001R1AB/A001C009_230101_R1AB.mov";
        const std::string bytes = random_bytes(1 << 20, 11);
        write_file(rig.card->dir() + "/" + rel, bytes);
        const std::string image = on_card ? rig.card->image() : rig.drives[1].image();
        auto ui = std::make_shared<HookUi>();
        bool rotted = false;
        ui->on_event = [&](const OffloadEvent& e) {
            auto* p = std::get_if<PhaseEvent>(&e);
            if (!p || p->phase != "verify") return;
            // Change the file's bytes in the image, behind the mounted file
            // system's back, once everything written is in the image.
            {
                const std::string mount = on_card ? rig.card->dir() : rig.drives[1].dir();
                const int fd = ::open(mount.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ::syncfs(fd);
                ::close(fd);
            }
            std::string disk = read_file(image);
            const std::size_t at = disk.find(bytes.substr(4096, 64));
            ASSERT_NE(at, std::string::npos);
            std::fstream out(image, std::ios::in | std::ios::out | std::ios::binary);
            out.seekp(static_cast<std::streamoff>(at));
            out.write("rotten", 6);
            out.close();
            rotted = true;
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        ASSERT_TRUE(rotted);
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_FALSE(outcome->safe);
        const std::string label = on_card ? "card" : "copy 2 (BACKUP (" + rig.drives[1].dir() + "))";
        ASSERT_TRUE(outcome->report);
        const std::string report = read_file(*outcome->report);
        EXPECT_NE(report.find("  " + label + ": " + rel + ": hash "), std::string::npos) << report;
        if (on_card) {
            EXPECT_TRUE(outcome->verified.empty());
        } else {
            EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
        }
        // As root the cache can always be emptied: nothing was re-read through it.
        EXPECT_FALSE(logged(*ui, "re-read through the system's cache"));
    }
}

// The same on a disk-backed image, with the bytes rotting on the medium
// while the copy still runs: once a clip is whole in the image (and flushed),
// and before the verify. Each layer between the re-read and the medium (the
// FUSE mount's pages of the copy, the device's cache) must be passed.
TEST(Offload, ARotAfterTheFlushIsSeenByTheReReadOfAFuseDrive) {
    VQ_REQUIRE_MOUNTS();
    const std::string disk = "/var/tmp";
    if (!rerun_in_child({{"VEXA_QOR_TEST_MBPS", "8"}, {"TMPDIR", disk}})) return;
    Rig rig(64ull << 20);
    struct statfs sf {};
    ASSERT_EQ(::statfs(rig.tmp.path().c_str(), &sf), 0);
    ASSERT_NE(sf.f_type, TMPFS_MAGIC) << "the drive's image must lie on a disk";
    rig.config.check_clips = false;
    rig.add_tmpfs("ram", 160 << 20);
    // The drive's image lies on this computer's own disk.
    rig.config.allow_internal_disk = true;
    rig.add_exfat("BACKUP", 160 << 20, rig.tmp.path());
    std::vector<std::string> clips;
    for (int i = 3; i <= 6; ++i) {
        clips.push_back("A001R1AB/A001C00" + std::to_string(i) + "_230101_R1AB.mov");
        write_file(rig.card->dir() + "/" + clips.back(), random_bytes(8 << 20, 40 + i));
    }
    const std::string first = read_file(rig.card->dir() + "/" + clips[0]);
    const std::string image = rig.drives.back().image();

    // Where the first clip lies whole in the image; npos until then.
    auto whole_at = [&]() -> std::size_t {
        const std::string bytes = read_file(image);
        const std::size_t at = bytes.find(first.substr(0, 4096));
        if (at == std::string::npos || bytes.compare(at, first.size(), first) != 0) return std::string::npos;
        return at;
    };
    auto ui = std::make_shared<HookUi>();
    std::atomic<bool> rotted{false}, verifying{false};
    bool rotted_before_verify = false;
    ui->on_progress = [&](const ProgressUpdate& u) {
        // Two clips later the first one's flush is long done.
        if (rotted || u.phase != "copy  " || u.file != clips[2]) return;
        const std::size_t at = whole_at();
        if (at == std::string::npos) return;
        const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, "rotten!!", 8, static_cast<off_t>(at + 4096)), 8);
        ::close(fd);
        rotted = true;
        rotted_before_verify = !verifying;
    };
    ui->on_event = [&](const OffloadEvent& e) {
        if (auto* p = std::get_if<PhaseEvent>(&e); p && p->phase == "verify") verifying = true;
    };
    auto outcome = run_offload(rig.config, ui);
    ASSERT_TRUE(outcome) << outcome.error();
    ASSERT_TRUE(rotted);
    EXPECT_TRUE(rotted_before_verify);
    EXPECT_EQ(outcome->failed, 1u) << outcome->message;
    EXPECT_FALSE(outcome->safe);
    EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(0)});
    ASSERT_TRUE(outcome->report);
    const std::string report = read_file(*outcome->report);
    const std::string label = "copy 2 (BACKUP (" + rig.drives[1].dir() + "))";
    EXPECT_NE(report.find("  " + label + ": " + clips[0] + ": hash "), std::string::npos) << report;
    EXPECT_FALSE(logged(*ui, "re-read through the system's cache"));
}

namespace {

// An offload on its own thread that holds still inside its copy phase (its
// roll folder made and being written) until let go.
class HeldOffload {
public:
    HeldOffload(const OffloadConfig& config) : ui_(std::make_shared<HookUi>()) {
        ui_->on_progress = [this](const ProgressUpdate& u) {
            if (u.phase != "copy  " || u.done == 0 || copying_) return;
            copying_ = true;
            wait_until([this] { return released_.load(); }, std::chrono::seconds(120));
        };
        thread_ = std::thread([this, config] { outcome_ = run_offload(config, ui_); });
    }
    ~HeldOffload() {
        release();
        if (thread_.joinable()) thread_.join();
    }
    bool copying() const {
        return wait_until([this] { return copying_.load(); }, std::chrono::seconds(60));
    }
    void release() { released_ = true; }
    std::expected<OffloadOutcome, std::string> finish() {
        release();
        thread_.join();
        return outcome_;
    }

private:
    std::shared_ptr<HookUi> ui_;
    std::atomic<bool> copying_{false}, released_{false};
    std::expected<OffloadOutcome, std::string> outcome_ = std::unexpected("not run");
    std::thread thread_;
};

}  // namespace

// Two offloads of one roll at once (a second window is allowed): a retry
// never clears or writes a roll folder another offload is writing or has
// finished, whichever of the two looked first.
TEST(Offload, ARetryLeavesAnotherOffloadsRollFolderAlone) {
    VQ_REQUIRE_MOUNTS();
    enum class Order { other_copies_then_retry, retry_plans_then_other_finishes, retry_plans_then_other_copies };
    for (const Order order :
         {Order::other_copies_then_retry, Order::retry_plans_then_other_finishes, Order::retry_plans_then_other_copies}) {
        SCOPED_TRACE(static_cast<int>(order));
        Rig rig;
        rig.add_rams(1);
        rig.config.min_copies = 1;
        rig.config.retry = true;
        write_file(rig.card->dir() + "/A000BIG.bin", random_bytes(17 << 20, 13));
        const std::string roll = rig.roll_folder(0);
        const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
        write_file(roll + "/" + clip + ".varezed-partial", read_file(rig.card->dir() + "/" + clip).substr(0, 1000));
        const std::string in_use = roll + " is being written by another offload.";

        std::optional<HeldOffload> other;
        std::expected<OffloadOutcome, std::string> other_outcome = std::unexpected("not run");
        std::expected<OffloadOutcome, std::string> retry = std::unexpected("not run");
        auto ui = std::make_shared<HookUi>();
        if (order == Order::other_copies_then_retry) {
            other.emplace(rig.config);
            ASSERT_TRUE(other->copying());
            retry = run_offload(rig.config, ui);
            other_outcome = other->finish();
        } else {
            // The retry's preflight plans to clear the unfinished attempt;
            // the other offload runs before the retry goes on.
            OffloadConfig asked = rig.config;
            asked.yes = false;
            ui->on_confirm = [&] {
                if (order == Order::retry_plans_then_other_finishes) {
                    other_outcome = run_offload(rig.config, std::make_shared<HookUi>());
                } else {
                    other.emplace(rig.config);
                    ASSERT_TRUE(other->copying());
                }
            };
            retry = run_offload(asked, ui);
            if (other) other_outcome = other->finish();
        }
        ASSERT_FALSE(retry) << "the retry ran over the other offload's roll";
        EXPECT_EQ(retry.error(), order == Order::retry_plans_then_other_finishes
                                     ? roll + " already exists and is not empty. Never overwriting."
                                     : in_use);
        // A retry that refuses never says it is clearing.
        EXPECT_FALSE(logged(*ui, "clearing the unfinished attempt"));
        ASSERT_TRUE(other_outcome) << other_outcome.error();
        EXPECT_TRUE(other_outcome->safe) << other_outcome->message;
        // The other offload's copy is whole and checks clean.
        EXPECT_EQ(read_file(roll + "/A000BIG.bin"), read_file(rig.card->dir() + "/A000BIG.bin"));
        auto checked = verify_folder(roll, false, std::make_shared<HookUi>());
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_FALSE(checked->failed) << testing::PrintToString(checked->problems);
        EXPECT_EQ(read_ledger().value().size(), 1u);
    }
}

// A card or drive frozen before the offload starts (its exFAT daemon
// stopped) ends the offload within a few stall limits, naming it.
TEST(Offload, AVolumeFrozenBeforeTheStartEndsTheOffloadWithItsName) {
    VQ_REQUIRE_MOUNTS();
    for (const bool card : {true, false}) {
        SCOPED_TRACE(card ? "card" : "drive");
        Rig rig;
        rig.config.check_clips = false;
        rig.add_tmpfs("ram", 96 << 20);
        rig.add_exfat("BACKUP");
        ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
        const std::string name = card ? rig.card->dir() : rig.drives[1].dir();
        Freeze frozen(fuse_daemon(name));
        const auto began = std::chrono::steady_clock::now();
        auto outcome = run_offload(rig.config, std::make_shared<HookUi>());
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(outcome);
        if (card) {
            EXPECT_TRUE(outcome.error().starts_with("the card ")) << outcome.error();
            EXPECT_TRUE(outcome.error().ends_with(" stopped answering. Check the reader and cable.")) << outcome.error();
        } else {
            EXPECT_TRUE(outcome.error().starts_with("drive ")) << outcome.error();
            EXPECT_TRUE(outcome.error().ends_with(" stopped answering. Disconnected or failing?")) << outcome.error();
        }
        EXPECT_NE(outcome.error().find(name), std::string::npos) << outcome.error();
        EXPECT_LT(took, std::chrono::seconds(20));
        frozen.thaw();
    }
}

// Below a destination's root nothing is reached through a link: a project,
// date or roll folder that is a link is refused by the preflight, naming it,
// with or without a retry, and nothing is written, cleared or read where it
// points (the computer's own disk, another drive, the folder holding the
// mounts, a user's folder).
TEST(Offload, ALinkWhereAFolderMustBeIsRefused) {
    VQ_REQUIRE_MOUNTS();
    struct Case {
        const char* name;
        const char* at;  // below the drive, the folder that is a link
        bool retry;
        // The link's target, given the rig's folder and drive 2.
        std::function<std::string(const Rig&)> target;
    };
    const Case cases[] = {
        {"project folder to the computer's disk", "Feature", false,
         [](const Rig& rig) { return rig.tmp / "outside"; }},
        {"project folder into drive 2", "Feature", false, [](const Rig& rig) { return rig.drives[1].dir(); }},
        {"roll folder up to the mounts folder, retried", "Feature/2025-03-07/A001", true,
         [](const Rig&) { return std::string("../../.."); }},
        {"date folder to a user's folder, retried", "Feature/2025-03-07", true,
         [](const Rig& rig) { return rig.tmp / "outside"; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add_rams(2);
        rig.config.retry = c.retry;
        fs::create_directories(rig.tmp / "outside/A001");
        write_file(rig.tmp / "outside/A001/notes.txt", "the user's own file");
        write_file(rig.drives[1].dir() + "/backup/kept.bin", "another backup");
        const std::string link = rig.drives[0].dir() + "/" + c.at;
        fs::create_directories(fs::path(link).parent_path());
        fs::create_directory_symlink(c.target(rig), link);

        auto ui = std::make_shared<HookUi>();
        auto outcome = run_offload(rig.config, ui);
        EXPECT_FALSE(outcome) << outcome->message;
        EXPECT_EQ(outcome ? outcome->message : outcome.error(), link + " is a link, not a folder. Links on a drive are never followed: make it a "
                                          "real folder or choose another destination.");
        EXPECT_FALSE(logged(*ui, "clearing"));
        // Nothing written or removed anywhere the link leads.
        EXPECT_EQ(read_file(rig.tmp / "outside/A001/notes.txt"), "the user's own file");
        EXPECT_EQ(read_file(rig.drives[1].dir() + "/backup/kept.bin"), "another backup");
        EXPECT_EQ(files_named(rig.tmp / "outside", "").size(), 2u);
        EXPECT_FALSE(fs::exists(rig.drives[1].dir() + "/Feature"));
        EXPECT_TRUE(files_named(rig.drives[0].dir(), ".mov").empty());
        EXPECT_TRUE(read_ledger().value().empty());
    }
}

// A link that appears after the preflight, where the run makes the project
// folder: that drive fails alone, and nothing is written where it points.
TEST(Offload, ALinkMadeAfterThePreflightFailsThatDriveAlone) {
    VQ_REQUIRE_MOUNTS();
    // Before the roll folder is made, or in place of the roll folder once
    // its copy was checked (the flush then can't reach it: the link is the
    // cause named).
    for (const bool after_check : {false, true}) {
        SCOPED_TRACE(after_check ? "after the check" : "before the copy");
        Rig rig;
        rig.add_rams(2);
        rig.config.min_copies = 1;
        rig.config.yes = false;
        fs::create_directories(rig.tmp / "outside");
        const std::string link = after_check ? rig.roll_folder(0) : rig.drives[0].dir() + "/Feature";
        auto ui = std::make_shared<HookUi>();
        if (!after_check) ui->on_confirm = [&] { fs::create_directory_symlink(rig.tmp / "outside", link); };
        ui->on_event = [&](const OffloadEvent& e) {
            auto* checked = std::get_if<CheckedEvent>(&e);
            if (!after_check || !checked || checked->index != std::optional<std::uint64_t>(0)) return;
            fs::rename(link, link + ".moved");
            fs::create_directory_symlink(link + ".moved", link);
        };
        auto outcome = run_offload(rig.config, ui);
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 1u);
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(1)});
        const std::string failed = "copy 1 (" + rig.drives[0].dir() + ") FAILED: ";
        if (after_check) {
            EXPECT_TRUE(logged(*ui, failed + "cannot reach " + link +
                                        ": a link is in the way (links on a drive are never followed)"));
            EXPECT_FALSE(logged(*ui, "flush failed"));
        } else {
            EXPECT_TRUE(logged(*ui, failed + "cannot make folder " + rig.roll_folder(0) + ": " + link +
                                        " is a link, not a folder"));
            EXPECT_TRUE(fs::is_empty(rig.tmp / "outside"));
        }
    }
}

// A local process swapping a folder of the roll for a link to the computer's
// disk just as the hash list is written: nothing lands where the link leads,
// the outputs go into the folder the run opened at the start, and a roll
// folder that is no longer in its place fails that drive.
TEST(Offload, AFolderSwappedForALinkAsTheHashListIsWrittenWritesNothingOffTheDrive) {
    VQ_REQUIRE_MOUNTS();
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        const char* swapped;  // below drive 1, the folder moved aside to "{swapped}.moved" and replaced by a link
        const char* history;  // below drive 1, where the history then lies; none when refused
    };
    const Case cases[] = {
        {"roll folder", "Feature/2025-03-07/A001", "Feature/2025-03-07/A001.moved/ascmhl"},
        {"date folder", "Feature/2025-03-07", "Feature/2025-03-07.moved/A001/ascmhl"},
        {"history folder", "Feature/2025-03-07/A001/ascmhl", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add_rams(2);
        ScopedEnv patient("VEXA_QOR_STALL_SECS", "600");  // the run waits for the swap inside a bounded step
        const std::string gate = rig.tmp / "gate";
        ScopedEnv hold("VEXA_QOR_TEST_HOLD_WRITE", gate);
        write_file(gate, rig.roll_folder(0));
        Mount outside = Mount::tmpfs(rig.tmp / "outside", 1 << 20);  // stands for the computer's disk

        std::expected<OffloadOutcome, std::string> outcome = std::unexpected("not run");
        std::thread run([&] { outcome = run_offload(rig.config, std::make_shared<HookUi>()); });
        const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, 120s);
        if (held) {
            const std::string at = rig.drives[0].dir() + "/" + c.swapped;
            if (fs::exists(at)) fs::rename(at, at + ".moved");
            fs::create_directory_symlink(outside.dir(), at);
        }
        fs::remove(gate);
        fs::remove(gate + ".held");
        run.join();
        ASSERT_TRUE(held) << "the run never reached drive 1's hash list";
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_TRUE(fs::is_empty(outside.dir()));
        EXPECT_EQ(outcome->failed, 1u) << outcome->message;
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(1)});
        if (!c.history) continue;
        // The failed copy's outputs, staged in the folder moved aside, are
        // dropped: nothing there vouches for a copy that does not count.
        const std::string history = rig.drives[0].dir() + "/" + c.history;
        EXPECT_TRUE(files_named(history, ".mhl").empty());
        EXPECT_TRUE(files_named(rig.drives[0].dir(), ".varezed-tmp").empty());
        EXPECT_TRUE(files_named(rig.drives[0].dir(), "_report.txt").empty());
    }
}

// A local process putting drive 2's copy in the way of drive 1's read-back,
// after the flush and before the re-read, with drive 1's own copy cut
// short: drive 1 reads back only what lies below its own roll folder on its
// own volume, so it fails and never counts as verified.
TEST(Offload, AnotherDrivesCopyPutInTheWayOfTheReadBackNeverVerifiesIt) {
    VQ_REQUIRE_MOUNTS();
    using namespace std::chrono_literals;
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    struct Case {
        const char* name;
        // Drive 1's roll folder, drive 2's; drive 1's clip is already cut short.
        std::function<void(const std::string&, const std::string&, std::deque<Mount>&)> swap;
    };
    const Case cases[] = {
        {"the clip swapped for a link",
         [&](const std::string& mine, const std::string& theirs, std::deque<Mount>&) {
             fs::rename(mine + "/" + clip, mine + "/" + clip + ".short");
             fs::create_symlink(theirs + "/" + clip, mine + "/" + clip);
         }},
        {"the clip folder swapped for a link",
         [&](const std::string& mine, const std::string& theirs, std::deque<Mount>&) {
             fs::rename(mine + "/A001R1AB", mine + "/A001R1AB.short");
             fs::create_directory_symlink(theirs + "/A001R1AB", mine + "/A001R1AB");
         }},
        {"the roll folder swapped for a link",
         [&](const std::string& mine, const std::string& theirs, std::deque<Mount>&) {
             fs::rename(mine, mine + ".short");
             fs::create_directory_symlink(theirs, mine);
         }},
        {"drive 2's clip folder mounted over drive 1's",
         [&](const std::string& mine, const std::string& theirs, std::deque<Mount>& mounts) {
             mounts.push_back(Mount::bind(theirs + "/A001R1AB", mine + "/A001R1AB"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.add_rams(2);
        std::deque<Mount> swapped_in;  // unmounted before the drives are
        ScopedEnv patient("VEXA_QOR_STALL_SECS", "600");  // the read-back waits for the swap
        const std::string gate = rig.tmp / "gate";
        ScopedEnv hold("VEXA_QOR_TEST_HOLD_READBACK", gate);
        write_file(gate, rig.roll_folder(0));

        auto ui = std::make_shared<RecordingUi>();
        std::expected<OffloadOutcome, std::string> outcome = std::unexpected("not run");
        std::thread run([&] { outcome = run_offload(rig.config, ui); });
        const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, 120s);
        if (held) {
            const std::string mine = rig.roll_folder(0);
            fs::resize_file(mine + "/" + clip, 1000);
            c.swap(mine, rig.roll_folder(1), swapped_in);
        }
        fs::remove(gate);
        fs::remove(gate + ".held");
        run.join();
        ASSERT_TRUE(held) << "the run never reached drive 1's read-back";
        ASSERT_TRUE(outcome) << outcome.error();
        EXPECT_EQ(outcome->failed, 1u) << outcome->message;
        EXPECT_EQ(outcome->verified, std::vector<std::string>{rig.roll_folder(1)});
        const auto drive1 = events_of<CheckedEvent>(*ui);
        ASSERT_EQ(drive1.size(), 3u);
        for (const CheckedEvent& e : drive1)
            EXPECT_EQ(e.ok, e.label != "copy 1 (" + rig.drives[0].dir() + ")") << e.label;
    }
}

namespace {

// Every file below a folder with its size and a digest of its bytes, to
// show that nothing changed.
std::map<std::string, std::string> contents(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        if (!fs::is_regular_file(it->symlink_status())) continue;
        const std::string bytes = read_file(it->path());
        out[it->path()] = std::to_string(bytes.size()) + " bytes, " + std::to_string(std::hash<std::string>{}(bytes));
    }
    return out;
}

// A retry clears only this card's own copy: a roll folder that also holds
// anything else (another card's clips under the card's names and sizes, a
// user's files named like outputs, a link, another volume or a second view
// of the same drive mounted inside it) is refused before anything is
// removed, naming it, and the plain run never offers a retry for it.
struct RetryCase {
    const char* name;
    std::function<void(Rig&, std::deque<Mount>&)> plant;  // into the roll folder of drive 1
    const char* refusal;  // after "cannot clear {roll}: "
    bool walk;            // also run where the kernel has no openat2
};

std::vector<RetryCase> retry_cases() {
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    // Another card's clips, under this card's names and at its sizes.
    auto other_card = [](Rig& rig) {
        for (const std::string& rel : rig.layout.clips) {
            std::string bytes = read_file(rig.card->dir() + "/" + rel);
            bytes[bytes.size() / 2] ^= 1;
            write_file(rig.roll_folder(0) + "/" + rel, bytes);
        }
    };
    return {
        {"a user's file", [](Rig& rig, std::deque<Mount>&) { write_file(rig.roll_folder(0) + "/notes.txt", "mine"); },
         "it holds {roll}/notes.txt, which an offload of this card does not make. Move it away first.", false},
        {"a link to a user's folder",
         [](Rig& rig, std::deque<Mount>&) {
             fs::create_directory_symlink(rig.tmp / "outside", rig.roll_folder(0) + "/A001R1AB/SUB");
         },
         "it holds {roll}/A001R1AB/SUB (a link), which an offload of this card does not make. Move it away first.",
         true},
        {"a volume mounted on a card folder",
         [](Rig& rig, std::deque<Mount>& mounts) {
             mounts.push_back(Mount::tmpfs(rig.roll_folder(0) + "/AUDIO", 1 << 20));
             write_file(rig.roll_folder(0) + "/AUDIO/other-volume.bin", "on another volume");
         },
         "{roll}/AUDIO is another volume mounted there. Unmount it first.", true},
        {"another roll of the same drive mounted on a card folder",
         [](Rig& rig, std::deque<Mount>& mounts) {
             // The other roll holds this card's very clip: only the mount tells it apart.
             const std::string other = rig.drives[0].dir() + "/Feature/2025-03-07/B002/A001R1AB";
             fs::create_directories(other);
             fs::copy_file(rig.card->dir() + "/A001R1AB/A001C001_230101_R1AB.mov",
                           other + "/A001C001_230101_R1AB.mov");
             mounts.push_back(Mount::bind(other, rig.roll_folder(0) + "/A001R1AB"));
         },
         "{roll}/A001R1AB is another volume mounted there. Unmount it first.", true},
        {"another card's clips under the same names and sizes",
         [other_card](Rig& rig, std::deque<Mount>&) { other_card(rig); },
         "it holds {roll}/A001R1AB/A001C001_230101_R1AB.mov, another file than the card's of that name (its bytes "
         "differ). Move it away first.",
         false},
        {"the same beside a record of this card",
         [other_card](Rig& rig, std::deque<Mount>&) {
             other_card(rig);
             auto scan = scan_card(rig.card->dir(), false);
             write_file(rig.roll_folder(0) + "/A001_varezed.json",
                        "{\"fingerprint\": \"" + card_fingerprint(*scan) + "\"}");
         },
         "it holds {roll}/A001R1AB/A001C001_230101_R1AB.mov, another file than the card's of that name (its bytes "
         "differ). Move it away first.",
         false},
        {"a user's report named like an output",
         [](Rig& rig, std::deque<Mount>&) { write_file(rig.roll_folder(0) + "/CAM_report.txt", "mine"); },
         "it holds {roll}/CAM_report.txt, which an offload of this card does not make. Move it away first.", false},
        {"a user's report under this roll's name",
         [](Rig& rig, std::deque<Mount>&) { write_file(rig.roll_folder(0) + "/A001_report.txt", "my notes"); },
         "it holds {roll}/A001_report.txt, a report that this program did not write. Move it away first.",
         false},
        {"a user's file list under this roll's name",
         [](Rig& rig, std::deque<Mount>&) { write_file(rig.roll_folder(0) + "/A001_files.csv", "take,rating\n"); },
         "it holds {roll}/A001_files.csv, a file list that this program did not write. Move it away first.", false},
        {"a partial file of other bytes",
         [clip](Rig& rig, std::deque<Mount>&) {
             write_file(rig.roll_folder(0) + "/" + clip + ".varezed-partial", "not the clip's first bytes");
         },
         "it holds {roll}/A001R1AB/A001C001_230101_R1AB.mov.varezed-partial, not the start of the card's file of "
         "that name (its bytes differ). Move it away first.",
         false},
        {"a partial file longer than the card's file",
         [clip](Rig& rig, std::deque<Mount>&) {
             write_file(rig.roll_folder(0) + "/" + clip + ".varezed-partial", read_file(rig.card->dir() + "/" + clip) + "+");
         },
         "it holds {roll}/A001R1AB/A001C001_230101_R1AB.mov.varezed-partial, a partial file longer than the card's "
         "file of that name. Move it away first.",
         false},
        {"a hash list of another roll in the history folder",
         [](Rig& rig, std::deque<Mount>&) {
             write_file(rig.roll_folder(0) + "/ascmhl/0001_B002_2025-03-07_120000Z.mhl", "<hashlist/>");
         },
         "it holds {roll}/ascmhl/0001_B002_2025-03-07_120000Z.mhl, which an offload of this card does not make. "
         "Move it away first.",
         false},
    };
}

void expect_retry_refused(const RetryCase& c) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.add_rams(1);
    rig.config.min_copies = 1;
    fs::create_directories(rig.tmp / "outside");
    write_file(rig.tmp / "outside/precious.bin", "the user's own file");
    const std::string roll = rig.roll_folder(0);
    // An earlier, unfinished attempt: the start of a clip.
    const std::string partial = "A001R1AB/A001C002_230101_R1AB.mov";
    write_file(roll + "/" + partial + ".varezed-partial", read_file(rig.card->dir() + "/" + partial).substr(0, 1000));
    std::deque<Mount> mounts;
    c.plant(rig, mounts);
    const auto drive_before = contents(rig.drives[0].dir());
    const auto outside_before = contents(rig.tmp / "outside");

    // The plain run names what is in the way and offers no retry.
    auto plain = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_FALSE(plain) << plain->message;
    EXPECT_TRUE(plain.error().starts_with(roll + " already exists and is not empty. Never overwriting. "))
        << plain.error();
    EXPECT_EQ(plain.error().find("--retry"), std::string::npos) << plain.error();

    rig.config.retry = true;
    auto ui = std::make_shared<HookUi>();
    auto outcome = run_offload(rig.config, ui);
    EXPECT_FALSE(outcome) << outcome->message;
    std::string refusal = c.refusal;
    refusal.replace(refusal.find("{roll}"), 6, roll);
    EXPECT_EQ(outcome ? outcome->message : outcome.error(), "cannot clear " + roll + ": " + refusal);
    EXPECT_FALSE(logged(*ui, "clearing"));
    // Nothing removed or changed: the attempt, what was planted, what it leads to.
    EXPECT_EQ(contents(rig.drives[0].dir()), drive_before);
    EXPECT_EQ(contents(rig.tmp / "outside"), outside_before);
}

}  // namespace

TEST(Offload, ARetryClearsOnlyThisCardsOwnCopy) {
    VQ_REQUIRE_MOUNTS();
    for (const RetryCase& c : retry_cases()) expect_retry_refused(c);
}

// A local process putting a file of its own at a copy's name after the
// retry compared the copy with the card and before the clearing removes it:
// the clearing removes only the very file compared, and refuses, before
// removing anything, a name that now leads to another file.
TEST(Offload, ARetryRemovesOnlyTheVeryFileItCompared) {
    VQ_REQUIRE_MOUNTS();
    using namespace std::chrono_literals;
    const std::string clip = "A001R1AB/A001C001_230101_R1AB.mov";
    for (const bool partial : {false, true}) {
        SCOPED_TRACE(partial ? "a partial file" : "a copy");
        Rig rig;
        rig.add_rams(1);
        rig.config.min_copies = 1;
        rig.config.retry = true;
        ScopedEnv patient("VEXA_QOR_STALL_SECS", "600");  // the clearing waits for the swap
        const std::string roll = rig.roll_folder(0);
        const std::string card_bytes = read_file(rig.card->dir() + "/" + clip);
        const std::string name = roll + "/" + clip + (partial ? ".varezed-partial" : "");
        write_file(name, partial ? card_bytes.substr(0, 1000) : card_bytes);
        const std::string gate = rig.tmp / "gate";
        ScopedEnv hold("VEXA_QOR_TEST_HOLD_CLEAR", gate);
        write_file(gate, roll);

        auto ui = std::make_shared<HookUi>();
        std::expected<OffloadOutcome, std::string> outcome = std::unexpected("not run");
        std::thread run([&] { outcome = run_offload(rig.config, ui); });
        const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, 120s);
        const std::string take(partial ? 1000 : card_bytes.size(), 'u');  // the user's, at the same size
        if (held) {
            write_file(name + ".mine", take);
            fs::rename(name + ".mine", name);
        }
        const auto drive_before = contents(rig.drives[0].dir());
        fs::remove(gate);
        fs::remove(gate + ".held");
        run.join();
        ASSERT_TRUE(held) << "the retry never reached its clearing";
        EXPECT_FALSE(outcome) << outcome->message;
        EXPECT_EQ(outcome ? outcome->message : outcome.error(),
                  "cannot clear " + roll + ": it holds " + name +
                      ", another file than the one just compared with the card. Move it away first.");
        EXPECT_EQ(read_file(name), take);
        EXPECT_EQ(contents(rig.drives[0].dir()), drive_before);
    }
}

// On a kernel without openat2 the engine walks below a drive's root one name
// at a time: it must stop at the same links and mount points, a second view
// of the same drive included, in the same words.
TEST(Offload, WithoutOpenat2ARetryClearsOnlyThisCardsOwnCopy) {
    VQ_REQUIRE_MOUNTS();
    if (!rerun_in_child({})) return;
    ASSERT_TRUE(forbid_openat2());
    for (const RetryCase& c : retry_cases())
        if (c.walk) expect_retry_refused(c);
}

// A verified copy of this card that this computer's ledger does not list
// (a stop between the outputs and the ledger line, an offload made on
// another computer, a second offload of the card with --again stopped so)
// is said to be one, and a retry clears it and copies the card again. Only a
// ledger line naming this very folder makes it finished, never cleared; a
// record of another card is never cleared either.
TEST(Offload, AVerifiedCopyNotInTheLedgerIsSaidAndRetried) {
    VQ_REQUIRE_MOUNTS();
    enum class Left { this_card_no_ledger_line, again_elsewhere_no_ledger_line, other_card, ledger_line_written };
    for (const Left left : {Left::this_card_no_ledger_line, Left::again_elsewhere_no_ledger_line, Left::other_card,
                            Left::ledger_line_written}) {
        SCOPED_TRACE(static_cast<int>(left));
        Rig rig;
        rig.add_rams(1);
        rig.config.min_copies = 1;
        auto first = run_offload(rig.config, std::make_shared<HookUi>());
        ASSERT_TRUE(first && first->safe);
        std::string roll = rig.roll_folder(0);
        ASSERT_TRUE(fs::exists(roll + "/A001_varezed.json"));
        std::size_t lines = 0;  // the ledger lines left
        if (left == Left::this_card_no_ledger_line || left == Left::other_card) {
            // As if the run had stopped before its ledger line.
            fs::remove(logs_dir() + "/ledger.jsonl");
        } else if (left == Left::again_elsewhere_no_ledger_line) {
            // The card again on another day, stopped before its ledger line:
            // the first day's line names another folder.
            const std::string ledger = read_file(logs_dir() + "/ledger.jsonl");
            rig.config.again = true;
            rig.config.date = "2025-03-08";
            roll = rig.drives[0].dir() + "/Feature/2025-03-08/A001";
            auto second = run_offload(rig.config, std::make_shared<HookUi>());
            ASSERT_TRUE(second && second->safe);
            write_file(logs_dir() + "/ledger.jsonl", ledger);
            lines = 1;
        } else {
            rig.config.again = true;
            lines = 1;
        }
        if (left == Left::other_card) write_file(rig.card->dir() + "/A002.bin", "another card's file");
        ASSERT_EQ(read_ledger().value().size(), lines);

        auto again = run_offload(rig.config, std::make_shared<HookUi>());
        EXPECT_FALSE(again);
        if (again) continue;
        const std::string never = roll + " already exists and is not empty. Never overwriting.";
        // The first of its outputs in the walk names it.
        const std::string other_record = roll + "/A001_report.txt, the report of another card's offload";
        const bool clearable = left == Left::this_card_no_ledger_line || left == Left::again_elsewhere_no_ledger_line;
        EXPECT_EQ(again.error(), clearable ? never + " It holds a verified copy of this card that this computer's "
                                                     "records do not list (made on another computer, or stopped "
                                                     "before its ledger line): re-run with --retry to clear it and "
                                                     "copy the card again."
                                 : left == Left::other_card ? never + " It holds " + other_record + "."
                                                            : never);

        rig.config.retry = true;
        auto ui = std::make_shared<HookUi>();
        auto retried = run_offload(rig.config, ui);
        if (!clearable) {
            EXPECT_FALSE(retried);
            EXPECT_EQ(retried ? retried->message : retried.error(),
                      left == Left::other_card
                          ? "cannot clear " + roll + ": it holds " + other_record + ". Move it away first."
                          : never);
            EXPECT_TRUE(fs::exists(roll + "/A001_varezed.json"));
            continue;
        }
        ASSERT_TRUE(retried) << retried.error();
        EXPECT_TRUE(retried->safe) << retried->message;
        EXPECT_TRUE(logged(*ui, "  clearing the verified copy of this card at " + roll +
                                    ", which this computer's records do not list, to copy the card again"));
        EXPECT_EQ(read_ledger().value().size(), lines + 1);
        auto checked = verify_folder(roll, false, std::make_shared<HookUi>());
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_FALSE(checked->failed) << testing::PrintToString(checked->problems);
    }
}

// Without openat2 a link is still named as a link: where a roll folder must
// be, and as the history folder of a copy being checked (never read as a
// history that lists no files).
TEST(Offload, WithoutOpenat2ALinkIsNamedALink) {
    VQ_REQUIRE_MOUNTS();
    if (!rerun_in_child({})) return;
    ASSERT_TRUE(forbid_openat2());
    Rig rig;
    rig.add_rams(2);
    rig.config.min_copies = 1;
    rig.config.dests = {rig.drives[0].dir()};
    auto first = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_TRUE(first && first->safe) << (first ? first->message : first.error());

    const std::string roll = rig.roll_folder(0);
    fs::rename(roll + "/ascmhl", rig.drives[0].dir() + "/history");
    fs::create_directory_symlink("../../../../history", roll + "/ascmhl");
    auto checked = verify_folder(roll, false, std::make_shared<HookUi>());
    const std::string refusal = history_link_refusal(roll);
    if (checked) EXPECT_EQ(checked->problems, std::vector<std::string>{refusal});
    else EXPECT_EQ(checked.error(), refusal);

    const std::string link = rig.drives[1].dir() + "/Feature/2025-03-07";
    fs::create_directories(rig.drives[1].dir() + "/Feature");
    fs::create_directories(rig.tmp / "outside");
    fs::create_directory_symlink(rig.tmp / "outside", link);
    rig.config.dests = {rig.drives[1].dir()};
    rig.config.again = true;
    rig.config.retry = true;
    auto refused = run_offload(rig.config, std::make_shared<HookUi>());
    ASSERT_FALSE(refused) << refused->message;
    EXPECT_EQ(refused.error(), link + " is a link, not a folder. Links on a drive are never followed: make it a real "
                                      "folder or choose another destination.");
}
