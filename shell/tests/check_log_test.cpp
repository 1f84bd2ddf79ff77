// Which check speaks of which copy: the latest line about the copy decides.
#include "check_log.h"

#include <filesystem>

#include "testkit.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;

namespace {

json line(const std::string& roll, const std::string& rel, const std::string& volume, bool ok) {
    return {{"drive", "SSD1"}, {"end_local", "2025-03-07 10:00:00"}, {"ok", ok},
            {"rel", rel},      {"roll", roll},                       {"volume", volume}};
}

TEST(CheckLog, TheLatestLineAboutTheCopyDecides) {
    const std::string copy = "/media/SSD1/Feature/2025-03-07/A001";
    const std::string rel = "Feature/2025-03-07/A001";
    const struct {
        const char* what;
        std::vector<json> lines;
        std::string volume;               // the ledger's serial of the copy
        std::optional<bool> outcome;      // the deciding line's "ok"; none: no line speaks of it
    } cases[] = {
        {"never checked", {}, "AAAA0001", std::nullopt},
        {"failed", {line(copy, rel, "AAAA0001", false)}, "AAAA0001", false},
        {"failed, then passed", {line(copy, rel, "AAAA0001", false), line(copy, rel, "AAAA0001", true)}, "AAAA0001",
         true},
        {"passed, then failed", {line(copy, rel, "AAAA0001", true), line(copy, rel, "AAAA0001", false)}, "AAAA0001",
         false},
        {"the drive checked where it is mounted now",
         {line("/media/ana/SSD1/Feature/2025-03-07/A001", rel, "AAAA0001", false)}, "AAAA0001", false},
        {"another drive mounted at the same place", {line(copy, rel, "BBBB0002", true)}, "AAAA0001", std::nullopt},
        {"another drive's pass never restores this copy",
         {line(copy, rel, "AAAA0001", false), line(copy, rel, "BBBB0002", true)}, "AAAA0001", false},
        {"a shorter folder of the same drive is another folder",
         {line("/media/SSD1/A001", "A001", "AAAA0001", true)}, "AAAA0001", std::nullopt},
        {"a deeper folder of the same name is another folder",
         {line("/media/SSD1/old/Feature/2025-03-07/A001", "old/" + rel, "AAAA0001", false)}, "AAAA0001",
         std::nullopt},
        {"an older ledger line without the copy's volume: the same path only",
         {line(copy, rel, "AAAA0001", false), line("/media/ana/SSD1/Feature/2025-03-07/A001", rel, "AAAA0001", true)},
         "", false},
        {"a check that could not read the volume: the same path only", {line(copy, "", "", false)}, "AAAA0001", false},
        {"a damaged line is passed over",
         {line(copy, rel, "AAAA0001", false), json{{"roll", copy}, {"ok", "yes"}}}, "AAAA0001", false},
    };
    for (const auto& c : cases) {
        const CheckLog log(c.lines);
        const LedgerEntry* found = log.latest(copy, c.volume);
        if (!c.outcome) {
            EXPECT_EQ(found, nullptr) << c.what;
            continue;
        }
        ASSERT_NE(found, nullptr) << c.what;
        EXPECT_EQ(found->at("ok"), *c.outcome) << c.what;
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
    const json first = check_line(copy, v, false, "2025-03-07 10:00:00");
    EXPECT_EQ(first, json({{"drive", "SSD1 (/media/SSD1)"}, {"end_local", "2025-03-07 10:00:00"}, {"ok", false},
                           {"rel", "Feature/2025-03-07/A001"}, {"roll", copy}, {"volume", "AAAA0001"}}));
    ASSERT_TRUE(record_check(first));
    ASSERT_TRUE(record_check(check_line(copy, std::nullopt, true, "2025-03-07 11:00:00")));
    EXPECT_EQ(read_file(tmp / "logs/checks.jsonl").find(R"j({"drive":"SSD1 (/media/SSD1)","end_local")j"), 0u);
    const CheckLog log = CheckLog::read().value();
    ASSERT_NE(log.latest(copy, "AAAA0001"), nullptr);
    EXPECT_EQ(log.latest(copy, "AAAA0001")->at("ok"), true);

    // A records folder that cannot be written is said.
    write_file(tmp / "file", "x");
    ScopedEnv bad("VEXA_QOR_LOGS", tmp / "file/logs");
    EXPECT_FALSE(record_check(first));
}

}  // namespace
