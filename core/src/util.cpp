/*
 * Holds shared helpers: joining and padding text, calendar arithmetic, formatting of times, sizes
 * and durations, escaping for HTML and for display, environment lookups and name checks. Local
 * times are built in two steps. `local_time_at` asks the C library for the zone offset of an
 * instant under a process-wide lock. The formatters then derive date and clock fields from seconds
 * and offset by integer arithmetic alone (`local_fields`, `civil_from_days`), without touching the
 * C library's zone state. `hold_here_for_test` lets a test pause a run at a named point.
 */
#include "util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <optional>

#include "fsio.h"
#include "text_file.h"
#include "unique_fd.h"

namespace vq {

// The separator goes only between parts: {"a","b","c"} with ", " gives "a, b, c", and an empty
// vector gives the empty text.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}
namespace {

// Rounds toward minus infinity where C++ division truncates toward zero: floor_div(-1, 86400) is
// -1, not 0, and floor_div(7, 2) is 3.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// `civil_from_days` fills only the date; `local_fields` adds the time of day.
struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
    unsigned hour;
    unsigned minute;
    unsigned second;
};

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's
// civil_from_days); exact for every day count an int64 of seconds can give.
Civil civil_from_days(std::int64_t z) {
    z += 719468;
    // Flooring keeps `era` correct for negative counts, so `doe` always lies in 0..146096 and the
    // unsigned arithmetic below cannot wrap.
    const std::int64_t era = floor_div(z, 146097);
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    // `mp` counts months from March: 0..9 map to months 3..12, and 10..11 to January and February,
    // which belong to the following calendar year, hence the y + 1. Day 0 traces to y 1969, doy
    // 306, mp 10, d 1, giving 1970-01-01.
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return Civil{m <= 2 ? y + 1 : y, m, d, 0, 0, 0};
}

// The wall-clock fields of a local time. Split into days first so that adding
// the offset can never overflow.
Civil local_fields(const LocalTime& t) {
    // Example: epoch -1 at offset +3600. That gives days 0 and sod -1, normalised to days -1 and
    // sod 86399. Adding the offset makes 89999, which carries one day back to days 0 and sod 3599,
    // so the result is 1970-01-01 00:59:59.
    std::int64_t days = t.epoch_secs / 86400;
    std::int64_t sod = t.epoch_secs % 86400;
    if (sod < 0) {
        sod += 86400;
        --days;
    }
    sod += t.offset_secs;
    const std::int64_t carry = floor_div(sod, 86400);
    days += carry;
    sod -= carry * 86400;
    Civil c = civil_from_days(days);
    c.hour = static_cast<unsigned>(sod / 3600);
    c.minute = static_cast<unsigned>(sod / 60 % 60);
    c.second = static_cast<unsigned>(sod % 60);
    return c;
}

std::string date_text(const Civil& c) {
    char buf[64];
    // Only years 0..9999 come out as exactly four digits, which is why `epoch_to_rfc3339` checks
    // the year first.
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
}

// "+01:00", "-05:00", "+05:30"; a zero offset is "+00:00".
std::string offset_text(std::int32_t offset_secs) {
    const char sign = offset_secs < 0 ? '-' : '+';
    // Widened before negation, so the most negative int32 offset does not overflow. Seconds past
    // the minute are dropped: -3630 gives "-01:00".
    const std::int64_t abs = offset_secs < 0 ? -static_cast<std::int64_t>(offset_secs) : offset_secs;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, static_cast<long long>(abs / 3600),
                  static_cast<long long>(abs / 60 % 60));
    return buf;
}

// Environment lookup under the home/operator rules: a set variable counts even
// when empty; one that is not valid UTF-8 counts as unset.
std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

}  // namespace

// Returns the instant unchanged, together with the zone's offset for it. If localtime_r cannot
// convert the time, the offset stays 0, as in UTC.
LocalTime local_time_at(std::int64_t epoch_secs, std::uint32_t nanos, ZoneRules rules) {
    LocalTime t{epoch_secs, nanos, 0};
    const time_t tt = static_cast<time_t>(epoch_secs);
    struct tm tm {};
    {
        // The C library keeps one set of zone rules for the process: drives
        // writing their outputs side by side take turns to read it again.
        static std::mutex zone_rules;
        std::lock_guard lock(zone_rules);
        // glibc reads TZ and the zone file again only on tzset, which costs a
        // look at /etc/localtime each time.
        if (rules == ZoneRules::reread) tzset();
        // tm_gmtoff is the offset east of UTC in seconds, daylight saving included, so no separate
        // DST flag is needed.
        if (localtime_r(&tt, &tm) != nullptr) t.offset_secs = static_cast<std::int32_t>(tm.tm_gmtoff);
    }
    return t;
}

