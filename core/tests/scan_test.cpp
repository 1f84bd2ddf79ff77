/*
 * Tests the card scan: which names are skipped, the depth-first walk in byte order over a
 * temporary card, and how links, special files, unreadable names and times before 1970 are
 * reported. It also checks that the two card fingerprints match what reference digest tools give
 * for hand-built bytes. Small helpers build trees in a TempDir and set exact times with utimensat.
 * scan_ok wraps scan_card so that a failed scan becomes a test failure and yields an empty
 * CardScan. The last tests cover find_mhl_folders, which collects folders holding MHL records down
 * to a depth limit.
 */
#include "scan.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "card_fixture.h"
#include "testkit.h"

namespace vq {
namespace {

using test::TempDir;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Makes every missing parent as well, and returns quietly when the folder already exists.
void mkdirs(const std::string& path) { std::filesystem::create_directories(path); }

// Sets access and modification time to the same instant. AT_SYMLINK_NOFOLLOW stamps a link itself
// rather than its target. A failed ASSERT here only returns from this helper, not from the calling
// test.
void set_time(const std::string& path, std::int64_t secs, long nanos = 0) {
    timespec t[2] = {{static_cast<time_t>(secs), nanos}, {static_cast<time_t>(secs), nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Keeps the scan's walk order, so ElementsAre comparisons check order as well as content.
std::vector<std::string> paths_of(const CardScan& scan) {
    std::vector<std::string> out;
    for (const auto& f : scan.files) out.push_back(f.path);
    return out;
}

// A failed scan logs its error as a non-fatal failure and returns an empty CardScan, so the test
// goes on and its later checks fail against empty lists.
CardScan scan_ok(const std::string& root, bool skip_own = false) {
    auto scan = scan_card(root, skip_own);
    EXPECT_TRUE(scan.has_value()) << scan.error();
    return scan ? *scan : CardScan{};
}

// "{path}\0{size}\0{mtime}\n", spelt out for the reference tools.
std::string line(const std::string& path, const std::string& size, const std::string& mtime) {
    std::string out = path;
    // Appends a single char, not a string literal, so the NUL byte really lands in the output;
    // "\0" read as a C string would add nothing.
    out += '\0';
    out += size;
    out += '\0';
    out += mtime;
    out += '\n';
    return out;
}

// Writes the bytes to a file, runs the named tool on it and keeps the first 16 hex digits, the
// length the fingerprints have. For example, line("old.mov", "3", "0") feeds 12 bytes: 7 for the
// name, NUL, '3', NUL, '0' and a newline.
std::string reference16(const std::string& tool, const std::string& bytes) {
    TempDir dir;
    write_file(dir / "feed", bytes);
    return test::reference_digest(tool, dir / "feed").substr(0, 16);
}

// Matching is exact and case-sensitive. Only the listed names and names starting with "._" are
// skipped; another case, a trailing space, a suffix match or another Trash number do not count.
TEST(SkipList, ExactNamesAndAppleDoubleOnly) {
    const std::vector<std::string> listed = {
        ".apdisk", ".Trashes", ".DS_Store", "Thumbs.db", ".fseventsd", ".Trash-1000", "desktop.ini",
        "$RECYCLE.BIN", ".Spotlight-V100", ".TemporaryItems", ".VolumeIcon.icns",
        ".DocumentRevisions-V100", "System Volume Information", ".com.apple.timemachine.donotpresent",
        ".PKInstallSandboxManager-SystemSoftware", "._", "._x.mov"};
    for (const auto& name : listed) EXPECT_TRUE(is_skipped_name(name)) << name;
    for (const std::string name : {"THUMBS.DB", ".ds_store", ".trashes", "Desktop.ini", ".",
                                   "_.x", ".Trash-1001", "x.DS_Store", ".DS_Store ", "clip.mov"}) {
        EXPECT_FALSE(is_skipped_name(name)) << name;
    }

    // On disk: every listed name (files and folders with content) is left
    // out; other letter cases are ordinary files.
    TempDir card;
    // Names starting with "$" or "System" become folders with a file inside, so the scan must drop
    // the whole folder without listing anything in it.
    for (const auto& name : listed) {
        if (name.starts_with("$") || name.starts_with("System")) {
            write_file(card / (name + "/inside.bin"), "x");
        } else {
            write_file(card / name, "x");
        }
    }
    // These case variants of listed names must come out as ordinary files.
    write_file(card / "THUMBS.DB", "1");
    write_file(card / ".ds_store", "2");
    CardScan scan = scan_ok(card.path());
    // Every entry sits at the root, so the expected skipped list is simply the names in sorted
    // byte order.
    std::vector<std::string> sorted = listed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(scan.skipped, sorted);
    EXPECT_THAT(paths_of(scan), ElementsAre(".ds_store", "THUMBS.DB"));
    // Skipped folders do not appear in dirs, and the card has no other folders.
    EXPECT_THAT(scan.dirs, IsEmpty());
    EXPECT_THAT(scan.warnings, IsEmpty());
}

TEST(ScanCard, GoProCardInWalkOrder) {
    TempDir card;
    write_file(card / "DCIM/100GOPRO/GX010001.MP4", std::string(1000, 'v'));
    write_file(card / "DCIM/100GOPRO/._GX010001.MP4", "ad");
    // A skipped folder with a subfolder is reported once, and nothing inside it is listed.
    mkdirs(card / ".Trashes/501");
    write_file(card / "System Volume Information/IndexerVolumeGuid", "g");
    // All writes come before any time is set, because adding an entry changes its folder's time.
    set_time(card / "DCIM/100GOPRO/GX010001.MP4", 1700000000, 123456700);
    set_time(card / "DCIM/100GOPRO", 1700000100, 500);
    set_time(card / "DCIM", 1700000200);

    CardScan scan = scan_ok(card.path());
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(scan.files[0].path, "DCIM/100GOPRO/GX010001.MP4");
    EXPECT_EQ(scan.files[0].size, 1000);
    EXPECT_EQ(scan.files[0].mtime, 1700000000);
    EXPECT_EQ(scan.files[0].mtime_nanos, 123456700u);
    // dirs lists folders below the root, never the root itself.
    EXPECT_THAT(scan.dirs, ElementsAre("DCIM", "DCIM/100GOPRO"));
    EXPECT_THAT(scan.skipped,
                ElementsAre(".Trashes", "DCIM/100GOPRO/._GX010001.MP4", "System Volume Information"));
    EXPECT_THAT(scan.warnings, IsEmpty());
    ASSERT_EQ(scan.dir_times.size(), 2u);
    // A folder set to a whole second records 0 nanoseconds next to its seconds.
    EXPECT_EQ(scan.dir_times.at("DCIM"), std::make_pair(std::int64_t{1700000200}, std::uint32_t{0}));
    EXPECT_EQ(scan.dir_times.at("DCIM/100GOPRO"), std::make_pair(std::int64_t{1700000100}, std::uint32_t{500}));
}

TEST(ScanCard, CameraCardFixtureMatchesItsLayout) {
    TempDir card;
    test::CameraCard layout = test::make_camera_card(card.path());
    CardScan scan = scan_ok(card.path());
    EXPECT_EQ(paths_of(scan), layout.files);
    EXPECT_EQ(scan.dirs, layout.dirs);  // the empty AUDIO folder is listed
    EXPECT_EQ(scan.skipped, layout.skipped);
    for (std::size_t i = 0; i < scan.files.size(); ++i) {
        // The fixture stamps files in walk order, so file i has kCardTime + i.
        EXPECT_EQ(scan.files[i].mtime, test::kCardTime + static_cast<std::int64_t>(i));
        EXPECT_EQ(scan.files[i].mtime_nanos, 0u);
        // Only the fixture's single 0-byte file may have size zero.
        bool empty = scan.files[i].path == layout.empty_files[0];
        EXPECT_EQ(scan.files[i].size == 0, empty) << scan.files[i].path;
    }
}

// Names sort by unsigned byte: "Z" (0x5A) comes before "a" (0x61), and the UTF-8 lead byte 0xC3 of
// "é" comes after every ASCII byte.
TEST(ScanCard, DepthFirstAndByteOrder) {
    TempDir card;
    for (const char* f : {"b/x", "a/z/y", "a/B", "é", "Z", "a/z/q/r"}) write_file(card / f, "1");
    CardScan scan = scan_ok(card.path());
    // A folder's subtree comes right after it; upper case before lower case,
    // non-ASCII last.
    EXPECT_THAT(scan.dirs, ElementsAre("a", "a/z", "a/z/q", "b"));
    // Files and subfolders of one folder are merged in name order. In a/z, folder q precedes file
    // y because "q" < "y".
    EXPECT_THAT(paths_of(scan), ElementsAre("Z", "a/B", "a/z/q/r", "a/z/y", "b/x", "é"));
}

// Checks that 300 nested levels are handled: each level appears in dirs, and the single file at
// the bottom is listed with its full path.
TEST(ScanCard, DeepTreeDoesNotRecurse) {
    TempDir card;
    std::string rel;
    // Builds d/d/.../d with 300 parts, 599 characters in all.
    for (int i = 0; i < 300; ++i) rel += (i ? "/d" : "d");
    mkdirs(card / rel);
    write_file(card / (rel + "/deep.bin"), "x");
    CardScan scan = scan_ok(card.path());
    EXPECT_EQ(scan.dirs.size(), 300u);
    EXPECT_THAT(paths_of(scan), ElementsAre(rel + "/deep.bin"));
}

// With skip_own set, the roll's own outputs at the root are left out silently. These are the
// report, file list, record and HTML files, lower-case .mhl files and the ascmhl folder. The same
// names in a subfolder or in another letter case stay.
TEST(ScanCard, OwnOutputsLeftOutOnlyAtTheTopWhenAsked) {
    TempDir roll;
    for (const char* f : {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "A001_report.html",
                          "x.mhl", "ascmhl/0001_A001_2023-01-01_120000Z.mhl", "ascmhl/ascmhl_chain.xml",
                          "CLIPS/x_report.txt", "CLIPS/A001C001.mov", "A001.MHL", "ASCMHL/keep.txt"}) {
        write_file(roll / f, "1");
    }
    CardScan with = scan_ok(roll.path(), true);
    // A different letter case is no own output.
    EXPECT_THAT(paths_of(with), ElementsAre("A001.MHL", "ASCMHL/keep.txt", "CLIPS/A001C001.mov", "CLIPS/x_report.txt"));
    EXPECT_THAT(with.dirs, ElementsAre("ASCMHL", "CLIPS"));
    // Own outputs are not reported as skipped entries.
    EXPECT_THAT(with.skipped, IsEmpty());
    EXPECT_THAT(with.warnings, IsEmpty());

    CardScan without = scan_ok(roll.path(), false);
    // Without the flag, all 11 files count, and ascmhl is an ordinary folder that sorts after the
    // upper-case names.
    EXPECT_EQ(without.files.size(), 11u);
    EXPECT_THAT(without.dirs, ElementsAre("ASCMHL", "CLIPS", "ascmhl"));
}

// Links to a folder, to a parent, to a file or to nothing are not followed. Each becomes a warning
// with its relative path and is neither listed as a file nor as skipped.
TEST(ScanCard, LinksAreWarningsOnly) {
    TempDir card;
    write_file(card / "real/clip.mov", "data");
    ASSERT_EQ(::symlink("real", (card / "loop").c_str()), 0);         // to a folder
    ASSERT_EQ(::symlink("..", (card / "real/up").c_str()), 0);        // would loop
    ASSERT_EQ(::symlink("clip.mov", (card / "real/alias.mov").c_str()), 0);
    ASSERT_EQ(::symlink("/nonexistent", (card / "dangling").c_str()), 0);
    CardScan scan = scan_ok(card.path());
    EXPECT_THAT(paths_of(scan), ElementsAre("real/clip.mov"));
    EXPECT_THAT(scan.dirs, ElementsAre("real"));
    EXPECT_THAT(scan.skipped, IsEmpty());
    // Warnings follow walk order: the root's links first, then the ones inside real.
    EXPECT_THAT(scan.warnings, ElementsAre("symlink not copied: dangling", "symlink not copied: loop",
                                           "symlink not copied: real/alias.mov", "symlink not copied: real/up"));
}

TEST(ScanCard, SpecialFilesAreSkippedWithAWarning) {
    TempDir card;
    write_file(card / "a.mov", "x");
    ASSERT_EQ(::mkfifo((card / "fifo").c_str(), 0644), 0);
    // Binding a Unix socket creates a socket node at the path, and closing the descriptor leaves
    // that node on disk.
    int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock_path = card / "sock";
    // sun_path has a fixed size that must include the NUL, so a longer path could not be bound.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, sock_path.c_str());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
    // Creating a device node needs root. device records whether one was made, so the expected
    // lists match either way.
    bool device = test::is_root() && ::mknod((card / "zero").c_str(), S_IFCHR | 0644, makedev(1, 5)) == 0;

    CardScan scan = scan_ok(card.path());
    EXPECT_THAT(paths_of(scan), ElementsAre("a.mov"));
    std::vector<std::string> skipped = {"fifo", "sock"};
    std::vector<std::string> warnings = {"special file not copied: fifo", "special file not copied: sock"};
    if (device) {
        skipped.push_back("zero");
        warnings.push_back("special file not copied: zero");
    }
    EXPECT_EQ(scan.skipped, skipped);
    EXPECT_EQ(scan.warnings, warnings);
}

TEST(ScanCard, FailuresDropThePartialScanAndUnreadableNamesAreKept) {
    TempDir card;
    auto missing = scan_card(card / "missing", false);
    ASSERT_FALSE(missing.has_value());
    // A missing root fails with the folder path and the system error text, and no partial scan is
    // returned.
    EXPECT_EQ(missing.error(), "cannot read folder " + card.path() + "/missing: No such file or directory");

    // A name that is not valid UTF-8 is listed with U+FFFD, which names no
    // entry: it is kept as a file of that name, for the preflight to name.
    write_file(card / "DCIM/ok.mp4", "x");
    // A 0xFF byte is never valid in UTF-8.
    write_file(card / "DCIM/bad\xff.mp4", "x");
    auto bad = scan_card(card.path(), false);
    ASSERT_TRUE(bad.has_value()) << bad.error();
    ASSERT_EQ(bad->files.size(), 2u);
    // The replacement character's bytes EF BF BD replace the bad byte. The entry still sorts first
    // because "b" < "o".
    EXPECT_EQ(bad->files[0].path, "DCIM/bad\xEF\xBF\xBD.mp4");
    // The listed name matches no entry on disk, so its size reads as 0.
    EXPECT_EQ(bad->files[0].size, 0);
    EXPECT_EQ(bad->files[1].path, "DCIM/ok.mp4");
}

TEST(ScanCard, TimesBefore1970ReadAsZero) {
    TempDir card;
    write_file(card / "old.mov", "abc");
    // Sets the time one day before the epoch; both seconds and nanoseconds then read as 0, and the
    // fingerprint line carries "0".
    set_time(card / "old.mov", -86400, 250000000);
    CardScan scan = scan_ok(card.path());
    ASSERT_EQ(scan.files.size(), 1u);
    EXPECT_EQ(scan.files[0].mtime, 0);
    EXPECT_EQ(scan.files[0].mtime_nanos, 0u);
    EXPECT_EQ(card_fingerprint(scan), reference16("xxh128", line("old.mov", "3", "0")));
    EXPECT_EQ(legacy_card_fingerprint(scan), reference16("sha256", line("old.mov", "3", "0")));
}

TEST(Fingerprint, EmptyCard) {
    // A scan with no files feeds no lines to either digest; these are the fixed 16-digit prefixes
    // for that input.
    EXPECT_EQ(card_fingerprint(CardScan{}), "99aa06d3014798d8");
    EXPECT_EQ(legacy_card_fingerprint(CardScan{}), "e3b0c44298fc1c14");
}

TEST(Fingerprint, ExactBytesAgainstReferenceTools) {
    CardScan scan;
    // Walk order as a scan gives it; sizes and times are exact integers.
    scan.files = {{"A/B/x", 2, 20, 7}, {"A/a", 1, 10, 0}, {"Z", 5000000000, 1700000000, 0},
                  {"a", 4, 40, 0}, {"a/b", 3, 30, 0}, {"z", 6, 60, 0}, {"\xC3\xA9", 7, 70, 0}};
    // Dirs, skipped entries and warnings are filled in to show that they enter neither digest. The
    // 5000000000 size exceeds 32 bits and must be written out in full.
    scan.dirs = {"A", "A/B", "a"};
    scan.skipped = {".Trashes"};
    scan.warnings = {"symlink not copied: l"};

    // All files together in unsigned byte order (a shorter prefix first,
    // "é" after "z"); the nanoseconds take no part.
    const std::string current = line("A/B/x", "2", "20") + line("A/a", "1", "10") +
                                line("Z", "5000000000", "1700000000") + line("a", "4", "40") +
                                line("a/b", "3", "30") + line("z", "6", "60") + line("\xC3\xA9", "7", "70");
    // Folder by folder: the root's files, then each subfolder depth first.
    const std::string legacy = line("Z", "5000000000", "1700000000") + line("a", "4", "40") +
                               line("z", "6", "60") + line("\xC3\xA9", "7", "70") + line("A/a", "1", "10") +
                               line("A/B/x", "2", "20") + line("a/b", "3", "30");
    EXPECT_EQ(card_fingerprint(scan), reference16("xxh128", current));
    EXPECT_EQ(legacy_card_fingerprint(scan), reference16("sha256", legacy));

    // Walk order of the input does not matter.
    CardScan shuffled = scan;
    std::reverse(shuffled.files.begin(), shuffled.files.end());
    std::reverse(shuffled.dirs.begin(), shuffled.dirs.end());
    EXPECT_EQ(card_fingerprint(shuffled), card_fingerprint(scan));
    EXPECT_EQ(legacy_card_fingerprint(shuffled), legacy_card_fingerprint(scan));
}

TEST(Fingerprint, OnlyFilePathsSizesAndWholeSecondsCount) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        bool changes;
    };
    // Each case starts from a fresh two-file card, scans it, applies one change and scans again.
    // Both fingerprints must differ exactly when the case says they should.
    const std::vector<Case> cases = {
        {"rename", [](const std::string& d) { std::filesystem::rename(d + "/A/B/x", d + "/A/B/y"); }, true},
        {"size", [](const std::string& d) { write_file(d + "/A/B/x", "xxxx"); set_time(d + "/A/B/x", 1000); }, true},
        {"touch to another second", [](const std::string& d) { set_time(d + "/A/B/x", 1001); }, true},
        {"touch within the second", [](const std::string& d) { set_time(d + "/A/B/x", 1000, 999999900); }, false},
        {"move up a folder", [](const std::string& d) { std::filesystem::rename(d + "/A/B/x", d + "/A/x"); }, true},
        {"empty folder", [](const std::string& d) { mkdirs(d + "/A/empty"); }, false},
        {"skipped entry", [](const std::string& d) { write_file(d + "/A/._x", "ad"); }, false},
        {"link", [](const std::string& d) { ASSERT_EQ(::symlink("B/x", (d + "/A/l").c_str()), 0); }, false},
        {"folder time", [](const std::string& d) { set_time(d + "/A", 5); }, false},
    };
    for (const auto& c : cases) {
        TempDir card;
        write_file(card / "A/B/x", "abc");
        write_file(card / "A/a", "d");
        set_time(card / "A/B/x", 1000);
        set_time(card / "A/a", 2000);
        CardScan before = scan_ok(card.path());
        c.change(card.path());
        CardScan after = scan_ok(card.path());
        EXPECT_EQ(card_fingerprint(before) != card_fingerprint(after), c.changes) << c.what;
        EXPECT_EQ(legacy_card_fingerprint(before) != legacy_card_fingerprint(after), c.changes) << c.what;
    }
}

// A folder is a root if it holds an ascmhl folder with ascmhl_chain.xml, a .mhl or .MHL file, or a
// record named after the roll. Nothing below a root is searched. Hidden, "$" and system folders
// are not entered, nor are links, except a link named ascmhl.
TEST(FindMhlFolders, FindsRootsAndStopsThere) {
    TempDir top;
    // The folder itself is a root: nothing below is looked at.
    write_file(top / "self/ascmhl/ascmhl_chain.xml", "<x/>");
    write_file(top / "self/A001/x.mhl", "");
    // A day folder: rolls by upper-case .MHL and by a record.
    write_file(top / "day/A001/A001.MHL", "");
    write_file(top / "day/A001/inner/B001/b.mhl", "");  // below a root: not searched
    write_file(top / "day/A002/A002_varezed.json", "{}");
    write_file(top / "day/A003/A003_VAREZED.JSON", "{}");  // case-sensitive: no root
    write_file(top / "day/.hidden/A004/a.mhl", "");
    write_file(top / "day/$bin/A005/a.mhl", "");
    write_file(top / "day/System Volume Information/A006/a.mhl", "");
    write_file(top / "day/real/A007/a.mhl", "");
    ASSERT_EQ(::symlink("real", (top / "day/link").c_str()), 0);  // not entered
    // ascmhl as a link to a folder with a chain: the link is followed.
    write_file(top / "linked/store/ascmhl_chain.xml", "");
    mkdirs(top / "linked/roll");
    ASSERT_EQ(::symlink("../store", (top / "linked/roll/ascmhl").c_str()), 0);

    std::vector<std::string> out;
    // Starts at top/self and reports paths relative to top.
    find_mhl_folders(top.path(), "self", 5, out);
    EXPECT_THAT(out, ElementsAre("self"));
    out.clear();
    find_mhl_folders(top / "self", "", 5, out);
    // With an empty relative path, the start folder itself is reported as "".
    EXPECT_THAT(out, ElementsAre(""));
    out.clear();
    find_mhl_folders(top / "day", "", 5, out);
    EXPECT_THAT(out, ElementsAre("A001", "A002", "real/A007"));
    out.clear();
    find_mhl_folders(top / "linked", "", 5, out);
    EXPECT_THAT(out, ElementsAre("roll"));
    out.clear();
    // A missing folder adds nothing and raises no error.
    find_mhl_folders(top / "missing", "", 5, out);
    EXPECT_THAT(out, IsEmpty());
}

// The limit counts folder levels below the start: a root five levels down is found at limit 5 but
// not at 4, and one six levels down needs 6.
TEST(FindMhlFolders, DepthLimit) {
    TempDir top;
    write_file(top / "1/2/3/4/5/five.mhl", "");
    write_file(top / "a/b/c/d/e/f/six.mhl", "");
    std::vector<std::string> out;
    find_mhl_folders(top.path(), "", 5, out);
    EXPECT_THAT(out, ElementsAre("1/2/3/4/5"));
    out.clear();
    find_mhl_folders(top.path(), "", 4, out);
    EXPECT_THAT(out, IsEmpty());
    out.clear();
    find_mhl_folders(top.path(), "", 6, out);
    EXPECT_THAT(out, ElementsAre("1/2/3/4/5", "a/b/c/d/e/f"));
}

}  // namespace
}  // namespace vq
