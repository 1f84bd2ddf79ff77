// Folder check and folder seal on real folders: what a check is measured
// against, every problem line and the log cap, the verify generation and when
// it is left out, hostile entry paths and special files, and seals whose
// manifests carry the hashes the reference tools give.
#include "verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include "copy.h"
#include "mhl.h"
#include "offload_fixtures.h"
#include "testkit.h"

namespace fs = std::filesystem;
using namespace vq;
using namespace vq::test;

namespace {

struct LogLine {
    LogStyle style;
    std::string text;
    bool operator==(const LogLine&) const = default;
};

class FolderUi : public Ui {
public:
    std::function<void(const std::string&)> on_log;  // called from the job thread, after the line is kept

    void log(LogStyle style, const std::string& text) override {
        {
            std::lock_guard lock(mu);
            lines.push_back({style, text});
        }
        if (on_log) on_log(text);
    }
    void progress(const ProgressUpdate& update) override {
        std::lock_guard lock(mu);
        updates.push_back(update);
    }
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return false; }

    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& l : lines) out.push_back(l.text);
        return out;
    }

    std::mutex mu;
    std::vector<LogLine> lines;
    std::vector<ProgressUpdate> updates;
};

// A record file in the layout an offload writes, with xxh64 digests.
struct RecordFile {
    std::string path;
    std::string digest;
    std::optional<std::int64_t> size;
};

std::string record_text(const std::vector<RecordFile>& files, const std::string& algo = "xxh64") {
    nlohmann::json doc = nlohmann::json::object();
    doc["hash"] = algo;
    doc["roll"] = "A001";
    doc["files"] = nlohmann::json::array();
    for (const auto& f : files) {
        nlohmann::json o = {{"path", f.path}, {"mtime", 1772888709.5}, {algo, f.digest}};
        if (f.size) o["size"] = *f.size;
        doc["files"].push_back(o);
    }
    return doc.dump(2);
}

std::vector<std::string> manifests(const std::string& dir) {
    std::vector<std::string> out;
    if (!fs::is_directory(dir + "/ascmhl")) return out;
    for (const auto& e : fs::directory_iterator(dir + "/ascmhl"))
        if (e.path().extension() == ".mhl") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FolderTest : public ::testing::Test {
protected:
    FolderTest()
        : home_("HOME", tmp_ / "home"), logs_("VEXA_QOR_LOGS", tmp_ / "logs"), user_("USER", "dit"),
          tz_("TZ", "UTC"), dir_(tmp_ / "A001") {
        fs::create_directories(dir_);
    }

    void put(const std::string& rel, const std::string& bytes) { write_file(dir_ + "/" + rel, bytes); }
    std::string digest(const std::string& rel, const std::string& algo = "xxh64") {
        return reference_digest(algo, dir_ + "/" + rel);
    }

    VerifyResult check(bool write_generation = true) {
        ui_ = std::make_shared<FolderUi>();
        auto r = verify_folder(dir_, write_generation, ui_);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or(VerifyResult{});
    }
    std::string check_error() {
        ui_ = std::make_shared<FolderUi>();
        auto r = verify_folder(dir_, true, ui_);
        EXPECT_FALSE(r.has_value());
        return r ? "" : r.error();
    }
    std::string seal(HashAlgo algo = HashAlgo::xxh64) {
        ui_ = std::make_shared<FolderUi>();
        auto r = seal_folder(dir_, algo, ui_);
        EXPECT_TRUE(r.has_value()) << r.error();
        return r.value_or("");
    }
    std::string manifest_text(const std::string& name) { return read_file(dir_ + "/ascmhl/" + name); }
    void expect_valid_history() {
        for (const auto& m : manifests(dir_)) EXPECT_EQ(xmllint_errors(dir_ + "/ascmhl/" + m), "") << m;
        EXPECT_EQ(xmllint_errors(dir_ + "/ascmhl/ascmhl_chain.xml"), "");
    }

    TempDir tmp_;
    ScopedEnv home_, logs_, user_, tz_;
    std::string dir_;
    std::shared_ptr<FolderUi> ui_;
};

// ---- Sealing ------------------------------------------------------------------

TEST_F(FolderTest, SealWritesTheKnownHashesAndACheckAddsAVerifiedGeneration) {
    put("D/f.bin", "one");
    put("r.bin", "two");
    const std::string name = seal();
    ASSERT_TRUE(name.starts_with("0001_A001_")) << name;
    EXPECT_EQ(ui_->lines, (std::vector<LogLine>{{LogStyle::plain, "Sealing A001: 2 files, 6 B, xxHash64"},
                                                {LogStyle::good, "wrote ascmhl/" + name}}));
    ASSERT_FALSE(ui_->updates.empty());
    EXPECT_EQ(ui_->updates.back().phase, "hash  ");
    EXPECT_TRUE(ui_->updates.back().finished);
    EXPECT_EQ(ui_->updates.back().done, 6);

    const std::string m = manifest_text(name);
    for (const char* h : {">363b02a42408a1f6</xxh64>", ">c3d9ab4fecf4448b</xxh64>", ">74122e09960df13f</xxh64>",
                          ">f30eabbb5fc2c96f</xxh64>", ">3fd615b35989730a</xxh64>", ">7a54df4b469f5245</xxh64>"})
        EXPECT_NE(m.find(h), std::string::npos) << h;
    EXPECT_EQ(count_of(m, "action=\"original\""), 2u);
    EXPECT_NE(m.find("<process>in-place</process>"), std::string::npos);
    EXPECT_NE(m.find("<comment>sealed by vexa-qor</comment>"), std::string::npos);
    EXPECT_NE(m.find("<author role=\"Qor\">dit</author>"), std::string::npos);
    expect_valid_history();

    VerifyResult r = check();
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_EQ(r.source, "its ASC MHL history (newest " + name + ")");
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.bytes, 6);
    EXPECT_EQ(ui_->lines,
              (std::vector<LogLine>{
                  {LogStyle::plain, "Verifying A001: 2 files, 6 B against its ASC MHL history (newest " + name + ")"},
                  {LogStyle::good, "PASS: every file matches."}}));
    EXPECT_EQ(ui_->updates.back().phase, "verify");

    auto all = manifests(dir_);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_TRUE(all[1].starts_with("0002_A001_")) << all[1];
    const std::string g2 = manifest_text(all[1]);
    EXPECT_NE(g2.find("<process>in-place</process>"), std::string::npos);
    EXPECT_NE(g2.find("<comment>verified by vexa-qor</comment>"), std::string::npos);
    EXPECT_EQ(count_of(g2, "action=\"verified\""), 2u);
    EXPECT_EQ(count_of(g2, "action="), 2u);
    auto chain = read_chain_entries(dir_ + "/ascmhl/ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].sequence, 1u);
    EXPECT_EQ(chain[0].path, name);
    EXPECT_EQ(chain[1].sequence, 2u);
    EXPECT_EQ(chain[1].path, all[1]);
    expect_valid_history();

    // The history now has two generations and still checks clean.
    EXPECT_FALSE(check().failed);
    EXPECT_EQ(manifests(dir_).size(), 3u);
}

TEST_F(FolderTest, SealOfAnEmptyFolderWritesAGenerationWithoutFiles) {
    const std::string name = seal();
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(ui_->lines.front(), (LogLine{LogStyle::plain, "Sealing A001: 0 files, 0 B, xxHash64"}));
    EXPECT_EQ(manifests(dir_), std::vector<std::string>{name});
    EXPECT_EQ(count_of(manifest_text(name), "<hash>"), 0u);
    // The schema wants at least one entry in <hashes>, which a folder without
    // files or subfolders cannot give; the chain is valid.
    EXPECT_EQ(xmllint_errors(dir_ + "/ascmhl/ascmhl_chain.xml"), "");
}

TEST_F(FolderTest, SecondSealAddsSequenceTwoAndLeavesTheHistoryFolderOut) {
    put("clip/C0001.MP4", random_bytes(5000, 3));
    put("A001_report.txt", "report");
    put("A001_files.csv", "csv");
    put("A001_varezed.json", "{}");
    put("clip/old.mhl", "<hashlist/>");
    const std::string first = seal(HashAlgo::md5);
    const std::string first_text = manifest_text(first);
    const std::string second = seal(HashAlgo::md5);
    ASSERT_TRUE(second.starts_with("0002_A001_")) << second;
    EXPECT_EQ(ui_->lines.front().text, "Sealing A001: 5 files, 5.0 KB, MD5");

    const std::string m = manifest_text(second);
    EXPECT_EQ(m.find("\">ascmhl/"), std::string::npos);  // no path element under ascmhl/
    EXPECT_EQ(count_of(m, "<hash>"), 5u);  // the engine's own files are sealed like any other
    EXPECT_NE(m.find(">" + digest("clip/C0001.MP4", "md5") + "</md5>"), std::string::npos);
    EXPECT_EQ(manifest_text(first), first_text);
    auto chain = read_chain_entries(dir_ + "/ascmhl/ascmhl_chain.xml");
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0].path, first);
    EXPECT_EQ(chain[1].path, second);
    expect_valid_history();
}

