/*
 * Checks the ASC MHL support: reading version 2 and classic hash lists, finding history folders,
 * checking entry paths and names, computing directory hashes and entry order, C4 ids, writing
 * generations with their chain file, and loading a history back. Small helpers turn parsed entries
 * and chains into text, so whole cases compare as single strings. The Writer fixture pins the time
 * zone and uses one fixed stamp, so manifest names and dates do not change from run to run, and it
 * writes under a temporary root/ascmhl. The History fixture writes manifests and a chain listing
 * their C4 ids, then loads them. Byte-exact expected output lives under VQ_TEST_DATA.
 */
#include "mhl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "fsio.h"
#include "testkit.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::ScopedEnv;
using test::TempDir;
using test::write_file;

// Central European time with summer time, without needing tzdata.
constexpr const char* pinned_tz = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2026-03-07 13:05:09 UTC, 14:05:09 at +01:00.
const MhlWriteStamp stamp{LocalTime{1772888709, 0, 3600}, "cam-host & co"};
// The stamp's time as it appears with its offset in hashdate and lastmodificationdate attributes;
// the tests search manifest text for it.
constexpr const char* stamp_date = "2026-03-07T14:05:09+01:00";

// Hashes the bytes in one update; finish_hex is called on an rvalue, so the hasher is used up.
std::string digest(HashAlgo algo, std::string_view bytes) {
    Hasher hasher(algo);
    hasher.update(bytes);
    return std::move(hasher).finish_hex();
}

