// The ledger "ledger.jsonl" in the records folder: one compact JSON object
// per line, one line per offload that reached a verdict, only ever appended.
// The file is read as a bounded stream (records.h): a ledger past its bound
// or unreadable is an error, sentence naming the file; a missing one is
// empty. A damaged line (not JSON, not an object, not valid UTF-8, starting
// with a byte-order mark, or too long) is passed over and the others are
// still read. An append writes the whole line with one write at the end of
// the file (starting a new line first when an earlier write was torn) and
// flushes it to disk. Nothing is cached; no lock is taken.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records.h"

namespace vq {

using LedgerEntry = nlohmann::json;

// Every readable object line of the ledger, in file order; the records
// file's sentence when the ledger cannot be read (records.h).
std::expected<std::vector<LedgerEntry>, std::string> read_ledger();
// The readable object lines of the ledger that may hold one of `texts` as a
// member's text, in file order: a line with none of them in it and no
// escape is passed over unparsed. Lines holding none may be among them:
// callers judge each entry as they would any. Errors as `read_ledger`.
std::expected<std::vector<LedgerEntry>, std::string> read_ledger_naming(const std::vector<std::string>& texts);
// One object line of a records file: its value, and its text as the file
// holds it (without its "\n" and a "\r" before it).
struct RecordsLine {
    LedgerEntry entry;
    std::string text;
};
// The object lines of `text` (a records file's bytes, or a run of its whole
// lines), judged and parsed as `read_records_file` reads them, in order.
std::vector<RecordsLine> parse_records_lines(std::string_view text);
// Errors: "cannot make folder {}: {}", "cannot write the ledger {}: {}",
// "cannot write the ledger: {}".
std::expected<void, std::string> append_ledger(const LedgerEntry& entry);

// The same reading and appending for another JSON Lines file of the
// records folder. Errors: the records file's sentences, "cannot make folder
// {}: {}", "cannot write {path}: {}".
std::expected<std::vector<LedgerEntry>, std::string> read_records_file(const RecordsFile& file);
std::expected<void, std::string> append_records_file(std::string_view name, const LedgerEntry& entry);

// The member's text; empty when missing or not a string.
std::string entry_project(const LedgerEntry& entry);
std::string entry_roll(const LedgerEntry& entry);
std::string entry_result(const LedgerEntry& entry);
std::string entry_end_local(const LedgerEntry& entry);
// The string elements of the array under key; empty when missing or not an array.
std::vector<std::string> entry_strings(const LedgerEntry& entry, std::string_view key);
// "verified" when it is an array, else "dests" of a PASS, else nothing.
std::vector<std::string> entry_verified(const LedgerEntry& entry);
bool entry_matches_fingerprint(const LedgerEntry& entry, std::string_view fingerprint,
                               std::string_view legacy);
// The entry is of this very card: its files match (the fingerprint reads no
// file data, so another card can match) and its "card_uuid" is the card
// volume's `card_uuid`. An entry without one, or a card without one, is
// never tied to the card.
bool entry_is_card(const LedgerEntry& entry, std::string_view fingerprint, std::string_view legacy,
                   const std::optional<std::string>& card_uuid);
// The entry is this card (`entry_is_card`) and at least one of its copies verified.
bool already_verified(std::string_view fingerprint, std::string_view legacy,
                      const std::optional<std::string>& card_uuid, const LedgerEntry& entry);

// The roll of every entry of exactly that project, in ledger order.
std::vector<std::string> rolls_of_project(const std::vector<LedgerEntry>& entries,
                                          std::string_view project);
// The roll after the project's most recently appended roll; "A001" to start,
// and when the ledger cannot be read (the preflight then refuses with its
// sentence).
std::string next_roll_name(std::string_view project);

}  // namespace vq
