#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <limits>

#include "fsio.h"
#include "in_parts.h"
#include "unicode.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string member_text(const LedgerEntry& entry, std::string_view key) {
    if (!entry.is_object()) return {};
    auto it = entry.find(std::string(key));
    if (it == entry.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

// One ledger line as an object; absent for anything else.
std::optional<LedgerEntry> parse_line(std::string_view line) {
    // Each line is judged alone, so one bad byte costs one line, not the ledger.
    if (!valid_utf8(line)) return std::nullopt;
    // The JSON reader would skip a byte-order mark silently; a ledger line
    // never starts with one, so such a line is damaged.
    if (line.substr(0, kByteOrderMark.size()) == kByteOrderMark) return std::nullopt;
    LedgerEntry value = LedgerEntry::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

std::string line_text(const LedgerEntry& entry) {
    return entry.dump(-1, ' ', false, LedgerEntry::error_handler_t::replace) + "\n";
}

// The lines of `text` as `read_records_lines` gives them: without "\n" and
// a "\r" before it; a line past `kRecordLineBound` is passed over.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.size() > kRecordLineBound) continue;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

// Each of `lines` as an object, in order; years of lines are parsed in a
// few parts at once.
std::vector<std::optional<LedgerEntry>> parse_lines(const std::vector<std::string_view>& lines) {
    std::vector<std::optional<LedgerEntry>> parsed(lines.size());
    constexpr std::size_t kPartLines = 2000;
    const std::size_t parts = std::clamp<std::size_t>(lines.size() / kPartLines, 1, 4);
    auto parse_part = [&](std::size_t p) {
        for (std::size_t i = lines.size() * p / parts; i < lines.size() * (p + 1) / parts; ++i)
            parsed[i] = parse_line(lines[i]);
    };
    // A failure in any part (out of memory) reaches the caller as the read's own.
    run_in_parts(parts, parse_part);
    return parsed;
}

// The object lines of the file that `wanted` lets through, in file order.
std::expected<std::vector<LedgerEntry>, std::string> read_entries(
    const RecordsFile& file, const std::function<bool(std::string_view)>& wanted) {
    auto text = read_records_text(file);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::vector<LedgerEntry>();
    std::vector<std::string_view> lines = split_lines(**text);
    std::erase_if(lines, [&](std::string_view line) { return !wanted(line); });
    std::vector<std::optional<LedgerEntry>> parsed = parse_lines(lines);
    std::vector<LedgerEntry> entries;
    entries.reserve(parsed.size());
    for (auto& entry : parsed)
        if (entry) entries.push_back(std::move(*entry));
    return entries;
}

}  // namespace

std::vector<RecordsLine> parse_records_lines(std::string_view text) {
    const std::vector<std::string_view> lines = split_lines(text);
    std::vector<std::optional<LedgerEntry>> parsed = parse_lines(lines);
    std::vector<RecordsLine> out;
    out.reserve(parsed.size());
    for (std::size_t i = 0; i < parsed.size(); ++i)
        if (parsed[i]) out.push_back({std::move(*parsed[i]), std::string(lines[i])});
    return out;
}

std::expected<std::vector<LedgerEntry>, std::string> read_records_file(const RecordsFile& file) {
    return read_entries(file, [](std::string_view) { return true; });
}

std::expected<std::vector<LedgerEntry>, std::string> read_ledger_naming(const std::vector<std::string>& texts) {
    // A member's text without escapes stands in the line as it is; a line
    // with an escape anywhere is parsed and judged like any other.
    return read_entries(kLedgerFile, [&](std::string_view line) {
        if (line.find('\\') != std::string_view::npos) return true;
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& t) { return line.find(t) != std::string_view::npos; });
    });
}

std::expected<std::vector<LedgerEntry>, std::string> read_ledger() { return read_records_file(kLedgerFile); }

std::expected<void, std::string> append_ledger(const LedgerEntry& entry) {
    return append_records_text(kLedgerFile.name, line_text(entry), "cannot write the ledger ",
                               "cannot write the ledger: ");
}

std::expected<void, std::string> append_records_file(std::string_view name, const LedgerEntry& entry) {
    const std::string path = display_path(records_path(name));
    return append_records_text(name, line_text(entry), "cannot write ", "cannot write " + path + ": ");
}

std::string entry_project(const LedgerEntry& entry) { return member_text(entry, "project"); }
std::string entry_roll(const LedgerEntry& entry) { return member_text(entry, "roll"); }
std::string entry_result(const LedgerEntry& entry) { return member_text(entry, "result"); }
std::string entry_end_local(const LedgerEntry& entry) { return member_text(entry, "end_local"); }

std::vector<std::string> entry_strings(const LedgerEntry& entry, std::string_view key) {
    std::vector<std::string> out;
    if (!entry.is_object()) return out;
    auto it = entry.find(std::string(key));
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& element : *it) {
        if (element.is_string()) out.push_back(element.get<std::string>());
    }
    return out;
}

std::vector<std::string> entry_verified(const LedgerEntry& entry) {
    if (entry.is_object()) {
        if (auto it = entry.find("verified"); it != entry.end() && it->is_array()) {
            return entry_strings(entry, "verified");
        }
    }
    if (entry_result(entry) == "PASS") return entry_strings(entry, "dests");
    return {};
}

bool entry_matches_fingerprint(const LedgerEntry& entry, std::string_view fingerprint, std::string_view legacy) {
    const std::string f = member_text(entry, "fingerprint");
    if (f == fingerprint || f == legacy) return true;
    return !legacy.empty() && member_text(entry, "legacy_fingerprint") == legacy;
}

bool entry_is_card(const LedgerEntry& entry, std::string_view fingerprint, std::string_view legacy,
                   const std::optional<std::string>& card_uuid) {
    if (!card_uuid || card_uuid->empty() || !entry_matches_fingerprint(entry, fingerprint, legacy)) return false;
    return member_text(entry, "card_uuid") == *card_uuid;
}

bool already_verified(std::string_view fingerprint, std::string_view legacy,
                      const std::optional<std::string>& card_uuid, const LedgerEntry& entry) {
    return entry_is_card(entry, fingerprint, legacy, card_uuid) && !entry_verified(entry).empty();
}

std::vector<std::string> rolls_of_project(const std::vector<LedgerEntry>& entries, std::string_view project) {
    std::vector<std::string> rolls;
    for (const auto& entry : entries) {
        if (entry_project(entry) == project) rolls.push_back(entry_roll(entry));
    }
    return rolls;
}

std::string next_roll_name(std::string_view project) {
    const auto ledger = read_ledger();
    if (!ledger) return "A001";
    const std::vector<std::string> rolls = rolls_of_project(*ledger, project);
    if (rolls.empty()) return "A001";
    auto pattern = Pattern::compile("^([A-Za-z_]*)(\\d+)$");
    if (!pattern) return "A001";
    auto m = pattern->find(rolls.back());
    if (!m) return "A001";
    const std::string& prefix = (*m)[1];
    const std::string& digits = (*m)[2];
    // \d also takes other scripts' digits; only ASCII digits are counted on.
    // A value that does not fit, or the largest one, starts again at 1.
    std::uint64_t n = 1;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc() && end == digits.data() + digits.size() &&
        value < std::numeric_limits<std::uint64_t>::max()) {
        n = value + 1;
    }
    std::string number = std::to_string(n);
    if (number.size() < digits.size()) number.insert(0, digits.size() - number.size(), '0');
    return prefix + number;
}

}  // namespace vq
