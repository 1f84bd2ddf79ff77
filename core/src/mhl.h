// ASC MHL v2.0 hash lists: reading generation files and classic MHL files,
// finding the folders of a tree that keep a history, computing the directory
// hashes and entry order of a generation, writing a new generation and its
// chain ("ascmhl/ascmhl_chain.xml"), and loading a history into one expected
// hash per file. Readers never write and never log. Hash lists are outside
// input: nothing here opens an entry path, chain entries are opened only when
// they are plain file names, and callers open an entry path only when
// `safe_entry_path` accepts it. Generations are written byte for byte in one
// fixed layout; the time and host name can be pinned for tests.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hash.h"
#include "text_file.h"
#include "util.h"

namespace vq {

// ---- Reading hash lists -----------------------------------------------------

// The largest hash list (a generation or classic list) or record that is
// read: half a million files, about what a 2 TB card of 4 MB image-sequence
// frames holds, at 512 bytes an entry (a generation entry takes about 250
// bytes and its path). A larger one is refused unread, by name.
constexpr std::uint64_t max_hash_list_bytes = 256ull << 20;
// A chain names one generation in about 200 bytes.
constexpr std::uint64_t max_chain_bytes = 16ull << 20;
// The most that loading histories reads for one check, over every distinct
// generation its chains name: sixteen generations at the size limit, a few
// minutes of reading. A generation the chain names again is not read again.
constexpr std::uint64_t max_history_bytes = 16 * max_hash_list_bytes;

// "{root}/ascmhl is a link. ...": the refusal of a history folder that is a link.
std::string history_link_refusal(const std::string& root);

// One hash element of an ASC MHL `hash` entry.
struct MhlHash {
    std::string value;   // the element's text, trimmed
    HashAlgo algo{};
    std::string action;  // "original" when the element has none
};

// One `hash` entry of an ASC MHL generation.
struct MhlEntry {
    // None until the entry's `path` start tag; then its `size` attribute, or 0
    // when that is missing or gives no file size.
    std::optional<std::int64_t> size;
    std::string path;  // as written, not trimmed
    std::vector<MhlHash> hashes;  // document order; "c4" and unknown elements left out
    // The size is there but gives no file size: not a whole decimal number
    // from 0 to 2^63 - 1.
    bool size_unreadable = false;
};

// What a hash list promises for one file.
struct ExpectedHash {
    std::optional<std::int64_t> size;
    std::string path;  // relative to the list's root, as the list gives it
    std::string hash;  // as the list gives it
    HashAlgo algo{};
    bool size_unreadable = false;  // the list gives a size that is no file size
};

// The `hash` entries of one generation file, in document order. Fails only
// where the document is not well-formed XML (the reader's own text).
std::expected<std::vector<MhlEntry>, std::string> parse_mhl_file(std::string_view bytes);

// One expectation per `hash` entry of a classic MHL file that names a file and
// carries an xxh64, md5 or sha1 hash (preferred in that order), in document
// order. "xxhash64" values are byte-reversed into the canonical digest text.
std::expected<std::vector<ExpectedHash>, std::string> parse_classic_mhl(std::string_view bytes);

// Appends the relative path of every folder at or below `rel` of `root` whose
// "ascmhl" folder holds an "ascmhl_chain.xml" entry of any kind, or whose
// "ascmhl" is a link, in pre-order ("" is the root). Links are found, never
// followed: loading such a history refuses it by name. Folders named
// "ascmhl" or starting with '.' and links are not entered.
void find_mhl_histories(const std::string& root, const std::string& rel, std::vector<std::string>& out);

// True when a relative path from a hash list may be opened below its root:
// not empty, not absolute, no NUL, no empty, "." or ".." component.
bool safe_entry_path(std::string_view rel);

// True for a name that stands for a file directly inside a folder: not empty,
// not "." or "..", no '/', '\' or NUL.
bool plain_file_name(std::string_view name);

// ---- Directory hashes and entry order -------------------------------------

// One file of a generation.
struct MhlFile {
    std::string path;    // relative to the root, '/'-separated
    std::string hash;    // lowercase hex digest under the generation's algorithm
    std::string action;  // "original", "verified" or "failed"
    std::uint64_t size = 0;
    double mtime = 0;    // seconds since 1970 UTC, with fraction
};

// A file of a generation as the writer reads it: the texts stay the caller's,
// so a large generation is written without a second copy of its file list.
struct MhlFileRef {
    std::string_view path;
    std::string_view hash;
    std::string_view action;
    std::uint64_t size = 0;
    double mtime = 0;
};

// Two lists of entries read as one, the first's then the second's: a list
// that many generations share (a card's files, for every drive), each entry
// made when it is read from what the caller holds, and one of a generation's
// own, without copying either. The texts an entry views stay the caller's.
class MhlFileRefs {
public:
    using Source = std::function<MhlFileRef(std::size_t)>;
    MhlFileRefs() = default;
    MhlFileRefs(const std::vector<MhlFileRef>& all) : second_(all) {}
    MhlFileRefs(std::size_t count, Source first, std::span<const MhlFileRef> second)
        : count_(count), first_(std::move(first)), second_(second) {}
    std::size_t size() const { return count_ + second_.size(); }
    MhlFileRef operator[](std::size_t i) const { return i < count_ ? first_(i) : second_[i - count_]; }

private:
    std::size_t count_ = 0;
    Source first_;
    std::span<const MhlFileRef> second_;
};

struct MhlDirHash {
    std::string content;
    std::string structure;
};

struct MhlDirHashes {
    std::unordered_map<std::string, MhlDirHash> dirs;  // one per listed folder
    std::string root_content;
    std::string root_structure;
};

// Content and structure hashes of every listed folder and of the root, from
// the file hashes alone. `folders` lists every folder once, without the root;
// a file or folder whose parent is not listed does not reach the root.
MhlDirHashes build_mhl_generation(HashAlgo algo, const std::vector<MhlFile>& files,
                                  const std::vector<std::string>& folders);

// The digest of the raw bytes of the hex digests, sorted by text first.
std::string hash_of_hashes(HashAlgo algo, const std::vector<std::string>& hashes);

// Each pair of hex digits (either case) as one byte; a last single digit is
// dropped. Never fails: a pair that is not hex gives some byte.
std::string hex_to_bytes(std::string_view hex);

// True when a holds more '/' than b.
bool deeper_first(std::string_view a, std::string_view b);

// Byte order with '/' read as 0x00; a prefix sorts first. Files are keyed by
// path + '\0', folders by path + '\1', so a folder follows its contents.
bool entry_key_less(std::string_view a, std::string_view b);

// ---- Writing a generation and its chain -------------------------------------

// One generation as the chain lists it.
struct ChainEntry {
    std::string path;  // the manifest's file name in the history folder, unescaped
    std::uint32_t sequence = 0;
    std::string c4;
};

// The time and host name a generation records. `write_mhl_generation` without
// one takes `now_local()` and `hostname()`.
struct MhlWriteStamp {
    LocalTime now;
    std::string host;
};

// Writes "{sequence:04}_{folder}_{UTC stamp}.mhl" into root's "ascmhl" folder
// and rewrites "ascmhl_chain.xml" with it added; returns the manifest's name.
// The manifest is written entry by entry, never held whole.
// Errors: "cannot make folder {}: {}", "cannot write {}: {}", an existing chain
// that cannot be read (nothing is written then), a chain already at the
// largest sequence number, and `history_link_refusal` (nothing is written
// through a history folder that is a link).
std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment);
std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp);
std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFileRef>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp);

