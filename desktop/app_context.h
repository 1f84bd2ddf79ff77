// What the application is before its window exists: identity, the one
// window's settings, the page's content policy, the bridge script and the
// embedded page. Built once at start (`build_app_context`, on the start-up
// thread) and read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "assets.h"

namespace vq {

// The application's own URI scheme and origin; the page is served only there.
inline constexpr char kAppScheme[] = "qor";
inline constexpr char kAppOrigin[] = "qor://app";

struct SemVer {
    int major = 0;
    int minor = 0;
    int patch = 0;
};

// "2.1.1" -> {2, 1, 1}; an error for anything that is not three decimal numbers.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct WindowConfig {
    std::string label = "main";
    std::string content = "index.html";  // within the app's origin
    std::string title;
    int width = 1180;  // inner size at creation, logical pixels
    int height = 780;
    int min_width = 900;
    int min_height = 600;
    std::uint32_t background = 0x141414;  // opaque RGB, the page's ground
    bool dark_theme = true;
    bool resizable = true;
    bool file_drop = true;
};

struct AppContext {
    std::string product_name;
    std::string version_text;
    SemVer version;
    std::string identifier;  // reverse-domain application id
    std::string icon_name;   // the icon in the desktop's icon theme
    WindowConfig window;
    std::string content_policy;  // sent with every HTML response
    std::string bridge_script;   // injected at document start
    std::shared_ptr<const AssetTable> assets;
};

// Fails only on its own fixed data (a version text that does not parse).
std::expected<AppContext, std::string> build_app_context(AssetTable assets);

}  // namespace vq
