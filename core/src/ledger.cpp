#include "ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "fsio.h"
#include "unicode.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {

namespace {

constexpr std::string_view kLedgerName = "ledger.jsonl";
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

// Appends one line to the records folder's file `name`. The errors start
// with `at_path` followed by the file's path, or with `after_open` where the
// path is not repeated.
std::expected<void, std::string> append_line(std::string_view name, const LedgerEntry& entry,
                                             const std::string& at_path, const std::string& after_open) {
    const std::string dir = logs_dir();
    if (auto made = make_dir_all(dir); !made) return std::unexpected(made.error());
    const std::string path = join_rel(dir, name);
    std::string text = entry.dump(-1, ' ', false, LedgerEntry::error_handler_t::replace);
    text.push_back('\n');

    if (path.find('\0') != std::string::npos) {
        return std::unexpected(at_path + display_path(path) + ": " + io_error_text(EINVAL));
    }
    // O_NONBLOCK: opening a device or FIFO in the file's place never waits.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644));
    if (!fd) {
        return std::unexpected(at_path + display_path(path) + ": " + io_error_text(errno));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(after_open + io_error_text(errno));
    // Anything else would swallow the line and still report it written.
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(at_path + display_path(path) + ": not a regular file");
    }
    // A torn earlier write leaves a line without its line feed; ending it
    // first keeps the new line readable on its own.
    if (st.st_size > 0) {
        char last = 0;
        ssize_t n;
        do {
            n = ::pread(fd.get(), &last, 1, st.st_size - 1);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(after_open + io_error_text(errno));
        if (n == 1 && last != '\n') text.insert(text.begin(), '\n');
    }
    if (!write_all(fd.get(), text)) return std::unexpected(after_open + io_error_text(errno));
    ::fsync(fd.get());  // not reported: the line is written either way
    return {};
}

}  // namespace

std::string logs_dir() {
    const char* value = std::getenv("VEXA_QOR_LOGS");
    if (value != nullptr && *value != '\0' && valid_utf8(value)) return value;
    return join_rel(home_dir(), "vexa-qor-logs");
}

std::vector<LedgerEntry> read_records_file(std::string_view name) {
    std::vector<LedgerEntry> entries;
    auto text = read_whole_file(join_rel(logs_dir(), name));
    if (!text) return entries;
    std::string_view rest(*text);
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (nl == std::string_view::npos) {
            rest = {};
        } else {
            rest.remove_prefix(nl + 1);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        }
        if (auto entry = parse_line(line)) entries.push_back(std::move(*entry));
    }
    return entries;
}

std::vector<LedgerEntry> read_ledger() { return read_records_file(kLedgerName); }

std::expected<void, std::string> append_ledger(const LedgerEntry& entry) {
    return append_line(kLedgerName, entry, "cannot write the ledger ", "cannot write the ledger: ");
}

std::expected<void, std::string> append_records_file(std::string_view name, const LedgerEntry& entry) {
    const std::string path = display_path(join_rel(logs_dir(), name));
    return append_line(name, entry, "cannot write ", "cannot write " + path + ": ");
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
    const std::vector<std::string> rolls = rolls_of_project(read_ledger(), project);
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
