// The records as the host keeps them give exactly what a whole read of the
// files gives, whatever happened to the files between two answers.
#include "records_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <thread>

#include "testkit.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string ledger_line(int i) {
    return json{{"card_uuid", "C" + std::to_string(i % 3)},
                {"end_local", "2025-03-07 10:00:" + std::to_string(10 + i % 50)},
                {"fingerprint", "f"},
                {"roll", "R" + std::to_string(i)},
                {"verified", {"/nowhere/R" + std::to_string(i)}},
                {"verified_volumes", {"V" + std::to_string(i % 2)}}}
        .dump();
}

// Checks of a few copies again and again, so that a later line decides; a
// few of the old kind, which speak of a path.
std::string check_line(int i) {
    json line = {{"drive", "SSD"},
                 {"end_local", "2026-01-01 10:00:" + std::to_string(10 + i % 50)},
                 {"ok", i % 3 != 0},
                 {"roll", "/nowhere/R" + std::to_string(i % 7)},
                 {"volume", "V" + std::to_string(i % 2)}};
    if (i % 5 != 0) {
        line["copy_card"] = "f";
        line["copy_card_uuid"] = "C" + std::to_string(i % 3);
        line["copy_end"] = "2025-03-07 10:00:00";
        line["copy_roll"] = "R" + std::to_string(i % 4);
    }
    return line.dump();
}

// Lines [from, to) of a file, each ended.
using Lines = std::function<std::string(int)>;
std::string lines(const Lines& line, int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) out += line(i) + "\n";
    return out;
}