// A hard link planted at the chain's temporary name (to another roll's
// clip) is never written through by a seal or a check: that clip keeps its
// bytes, and the chain still lists every generation.
TEST_F(FolderTest, AHardLinkAtTheChainsTemporaryNameIsNeverWrittenThrough) {
    put("clip/C0001.MP4", random_bytes(5000, 3));
    const std::string clip = random_bytes(3000, 4);
    write_file(tmp_ / "other_roll_clip.mov", clip);
    seal();
    const std::string planted = dir_ + "/ascmhl/ascmhl_chain.xml.varezed-tmp";
    ASSERT_EQ(::link((tmp_ / "other_roll_clip.mov").c_str(), planted.c_str()), 0);
    seal();
    EXPECT_EQ(read_file(tmp_ / "other_roll_clip.mov"), clip);
    EXPECT_FALSE(check().failed);
    EXPECT_EQ(read_file(tmp_ / "other_roll_clip.mov"), clip);
    EXPECT_EQ(read_file(planted), clip);
    EXPECT_EQ(read_chain_entries(dir_ + "/ascmhl/ascmhl_chain.xml").size(), 3u);
    expect_valid_history();
}

// A link is never followed by a seal: each one is named on a line of its
// own, and nothing it leads to enters the manifest.
TEST_F(FolderTest, SealNamesEveryLinkItLeavesOut) {
    put("clip.mov", "clip");
    write_file(tmp_ / "elsewhere/secret.bin", "not this folder's");
    fs::create_symlink(tmp_ / "elsewhere/secret.bin", dir_ + "/to_file.bin");
    fs::create_directories(dir_ + "/CLIPS");
    fs::create_directory_symlink(tmp_ / "elsewhere", dir_ + "/CLIPS/to_folder");
    const std::string name = seal();
    EXPECT_EQ(ui_->lines, (std::vector<LogLine>{{LogStyle::plain, "Sealing A001: 1 files, 4 B, xxHash64"},
                                                {LogStyle::warn, "  CLIPS/to_folder: symlink not sealed"},
                                                {LogStyle::warn, "  to_file.bin: symlink not sealed"},
                                                {LogStyle::good, "wrote ascmhl/" + name}}));
    const std::string m = manifest_text(name);
    EXPECT_EQ(m.find("to_file"), std::string::npos);
    EXPECT_EQ(m.find("to_folder"), std::string::npos);
    expect_valid_history();
}

TEST_F(FolderTest, SealRefusesAFifoWithoutWaitingAndWritesNothing) {
    put("a.bin", "a");
    const std::string first = seal();
    const std::string chain_before = read_file(dir_ + "/ascmhl/ascmhl_chain.xml");
    ASSERT_EQ(::mkfifo((dir_ + "/b.pipe").c_str(), 0644), 0);

    ui_ = std::make_shared<FolderUi>();
    auto r = seal_folder(dir_, HashAlgo::xxh64, ui_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot read b.pipe: not a regular file");
    EXPECT_EQ(manifests(dir_), std::vector<std::string>{first});
    EXPECT_EQ(read_file(dir_ + "/ascmhl/ascmhl_chain.xml"), chain_before);
    ASSERT_FALSE(ui_->updates.empty());
    EXPECT_TRUE(ui_->updates.back().finished);
}

TEST_F(FolderTest, SealAndCheckRefuseWhatIsNotAFolder) {
    put("file.bin", "x");
    for (const std::string& path : {dir_ + "/file.bin", dir_ + "/nothing"}) {
        auto ui = std::make_shared<FolderUi>();
        EXPECT_EQ(seal_folder(path, HashAlgo::xxh64, ui).error(), path + " is not a folder");
        EXPECT_EQ(verify_folder(path, true, ui).error(), path + " is not a folder");
        EXPECT_TRUE(ui->lines.empty());
    }
    // A link to a folder counts as the folder.
    fs::create_directory_symlink(dir_, tmp_ / "link");
    auto ui = std::make_shared<FolderUi>();
    EXPECT_TRUE(seal_folder(tmp_ / "link", HashAlgo::xxh64, ui).has_value());
}

// Names a hash list cannot hold refuse the seal by name before anything is
// read or written: a control character is not allowed in XML, and a name that
// is not UTF-8 can't be opened by the name the walk shows.
TEST_F(FolderTest, SealRefusesNamesAHashListCannotHold) {
    struct Case {
        const char* what;
        std::string rel;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"control character", std::string("C\x01LIP.mov"),
         "a file name in A001 holds a control character, which a hash list can't hold: C\\x01LIP.mov"},
        {"line break in a folder", "D\nX/clip.mov",
         "a file name in A001 holds a control character, which a hash list can't hold: D\\x0AX"},
        {"delete", std::string("clip\x7F.mov"),
         "a file name in A001 holds a control character, which a hash list can't hold: clip\\x7F.mov"},
        {"not UTF-8", "bad\xFF.mov", "a file name in A001 can't be read as text: bad\xEF\xBF\xBD.mov"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        put("good.mov", "good");
        put(c.rel, "bytes");
        ui_ = std::make_shared<FolderUi>();
        auto r = seal_folder(dir_, HashAlgo::xxh64, ui_);
        ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(ui_->texts());
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(fs::exists(dir_ + "/ascmhl"));
    }
}

// An "ascmhl" that is a link would send the generation out of the folder,
// here into another show's history: refused by name, and nothing is written
// there or read from it.
TEST_F(FolderTest, AHistoryFolderThatIsALinkIsRefused) {
    const std::string other = tmp_ / "OTHER";
    write_file(other + "/clip.mov", "clip");
    {
        auto ui = std::make_shared<FolderUi>();
        ASSERT_TRUE(seal_folder(other, HashAlgo::xxh64, ui).has_value());
    }
    const std::string chain_before = read_file(other + "/ascmhl/ascmhl_chain.xml");
    put("clip.mov", "clip");
    fs::create_directory_symlink(other + "/ascmhl", dir_ + "/ascmhl");
    const std::string refusal = dir_ + "/ascmhl is a link. A hash list history is read and written only inside "
                                       "its own folder, never through a link.";

    ui_ = std::make_shared<FolderUi>();
    auto sealed = seal_folder(dir_, HashAlgo::xxh64, ui_);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), refusal);

    VerifyResult r = check();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.problems, std::vector<std::string>{refusal});
    // Beside a record the link is refused all the same.
    put("A001_varezed.json", record_text({{"clip.mov", digest("clip.mov"), 4}}));
    r = check();
    EXPECT_EQ(r.problems, std::vector<std::string>{refusal});

    EXPECT_EQ(manifests(other).size(), 1u);
    EXPECT_EQ(read_file(other + "/ascmhl/ascmhl_chain.xml"), chain_before);
}

