// The page's offload options as the reader takes them, and the JSON forms of
// the engine's values in the events.
#include "wire.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace vq;
using json = nlohmann::json;

namespace {

// These tests check that opts_visit_map takes the page's offload options either as an object keyed
// by field name or as an array of exactly ten values in field order. They also check that it
// refuses bad input with a message naming the fault, which the parameterized suite matches by
// substring. The writer tests pin the exact JSON text of progress, log and offload event payloads:
// keys in byte order, non-finite numbers written as null, and invalid UTF-8 replaced rather than
// thrown on.
json full_object() {
    return json::parse(R"({"source":"/media/CARD","dests":["/media/A","/media/B"],"project":"Feature",
        "roll":"A001","date":"2025-03-07","operator":"ana","hash":"md5","min_copies":3,"again":true,"retry":false})");
}

// One refused input: a test name, the JSON text given to the reader, and a substring its error
// must contain.
struct BadOpts {
    const char* name;
    const char* opts;
    const char* error_part;  // a piece of the reader's message
};

class OptsRefused : public ::testing::TestWithParam<BadOpts> {};

// Only containment is checked, so wording around the quoted piece may change without breaking the
// case.
TEST_P(OptsRefused, NamesTheFault) {
    auto r = opts_visit_map(json::parse(GetParam().opts));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(GetParam().error_part), std::string::npos) << r.error();
}

// Whole-valued 2.0 and 1e2 are still refused as wrong type. 18446744073709551616 is one past the
// u64 maximum, which nlohmann parses as a float, so it too is a type fault, while -1 is an integer
// and gets "invalid value". With both source and dests wrong, dests is named, because 'd' sorts
// before 's' in the object's key order. Arrays of 9 or 11 elements are refused by length, and
// whole strings, numbers or null are refused as not a struct.
INSTANTIATE_TEST_SUITE_P(
    Reader, OptsRefused,
    ::testing::Values(
        BadOpts{"min_copies_float", R"({"source":"","dests":[],"project":"","roll":"","min_copies":2.0})", "min_copies: wrong type"},
        BadOpts{"min_copies_exponent", R"({"source":"","dests":[],"project":"","roll":"","min_copies":1e2})", "min_copies: wrong type"},
        BadOpts{"min_copies_string", R"({"source":"","dests":[],"project":"","roll":"","min_copies":"2"})", "min_copies: wrong type"},
        BadOpts{"min_copies_negative", R"({"source":"","dests":[],"project":"","roll":"","min_copies":-1})", "min_copies: invalid value"},
        BadOpts{"min_copies_beyond_u64", R"({"source":"","dests":[],"project":"","roll":"","min_copies":18446744073709551616})", "min_copies: wrong type"},
        BadOpts{"again_string", R"({"source":"","dests":[],"project":"","roll":"","again":"true"})", "again: wrong type"},
        BadOpts{"source_null_is_type", R"({"source":null,"dests":[],"project":"","roll":""})", "source: wrong type: null"},
        BadOpts{"first_missing_is_source", R"({"dests":[],"project":""})", "missing field source"},
        BadOpts{"missing_roll", R"({"source":"","dests":[],"project":""})", "missing field roll"},
        BadOpts{"byte_order_decides", R"({"source":1,"dests":"x","project":"","roll":""})", "dests: wrong type"},
        BadOpts{"dests_element", R"({"source":"","dests":["a",2],"project":"","roll":""})", "dests: wrong type: integer 2"},
        BadOpts{"nine_elements", R"(["",[],"","",null,null,null,null,null])", "invalid length 9, expected struct Opts with 10 elements"},
        BadOpts{"eleven_elements", R"(["",[],"","",null,null,null,null,null,null,1])", "invalid length 11, expected struct Opts with 10 elements"},
        BadOpts{"null_in_required_position", R"([null,[],"","",null,null,null,null,null,null])", "source: wrong type"},
        BadOpts{"string_whole", R"("opts")", "expected struct Opts"},
        BadOpts{"number_whole", R"(7)", "expected struct Opts"},
        BadOpts{"null_whole", R"(null)", "expected struct Opts"}),
    [](const auto& info) { return std::string(info.param.name); });

// The array gives the fields in struct order: source, dests, project, roll, date, operator, hash,
// min_copies, again, retry. The "operator" key fills operator_name.
TEST(OptsReader, ObjectAndArrayGiveTheSameRecord) {
    auto by_key = opts_visit_map(full_object());
    auto by_position = opts_visit_map(json::parse(
        R"(["/media/CARD",["/media/A","/media/B"],"Feature","A001","2025-03-07","ana","md5",3,true,false])"));
    // Prints the error of whichever read failed; if both failed, by_key's is shown.
    ASSERT_TRUE(by_key && by_position) << (by_key ? by_position.error() : by_key.error());
    for (const auto* o : {&*by_key, &*by_position}) {
        EXPECT_EQ(o->source, "/media/CARD");
        EXPECT_EQ(o->dests, (std::vector<std::string>{"/media/A", "/media/B"}));
        EXPECT_EQ(o->project, "Feature");
        EXPECT_EQ(o->roll, "A001");
        EXPECT_EQ(o->date, "2025-03-07");
        EXPECT_EQ(o->operator_name, "ana");
        EXPECT_EQ(o->hash, "md5");
        EXPECT_EQ(o->min_copies, 3u);
        EXPECT_EQ(o->again, true);
        EXPECT_EQ(o->retry, false);
    }
}

