/*
 * Reads and writes ASC MHL hash lists. Classic lists and v2 generations are parsed into expected
 * hashes per path, and folder content and structure hashes are computed bottom-up from file
 * digests. A new generation is written as a manifest plus a rewritten chain, both staged as atomic
 * files beneath the root's descriptor and published manifest first. Loading a history reads the
 * chain, checks each named manifest's c4 against it, and keeps the oldest generation's usable hash
 * for each path, with the bytes read bounded by a shared `HistoryBudget`. Progress is reported
 * through that budget's `progressed` callback.
 */
#include "mhl.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <limits>
#include <unordered_set>

// pcre2.h picks its 8-bit API (the names used below) only when this is defined before it is
// included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "fsio.h"
#include "text_file.h"
#include "unique_fd.h"
#include "xml.h"

namespace vq {

// The C4 ID of a SHA-512 digest (64 raw bytes).
std::string c4_of_sha512(std::string number);

namespace {

// Both names are relative: the history folder sits directly in the root, and the chain file
// directly in that folder.
constexpr std::string_view history_dir = "ascmhl";
constexpr std::string_view chain_name = "ascmhl_chain.xml";

// ASCII whitespace only, so no byte of a multi-byte UTF-8 character is ever trimmed.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Trims both ends; text that is all whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// An optional sign, then one or more ASCII digits, within 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    // A lone sign, an empty text or any non-digit (spaces included) gives none; "-0" gives 0.
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Accumulate negatively so that the smallest value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Rejects the step when value * 10 - digit would go below the lowest value; division
        // truncates toward zero, so the bound is exact. With value -922337203685477580, digit 8
        // passes and reaches the lowest value, while digit 9 is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The lowest value has no positive counterpart, so "9223372036854775808" is refused while
        // "-9223372036854775808" is read.
        if (value == lowest) return std::nullopt;
        value = -value;
    }
    return value;
}

// A size as a hash list gives it: none when it is no file size (not a
// whole decimal number, negative, or beyond 64 bits).
std::optional<std::int64_t> file_size_of(std::string_view text) {
    // "-0" is accepted as 0; any negative value is not a size.
    auto value = parse_i64(text);
    if (!value || *value < 0) return std::nullopt;
    return value;
}

// -1 marks a character that is no hex digit; callers decide what that counts as.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at the last slash: "a/b/c" gives {"a/b", "c"}, "c" gives {"", "c"} (the root), and "a/"
// gives {"a", ""}.
std::pair<std::string_view, std::string_view> parent_and_name(std::string_view path) {
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

// One piece of a folder's structure hash: the entry's name bytes followed by the decoded bytes of
// its digest, hashed with the list's algorithm. Its hex is as wide as any digest of that
// algorithm, which `dir_hashes` relies on.
std::string structure_element(HashAlgo algo, std::string_view name, std::string_view hex) {
    Hasher hasher(algo);
    hasher.update(name);
    hasher.update(hex_to_bytes(hex));
    return std::move(hasher).finish_hex();
}

}  // namespace

// ---- Reading hash lists -----------------------------------------------------

namespace {

// The `hash` entries of a generation, handed on one at a time as they are
// read, so that a large generation is never held whole as entries.
std::expected<void, std::string> each_mhl_entry(std::string_view bytes, const std::function<void(MhlEntry&)>& on_entry) {
    // `open` is set between a hash start and its end, so nodes outside any hash element are
    // ignored. `action` is taken at the start of an algorithm element ("original" when absent) and
    // attached when that element ends. `on_entry` gets the entry by mutable reference and may move
    // from it; `current` is reset right after.
    MhlEntry current;
    bool open = false;
    std::string action;
    return xml_each(bytes, [&](XmlNode& node) {
        if (node.start && node.name == "hash") {
            current = MhlEntry{};
            open = true;
            return;
        }
        if (!open) return;
        if (node.start) {
            if (node.name == "path") {
                auto size = node.attrs.find("size");
                // A missing size attribute counts as size 0 and readable; a present one that is no
                // size gives 0 with `size_unreadable` set.
                const auto given = size == node.attrs.end() ? std::optional<std::int64_t>(0) : file_size_of(size->second);
                current.size = given.value_or(0);
                current.size_unreadable = !given;
            } else if (parse_hash_algo(node.name)) {
                auto found = node.attrs.find("action");
                action = found == node.attrs.end() ? "original" : found->second;
            }
        } else if (node.name == "path") {
            current.path = std::move(node.text);
        } else if (auto algo = parse_hash_algo(node.name)) {
            current.hashes.push_back(MhlHash{std::string(trim(node.text)), *algo, action});
        } else if (node.name == "hash") {
            on_entry(current);
            current = MhlEntry{};
            open = false;
        }
    });
}

}  // namespace

// Collects every entry in document order by moving each out of the reader's buffer.
std::expected<std::vector<MhlEntry>, std::string> parse_mhl_file(std::string_view bytes) {
    std::vector<MhlEntry> entries;
    auto read = each_mhl_entry(bytes, [&entries](MhlEntry& entry) { entries.push_back(std::move(entry)); });
    if (!read) return std::unexpected(read.error());
    return entries;
}