LocalTime now_local() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return local_time_at(ts.tv_sec, static_cast<std::uint32_t>(ts.tv_nsec));
}

// For example, epoch 0 at a zero offset gives "1970-01-01_000000", with no colons or spaces.
std::string format_stamp(const LocalTime& t) {
    const Civil c = local_fields(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "_%02u%02u%02u", c.hour, c.minute, c.second);
    return date_text(c) + buf;
}

// The same fields with a space and colons, such as "1970-01-01 00:00:00"; no zone is written.
std::string format_local_time(const LocalTime& t) {
    const Civil c = local_fields(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, " %02u:%02u:%02u", c.hour, c.minute, c.second);
    return date_text(c) + buf;
}

// The offset is appended, so the text names one instant: epoch 0 at +01:00 gives
// "1970-01-01T01:00:00+01:00".
std::string format_rfc3339(const LocalTime& t) {
    const Civil c = local_fields(t);
    char buf[32];
    std::snprintf(buf, sizeof buf, "T%02u:%02u:%02u", c.hour, c.minute, c.second);
    return date_text(c) + buf + offset_text(t.offset_secs);
}

std::string epoch_to_rfc3339(double secs, ZoneRules rules) {
    static constexpr const char* fallback = "1970-01-01T00:00:00+00:00";
    std::int64_t whole = 0;
    // Casting NaN or an out-of-range double to int64 is undefined, so NaN reads as the epoch and
    // values at the ends clamp to the int64 limits. Fractions are floored, so -0.5 becomes -1.
    if (std::isnan(secs)) {
        whole = 0;
    } else if (secs >= 9223372036854775807.0) {
        whole = INT64_MAX;
    } else if (secs <= -9223372036854775808.0) {
        whole = INT64_MIN;
    } else {
        whole = static_cast<std::int64_t>(std::floor(secs));
    }
    const LocalTime t = local_time_at(whole, 0, rules);
    // The calendar's range: four-digit years, as RFC 3339 writes them.
    const Civil c = local_fields(t);
    // A clamped extreme lands far outside years 1..9999, and such instants fall back to the epoch
    // text.
    if (c.year < 1 || c.year > 9999) return fallback;
    return format_rfc3339(t);
}

std::string today_date() { return date_text(local_fields(now_local())); }

std::string format_duration(double secs) {
    std::uint64_t s = 0;
    // Rounds to whole seconds, and NaN, zero and negatives give 0. Values at or above 2^64 clamp,
    // since casting them would be undefined.
    if (!std::isnan(secs) && secs > 0) {
        const double r = std::round(secs);
        s = r >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(r);
    }
    char buf[64];
    // Minutes are not padded below an hour: 59.6 s gives "1m00s", and 3725 s gives "1h02m05s".
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%llum%02llus", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%lluh%02llum%02llus", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

std::string format_size(std::int64_t bytes) {
    const double x = static_cast<double>(bytes);
    char buf[64];
    // Uses decimal units, 1000 per step: 999 gives "999 B", 1500 gives "1.5 KB" and 1234567 gives
    // "1.2 MB". Negative sizes keep their sign.
    if (std::fabs(x) < 1000) {
        std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(bytes));
        return buf;
    }
    static constexpr const char* units[] = {"KB", "MB", "GB", "TB"};
    double value = x / 1000;
    std::size_t unit = 0;
    // The loop stops at TB, so larger values grow the number instead of the unit: 5e15 bytes gives
    // "5000.0 TB".
    while (std::fabs(value) >= 1000 && unit + 1 < std::size(units)) {
        value /= 1000;
        ++unit;
    }
    // printf rounds from the double's exact value, ties to even.
    std::snprintf(buf, sizeof buf, "%.1f %s", value, units[unit]);
    return buf;
}

std::string plural(std::uint64_t count, std::string_view singular, std::string_view plural_text) {
    // Only a count of exactly one takes the singular; zero takes the plural.
    return std::string(count == 1 ? singular : plural_text);
}

std::size_t char_count(std::string_view text) {
    std::size_t n = 0;
    for (const char ch : text) {
        const auto b = static_cast<unsigned char>(ch);
        // Counts every byte that is not a continuation byte (0x80..0xBF), which is one per code
        // point in well-formed UTF-8: "é" is two bytes but counts once. Combining marks count on
        // their own.
        if (b < 0x80 || b > 0xBF) ++n;
    }
    return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string out(text);
    const std::size_t count = char_count(text);
    // The padding is by character count, not bytes; text already at or past the width comes back
    // unchanged, never cut.
    if (count < width) out.append(width - count, ' ');
    return out;
}