// ---- What a check is measured against -----------------------------------------

TEST_F(FolderTest, ChoosesTheNewestRecordElseTheGreatestClassicList) {
    put("f.bin", "one");
    const std::string good = digest("f.bin");
    put("A001_varezed.json", record_text({{"f.bin", "0000000000000000", 3}}));
    put("A002_varezed.json", record_text({{"f.bin", good, 3}}));
    put("a.mhl", "<hashlist><hash><file>f.bin</file><xxhash64be>0000000000000000</xxhash64be></hash></hashlist>");
    VerifyResult r = check();
    EXPECT_EQ(r.source, "A002_varezed.json");
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);

    fs::remove(dir_ + "/A001_varezed.json");
    fs::remove(dir_ + "/A002_varezed.json");
    put("b.MHL", "<hashlist><hash><file>f.bin</file><size>3</size><xxhash64be>" + good +
                     "</xxhash64be></hash></hashlist>");
    r = check();
    EXPECT_EQ(r.source, "b.MHL (classic MHL)");
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.bytes, 3);
    EXPECT_EQ(ui_->lines.front().text, "Verifying A001: 1 files, 3 B against b.MHL (classic MHL)");
    EXPECT_FALSE(fs::exists(dir_ + "/ascmhl"));
}

TEST_F(FolderTest, ClassicListsInBothXxhashFormsAndWithBackslashesPass) {
    put("Clip/f.bin", "one");
    put("r.bin", "two");
    std::string be = digest("Clip/f.bin");
    std::string le;  // the same digest with its bytes in reverse order
    for (std::size_t i = be.size(); i >= 2; i -= 2) le += be.substr(i - 2, 2);
    put("list.mhl", "<?xml version=\"1.0\"?><hashlist version=\"1.1\">"
                    "<hash><file>Clip\\f.bin</file><size>3</size><xxhash64>" + le + "</xxhash64></hash>"
                    "<hash><file>r.bin</file><size>3</size><xxhash64be>" + digest("r.bin") +
                    "</xxhash64be></hash></hashlist>");
    VerifyResult r = check();
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.files, 2u);
}

TEST_F(FolderTest, ErrorsOfTheChoice) {
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        std::string error;
    };
    const std::string shown = dir_;
    const std::vector<Case> cases = {
        {"nothing", "", "", "no ascmhl folder, no .mhl and no *_varezed.json in " + shown +
                                ". Nothing to verify against."},
        {"bad json", "A001_varezed.json", "{\"files\": [", "cannot read A001_varezed.json"},
        {"not an object", "A001_varezed.json", "[]", "cannot read A001_varezed.json"},
        {"files not an array", "A001_varezed.json", "{\"files\": {}}", "cannot read A001_varezed.json"},
        {"no digests", "A001_varezed.json",
         "{\"hash\": \"xxh64\", \"files\": [{\"path\": \"f\", \"md5\": \"00\"}, 7, {\"xxh64\": \"00\"}]}",
         "the record in " + shown + " lists no files"},
        {"bad classic", "x.mhl", "<hashlist><hash>", "cannot read x.mhl as an MHL"},
        {"empty classic", "x.mhl", "<hashlist><hash><file>f</file></hash></hashlist>", "cannot read x.mhl as an MHL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        if (!c.file.empty()) put(c.file, c.bytes);
        EXPECT_EQ(check_error(), c.error);
        EXPECT_TRUE(ui_->lines.empty());
    }
    // A classic list that is not a regular file: the system's text alone, and no wait.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_EQ(::mkfifo((dir_ + "/x.mhl").c_str(), 0644), 0);
    EXPECT_EQ(check_error(), "not a regular file");
    // A history without a file is named as a history.
    fs::remove_all(dir_);
    fs::create_directories(dir_ + "/D");
    ASSERT_TRUE(write_mhl_generation(dir_, HashAlgo::xxh64, std::vector<MhlFile>{}, {"D"}, "in-place", "x", ""));
    EXPECT_EQ(check_error(), "the ASC MHL history in " + shown + " lists no files");
}

// ---- Problems -------------------------------------------------------------------

TEST_F(FolderTest, RecordCheckNamesEveryKindOfProblem) {
    put("grown.bin", "abc");
    put("nosize.bin", "abc");
    put("upper.bin", "abc");
    put("good.bin", "abc");
    const std::string h = digest("good.bin");
    std::string upper = h;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    put("A001_varezed.json", record_text({{"good.bin", h, 3},
                                          {"gone.bin", h, 3},
                                          {"grown.bin", h, 3},
                                          {"nosize.bin", h, std::nullopt},
                                          {"upper.bin", upper, 3}}));
    put("grown.bin", "abcd");
    put("nosize.bin", "abcd");
    // Unlisted files: reported unless they are the engine's own lists and reports.
    put("notes.txt", "n");
    for (const char* own : {"A001_report.txt", "A001_files.csv", "x.MHL", "ascmhl/stray.bin",
                            "sub/ascmhl/stray.bin", "sub/B_varezed.json"})
        put(own, "own");
    put("sub/extra.bin", "e");

    VerifyResult r = check();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.source, "A001_varezed.json");
    EXPECT_EQ(r.files, 5u);
    EXPECT_EQ(r.bytes, 12);
    const std::vector<std::string> expected = {
        "missing: gone.bin", "size changed: grown.bin (4, was 3)", "hash changed: nosize.bin",
        "hash changed: upper.bin", "not in the record: notes.txt", "not in the record: sub/extra.bin"};
    EXPECT_EQ(r.problems, expected);
    std::vector<LogLine> log = {{LogStyle::plain, "Verifying A001: 5 files, 12 B against A001_varezed.json"},
                                {LogStyle::bad, "FAIL: 6 problem(s)"}};
    for (const auto& p : expected) log.push_back({LogStyle::plain, "  " + p});
    EXPECT_EQ(ui_->lines, log);
    // The ascmhl folder exists, but a failed check must not start a new history.
    EXPECT_TRUE(manifests(dir_).empty());
}

// A name in a hash list is outside input: a control character in it never
// reaches a problem line or the log as it is, where a line feed would forge
// a line of its own and an escape byte would steer the terminal.
TEST_F(FolderTest, NamesWithControlCharactersAreShownEscaped) {
    put("a.bin", "abc");
    const std::string h = digest("a.bin");
    put("clip\x1b[2J.mov", "abc");  // on the drive, not in the record
    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {"gone\nPASS: every file matches.", "unsafe path in the hash list: gone\\x0APASS: every file matches."},
        {"cr\rtab\tdel\x7f.bin", "unsafe path in the hash list: cr\\x0Dtab\\x09del\\x7F.bin"},
        {"c1\xc2\x9b" "31m.bin", "missing: c1\\u009B31m.bin"},
    };
    std::vector<RecordFile> files = {{"a.bin", h, 3}};
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        files.push_back({c.path, h, 3});
        expected.push_back(c.problem);
    }
    expected.push_back("not in the record: clip\\x1B[2J.mov");
    put("A001_varezed.json", record_text(files));
    VerifyResult r = check();
    EXPECT_EQ(r.problems, expected);
    for (const auto& line : ui_->lines) {
        for (const char ch : line.text) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << line.text;
        EXPECT_EQ(line.text.find("\xc2\x9b"), std::string::npos) << line.text;
    }
}