// Classic lists are read on element ends: each child of a hash element fills the state that the
// hash start cleared, and the hash end emits at most one expected hash. A hash with no file text,
// or with no recognised digest, yields nothing. `size` stays empty when no size element is given.
std::expected<std::vector<ExpectedHash>, std::string> parse_classic_mhl(std::string_view bytes) {
    std::vector<ExpectedHash> result;
    std::string path;
    std::optional<std::int64_t> size;
    bool size_unreadable = false;
    std::vector<std::pair<HashAlgo, std::string>> candidates;
    auto read = xml_each(bytes, [&](XmlNode& node) {
        if (node.start) {
            if (node.name == "hash") {
                path.clear();
                size.reset();
                size_unreadable = false;
                candidates.clear();
            }
            return;
        }
        std::string_view text = trim(node.text);
        const std::string& name = node.name;
        if (name == "file") {
            path = text;
        } else if (name == "size") {
            size = file_size_of(text);
            size_unreadable = !size;
        } else if (name == "md5") {
            candidates.emplace_back(HashAlgo::md5, text);
        } else if (name == "sha1") {
            candidates.emplace_back(HashAlgo::sha1, text);
        } else if (name == "xxhash64be") {
            // The big-endian form is already in digest order and is taken as written.
            candidates.emplace_back(HashAlgo::xxh64, text);
        } else if (name == "xxhash64") {
            // Little-endian byte order in these files: reverse the pairs.
            std::string raw = hex_to_bytes(text);
            // For example "0123456789abcdef" becomes "efcdab8967452301"; an odd trailing digit is
            // dropped by `hex_to_bytes` before the reversal.
            std::reverse(raw.begin(), raw.end());
            candidates.emplace_back(HashAlgo::xxh64, hex_lower(raw));
        } else if (name == "hash") {
            if (path.empty()) return;
            // Preference order xxh64, then md5, then sha1; within one algorithm, the first such
            // element in the hash wins.
            for (HashAlgo wanted : {HashAlgo::xxh64, HashAlgo::md5, HashAlgo::sha1}) {
                auto found = std::find_if(candidates.begin(), candidates.end(),
                                          [&](const auto& c) { return c.first == wanted; });
                if (found != candidates.end()) {
                    result.push_back(ExpectedHash{size, path, found->second, wanted, size_unreadable});
                    break;
                }
            }
        }
    });
    if (!read) return std::unexpected(read.error());
    return result;
}

// Walks the folder tree below root/rel depth-first, parent before children, appending the relative
// path ("" for rel empty at root) of each folder whose history is present: an ascmhl folder
// holding a chain file, or an ascmhl that is a link. Folders that cannot be listed are passed
// over, and hidden names and ascmhl folders themselves are never descended into.
void find_mhl_histories(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
    // Pre-order with an explicit stack: children are pushed in reverse so
    // they come off in byte order.
    std::vector<std::string> stack{rel};
    while (!stack.empty()) {
        std::string current = std::move(stack.back());
        stack.pop_back();
        std::string folder = current.empty() ? root : join_rel(root, current);
        // Nothing is followed: an "ascmhl" that is a link is found, so that
        // loading it refuses it by name instead of passing over it.
        const std::string history = join_rel(folder, history_dir);
        const auto kind = file_info(history);
        if (kind && (kind->kind == FileKind::link ||
                     (kind->kind == FileKind::folder && file_info(join_rel(history, chain_name)))))
            out.push_back(current);
        auto names = list_dir(folder);
        if (!names) continue;
        std::vector<std::string> children;
        for (const std::string& name : *names) {
            if (name == history_dir || name.starts_with('.')) continue;
            std::string child = current.empty() ? name : current + "/" + name;
            auto info = file_info(join_rel(root, child));
            if (info && info->kind == FileKind::folder) children.push_back(std::move(child));
        }
        for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(std::move(*it));
    }
}

// Accepts only a relative path whose components are all non-empty and none "." or "..", with no
// NUL byte: "a//b", "a/b/", "a/./b" and "/a" are all refused.
bool safe_entry_path(std::string_view rel) {
    if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        auto slash = rel.find('/', start);
        std::string_view part = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The set is built with an explicit length of 3 so the NUL byte is in it; a plain literal would
// end at the NUL.
bool plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Directory hashes and entry order -------------------------------------

std::string hex_to_bytes(std::string_view hex) {
    // Pairs of hex digits become bytes, high digit first; an odd final digit is dropped, so "abc"
    // gives the single byte 0xab.
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        // A non-hex character counts as 0: such a text matches no digest anyway.
        int high = std::max(hex_digit(hex[i]), 0);
        int low = std::max(hex_digit(hex[i + 1]), 0);
        out += static_cast<char>(high << 4 | low);
    }
    return out;
}

// Sorting the hex texts first makes the result independent of the order the digests are given in;
// each digest is hashed as its raw bytes.
std::string hash_of_hashes(HashAlgo algo, const std::vector<std::string>& hashes) {
    std::vector<std::string> sorted = hashes;
    std::stable_sort(sorted.begin(), sorted.end());
    Hasher hasher(algo);
    for (const std::string& hex : sorted) hasher.update(hex_to_bytes(hex));
    return std::move(hasher).finish_hex();
}

// Orders by slash count, deepest first; equal depths compare equal, so a stable sort keeps their
// given order.
bool deeper_first(std::string_view a, std::string_view b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
}

