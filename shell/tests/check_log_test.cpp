// Which check speaks of which copy: the latest line about the copy decides.
#include "check_log.h"

#include <filesystem>

#include "testkit.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;

namespace {

// A line written before checks named their copy.
json line(const std::string& roll, const std::string& rel, const std::string& volume, bool ok,
          const std::string& end = "2025-03-07 10:00:00") {
    return {{"drive", "SSD1"}, {"end_local", end}, {"ok", ok}, {"rel", rel}, {"roll", roll}, {"volume", volume}};
}

const CopyName kCopy{"fp1", "CARD-0001", "A001", "2025-03-07 09:00:00", "AAAA0001"};

// A line naming the copy `name`, reached through `roll`.
json named(const CopyName& name, const std::string& roll, bool ok) {
    // The copy's volume serial fills the line's plain "volume" field and "rel" is left empty, so
    // only the copy members and that serial can tie the line to a copy.
    json l = line(roll, "", name.volume, ok);
    l["copy_card"] = name.card;
    l["copy_card_uuid"] = name.card_uuid;
    l["copy_end"] = name.end;
    l["copy_roll"] = name.roll;
    // Card, card uuid, end, roll and volume make up the whole name; per the cases below, a line
    // with any of them emptied is passed over rather than matched.
    return l;
}

// Every case looks up copy_key(kCopy) alone: the path a line was reached through does not decide,
// so a line with a different roll path still speaks of the copy when its copy fields match.
TEST(CheckLog, TheLastLineNamingTheCopyDecides) {
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    // Differs from kCopy only in the offload's end, so it names another copy even when its folder
    // sits at the same path.
    CopyName other_offload = kCopy;
    other_offload.end = "2025-03-08 09:00:00";
    // Differs from kCopy only in the volume serial: the same card and roll on another drive.
    CopyName other_drive = kCopy;
    other_drive.volume = "BBBB0002";
    // An empty end leaves the copy fields incomplete; such a line must count for no copy at all.
    CopyName incomplete = kCopy;
    incomplete.end = "";
    const struct {
        const char* what;
        std::vector<json> lines;
        std::optional<bool> outcome;  // the deciding line's "ok"; none: no line speaks of it
    } cases[] = {
        {"never checked", {}, std::nullopt},
        {"failed", {named(kCopy, copy, false)}, false},
        {"failed, then passed", {named(kCopy, copy, false), named(kCopy, copy, true)}, true},
        {"passed, then failed", {named(kCopy, copy, true), named(kCopy, copy, false)}, false},
        {"reached through a link, a bind mount or a renamed folder", {named(kCopy, "/tmp/link/A001x", false)}, false},
        {"another offload's folder at the same path", {named(other_offload, copy, true)}, std::nullopt},
        {"another offload's pass never restores this copy",
         {named(kCopy, copy, false), named(other_offload, copy, true)}, false},
        {"another drive's pass never restores this copy", {named(kCopy, copy, false), named(other_drive, copy, true)},
         false},
        {"a line whose copy fields are incomplete is passed over",
         {named(kCopy, copy, false), named(incomplete, copy, true)}, false},
        {"a line of the old kind never speaks by name", {line(copy, "", "AAAA0001", false)}, std::nullopt},
        {"a damaged line is passed over", {named(kCopy, copy, false), json{{"copy_card", "fp1"}, {"ok", "yes"}}},
         false},
    };
    // Both logs built from a case must give the same answer, so the value constructor and the
    // line-by-line reader are held to one behaviour.
    for (const auto& c : cases) {
        // As values, and as the file's lines are read.
        const CheckLog log(c.lines);
        // Starts empty and takes each line as dumped text, as a log file's lines are read.
        CheckLog read;
        for (const auto& l : c.lines) read.add_line(l.dump());
        // The cast gives the initializer list one element type, a pointer to const CheckLog, for
        // both logs.
        for (const CheckLog* each : {&log, static_cast<const CheckLog*>(&read)}) {
            const CheckOutcome* found = each->of_copy(copy_key(kCopy));
            // No outcome expected: the lookup must return null, not the outcome of some other copy
            // seen at the same path.
            if (!c.outcome) {
                EXPECT_EQ(found, nullptr) << c.what;
                continue;
            }
            ASSERT_NE(found, nullptr) << c.what;
            // The deciding line is the latest one naming this exact copy, so a later failure
            // overrides an earlier pass and the reverse.
            EXPECT_EQ(found->ok, *c.outcome) << c.what;
        }
    }
}

// Lines written before checks named their copy speak of exactly their path.
TEST(CheckLog, OldLinesSpeakOfTheirPathOnly) {
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    // The copy's path below the drive's mount, carried beside the full roll path in every old
    // line.
    const std::string rel = "Feature/2025-03-07/A001";
    const struct {
        const char* what;
        std::vector<json> lines;
        std::string volume;           // the ledger's serial of the copy
        std::optional<bool> outcome;  // none: no line speaks of it
    } cases[] = {
        {"failed", {line(copy, rel, "AAAA0001", false)}, "AAAA0001", false},
        {"failed, then passed", {line(copy, rel, "AAAA0001", false), line(copy, rel, "AAAA0001", true, "2025-03-07 11:00:00")},
         "AAAA0001", true},
        {"another drive mounted at the same place", {line(copy, rel, "BBBB0002", true)}, "AAAA0001", std::nullopt},
        {"another drive's pass never restores this copy",
         {line(copy, rel, "AAAA0001", false), line(copy, rel, "BBBB0002", true, "2025-03-07 11:00:00")}, "AAAA0001",
         false},
        {"a deeper folder ending in the same project, date and roll is another folder",
         {line("/media/SSD1/old/Feature/2025-03-07/A001", "old/" + rel, "AAAA0001", true)}, "AAAA0001",
         std::nullopt},
        {"an older ledger line without the copy's volume: the same path",
         {line(copy, rel, "AAAA0001", false)}, "", false},
        {"a check that could not read the volume: the same path", {line(copy, "", "", false)}, "AAAA0001", false},
    };
    // of_path takes the full path and the ledger's serial; per the last two cases an empty serial
    // on either side still matches by path, while two differing serials never do.
    for (const auto& c : cases) {
        const CheckLog log(c.lines);
        const CheckOutcome* found = log.of_path(copy, c.volume);
        if (!c.outcome) {
            EXPECT_EQ(found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->ok, *c.outcome) << c.what;
    }
}

// A line is read into the members kept; whatever the quick reading of the
// plain lines the check job writes does not take, the JSON reader judges.
TEST(CheckLog, EveryLineIsReadAsTheJsonReaderReadsIt) {
    // The key is fixed; each case varies only the text of one line.
    const std::string key = copy_key(kCopy);
    // A failed line naming kCopy; its dump is the text the cases cut, extend or edit.
    const json plain = named(kCopy, "/media/SSD1/A001", false);
    auto text = [](const json& l) { return l.dump(); };
    // A later duplicate drops the closing brace and appends a second "ok":true, which must win;
    // "cut short" keeps forty characters; an escaped spelling of the card must still read as card
    // fp1.
    const struct {
        const char* what;
        std::string line;
        std::optional<bool> outcome;  // none: the line speaks of no copy
    } cases[] = {
        {"a plain line", text(plain), false},
        {"spaces and a carriage return", " { \"ok\" : true ,\"end_local\":\"t\",\"copy_card\":\"fp1\",\"copy_card_uuid\":"
                                          "\"CARD-0001\",\"copy_roll\":\"A001\",\"copy_end\":\"2025-03-07 09:00:00\","
                                          "\"volume\":\"AAAA0001\"} ",
         true},
        {"escapes in a text", [&] { json l = plain; l["roll"] = "/a \"b\" \\c"; l["copy_roll"] = "A\u0030\u0030\u0031"; return text(l); }(), false},
        {"a number and a nested value", [&] { json l = plain; l["n"] = 1.5; l["x"] = {{"a", {1, 2}}}; return text(l); }(), false},
        {"a later duplicate member decides", text(plain).substr(0, text(plain).size() - 1) + ",\"ok\":true}", true},
        {"the copy named in another kind", [&] { json l = plain; l["copy_card"] = 5; return text(l); }(), std::nullopt},
        {"\"ok\" not a boolean", [&] { json l = plain; l["ok"] = "false"; return text(l); }(), std::nullopt},
        {"no end", [&] { json l = plain; l.erase("end_local"); return text(l); }(), std::nullopt},
        {"cut short", text(plain).substr(0, 40), std::nullopt},
        {"trailing bytes", text(plain) + "x", std::nullopt},
        {"not an object", "[1]", std::nullopt},
        {"not valid UTF-8", [&] { json l = plain; l["drive"] = "SSD"; return text(l).replace(text(l).find("SSD"), 3, "\xff\xfe"); }(),
         std::nullopt},
        {"a byte-order mark", "\xEF\xBB\xBF" + text(plain), std::nullopt},
        {"the card escaped", [&] { std::string t = text(plain); return t.replace(t.find("\"fp1\""), 5, "\"f\\u00701\""); }(),
         false},
        {"a copy of another card", [&] { json l = plain; l["copy_card"] = "fp12"; return text(l); }(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Kept for the card's copies alone, a line reads the same.
        CheckLog log, of_card, of_other;
        // of_card keeps only lines of cards fp0 and fp1; of_other keeps fp12 and p1, names that
        // share part of fp1's text but are not it.
        log.add_line(c.line);
        of_card.add_line_of_cards(c.line, {"fp0", "fp1"});
        of_other.add_line_of_cards(c.line, {"fp12", "p1"});
        // Whatever the line, a log kept for other cards must never hold this copy's outcome.
        EXPECT_EQ(of_other.of_copy(key), nullptr) << c.what;
        // A line must read the same whether the log keeps every card or only this card's lines.
        for (const CheckLog* read : {&log, &of_card}) {
            const CheckOutcome* found = read->of_copy(key);
            if (!c.outcome) {
                EXPECT_EQ(found, nullptr) << c.what;
                continue;
            }
            ASSERT_NE(found, nullptr) << c.what;
            EXPECT_EQ(found->ok, *c.outcome) << c.what;
        }
    }
}

// A log kept for some cards still keeps lines that name no copy at the top level, since they can
// only ever be matched by path.
TEST(CheckLog, KeptForSomeCardsOldLinesStillSpeakOfTheirPath) {
    // "copy_card" only below the top level: a line of before copies were named.
    json nested = line("/media/SSD1/A001", "A001", "AAAA0001", false);
    // A copy_card nested inside another member does not name a copy, so this line still counts as
    // an old line of its path.
    nested["x"] = {{"copy_card", "fp9"}};
    // Names card fp9 and passes; a log kept for fp1 drops it, so it cannot override the failed old
    // line.
    const json other = named({"fp9", "CARD-0009", "A001", "2025-03-07 09:00:00", "AAAA0001"}, "/media/SSD1/A001", true);
    for (const json& first : {nested, line("/media/SSD1/A001", "A001", "AAAA0001", false)}) {
        CheckLog log;
        log.add_line_of_cards(first.dump(), {"fp1"});
        log.add_line_of_cards(other.dump(), {"fp1"});
        const CheckOutcome* found = log.of_path("/media/SSD1/A001", "AAAA0001");
        ASSERT_NE(found, nullptr) << first.dump();
        // Still false: the fp9 pass on the same path and volume was never kept.
        EXPECT_FALSE(found->ok) << first.dump();
    }
}

TEST(CheckLog, LinesAreKeptInTheRecordsFolderAndReadBack) {
    TempDir tmp;
    // record_check and CheckLog::read use the records folder this variable names, here inside the
    // temporary folder.
    ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
    VolumeInfo v;
    v.mount = "/media/SSD1";
    v.name = "SSD1 (/media/SSD1)";
    v.uuid = "AAAA0001";
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    // rel comes from removing the mount from the path: "/media/SSD1/Feature/2025-03-07/A001" less
    // "/media/SSD1" gives "Feature/2025-03-07/A001"; drive and volume come from v's name and uuid.
    const json first = check_line(copy, v, false, "2025-03-07 10:00:00", kCopy);
    // Every member is compared, so the line must carry nothing beyond these ten.
    EXPECT_EQ(first, json({{"copy_card", "fp1"}, {"copy_card_uuid", "CARD-0001"}, {"copy_end", "2025-03-07 09:00:00"},
                           {"copy_roll", "A001"}, {"drive", "SSD1 (/media/SSD1)"}, {"end_local", "2025-03-07 10:00:00"},
                           {"ok", false}, {"rel", "Feature/2025-03-07/A001"}, {"roll", copy}, {"volume", "AAAA0001"}}));
    ASSERT_TRUE(record_check(first));
    // A check that could not tell which copy it saw names none.
    ASSERT_TRUE(record_check(check_line(copy, v, true, "2025-03-07 11:00:00")));
    // The first record is written first, with its members in key order, so the file starts with
    // copy_card.
    EXPECT_EQ(read_file(tmp / "logs/checks.jsonl").find(R"j({"copy_card":"fp1","copy_card_uuid")j"), 0u);
    const CheckLog log = CheckLog::read().value();
    // The later pass names no copy, so the earlier failure still decides for kCopy.
    ASSERT_NE(log.of_copy(copy_key(kCopy)), nullptr);
    EXPECT_EQ(log.of_copy(copy_key(kCopy))->ok, false);
    EXPECT_EQ(log.of_copy(copy_key(kCopy))->drive, "SSD1 (/media/SSD1)");

    // A records folder that cannot be written is said.
    write_file(tmp / "file", "x");
    // A folder cannot be made below a plain file, so recording must report false rather than drop
    // the line.
    ScopedEnv bad("VEXA_QOR_LOGS", tmp / "file/logs");
    EXPECT_FALSE(record_check(first));
}

}  // namespace
