// What the page is told about a card it adds (`card_info`) and about a
// planned offload (`preflight`). Both read only: a card walk, fingerprints,
// the ledger, the engine's checks. They block, so the dispatcher runs them on
// the blocking pool; any number may run at once, also beside a job.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger.h"
#include "sinks.h"
#include "wire.h"

namespace vq {

// The `CardInfo` reply: bytes, camera, copies (`provable_copies`), empty, files, fingerprint,
// offloads, roll, size. Error: the card scan's text, unchanged (the ledger is
// then not read).
std::expected<nlohmann::json, std::string> read_card_info(const std::string& mount);

// The verified copies of a card's ledger entries that lie on provably
// distinct volumes, one path each, in order of first appearance: the copies
// on distinct volumes that "verified_volumes" names, or the distinct copies
// of any single entry (its offload refused two destinations on one drive),
// whichever proves more. Copies on one volume count once.
std::vector<std::string> provable_copies(const std::vector<LedgerEntry>& entries);

// {end, project, result, roll, verified} of an entry of this card; none for
// another card's entry.
std::optional<nlohmann::json> offload_summary(const LedgerEntry& entry, const std::string& fingerprint,
                                              const std::string& legacy);

// The `PreflightReply`: {bytes, date, files, lines, ok: true, retry_clears}
// for a plan, {error, lines, ok: false} for a refusal. Never fails.
nlohmann::json run_preflight(const Opts& opts);
// The failed form, for a blocking task that did not finish: {error, ok: false}.
nlohmann::json preflight_failed(const std::string& error);

std::vector<std::string> display_paths(const std::vector<std::string>& paths);
nlohmann::json report_lines_to_json(const std::vector<CollectUi::Line>& lines);

}  // namespace vq