// '/' is ranked below every other byte, so a folder's own paths sort directly after its name:
// "a/x" comes before "a.x" and "a b" because 0 is below '.' and ' '. When one key is a prefix of
// the other, the shorter comes first.
bool entry_key_less(std::string_view a, std::string_view b) {
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        int x = key(a[i]), y = key(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

namespace {

// The hashes a folder's own hashes are made of: its files by their place in
// the list (their names and digests are read again when the folder is
// hashed), and its subfolders' computed digests (all of one width under one
// algorithm) packed end to end, so a folder of many files costs a few bytes
// each while every folder waits for its subfolders.
struct FolderParts {
    // Indices into the caller's file list, for files whose parent is this folder.
    std::vector<std::uint32_t> files;
    // Content digests of this folder's subfolders, each `width` hex digits, end to end.
    std::string dir_content;
    // Structure elements (`structure_element` of name and structure digest) of this folder's
    // subfolders, end to end.
    std::string dir_structure;
};

// `hash_of_hashes` of the borrowed texts and of each `width` digits packed.
std::string hash_of_parts(HashAlgo algo, std::vector<std::string_view> texts, std::string_view packed,
                          std::size_t width) {
    // Splits the packed text into `width`-digit pieces; a trailing partial piece is ignored, and
    // width 0 adds nothing. Sorting borrowed and packed texts together makes the result
    // independent of whether a digest came from a file or a subfolder.
    for (std::size_t at = 0; width > 0 && at + width <= packed.size(); at += width)
        texts.push_back(packed.substr(at, width));
    std::sort(texts.begin(), texts.end());
    Hasher hasher(algo);
    for (std::string_view hex : texts) hasher.update(hex_to_bytes(hex));
    return std::move(hasher).finish_hex();
}

MhlDirHashes dir_hashes(HashAlgo algo, const MhlFileRefs& files, const std::vector<std::string>& folders) {
    // The hex width of one digest under this algorithm, found by hashing empty input: for example
    // 16 for xxh64 and 40 for sha1.
    const std::size_t width = structure_element(algo, "", "").size();
    // Files are grouped by parent folder, "" being the root; only the root and the folders listed
    // in `folders` are ever hashed from these groups.
    std::unordered_map<std::string, FolderParts> parts;
    for (std::size_t i = 0; i < files.size(); ++i)
        parts[std::string(parent_and_name(files[i].path).first)].files.push_back(static_cast<std::uint32_t>(i));
    // The entries' texts stay the caller's: the views outlive each entry.
    auto hash_folder = [&](const FolderParts& own) {
        std::vector<std::string_view> content;
        content.reserve(own.files.size());
        std::string structure = own.dir_structure;
        for (const std::uint32_t i : own.files) {
            const MhlFileRef file = files[i];
            content.push_back(file.hash);
            structure += structure_element(algo, parent_and_name(file.path).second, file.hash);
        }
        return MhlDirHash{hash_of_parts(algo, std::move(content), own.dir_content, width),
                          hash_of_parts(algo, {}, structure, width)};
    };
    // Folders are ordered by pointer, without copying names, deepest first, so every subfolder is
    // hashed and packed into its parent before the parent is hashed.
    std::vector<const std::string*> order;
    order.reserve(folders.size());
    for (const std::string& folder : folders) order.push_back(&folder);
    std::stable_sort(order.begin(), order.end(),
                     [](const std::string* a, const std::string* b) { return deeper_first(*a, *b); });
    MhlDirHashes result;
    for (const std::string* folder : order) {
        // A listed folder with neither files nor subfolders gets a fresh empty part here and is
        // hashed over nothing.
        MhlDirHash hashes = hash_folder(parts[*folder]);
        auto [parent, name] = parent_and_name(*folder);
        // The folder's results go into its parent's parts; a top-level folder's parent is "", the
        // root, which is hashed last.
        FolderParts& into = parts[std::string(parent)];
        into.dir_content += hashes.content;
        into.dir_structure += structure_element(algo, name, hashes.structure);
        result.dirs[*folder] = std::move(hashes);
    }
    MhlDirHash root = hash_folder(parts[""]);
    result.root_content = std::move(root.content);
    result.root_structure = std::move(root.structure);
    return result;
}

// One reference per file in the same order, so an index into either list names the same file.
std::vector<MhlFileRef> refs_of(const std::vector<MhlFile>& files) {
    std::vector<MhlFileRef> refs;
    refs.reserve(files.size());
    for (const MhlFile& f : files) refs.push_back(MhlFileRef{f.path, f.hash, f.action, f.size, f.mtime});
    return refs;
}

}  // namespace

// Computes the folder and root hashes only; nothing is written.
MhlDirHashes build_mhl_generation(HashAlgo algo, const std::vector<MhlFile>& files,
                                  const std::vector<std::string>& folders) {
    return dir_hashes(algo, refs_of(files), folders);
}

// ---- Writing a generation and its chain -------------------------------------

namespace {

// Every non-overlapping match of the chain entry pattern, leftmost first.
// `text` is valid UTF-8.
std::vector<ChainEntry> chain_entries_in(std::string_view text) {
    // Captures the sequence digits, the path text and the c4 text of each hashlist element in this
    // exact element order, allowing whitespace between the tags.
    static constexpr char pattern[] =
        R"re(<hashlist sequencenr="(\d+)">\s*<path>([^<]*)</path>\s*<c4>([^<]*)</c4>)re";
    std::vector<ChainEntry> entries;
    int code = 0;
    PCRE2_SIZE offset = 0;
    // Compiled with UTF and UCP, so \d and \s also match non-ASCII digits and spaces, which the
    // sequence reading below must handle.
    pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                   PCRE2_UTF | PCRE2_UCP, &code, &offset, nullptr);
    // If the pattern cannot be compiled or its match data cannot be made, no entries are returned,
    // which callers take as a chain listing no generation.
    if (!re) return entries;
    pcre2_match_data* match = pcre2_match_data_create_from_pattern(re, nullptr);
    if (!match) {
        pcre2_code_free(re);
        return entries;
    }
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    PCRE2_SIZE start = 0;
    while (start <= text.size()) {
        // The text was checked once by the caller; letting the matcher check
        // it again would scan the rest of the text at every match.
        int rc = pcre2_match(re, subject, text.size(), start, PCRE2_NO_UTF_CHECK, match, nullptr);
        // A negative code (no further match) or fewer than the three groups set ends the scan.
        if (rc < 4) break;
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(match);
        auto group = [&](int i) { return text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]); };
        ChainEntry entry;
        std::string_view digits = group(1);
        std::uint64_t sequence = 0;
        // Reads ASCII decimal digits only. The bound is checked before each step, so the running
        // value never overflows 64 bits. A non-ASCII digit, or a value beyond 32 bits, leaves
        // sequence 0: "4294967296" ends at 4294967296, above the bound, and becomes 0.
        for (char c : digits) {
            // Digits of other scripts match \d but are no number we can read.
            if (c < '0' || c > '9' || sequence > UINT32_MAX) {
                sequence = UINT64_MAX;
                break;
            }
            sequence = sequence * 10 + static_cast<unsigned>(c - '0');
        }
        entry.sequence = sequence > UINT32_MAX ? 0 : static_cast<std::uint32_t>(sequence);
        entry.path = xml_unescape(group(2));
        entry.c4 = std::string(group(3));
        entries.push_back(std::move(entry));
        // The next search starts where this match ended, stepping one further after an empty match
        // so the loop always moves forward.
        start = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    pcre2_match_data_free(match);
    pcre2_code_free(re);
    return entries;
}

// UTC time as year-month-day, an underscore, hours, minutes and seconds, then "Z"; an empty text
// when the time cannot be converted.
std::string utc_stamp(std::int64_t epoch_secs) {
    std::time_t t = static_cast<std::time_t>(epoch_secs);
    std::tm tm{};
    char buf[64] = "";
    if (gmtime_r(&t, &tm)) std::strftime(buf, sizeof buf, "%Y-%m-%d_%H%M%SZ", &tm);
    return buf;
}

}  // namespace

