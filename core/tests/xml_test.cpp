/*
 * Tests for xml_nodes, which reads a document into a flat list of start and end nodes, and for
 * xml_unescape and try_xml_unescape. Each node test turns the result into one text line per node
 * with dump, so a whole expected reading is compared as a single string. Cases cover which markup
 * is read or skipped, how text and references are gathered, how bytes that are not UTF-8 are
 * handled, which documents are rejected, and documents built to be huge, deeply nested or cut
 * short.
 */
#include "xml.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vq {
namespace {

// One line per node: "+name k=v k=v" for a start node, "-name[text]" for an end node.
std::string dump(const std::vector<XmlNode>& nodes) {
    std::string out;
    for (const XmlNode& n : nodes) {
        if (n.start) {
            out += "+" + n.name;
            for (const auto& [k, v] : n.attrs) out += " " + k + "=" + v;
            // Every dump also checks that start nodes carry no text and end nodes carry no
            // attributes.
            EXPECT_TRUE(n.text.empty());
        } else {
            out += "-" + n.name + "[" + n.text + "]";
            EXPECT_TRUE(n.attrs.empty());
        }
        out += "\n";
    }
    return out;
}

std::string dump_of(std::string_view doc) {
    auto nodes = xml_nodes(doc);
    // The prefix keeps a failed read from ever matching an expected node listing, and the gtest
    // failure then shows the parser's message.
    if (!nodes) return "error: " + nodes.error();
    return dump(*nodes);
}

// what labels a failing case; doc is the input and nodes the expected dump.
struct NodeCase {
    const char* what;
    std::string doc;
    std::string nodes;
};

// Expected attributes come out in key order, not document order: k, j, s in the input print as j,
// k, s. Text belongs to the end node and holds only what came after the previous tag, so
// "<a>one<b/>two</a>" gives a the text "two". Only the first prefix is dropped, so c:d:e reads as
// d:e.
TEST(XmlNodes, FollowTheReadingRules) {
    const std::vector<NodeCase> cases = {
        {"prefixes dropped at the first colon", R"(<m:a x:y="1" z="2"><m:b>t</m:b><c:d:e/></m:a>)",
         "+a y=1 z=2\n+b\n-b[t]\n+d:e\n-d:e[]\n-a[]\n"},
        {"empty-element tag loses its attributes", R"(<a><path size="3" x="y"/></a>)",
         "+a\n+path\n-path[]\n-a[]\n"},
        {"white space kept and cleared by tags", "<a>\n  <b> x\ty </b>\r\n</a>",
         "+a\n+b\n-b[ x\ty ]\n-a[\r\n]\n"},
        {"text since the previous tag only", "<a>one<b/>two</a>", "+a\n+b\n-b[]\n-a[two]\n"},
        {"references resolved", "<a>&lt;&gt;&amp;&apos;&quot;&#65;&#x42;&#x1F600;</a>",
         "+a\n-a[<>&'\"AB\xF0\x9F\x98\x80]\n"},
        {"a run with an unknown reference is dropped", "<a>ok<!-- split -->x &nbsp; y</a>",
         "+a\n-a[ok]\n"},
        {"comments do not split gathered text", "<a>x<!-- c -->y<?pi z?>w</a>", "+a\n-a[xyw]\n"},
        {"CDATA is kept raw", "<a>p<![CDATA[&amp;<x>]]>q</a>", "+a\n-a[p&amp;<x>q]\n"},
        {"byte-order mark and declaration skipped", "\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<a>t</a>\n",
         "+a\n-a[t]\n"},
        {"attribute values unescaped, bad ones empty",
         R"(<a k="&bad;" j='&lt;&#x26;' s = "sp"></a>)", "+a j=<& k= s=sp\n-a[]\n"},
        {"text that is not UTF-8 is dropped", "<a>\xFF\xFE</a><b>ok</b>", "+a\n-a[]\n+b\n-b[ok]\n"},
        {"attribute that is not UTF-8 is empty", "<a k=\"\xC3\"></a>", "+a k=\n-a[]\n"},
        {"names that are not UTF-8 become U+FFFD", "<a\xFF></a\xFF>", "+a\xEF\xBF\xBD\n-a\xEF\xBF\xBD[]\n"},
        {"CDATA that is not UTF-8 becomes U+FFFD", "<a><![CDATA[\xFF]]></a>", "+a\n-a[\xEF\xBF\xBD]\n"},
        {"end tag may carry trailing space", "<a>t</a  >", "+a\n-a[t]\n"},
        {"doctype with an internal subset is skipped, nothing declared",
         "<!DOCTYPE a [<!ENTITY e \"x]>\"> <!-- ] > --> ]><a>&e;</a>", "+a\n-a[]\n"},
    };
    // Streaming c.what labels whichever case fails.
    for (const NodeCase& c : cases) EXPECT_EQ(dump_of(c.doc), c.nodes) << c.what;
}

TEST(XmlNodes, RejectsMalformedMarkup) {
    const std::vector<std::string> docs = {
        "<a></b>",
        "</a>",
        "<a><b></a></b>",
        "<a>",
        "<a><b/>",
        "<a",
        "<a x=\"1></a>",
        "<a x=1></a>",
        "<a x></a>",
        "<a x=\"1\"y=\"2\"></a>",
        "<a x=\"1\" x=\"2\"></a>",
        "< a></a>",
        "<a/ ></a>",
        "<a><!-- open</a>",
        "<a><![CDATA[ open</a>",
        "<?pi",
        "<!DOCTYPE a [ <a></a>",
        "<!ENTITY e \"x\"><a/>",
        "<a></>",
        "<a></a b>",
    };
    // Each document must fail, for example for an unquoted or unterminated value, a missing space
    // between attributes, a duplicate attribute, a space after '<', an ENTITY outside a doctype,
    // or an unclosed element.
    for (const std::string& doc : docs) EXPECT_FALSE(xml_nodes(doc).has_value()) << doc;
}

TEST(XmlUnescape, ResolvesOrLeavesTheTextAlone) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A&amp;B.mhl", "A&B.mhl"},
        {"plain", "plain"},
        {"", ""},
        {"&#233;t&#xE9;", "\xC3\xA9t\xC3\xA9"},
        // One reference that cannot be resolved leaves every other one alone.
        {"a &unknown; &amp; b", "a &unknown; &amp; b"},
        {"&amp", "&amp"},
        {"a & b", "a & b"},
        {"&#0;&amp;", "&#0;&amp;"},
        {"&#xD800;", "&#xD800;"},
        {"&#1114112;", "&#1114112;"},
        {"&#x110000;", "&#x110000;"},
        {"&#99999999999999999999;", "&#99999999999999999999;"},
        {"&#x;", "&#x;"},
        {"&#X41;", "&#X41;"},
        {"&#;", "&#;"},
        {"&#12a;", "&#12a;"},
        {"&;", "&;"},
    };
    // One unresolvable reference leaves the whole input unchanged. Zero, a surrogate, anything
    // above 0x10FFFF, an overlong number, an uppercase X or a non-digit all count as unresolvable.
    for (const auto& [in, out] : cases) EXPECT_EQ(xml_unescape(in), out) << in;
    // try_xml_unescape reports the same failure as an empty result instead of returning the input.
    EXPECT_FALSE(try_xml_unescape("a &unknown; &amp; b").has_value());
    // 0x10FFFF is the highest code point and encodes to the four bytes F4 8F BF BF.
    EXPECT_EQ(try_xml_unescape("&#x10FFFF;"), "\xF4\x8F\xBF\xBF");
}

