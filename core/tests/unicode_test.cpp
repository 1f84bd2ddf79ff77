#include "unicode.h"

#include "testkit.h"

namespace vq {
namespace {

TEST(CaseMapping, FullUnicodeMappings) {
    struct Case {
        std::string in, lower, upper;
    };
    const std::vector<Case> cases = {
        {"Clip_A001.MOV", "clip_a001.mov", "CLIP_A001.MOV"},
        {"ÄÖÜ äöü", "äöü äöü", "ÄÖÜ ÄÖÜ"},
        {"straße", "straße", "STRASSE"},            // one letter becomes two
        {"ﬁle", "ﬁle", "FILE"},                     // ligature
        {"İstanbul", "i\u0307stanbul", "İSTANBUL"},  // not the Turkish rule
        {"ΌΣΟΣ", "όσος", "ΌΣΟΣ"},                  // final sigma by context
        {"\u212A", "k", "\u212A"},                  // Kelvin sign lowers to k
        {"a\xff" "b", "a\uFFFDb", "A\uFFFDB"},      // invalid byte
        {"", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_lower(c.in), c.lower) << c.in;
        EXPECT_EQ(to_upper(c.in), c.upper) << c.in;
    }
}

TEST(Normalization, NfcComposes) {
    EXPECT_EQ(to_nfc("e\u0301te\u0301"), "été");
    EXPECT_EQ(to_nfc("été"), "été");
    EXPECT_EQ(to_nfc("\u212B"), "\u00C5");  // Angstrom sign
    EXPECT_EQ(to_nfc("A\u030A"), "\u00C5");
    EXPECT_EQ(to_nfc("x\xC3"), "x\uFFFD");
}

TEST(PatternTest, UnicodeClassesAndAnchors) {
    struct Case {
        const char* pattern;
        std::string subject;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"^[A-Z]\\d{3}$", "A001", true},
        {"^[A-Z]\\d{3}$", "A\u0661\u0662\u0663", true},  // Arabic-Indic digits are \d
        {"^[A-Z]\\d{3}$", "a001", false},                  // case-sensitive
        {"^[A-Z]\\d{3}$", "\u00C4001", false},             // [A-Z] is ASCII only
        {"^[A-Z]\\d{3}$", "A001\n", false},                // $ only at the very end
        {"\\d", "x", false},
        {"a\\sb", "a\u00A0b", true},                       // \s takes Unicode spaces
        {"C\\d{3}_", "A001C001_230101", true},             // unanchored: anywhere
        {"(?:^|/)([A-Z]\\d{3})C", "\xff/A001C001", true},  // bad bytes elsewhere don't stop a match
        {"^.$", "\xff", false},                            // and are never matched
    };
    for (const auto& c : cases) {
        auto p = Pattern::compile(c.pattern);
        ASSERT_TRUE(p.has_value()) << p.error();
        EXPECT_EQ(p->matches(c.subject), c.matches) << c.pattern << " on " << c.subject;
    }
}

TEST(PatternTest, GroupsAndErrors) {
    auto p = Pattern::compile("^([A-Za-z_]*)(\\d+)(x)?$");
    ASSERT_TRUE(p.has_value());
    auto m = p->find("CAM_12");
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, (std::vector<std::string>{"CAM_12", "CAM_", "12", ""}));
    EXPECT_FALSE(p->find("A-7").has_value());

    // A moved-from pattern may be destroyed; the moved-to one works.
    Pattern moved = std::move(*p);
    EXPECT_TRUE(moved.matches("7"));

    auto bad = Pattern::compile("(");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("bad pattern (: ")) << bad.error();
}

}  // namespace
}  // namespace vq
