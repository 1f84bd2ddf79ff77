// The day report from a real ledger file: which entries belong to the day,
// the CSV and HTML text byte for byte, escaping, sums, and the files written.
#include "day_report.h"

#include <filesystem>
#include <limits>

#include "ledger.h"
#include "recording_host.h"
#include "testkit.h"
#include "version.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets a fresh temporary folder; the ledger location and HOME both point into it, so
// append_ledger and the day_report call only read and write there.
class DayReport : public ::testing::Test {
protected:
    // ASSERT_TRUE in a void helper returns only from add, not from the test, but the failure is
    // still recorded, so a ledger line that cannot be appended fails the test.
    void add(const json& entry) { ASSERT_TRUE(append_ledger(entry)); }
    // The day_report call writes its CSV and HTML here, named vexa-qor_<day>.csv and
    // vexa-qor_<day>.html.
    std::string folder() const { return tmp_ / "logs/day-reports"; }

    // Members are built in declaration order, so tmp_ must stay above logs_ and home_, which read
    // its path.
    TempDir tmp_;
    ScopedEnv logs_{"VEXA_QOR_LOGS", tmp_ / "logs"};
    ScopedEnv home_{"HOME", tmp_.path()};
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST(DayReportParts, DayFilterProjectsAndLists) {
    // end_day matches through the date prefix of end_local. shot_day ends on the next day but its
    // "date" string names the day. other has a number for "date", which does not count.
    const json end_day = {{"end_local", "2025-03-07 18:02:11"}};
    const json shot_day = {{"end_local", "2025-03-08 01:00:00"}, {"date", "2025-03-07"}};
    const json other = {{"end_local", "2025-03-08 01:00:00"}, {"date", 20250307}};
    EXPECT_TRUE(is_entry_of_day(end_day, "2025-03-07"));
    EXPECT_TRUE(is_entry_of_day(shot_day, "2025-03-07"));
    EXPECT_FALSE(is_entry_of_day(other, "2025-03-07"));
    // The day is matched as a prefix, so "2025-03" takes the whole month and an empty day takes
    // every entry.
    EXPECT_TRUE(is_entry_of_day(end_day, "2025-03"));
    EXPECT_TRUE(is_entry_of_day(other, ""));
    std::vector<LedgerEntry> e = {{{"project", "A"}}, {{"project", "A"}}, {{"project", "B"}}, {{"project", "A"}}};
    // Only consecutive repeats collapse: A, A, B, A gives A, B, A.
    EXPECT_EQ(day_report_projects(e), (std::vector<std::string>{"A", "B", "A"}));
    // These are the destinations in the first list that are not in the second, kept in their
    // original order.
    EXPECT_EQ(day_report_new_dests({"/a", "/b", "/c"}, {"/b"}), (std::vector<std::string>{"/a", "/c"}));
    EXPECT_EQ(html_div_list({}), "");
    // Failed entries are HTML-escaped, prefixed with FAILED and given class "x"; an empty list
    // renders as nothing.
    EXPECT_EQ(html_failed_div_list({"<x>"}), "<div class=\"x\">FAILED &lt;x&gt;</div>");
}

TEST(DayReportParts, WholeDocumentByteForByte) {
    const std::vector<LedgerEntry> entries = {
        {{"end_local", "2025-03-07 18:02:11"}, {"project", "Fea<t>"}, {"roll", "A001"}, {"result", "PASS"},
         {"camera", "Sony"}, {"files", 3}, {"bytes", 1500000}, {"dests", {"/m/A", "/m/B", "/m/C"}}},
        {{"end_local", "short"}, {"project", "Fea<t>"}, {"roll", "A&2"}, {"result", "FAIL"}, {"camera", "a\"b"},
         {"files", 1.5}, {"bytes", "9"}, {"dests", {"/m/A", "/m/B"}}, {"verified", {"/m/A"}}},
    };
    // The second argument holds one current state per entry. The first is {3, true, no failed
    // checks}, which gives copies_now 3 and safe_now true. The default {} gives 0 and false. The
    // day, host and time strings reach the HTML escaped, so "<" becomes &lt; and "'" becomes
    // &apos;.
    const auto files = render_day_report(entries, {{3, true, json::array()}, {}}, "2025-03-07<", "host'1", "2025-03-07 20:00:00");
    // Non-integer values read as 0, so files 1.5 and bytes "9" become 0. The copies column lists
    // only verified destinations, so /m/B drops from the second row. The camera a"b is quoted with
    // its quote doubled.
    EXPECT_EQ(files.csv,
              "finished,project,roll,result,files,bytes,verified_copies,camera,copies,copies_now,safe_now,failed_checks\n"
              "2025-03-07 18:02:11,Fea<t>,A001,PASS,3,1500000,3,Sony,/m/A | /m/B | /m/C,3,true,\n"
              "short,Fea<t>,A&2,FAIL,0,0,1,\"a\"\"b\",/m/A,0,false,\n");
    // The totals trace as follows: 2 entries; 1500000 + 0 bytes is 1.5 MB; 3 + 0 files; one FAIL.
    // The subtitle lists Fea<t> once because the two projects are consecutive repeats. "short" has
    // no clock time, so its Done cell is empty. The unverified /m/B shows as FAILED in the bad
    // row.
    const std::string expected =
        std::string("<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexa Qor day report 2025-03-07&lt;</title><style>\n") +
        "@page { size: A4 landscape; margin: 14mm }\n"
        "body { font: 13px/1.45 -apple-system, \"Segoe UI\", Helvetica, Arial, sans-serif; color: #141414; margin: 32px; }\n"
        "h1 { font-size: 26px; margin: 0 0 4px; font-weight: 600; letter-spacing: -0.01em }\n"
        ".sub { color: #666; margin-bottom: 22px }\n"
        ".k { display: flex; gap: 32px; margin: 0 0 22px; } .k div b { display: block; font-size: 22px }\n"
        "table { width: 100%; border-collapse: collapse } th { text-align: left; font-size: 11px; text-transform: uppercase; letter-spacing: .06em; color: #666; border-bottom: 2px solid #141414; padding: 6px 8px }\n"
        "td { padding: 8px; border-bottom: 1px solid #ddd; vertical-align: top } td span { color: #666 } .r { text-align: right; font-weight: 600 }\n"
        "tr.bad td { background: #ffe9e4 } tr.bad .r, .x { color: #c41f00 }\n"
        ".foot { margin-top: 24px; color: #666; font-size: 11px }\n"
        ".print { position: fixed; top: 24px; right: 32px; font: inherit; padding: 8px 16px; border: 0; background: #FF2800; color: #141414; font-weight: 600; cursor: pointer }\n"
        "@media print { .print { display: none } body { margin: 0 } }\n"
        "</style></head><body><button class=\"print\" onclick=\"print()\">Save as PDF</button>\n"
        "<h1>Offload report, 2025-03-07&lt;</h1><div class=\"sub\">Fea&lt;t&gt; \u00b7 host&apos;1 \u00b7 Vexa Qor " VQ_VERSION "</div>\n"
        "<div class=\"k\"><div><b>2</b>cards</div><div><b>2</b>offloads</div><div><b>1.5 MB</b>total</div><div><b>3</b>files</div><div><b>1</b>failure</div></div>\n"
        "<table><tr><th>Done</th><th>Roll</th><th>Camera</th><th>Size</th><th>Copies</th><th class=\"r\">Result</th></tr>"
        "<tr class=\"ok\"><td>18:02</td><td><b>A001</b><br><span>Fea&lt;t&gt;</span></td><td>Sony</td><td>3 files<br><span>1.5 MB</span></td>"
        "<td><div>/m/A</div><div>/m/B</div><div>/m/C</div></td><td class=\"r\">3 verified</td></tr>"
        "<tr class=\"bad\"><td></td><td><b>A&amp;2</b><br><span>Fea&lt;t&gt;</span></td><td>a&quot;b</td><td>0 files<br><span>0 B</span></td>"
        "<td><div>/m/A</div><div class=\"x\">FAILED /m/B</div></td><td class=\"r\">FAIL</td></tr></table>\n"
        "<div class=\"foot\">Every card was hashed while copying, then the card and every copy were re-read from disk and compared. Each copy carries an ASC MHL v2. Generated 2025-03-07 20:00:00 on host&apos;1.</div>\n"
        "</body></html>";
    EXPECT_EQ(files.html, expected);
}

// Every field goes through the CSV quoting: a ledger line is outside input.
TEST(DayReportParts, EveryCsvFieldIsQuoted) {
    // A comma in end_local, and a quote and a newline in result, each force quoting. Absent fields
    // give empty text cells and 0 in the numeric cells.
    const std::vector<LedgerEntry> entries = {
        {{"end_local", "2025-03-07 18:02,x"}, {"roll", "A001"}, {"result", "PA\"SS\nX"}, {"files", 1}},
    };
    const auto files = render_day_report(entries, {}, "2025-03-07", "h", "t");
    EXPECT_EQ(files.csv,
              "finished,project,roll,result,files,bytes,verified_copies,camera,copies,copies_now,safe_now,failed_checks\n"
              "\"2025-03-07 18:02,x\",,A001,\"PA\"\"SS\nX\",1,0,0,,,0,false,\n");
}

// A card offloaded again (a second run, a retry after a failure) is still
// one card of the day: the count goes by card volume and file list.
TEST(DayReportParts, CardsAreCountedOncePerCard) {
    // A card is identified by fingerprint and card_uuid together, so a different value in either
    // one makes a new card.
    const LedgerEntry x = {{"fingerprint", "aaaa"}, {"card_uuid", "1111-0001"}};
    const LedgerEntry x_again = x;
    const LedgerEntry twin = {{"fingerprint", "aaaa"}, {"card_uuid", "2222-0002"}};  // same files, another card
    const LedgerEntry y = {{"fingerprint", "bbbb"}, {"card_uuid", "1111-0001"}};   // the card reformatted and shot again
    const LedgerEntry unnamed = {{"roll", "Z001"}};
    const struct {
        const char* what;
        std::vector<LedgerEntry> entries;
        std::size_t cards;
    } cases[] = {
        {"one card offloaded three times", {x, x_again, x_again}, 1},
        {"a twin card with the same files", {x, twin}, 2},
        {"the same volume with other files", {x, y}, 2},
        {"lines naming no card are a card each", {unnamed, unnamed, x}, 3},
        {"nine offloads of six cards", {x, x, twin, twin, y, y, unnamed, unnamed, unnamed}, 6},
    };
    // Checked case by case: in the last case x, twin and y count once each, and every unnamed line
    // counts alone, so 1 + 1 + 1 + 3 = 6.
    for (const auto& c : cases) EXPECT_EQ(day_report_cards(c.entries), c.cards) << c.what;
    const auto files = render_day_report({x, x_again}, {}, "d", "h", "t");
    // A count of 1 takes the singular "card", while offloads stays plural at 2.
    EXPECT_NE(files.html.find("<b>1</b>card</div><div><b>2</b>offloads</div>"), std::string::npos) << files.html;
}

TEST(DayReportParts, SumsSaturateAndCountFailures) {
    const auto big = std::numeric_limits<std::int64_t>::max();
    const std::vector<LedgerEntry> entries = {
        {{"result", "FAIL"}, {"bytes", big}, {"files", big}},
        {{"result", "FAIL"}, {"bytes", big}, {"files", 18446744073709551615ull}},
    };
    const auto files = render_day_report(entries, {}, "d", "h", "t");
    EXPECT_NE(files.html.find("<b>" + std::to_string(big) + "</b>files"), std::string::npos);
    // Two FAIL lines give the plural "failures".
    EXPECT_NE(files.html.find("<b>2</b>failures"), std::string::npos);
    EXPECT_NE(files.csv.find(",FAIL,0,"), std::string::npos);  // beyond the signed range reads 0
}

// Only the 2025-03-07 line belongs to the report, so Z009 from the day before must not appear in
// the HTML.
TEST_F(DayReport, WritesBothFilesOpensTheHtmlAndRepliesItsPath) {
    add({{"end_local", "2025-03-07 09:00:00"}, {"roll", "A001"}, {"result", "PASS"}, {"dests", {"/m/A"}}});
    add({{"end_local", "2025-03-06 09:00:00"}, {"roll", "Z009"}, {"result", "PASS"}});
    auto a = call(host_, "day_report", {{"day", "2025-03-07"}});
    ASSERT_TRUE(a.ok) << a.text;
    const std::string html = folder() + "/vexa-qor_2025-03-07.html";
    // The reply is the HTML path as a JSON string, and the host records exactly one "open" step
    // with that same path.
    EXPECT_EQ(a.json(), html);
    EXPECT_TRUE(fs::exists(folder() + "/vexa-qor_2025-03-07.csv"));
    EXPECT_EQ(read_file(html).find("Z009"), std::string::npos);
    ASSERT_EQ(host_->steps().size(), 1u);
    EXPECT_EQ(host_->steps()[0].kind, "open");
    EXPECT_EQ(host_->steps()[0].name, html);
    // Again: the same path, both files replaced.
    write_file(folder() + "/vexa-qor_2025-03-07.csv", "old");
    EXPECT_EQ(call(host_, "day_report", {{"day", "2025-03-07"}}).json(), html);
    EXPECT_NE(read_file(folder() + "/vexa-qor_2025-03-07.csv"), "old");
}

// Each refusal below ends with no folder created and no open step recorded.
TEST_F(DayReport, RefusalsWriteNothing) {
    auto none = call(host_, "day_report", {{"day", "2025-03-07"}});
    EXPECT_FALSE(none.ok);
    // An empty ledger is refused with a message that names the day.
    EXPECT_EQ(none.text, "no offloads on 2025-03-07");
    add({{"end_local", "2025-03-07 09:00:00"}, {"result", "PASS"}});
    // A day carrying path characters is refused even though the ledger has an entry for
    // 2025-03-07.
    EXPECT_FALSE(call(host_, "day_report", {{"day", "2025-03-07/../../x"}}).ok);
    EXPECT_FALSE(fs::exists(folder()));
    // A regular file where the folder should be makes folder creation fail, and the reply begins
    // with "cannot make folder <path>: ".
    write_file(folder(), "a file where the folder goes");
    auto blocked = call(host_, "day_report", {{"day", "2025-03-07"}});
    EXPECT_FALSE(blocked.ok);
    EXPECT_EQ(blocked.text.rfind("cannot make folder " + folder() + ": ", 0), 0u) << blocked.text;
    EXPECT_TRUE(host_->steps().empty());
}

}  // namespace
