/*
 * Converts between JSON and the shell's records: the `Opts` that come in from the page, and the
 * log, progress and event payloads that go out. Incoming objects and arrays both go through
 * `read_field`, which keys each field by its position in `kFields`. That table, the `switch` in
 * `read_field` and the members of `Opts` must therefore stay in the same order. Outgoing payloads
 * are built as `nlohmann::json` objects and turned into text by `json_text`, which sets the
 * compact form and the replacement of invalid UTF-8.
 */
#include "wire.h"

#include <array>
#include <cmath>
#include <string_view>

namespace vq {

namespace {

using json = nlohmann::json;

// Positions in this table are the field ids used by `read_field`, `opts_visit_seq` and the `seen`
// checks; the first four are the required fields.
constexpr std::array<std::string_view, 10> kFields = {
    "source", "dests", "project", "roll", "date", "operator", "hash", "min_copies", "again", "retry"};

// The offending value as the reader names it.
std::string describe(const json& v) {
    // Strings and numbers are shown as their JSON text: the string A001 gives string "A001" with
    // its quotes, and 3 gives integer 3.
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return std::string("boolean ") + (v.get<bool>() ? "true" : "false");
        case json::value_t::string: return "string " + json_text(v);
        case json::value_t::array: return "an array";
        case json::value_t::object: return "an object";
        case json::value_t::number_float: return "floating point " + json_text(v);
        // Signed and unsigned integers read alike, so -1 and 1 are both described as "integer".
        case json::value_t::number_integer:
        case json::value_t::number_unsigned: return "integer " + json_text(v);
        default: return "an unexpected value";
    }
}

// Builds messages such as `roll: wrong type: null, expected a string`.
std::unexpected<std::string> type_error(std::string_view key, const json& v, std::string_view expected) {
    return std::unexpected(std::string(key) + ": wrong type: " + describe(v) + ", expected " +
                           std::string(expected));
}

// Converts one value into field `id` of `opts`.
std::expected<void, std::string> read_field(Opts& opts, std::size_t id, const json& v) {
    const std::string_view key = kFields[id];
    // Optional text and optional booleans treat null as absent and leave the member unset; any
    // other wrong type is an error.
    auto optional_text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (v.is_null()) return {};
        if (!v.is_string()) return type_error(key, v, "a string or null");
        out = v.get<std::string>();
        return {};
    };
    auto optional_bool = [&](std::optional<bool>& out) -> std::expected<void, std::string> {
        if (v.is_null()) return {};
        if (!v.is_boolean()) return type_error(key, v, "a boolean or null");
        out = v.get<bool>();
        return {};
    };
    switch (id) {
        case 0:
        case 2:
        case 3: {
            if (!v.is_string()) return type_error(key, v, "a string");
            (id == 0 ? opts.source : id == 2 ? opts.project : opts.roll) = v.get<std::string>();
            return {};
        }
        case 1: {
            if (!v.is_array()) return type_error(key, v, "an array of strings");
            std::vector<std::string> dests;
            // The first non-string element ends the read with that element described, e.g. `dests:
            // wrong type: integer 5, expected a string`; `opts.dests` is assigned only after every
            // element has passed.
            for (const auto& e : v) {
                if (!e.is_string()) return type_error(key, e, "a string");
                dests.push_back(e.get<std::string>());
            }
            opts.dests = std::move(dests);
            return {};
        }
        case 4: return optional_text(opts.date);
        case 5: return optional_text(opts.operator_name);
        case 6: return optional_text(opts.hash);
        case 7: {
            if (v.is_null()) return {};
            // nlohmann::json stores parsed non-negative integers as unsigned, so this branch takes
            // most counts; the signed branch below sees negative values and signed values built in
            // code.
            if (v.is_number_unsigned()) {
                opts.min_copies = v.get<std::uint64_t>();
                return {};
            }
            if (v.is_number_integer()) {
                const auto n = v.get<std::int64_t>();
                if (n >= 0) {
                    opts.min_copies = static_cast<std::uint64_t>(n);
                    return {};
                }
                // For -1 this reads `min_copies: invalid value: integer -1, expected a whole
                // number from 0 up`.
                return std::unexpected(std::string(key) + ": invalid value: " + describe(v) +
                                       ", expected a whole number from 0 up");
            }
            // A float such as 2.0 is refused as the wrong type, not rounded.
            return type_error(key, v, "a whole number from 0 up, or null");
        }
        case 8: return optional_bool(opts.again);
        case 9: return optional_bool(opts.retry);
        default: return {};
    }
}

}  // namespace

