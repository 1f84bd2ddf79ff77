// The copy engine on real mounted volumes: every byte lands on every drive
// under its final name with the card's time, a drive that fills, freezes,
// vanishes or is pulled fails alone, and anything wrong with the card (or a
// cancel) stops the offload with the partial files left where they are.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>
#include <thread>

#include "copy.h"
#include "offload_fixtures.h"
#include "testkit.h"

using namespace vq;
using namespace vq::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// One mebibyte, 1 << 20 = 1,048,576 bytes. Sizes below are built from it, so 8 * MiB + 1 is
// 8,388,609 bytes.
constexpr std::size_t MiB = 1 << 20;
// Seconds every card file is stamped with by card_file. Copies are compared against it, and an
// unset or missing time reads as -1 in mtime_of, so it can never match by accident.
constexpr std::int64_t card_secs = 1700000000;
// Nine nonzero digits of nanoseconds, so a copy whose time lost any sub-second precision differs
// from the card in the nanos comparison.
constexpr std::uint32_t card_nanos = 123456789;

// A modification time split as stat reports it: whole seconds and the nanoseconds within that
// second.
struct FileTime {
    std::int64_t secs;
    std::uint32_t nanos;
};

// Uses lstat, so a link's own time is read and not its target's. A path that cannot be stat'ed
// gives seconds -1, which fails every time check instead of aborting the test.
FileTime mtime_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {-1, 0};
    return {st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// The destination-failure events the recording UI received, in order. Tests count them to prove
// each drive failed exactly once.
std::vector<DestFailedEvent> failures(const RecordingUi& ui) { return ui.events_of<DestFailedEvent>(); }

// Fixture for copies on real mounts. The card is the first mount made (mounts_[0]), so mounts
// added by a test start at index 1. dests_ is the list handed to copy_file, and its order is the
// index each failure event reports.
class CopyTest : public VolumeTest {
protected:
    // The card is a 96 MiB tmpfs under the test's temporary folder, mounted before any destination
    // so its mount index is 0.
    void SetUp() override {
        VolumeTest::SetUp();
        // When the base fixture skipped (for example when mounting is not possible) or already
        // failed, nothing more is set up and the test body is not reached with a half-built
        // fixture.
        if (IsSkipped() || HasFatalFailure()) return;
        card_root_ = mount(Mount::tmpfs(tmp_ / "card", 96 * MiB)).dir();
    }

    // Mounts a tmpfs of `bytes` (64 MiB unless given) and makes a destination whose index is
    // dests_.size(), the slot it will take if passed to add next. Calling it twice before add
    // would give two destinations the same index.
    DestPtr tmpfs_dest(const std::string& name, std::uint64_t bytes = 64 * MiB) {
        auto& m = mount(Mount::tmpfs(tmp_ / name, bytes));
        return make_dest(m.dir(), dests_.size());
    }
    // Appends to dests_ and returns the same pointer, so a test can keep a handle to check that
    // drive's failure text later.
    DestPtr add(DestPtr d) {
        dests_.push_back(d);
        return d;
    }

    // A card file with the given bytes and a time with nanoseconds.
    std::string card_file(const std::string& rel, const std::string& bytes) {
        // Parent folders are created first, so a rel such as "A001/sub/C0003.MP4" can be written
        // in one call.
        const std::string path = card_root_ + "/" + rel;
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, bytes);
        // Stamping after the write matters: writing would otherwise leave the current time, and
        // expect_copied compares against card_secs and card_nanos.
        set_card_time(path, card_secs, card_nanos);
        return path;
    }
    // Sets both access and modification time to the same value. Flags 0 means a link is followed.
    // Being static lets a lambda in a case table call it to change a card file mid-copy.
    static void set_card_time(const std::string& path, std::int64_t secs, std::uint32_t nanos) {
        struct timespec ts[2] = {{static_cast<time_t>(secs), static_cast<long>(nanos)},
                                 {static_cast<time_t>(secs), static_cast<long>(nanos)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }

    // The size is read from the card at call time, so it is the size the copy starts from. A test
    // that alters the file afterwards makes the copy see a mismatch.
    std::expected<std::string, std::string> copy(const std::string& rel, HashAlgo algo = HashAlgo::xxh64) {
        const auto size = fs::file_size(card_root_ + "/" + rel);
        return copy_file(card_root_, rel, size, dests_, algo, *meter_, *ui_);
    }

    // The copy is complete under its final name, with the card's time.
    void expect_copied(const DestState& d, const std::string& rel, bool exact_time = true) {
        const std::string final_path = d.path + "/" + rel;
        // A failed drive's reason is streamed so the test log says why the drive was not OK;
        // value_or("") covers a drive with no failure.
        EXPECT_TRUE(dest_is_ok(d)) << dest_failure(d).value_or("");
        EXPECT_EQ(read_file(final_path), read_file(card_root_ + "/" + rel)) << final_path;
        // A leftover ".varezed-partial" beside the final name would mean the rename step left a
        // second copy behind.
        EXPECT_FALSE(fs::exists(final_path + ".varezed-partial")) << final_path;
        const auto t = mtime_of(final_path);
        if (exact_time) {
            EXPECT_EQ(t.secs, card_secs) << final_path;
            EXPECT_EQ(t.nanos, card_nanos) << final_path;
        } else {
            EXPECT_NEAR(static_cast<double>(t.secs), static_cast<double>(card_secs), 2.0) << final_path;
        }
    }

    // Directory of the mounted card. Relative paths passed to copy and copy_file are resolved
    // under it.
    std::string card_root_;
    std::vector<DestPtr> dests_;
};

// Cases of the stall environment variable. Only plain decimal digits with an optional leading '+'
// count. Example: "18446744073709551615" is the largest u64 and is taken as is, while one more
// overflows and falls back to 90. Spaces, signs alone, units, fractions and a non-ASCII byte fall
// back too.
TEST(StallSecs, ReadsADecimalU64OrFallsBackTo90) {
    struct Case {
        std::optional<std::string> value;
        std::uint64_t want;
    };
    const Case cases[] = {
        {std::nullopt, 90}, {"45", 45}, {"+45", 45}, {"0", 0}, {"-5", 90}, {"4.5", 90}, {"", 90}, {"+", 90},
        {" 45", 90}, {"45s", 90}, {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 90}, {"\xff", 90},
    };
    for (const auto& c : cases) {
        // Sets the variable for one case, or unsets it for nullopt, and restores it when env
        // leaves scope at the end of each loop turn.
        ScopedEnv env("VEXA_QOR_STALL_SECS", c.value);
        EXPECT_EQ(stall_secs(), c.want) << c.value.value_or("(unset)");
    }
}

// The label numbers copies from one: index 0 reads "copy 1" followed by the volume name in
// brackets.
TEST(DestStateTest, LabelAndFirstFailureWins) {
    VolumeInfo v;
    v.name = "SSD1 (E:)";
    DestState d("/media/SSD1/P/2025-03-07/A001", v, 0, 7);
    EXPECT_EQ(dest_label(d), "copy 1 (SSD1 (E:))");
    RecordingUi ui;
    EXPECT_TRUE(dest_is_ok(d));
    // Only the first call records anything. It returns true, logs one bad line and sends one
    // event; the second returns false and leaves the stored reason unchanged.
    EXPECT_TRUE(mark_dest_failed(d, "write failed on a.mov: Input/output error", ui));
    EXPECT_FALSE(mark_dest_failed(d, "something later", ui));
    EXPECT_FALSE(dest_is_ok(d));
    EXPECT_EQ(dest_failure(d), "write failed on a.mov: Input/output error");
    // Exactly one log line proves the later mark was silent.
    ASSERT_EQ(ui.lines().size(), 1u);
    EXPECT_EQ(ui.lines()[0].style, LogStyle::bad);
    EXPECT_EQ(ui.lines()[0].text, "copy 1 (SSD1 (E:)) FAILED: write failed on a.mov: Input/output error");
    auto f = failures(ui);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].index, 0u);
    EXPECT_EQ(f[0].name, "SSD1 (E:)");
    EXPECT_EQ(f[0].why, "write failed on a.mov: Input/output error");
}