// A size a hash list gives that is no file size (beyond 64 bits, negative,
// not a whole number) is said to be unreadable, never compared as 0.
TEST_F(FolderTest, AHashListSizeThatIsNoFileSizeIsSaidToBeUnreadable) {
    put("a.bin", "abc");
    const std::string h = digest("a.bin");
    const struct {
        const char* size;  // nullptr: none given
        std::vector<std::string> problems;
    } cases[] = {
        {"3", {}},
        {"4", {"size changed: a.bin (3, was 4)"}},
        {"99999999999999999999", {"size unreadable in the hash list: a.bin"}},
        {"-3", {"size unreadable in the hash list: a.bin"}},
        {"3.0", {"size unreadable in the hash list: a.bin"}},
        {"", {"size unreadable in the hash list: a.bin"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // In a classic list and in an ASC MHL generation.
        put("list.mhl", std::string("<hashlist><hash><file>a.bin</file><size>") + c.size + "</size><xxhash64be>" + h +
                            "</xxhash64be></hash></hashlist>");
        EXPECT_EQ(check().problems, c.problems);
        fs::remove(dir_ + "/list.mhl");
        const std::string manifest = std::string("<hashlist><hashes><hash><path size=\"") + c.size +
                                     "\">a.bin</path><xxh64>" + h + "</xxh64></hash></hashes></hashlist>";
        put("ascmhl/0001_A001.mhl", manifest);
        put("ascmhl/ascmhl_chain.xml", "<ascmhldirectory><hashlist sequencenr=\"1\"><path>0001_A001.mhl</path><c4>" +
                                           c4_id(manifest) + "</c4></hashlist></ascmhldirectory>");
        EXPECT_EQ(check(false).problems, c.problems);
        fs::remove_all(dir_ + "/ascmhl");
    }
}

TEST_F(FolderTest, LogShowsTheFirstHundredOfManyProblems) {
    std::vector<RecordFile> files;
    for (int i = 0; i < 150; ++i) files.push_back({"f" + std::to_string(1000 + i), "0123456789abcdef", 1});
    put("A001_varezed.json", record_text(files));
    VerifyResult r = check();
    ASSERT_EQ(r.problems.size(), 150u);
    EXPECT_EQ(r.problems[149], "missing: f1149");
    ASSERT_EQ(ui_->lines.size(), 1u + 1u + 100u + 1u);
    EXPECT_EQ(ui_->lines[1], (LogLine{LogStyle::bad, "FAIL: 150 problem(s)"}));
    EXPECT_EQ(ui_->lines[2], (LogLine{LogStyle::plain, "  missing: f1000"}));
    EXPECT_EQ(ui_->lines[101], (LogLine{LogStyle::plain, "  missing: f1099"}));
    EXPECT_EQ(ui_->lines[102], (LogLine{LogStyle::plain, "  ... and 50 more"}));
}

TEST_F(FolderTest, HugeListedSizesDoNotOverflowTheTotal) {
    // Sizes come from the list: their sum stays at the largest value.
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    put("A001_varezed.json",
        record_text({{"a.bin", "0123456789abcdef", max}, {"b.bin", "0123456789abcdef", max}, {"c.bin", "00", 1}}));
    VerifyResult r = check();
    EXPECT_EQ(r.bytes, max);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"missing: a.bin", "missing: b.bin", "missing: c.bin"}));
}

TEST_F(FolderTest, RecordOfOtherAlgorithmsAndSizes) {
    put("a.bin", "alpha");
    put("b.bin", "beta");
    put("c.bin", "gamma");
    // md5 record; "b.bin" carries only an xxh64 member, which is then read as
    // an md5 digest; sizes that are not 64-bit integers are unknown.
    nlohmann::json doc = {{"hash", "md5"},
                          {"files",
                           {{{"path", "a.bin"}, {"md5", digest("a.bin", "md5")}, {"size", 5}},
                            {{"path", "b.bin"}, {"xxh64", digest("b.bin", "md5")}, {"size", 4.0}},
                            {{"path", "c.bin"}, {"md5", digest("c.bin", "md5")}, {"size", 18446744073709551615ull}}}}};
    put("A001_varezed.json", doc.dump());
    VerifyResult r = check();
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);
    EXPECT_EQ(r.bytes, 5);

    // An unknown algorithm name means xxh64.
    doc = {{"hash", "XXH64"}, {"files", {{{"path", "a.bin"}, {"xxh64", digest("a.bin")}}}}};
    put("A001_varezed.json", doc.dump());
    fs::remove(dir_ + "/b.bin");
    fs::remove(dir_ + "/c.bin");
    r = check();
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);
}

// Records written by hand: a repeated member counts by its last value, as in
// a parsed document, and values nested inside an element are not its members.
TEST_F(FolderTest, RecordsOfUnusualShapes) {
    put("a.bin", "alpha");
    const std::string h = digest("a.bin");
    struct Case {
        const char* what;
        std::string record;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        {"repeated path", "{\"files\":[{\"path\":\"gone.bin\",\"path\":\"a.bin\",\"xxh64\":\"" + h + "\"}]}", {}},
        {"repeated files",
         "{\"files\":[{\"path\":\"gone.bin\",\"xxh64\":\"00\"}],\"files\":[{\"path\":\"a.bin\",\"xxh64\":\"" + h +
             "\"}]}",
         {}},
        {"nested members",
         "{\"files\":[{\"path\":\"a.bin\",\"x\":{\"path\":\"gone.bin\",\"size\":9,\"xxh64\":\"00\"},\"xxh64\":\"" +
             h + "\",\"y\":[[{\"path\":\"gone.bin\"}]]}]}",
         {}},
        {"hash as an object", "{\"hash\":{\"md5\":1},\"files\":[{\"path\":\"a.bin\",\"xxh64\":\"" + h + "\"}]}", {}},
        {"size repeated as a fraction", "{\"files\":[{\"path\":\"a.bin\",\"size\":4,\"size\":4.5,\"xxh64\":\"" + h + "\"}]}",
         {}},
        {"size as given", "{\"files\":[{\"path\":\"a.bin\",\"size\":4,\"xxh64\":\"" + h + "\"}]}",
         {"size changed: a.bin (5, was 4)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put("A001_varezed.json", c.record);
        VerifyResult r = check();
        EXPECT_EQ(r.problems, c.problems);
        EXPECT_EQ(r.files, 1u);
    }
    // A digest that is not a text names no file.
    put("A001_varezed.json", "{\"files\":[{\"path\":\"a.bin\",\"xxh64\":{\"v\":\"" + h + "\"}}]}");
    EXPECT_EQ(check_error(), "the record in " + dir_ + " lists no files");
}

TEST_F(FolderTest, EditedManifestIsTheOnlyFailureAndNoFileIsRead) {
    put("f.bin", "one");
    const std::string name = seal();
    std::string m = manifest_text(name);
    m.replace(m.find("sealed by"), 6, "SEALED");
    write_file(dir_ + "/ascmhl/" + name, m);

    VerifyResult r = check();
    const std::string text = "the ASC MHL manifest " + name +
                             " was changed after it was written (its c4 no longer matches the chain). "
                             "Don't trust this folder's history.";
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.problems, std::vector<std::string>{text});
    EXPECT_EQ(r.source, "");
    EXPECT_EQ(r.files, 0u);
    EXPECT_EQ(r.bytes, 0);
    EXPECT_EQ(ui_->lines, (std::vector<LogLine>{{LogStyle::bad, "FAIL: " + text}}));
    EXPECT_TRUE(ui_->updates.empty());
    EXPECT_EQ(manifests(dir_).size(), 1u);
}

TEST_F(FolderTest, DeletedFileIsRecordedAsFailedInTheNextGeneration) {
    put("D/f.bin", "one");
    put("r.bin", "two");
    seal();
    fs::remove(dir_ + "/r.bin");
    VerifyResult r = check();
    EXPECT_EQ(r.problems, std::vector<std::string>{"missing: r.bin"});
    auto all = manifests(dir_);
    ASSERT_EQ(all.size(), 2u);
    const std::string g2 = manifest_text(all[1]);
    EXPECT_NE(g2.find("<comment>vexa-qor verify found 1 problem(s)</comment>"), std::string::npos);
    EXPECT_NE(g2.find("<path size=\"3\" lastmodificationdate=\"1970-01-01T"), std::string::npos);
    EXPECT_NE(g2.find("action=\"failed\""), std::string::npos);
    EXPECT_NE(g2.find(">c3d9ab4fecf4448b</xxh64>"), std::string::npos);  // the expected hash
    expect_valid_history();

    // The failed generation keeps the file expected: the next check still misses it.
    r = check();
    EXPECT_EQ(r.problems, std::vector<std::string>{"missing: r.bin"});
}

TEST_F(FolderTest, ChangedFileStaysChangedAfterItsFailedGeneration) {
    put("f.bin", "one");
    seal();
    put("f.bin", "ONE");
    // The failed generation records the new hash; it must never become the
    // expected one, or the next check would pass the changed file.
    for (int round = 0; round < 2; ++round) {
        VerifyResult r = check();
        EXPECT_EQ(r.problems, std::vector<std::string>{"hash changed: f.bin"}) << round;
    }
    EXPECT_EQ(manifests(dir_).size(), 3u);
}

TEST_F(FolderTest, HistoriesBelowTheFolderAreCheckedWithTheirPrefixesAndNotWritten) {
    const std::string day = tmp_ / "day";
    for (const char* roll : {"A001", "A002"}) {
        dir_ = day + "/" + roll;
        put("c.bin", roll);
        seal();
    }
    dir_ = day;
    put("A002/extra.bin", "x");
    VerifyResult r = check();
    EXPECT_EQ(r.source, "2 ASC MHL histories");
    EXPECT_EQ(r.files, 2u);
    EXPECT_EQ(r.problems, std::vector<std::string>{"not in the record: A002/extra.bin"});
    EXPECT_EQ(manifests(day + "/A001").size(), 1u);
    EXPECT_EQ(manifests(day + "/A002").size(), 1u);

    // One history below the chosen folder is checked but not written either.
    fs::remove_all(day + "/A002");
    r = check();
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.source.starts_with("its ASC MHL history (newest 0001_A001_")) << r.source;
    EXPECT_EQ(manifests(day + "/A001").size(), 1u);
}