// The name is the zero-padded sequence, the root's last path component made valid UTF-8, and the
// UTC stamp, joined by underscores with ".mhl" appended. Sequence 7 gives "0007", while 12345
// keeps all five digits. A root ending in '/' contributes an empty folder part.
std::string mhl_manifest_name(std::uint32_t sequence, const std::string& root, const LocalTime& now) {
    auto slash = root.rfind('/');
    std::string folder = lossy_utf8(slash == std::string::npos ? root : root.substr(slash + 1));
    std::string stamp = utc_stamp(now.epoch_secs);
    char number[16];
    std::snprintf(number, sizeof number, "%04u", static_cast<unsigned>(sequence));
    std::string name = number;
    name += '_';
    name += folder;
    name += '_';
    name += stamp;
    name += ".mhl";
    return name;
}

namespace {

// "        <{algo} hashdate="{date}">{hex}</{algo}>", inside content or structure.
void hash_line(std::string& out, std::string_view algo, std::string_view date, std::string_view hex) {
    out += "        <";
    out += algo;
    out += " hashdate=\"";
    out += date;
    out += "\">";
    out += html_escape(hex);
    out += "</";
    out += algo;
    out += ">\n";
}

// The content and structure elements of a folder or of the root, at indent 6.
void content_and_structure(std::string& out, std::string_view algo, std::string_view date,
                           std::string_view content, std::string_view structure) {
    out += "      <content>\n";
    hash_line(out, algo, date, content);
    out += "      </content>\n";
    out += "      <structure>\n";
    hash_line(out, algo, date, structure);
    out += "      </structure>\n";
}

// Emits one file's hash element without a trailing newline: `write_manifest` puts the newlines
// between entries. The size is written as given, and the modification time is formatted with the
// zone rules passed in.
void file_block(std::string& b, const MhlFileRef& file, std::string_view algo, std::string_view date,
                ZoneRules rules) {
    b += "    <hash>\n";
    b += "      <path size=\"";
    b += std::to_string(file.size);
    b += "\" lastmodificationdate=\"";
    b += epoch_to_rfc3339(file.mtime, rules);
    b += "\">";
    b += html_escape(file.path);
    b += "</path>\n";
    b += "      <";
    b += algo;
    b += " action=\"";
    b += html_escape(file.action);
    b += "\" hashdate=\"";
    b += date;
    b += "\">";
    b += html_escape(file.hash);
    b += "</";
    b += algo;
    b += ">\n";
    b += "    </hash>";
}

// Emits one folder's directoryhash element, with its content and structure hashes, in the same
// layout as a file's block.
void dir_block(std::string& b, std::string_view path, double lastmod, const MhlDirHash& hashes,
               std::string_view algo, std::string_view date, ZoneRules rules) {
    b += "    <directoryhash>\n";
    b += "      <path lastmodificationdate=\"";
    b += epoch_to_rfc3339(lastmod, rules);
    b += "\">";
    b += html_escape(path);
    b += "</path>\n";
    content_and_structure(b, algo, date, hashes.content, hashes.structure);
    b += "    </directoryhash>";
}

// entry_key_less(a + tag_a, b + tag_b), without making the keys.
bool entry_less(std::string_view a, char tag_a, std::string_view b, char tag_b) {
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c); };
    const std::size_t n = std::min(a.size(), b.size()) + 1;
    for (std::size_t i = 0; i < n; ++i) {
        const int x = key(i < a.size() ? a[i] : tag_a);
        const int y = key(i < b.size() ? b[i] : tag_b);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

// Passes the text on and keeps its SHA-512, of which the chain's c4 is made.
class C4Out : public TextOut {
public:
    // Every byte written is also hashed with SHA-512, so `finish` gives the c4 of exactly the text
    // passed on; `finish` consumes the hasher.
    explicit C4Out(TextOut& next) : next_(next) {}
    void write(std::string_view bytes) override {
        sha_.update(bytes);
        next_.write(bytes);
    }
    std::string finish() && { return c4_of_sha512(std::move(sha_).finish_bytes()); }

private:
    TextOut& next_;
    ShaHasher sha_{ShaHasher::Bits::sha512};
};

// The bytes passed on, counted and hashed as written.
class DigestOut : public TextOut {
public:
    // Counts and hashes (with the generation's algorithm) the same bytes it passes on, so `size`
    // and the digest describe the staged manifest file.
    DigestOut(TextOut& next, HashAlgo algo) : next_(next), hasher_(algo) {}
    void write(std::string_view bytes) override {
        hasher_.update(bytes);
        size += bytes.size();
        next_.write(bytes);
    }
    std::string finish() && { return std::move(hasher_).finish_hex(); }
    std::uint64_t size = 0;

private:
    TextOut& next_;
    Hasher hasher_;
};

// The manifest, entry by entry in key order (files before the folder that
// holds them): no more than one entry's text is held at a time beyond the
// buffer. `folder_times` holds each folder's modification time, same order.
void write_manifest(TextOut& out, HashAlgo algo, const MhlFileRefs& files,
                    const std::vector<std::string>& folders, const std::vector<double>& folder_times,
                    const MhlDirHashes& dirs, std::string_view date, const std::string& host,
                    const std::string& process, const std::string& author, const std::string& comment) {
    // The header, with the root hash, is written into the buffer first; it is flushed along with
    // the first entries.
    std::string_view a = name(algo);
    std::string t;
    t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    t += "<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\">\n";
    t += "  <creatorinfo>\n";
    t += "    <creationdate>";
    t += date;
    t += "</creationdate>\n";
    t += "    <hostname>" + html_escape(host) + "</hostname>\n";
    t += "    <tool version=\"2.1.1\">vexa-qor</tool>\n";
    // Author and comment elements are omitted when empty.
    if (!author.empty()) t += "    <author role=\"Qor\">" + html_escape(author) + "</author>\n";
    if (!comment.empty()) t += "    <comment>" + html_escape(comment) + "</comment>\n";
    t += "  </creatorinfo>\n";
    t += "  <processinfo>\n";
    t += "    <process>" + html_escape(process) + "</process>\n";
    t += "    <roothash>\n";
    content_and_structure(t, a, date, dirs.root_content, dirs.root_structure);
    t += "    </roothash>\n";
    t += "    <ignore>\n";
    for (const std::string& pattern : mhl_ignore_patterns()) t += "      <pattern>" + html_escape(pattern) + "</pattern>\n";
    t += "    </ignore>\n";
    t += "  </processinfo>\n";
    t += "  <hashes>\n";

    // Files first, then the folders that have hashes, each in the order
    // given; a stable sort by key keeps that order among equal keys.
    std::vector<std::uint32_t> order;
    order.reserve(files.size() + folders.size());
    for (std::size_t i = 0; i < files.size(); ++i) order.push_back(static_cast<std::uint32_t>(i));
    for (std::size_t k = 0; k < folders.size(); ++k)
        if (dirs.dirs.contains(folders[k])) order.push_back(static_cast<std::uint32_t>(files.size() + k));
    auto path_of = [&](std::uint32_t i) -> std::string_view {
        return i < files.size() ? files[i].path : std::string_view(folders[i - files.size()]);
    };
    auto tag_of = [&](std::uint32_t i) { return i < files.size() ? '\0' : '\1'; };
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return entry_less(path_of(x), tag_of(x), path_of(y), tag_of(y));
    });

    // Once the buffer passes 64 KiB it is handed on and cleared, so memory stays bounded for a
    // manifest of any length.
    constexpr std::size_t spill_at = 64 * 1024;
    bool first = true;
    for (std::uint32_t i : order) {
        // Entries are separated by newlines; the last entry's newline comes with the closing tags.
        if (!first) t += '\n';
        // The zone rules are read for the first entry and kept for the others.
        const ZoneRules rules = first ? ZoneRules::reread : ZoneRules::as_last_read;
        first = false;
        if (i < files.size()) {
            file_block(t, files[i], a, date, rules);
        } else {
            const std::size_t k = i - files.size();
            dir_block(t, folders[k], folder_times[k], dirs.dirs.at(folders[k]), a, date, rules);
        }
        if (t.size() >= spill_at) {
            out.write(t);
            t.clear();
        }
    }
    t += "\n  </hashes>\n";
    t += "</hashlist>\n";
    out.write(t);
}

