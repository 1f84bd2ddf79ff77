/*
 * Checks the JSON Lines ledger and its records folder. The tests cover where the folder lies, how
 * entries are appended and laid out as bytes, which damaged lines a read passes over, the error
 * texts of failing writes, the getters that read entry members, fingerprint and card matching, and
 * how roll names advance. Every fixture test points HOME and the records-folder variable into its
 * own temporary folder, so appends and reads touch only that folder. Tests that need a damaged
 * ledger write its bytes directly with write_ledger and then compare what read_ledger gives back.
 */
#include "ledger.h"

#include <sys/stat.h>

#include <filesystem>

#include "testkit.h"

namespace vq {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Every test gets its own records folder and home.
class LedgerTest : public ::testing::Test {
protected:
    // dir is declared before home and logs, and members are built in declaration order, so the
    // folder exists when the two variables are built from it.
    test::TempDir dir;
    // HOME points inside dir, so the fallback folder checked in RecordsFolder also lands under
    // dir.
    test::ScopedEnv home{"HOME", dir / "home"};
    test::ScopedEnv logs{"VEXA_QOR_LOGS", dir / "logs"};
    std::string ledger() const { return dir / "logs/ledger.jsonl"; }
    void write_ledger(const std::string& bytes) { test::write_file(ledger(), bytes); }
    // Lists the project of every entry in file order; entry_project gives empty text for an entry
    // without a string project, so such entries still take a slot.
    std::vector<std::string> projects() const {
        std::vector<std::string> out;
        const auto ledger = read_ledger().value();
        for (const auto& e : ledger) out.push_back(entry_project(e));
        return out;
    }
    void append(const json& entry) {
        // A failed ASSERT here returns only from this helper, and the calling test carries on
        // after it.
        auto r = append_ledger(entry);
        ASSERT_TRUE(r.has_value()) << r.error();
    }
};

TEST_F(LedgerTest, RecordsFolder) {
    // With the variable set by the fixture, logs_dir gives its value unchanged.
    EXPECT_EQ(logs_dir(), dir / "logs");
    {
        test::ScopedEnv rel("VEXA_QOR_LOGS", "rel/../logs");  // taken as given
        EXPECT_EQ(logs_dir(), "rel/../logs");
    }
    // Unset, empty and invalid UTF-8 values all fall back to the folder under HOME.
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""},
                                             std::optional<std::string>{"bad\xff"}}) {
        test::ScopedEnv unset("VEXA_QOR_LOGS", value);
        EXPECT_EQ(logs_dir(), dir / "home/vexa-qor-logs");
    }
}

TEST_F(LedgerTest, FirstAppendMakesFolderAndFile) {
    // A ledger that does not exist yet reads as no entries, and reading it makes no folder, as the
    // next check shows.
    EXPECT_THAT(read_ledger().value(), IsEmpty());
    EXPECT_EQ(next_roll_name("Any"), "A001");
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));

    json first;
    first["roll"] = "A001";
    first["project"] = "Film";
    // The value is wider than 32 bits; the expected line shows it kept as an integer, and "Bytes"
    // comes first because 'B' (0x42) sorts before the lower-case letters.
    first["Bytes"] = 12345678901234;
    first["verified"] = {"copy 1 (SSD1 (/media/SSD1))"};
    append(first);
    json second = {{"project", "Film"}, {"roll", "A002"}, {"text", "tab\there \"q\" \\ / é \x01\x1f\r\n\b\f"}};
    append(second);

    // Compact lines, keys in byte order, only the required escapes.
    EXPECT_EQ(test::read_file(ledger()),
              "{\"Bytes\":12345678901234,\"project\":\"Film\",\"roll\":\"A001\","
              "\"verified\":[\"copy 1 (SSD1 (/media/SSD1))\"]}\n"
              "{\"project\":\"Film\",\"roll\":\"A002\",\"text\":\"tab\\there \\\"q\\\" \\\\ / é "
              "\\u0001\\u001f\\r\\n\\b\\f\"}\n");
    // Both entries read back equal to what was appended, so the escaping round-trips.
    auto entries = read_ledger().value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], first);
    EXPECT_EQ(entries[1], second);
}

