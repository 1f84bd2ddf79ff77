// A small XML pull reader for hash lists written by other tools. It turns a
// whole document into a flat list of start and end nodes and never expands an
// entity, follows a DTD or opens anything: only the five predefined entities
// and numeric character references are resolved. It works with loops and an
// explicit stack, so hostile nesting cannot exhaust the call stack.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

struct XmlNode {
    std::string name;                          // local name: after the first ':' of a prefixed name
    std::map<std::string, std::string> attrs;  // start tags only: local name -> unescaped value
    bool start = false;                        // true for a start node, false for an end node
    std::string text;                          // end nodes only: character data since the previous tag
};

// The document as nodes in document order, or the reader's error text.
// A leading UTF-8 byte-order mark is skipped. An empty-element tag gives a start
// node without attributes and an end node with empty text. Character data that
// cannot be unescaped (or is not UTF-8) is dropped; an attribute value that
// cannot is stored empty. CDATA is kept as written. Comments, processing
// instructions and document type declarations are skipped. Errors: malformed
// markup, an end tag that does not close the open element, elements still open
// at the end of the input.
std::expected<std::vector<XmlNode>, std::string> xml_nodes(std::string_view bytes);

// The same nodes handed to `on_node` one at a time as they are read, so that
// a large document is never held as nodes: reading takes memory for the
// current node and the open elements only. Nodes before an error have been
// handed on.
std::expected<void, std::string> xml_each(std::string_view bytes, const std::function<void(XmlNode&)>& on_node);

// The text with "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and numeric
// character references resolved; the text unchanged when any reference in it
// cannot be resolved.
std::string xml_unescape(std::string_view text);

// The same resolution, but none when some reference cannot be resolved.
std::optional<std::string> try_xml_unescape(std::string_view text);

}  // namespace vq
