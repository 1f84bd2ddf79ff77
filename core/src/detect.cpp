/*
 * Guesses the kind of card a volume holds from the upper-cased names in its root folder, testing
 * kinds in a fixed order so that the first match wins. A DCIM folder gets one more listing to pick
 * GoPro or DJI. An unreadable root gives none.
 */
#include "detect.h"

#include <vector>

#include "fsio.h"
#include "unicode.h"

namespace vq {

namespace {

// The kind of a DCIM folder by the names inside it; unreadable counts as empty.
std::string dcim_kind(const std::string& dcim) {
    std::vector<std::string> upper;
    if (auto names = list_dir(dcim)) {
        for (const auto& name : *names) upper.push_back(to_upper(name));
    }
    // GoPro is tested over every name before DJI, so a folder holding both reads as GoPro.
    for (const auto& u : upper) {
        if (u.find("GOPRO") != std::string::npos) return "GoPro";
    }
    for (const auto& u : upper) {
        if (u.find("MEDIA") != std::string::npos || u.find("DJI") != std::string::npos) return "DJI";
    }
    return "Camera";
}

}  // namespace

std::optional<std::string> detect_card(const std::string& root) {
    auto listed = list_dir(root);
    if (!listed) return std::nullopt;
    const std::vector<std::string>& names = *listed;
    std::vector<std::string> upper;
    upper.reserve(names.size());
    for (const auto& name : names) upper.push_back(to_upper(name));

    auto any = [&](auto&& pred) {
        for (const auto& u : upper) {
            if (pred(u)) return true;
        }
        return false;
    };
    auto named = [&](std::string_view want) { return any([&](const std::string& u) { return u == want; }); };

    if (named("XDROOT")) return "Sony";
    // PRIVATE alone is not enough: the M4ROOT folder must also exist beneath it.
    if (named("PRIVATE") && file_info(join_rel(root, "PRIVATE/M4ROOT"))) return "Sony";
    if (named("CONTENTS")) return "Canon";
    if (named("CRM")) return "Canon";
    if (any([](const std::string& u) { return u.ends_with(".RDM"); })) return "RED";
    // If compiling fails, the ARRI test is skipped; "A001R1AB" matches as letter, three digits, R,
    // then three.
    auto arri = Pattern::compile("^[A-Z]\\d{3}R[A-Z0-9]{2,4}$");
    if (arri && any([&](const std::string& u) { return arri->matches(u); })) return "ARRI";
    if (any([](const std::string& u) { return u.ends_with(".BRAW"); })) return "Blackmagic";
    for (std::size_t i = 0; i < upper.size(); ++i) {
        // The path is joined from names[i] because the upper-cased name may not exist on a
        // case-sensitive drive.
        if (upper[i] == "DCIM") return dcim_kind(join_rel(root, names[i]));
    }
    if (any([](const std::string& u) { return u.ends_with(".WAV"); })) return "Sound";
    if (named("SOUND")) return "Sound";
    if (any([](const std::string& u) { return u.starts_with("SOUND_"); })) return "Sound";
    if (names.size() < 400 && any([](const std::string& u) {
            return u.ends_with(".MXF") || u.ends_with(".MOV") || u.ends_with(".MP4");
        })) {
        return "Camera";
    }
    return std::nullopt;
}

}  // namespace vq
