/*
 * Renders an offload record as three reports (a plain-text report, a CSV file list and a JSON
 * record) and stages them, with an MHL generation that vouches for the card files and the reports,
 * in the roll folder. The JSON is built as an nlohmann::json head whose "files" member is a null
 * placeholder, then printed by this file's own printer, which streams the files array at that key.
 * Every renderer writes through TextOut in pieces of at least 64 KiB. stage_outputs_in writes the
 * reports under temporary names, flushes the drive, reads them back and hashes them, and stages
 * the generation. StagedOutputs::publish then puts reports and generation in place and flushes
 * once more.
 */
#include "record.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "fsio.h"
#include "hash.h"
#include "mhl.h"
#include "version.h"

namespace vq {

namespace {

// VQ_VERSION must expand to a string literal for this concatenation; the text fills the JSON
// "tool" member and the report's title line.
constexpr std::string_view tool_name = "vexa-qor " VQ_VERSION;

// Rates and sizes go through here, never through a plain cast, which is
// undefined for NaN and out-of-range values.
std::int64_t saturate_i64(double value) {
    if (std::isnan(value)) return 0;
    // 9223372036854775807.0 rounds to 2^63 as a double, so >= catches every value too large to
    // convert; -2^63 is exact and converts to the same minimum.
    if (value >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (value <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::int64_t saturate_i64(std::uint64_t value) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // Values above the largest int64 clamp to it: 2^64−1 gives 9223372036854775807.
    return static_cast<std::int64_t>(value > max ? max : value);
}

// Sizes are never negative; a sum past the largest integer stays there.
std::int64_t total_size(const SharedList<CardFile>& files) {
    std::int64_t total = 0;
    for (const CardFile& f : files) {
        // Sizes of zero or less add nothing. The check comes before the add because signed
        // overflow is undefined: a total of max−5 plus a size of 10 returns max.
        if (f.size <= 0) continue;
        if (total > std::numeric_limits<std::int64_t>::max() - f.size)
            return std::numeric_limits<std::int64_t>::max();
        total += f.size;
    }
    return total;
}

double file_mtime(std::int64_t secs, std::uint32_t nanos) {
    // A double holds about 16 significant digits, so with ten-digit second counts the nanoseconds
    // come through only to about the microsecond.
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

// The record relies on one digest per file; a short list shows an empty text
// rather than reading past its end.
std::string_view hash_at(const OffloadRecord& r, std::size_t i) {
    return i < r.hashes.size() ? r.hashes[i] : std::string_view();
}

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    // An absent value becomes JSON null instead of a missing key, so every record carries the same
    // members.
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

nlohmann::json float_or_null(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

nlohmann::json string_array(const std::vector<std::string>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& s : list) out.push_back(s);
    return out;
}

// ---- JSON text --------------------------------------------------------------

// Shortest round-trip digits, laid out as plain decimals between 1e-5 and
// 1e16 and in exponent form outside.
void append_float(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero is written directly, keeping the sign of negative zero as "-0.0".
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));  // [-]d[.ddd]e(+|-)dd
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    // Scientific form always has an 'e'. The digits are the first one plus those after the point
    // (index 1 holds the point), and e > 1 only when a fraction part exists. For example,
    // "1.2345e+03" gives digits "12345" and exp 3.
    const std::size_t e = sci.find('e');
    std::string digits(1, sci[0]);
    if (e > 1) digits.append(sci.substr(2, e - 2));
    std::string_view exp_text = sci.substr(e + 1);
    const bool exp_negative = exp_text.front() == '-';
    if (exp_text.front() == '-' || exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    if (exp_negative) exp = -exp;

    const int n = static_cast<int>(digits.size());
    const int point = exp + 1;  // digits before the decimal point
    // Examples: 1.5e16 gives "1.5e16" and 1.5e-6 gives "1.5e-6", with no plus sign or zero
    // padding. 100 ("1e+02", point 3, n 1) gives "100.0". 1234.5 (point 4, n 5) gives "1234.5".
    // 0.00012 (point −3) gives "0.00012".
    if (exp >= 16 || exp < -5) {
        out += digits[0];
        if (n > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exp);
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
        out += ".0";
    } else if (point > 0) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    }
}

void append_string(std::string& out, std::string_view raw) {
    const std::string text = valid_utf8(raw) ? std::string(raw) : lossy_utf8(raw);
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(c));
                    out += esc;
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

void append_json(std::string& out, const nlohmann::json& value, std::size_t depth) {
    using T = nlohmann::json::value_t;
    // Two spaces of indent per depth: at depth 1, items sit at 4 spaces and the closing bracket at
    // 2. Object members come out in nlohmann::json's iteration order, which for its default map is
    // byte order of the keys. Empty containers print inline as {} or [].
    switch (value.type()) {
        case T::object:
        case T::array: {
            const bool object = value.is_object();
            if (value.empty()) {
                out += object ? "{}" : "[]";
                return;
            }
            out += object ? "{\n" : "[\n";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ",\n";
                first = false;
                out.append(2 * (depth + 1), ' ');
                if (object) {
                    append_string(out, it.key());
                    out += ": ";
                }
                append_json(out, it.value(), depth + 1);
            }
            out += '\n';
            out.append(2 * depth, ' ');
            out += object ? '}' : ']';
            return;
        }
        case T::string: append_string(out, value.get_ref<const std::string&>()); return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        // Signed and unsigned integers are printed apart, so values above the largest int64 keep
        // their digits.
        case T::number_integer: out += std::to_string(value.get<std::int64_t>()); return;
        case T::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return;
        case T::number_float: append_float(out, value.get<double>()); return;
        case T::null:
        case T::binary:
        case T::discarded: out += "null"; return;
    }
    out += "null";
}

// ---- Text report --------------------------------------------------------------

std::string fixed2(double value) {
    char buf[64];
    // Right-aligned in 9 columns with two decimals: 12.5 gives "    12.50"; wider values simply
    // widen the cell.
    std::snprintf(buf, sizeof buf, "%9.2f", value);
    return buf;
}

std::string padded(std::string_view text, std::size_t width) {
    return pad_right(valid_utf8(text) ? std::string(text) : lossy_utf8(text), width);
}

std::string size_cell(std::int64_t bytes) { return padded(format_size(bytes), 10); }

std::string rate_text(double bytes_per_sec) {
    // Goes through saturate_i64 so an infinite or NaN rate never meets an undefined cast; NaN
    // shows as a size of 0.
    return format_size(saturate_i64(bytes_per_sec)) + "/s";
}

// Renderers build their text in a local buffer and hand it on in pieces of
// about this size.
constexpr std::size_t spill_at = 64 * 1024;

void spill(std::string& text, TextOut& out) {
    // Hands the buffer on only once it holds 64 KiB or more, so a small text goes out in the
    // caller's single final write. Callers must still write what remains at the end.
    if (text.size() < spill_at) return;
    out.write(text);
    text.clear();
}

// One line of a text that must be valid UTF-8. Invalid bytes never reach
// past the line feed that ends the line, so replacing them line by line
// gives the same text as replacing them in the whole.
void add_line(std::string& text, std::string_view line) {
    if (valid_utf8(line))
        text.append(line);
    else
        text += lossy_utf8(line);
    text += '\n';
}

bool has_report_suffix(std::string_view name) {
    // The three suffixes the renderers give their reports; hashed_reports uses them to pick up
    // this roll's reports already in the folder.
    for (std::string_view suffix : {"_report.txt", "_files.csv", "_varezed.json"})
        if (name.ends_with(suffix)) return true;
    return false;
}

}  // namespace

// ---- The record ---------------------------------------------------------------

nlohmann::json volume_json(const VolumeInfo& v) {
    // Optional fields become null. Keys are set in any order, since printing sorts them.
    nlohmann::json out = nlohmann::json::object();
    out["case_sensitive"] = v.case_sensitive;
    out["device"] = text_or_null(v.device);
    out["fs"] = v.fs;
    out["internal"] = v.internal;
    out["media"] = text_or_null(v.media);
    out["mount"] = display_path(v.mount);
    out["name"] = v.name;
    out["protocol"] = text_or_null(v.protocol);
    out["read_only"] = v.read_only;
    out["uuid"] = text_or_null(v.uuid);
    return out;
}

namespace {

// Every member of the record but "files", which is null here.
nlohmann::json record_head(const OffloadRecord& r) {
    // The null "files" lets write_offload_json meet the key in its sorted place and stream the
    // array there; offload_json overwrites it. "host" is read when the record is rendered, and
    // "camera" falls back to what the scan's files show.
    nlohmann::json out = nlohmann::json::object();
    out["tool"] = tool_name;
    out["project"] = r.project;
    out["roll"] = r.roll;
    out["date"] = r.date;
    out["operator"] = r.operator_name;
    out["host"] = hostname();
    out["start"] = format_rfc3339(r.start);
    out["end"] = format_rfc3339(r.end);
    out["os"] = "linux";
    out["source"] = volume_json(r.card_volume);
    out["camera"] = r.camera ? *r.camera : camera_kind_of_scan(r.files.get());
    out["fingerprint"] = r.fingerprint;
    out["hash"] = name(r.hash);
    out["bytes"] = total_size(r.files);
    out["result"] = r.result;
    out["problems"] = string_array(r.problems);
    out["warnings"] = string_array(r.warnings);
    out["skipped"] = string_array(r.skipped);
    out["dirs"] = string_array(r.dirs);
    out["copy_seconds"] = float_or_null(r.copy_seconds);
    out["verify_seconds"] = float_or_null(r.verify_seconds);
    out["min_copies"] = r.min_copies;

    nlohmann::json dests = nlohmann::json::array();
    for (const DestPtr& d : r.dests) {
        // A drive with a failure text is FAILED and carries that text as "error"; otherwise it is
        // VERIFIED with a null error.
        const std::optional<std::string> failure = dest_failure(*d);
        nlohmann::json dest = nlohmann::json::object();
        dest["path"] = display_path(d->path);
        dest["volume"] = volume_json(d->volume);
        dest["result"] = failure ? "FAILED" : "VERIFIED";
        dest["error"] = text_or_null(failure);
        dests.push_back(std::move(dest));
    }
    out["dests"] = std::move(dests);
    out["files"] = nullptr;

    nlohmann::json clips = nlohmann::json::array();
    for (const ClipResult& c : r.clips) {
        nlohmann::json clip = nlohmann::json::object();
        clip["path"] = c.path;
        clip["size"] = c.size;
        clip["duration"] = float_or_null(c.duration);
        clip["res"] = text_or_null(c.res);
        clip["fps"] = text_or_null(c.fps);
        clip["codec"] = text_or_null(c.codec);
        clips.push_back(std::move(clip));
    }
    out["clips"] = std::move(clips);
    return out;
}

// The "files" array at depth 1, as append_json lays out an array of
// objects whose keys are in byte order.
void append_files(std::string& t, const OffloadRecord& r, TextOut& out) {
    // Sorting the four keys reproduces the byte order append_json gives objects, so streamed and
    // tree output agree. Where the digest key lands depends on the algorithm's name. Objects sit
    // at 4 spaces and members at 6, matching depth 1. The buffer is spilled after each file, so it
    // stays near 64 KiB.
    if (r.files.empty()) {
        t += "[]";
        return;
    }
    enum class Member { path, size, mtime, digest };
    const std::string algo(name(r.hash));
    std::vector<std::pair<std::string, Member>> members = {
        {"path", Member::path}, {"size", Member::size}, {"mtime", Member::mtime}, {algo, Member::digest}};
    std::sort(members.begin(), members.end());
    t += "[\n";
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const CardFile& f = r.files[i];
        if (i > 0) t += ",\n";
        t += "    {\n";
        bool first = true;
        for (const auto& [key, member] : members) {
            if (!first) t += ",\n";
            first = false;
            t += "      ";
            append_string(t, key);
            t += ": ";
            switch (member) {
                case Member::path: append_string(t, f.path); break;
                case Member::size: t += std::to_string(f.size); break;
                // Written straight through append_float, which prints a non-finite time as null
                // just as float_or_null does in offload_json.
                case Member::mtime: append_float(t, file_mtime(f.mtime, f.mtime_nanos)); break;
                case Member::digest: append_string(t, hash_at(r, i)); break;
            }
        }
        t += "\n    }";
        spill(t, out);
    }
    t += "\n  ]";
}

}  // namespace

