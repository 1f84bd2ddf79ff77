/*
 * A small XML reader that walks a byte string once and reports elements through a callback instead
 * of building a tree. `Reader` keeps a stack of open qualified names and the text gathered since
 * the last tag. Each start tag is emitted with its attributes, and each end tag is emitted
 * carrying that gathered text. Processing instructions, comments and the document type declaration
 * are skipped. Any structural error stops the walk with a message giving the byte offset.
 * `xml_nodes` collects the emitted nodes into a vector, and the unescape helpers resolve the five
 * predefined entities and numeric character references.
 */
#include "xml.h"

#include <cstdint>
#include <set>

#include "fsio.h"

namespace vq {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Characters that end a name in a tag.
bool ends_name(char c) {
    return is_space(c) || c == '>' || c == '/' || c == '=' || c == '<' || c == '"' || c == '\'';
}

// Drops any prefix, so "dc:title" and "title" both yield "title"; bytes that are not valid UTF-8
// are mended by `lossy_utf8`.
std::string local_name(std::string_view qname) {
    auto colon = qname.find(':');
    if (colon != std::string_view::npos) qname = qname.substr(colon + 1);
    return lossy_utf8(qname);
}

// Encodes one scalar value in 1 to 4 bytes; for example 0xE9 gives 0xC3 0xA9 (0xC0|3, then
// 0x80|0x29).
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "#65" or "#x41" (the part between '&' and ';'); none unless it names a
// Unicode scalar value other than NUL.
std::optional<std::uint32_t> char_ref(std::string_view ref) {
    // "#" alone is too short, and "#x" with no digits is rejected below; only a lowercase 'x'
    // selects base 16, so "#X41" fails on its 'X'.
    if (ref.size() < 2 || ref[0] != '#') return std::nullopt;
    ref.remove_prefix(1);
    unsigned base = 10;
    if (ref[0] == 'x') {
        base = 16;
        ref.remove_prefix(1);
        if (ref.empty()) return std::nullopt;
    }
    std::uint32_t value = 0;
    for (char c : ref) {
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        value = value * base + digit;
        // Checking after every digit keeps the value from overflowing 32 bits: at most
        // 0x10FFFF*16+15 is ever computed. For example "#x41" gives 65.
        if (value > 0x10FFFF) return std::nullopt;
    }
    // NUL and the surrogate range are not characters XML may carry.
    if (value == 0 || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    return value;
}

struct Reader {
    Reader(std::string_view bytes, const std::function<void(XmlNode&)>& on_node) : s(bytes), emit(on_node) {}

    std::string_view s;
    // A reference, so the caller's callback must outlive the reader, as it does inside `xml_each`.
    const std::function<void(XmlNode&)>& emit;
    std::size_t i = 0;
    // Views into `s`, valid for the whole run since `s` is never reassigned.
    std::vector<std::string_view> open;  // qualified names of the open elements
    // Text since the most recent tag; a start or end tag clears it, so an element's text is only
    // what follows its last child.
    std::string gathered;

    bool at(std::string_view prefix) const { return s.substr(i, prefix.size()) == prefix; }

    std::string error(std::string_view what) const {
        // Inside a tag `i` still points at the tag's '<', so errors there report where the tag
        // begins.
        return std::string(what) + " at byte " + std::to_string(i);
    }

    std::expected<void, std::string> skip_past(std::string_view terminator, std::string_view what) {
        auto end = s.find(terminator, i);
        if (end == std::string_view::npos) return std::unexpected(error(what));
        i = end + terminator.size();
        return {};
    }

    // "<!DOCTYPE ...>" with an optional internal subset, skipped whole; nothing
    // in it is ever declared or loaded.
    std::expected<void, std::string> skip_doctype() {
        std::size_t start = i;
        // Steps past the 9 bytes of "<!DOCTYPE".
        i += 9;
        int depth = 0;
        char quote = 0;
        while (i < s.size()) {
            char c = s[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (at("<!--")) {
                auto end = s.find("-->", i + 4);
                if (end == std::string_view::npos) break;
                i = end + 3;
                continue;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '[') {
                ++depth;
            } else if (c == ']') {
                if (depth > 0) --depth;
            } else if (c == '>' && depth == 0) {
                ++i;
                return {};
            }
            ++i;
        }
        // Rewinds so the error names the byte where the declaration began.
        i = start;
        return std::unexpected(error("unterminated document type declaration"));
    }

    std::expected<void, std::string> end_tag() {
        auto close = s.find('>', i + 2);
        if (close == std::string_view::npos) return std::unexpected(error("unterminated end tag"));
        std::string_view qname = s.substr(i + 2, close - i - 2);
        while (!qname.empty() && is_space(qname.back())) qname.remove_suffix(1);
        for (char c : qname)
            if (ends_name(c)) return std::unexpected(error("malformed end tag"));
        if (qname.empty()) return std::unexpected(error("end tag without a name"));
        if (open.empty()) return std::unexpected(error("end tag </" + lossy_utf8(qname) + "> without a start tag"));
        // Qualified names are compared, so "<a:x>" must be closed by "</a:x>" and not by "</x>".
        if (open.back() != qname)
            return std::unexpected(error("end tag </" + lossy_utf8(qname) + "> does not close <" +
                                         lossy_utf8(open.back()) + ">"));
        open.pop_back();
        // Moving out leaves `gathered` in an unspecified state; the clear below makes it empty
        // again.
        XmlNode node{local_name(qname), {}, false, std::move(gathered)};
        gathered.clear();
        emit(node);
        i = close + 1;
        return {};
    }

    std::expected<void, std::string> start_tag() {
        std::size_t j = i + 1;
        while (j < s.size() && !ends_name(s[j])) ++j;
        std::string_view qname = s.substr(i + 1, j - i - 1);
        if (qname.empty()) return std::unexpected(error("tag without a name"));
        XmlNode node{local_name(qname), {}, true, {}};
        std::set<std::string_view> seen;
        bool empty_element = false;
        for (;;) {
            bool spaced = false;
            while (j < s.size() && is_space(s[j])) {
                ++j;
                spaced = true;
            }
            if (j >= s.size()) return std::unexpected(error("unterminated tag"));
            if (s[j] == '>') {
                ++j;
                break;
            }
            if (s[j] == '/') {
                if (j + 1 < s.size() && s[j + 1] == '>') {
                    j += 2;
                    empty_element = true;
                    break;
                }
                return std::unexpected(error("malformed tag"));
            }
            // Every attribute must be preceded by whitespace, so "<a x='1'y='2'>" fails here.
            if (!spaced) return std::unexpected(error("malformed tag"));
            std::size_t name_start = j;
            while (j < s.size() && !ends_name(s[j])) ++j;
            std::string_view attr = s.substr(name_start, j - name_start);
            if (attr.empty()) return std::unexpected(error("malformed attribute"));
            while (j < s.size() && is_space(s[j])) ++j;
            if (j >= s.size() || s[j] != '=') return std::unexpected(error("attribute without a value"));
            ++j;
            while (j < s.size() && is_space(s[j])) ++j;
            if (j >= s.size() || (s[j] != '"' && s[j] != '\'')) return std::unexpected(error("attribute value without quotes"));
            char quote = s[j++];
            auto close = s.find(quote, j);
            if (close == std::string_view::npos) return std::unexpected(error("unterminated attribute value"));
            std::string_view raw = s.substr(j, close - j);
            j = close + 1;
            // Duplicates are judged by qualified name; two prefixes with one local name pass this
            // check and the later one overwrites the map entry.
            if (!seen.insert(attr).second) return std::unexpected(error("duplicate attribute"));
            std::optional<std::string> value;
            // A value with bad UTF-8 or an unresolvable '&' is stored as an empty string rather
            // than failing the parse.
            if (valid_utf8(raw)) value = try_xml_unescape(raw);
            node.attrs[local_name(attr)] = value ? std::move(*value) : std::string();
        }
        i = j;
        gathered.clear();
        if (empty_element) {
            node.attrs.clear();
            // Built before `emit(node)`, so a callback that moves `node` away cannot empty the end
            // node's name.
            XmlNode end{node.name, {}, false, {}};
            emit(node);
            emit(end);
        } else {
            open.push_back(qname);
            emit(node);
        }
        return {};
    }

    std::expected<void, std::string> run() {
        // A UTF-8 byte order mark is skipped.
        if (s.starts_with("\xEF\xBB\xBF")) i = 3;
        while (i < s.size()) {
            if (s[i] != '<') {
                auto next = s.find('<', i);
                if (next == std::string_view::npos) next = s.size();
                std::string_view run = s.substr(i, next - i);
                // A run that cannot be unescaped is dropped, not an error.
                if (valid_utf8(run))
                    if (auto text = try_xml_unescape(run)) gathered += *text;
                i = next;
                continue;
            }
            std::expected<void, std::string> step;
            if (at("<?")) {
                step = skip_past("?>", "unterminated processing instruction");
            } else if (at("<!--")) {
                step = skip_past("-->", "unterminated comment");
            } else if (at("<![CDATA[")) {
                // Nine bytes for "<![CDATA["; the content is taken verbatim with no entity
                // resolution, only lossy UTF-8 mending.
                auto end = s.find("]]>", i + 9);
                if (end == std::string_view::npos) return std::unexpected(error("unterminated CDATA section"));
                gathered += lossy_utf8(s.substr(i + 9, end - i - 9));
                i = end + 3;
            } else if (at("<!DOCTYPE")) {
                step = skip_doctype();
            } else if (at("<!")) {
                return std::unexpected(error("unknown declaration"));
            } else if (at("</")) {
                step = end_tag();
            } else {
                step = start_tag();
            }
            if (!step) return std::unexpected(step.error());
        }
        // The innermost unclosed element is named, and the offset is the end of input.
        if (!open.empty()) return std::unexpected(error("<" + lossy_utf8(open.back()) + "> is not closed"));
        return {};
    }
};

}  // namespace

std::optional<std::string> try_xml_unescape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto amp = text.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, amp - i));
        auto semi = text.find(';', amp + 1);
        // An '&' with no later ';' makes the whole text unresolvable.
        if (semi == std::string_view::npos) return std::nullopt;
        std::string_view ref = text.substr(amp + 1, semi - amp - 1);
        if (ref == "lt") out += '<';
        else if (ref == "gt") out += '>';
        else if (ref == "amp") out += '&';
        else if (ref == "apos") out += '\'';
        else if (ref == "quot") out += '"';
        else if (auto cp = char_ref(ref)) append_utf8(out, *cp);
        else return std::nullopt;
        i = semi + 1;
    }
    return out;
}

std::string xml_unescape(std::string_view text) {
    // Text that cannot be resolved is returned unchanged.
    if (auto resolved = try_xml_unescape(text)) return std::move(*resolved);
    return std::string(text);
}

std::expected<void, std::string> xml_each(std::string_view bytes, const std::function<void(XmlNode&)>& on_node) {
    Reader reader(bytes, on_node);
    return reader.run();
}

std::expected<std::vector<XmlNode>, std::string> xml_nodes(std::string_view bytes) {
    std::vector<XmlNode> nodes;
    // Moving each node out is possible because the reader never uses a node again after emitting
    // it.
    auto read = xml_each(bytes, [&nodes](XmlNode& node) { nodes.push_back(std::move(node)); });
    if (!read) return std::unexpected(read.error());
    return nodes;
}

}  // namespace vq