// Builds the whole chain text in one string, one hashlist element per entry in the given order;
// paths are escaped.
std::string chain_text(const std::vector<ChainEntry>& entries) {
    std::string t;
    t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    t += "<ascmhldirectory xmlns=\"urn:ASC:MHL:DIRECTORY:v2.0\">\n";
    for (const ChainEntry& e : entries) {
        t += "  <hashlist sequencenr=\"" + std::to_string(e.sequence) + "\">\n";
        t += "    <path>" + html_escape(e.path) + "</path>\n";
        // Written back exactly as read, so an old chain's c4 text round-trips.
        t += "    <c4>" + e.c4 + "</c4>\n";
        t += "  </hashlist>\n";
    }
    t += "</ascmhldirectory>\n";
    return t;
}

// Stable, so entries with equal sequence numbers (including the 0 of unreadable ones) keep their
// file order.
void sort_by_sequence(std::vector<ChainEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(),
                     [](const ChainEntry& a, const ChainEntry& b) { return a.sequence < b.sequence; });
}

}  // namespace

namespace {

// The chain `name` in the folder open as dir_fd (shown as chain_path), for a
// writer about to replace it: empty only when there is none.
std::expected<std::vector<ChainEntry>, std::string> chain_for_update_in(int dir_fd, std::string_view name,
                                                                        const std::string& chain_path) {
    auto fail = [&](const std::string& why) {
        return std::unexpected("cannot read the ASC MHL chain " + display_path(chain_path) + ": " + why);
    };
    // The read is bounded by `max_chain_bytes`; only a missing file counts as an empty chain, and
    // every other failure is reported.
    auto bytes = read_file_beneath(dir_fd, name, max_chain_bytes);
    if (!bytes && bytes.error().err == ENOENT) return std::vector<ChainEntry>{};
    if (!bytes) return fail(bytes.error().text);
    // The matcher runs without its own UTF check, so the text must be proved valid UTF-8 here
    // first.
    if (!valid_utf8(*bytes)) return fail("it is not UTF-8 text");
    auto entries = chain_entries_in(*bytes);
    // Whitespace-only text counts as an empty chain; other text without a recognisable entry is
    // refused, so it is never overwritten.
    if (entries.empty() && !trim(*bytes).empty()) return fail("it lists no generation in the expected form");
    return entries;
}

}  // namespace

