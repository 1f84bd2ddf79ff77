#include "records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "ledger.h"
#include "testkit.h"

namespace vq {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

class RecordsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    test::ScopedEnv home{"HOME", dir / "home"};
    test::ScopedEnv logs{"VEXA_QOR_LOGS", dir / "logs"};
    std::string path(std::string_view name) const { return dir / ("logs/" + std::string(name)); }

    static std::vector<std::string> lines_of(const RecordsFile& file) {
        std::vector<std::string> out;
        auto read = read_records_lines(file, [&](std::string_view line) { out.emplace_back(line); });
        EXPECT_TRUE(read) << read.error();
        return out;
    }
};

// A line past its bound is passed over alone; a file is read up to its bound
// and refused past it, unread, with a sentence naming it and what to do.
TEST_F(RecordsTest, ReadsUpToTheBoundsAndNoFurther) {
    fs::create_directories(dir / "logs");
    const std::string ledger = path("ledger.jsonl");
    const std::string too_long(kRecordLineBound + 1, 'x');
    const std::string at_bound(kRecordLineBound, 'y');
    test::write_file(ledger, "first\r\n" + too_long + "\n" + at_bound + "\nlast");
    EXPECT_EQ(lines_of(kLedgerFile), (std::vector<std::string>{"first", at_bound, "last"}));

    // Sparse files: holes read as zeros, one long damaged line.
    test::write_file(ledger, "{\"roll\":\"A001\"}\n");
    fs::resize_file(ledger, kLedgerFile.bound);
    EXPECT_EQ(lines_of(kLedgerFile), (std::vector<std::string>{"{\"roll\":\"A001\"}"}));
    fs::resize_file(ledger, kLedgerFile.bound + 1);
    auto refused = read_ledger();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ledger + " holds 128.0 MB, more than the 128.0 MB this records file may hold: it is "
                                        "damaged. Move it out of the records folder and keep it; a new one is then "
                                        "started.");
    fs::resize_file(ledger, std::uintmax_t{1} << 40);
    EXPECT_NE(read_ledger().error().find(" holds 1.1 TB, "), std::string::npos);

    const std::string settings = path("app-settings.json");
    test::write_file(settings, "{}");
    fs::resize_file(settings, kSettingsFile.bound + 1);
    auto text = read_records_text(kSettingsFile);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind(settings + " holds 1.0 MB, more than the 1.0 MB", 0), 0u) << text.error();
    fs::remove(settings);
    ASSERT_TRUE(read_records_text(kSettingsFile));
    EXPECT_FALSE(read_records_text(kSettingsFile)->has_value());  // missing: nothing, no error
}

// A records file is never read or written through a link, even one that
// leads nowhere; anything but a regular file is refused as it is.
TEST_F(RecordsTest, NeverThroughALink) {
    fs::create_directories(dir / "logs");
    const std::string ledger = path("ledger.jsonl");
    const std::string target = dir / "other.txt";
    const struct {
        const char* what;
        bool target_exists;
    } cases[] = {{"link to a file", true}, {"dangling link", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.target_exists) test::write_file(target, "someone else's file\n");
        fs::create_symlink(target, ledger);

        auto appended = append_ledger(json{{"roll", "A001"}});
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), "cannot write the ledger " + ledger + ": it is a link");
        auto read = read_ledger();
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), "cannot read " + ledger + ": it is a link. Move it out of the records folder and "
                                                          "keep it; a new one is then started.");
        if (c.target_exists) EXPECT_EQ(test::read_file(target), "someone else's file\n");
        else EXPECT_FALSE(fs::exists(target));
        fs::remove(ledger);
        fs::remove(target);
    }
    fs::create_symlink(target, path("checks.jsonl"));
    auto appended = append_records_file(kChecksFile.name, json{{"ok", true}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error(), "cannot write " + path("checks.jsonl") + ": it is a link");
    EXPECT_FALSE(fs::exists(target));

    ASSERT_EQ(::mkfifo(path("app-settings.json").c_str(), 0600), 0);
    auto fifo = read_records_text(kSettingsFile);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().rfind("cannot read " + path("app-settings.json") + ": not a regular file. ", 0), 0u);
}

// The records tell what was shot where: the folder is made 0700, the files
// 0600, and a file an earlier version left readable is closed on the next append.
TEST_F(RecordsTest, ClosedToOtherUsers) {
    const auto mode = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    ASSERT_TRUE(append_ledger(json{{"roll", "A001"}}));
    ASSERT_TRUE(append_records_file(kChecksFile.name, json{{"ok", true}}));
    EXPECT_EQ(mode(dir / "logs"), 0700u);
    EXPECT_EQ(mode(path("ledger.jsonl")), 0600u);
    EXPECT_EQ(mode(path("checks.jsonl")), 0600u);

    ASSERT_EQ(::chmod(path("ledger.jsonl").c_str(), 0644), 0);
    ASSERT_TRUE(append_ledger(json{{"roll", "A002"}}));
    EXPECT_EQ(mode(path("ledger.jsonl")), 0600u);
    EXPECT_EQ(read_ledger()->size(), 2u);

}

