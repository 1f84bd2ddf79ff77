// Feeds arbitrary bytes to the hash-list readers. Besides not crashing, the
// node list must be balanced (every start node closed in order) and both MHL
// readers must fail exactly when the node reader does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "mhl.h"
#include "xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto nodes = vq::xml_nodes(bytes);
    if (nodes) {
        std::vector<const std::string*> open;
        for (const vq::XmlNode& node : *nodes) {
            if (node.start) {
                if (!node.text.empty()) std::abort();
                open.push_back(&node.name);
            } else {
                if (open.empty() || *open.back() != node.name || !node.attrs.empty()) std::abort();
                open.pop_back();
            }
        }
        if (!open.empty()) std::abort();
    }
    auto asc = vq::parse_mhl_file(bytes);
    auto classic = vq::parse_classic_mhl(bytes);
    if (asc.has_value() != nodes.has_value() || classic.has_value() != nodes.has_value()) std::abort();
    if (asc)
        for (const vq::MhlEntry& entry : *asc) (void)vq::safe_entry_path(entry.path);
    std::string unescaped = vq::xml_unescape(bytes);
    if (!vq::try_xml_unescape(bytes) && unescaped != bytes) std::abort();
    return 0;
}