TEST_F(LedgerTest, InvalidUtf8IsReplacedNeverThrown) {
    // The invalid byte is written as the UTF-8 bytes of U+FFFD and the append still succeeds.
    append(json{{"project", "bad\xff" "name"}, {"roll", "A001"}});
    EXPECT_EQ(test::read_file(ledger()), "{\"project\":\"bad\xEF\xBF\xBDname\",\"roll\":\"A001\"}\n");
    EXPECT_THAT(projects(), ElementsAre("bad\uFFFDname"));
}

TEST_F(LedgerTest, DamagedLinesArePassedOver) {
    // Only JSON objects on a line of their own survive. Garbage, blank lines, an array, a bare
    // string, text after the object, an invalid byte, a cut character and a torn line are all
    // passed over. A CR before the line feed, white space around the object, a repeated key and a
    // final line without a line feed are still read.
    write_ledger(
        "{\"project\":\"one\"}\n"
        "garbage\n"
        "\n"
        "[{\"project\":\"array\"}]\n"
        "{\"project\":\"two\"}\r\n"
        "{\"project\":\"bad byte \xff\"}\n"
        "{\"project\":\"cut \xC3\n"             // cut in the middle of a character
        "  {\"project\":\"three\"}  \n"         // white space around the value
        "{\"project\":\"trailing\"} x\n"
        "{\"project\":\"torn\n"
        "\"a string\"\n"
        "{\"project\":\"four\",\"project\":\"four\"}\n"
        "{\"project\":\"five\"}");              // last line without line feed
    EXPECT_THAT(projects(), ElementsAre("one", "two", "three", "four", "five"));
}

TEST_F(LedgerTest, ByteOrderMarkMakesTheFirstLineUnreadable) {
    // Both byte order marks spoil their lines, so only the middle line is read.
    write_ledger("\xEF\xBB\xBF{\"project\":\"one\"}\n{\"project\":\"two\"}\n\xEF\xBB\xBF{\"project\":\"three\"}\n");
    EXPECT_THAT(projects(), ElementsAre("two"));
}

TEST_F(LedgerTest, AppendAfterATornLineKeepsBothReadable) {
    write_ledger("{\"project\":\"one\"}\n{\"project\":\"to");
    // The ledger ends mid-line, so the append first ends the torn fragment with a line feed. The
    // fragment stays a separate damaged line and the new entry gets a whole line.
    append(json{{"project", "two"}});
    EXPECT_EQ(test::read_file(ledger()), "{\"project\":\"one\"}\n{\"project\":\"to\n{\"project\":\"two\"}\n");
    EXPECT_THAT(projects(), ElementsAre("one", "two"));

    // A ledger that ends properly gets no extra line.
    append(json{{"project", "three"}});
    EXPECT_EQ(test::read_file(ledger()),
              "{\"project\":\"one\"}\n{\"project\":\"to\n{\"project\":\"two\"}\n{\"project\":\"three\"}\n");
}

