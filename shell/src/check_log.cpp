#include "check_log.h"

#include <algorithm>

#include "fsio.h"
#include "in_parts.h"
#include "records.h"

namespace vq {

namespace {

// The folder's path below the mount, or empty when it does not lie below it.
std::string below_mount(const std::string& folder, const std::string& mount) {
    if (mount == "/") return folder.size() > 1 && folder[0] == '/' ? folder.substr(1) : std::string();
    if (folder.size() <= mount.size() + 1 || folder.compare(0, mount.size(), mount) != 0 ||
        folder[mount.size()] != '/')
        return {};
    return folder.substr(mount.size() + 1);
}

}  // namespace

namespace {

// Writes the key into `key` (kept by the caller, so that years of lines
// reuse one buffer); empty when the name is incomplete.
void key_into(std::string& key, std::string_view card, std::string_view card_uuid, std::string_view roll,
              std::string_view end, std::string_view volume) {
    key.clear();
    if (card.empty() || roll.empty() || end.empty() || volume.empty()) return;
    key.reserve(card.size() + card_uuid.size() + roll.size() + end.size() + volume.size() + 4);
    for (std::string_view part : {volume, card, card_uuid, roll}) (key += part) += '\x1f';
    key += end;
}

std::string key_of(std::string_view card, std::string_view card_uuid, std::string_view roll, std::string_view end,
                   std::string_view volume) {
    std::string key;
    key_into(key, card, card_uuid, roll, end, volume);
    return key;
}

}  // namespace

std::string copy_key(const CopyName& n) { return key_of(n.card, n.card_uuid, n.roll, n.end, n.volume); }

LedgerEntry check_line(const std::string& roll, const std::optional<VolumeInfo>& volume, bool ok,
                       const std::string& end_local, const CopyName& copy) {
    LedgerEntry line = LedgerEntry::object();
    line["copy_card"] = copy.card;
    line["copy_card_uuid"] = copy.card_uuid;
    line["copy_end"] = copy.end;
    line["copy_roll"] = copy.roll;
    line["drive"] = volume ? volume->name : std::string();
    line["end_local"] = end_local;
    line["ok"] = ok;
    line["rel"] = volume ? display_path(below_mount(roll, volume->mount)) : std::string();
    line["roll"] = display_path(roll);
    line["volume"] = volume ? volume->uuid.value_or("") : std::string();
    return line;
}

std::expected<void, std::string> record_check(const LedgerEntry& line) {
    return append_records_file(kChecksFile.name, line);
}

// The members of one line that the log keeps; a member of another kind
// reads as missing.
// Texts are views of the line's own text, kept only while it is added.
struct CheckLog::Line {
    std::optional<bool> ok;
    std::optional<std::string_view> end_local;
    bool names_copy = false;  // a "copy_card" member, of any kind
    std::string_view copy_card, copy_card_uuid, copy_end, copy_roll, drive, roll, volume;

    // The text member `key` kept here; null for another key.
    std::string_view* text(std::string_view key) {
        if (key == "copy_card") return &copy_card;
        if (key == "copy_card_uuid") return &copy_card_uuid;
        if (key == "copy_end") return &copy_end;
        if (key == "copy_roll") return &copy_roll;
        if (key == "drive") return &drive;
        if (key == "roll") return &roll;
        if (key == "volume") return &volume;
        return nullptr;
    }
    // Member `key` holds a text (or, with none, a value of another kind).
    void take(std::string_view key, std::optional<std::string_view> value, std::optional<bool> flag) {
        if (key == "ok") {
            ok = flag;
            return;
        }
        if (key == "end_local") {
            end_local = value;
            return;
        }
        if (key == "copy_card") names_copy = true;
        if (std::string_view* kept = text(key)) *kept = value.value_or(std::string_view());
    }
};

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void skip_space(std::string_view s, std::size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
}

// A text without escapes or control characters, from the opening quote at
// `i`; false for anything else, which the JSON reader then judges.
bool plain_text(std::string_view s, std::size_t& i, std::string_view& out) {
    const std::size_t begin = ++i;
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"') {
            out = s.substr(begin, i - begin);
            ++i;
            return true;
        }
        if (c == '\\' || c < 0x20) return false;
    }
    return false;
}

