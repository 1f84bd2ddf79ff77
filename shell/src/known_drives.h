// Which volumes are the operator's drives, whatever lies at their top.
//
// A volume with a camera card's layout (`detect_card`) is a card, unless the
// operator has made it a drive: ticked as a destination in the page's
// settings (by name), or holding a copy the ledger records as verified (by
// volume id). A sound recorder's folder copied to the top of a drive, say,
// never turns that drive into a card. The drive list, the seal's refusal and
// the check's search all ask `card_kind`, so no two of them disagree.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "volume.h"

namespace vq {

struct KnownDrives {
    std::set<std::string> names;  // ticked in the settings
    std::set<std::string> uuids;  // holding a verified copy
    bool holds(const std::string& name, const std::optional<std::string>& uuid) const;
};

// Reads the page's settings and the ledger; either one missing or damaged
// adds nothing.
KnownDrives known_drives();

// The camera kind of the card on `volume`, or none when it has no card's
// layout or is a known drive. Blocks on the volume.
std::optional<std::string> card_kind(const VolumeInfo& volume, const KnownDrives& known);

}  // namespace vq
