// The records that cross between the page and the shell as JSON: the offload
// options `Opts` the page sends, and the JSON forms of the engine's log
// styles, progress snapshots and events that the shell sends back. Every
// object is a key-sorted map, so keys come out in byte order; non-finite
// numbers are written as null; text is printed with invalid UTF-8 replaced,
// never thrown on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ui.h"

namespace vq {

struct Opts {
    std::string source;
    std::vector<std::string> dests;
    std::string project;
    std::string roll;
    std::optional<std::string> date;
    std::optional<std::string> operator_name;  // the key "operator"
    std::optional<std::string> hash;
    std::optional<std::uint64_t> min_copies;
    std::optional<bool> again;
    std::optional<bool> retry;
};

// An object by key (keys in byte order, unknown keys skipped, the first value
// that does not convert wins, then the required fields in field order), or an
// array of exactly ten values by position. The error is the reader's message.
std::expected<Opts, std::string> opts_visit_map(const nlohmann::json& value);
std::expected<Opts, std::string> opts_visit_seq(const nlohmann::json& array);
// The field position 0..9 of a key; none for a key that is skipped.
std::optional<std::size_t> opts_field_id(std::string_view key);

nlohmann::json serialize_log_style(LogStyle style);
nlohmann::json serialize_progress(const ProgressUpdate& update);
nlohmann::json serialize_offload_event(const OffloadEvent& event);

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD.
std::string json_text(const nlohmann::json& value);

// Payloads of the three job events.
nlohmann::json log_payload(const std::string& job, LogStyle style, const std::string& text);
nlohmann::json progress_payload(const std::string& job, const ProgressUpdate& update);
nlohmann::json event_payload(const std::string& job, nlohmann::json event);

}  // namespace vq
