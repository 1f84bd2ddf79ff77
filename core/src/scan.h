// Card scan and fingerprints. `scan_card` walks a folder once, depth first in
// `list_dir` (byte) order, without reading file data and without following
// links, and returns the files, folders, left-out system entries and warnings.
// FIFOs, sockets and devices are left out as skipped entries with a warning,
// so nothing later ever opens them. The two fingerprints identify a card by
// its files' paths, sizes and whole-second times; `find_mhl_folders` finds the
// roots of earlier offloads or seals below a folder. Stateless; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vq {

struct CardFile {
    std::string path;            // relative, '/'-separated, no leading '/'
    std::int64_t size = 0;
    std::int64_t mtime = 0;      // whole seconds since 1970; 0 before 1970
    std::uint32_t mtime_nanos = 0;
};

struct CardScan {
    std::vector<CardFile> files;         // walk order
    std::vector<std::string> dirs;       // walk order: a folder before its contents
    std::vector<std::string> skipped;    // system entries and special files left out
    std::vector<std::string> warnings;   // "symlink not copied: {}", "special file not copied: {}"
    std::vector<std::string> links;      // walk order: the links found, never followed
    std::map<std::string, std::pair<std::int64_t, std::uint32_t>> dir_times;  // by relative path
};

// True for the names of system entries that are never copied: the fixed list
// and every name beginning with "._" (byte comparison, case-sensitive).
bool is_skipped_name(const std::string& name);
// True for the names of the reports, records and hash lists an offload puts
// at the top of a roll folder.
bool is_own_output_name(const std::string& name);

// root: a folder in long-path form. With `skip_own_outputs` the engine's own
// outputs directly in root are left out without a trace. An entry whose name
// is not valid UTF-8 is listed as a file of 0 bytes under its name with
// U+FFFD (it can't be opened by that name). Errors: the `list_dir` text, or
// "cannot read {}: {}. Card or reader problem.".
std::expected<CardScan, std::string> scan_card(const std::string& root, bool skip_own_outputs);
// The same walk handing each file to `each_file` as it is found, in walk
// order, instead of listing it: `files` of the result stays empty.
std::expected<CardScan, std::string> scan_card(const std::string& root, bool skip_own_outputs,
                                               const std::function<void(CardFile&&)>& each_file);

// 16 lowercase hex digits: XXH3-128 over the sorted "{path}\0{size}\0{mtime}\n" lines.
std::string card_fingerprint(const CardScan& scan);
// 16 lowercase hex digits: SHA-256 over the same lines, folder by folder.
std::string legacy_card_fingerprint(const CardScan& scan);

// Appends to out the relative path of every folder (rel itself included, as
// given) that holds the output of an offload or seal, searching `depth`
// levels below rel; a root's own subfolders are not searched. Never fails.
void find_mhl_folders(const std::string& root, const std::string& rel, std::uint64_t depth,
                      std::vector<std::string>& out);

// The name ending of a file that is still being copied.
inline constexpr const char* kPartialSuffix = ".varezed-partial";

// A folder that holds a copy of a card but no hash list: an offload that
// never reached its verdict on that drive ("stop and quit", a drive pulled
// after its copy), or a copy made by other means.
struct UnverifiedFolder {
    std::string rel;          // relative to the root searched, "" for the root itself
    bool unfinished = false;  // a partial file lies somewhere inside it
};

// Folders searched as `find_mhl_folders` searches (the same depth and left-out
// names, never inside a folder with hash lists) that hold a card's layout
// (`detect_card`), a partial file, or are one of `rolls` (long paths of roll
// folders the ledger knows), and no hash list; a folder beside folders that
// have hash lists holds copies and is searched instead, and a camera card
// mounted below `root` is left alone. Never fails.
std::vector<UnverifiedFolder> find_unverified_folders(const std::string& root, std::uint64_t depth,
                                                      const std::vector<std::string>& rolls);

}  // namespace vq
