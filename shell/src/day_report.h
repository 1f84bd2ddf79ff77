// The day report: the ledger's offloads of one day as a printable HTML page
// and a CSV table, "vexa-qor_{day}.html" and ".csv" in the "day-reports"
// folder of the records folder. It reads the ledger and the check log, and
// says for each roll where its card stands now (`standings`): how many
// copies still count, which failed a later check, and whether that is safe.
// Every text from the ledger, the host name and the day are HTML-escaped;
// the day names the files, so it may hold no '/' and no NUL (the caller
// refuses those). Sums saturate.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "copies.h"
#include "host.h"
#include "ledger.h"

namespace vq {

struct DayReportFiles {
    std::string html;
    std::string csv;
};

bool is_entry_of_day(const LedgerEntry& entry, std::string_view day);
// Each entry's project, runs of equal neighbours collapsed (A, A, B, A -> A, B, A).
std::vector<std::string> day_report_projects(const std::vector<LedgerEntry>& entries);
// The destinations that are not in `verified`, in order.
std::vector<std::string> day_report_new_dests(const std::vector<std::string>& dests,
                                              const std::vector<std::string>& verified);
// How many cards the entries are: one per card volume and file list, since a
// card offloaded twice (again, or after a failure) is still one card; an
// entry that names neither is a card of its own.
std::size_t day_report_cards(const std::vector<LedgerEntry>& entries);
std::string html_div_list(const std::vector<std::string>& texts);
std::string html_failed_div_list(const std::vector<std::string>& texts);

// Both documents for the day's entries, each with its card's standing now
// (`now`, same order), with the host name and the generation time
// ("%Y-%m-%d %H:%M:%S") given.
DayReportFiles render_day_report(const std::vector<LedgerEntry>& entries, const std::vector<Standing>& now,
                                 std::string_view day, std::string_view host_name, std::string_view generated);

// Writes both files, opens the HTML one through the host and returns its
// display path. Errors: "no offloads on {day}", "cannot make folder {}: {}",
// "cannot write {}: {}".
std::expected<std::string, std::string> day_report(Host& host, std::string_view day, std::uint64_t min_copies);

}  // namespace vq
