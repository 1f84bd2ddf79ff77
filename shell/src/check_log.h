// What the folder checks found, kept per copy, so that a card's standing
// leaves out a copy whose latest check failed (and counts it again once a
// later check of that very copy passes). The check job appends one line per
// roll folder it looked at to "checks.jsonl" in the records folder, appended
// as the ledger is (`append_records_file`) and read by `CheckLog::read`. A
// line's keys:
//   "copy_card"      the card fingerprint of the offload that made the copy
//   "copy_card_uuid" that card's volume serial, empty when it had none
//   "copy_end"       that offload's end, as the ledger's "end_local"
//   "copy_roll"      that offload's roll
//   "drive"          the name of the volume the folder lay on, empty when unknown
//   "end_local"      when that folder's check ended, "%Y-%m-%d %H:%M:%S"
//   "ok"             whether the folder passed
//   "rel"            the folder's path below its volume's mount, empty when unknown
//   "roll"           the folder's display path, as the check reached it
//   "volume"         the volume's uuid (as the ledger's "verified_volumes"), empty when unknown
// The copy_* keys and "volume" name the copy checked (`copy_key`), whatever
// path reached it; they are empty when the check could not tell which copy
// it looked at, and such a line speaks of no copy. Lines written before the
// copy was named (no "copy_card" at all) speak of the copy at exactly their
// "roll" path on their "volume". Lines are only appended; for each copy the
// last line that speaks of it decides.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <string>
#include <unordered_map>
#include <vector>

#include "ledger.h"
#include "volume.h"

namespace vq {

// The copy an offload made on one volume: the card (fingerprint and card
// volume serial), the roll, the offload's end ("%Y-%m-%d %H:%M:%S") and the
// serial of the volume it lies on.
struct CopyName {
    std::string card;
    std::string card_uuid;
    std::string roll;
    std::string end;
    std::string volume;
};
// One text per copy; empty when the name is incomplete (only the card volume
// serial may be empty).
std::string copy_key(const CopyName& name);

// The line for one checked roll folder (a long path) on `volume` as read
// then, naming the copy `copy` (empty parts when unknown).
LedgerEntry check_line(const std::string& roll, const std::optional<VolumeInfo>& volume, bool ok,
                       const std::string& end_local, const CopyName& copy = {});
// Errors as `append_records_file`.
std::expected<void, std::string> record_check(const LedgerEntry& line);

// What one check found of one copy.
struct CheckOutcome {
    bool ok = false;
    std::string end_local;
    std::string drive;
    bool operator==(const CheckOutcome&) const = default;
};

class CheckLog {
public:
    CheckLog() = default;
    // A line without a boolean "ok" and an "end_local" text, or whose copy
    // fields are incomplete, is passed over.
    explicit CheckLog(const std::vector<LedgerEntry>& lines);
    // The lines of "checks.jsonl"; none when it is missing. A line is read
    // into the few members kept, not into a JSON value: years of checks
    // must stay quick to read. Lines are judged as the ledger's are (valid
    // UTF-8, one JSON object, no byte-order mark). The records file's
    // sentence when it cannot be read (records.h).
    static std::expected<CheckLog, std::string> read();
    // The same, keeping of the lines that name a copy only those of a copy
    // of one of `cards` (its "copy_card"): `of_copy` then answers for the
    // copies of those cards alone, `of_path` as ever.
    static std::expected<CheckLog, std::string> read_of_cards(const std::vector<std::string>& cards);

    // The lines of `text` (the file's bytes, or a run of its whole lines),
    // as `read` takes them.
    static CheckLog parse(std::string_view text);
    // Takes the lines of `later`, read from further on in the file.
    void append(CheckLog&& later);
    // The same outcomes kept for the same copies and paths.
    bool operator==(const CheckLog& other) const;

    // The last check of the copy `copy_key` names; null when none.
    const CheckOutcome* of_copy(const std::string& key) const;
    // The latest line written before checks named their copy about the
    // folder at exactly `path` on `volume` (both as the ledger names them;
    // where either serial is unknown, the path alone); null when none.
    const CheckOutcome* of_path(const std::string& path, const std::string& volume) const;

    // One line of the file, as `read` takes it.
    void add_line(std::string_view line);
    // The same, passing over a line that names a copy of none of `cards`.
    void add_line_of_cards(std::string_view line, const std::vector<std::string>& cards);
    // The members of a line that are kept.
    struct Line;

private:
    void add(Line line);
    // Lines of another copy than those of `cards` are passed over; all kept without.
    void add_line(std::string_view text, const std::vector<std::string>* cards);
    void add_text(std::string_view text, const std::vector<std::string>* cards);
    static std::expected<CheckLog, std::string> read_filtered(const std::vector<std::string>* cards);
    static CheckLog parse_filtered(std::string_view text, const std::vector<std::string>* cards);
    std::unordered_map<std::string, CheckOutcome> by_copy_;
    // By path: the last line of each volume serial.
    std::unordered_map<std::string, std::vector<std::pair<std::string, CheckOutcome>>> by_path_;
    std::string key_buffer_;  // the key of the line being added
};

}  // namespace vq
