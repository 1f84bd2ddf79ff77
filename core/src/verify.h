// Folder check and folder seal. `verify_folder` re-hashes every file that a
// folder's hash lists promise (its ASC MHL histories, else the newest
// "*_varezed.json" record, else the newest classic ".mhl" file), names every
// missing, unreadable, changed or unlisted file, and records the outcome as an
// "in-place" generation where the folder keeps its own history. `seal_folder`
// hashes every file of a folder and writes one "in-place" generation. Both
// report through the sink from the calling thread, and never change, move or
// delete a checked file. Every read of the folder runs bounded by the stall
// limit (a file's hashing by the time since its last block), so a drive that
// stops answering ends the call with "... stopped answering. Disconnected or
// failing?" (a check: the problem "read error: {path}: the drive stopped
// answering. ..." and nothing more is read or written). Entry paths from hash
// lists and records are outside input: an unsafe one is never opened and
// never written into a generation ("unsafe path in the hash list: {}").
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
};

// Errors: "{} is not a folder", "no ascmhl folder, no .mhl and no
// *_varezed.json in {}. Nothing to verify against.", "cannot read {}" (the
// record), the system's text of an unreadable MHL file, "cannot read {} as an
// MHL", "the record in {} lists no files". Everything found in the files comes
// back inside the result.
// `author` signs a generation written (the operator).
std::expected<VerifyResult, std::string> verify_folder(const std::string& path, bool write_generation,
                                                       const UiPtr& ui, const std::string& author = operator_name());

// The manifest name written under "ascmhl". Errors: "{} is not a folder", the
// walk's text, "cannot read {}: {}" (nothing written), the writer's text.
std::expected<std::string, std::string> seal_folder(const std::string& path, HashAlgo algo,
                                                    const UiPtr& ui, const std::string& author = operator_name());

}  // namespace vq