// Entities are never declared or expanded: the document stays as small as it is.
TEST(XmlNodes, HostileDocumentsStaySmall) {
    // Nine levels of ten references each would make lol9 expand to 10^9 copies of "lol". Because
    // it stays undeclared, the run holding &lol9; is dropped and lolz has empty text.
    std::string laughs = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n";
    for (int i = 1; i <= 9; ++i) {
        laughs += " <!ENTITY lol" + std::to_string(i) + " \"";
        for (int j = 0; j < 10; ++j) laughs += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        laughs += "\">\n";
    }
    laughs += "]>\n<lolz>&lol9;</lolz>\n";
    EXPECT_EQ(dump_of(laughs), "+lolz\n-lolz[]\n");

    // Neither the general nor the parameter entity is loaded, so &x; is unknown and its run is
    // dropped.
    const std::string external =
        "<!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\"> <!ENTITY % p SYSTEM \"http://127.0.0.1:1/x\"> %p;]>"
        "<a>&x;</a>";
    EXPECT_EQ(dump_of(external), "+a\n-a[]\n");
    // An external DTD id is skipped, and the text is kept.
    const std::string external_dtd = "<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>t</a>";
    EXPECT_EQ(dump_of(external_dtd), "+a\n-a[t]\n");
}

TEST(XmlNodes, DeepNestingNeedsNoStack) {
    // At 100000 levels, a parser that recursed once per element would risk overflowing the stack.
    constexpr int depth = 100000;
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "<d>";
    std::string open_only = doc;
    for (int i = 0; i < depth; ++i) doc += "</d>";
    auto nodes = xml_nodes(doc);
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->size(), 2u * depth);
    EXPECT_TRUE(nodes->front().start);
    EXPECT_FALSE(nodes->back().start);
    // With no end tags, the same opening run must be rejected.
    EXPECT_FALSE(xml_nodes(open_only).has_value());
}

// A document cut anywhere inside its root element is refused, never half-read.
TEST(XmlNodes, EveryTruncationInsideTheRootIsAnError) {
    const std::string doc =
        "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
        "<!-- made by hand -->\r\n"
        "<m:hashlist version=\"2.0\" xmlns:m=\"urn:ASC:MHL:v2.0\">\r\n"
        "  <m:hashes>\r\n"
        "    <m:hash><m:path size=\"12\"><![CDATA[A&B/clip <1>.mov]]></m:path>\r\n"
        "      <m:xxh64 action='original'>0123456789abcdef</m:xxh64><m:md5/></m:hash>\r\n"
        "  </m:hashes>\r\n"
        "</m:hashlist>\r\n";
    ASSERT_TRUE(xml_nodes(doc).has_value());
    // root_end is the index just past the closing root tag, and root_start is the index of the
    // root's '<'.
    const std::size_t root_end = doc.rfind("</m:hashlist>") + std::string("</m:hashlist>").size();
    const std::size_t root_start = doc.find("<m:hashlist");
    // Every prefix from the root's '<' up to one byte short of its end tag holds an unfinished
    // root and must fail.
    for (std::size_t len = root_start + 1; len < root_end; ++len)
        EXPECT_FALSE(xml_nodes(doc.substr(0, len)).has_value()) << "cut at " << len;
    // From root_end on, only the trailing CR LF is cut, so every such prefix must read.
    for (std::size_t len = root_end; len <= doc.size(); ++len)
        EXPECT_TRUE(xml_nodes(doc.substr(0, len)).has_value()) << "cut at " << len;
}

}  // namespace
}  // namespace vq