// Sorted, so the comparisons do not depend on the order in which the folder lists its entries.
std::vector<std::string> ls(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One line per entry: the size (or "unreadable"/"none"), the path, then algo:value:action for each
// hash.
std::string entries_text(const std::vector<MhlEntry>& entries) {
    std::string out;
    for (const MhlEntry& e : entries) {
        out += (e.size_unreadable ? "unreadable" : e.size ? std::to_string(*e.size) : "none") + "|" + e.path + "|";
        for (const MhlHash& h : e.hashes) out += std::string(name(h.algo)) + ":" + h.value + ":" + h.action + ",";
        out += "\n";
    }
    return out;
}

// Same layout as entries_text, with the single chosen hash and no action.
std::string expected_text(const std::vector<ExpectedHash>& entries) {
    std::string out;
    for (const ExpectedHash& e : entries)
        out += (e.size_unreadable ? "unreadable" : e.size ? std::to_string(*e.size) : "none") + "|" + e.path + "|" +
               std::string(name(e.algo)) + ":" +
               e.hash + "\n";
    return out;
}

// Builds a chain in the writer's layout, inserting each path and c4 text as given.
std::string chain_of(const std::vector<ChainEntry>& entries) {
    std::string t = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
    for (const ChainEntry& e : entries)
        t += "  <hashlist sequencenr=\"" + std::to_string(e.sequence) + "\">\n    <path>" + e.path +
             "</path>\n    <c4>" + e.c4 + "</c4>\n  </hashlist>\n";
    return t + "</ascmhldirectory>\n";
}

std::string sequences(const std::vector<ChainEntry>& entries) {
    std::string out;
    for (const ChainEntry& e : entries) out += std::to_string(e.sequence) + " ";
    return out;
}

// ---- Reading ----------------------------------------------------------------

std::string asc_doc(const std::string& hashes) {
    // Wraps hash elements in a version 2 hashlist document.
    return "<?xml version=\"1.0\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><hashes>" + hashes +
           "</hashes></hashlist>\n";
}

// A document fragment and what a reader makes of it, as text.
struct ReadCase {
    const char* what;
    std::string body;
    std::string expected;
};

TEST(ParseMhlFile, ReadsHashEntries) {
    // Size attributes accept a plus sign and up to the int64 maximum; anything else reads as
    // unreadable. An entry with a path but no size gets 0, while one with no path element gets
    // none. c4 hashes are left out, a missing action means original, and hash values are trimmed
    // but paths are not. Element prefixes are ignored, names must be lower case, and only hashes
    // inside <hash> count.
    const std::vector<ReadCase> cases = {
        {"a plain entry",
         R"(<hash><path size="12" lastmodificationdate="x">A/b.mov</path><xxh64 action="original" hashdate="d">0123456789abcdef</xxh64></hash>)",
         "12|A/b.mov|xxh64:0123456789abcdef:original,\n"},
        {"no size attribute gives 0", "<hash><path>a</path><md5>ff</md5></hash>", "0|a|md5:ff:original,\n"},
        {"no path element: no size, empty path", "<hash><sha1>aa</sha1></hash>", "none||sha1:aa:original,\n"},
        {"sizes: plus sign read; fraction, empty, beyond 64 bits and negative are no file size",
         R"(<hash><path size="+7">a</path></hash><hash><path size="1.5">b</path></hash><hash><path size="">c</path></hash><hash><path size="9223372036854775808">d</path></hash><hash><path size="-1">e</path></hash><hash><path size="9223372036854775807">f</path></hash>)",
         "7|a|\nunreadable|b|\nunreadable|c|\nunreadable|d|\nunreadable|e|\n9223372036854775807|f|\n"},
        {"only a c4 hash: no hashes", "<hash><path size=\"1\">a</path><c4>c4abc</c4></hash>", "1|a|\n"},
        {"actions kept, missing means original; values trimmed",
         "<hash><path>a</path><xxh3 action=\"failed\">\n 11 \n</xxh3><xxh128>22</xxh128><md5 action=\"verified\">33</md5></hash>",
         "0|a|xxh3:11:failed,xxh128:22:original,md5:33:verified,\n"},
        {"prefixed elements count", "<m:hash xmlns:m=\"u\"><m:path size=\"2\">p</m:path><m:xxh64>ab</m:xxh64></m:hash>",
         "2|p|xxh64:ab:original,\n"},
        {"empty-element path: size 0, empty path", "<hash><path size=\"5\"/><xxh64>ab</xxh64></hash>",
         "0||xxh64:ab:original,\n"},
        {"references, CDATA, line breaks kept in paths",
         "<hash><path>A&amp;B</path></hash><hash><path><![CDATA[x&amp;<y>]]></path></hash><hash><path>\n a \n</path></hash>",
         "0|A&B|\n0|x&amp;<y>|\n0|\n a \n|\n"},
        {"names are exact, lower case", "<hash><path>a</path><XXH64>1</XXH64><sha256>2</sha256><xxh64>3</xxh64></hash>",
         "0|a|xxh64:3:original,\n"},
        {"hash elements outside an entry are ignored; directory hashes too",
         "<xxh64>1</xxh64><directoryhash><path>D</path><content><xxh64>2</xxh64></content></directoryhash>", ""},
        {"a later path replaces an earlier one", "<hash><path size=\"1\">a</path><path size=\"2\">b</path></hash>",
         "2|b|\n"},
    };
    for (const ReadCase& c : cases) {
        auto entries = parse_mhl_file(asc_doc(c.body));
        ASSERT_TRUE(entries.has_value()) << c.what;
        EXPECT_EQ(entries_text(*entries), c.expected) << c.what;
    }
    // An unclosed element fails the whole parse.
    EXPECT_FALSE(parse_mhl_file("<hashlist><hash></hashlist>").has_value());
    // Empty input is not an error: it gives zero entries.
    EXPECT_FALSE(parse_mhl_file("").value().size());
}

TEST(ParseClassicMhl, ChoosesOneHashPerFile) {
    // One hash is kept per file, in the order xxh64 (either byte order), then md5, then sha1;
    // sha256 is not usable. The little-endian form is reversed pair by pair: 0123456789ABCDEF
    // becomes efcdab8967452301. For "zz12", the pair zz decodes to 00 and 12 stays, and reversing
    // gives "1200". A missing size gives none here, where version 2 gives 0.
    const std::vector<ReadCase> cases = {
        {"xxh64 preferred over md5, whatever the order",
         "<hash><file>a.mov</file><size>10</size><md5>m</md5><xxhash64be>0123456789abcdef</xxhash64be></hash>",
         "10|a.mov|xxh64:0123456789abcdef\n"},
        {"little-endian xxhash64 is byte-reversed into lower case",
         "<hash><file>a</file><xxhash64>0123456789ABCDEF</xxhash64></hash>", "none|a|xxh64:efcdab8967452301\n"},
        {"an odd last digit is dropped", "<hash><file>a</file><xxhash64>abc</xxhash64></hash>", "none|a|xxh64:ab\n"},
        {"a pair that is not hex gives some byte, never a failure",
         "<hash><file>a</file><xxhash64>zz12</xxhash64></hash>", "none|a|xxh64:1200\n"},
        {"md5 over sha1", "<hash><file>a</file><sha1>s</sha1><md5>m</md5></hash>", "none|a|md5:m\n"},
        {"sha1 alone", "<hash><file>a</file><sha1> s </sha1></hash>", "none|a|sha1:s\n"},
        {"sizes: plus sign read; missing gives none; fraction, empty, beyond 64 bits and negative are no file size",
         "<hash><file>a</file><size>+5</size><md5>1</md5></hash><hash><file>b</file><size>1.5</size><md5>2</md5></hash>"
         "<hash><file>c</file><size></size><md5>3</md5></hash><hash><file>d</file><md5>4</md5></hash>"
         "<hash><file>e</file><size>99999999999999999999</size><md5>5</md5></hash>"
         "<hash><file>f</file><size>-3</size><md5>6</md5></hash>",
         "5|a|md5:1\nunreadable|b|md5:2\nunreadable|c|md5:3\nnone|d|md5:4\nunreadable|e|md5:5\nunreadable|f|md5:6\n"},
        {"file names trimmed, backslashes left for the caller",
         "<hash><file>\n  Clip\\A001.mov \n</file><md5>1</md5></hash>", "none|Clip\\A001.mov|md5:1\n"},
        {"no file name or no usable hash: left out",
         "<hash><md5>1</md5></hash><hash><file>a</file><sha256>2</sha256></hash><hash><file>b</file></hash>", ""},
        {"the first candidate of an algorithm wins",
         "<hash><file>a</file><md5>1</md5><md5>2</md5></hash>", "none|a|md5:1\n"},
        {"references resolved, prefixes ignored",
         "<x:hash xmlns:x=\"u\"><x:file>A&amp;B</x:file><x:md5>1</x:md5></x:hash>", "none|A&B|md5:1\n"},
    };
    for (const ReadCase& c : cases) {
        auto entries = parse_classic_mhl("<?xml version=\"1.0\"?><hashlist version=\"1.1\">" + c.body + "</hashlist>");
        ASSERT_TRUE(entries.has_value()) << c.what;
        EXPECT_EQ(expected_text(*entries), c.expected) << c.what;
    }
    // An unclosed <hash> fails the parse.
    EXPECT_FALSE(parse_classic_mhl("<hashlist><hash><file>a</file></hashlist>").has_value());
}

TEST(FindMhlHistories, PreOrderWithoutLinksHiddenOrHistoryFolders) {
    TempDir tmp;
    const std::string root = tmp / "root";
    for (const char* chain : {"ascmhl", "a/ascmhl", "a/b/ascmhl", ".hidden/ascmhl", "c/d/ascmhl",
                              "ascmhl/inner/ascmhl", "a/b/c/ascmhl"})
        write_file(root + "/" + chain + "/ascmhl_chain.xml", "x");
    // A folder at the chain's name still marks a history; only the name is checked.
    fs::create_directories(root + "/e/ascmhl/ascmhl_chain.xml");  // any kind of entry counts
    fs::create_directories(root + "/f/ascmhl");
    // Links are found, not followed, so that loading them refuses them by name:
    // a chain that is a link (here dangling) and a history folder that is one.
    fs::create_symlink(root + "/nowhere", root + "/f/ascmhl/ascmhl_chain.xml");
    write_file(tmp / "outside/ascmhl/ascmhl_chain.xml", "x");
    fs::create_directories(root + "/g");
    fs::create_directory_symlink(tmp / "outside/ascmhl", root + "/g/ascmhl");
    // A link to a folder outside the root is not descended into.
    fs::create_directory_symlink(tmp / "outside", root + "/link");

    std::vector<std::string> out;
    find_mhl_histories(root, "", out);
    // The order is pre-order with names sorted. Hidden folders, folders inside an ascmhl folder
    // and linked folders are skipped, while f and g are listed because their links sit at the
    // chain or the history folder itself.
    EXPECT_EQ(out, (std::vector<std::string>{"", "a", "a/b", "a/b/c", "c/d", "e", "f", "g"}));
    // Loading refuses both kinds of link, each with its own message.
    auto chain_link = load_mhl_history(root + "/f");
    ASSERT_FALSE(chain_link.has_value());
    EXPECT_EQ(chain_link.error(), "cannot read " + root + "/f/ascmhl/ascmhl_chain.xml: it is a link or lies behind one");
    auto folder_link = load_mhl_history(root + "/g");
    ASSERT_FALSE(folder_link.has_value());
    EXPECT_EQ(folder_link.error(), root + "/g/ascmhl is a link. A hash list history is read and written only inside "
                                          "its own folder, never through a link.");

    std::vector<std::string> below{"kept"};
    // Results are appended after what the vector already holds; starting at "a" lists only that
    // subtree, with paths relative to the root.
    find_mhl_histories(root, "a", below);
    EXPECT_EQ(below, (std::vector<std::string>{"kept", "a", "a/b", "a/b/c"}));

    std::vector<std::string> none;
    // A missing root gives nothing and no error.
    find_mhl_histories(tmp / "missing", "", none);
    EXPECT_TRUE(none.empty());
}

TEST(EntryPaths, OnlyPlainRelativePathsAreOpened) {
    // An entry path must be relative, with no empty, "." or ".." parts and no NUL byte.
    // Backslashes and dots inside a name are allowed, since only whole components are checked.
    const std::vector<std::pair<std::string, bool>> paths = {
        {"a.mov", true},        {"A/B c/y.mov", true}, {"..a/b..", true},   {"a\\b", true},
        {"", false},            {"/etc/passwd", false}, {"a//b", false},    {"a/", false},
        {"./a", false},         {"a/./b", false},       {"../a", false},    {"a/../../b", false},
        {"..", false},          {std::string("a\0b", 3), false},
    };
    for (const auto& [path, safe] : paths) EXPECT_EQ(safe_entry_path(path), safe) << path;

    // A plain file name is one component with no slash or backslash, is not "." or "..", and holds
    // no NUL byte.
    const std::vector<std::pair<std::string, bool>> names = {
        {"0001_A001_2026-03-07_130509Z.mhl", true}, {"A&B.mhl", true}, {"..mhl", true},
        {"", false}, {".", false}, {"..", false}, {"../x.mhl", false}, {"sub/x.mhl", false},
        {"sub\\x.mhl", false}, {"/x.mhl", false}, {std::string("x\0.mhl", 6), false},
    };
    for (const auto& [name, plain] : names) EXPECT_EQ(plain_file_name(name), plain) << name;
}

// ---- Directory hashes and order -----------------------------------------------

TEST(DirectoryHashes, WorkedExamples) {
    // Two three-byte files, one inside D and one at the root. The fixed results pin the combining
    // scheme, so any change of order or encoding shows here.
    MhlDirHashes md5 = build_mhl_generation(
        HashAlgo::md5,
        {{"D/f.bin", "f97c5d29941bfb1b2fdab0874906ab82", "original", 3, 0},
         {"r.bin", "b8a9f715dbb64fd5c56e7783c6820a61", "original", 3, 0}},
        {"D"});
    ASSERT_EQ(md5.dirs.size(), 1u);
    EXPECT_EQ(md5.dirs.at("D").content, "f9b4018028d097c99d5827f9fd8a6557");
    EXPECT_EQ(md5.dirs.at("D").structure, "9d00b0d4b08ebb0c7fe38c9d00961091");
    EXPECT_EQ(md5.root_content, "fab03f2478d9832ba58d9b1b14b74df0");
    EXPECT_EQ(md5.root_structure, "c518ab467950d15e4deb57a0ecbce981");
    // The same folder with real file contents, in xxh64.
    EXPECT_EQ(digest(HashAlgo::md5, "one"), "f97c5d29941bfb1b2fdab0874906ab82");
    const std::string f = digest(HashAlgo::xxh64, "one"), r = digest(HashAlgo::xxh64, "two");
    EXPECT_EQ(f, "363b02a42408a1f6");
    EXPECT_EQ(r, "c3d9ab4fecf4448b");
    MhlDirHashes xxh = build_mhl_generation(HashAlgo::xxh64, {{"D/f.bin", f, "original", 3, 0}, {"r.bin", r, "original", 3, 0}}, {"D"});
    EXPECT_EQ(xxh.dirs.at("D").content, "74122e09960df13f");
    EXPECT_EQ(xxh.dirs.at("D").structure, "f30eabbb5fc2c96f");
    EXPECT_EQ(xxh.root_content, "3fd615b35989730a");
    EXPECT_EQ(xxh.root_structure, "7a54df4b469f5245");
}

TEST(DirectoryHashes, FollowContentAndNames) {
    const HashAlgo algo = HashAlgo::sha1;
    const std::string none = digest(algo, "");
    const std::string h1 = digest(algo, "1"), h2 = digest(algo, "2");
    const std::vector<std::string> folders = {"A", "A/B", "A/empty"};
    const std::vector<MhlFile> files = {{"A/B/x.mov", h1, "original", 1, 0}, {"A/y.mov", h2, "original", 1, 0},
                                        {"top.bin", h1, "original", 1, 0}};
    const MhlDirHashes base = build_mhl_generation(algo, files, folders);

    // A folder with nothing in it gets the hash of empty input for both content and structure.
    EXPECT_EQ(base.dirs.at("A/empty").content, none);
    EXPECT_EQ(base.dirs.at("A/empty").structure, none);
    const MhlDirHashes without_empty = build_mhl_generation(algo, files, {"A", "A/B"});
    // Leaving the empty folder out changes A's structure hash, so listed folders count even when
    // empty.
    EXPECT_NE(without_empty.dirs.at("A").structure, base.dirs.at("A").structure) << "an empty folder still counts";

    const MhlDirHashes nothing = build_mhl_generation(algo, {}, {});
    EXPECT_EQ(nothing.root_content, none);
    EXPECT_EQ(nothing.root_structure, none);

    // The order of files and folders in the input does not change any result.
    std::vector<MhlFile> reversed(files.rbegin(), files.rend());
    const MhlDirHashes shuffled = build_mhl_generation(algo, reversed, {"A/empty", "A", "A/B"});
    EXPECT_EQ(shuffled.root_content, base.root_content);
    EXPECT_EQ(shuffled.root_structure, base.root_structure);
    EXPECT_EQ(shuffled.dirs.at("A").structure, base.dirs.at("A").structure);

    // A rename changes the structure hashes up to the root but no content
    // hash; a changed file changes both.
    auto renamed = files;
    renamed[0].path = "A/B/z.mov";
    auto changed = files;
    changed[0].hash = h2;
    // Each case edits only A/B/x.mov, so the change must reach A/B, then A, then the root.
    for (const auto& [what, edited, content_changes] :
         {std::tuple{"renamed", renamed, false}, std::tuple{"changed", changed, true}}) {
        SCOPED_TRACE(what);
        const MhlDirHashes after = build_mhl_generation(algo, edited, folders);
        for (const char* d : {"A/B", "A"}) {
            EXPECT_EQ(after.dirs.at(d).content != base.dirs.at(d).content, content_changes) << d;
            EXPECT_NE(after.dirs.at(d).structure, base.dirs.at(d).structure) << d;
        }
        EXPECT_EQ(after.root_content != base.root_content, content_changes);
        EXPECT_NE(after.root_structure, base.root_structure);
        EXPECT_EQ(after.dirs.at("A/empty").content, none);
    }

    // Two files with one hash count twice.
    const MhlDirHashes twice =
        build_mhl_generation(algo, {{"a", h1, "", 0, 0}, {"b", h1, "", 0, 0}}, {});
    EXPECT_EQ(twice.root_content, hash_of_hashes(algo, {h1, h1}));
    EXPECT_NE(twice.root_content, hash_of_hashes(algo, {h1}));

    // A file whose folder is not listed does not reach the root.
    const MhlDirHashes orphan = build_mhl_generation(algo, {{"X/a", h1, "", 0, 0}}, {});
    EXPECT_EQ(orphan.root_content, none);
}

TEST(DirectoryHashes, CombineSortedRawBytes) {
    // Sorted as texts ("B0" before "a0"), not as the bytes they stand for.
    EXPECT_EQ(hash_of_hashes(HashAlgo::md5, {"a0", "B0"}), digest(HashAlgo::md5, "\xB0\xA0"));
    EXPECT_EQ(hash_of_hashes(HashAlgo::md5, {"B0", "a0"}), digest(HashAlgo::md5, "\xB0\xA0"));
    EXPECT_EQ(hash_of_hashes(HashAlgo::xxh3, {}), digest(HashAlgo::xxh3, ""));

    // Pairs decode either case, and an odd last digit is dropped. A non-hex digit reads as 0
    // rather than failing, so "1g" gives 0x10 and "zz" gives 0x00.
    const std::vector<std::pair<std::string, std::string>> hex = {
        {"", ""}, {"0", ""}, {"00ff", std::string("\x00\xff", 2)}, {"AbC", "\xab"}, {"1g", "\x10"}, {"zz", std::string(1, '\0')},
    };
    for (const auto& [in, out] : hex) EXPECT_EQ(hex_to_bytes(in), out) << in;
}

TEST(EntryOrder, ComponentByComponentFoldersAfterTheirContents) {
    // File keys end in '\0' and folder keys in '\1', so a file and a folder with one name stay
    // distinct.
    std::vector<std::string> keys;
    for (const char* file : {"A/B/x.mov", "A/b.mov", "A/c.mov", "A/B c/y.mov", "A.txt", "AB.mov", "C.mov"})
        keys.push_back(std::string(file) + '\0');
    for (const char* folder : {"A", "A/B", "A/B c"}) keys.push_back(std::string(folder) + '\1');
    // Keys are compared component by component, so each folder comes after its contents. "B"
    // precedes "B c", which precedes "b", and stable_sort keeps equal keys in input order.
    std::stable_sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) { return entry_key_less(a, b); });
    std::string order;
    for (const std::string& k : keys) order += k.substr(0, k.size() - 1) + ", ";
    EXPECT_EQ(order, "A/B/x.mov, A/B, A/B c/y.mov, A/B c, A/b.mov, A/c.mov, A, A.txt, AB.mov, C.mov, ");

    EXPECT_TRUE(entry_key_less("A/B\1", "A/b\1"));
    EXPECT_TRUE(entry_key_less("A/B\1", "A/B c\1"));
    EXPECT_TRUE(entry_key_less("ab", "abc"));
    EXPECT_FALSE(entry_key_less("abc", "abc"));
    EXPECT_TRUE(entry_key_less("a", "\xC3\xa9")) << "bytes compare unsigned";

    // More components come first; at equal depth neither comes first.
    EXPECT_TRUE(deeper_first("a/b", "c"));
    EXPECT_FALSE(deeper_first("a", "b"));
    EXPECT_FALSE(deeper_first("c", "a/b"));
}