// An unknown key ("x") is ignored, and an explicit null for an optional field is the same as
// leaving it out; an empty dests array is accepted.
TEST(OptsReader, RequiredFieldsAloneAndNullsMeanNotGiven) {
    auto bare = opts_visit_map(json::parse(R"({"source":"","dests":[],"project":"","roll":"","x":{"y":1}})"));
    auto nulls = opts_visit_map(json::parse(R"({"source":"","dests":[],"project":"","roll":"",
        "date":null,"operator":null,"hash":null,"min_copies":null,"again":null,"retry":null})"));
    ASSERT_TRUE(bare && nulls);
    for (const auto* o : {&*bare, &*nulls}) {
        EXPECT_FALSE(o->date || o->operator_name || o->hash || o->min_copies || o->again || o->retry);
        EXPECT_TRUE(o->dests.empty());
    }
}

// 18446744073709551615 is exactly the u64 maximum and is taken; zero is also taken, so no lower
// bound is enforced by the reader.
TEST(OptsReader, MinCopiesTakesTheWholeUnsignedRange) {
    auto o = opts_visit_map(json::parse(
        R"({"source":"","dests":[],"project":"","roll":"","min_copies":18446744073709551615})"));
    ASSERT_TRUE(o);
    EXPECT_EQ(o->min_copies, std::numeric_limits<std::uint64_t>::max());
    auto zero = opts_visit_map(json::parse(R"({"source":"","dests":[],"project":"","roll":"","min_copies":0})"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->min_copies, 0u);
}

// Infinite rate and NaN eta both come out as null. Inside snap, done sorts before eta and file,
// and finished appears as false though it is never set.
TEST(WireWriters, ProgressKeysInByteOrderAndNonFiniteAsNull) {
    ProgressUpdate u;
    u.phase = "copy";
    u.done = 5;
    u.total = 10;
    u.rate = std::numeric_limits<double>::infinity();
    u.eta = std::nan("");
    u.file = "A001/clip.mov";
    u.item = 1;
    u.items = 2;
    EXPECT_EQ(json_text(progress_payload("job-1", u)),
              R"({"job":"job-1","snap":{"done":5,"eta":null,"file":"A001/clip.mov","finished":false,"item":1,"items":2,"phase":"copy","rate":null,"total":10}})");
}

// A nullopt index is written as null. In event_payload, "event" precedes "job" by byte order. The
// second raw string uses a "j" delimiter because its text contains ")". A DoneEvent with only four
// fields set still writes every key, with zero, empty, null or false defaults.
TEST(WireWriters, EventsAndPayloadKeyOrders) {
    EXPECT_EQ(json_text(event_payload("j", serialize_offload_event(CheckedEvent{"card", std::nullopt, true, 0}))),
              R"({"event":{"index":null,"label":"card","ok":true,"problems":0,"stopped":false,"type":"checked"},"job":"j"})");
    EXPECT_EQ(json_text(serialize_offload_event(DestFailedEvent{1, "SSD (/media/SSD)", "full"})),
              R"j({"index":1,"name":"SSD (/media/SSD)","type":"dest_failed","why":"full"})j");
    DoneEvent done;
    done.result = "PASS";
    done.copy_secs = std::numeric_limits<double>::infinity();
    done.verify_secs = 1.5;
    done.hash = "xxHash64";
    EXPECT_EQ(json_text(serialize_offload_event(done)),
              R"({"bytes":0,"copy_secs":null,"files":0,"hash":"xxHash64","message":"","report":null,"result":"PASS","safe":false,"type":"done","verified":[],"verify_secs":1.5,"warnings":[]})");
    EXPECT_EQ(json_text(log_payload("j", LogStyle::head, "x")), R"({"job":"j","style":"head","text":"x"})");
}

// Each of the six styles maps to its lower-case name. The lone 0xff byte comes out as U+FFFD
// (bytes EF BF BD) in the text rather than causing a throw.
TEST(WireWriters, StyleNamesAndInvalidUtf8NeverThrows) {
    const std::vector<std::pair<LogStyle, std::string>> styles = {
        {LogStyle::plain, "plain"}, {LogStyle::dim, "dim"}, {LogStyle::warn, "warn"},
        {LogStyle::good, "good"},   {LogStyle::bad, "bad"}, {LogStyle::head, "head"}};
    for (const auto& [style, name] : styles) EXPECT_EQ(serialize_log_style(style), name);
    EXPECT_EQ(json_text(log_payload("j", LogStyle::bad, "card\xff.mov")),
              "{\"job\":\"j\",\"style\":\"bad\",\"text\":\"card\xEF\xBF\xBD.mov\"}");
}

}  // namespace
