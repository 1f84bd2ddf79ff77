#include "known_drives.h"

#include <nlohmann/json.hpp>

#include "detect.h"
#include "jobs.h"
#include "ledger.h"
#include "records.h"

namespace vq {

bool KnownDrives::holds(const std::string& name, const std::optional<std::string>& uuid) const {
    return names.contains(name) || (uuid && !uuid->empty() && uuids.contains(*uuid));
}

KnownDrives known_drives() {
    KnownDrives known;
    // A records file that cannot be read names no drive: a card stays a
    // card, and the page says what is wrong with the file elsewhere.
    if (auto bytes = read_records_text(kSettingsFile); bytes && *bytes) {
        const nlohmann::json settings = nlohmann::json::parse(**bytes, nullptr, false);
        if (settings.is_object()) {
            auto drives = settings.find("drives");
            if (drives != settings.end() && drives->is_object())
                for (const auto& [name, ticked] : drives->items())
                    if (ticked.is_boolean() && ticked.get<bool>()) known.names.insert(name);
        }
    }
    if (const auto ledger = read_ledger())
        for (const auto& entry : *ledger)
            for (const auto& uuid : entry_strings(entry, "verified_volumes"))
                if (!uuid.empty()) known.uuids.insert(uuid);
    return known;
}

std::optional<std::string> card_kind(const VolumeInfo& volume, const KnownDrives& known) {
    auto kind = detect_card(volume.mount);
    if (kind && known.holds(volume.name, volume.uuid)) return std::nullopt;
    return kind;
}

}  // namespace vq
