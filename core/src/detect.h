// The card kind of a volume, read from the names in its root folder only
// ("Sony", "Canon", "RED", "ARRI", "Blackmagic", "GoPro", "DJI", "Camera",
// "Sound"), or absent. Reads two listings at most; never fails.
#pragma once

#include <optional>
#include <string>

namespace vq {

std::optional<std::string> detect_card(const std::string& root);

}  // namespace vq
