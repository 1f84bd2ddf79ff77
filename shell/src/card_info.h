// What the page is told about a card it adds (`card_info`) and about a
// planned offload (`preflight`). Both read only: a card walk, fingerprints,
// the ledger, the engine's checks. They block, so the dispatcher runs them on
// the blocking pool; any number may run at once, also beside a job.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "copies.h"
#include "sinks.h"
#include "volume_queries.h"
#include "wire.h"

namespace vq {

// The look at the card at `root` (a long path): read on a thread that may
// outlive the call, so it reads no records and no environment. Error: the
// card scan's text.
std::expected<CardLook, std::string> look_at_card(const std::string& root);

// The `CardInfo` reply: bytes, camera, copies (how many copies count now,
// on separate drives, `card_copies`), empty, failed_checks, files,
// fingerprint, min_copies, offloads, roll, safe (copies >= min_copies),
// same_files, size. The card is looked at through `queries` within the
// stall limit; the records are read on the calling thread; each drive that
// holds one of the card's copies is looked at within a limit of its own.
// Errors: the card scan's text, unchanged (the ledger is then not read); the
// card's stall ("the card {} stopped answering. Check the reader and
// cable."); a records file's sentence; a drive's stall ("the drive of {copy}
// stopped answering while the card's copies were counted. Check the drive
// and its cable.").
std::expected<nlohmann::json, std::string> read_card_info(VolumeQueries& queries, const std::string& mount,
                                                          std::uint64_t min_copies);

// The `PreflightReply`: {bytes, date, files, lines, ok: true, retry_clears,
// retry_frees (the bytes clearing each of retry_clears gives back)}
// for a plan, {error, lines, ok: false} for a refusal. Never fails.
nlohmann::json run_preflight(const Opts& opts);
// The failed form, for a blocking task that did not finish: {error, ok: false}.
nlohmann::json preflight_failed(const std::string& error);

std::vector<std::string> display_paths(const std::vector<std::string>& paths);
nlohmann::json report_lines_to_json(const std::vector<CollectUi::Line>& lines);

}  // namespace vq
