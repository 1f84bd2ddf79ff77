// Folder check and folder seal. `verify_folder` re-hashes every file that a
// folder's hash lists promise (its ASC MHL histories, else the newest
// "*_varezed.json" record, else the newest classic ".mhl" file), names every
// missing, unreadable, changed or unlisted file, and records the outcome as an
// "in-place" generation where the folder keeps its own history. `seal_folder`
// hashes every file of a folder and writes one "in-place" generation, naming
// each link it leaves out ("  {path}: symlink not sealed"). The folder is
// opened once at the start and the generation is written below that
// descriptor, so a folder moved or swapped for a link meanwhile never sends
// it anywhere else. Every history the check reads is bounded in all
// (`max_history_bytes`), each distinct generation read once. Both
// report through the sink from the calling thread, and never change, move or
// delete a checked file. Every read of the folder runs bounded by the stall
// limit (a file's hashing by the time since its last block), so a drive that
// stops answering ends the call with "... stopped answering. Disconnected or
// failing?" (a check: the problem "read error: {path}: the drive stopped
// answering. ..." and nothing more is read or written). Entry paths from hash
// lists and records are outside input: an unsafe one (or one holding a
// control character) is never opened and never written into a generation
// ("unsafe path in the hash list: {}"). Below the chosen folder nothing is
// opened through a link or on another volume mounted there: such a listed
// file is a problem ("not read, it is a link or lies behind one: {}", "not
// read, it lies on another volume: {}") and nothing of it is read; an
// "ascmhl" that is a link is refused by name, so nothing is written outside
// the folder. Hash lists and records above `max_hash_list_bytes` are refused
// unread, by name. Both read the engine's cancel flag before every block
// they hash: a stopped check or seal ends within moments, writes nothing and
// returns its stop text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "hash.h"
#include "ui.h"
#include "util.h"

namespace vq {

struct VerifyResult {
    std::vector<std::string> problems;  // in the order found
    std::string source;                 // what the folder was checked against
    std::uint64_t files = 0;            // expected entries
    std::int64_t bytes = 0;             // sum of the known expected sizes
    bool failed = false;                // exactly when problems is not empty
    // Why the verify generation could not be written (a read-only drive), or
    // empty. Not a problem of the files: their verdict stands.
    std::string unwritten;
};

// Errors: "{} is not a folder", "no ascmhl folder, no .mhl and no
// *_varezed.json in {}. Nothing to verify against.", "cannot read {}" (the
// record), "cannot read {}: {}" (a record or list that is a link, on another
// volume or too large), the system's text of an unreadable MHL file, "cannot
// read {} as an MHL", "the record in {} lists no files", "the ASC MHL
// history in {} lists no files", "stopped: the check was not finished" (the
// cancel flag). Everything found in the files comes back
// inside the result; a verify generation that could not be written leaves
// the verdict alone and is told in `unwritten` and on a line of its own.
// `author` signs a generation written (the operator).
std::expected<VerifyResult, std::string> verify_folder(const std::string& path, bool write_generation,
                                                       const UiPtr& ui, const std::string& author = operator_name());

// The manifest name written under "ascmhl". Errors: "{} is not a folder", the
// walk's text, "a file name in {} can't be read as text: {}", "a file name in
// {} holds a control character, which a hash list can't hold: {}", the
// refusal of an "ascmhl" that is a link, "cannot read {}: {}" (nothing
// written), "Stopped. Nothing was sealed." (the cancel flag), the writer's
// text.
std::expected<std::string, std::string> seal_folder(const std::string& path, HashAlgo algo,
                                                    const UiPtr& ui, const std::string& author = operator_name());

}  // namespace vq