TEST_F(FolderTest, GenerationOnlyWhereTheFolderKeepsAHistoryAndTheCallAsksForIt) {
    put("f.bin", "one");
    put("A001_varezed.json", record_text({{"f.bin", digest("f.bin"), 3}}));
    // No ascmhl entry: nothing is written.
    EXPECT_FALSE(check().failed);
    EXPECT_FALSE(fs::exists(dir_ + "/ascmhl"));
    // An ascmhl folder without a chain: a passing check starts its history,
    // unless the caller says not to write.
    fs::create_directory(dir_ + "/ascmhl");
    EXPECT_FALSE(check(false).failed);
    EXPECT_TRUE(manifests(dir_).empty());
    EXPECT_FALSE(check().failed);
    auto all = manifests(dir_);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_NE(manifest_text(all[0]).find("action=\"verified\""), std::string::npos);
    expect_valid_history();
    // From now on the history is the source.
    EXPECT_TRUE(check().source.starts_with("its ASC MHL history"));
}

// A generation that cannot be written says so on a line of its own; the
// files' verdict stands.
TEST_F(FolderTest, GenerationThatCannotBeWrittenLeavesTheVerdict) {
    using namespace std::chrono_literals;
    put("f.bin", "one");
    seal();
    const std::string chain = dir_ + "/ascmhl/ascmhl_chain.xml";
    // The check loads the history, then, as its generation is about to be
    // written, finds the chain replaced by a folder: the chain cannot be
    // read for its update, and nothing is written.
    const auto check_with_chain_in_the_way = [&] {
        const std::string gate = tmp_ / "gate";
        ScopedEnv hold("VEXA_QOR_TEST_HOLD_WRITE", gate);
        write_file(gate, dir_);
        std::thread swap([&] {
            if (!wait_until([&] { return fs::exists(gate + ".held"); }, 120s)) return;
            fs::rename(chain, tmp_ / "chain.xml");
            write_file(chain + "/keep", "x");
            fs::remove(gate);
        });
        VerifyResult r = check();
        swap.join();
        fs::remove(gate + ".held");
        fs::remove_all(chain);
        fs::rename(tmp_ / "chain.xml", chain);
        return r;
    };
    const std::string before = read_file(chain);
    VerifyResult r = check_with_chain_in_the_way();
    EXPECT_FALSE(r.failed);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_TRUE(r.unwritten.starts_with("could not write the verify generation: ")) << r.unwritten;
    EXPECT_NE(r.unwritten.find(chain), std::string::npos) << r.unwritten;
    EXPECT_EQ(ui_->lines.back(), (LogLine{LogStyle::bad, r.unwritten}));
    EXPECT_EQ(ui_->lines[ui_->lines.size() - 2], (LogLine{LogStyle::good, "PASS: every file matches."}));
    EXPECT_EQ(read_file(chain), before);
    EXPECT_EQ(manifests(dir_).size(), 1u);
    // A failed check stays failed, with the same line after its problems.
    put("f.bin", "two");
    r = check_with_chain_in_the_way();
    EXPECT_EQ(r.problems, std::vector<std::string>{"hash changed: f.bin"});
    EXPECT_FALSE(r.unwritten.empty());
    EXPECT_EQ(ui_->lines.back(), (LogLine{LogStyle::bad, r.unwritten}));
}

// ---- Hostile lists and special files ------------------------------------------------

TEST_F(FolderTest, HostileEntryPathsAreNeverOpened) {
    // A file just outside the folder whose hash the lists name correctly: had
    // any path been opened, it would have passed instead of being missing.
    write_file(tmp_ / "outside.bin", "secret");
    const std::string h = reference_digest("xxh64", tmp_ / "outside.bin");
    const std::string hostname_hash = reference_digest("xxh64", "/etc/hostname");
    put("sub/x.bin", "secret");
    // Each path, and how a problem line shows it.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"../outside.bin", "../outside.bin"},
        {"/etc/hostname", "/etc/hostname"},
        {"sub//x.bin", "sub//x.bin"},
        {"./sub/x.bin", "./sub/x.bin"},
        {"sub/../sub/x.bin", "sub/../sub/x.bin"},
        {"", ""},
        {std::string("sub/x.bin\0.z", 11), "sub/x.bin\\x00."},
        {"sub/x\x01.bin", "sub/x\\x01.bin"}};

    std::vector<RecordFile> files;
    std::vector<std::string> missing;
    for (const auto& [p, shown] : hostile) {
        files.push_back({p, p == "/etc/hostname" ? hostname_hash : h, 6});
        missing.push_back("unsafe path in the hash list: " + shown);
    }
    files.push_back({"sub/x.bin", h, 6});
    put("A001_varezed.json", record_text(files));
    VerifyResult r = check();
    EXPECT_EQ(r.problems, missing);

    // The same through a classic list, whose backslashes become slashes.
    fs::remove(dir_ + "/A001_varezed.json");
    put("list.mhl", "<hashlist><hash><file>..\\outside.bin</file><xxhash64be>" + h +
                        "</xxhash64be></hash><hash><file>/etc/hostname</file><xxhash64be>" + hostname_hash +
                        "</xxhash64be></hash><hash><file>sub/x.bin</file><xxhash64be>" + h +
                        "</xxhash64be></hash></hashlist>");
    r = check();
    EXPECT_EQ(r.problems, (std::vector<std::string>{"unsafe path in the hash list: ../outside.bin",
                                                    "unsafe path in the hash list: /etc/hostname"}));

    // And through an ASC MHL history; its verify generation stays valid.
    fs::remove(dir_ + "/list.mhl");
    std::vector<MhlFile> listed = {{"../outside.bin", h, "original", 6, 0},
                                   {"/etc/hostname", hostname_hash, "original", 6, 0},
                                   {"sub/x.bin", h, "original", 6, 0}};
    ASSERT_TRUE(write_mhl_generation(dir_, HashAlgo::xxh64, listed, {"sub"}, "in-place", "x", "").has_value());
    r = check();
    EXPECT_EQ(r.problems, (std::vector<std::string>{"unsafe path in the hash list: /etc/hostname",
                                                    "unsafe path in the hash list: ../outside.bin"}));
    auto written = manifests(dir_);
    ASSERT_EQ(written.size(), 2u);
    expect_valid_history();
    // The generation the check wrote never repeats such a path.
    const std::string newest = manifest_text(written[1]);
    EXPECT_EQ(newest.find("outside.bin"), std::string::npos) << newest;
    EXPECT_EQ(newest.find("/etc/hostname"), std::string::npos) << newest;
    EXPECT_NE(newest.find("sub/x.bin"), std::string::npos) << newest;
}

