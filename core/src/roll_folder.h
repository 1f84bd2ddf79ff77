// The roll folder on a drive, {root}/{project}/{date}/{roll}: what an
// offload of a card makes there, whether what is there is an unfinished
// attempt of this card, and its clearing. Everything below the drive's root
// (the destination folder the operator chose) is reached without following a
// link and without crossing a mount point (`open_below`), so that neither a
// link nor another volume mounted on the drive can send a write or a removal
// anywhere else. Clearing removes only what an offload of this card makes,
// and refuses, before removing anything, a roll folder that holds anything
// else.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "ledger.h"
#include "scan.h"

namespace vq {

// A link, a file or another volume where the project, date or roll folder
// must be: the sentence that refuses the destination, naming it. None when
// each is a real folder of the drive, or not there yet.
std::optional<std::string> roll_path_problem(const std::string& root, const std::string& roll_folder);

// What an offload of a card makes in its roll folder: the card's files (and
// their partial files), the card's folders, and at the top its reports,
// file list, record and hash-list history (and their temporary files).
struct RollMakes {
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> dirs;
};
RollMakes roll_makes(const CardScan& card);

// The bytes a clearing of the roll folder would give back; the sentence
// refusing it when the folder holds anything `makes` does not name, a link,
// or another volume. Removes nothing.
std::expected<std::int64_t, std::string> attempt_bytes(const std::string& root, const std::string& roll_folder,
                                                       const RollMakes& makes);
// Removes what `attempt_bytes` counted, keeping the roll folder itself; the
// refusal is the same, and comes before anything is removed.
std::expected<void, std::string> clear_attempt(const std::string& root, const std::string& roll_folder,
                                               const RollMakes& makes);

// The card whose offload a roll folder shows.
struct CardId {
    std::string fingerprint;
    std::string legacy_fingerprint;
    std::string project;
    std::string roll;
};
// True when the roll folder (whose entries are `names`) holds a finished
// offload that must never be cleared: a per-offload record ("*_varezed.json")
// of another card, or one that can't be read, or one of this card whose
// offload reached its ledger line (an entry of this card, project and roll).
// A record of this card without its ledger line is an attempt stopped
// between the outputs and the ledger: unfinished, like partial files.
bool finished_offload(const std::string& root, const std::string& roll_folder,
                      const std::vector<std::string>& names, const CardId& card,
                      const std::vector<LedgerEntry>& ledger);

// Refuses a destination folder given twice (the same folder, whatever the
// path leading to it): its two copies would be one. None when each differs.
std::optional<std::string> folder_given_twice(const std::vector<std::string>& dests);

}  // namespace vq
