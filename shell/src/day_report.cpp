/*
 * Builds one day's offload report as an HTML page and a CSV table from the ledger. `day_report`
 * reads the records, picks the entries of the day, asks `standings` where each entry's card stands
 * now, and passes both to `render_day_report`. `render_day_report` builds both documents in one
 * pass over the entries, in matching order, and the files are then written side by side in the
 * "day-reports" folder. The helpers in the anonymous namespace read ledger fields leniently and
 * give 0 or an empty string instead of failing.
 */
#include "day_report.h"

#include <limits>
#include <set>
#include <utility>

#include "fsio.h"
#include "record.h"
#include "util.h"
#include "version.h"

namespace vq {

namespace {

// A member read as a signed 64-bit integer; 0 when missing, not a whole
// number, or beyond the range.
std::int64_t entry_int(const LedgerEntry& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end()) return 0;
    // A JSON integer held as unsigned also reports itself as an integer, so it is excluded here
    // and range-checked below instead.
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        // Unsigned values above the signed maximum fall to 0 rather than wrapping; for example
        // 2^63 gives 0, while 2^63-1 passes through.
        return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                         : static_cast<std::int64_t>(v);
    }
    return 0;
}

std::string entry_text(const LedgerEntry& entry, const char* key) {
    auto it = entry.find(key);
    // A missing key or a value of any other type gives an empty string, so the callers treat both
    // cases the same.
    return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t add_saturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    // The GCC/Clang builtin reports overflow instead of invoking undefined behaviour; the sum then
    // clamps toward the sign of `b`, so max plus 1 stays at max and min plus -1 stays at min.
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Hours and minutes of "%Y-%m-%d %H:%M:%S"; empty unless they are whole characters.
std::string time_cell(const std::string& end) {
    // In a 19-character "%Y-%m-%d %H:%M:%S" stamp, characters 11 to 15 are "HH:MM"; anything
    // shorter than 16 cannot hold them.
    if (end.size() < 16) return "";
    const std::string part = end.substr(11, 5);
    // When the slice cuts through a multi-byte character it fails the UTF-8 check, and the cell is
    // left empty instead of holding broken text.
    return valid_utf8(part) ? part : "";
}

// The print media rule hides the "Save as PDF" button and the page margin, so the saved PDF shows
// only the report.
constexpr const char* kStyle =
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
    "@media print { .print { display: none } body { margin: 0 } }\n";

}  // namespace

bool is_entry_of_day(const LedgerEntry& entry, std::string_view day) {
    // The local end time is matched as a prefix against the day; an entry without a usable end
    // time still belongs to the day when its "date" field equals the day exactly.
    if (entry_end_local(entry).starts_with(day)) return true;
    auto it = entry.find("date");
    return it != entry.end() && it->is_string() && it->get<std::string>() == day;
}

std::vector<std::string> day_report_projects(const std::vector<LedgerEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        std::string p = entry_project(e);
        // Only the last pushed name is compared, so a project that comes back after another one is
        // listed again, keeping ledger order.
        if (out.empty() || out.back() != p) out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::string> day_report_new_dests(const std::vector<std::string>& dests,
                                              const std::vector<std::string>& verified) {
    std::vector<std::string> out;
    for (const auto& d : dests)
        if (std::find(verified.begin(), verified.end(), d) == verified.end()) out.push_back(d);
    return out;
}

std::string html_div_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += "<div>" + html_escape(t) + "</div>";
    return out;
}

std::size_t day_report_cards(const std::vector<LedgerEntry>& entries) {
    // Entries that share both fingerprint and card_uuid collapse into one set element; for example
    // (F,U), (F,U) and one entry without a fingerprint give 1 + 1 = 2.
    std::set<std::pair<std::string, std::string>> cards;
    std::size_t unnamed = 0;
    for (const auto& e : entries) {
        const std::string fingerprint = entry_text(e, "fingerprint");
        if (fingerprint.empty()) ++unnamed;
        else cards.emplace(fingerprint, entry_text(e, "card_uuid"));
    }
    return cards.size() + unnamed;
}

std::string html_failed_div_list(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& t : texts) out += "<div class=\"x\">FAILED " + html_escape(t) + "</div>";
    return out;
}