// ---- Hash lists and records as outside input -------------------------------------

// A sparse file of 1 GiB that takes a few KiB on the drive, as each kind of
// hash list or record: refused unread, by name.
TEST_F(FolderTest, HashListsAndRecordsAboveTheLimitAreRefusedUnread) {
    const std::string too_large = "it holds 1.1 GB, more than the 268.4 MB any hash list or record of a card may hold";
    auto sparse = [&](const std::string& rel, long long size = 1ll << 30) {
        write_file(dir_ + "/" + rel, "");
        ASSERT_EQ(::truncate((dir_ + "/" + rel).c_str(), size), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string refusal;  // the error, or the only problem of a failed result
        bool as_problem;
    };
    const std::vector<Case> cases = {
        {"record", [&] { sparse("A001_varezed.json"); }, "cannot read A001_varezed.json: " + too_large, false},
        {"classic list", [&] { sparse("list.mhl"); }, "cannot read list.mhl: " + too_large, false},
        // One byte over: both sizes round to one text, so the bytes are given.
        {"record one byte over", [&] { sparse("A001_varezed.json", 268435457); },
         "cannot read A001_varezed.json: it holds 268435457 bytes, more than the 268435456 bytes any hash list or "
         "record of a card may hold",
         false},
        {"generation",
         [&] {
             put("ascmhl/ascmhl_chain.xml", "<ascmhldirectory><hashlist sequencenr=\"1\"><path>0001_A001.mhl</path>"
                                            "<c4>c4x</c4></hashlist></ascmhldirectory>");
             sparse("ascmhl/0001_A001.mhl");
         },
         "cannot read the ASC MHL manifest 0001_A001.mhl: " + too_large, true},
        {"chain", [&] { sparse("ascmhl/ascmhl_chain.xml"); },
         "cannot read " + dir_ + "/ascmhl/ascmhl_chain.xml: it holds 1.1 GB, more than the 16.8 MB any hash list or "
                                 "record of a card may hold",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        put("a.bin", "a");
        c.make();
        ui_ = std::make_shared<FolderUi>();
        auto r = verify_folder(dir_, true, ui_);
        if (c.as_problem) {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->problems, std::vector<std::string>{c.refusal});
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.refusal);
        }
    }
    // A seal never replaces a chain it cannot read.
    ui_ = std::make_shared<FolderUi>();
    auto sealed = seal_folder(dir_, HashAlgo::xxh64, ui_);
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error(), "cannot read the ASC MHL chain " + dir_ + "/ascmhl/ascmhl_chain.xml: it holds 1.1 GB, "
                              "more than the 16.8 MB any hash list or record of a card may hold");
}

// A chain naming one generation again and again costs one reading of it, and
// the generations a history names are bounded in all: past the bound the
// history is refused by name before any of it is read.
TEST_F(FolderTest, AHistoryIsReadOnceAndBoundedInAll) {
    VQ_REQUIRE_MOUNTS();
    auto drive = Mount::tmpfs(tmp_ / "drive", 64u << 20);
    dir_ = drive.dir() + "/A001";
    put("a.bin", "a");
    const std::string h = digest("a.bin");
    // A generation of 1 MiB listing a.bin, padded with empty tags.
    std::string manifest = "<hashlist><hashes><hash><path size=\"1\">a.bin</path><xxh64>" + h + "</xxh64></hash>";
    const std::string end = "</hashes></hashlist>";
    manifest.append((1u << 20) - manifest.size() - end.size(), ' ');
    manifest += end;
    const std::string c4 = c4_id(manifest);
    auto chain = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string t = "<ascmhldirectory>";
        std::uint32_t n = 0;
        for (const auto& [path, id] : entries)
            t += "<hashlist sequencenr=\"" + std::to_string(++n) + "\"><path>" + path + "</path><c4>" + id +
                 "</c4></hashlist>";
        return t + "</ascmhldirectory>";
    };
    const std::string history = dir_ + "/ascmhl";
    struct Case {
        const char* what;
        std::function<void()> make;
        std::vector<std::string> problems;
    };
    const std::vector<Case> cases = {
        // Named 4200 times, 4.4 GB if each naming were read: more than the bound.
        {"one generation named again and again",
         [&] {
             put("ascmhl/0001_A001.mhl", manifest);
             put("ascmhl/ascmhl_chain.xml", chain(std::vector(4200, std::pair{std::string("0001_A001.mhl"), c4})));
         },
         {}},
        {"named again with another c4",
         [&] {
             put("ascmhl/0001_A001.mhl", manifest);
             put("ascmhl/ascmhl_chain.xml", chain({{"0001_A001.mhl", c4}, {"0001_A001.mhl", c4 + "x"}}));
         },
         {"the ASC MHL manifest 0001_A001.mhl was changed after it was written (its c4 no longer matches the "
          "chain). Don't trust this folder's history."}},
        // Seventeen sparse generations, each at the size limit: never read.
        {"distinct generations past the bound",
         [&] {
             std::vector<std::pair<std::string, std::string>> entries;
             for (int i = 1; i <= 17; ++i) {
                 const std::string name = "00" + std::to_string(10 + i) + "_A001.mhl";
                 put("ascmhl/" + name, "");
                 ASSERT_EQ(::truncate((history + "/" + name).c_str(), max_hash_list_bytes), 0);
                 entries.emplace_back(name, c4);
             }
             put("ascmhl/ascmhl_chain.xml", chain(entries));
         },
         {"cannot read the ASC MHL history in " + history +
          ": its generations hold 4.6 GB, more than the 4.3 GB a check reads in all"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(history);
        c.make();
        VerifyResult r = check(false);
        EXPECT_EQ(r.problems, c.problems);
        if (c.problems.empty()) {
            EXPECT_EQ(r.files, 1u);
        }
    }
}

// The peak memory, in bytes, that `body` adds to this process.
std::int64_t peak_growth(const std::function<void()>& body) {
    auto status = [](const char* field) -> std::int64_t {
        const std::string text = read_file("/proc/self/status");
        const auto at = text.find(field);
        return at == std::string::npos ? -1 : std::stoll(text.substr(at + std::strlen(field))) * 1024;
    };
    write_file("/proc/self/clear_refs", "5");  // the peak starts again from now
    const std::int64_t before = status("VmRSS:");
    body();
    return status("VmHWM:") - before;
}

// Hash lists and records padded with 20 MB of empty tags or empty members
// around one real entry: reading them takes a small multiple of their size.
TEST_F(FolderTest, ReadingAHashListTakesASmallMultipleOfItsSize) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "a sanitizer's own memory hides what the reader takes";
#endif
    const std::size_t pad = 5'000'000;
    put("a.bin", "a");
    const std::string h = digest("a.bin");
    auto repeat = [](std::string_view unit, std::size_t n) {
        std::string out;
        out.reserve(unit.size() * n);
        for (std::size_t i = 0; i < n; ++i) out += unit;
        return out;
    };
    struct Case {
        const char* what;
        std::string file;
        std::string bytes;
    };
    const std::string manifest = "<hashlist><hashes><hash><path size=\"1\">a.bin</path><xxh64>" + h +
                                 "</xxh64></hash>" + repeat("<a/>", pad) + repeat("<hash/>", pad / 2) +
                                 "</hashes></hashlist>";
    const std::vector<Case> cases = {
        {"generation", "ascmhl/0001_A001.mhl", manifest},
        {"classic list", "list.mhl",
         "<hashlist><hash><file>a.bin</file><xxhash64be>" + h + "</xxhash64be></hash>" + repeat("<hash/>", pad / 2) +
             repeat("<a/>", pad) + "</hashlist>"},
        {"record", "A001_varezed.json",
         "{\"hash\":\"xxh64\",\"files\":[{\"path\":\"a.bin\",\"size\":1,\"xxh64\":\"" + h + "\"}" +
             repeat(",{}", pad) + repeat(",[]", pad / 2) + "],\"x\":[" + repeat("{},", pad / 2) + "{}]}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        put("a.bin", "a");
        put(c.file, c.bytes);
        if (c.file.starts_with("ascmhl/"))
            put("ascmhl/ascmhl_chain.xml", "<ascmhldirectory><hashlist sequencenr=\"1\"><path>0001_A001.mhl</path><c4>" +
                                               c4_id(c.bytes) + "</c4></hashlist></ascmhldirectory>");
        VerifyResult r;
        const std::int64_t grew = peak_growth([&] { r = check(false); });
        EXPECT_TRUE(r.problems.empty()) << ::testing::PrintToString(r.problems);
        EXPECT_EQ(r.files, 1u);
        EXPECT_LT(grew, static_cast<std::int64_t>(3 * c.bytes.size() + (64u << 20)))
            << c.bytes.size() << " bytes read with " << grew << " bytes";
    }
}

TEST_F(FolderTest, FifosNeverHangACheck) {
    put("a.bin", "a");
    ASSERT_EQ(::mkfifo((dir_ + "/listed.pipe").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir_ + "/unlisted.pipe").c_str(), 0644), 0);
    put("A001_varezed.json", record_text({{"a.bin", digest("a.bin"), 1}, {"listed.pipe", "ef46db3751d8e999", 0}}));
    VerifyResult r = check();
    EXPECT_EQ(r.problems, (std::vector<std::string>{"read error: listed.pipe: not a regular file",
                                                    "not in the record: unlisted.pipe"}));
}

