#include "verify.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "copy.h"
#include "detached.h"
#include "fsio.h"
#include "mhl.h"
#include "ordered_work.h"
#include "scan.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {
namespace {

// stat, following links; refuses a path holding NUL.
std::optional<struct stat> stat_follow(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

bool is_folder(const std::string& path) {
    auto st = stat_follow(path);
    return st && S_ISDIR(st->st_mode);
}

double mtime_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string last_component(const std::string& root) {
    auto slash = root.rfind('/');
    return visible_text(slash == std::string::npos ? root : root.substr(slash + 1));
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

bool ends_with_nocase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    auto tail = text.substr(text.size() - suffix.size());
    return std::equal(tail.begin(), tail.end(), suffix.begin(), [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

// The walk's files with its special files (FIFOs, sockets, devices) put back
// at their walk places, size 0. The walk leaves those out so that nothing opens
// them by accident; a check still names them and a seal refuses them (hashing
// one fails at once with "not a regular file" instead of waiting on it).
std::vector<CardFile> walk_files(const CardScan& scan) {
    std::vector<CardFile> special;
    for (const auto& rel : scan.skipped) {
        auto slash = rel.rfind('/');
        std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
        if (!is_skipped_name(name)) special.push_back(CardFile{rel, 0, 0, 0});
    }
    if (special.empty()) return scan.files;
    std::vector<CardFile> all;
    all.reserve(scan.files.size() + special.size());
    // '/' read as the smallest byte compares paths component by component,
    // which is the walk's order.
    std::merge(scan.files.begin(), scan.files.end(), special.begin(), special.end(), std::back_inserter(all),
               [](const CardFile& a, const CardFile& b) { return entry_key_less(a.path, b.path); });
    return all;
}

// A file the check does not report when no hash list names it: the engine's
// own hash lists, histories, records and reports.
bool exempt_from_unlisted(std::string_view path) {
    return path.starts_with("ascmhl/") || path.find("/ascmhl/") != std::string_view::npos ||
           ends_with(path, "_varezed.json") || ends_with(path, "_report.txt") || ends_with(path, "_files.csv") ||
           ends_with_nocase(path, ".mhl");
}

// The sum of the known expected sizes. They come from hash lists and
// records, so the sum stops at the ends of the range instead of overflowing.
std::int64_t sum_of_sizes(const std::vector<ExpectedHash>& entries) {
    std::int64_t total = 0;
    for (const auto& e : entries) {
        if (e.size && __builtin_add_overflow(total, *e.size, &total))
            total = *e.size > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return total;
}

// The first name of a walk that a hash list cannot record, as the sentence
// that refuses the seal; empty when every name can be recorded. A name that
// is not UTF-8 can't even be opened by the name the walk shows; a control
// character is not allowed in XML.
template <class Files>
std::string unrecordable_name(const CardScan& scan, const Files& files, const std::string& folder) {
    auto refusal = [&](const std::string& rel) -> std::string {
        if (rel.find("\xEF\xBF\xBD") != std::string::npos)
            return "a file name in " + folder + " can't be read as text: " + rel;
        if (has_control_character(rel)) {
            return "a file name in " + folder +
                   " holds a control character, which a hash list can't hold: " + display_path(rel);
        }
        return {};
    };
    for (const std::string& dir : without_history_folders(scan.dirs))
        if (auto text = refusal(dir); !text.empty()) return text;
    for (const auto* file : files)
        if (auto text = refusal(file->path); !text.empty()) return text;
    return {};
}

// A folder on a drive that stops answering must not hang a check or a seal:
// every read of it runs bounded by the stall limit, a file's hashing by the
// time since its last block.
using Clock = std::chrono::steady_clock;

Clock::duration read_limit() { return step_limit(stall_secs()); }

std::string stopped_answering(const std::string& what) {
    return what + " stopped answering. Disconnected or failing?";
}

// Files are hashed a few at a time on threads that live for the whole check
// or seal, and taken back in list order. Each item has a watch: the bytes its
// hashing has read and the time of its last block.
// Four threads: more contend in the kernel over many small files, and four
// already hash a folder of clips at twice the speed of one core. The window
// is wide: results are small, and on a busy machine the threads must not
// stop for a caller that is slow to be scheduled.
constexpr std::size_t hash_threads = 4;
constexpr std::size_t hash_window = 1024;
// The blocks one long file holds while it is hashed (the one being hashed,
// one waiting, one being read). The shared pool keeps that many per thread
// while a check or seal runs, so a block freed by one file serves the next
// instead of being mapped and zeroed again.
constexpr std::size_t blocks_per_thread = 3;

struct HashWatch {
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<Clock::rep> last{0};
};
using HashWatches = std::shared_ptr<std::vector<HashWatch>>;

// Hashing's byte count feeding a watch. Runs on a work thread.
std::function<void(std::uint64_t)> feeding(HashWatch& watch) {
    return [&watch](std::uint64_t n) {
        watch.bytes += n;
        watch.last = Clock::now().time_since_epoch().count();
    };
}

// The next item of `work`, given up (none) once the item has gone the stall
// limit without a block, counted from its last block or from when this call
// began waiting, whichever is later: a file that waited its turn behind a long
// one on the same drive is not taken for a silent one. Its bytes
// reach the meter from the caller's thread only.
template <class R>
std::optional<R> next_watched(OrderedWork<R>& work, const HashWatches& watches, Progress& meter) {
    const auto limit = read_limit();
    const std::size_t i = work.next_index();
    HashWatch& watch = (*watches)[i];
    const Clock::time_point waiting = Clock::now();
    std::uint64_t shown = 0;
    for (;;) {
        auto result = work.next_for(std::chrono::milliseconds(250));
        if (const std::uint64_t bytes = watch.bytes.load(); bytes > shown) {
            report_bytes(meter, static_cast<std::int64_t>(bytes - shown));
            shown = bytes;
        }
        if (result) return std::move(*result);
        if (result.error() == RecvError::closed) return std::nullopt;  // the job threw: treated as silent
        const Clock::time_point since = std::max(waiting, Clock::time_point(Clock::duration(watch.last.load())));
        if (Clock::now() - since > limit) return std::nullopt;
    }
}

enum class SourceKind { histories, record, classic };

struct Expectations {
    std::vector<ExpectedHash> entries;
    std::string source;
    SourceKind kind = SourceKind::histories;
    bool own_single_history = false;  // exactly one history, in root itself
};

// Reads a per-offload record as a stream of events, keeping only what a check
// needs, so that a record takes memory for the entries it lists and nothing
// for anything else it holds. With `algo_only` it finds the record's
// algorithm alone: the "hash" member may come after "files", and each
// element's digest is chosen by it.
class RecordEvents : public nlohmann::json_sax<nlohmann::json> {
public:
    RecordEvents(HashAlgo algo, bool algo_only) : algo_(algo), key_(name(algo)), algo_only_(algo_only) {}

    bool null() override { return scalar(Value{}); }
    bool boolean(bool) override { return scalar(Value{}); }
    bool number_integer(number_integer_t v) override { return scalar(Value{Kind::integer, v, {}}); }
    bool number_unsigned(number_unsigned_t v) override {
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) return scalar(Value{Kind::integer, static_cast<std::int64_t>(v), {}});
        return scalar(Value{});
    }
    bool number_float(number_float_t, const string_t&) override { return scalar(Value{}); }
    bool string(string_t& v) override { return scalar(Value{Kind::text, 0, std::move(v)}); }
    bool binary(binary_t&) override { return scalar(Value{}); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1) top_key_ = std::move(k);
        if (depth_ == 3 && in_element_) member_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool top_object = false;
    bool files_array = false;  // the last "files" member is an array
    HashAlgo algo = HashAlgo::xxh64;
    std::vector<ExpectedHash> entries;

private:
    enum class Kind { other, integer, text };
    struct Value {
        Kind kind = Kind::other;
        std::int64_t number = 0;
        std::string text;
    };

    bool scalar(Value v) {
        if (depth_ == 1 && top_key_ == "hash") algo = v.kind == Kind::text ? parse_hash_algo(v.text).value_or(HashAlgo::xxh64) : HashAlgo::xxh64;
        if (depth_ == 1 && top_key_ == "files") files_array = false;
        if (depth_ == 3 && in_element_ && !algo_only_) {
            // The last of two members of one name counts, as in a parsed document.
            if (member_ == "path") path_ = v.kind == Kind::text ? std::optional(std::move(v.text)) : std::nullopt;
            else if (member_ == "size") size_ = v.kind == Kind::integer ? std::optional(v.number) : std::nullopt;
            else if (member_ == key_) wanted_ = std::move(v);
            else if (member_ == "xxh64") fallback_ = std::move(v);
        }
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) top_object = object;
        if (depth_ == 1 && top_key_ == "hash") algo = HashAlgo::xxh64;
        if (depth_ == 1 && top_key_ == "files") {
            files_array = !object;
            if (!object) entries.clear();  // a later "files" replaces an earlier one
        }
        if (depth_ == 2 && files_array && top_key_ == "files" && object && !algo_only_) {
            in_element_ = true;
            path_.reset();
            size_.reset();
            wanted_.reset();
            fallback_.reset();
        }
        // A member of an element that holds more than a value is no value.
        if (depth_ == 3 && in_element_) {
            if (member_ == "path") path_.reset();
            else if (member_ == "size") size_.reset();
            else if (member_ == key_) wanted_ = Value{};
            else if (member_ == "xxh64") fallback_ = Value{};
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 2 && in_element_) {
            in_element_ = false;
            const std::optional<Value>& digest = wanted_ ? wanted_ : fallback_;
            if (path_ && digest && digest->kind == Kind::text)
                entries.push_back(ExpectedHash{size_, std::move(*path_), digest->text, algo_});
        }
        return true;
    }

    HashAlgo algo_;
    std::string key_;
    bool algo_only_;
    std::size_t depth_ = 0;
    std::string top_key_;
    std::string member_;
    bool in_element_ = false;
    std::optional<std::string> path_;
    std::optional<std::int64_t> size_;
    std::optional<Value> wanted_, fallback_;
};

// The per-offload record's expected hashes; none when it can't be parsed.
std::optional<std::vector<ExpectedHash>> parse_record(const std::string& bytes) {
    RecordEvents first(HashAlgo::xxh64, true);
    if (!nlohmann::json::sax_parse(bytes, &first) || !first.top_object || !first.files_array) return std::nullopt;
    RecordEvents second(first.algo, false);
    if (!nlohmann::json::sax_parse(bytes, &second)) return std::nullopt;
    return std::move(second.entries);
}

struct HistoryFailure {
    std::string text;
};

// A hash list or record that is a link, lies on another volume or is too
// large is named with the reason; other failures keep the system's text.
std::string list_read_failure(const std::string& name, const ReadFailure& failure) {
    return failure.refused ? "cannot read " + display_path(name) + ": " + failure.text : failure.text;
}

// Steps 1 to 7 of the check: what to check against. A history that fails to
// load is not an error of the call but a failed result. Hash lists are read
// from the folder open as root_fd, never through a link.
std::expected<std::expected<Expectations, HistoryFailure>, std::string> choose_source(const std::string& root,
                                                                                     int root_fd,
                                                                                     const Liveness& activity) {
    using Outcome = std::expected<Expectations, HistoryFailure>;
    std::vector<std::string> names = list_dir(root).value_or(std::vector<std::string>{});

    Expectations ex;
    std::vector<std::string> histories;
    find_mhl_histories(root, "", histories);
    if (!histories.empty()) {
        std::string newest;
        HistoryBudget budget;  // one bound for every history of the folder
        budget.progressed = [activity] { activity.stamp(); };
        for (const auto& folder : histories) {
            auto loaded = load_mhl_history(join_rel(root, folder), budget);
            if (!loaded) return Outcome(std::unexpected(HistoryFailure{loaded.error()}));
            if (!*loaded) continue;
            newest = (*loaded)->newest;
            for (auto& e : (*loaded)->entries) {
                if (!folder.empty()) e.path = folder + "/" + e.path;
                ex.entries.push_back(std::move(e));
            }
        }
        ex.kind = SourceKind::histories;
        if (histories.size() == 1) {
            ex.source = "its ASC MHL history (newest " + newest + ")";
            ex.own_single_history = histories.front().empty();
        } else {
            ex.source = std::to_string(histories.size()) + " ASC MHL histories";
        }
        if (ex.entries.empty())
            return std::unexpected((histories.size() == 1 ? "the ASC MHL history in " : "the ASC MHL histories in ") +
                                   display_path(root) + (histories.size() == 1 ? " lists no files" : " list no files"));
    } else {
        // Names come in byte order, so the last match is the greatest.
        auto record = std::find_if(names.rbegin(), names.rend(),
                                   [](const std::string& n) { return ends_with(n, "_varezed.json"); });
        auto classic = std::find_if(names.rbegin(), names.rend(),
                                    [](const std::string& n) { return ends_with_nocase(n, ".mhl"); });
        if (record != names.rend()) {
            auto bytes = read_file_beneath(root_fd, *record, max_hash_list_bytes);
            if (!bytes && bytes.error().refused) return std::unexpected(list_read_failure(*record, bytes.error()));
            auto entries = bytes ? parse_record(*bytes) : std::nullopt;
            if (!entries) return std::unexpected("cannot read " + *record);
            ex.entries = std::move(*entries);
            ex.kind = SourceKind::record;
            ex.source = *record;
        } else if (classic != names.rend()) {
            auto bytes = read_file_beneath(root_fd, *classic, max_hash_list_bytes);
            if (!bytes) return std::unexpected(list_read_failure(*classic, bytes.error()));
            auto entries = parse_classic_mhl(*bytes);
            if (!entries || entries->empty()) return std::unexpected("cannot read " + *classic + " as an MHL");
            for (auto& e : *entries) std::replace(e.path.begin(), e.path.end(), '\\', '/');
            ex.entries = std::move(*entries);
            ex.kind = SourceKind::classic;
            ex.source = *classic + " (classic MHL)";
        } else {
            return std::unexpected("no ascmhl folder, no .mhl and no *_varezed.json in " + display_path(root) +
                                   ". Nothing to verify against.");
        }
    }
    if (ex.entries.empty()) return std::unexpected("the record in " + display_path(root) + " lists no files");
    return Outcome(std::move(ex));
}

// A path from a hash list that may be opened below the folder and written
// into a generation: safe, and free of control characters, which XML cannot
// hold.
bool usable_entry_path(std::string_view rel) {
    return safe_entry_path(rel) && !has_control_character(rel);
}

// The folder a check or seal reads, opened once; every listed file is opened
// below it. Shared with the hashing threads, which may outlive a call that
// stopped waiting for them.
using FolderFd = std::shared_ptr<const UniqueFd>;

// Opens the chosen folder, bounded: none when it stops answering.
std::optional<std::expected<FolderFd, std::string>> open_folder_within(const std::string& root,
                                                                        const std::string& path) {
    return call_within(read_limit(), [root, path]() -> std::expected<FolderFd, std::string> {
        if (!is_folder(root)) return std::unexpected(display_path(path) + " is not a folder");
        auto fd = std::make_shared<const UniqueFd>(open_chosen_folder(root));
        if (!*fd) return std::unexpected("cannot read " + display_path(root) + ": " + io_error_text(errno));
        return fd;
    });
}

// The problem line of a listed file that could not be opened; none for a
// file that is not there.
std::optional<std::string> open_problem(const std::string& rel, int err) {
    if (err == ENOENT || err == ENOTDIR) return std::nullopt;
    if (err == ELOOP) return "not read, it is a link or lies behind one: " + display_path(rel);
    if (err == EXDEV) return "not read, it lies on another volume: " + display_path(rel);
    return "read error: " + display_path(rel) + ": " + io_error_text(err);
}

// What the re-read of the listed files found.
struct ListedCheck {
    std::vector<std::string> problems;
    std::vector<MhlFile> outcomes;  // for the verify generation
    bool silent = false;            // the folder stopped answering: nothing more is read or written
    bool stopped = false;           // the cancel flag was set: the check ends unfinished
};

const std::string silent_text = "the drive stopped answering. Disconnected or failing?";
const std::string kCheckStopped = "stopped: the check was not finished";
const std::string kSealStopped = "Stopped. Nothing was sealed.";

// Re-hashes every listed file. Each item opens its file below the folder,
// never through a link or into another volume, and hashes what it opened; an
// unsafe path is never touched.
ListedCheck check_listed(const FolderFd& root_fd, const std::shared_ptr<const std::vector<ExpectedHash>>& entries,
                         std::int64_t total, const UiPtr& ui) {
    struct Checked {
        int open_error = ENOENT;
        std::optional<struct stat> st;
        std::expected<FileDigest, std::string> digest = std::unexpected(std::string());
    };
    const std::vector<ExpectedHash>& listed = *entries;
    ListedCheck found;
    found.outcomes.reserve(listed.size());
    auto& problems = found.problems;
    Progress meter(ui);
    meter.start_phase("verify", total);
    auto watches = std::make_shared<std::vector<HashWatch>>(listed.size());
    const auto reserved = hashing_pool()->reserve(hash_threads * blocks_per_thread);
    OrderedWork<Checked> work(listed.size(), hash_threads, hash_window,
                              [root_fd, entries, watches](std::size_t i) {
                                  const ExpectedHash& e = (*entries)[i];
                                  Checked c;
                                  if (!usable_entry_path(e.path) || cancel_flag.load()) return c;
                                  auto reader = open_block_reader_beneath(root_fd->get(), e.path);
                                  if (!reader) {
                                      c.open_error = reader.error();
                                      return c;
                                  }
                                  struct stat st {};
                                  if (::fstat(reader->file.get(), &st) != 0) {
                                      c.open_error = errno;
                                      return c;
                                  }
                                  c.st = st;
                                  if (!S_ISREG(st.st_mode))
                                      c.digest = std::unexpected(std::string("not a regular file"));
                                  else {
                                      reader->size_hint = static_cast<std::uint64_t>(st.st_size);
                                      c.digest = hash_opened(std::move(*reader), e.algo, feeding((*watches)[i]),
                                                             &cancel_flag);
                                  }
                                  return c;
                              });
    for (const auto& e : listed) {
        meter.set_file(e.path);
        auto checked = next_watched(work, watches, meter);
        // A stop reaches every file being hashed at its next block.
        if (cancel_flag.load()) {
            found.stopped = true;
            break;
        }
        // A path that could leave the folder, or that XML cannot hold, is
        // never opened, nor written into a generation of ours.
        if (!usable_entry_path(e.path)) {
            problems.push_back("unsafe path in the hash list: " + display_path(e.path));
            continue;
        }
        const std::uint64_t expected_size = e.size && *e.size > 0 ? static_cast<std::uint64_t>(*e.size) : 0;
        MhlFile out{e.path, e.hash, "failed", expected_size, 0};
        if (!checked) {
            problems.push_back("read error: " + display_path(e.path) + ": " + silent_text);
            found.silent = true;
            break;
        }
        if (!checked->st) {
            // Nothing of a file reached through a link or on another volume
            // is read, nor written into the generation.
            problems.push_back(open_problem(e.path, checked->open_error).value_or("missing: " + display_path(e.path)));
            found.outcomes.push_back(std::move(out));
            continue;
        }
        out.mtime = mtime_of(*checked->st);
        auto* digest = &checked->digest;
        if (!*digest) {
            problems.push_back("read error: " + display_path(e.path) + ": " + digest->error());
            found.outcomes.push_back(std::move(out));
            continue;
        }
        const auto read = static_cast<std::int64_t>((*digest)->bytes);
        const bool size_ok = !e.size_unreadable && (!e.size || *e.size == read);
        out.hash = (*digest)->hex;
        out.size = (*digest)->bytes;
        if ((*digest)->hex == e.hash && size_ok) {
            out.action = "verified";
        } else if (e.size_unreadable) {
            // No figure to compare with: never "was 0".
            problems.push_back("size unreadable in the hash list: " + display_path(e.path));
        } else if (!size_ok) {
            problems.push_back("size changed: " + display_path(e.path) + " (" + std::to_string(read) + ", was " +
                               std::to_string(*e.size) + ")");
        } else {
            problems.push_back("hash changed: " + display_path(e.path));
        }
        found.outcomes.push_back(std::move(out));
    }
    work.stop();
    meter.finish();
    return found;
}

// The files of the walk that no list names, as problems.
std::vector<std::string> unlisted_files(const CardScan& scan, const std::vector<ExpectedHash>& listed) {
    std::unordered_set<std::string> expected;
    for (const auto& e : listed) expected.insert(e.path);
    std::vector<std::string> lines;
    for (const auto& file : walk_files(scan))
        if (!expected.contains(file.path) && !exempt_from_unlisted(file.path))
            lines.push_back("not in the record: " + display_path(file.path));
    return lines;
}

// Whether the check records its outcome as a generation: asked for, where
// the folder keeps a history of its own in one algorithm. A record or classic
// list starts a new history: one written after a failed check would hide the
// failures from the next check, which would read that history instead
// (failed entries are not expected).
bool records_generation(bool asked, const Expectations& ex, const std::vector<ExpectedHash>& listed,
                        bool failed) {
    const bool one_algo = std::all_of(listed.begin(), listed.end(),
                                      [&](const ExpectedHash& e) { return e.algo == listed.front().algo; });
    const bool own_source = ex.kind != SourceKind::histories || ex.own_single_history;
    const bool new_history_of_failure = ex.kind != SourceKind::histories && failed;
    return asked && own_source && one_algo && !new_history_of_failure;
}

// Writes the verify generation into the folder opened at the start, when it
// has a history folder of its own. Bounded: none when the drive stops
// answering; else the writer's failure, or nothing.
std::optional<std::expected<void, std::string>> write_verify_generation(
    const FolderFd& root_fd, const std::string& root, HashAlgo algo, std::vector<MhlFile> outcomes,
    std::vector<std::string> folders, std::size_t problems, const std::string& author) {
    const std::string comment = problems == 0 ? "verified by vexa-qor"
                                              : "vexa-qor verify found " + std::to_string(problems) + " problem(s)";
    return call_within(read_limit(), [root_fd, root, algo, outcomes = std::move(outcomes),
                                      folders = std::move(folders), comment,
                                      author]() -> std::expected<void, std::string> {
        struct stat st {};
        if (::fstatat(root_fd->get(), "ascmhl", &st, AT_SYMLINK_NOFOLLOW) != 0) return {};  // no history of its own
        auto written = write_mhl_generation_in(root_fd->get(), root, algo, outcomes, folders, "in-place", author,
                                               comment, MhlWriteStamp{now_local(), hostname()});
        if (!written) return std::unexpected(written.error());
        return {};
    });
}

// The verdict's lines: PASS, or FAIL with the first hundred problems; then a
// generation that could not be written, on a line of its own.
void log_verdict(const VerifyResult& result, Ui& ui) {
    if (result.problems.empty()) {
        ui.log(LogStyle::good, "PASS: every file matches.");
    } else {
        ui.log(LogStyle::bad, "FAIL: " + std::to_string(result.problems.size()) + " problem(s)");
        const std::size_t shown = std::min<std::size_t>(result.problems.size(), 100);
        for (std::size_t i = 0; i < shown; ++i) ui.log(LogStyle::plain, "  " + result.problems[i]);
        if (result.problems.size() > shown)
            ui.log(LogStyle::plain, "  ... and " + std::to_string(result.problems.size() - shown) + " more");
    }
    if (!result.unwritten.empty()) ui.log(LogStyle::bad, result.unwritten);
}

}  // namespace

std::expected<VerifyResult, std::string> verify_folder(const std::string& path, bool write_generation,
                                                       const UiPtr& ui, const std::string& author) {
    // 1. The folder, opened once: everything is read and written below it.
    const std::string root = long_path(path);
    auto opened = open_folder_within(root, path);
    if (!opened) return std::unexpected(stopped_answering(path));
    if (!*opened) return std::unexpected(opened->error());
    const FolderFd root_fd = **opened;

    // 2. What to check against.
    // A history of many large generations takes long on a healthy drive: the
    // limit counts time without progress, not the whole reading.
    auto bounded_choice = call_while_active(
        read_limit(), [root, root_fd](const Liveness& activity) { return choose_source(root, root_fd->get(), activity); });
    if (!bounded_choice) return std::unexpected(stopped_answering(display_path(root)));
    auto& chosen = *bounded_choice;
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) {
        const std::string& text = chosen->error().text;
        ui->log(LogStyle::bad, "FAIL: " + text);
        return VerifyResult{{text}, "", 0, 0, true, ""};
    }
    Expectations& ex = **chosen;
    const std::int64_t total = sum_of_sizes(ex.entries);
    const std::uint64_t listed_count = ex.entries.size();
    ui->log(LogStyle::plain, "Verifying " + last_component(root) + ": " + std::to_string(listed_count) +
                                 " files, " + format_size(total) + " against " + ex.source);

    // 3. Every listed file read again.
    const auto entries = std::make_shared<const std::vector<ExpectedHash>>(std::move(ex.entries));
    ListedCheck found = check_listed(root_fd, entries, total, ui);
    // A stopped check has no verdict, and writes no generation.
    if (found.stopped) {
        ui->log(LogStyle::warn, kCheckStopped);
        return std::unexpected(kCheckStopped);
    }
    std::vector<std::string>& problems = found.problems;

    // 4. Files no list names; 5. the verify generation. Once the folder
    // stops answering, nothing more is read from it or written into it.
    std::string unwritten;
    auto walked = found.silent ? std::nullopt : call_within(read_limit(), [root] { return scan_card(root, false); });
    if (!found.silent && !walked)
        problems.push_back(display_path(root) + " stopped answering while it was listed. Disconnected or failing?");
    if (walked && *walked) {
        const CardScan& scan = **walked;
        for (auto& line : unlisted_files(scan, *entries)) problems.push_back(std::move(line));
        if (records_generation(write_generation, ex, *entries, !problems.empty())) {
            auto written = write_verify_generation(root_fd, root, entries->front().algo, std::move(found.outcomes),
                                                   without_history_folders(scan.dirs), problems.size(), author);
            // A drive that stops answering is a problem of the copy; any
            // other failure to write (a read-only drive) leaves the files'
            // verdict as it is and is told on a line of its own.
            if (!written)
                problems.push_back("could not write the verify generation: " + silent_text);
            else if (!*written)
                unwritten = "could not write the verify generation: " + written->error();
        }
    }

    // 6. The verdict.
    VerifyResult result{std::move(problems), std::move(ex.source), listed_count, total, false, std::move(unwritten)};
    result.failed = !result.problems.empty();
    log_verdict(result, *ui);
    return result;
}

std::expected<std::string, std::string> seal_folder(const std::string& path, HashAlgo algo, const UiPtr& ui,
                                                    const std::string& author) {
    const std::string root = long_path(path);
    auto opened = open_folder_within(root, path);
    if (!opened) return std::unexpected(stopped_answering(path));
    if (!*opened) return std::unexpected(opened->error());
    const FolderFd root_fd = **opened;

    auto listed = call_within(read_limit(), [root, root_fd]() -> std::expected<CardScan, std::string> {
        // Nothing is written through a history folder that is a link.
        struct stat st {};
        if (::fstatat(root_fd->get(), "ascmhl", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(history_link_refusal(root));
        return scan_card(root, false);
    });
    if (!listed) return std::unexpected(stopped_answering(display_path(root)));
    auto& scan = *listed;
    if (!scan) return std::unexpected(scan.error());
    const std::vector<CardFile> walked = walk_files(*scan);
    const auto files = without_history_files(walked);
    if (auto refused = unrecordable_name(*scan, files, last_component(root)); !refused.empty())
        return std::unexpected(refused);

    std::int64_t total = 0;
    for (const CardFile* f : files) total += f->size;
    ui->log(LogStyle::plain, "Sealing " + last_component(root) + ": " + std::to_string(files.size()) + " files, " +
                                 format_size(total) + ", " + std::string(display_name(algo)));
    // A link is never followed, so nothing it leads to is vouched for.
    for (const std::string& link : scan->links) ui->log(LogStyle::warn, "  " + display_path(link) + ": symlink not sealed");

    std::vector<MhlFile> hashed;
    hashed.reserve(files.size());
    Progress meter(ui);
    meter.start_phase("hash  ", total);
    auto watches = std::make_shared<std::vector<HashWatch>>(files.size());
    auto paths = std::make_shared<std::vector<std::string>>();
    paths->reserve(files.size());
    for (const CardFile* f : files) paths->push_back(f->path);
    const auto reserved = hashing_pool()->reserve(hash_threads * blocks_per_thread);
    // Each file is opened below the folder, never through a link or into
    // another volume (the walk saw none; this holds if one appears since).
    OrderedWork<std::expected<FileDigest, std::string>> work(
        files.size(), hash_threads, hash_window,
        [algo, root_fd, paths, watches](std::size_t i) -> std::expected<FileDigest, std::string> {
            if (cancel_flag.load()) return std::unexpected(std::string("stopped"));
            auto reader = open_block_reader_beneath(root_fd->get(), (*paths)[i]);
            if (!reader) {
                const int err = reader.error();
                if (err == ELOOP) return std::unexpected(std::string("it is a link or lies behind one"));
                if (err == EXDEV) return std::unexpected(std::string("it lies on another volume"));
                return std::unexpected(io_error_text(err));
            }
            struct stat st {};
            if (::fstat(reader->file.get(), &st) != 0) return std::unexpected(io_error_text(errno));
            if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a regular file"));
            reader->size_hint = static_cast<std::uint64_t>(st.st_size);
            return hash_opened(std::move(*reader), algo, feeding((*watches)[i]), &cancel_flag);
        });
    for (const CardFile* f : files) {
        meter.set_file(f->path);
        auto watched = next_watched(work, watches, meter);
        // A stop reaches every file being hashed at its next block.
        if (cancel_flag.load()) {
            meter.finish();
            ui->log(LogStyle::warn, kSealStopped);
            return std::unexpected(kSealStopped);
        }
        if (!watched || !*watched) {
            meter.finish();
            return std::unexpected("cannot read " + f->path + ": " +
                                   (watched ? watched->error() : "the drive stopped answering. Disconnected or failing?"));
        }
        FileDigest& digest = **watched;
        hashed.push_back(MhlFile{f->path, std::move(digest.hex), "original", digest.bytes,
                                 static_cast<double>(f->mtime) + static_cast<double>(f->mtime_nanos) / 1e9});
    }
    meter.finish();

    auto bounded = call_within(read_limit(), [root_fd, root, algo, hashed = std::move(hashed),
                                              folders = without_history_folders(scan->dirs), author] {
        return write_mhl_generation_in(root_fd->get(), root, algo, hashed, folders, "in-place", author,
                                       "sealed by vexa-qor", MhlWriteStamp{now_local(), hostname()});
    });
    if (!bounded) return std::unexpected(stopped_answering(display_path(root)));
    auto& written = *bounded;
    if (!written) return std::unexpected(written.error());
    ui->log(LogStyle::good, "wrote ascmhl/" + *written);
    return *written;
}

}  // namespace vq