// The whole record as one tree, every file included. pretty_json of it gives the same text that
// write_offload_json streams, at the cost of holding all files in memory.
nlohmann::json offload_json(const OffloadRecord& r) {
    nlohmann::json out = record_head(r);
    const std::string algo(name(r.hash));
    nlohmann::json files = nlohmann::json::array();
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const CardFile& f = r.files[i];
        nlohmann::json file = nlohmann::json::object();
        file["path"] = f.path;
        file["size"] = f.size;
        file["mtime"] = float_or_null(file_mtime(f.mtime, f.mtime_nanos));
        file[algo] = std::string(hash_at(r, i));
        files.push_back(std::move(file));
    }
    out["files"] = std::move(files);
    return out;
}

// Walks the head in key order, streaming the files array at its key and printing every other
// member at depth 1. Apart from the files' spills, the text goes out in one write. It ends without
// a newline.
void write_offload_json(const OffloadRecord& r, TextOut& out) {
    const nlohmann::json head = record_head(r);
    std::string t = "{\n";
    bool first = true;
    for (auto it = head.begin(); it != head.end(); ++it) {
        if (!first) t += ",\n";
        first = false;
        t += "  ";
        append_string(t, it.key());
        t += ": ";
        if (it.key() == "files")
            append_files(t, r, out);
        else
            append_json(t, it.value(), 1);
    }
    t += "\n}";
    out.write(t);
}