void append(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Changes the file's bytes at `at` without changing its size or its inode.
void poke(const std::string& path, std::size_t at, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

// A step done to each records file alike, given its path and its lines.
using Step = std::function<void(const std::string& path, const Lines& line)>;

Step write(int from, int to) {  // in place: the same inode
    return [=](const std::string& path, const Lines& line) { write_file(path, lines(line, from, to)); };
}
Step add(int from, int to) {
    return [=](const std::string& path, const Lines& line) { append(path, lines(line, from, to)); };
}
Step add_unended(int i) {
    return [=](const std::string& path, const Lines& line) { append(path, line(i)); };
}
Step add_text(std::string text) {
    return [=](const std::string& path, const Lines&) { append(path, text); };
}
Step replace(int from, int to) {  // a new file renamed into its place
    return [=](const std::string& path, const Lines& line) {
        write_file(path + ".new", lines(line, from, to));
        fs::rename(path + ".new", path);
    };
}
Step truncate_to(int count) {
    return [=](const std::string& path, const Lines& line) {
        fs::resize_file(path, lines(line, 0, count).size());
    };
}
Step poke_at(std::size_t at, std::string bytes) {
    return [=](const std::string& path, const Lines&) { poke(path, at, bytes); };
}
Step remove() {
    return [](const std::string& path, const Lines&) { fs::remove(path); };
}

// The lines of the file a whole read keeps, as the file holds them.
std::vector<std::string> kept_lines(const std::string& path) {
    std::vector<std::string> out;
    if (!fs::exists(path)) return out;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // The JSON reader would pass over a byte-order mark; the ledger never does.
        if (!line.starts_with("\xEF\xBB\xBF") && json::parse(line, nullptr, false).is_object()) out.push_back(line);
    }
    return out;
}

TEST(RecordsCache, GivesWhatAWholeReadGivesWhateverHappenedToTheFiles) {
    const std::string bom = "\xEF\xBB\xBF";
    const struct {
        const char* what;
        std::vector<Step> steps;  // an answer is compared after each
    } cases[] = {
        {"appended", {write(0, 5), add(5, 9), add(9, 10), add(10, 10)}},
        {"appended past the bytes it checks", {write(0, 400), add(400, 900), add(900, 1500), add(1500, 1501)}},
        {"a last line without its line feed counts, and is read again once ended",
         {write(0, 3), add_unended(3), add_text("\n"), add(4, 6)}},
        {"a last line without its line feed counts until it is torn",
         {write(0, 3), add_unended(3), add_text("x\n"), add(4, 6)}},
        {"a torn last line, then more lines",
         {write(0, 3), add_text("{\"roll\":\"A0"), add_text("06\"}\r\n"), add_text("{\"ok\":tr"), add(4, 6)}},
        {"truncated", {write(0, 6), truncate_to(2), add(2, 3)}},
        {"truncated to nothing", {write(0, 6), truncate_to(0), add(0, 2)}},
        {"rewritten in place with other lines, longer", {write(0, 4), write(10, 30)}},
        {"rewritten in place with other lines, as long", {write(0, 4), write(4, 8)}},
        {"replaced by a new file", {write(0, 4), replace(0, 6), replace(3, 4)}},
        {"damaged before the end", {write(0, 6), poke_at(3, "#"), add(6, 7)}},
        {"damaged within the bytes it checks", {write(0, 1500), poke_at(lines(ledger_line, 0, 1490).size(), "#"),
                                                 add(1500, 1501)}},
        {"damaged lines appended", {write(0, 2), add_text("not json\n[1]\n{\"roll\":\"\xff\"}\n" + bom + "{}\n"),
                                    add(2, 4)}},
        {"removed and made again", {write(0, 4), remove(), add(0, 1)}},
        {"grown from nothing", {remove(), add(0, 2), add(2, 3)}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
        fs::create_directories(tmp / "logs");
        RecordsCache cache;
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            c.steps[s](tmp / "logs/ledger.jsonl", ledger_line);
            c.steps[s](tmp / "logs/checks.jsonl", check_line);
            const std::string at = std::string(c.what) + ", after step " + std::to_string(s);
            const Records whole = read_records().value();
            bool used = false;
            auto answered = cache.use([&](const Records& kept) {
                used = true;
                EXPECT_EQ(kept.ledger, whole.ledger) << at;
                EXPECT_EQ(kept.ledger_lines, kept_lines(tmp / "logs/ledger.jsonl")) << at;
                EXPECT_TRUE(kept.checks == whole.checks) << at;
            });
            ASSERT_TRUE(answered) << at << ": " << answered.error();
            EXPECT_TRUE(used) << at;
        }
    }
}

// Another records folder is another set of files; a file that cannot be
// read is said as a whole read says it, and read whole again once it can.
TEST(RecordsCache, AnotherFolderOrAnUnreadableFileIsReadAfresh) {
    TempDir tmp;
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    write_file(tmp / "a/ledger.jsonl", lines(ledger_line, 0, 3));
    write_file(tmp / "b/ledger.jsonl", lines(ledger_line, 0, 3) + lines(ledger_line, 7, 8));
    write_file(tmp / "b/checks.jsonl", lines(check_line, 0, 9));
    RecordsCache cache;
    auto ledger_size = [&] {
        std::size_t size = 0;
        auto answered = cache.use([&](const Records& kept) {
            size = kept.ledger.size();
            EXPECT_TRUE(kept.checks == read_records().value().checks);
        });
        EXPECT_TRUE(answered) << answered.error();
        return size;
    };
    {
        ScopedEnv logs("VEXA_QOR_LOGS", tmp / "a");
        EXPECT_EQ(ledger_size(), 3u);
    }
    {
        ScopedEnv logs("VEXA_QOR_LOGS", tmp / "b");
        EXPECT_EQ(ledger_size(), 4u);
        // A link in the file's place is refused, as by a whole read.
        fs::rename(tmp / "b/checks.jsonl", tmp / "b/checks.old");
        fs::create_symlink(tmp / "b/checks.old", tmp / "b/checks.jsonl");
        const std::string said = read_records().error();
        auto answered = cache.use([](const Records&) { ADD_FAILURE() << "answered from a link"; });
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), said);
        fs::remove(tmp / "b/checks.jsonl");
        fs::rename(tmp / "b/checks.old", tmp / "b/checks.jsonl");
        append(tmp / "b/ledger.jsonl", lines(ledger_line, 8, 9));
        EXPECT_EQ(ledger_size(), 5u);
    }
}

// Answers asked from several threads while lines are appended: each one is
// the file as it stood at some moment, every line once and in order.
TEST(RecordsCache, AnswersManyThreadsWhileTheFilesGrow) {
    TempDir tmp;
    ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
    fs::create_directories(tmp / "logs");
    write_file(tmp / "logs/ledger.jsonl", lines(ledger_line, 0, 50));
    constexpr int kLines = 200;
    RecordsCache cache;
    std::vector<std::vector<LedgerEntry>> seen[4];
    {
        std::vector<std::jthread> askers;
        for (auto& mine : seen)
            askers.emplace_back([&cache, &mine] {
                for (int k = 0; k < 20; ++k) {
                    auto answered = cache.use([&](const Records& kept) {
                        EXPECT_EQ(kept.ledger.size(), kept.ledger_lines.size());
                        mine.push_back(kept.ledger);
                    });
                    EXPECT_TRUE(answered);
                }
            });
        for (int i = 50; i < kLines; ++i) {
            append(tmp / "logs/ledger.jsonl", lines(ledger_line, i, i + 1));
            append(tmp / "logs/checks.jsonl", lines(check_line, i, i + 1));
        }
    }
    const std::vector<LedgerEntry> all = read_records().value().ledger;
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
    for (const auto& mine : seen)
        for (const auto& ledger : mine) {
            ASSERT_GE(ledger.size(), 50u);
            ASSERT_LE(ledger.size(), all.size());
            EXPECT_TRUE(std::equal(ledger.begin(), ledger.end(), all.begin()));
        }
    auto last = cache.use([&](const Records& kept) {
        EXPECT_EQ(kept.ledger, all);
        EXPECT_TRUE(kept.checks == read_records().value().checks);
    });
    EXPECT_TRUE(last);
}