// The hook value must equal the volume name or its bare label, case sensitive. A prefix ("SSD"),
// the copy label, an empty value, an unset variable or an invalid byte never match.
TEST(TestHook, MatchesTheWholeVolumeNameOrItsLabel) {
    VolumeInfo v;
    v.name = "SSD1 (E:)";
    DestState d("/x", v, 1, 7);
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {"SSD1", true},           {"SSD1 (E:)", true}, {"SSD", false}, {"copy 2 (SSD1 (E:))", false},
        {"ssd1", false},          {"", false},         {std::nullopt, false}, {"\xff", false},
    };
    for (const auto& [value, want] : cases) {
        ScopedEnv env("VEXA_QOR_TEST_FREEZE", value);
        EXPECT_EQ(test_hook_matches("VEXA_QOR_TEST_FREEZE", d), want) << value.value_or("(unset)");
    }
}

// One destination each on tmpfs, ext4 and exFAT. Every file must arrive on all three under its
// final name and with the card's time, exFAT's within two seconds.
TEST_F(CopyTest, EveryByteReachesEveryKindOfDrive) {
    add(tmpfs_dest("ram"));
    add(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "", 64 * MiB)).dir(), 1));
    add(make_dest(mount(Mount::exfat(tmp_ / "exfat", "BACKUP", 64 * MiB)).dir(), 2));
    // Sizes include an empty file, one byte past a 4096-byte page, and exactly 8 MiB and one byte
    // more. An empty file and a lone trailing byte are both reached.
    const std::vector<std::pair<std::string, std::size_t>> files = {
        {"EMPTY.MXF", 0},
        {"A001/C0001.MP4", 4097},
        {"A001/C0002.MP4", 8 * MiB},
        {"A001/sub/C0003.MP4", 8 * MiB + 1},
    };
    std::int64_t total = 0;
    for (const auto& [rel, size] : files) {
        // The second argument is the size, which differs for each file, so no two files share
        // bytes and a mix-up between files would show.
        card_file(rel, random_bytes(size, static_cast<std::uint32_t>(size)));
        total += static_cast<std::int64_t>(size);
    }
    // The phase total is the sum of the sizes: 0 + 4097 + 8,388,608 + 8,388,609 = 16,781,314. That
    // is the figure the last progress update must reach.
    meter_->start_phase("copy  ", total);
    for (const auto& [rel, size] : files) {
        auto digest = copy(rel);
        ASSERT_TRUE(digest) << digest.error();
        // The engine's digest is checked against reference_digest with "xxh64" for each file, not
        // only the bytes on the drives.
        EXPECT_EQ(*digest, reference_digest("xxh64", card_root_ + "/" + rel)) << rel;
        expect_copied(*dests_[0], rel);
        expect_copied(*dests_[1], rel);
        expect_copied(*dests_[2], rel, false);  // exFAT keeps times to 10 ms
    }
    // No log line means no drive was marked failed on any of the three file systems.
    EXPECT_TRUE(ui_->lines().empty());
    ASSERT_FALSE(ui_->updates().empty());
    EXPECT_EQ(ui_->updates().back().done, total);
}

// An odd size, 9 MiB + 3, ends each algorithm's input on a partial block.
TEST_F(CopyTest, DigestMatchesTheReferenceToolForEveryAlgorithm) {
    auto d = add(tmpfs_dest("ram"));
    const std::string path = card_file("clip.mov", random_bytes(9 * MiB + 3, 9));
    const std::pair<HashAlgo, const char*> algos[] = {{HashAlgo::xxh64, "xxh64"},
                                                       {HashAlgo::xxh3, "xxh3"},
                                                       {HashAlgo::xxh128, "xxh128"},
                                                       {HashAlgo::md5, "md5"},
                                                       {HashAlgo::sha1, "sha1"}};
    for (const auto& [algo, tool] : algos) {
        // The engine never replaces a file already at the final name, so the previous round's copy
        // has to be removed or the next round would fail that drive.
        fs::remove(d->path + "/clip.mov");  // the last round's copy
        auto digest = copy("clip.mov", algo);
        ASSERT_TRUE(digest) << digest.error();
        EXPECT_EQ(*digest, reference_digest(tool, path)) << tool;
    }
}