DayReportFiles render_day_report(const std::vector<LedgerEntry>& entries, const std::vector<Standing>& now,
                                 std::string_view day, std::string_view host_name, std::string_view generated) {
    std::int64_t total_bytes = 0;
    std::int64_t total_files = 0;
    std::uint64_t failures = 0;
    std::string csv =
        "finished,project,roll,result,files,bytes,verified_copies,camera,copies,copies_now,safe_now,failed_checks\n";
    std::string rows;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const LedgerEntry& e = entries[i];
        // When `now` is shorter than `entries`, the extra entries get a default-constructed
        // standing instead of reading past the end.
        const Standing standing = i < now.size() ? now[i] : Standing{};
        std::vector<std::string> failed_checks;
        // Only failed checks that are objects with a string "copy" are listed; any other shape is
        // skipped silently.
        for (const auto& f : standing.failed_checks)
            if (f.is_object() && f.contains("copy") && f["copy"].is_string())
                failed_checks.push_back(f["copy"].get<std::string>());
        const std::string end = entry_end_local(e);
        const std::string project = entry_project(e);
        const std::string roll = entry_roll(e);
        const std::string result = entry_result(e);
        const bool passed = result == "PASS";
        const std::string camera = entry_text(e, "camera");
        const std::int64_t files = entry_int(e, "files");
        const std::int64_t bytes = entry_int(e, "bytes");
        const std::vector<std::string> verified = entry_verified(e);
        // Destinations the entry names but never verified; the HTML marks them as FAILED.
        const std::vector<std::string> failed = day_report_new_dests(entry_strings(e, "dests"), verified);

        // Totals saturate, so a corrupt huge value pins the summary at the limit instead of
        // wrapping negative.
        total_bytes = add_saturating(total_bytes, bytes);
        total_files = add_saturating(total_files, files);
        if (!passed) ++failures;

        // Text fields go through `csv_field`; numbers are written bare; lists are joined with " |
        // " inside a single field, so each entry stays exactly one row.
        csv += csv_field(end) + "," + csv_field(project) + "," + csv_field(roll) + "," + csv_field(result) + "," +
               std::to_string(files) + "," + std::to_string(bytes) + "," + std::to_string(verified.size()) +
               "," + csv_field(camera) + "," + csv_field(join(verified, " | ")) + "," +
               std::to_string(standing.copies_now) + "," + (standing.safe_now ? "true" : "false") + "," +
               csv_field(join(failed_checks, " | ")) + "\n";
        // A roll counts as many copies as still count now, and says when
        // that is short of safe.
        const bool good = passed && standing.safe_now;
        std::string failed_check_list;
        for (const auto& f : failed_checks)
            failed_check_list += "<div class=\"x\">FAILED CHECK " + html_escape(f) + "</div>";

        // Every ledger text is escaped before it goes into the markup; the Result cell shows FAIL,
        // or the number of copies that count now plus a warning when that is not safe.
        rows += std::string("<tr class=\"") + (good ? "ok" : "bad") + "\"><td>" + html_escape(time_cell(end)) +
                "</td><td><b>" + html_escape(roll) + "</b><br><span>" + html_escape(project) +
                "</span></td><td>" + html_escape(camera) + "</td><td>" + std::to_string(files) +
                " files<br><span>" + format_size(bytes) + "</span></td><td>" + html_div_list(verified) +
                html_failed_div_list(failed) + failed_check_list + "</td><td class=\"r\">" +
                (!passed ? std::string("FAIL")
                         : std::to_string(standing.copies_now) + " verified" +
                               (standing.safe_now ? "" : "<br>not safe to format")) +
                "</td></tr>";
    }

    // Escaped once here and reused in the title, the heading and the footer.
    const std::string shown_day = html_escape(day);
    const std::string host = html_escape(host_name);
    std::string html;
    html += "<!doctype html><html><head><meta charset=\"utf-8\"><title>Vexa Qor day report " + shown_day +
            "</title><style>\n";
    html += kStyle;
    html += "</style></head><body><button class=\"print\" onclick=\"print()\">Save as PDF</button>\n";
    html += "<h1>Offload report, " + shown_day + "</h1><div class=\"sub\">" +
            html_escape(join(day_report_projects(entries), ", ")) + " \u00b7 " + host + " \u00b7 Vexa Qor " +
            VQ_VERSION + "</div>\n";
    const std::size_t cards = day_report_cards(entries);
    // The counts choose singular or plural on exactly 1, so 0 reads "0 cards".
    html += "<div class=\"k\"><div><b>" + std::to_string(cards) + "</b>" + (cards == 1 ? "card" : "cards") +
            "</div><div><b>" + std::to_string(entries.size()) + "</b>" +
            (entries.size() == 1 ? "offload" : "offloads") + "</div><div><b>" +
            format_size(total_bytes) + "</b>total</div><div><b>" + std::to_string(total_files) +
            "</b>files</div><div><b>" + std::to_string(failures) + "</b>" +
            (failures == 1 ? "failure" : "failures") + "</div></div>\n";
    html += "<table><tr><th>Done</th><th>Roll</th><th>Camera</th><th>Size</th><th>Copies</th><th "
            "class=\"r\">Result</th></tr>" +
            rows + "</table>\n";
    html += "<div class=\"foot\">Every card was hashed while copying, then the card and every copy were re-read "
            "from disk and compared. Each copy carries an ASC MHL v2. Generated " +
            std::string(generated) + " on " + host + ".</div>\n";
    html += "</body></html>";
    return {std::move(html), std::move(csv)};
}

std::expected<std::string, std::string> day_report(Host& host, std::string_view day, std::uint64_t min_copies) {
    auto records = read_records();
    if (!records) return std::unexpected(records.error());
    // A reference into `records`, which stays alive until the end of the function.
    const std::vector<LedgerEntry>& ledger = records->ledger;
    std::vector<std::size_t> rows;
    for (std::size_t i = 0; i < ledger.size(); ++i)
        if (is_entry_of_day(ledger[i], day)) rows.push_back(i);
    // A day with no entries gives an error and writes no files.
    if (rows.empty()) return std::unexpected("no offloads on " + std::string(day));
    std::vector<LedgerEntry> entries;
    for (std::size_t i : rows) entries.push_back(ledger[i]);
    const std::vector<Standing> now = standings(ledger, rows, records->checks, min_copies);

    const std::string folder = join_rel(logs_dir(), "day-reports");
    // The folder is created before anything is rendered or written; a failure returns its error
    // text.
    if (auto made = make_dir_all(folder); !made) return std::unexpected(made.error());

    const DayReportFiles files = render_day_report(entries, now, day, hostname(), format_local_time(now_local()));
    const std::string base = join_rel(folder, "vexa-qor_" + std::string(day));
    // The HTML is written before the CSV; if the CSV write fails, the HTML file stays on disk and
    // the error is returned.
    if (auto w = atomic_write(base + ".html", files.html); !w) return std::unexpected(w.error());
    if (auto w = atomic_write(base + ".csv", files.csv); !w) return std::unexpected(w.error());
    // The page is opened through the host before its display path is returned to the caller.
    host.open(display_path(base + ".html"));
    return display_path(base + ".html");
}

}  // namespace vq
