#include "check_log.h"

#include "fsio.h"

namespace vq {

namespace {

constexpr std::string_view kChecksName = "checks.jsonl";

// The member's text, or none when missing or not a string.
const std::string* text_at(const LedgerEntry& line, const char* key) {
    auto it = line.find(key);
    return it != line.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The folder's path below the mount, or empty when it does not lie below it.
std::string below_mount(const std::string& folder, const std::string& mount) {
    if (mount == "/") return folder.size() > 1 && folder[0] == '/' ? folder.substr(1) : std::string();
    if (folder.size() <= mount.size() + 1 || folder.compare(0, mount.size(), mount) != 0 ||
        folder[mount.size()] != '/')
        return {};
    return folder.substr(mount.size() + 1);
}

}  // namespace

std::string copy_key(const CopyName& n) {
    if (n.card.empty() || n.roll.empty() || n.end.empty() || n.volume.empty()) return {};
    std::string key;
    key.reserve(n.card.size() + n.card_uuid.size() + n.roll.size() + n.end.size() + n.volume.size() + 4);
    for (const std::string* part : {&n.volume, &n.card, &n.card_uuid, &n.roll}) (key += *part) += '\x1f';
    return key += n.end;
}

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
    return append_records_file(kChecksName, line);
}

CheckLog::CheckLog(const std::vector<LedgerEntry>& lines) {
    for (const LedgerEntry& line : lines) {
        auto ok = line.find("ok");
        const std::string* end = text_at(line, "end_local");
        if (ok == line.end() || !ok->is_boolean() || !end) continue;
        const std::string* volume = text_at(line, "volume");
        const std::string* drive = text_at(line, "drive");
        CheckOutcome outcome{ok->get<bool>(), *end, drive ? *drive : std::string()};
        if (line.contains("copy_card")) {
            CopyName name;
            for (auto [key, part] : {std::pair{"copy_card", &name.card}, {"copy_card_uuid", &name.card_uuid},
                                     {"copy_roll", &name.roll}, {"copy_end", &name.end}, {"volume", &name.volume}})
                if (const std::string* t = text_at(line, key)) *part = *t;
            std::string key = copy_key(name);
            if (!key.empty()) by_copy_.insert_or_assign(std::move(key), std::move(outcome));
            continue;
        }
        const std::string* roll = text_at(line, "roll");
        if (!roll || roll->empty()) continue;
        const std::string on = volume ? *volume : std::string();
        auto& kept = by_path_[*roll];
        std::erase_if(kept, [&](const auto& k) { return k.first == on; });
        kept.emplace_back(on, std::move(outcome));
    }
}

CheckLog CheckLog::read() { return CheckLog(read_records_file(kChecksName)); }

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