// A file at a copy's final name is not this run's: it is never replaced,
// and that drive fails alone.
TEST_F(CopyTest, NeverReplacesAFileAlreadyAtTheFinalName) {
    // Only `taken` has a file at the final name, so the copy as a whole still succeeds through
    // `free`.
    auto taken = add(tmpfs_dest("ram"));
    auto free = add(tmpfs_dest("ram2"));
    card_file("clip.mov", random_bytes(5000, 3));
    fs::create_directories(taken->path);
    write_file(taken->path + "/clip.mov", "an older, different file");
    ASSERT_TRUE(copy("clip.mov"));
    expect_copied(*free, "clip.mov");
    EXPECT_EQ(dest_failure(*taken), "cannot finish clip.mov: File exists");
    // The older file is left byte for byte, proving the failed drive did not overwrite it.
    EXPECT_EQ(read_file(taken->path + "/clip.mov"), "an older, different file");
}

// A card file that is missing or is not a regular file ends the copy with an error, and no
// destination is failed for it.
TEST_F(CopyTest, ACardFileThatIsGoneOrNoLongerAFileStopsTheOffload) {
    auto d = add(tmpfs_dest("ram"));
    // The FIFO is made directly on the card mount.
    ASSERT_EQ(::mkfifo((card_root_ + "/pipe.mov").c_str(), 0644), 0);
    const std::pair<std::string, std::string> cases[] = {
        {"gone.mov", "cannot read gone.mov: No such file or directory"},
        // Opening a FIFO must not wait for a writer that never comes.
        {"pipe.mov", "cannot open pipe.mov on the card: not a regular file"},
    };
    for (const auto& [rel, want] : cases) {
        // copy_file is called with a made-up size of 100 because the copy helper's fs::file_size
        // would throw for a missing file or a FIFO.
        auto result = copy_file(card_root_, rel, 100, dests_, HashAlgo::xxh64, *meter_, *ui_);
        ASSERT_FALSE(result) << rel;
        EXPECT_EQ(result.error(), want);
        // Nothing, not even a name, appears on the drive for a file that could not be opened.
        EXPECT_FALSE(fs::exists(d->path + "/" + rel)) << rel;
    }
    // A card problem leaves the drive healthy, so later files could still go to it.
    EXPECT_TRUE(dest_is_ok(*d));
}

// A 3 MiB clip on a 1 MiB drive. The small drive is added first, so its event index is 0, and the
// big one still gets the whole copy.
TEST_F(CopyTest, AFullDriveFailsAloneAndLosesItsPartialFile) {
    auto small = add(tmpfs_dest("small", 1 * MiB));
    auto big = add(tmpfs_dest("big"));
    const std::string card = card_file("A001/clip.mov", random_bytes(3 * MiB, 4));
    auto digest = copy("A001/clip.mov");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_EQ(*digest, reference_digest("xxh64", card));
    const std::string why = "write failed on A001/clip.mov: No space left on device";
    EXPECT_EQ(dest_failure(*small), why);
    // The full drive's partial file is removed, and with it the space it held.
    EXPECT_FALSE(fs::exists(small->path + "/A001/clip.mov.varezed-partial"));
    EXPECT_FALSE(fs::exists(small->path + "/A001/clip.mov"));
    expect_copied(*big, "A001/clip.mov");
    ASSERT_EQ(ui_->lines().size(), 1u);
    EXPECT_EQ(ui_->lines()[0].style, LogStyle::bad);
    EXPECT_EQ(ui_->lines()[0].text, dest_label(*small) + " FAILED: " + why);
    auto f = failures(*ui_);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].index, 0u);
    EXPECT_EQ(f[0].why, why);
}

// Both drives are 1 MiB for a 3 MiB clip. With no destination left the copy as a whole returns an
// error.
TEST_F(CopyTest, EveryDriveFullStopsTheOffload) {
    auto a = add(tmpfs_dest("a", 1 * MiB));
    auto b = add(tmpfs_dest("b", 1 * MiB));
    card_file("clip.mov", random_bytes(3 * MiB, 5));
    auto result = copy("clip.mov");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "every destination failed");
    for (const auto& d : {a, b}) {
        EXPECT_EQ(dest_failure(*d), "write failed on clip.mov: No space left on device");
        EXPECT_FALSE(fs::exists(d->path + "/clip.mov.varezed-partial"));
    }
}

TEST_F(CopyTest, ADriveThatCannotTakeTheFileGetsNoWriter) {
    // The clip's folder cannot be made on a read-only drive; a folder stands
    // at the partial file's name on another; a link there, or a hard link to
    // another file of the drive, must not be written through, nor a link
    // where the clip's folder must be.
    auto ro = add(tmpfs_dest("ro"));
    // Mount indices follow the add order after the card at 0: ro is 1, blocked 2, linked 3,
    // hardlinked 4, folderlinked 5, good 6.
    auto blocked = add(tmpfs_dest("blocked"));
    auto linked = add(tmpfs_dest("linked"));
    auto hard_linked = add(tmpfs_dest("hardlinked"));
    auto folder_linked = add(tmpfs_dest("folderlinked"));
    auto good = add(tmpfs_dest("good"));
    card_file("A001/clip.mov", random_bytes(70000, 6));
    // The roll folder is made before the mount turns read-only, so the failure is on making A001
    // beneath it.
    fs::create_directories(ro->path);
    mounts_[1].make_read_only();
    fs::create_directories(blocked->path + "/A001/clip.mov.varezed-partial");
    fs::create_directories(linked->path + "/A001");
    write_file(tmp_ / "outside", "must stay");
    fs::create_symlink(tmp_ / "outside", linked->path + "/A001/clip.mov.varezed-partial");
    fs::create_directories(hard_linked->path + "/A001");
    // The other file lives on the hardlinked drive's own mount, since a hard link cannot cross
    // file systems.
    const std::string other_roll = mounts_[4].dir() + "/other.mov";
    write_file(other_roll, "another roll's clip");
    fs::create_hard_link(other_roll, hard_linked->path + "/A001/clip.mov.varezed-partial");
    fs::create_directories(folder_linked->path);
    fs::create_directories(tmp_ / "elsewhere");
    fs::create_directory_symlink(tmp_ / "elsewhere", folder_linked->path + "/A001");
    // The copy still succeeds because `good` takes it.
    ASSERT_TRUE(copy("A001/clip.mov"));
    EXPECT_EQ(dest_failure(*ro), "cannot make folder " + ro->path + "/A001: Read-only file system");
    EXPECT_EQ(dest_failure(*blocked), "cannot create A001/clip.mov: File exists");
    EXPECT_EQ(dest_failure(*linked), "cannot create A001/clip.mov: File exists");
    EXPECT_EQ(dest_failure(*hard_linked), "cannot create A001/clip.mov: File exists");
    // Content reached through the hard link is unchanged, so the engine did not open the existing
    // name.
    EXPECT_EQ(read_file(other_roll), "another roll's clip");
    EXPECT_EQ(dest_failure(*folder_linked), "cannot make folder " + folder_linked->path + "/A001: " +
                                                folder_linked->path + "/A001 is a link, not a folder");
    EXPECT_EQ(read_file(tmp_ / "outside"), "must stay");
    // Nothing was written through the folder link either.
    EXPECT_TRUE(fs::is_empty(tmp_ / "elsewhere"));
    expect_copied(*good, "A001/clip.mov");
    // Five failures: every drive but `good`, each recorded once.
    EXPECT_EQ(failures(*ui_).size(), 5u);
}

