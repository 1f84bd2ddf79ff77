#include "app_context.h"

#include <charconv>

#include "version.h"

namespace vq {

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
    int parts[3] = {};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (p == end || *p != '.') return std::unexpected("not a version: " + std::string(text));
            ++p;
        }
        auto [next, ec] = std::from_chars(p, end, parts[i]);
        if (ec != std::errc() || next == p || parts[i] < 0)
            return std::unexpected("not a version: " + std::string(text));
        p = next;
    }
    if (p != end) return std::unexpected("not a version: " + std::string(text));
    return SemVer{parts[0], parts[1], parts[2]};
}

std::expected<AppContext, std::string> build_app_context(AssetTable assets) {
    AppContext ctx;
    ctx.product_name = "Vexa Qor";
    ctx.version_text = VQ_VERSION;
    // The maker has no domain of its own yet: the id lives under the same
    // reserved name as the site root, and changes when a real one exists.
    ctx.identifier = "invalid.vexa.Qor";
    ctx.icon_name = "vexa-qor";
    ctx.window.title = ctx.product_name;
    ctx.content_policy = std::string(embedded_content_policy());
    ctx.bridge_script = std::string(embedded_bridge_script());
    ctx.assets = std::make_shared<const AssetTable>(std::move(assets));
    auto version = parse_semver(ctx.version_text);
    if (!version) return std::unexpected(version.error());
    ctx.version = *version;
    return ctx;
}

}  // namespace vq