// Until the background fill lets go of the cache (it holds a share of it
// while it runs); false when it never does.
bool fill_ended(const std::shared_ptr<RecordsCache>& cache) {
    for (int i = 0; i < 120000 && cache.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return cache.use_count() == 1;
}

// What an answer gives, checked against a whole read of the files now.
void expect_whole_read(RecordsCache& cache, const std::string& dir, const std::string& at) {
    const auto whole = read_records();
    bool used = false;
    auto answered = cache.use([&](const Records& kept) {
        used = true;
        ASSERT_TRUE(whole) << at;
        EXPECT_EQ(kept.ledger, whole->ledger) << at;
        EXPECT_EQ(kept.ledger_lines, kept_lines(dir + "/ledger.jsonl")) << at;
        EXPECT_TRUE(kept.checks == whole->checks) << at;
    });
    if (whole) {
        EXPECT_TRUE(answered) << at << ": " << answered.error();
        EXPECT_TRUE(used) << at;
    } else {
        ASSERT_FALSE(answered) << at;
        EXPECT_EQ(answered.error(), whole.error()) << at;
    }
}

// The fill at start and an answer asked at once, in either order: the
// answer is the whole read's, and so are the answers after, as lines come.
TEST(RecordsCache, AFillInTheBackgroundAndAnAnswerGiveTheWholeRead) {
    TempDir tmp;
    ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
    fs::create_directories(tmp / "logs");
    const std::string dir = tmp / "logs";
    write_file(dir + "/ledger.jsonl", lines(ledger_line, 0, 2000));
    write_file(dir + "/checks.jsonl", lines(check_line, 0, 6000) + check_line(6000));
    for (int round = 0; round < 8; ++round) {
        const std::string at = "round " + std::to_string(round);
        auto cache = std::make_shared<RecordsCache>();
        ASSERT_TRUE(RecordsCache::fill_in_background(cache));
        expect_whole_read(*cache, dir, at + ", asked as the fill started");
        ASSERT_TRUE(fill_ended(cache)) << at;
        expect_whole_read(*cache, dir, at + ", after the fill ended");
        append(dir + "/ledger.jsonl", lines(ledger_line, 2000 + round, 2001 + round));
        // The last line gets its line feed; a new one is still without.
        append(dir + "/checks.jsonl", "\n" + check_line(6001 + round));
        expect_whole_read(*cache, dir, at + ", after lines were appended");
    }
}

// A fill that meets a records file it cannot read, or none, says nothing and
// keeps nothing of it: the next answer reads the files as if it had not run,
// with a whole read's sentence, and reads them whole once they can be read.
TEST(RecordsCache, AFillThatCannotReadTheRecordsLeavesTheAnswerToSayIt) {
    const struct {
        const char* what;
        std::function<void(const std::string& dir)> spoil, mend;
    } cases[] = {
        {"the ledger is a link",
         [](const std::string& dir) {
             fs::rename(dir + "/ledger.jsonl", dir + "/ledger.old");
             fs::create_symlink(dir + "/ledger.old", dir + "/ledger.jsonl");
         },
         [](const std::string& dir) {
             fs::remove(dir + "/ledger.jsonl");
             fs::rename(dir + "/ledger.old", dir + "/ledger.jsonl");
         }},
        {"the check log is past its bound",
         [](const std::string& dir) { fs::resize_file(dir + "/checks.jsonl", kChecksFile.bound + 1); },
         [](const std::string& dir) { write_file(dir + "/checks.jsonl", lines(check_line, 0, 40)); }},
        {"there is no records folder yet", [](const std::string& dir) { fs::remove_all(dir); },
         [](const std::string& dir) {
             fs::create_directories(dir);
             write_file(dir + "/ledger.jsonl", lines(ledger_line, 0, 7));
             write_file(dir + "/checks.jsonl", lines(check_line, 0, 9));
         }},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
        const std::string dir = tmp / "logs";
        fs::create_directories(dir);
        write_file(dir + "/ledger.jsonl", lines(ledger_line, 0, 30));
        write_file(dir + "/checks.jsonl", lines(check_line, 0, 50));
        c.spoil(dir);
        auto cache = std::make_shared<RecordsCache>();
        ASSERT_TRUE(RecordsCache::fill_in_background(cache)) << c.what;
        ASSERT_TRUE(fill_ended(cache)) << c.what;
        expect_whole_read(*cache, dir, std::string(c.what) + ", after the fill");
        c.mend(dir);
        expect_whole_read(*cache, dir, std::string(c.what) + ", mended");
    }
}

}  // namespace