// ---- Real volumes ----------------------------------------------------------------

TEST_F(FolderTest, SealAndCheckOnRealVolumes) {
    VQ_REQUIRE_MOUNTS();
    auto ram = Mount::tmpfs(tmp_ / "ram", 16u << 20);
    auto card = Mount::exfat(tmp_ / "card", "CARD");
    for (const Mount* m : {&ram, &card}) {
        SCOPED_TRACE(m->dir());
        dir_ = m->dir() + "/A001";
        put("CLIP/C0001.MXF", random_bytes((8u << 20) + 4097, 7));  // more than one block
        put("CLIP/C0002.MXF", "");
        seal(HashAlgo::xxh128);
        auto all = manifests(dir_);
        ASSERT_EQ(all.size(), 1u);
        EXPECT_NE(manifest_text(all[0]).find(">" + digest("CLIP/C0001.MXF", "xxh128") + "</xxh128>"),
                  std::string::npos);
        EXPECT_FALSE(check().failed) << ::testing::PrintToString(ui_->texts());
        // One changed byte in the middle of the file.
        std::string bytes = read_file(dir_ + "/CLIP/C0001.MXF");
        bytes[bytes.size() / 2] ^= 1;
        write_file(dir_ + "/CLIP/C0001.MXF", bytes);
        EXPECT_EQ(check().problems, std::vector<std::string>{"hash changed: CLIP/C0001.MXF"});
        expect_valid_history();
    }
}

// A checked folder on a drive whose listed entries were turned into links
// to a folder standing for /etc, and a volume mounted over a listed folder:
// nothing there is read, each is a problem line, and the generation the
// check writes holds nothing of them.
TEST_F(FolderTest, ListedPathsThroughLinksOrMountsAreNeverRead) {
    VQ_REQUIRE_MOUNTS();
    auto drive = Mount::ext4(tmp_ / "drive", "BACKUP", "");
    const std::string etc = tmp_ / "etc";
    write_file(etc + "/shadow", "root:$6$secret:19000:0:99999:7:::\n");
    const std::string secret = reference_digest("xxh64", etc + "/shadow");
    auto other = Mount::ext4(tmp_ / "other", "OTHER", "");
    write_file(other.dir() + "/m.bin", "another volume's secret");
    const std::string other_secret = reference_digest("xxh64", other.dir() + "/m.bin");

    dir_ = drive.dir() + "/A001";
    put("CONF/shadow", "sealed");
    put("clip.mov", "clip");
    put("MNT/m.bin", "sealed too");
    put("good.mov", "good");
    seal();
    // Afterwards: a listed folder and a listed file become links out of the
    // folder, and another volume is mounted over a listed folder.
    fs::remove_all(dir_ + "/CONF");
    fs::create_directory_symlink(etc, dir_ + "/CONF");
    fs::remove(dir_ + "/clip.mov");
    fs::create_symlink(etc + "/shadow", dir_ + "/clip.mov");
    ASSERT_EQ(run_command({"mount", "--bind", other.dir(), dir_ + "/MNT"}).exit_code, 0);

    VerifyResult r = check();
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"not read, it is a link or lies behind one: CONF/shadow",
                                                    "not read, it lies on another volume: MNT/m.bin",
                                                    "not read, it is a link or lies behind one: clip.mov"}));
    auto all = manifests(dir_);
    ASSERT_EQ(all.size(), 2u);
    const std::string written = manifest_text(all[1]);
    EXPECT_EQ(written.find(secret), std::string::npos) << written;
    EXPECT_EQ(written.find(other_secret), std::string::npos) << written;
    EXPECT_EQ(count_of(written, "action=\"failed\""), 3u);
    expect_valid_history();
    // A seal takes in nothing of another volume either.
    ui_ = std::make_shared<FolderUi>();
    auto sealed_over_mount = seal_folder(dir_, HashAlgo::xxh64, ui_);
    ASSERT_FALSE(sealed_over_mount.has_value());
    EXPECT_EQ(sealed_over_mount.error(), "cannot read MNT/m.bin: it lies on another volume");
    EXPECT_EQ(manifests(dir_).size(), 2u);
    ASSERT_EQ(run_command({"umount", dir_ + "/MNT"}).exit_code, 0);

    // The same through a record, and a seal never takes a linked file in.
    fs::remove_all(dir_ + "/ascmhl");
    put("A001_varezed.json", record_text({{"CONF/shadow", secret, 35}, {"clip.mov", secret, 35},
                                          {"good.mov", digest("good.mov"), 4}}));
    r = check();
    EXPECT_EQ(r.problems, (std::vector<std::string>{"not read, it is a link or lies behind one: CONF/shadow",
                                                    "not read, it is a link or lies behind one: clip.mov",
                                                    "not in the record: MNT/m.bin"}));
    fs::remove(dir_ + "/A001_varezed.json");
    const std::string sealed = seal();
    const std::string text = manifest_text(sealed);
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find("CONF/shadow"), std::string::npos);
    EXPECT_EQ(text.find("clip.mov"), std::string::npos);
}

// An intact copy on a drive that is read-only now passes: the generation that
// could not be written is told on a line of its own.
TEST_F(FolderTest, IntactCopyOnAReadOnlyDrivePasses) {
    VQ_REQUIRE_MOUNTS();
    auto drive = Mount::ext4(tmp_ / "drive", "BACKUP", "");
    dir_ = drive.dir() + "/A001";
    put("CLIP/C0001.MXF", random_bytes(100000, 5));
    seal();
    drive.make_read_only();
    VerifyResult r = check();
    EXPECT_FALSE(r.failed) << ::testing::PrintToString(r.problems);
    EXPECT_TRUE(r.problems.empty());
    EXPECT_NE(r.unwritten.find("Read-only file system"), std::string::npos) << r.unwritten;
    EXPECT_EQ(ui_->lines.back(), (LogLine{LogStyle::bad, r.unwritten}));
    EXPECT_EQ(manifests(dir_).size(), 1u);
}