TEST(C4Id, KnownValues) {
    EXPECT_EQ(c4_id(""),
              "c459dsjfscH38cYeXXYogktxf4Cd9ibshE3BHUo6a58hBXmRQdZrAkZzsWcbWtDg5oQstpDuni4Hirj75GEmTc1sFT");
    // The chain files of the test data were written with an independent C4 computation.
    const std::string golden = std::string(VQ_TEST_DATA) + "/mhl/golden/";
    // The golden chain holds one entry whose c4 was made separately, so the shown c4_id has to
    // reproduce it.
    auto chain = read_chain_entries(golden + "ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(c4_id(read_file(golden + chain[0].path)), chain[0].c4);
    // Ids of a one-byte and a large input both have 90 characters.
    for (const std::string& bytes : {std::string("a"), test::random_bytes(100000, 7)}) EXPECT_EQ(c4_id(bytes).size(), 90u);
}

// ---- Writing -----------------------------------------------------------------

class Writer : public ::testing::Test {
protected:
    // Declared first, so the time zone is pinned before anything else in the fixture is built.
    ScopedEnv tz_{"TZ", pinned_tz};
    TempDir tmp_;
    // The root's last component, A001, becomes part of each manifest name.
    std::string root_ = tmp_ / "A001";
    std::string history_ = root_ + "/ascmhl";
    std::string chain_ = history_ + "/ascmhl_chain.xml";

    std::expected<std::string, std::string> write(HashAlgo algo, const std::vector<MhlFile>& files,
                                                  const std::vector<std::string>& folders,
                                                  const MhlWriteStamp& at = stamp, const std::string& author = "op",
                                                  const std::string& comment = "c") {
        return write_mhl_generation(root_, algo, files, folders, "in-place", author, comment, at);
    }
};

TEST_F(Writer, WritesWholeFilesByteForByte) {
    // The files, sizes and modification times are all fixed, so the manifest and chain can match
    // the golden copies byte for byte.
    fs::create_directories(root_ + "/D");
    write_file(root_ + "/D/f.bin", "one");
    write_file(root_ + "/r.bin", "two");
    set_mtime(root_ + "/D", 1772800000, 0);
    std::vector<MhlFile> files = {{"r.bin", digest(HashAlgo::xxh64, "two"), "original", 3, 1772800000.25},
                                  {"D/f.bin", digest(HashAlgo::xxh64, "one"), "original", 3, 1751000000.75}};
    auto name = write_mhl_generation(root_, HashAlgo::xxh64, files, {"D"}, "transfer", "Ana O'Neil",
                                     "P / 2026-03-07 / A001, offloaded from CARD by vexa-qor", stamp);
    ASSERT_TRUE(name.has_value()) << name.error();
    // The name is the sequence padded to four digits, the root folder's name and the stamp in UTC
    // with a Z.
    EXPECT_EQ(*name, "0001_A001_2026-03-07_130509Z.mhl");
    const std::string golden = std::string(VQ_TEST_DATA) + "/mhl/golden/";
    // The history folder holds exactly the new manifest and the chain.
    EXPECT_EQ(ls(history_), (std::vector<std::string>{*name, "ascmhl_chain.xml"}));
    EXPECT_EQ(read_file(history_ + "/" + *name), read_file(golden + *name));
    EXPECT_EQ(read_file(chain_), read_file(golden + "ascmhl_chain.xml"));
}

TEST_F(Writer, EveryAlgorithmAndAwkwardNamesValidate) {
    // The names mix XML markup characters, quotes and non-ASCII letters, to test escaping and
    // UTF-8 output under every algorithm.
    const std::vector<std::string> folders = {"Clips & <Co>", "Clips & <Co>/Day \"1\" 'a'", "empty",
                                              "Ünïcødé ñame", "Ünïcødé ñame/深い"};
    const std::vector<std::string> paths = {"Clips & <Co>/Day \"1\" 'a'/A&B <1>.mov", "Clips & <Co>/x>y.mov",
                                            "Ünïcødé ñame/深い/clip ü.mxf", "top level.bin", "a&b.txt"};
    for (HashAlgo algo : all_hash_algos) {
        SCOPED_TRACE(std::string(name(algo)));
        // Each algorithm starts from a fresh tree, so the second write of the previous round
        // leaves no history behind.
        fs::remove_all(root_);
        for (const std::string& f : folders) fs::create_directories(root_ + "/" + f);
        std::vector<MhlFile> files;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            std::string bytes = test::random_bytes(100 + i, static_cast<std::uint32_t>(i));
            write_file(root_ + "/" + paths[i], bytes);
            auto hashed = hash_file(root_ + "/" + paths[i], algo);
            ASSERT_TRUE(hashed.has_value());
            // The size written is the byte count that hash_file reports.
            files.push_back({paths[i], hashed->hex, "original", hashed->bytes, 1700000000.5});
        }
        auto first = write(algo, files, folders);
        ASSERT_TRUE(first.has_value()) << first.error();
        // The second generation marks every file verified and the last one failed. It also moves
        // the stamp on and puts markup characters in the host, the author and the comment.
        for (MhlFile& f : files) f.action = "verified";
        files.back().action = "failed";
        MhlWriteStamp later = stamp;
        later.now.epoch_secs += 60;
        later.host = "h\xC3\xB6st <&>";
        auto second = write(algo, files, folders, later, "Zoë & \"Ed\"", "vexa-qor verify found 1 problem(s) <x>");
        ASSERT_TRUE(second.has_value()) << second.error();
        // The second write reads the chain and takes sequence 2.
        EXPECT_TRUE(second->starts_with("0002_A001_"));

        // An empty xmllint result is expected for both manifests and the chain.
        for (const std::string& file : {history_ + "/" + *first, history_ + "/" + *second, chain_})
            EXPECT_EQ(test::xmllint_errors(file), "") << file;

        auto history = load_mhl_history(root_);
        ASSERT_TRUE(history.has_value()) << history.error();
        ASSERT_TRUE(history->has_value());
        EXPECT_EQ((*history)->newest, *second);
        // Every file must come back once, with the hash, algorithm and size written for it.
        ASSERT_EQ((*history)->entries.size(), files.size());
        for (const MhlFile& f : files) {
            auto found = std::find_if((*history)->entries.begin(), (*history)->entries.end(),
                                      [&](const ExpectedHash& e) { return e.path == f.path; });
            ASSERT_NE(found, (*history)->entries.end()) << f.path;
            EXPECT_EQ(found->hash, f.hash);
            EXPECT_EQ(found->algo, algo);
            EXPECT_EQ(found->size, static_cast<std::int64_t>(f.size));
        }
    }
}

