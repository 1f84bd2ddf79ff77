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

#include "check_log.h"
#include "ledger.h"
#include "sinks.h"
#include "wire.h"

namespace vq {

// The `CardInfo` reply: bytes, camera, copies (`card_copies`), empty,
// failed_checks, files, fingerprint, offloads, roll, same_files, size. Error:
// the card scan's text, unchanged (the ledger is then not read), or the
// records file's sentence.
std::expected<nlohmann::json, std::string> read_card_info(const std::string& mount);

// One verified copy as a ledger entry records it.
struct LedgerCopy {
    std::string path;    // the "verified" text
    std::string volume;  // its "verified_volumes" serial; empty when not recorded
    // Its "verified_disks": the whole disks that hold it, empty when no
    // device of this computer does; none on a line that records no disks.
    std::optional<std::vector<std::string>> disks;
    std::size_t entry = 0;  // which of the entries given
};
// The verified copies of `entries`, entry by entry, in order. Volumes and
// disks are taken only from lists as long as "verified" (so that they pair
// with the copies); a "verified_disks" that is malformed is read as missing,
// leaving the serials to tell the copies apart.
std::vector<LedgerCopy> ledger_copies(const std::vector<LedgerEntry>& entries);

// The copies that lie provably apart, one path each, in order of first
// appearance; the most that any one of three proofs gives:
// - copies whose lines record their disks: one per physical disk, a copy
//   sharing any disk with one counted is not counted again; a copy on a
//   volume of no disk (a RAM disk) counts once per volume serial, as the
//   run counted it (a run never counts a view served from user space, so
//   none reaches the ledger);
// - older lines without disks: one per distinct volume serial;
// - older lines without disks: the distinct copies of any single entry (its
//   offload refused two destinations on one drive).
std::vector<std::string> provable_copies(const std::vector<LedgerCopy>& copies);

// Where a card stands by the ledger and the checks since. `offloads` are the
// entries of this very card (`entry_is_card`), `same_files` those of another
// card with the same files (another card volume, or a line that names none),
// each as an `offload_summary` (`same_files` with the "card_uuid" they came
// from, null when the line names none). `copies` are the provable copies of this
// card's entries, leaving out each copy whose latest check failed; those are
// `failed_checks`: {copy, drive, end} with the check's drive and end time.
struct CardCopies {
    nlohmann::json offloads = nlohmann::json::array();
    nlohmann::json same_files = nlohmann::json::array();
    std::vector<std::string> copies;
    nlohmann::json failed_checks = nlohmann::json::array();
};
CardCopies card_copies(const std::vector<LedgerEntry>& ledger, const CheckLog& checks, const std::string& fingerprint,
                       const std::string& legacy, const std::optional<std::string>& card_uuid);

// The card's provable copies (`card_copies`) once an offload has written its
// ledger line: the card is the one of the latest entry of that project and
// roll whose verified copies are `verified`, among the entries from index
// `first` on (those appended since the run began). Empty when there is none;
// the records file's sentence when the ledger or check log cannot be read.
std::expected<std::vector<std::string>, std::string> copies_after_run(const std::string& project,
                                                                     const std::string& roll,
                                                                     const std::vector<std::string>& verified,
                                                                     std::size_t first);

// {end, project, result, roll, verified} of an entry of this card; none for
// another card's entry.
std::optional<nlohmann::json> offload_summary(const LedgerEntry& entry, const std::string& fingerprint,
                                              const std::string& legacy);

// The `PreflightReply`: {bytes, date, files, lines, ok: true, retry_clears,
// retry_frees (the bytes clearing each of retry_clears gives back)}
// for a plan, {error, lines, ok: false} for a refusal. Never fails.
nlohmann::json run_preflight(const Opts& opts);
// The failed form, for a blocking task that did not finish: {error, ok: false}.
nlohmann::json preflight_failed(const std::string& error);

std::vector<std::string> display_paths(const std::vector<std::string>& paths);
nlohmann::json report_lines_to_json(const std::vector<CollectUi::Line>& lines);

}  // namespace vq