std::expected<std::vector<ChainEntry>, std::string> read_chain_for_update(const std::string& chain_path) {
    // A missing chain or missing parent folder gives an empty chain without opening anything; a
    // path containing NUL skips this shortcut and fails at the open below.
    struct stat st;
    if (chain_path.find('\0') == std::string::npos && ::lstat(chain_path.c_str(), &st) != 0 &&
        (errno == ENOENT || errno == ENOTDIR))
        return std::vector<ChainEntry>{};
    // Read from its own folder without following a link.
    auto [folder, name] = parent_and_name(chain_path);
    // A chain path without a folder part is read from the current directory.
    UniqueFd dir(open_chosen_folder(folder.empty() ? std::string(".") : std::string(folder)));
    if (!dir) return std::unexpected("cannot read the ASC MHL chain " + display_path(chain_path) + ": " + io_error_text(errno));
    return chain_for_update_in(dir.get(), name, chain_path);
}

// Any failure to read is taken as an empty chain.
std::vector<ChainEntry> read_chain_entries(const std::string& chain_path) {
    return read_chain_for_update(chain_path).value_or(std::vector<ChainEntry>{});
}

// `number` is taken by value and divided in place, one base-58 digit per pass. The digits are
// reversed and then padded on the left with '1', the zero digit, to 88 characters after "c4". An
// all-zero number gives no digits, so 88 '1's. A number whose last byte is 1 and whose other bytes
// are 0 gives remainder 1 and a zero quotient, so the single digit '2'.
std::string c4_of_sha512(std::string number) {
    static constexpr char alphabet[] = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
    // Long division of the big-endian number by 58, least significant digit first.
    std::string digits;
    for (;;) {
        bool zero = true;
        unsigned remainder = 0;
        for (char& byte : number) {
            unsigned value = remainder << 8 | static_cast<unsigned char>(byte);
            byte = static_cast<char>(value / 58);
            remainder = value % 58;
            if (byte != 0) zero = false;
        }
        // A zero number gives no digits: stop once the quotient and this
        // remainder are both zero.
        if (zero && remainder == 0) break;
        digits += alphabet[remainder];
        // Once the quotient is zero, this digit was the most significant one.
        if (zero) break;
    }
    std::reverse(digits.begin(), digits.end());
    std::string id = "c4";
    if (digits.size() < 88) id.append(88 - digits.size(), '1');
    id += digits;
    return id;
}

// The c4 of arbitrary bytes: their SHA-512 encoded as above.
std::string c4_id(std::string_view bytes) {
    ShaHasher sha(ShaHasher::Bits::sha512);
    sha.update(bytes);
    return c4_of_sha512(std::move(sha).finish_bytes());
}

// The patterns written into every manifest's ignore element.
std::vector<std::string> mhl_ignore_patterns() {
    return {".DS_Store",
            "ascmhl",
            "ascmhl/",
            "._*",
            ".Spotlight-V100",
            ".fseventsd",
            ".Trashes",
            ".TemporaryItems",
            ".DocumentRevisions-V100",
            "System Volume Information",
            "*.varezed-partial",
            "*.varezed-tmp"};
}

// True only for paths below the history folder, not for "ascmhl" itself; `without_history_folders`
// drops both.
bool in_history_folder(std::string_view rel) { return rel.starts_with("ascmhl/"); }

std::vector<std::string> without_history_folders(const std::vector<std::string>& folders) {
    std::vector<std::string> kept;
    for (const std::string& folder : folders)
        if (folder != history_dir && !in_history_folder(folder)) kept.push_back(folder);
    return kept;
}

// Uses the current local time and this host's name as the stamp.
std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment) {
    return write_mhl_generation(root, algo, files, folders, process, author, comment,
                                MhlWriteStamp{now_local(), hostname()});
}

std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp) {
    return write_mhl_generation(root, algo, refs_of(files), folders, process, author, comment, stamp);
}

// Makes the root if needed, opens it and writes through its descriptor, so later path changes
// cannot redirect the write.
std::expected<std::string, std::string> write_mhl_generation(
    const std::string& root, HashAlgo algo, const std::vector<MhlFileRef>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp) {
    if (auto made = make_dir_all(root); !made) return std::unexpected(made.error());
    UniqueFd folder(open_chosen_folder(root));
    if (!folder)
        return std::unexpected("cannot make folder " + display_path(join_rel(root, history_dir)) + ": " +
                               io_error_text(errno));
    return write_mhl_generation_in(folder.get(), root, algo, files, folders, process, author, comment, stamp);
}

std::expected<std::string, std::string> write_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const std::vector<MhlFile>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp) {
    return write_mhl_generation_in(root_fd, root, algo, refs_of(files), folders, process, author, comment, stamp);
}