// Compares a text with its stored copy; VQ_UPDATE_GOLDEN=1 stores it instead.
void expect_golden(const std::string& file, const std::string& text) {
    const std::string path = std::string(VQ_TEST_DATA) + "/" + file;
    // In update mode the text is stored and the comparison is skipped.
    if (const char* update = std::getenv("VQ_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, text);
        return;
    }
    EXPECT_EQ(text, read_file(path)) << file;
}

// A tree of a few hundred files in nested folders, with names whose raw,
// escaped and component orders differ, written under every algorithm: the
// manifest and chain stay byte for byte as the writer has always made them.
TEST_F(Writer, LargeTreeMatchesItsStoredCopyUnderEveryAlgorithm) {
    // "A-B", "A.B" and "A/..." differ only in '-' (0x2D), '.' (0x2E) and '/' (0x2F). Raw byte
    // order and component order therefore place A's contents differently, and names with & and <
    // also change order once escaped.
    const std::vector<std::string> folders = {"A",   "A/B",        "A/B/C", "A-B",       "A.B",    "Empty",
                                              "Zz",  "x&y<z>",     "\u00fcn\u00efc\u00f8d\u00e9", "A/B/C/D",
                                              "A/Empty inside"};
    std::vector<std::string> paths = {"r1", "b,\"q\".txt", "A/f", "A-B/f", "A.B/f", "A/B/C/deep.bin", "x&y<z>/a&b",
                                      "A/B/C/D/e", "a", "a.b", "a-b", "A/B/C.bin"};
    // Since 37 and 300 share no factor, (i * 37) % 300 gives each number from 0 to 299 once, in
    // shuffled order; the folder cycles with i % 11.
    for (int i = 0; i < 300; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "clip %03d.mov", (i * 37) % 300);
        paths.push_back(folders[static_cast<std::size_t>(i) % folders.size()] + "/" + name);
    }
    for (HashAlgo algo : all_hash_algos) {
        SCOPED_TRACE(std::string(name(algo)));
        fs::remove_all(root_);
        for (const std::string& f : folders) fs::create_directories(root_ + "/" + f);
        std::vector<MhlFile> files;
        // Hashes depend only on the index. Entries with i % 7 == 3 are marked verified, sizes are
        // i * 1000 + 1, and times step by quarter seconds, so the golden files test fractional
        // times.
        for (std::size_t i = 0; i < paths.size(); ++i)
            files.push_back({paths[i], digest(algo, "file " + std::to_string(i)), i % 7 == 3 ? "verified" : "original",
                             i * 1000 + 1, 1700000000.0 + static_cast<double>(i) * 0.25});
        // Folder times get sub-second parts of i * 1000 nanoseconds.
        for (std::size_t i = 0; i < folders.size(); ++i)
            set_mtime(root_ + "/" + folders[i], 1772800000 + static_cast<std::int64_t>(i), static_cast<std::uint32_t>(i * 1000));
        auto written = write(algo, files, folders, stamp, "Ana O'Neil", "P / big tree <&>");
        ASSERT_TRUE(written.has_value()) << written.error();
        expect_golden("mhl/large/" + std::string(name(algo)) + ".mhl", read_file(history_ + "/" + *written));
        expect_golden("mhl/large/" + std::string(name(algo)) + "_chain.xml", read_file(chain_));
        EXPECT_EQ(test::xmllint_errors(history_ + "/" + *written), "");
    }
}

