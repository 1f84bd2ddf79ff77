// Time texts in several real time zones, the size and duration tables, name
// checks, the text helpers, the environment lookups, and the atomic write on
// real folders and a real full file system.
#include "util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>

#include "fsio.h"
#include "testkit.h"

namespace vq {
namespace {

using test::ScopedEnv;
using test::TempDir;

// lstat does not follow a link, so a link at the path counts as present even when what it points
// to is missing; stat would report a dangling link as absent.
bool exists_no_follow(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// One row per zone and instant. offset_secs is seconds east of UTC, and the three texts are the
// stamp, local and RFC 3339 forms expected for that instant.
struct TimeCase {
    const char* tz;
    std::int64_t epoch;
    std::int32_t offset;
    const char* stamp;
    const char* local;
    const char* rfc3339;
};

TEST(TimeTexts, ThreePatternsInRealTimeZones) {
    // 2025-03-07 13:05:09.7 UTC is 14:05:09.7 in Paris (winter, +01:00).
    const TimeCase cases[] = {
        {"Europe/Paris", 1741352709, 3600, "2025-03-07_140509", "2025-03-07 14:05:09", "2025-03-07T14:05:09+01:00"},
        {"Europe/Paris", 1751889909, 7200, "2025-07-07_140509", "2025-07-07 14:05:09", "2025-07-07T14:05:09+02:00"},
        {"UTC", 1741352709, 0, "2025-03-07_130509", "2025-03-07 13:05:09", "2025-03-07T13:05:09+00:00"},
        {"Asia/Kolkata", 1741352709, 19800, "2025-03-07_183509", "2025-03-07 18:35:09", "2025-03-07T18:35:09+05:30"},
        {"America/New_York", 1741352709, -18000, "2025-03-07_080509", "2025-03-07 08:05:09",
         "2025-03-07T08:05:09-05:00"},
        {"America/St_Johns", 1741352709, -12600, "2025-03-07_093509", "2025-03-07 09:35:09",
         "2025-03-07T09:35:09-03:30"},
        // The local date differs from the UTC date.
        {"Asia/Kolkata", 1741390200, 19800, "2025-03-08_050000", "2025-03-08 05:00:00", "2025-03-08T05:00:00+05:30"},
        {"America/New_York", 1741312800, -18000, "2025-03-06_210000", "2025-03-06 21:00:00",
         "2025-03-06T21:00:00-05:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + c.rfc3339);
        // ScopedEnv sets TZ and reruns tzset, so each row converts in its own zone; the previous
        // TZ returns when the iteration ends.
        ScopedEnv tz("TZ", c.tz);
        // epoch_secs and nanos must come back as given, yet none of the three texts below shows
        // the 0.7 s fraction.
        const LocalTime t = local_time_at(c.epoch, 700'000'000);  // fractions are dropped, never rounded
        EXPECT_EQ(t.epoch_secs, c.epoch);
        EXPECT_EQ(t.nanos, 700'000'000u);
        EXPECT_EQ(t.offset_secs, c.offset);
        EXPECT_EQ(format_stamp(t), c.stamp);
        EXPECT_EQ(format_local_time(t), c.local);
        EXPECT_EQ(format_rfc3339(t), c.rfc3339);
        // 1741352709.7 must still print second :09, not :10, so the double is cut to its whole
        // second before conversion.
        EXPECT_EQ(epoch_to_rfc3339(static_cast<double>(c.epoch) + 0.7), c.rfc3339);
    }
}

// UTC first, so every fallback reads plainly as 1970-01-01T00:00:00+00:00. NaN, both infinities
// and instants outside years 0001 to 9999 all land there, while the last representable second on
// each side still prints.
TEST(TimeTexts, EpochToRfc3339EdgeValues) {
    ScopedEnv tz("TZ", "UTC");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::pair<double, std::string>> cases = {
        {1.9, "1970-01-01T00:00:01+00:00"},   // floor, not round
        {-0.5, "1969-12-31T23:59:59+00:00"},  // floor towards minus infinity
        {nan, "1970-01-01T00:00:00+00:00"},
        {253402300799.0, "9999-12-31T23:59:59+00:00"},
        {253402300800.0, "1970-01-01T00:00:00+00:00"},  // beyond four-digit years
        {-62135596800.0, "0001-01-01T00:00:00+00:00"},
        {-62135596801.0, "1970-01-01T00:00:00+00:00"},
        {1e300, "1970-01-01T00:00:00+00:00"},  // saturates, then out of range
        {-1e300, "1970-01-01T00:00:00+00:00"},
        {inf, "1970-01-01T00:00:00+00:00"},
        {-inf, "1970-01-01T00:00:00+00:00"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(epoch_to_rfc3339(secs), text) << secs;

    // This scope nests inside the UTC one. On leaving, Paris's restorer puts back UTC and then the
    // outer one puts back the original TZ, which also undoes the bare setenv below.
    ScopedEnv paris("TZ", "Europe/Paris");
    EXPECT_EQ(epoch_to_rfc3339(1.9), "1970-01-01T01:00:01+01:00");  // local, not UTC

    // A run of times keeps the rules the first of them read; the next
    // conversion that rereads them follows the new zone. (Set without the
    // test kit, which rereads the rules itself.)
    ::setenv("TZ", "Asia/Kolkata", 1);
    // TZ now says Kolkata but no tzset has run, so as_last_read still gives Paris's +01:00. reread
    // picks up +05:30, and later as_last_read calls keep it.
    EXPECT_EQ(epoch_to_rfc3339(1.9, ZoneRules::as_last_read), "1970-01-01T01:00:01+01:00");
    EXPECT_EQ(epoch_to_rfc3339(1.9, ZoneRules::reread), "1970-01-01T05:30:01+05:30");
    EXPECT_EQ(epoch_to_rfc3339(1.9, ZoneRules::as_last_read), "1970-01-01T05:30:01+05:30");
}

// Each reading by the engine is bracketed by two runs of date, so its seconds must fall between
// theirs. The offset and the day are checked against what date prints in the same zone.
TEST(TimeTexts, NowAndTodayAgreeWithTheSystemClock) {
    for (const char* zone : {"Europe/Paris", "Asia/Kolkata", "America/New_York"}) {
        ScopedEnv tz("TZ", zone);
        const auto before = test::run_command({"date", "+%s %z %F"});
        const LocalTime now = now_local();
        const std::string today = today_date();
        const auto after = test::run_command({"date", "+%s %F"});
        ASSERT_EQ(before.exit_code, 0);
        const std::int64_t secs_before = std::stoll(before.out);
        const std::int64_t secs_after = std::stoll(after.out);
        EXPECT_GE(now.epoch_secs, secs_before);
        EXPECT_LE(now.epoch_secs, secs_after);
        EXPECT_LT(now.nanos, 1'000'000'000u);
        // The first output is "secs +hhmm YYYY-MM-DD\n"; the five characters after the first space
        // are the sign and four digits, e.g. +0530.
        const std::string z = before.out.substr(before.out.find(' ') + 1, 5);  // +0530
        // An RFC 3339 text here is 19 characters of date and time, then the offset with a colon,
        // so +0530 must appear as +05:30.
        EXPECT_EQ(format_rfc3339(now).substr(19), z.substr(0, 3) + ":" + z.substr(3)) << zone;
        // Unless midnight passed between the two readings.
        if (before.out.substr(before.out.size() - 11) == after.out.substr(after.out.size() - 11)) {
            // The last 11 characters of each date output are "YYYY-MM-DD\n"; only when both
            // readings agree can today_date be held to that day.
            EXPECT_EQ(today + "\n", after.out.substr(after.out.size() - 11)) << zone;
        }
    }
}

// Decimal units with one decimal. The unit is picked from the raw count: 999 950 is under 1 000
// 000, so KB is chosen, and 999.95 then rounds to 1000.0 KB instead of moving up to 1.0 MB. TB is
// the last unit, so the int64 limits stay in TB.
TEST(FormatSize, Table) {
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0 B"},
        {999, "999 B"},
        {-5, "-5 B"},
        {-999, "-999 B"},
        {1'000, "1.0 KB"},
        {1'049, "1.0 KB"},
        {1'050, "1.1 KB"},
        {1'250, "1.2 KB"},  // exact tie: to even
        {1'350, "1.4 KB"},  // 1.35 is slightly above in binary
        {999'949, "999.9 KB"},
        {999'950, "1000.0 KB"},  // the unit is chosen before rounding
        {999'999, "1000.0 KB"},
        {1'000'000, "1.0 MB"},
        {123'456'789, "123.5 MB"},
        {2'000'398'934'016, "2.0 TB"},
        {1'000'000'000'000'000, "1000.0 TB"},
        {-1'000, "-1.0 KB"},
        {std::numeric_limits<std::int64_t>::max(), "9223372.0 TB"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372.0 TB"},
    };
    // Negative counts keep their sign and follow the same unit choice as positive ones.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(format_size(bytes), text) << bytes;
}

// Seconds are rounded half away from zero before splitting: 3 599.5 becomes 3 600, which shows as
// 1h00m00s. Hours have no upper unit, negatives and NaN give zero, and every value too large for a
// whole number saturates to one fixed text.
TEST(FormatDuration, Table) {
    const std::vector<std::pair<double, std::string>> cases = {
        {0, "0m00s"},
        {0.4, "0m00s"},
        {0.5, "0m01s"},  // halves away from zero
        {5, "0m05s"},
        {59.5, "1m00s"},
        {3'599.4, "59m59s"},
        {3'599.5, "1h00m00s"},
        {3'600, "1h00m00s"},
        {90'061, "25h01m01s"},  // no day unit
        {-3, "0m00s"},
        {std::numeric_limits<double>::quiet_NaN(), "0m00s"},
        {-std::numeric_limits<double>::infinity(), "0m00s"},
        // Beyond the largest whole number: saturates.
        {1e300, "5124095576030431h00m15s"},
        {std::numeric_limits<double>::infinity(), "5124095576030431h00m15s"},
    };
    for (const auto& [secs, text] : cases) EXPECT_EQ(format_duration(secs), text) << secs;
}

TEST(CheckName, OrderOfRules) {
    // The message quotes the value exactly as given, NUL included, between the option name and
    // this tail.
    const std::string bad_tail = "\": no slashes, colons, leading dots or < > \" | ? *";
    auto bad = [&](const std::string& v) { return "bad --roll name \"" + v + bad_tail; };
    const std::string a120(120, 'a');
    std::string e120;  // 120 two-byte characters
    for (int i = 0; i < 120; ++i) e120 += "\xC3\xA9";
    // The NUL is built with an explicit length of five; the literal is split so that \0 is not
    // read together with the following 01 as the octal escape \001.
    const std::string nul("A0\0" "01", 5);

    // Rules run in this order. An empty value comes first. Then forbidden characters and a leading
    // dot, trailing dot or trailing space are rejected. Length is checked last and counts
    // characters: e120 is 240 bytes yet passes, while 121 characters is too long. A 200-character
    // name ending in a colon, and a122-character name ending in a dot, both get the bad-name error
    // rather than the length one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "--roll is empty"},
        {".hidden", bad(".hidden")},
        {".a:b", bad(".a:b")},
        {"a/b", bad("a/b")},
        {"a:b", bad("a:b")},
        {"a\\b", bad("a\\b")},
        {nul, bad(nul)},
        {"a<b", bad("a<b")},
        {"a>b", bad("a>b")},
        {"a\"b", bad("a\"b")},
        {"a*b", bad("a*b")},
        {"a?b", bad("a?b")},
        {"a|b", bad("a|b")},
        {"A001 ", bad("A001 ")},
        {"A001.", bad("A001.")},
        {std::string(200, 'a') + ":", bad(std::string(200, 'a') + ":")},  // bad name before length
        {a120 + "a.", bad(a120 + "a.")},
        {a120 + "a", "--roll is too long"},
        {e120 + "\xC3\xA9", "--roll is too long"},
        {a120, ""},
        {e120, ""},
        {" A001", ""},
        {"A..001", ""},
        {"A\t001", ""},
        {"CON", ""},
        {"Día 3", ""},
    };
    for (const auto& [value, error] : cases) {
        const auto r = check_name(value, "roll");
        if (error.empty()) {
            EXPECT_TRUE(r.has_value()) << value << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << value;
            EXPECT_EQ(r.error(), error);
        }
    }
    // The second argument names the option, and it is the word shown after the two dashes.
    EXPECT_EQ(check_name("", "project").error(), "--project is empty");
    EXPECT_EQ(check_name("2025/03/07", "date").error(), "bad --date name \"2025/03/07" + bad_tail);
}

TEST(TextHelpers, PadCountPluralEscape) {
    // Width counts characters, not bytes. Zürich is seven bytes but six characters, so two spaces
    // reach eight, and text already past the width is never cut.
    EXPECT_EQ(pad_right("card:", 12), "card:       ");
    EXPECT_EQ(pad_right("a fifteen chars", 12), "a fifteen chars");
    EXPECT_EQ(pad_right("Zürich", 8), "Zürich  ");
    EXPECT_EQ(pad_right("", 2), "  ");

    EXPECT_EQ(char_count(""), 0u);
    EXPECT_EQ(char_count("é"), 1u);
    EXPECT_EQ(char_count("日本語"), 3u);
    EXPECT_EQ(char_count("🎬"), 1u);
    // Each round adds characters of one, two, three and four bytes: 20 rounds give 80 characters
    // in 200 bytes.
    std::string long_text;
    for (int i = 0; i < 20; ++i) long_text += "aé€🎬";
    EXPECT_EQ(char_count(long_text), 80u);

    // Zero takes the plural form; only exactly one takes the singular.
    EXPECT_EQ(plural(0, "copy", "copies"), "copies");
    EXPECT_EQ(plural(1, "copy", "copies"), "copy");
    EXPECT_EQ(plural(2, "drive", "drives"), "drives");

    // Only these five characters change. Text that is already escaped is escaped again, and tabs,
    // other control bytes, non-ASCII letters and invalid bytes pass through untouched.
    EXPECT_EQ(html_escape("\"&'<>"), "&quot;&amp;&apos;&lt;&gt;");
    EXPECT_EQ(html_escape("plain Ä\t\x01 text"), "plain Ä\t\x01 text");
    EXPECT_EQ(html_escape(""), "");
    EXPECT_EQ(html_escape("&amp;"), "&amp;amp;");
    EXPECT_EQ(html_escape("a\xff<"), "a\xff&lt;");
}

// A name as a sentence shows it: nothing in it can start a line or steer a
// terminal, and every other character stays as it is.
TEST(VisibleText, ControlCharactersAreShownEscaped) {
    // U+FFFD in UTF-8, which stands in for invalid bytes and cut-off sequences.
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"A001C001.mov", "A001C001.mov"},
        {"Día 1/日本/🎬 clip.mov", "Día 1/日本/🎬 clip.mov"},
        {"a\nFAIL: forged", "a\\x0AFAIL: forged"},
        {"cr\r", "cr\\x0D"},
        {"tab\t", "tab\\x09"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1B[2J\\x1B]0;title\\x07"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"del\x7f", "del\\x7F"},
        {"c1 \xc2\x80 \xc2\x85 \xc2\x9b \xc2\x9f", "c1 \\u0080 \\u0085 \\u009B \\u009F"},
        {"nbsp \xc2\xa0 and \xc3\xa9", "nbsp \xc2\xa0 and \xc3\xa9"},  // U+00A0 and é are no controls
        {"lone \x9b byte", "lone " + fffd + " byte"},                    // invalid UTF-8, not a C1 control
        {"cut \xc2", "cut " + fffd},
        {"back\\slash", "back\\slash"},
        // A name's own escape-like text is told from a real escape; other
        // backslashes, Windows-style paths among them, stay readable.
        {"a\\x0Ab", "a\\x5Cx0Ab"},
        {"a\nb", "a\\x0Ab"},
        {"C1 \\u0085", "C1 \\x5Cu0085"},
        {"lower \\x1b", "lower \\x5Cx1b"},
        {"\\x5C", "\\x5Cx5C"},
        {"end\\\n", "end\\\\x0A"},
        {"C:\\Clips\\xavier\\u12 \\x4", "C:\\Clips\\xavier\\u12 \\x4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(visible_text(c.in), c.out) << c.in;
        EXPECT_EQ(display_path(c.in), c.out) << c.in;
    }
}

// These sentences are the endings that the error texts in the AtomicWrite tests below expect.
TEST(IoErrorText, SystemSentences) {
    EXPECT_EQ(io_error_text(ENOENT), "No such file or directory");
    EXPECT_EQ(io_error_text(ENOSPC), "No space left on device");
    EXPECT_EQ(io_error_text(EACCES), "Permission denied");
    EXPECT_EQ(io_error_text(EINVAL), "Invalid argument");
}

// home_dir looks at HOME, then USERPROFILE, then falls back to ".". An empty HOME still wins, but
// one that is not valid UTF-8 is passed over. operator_name does the same with USER, then
// USERNAME, then "vexa". Each braced block's ScopedEnv objects restore the variables when it
// closes, so no block sees another's settings.
TEST(Environment, HomeAndOperatorLookups) {
    {
        ScopedEnv h("HOME", "/home/dit");
        ScopedEnv p("USERPROFILE", "/profile");
        EXPECT_EQ(home_dir(), "/home/dit");
    }
    {
        ScopedEnv h("HOME", std::nullopt);
        ScopedEnv p("USERPROFILE", "/profile");
        EXPECT_EQ(home_dir(), "/profile");
    }
    {
        ScopedEnv h("HOME", "");  // set but empty still counts
        ScopedEnv p("USERPROFILE", "/profile");
        EXPECT_EQ(home_dir(), "");
    }
    {
        ScopedEnv h("HOME", "/home/\xff");  // not UTF-8: counts as unset
        ScopedEnv p("USERPROFILE", "/profile");
        EXPECT_EQ(home_dir(), "/profile");
    }
    {
        ScopedEnv h("HOME", std::nullopt);
        ScopedEnv p("USERPROFILE", std::nullopt);
        EXPECT_EQ(home_dir(), ".");
    }
    {
        ScopedEnv u("USER", "maria");
        ScopedEnv n("USERNAME", "other");
        EXPECT_EQ(operator_name(), "maria");
    }
    {
        ScopedEnv u("USER", "\xc3");
        ScopedEnv n("USERNAME", "other");
        EXPECT_EQ(operator_name(), "other");
    }
    {
        ScopedEnv u("USER", std::nullopt);
        ScopedEnv n("USERNAME", std::nullopt);
        EXPECT_EQ(operator_name(), "vexa");
    }
}

TEST(Environment, HostnameIsTheSystemName) {
    const auto r = test::run_command({"uname", "-n"});
    ASSERT_EQ(r.exit_code, 0);
    // uname ends its output with a newline; hostname returns the name without it.
    EXPECT_EQ(hostname() + "\n", r.out);
}

// Members are initialized in declaration order, so tmp exists before target and temp are built
// from its path. temp is the first temporary name atomic_write tries.
class AtomicWrite : public ::testing::Test {
protected:
    TempDir tmp;
    std::string target = tmp / "report.txt";
    std::string temp = target + ".varezed-tmp";
};

// A 3 MiB file replaced by five bytes and then by nothing: the new file must hold only the new
// bytes, with no tail of the old.
TEST_F(AtomicWrite, CreatesAndReplacesWholeLeavingNoTemporaryFile) {
    const std::string big = test::random_bytes(3 << 20, 7);
    ASSERT_TRUE(atomic_write(target, big).has_value());
    EXPECT_EQ(test::read_file(target), big);
    ASSERT_TRUE(atomic_write(target, "short").has_value());
    EXPECT_EQ(test::read_file(target), "short");
    ASSERT_TRUE(atomic_write(target, "").has_value());
    EXPECT_EQ(test::read_file(target), "");
    // The check does not follow links, so even a dangling link left at the temporary name would be
    // caught.
    EXPECT_FALSE(exists_no_follow(temp));
    EXPECT_EQ(list_dir(tmp.path()).value(), std::vector<std::string>{"report.txt"});
}

// Whatever already lies at the temporary name is someone's: never written
// into, never removed. The write goes through a fresh name instead.
TEST_F(AtomicWrite, ANameAtTheTemporaryNameIsLeftAlone) {
    // Each case plants something at the temporary name. A symbolic link would redirect a write
    // into victim, a hard link shares victim's data, and a folder cannot be written at all. In
    // every case the write must succeed through another name.
    const std::string victim = tmp / "victim";
    const std::string stale(10000, 'x');
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a stale file", [&] { test::write_file(temp, stale); }},
        {"a folder", [&] { ASSERT_EQ(::mkdir(temp.c_str(), 0755), 0); }},
        {"a link", [&] { ASSERT_EQ(::symlink(victim.c_str(), temp.c_str()), 0); }},
        {"a hard link", [&] { ASSERT_EQ(::link(victim.c_str(), temp.c_str()), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::write_file(victim, "precious");
        test::write_file(target, "old");
        c.plant();
        const auto r = atomic_write(target, "new");
        ASSERT_TRUE(r.has_value()) << r.error();
        EXPECT_EQ(test::read_file(target), "new");
        EXPECT_EQ(test::read_file(victim), "precious");
        // The planted entry is still there afterwards, so atomic_write neither overwrote it nor
        // removed it.
        EXPECT_TRUE(exists_no_follow(temp));
        auto names = list_dir(tmp.path()).value();
        std::erase(names, "victim");
        EXPECT_EQ(names, (std::vector<std::string>{"report.txt", "report.txt.varezed-tmp"}));
        // remove_all deletes the planted folder, file or link itself without following the link.
        // This clears the name for the next case, which rewrites victim and target first.
        std::filesystem::remove_all(temp);
    }
}

// The missing folder makes even the temporary file impossible. The error names the target, and tmp
// stays empty.
TEST_F(AtomicWrite, MissingFolderFailsAndLeavesNothing) {
    const std::string t = tmp / "nowhere/report.txt";
    const auto r = atomic_write(t, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write " + t + ": No such file or directory");
    EXPECT_TRUE(list_dir(tmp.path()).value().empty());
}

TEST_F(AtomicWrite, PathWithNulIsRefused) {
    // The explicit length keeps the NUL inside the std::string. A C call taking this path would
    // stop at the NUL and write "a", so the refusal must come first, with nothing left in the
    // folder.
    const std::string t = tmp.path() + std::string("/a\0b", 4);
    const auto r = atomic_write(t, "x");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(": Invalid argument"), std::string::npos) << r.error();
    EXPECT_TRUE(list_dir(tmp.path()).value().empty());
}

// A 256 KiB tmpfs receives 1 MiB, so the write runs out of space partway. The old content
// survives, and the partial temporary file is removed.
TEST_F(AtomicWrite, FullFileSystemKeepsOldContentAndRemovesTemporaryFile) {
    VQ_REQUIRE_MOUNTS();
    auto vol = test::Mount::tmpfs(tmp / "small", 256 << 10);
    const std::string t = vol.dir() + "/card.json";
    test::write_file(t, "old content");
    const auto r = atomic_write(t, test::random_bytes(1 << 20));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write " + t + ": No space left on device");
    EXPECT_EQ(test::read_file(t), "old content");
    EXPECT_EQ(list_dir(vol.dir()).value(), std::vector<std::string>{"card.json"});
}

TEST_F(AtomicWrite, ReadOnlyVolumeFails) {
    VQ_REQUIRE_MOUNTS();
    auto vol = test::Mount::tmpfs(tmp / "ro", 1 << 20);
    const std::string t = vol.dir() + "/card.json";
    test::write_file(t, "old");
    // The volume is remounted read-only after the old file exists, so the failure comes from the
    // file system rather than a missing file.
    vol.make_read_only();
    const auto r = atomic_write(t, "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write " + t + ": Read-only file system");
    EXPECT_EQ(test::read_file(t), "old");
}

// Here the temporary file is written whole and only the rename fails, because a non-empty folder
// stands at the target. Unlike the other failures, the temporary file is kept with the new bytes,
// and the folder's content is untouched.
TEST_F(AtomicWrite, FailedRenameKeepsTargetAndLeavesTemporaryFile) {
    // A folder holding a file where the target should be: the rename is refused.
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    test::write_file(target + "/inside", "keep");
    const auto r = atomic_write(target, "new bytes");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot write " + target + ": Is a directory");
    EXPECT_EQ(test::read_file(target + "/inside"), "keep");
    EXPECT_EQ(test::read_file(temp), "new bytes");
}

TEST_F(AtomicWrite, TargetNameIsShownLossily) {
    const std::string t = tmp / "nowhere/\xff.txt";
    const auto r = atomic_write(t, "x");
    ASSERT_FALSE(r.has_value());
    // The invalid 0xFF byte is shown as U+FFFD in the message, while the rest of the path is kept
    // exactly as given.
    EXPECT_EQ(r.error(), "cannot write " + tmp.path() + "/nowhere/\xEF\xBF\xBD.txt: No such file or directory");
}

}  // namespace
}  // namespace vq