TEST_F(CopyTest, AFrozenDriveIsLeftBehindAndItsWriterEnds) {
    // Stall limit 1 second, and the freeze hook set to "SSD1" to match the ext4 volume's label.
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    ScopedEnv freeze("VEXA_QOR_TEST_FREEZE", "SSD1");
    auto first = add(tmpfs_dest("ram"));
    auto frozen = add(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "")).dir(), 1));
    auto last = add(tmpfs_dest("ram2"));
    card_file("clip.mov", random_bytes(2 * MiB, 7));
    const auto began = std::chrono::steady_clock::now();
    auto digest = copy("clip.mov");
    ASSERT_TRUE(digest) << digest.error();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);  // not the hook's hour
    EXPECT_EQ(dest_failure(*frozen), "drive " + frozen->volume.name +
                                         " stopped responding for 1s while writing clip.mov. Disconnected or failing?");
    // The ext4 helper names the volume as its label followed by a bracketed part, which is why
    // "SSD1" as the hook value matches it.
    EXPECT_TRUE(frozen->volume.name.starts_with("SSD1 ("));
    const std::string partial = frozen->path + "/clip.mov.varezed-partial";
    // The frozen drive's partial file no longer has its name, even while its writer may still be
    // asleep.
    EXPECT_FALSE(fs::exists(partial));
    expect_copied(*first, "clip.mov");
    expect_copied(*last, "clip.mov");
    // The abandoned writer wakes from its sleep, closes its file and ends.
    EXPECT_TRUE(wait_until([&] { return !file_held_open(partial); }, 5000ms));
}

// Mount indices here: card 0, stays 1, pulled 2, removed 3, swapped 4. A pulled drive leaves its
// empty mount folder; a removed one leaves nothing; the swapped one is mounted again at the same
// folder with a different UUID.
TEST_F(CopyTest, TheDriveCheckNoticesADriveThatWentOrWasSwapped) {
    auto stays = add(tmpfs_dest("stays"));
    auto pulled = add(tmpfs_dest("pulled"));
    auto removed = add(tmpfs_dest("removed"));
    auto swapped = add(make_dest(mount(Mount::ext4(tmp_ / "swap", "SSD1", "2f4c5d9e-1111-4222-8333-123456789abc")).dir(), 3));
    card_file("one.mov", random_bytes(1000, 1));
    card_file("two.mov", random_bytes(2000, 2));
    ASSERT_TRUE(copy("one.mov"));

    // Between the files: one drive pulled, one pulled with its mount folder
    // gone, one replaced by another drive at the same folder.
    mounts_[2].unplug();
    mounts_[3].unplug();
    // With its folder gone, the check reports "is gone" with the lookup error, instead of "no
    // longer the same drive".
    fs::remove(tmp_ / "removed");
    mounts_[4].unplug();
    mount(Mount::ext4(tmp_ / "swap", "SSD1", "0badcafe-1111-4222-8333-123456789abc"));
    // The check is run on every destination, healthy or not; its result is read back through each
    // drive's failure text.
    for (auto& d : dests_) check_destination(*d, *ui_);
    EXPECT_TRUE(dest_is_ok(*stays));
    EXPECT_EQ(dest_failure(*pulled), "drive " + pulled->volume.name + " is no longer the same drive. Disconnected?");
    EXPECT_EQ(dest_failure(*removed),
              "drive " + removed->volume.name + " is gone (No such file or directory). Disconnected?");
    EXPECT_EQ(dest_failure(*swapped), "drive " + swapped->volume.name + " is no longer the same drive. Disconnected?");
    EXPECT_EQ(failures(*ui_).size(), 3u);

    // The second file succeeds through `stays`. The swapped drive gets nothing, even though a
    // writable file system is mounted at its folder.
    ASSERT_TRUE(copy("two.mov"));
    expect_copied(*stays, "two.mov");
    EXPECT_FALSE(fs::exists(swapped->path + "/two.mov"));
    EXPECT_EQ(failures(*ui_).size(), 3u);  // a failed drive is not failed again
}

// ---- Small files: the session is told the files to come, as the offload
// tells it, and reads and writes the small ones in batches.

class BatchTest : public CopyTest {
protected:
    // `count` card files of `size` bytes, 40 to a folder, each with its own bytes.
    std::vector<CardFile> small_files(std::size_t count, std::size_t size) {
        // 40 files to a folder: i = 0..39 go to DIR100, 40..79 to DIR101. The seed is i + 1, so
        // each file's bytes differ.
        std::vector<CardFile> files;
        for (std::size_t i = 0; i < count; ++i) {
            const std::string rel = "DIR" + std::to_string(100 + i / 40) + "/F" + std::to_string(i) + ".BIN";
            card_file(rel, random_bytes(size, static_cast<std::uint32_t>(i + 1)));
            files.push_back(CardFile{rel, static_cast<std::int64_t>(size), card_secs, card_nanos});
        }
        return files;
    }
    // Copies the files in order in one session, as the offload does: the
    // digests, or the first stop text (the session then ends unfinished).
    std::expected<std::vector<std::string>, std::string> copy_all(const std::vector<CardFile>& files) {
        // One session for all files, as the offload does. The remaining arguments are passed as in
        // the other batch tests.
        CopySession session(card_root_, dests_, std::nullopt, true);
        std::vector<std::string> digests;
        for (std::size_t i = 0; i < files.size(); ++i) {
            // Each call is given the files still to come (none after the last), which is what lets
            // the session read small ones ahead in batches.
            auto digest = session.copy_file(files[i].path, static_cast<std::uint64_t>(files[i].size), HashAlgo::xxh64,
                                            *meter_, *ui_, std::span(files).subspan(i + 1));
            // The first error returns without finish, leaving the session unfinished as a stopped
            // offload would.
            if (!digest) return std::unexpected(digest.error());
            digests.push_back(*digest);
        }
        // finish completes the drives' work, and only then does a batch's final naming have to be
        // done.
        session.finish(*ui_);
        return digests;
    }
    // Names under their final names in the roll folder of d, below it.
    static std::vector<std::string> final_names(const DestState& d) {
        // A roll folder that was never created yields no names instead of throwing.
        std::vector<std::string> names;
        if (!fs::exists(d.path)) return names;
        for (const auto& e : fs::recursive_directory_iterator(d.path))
            if (e.is_regular_file() && !e.path().string().ends_with(".varezed-partial"))
                names.push_back(e.path().string().substr(d.path.size() + 1));
        return names;
    }
};

