// Small stateless helpers shared by the whole engine: local time texts, sizes
// and durations, character counting and padding, XML/HTML escaping, system
// error texts, the atomic file write, and lookups of home folder, host name
// and operator. Safe to call from any thread; nothing is cached.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace vq {

// The parts with `sep` between each two.
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// A point in time with the computer's UTC offset at that point.
struct LocalTime {
    std::int64_t epoch_secs = 0;   // seconds since 1970-01-01 UTC
    std::uint32_t nanos = 0;       // sub-second part
    std::int32_t offset_secs = 0;  // local time minus UTC
};

// Whether a conversion reads the computer's time-zone rules again (TZ may
// have been set, /etc/localtime replaced) or takes those the last conversion
// read: for a run of many times written in one go, after one that read them.
enum class ZoneRules : unsigned char { reread, as_last_read };

LocalTime now_local();
// The local time of an instant, by the computer's time-zone rules.
LocalTime local_time_at(std::int64_t epoch_secs, std::uint32_t nanos = 0, ZoneRules rules = ZoneRules::reread);

std::string format_stamp(const LocalTime& t);       // 2025-03-07_140509
std::string format_local_time(const LocalTime& t);  // 2025-03-07 14:05:09
std::string format_rfc3339(const LocalTime& t);     // 2025-03-07T14:05:09+01:00 (never "Z")
std::string epoch_to_rfc3339(double secs, ZoneRules rules = ZoneRules::reread);
std::string today_date();                           // 2025-03-07

std::string format_duration(double secs);  // 0m05s, 25h01m01s
std::string format_size(std::int64_t bytes);  // 999 B, 1.2 KB, 1000.0 TB
std::string plural(std::uint64_t count, std::string_view singular, std::string_view plural_text);
std::string pad_right(std::string_view text, std::size_t width);
std::size_t char_count(std::string_view text);
std::string html_escape(std::string_view text);
// A text made from a name (a file, folder or volume name, a path from a
// hash list) as it may be shown in a sentence, a report line or the log:
// invalid UTF-8 becomes U+FFFD and each control character is shown escaped
// ("\x0A" for a byte below 0x20 or 0x7F, "\u0085" for U+0080..U+009F), so
// that a name can neither start a line of its own nor steer a terminal. A
// backslash of the name that would read as such an escape ("\x" and two
// hexadecimal digits, "\u" and four) is shown as "\x5C"; any other stays as
// it is, so a name like "C:\Clips" reads as written.
std::string visible_text(std::string_view text);

// The system's sentence for an errno value, without any trailing error number.
std::string io_error_text(int errnum);

// Writes {target}.varezed-tmp, flushes it, renames it over target and flushes
// the folder. The target either keeps its old content or gets the new whole.
// A failed write or flush removes the temporary file; a failed rename leaves it.
// Error: "cannot write {target}: {reason}".
std::expected<void, std::string> atomic_write(const std::string& target, std::string_view bytes);

// A test hook: when the file that the environment variable `variable` names
// holds exactly `text`, writes "{file}.held" and waits (a minute at most)
// until the file is gone, so that a test can act at this moment of a run.
void hold_here_for_test(const char* variable, const std::string& text);

std::string home_dir();
std::string hostname();
std::string operator_name();

// Error: "--{label} is empty", the bad-name message, or "--{label} is too long".
std::expected<void, std::string> check_name(std::string_view value, std::string_view label);

}  // namespace vq