std::string html_escape(std::string_view text) {
    // Byte by byte is character by character here: the five are ASCII and
    // never occur inside a multi-byte UTF-8 sequence.
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        switch (ch) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            default: out += ch; break;
        }
    }
    return out;
}

namespace {

// True when `text` starts with what `visible_text` writes for an escaped
// character: a backslash, then "x" and two hexadecimal digits or "u" and four.
bool reads_as_escape(std::string_view text) {
    const auto hex_digits = [&](std::size_t from, std::size_t count) {
        // Bounds come first, so a backslash too near the end is not taken as an escape: "\x4" at
        // the end of the text is left alone.
        if (text.size() < from + count) return false;
        for (std::size_t k = from; k < from + count; ++k)
            if (!std::isxdigit(static_cast<unsigned char>(text[k]))) return false;
        return true;
    };
    if (text.size() < 2 || text[0] != '\\') return false;
    return (text[1] == 'x' && hex_digits(2, 2)) || (text[1] == 'u' && hex_digits(2, 4));
}

}  // namespace

std::string visible_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    char escaped[8];
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) {
            std::snprintf(escaped, sizeof escaped, "\\x%02X", b);
            out += escaped;
        } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls, two bytes in UTF-8.
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(valid[i + 1]));
            out += escaped;
            ++i;
        } else if (b == '\\' && reads_as_escape(std::string_view(valid).substr(i))) {
            // A name's own "\x0A" must not pass for a line feed.
            out += "\\x5C";
        } else {
            out += valid[i];
        }
    }
    return out;
}

std::string io_error_text(int errnum) {
    char buf[256];
    std::string text = strerror_r(errnum, buf, sizeof buf);
    const auto cut = text.find(" (os error");
    // Everything from " (os error" on is cut, leaving only the description.
    if (cut != std::string::npos) text.erase(cut);
    return text;
}

std::expected<void, std::string> atomic_write(const std::string& target, std::string_view bytes) {
    // One buffer written in a single piece through the temporary-file-and-rename path of
    // `write_atomically`.
    return write_atomically(target, [&](TextOut& out) { out.write(bytes); });
}

std::string home_dir() {
    // HOME comes first, then USERPROFILE. A HOME that is set but empty is returned as the empty
    // text, since `env_text` counts it. With neither set, the result is the current folder.
    if (auto v = env_text("HOME")) return *v;
    if (auto v = env_text("USERPROFILE")) return *v;
    return ".";
}

std::string hostname() {
    char buf[256] = {};
    // The zero-filled buffer and the byte held back keep the name terminated even if gethostname
    // truncates it without one. A failure gives the empty text.
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return lossy_utf8(buf);
}

std::string operator_name() {
    // USER comes first, then USERNAME, then a fixed fallback name.
    if (auto v = env_text("USER")) return *v;
    if (auto v = env_text("USERNAME")) return *v;
    return "vexa";
}

// Checks run in order: empty, leading dot, a slash, colon, backslash or NUL, any of < > " * ? |, a
// trailing space or dot, then more than 120 characters. Length is measured by `char_count`, not
// bytes. "card.01" passes, while ".hidden" and "a:b" fail with the same message naming the value.
std::expected<void, std::string> check_name(std::string_view value, std::string_view label) {
    const std::string lab(label);
    if (value.empty()) return std::unexpected("--" + lab + " is empty");
    const auto bad = [&] {
        return std::unexpected("bad --" + lab + " name \"" + std::string(value) +
                               "\": no slashes, colons, leading dots or < > \" | ? *");
    };
    if (value.front() == '.') return bad();
    // The explicit length 4 keeps the NUL in the set; a plain string literal would end just before
    // it.
    if (value.find_first_of(std::string_view("/:\\\0", 4)) != std::string_view::npos) return bad();
    if (value.find_first_of("<>\"*?|") != std::string_view::npos) return bad();
    if (value.back() == ' ' || value.back() == '.') return bad();
    if (char_count(value) > 120) return std::unexpected("--" + lab + " is too long");
    return {};
}

void hold_here_for_test(const char* variable, const std::string& text) {
    // Does nothing unless the named variable holds a file path whose content equals `text`
    // exactly. It then creates path + ".held" to show the run has arrived, and waits in 10 ms
    // steps while `file_info` still reports the gate file. The wait is at most 6000 steps, about
    // 60 s.
    const char* gate = std::getenv(variable);
    if (!gate || !*gate) return;
    const std::string file = gate;
    auto wanted = read_whole_file(file);
    if (!wanted || *wanted != text) return;
    // The descriptor closes at the end of this statement, since only the file's existence matters.
    // If the file cannot be created, there is no wait.
    if (UniqueFd fd(::open((file + ".held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); !fd) return;
    for (int i = 0; i < 6000 && file_info(file); ++i) ::usleep(10000);
}

}  // namespace vq