// Two destinations, tmpfs and ext4, with 150 files cycling through ten sizes, 50 to a folder.
TEST_F(BatchTest, SmallFilesOfEverySizeReachEveryDriveWithTheirTimes) {
    add(tmpfs_dest("ram"));
    add(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "", 64 * MiB)).dir(), 1));
    // Sizes around a page, the largest small file and the smallest big one
    // among them, so that batches end early and begin again after it.
    const std::size_t sizes[] = {0, 1, 4095, 4096, 4097, 100000, MiB, MiB + 1, 3, 8191};
    std::vector<CardFile> files;
    for (std::size_t i = 0; i < 150; ++i) {
        const std::size_t size = sizes[i % std::size(sizes)];
        const std::string rel = "DIR" + std::to_string(100 + i / 50) + "/F" + std::to_string(i) + ".BIN";
        card_file(rel, random_bytes(size, static_cast<std::uint32_t>(i + 7)));
        files.push_back(CardFile{rel, static_cast<std::int64_t>(size), card_secs, card_nanos});
    }
    auto digests = copy_all(files);
    ASSERT_TRUE(digests) << digests.error();
    ASSERT_EQ(digests->size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i].path);
        // Each digest is checked against a hash computed here from the card's bytes.
        Hasher hasher(HashAlgo::xxh64);
        hasher.update(read_file(card_root_ + "/" + files[i].path));
        EXPECT_EQ((*digests)[i], std::move(hasher).finish_hex());
        for (const auto& d : dests_) expect_copied(*d, files[i].path);
    }
    // files[6] has size MiB (sizes[6]), so at least one file is also checked against the reference
    // tool.
    EXPECT_EQ((*digests)[6], reference_digest("xxh64", card_root_ + "/" + files[6].path));
    // No log line means no drive failed on any of the 150 files.
    EXPECT_TRUE(ui_->lines().empty());
}

// Many small files: the drive is flushed while the copy goes on, and the
// copies flushed then get their final names before the end, each whole.
TEST_F(BatchTest, CopiesFlushedDuringTheCopyGetTheirFinalNamesWhole) {
    // The ext4 destination is the only one, so its index is 0.
    auto d = add(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "", 64 * MiB)).dir(), 0));
    // 1,200 files of 1,000 bytes, 40 to a folder, give 30 folders.
    const auto files = small_files(1200, 1000);
    CopySession session(card_root_, dests_, std::nullopt, true);
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_TRUE(session.copy_file(files[i].path, 1000, HashAlgo::xxh64, *meter_, *ui_,
                                      std::span(files).subspan(i + 1)));
    // Waiting for the first file's final name before finish shows renames happen while copying
    // continues.
    ASSERT_TRUE(wait_until([&] { return fs::exists(d->path + "/" + files[0].path); }));
    // Every copy that already has its final name is compared whole with its card file.
    for (const auto& name : final_names(*d))
        EXPECT_EQ(read_file(d->path + "/" + name), read_file(card_root_ + "/" + name)) << name;
    session.finish(*ui_);
    // After finish every file has its final name with the card's time.
    for (const auto& f : files) expect_copied(*d, f.path);
}