std::expected<StagedGeneration, std::string> stage_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const MhlFileRefs& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp, AtomicFile::Flush flush) {
    hold_here_for_test("VEXA_QOR_TEST_HOLD_WRITE", root);
    // Everything below is reached from the folder's descriptor: whatever its
    // path leads to by now, the history is written into the folder opened.
    const std::string history = join_rel(root, history_dir);
    // Makes or opens the history folder below the root's descriptor; ELOOP means it is a link,
    // which is refused by name.
    auto history_fd = make_dir_beneath(root_fd, std::string(history_dir));
    if (!history_fd) {
        if (history_fd.error() == ELOOP) return std::unexpected(history_link_refusal(root));
        return std::unexpected("cannot make folder " + display_path(history) + ": " + below_reason(history_fd.error()));
    }
    const std::string chain_path = join_rel(history, chain_name);
    // An existing chain we cannot read is never replaced: that would drop
    // every earlier generation from the history.
    auto chain = chain_for_update_in(history_fd->get(), chain_name, chain_path);
    if (!chain) return std::unexpected(chain.error());
    // The next sequence is one past the highest in the chain, not the count: a chain with 1, 2 and
    // 5 gets 6, and an empty chain starts at 1. The highest possible number is refused, since one
    // more would wrap to 0.
    std::uint32_t highest = 0;
    for (const ChainEntry& e : *chain) highest = std::max(highest, e.sequence);
    if (!chain->empty() && highest == UINT32_MAX)
        return std::unexpected("the ASC MHL chain " + display_path(chain_path) +
                               " already holds the last possible sequence number " + std::to_string(highest));
    std::uint32_t sequence = chain->empty() ? 1 : highest + 1;

    std::string date = format_rfc3339(stamp.now);
    std::string name = mhl_manifest_name(sequence, root, stamp.now);
    MhlDirHashes dirs = dir_hashes(algo, files, folders);

    // Folder times are read before the manifest is started, as writing it
    // touches the history folder.
    double now_secs = static_cast<double>(stamp.now.epoch_secs) + stamp.now.nanos / 1e9;
    std::vector<double> folder_times(folders.size(), now_secs);
    for (std::size_t k = 0; k < folders.size(); ++k) {
        if (!dirs.dirs.contains(folders[k])) continue;
        // O_PATH is enough for `fstat` and needs no read permission on the folder.
        UniqueFd folder(open_beneath(root_fd, folders[k], O_PATH | O_DIRECTORY));
        struct stat st;
        if (folder && ::fstat(folder.get(), &st) == 0)
            folder_times[k] =
                st.st_mtim.tv_sec < 0 ? 0 : static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    }

    auto file = AtomicFile::create_in(history_fd->get(), join_rel(history, name));
    if (!file) return std::unexpected(file.error());
    // The writer chain is C4Out, then DigestOut, then the file, so the c4, the digest and the size
    // all cover the same bytes.
    DigestOut digested(*file, algo);
    C4Out text(digested);
    write_manifest(text, algo, files, folders, folder_times, dirs, date, stamp.host, process, author, comment);
    // Staging leaves the manifest under its temporary name; nothing is in place yet.
    if (auto written = file->stage(flush); !written) return std::unexpected(written.error());

    // The new entry has the highest sequence, so after the stable sort it comes last.
    chain->push_back(ChainEntry{name, sequence, std::move(text).finish()});
    sort_by_sequence(*chain);
    auto chain_file = AtomicFile::create_in(history_fd->get(), chain_path);
    if (!chain_file) return std::unexpected(chain_file.error());
    const std::string chain_bytes = chain_text(*chain);
    chain_file->write(chain_bytes);
    if (auto written = chain_file->stage(flush); !written) return std::unexpected(written.error());
    Hasher chain_digest(algo);
    chain_digest.update(std::string_view(chain_bytes));
    const std::string in_history = std::string(history_dir) + "/";
    // Both staged files are recorded relative to the root, with temporary name, final name, size
    // and digest.
    std::vector<StagedFile> staged{
        {in_history + file->temp_name(), in_history + name, digested.size, std::move(digested).finish()},
        {in_history + chain_file->temp_name(), in_history + std::string(chain_name), chain_bytes.size(),
         std::move(chain_digest).finish_hex()}};
    return StagedGeneration{name, std::move(*file), std::move(*chain_file), std::move(staged)};
}

std::expected<void, std::string> StagedGeneration::publish(AtomicFile::Flush flush) {
    // The chain names the manifest: the manifest goes in place first. What
    // a failure leaves staged stays, for a later run to put in place.
    if (auto put = manifest.publish(flush); !put) {
        // The staged chain is kept, so a failed manifest leaves both files staged and nothing
        // half-published.
        chain.keep_staged();
        return put;
    }
    return chain.publish(flush);
}

std::expected<std::string, std::string> write_mhl_generation_in(
    int root_fd, const std::string& root, HashAlgo algo, const std::vector<MhlFileRef>& files,
    const std::vector<std::string>& folders, const std::string& process, const std::string& author,
    const std::string& comment, const MhlWriteStamp& stamp) {
    // Stages both files, then publishes them; the returned name is the manifest's.
    auto staged = stage_mhl_generation_in(root_fd, root, algo, files, folders, process, author, comment, stamp);
    if (!staged) return std::unexpected(staged.error());
    if (auto put = staged->publish(); !put) return std::unexpected(put.error());
    return staged->name;
}


// ---- Loading a history ------------------------------------------------------

std::string history_link_refusal(const std::string& root) {
    return display_path(join_rel(root, history_dir)) +
           " is a link. A hash list history is read and written only inside its own folder, never through a link.";
}

// Loads with a fresh default budget, so the read is bounded only by this call.
std::expected<std::optional<MhlHistory>, std::string> load_mhl_history(const std::string& root) {
    HistoryBudget budget;
    return load_mhl_history(root, budget);
}

namespace {

// Two figures that differ whenever the sizes do, even where they round alike.
std::string more_than(std::uint64_t size, std::uint64_t limit) {
    // Sizes beyond the signed range are clamped before formatting. When the two rounded figures
    // read the same, exact byte counts are given instead, so the message never claims a size
    // exceeds an equal-looking limit.
    auto shown = [](std::uint64_t n) { return format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX))); };
    if (shown(size) == shown(limit)) return std::to_string(size) + " bytes, more than the " + std::to_string(limit) + " bytes";
    return shown(size) + ", more than the " + shown(limit);
}

}  // namespace

std::string history_too_large(const std::string& history, std::uint64_t total, std::uint64_t limit) {
    return "cannot read the ASC MHL history in " + display_path(history) + ": its generations hold " +
           more_than(total, limit) + " a check reads in all";
}