// A linear search over the ten names, with exact, case-sensitive matching.
std::optional<std::size_t> opts_field_id(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i] == key) return i;
    return std::nullopt;
}

std::expected<Opts, std::string> opts_visit_map(const json& value) {
    // An array is read by position instead.
    if (value.is_array()) return opts_visit_seq(value);
    if (!value.is_object())
        return std::unexpected("wrong type: " + describe(value) + ", expected struct Opts");
    Opts opts;
    // Marks the ids whose value converted, including null for an optional field.
    std::array<bool, 10> seen{};
    // A json object keeps its keys sorted by bytes, which is the reading order.
    for (const auto& [key, v] : value.items()) {
        auto id = opts_field_id(key);
        // Unknown keys are ignored, not reported.
        if (!id) continue;
        // Reading stops at the first field that fails, in key order: if both "dests" and "roll"
        // are bad, the error names dests.
        if (auto r = read_field(opts, *id, v); !r) return std::unexpected(r.error());
        seen[*id] = true;
    }
    // Required fields are checked only after every present field has converted, so a type error is
    // reported before a missing field.
    for (std::size_t id = 0; id < 4; ++id)
        if (!seen[id]) return std::unexpected("missing field " + std::string(kFields[id]));
    return opts;
}

std::expected<Opts, std::string> opts_visit_seq(const json& array) {
    if (!array.is_array())
        return std::unexpected("wrong type: " + describe(array) + ", expected struct Opts");
    Opts opts;
    // Elements are read in order, and the length is checked as each position is reached. A
    // 3-element array with a bad element 1 reports that element, while a 3-element array with
    // valid elements reports `invalid length 3`.
    for (std::size_t id = 0; id < kFields.size(); ++id) {
        if (id >= array.size())
            return std::unexpected("invalid length " + std::to_string(array.size()) +
                                   ", expected struct Opts with 10 elements");
        if (auto r = read_field(opts, id, array[id]); !r) return std::unexpected(r.error());
    }
    // An overlong array is reported only after its first ten elements have all converted.
    if (array.size() > kFields.size())
        return std::unexpected("invalid length " + std::to_string(array.size()) +
                               ", expected struct Opts with 10 elements");
    return opts;
}

json serialize_log_style(LogStyle style) { return log_style_name(style); }

json serialize_progress(const ProgressUpdate& u) {
    // NaN and the infinities become null.
    auto number = [](double v) { return std::isfinite(v) ? json(v) : json(nullptr); };
    json out = json::object();
    out["phase"] = u.phase;
    out["done"] = u.done;
    out["total"] = u.total;
    out["rate"] = number(u.rate);
    out["eta"] = number(u.eta);
    out["file"] = u.file;
    out["item"] = u.item;
    out["items"] = u.items;
    out["finished"] = u.finished;
    return out;
}

json serialize_offload_event(const OffloadEvent& event) { return event_json(event); }

std::string json_text(const json& value) {
    // Indent -1 gives a single line. The `false` keeps non-ASCII characters as UTF-8 instead of
    // escaping them, and `replace` writes U+FFFD for invalid bytes instead of throwing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

json log_payload(const std::string& job, LogStyle style, const std::string& text) {
    json out = json::object();
    out["job"] = job;
    out["style"] = serialize_log_style(style);
    out["text"] = text;
    return out;
}

json progress_payload(const std::string& job, const ProgressUpdate& update) {
    json out = json::object();
    out["job"] = job;
    out["snap"] = serialize_progress(update);
    return out;
}

// Insertion order does not affect the text: keys print sorted, so "event" comes before "job".
json event_payload(const std::string& job, json event) {
    json out = json::object();
    out["event"] = std::move(event);
    out["job"] = job;
    return out;
}

}  // namespace vq