// The session is built from sizes recorded before the change, so the read sees the difference.
// files[30] is DIR100/F30.BIN at 4096 bytes: "more" adds 4 bytes for 4100 read, and shrinking
// leaves 10.
TEST_F(BatchTest, ACardFileChangedBeforeItsBatchIsReadStopsBeforeItReachesADrive) {
    auto d = add(tmpfs_dest("ram"));
    struct Case {
        const char* what;
        std::function<void(CardFile&, const std::string&)> change;
        std::string want;
    };
    const Case cases[] = {
        {"grew", [](CardFile&, const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
         "DIR100/F30.BIN changed on the card while copying (4100 bytes read, 4096 expected). Is the camera still "
         "writing to it?"},
        {"shrank", [](CardFile&, const std::string& p) { fs::resize_file(p, 10); },
         "DIR100/F30.BIN changed on the card while copying (10 bytes read, 4096 expected). Is the camera still "
         "writing to it?"},
        {"vanished", [](CardFile&, const std::string& p) { fs::remove(p); },
         "cannot read DIR100/F30.BIN: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty card folder and an empty drive, so a leftover copy cannot
        // raise a "File exists" failure instead.
        fs::remove_all(card_root_ + "/DIR100");
        fs::remove_all(d->path);
        auto files = small_files(40, 4096);
        c.change(files[30], card_root_ + "/" + files[30].path);
        auto result = copy_all(files);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.want);
        // The changed file's partial copy is not left on the drive.
        EXPECT_FALSE(fs::exists(d->path + "/" + files[30].path + ".varezed-partial"));
        // Nothing has its final name before the drive's flush at the end.
        EXPECT_TRUE(final_names(*d).empty());
        // A card change stops the offload without blaming the drive.
        EXPECT_TRUE(dest_is_ok(*d));
    }
}

// 60 files of 40,000 bytes, 2,400,000 in all, on a 1,048,576-byte drive. It fills within the first
// folders, hence the "DIR10" prefix.
TEST_F(BatchTest, ADriveThatFillsMidBatchFailsAloneAndNothingOnItHasAFinalName) {
    auto small = add(tmpfs_dest("small", 1 * MiB));
    auto big = add(tmpfs_dest("big"));
    const auto files = small_files(60, 40000);
    auto digests = copy_all(files);
    ASSERT_TRUE(digests) << digests.error();
    const auto why = dest_failure(*small);
    ASSERT_TRUE(why);
    // The exact file depends on the file system's overhead, so only the start and end of the text
    // are fixed.
    EXPECT_TRUE(why->starts_with("write failed on DIR10") && why->ends_with(".BIN: No space left on device")) << *why;
    EXPECT_TRUE(final_names(*small).empty());
    for (const auto& f : files) expect_copied(*big, f.path);
    EXPECT_EQ(failures(*ui_).size(), 1u);
}

// A clip's digest comes back while the drives still write its last blocks:
// a drive that fills on them fails alone for that clip, while the card has
// gone on to the next.
TEST_F(BatchTest, ADriveThatFillsOnAClipsLastBlocksFailsAloneForThatClip) {
    // The first clip, 30 MiB, cannot fit on a 28 MiB drive, so the failure lands on C001. Later
    // clips never reach that drive.
    auto small = add(tmpfs_dest("small", 28 * MiB));
    auto big = add(tmpfs_dest("big"));
    std::vector<CardFile> files;
    for (const auto& [rel, size] : {std::pair<std::string, std::size_t>{"A001/C001.MOV", 30 * MiB},
                                    {"A001/C002.MOV", 20 * MiB},
                                    {"A001/C003.XML", 3000}}) {
        card_file(rel, random_bytes(size, static_cast<std::uint32_t>(size)));
        files.push_back(CardFile{rel, static_cast<std::int64_t>(size), card_secs, card_nanos});
    }
    auto digests = copy_all(files);
    ASSERT_TRUE(digests) << digests.error();
    for (std::size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ((*digests)[i], reference_digest("xxh64", card_root_ + "/" + files[i].path)) << files[i].path;
    EXPECT_EQ(dest_failure(*small), "write failed on A001/C001.MOV: No space left on device");
    EXPECT_FALSE(fs::exists(small->path + "/A001/C001.MOV.varezed-partial"));
    // Not even the XML that would have fitted gets a final name on the failed drive.
    EXPECT_TRUE(final_names(*small).empty());
    for (const auto& f : files) expect_copied(*big, f.path);
    EXPECT_EQ(failures(*ui_).size(), 1u);
}

// The odd name goes in at index 10, between the small files, so the failure comes mid-batch.
TEST_F(BatchTest, ANameTakenOnADriveMidBatchFailsThatDriveAndIsShownEscaped) {
    auto a = add(tmpfs_dest("a"));
    auto b = add(tmpfs_dest("b"));
    auto files = small_files(20, 5000);
    // A name with a control character in it, taken on b by a folder.
    files.insert(files.begin() + 10,
                 CardFile{std::string("DIR100/odd") + '\x01' + "name.BIN", 7, card_secs, card_nanos});
    // How the control byte 0x01 is written in the failure text.
    const std::string shown = "DIR100/odd\\x01name.BIN";
    // Seven bytes, matching the size 7 given in its CardFile.
    card_file(files[10].path, "seven b");
    // A folder at the partial name makes creating the partial file fail on b only.
    fs::create_directories(b->path + "/" + files[10].path + ".varezed-partial");
    auto digests = copy_all(files);
    ASSERT_TRUE(digests) << digests.error();
    EXPECT_EQ(dest_failure(*b), "cannot create " + shown + ": File exists");
    for (const auto& f : files) expect_copied(*a, f.path);
    EXPECT_TRUE(final_names(*b).empty());
}

// The freeze hook names "SSD1", so that drive stops at the very first file, files[0].
TEST_F(BatchTest, AFrozenDriveIsLeftBehindNamingTheFileItStoppedAt) {
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    ScopedEnv freeze("VEXA_QOR_TEST_FREEZE", "SSD1");
    auto ram = add(tmpfs_dest("ram"));
    auto frozen = add(make_dest(mount(Mount::ext4(tmp_ / "ssd", "SSD1", "")).dir(), 1));
    const auto files = small_files(30, 3000);
    auto digests = copy_all(files);
    ASSERT_TRUE(digests) << digests.error();
    EXPECT_EQ(dest_failure(*frozen), "drive " + frozen->volume.name + " stopped responding for 1s while writing " +
                                         files[0].path + ". Disconnected or failing?");
    for (const auto& f : files) expect_copied(*ram, f.path);
    // The frozen drive ends with no final names at all.
    EXPECT_TRUE(final_names(*frozen).empty());
    // The abandoned writer wakes from its sleep and ends, its partial file gone.
    EXPECT_TRUE(wait_until([&] { return !file_held_open(frozen->path + "/" + files[0].path + ".varezed-partial"); }));
}

// ---- Faults in the middle of a file: the copy is slowed down
// (VEXA_QOR_TEST_MBPS, read once per process) so there is time to act, and
// each case runs in a process of its own.

class MidCopyTest : public CopyTest {
protected:
    // Each test body reruns itself in a child process. The parent sets up nothing and returns from
    // the body once rerun_in_child has run the child.
    void SetUp() override {
        if (in_child_process()) CopyTest::SetUp();  // the parent only starts the child
    }
    // Starts copying rel on another thread; returns once the first block is through.
    // Returns once the copy has moved its first bytes, so a fault injected
    // next lands mid-copy even on a busy machine, never before the file opens.
    void start_copy(const std::string& rel) {
        // The update count before the start, so an update left by an earlier case cannot pass for
        // this copy's first block.
        const auto before = ui_->updates().size();
        // result_ is written on the worker thread and read only after join in finish_copy.
        worker_ = std::thread([this, rel] { result_ = copy(rel); });
        ASSERT_TRUE(wait_until([&] {
            const auto updates = ui_->updates();
            // A count rising alone is not enough: done must be past zero, so bytes have moved.
            return updates.size() > before && updates.back().done > 0;
        }));
    }
    std::expected<std::string, std::string> finish_copy() {
        worker_.join();
        return result_;
    }
    // A failed assertion can leave the body early with the worker still running; joining here
    // keeps the thread from being destroyed while joinable.
    void TearDown() override {
        if (worker_.joinable()) worker_.join();
    }

    std::thread worker_;
    // Starts as an error, so a finish_copy with no copy started reads "not run".
    std::expected<std::string, std::string> result_ = std::unexpected("not run");
};

// The environment given to each child, which slows the copy so there is time to act mid-file.
const std::vector<std::pair<std::string, std::string>> slow = {{"VEXA_QOR_TEST_MBPS", "40"}};

TEST_F(MidCopyTest, ACardFileThatChangesStopsTheOffload) {
    if (!rerun_in_child(slow)) return;
    add(tmpfs_dest("a"));
    add(tmpfs_dest("b"));
    // 16,777,217 bytes. Growing by "more" makes it 16,777,221, the figures the grows case expects.
    const std::uint64_t size = 2 * 8 * MiB + 1;
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string want_prefix;
        std::string want_suffix;
        std::string never;  // a figure that did not change is not given
    };
    // Shared end of the change texts; the new-time case expects " after" in front of it.
    const std::string suffix = "). Is the camera still writing to it?";
    const Case cases[] = {
        {"grows", [](const std::string& p) { std::ofstream(p, std::ios::app) << "more"; },
         "changed on the card while copying (", suffix, ""},
        {"gets a new time",
         [](const std::string& p) { set_card_time(p, card_secs + 1, card_nanos); },
         "changed on the card while copying (modified ", " after" + suffix, "bytes"},
        {"vanishes", [](const std::string& p) { fs::remove(p); }, "vanished from the card during copy", "", ""},
    };
    // Each case uses its own file, so an earlier case's partial files cannot get in the way.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string rel = "clip" + std::to_string(n++) + ".mov";
        const std::string path = card_file(rel, random_bytes(size, 8));
        start_copy(rel);
        c.change(path);
        auto result = finish_copy();
        ASSERT_FALSE(result);
        // rfind from position 0 returns 0 only when the text starts with the file name, a space
        // and the expected prefix.
        EXPECT_EQ(result.error().rfind(rel + " " + c.want_prefix, 0), 0u) << result.error();
        EXPECT_TRUE(result.error().ends_with(c.want_suffix)) << result.error();
        // Only the new-time case sets `never`: its text must not mention bytes, since the size did
        // not change.
        if (!c.never.empty()) {
            EXPECT_EQ(result.error().find(c.never), std::string::npos) << result.error();
        }
        if (std::string(c.what) == "grows") {
            EXPECT_NE(result.error().find("size 16777217 bytes before, 16777221 after"), std::string::npos)
                << result.error();
        }
        // A stop leaves the partial files for the next attempt to clear.
        for (const auto& d : dests_) {
            // After a stop the partial copy stays, no final name is given, and the drive is not
            // failed.
            EXPECT_TRUE(fs::exists(d->path + "/" + rel + ".varezed-partial"));
            EXPECT_FALSE(fs::exists(d->path + "/" + rel));
            EXPECT_TRUE(dest_is_ok(*d));
        }
    }
}

