#include "card_info.h"

#include <chrono>
#include <map>
#include <utility>

#include "copy.h"
#include "detached.h"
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

using Clock = std::chrono::steady_clock;

// The copies' folders as `count_copies` asks about them, looked for on their
// drives under a bound: a first count takes every folder as there and notes
// the questions, `look` asks each drive (by its serial) on a thread of its
// own, and the count that is told answers from what they found.
class DrivesLookedAt final : public DrivesNow {
public:
    bool folder_gone(const std::string& path, const std::string& volume) override {
        if (auto it = found_.find({path, volume}); it != found_.end()) return it->second;
        if (!volume.empty()) asked_.emplace_back(path, volume);
        return false;
    }

    // Looks for every folder asked about since the last look, all drives at
    // once, each within `limit`. Error: the first drive that did not answer.
    std::expected<void, std::string> look(Clock::duration limit) {
        std::map<std::string, std::vector<std::string>> by_drive;  // paths by volume serial
        for (auto& [path, volume] : asked_) by_drive[volume].push_back(path);
        asked_.clear();
        std::vector<PendingCall<std::vector<char>>> calls;
        for (const auto& [volume, paths] : by_drive)
            calls.push_back(start_call([volume, paths] {
                DrivesNow drive;
                std::vector<char> gone;
                for (const auto& path : paths) gone.push_back(drive.folder_gone(path, volume));
                return gone;
            }));
        const Clock::time_point until = Clock::now() + limit;
        std::size_t i = 0;
        for (const auto& [volume, paths] : by_drive) {
            const Clock::time_point now = Clock::now();
            auto gone = calls[i++].wait_for(until > now ? until - now : Clock::duration::zero());
            if (!gone)
                return std::unexpected("the drive of " + display_path(paths.front()) +
                                       " stopped answering while the card's copies were counted. Check the drive "
                                       "and its cable.");
            for (std::size_t k = 0; k < paths.size(); ++k) found_[{paths[k], volume}] = (*gone)[k] != 0;
        }
        return {};
    }

private:
    std::vector<std::pair<std::string, std::string>> asked_;   // (path, serial)
    std::map<std::pair<std::string, std::string>, bool> found_;  // gone, by (path, serial)
};

// The reply for the card seen in `card`: the records are read here, on the
// caller's thread, and each drive is looked at within `drive_limit`.
std::expected<json, std::string> card_info_reply(const CardLook& card, std::uint64_t min_copies,
                                                 Clock::duration drive_limit) {
    // A records file that cannot be read is said as it is: the card answered.
    // Years of records: only the ledger lines that may be of this card are
    // parsed, and only the checks of its copies (or of a path) are kept.
    std::vector<std::string> texts{card.fingerprint};
    if (!card.legacy.empty()) texts.push_back(card.legacy);
    auto ledger = read_ledger_naming(texts);
    if (!ledger) return std::unexpected(ledger.error());
    std::vector<std::string> cards;  // the card of each of its copies, as its checks name it
    for (const LedgerEntry& entry : *ledger)
        if (entry_is_card(entry, card.fingerprint, card.legacy, card.uuid))
            if (auto it = entry.find("fingerprint"); it != entry.end() && it->is_string())
                cards.push_back(it->get<std::string>());
    auto checks = CheckLog::read_of_cards(cards);
    if (!checks) return std::unexpected(checks.error());
    // Which folders count: the first count learns that, the drives are asked,
    // and the second count is told what they found.
    DrivesLookedAt drives;
    (void)card_copies(*ledger, *checks, card.fingerprint, card.legacy, card.uuid, min_copies, drives);
    if (auto looked = drives.look(drive_limit); !looked) return std::unexpected(looked.error());
    CardCopies known = card_copies(*ledger, *checks, card.fingerprint, card.legacy, card.uuid, min_copies, drives);

    json out = json::object();
    out["bytes"] = card.bytes;
    out["camera"] = camera_kind(card.paths);
    out["copies"] = known.copies.size();
    out["empty"] = card.paths.empty();
    out["failed_checks"] = known.failed_checks();
    out["files"] = card.paths.size();
    out["fingerprint"] = card.fingerprint;
    out["min_copies"] = min_copies;
    out["offloads"] = std::move(known.offloads);
    auto roll = clip_names(card.paths);
    out["roll"] = roll ? json(*roll) : json(nullptr);
    out["safe"] = known.safe;
    out["same_files"] = std::move(known.same_files);
    out["size"] = format_size(card.bytes);
    return out;
}

}  // namespace

std::expected<CardLook, std::string> look_at_card(const std::string& root) {
    auto scan = scan_card(root, false);
    if (!scan) return std::unexpected(scan.error());
    CardLook card;
    card.paths.reserve(scan->files.size());
    for (const auto& f : scan->files) {
        card.paths.push_back(f.path);
        card.bytes += f.size;
    }
    card.fingerprint = card_fingerprint(*scan);
    card.legacy = legacy_card_fingerprint(*scan);
    // The card's volume ties ledger entries to this very card; without it none is.
    if (const auto volume = volume_info(root, {})) card.uuid = volume->uuid;
    return card;
}

std::expected<json, std::string> read_card_info(VolumeQueries& queries, const std::string& mount,
                                                std::uint64_t min_copies) {
    // Read here: the card's call may outlive this one.
    const std::string root = long_path(mount);
    const Clock::duration limit = step_limit(stall_secs());
    auto card = queries.read_card(root, [root] { return look_at_card(root); }, limit);
    if (!card) {
        std::string name = queries.known_name(root);
        if (name.empty()) name = display_path(root);
        return std::unexpected("the card " + name + " stopped answering. Check the reader and cable.");
    }
    if (!*card) return std::unexpected(card->error());
    return card_info_reply(**card, min_copies, limit);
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