// Same layout as the streamed JSON, starting at depth 0 and ending without a newline.
std::string pretty_json(const nlohmann::json& value) {
    std::string out;
    append_json(out, value, 0);
    return out;
}

// ---- Text report and file list ------------------------------------------------

void write_text_report(const OffloadRecord& r, TextOut& out) {
    const std::int64_t total = total_size(r.files);
    // Seconds are floored at one microsecond, so zero or negative times give a finite rate instead
    // of a division by zero. fmax also turns NaN into that floor. The verify rate counts the bytes
    // once per verify target: 10 GB, 3 targets and 30 s give about 1 GB/s.
    const double copy_rate = static_cast<double>(total) / std::fmax(r.copy_seconds, 0.000001);
    const double verify_rate = static_cast<double>(r.verify_targets) * static_cast<double>(total) /
                               std::fmax(r.verify_seconds, 0.000001);

    // Header lines are gathered first and then passed through add_line, so invalid UTF-8 in the
    // project, roll or operator name is replaced.
    std::vector<std::string> lines;
    lines.push_back(std::string("VEXA QOR OFFLOAD REPORT   ") + std::string(tool_name));
    lines.push_back(std::string(64, '='));
    lines.push_back("Project:    " + r.project);
    lines.push_back("Roll:       " + r.roll);
    lines.push_back("Shoot date: " + r.date);
    lines.push_back("Operator:   " + r.operator_name);
    lines.push_back("Machine:    " + hostname());
    lines.push_back("Started:    " + format_local_time(r.start));
    lines.push_back("Finished:   " + format_local_time(r.end));
    std::string card = "Card:       " + volume_summary(r.card_volume);
    if (r.card_volume.uuid) card += "  (volume " + *r.card_volume.uuid + ")";
    lines.push_back(std::move(card));
    lines.push_back("Camera:     " + (r.camera ? *r.camera : camera_kind_of_scan(r.files.get())));
    lines.push_back("Card id:    " + r.fingerprint);
    lines.push_back("Files:      " + std::to_string(r.files.size()) + " in " + std::to_string(r.dirs.size()) +
                    " folders");
    lines.push_back("Size:       " + format_size(total) + " (" + std::to_string(total) + " bytes)");
    lines.push_back("Checksum:   " + std::string(display_name(r.hash)) +
                    ". The card is hashed while copying, then the card and every copy are re-read from "
                    "disk and compared.");
    lines.push_back("Speed:      copy " + rate_text(copy_rate) + ", verify " + rate_text(verify_rate));
    lines.emplace_back();
    lines.emplace_back("Copies:");
    for (const DestPtr& d : r.dests) {
        const std::optional<std::string> failure = dest_failure(*d);
        lines.push_back(std::string("  ") + (failure ? "FAILED  " : "VERIFIED") + "  " + display_path(d->path) +
                        "   [" + volume_summary(d->volume) + "]");
        if (failure) lines.push_back(std::string(12, ' ') + *failure);
    }
    lines.emplace_back();

    // The verdict's count, never a count of its own: copies on one drive are one.
    const std::uint64_t verified = r.copies;
    std::string note;
    // Any result but PASS says not to format the card. A PASS with 1 verified copy against a
    // minimum of 2 reads "(only 1 verified copy, do not format the card yet)". Only a PASS that
    // meets the minimum calls formatting safe.
    if (r.result != "PASS")
        note = "  (do not format the card)";
    else if (verified < r.min_copies)
        note = "  (only " + std::to_string(verified) + " verified " + plural(verified, "copy", "copies") +
               ", do not format the card yet)";
    else
        note = "  (" + std::to_string(verified) + " verified copies, safe to format the card)";
    lines.push_back("RESULT:     " + r.result + note);
    lines.emplace_back();

    if (!r.problems.empty()) {
        // At most 200 problems are listed: 250 give 200 lines and "... and 50 more".
        constexpr std::size_t shown = 200;
        lines.emplace_back("PROBLEMS:");
        for (std::size_t i = 0; i < r.problems.size() && i < shown; ++i) lines.push_back("  " + r.problems[i]);
        if (r.problems.size() > shown)
            lines.push_back("  ... and " + std::to_string(r.problems.size() - shown) + " more");
        lines.emplace_back();
    }
    if (!r.warnings.empty()) {
        lines.emplace_back("Warnings:");
        for (const std::string& w : r.warnings) lines.push_back("  " + w);
        lines.emplace_back();
    }
    if (!r.clips.empty()) {
        double runtime = 0;
        for (const ClipResult& c : r.clips) runtime += c.duration;
        lines.push_back("Clips: " + std::to_string(r.clips.size()) + ", runtime " + format_duration(runtime));
        lines.emplace_back();
        for (const ClipResult& c : r.clips) {
            // Columns: the path padded to 56, the size to 10, the duration, then resolution and
            // frame rate to 11 each, and the codec. Absent fields print blank.
            lines.push_back("  " + padded(visible_text(c.path), 56) + " " + size_cell(saturate_i64(c.size)) + " " +
                            fixed2(c.duration) + "s  " + padded(c.res.value_or(""), 11) + " " +
                            padded(c.fps.value_or(""), 11) + " " + c.codec.value_or(""));
        }
        lines.emplace_back();
    }
    lines.push_back("Files (" + std::string(name(r.hash)) + "):");

    std::string t;
    // The header goes into the buffer first and the line list is cleared. File lines reuse one
    // string and spill every 64 KiB, so a streaming TextOut never holds the whole list.
    for (const std::string& line : lines) add_line(t, line);
    lines.clear();
    std::string line;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const CardFile& f = r.files[i];
        line = "  ";
        line += hash_at(r, i);
        line += "  ";
        line += size_cell(f.size);
        line += ' ';
        line += visible_text(f.path);
        add_line(t, line);
        spill(t, out);
    }
    if (!r.skipped.empty()) {
        add_line(t, "");
        add_line(t, "Left out (system entries, not camera media):");
        for (const std::string& s : r.skipped) add_line(t, "  " + visible_text(s));
    }
    out.write(t);
}