// Cancelling right after the first bytes moved stops the copy before the whole of 3 * 8 MiB =
// 25,165,824 bytes is done.
TEST_F(MidCopyTest, CancelTakesEffectAfterTheBlock) {
    if (!rerun_in_child(slow)) return;
    auto d = add(tmpfs_dest("a"));
    card_file("clip.mov", random_bytes(3 * 8 * MiB, 9));
    start_copy("clip.mov");
    cancel_.set();
    auto result = finish_copy();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stopped");
    EXPECT_TRUE(fs::exists(d->path + "/clip.mov.varezed-partial"));
    // Progress stopped short of the full size, so the copy did not run on to the end.
    EXPECT_LT(ui_->updates().back().done, static_cast<std::int64_t>(3 * 8 * MiB));
}

// The partial file on b is lengthened to 40 MiB while the copy runs. Only that drive fails; the
// copy as a whole succeeds through a.
TEST_F(MidCopyTest, APartialFileOfTheWrongSizeIsNeverGivenTheFinalName) {
    if (!rerun_in_child(slow)) return;
    auto stays = add(tmpfs_dest("a"));
    auto grown = add(tmpfs_dest("b"));
    card_file("clip.mov", random_bytes(2 * 8 * MiB + 1, 14));
    start_copy("clip.mov");
    // Something else on the computer lengthens the partial file meanwhile.
    fs::resize_file(grown->path + "/clip.mov.varezed-partial", 40 * MiB);
    auto digest = finish_copy();
    ASSERT_TRUE(digest) << digest.error();
    expect_copied(*stays, "clip.mov");
    EXPECT_EQ(dest_failure(*grown), "clip.mov is the wrong size on the drive");
    EXPECT_FALSE(fs::exists(grown->path + "/clip.mov"));
    // Neither the wrong-size partial copy nor a final name is left.
    EXPECT_FALSE(fs::exists(grown->path + "/clip.mov.varezed-partial"));
}

// A drive failed from outside mid-file is closed without a final name and not reported a second
// time.
TEST_F(MidCopyTest, ADriveFailedElsewhereMidFileIsClosedWithoutItsCopy) {
    if (!rerun_in_child(slow)) return;
    auto stays = add(tmpfs_dest("a"));
    auto failed = add(tmpfs_dest("b"));
    card_file("clip.mov", random_bytes(2 * 8 * MiB + 1, 15));
    start_copy("clip.mov");
    ASSERT_TRUE(mark_dest_failed(*failed, "drive b is gone (No such device). Disconnected?", *ui_));
    auto digest = finish_copy();
    ASSERT_TRUE(digest) << digest.error();
    expect_copied(*stays, "clip.mov");
    EXPECT_EQ(dest_failure(*failed), "drive b is gone (No such device). Disconnected?");
    EXPECT_FALSE(fs::exists(failed->path + "/clip.mov"));
    EXPECT_FALSE(fs::exists(failed->path + "/clip.mov.varezed-partial"));
    EXPECT_EQ(failures(*ui_).size(), 1u);  // recorded once, not again on closing
}

