#include "card_info.h"

#include <future>

#include "fsio.h"
#include "jobs.h"
#include "preflight.h"
#include "report.h"
#include "scan.h"
#include "util.h"
#include "volume.h"

namespace vq {

using json = nlohmann::json;

std::expected<json, std::string> read_card_info(const std::string& mount, std::uint64_t min_copies) {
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
    // Years of records: only the ledger lines that may be of this card are
    // parsed, and only the checks of its copies (or of a path) are kept.
    const std::optional<std::string> card_uuid = volume ? volume->uuid : std::nullopt;
    std::vector<std::string> texts{fingerprint};
    if (!legacy.empty()) texts.push_back(legacy);
    auto ledger = read_ledger_naming(texts);
    if (!ledger) return std::unexpected(ledger.error());
    std::vector<std::string> cards;  // the card of each of its copies, as its checks name it
    for (const LedgerEntry& entry : *ledger)
        if (entry_is_card(entry, fingerprint, legacy, card_uuid))
            if (auto it = entry.find("fingerprint"); it != entry.end() && it->is_string())
                cards.push_back(it->get<std::string>());
    auto checks = CheckLog::read_of_cards(cards);
    if (!checks) return std::unexpected(checks.error());
    DrivesNow drives;
    CardCopies known = card_copies(*ledger, *checks, fingerprint, legacy, card_uuid, min_copies, drives);

    json out = json::object();
    out["bytes"] = bytes;
    out["camera"] = camera_kind(paths);
    out["copies"] = known.copies.size();
    out["empty"] = scan->files.empty();
    out["failed_checks"] = known.failed_checks();
    out["files"] = scan->files.size();
    out["fingerprint"] = fingerprint;
    out["min_copies"] = min_copies;
    out["offloads"] = std::move(known.offloads);
    auto roll = clip_names(paths);
    out["roll"] = roll ? json(*roll) : json(nullptr);
    out["safe"] = known.safe;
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
