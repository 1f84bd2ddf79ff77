/*
 * Turns a dropped, NULL-terminated URI list into local paths and wraps them in the JSON text of
 * the page's drag-drop event.
 */
#include "drop_paths.h"

#include <glib.h>

#include <nlohmann/json.hpp>

namespace vq {

std::vector<std::string> paths_from_uris(const char* const* uris) {
    std::vector<std::string> paths;
    for (; uris && *uris; ++uris) {
        char* host = nullptr;
        char* path = g_filename_from_uri(*uris, &host, nullptr);
        // A file URI naming another machine is no path here.
        if (path && (!host || g_strcmp0(host, "localhost") == 0)) paths.emplace_back(path);
        g_free(host);
        g_free(path);
    }
    return paths;
}

std::string drag_drop_payload(const std::string& type, const std::vector<std::string>* paths) {
    nlohmann::json payload = {{"type", type}};
    if (paths) payload["paths"] = *paths;
    // Compact output; invalid UTF-8 in a path is replaced instead of making `dump` throw.
    return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vq
