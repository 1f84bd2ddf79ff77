// What the folder checks found, kept per roll folder, so that a card's status
// leaves out a copy whose latest check failed (and counts it again once a
// later check passes). The check job appends one line per roll folder it
// looked at to "checks.jsonl" in the records folder, read and written as the
// ledger is (`read_records_file`, `append_records_file`). A line's keys:
//   "drive"      the name of the volume the folder lay on, empty when unknown
//   "end_local"  when that folder's check ended, "%Y-%m-%d %H:%M:%S"
//   "ok"         whether the folder passed
//   "rel"        the folder's path below its volume's mount, empty when unknown
//   "roll"       the folder's display path
//   "volume"     the volume's uuid (as the ledger's "verified_volumes"), empty when unknown
// Lines are only appended; for each copy the latest line that speaks of it decides.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ledger.h"
#include "volume.h"

namespace vq {

// The line for one checked roll folder (a long path) on `volume` as read then.
LedgerEntry check_line(const std::string& roll, const std::optional<VolumeInfo>& volume, bool ok,
                       const std::string& end_local);
// Errors as `append_records_file`.
std::expected<void, std::string> record_check(const LedgerEntry& line);

class CheckLog {
public:
    explicit CheckLog(std::vector<LedgerEntry> lines) : lines_(std::move(lines)) {}
    // The lines of "checks.jsonl"; none when it is missing. The records
    // file's sentence when it cannot be read (records.h).
    static std::expected<CheckLog, std::string> read();

    // The latest line about the copy that the ledger names by `path` (its
    // "verified" text) on the volume `volume` (its "verified_volumes" text,
    // empty when not recorded); null when no check looked at it. With both
    // volumes known a line speaks of the copy when the volumes are the same
    // and the path is the same or ends in the line's "rel" of three levels
    // or more (the drive mounted elsewhere); otherwise only when the paths
    // are the same.
    const LedgerEntry* latest(const std::string& path, const std::string& volume) const;

private:
    std::vector<LedgerEntry> lines_;
};

}  // namespace vq
