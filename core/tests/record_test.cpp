/*
 * Tests the renderers of an offload record: offload_json and its streamed form write_offload_json,
 * the fixed layout of pretty_json, text_report, files_csv and csv_field. It also tests
 * write_outputs, which places the three texts in the roll folder and adds an ascmhl generation.
 * The fixture fixes TZ and the host name, so times print with +01:00 and the host can be put into
 * the expected texts. rich_record builds a failed record with every optional block filled; tests
 * compare whole texts, edit copies of that record, or check stored reference files. Output tests
 * build real files with digests from the test kit and check that a failure leaves nothing behind.
 */
#include "record.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>

#include "fsio.h"
#include "mhl.h"
#include "testkit.h"

namespace vq {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A POSIX TZ rule. The record's times fall in its winter part, which is why every expected time
// carries +01:00.
constexpr const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";

// A Ui that drops every message and answers each confirm with true. It is needed wherever
// mark_dest_failed takes a Ui.
class NullUi : public Ui {
public:
    void log(LogStyle, const std::string&) override {}
    void progress(const ProgressUpdate&) override {}
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return true; }
};

// As root the test runs in its own UTS namespace under a fixed host name;
// otherwise the machine's own name is put into the expected texts.
std::string pinned_host() {
    // The static lambda runs once per test process, so the namespace and name are set once and
    // then cached. A failed sethostname is ignored; hostname() is read afterwards in every case,
    // so the expected texts always hold the name that is actually in effect.
    static const std::string host = [] {
        if (test::is_root() && ::unshare(CLONE_NEWUTS) == 0) {
            static constexpr char fixed[] = "edit-bay-3";
            (void)::sethostname(fixed, sizeof fixed - 1);
        }
        return hostname();
    }();
    return host;
}

// The search resumes after the inserted text, so a replacement that itself contains from is not
// replaced again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    // Every line, the last one included, ends with a newline, matching the report's own line
    // endings.
    for (const std::string& line : lines) out += line + "\n";
    return out;
}

// device is set equal to mount, and name takes the form label (mount), for example SSD1
// (/media/SSD1). serial, free and total hold fixed values that the expected JSON does not show.
VolumeInfo volume(std::string mount, std::string label, std::string fs, std::string uuid, std::string protocol) {
    VolumeInfo v;
    v.mount = mount;
    v.name = label + " (" + mount + ")";
    v.fs = std::move(fs);
    v.uuid = std::move(uuid);
    v.device = mount;
    v.protocol = std::move(protocol);
    v.serial = 42;
    v.free = 1000;
    v.total = 2000;
    return v;
}

// The path is the mount followed by the project, date and roll folders of rich_record. With a
// failure text the destination is marked failed, which the JSON then shows as FAILED with that
// text as error.
DestPtr dest(const std::string& mount, const std::string& label, std::uint64_t index, const char* failure = nullptr) {
    auto d = std::make_shared<DestState>(mount + "/Night Shoot/2025-03-07/A001",
                                         volume(mount, label, "ext4", "5E1F00D1", "Fixed"), index, 42);
    if (failure) {
        NullUi ui;
        mark_dest_failed(*d, failure, ui);
    }
    return d;
}

// The same text serves as the failed destination's error and as the tail of the problem line, so
// both outputs quote it alike.
constexpr const char* gone = "drive BACKUP (/media/BACKUP) is gone (No such device). Disconnected?";

// A failed offload with every optional block filled.
OffloadRecord rich_record() {
    OffloadRecord r;
    r.project = "Night Shoot";
    r.roll = "A001";
    r.date = "2025-03-07";
    r.operator_name = "Mara Lind";
    r.card_volume = volume("/media/CARD", "CARD", "exFAT", "1A2B3C4D", "Removable");
    r.fingerprint = "9f86d081884c7d65";
    r.result = "FAIL";
    // Index 1 in dests is reported as copy 2, followed by the volume's name in parentheses.
    r.problems = {std::string("copy 2 (BACKUP (/media/BACKUP)): ") + gone};
    r.warnings = {"empty (0 byte) file on the card: sub/empty.bin"};
    r.clips = {
        {"A001C001_250307_R1AB.mov", 1500000, 12.48, "1920x1080", "25/1", "h264"},
        {"A001C002_250307_R1AB_with_a_really_long_descriptive_name.mov", 999, 0, std::nullopt, std::nullopt,
         std::nullopt},
    };
    // The fields are path, size, mtime seconds and nanoseconds. For example, 1741352709 s plus
    // 500000000 ns renders as mtime 1741352709.5 in the JSON.
    r.files = {
        {"A001C001_250307_R1AB.mov", 1500000, 1741352709, 500000000},
        {"CLIPINFO/A001, \"take\" 2.xml", 999, 1741352700, 0},
        {"sub/empty.bin", 0, 0, 0},
    };
    // One digest per file, in the same order as files; the renderers pair them by position.
    r.hashes = {"0123456789abcdef", "fedcba9876543210", "ef46db3751d8e999"};
    r.dirs = {"CLIPINFO", "sub"};
    r.skipped = {"._A001C001_250307_R1AB.mov"};
    r.start = local_time_at(1741352709);
    r.end = local_time_at(1741353372);
    r.dests = {dest("/media/SSD1", "SSD1", 0), dest("/media/BACKUP", "BACKUP", 1, gone)};
    // The backup volume is edited after dest() builds it, so the second copy differs from the
    // first in fs, uuid and protocol.
    r.dests[1]->volume.fs = "exFAT";
    r.dests[1]->volume.uuid = "0BAC0001";
    r.dests[1]->volume.protocol = "Removable";
    r.copy_seconds = 2.5;
    r.verify_seconds = 0.75;
    r.verify_targets = 3;
    r.min_copies = 2;
    r.hash = HashAlgo::xxh64;
    return r;
}

class RecordTest : public ::testing::Test {
protected:
    // TZ is set before any test body runs, so every local time rendered in the test uses the fixed
    // rule.
    ScopedEnv tz_{"TZ", berlin};
    // Goes into the Machine line and the JSON host member of the expected texts.
    std::string host_ = pinned_host();
};

// ---- JSON record ----------------------------------------------------------------