TEST_F(LedgerTest, AppendErrors) {
    // A regular file named "file" means no folder can be made beneath it, and the error text ends
    // with the system's message.
    test::write_file(dir / "file", "x");
    {
        test::ScopedEnv logs_file("VEXA_QOR_LOGS", dir / "file/logs");
        auto r = append_ledger(json{{"a", 1}});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "cannot make folder " + (dir / "file/logs") + ": Not a directory");
    }
    // With a folder at the ledger's path, opening it for writing fails with the system's message.
    std::filesystem::create_directories(ledger());  // the ledger is a folder
    auto r = append_ledger(json{{"a", 1}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write the ledger " + ledger() + ": Is a directory");

    // A FIFO would take the line into its buffer and lose it: never a success.
    std::filesystem::remove(ledger());
    ASSERT_EQ(::mkfifo(ledger().c_str(), 0644), 0);
    r = append_ledger(json{{"a", 1}});
    ASSERT_FALSE(r.has_value());
    // This failure has its own lower-case text rather than a system message, so the type check
    // happens before any write.
    EXPECT_EQ(r.error(), "cannot write the ledger " + ledger() + ": not a regular file");
}

// Another JSON Lines file of the records folder is read and appended as the
// ledger is, its errors naming that file.
TEST_F(LedgerTest, AnotherRecordsFileIsKeptLikeTheLedger) {
    const std::string checks = dir / "logs/checks.jsonl";
    // append_records_file takes a bare file name inside the records folder and makes the file on
    // first use.
    ASSERT_TRUE(append_records_file("checks.jsonl", json{{"ok", true}}));
    // Appends a damaged line and a torn line; the next append must start a fresh line so that its
    // entry reads back.
    test::write_file(checks, test::read_file(checks) + "not json\n{\"ok\":");  // a damaged and a torn line
    ASSERT_TRUE(append_records_file("checks.jsonl", json{{"ok", false}}));
    // Reading through kChecksFile gives the two appended entries, so it names the same file; the
    // ledger itself stays empty.
    EXPECT_EQ(read_records_file(kChecksFile).value(), (std::vector<LedgerEntry>{json{{"ok", true}}, json{{"ok", false}}}));
    EXPECT_TRUE(read_ledger().value().empty());

    std::filesystem::remove(checks);
    std::filesystem::create_directories(checks);
    auto r = append_records_file("checks.jsonl", json{{"ok", true}});
    ASSERT_FALSE(r.has_value());
    // The error names the file by path, without the words "the ledger".
    EXPECT_EQ(r.error(), "cannot write " + checks + ": Is a directory");
}

TEST_F(LedgerTest, FullDriveIsAWriteError) {
    VQ_REQUIRE_MOUNTS();
    // A 64 KiB volume is mounted over the records folder so that it can be filled.
    test::Mount small = test::Mount::tmpfs(dir / "logs", 64 * 1024);
    append(json{{"project", "one"}});
    // Fill the volume; the next line can't be written.
    std::string filler(4096, 'x');
    FILE* f = std::fopen((dir / "logs/filler").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Writes 4096-byte blocks until a write or a flush falls short, that is, until the volume is
    // full.
    while (std::fwrite(filler.data(), 1, filler.size(), f) == filler.size() && std::fflush(f) == 0) {
    }
    std::fclose(f);
    // An 8192-byte project cannot fit in what is left. This error text carries no path, unlike the
    // other write errors.
    auto r = append_ledger(json{{"project", std::string(8192, 'p')}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write the ledger: No space left on device");
    // The failed append leaves the earlier entry readable and adds no entry that reads back.
    EXPECT_THAT(projects(), ElementsAre("one"));
}

TEST(LedgerEntry, Getters) {
    json e = {{"project", "P"}, {"roll", 7}, {"result", "PASS"}, {"end_local", "2025-03-07 14:05:09"},
              {"dests", {"d1", 5, nullptr, "d2"}}, {"verified", "not an array"}};
    EXPECT_EQ(entry_project(e), "P");
    // Members of the wrong type read as empty, just as missing ones do.
    EXPECT_EQ(entry_roll(e), "");  // not a string
    EXPECT_EQ(entry_result(e), "PASS");
    EXPECT_EQ(entry_end_local(e), "2025-03-07 14:05:09");
    // entry_strings keeps only the string elements of an array; a member that is not an array, or
    // is missing, gives an empty list.
    EXPECT_THAT(entry_strings(e, "dests"), ElementsAre("d1", "d2"));
    EXPECT_THAT(entry_strings(e, "verified"), IsEmpty());
    EXPECT_THAT(entry_strings(e, "missing"), IsEmpty());
    EXPECT_EQ(entry_project(json::array()), "");
}

TEST(LedgerEntry, VerifiedCopies) {
    struct Case {
        json entry;
        std::vector<std::string> verified;
    };
    // A verified array, when present, gives its string elements even on FAIL. Without one, a
    // result of exactly "PASS" counts every dest and any other result counts none. A verified
    // member that is not an array is treated as absent.
    const std::vector<Case> cases = {
        {{{"verified", json::array()}, {"result", "PASS"}, {"dests", {"d1"}}}, {}},
        {{{"verified", {"d2", 3}}, {"result", "FAIL"}, {"dests", {"d1", "d2"}}}, {"d2"}},
        {{{"result", "PASS"}, {"dests", {"d1", "d2"}}}, {"d1", "d2"}},
        {{{"result", "FAIL"}, {"dests", {"d1", "d2"}}}, {}},
        {{{"result", "pass"}, {"dests", {"d1"}}}, {}},
        {{{"verified", "d1"}, {"result", "PASS"}, {"dests", {"d1"}}}, {"d1"}},  // not an array: dests count
    };
    for (const auto& c : cases) EXPECT_EQ(entry_verified(c.entry), c.verified) << c.entry.dump();
}

TEST(LedgerEntry, FingerprintMatching) {
    struct Case {
        json entry;
        std::string fingerprint, legacy;
        bool matches;
    };
    // An entry matches when its fingerprint equals either given form or its legacy_fingerprint
    // equals the given legacy form. Comparison is case-sensitive and a non-string fingerprint
    // never matches. An empty given legacy form still matches an empty legacy_fingerprint, but it
    // does not match "bbbb".
    const std::vector<Case> cases = {
        {{{"fingerprint", "aaaa"}}, "aaaa", "bbbb", true},
        {{{"fingerprint", "bbbb"}}, "aaaa", "bbbb", true},  // an old entry holds the legacy form
        {{{"fingerprint", "cccc"}, {"legacy_fingerprint", "bbbb"}}, "aaaa", "bbbb", true},
        {{{"fingerprint", "cccc"}, {"legacy_fingerprint", "bbbb"}}, "aaaa", "", false},
        {{{"fingerprint", "AAAA"}}, "aaaa", "bbbb", false},
        {{{"legacy_fingerprint", ""}}, "aaaa", "", true},  // both empty texts
        {{{"fingerprint", 5}}, "aaaa", "bbbb", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(entry_matches_fingerprint(c.entry, c.fingerprint, c.legacy), c.matches) << c.entry.dump();
    }

    const std::optional<std::string> card = "1234ABCD";
    json verified = {{"fingerprint", "aaaa"}, {"result", "PASS"}, {"dests", {"d1"}}, {"card_uuid", "1234ABCD"}};
    json failed = {{"fingerprint", "aaaa"}, {"result", "FAIL"}, {"dests", {"d1"}}, {"card_uuid", "1234ABCD"}};
    json twin = verified;
    twin["card_uuid"] = "9999ABCD";
    json unnamed = verified;
    unnamed.erase("card_uuid");
    // already_verified needs a fingerprint match, a verified outcome and a card_uuid equal to the
    // given card.
    EXPECT_TRUE(already_verified("aaaa", "bbbb", card, verified));
    EXPECT_FALSE(already_verified("aaaa", "bbbb", card, failed));
    EXPECT_FALSE(already_verified("cccc", "dddd", card, verified));
    // The files alone never tie an entry to this card.
    EXPECT_FALSE(already_verified("aaaa", "bbbb", card, twin));
    EXPECT_FALSE(already_verified("aaaa", "bbbb", card, unnamed));
    EXPECT_FALSE(already_verified("aaaa", "bbbb", std::nullopt, verified));
    // An empty card text does not match an entry with no card_uuid: a missing member is not read
    // as empty text.
    EXPECT_FALSE(already_verified("aaaa", "bbbb", std::string(), unnamed));
}

// Read for one card, the ledger gives every entry of it that a whole read gives.
TEST_F(LedgerTest, ReadForACardMissesNoEntryOfIt) {
    const struct {
        const char* what;
        std::string line;
    } cases[] = {
        {"its fingerprint", R"({"fingerprint":"aaaa","project":"p1"})"},
        {"its legacy form", R"({"fingerprint":"bbbb","project":"p2"})"},
        {"a legacy member", R"({"fingerprint":"cccc","legacy_fingerprint":"bbbb","project":"p3"})"},
        {"escaped", R"({"fingerprint":"a\u0061aa","project":"p4"})"},
        {"escaped elsewhere", R"({"fingerprint":"aaaa","project":"p\"5"})"},
        {"spaces", " { \"fingerprint\" : \"aaaa\" , \"project\" : \"p6\" }\r"},
        {"another card", R"({"fingerprint":"aaaab","project":"x1"})"},
        {"the text in another member", R"({"fingerprint":"dddd","project":"aaaa"})"},
        {"another escaped", R"({"fingerprint":"d\u0064dd","project":"x2"})"},
        {"damaged", R"({"fingerprint":"aaaa","project":"x3")"},
        {"not an object", R"(["aaaa"])"},
    };
    std::string bytes;
    for (const auto& c : cases) bytes += c.line + "\n";
    write_ledger(bytes);
    // Lists the projects of the entries that match, so that a whole read and a filtered read can
    // be compared as plain lists.
    auto mine = [](const std::vector<LedgerEntry>& entries, const std::string& fingerprint,
                   const std::string& legacy) {
        std::vector<std::string> out;
        for (const auto& e : entries)
            if (entry_matches_fingerprint(e, fingerprint, legacy)) out.push_back(entry_project(e));
        return out;
    };
    const auto all = read_ledger().value();
    EXPECT_THAT(mine(all, "aaaa", "bbbb"), ElementsAre("p1", "p2", "p3", "p4", "p\"5", "p6"));
    for (const auto& [fingerprint, legacy] : std::vector<std::pair<std::string, std::string>>{
             {"aaaa", "bbbb"}, {"aaaa", ""}, {"dddd", ""}, {"", ""}, {"aaaab", "cccc"}}) {
        std::vector<std::string> texts{fingerprint};
        // An empty legacy form is not passed as a search text.
        if (!legacy.empty()) texts.push_back(legacy);
        EXPECT_EQ(mine(read_ledger_naming(texts).value(), fingerprint, legacy), mine(all, fingerprint, legacy))
            << fingerprint << " " << legacy;
    }
    // A card named nowhere parses nothing but escaped lines.
    EXPECT_THAT(read_ledger_naming({"zzzz"}).value().size(), 3u);
}

TEST_F(LedgerTest, RollsOfProject) {
    for (json e : {json{{"project", "Film"}, {"roll", "A001"}}, json{{"project", "film"}, {"roll", "B001"}},
                   json{{"roll", "C001"}}, json{{"project", "Film"}}, json{{"project", "Film"}, {"roll", "A002"}}}) {
        append(e);
    }
    auto entries = read_ledger().value();
    // An entry without a roll gives "" in its slot. Project names match exactly by case, and an
    // empty project matches the entry with no project.
    EXPECT_THAT(rolls_of_project(entries, "Film"), ElementsAre("A001", "", "A002"));
    EXPECT_THAT(rolls_of_project(entries, "film"), ElementsAre("B001"));
    EXPECT_THAT(rolls_of_project(entries, ""), ElementsAre("C001"));
    // The next roll continues from the last roll of that exact project; "FILM" has none and starts
    // at A001.
    EXPECT_EQ(next_roll_name("Film"), "A003");
    EXPECT_EQ(next_roll_name("film"), "B002");
    EXPECT_EQ(next_roll_name("FILM"), "A001");
}

TEST_F(LedgerTest, NextRollName) {
    struct Case {
        std::string last, next;
    };
    // A prefix of ASCII letters and '_' followed by digits is counted up by one with the digit
    // width kept, and the width grows only when the number needs it (A999 to A1000). Any other
    // shape starts again at A001. A number too big for 64 bits, or the 64-bit maximum itself,
    // starts again at 1 padded to the old width.
    const std::vector<Case> cases = {
        {"A007", "A008"},
        {"B099", "B100"},
        {"A999", "A1000"},
        {"CAM_12", "CAM_13"},
        {"007", "008"},
        {"A0", "A1"},
        {"A-7", "A001"},
        {"A7B", "A001"},
        {"", "A001"},
        {"A1\n", "A001"},  // '$' is the very end only
        {"Ä001", "A001"},  // the prefix is ASCII letters and '_'
        {"A1234567890123456789012345", "A" + std::string(24, '0') + "1"},  // too big for 64 bits
        {"R18446744073709551614", "R18446744073709551615"},
        {"R18446744073709551615", "R00000000000000000001"},  // the largest value starts again
        {"A\u0661\u0662", "A0001"},  // other digits: width in bytes, counting from 1
    };
    for (const auto& c : cases) {
        // Each case starts from an empty ledger, so only its own roll counts.
        std::filesystem::remove(ledger());
        append(json{{"project", "P"}, {"roll", c.last}});
        EXPECT_EQ(next_roll_name("P"), c.next) << c.last;
    }

    // The last line counts, not the highest number.
    std::filesystem::remove(ledger());
    append(json{{"project", "P"}, {"roll", "A005"}});
    append(json{{"project", "Q"}, {"roll", "Q009"}});
    append(json{{"project", "P"}, {"roll", "A003"}});
    // The last P line is A003, so the next roll is A004 even though A005 came earlier; the Q line
    // in between is ignored.
    EXPECT_EQ(next_roll_name("P"), "A004");
}

}  // namespace
}  // namespace vq