std::string text_report(const OffloadRecord& r) {
    // Measured first, so the text is held once at its own size.
    CountingOut size;
    write_text_report(r, size);
    StringOut text;
    text.text.reserve(size.size);
    write_text_report(r, text);
    return std::move(text.text);
}


std::string csv_field(std::string_view text) {
    // A spreadsheet runs a cell that starts like this as a formula: the
    // quote before it makes the cell read as the text it is.
    const bool formula = !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
    if (!formula && text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string out = formula ? "\"'" : "\"";
    for (const char ch : text) {
        if (ch == '"') out += '"';
        out += ch;
    }
    out += '"';
    return out;
}

void write_files_csv(const OffloadRecord& r, TextOut& out) {
    std::string t;
    // Columns are path, size, modified time in RFC 3339, and the digest under the algorithm's
    // name.
    add_line(t, "path,size,modified," + std::string(name(r.hash)));
    std::string row;
    for (std::size_t i = 0; i < r.files.size(); ++i) {
        const CardFile& f = r.files[i];
        row = csv_field(f.path);
        row += ',';
        row += std::to_string(f.size);
        row += ',';
        // The zone rules are read for the first row and kept for the others.
        row += epoch_to_rfc3339(file_mtime(f.mtime, f.mtime_nanos),
                                i == 0 ? ZoneRules::reread : ZoneRules::as_last_read);
        row += ',';
        row += hash_at(r, i);
        add_line(t, row);
        spill(t, out);
    }
    out.write(t);
}

std::string files_csv(const OffloadRecord& r) {
    StringOut text;
    write_files_csv(r, text);
    return std::move(text.text);
}

// ---- Outputs ------------------------------------------------------------------

namespace {

// A report's entry with its time on the drive; its digest is added by the caller.
std::expected<MhlFile, std::string> hashed_report(int fd, const std::string& name,
                                                 const std::string& path) {
    struct stat st {};
    // Only a regular file is accepted. A negative seconds count is clamped to 0; the digest and
    // size stay empty until hashed_reports fills them.
    if (::fstat(fd, &st) != 0) return std::unexpected("cannot read " + display_path(path) + ": " + io_error_text(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected("cannot read " + display_path(path) + ": not a regular file");
    return MhlFile{name, "", "original", 0,
                   st.st_mtim.tv_sec < 0 ? 0 : file_mtime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)};
}

// The reports of this roll at the top of the roll folder, each hashed as it
// is on the drive, for the generation to vouch for, in byte order of their
// names: the staged ones (read under their temporary names, and only when
// that name still holds the very file staged) and any other found there.
std::expected<std::vector<MhlFile>, std::string> hashed_reports(const OffloadRecord& r, int roll_fd,
                                                               const std::string& roll_folder,
                                                               const std::vector<AtomicFile>& staged) {
    auto names = list_dir_at(roll_fd, roll_folder);
    if (!names) return std::unexpected(names.error());
    const std::string prefix = r.roll + "_";
    std::vector<std::pair<std::string, const AtomicFile*>> found;
    // Staged reports are named by the last component of their target. Other entries must start
    // with the roll and "_" and end in a report suffix. A name already staged is not added twice,
    // so the staged file is read under its temporary name.
    for (const AtomicFile& f : staged) found.emplace_back(f.target().substr(f.target().rfind('/') + 1), &f);
    for (const std::string& entry : *names) {
        if (!entry.starts_with(prefix) || !has_report_suffix(entry)) continue;
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.first == entry; }))
            found.emplace_back(entry, nullptr);
    }
    // Names are unique, so the sort orders by name alone and the pointer never decides.
    std::sort(found.begin(), found.end());
    std::vector<MhlFile> reports;
    for (const auto& [entry, file] : found) {
        const std::string path = join_rel(roll_folder, entry);
        // A link at a report's name would vouch for whatever it points to.
        auto reader = open_block_reader_beneath(roll_fd, file ? file->temp_name() : entry);
        if (!reader)
            return std::unexpected("cannot read " + display_path(path) + ": " +
                                   (reader.error() == ELOOP ? "not a regular file" : below_reason(reader.error())));
        auto report = hashed_report(reader->file.get(), entry, path);
        if (!report) return std::unexpected(report.error());
        struct stat st {};
        // The opened file must still be the device and inode the AtomicFile created; a file
        // swapped in at the temporary name is refused.
        if (file && (::fstat(reader->file.get(), &st) != 0 || !file->is_temp(st.st_dev, st.st_ino)))
            return std::unexpected("cannot read " + display_path(path) + ": replaced while it was written");
        // The size recorded is the byte count actually hashed, not one read from stat.
        auto digest = hash_opened(std::move(*reader), r.hash);
        if (!digest) return std::unexpected(digest.error());
        report->hash = digest->hex;
        report->size = digest->bytes;
        reports.push_back(std::move(*report));
    }
    return reports;
}

