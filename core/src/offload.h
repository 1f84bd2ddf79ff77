// One offload from start to verdict. `run_offload` is the engine's entry point:
// it runs the preflight, asks the sink to confirm (unless told not to), copies
// every card file to every destination in one read, recreates the card's
// folders, re-reads card and copies, compares each copy's listing with the
// card, and then reaches a verdict: outputs in every verified copy, a ledger
// line, the report copies in the records folder, the logged report and banner,
// and the "done" event. A stop before the verdict is an error sentence and
// leaves no ledger line and no report. Runs on the caller's thread; the copy
// and verify threads it starts are never joined.
//
// The verdict is settled in one value, and every text that tells it is made
// from it. No file on a drive says more than the final verdict: each copy's
// outputs are staged under temporary names (settled again, and staged again,
// when a copy fails meanwhile), the ledger line is appended, and only then
// do the outputs go in place. A stop before the ledger line leaves only
// temporary names, which a retry clears as this card's own. The ledger line
// lists what each verified copy holds staged ("staged": its temporary and
// final names, sizes and digests): a stop after it leaves a copy the ledger
// calls verified, which is never cleared, and whose staged outputs a later
// run puts in place (`finish_publication`). A copy whose outputs cannot be
// put in place after the line is not finished: it fails, with a sentence,
// and the verdict is settled again. Each drive is flushed once after its
// staged outputs and once after their renames, not once per file.
//
// Each roll folder is locked (`lock_roll_folder`) from its clearing or making
// to the verdict, and is never cleared or written while another offload holds
// it or once it holds another offload's record. Before the re-read, the cache
// of a FUSE volume's device is emptied (else the report says the target was
// re-read through the system's cache); after it, the card is listed again and
// every file that appeared, vanished or changed since the scan is a card problem.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "copy.h"
#include "preflight.h"
#include "scan.h"
#include "ui.h"

namespace vq {

struct OffloadOutcome {
    std::string message;                // the verdict line
    std::vector<std::string> verified;  // roll folders of the verified copies, plan order
    std::optional<std::string> report;  // the text report's copy in the records folder
    std::uint32_t failed = 0;           // 1 on FAIL
    bool safe = false;                  // PASS with at least `min_copies` verified copies
};

std::expected<OffloadOutcome, std::string> run_offload(const OffloadConfig& config, UiPtr ui);
std::expected<OffloadOutcome, std::string> offload_run(const OffloadConfig& config,
                                                       PreflightPlan plan, UiPtr ui);

// "{reason}. The card is NOT offloaded. Do not format it.", or the STOPPED
// sentence for "stopped".
std::string stop_message(std::string reason);

// The listing check of one copy against the card: unexpected files, then
// missing files (byte order), then missing folders, each "{label}: ...".
std::vector<std::string> compare_copy_listing(const DestState& dest, const CardScan& card);

}  // namespace vq
