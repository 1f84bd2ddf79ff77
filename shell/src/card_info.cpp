#include "card_info.h"

#include <algorithm>
#include <map>

#include "fsio.h"
#include "jobs.h"
#include "preflight.h"
#include "report.h"
#include "scan.h"
#include "util.h"
#include "volume.h"

namespace vq {

using json = nlohmann::json;

namespace {

// The member's text; empty when missing or not a string.
std::string text_of(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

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

std::vector<LedgerCopy> ledger_copies(const std::vector<LedgerEntry>& entries) {
    std::vector<LedgerCopy> out;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        const LedgerEntry& entry = entries[e];
        const std::vector<std::string> verified = entry_verified(entry);
        std::vector<std::string> volumes;
        if (auto it = entry.find("verified_volumes"); it != entry.end() && it->is_array()) {
            for (const auto& v : *it) volumes.push_back(v.is_string() ? v.get<std::string>() : std::string());
        }
        // Only a list as long as `verified` pairs its serials with the copies.
        if (volumes.size() != verified.size()) volumes.assign(verified.size(), std::string());

        std::optional<std::vector<std::vector<std::string>>> disks;
        if (auto it = entry.find("verified_disks"); it != entry.end()) {
            disks.emplace(verified.size());
            bool whole = it->is_array() && it->size() == verified.size();
            for (std::size_t i = 0; whole && i < verified.size(); ++i) {
                const auto& list = (*it)[i];
                whole = list.is_array();
                for (const auto& d : list) {
                    if (!d.is_string() || d.get<std::string>().empty()) whole = false;
                    else (*disks)[i].push_back(d.get<std::string>());
                }
            }
            if (!whole) disks.reset();  // read as a line that records no disks
        }
        for (std::size_t i = 0; i < verified.size(); ++i) {
            LedgerCopy copy{verified[i], volumes[i], std::nullopt, e};
            if (disks) copy.disks = (*disks)[i];
            out.push_back(std::move(copy));
        }
    }
    return out;
}

std::vector<std::string> provable_copies(const std::vector<LedgerCopy>& copies) {
    auto add_new = [](std::vector<std::string>& list, const std::string& text) {
        if (std::find(list.begin(), list.end(), text) != list.end()) return false;
        list.push_back(text);
        return true;
    };
    // Lines that record disks: one copy per physical disk.
    std::vector<std::string> by_disk;
    std::vector<std::string> disks_taken;
    std::vector<std::string> deviceless_serials;
    // Older lines: one per distinct volume, or the most of any one entry.
    std::vector<std::string> serials;
    std::vector<std::string> by_volume;
    std::map<std::size_t, std::vector<std::string>> per_entry;

    for (const LedgerCopy& c : copies) {
        if (c.disks) {
            if (c.disks->empty()) {
                // A volume of no disk (a RAM disk): apart by its serial, as the
                // run itself counted it.
                if (!c.volume.empty() && add_new(deviceless_serials, c.volume)) by_disk.push_back(c.path);
                continue;
            }
            const bool shared = std::any_of(c.disks->begin(), c.disks->end(), [&](const std::string& d) {
                return std::find(disks_taken.begin(), disks_taken.end(), d) != disks_taken.end();
            });
            if (shared) continue;
            disks_taken.insert(disks_taken.end(), c.disks->begin(), c.disks->end());
            by_disk.push_back(c.path);
            continue;
        }
        add_new(per_entry[c.entry], c.path);
        if (!c.volume.empty() && add_new(serials, c.volume)) by_volume.push_back(c.path);
    }
    std::vector<std::string> best_entry;
    for (auto& [entry, paths] : per_entry)
        if (paths.size() > best_entry.size()) best_entry = paths;
    if (by_disk.size() >= by_volume.size() && by_disk.size() >= best_entry.size()) return by_disk;
    return by_volume.size() >= best_entry.size() ? by_volume : best_entry;
}

CardCopies card_copies(const std::vector<LedgerEntry>& ledger, const CheckLog& checks, const std::string& fingerprint,
                       const std::string& legacy, const std::optional<std::string>& card_uuid) {
    CardCopies out;
    std::vector<LedgerEntry> mine;
    for (const auto& entry : ledger) {
        auto summary = offload_summary(entry, fingerprint, legacy);
        if (!summary) continue;
        if (entry_is_card(entry, fingerprint, legacy, card_uuid)) {
            out.offloads.push_back(std::move(*summary));
            mine.push_back(entry);
        } else {
            // Which card volume they came from, when the line says.
            const std::string from = text_of(entry, "card_uuid");
            (*summary)["card_uuid"] = from.empty() ? json(nullptr) : json(from);
            out.same_files.push_back(std::move(*summary));
        }
    }
    std::vector<LedgerCopy> good;
    std::vector<std::string> failed;
    for (LedgerCopy& copy : ledger_copies(mine)) {
        const LedgerEntry* check = checks.latest(copy.path, copy.volume);
        if (!check || check->at("ok").get<bool>()) {
            good.push_back(std::move(copy));
            continue;
        }
        if (std::find(failed.begin(), failed.end(), copy.path) != failed.end()) continue;
        failed.push_back(copy.path);
        json f = json::object();
        f["copy"] = copy.path;
        f["drive"] = text_of(*check, "drive");
        f["end"] = text_of(*check, "end_local");
        out.failed_checks.push_back(std::move(f));
    }
    out.copies = provable_copies(good);
    return out;
}

std::expected<std::vector<std::string>, std::string> copies_after_run(const std::string& project,
                                                                     const std::string& roll,
                                                                     const std::vector<std::string>& verified,
                                                                     std::size_t first) {
    const auto read = read_ledger();
    if (!read) return std::unexpected(read.error());
    const std::vector<LedgerEntry>& ledger = *read;
    for (auto it = ledger.rbegin(); it != ledger.rend() && ledger.rend() - it > static_cast<std::ptrdiff_t>(first);
         ++it) {
        if (entry_project(*it) != project || entry_roll(*it) != roll || entry_verified(*it) != verified) continue;
        const std::string uuid = text_of(*it, "card_uuid");
        auto checks = CheckLog::read();
        if (!checks) return std::unexpected(checks.error());
        return card_copies(ledger, *checks, text_of(*it, "fingerprint"), text_of(*it, "legacy_fingerprint"),
                           uuid.empty() ? std::nullopt : std::optional<std::string>(uuid))
            .copies;
    }
    return std::vector<std::string>();
}

std::expected<json, std::string> read_card_info(const std::string& mount) {
    const std::string root = long_path(mount);
    auto scan = scan_card(root, false);
    if (!scan) return std::unexpected(scan.error());

    std::vector<std::string> paths;
    std::int64_t bytes = 0;
    for (const auto& f : scan->files) {
        paths.push_back(f.path);
        bytes += f.size;
    }
    const std::string fingerprint = card_fingerprint(*scan);
    const std::string legacy = legacy_card_fingerprint(*scan);
    // The card's volume ties ledger entries to this very card; without it none is.
    const auto volume = volume_info(root, {});
    // A records file that cannot be read is said as it is: the card answered.
    auto ledger = read_ledger();
    if (!ledger) return std::unexpected(ledger.error());
    auto checks = CheckLog::read();
    if (!checks) return std::unexpected(checks.error());
    CardCopies known = card_copies(*ledger, *checks, fingerprint, legacy, volume ? volume->uuid : std::nullopt);

    json out = json::object();
    out["bytes"] = bytes;
    out["camera"] = camera_kind(paths);
    out["copies"] = known.copies;
    out["empty"] = scan->files.empty();
    out["failed_checks"] = std::move(known.failed_checks);
    out["files"] = scan->files.size();
    out["fingerprint"] = fingerprint;
    out["offloads"] = std::move(known.offloads);
    auto roll = clip_names(paths);
    out["roll"] = roll ? json(*roll) : json(nullptr);
    out["same_files"] = std::move(known.same_files);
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
    out["retry_frees"] = plan->retry_frees;
    return out;
}

json preflight_failed(const std::string& error) {
    json out = json::object();
    out["error"] = error;
    out["ok"] = false;
    return out;
}

}  // namespace vq