void hold_before(const std::string& roll_folder, const std::string& name) {
    hold_here_for_test("VEXA_QOR_TEST_HOLD_OUTPUT", join_rel(roll_folder, name));
}

}  // namespace

std::expected<void, std::string> write_outputs(const OffloadRecord& r, const std::string& roll_folder,
                                               const std::string& root_given) {
    // With no root given, the roll folder serves as its own root for open_below.
    const std::string& root = root_given.empty() ? roll_folder : root_given;
    auto roll_fd = open_below(root, roll_folder, O_RDONLY | O_DIRECTORY);
    if (!roll_fd) return std::unexpected("cannot write into " + display_path(roll_folder) + ": " + below_reason(roll_fd.error()));
    return write_outputs_in(r, roll_fd->get(), roll_folder);
}

std::expected<void, std::string> write_outputs_in(const OffloadRecord& r, int roll_fd, const std::string& roll_folder) {
    auto staged = stage_outputs_in(r, roll_fd, roll_folder);
    if (!staged) return std::unexpected(staged.error());
    return staged->publish();
}

namespace {

// One flush of the whole drive holding the folder open as fd.
std::expected<void, std::string> flush_drive(int fd, const std::string& folder) {
    // syncfs flushes the whole filesystem that holds fd, not just this folder.
    if (::syncfs(fd) != 0)
        return std::unexpected("cannot write into " + display_path(folder) + ": flush failed: " + io_error_text(errno));
    return {};
}

}  // namespace