TEST_F(Writer, EmptyGenerationKeepsItsLayoutThoughTheSchemaWantsAnEntry) {
    // No files, no folders, and an empty author and comment.
    auto name = write(HashAlgo::md5, {}, {}, stamp, "", "");
    ASSERT_TRUE(name.has_value()) << name.error();
    const std::string text = read_file(history_ + "/" + *name);
    EXPECT_NE(text.find("  </processinfo>\n  <hashes>\n\n  </hashes>\n</hashlist>\n"), std::string::npos) << text;
    const std::string none = digest(HashAlgo::md5, "");
    // The root content and structure hashes are both the hash of empty input, dated with the
    // stamp.
    EXPECT_NE(text.find("<content>\n        <md5 hashdate=\"" + std::string(stamp_date) + "\">" + none), std::string::npos);
    EXPECT_NE(text.find("<structure>\n        <md5 hashdate=\"" + std::string(stamp_date) + "\">" + none), std::string::npos);
    // An empty author and an empty comment leave their elements out entirely.
    EXPECT_EQ(text.find("<author"), std::string::npos);
    EXPECT_EQ(text.find("<comment"), std::string::npos);
    // ASCMHL.xsd wants at least one entry in <hashes>; the layout wins.
    EXPECT_NE(test::xmllint_errors(history_ + "/" + *name), "");
    EXPECT_EQ(test::xmllint_errors(chain_), "");
}