// The same into the folder open as root_fd (root names it, in the manifest's
// name and in sentences): the history folder is made and opened below that
// descriptor, never through a link or on another volume, and nothing is
// reached by path, so a folder moved or swapped for a link meanwhile never
// sends the generation anywhere else.
std::expected<std::string, std::string> write_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp);
std::expected<std::string, std::string> write_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const std::vector<MhlFileRef>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp);

// A file written under a temporary name: where it lies and where it goes
// (both relative to the folder the outputs are written into), and its size
// and digest as written, so that a later run knows it for the very file.
struct StagedFile {
    std::string temp;
    std::string name;
    std::uint64_t size = 0;
    std::string digest;  // in the generation's algorithm
};

// A generation written out but not yet in place: its manifest and the new
// chain lie flushed under temporary names in the history folder until
// `publish` renames the manifest, then the chain, over their names. Dropped
// unpublished, it leaves nothing behind; once a publish has failed, what is
// not yet in place stays under its temporary name.
struct StagedGeneration {
    std::string name;  // the manifest's file name
    AtomicFile manifest;
    AtomicFile chain;
    std::vector<StagedFile> files;  // the manifest, then the chain, relative to the root
    std::expected<void, std::string> publish(AtomicFile::Flush flush = AtomicFile::Flush::each);
};
// With `Flush::later` nothing is flushed: the caller flushes the drive.
std::expected<StagedGeneration, std::string> stage_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const MhlFileRefs& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp, AtomicFile::Flush flush = AtomicFile::Flush::each);

