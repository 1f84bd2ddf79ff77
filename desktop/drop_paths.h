// Files dropped on the window arrive as a URI list; the page gets paths.
#pragma once

#include <string>
#include <vector>

namespace vq {

// The local paths of the `file://` entries of a NULL-terminated URI list, in
// order; entries that name no local file (http links, bad escapes) are left out.
std::vector<std::string> paths_from_uris(const char* const* uris);

// The payload of the page's drag-drop event: {"type": type} and, for a drop,
// "paths" as well.
std::string drag_drop_payload(const std::string& type, const std::vector<std::string>* paths);

}  // namespace vq