bool literal(std::string_view s, std::size_t& i, std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
}

}  // namespace

// A line as the check job writes it: one flat object of plain texts and
// booleans. Anything else (escapes, numbers, nested values, damage) is left
// to the JSON reader: false.
static bool scan_flat_line(std::string_view s, CheckLog::Line& out) {
    std::size_t i = 0;
    skip_space(s, i);
    if (i >= s.size() || s[i] != '{') return false;
    ++i;
    skip_space(s, i);
    if (i < s.size() && s[i] == '}') return ++i, skip_space(s, i), i == s.size();
    while (true) {
        std::string_view key;
        skip_space(s, i);
        if (i >= s.size() || s[i] != '"' || !plain_text(s, i, key)) return false;
        skip_space(s, i);
        if (i >= s.size() || s[i] != ':') return false;
        ++i;
        skip_space(s, i);
        if (i >= s.size()) return false;
        std::string_view value;
        if (s[i] == '"') {
            if (!plain_text(s, i, value)) return false;
            out.take(key, value, std::nullopt);
        } else if (literal(s, i, "true")) {
            out.take(key, std::nullopt, true);
        } else if (literal(s, i, "false")) {
            out.take(key, std::nullopt, false);
        } else if (literal(s, i, "null")) {
            out.take(key, std::nullopt, std::nullopt);
        } else {
            return false;
        }
        skip_space(s, i);
        if (i >= s.size()) return false;
        if (s[i] == ',') {
            ++i;
            continue;
        }
        if (s[i] != '}') return false;
        ++i;
        skip_space(s, i);
        return i == s.size();
    }
}

static CheckLog::Line line_of(const LedgerEntry& object) {
    CheckLog::Line line;
    for (const auto& [key, value] : object.items()) {
        if (value.is_string()) line.take(key, *value.get_ptr<const std::string*>(), std::nullopt);
        else line.take(key, std::nullopt, value.is_boolean() ? std::optional<bool>(value.get<bool>()) : std::nullopt);
    }
    return line;
}

CheckLog::CheckLog(const std::vector<LedgerEntry>& lines) {
    for (const LedgerEntry& line : lines)
        if (line.is_object()) add(line_of(line));
}

void CheckLog::add_line(std::string_view text) { add_line(text, nullptr); }

void CheckLog::add_line_of_cards(std::string_view text, const std::vector<std::string>& cards) {
    add_line(text, &cards);
}

void CheckLog::add_line(std::string_view text, const std::vector<std::string>* cards) {
    auto wanted = [cards](const Line& line) {
        return !cards || !line.names_copy || std::find(cards->begin(), cards->end(), line.copy_card) != cards->end();
    };
    // Each line is judged alone, as the ledger's are.
    const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (text.empty() || (!ascii && (!valid_utf8(text) || text.starts_with(kByteOrderMark)))) return;
    Line line;
    if (scan_flat_line(text, line)) {
        if (wanted(line)) add(std::move(line));
        return;
    }
    const LedgerEntry value = LedgerEntry::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return;
    if (Line parsed = line_of(value); wanted(parsed)) add(std::move(parsed));
}