TEST_F(RecordTest, JsonRecordIsWrittenWhole) {
    // Keys are sorted at every level and indented by two spaces, and {host} is replaced by the
    // pinned name before comparing. bytes is the sum of the file sizes: 1500000 + 999 + 0 =
    // 1500999. The second destination reads FAILED because dest() marked it.
    const std::string expected = R"json({
  "bytes": 1500999,
  "camera": "Video files (MOV/MP4)",
  "clips": [
    {
      "codec": "h264",
      "duration": 12.48,
      "fps": "25/1",
      "path": "A001C001_250307_R1AB.mov",
      "res": "1920x1080",
      "size": 1500000
    },
    {
      "codec": null,
      "duration": 0.0,
      "fps": null,
      "path": "A001C002_250307_R1AB_with_a_really_long_descriptive_name.mov",
      "res": null,
      "size": 999
    }
  ],
  "copy_seconds": 2.5,
  "date": "2025-03-07",
  "dests": [
    {
      "error": null,
      "path": "/media/SSD1/Night Shoot/2025-03-07/A001",
      "result": "VERIFIED",
      "volume": {
        "case_sensitive": false,
        "device": "/media/SSD1",
        "fs": "ext4",
        "internal": false,
        "media": null,
        "mount": "/media/SSD1",
        "name": "SSD1 (/media/SSD1)",
        "protocol": "Fixed",
        "read_only": false,
        "uuid": "5E1F00D1"
      }
    },
    {
      "error": "drive BACKUP (/media/BACKUP) is gone (No such device). Disconnected?",
      "path": "/media/BACKUP/Night Shoot/2025-03-07/A001",
      "result": "FAILED",
      "volume": {
        "case_sensitive": false,
        "device": "/media/BACKUP",
        "fs": "exFAT",
        "internal": false,
        "media": null,
        "mount": "/media/BACKUP",
        "name": "BACKUP (/media/BACKUP)",
        "protocol": "Removable",
        "read_only": false,
        "uuid": "0BAC0001"
      }
    }
  ],
  "dirs": [
    "CLIPINFO",
    "sub"
  ],
  "end": "2025-03-07T14:16:12+01:00",
  "files": [
    {
      "mtime": 1741352709.5,
      "path": "A001C001_250307_R1AB.mov",
      "size": 1500000,
      "xxh64": "0123456789abcdef"
    },
    {
      "mtime": 1741352700.0,
      "path": "CLIPINFO/A001, \"take\" 2.xml",
      "size": 999,
      "xxh64": "fedcba9876543210"
    },
    {
      "mtime": 0.0,
      "path": "sub/empty.bin",
      "size": 0,
      "xxh64": "ef46db3751d8e999"
    }
  ],
  "fingerprint": "9f86d081884c7d65",
  "hash": "xxh64",
  "host": "{host}",
  "min_copies": 2,
  "operator": "Mara Lind",
  "os": "linux",
  "problems": [
    "copy 2 (BACKUP (/media/BACKUP)): drive BACKUP (/media/BACKUP) is gone (No such device). Disconnected?"
  ],
  "project": "Night Shoot",
  "result": "FAIL",
  "roll": "A001",
  "skipped": [
    "._A001C001_250307_R1AB.mov"
  ],
  "source": {
    "case_sensitive": false,
    "device": "/media/CARD",
    "fs": "exFAT",
    "internal": false,
    "media": null,
    "mount": "/media/CARD",
    "name": "CARD (/media/CARD)",
    "protocol": "Removable",
    "read_only": false,
    "uuid": "1A2B3C4D"
  },
  "start": "2025-03-07T14:05:09+01:00",
  "tool": "vexa-qor 2.1.1",
  "verify_seconds": 0.75,
  "warnings": [
    "empty (0 byte) file on the card: sub/empty.bin"
  ]
})json";
    EXPECT_EQ(pretty_json(offload_json(rich_record())), replace_all(expected, "{host}", host_));
}

TEST_F(RecordTest, JsonRecordOfAPlainRunHasEmptyListsAndNulls) {
    OffloadRecord r = rich_record();
    r.problems.clear();
    r.warnings.clear();
    r.clips.clear();
    r.skipped.clear();
    r.card_volume.uuid.reset();
    r.card_volume.device.reset();
    r.card_volume.protocol.reset();
    // NaN and -infinity check that non-finite numbers become null.
    r.copy_seconds = std::numeric_limits<double>::quiet_NaN();
    r.verify_seconds = -std::numeric_limits<double>::infinity();
    const nlohmann::json j = offload_json(r);
    // The member count stays 25, as in the full record, so emptied lists and reset volume fields
    // are still written, as [] or null, not left out.
    EXPECT_EQ(j.size(), 25u);
    const std::string text = pretty_json(j);
    for (const char* member : {"\"clips\": []", "\"problems\": []", "\"warnings\": []", "\"skipped\": []",
                               "\"copy_seconds\": null", "\"verify_seconds\": null", "\"uuid\": null",
                               "\"device\": null", "\"protocol\": null"})
        EXPECT_NE(text.find(member), std::string::npos) << member;
    // The text ends at the closing brace, with no trailing newline.
    EXPECT_EQ(text.back(), '}');
}

// Each file object keeps its keys sorted, so the digest member, named after the algorithm, moves
// with its name: md5 sorts first, sha1 between path and size, and xxh3 and xxh128 last. 7 s with
// 250000000 ns gives mtime 7.25.
TEST_F(RecordTest, DigestMemberFollowsTheAlgorithmName) {
    struct Case {
        HashAlgo algo;
        const char* file_object;
    };
    const Case cases[] = {
        {HashAlgo::md5,
         "{\n      \"md5\": \"d1\",\n      \"mtime\": 7.25,\n      \"path\": \"a.mov\",\n      \"size\": 3\n    }"},
        {HashAlgo::sha1,
         "{\n      \"mtime\": 7.25,\n      \"path\": \"a.mov\",\n      \"sha1\": \"d1\",\n      \"size\": 3\n    }"},
        {HashAlgo::xxh3,
         "{\n      \"mtime\": 7.25,\n      \"path\": \"a.mov\",\n      \"size\": 3,\n      \"xxh3\": \"d1\"\n    }"},
        {HashAlgo::xxh128,
         "{\n      \"mtime\": 7.25,\n      \"path\": \"a.mov\",\n      \"size\": 3,\n      \"xxh128\": \"d1\"\n    }"},
    };
    for (const Case& c : cases) {
        OffloadRecord r;
        r.hash = c.algo;
        r.files = {{"a.mov", 3, 7, 250000000}};
        r.hashes = {"d1"};
        const std::string text = pretty_json(offload_json(r));
        EXPECT_NE(text.find(c.file_object), std::string::npos) << name(c.algo) << "\n" << text;
        EXPECT_NE(text.find("\"hash\": \"" + std::string(name(c.algo)) + "\""), std::string::npos);
    }
}