// A records folder that is already there: one of ours left open to others
// is closed before anything is written into it; a link in its place or a
// folder of another user's is refused with a sentence, and nothing is
// written into it or changed about it.
TEST_F(RecordsTest, AFolderAlreadyThereIsClosedOrRefused) {
    const auto mode = [](const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    const std::string folder = dir / "records";
    const std::string elsewhere = dir / "elsewhere";
    enum class Place { ours, link, dangling_link, others };
    const struct {
        const char* what;
        Place place;
        mode_t mode;
        const char* refusal;  // empty: accepted, then 0700
        bool trailing_slash = false;
    } cases[] = {
        {"ours, open to all", Place::ours, 0755, ""},
        {"ours, open to the group", Place::ours, 0750, ""},
        {"ours, closed", Place::ours, 0700, ""},
        {"ours, named with a trailing slash", Place::ours, 0777, "", true},
        {"a link to a folder", Place::link, 0755, "it is a link"},
        {"a link to a folder, named with a trailing slash", Place::link, 0755, "it is a link", true},
        {"a link leading nowhere", Place::dangling_link, 0755, "it is a link"},
        {"another user's", Place::others, 0755, "it belongs to another user"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::remove_all(elsewhere);
        const std::string real = c.place == Place::ours || c.place == Place::others ? folder : elsewhere;
        if (c.place != Place::dangling_link) {
            fs::create_directories(real);
            ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
        }
        if (c.place == Place::link || c.place == Place::dangling_link) fs::create_symlink(elsewhere, folder);
        if (c.place == Place::others && ::chown(real.c_str(), 65534, 65534) != 0) {
            ADD_FAILURE() << "cannot give the folder to another user (not root?)";
            continue;
        }
        test::ScopedEnv logs_here("VEXA_QOR_LOGS", folder + (c.trailing_slash ? "/" : ""));

        auto appended = append_ledger(json{{"roll", "A001"}});
        auto made = make_records_dir();
        if (*c.refusal == '\0') {
            ASSERT_TRUE(appended) << appended.error();
            EXPECT_TRUE(made);
            EXPECT_EQ(mode(folder), 0700u);
            EXPECT_EQ(mode(folder + "/ledger.jsonl"), 0600u);
            continue;
        }
        const std::string sentence = "cannot use the records folder " + folder + (c.trailing_slash ? "/" : "") +
                                     ": " + c.refusal + ". Put a folder of your own in its place.";
        ASSERT_FALSE(appended);
        EXPECT_EQ(appended.error(), sentence);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), sentence);
        if (c.place == Place::dangling_link) {
            EXPECT_FALSE(fs::exists(elsewhere));
        } else {
            EXPECT_EQ(mode(real), static_cast<unsigned>(c.mode));
            EXPECT_TRUE(fs::is_empty(real));
        }
    }
}

}  // namespace
}  // namespace vq

namespace vq {
namespace {

// A file that only grew from what was read is read on from the mark, and
// only then; any doubt reads it whole. The bound holds for the whole file.
TEST_F(RecordsTest, ReadsOnFromTheMarkOnlyWhileTheFileOnlyGrew) {
    fs::create_directories(dir / "logs");
    const std::string checks = path("checks.jsonl");
    const std::string head(kRecordsMarkBytes + 10, 'a');  // longer than the bytes a mark keeps
    struct stat st {};
    auto mark_after = [&](const std::string& text) {
        test::write_file(checks, text);
        EXPECT_EQ(::stat(checks.c_str(), &st), 0);
        const std::size_t kept = std::min(text.size(), kRecordsMarkBytes);
        return RecordsMark{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), text.size(),
                           text.substr(text.size() - kept)};
    };
    const struct {
        const char* what;
        std::string before;                                 // read up to the mark
        std::function<void(RecordsMark&)> then;             // what happened since
        bool whole;
        std::string text;                                   // what the read gives
    } cases[] = {
        {"grew", "one\n", [&](RecordsMark&) { test::write_file(checks, "one\ntwo\n"); }, false, "two\n"},
        {"grew, long", head + "\n", [&](RecordsMark&) { test::write_file(checks, head + "\nmore"); }, false, "more"},
        {"unchanged", "one\n", [](RecordsMark&) {}, false, ""},
        {"shorter", "one\ntwo\n", [&](RecordsMark&) { test::write_file(checks, "one\n"); }, true, "one\n"},
        {"changed before the mark", "one\n", [&](RecordsMark&) { test::write_file(checks, "ONE\ntwo\n"); }, true,
         "ONE\ntwo\n"},
        {"another file", "one\n",
         [&](RecordsMark&) {
             test::write_file(checks + ".new", "one\ntwo\n");
             fs::rename(checks + ".new", checks);
         },
         true, "one\ntwo\n"},
        {"no mark", "one\n", [](RecordsMark& mark) { mark = {}; }, true, "one\n"},
        {"a mark past the bytes it holds", "one\n", [](RecordsMark& mark) { mark.last = "x" + mark.last; }, true,
         "one\n"},
    };
    for (const auto& c : cases) {
        RecordsMark mark = mark_after(c.before);
        c.then(mark);
        auto read = read_records_since(kChecksFile, mark);
        ASSERT_TRUE(read) << c.what << ": " << read.error();
        ASSERT_TRUE(*read) << c.what;
        EXPECT_EQ((*read)->whole, c.whole) << c.what;
        EXPECT_EQ((*read)->text, c.text) << c.what;
    }

    // Missing: nothing. Grown past its bound: refused as a whole read is.
    RecordsMark mark = mark_after("one\n");
    fs::resize_file(checks, kChecksFile.bound + 1);
    auto refused = read_records_since(kChecksFile, mark);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), read_records_text(kChecksFile).error());
    fs::remove(checks);
    auto missing = read_records_since(kChecksFile, mark);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

}  // namespace
}  // namespace vq
