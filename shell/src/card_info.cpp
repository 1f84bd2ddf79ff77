#include "card_info.h"

#include "fsio.h"
#include "jobs.h"
#include "preflight.h"
#include "report.h"
#include "scan.h"
#include "util.h"

namespace vq {

using json = nlohmann::json;

std::optional<json> offload_summary(const LedgerEntry& entry, const std::string& fingerprint,
                                     const std::string& legacy) {
    if (!entry_matches_fingerprint(entry, fingerprint, legacy)) return std::nullopt;
    json out = json::object();
    out["end"] = entry_end_local(entry);
    out["project"] = entry_project(entry);
    out["result"] = entry_result(entry);
    out["roll"] = entry_roll(entry);
    out["verified"] = entry_verified(entry);
    return out;
}

std::vector<std::string> provable_copies(const std::vector<LedgerEntry>& entries) {
    auto add_new = [](std::vector<std::string>& list, const std::string& text) {
        if (std::find(list.begin(), list.end(), text) != list.end()) return false;
        list.push_back(text);
        return true;
    };
    // Copies whose volume the ledger names: one per distinct volume.
    std::vector<std::string> serials;
    std::vector<std::string> by_volume;
    // Any one entry: its preflight never let two destinations share a drive.
    std::vector<std::string> best_entry;
    for (const auto& entry : entries) {
        const std::vector<std::string> verified = entry_verified(entry);
        std::vector<std::string> volumes;
        if (auto it = entry.find("verified_volumes"); it != entry.end() && it->is_array()) {
            for (const auto& v : *it) volumes.push_back(v.is_string() ? v.get<std::string>() : std::string());
        }
        std::vector<std::string> distinct;
        for (std::size_t i = 0; i < verified.size(); ++i) {
            add_new(distinct, verified[i]);
            // Only a list as long as `verified` pairs its serials with the copies.
            if (volumes.size() == verified.size() && !volumes[i].empty() && add_new(serials, volumes[i]))
                by_volume.push_back(verified[i]);
        }
        if (distinct.size() > best_entry.size()) best_entry = std::move(distinct);
    }
    return by_volume.size() >= best_entry.size() ? by_volume : best_entry;
}

std::expected<json, std::string> read_card_info(const std::string& mount) {
    auto scan = scan_card(long_path(mount), false);
    if (!scan) return std::unexpected(scan.error());

    std::vector<std::string> paths;
    std::int64_t bytes = 0;
    for (const auto& f : scan->files) {
        paths.push_back(f.path);
        bytes += f.size;
    }
    const std::string fingerprint = card_fingerprint(*scan);
    const std::string legacy = legacy_card_fingerprint(*scan);

    json offloads = json::array();
    std::vector<LedgerEntry> mine;
    for (auto& entry : read_ledger()) {
        auto summary = offload_summary(entry, fingerprint, legacy);
        if (!summary) continue;
        offloads.push_back(std::move(*summary));
        mine.push_back(std::move(entry));
    }
    const std::vector<std::string> copies = provable_copies(mine);

    json out = json::object();
    out["bytes"] = bytes;
    out["camera"] = camera_kind(paths);
    out["copies"] = copies;
    out["empty"] = scan->files.empty();
    out["files"] = scan->files.size();
    out["fingerprint"] = fingerprint;
    out["offloads"] = std::move(offloads);
    auto roll = clip_names(paths);
    out["roll"] = roll ? json(*roll) : json(nullptr);
    out["size"] = format_size(bytes);
    return out;
}

std::vector<std::string> display_paths(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const auto& p : paths) out.push_back(display_path(p));
    return out;
}

json report_lines_to_json(const std::vector<CollectUi::Line>& lines) {
    json out = json::array();
    for (const auto& line : lines) {
        json l = json::object();
        l["style"] = serialize_log_style(line.style);
        l["text"] = line.text;
        out.push_back(std::move(l));
    }
    return out;
}

json run_preflight(const Opts& opts) {
    auto sink = std::make_shared<CollectUi>();
    auto plan = [&] {
        const OffloadConfig config = job_config_from_opts(opts);
        return preflight_checks(config, *sink);
    }();
    json out = json::object();
    out["lines"] = report_lines_to_json(sink->lines());
    if (!plan) {
        out["error"] = page_words(plan.error());
        out["ok"] = false;
        return out;
    }
    out["bytes"] = plan->total_bytes;
    out["date"] = plan->date;
    out["files"] = plan->scan.files.size();
    out["ok"] = true;
    out["retry_clears"] = display_paths(plan->retry_clears);
    return out;
}

json preflight_failed(const std::string& error) {
    json out = json::object();
    out["error"] = error;
    out["ok"] = false;
    return out;
}

}  // namespace vq