std::expected<std::optional<MhlHistory>, std::string> load_mhl_history(const std::string& root,
                                                                       HistoryBudget& budget) {
    const std::string history = join_rel(root, history_dir);
    // A root that cannot be opened, or one without a history folder, has no history: an empty
    // result, not an error.
    UniqueFd folder(open_chosen_folder(root));
    if (!folder) return std::optional<MhlHistory>{};
    UniqueFd history_fd(open_beneath(folder.get(), history_dir, O_RDONLY | O_DIRECTORY));
    if (!history_fd) {
        if (errno == ELOOP) return std::unexpected(history_link_refusal(root));
        // EXDEV is reported when the history folder lies on a different volume from the root.
        if (errno == EXDEV)
            return std::unexpected("cannot read " + display_path(history) + ": it lies on another volume");
        return std::optional<MhlHistory>{};
    }
    // Only a refused read is an error; a missing or non-UTF-8 chain leaves the list empty, which
    // means no history.
    auto chain_bytes = read_file_beneath(history_fd.get(), chain_name, max_chain_bytes);
    if (!chain_bytes && chain_bytes.error().refused)
        return std::unexpected("cannot read " + display_path(join_rel(history, chain_name)) + ": " +
                               chain_bytes.error().text);
    std::vector<ChainEntry> chain;
    if (chain_bytes && valid_utf8(*chain_bytes)) chain = chain_entries_in(*chain_bytes);
    sort_by_sequence(chain);
    if (chain.empty()) return std::optional<MhlHistory>{};

    // Each distinct generation is read and parsed once, however often the
    // chain names it, and the whole history's reading is bounded before any
    // of it starts: a chain naming a large generation again and again must
    // not hold a check for days.
    std::vector<std::string> distinct;
    // `distinct` holds each generation name once, in chain order, and `c4_of` holds the c4 of its
    // first naming.
    std::unordered_map<std::string, std::string> c4_of;  // per name, the c4 the chain gives first
    for (const ChainEntry& generation : chain)
        if (c4_of.emplace(generation.path, generation.c4).second) distinct.push_back(generation.path);
    std::uint64_t total = 0;
    // Only plain names that are regular files within the per-list bound are counted, without
    // following links; others fail by name when read below.
    for (const std::string& name : distinct) {
        struct stat st {};
        if (plain_file_name(name) && ::fstatat(history_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_hash_list_bytes)
            total += static_cast<std::uint64_t>(st.st_size);  // a larger one is refused by name below
    }
    // The whole history is refused before any manifest is read when its distinct generations
    // exceed the remaining budget.
    if (total > budget.bytes) return std::unexpected(history_too_large(history, total, budget.bytes));

    // One entry per path, the oldest generation's; the index keeps each
    // path's place in the list.
    MhlHistory result;
    // Path to position in `result.entries`; a path already present is passed over in later
    // generations.
    std::unordered_map<std::string, std::size_t> index;
    std::unordered_set<std::string> read;
    const auto progressed = [&] {
        if (budget.progressed) budget.progressed();
    };
    std::size_t parsed_entries = 0;
    for (const ChainEntry& generation : chain) {
        progressed();
        const auto changed = [&] {
            return std::unexpected("the ASC MHL manifest " + display_path(generation.path) +
                                   " was changed after it was written (its c4 no longer matches the chain). "
                                   "Don't trust this folder's history.");
        };
        // Named again: its bytes were read and its c4 found at its first naming.
        if (read.contains(generation.path)) {
            // A later naming must give the same c4 as the first one, which was checked against the
            // bytes.
            if (generation.c4 != c4_of[generation.path]) return changed();
            continue;
        }
        // Only a plain name inside the history folder is ever opened.
        auto bytes = plain_file_name(generation.path)
                         ? read_file_beneath(history_fd.get(), generation.path, max_hash_list_bytes)
                         : std::expected<std::string, ReadFailure>(std::unexpected(ReadFailure{ENOENT, false, ""}));
        if (!bytes && bytes.error().refused)
            return std::unexpected("cannot read the ASC MHL manifest " + display_path(generation.path) + ": " + bytes.error().text);
        if (!bytes) return std::unexpected("the ASC MHL chain lists " + display_path(generation.path) + " but it is missing");
        // A generation that grew since it was measured is held to what is left.
        if (bytes->size() > budget.bytes) return std::unexpected(history_too_large(history, total, budget.bytes));
        budget.bytes -= bytes->size();
        progressed();
        if (c4_id(*bytes) != generation.c4) return changed();
        progressed();
        read.insert(generation.path);
        // The chain is in sequence order, oldest first, so the first generation that lists a path
        // supplies its expected hash.
        auto parsed = each_mhl_entry(*bytes, [&](MhlEntry& entry) {
            if (++parsed_entries % 4096 == 0) progressed();
            if (index.contains(entry.path)) return;
            const MhlHash* chosen = nullptr;
            // Takes the first algorithm in the fixed order (xxh64 to sha1) with a hash not marked
            // "failed"; an entry with no such hash is dropped, leaving the path open for a later
            // generation.
            for (HashAlgo wanted : all_hash_algos) {
                for (const MhlHash& h : entry.hashes)
                    if (h.algo == wanted && h.action != "failed") {
                        chosen = &h;
                        break;
                    }
                if (chosen) break;
            }
            if (!chosen) return;
            index.emplace(entry.path, result.entries.size());
            result.entries.push_back(
                ExpectedHash{entry.size, std::move(entry.path), chosen->value, chosen->algo, entry.size_unreadable});
        });
        if (!parsed) return std::unexpected("cannot read " + display_path(generation.path));
    }
    // The newest generation is the last in sequence order; among equal numbers, the one listed
    // last in the chain.
    result.newest = chain.back().path;
    return std::optional<MhlHistory>(std::move(result));
}

}  // namespace vq