// mounts_.back() is the mount behind `pulled`, the last one made.
TEST_F(MidCopyTest, ADriveUnmountedMidCopyFailsAtTheNextCheck) {
    if (!rerun_in_child(slow)) return;
    auto stays = add(tmpfs_dest("a"));
    auto pulled = add(tmpfs_dest("b"));
    card_file("clip.mov", random_bytes(2 * 8 * MiB, 10));
    start_copy("clip.mov");
    mounts_.back().unplug();
    ASSERT_TRUE(finish_copy());
    expect_copied(*stays, "clip.mov");
    // The writer's file and its folder live on in the detached volume, where
    // the copy is renamed: nothing lands in the folder the drive was mounted
    // on, and the next check fails the drive.
    EXPECT_FALSE(fs::exists(pulled->path + "/clip.mov"));
    // The check fails the drive once it finds a different file system at the folder.
    EXPECT_FALSE(check_destination(*pulled, *ui_));
    EXPECT_EQ(dest_failure(*pulled), "drive " + pulled->volume.name + " is no longer the same drive. Disconnected?");
    // One failure event, from the check.
    EXPECT_EQ(failures(*ui_).size(), 1u);
}

// Killing the FUSE daemon of an exFAT destination mid-copy. The card is not involved, so the
// digest still matches the reference.
TEST_F(MidCopyTest, ADrivePulledMidCopyFailsAlone) {
    if (!rerun_in_child(slow)) return;
    auto stays = add(tmpfs_dest("a"));
    auto& exfat = mount(Mount::exfat(tmp_ / "x", "BACKUP", 64 * MiB));
    auto pulled = add(make_dest(exfat.dir(), 1));
    card_file("clip.mov", random_bytes(3 * 8 * MiB, 11));
    // The daemon's process id; it must be known before the copy starts.
    const pid_t daemon = fuse_daemon(exfat.dir());
    ASSERT_GT(daemon, 0);
    start_copy("clip.mov");
    ASSERT_EQ(::kill(daemon, SIGKILL), 0);  // the drive's own process: as good as pulling the cable
    auto digest = finish_copy();
    ASSERT_TRUE(digest) << digest.error();
    // The digest is checked against the reference tool even though one drive died mid-file.
    EXPECT_EQ(*digest, reference_digest("xxh64", card_root_ + "/clip.mov"));
    expect_copied(*stays, "clip.mov");
    // Whatever the write met (not connected, aborted in flight, a write-back
    // that could not reach the drive), the failure says the drive is gone.
    EXPECT_EQ(dest_failure(*pulled),
              "drive " + pulled->volume.name + " is gone (Transport endpoint is not connected). Disconnected?");
    // The check after the copy also reports the drive as unusable.
    EXPECT_FALSE(check_destination(*pulled, *ui_));
}

// The destination's daemon is stopped, not killed, so its writer hangs. With a 1 second stall
// limit the drive is abandoned, and the copy finishes through a.
TEST_F(MidCopyTest, ADriveThatStopsAnsweringMidCopyIsAbandoned) {
    if (!rerun_in_child(slow)) return;
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    auto stays = add(tmpfs_dest("a"));
    auto& exfat = mount(Mount::exfat(tmp_ / "x", "BACKUP", 64 * MiB));
    auto hung = add(make_dest(exfat.dir(), 1));
    card_file("clip.mov", random_bytes(3 * 8 * MiB, 12));
    start_copy("clip.mov");
    // Freezing comes after the first bytes moved, so the hang lands mid-file.
    Freeze frozen(fuse_daemon(exfat.dir()));
    auto digest = finish_copy();
    ASSERT_TRUE(digest) << digest.error();
    expect_copied(*stays, "clip.mov");
    EXPECT_EQ(dest_failure(*hung),
              "drive " + hung->volume.name + " stopped responding for 1s while writing clip.mov. Disconnected or failing?");
    // The daemon runs again, so the abandoned writer can finish its blocked write and close its
    // file.
    frozen.thaw();
    // Once the drive answers again, the abandoned writer ends on its own.
    EXPECT_TRUE(wait_until([&] { return !file_held_open(hung->path + "/clip.mov.varezed-partial"); }));
}

// The card sits on an exFAT volume whose daemon stops answering or dies.
class CardFaultTest : public MidCopyTest {
protected:
    // The card moves to an exFAT mount with one tmpfs destination. big.mov is 5 * 8 MiB + 1 =
    // 41,943,041 bytes, long enough to still be reading when the card's daemon is frozen or
    // killed.
    void SetUp() override {
        MidCopyTest::SetUp();
        // The parent process only starts the child, so mounting is done in the child alone.
        if (!in_child_process() || IsSkipped() || HasFatalFailure()) return;
        card_root_ = mount(Mount::exfat(tmp_ / "exfat-card", "CARD", 64 * MiB)).dir();
        add(tmpfs_dest("a"));
        card_file("big.mov", random_bytes(5 * 8 * MiB + 1, 13));
    }
    // Runs until the copy has been waiting for the card (no block for a while).
    void wait_for_card_wait() {
        std::size_t seen = 0;
        auto quiet_since = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_until([&] {
            const auto n = ui_->updates().size();
            if (n != seen) {
                seen = n;
                quiet_since = std::chrono::steady_clock::now();
            }
            return std::chrono::steady_clock::now() - quiet_since > 1500ms;
        }, 20000ms));
    }
};

// A cancel given while reads are blocked on a frozen card still ends the copy with "stopped".
TEST_F(CardFaultTest, CancelWhileWaitingForAHungCard) {
    if (!rerun_in_child(slow)) return;
    start_copy("big.mov");
    Freeze frozen(fuse_daemon(card_root_));
    wait_for_card_wait();
    cancel_.set();
    auto result = finish_copy();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "stopped");
}

// With a 1 second stall limit a frozen card ends the offload with the card message, and the
// destination's partial file is kept.
TEST_F(CardFaultTest, AHungCardStopsTheOffloadAfterTwiceTheStallLimit) {
    if (!rerun_in_child(slow)) return;
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    start_copy("big.mov");
    Freeze frozen(fuse_daemon(card_root_));
    auto result = finish_copy();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the card stopped answering while reading big.mov. Check the reader and cable");
    EXPECT_TRUE(fs::exists(dests_[0]->path + "/big.mov.varezed-partial"));
}

// A killed card daemon may surface as either error the two texts show, depending on where the read
// was.
TEST_F(CardFaultTest, ACardPulledMidCopyIsAReadError) {
    if (!rerun_in_child(slow)) return;
    start_copy("big.mov");
    ASSERT_EQ(::kill(fuse_daemon(card_root_), SIGKILL), 0);
    auto result = finish_copy();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error(), ::testing::AnyOf("read error on the card at big.mov: Transport endpoint is not connected",
                                                 "read error on the card at big.mov: Software caused connection abort"));
}

}  // namespace
