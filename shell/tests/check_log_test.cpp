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
    json l = line(roll, "", name.volume, ok);
    l["copy_card"] = name.card;
    l["copy_card_uuid"] = name.card_uuid;
    l["copy_end"] = name.end;
    l["copy_roll"] = name.roll;
    return l;
}

TEST(CheckLog, TheLastLineNamingTheCopyDecides) {
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    CopyName other_offload = kCopy;
    other_offload.end = "2025-03-08 09:00:00";
    CopyName other_drive = kCopy;
    other_drive.volume = "BBBB0002";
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
    for (const auto& c : cases) {
        const CheckLog log(c.lines);
        const CheckOutcome* found = log.of_copy(copy_key(kCopy));
        if (!c.outcome) {
            EXPECT_EQ(found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->ok, *c.outcome) << c.what;
    }
}

// Lines written before checks named their copy speak of exactly their path.
TEST(CheckLog, OldLinesSpeakOfTheirPathOnly) {
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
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

TEST(CheckLog, LinesAreKeptInTheRecordsFolderAndReadBack) {
    TempDir tmp;
    ScopedEnv logs("VEXA_QOR_LOGS", tmp / "logs");
    VolumeInfo v;
    v.mount = "/media/SSD1";
    v.name = "SSD1 (/media/SSD1)";
    v.uuid = "AAAA0001";
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    const json first = check_line(copy, v, false, "2025-03-07 10:00:00", kCopy);
    EXPECT_EQ(first, json({{"copy_card", "fp1"}, {"copy_card_uuid", "CARD-0001"}, {"copy_end", "2025-03-07 09:00:00"},
                           {"copy_roll", "A001"}, {"drive", "SSD1 (/media/SSD1)"}, {"end_local", "2025-03-07 10:00:00"},
                           {"ok", false}, {"rel", "Feature/2025-03-07/A001"}, {"roll", copy}, {"volume", "AAAA0001"}}));
    ASSERT_TRUE(record_check(first));
    // A check that could not tell which copy it saw names none.
    ASSERT_TRUE(record_check(check_line(copy, v, true, "2025-03-07 11:00:00")));
    EXPECT_EQ(read_file(tmp / "logs/checks.jsonl").find(R"j({"copy_card":"fp1","copy_card_uuid")j"), 0u);
    const CheckLog log = CheckLog::read();
    ASSERT_NE(log.of_copy(copy_key(kCopy)), nullptr);
    EXPECT_EQ(log.of_copy(copy_key(kCopy))->ok, false);
    EXPECT_EQ(log.of_copy(copy_key(kCopy))->drive, "SSD1 (/media/SSD1)");

    // A records folder that cannot be written is said.
    write_file(tmp / "file", "x");
    ScopedEnv bad("VEXA_QOR_LOGS", tmp / "file/logs");
    EXPECT_FALSE(record_check(first));
}

}  // namespace