TEST_F(Writer, EscapesEveryTextButSortsByRawPath) {
    fs::create_directories(root_);
    // Markup characters appear in the path, the hash value, the action, the process, the author
    // and the comment.
    std::vector<MhlFile> files = {{"b&'\"<>.mov", "ab<c&d", "verified\"x", 1, 0}, {"b.mov", "00", "original", 1, 0}};
    auto name = write_mhl_generation(root_, HashAlgo::xxh64, files, {}, "in-place<", "a<", "c&", stamp);
    ASSERT_TRUE(name.has_value()) << name.error();
    const std::string text = read_file(history_ + "/" + *name);
    EXPECT_NE(text.find(">b&amp;&apos;&quot;&lt;&gt;.mov</path>"), std::string::npos);
    EXPECT_NE(text.find("action=\"verified&quot;x\""), std::string::npos);
    EXPECT_NE(text.find(">ab&lt;c&amp;d</xxh64>"), std::string::npos);
    EXPECT_NE(text.find("<process>in-place&lt;</process>"), std::string::npos);
    EXPECT_NE(text.find("<hostname>cam-host &amp; co</hostname>"), std::string::npos);
    // '&' (0x26) sorts before '.' (0x2E) on the raw path.
    EXPECT_LT(text.find("b&amp;"), text.find(">b.mov<"));
    // Parsing the manifest back gives the raw texts, so every escape the writer made is one the
    // reader undoes.
    auto back = parse_mhl_file(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(entries_text(*back), "1|b&'\"<>.mov|xxh64:ab<c&d:verified\"x,\n1|b.mov|xxh64:00:original,\n");
}

TEST_F(Writer, VanishedFolderTakesTheGenerationTime) {
    fs::create_directories(root_);
    // The folder "gone" was never made, so its date falls back to the stamp.
    auto name = write(HashAlgo::xxh64, {{"gone/a", "00", "failed", 0, 0}}, {"gone"});
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_NE(read_file(history_ + "/" + *name).find("<path lastmodificationdate=\"" + std::string(stamp_date) + "\">gone</path>"),
              std::string::npos);
}

TEST_F(Writer, SequenceComesFromTheChain) {
    struct Case {
        std::vector<std::uint32_t> existing;
        std::string prefix;
        std::string rewritten;
    };
    // The new sequence is the highest one listed plus one, and numbers below 1000 are padded to
    // four digits. The chain is rewritten in sequence order with duplicates kept. The case
    // 4294967294 still has room for one more.
    const std::vector<Case> cases = {
        {{}, "0001_", "1 "},
        {{1, 2, 5}, "0006_", "1 2 5 6 "},
        {{3, 1, 2}, "0004_", "1 2 3 4 "},
        {{12344}, "12345_", "12344 12345 "},
        {{4294967294u}, "4294967295_", "4294967294 4294967295 "},
        {{7, 7}, "0008_", "7 7 8 "},
    };
    for (const Case& c : cases) {
        fs::remove_all(root_);
        fs::create_directories(history_);
        // With no sequences given, no chain file is written at all.
        if (!c.existing.empty()) {
            std::vector<ChainEntry> entries;
            for (auto seq : c.existing) entries.push_back({"g" + std::to_string(seq) + ".mhl", seq, "c4x"});
            write_file(chain_, chain_of(entries));
        }
        auto name = write(HashAlgo::xxh64, {}, {});
        ASSERT_TRUE(name.has_value()) << name.error();
        EXPECT_TRUE(name->starts_with(c.prefix)) << *name;
        // The chain's last entry is the new manifest, with the c4 of its bytes as written.
        auto chain = read_chain_entries(chain_);
        EXPECT_EQ(sequences(chain), c.rewritten);
        EXPECT_EQ(chain.back().path, *name);
        EXPECT_EQ(chain.back().c4, c4_id(read_file(history_ + "/" + *name)));
    }
}

TEST_F(Writer, ChainRoundTripsEscapedPaths) {
    fs::create_directories(history_);
    // CRLF line ends and tabs, an escaped &, a sequence beyond 32 bits, an unknown entity and an
    // entry with an extra attribute.
    write_file(chain_, "<?xml version=\"1.0\"?>\r\n<ascmhldirectory>\r\n"
                       "<hashlist sequencenr=\"1\">\r\n\t<path>A&amp;B.mhl</path>\r\n  <c4>c4keep&amp;</c4></hashlist>\r\n"
                       "<hashlist sequencenr=\"99999999999\"><path>big.mhl</path><c4>c4b</c4></hashlist>\r\n"
                       "<hashlist sequencenr=\"3\"><path>bad&ref;.mhl</path><c4>c4c</c4></hashlist>\r\n"
                       "<hashlist sequencenr=\"4\" x=\"y\"><path>other-layout.mhl</path><c4>c4d</c4></hashlist>\r\n"
                       "</ascmhldirectory>");
    auto before = read_chain_entries(chain_);
    // The entry with the extra attribute is not recognised and is dropped; "bad&ref;" is kept as
    // raw text.
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before[0].path, "A&B.mhl");
    EXPECT_EQ(before[1].sequence, 0u) << "beyond 32 bits reads as 0";
    EXPECT_EQ(before[2].path, "bad&ref;.mhl");
    auto name = write(HashAlgo::xxh64, {}, {});
    ASSERT_TRUE(name.has_value()) << name.error();
    // The sequences read are 1, 0 and 3, so the new one is 4.
    EXPECT_TRUE(name->starts_with("0004_"));
    const std::string chain = read_file(chain_);
    // The rewritten chain is sorted, so 0 comes first. Its texts are escaped again, the unknown
    // entity's & becomes &amp; and the unrecognised entry is gone.
    EXPECT_NE(chain.find("  <hashlist sequencenr=\"0\">\n    <path>big.mhl</path>\n    <c4>c4b</c4>\n  </hashlist>\n"
                         "  <hashlist sequencenr=\"1\">\n    <path>A&amp;B.mhl</path>\n    <c4>c4keep&amp;</c4>\n"),
              std::string::npos)
        << chain;
    EXPECT_NE(chain.find("<path>bad&amp;ref;.mhl</path>"), std::string::npos);
    EXPECT_EQ(chain.find("other-layout"), std::string::npos);
}

