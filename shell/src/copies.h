// The copies that protect a card now: the one place that counts them, for
// every answer that says whether a card is safe to format (`card_info`, an
// offload's "done" event, `history`, the day report). A copy counts when
// - a ledger line of this very card (`entry_is_card`) names it verified;
// - the last check of that very copy did not fail: the check log names a
//   copy by what lies in its roll folder (the record's card, roll and
//   offload end) and its volume serial, so a link, a bind mount or a renamed
//   folder reach the same copy and another folder with a like path never
//   does; a newer offload of the card is a new copy, untouched by checks of
//   the old one;
// - its roll folder is still there when its drive (the volume with its
//   serial) is mounted now; a drive that is not connected is taken on the
//   ledger's word;
// and copies on one volume serial, or sharing a disk, count once.
// Reads the ledger and check log given, and stats the copies' folders.
#pragma once

#include <expected>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "check_log.h"
#include "ledger.h"
#include "volume.h"

namespace vq {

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
std::vector<LedgerCopy> ledger_copies(const std::vector<const LedgerEntry*>& entries);
std::vector<LedgerCopy> ledger_copies(const std::vector<LedgerEntry>& entries);

// The copies that lie provably apart, one path each, in order of first
// appearance; the most that any one of three proofs gives:
// - copies whose lines record their disks: copies sharing a disk or a
//   volume serial are one (a volume is one copy whatever its disk is called
//   in a run); a copy whose disks could not be named (an empty list)
//   counts for none, as the run counted it;
// - older lines without disks: one per distinct volume serial;
// - older lines without disks: the distinct copies (one per serial) of any single entry (its
//   offload refused two destinations on one drive).
std::vector<std::string> provable_copies(const std::vector<LedgerCopy>& copies);

// Whether a copy's roll folder is still where the ledger says, asked once
// per volume for one answer (not kept longer: a drive comes and goes).
class DrivesNow {
public:
    virtual ~DrivesNow() = default;
    // True when the volume with serial `volume` is mounted at `path`'s
    // place now and `path` is no folder there. False when it is there, when
    // another volume (or none) is mounted there, or the serial is unknown.
    virtual bool folder_gone(const std::string& path, const std::string& volume);

private:
    std::optional<std::string> serial_of(const std::string& path, std::uint64_t device);
    // The device of a folder that is there; none when it is not.
    std::optional<std::uint64_t> folder_device(const std::string& folder);
    std::unordered_map<std::uint64_t, std::optional<std::string>> serials_;  // by device number
    std::unordered_map<std::string, std::optional<std::uint64_t>> folders_;
};

// A copy that failed its last check.
struct FailedCheck {
    std::string copy;   // the ledger's path of it
    std::string drive;  // the drive as the check named it
    std::string end;    // when that check ended
    std::string volume; // the serial of its volume
    std::size_t entry = 0;  // which of the card's entries made it
    // A newer verified offload of the card to that volume came after it.
    bool superseded = false;
};

// Where a card stands. `offloads` are the entries of this very card
// (`entry_is_card`), `same_files` those of another card with the same files
// (another card volume, or a line that names none), each as an
// `offload_summary` (`same_files` with the "card_uuid" they came from, null
// when the line names none).
struct CardCopies {
    nlohmann::json offloads = nlohmann::json::array();
    nlohmann::json same_files = nlohmann::json::array();
    std::vector<std::string> copies;  // the copies that count now, one per drive
    std::vector<FailedCheck> failed;
    std::vector<std::string> gone;  // copies whose folder is gone from a drive here now
    bool safe = false;              // at least `min_copies` copies, and at least one

    // {copy, drive, end} of each failed copy not superseded.
    nlohmann::json failed_checks() const;
};

// The standing of the card whose entries (`entry_is_card`) are `mine`.
CardCopies count_copies(const std::vector<const LedgerEntry*>& mine, const CheckLog& checks, DrivesNow& drives,
                        std::uint64_t min_copies);
// The same for the card with `fingerprint`, `legacy` and `card_uuid`, its
// entries found in `ledger`, with `offloads` and `same_files` filled.
CardCopies card_copies(const std::vector<LedgerEntry>& ledger, const CheckLog& checks, const std::string& fingerprint,
                       const std::string& legacy, const std::optional<std::string>& card_uuid,
                       std::uint64_t min_copies, DrivesNow& drives);

// The ledger and the check log, read at once (years of checks take the
// longer); the records file's sentence when either cannot be read.
struct Records {
    std::vector<LedgerEntry> ledger;
    // The text of each ledger entry's line as the file holds it, where the
    // reader kept it (`RecordsCache`); empty otherwise.
    std::vector<std::string> ledger_lines;
    CheckLog checks;
};
std::expected<Records, std::string> read_records();

// The card's standing once an offload has written its ledger line: the card
// is the one of the latest entry of that project and roll whose verified
// copies are `verified`, among the entries from index `first` on (those
// appended since the run began). Nothing counted when there is none; the
// records file's sentence when the ledger or check log cannot be read.
std::expected<CardCopies, std::string> copies_after_run(const std::string& project, const std::string& roll,
                            const std::vector<std::string>& verified, std::size_t first, std::uint64_t min_copies);

// {end, project, result, roll, verified} of an entry of this card; none for
// another card's entry.
std::optional<nlohmann::json> offload_summary(const LedgerEntry& entry, const std::string& fingerprint,
                                              const std::string& legacy);

// The copy a check of the roll folder `folder` (a long path) on `volume`
// looked at: the offload its record names, on that volume; when the record
// can't be read, the ledger's copy that is this very folder (reached by its
// ledger path now). Nothing (an empty name) when it is neither, or when it
// is a duplicate of the copy, which lies at its ledger path on that volume.
CopyName checked_copy(const std::string& folder, const std::optional<VolumeInfo>& volume,
                      const std::vector<LedgerEntry>& ledger);

// Where the card of each of the ledger's entries `rows` (indices) stands
// now, counted by `count_copies` with the card's entries found in `ledger`
// (an entry that names no card volume stands alone).
struct Standing {
    std::size_t copies_now = 0;
    bool safe_now = false;
    // {copy, drive, end} of this entry's copies that failed a later check.
    nlohmann::json failed_checks = nlohmann::json::array();
};
std::vector<Standing> standings(const std::vector<LedgerEntry>& ledger, const std::vector<std::size_t>& rows,
                                const CheckLog& checks, std::uint64_t min_copies);

}  // namespace vq