// "{sequence:04}_{last component of root}_{UTC %Y-%m-%d_%H%M%SZ}.mhl"; the
// component is empty for "/".
std::string mhl_manifest_name(std::uint32_t sequence, const std::string& root, const LocalTime& now);

// The entries of a chain file in file order; empty when it is missing or
// cannot be read as UTF-8 text.
std::vector<ChainEntry> read_chain_entries(const std::string& chain_path);

// The same entries for a writer about to replace the chain: an empty list only
// when no chain exists; an error when it exists but cannot be read, is not
// UTF-8, or holds text without any recognised entry.
std::expected<std::vector<ChainEntry>, std::string> read_chain_for_update(const std::string& chain_path);

// The C4 ID (SMPTE ST 2114) of the bytes: "c4" and 88 base58 digits.
std::string c4_id(std::string_view bytes);

// The twelve ignore patterns written into every manifest, in order.
std::vector<std::string> mhl_ignore_patterns();

// True for "ascmhl/..." paths (byte comparison), which never enter a generation.
bool in_history_folder(std::string_view rel);

// The folders other than "ascmhl" and those below it, in the given order.
std::vector<std::string> without_history_folders(const std::vector<std::string>& folders);

// Pointers to the files (anything with a `path`) not under "ascmhl/", in order.
template <class File>
std::vector<const File*> without_history_files(const std::vector<File>& files) {
    std::vector<const File*> kept;
    for (const File& file : files)
        if (!in_history_folder(file.path)) kept.push_back(&file);
    return kept;
}

// ---- Loading a history ------------------------------------------------------

struct MhlHistory {
    std::vector<ExpectedHash> entries;  // one per path, oldest generation first
    std::string newest;                 // chain path of the highest sequence number
};

// The history of root's "ascmhl" folder: none when there is no usable chain.
// Nothing in the history folder is opened through a link or on another
// volume, and no file above its size limit is read.
// Errors: "the ASC MHL chain lists {} but it is missing", "the ASC MHL manifest
// {} was changed after it was written (its c4 no longer matches the chain).
// Don't trust this folder's history.", "cannot read {}", "cannot read {}: {}"
// (a link, another volume, too large), `history_link_refusal`.
std::expected<std::optional<MhlHistory>, std::string> load_mhl_history(const std::string& root);

// What loading histories may still read, shared by the histories of one check,
// and who is told of each step done: a large history is slow, not stuck.
struct HistoryBudget {
    std::uint64_t bytes = max_history_bytes;
    std::function<void()> progressed;  // may be empty; called on the loading thread
};
// The same, reading each distinct generation once and taking what it reads
// from `budget`. Generations that together hold more than is left are
// refused before any is read: `history_too_large`.
std::expected<std::optional<MhlHistory>, std::string> load_mhl_history(const std::string& root,
                                                                       HistoryBudget& budget);
// "cannot read the ASC MHL history in {history}: its generations hold {total},
// more than the {limit} a check reads in all"
std::string history_too_large(const std::string& history, std::uint64_t total, std::uint64_t limit);

}  // namespace vq