// A chain is outside input: a long one must read in one pass, not hang the
// folder check with work that grows with the square of its length.
TEST(ReadChain, LongChainReadsInOnePass) {
    TempDir tmp;
    // 120000 entries, enough that work growing with the square of the count would be very slow.
    constexpr std::uint32_t count = 120000;
    std::string text = "<ascmhldirectory>\n";
    for (std::uint32_t seq = 1; seq <= count; ++seq)
        text += "<hashlist sequencenr=\"" + std::to_string(seq) + "\"><path>g</path><c4>c</c4></hashlist>\n";
    text += "</ascmhldirectory>\n";
    write_file(tmp / "ascmhl_chain.xml", text);
    auto chain = read_chain_entries(tmp / "ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), count);
    EXPECT_EQ(chain.back().sequence, count);
}

TEST_F(Writer, UnreadableChainIsNeverReplaced) {
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    // Each case leaves a chain the writer cannot read: a folder, invalid UTF-8, text with no
    // recognised entry, a FIFO and a dangling link. The write must fail and leave the folder
    // listing as it was. Loading, by contrast, reads some of these shapes as no history.
    const std::vector<Case> cases = {
        {"a folder", [&] { fs::create_directories(chain_); }},
        {"not UTF-8", [&] { write_file(chain_, "<hashlist sequencenr=\"1\"><path>\xFF.mhl</path><c4>x</c4></hashlist>"); }},
        {"text without a recognised entry", [&] { write_file(chain_, "<ascmhldirectory><hashlist sequencenr='1'/></ascmhldirectory>"); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(chain_.c_str(), 0644), 0); }},
        {"a dangling link", [&] { fs::create_symlink(history_ + "/nowhere", chain_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_);
        fs::create_directories(history_);
        c.make();
        const auto before = ls(history_);
        auto name = write(HashAlgo::xxh64, {}, {});
        ASSERT_FALSE(name.has_value());
        EXPECT_TRUE(name.error().starts_with("cannot read the ASC MHL chain " + chain_)) << name.error();
        EXPECT_EQ(ls(history_), before);
    }
    // An empty chain file holds nothing to lose.
    fs::remove_all(root_);
    // A chain holding only white space reads as empty, so numbering starts at 1.
    write_file(chain_, "\n");
    auto name = write(HashAlgo::xxh64, {}, {});
    ASSERT_TRUE(name.has_value()) << name.error();
    EXPECT_TRUE(name->starts_with("0001_"));
}

TEST_F(Writer, LastSequenceNumberIsAnError) {
    fs::create_directories(history_);
    // 4294967295 is the largest 32-bit sequence, so no next number exists. The error names it, and
    // neither a manifest nor a changed chain is left behind.
    const std::string chain = chain_of({{"last.mhl", 4294967295u, "c4x"}});
    write_file(chain_, chain);
    auto name = write(HashAlgo::xxh64, {}, {});
    ASSERT_FALSE(name.has_value());
    EXPECT_NE(name.error().find("4294967295"), std::string::npos);
    EXPECT_EQ(ls(history_), std::vector<std::string>{"ascmhl_chain.xml"});
    EXPECT_EQ(read_file(chain_), chain);
}

// Whatever lies at the chain's usual temporary name (a folder, a link, a
// hard link to another file) is never written into nor removed: the new
// chain goes through a fresh name, and the file linked there keeps its bytes.
TEST_F(Writer, ANamePlantedAtTheChainsTemporaryNameIsLeftAlone) {
    auto first = write(HashAlgo::xxh64, {}, {});
    ASSERT_TRUE(first.has_value());
    const std::string victim = tmp_ / "other_clip.mov";
    write_file(victim, "another roll's clip");
    const std::string planted = chain_ + ".varezed-tmp";
    // A hard link at the temporary name shares its bytes with a file outside the history.
    ASSERT_EQ(::link(victim.c_str(), planted.c_str()), 0);
    MhlWriteStamp later = stamp;
    later.now.epoch_secs += 1;
    auto second = write(HashAlgo::xxh64, {}, {}, later);
    ASSERT_TRUE(second.has_value()) << second.error();
    // Both names still hold the original bytes, and the planted name remains in the listing next
    // to a valid two-entry chain.
    EXPECT_EQ(read_file(victim), "another roll's clip");
    EXPECT_EQ(read_file(planted), "another roll's clip");
    EXPECT_EQ(sequences(read_chain_entries(chain_)), "1 2 ");
    EXPECT_EQ(test::xmllint_errors(chain_), "");
    EXPECT_EQ(ls(history_), (std::vector<std::string>{*first, *second, "ascmhl_chain.xml",
                                                      "ascmhl_chain.xml.varezed-tmp"}));
}

// A staged generation is nowhere until published: dropped, it leaves the
// history as it was; published, the chain lists it.
TEST_F(Writer, AStagedGenerationIsInPlaceOnlyOncePublished) {
    auto first = write(HashAlgo::xxh64, {}, {});
    ASSERT_TRUE(first.has_value());
    const std::string chain = read_file(chain_);
    // The root is opened once and its descriptor is held in UniqueFd for the staging calls.
    UniqueFd root(open_chosen_folder(root_));
    ASSERT_TRUE(root);
    MhlWriteStamp later = stamp;
    later.now.epoch_secs += 1;
    {
        // Staging writes neither the chain nor the manifest at its final name. The staged
        // generation is dropped at the end of this block without being published.
        auto staged = stage_mhl_generation_in(root.get(), root_, HashAlgo::xxh64, {}, {}, "in-place", "op", "c", later);
        ASSERT_TRUE(staged) << staged.error();
        EXPECT_EQ(read_file(chain_), chain);
        EXPECT_FALSE(fs::exists(history_ + "/" + staged->name));
    }
    // Dropping it left only the first generation and the chain.
    EXPECT_EQ(ls(history_), (std::vector<std::string>{*first, "ascmhl_chain.xml"}));
    auto staged = stage_mhl_generation_in(root.get(), root_, HashAlgo::xxh64, {}, {}, "in-place", "op", "c", later);
    ASSERT_TRUE(staged) << staged.error();
    // publish places the manifest and adds it to the chain as sequence 2.
    ASSERT_TRUE(staged->publish());
    EXPECT_EQ(ls(history_), (std::vector<std::string>{*first, staged->name, "ascmhl_chain.xml"}));
    EXPECT_EQ(sequences(read_chain_entries(chain_)), "1 2 ");
    EXPECT_EQ(test::xmllint_errors(chain_), "");
}

TEST_F(Writer, HistoryFolderThatCannotBeMade) {
    // A regular file sits where the history folder should be.
    write_file(history_, "a file where the folder should be");
    auto name = write(HashAlgo::xxh64, {}, {});
    ASSERT_FALSE(name.has_value());
    EXPECT_TRUE(name.error().starts_with("cannot make folder")) << name.error();
    // The file in the way is left untouched.
    EXPECT_EQ(read_file(history_), "a file where the folder should be");
}

TEST(ManifestName, PadsAndKeepsTheFolderName) {
    const LocalTime t{1772888709, 0, 3600};
    // The time in the name is UTC, not the stamp's 3600-second offset. The root "/" gives an empty
    // folder part, and an invalid byte becomes the UTF-8 bytes of U+FFFD.
    EXPECT_EQ(mhl_manifest_name(1, "/media/SSD1/A001", t), "0001_A001_2026-03-07_130509Z.mhl");
    EXPECT_EQ(mhl_manifest_name(42, "/x/A & B", t), "0042_A & B_2026-03-07_130509Z.mhl");
    EXPECT_EQ(mhl_manifest_name(12345, "/x/y", t), "12345_y_2026-03-07_130509Z.mhl");
    EXPECT_EQ(mhl_manifest_name(1, "/", t), "0001__2026-03-07_130509Z.mhl");
    EXPECT_EQ(mhl_manifest_name(4294967295u, "/x/\xFF", t), "4294967295_\xEF\xBF\xBD_2026-03-07_130509Z.mhl");
}

TEST(HistoryFilters, KeepEverythingOutsideTheHistoryFolder) {
    // Only a top-level folder named exactly "ascmhl", and what lies under it, is dropped; nested,
    // longer and differently cased names are kept.
    EXPECT_EQ(without_history_folders({"a", "ascmhl", "ascmhl/x", "ascmhlx", "b/ascmhl", "ASCMHL"}),
              (std::vector<std::string>{"a", "ascmhlx", "b/ascmhl", "ASCMHL"}));
    const std::vector<MhlFile> files = {{"ascmhl/0001.mhl", "", "", 0, 0}, {"ascmhl", "", "", 0, 0},
                                        {"a/ascmhl/x", "", "", 0, 0}, {"ascmh", "", "", 0, 0},
                                        {"Ascmhl/x", "", "", 0, 0}};
    // The result points into files, so files must outlive it. Only "ascmhl/0001.mhl" is dropped,
    // while a file named just "ascmhl" is kept.
    auto kept = without_history_files(files);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept[0], &files[1]);
    EXPECT_EQ(kept[3], &files[4]);
    EXPECT_EQ(mhl_ignore_patterns().size(), 12u);
}

// ---- Loading a history -------------------------------------------------------

TEST(LoadHistory, ForeignToolsHistory) {
    // A history written by another tool, read from the test data.
    auto history = load_mhl_history(std::string(VQ_TEST_DATA) + "/mhl/foreign");
    ASSERT_TRUE(history.has_value()) << history.error();
    ASSERT_TRUE(history->has_value());
    EXPECT_EQ((*history)->newest, "0002_A&B_2025-01-02_100000Z.mhl");
    // The entries span several algorithms, one hash per file, with & in the paths resolved.
    EXPECT_EQ(expected_text((*history)->entries),
              "3|Clips/A&B <1>.mov|xxh64:363b02a42408a1f6\n"
              "4|Sound/Take & 2.wav|md5:00000000000000000000000000000002\n"
              "3|r.bin|xxh3:c3d9ab4fecf4448b\n"
              "5|Clips/retry.mov|xxh128:22222222222222222222222222222222\n"
              "0|Clips/only-c4.mov|md5:d41d8cd98f00b204e9800998ecf8427e\n");
}

class History : public ::testing::Test {
protected:
    TempDir tmp_;
    std::string root_ = tmp_.path();
    std::string history_ = root_ + "/ascmhl";

    // Writes the manifests and a chain listing them in the given order.
    void make(const std::vector<std::pair<std::uint32_t, std::string>>& generations) {
        std::vector<ChainEntry> chain;
        for (const auto& [seq, hashes] : generations) {
            std::string name = "000" + std::to_string(seq) + "_g.mhl";
            std::string text = asc_doc(hashes);
            write_file(history_ + "/" + name, text);
            chain.push_back({name, seq, c4_id(text)});
        }
        write_file(history_ + "/ascmhl_chain.xml", chain_of(chain));
    }
    // Turns the three outcomes (error, no history, loaded entries) into one text each.
    std::string loaded() {
        auto h = load_mhl_history(root_);
        if (!h) return "error: " + h.error();
        if (!h->has_value()) return "none";
        return "newest " + (*h)->newest + "\n" + expected_text((*h)->entries);
    }
};

TEST_F(History, OldestGenerationWinsAndFailedHashesDoNotCount) {
    // Generations are listed out of order, and loading goes by sequence. Each path takes its first
    // usable hash from the oldest generation that has one: a failed hash does not count, so b
    // takes b2 from generation 2. Within an entry md5 beats sha1, and a second c entry in the same
    // generation loses to the first. The c4-only entry for d has no hash, so the later xxh128
    // counts.
    make({{3, "<hash><path size=\"1\">a</path><xxh64>gen3</xxh64></hash>"
              "<hash><path size=\"2\">b</path><md5>b3</md5></hash>"},
          {1, "<hash><path size=\"1\">a</path><xxh64>gen1</xxh64></hash>"
              "<hash><path size=\"2\">b</path><xxh64 action=\"failed\">bad</xxh64></hash>"
              "<hash><path>c</path><sha1>s</sha1><md5>m</md5></hash>"
              "<hash><path>c</path><xxh64>later</xxh64></hash>"
              "<hash><path>d</path><c4>c4only</c4></hash>"
              "<hash><path>d</path><xxh128>d1</xxh128></hash>"},
          {2, "<hash><path size=\"2\">b</path><xxh64 action=\"verified\">b2</xxh64></hash>"}});
    EXPECT_EQ(loaded(),
              "newest 0003_g.mhl\n"
              "1|a|xxh64:gen1\n"
              "0|c|md5:m\n"
              "0|d|xxh128:d1\n"
              "2|b|xxh64:b2\n");
}

TEST_F(History, NoUsableChainMeansNoHistory) {
    // Neither a missing history, nor a chain with no entries, nor a folder at the chain's name is
    // an error: all three mean no history.
    EXPECT_EQ(loaded(), "none");
    write_file(history_ + "/ascmhl_chain.xml", "<ascmhldirectory></ascmhldirectory>");
    EXPECT_EQ(loaded(), "none");
    fs::remove(history_ + "/ascmhl_chain.xml");
    fs::create_directories(history_ + "/ascmhl_chain.xml");
    EXPECT_EQ(loaded(), "none");
}

TEST_F(History, BrokenGenerationsStopTheLoad) {
    make({{1, "<hash><path>a</path><xxh64>1</xxh64></hash>"}, {2, "<hash><path>b</path><xxh64>2</xxh64></hash>"}});
    const std::string second = history_ + "/0002_g.mhl";
    const std::string text = read_file(second);

    // A manifest the chain lists but which is missing stops the load.
    fs::remove(second);
    EXPECT_EQ(loaded(), "error: the ASC MHL chain lists 0002_g.mhl but it is missing");

    // Changing one line end alters the file's c4, which no longer matches the chain.
    std::string crlf = text;
    crlf.replace(crlf.find('\n'), 1, "\r\n");
    write_file(second, crlf);
    EXPECT_EQ(loaded(),
              "error: the ASC MHL manifest 0002_g.mhl was changed after it was written (its c4 no longer matches "
              "the chain). Don't trust this folder's history.");

    make({{1, "<hash><path>a</path><xxh64>1</xxh64></hash>"}});
    // The chain's c4 matches these bytes, so the load gets as far as parsing and fails there.
    const std::string broken = "<hashlist><hash></hashlist>";
    write_file(history_ + "/0001_g.mhl", broken);
    write_file(history_ + "/ascmhl_chain.xml", chain_of({{"0001_g.mhl", 1, c4_id(broken)}}));
    EXPECT_EQ(loaded(), "error: cannot read 0001_g.mhl");
}

// Chain entries come from outside: only plain names in the history folder are opened.
TEST_F(History, ChainEntriesThatAreNotPlainNamesAreNeverOpened) {
    const std::string text = asc_doc("<hash><path>a</path><xxh64>1</xxh64></hash>");
    write_file(root_ + "/outside.mhl", text);
    write_file(history_ + "/sub/x.mhl", text);
    // Files really exist at the outside and sub paths, yet each name is reported as missing, so
    // none of them was opened.
    for (const std::string& path : {std::string("../outside.mhl"), std::string("sub/x.mhl"), root_ + "/outside.mhl",
                                    std::string("sub\\x.mhl"), std::string(""), std::string(".")}) {
        write_file(history_ + "/ascmhl_chain.xml", chain_of({{path, 1, c4_id(text)}}));
        EXPECT_EQ(loaded(), "error: the ASC MHL chain lists " + path + " but it is missing") << path;
    }
}

}  // namespace
}  // namespace vq