TEST_F(RecordTest, DestinationFailureIsReadWhenRendered) {
    OffloadRecord r = rich_record();
    // The result comes from the destination's state each time the record is rendered, so marking
    // the destination failed afterwards changes both the JSON and the report.
    EXPECT_EQ(offload_json(r)["dests"][0]["result"], "VERIFIED");
    NullUi ui;
    mark_dest_failed(*r.dests[0], "report not written", ui);
    const nlohmann::json j = offload_json(r);
    EXPECT_EQ(j["dests"][0]["result"], "FAILED");
    EXPECT_EQ(j["dests"][0]["error"], "report not written");
    // In the report the error sits on its own line under the path, indented to the path column.
    EXPECT_NE(text_report(r).find("  FAILED    /media/SSD1/Night Shoot/2025-03-07/A001   [SSD1 (/media/SSD1) · "
                                  "ext4 · Fixed]\n            report not written\n"),
              std::string::npos);
}

// ---- pretty_json ----------------------------------------------------------------

TEST(PrettyJson, FloatLayout) {
    // Numbers take the shortest digits that read back exactly. Magnitudes from 1e-5 up to, but not
    // including, 1e16 print plainly with at least one fractional digit. Others use an exponent
    // with no plus sign and no trailing .0. Non-finite values print as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {3.0, "3.0"},
        {12.5, "12.5"},
        {0.25, "0.25"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {-2.0, "-2.0"},
        {1741352709.5, "1741352709.5"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.2345678901234568e17, "1.2345678901234568e17"},
        {1e100, "1e100"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {0.00001, "0.00001"},
        {0.000025, "0.000025"},
        {0.00012, "0.00012"},
        {9.999999999999999e-6, "9.999999999999999e-6"},
        {1.5e-7, "1.5e-7"},
        {-1.5e-7, "-1.5e-7"},
        {5e-324, "5e-324"},
        {nan, "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(pretty_json(nlohmann::json(c.value)), c.text) << c.text;
}

TEST(PrettyJson, FloatsReadBackExactly) {
    // Random 64-bit patterns cover subnormals, huge exponents and negative values, and the fixed
    // seed keeps runs repeatable. Each finite value must read back through strtod and follow the
    // plain or exponent boundary of the layout test.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = rng();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (!std::isfinite(value)) continue;
        const std::string text = pretty_json(nlohmann::json(value));
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
        ASSERT_EQ(text.find('+'), std::string::npos) << text;
        const bool exponent = text.find('e') != std::string::npos;
        ASSERT_EQ(exponent, std::fabs(value) >= 1e16 || std::fabs(value) < 1e-5) << text;
        if (!exponent) {
            ASSERT_NE(text.find('.'), std::string::npos) << text;
        }
    }
}

TEST(PrettyJson, IntegersStringsAndLayout) {
    nlohmann::json v = nlohmann::json::object();
    // The signed minimum and the unsigned maximum both print in full, so both 64-bit ranges are
    // kept.
    v["min"] = std::numeric_limits<std::int64_t>::min();
    v["max"] = std::numeric_limits<std::uint64_t>::max();
    v["empty_list"] = nlohmann::json::array();
    v["empty_map"] = nlohmann::json::object();
    v["list"] = {1, nlohmann::json{{"k", nullptr}}, true, false};
    v["text"] = "q\" b\\ /\b\t\n\f\r\x01\x1f\x7f é 日本";
    EXPECT_EQ(pretty_json(v),
              "{\n"
              "  \"empty_list\": [],\n"
              "  \"empty_map\": {},\n"
              "  \"list\": [\n"
              "    1,\n"
              "    {\n"
              "      \"k\": null\n"
              "    },\n"
              "    true,\n"
              "    false\n"
              "  ],\n"
              "  \"max\": 18446744073709551615,\n"
              "  \"min\": -9223372036854775808,\n"
              "  \"text\": \"q\\\" b\\\\ /\\b\\t\\n\\f\\r\\u0001\\u001f\x7f é 日本\"\n"
              "}");
    // Empty containers print on one line as [] and {}, at the top level as well as inside an
    // object.
    EXPECT_EQ(pretty_json(nlohmann::json::array()), "[]");
    EXPECT_EQ(pretty_json(nlohmann::json("x")), "\"x\"");
}

TEST(PrettyJson, InvalidUtf8IsReplacedNotThrown) {
    const std::string fffd = "\xEF\xBF\xBD";
    nlohmann::json v = nlohmann::json::object();
    // Each invalid byte run becomes one U+FFFD: a lone 0xff in the key, a cut two-byte and a cut
    // three-byte sequence. The encoded surrogate gives three replacements, one per byte.
    v["bad\xff key"] = "clip\xc3";
    v["cut"] = "a\xe2\x82";
    v["surrogate"] = "\xed\xa0\x80";
    std::string text;
    ASSERT_NO_THROW(text = pretty_json(v));
    EXPECT_EQ(text, "{\n  \"bad" + fffd + " key\": \"clip" + fffd + "\",\n  \"cut\": \"a" + fffd +
                        "\",\n  \"surrogate\": \"" + fffd + fffd + fffd + "\"\n}");
    EXPECT_TRUE(valid_utf8(text));
}

// ---- Text report ------------------------------------------------------------------

TEST_F(RecordTest, TextReportIsWrittenWhole) {
    // Speed is bytes over copy seconds, and bytes times verify_targets over verify seconds, in
    // units of 1000: 1500999 / 2.5 = 600399.6 B/s, shown as 600.4 KB/s, and 1500999 × 3 / 0.75 =
    // 6003996 B/s, shown as 6.0 MB/s. The runtime adds the clip durations, 12.48 + 0, shown as
    // 0m12s. The folder count is the size of dirs.
    const std::string expected = joined({
        "VEXA QOR OFFLOAD REPORT   vexa-qor 2.1.1",
        "================================================================",
        "Project:    Night Shoot",
        "Roll:       A001",
        "Shoot date: 2025-03-07",
        "Operator:   Mara Lind",
        "Machine:    " + host_,
        "Started:    2025-03-07 14:05:09",
        "Finished:   2025-03-07 14:16:12",
        "Card:       CARD (/media/CARD) · exFAT · Removable  (volume 1A2B3C4D)",
        "Camera:     Video files (MOV/MP4)",
        "Card id:    9f86d081884c7d65",
        "Files:      3 in 2 folders",
        "Size:       1.5 MB (1500999 bytes)",
        "Checksum:   xxHash64. The card is hashed while copying, then the card and every copy are re-read "
        "from disk and compared.",
        "Speed:      copy 600.4 KB/s, verify 6.0 MB/s",
        "",
        "Copies:",
        "  VERIFIED  /media/SSD1/Night Shoot/2025-03-07/A001   [SSD1 (/media/SSD1) · ext4 · Fixed]",
        "  FAILED    /media/BACKUP/Night Shoot/2025-03-07/A001   [BACKUP (/media/BACKUP) · exFAT · Removable]",
        "            drive BACKUP (/media/BACKUP) is gone (No such device). Disconnected?",
        "",
        "RESULT:     FAIL  (do not format the card)",
        "",
        "PROBLEMS:",
        "  copy 2 (BACKUP (/media/BACKUP)): drive BACKUP (/media/BACKUP) is gone (No such device). Disconnected?",
        "",
        "Warnings:",
        "  empty (0 byte) file on the card: sub/empty.bin",
        "",
        "Clips: 2, runtime 0m12s",
        "",
        "  A001C001_250307_R1AB.mov                                 1.5 MB         12.48s  1920x1080   25/1"
        "        h264",
        "  A001C002_250307_R1AB_with_a_really_long_descriptive_name.mov 999 B           0.00s  "
        "                        ",
        "",
        "Files (xxh64):",
        "  0123456789abcdef  1.5 MB     A001C001_250307_R1AB.mov",
        "  fedcba9876543210  999 B      CLIPINFO/A001, \"take\" 2.xml",
        "  ef46db3751d8e999  0 B        sub/empty.bin",
        "",
        "Left out (system entries, not camera media):",
        "  ._A001C001_250307_R1AB.mov",
    });
    EXPECT_EQ(text_report(rich_record()), expected);
}

TEST_F(RecordTest, TextReportOfAPlainRunEndsWithTheFileLines) {
    OffloadRecord r = rich_record();
    // With PASS, two healthy copies and every optional list emptied, no block follows the file
    // lines. With the card's uuid reset, the Card line loses its volume suffix.
    r.dests = {dest("/media/SSD1", "SSD1", 0), dest("/media/SSD2", "SSD2", 1)};
    r.result = "PASS";
    r.copies = 2;
    r.problems.clear();
    r.warnings.clear();
    r.clips.clear();
    r.skipped.clear();
    r.dirs = {"CLIPINFO"};
    r.card_volume.uuid.reset();
    const std::string report = text_report(r);
    EXPECT_NE(report.find("\nCard:       CARD (/media/CARD) · exFAT · Removable\n"), std::string::npos);
    EXPECT_NE(report.find("\nFiles:      3 in 1 folders\n"), std::string::npos);
    const std::string tail = joined({
        "Copies:",
        "  VERIFIED  /media/SSD1/Night Shoot/2025-03-07/A001   [SSD1 (/media/SSD1) · ext4 · Fixed]",
        "  VERIFIED  /media/SSD2/Night Shoot/2025-03-07/A001   [SSD2 (/media/SSD2) · ext4 · Fixed]",
        "",
        "RESULT:     PASS  (2 verified copies, safe to format the card)",
        "",
        "Files (xxh64):",
        "  0123456789abcdef  1.5 MB     A001C001_250307_R1AB.mov",
        "  fedcba9876543210  999 B      CLIPINFO/A001, \"take\" 2.xml",
        "  ef46db3751d8e999  0 B        sub/empty.bin",
    });
    ASSERT_GE(report.size(), tail.size());
    EXPECT_EQ(report.substr(report.size() - tail.size()), tail);
    // Comparing from the first Copies line also shows that only the RESULT line lies between the
    // copies block and the file list.
    EXPECT_EQ(report.substr(report.find("\nCopies:") + 1), tail);
}

// The head is searched for only after a newline, so a match on the first line is never found, and
// an absent head gives an empty string. For a last line without a newline, find returns npos, and
// substr then takes the rest of the text.
std::string line_starting(const std::string& text, const std::string& head) {
    const std::size_t at = text.find("\n" + head);
    if (at == std::string::npos) return "";
    return text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// The note says the verdict's count of copies on separate drives, never a
// count of its own: two copies on one drive are one.
TEST_F(RecordTest, ResultNoteSaysTheVerdictsCount) {
    const struct {
        const char* result;
        int dests;
        std::uint64_t copies;
        std::uint64_t min_copies;
        const char* line;
    } cases[] = {
        {"PASS", 1, 1, 2, "RESULT:     PASS  (only 1 verified copy, do not format the card yet)"},
        {"PASS", 2, 1, 2, "RESULT:     PASS  (only 1 verified copy, do not format the card yet)"},
        {"PASS", 0, 0, 2, "RESULT:     PASS  (only 0 verified copies, do not format the card yet)"},
        {"PASS", 2, 2, 2, "RESULT:     PASS  (2 verified copies, safe to format the card)"},
        {"PASS", 1, 1, 1, "RESULT:     PASS  (1 verified copies, safe to format the card)"},
        {"PASS", 3, 3, 2, "RESULT:     PASS  (3 verified copies, safe to format the card)"},
        {"FAIL", 2, 2, 1, "RESULT:     FAIL  (do not format the card)"},
        {"pass", 2, 2, 1, "RESULT:     pass  (do not format the card)"},
    };
    // Only the exact string PASS gets a count; any other result, lowercase pass included, says do
    // not format. Below min_copies the note says only N, with the singular for exactly one. At or
    // above min_copies it says N verified copies, plural even for one. N is always copies, however
    // many dests exist.
    for (const auto& c : cases) {
        OffloadRecord r = rich_record();
        r.result = c.result;
        r.copies = c.copies;
        r.min_copies = c.min_copies;
        r.dests.clear();
        for (int i = 0; i < c.dests; ++i) r.dests.push_back(dest("/media/D" + std::to_string(i), "D", i));
        EXPECT_EQ(line_starting(text_report(r), "RESULT:"), c.line);
    }
}

TEST_F(RecordTest, ProblemsAreCutAfterTwoHundred) {
    // Problems 0 to 199 are listed. Beyond that a single line gives the remainder: 450 problems
    // leave ... and 250 more, followed by a blank line. At exactly 200 no such line appears.
    for (const std::size_t count : {200u, 201u, 450u}) {
        OffloadRecord r = rich_record();
        r.problems.clear();
        for (std::size_t i = 0; i < count; ++i) r.problems.push_back("problem " + std::to_string(i));
        const std::string report = text_report(r);
        EXPECT_NE(report.find("\n  problem 199\n"), std::string::npos);
        EXPECT_EQ(report.find("\n  problem 200\n"), std::string::npos);
        const std::string more = "\n  problem 199\n  ... and " + std::to_string(count - 200) + " more\n\n";
        EXPECT_EQ(report.find(more) != std::string::npos, count > 200) << count;
    }
}

// Rates and sizes that do not fit a 64-bit integer stop at its largest value.
TEST_F(RecordTest, SpeedLineSaturates) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
    const struct {
        std::vector<std::int64_t> sizes;
        double copy_seconds;
        std::uint64_t targets;
        double verify_seconds;
        const char* speed;
        const char* size;
        std::int64_t bytes;
    } cases[] = {
        {{}, 0, 3, 0, "Speed:      copy 0 B/s, verify 0 B/s", "Size:       0 B (0 bytes)", 0},
        {{999}, 1, 2, 1, "Speed:      copy 999 B/s, verify 2.0 KB/s", "Size:       999 B (999 bytes)", 999},
        {{1000}, 0, 1, -5, "Speed:      copy 1.0 GB/s, verify 1.0 GB/s", "Size:       1.0 KB (1000 bytes)", 1000},
        {{1000}, nan, 1, inf, "Speed:      copy 1.0 GB/s, verify 0 B/s", "Size:       1.0 KB (1000 bytes)", 1000},
        {{max / 2, max / 2, 4}, 1e-9, 3, 1e-9, "Speed:      copy 9223372.0 TB/s, verify 9223372.0 TB/s",
         "Size:       9223372.0 TB (9223372036854775807 bytes)", max},
        {{max, max}, 1e300, 1, 1e300, "Speed:      copy 0 B/s, verify 0 B/s",
         "Size:       9223372.0 TB (9223372036854775807 bytes)", max},
    };
    // In the expected texts, zero, negative and NaN times give 1000 bytes a rate of 1.0 GB/s, the
    // same as a one-microsecond time would, while an infinite time gives 0 B/s. max/2 + max/2 + 4
    // overflows, so the size, the rates and the JSON bytes stop at the largest int64, shown as
    // 9223372.0 TB. With 1e300 s the bytes saturate but the rates round to 0 B/s.
    for (const auto& c : cases) {
        OffloadRecord r;
        std::vector<CardFile> files;
        for (std::int64_t size : c.sizes) files.push_back({"f", size, 0, 0});
        r.files = files;
        r.hashes = std::vector<std::string>(files.size(), "00");
        r.copy_seconds = c.copy_seconds;
        r.verify_targets = c.targets;
        r.verify_seconds = c.verify_seconds;
        const std::string report = text_report(r);
        EXPECT_EQ(line_starting(report, "Speed:"), c.speed);
        EXPECT_EQ(line_starting(report, "Size:"), c.size);
        EXPECT_EQ(offload_json(r)["bytes"], c.bytes);
    }
}

TEST_F(RecordTest, ClipSizeBeyondSignedRangeSaturates) {
    OffloadRecord r;
    // The unsigned maximum is beyond the signed range, so the report shows the saturated 9223372.0
    // TB while the JSON keeps the exact unsigned value.
    r.clips = {{"a.mov", std::numeric_limits<std::uint64_t>::max(), 1, "1x1", "1/1", "c"}};
    // The clip name column is 56 characters wide: a.mov is 5 characters, plus 51 spaces, followed
    // by a space before the size.
    EXPECT_NE(text_report(r).find("  a.mov" + std::string(51, ' ') + " 9223372.0 TB"), std::string::npos);
    EXPECT_EQ(offload_json(r)["clips"][0]["size"], std::numeric_limits<std::uint64_t>::max());
}

TEST_F(RecordTest, InvalidUtf8NamesComeOutReplaced) {
    const std::string fffd = "\xEF\xBF\xBD";
    OffloadRecord r = rich_record();
    // Invalid bytes are placed in file, clip, destination and project names, so each renderer's
    // replacement is tested.
    r.files = {{"bad\xff,name.mov", 5, 1741352709, 0}};
    r.hashes = {"0011223344556677"};
    r.clips = {{"bad\xff,name.mov", 5, 1, std::nullopt, std::nullopt, std::nullopt}};
    r.dests[0]->path = "/media/SSD1/roll\xfe";
    r.project = "Proj\xc3";

    std::string json;
    ASSERT_NO_THROW(json = pretty_json(offload_json(r)));
    EXPECT_TRUE(valid_utf8(json));
    EXPECT_NE(json.find("\"path\": \"bad" + fffd + ",name.mov\""), std::string::npos);
    EXPECT_NE(json.find("\"path\": \"/media/SSD1/roll" + fffd + "\""), std::string::npos);
    EXPECT_NE(json.find("\"project\": \"Proj" + fffd + "\""), std::string::npos);

    const std::string report = text_report(r);
    EXPECT_TRUE(valid_utf8(report));
    EXPECT_NE(report.find("  0011223344556677  5 B        bad" + fffd + ",name.mov\n"), std::string::npos);
    // The clip column is padded by characters, so the replaced byte counts as one.
    EXPECT_NE(report.find("  bad" + fffd + ",name.mov" + std::string(43, ' ') + " 5 B       "), std::string::npos);

    const std::string csv = files_csv(r);
    EXPECT_TRUE(valid_utf8(csv));
    // In the CSV the replaced name is quoted because of its comma.
    EXPECT_NE(csv.find("\"bad" + fffd + ",name.mov\",5,"), std::string::npos);
}

// ---- CSV ----------------------------------------------------------------------

TEST(CsvField, QuotesOnlyWhatNeedsItAndNeverLeavesAFormula) {
    // A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled.
    // A field beginning with =, +, -, @, tab or CR gets a leading apostrophe and is always quoted.
    // The same characters later in a field change nothing.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain.mov", "plain.mov"},
        {"", ""},
        {"   ", "   "},
        {"tab\there", "tab\there"},
        {"ctl\x01", "ctl\x01"},
        {"Ünïcödé 日本.mov", "Ünïcödé 日本.mov"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"\"", "\"\"\"\""},
        {"line\nbreak", "\"line\nbreak\""},
        {"cr\rhere", "\"cr\rhere\""},
        {"x,\"y\"\r\n", "\"x,\"\"y\"\"\r\n\""},
        // Cells a spreadsheet would run as formulas read as text.
        {"=HYPERLINK(\"x\").mov", "\"'=HYPERLINK(\"\"x\"\").mov\""},
        {"+1.mov", "\"'+1.mov\""},
        {"-2+3", "\"'-2+3\""},
        {"@SUM(A1)", "\"'@SUM(A1)\""},
        {"\tlead", "\"'\tlead\""},
        {"\rlead", "\"'\rlead\""},
        {"a=b-c@d", "a=b-c@d"},
    };
    for (const auto& c : cases) EXPECT_EQ(csv_field(c.in), c.out) << c.in;
}

TEST_F(RecordTest, FileListIsWrittenWhole) {
    // The modified column is the local time with its offset, built from mtime seconds with the
    // nanoseconds dropped, so an mtime of 0 shows the epoch in the fixed zone. An empty record
    // writes only the header, whose last column names the algorithm.
    EXPECT_EQ(files_csv(rich_record()),
              "path,size,modified,xxh64\n"
              "A001C001_250307_R1AB.mov,1500000,2025-03-07T14:05:09+01:00,0123456789abcdef\n"
              "\"CLIPINFO/A001, \"\"take\"\" 2.xml\",999,2025-03-07T14:05:00+01:00,fedcba9876543210\n"
              "sub/empty.bin,0,1970-01-01T01:00:00+01:00,ef46db3751d8e999\n");
    OffloadRecord r;
    r.hash = HashAlgo::sha1;
    EXPECT_EQ(files_csv(r), "path,size,modified,sha1\n");
}

// Compares a text with its stored copy; VQ_UPDATE_GOLDEN=1 stores it instead.
// The machine's name is kept out of the stored copy.
void expect_golden(const std::string& file, const std::string& text, const std::string& host) {
    // VQ_TEST_DATA is the folder of stored copies. When storing, the host name is swapped for
    // {host}, and when comparing, the placeholder is swapped back, so a copy stored on one machine
    // matches on another.
    const std::string path = std::string(VQ_TEST_DATA) + "/" + file;
    if (const char* update = std::getenv("VQ_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        test::write_file(path, replace_all(text, host, "{host}"));
        return;
    }
    EXPECT_EQ(text, replace_all(test::read_file(path), "{host}", host)) << file;
}

// A large failed record with every block filled, names that need quoting or
// replacing, and more problems than the report shows: each text stays byte
// for byte as the renderers have always written it.
TEST_F(RecordTest, LargeRecordTextsMatchTheirStoredCopies) {
    OffloadRecord r = rich_record();
    std::vector<CardFile> files;
    std::vector<std::string> hashes;
    // 700 files spread over DIR100 to DIR107, 97 per folder. Every 50th from 7 becomes a quoted
    // CLIPINFO name, every 111th from 5 invalid UTF-8, and every 131st from 9 a name with line
    // breaks; a later rule overrides an earlier one for the same index. Sizes grow as i² × 977,
    // and the nanoseconds vary.
    for (std::size_t i = 0; i < 700; ++i) {
        std::string path = "DIR" + std::to_string(100 + i / 97) + "/F" + std::to_string(i) + ".BIN";
        if (i % 50 == 7) path = "CLIPINFO/odd, \"name\" " + std::to_string(i) + ".xml";
        if (i % 111 == 5) path = "bad\xff\xfe name " + std::to_string(i) + ".mov";
        if (i % 131 == 9) path = "line\nbreak\r" + std::to_string(i);
        files.push_back({path, static_cast<std::int64_t>(i * i * 977), 1741352709 + static_cast<std::int64_t>(i),
                         static_cast<std::uint32_t>(i * 1234567 % 1000000000)});
        char hex[17];
        // Gives distinct 16-digit hex digests derived from the index.
        std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(i) * 0x9E3779B97F4A7C15ull);
        hashes.push_back(hex);
    }
    r.files = files;
    r.hashes = hashes;
    // 230 problems pass the 200-line cut, so the report ends its problem list with ... and 30
    // more.
    for (int i = 0; i < 230; ++i) r.problems.push_back("copy 1 (SSD1 (/media/SSD1)): missing on the drive: F" + std::to_string(i));
    r.warnings.push_back("clip would not open: bad\xff.mov");
    r.skipped.push_back(".Spotlight-V100");
    r.dirs.clear();
    for (int i = 0; i < 8; ++i) r.dirs.push_back("DIR" + std::to_string(100 + i));
    r.dirs.push_back("CLIPINFO");
    expect_golden("record/large_report.txt", text_report(r), host_);
    expect_golden("record/large_files.csv", files_csv(r), host_);
    expect_golden("record/large_varezed.json", pretty_json(offload_json(r)), host_);
    // The md5 PASS record is checked twice, once rendered from the JSON value and once streamed by
    // write_offload_json, against the same stored copy.
    r.hash = HashAlgo::md5;
    r.result = "PASS";
    expect_golden("record/large_md5_varezed.json", pretty_json(offload_json(r)), host_);
    StringOut streamed;
    write_offload_json(r, streamed);
    expect_golden("record/large_md5_varezed.json", streamed.text, host_);
}

// The record written in pieces is the JSON value's text, file list or not.
TEST_F(RecordTest, StreamedJsonIsTheValuesText) {
    OffloadRecord empty;
    empty.hash = HashAlgo::sha1;
    // The empty record covers the case with no files, where the streamed form must still write the
    // same empty lists as the value.
    for (const OffloadRecord& r : {rich_record(), empty}) {
        StringOut streamed;
        write_offload_json(r, streamed);
        EXPECT_EQ(streamed.text, pretty_json(offload_json(r)));
    }
}

// ---- Outputs --------------------------------------------------------------------

// A roll folder holding copied card files, and a record of them with their
// real digests.
struct CopiedRoll {
    std::string folder;
    OffloadRecord record;

    // Writes each listed file under folder with random bytes of its size from seed 9, and records
    // the digest the test kit computes for the chosen algorithm. write_outputs thus sees real
    // files that match the record, in a single destination whose path is the roll folder.
    explicit CopiedRoll(const std::string& dir, HashAlgo algo = HashAlgo::xxh64) : folder(dir + "/A001") {
        record = rich_record();
        record.hash = algo;
        record.result = "PASS";
        record.dests = {dest(dir, "SSD1", 0)};
        record.dests[0]->path = folder;
        record.files = {
            {"A001C001_250307_R1AB.mov", 4096, 1741352709, 500000000},
            {"CLIPINFO/A001C001.xml", 33, 1741352700, 0},
            {"sub/empty.bin", 0, 0, 0},
        };
        std::vector<std::string> hashes;
        for (const CardFile& f : record.files) {
            const std::string path = folder + "/" + f.path;
            EXPECT_TRUE(make_dir_all(path.substr(0, path.rfind('/'))));
            test::write_file(path, test::random_bytes(static_cast<std::size_t>(f.size), 9));
            hashes.push_back(test::reference_digest(std::string(name(algo)), path));
        }
        record.hashes = hashes;
    }
};

std::vector<std::string> names_in(const std::string& dir) {
    auto names = list_dir(dir);
    // A failed listing comes back as one entry holding the error in angle brackets, so it shows up
    // in the assertion that uses it.
    return names ? *names : std::vector<std::string>{"<" + names.error() + ">"};
}

TEST_F(RecordTest, WriteOutputsWritesReportsAndAValidGeneration) {
    for (HashAlgo algo : {HashAlgo::xxh64, HashAlgo::md5}) {
        TempDir tmp;
        CopiedRoll roll(tmp.path(), algo);
        // Older reports of this roll join the generation; other names do not.
        test::write_file(roll.folder + "/A001_earlier_report.txt", "older report\n");
        test::write_file(roll.folder + "/A001report.txt", "no underscore\n");
        test::write_file(roll.folder + "/A001_notes.txt", "other ending\n");
        test::write_file(roll.folder + "/B001_report.txt", "other roll\n");

        // Writes the report, CSV and JSON named after the roll, then the first ascmhl generation:
        // a manifest whose name starts with 0001_A001_, plus the chain file. Both XML files must
        // pass xmllint.
        ASSERT_TRUE(write_outputs(roll.record, roll.folder)) << name(algo);

        EXPECT_EQ(test::read_file(roll.folder + "/A001_report.txt"), text_report(roll.record));
        EXPECT_EQ(test::read_file(roll.folder + "/A001_files.csv"), files_csv(roll.record));
        EXPECT_EQ(test::read_file(roll.folder + "/A001_varezed.json"), pretty_json(offload_json(roll.record)));

        const std::vector<std::string> history = names_in(roll.folder + "/ascmhl");
        ASSERT_EQ(history.size(), 2u);
        EXPECT_EQ(history[1], "ascmhl_chain.xml");
        const std::string manifest = roll.folder + "/ascmhl/" + history[0];
        EXPECT_TRUE(history[0].starts_with("0001_A001_")) << history[0];
        EXPECT_EQ(test::xmllint_errors(manifest), "");
        EXPECT_EQ(test::xmllint_errors(roll.folder + "/ascmhl/ascmhl_chain.xml"), "");

        // Each manifest entry has exactly one original hash of the chosen algorithm, equal to a
        // fresh digest of the file on disk, and a size equal to the file's length.
        auto entries = parse_mhl_file(test::read_file(manifest));
        ASSERT_TRUE(entries) << entries.error();
        std::vector<std::string> paths;
        for (const MhlEntry& e : *entries) {
            paths.push_back(e.path);
            ASSERT_EQ(e.hashes.size(), 1u) << e.path;
            EXPECT_EQ(e.hashes[0].algo, algo);
            EXPECT_EQ(e.hashes[0].action, "original");
            EXPECT_EQ(e.hashes[0].value,
                      test::reference_digest(std::string(name(algo)), roll.folder + "/" + e.path))
                << e.path;
            EXPECT_EQ(e.size, static_cast<std::int64_t>(test::read_file(roll.folder + "/" + e.path).size()));
        }
        std::sort(paths.begin(), paths.end());
        // The older report is included because its name starts with the roll and an underscore and
        // ends with _report.txt. A001report.txt, A001_notes.txt and B001_report.txt each miss one
        // of these parts.
        EXPECT_EQ(paths, (std::vector<std::string>{"A001C001_250307_R1AB.mov", "A001_earlier_report.txt",
                                                   "A001_files.csv", "A001_report.txt", "A001_varezed.json",
                                                   "CLIPINFO/A001C001.xml", "sub/empty.bin"}));
        const std::string text = test::read_file(manifest);
        EXPECT_NE(text.find("<process>transfer</process>"), std::string::npos);
        EXPECT_NE(text.find("Night Shoot / 2025-03-07 / A001, offloaded from CARD (/media/CARD) by vexa-qor"),
                  std::string::npos);
        EXPECT_NE(text.find("Mara Lind"), std::string::npos);
        // Card files keep the card's times from the record (the copies here
        // were written just now); the reports carry their own times on disk.
        for (const char* entry : {"lastmodificationdate=\"2025-03-07T14:05:09+01:00\">A001C001_250307_R1AB.mov<",
                                  "lastmodificationdate=\"2025-03-07T14:05:00+01:00\">CLIPINFO/A001C001.xml<",
                                  "lastmodificationdate=\"1970-01-01T01:00:00+01:00\">sub/empty.bin<"})
            EXPECT_NE(text.find(entry), std::string::npos) << entry;
        // Reports have no entry in the record, so their date comes from the file's mtime on disk,
        // converted in the same way.
        const auto report_info = file_info(roll.folder + "/A001_report.txt");
        ASSERT_TRUE(report_info);
        EXPECT_NE(text.find("lastmodificationdate=\"" + epoch_to_rfc3339(static_cast<double>(report_info->mtime)) +
                            "\">A001_report.txt<"),
                  std::string::npos);
        // Every folder of the card gets its directory hashes.
        for (const char* folder : {">CLIPINFO</path>\n      <content>", ">sub</path>\n      <content>"})
            EXPECT_NE(text.find(folder), std::string::npos) << folder;
        // Every temporary file ending in .varezed-tmp must be renamed or removed by the time
        // write_outputs returns.
        for (const std::string& n : names_in(roll.folder)) EXPECT_FALSE(n.ends_with(".varezed-tmp")) << n;

        // A second offload into the same folder adds generation 2 to the chain.
        ASSERT_TRUE(write_outputs(roll.record, roll.folder));
        // The chain holds two entries, and the second has sequence 2.
        const auto chain = read_chain_entries(roll.folder + "/ascmhl/ascmhl_chain.xml");
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain[1].sequence, 2u);
        EXPECT_EQ(test::xmllint_errors(roll.folder + "/ascmhl/ascmhl_chain.xml"), "");
    }
}

