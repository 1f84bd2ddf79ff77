// The roll folder on a drive, {root}/{project}/{date}/{roll}: the one place
// for the rules of what an offload of a card makes there, what a roll folder
// that is not empty holds, and what a retry may clear.
//
// - Everything below the drive's root (the destination folder the operator
//   chose) is reached without following a link and without crossing a mount
//   point (`open_below`), so that neither a link nor another volume mounted on
//   the drive can send a write or a removal anywhere else.
// - A roll folder that a line of this computer's ledger names as a verified
//   copy of this card is never cleared, whether or not its outputs made it
//   into place.
// - A retry clears only this card's own copy: a whole file only where its
//   path and size are the card's and its bytes read back as the card's; a
//   partial file only where its name is a card path's and its bytes read
//   back as the start of the card's file; and the exact outputs this roll's
//   offload writes (its report, file list and record of this card, known by
//   their content, the hash lists it wrote of this card and a chain listing
//   only those). A file is removed only while its name still leads to the
//   very file whose bytes were compared. Anything
//   else there refuses the offload before anything is removed, naming the
//   first such entry, and is never offered to a retry.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ledger.h"
#include "scan.h"

namespace vq {

// A link, a file or another volume where the project, date or roll folder
// must be: the sentence that refuses the destination, naming it. None when
// each is a real folder of the drive, or not there yet.
std::optional<std::string> roll_path_problem(const std::string& root, const std::string& roll_folder);

// The card a roll folder is judged against. Shared with bounded calls, which
// may outlive their caller.
// The card's files by path: their paths end to end in one text, in byte
// order, each with its size; a few bytes a file beyond its path, where a map
// would hold a node and a string for each.
class CardFileSizes {
public:
    CardFileSizes() = default;
    explicit CardFileSizes(const std::vector<CardFile>& files);
    // The size of the card's file at exactly `path`; none when there is none.
    std::optional<std::int64_t> find(std::string_view path) const;
    std::size_t size() const { return entries_.size(); }
    // The i-th path in byte order.
    std::string_view path(std::size_t i) const;

private:
    struct Entry {
        std::size_t end = 0;  // where its path ends in text_
        std::int64_t size = 0;
    };
    std::string text_;
    std::vector<Entry> entries_;
};

struct RollCard {
    std::string source;  // the card folder, long form: a copy's bytes are read back against it
    std::string fingerprint;
    std::string legacy_fingerprint;
    std::string project;
    std::string roll;
    CardFileSizes files;
    std::unordered_set<std::string> dirs;
};
using RollCardPtr = std::shared_ptr<const RollCard>;
RollCardPtr roll_card(const CardScan& scan, std::string source, std::string fingerprint,
                      std::string legacy_fingerprint, std::string project, std::string roll);

// What a roll folder that is not empty holds when all of it is this card's
// own: an attempt stopped before its outputs, or a verified copy of this card
// (its record is there) that this computer's ledger does not list.
enum class Leftover : std::uint8_t { attempt, verified_copy };
// Which file a name led to when its bytes were compared with the card.
struct FileId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FileId&) const = default;
};
struct Clearable {
    Leftover what = Leftover::attempt;
    std::int64_t bytes = 0;  // what a clearing gives back
    // Each copy and partial file that read back as the card's, by its path
    // in the roll folder: only these very files may be removed.
    std::map<std::string, FileId> compared;
};

// How long one step on the card or on the drive may take, and the sentence
// when it does not answer.
struct RollBounds {
    std::chrono::steady_clock::duration card;
    std::chrono::steady_clock::duration drive;
    std::string card_silent;
    std::string drive_silent;
};

// Judges a roll folder that is not empty; removes nothing. `retry` only
// words the refusals. Error, the sentence refusing the offload:
//   a finished offload: "{roll} already exists and is not empty. Never overwriting."
//   anything not this card's own: "{roll} already exists and is not empty.
//     Never overwriting. It holds {entry}, {why}." and with `retry`
//     "cannot clear {roll}: it holds {entry}, {why}. Move it away first."
//     (another volume mounted inside: "... {entry} is another volume mounted
//     there", and with `retry` "Unmount it first.")
//   a card or drive that does not answer: its sentence from `bounds`.
std::expected<Clearable, std::string> judge_roll_folder(const std::string& root, const std::string& roll_folder,
                                                        const RollCardPtr& card,
                                                        const std::shared_ptr<const std::vector<LedgerEntry>>& ledger,
                                                        bool retry, const RollBounds& bounds);

// The refusal of a clearable roll folder without a retry, saying what it
// holds and what a retry does with it.
std::string retry_hint_sentence(const std::string& roll_folder, Leftover what);
// The line logged as a clearing starts.
std::string clearing_line(const std::string& roll_folder, Leftover what);

// Removes everything in the roll folder, keeping the folder itself. Call it
// only on a roll folder `judge_roll_folder` found clearable (`judged`),
// under the folder's lock; the walk still removes only what an offload of
// this card makes (the very copies and partial files compared, this roll's
// outputs) and refuses, before removing anything, whatever else is there,
// a file put at a compared name since included.
std::expected<void, std::string> clear_roll_folder(const std::string& root, const std::string& roll_folder,
                                                   const RollCard& card, const Clearable& judged);

// A verified copy whose outputs a stop (or a failed rename) left under
// their temporary names after this computer's ledger line: the files the
// latest line naming this folder as a verified copy of this card lists as
// staged for it go in place, each only while its temporary name still
// holds the very bytes written then (its size and digest, read back from
// the drive), and never over a name that exists. Under the roll folder's
// lock; bounded by `limit`. None when there was nothing to put in place,
// else the line saying what was done. Error: the refusal, "{roll} holds a
// verified copy of this card whose reports were never put in place, and
// {file} {why}. Move it away first.", or the drive's `silent` sentence.
std::expected<std::optional<std::string>, std::string> finish_publication(
    const std::string& root, const std::string& roll_folder, const std::string& fingerprint,
    const std::string& legacy_fingerprint, const std::vector<LedgerEntry>& ledger,
    std::chrono::steady_clock::duration limit, const std::string& silent);

// "{folder} is being written by another offload."
std::string in_use_sentence(const std::string& folder);
// "{folder} already exists and is not empty. Never overwriting."
std::string not_empty_sentence(const std::string& folder);

// Refuses a destination folder given twice (the same folder, whatever the
// path leading to it): its two copies would be one. None when each differs.
std::optional<std::string> folder_given_twice(const std::vector<std::string>& dests);

}  // namespace vq
