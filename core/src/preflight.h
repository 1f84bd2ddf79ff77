// An offload's configuration and the checks made before a single byte is
// copied. `preflight_checks` reads the card, the drives, their roll folders
// and the ledger, logs what it finds through the sink, and returns either the
// plan the run works from or the first blocking problem as one sentence. It
// changes nothing on disk; a refusal logs nothing after the problem and
// drops whatever it had built. Every query of the card or a drive runs
// bounded by the stall limit (twice that for the card): one that does not
// answer refuses with "the card {} stopped answering. ..." or "drive {}
// stopped answering. ...".
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "copy.h"
#include "hash.h"
#include "ledger.h"
#include "roll_folder.h"
#include "scan.h"
#include "ui.h"
#include "unique_fd.h"
#include "volume.h"

namespace vq {

struct OffloadConfig {
    std::string source;              // card folder, any form `long_path` takes
    std::vector<std::string> dests;  // destination folders; this order is the copy order
    std::string roll;
    std::string project;
    std::string operator_name;
    std::optional<std::string> date;  // absent: today's local date
    std::uint64_t min_copies = 2;
    bool yes = false;
    bool again = false;
    bool retry = false;
    bool allow_same_drive = false;
    bool allow_internal_disk = false;
    bool check_clips = true;
    HashAlgo hash = HashAlgo::xxh64;
};

struct PreflightPlan {
    std::string source;  // card folder in long form
    VolumeInfo card;
    std::vector<DestPtr> dests;
    CardScan scan;
    std::string fingerprint;
    std::string legacy_fingerprint;
    std::string date;
    std::vector<std::string> empty_files;   // card-relative, scan order
    std::vector<std::string> retry_clears;  // roll folders of this card's own copy, to clear
    std::vector<std::int64_t> retry_frees;  // the bytes clearing each of them gives back
    RollCardPtr roll_card;                  // what the roll folders are judged against
    std::uint64_t card_serial = 0;
    std::int64_t total_bytes = 0;
};

OffloadConfig default_config();

std::expected<PreflightPlan, std::string> preflight_checks(const OffloadConfig& config, Ui& ui);

// "{first}  and  {later}" for every later name whose NFC form (lower-cased
// when `fold`) equals an earlier one's, in the order found.
std::vector<std::string> find_name_clashes(const std::vector<std::string_view>& names, bool fold);

// FAT, FAT16, FAT32, vfat, msdos; never exFAT.
bool is_fat_volume(const VolumeInfo& volume);

// A name component that can't exist on exFAT, FAT or NTFS.
bool bad_name_component(std::string_view component);

// The ledger shows this project's roll verified for a different card: other
// files, or the same files from another card volume than `card_uuid`.
bool roll_used_elsewhere(const std::vector<LedgerEntry>& entries, const OffloadConfig& config,
                         const std::string& fingerprint, const std::string& legacy,
                         const std::optional<std::string>& card_uuid);

// The room a card's copy takes on a drive that allocates in units of `unit`
// bytes: each file and folder in whole units, a line per file in each of the
// roll's four outputs (1 KiB and the path four times), a margin of 1% of
// the card's bytes and 64,000,000 bytes. Saturates at the largest value.
std::int64_t space_needed(const CardScan& scan, std::int64_t unit);

// Bytes of the files under folder; 0 when it can't be walked.
std::int64_t folder_bytes(const std::string& folder);

// A roll folder that an offload is writing is locked (an exclusive flock on
// the folder's own descriptor) from its making or clearing until the verdict,
// so that no other offload's preflight or retry clears or writes it. The
// descriptor is the lock. Error: the errno of the open, or EWOULDBLOCK when
// another offload holds the folder. A volume without locks gives an unlocked
// descriptor: there the lock can't be had, and it must not stop an offload.
// The folder is opened below the drive's root (`open_below`).
std::expected<UniqueFd, int> lock_roll_folder(const std::string& root, const std::string& folder);

}  // namespace vq