void CheckLog::add(Line line) {
    if (!line.ok || !line.end_local) return;
    if (line.names_copy) {
        key_into(key_buffer_, line.copy_card, line.copy_card_uuid, line.copy_roll, line.copy_end, line.volume);
        if (key_buffer_.empty()) return;
        // A copy checked again takes the new outcome in the place of the old.
        if (auto it = by_copy_.find(key_buffer_); it != by_copy_.end()) {
            it->second.ok = *line.ok;
            it->second.end_local.assign(*line.end_local);
            it->second.drive.assign(line.drive);
        } else {
            by_copy_.emplace(key_buffer_, CheckOutcome{*line.ok, std::string(*line.end_local), std::string(line.drive)});
        }
        return;
    }
    CheckOutcome outcome{*line.ok, std::string(*line.end_local), std::string(line.drive)};
    if (line.roll.empty()) return;
    auto& kept = by_path_[std::string(line.roll)];
    std::erase_if(kept, [&](const auto& k) { return k.first == line.volume; });
    kept.emplace_back(std::string(line.volume), std::move(outcome));
}

void CheckLog::add_text(std::string_view text, const std::vector<std::string>* cards) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_line(line, cards);
    }
}

void CheckLog::append(CheckLog&& later) {
    for (auto& [key, outcome] : later.by_copy_) by_copy_.insert_or_assign(key, std::move(outcome));
    for (auto& [path, lines] : later.by_path_) {
        auto& kept = by_path_[path];
        for (auto& line : lines) {
            std::erase_if(kept, [&](const auto& k) { return k.first == line.first; });
            kept.push_back(std::move(line));
        }
    }
}

std::expected<CheckLog, std::string> CheckLog::read() { return read_filtered(nullptr); }

std::expected<CheckLog, std::string> CheckLog::read_of_cards(const std::vector<std::string>& cards) {
    return read_filtered(&cards);
}

bool CheckLog::operator==(const CheckLog& other) const {
    return by_copy_ == other.by_copy_ && by_path_ == other.by_path_;
}

CheckLog CheckLog::parse(std::string_view text) { return parse_filtered(text, nullptr); }

std::expected<CheckLog, std::string> CheckLog::read_filtered(const std::vector<std::string>* cards) {
    auto text = read_records_text(kChecksFile);
    if (!text) return std::unexpected(text.error());
    if (!*text) return CheckLog();
    return parse_filtered(**text, cards);
}

CheckLog CheckLog::parse_filtered(std::string_view text, const std::vector<std::string>* cards) {
    // Years of checks are read in a few parts at once, each part whole
    // lines, then joined in file order (a later line still decides).
    constexpr std::size_t kPartBytes = 8 << 20;
    const std::size_t parts = std::clamp<std::size_t>(text.size() / kPartBytes, 1, 4);
    std::vector<std::string_view> pieces;
    std::string_view rest(text);
    for (std::size_t p = 1; p < parts; ++p) {
        auto cut = rest.find('\n', rest.size() / (parts - p + 1));
        if (cut == std::string_view::npos) break;
        pieces.push_back(rest.substr(0, cut + 1));
        rest.remove_prefix(cut + 1);
    }
    pieces.push_back(rest);
    std::vector<CheckLog> logs(pieces.size());
    // A failure in any part (out of memory) reaches the caller as the read's own.
    run_in_parts(pieces.size(), [&](std::size_t p) { logs[p].add_text(pieces[p], cards); });
    CheckLog log = std::move(logs[0]);
    for (std::size_t p = 1; p < logs.size(); ++p) log.append(std::move(logs[p]));
    return log;
}

const CheckOutcome* CheckLog::of_copy(const std::string& key) const {
    auto it = by_copy_.find(key);
    return it == by_copy_.end() ? nullptr : &it->second;
}

const CheckOutcome* CheckLog::of_path(const std::string& path, const std::string& volume) const {
    auto it = by_path_.find(path);
    if (it == by_path_.end()) return nullptr;
    // With one of the two serials unknown, the same path is all that ties them.
    const CheckOutcome* latest = nullptr;
    for (const auto& [on, outcome] : it->second)
        if ((on == volume || on.empty() || volume.empty()) && (!latest || outcome.end_local >= latest->end_local))
            latest = &outcome;
    return latest;
}

}  // namespace vq