// Each step's failure comes back unchanged, and nothing is put in place:
// the outputs written before it are dropped with their temporary files.
TEST_F(RecordTest, WriteOutputsStopsAtTheFirstFailingStep) {
    const struct {
        const char* what;
        std::function<void(CopiedRoll&)> spoil;
        std::string error;  // "{roll}" stands for the roll folder
        std::vector<std::string> absent;
    } cases[] = {
        {"digests missing", [](CopiedRoll& r) {
             // Dropping one digest leaves 2 digests for 3 files, which write_outputs rejects
             // before writing anything.
             DigestList fewer = r.record.hashes.get();
             fewer.pop_back();
             r.record.hashes = fewer;
         },
         "the record holds 2 digests for 3 files",
         {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl"}},
        {"older report", [](CopiedRoll& r) { ASSERT_TRUE(make_dir_all(r.folder + "/A001_old_report.txt")); },
         "cannot read {roll}/A001_old_report.txt: not a regular file",
         {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl"}},
        // A link never vouches for, nor receives, anything.
        {"older report is a link",
         [](CopiedRoll& r) {
             test::write_file(r.folder + "_outside/old_report.txt", "elsewhere");
             std::filesystem::create_symlink(r.folder + "_outside/old_report.txt", r.folder + "/A001_old_report.txt");
         },
         "cannot read {roll}/A001_old_report.txt: not a regular file",
         {"A001_report.txt", "A001_files.csv", "A001_varezed.json", "ascmhl"}},
        {"history", [](CopiedRoll& r) { test::write_file(r.folder + "/ascmhl", "not a folder"); },
         "cannot make folder {roll}/ascmhl: {roll}/ascmhl is not a folder",
         {"A001_report.txt", "A001_files.csv", "A001_varezed.json"}},
        {"history is a link",
         [](CopiedRoll& r) {
             // A link to a real folder is refused too, so nothing is written through it.
             std::filesystem::create_directories(r.folder + "_outside");
             std::filesystem::create_directory_symlink(r.folder + "_outside", r.folder + "/ascmhl");
         },
         "cannot make folder {roll}/ascmhl: {roll}/ascmhl is a link, not a folder",
         {"A001_report.txt", "A001_files.csv", "A001_varezed.json"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        CopiedRoll roll(tmp.path());
        c.spoil(roll);
        auto written = write_outputs(roll.record, roll.folder);
        EXPECT_FALSE(written);
        // Skipping on success keeps error() from being read on a success value.
        if (written) continue;
        EXPECT_EQ(written.error(), replace_all(c.error, "{roll}", roll.folder));
        for (const std::string& name : c.absent) EXPECT_FALSE(file_info(roll.folder + "/" + name)) << name;
        // Nothing new where a link leads.
        if (std::filesystem::exists(roll.folder + "_outside")) {
            auto there = list_dir(roll.folder + "_outside");
            // At most the single file the spoil placed there; the folder-link case leaves it
            // empty.
            EXPECT_LE(there->size(), 1u);
        }
        for (const std::string& n : names_in(roll.folder)) EXPECT_FALSE(n.ends_with(".varezed-tmp")) << n;
    }
}

TEST_F(RecordTest, WriteFailuresOnRealVolumes) {
    VQ_REQUIRE_MOUNTS();
    {
        TempDir tmp;
        // A 4 MiB tmpfs. The roll's files are written before it turns read-only, so only the
        // outputs fail.
        auto mount = test::Mount::tmpfs(tmp / "ro", 4 << 20);
        CopiedRoll roll(mount.dir());
        mount.make_read_only();
        auto written = write_outputs(roll.record, roll.folder);
        ASSERT_FALSE(written);
        // The report is the first output written, so its path and the errno text make up the
        // error.
        EXPECT_EQ(written.error(), "cannot write " + roll.folder + "/A001_report.txt: Read-only file system");
        EXPECT_FALSE(file_info(roll.folder + "/A001_report.txt.varezed-tmp"));
    }
    {
        TempDir tmp;
        // A 256 KiB tmpfs, small enough to fill quickly.
        auto mount = test::Mount::tmpfs(tmp / "full", 256 << 10);
        CopiedRoll roll(mount.dir());
        // Fill the volume to the last block.
        const std::string filler = mount.dir() + "/filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string chunk(4096, 'x');
        // Writes 4096-byte chunks until one fails, then single bytes to use up the last partial
        // block, so not even one byte of free space remains.
        while (::write(fd, chunk.data(), chunk.size()) > 0) {
        }
        while (::write(fd, chunk.data(), 1) > 0) {
        }
        ::close(fd);
        auto written = write_outputs(roll.record, roll.folder);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "cannot write " + roll.folder + "/A001_report.txt: No space left on device");
        // Neither the report nor its temporary file remains after the failed write.
        EXPECT_FALSE(file_info(roll.folder + "/A001_report.txt"));
        EXPECT_FALSE(file_info(roll.folder + "/A001_report.txt.varezed-tmp"));
    }
}

}  // namespace
}  // namespace vq