// A local process swapping the checked or sealed folder, or its history
// folder, for a link to a volume standing for the computer's disk just as the
// hash list is written: nothing lands there. The generation goes into the
// folder opened at the start, or a history folder that became a link is
// refused by name.
TEST_F(FolderTest, AFolderSwappedForALinkAsTheHashListIsWrittenWritesNothingOffTheDrive) {
    VQ_REQUIRE_MOUNTS();
    using namespace std::chrono_literals;
    auto drive = Mount::tmpfs(tmp_ / "drive", 16u << 20);
    ScopedEnv patient("VEXA_QOR_STALL_SECS", "600");  // the call waits for the swap inside a bounded step
    const std::string gate = tmp_ / "gate";
    ScopedEnv hold("VEXA_QOR_TEST_HOLD_WRITE", gate);
    struct Case {
        const char* name;
        bool seal;
        bool history;  // the history folder is swapped, else the folder itself
    };
    const Case cases[] = {
        {"check, folder", false, false},
        {"check, history folder", false, true},
        {"seal, folder", true, false},
        {"seal, history folder", true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_ = drive.dir() + "/A00" + std::to_string(++n);
        put("CLIP/C0001.MXF", random_bytes(100000, 5));
        if (!c.seal) seal();
        Mount outside = Mount::tmpfs(tmp_ / ("outside" + std::to_string(n)), 1u << 20);
        write_file(gate, dir_);

        ui_ = std::make_shared<FolderUi>();
        std::expected<std::string, std::string> sealed = std::unexpected("not run");
        std::expected<VerifyResult, std::string> checked = std::unexpected("not run");
        std::thread run([&] {
            if (c.seal)
                sealed = seal_folder(dir_, HashAlgo::xxh64, ui_);
            else
                checked = verify_folder(dir_, true, ui_);
        });
        const bool held = wait_until([&] { return fs::exists(gate + ".held"); }, 120s);
        const std::string at = c.history ? dir_ + "/ascmhl" : dir_;
        if (held) {
            if (fs::exists(at)) fs::rename(at, at + ".moved");
            fs::create_directory_symlink(outside.dir(), at);
        }
        fs::remove(gate);
        fs::remove(gate + ".held");
        run.join();
        ASSERT_TRUE(held) << "the call never reached its hash list";
        EXPECT_TRUE(fs::is_empty(outside.dir()));

        const std::string refusal = history_link_refusal(dir_);
        if (c.seal) {
            if (c.history) {
                EXPECT_EQ(sealed, std::unexpected(refusal));
                continue;
            }
            EXPECT_TRUE(sealed) << sealed.error();
        } else {
            ASSERT_TRUE(checked) << checked.error();
            EXPECT_TRUE(checked->problems.empty()) << ::testing::PrintToString(checked->problems);
            EXPECT_EQ(checked->unwritten, c.history ? "could not write the verify generation: " + refusal : "");
            if (c.history) continue;
        }
        // The folder the call opened, now beside the link, holds the new generation.
        dir_ += ".moved";
        EXPECT_EQ(manifests(dir_).size(), c.seal ? 1u : 2u);
        expect_valid_history();
    }
}

// A folder on a drive that stops answering (its exFAT daemon stopped) ends a
// check or a seal within a few stall limits: frozen from the start, with a
// sentence; frozen while its files are read, naming the file.
TEST_F(FolderTest, AFrozenFolderEndsACheckAndASealWithItsSentence) {
    VQ_REQUIRE_MOUNTS();
    ScopedEnv stall("VEXA_QOR_STALL_SECS", "1");
    auto drive = Mount::exfat(tmp_ / "drive", "BACKUP");
    dir_ = drive.dir() + "/A001";
    put("CLIP/C0001.MXF", random_bytes((8u << 20) + 4097, 3));
    put("CLIP/C0002.MXF", random_bytes(1000, 4));
    seal();
    const pid_t daemon = fuse_daemon(drive.dir());
    ASSERT_GT(daemon, 0);
    const std::string silent = " stopped answering. Disconnected or failing?";

    struct Case {
        const char* what;
        bool seal;
        const char* freeze_on;  // the log line that freezes the drive; none: frozen from the start
    };
    const Case cases[] = {
        {"check of a frozen folder", false, nullptr},
        {"seal of a frozen folder", true, nullptr},
        {"check frozen while reading", false, "Verifying "},
        {"seal frozen while reading", true, "Sealing "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::optional<Freeze> frozen;
        if (!c.freeze_on) frozen.emplace(daemon);
        ui_ = std::make_shared<FolderUi>();
        ui_->on_log = [&](const std::string& line) {
            if (c.freeze_on && line.starts_with(c.freeze_on) && !frozen) frozen.emplace(daemon);
        };
        const auto began = std::chrono::steady_clock::now();
        std::string error;
        std::vector<std::string> problems;
        if (c.seal) {
            auto r = seal_folder(dir_, HashAlgo::xxh64, ui_);
            ASSERT_FALSE(r);
            error = r.error();
        } else if (auto r = verify_folder(dir_, true, ui_)) {
            problems = r->problems;
            EXPECT_TRUE(r->failed);
        } else {
            error = r.error();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
        ASSERT_TRUE(frozen);
        if (!c.freeze_on) {
            EXPECT_TRUE(error.ends_with(silent)) << error;
            EXPECT_NE(error.find(dir_), std::string::npos) << error;
        } else if (c.seal) {
            EXPECT_EQ(error, "cannot read CLIP/C0001.MXF: the drive" + silent);
        } else {
            EXPECT_EQ(problems, std::vector<std::string>{"read error: CLIP/C0001.MXF: the drive" + silent});
        }
        frozen.reset();
    }
    // Back again, the folder checks clean, and no generation was added meanwhile.
    EXPECT_EQ(manifests(dir_).size(), 1u);
    EXPECT_FALSE(check().failed) << ::testing::PrintToString(ui_->texts());
}


// A stop reaches the hashing of a file at its next block: a check or seal of
// sparse files of 1 TiB each (hours of hashing) ends soon after the cancel
// flag is set, with its stop text, and writes nothing.
TEST_F(FolderTest, AStopReachesTheHashingOfHugeFiles) {
    constexpr std::int64_t tib = std::int64_t(1) << 40;
    std::vector<RecordFile> listed;
    for (const char* name : {"CLIP/C0001.MXF", "CLIP/C0002.MXF", "CLIP/C0003.MXF", "CLIP/C0004.MXF"}) {
        put(name, "");
        fs::resize_file(dir_ + "/" + name, tib);
        listed.push_back({name, "0123456789abcdef", tib});
    }
    struct Case {
        const char* what;
        bool seal;
        std::string error;
    };
    const Case cases[] = {
        {"check", false, "stopped: the check was not finished"},
        {"seal", true, "Stopped. Nothing was sealed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.seal) fs::remove(dir_ + "/A001_varezed.json");
        else put("A001_varezed.json", record_text(listed));
        ui_ = std::make_shared<FolderUi>();
        auto ui = ui_;
        auto running = std::async(std::launch::async, [&c, ui, dir = dir_]() -> std::string {
            if (c.seal) {
                auto r = seal_folder(dir, HashAlgo::xxh64, ui);
                return r ? "sealed " + *r : r.error();
            }
            auto r = verify_folder(dir, true, ui);
            return r ? "checked" : r.error();
        });
        // Stopped once the hashing has visibly begun.
        ASSERT_TRUE(wait_until(
            [&] {
                std::lock_guard lock(ui->mu);
                return std::any_of(ui->updates.begin(), ui->updates.end(),
                                   [](const ProgressUpdate& u) { return u.done > 0; });
            },
            std::chrono::seconds(120)));
        cancel_flag.store(true);
        // Generous: hashing these files whole would take far longer.
        const bool ended = running.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        cancel_flag.store(false);
        ASSERT_TRUE(ended);
        EXPECT_EQ(running.get(), c.error);
        EXPECT_TRUE(manifests(dir_).empty());
    }
}

}  // namespace
