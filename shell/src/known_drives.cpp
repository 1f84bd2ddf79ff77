#include "known_drives.h"

#include <nlohmann/json.hpp>

#include "detect.h"
#include "fsio.h"
#include "jobs.h"
#include "ledger.h"

namespace vq {

bool KnownDrives::holds(const std::string& name, const std::optional<std::string>& uuid) const {
    return names.contains(name) || (uuid && !uuid->empty() && uuids.contains(*uuid));
}

KnownDrives known_drives() {
    KnownDrives known;
    if (auto bytes = read_whole_file(app_settings_path())) {
        const nlohmann::json settings = nlohmann::json::parse(*bytes, nullptr, false);
        if (settings.is_object()) {
            auto drives = settings.find("drives");
            if (drives != settings.end() && drives->is_object())
                for (const auto& [name, ticked] : drives->items())
                    if (ticked.is_boolean() && ticked.get<bool>()) known.names.insert(name);
        }
    }
    for (const auto& entry : read_ledger())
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