std::expected<void, std::string> StagedOutputs::publish() {
    constexpr auto later = AtomicFile::Flush::later;
    // Reports go in place in staging order with their flush deferred. On the first failure, the
    // later reports and the generation's manifest and chain are marked keep_staged and the error
    // is returned; reports already in place stay. The final syncfs makes every rename durable at
    // once.
    for (std::size_t i = 0; i < reports.size(); ++i) {
        if (auto put = reports[i].publish(later); !put) {
            for (std::size_t k = i + 1; k < reports.size(); ++k) reports[k].keep_staged();
            if (generation) {
                generation->manifest.keep_staged();
                generation->chain.keep_staged();
            }
            return put;
        }
    }
    if (generation)
        if (auto put = generation->publish(later); !put) return put;
    return flush_drive(roll.get(), roll_folder);
}

std::expected<StagedOutputs, std::string> stage_outputs_in(const OffloadRecord& r, int roll_fd,
                                                           const std::string& roll_folder) {
    // A generation must never vouch for a file without its digest.
    if (r.hashes.size() != r.files.size())
        return std::unexpected("the record holds " + std::to_string(r.hashes.size()) + " digests for " +
                               std::to_string(r.files.size()) + " files");

    StagedOutputs staged;
    // A close-on-exec duplicate, so the staged outputs hold their own descriptor and can publish
    // after the caller's is closed.
    staged.roll = UniqueFd(::fcntl(roll_fd, F_DUPFD_CLOEXEC, 0));
    if (!staged.roll) return std::unexpected("cannot write into " + display_path(roll_folder) + ": " + io_error_text(errno));
    staged.roll_folder = roll_folder;
    constexpr auto later = AtomicFile::Flush::later;
    // Each report is created as an AtomicFile under its roll-prefixed name, rendered straight into
    // it, staged with its flush deferred and kept in order: text report, CSV, JSON. That order is
    // also the publish order.
    const auto stage = [&](const std::string& name, auto render) -> std::expected<void, std::string> {
        hold_before(roll_folder, name);
        // Put in place only after the verdict is settled, the file must then
        // go there: a folder at its name is a failure now, not then.
        if (struct stat st {}; ::fstatat(roll_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            return std::unexpected("cannot write " + display_path(join_rel(roll_folder, name)) + ": " +
                                   io_error_text(EISDIR));
        auto file = AtomicFile::create_in(roll_fd, join_rel(roll_folder, name));
        if (!file) return std::unexpected(file.error());
        render(static_cast<TextOut&>(*file));
        if (auto w = file->stage(later); !w) return w;
        staged.reports.push_back(std::move(*file));
        return {};
    };
    if (auto w = stage(r.roll + "_report.txt", [&](TextOut& out) { write_text_report(r, out); }); !w)
        return std::unexpected(w.error());
    if (auto w = stage(r.roll + "_files.csv", [&](TextOut& out) { write_files_csv(r, out); }); !w)
        return std::unexpected(w.error());
    if (auto w = stage(r.roll + "_varezed.json", [&](TextOut& out) { write_offload_json(r, out); }); !w)
        return std::unexpected(w.error());

    // The reports on the drive before they are read back from it.
    if (auto flushed = flush_drive(roll_fd, roll_folder); !flushed) return std::unexpected(flushed.error());
    // Card files borrow their texts from the record; the reports follow them.
    auto reports = hashed_reports(r, roll_fd, roll_folder, staged.reports);
    if (!reports) return std::unexpected(reports.error());
    // The refs point into the strings held by *reports, which must outlive entries. Card entries
    // are made per index from the record on demand, followed by the reports.
    std::vector<MhlFileRef> own;
    for (const MhlFile& f : *reports) own.push_back(MhlFileRef{f.path, f.hash, f.action, f.size, f.mtime});
    const MhlFileRefs entries(r.files.size(),
                              [&r](std::size_t i) {
                                  const CardFile& f = r.files[i];
                                  return MhlFileRef{f.path, r.hashes[i], "original",
                                                    static_cast<std::uint64_t>(f.size < 0 ? 0 : f.size),
                                                    file_mtime(f.mtime, f.mtime_nanos)};
                              },
                              own);

    const std::string comment = r.project + " / " + r.date + " / " + r.roll + ", offloaded from " +
                                r.card_volume.name + " by vexa-qor";
    // The history folder is made here, so that the sentence names what is in
    // its way as every folder the offload makes does.
    hold_before(roll_folder, "ascmhl");
    const std::string history = join_rel(roll_folder, "ascmhl");
    // The history folder is made beneath the roll descriptor before the generation is staged into
    // it.
    if (auto made = make_dir_beneath(roll_fd, "ascmhl"); !made)
        return std::unexpected(cannot_make_folder(history, history, made.error()));
    auto generation = stage_mhl_generation_in(roll_fd, roll_folder, r.hash, entries, r.dirs, "transfer",
                                              r.operator_name, comment, MhlWriteStamp{now_local(), hostname()}, later);
    if (!generation) return std::unexpected(generation.error());
    // The second flush puts the staged generation on the drive before the staged file list is
    // built.
    if (auto flushed = flush_drive(roll_fd, roll_folder); !flushed) return std::unexpected(flushed.error());
    // Each staged report is listed with its temporary name, final name, and the size and digest
    // measured on the drive, followed by the generation's own staged files.
    for (const AtomicFile& f : staged.reports) {
        const std::string name = f.target().substr(f.target().rfind('/') + 1);
        const auto hashed = std::find_if(reports->begin(), reports->end(), [&](const MhlFile& m) { return m.path == name; });
        if (hashed != reports->end()) staged.files.push_back(StagedFile{f.temp_name(), name, hashed->size, hashed->hash});
    }
    staged.files.insert(staged.files.end(), generation->files.begin(), generation->files.end());
    staged.generation.emplace(std::move(*generation));
    return staged;
}

}  // namespace vq
