#include "verify.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
    return lossy_utf8(slash == std::string::npos ? root : root.substr(slash + 1));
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

// hash_file feeding a watch. Runs on a work thread.
std::expected<FileDigest, std::string> watched_hash(const std::string& path, HashAlgo algo, HashWatch& watch) {
    return hash_file(path, algo, [&watch](std::uint64_t n) {
        watch.bytes += n;
        watch.last = Clock::now().time_since_epoch().count();
    });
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

// The per-offload record's expected hashes; none when it can't be read.
std::optional<std::vector<ExpectedHash>> read_record(const std::string& file) {
    auto bytes = read_whole_file(file);
    if (!bytes) return std::nullopt;
    auto doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    auto files = doc.find("files");
    if (files == doc.end() || !files->is_array()) return std::nullopt;

    HashAlgo algo = HashAlgo::xxh64;
    if (auto h = doc.find("hash"); h != doc.end() && h->is_string())
        algo = parse_hash_algo(h->get_ref<const std::string&>()).value_or(HashAlgo::xxh64);
    const std::string key(name(algo));

    std::vector<ExpectedHash> out;
    for (const auto& element : *files) {
        if (!element.is_object()) continue;
        auto path = element.find("path");
        if (path == element.end() || !path->is_string()) continue;
        auto digest = element.find(key);
        if (digest == element.end()) digest = element.find("xxh64");
        if (digest == element.end() || !digest->is_string()) continue;
        ExpectedHash e;
        e.path = path->get<std::string>();
        e.hash = digest->get<std::string>();
        e.algo = algo;
        if (auto size = element.find("size"); size != element.end()) {
            if (size->is_number_integer() && size->is_number_unsigned()) {
                auto v = size->get<std::uint64_t>();
                if (v <= static_cast<std::uint64_t>(INT64_MAX)) e.size = static_cast<std::int64_t>(v);
            } else if (size->is_number_integer()) {
                e.size = size->get<std::int64_t>();
            }
        }
        out.push_back(std::move(e));
    }
    return out;
}

struct HistoryFailure {
    std::string text;
};

// Steps 1 to 7 of the check: what to check against. A history that fails to
// load is not an error of the call but a failed result.
std::expected<std::expected<Expectations, HistoryFailure>, std::string> choose_source(const std::string& root) {
    using Outcome = std::expected<Expectations, HistoryFailure>;
    std::vector<std::string> names = list_dir(root).value_or(std::vector<std::string>{});

    Expectations ex;
    std::vector<std::string> histories;
    find_mhl_histories(root, "", histories);
    if (!histories.empty()) {
        std::string newest;
        for (const auto& folder : histories) {
            auto loaded = load_mhl_history(join_rel(root, folder));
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
    } else {
        // Names come in byte order, so the last match is the greatest.
        auto record = std::find_if(names.rbegin(), names.rend(),
                                   [](const std::string& n) { return ends_with(n, "_varezed.json"); });
        auto classic = std::find_if(names.rbegin(), names.rend(),
                                    [](const std::string& n) { return ends_with_nocase(n, ".mhl"); });
        if (record != names.rend()) {
            auto entries = read_record(join_rel(root, *record));
            if (!entries) return std::unexpected("cannot read " + *record);
            ex.entries = std::move(*entries);
            ex.kind = SourceKind::record;
            ex.source = *record;
        } else if (classic != names.rend()) {
            auto bytes = read_whole_file(join_rel(root, *classic));
            if (!bytes) return std::unexpected(bytes.error());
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

}  // namespace

std::expected<VerifyResult, std::string> verify_folder(const std::string& path, bool write_generation,
                                                       const UiPtr& ui, const std::string& author) {
    const std::string root = long_path(path);
    auto folder = call_within(read_limit(), [root] { return is_folder(root); });
    if (!folder) return std::unexpected(stopped_answering(path));
    if (!*folder) return std::unexpected(path + " is not a folder");

    auto bounded_choice = call_within(read_limit(), [root] { return choose_source(root); });
    if (!bounded_choice) return std::unexpected(stopped_answering(display_path(root)));
    auto& chosen = *bounded_choice;
    if (!chosen) return std::unexpected(chosen.error());
    if (!*chosen) {
        const std::string& text = chosen->error().text;
        ui->log(LogStyle::bad, "FAIL: " + text);
        return VerifyResult{{text}, "", 0, 0, true};
    }
    Expectations& ex = **chosen;

    const std::int64_t total = sum_of_sizes(ex.entries);
    ui->log(LogStyle::plain, "Verifying " + last_component(root) + ": " + std::to_string(ex.entries.size()) +
                                 " files, " + format_size(total) + " against " + ex.source);

    std::vector<std::string> problems;
    std::vector<MhlFile> outcomes;
    outcomes.reserve(ex.entries.size());
    Progress meter(ui);
    meter.start_phase("verify", total);
    // Once the folder stops answering, nothing more is read from it or written into it.
    bool silent = false;
    const std::string silent_text = "the drive stopped answering. Disconnected or failing?";
    // Each item stats its file, then hashes it; an unsafe path is never touched.
    struct Checked {
        std::optional<struct stat> st;
        std::expected<FileDigest, std::string> digest = std::unexpected(std::string());
    };
    auto watches = std::make_shared<std::vector<HashWatch>>(ex.entries.size());
    auto entries = std::make_shared<const std::vector<ExpectedHash>>(ex.entries);
    const auto reserved = hashing_pool()->reserve(hash_threads * blocks_per_thread);
    OrderedWork<Checked> work(ex.entries.size(), hash_threads, hash_window,
                              [root, entries, watches](std::size_t i) {
                                  const ExpectedHash& e = (*entries)[i];
                                  Checked c;
                                  if (!safe_entry_path(e.path)) return c;
                                  const std::string file = join_rel(root, e.path);
                                  c.st = stat_follow(file);
                                  if (c.st) c.digest = watched_hash(file, e.algo, (*watches)[i]);
                                  return c;
                              });
    for (const auto& e : ex.entries) {
        meter.set_file(e.path);
        auto checked = next_watched(work, watches, meter);
        // A path that could leave the folder is never opened, nor written
        // into a generation of ours.
        if (!safe_entry_path(e.path)) {
            problems.push_back("unsafe path in the hash list: " + e.path);
            continue;
        }
        const std::uint64_t expected_size = e.size && *e.size > 0 ? static_cast<std::uint64_t>(*e.size) : 0;
        MhlFile out{e.path, e.hash, "failed", expected_size, 0};
        if (!checked) {
            problems.push_back("read error: " + e.path + ": " + silent_text);
            silent = true;
            break;
        }
        if (!checked->st) {
            problems.push_back("missing: " + e.path);
            outcomes.push_back(std::move(out));
            continue;
        }
        out.mtime = mtime_of(*checked->st);
        auto* digest = &checked->digest;
        if (!*digest) {
            problems.push_back("read error: " + e.path + ": " + digest->error());
            outcomes.push_back(std::move(out));
            continue;
        }
        const auto read = static_cast<std::int64_t>((*digest)->bytes);
        const bool size_ok = !e.size || *e.size == read;
        out.hash = (*digest)->hex;
        out.size = (*digest)->bytes;
        if ((*digest)->hex == e.hash && size_ok) {
            out.action = "verified";
        } else if (!size_ok) {
            problems.push_back("size changed: " + e.path + " (" + std::to_string(read) + ", was " +
                               std::to_string(*e.size) + ")");
        } else {
            problems.push_back("hash changed: " + e.path);
        }
        outcomes.push_back(std::move(out));
    }
    work.stop();
    meter.finish();

    auto walked = silent ? std::nullopt : call_within(read_limit(), [root] { return scan_card(root, false); });
    if (!silent && !walked)
        problems.push_back(display_path(root) + " stopped answering while it was listed. Disconnected or failing?");
    if (walked && *walked) {
        const CardScan& scan = **walked;
        std::unordered_set<std::string> expected;
        for (const auto& e : ex.entries) expected.insert(e.path);
        for (const auto& file : walk_files(scan))
            if (!expected.contains(file.path) && !exempt_from_unlisted(file.path))
                problems.push_back("not in the record: " + file.path);

        const bool one_algo = std::all_of(ex.entries.begin(), ex.entries.end(),
                                          [&](const ExpectedHash& e) { return e.algo == ex.entries.front().algo; });
        const bool own_source = ex.kind != SourceKind::histories || ex.own_single_history;
        // A record or classic list starts a new history: one written after a
        // failed check would hide the failures from the next check, which
        // would read that history instead (failed entries are not expected).
        const bool new_history_of_failure = ex.kind != SourceKind::histories && !problems.empty();
        if (write_generation && own_source && one_algo && !new_history_of_failure) {
            const std::string comment = problems.empty() ? "verified by vexa-qor"
                                                         : "vexa-qor verify found " + std::to_string(problems.size()) +
                                                               " problem(s)";
            auto written = call_within(read_limit(), [root, algo = ex.entries.front().algo,
                                                      outcomes = std::move(outcomes),
                                                      folders = without_history_folders(scan.dirs), comment, author]()
                                                         -> std::optional<std::expected<std::string, std::string>> {
                if (!file_info(join_rel(root, "ascmhl"))) return std::nullopt;  // no history of its own
                return write_mhl_generation(root, algo, outcomes, folders, "in-place", author, comment);
            });
            if (!written)
                problems.push_back("could not write the verify generation: " + silent_text);
            else if (*written && !**written)
                problems.push_back("could not write the verify generation: " + (*written)->error());
        }
    }

    VerifyResult result{std::move(problems), std::move(ex.source), ex.entries.size(), total, false};
    if (result.problems.empty()) {
        ui->log(LogStyle::good, "PASS: every file matches.");
        return result;
    }
    result.failed = true;
    ui->log(LogStyle::bad, "FAIL: " + std::to_string(result.problems.size()) + " problem(s)");
    const std::size_t shown = std::min<std::size_t>(result.problems.size(), 100);
    for (std::size_t i = 0; i < shown; ++i) ui->log(LogStyle::plain, "  " + result.problems[i]);
    if (result.problems.size() > shown)
        ui->log(LogStyle::plain, "  ... and " + std::to_string(result.problems.size() - shown) + " more");
    return result;
}

std::expected<std::string, std::string> seal_folder(const std::string& path, HashAlgo algo, const UiPtr& ui,
                                                    const std::string& author) {
    const std::string root = long_path(path);
    auto folder = call_within(read_limit(), [root] { return is_folder(root); });
    if (!folder) return std::unexpected(stopped_answering(path));
    if (!*folder) return std::unexpected(path + " is not a folder");

    auto listed = call_within(read_limit(), [root] { return scan_card(root, false); });
    if (!listed) return std::unexpected(stopped_answering(display_path(root)));
    auto& scan = *listed;
    if (!scan) return std::unexpected(scan.error());
    const std::vector<CardFile> walked = walk_files(*scan);
    const auto files = without_history_files(walked);

    std::int64_t total = 0;
    for (const CardFile* f : files) total += f->size;
    ui->log(LogStyle::plain, "Sealing " + last_component(root) + ": " + std::to_string(files.size()) + " files, " +
                                 format_size(total) + ", " + std::string(display_name(algo)));

    std::vector<MhlFile> hashed;
    hashed.reserve(files.size());
    Progress meter(ui);
    meter.start_phase("hash  ", total);
    auto watches = std::make_shared<std::vector<HashWatch>>(files.size());
    auto paths = std::make_shared<std::vector<std::string>>();
    paths->reserve(files.size());
    for (const CardFile* f : files) paths->push_back(join_rel(root, f->path));
    const auto reserved = hashing_pool()->reserve(hash_threads * blocks_per_thread);
    OrderedWork<std::expected<FileDigest, std::string>> work(
        files.size(), hash_threads, hash_window,
        [algo, paths, watches](std::size_t i) { return watched_hash((*paths)[i], algo, (*watches)[i]); });
    for (const CardFile* f : files) {
        meter.set_file(f->path);
        auto watched = next_watched(work, watches, meter);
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

    auto bounded = call_within(read_limit(), [root, algo, hashed = std::move(hashed),
                                              folders = without_history_folders(scan->dirs), author] {
        return write_mhl_generation(root, algo, hashed, folders, "in-place", author, "sealed by vexa-qor");
    });
    if (!bounded) return std::unexpected(stopped_answering(display_path(root)));
    auto& written = *bounded;
    if (!written) return std::unexpected(written.error());
    ui->log(LogStyle::good, "wrote ascmhl/" + *written);
    return *written;
}

}  // namespace vq
