#include "commands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "card_info.h"
#include "check_log.h"
#include "copies.h"
#include "copy.h"
#include "day_report.h"
#include "detached.h"
#include "detect.h"
#include "eject.h"
#include "flags.h"
#include "fsio.h"
#include "in_parts.h"
#include "jobs.h"
#include "known_drives.h"
#include "ledger.h"
#include "records.h"
#include "records_cache.h"
#include "util.h"
#include "version.h"
#include "volume.h"
#include "wire.h"

namespace vq {

namespace {

using json = nlohmann::json;
using ResponderPtr = std::shared_ptr<Responder>;

const std::string kNull = "null";

// One call's arguments, read key by key. A failed read is the shell's
// argument error, naming the argument and the command.
class Args {
public:
    Args(std::string_view command, std::string_view text) : command_(command), text_(text) {}

    std::string error(std::string_view key, std::string_view why) const {
        return "invalid argument " + std::string(key) + " of command " + std::string(command_) + ": " +
               std::string(why);
    }

    std::expected<const json*, std::string> any(std::string_view key) const {
        if (!value_) value_ = json::parse(text_, nullptr, false);
        if (!value_->is_object()) return std::unexpected(error(key, "the arguments are not a JSON object"));
        auto it = value_->find(key);
        if (it == value_->end()) return std::unexpected(error(key, "missing"));
        return &*it;
    }

    std::expected<std::string, std::string> text(std::string_view key) const {
        auto v = any(key);
        if (!v) return std::unexpected(v.error());
        if (!(*v)->is_string()) return std::unexpected(error(key, "expected a string, got " + kind(**v)));
        return (*v)->get<std::string>();
    }

    // A text that names a file or mount: a NUL byte could never reach the system intact.
    std::expected<std::string, std::string> path(std::string_view key) const {
        auto t = text(key);
        if (t && t->find('\0') != std::string::npos) return std::unexpected(error(key, "it holds a NUL byte"));
        return t;
    }

    // A count that may be left out (or null, or no arguments at all): `fallback` then.
    std::expected<std::uint64_t, std::string> count_or(std::string_view key, std::uint64_t fallback) const {
        auto v = any(key);
        if (!v) return fallback;
        if ((*v)->is_null()) return fallback;
        if (!(*v)->is_number_unsigned()) return std::unexpected(error(key, "expected a count, got " + kind(**v)));
        return (*v)->get<std::uint64_t>();
    }

    std::expected<Opts, std::string> opts(std::string_view key) const {
        auto v = any(key);
        if (!v) return std::unexpected(v.error());
        auto o = opts_visit_map(**v);
        if (!o) return std::unexpected(error(key, o.error()));
        return o;
    }

private:
    static std::string kind(const json& v) {
        switch (v.type()) {
            case json::value_t::null: return "null";
            case json::value_t::boolean: return "a boolean";
            case json::value_t::array: return "an array";
            case json::value_t::object: return "an object";
            case json::value_t::string: return "a string";
            default: return "a number";
        }
    }

    std::string_view command_;
    std::string_view text_;
    mutable std::optional<json> value_;  // parsed at the first argument read
};

// Passes on the first answer only, so that a failure after an answer (or a
// second answer) can never reach the page twice.
class AnswerOnce : public Responder {
public:
    explicit AnswerOnce(ResponderPtr inner) : inner_(std::move(inner)) {}
    void resolve(std::string reply_json) override {
        if (!answered_.exchange(true)) inner_->resolve(std::move(reply_json));
    }
    void reject(std::string error) override {
        if (!answered_.exchange(true)) inner_->reject(std::move(error));
    }

private:
    ResponderPtr inner_;
    std::atomic<bool> answered_{false};
};

std::string failed_task_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string("the task failed: ") + e.what();
    } catch (...) {
        return "the task failed";
    }
}

// Runs `body` on the blocking pool and answers with its result; a body
// that throws is answered through `on_failure`.
template <class Body, class Failure>
void answer_later(Host& host, ResponderPtr responder, Body body, Failure on_failure) {
    host.run_blocking([responder, body = std::move(body), on_failure = std::move(on_failure)]() mutable {
        try {
            body(*responder);
        } catch (...) {
            on_failure(*responder, failed_task_text(std::current_exception()));
        }
    });
}

void reject_task(Responder& r, const std::string& why) { r.reject(why); }

// The job commands: win the busy flag, then one detached thread for the job.
template <class Body>
void start_job(const char* refusal, const std::string& job, Body body, Responder& responder) {
    if (busy_flag.exchange(true)) {
        responder.reject(refusal);
        return;
    }
    running_job.begin(job);
    if (!start_detached(std::move(body))) {
        busy_flag.store(false);
        responder.reject("the job could not be started: the system refused a new thread");
        return;
    }
    responder.resolve(kNull);
}

nlohmann::ordered_json ui_volume(const VolumeInfo& v) {
    auto text_or_null = [](const std::optional<std::string>& t) { return t ? nlohmann::ordered_json(*t) : nullptr; };
    nlohmann::ordered_json out;
    out["mount"] = display_path(v.mount);
    out["name"] = v.name;
    out["fs"] = v.fs;
    out["free"] = v.free;
    out["total"] = v.total;
    out["read_only"] = v.read_only;
    out["internal"] = v.internal;
    out["bus"] = text_or_null(v.protocol);
    out["media"] = text_or_null(v.media);
    out["card"] = text_or_null(detect_card(v.mount));
    out["id"] = std::to_string(v.serial) + ":" + v.uuid.value_or("");
    out["silent"] = false;
    return out;
}

// The bound on the list's probe of one drive: short, so that a drive that
// stops answering costs the page one slow poll and no more. A drive slower
// than that keeps its last answer up to the stall limit.
std::chrono::steady_clock::duration probe_limit() {
    return std::min(step_limit(stall_secs()), std::chrono::steady_clock::duration(std::chrono::seconds(5)));
}

VolumeQueries::Probe probe_drive(const DriveMount& drive, const std::vector<std::uint64_t>& system) {
    VolumeQueries::Probe probe;
    auto answer = query_drive(drive, system);
    probe.folder = answer.folder;
    if (answer.volume) {
        probe.name = answer.volume->name;
        probe.volume = ui_volume(*answer.volume);
    }
    return probe;
}

std::string volumes_reply(VolumeQueries& queries) {
    const auto system = system_serials();
    const auto drives = drive_mounts();
    auto probes = queries.probe_all(
        drives, [system](const DriveMount& d) { return probe_drive(d, system); }, probe_limit(),
        step_limit(stall_secs()));
    // As `list_drives`: a device mounted twice is listed at its first mount
    // point; a drive that did not answer is left out of this answer.
    std::vector<nlohmann::ordered_json> listed;
    std::set<std::uint64_t> seen;
    std::optional<KnownDrives> known;  // read only when a volume looks like a card
    for (std::size_t i = 0; i < drives.size(); ++i) {
        if (!probes[i] || !probes[i]->folder) continue;
        if (drives[i].device != 0 && !seen.insert(drives[i].device).second) continue;
        if (!probes[i]->volume) continue;
        nlohmann::ordered_json& v = *probes[i]->volume;
        v["silent"] = probes[i]->silent;
        // A known drive stays a drive whatever appears at its top (as `card_kind`).
        if (!v["card"].is_null()) {
            if (!known) known = known_drives();
            const std::string id = v["id"].get<std::string>();
            if (known->holds(v["name"].get<std::string>(), id.substr(id.find(':') + 1))) v["card"] = nullptr;
        }
        listed.push_back(std::move(v));
    }
    std::sort(listed.begin(), listed.end(),
              [](const auto& a, const auto& b) { return a["mount"].template get<std::string>() <
                                                        b["mount"].template get<std::string>(); });
    std::string out = "[";
    for (const auto& v : listed) {
        if (out.size() > 1) out += ",";
        out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    }
    return out + "]";
}

std::string settings_path() { return app_settings_path(); }

// The settings; "{}" when there are none or they are not JSON, the records
// file's sentence when the file cannot be read.
std::expected<std::string, std::string> settings_load() {
    auto bytes = read_records_text(kSettingsFile);
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return "{}";
    json value = json::parse(**bytes, nullptr, false);
    if (value.is_discarded()) return "{}";
    return json_text(value);
}

std::expected<void, std::string> settings_save(const json& value) {
    if (auto made = make_records_dir(); !made) return made;
    return atomic_write(settings_path(), value.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string ui_test_reply() {
    const char* path = std::getenv("VEXA_QOR_UI_TEST");
    if (!path || !valid_utf8(path)) return kNull;
    auto script = read_whole_file(path);
    if (!script || !valid_utf8(*script)) return kNull;
    return json_text(*script);
}

// What each ledger key the page reads must hold; a line with a member of
// another kind is damaged.
enum class Kind { text, texts, flag, count, disk_lists };

bool has_kind(const json& v, Kind kind) {
    auto texts = [](const json& a) {
        return a.is_array() && std::all_of(a.begin(), a.end(), [](const json& e) { return e.is_string(); });
    };
    switch (kind) {
        case Kind::text: return v.is_string();
        case Kind::texts: return texts(v);
        case Kind::flag: return v.is_boolean();
        case Kind::count: return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
        case Kind::disk_lists: return v.is_array() && std::all_of(v.begin(), v.end(), texts);
    }
    return false;
}

// The member of `entry` that is not of its kind, with the kind it should be; none when well formed.
std::optional<std::string> damaged_member(const json& entry) {
    static const struct {
        const char* key;
        Kind kind;
        const char* wanted;
    } kinds[] = {
        {"bytes", Kind::count, "a count"},          {"camera", Kind::text, "a text"},
        {"card_uuid", Kind::text, "a text"},        {"date", Kind::text, "a text"},
        {"dests", Kind::texts, "a list of texts"},  {"end_local", Kind::text, "a text"},
        {"files", Kind::count, "a count"},          {"fingerprint", Kind::text, "a text"},
        {"hash", Kind::text, "a text"},             {"legacy_fingerprint", Kind::text, "a text"},
        {"project", Kind::text, "a text"},          {"result", Kind::text, "a text"},
        {"roll", Kind::text, "a text"},             {"safe", Kind::flag, "true or false"},
        {"tool", Kind::text, "a text"},             {"verified", Kind::texts, "a list of texts"},
        {"verified_disks", Kind::disk_lists, "a list of lists of texts"},
        {"verified_volumes", Kind::texts, "a list of texts"},
    };
    for (const auto& k : kinds) {
        auto it = entry.find(k.key);
        if (it != entry.end() && !has_kind(*it, k.kind)) return "\"" + std::string(k.key) + "\" is not " + k.wanted;
    }
    return std::nullopt;
}

// The end of the JSON value that starts at `i` in `s`, a value the JSON
// reader took; npos where it does not end.
std::size_t value_end(std::string_view s, std::size_t i) {
    std::size_t depth = 0;
    bool in_text = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (in_text) {
            if (c == '\\') {
                ++i;  // the escaped character
            } else if (c == '"') {
                in_text = false;
                if (depth == 0) return i + 1;
            }
            continue;
        }
        if (c == '"') in_text = true;
        else if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') {
            if (depth == 0) return i;  // a number or word ends at its object's end
            if (--depth == 0) return i + 1;
        } else if (c == ',' && depth == 0) return i;
    }
    return std::string_view::npos;
}

// A history row written from the ledger line's own text with `added` (keys in
// byte order) set, as the row's value would be written: only a line of one
// compact object whose keys are plain texts in strictly increasing byte
// order (as the ledger writes them), none of them a key of `added`. None for
// any other line: the row is then written from its value.
std::optional<std::string> spliced_row(std::string_view line,
                                       const std::vector<std::pair<std::string_view, std::string>>& added) {
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return std::nullopt;
    std::string out;
    out.reserve(line.size() + 64);
    out += '{';
    std::size_t next = 0;  // the first of `added` not yet written
    bool first = true;
    auto put = [&](std::string_view key, std::string_view text) {
        if (!first) out += ',';
        first = false;
        ((out += '"') += key) += "\":";
        out += text;
    };
    std::optional<std::string_view> previous;
    std::size_t i = 1;
    while (i < line.size() - 1) {
        if (line[i] != '"') return std::nullopt;
        const std::size_t close = line.find('"', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view key = line.substr(i + 1, close - i - 1);
        if (key.find('\\') != std::string_view::npos || (previous && key <= *previous) ||
            close + 1 >= line.size() || line[close + 1] != ':')
            return std::nullopt;
        previous = key;
        for (; next < added.size() && added[next].first <= key; ++next) {
            if (added[next].first == key) return std::nullopt;
            put(added[next].first, added[next].second);
        }
        const std::size_t end = value_end(line, close + 2);
        if (end == std::string_view::npos || end == close + 2) return std::nullopt;
        put(key, line.substr(close + 2, end - close - 2));
        if (end == line.size() - 1) break;
        if (line[end] != ',') return std::nullopt;
        i = end + 1;
    }
    if (i >= line.size() - 1 && line.size() != 2) return std::nullopt;  // a trailing comma
    for (; next < added.size(); ++next) put(added[next].first, added[next].second);
    return out += '}';
}

// The ledger newest first, well-formed entries only: a damaged one would
// reach the page as it is and could blank the whole history. Each one left
// out is logged. Each row says where its card stands now (`standings`), set
// into the line's own text where it can be (`spliced_row`).
std::expected<std::string, std::string> history_reply(RecordsCache& cache, std::uint64_t min_copies) {
    std::string out = "[";
    auto answered = cache.use([&](const Records& records) {
        const std::vector<LedgerEntry>& entries = records.ledger;
        // Years of rows are judged, counted and written in a few parts at
        // once: each part counts from the whole ledger, and writes only its
        // own rows. A failure in any part reaches the caller as the task's own.
        constexpr std::size_t kPartRows = 1000;
        std::vector<std::optional<std::string>> damaged(entries.size());
        const std::size_t judged = std::clamp<std::size_t>(entries.size() / kPartRows, 1, 4);
        run_in_parts(judged, [&](std::size_t p) {
            for (std::size_t i = entries.size() * p / judged; i < entries.size() * (p + 1) / judged; ++i)
                damaged[i] = damaged_member(entries[i]);
        });
        std::vector<std::size_t> rows;
        rows.reserve(entries.size());
        for (std::size_t i = entries.size(); i-- > 0;) {
            if (damaged[i]) {
                std::fprintf(stderr, "vexa-qor: history leaves out ledger entry %zu (%s/%s): %s\n", i + 1,
                             entry_project(entries[i]).c_str(), entry_roll(entries[i]).c_str(), damaged[i]->c_str());
                continue;
            }
            rows.push_back(i);
        }
        const std::size_t parts = std::clamp<std::size_t>(rows.size() / kPartRows, 1, 4);
        auto part_rows = [&](std::size_t p) {
            return std::vector<std::size_t>(
                rows.begin() + static_cast<std::ptrdiff_t>(rows.size() * p / parts),
                rows.begin() + static_cast<std::ptrdiff_t>(rows.size() * (p + 1) / parts));
        };
        std::vector<std::string> texts(parts);
        run_in_parts(parts, [&](std::size_t p) {
            const std::vector<std::size_t> mine = part_rows(p);
            std::vector<Standing> now = standings(entries, mine, records.checks, min_copies);
            for (std::size_t r = 0; r < mine.size(); ++r) {
                if (r > 0) texts[p] += ',';
                const std::size_t i = mine[r];
                std::optional<std::string> text;
                if (i < records.ledger_lines.size())
                    text = spliced_row(records.ledger_lines[i],
                                       {{"copies_now", std::to_string(now[r].copies_now)},
                                        {"failed_checks", json_text(now[r].failed_checks)},
                                        {"safe_now", now[r].safe_now ? "true" : "false"}});
                if (!text) {
                    json row = entries[i];
                    row["copies_now"] = now[r].copies_now;
                    row["failed_checks"] = std::move(now[r].failed_checks);
                    row["safe_now"] = now[r].safe_now;
                    text = json_text(row);
                }
                texts[p] += *text;
            }
        });
        for (const std::string& text : texts) {
            if (text.empty()) continue;
            if (out.size() > 1) out += ',';
            out += text;
        }
    });
    if (!answered) return std::unexpected(answered.error());
    return out + "]";
}

// The maker's site and nothing else: the first (root length + 1) bytes must
// be the root and "/".
bool is_site_url(std::string_view url) {
    const std::string prefix = std::string(VQ_SITE) + "/";
    return url.size() >= prefix.size() && url.compare(0, prefix.size(), prefix) == 0;
}

// The body of one named command; false for a name that is no command.
bool run_command(const std::shared_ptr<Host>& host, std::string_view name, const Args& args,
                 const ResponderPtr& responder) {
    Responder& r = *responder;
    auto reject_if = [&](const auto& value) {
        if (value) return false;
        r.reject(value.error());
        return true;
    };

    switch (name.size()) {
        case 4:
            if (name == "seal") {
                auto job = args.text("job");
                if (reject_if(job)) return true;
                auto path = args.path("path");
                if (reject_if(path)) return true;
                // A seal reads the cancel flag too: one left from an earlier job must not stop it.
                start_job("something else is running", *job,
                          [host, job = *job, path = *path] { run_seal_job(host, job, path); }, r);
                return true;
            }
            if (name == "quit") {
                cancel_flag.exchange(true);
                host->exit(0);
                r.resolve(kNull);
                return true;
            }
            return false;
        case 5:
            if (name == "start") {
                auto job = args.text("job");
                if (reject_if(job)) return true;
                auto opts = args.opts("opts");
                if (reject_if(opts)) return true;
                start_job("another offload is running", *job,
                          [host, job = *job, opts = *opts] { run_offload_job(host, job, opts); }, r);
                return true;
            }
            if (name == "check") {
                auto job = args.text("job");
                if (reject_if(job)) return true;
                auto path = args.path("path");
                if (reject_if(path)) return true;
                start_job("something else is running", *job,
                          [host, job = *job, path = *path] { run_check_job(host, path, job); }, r);
                return true;
            }
            if (name == "eject") {
                auto mount = args.path("mount");
                if (reject_if(mount)) return true;
                // An argument that begins with '-' would be read as an option.
                if (mount->starts_with("-")) {
                    r.reject(args.error("mount", "it begins with '-'"));
                    return true;
                }
                answer_later(
                    *host, responder,
                    [mount = *mount](Responder& out) {
                        auto done = eject_volume(mount);
                        if (done) out.resolve(kNull);
                        else out.reject(done.error());
                    },
                    reject_task);
                return true;
            }
            return false;
        case 6:
            if (name == "cancel") {
                // Only the job it names, and only while that job runs: a stop
                // that arrives after its job ended is answered without effect.
                auto job = args.text("job");
                if (reject_if(job)) return true;
                running_job.cancel(*job);
                r.resolve(kNull);
                return true;
            }
            if (name == "reveal") {
                auto path = args.path("path");
                if (reject_if(path)) return true;
                // The file manager is asked over the bus: never on the window's thread.
                host->run_blocking([host, path = *path] { host->reveal(path); });
                r.resolve(kNull);
                return true;
            }
            return false;
        case 7:
            if (name == "volumes") {
                // A dead network mount can hold statvfs, so not on the window's thread.
                answer_later(
                    *host, responder,
                    [host](Responder& out) {
                        std::string reply = volumes_reply(host->volume_queries());
                        out.resolve(std::move(reply));
                    },
                    reject_task);
                return true;
            }
            if (name == "running") {
                r.resolve(busy_flag.load() ? "true" : "false");
                return true;
            }
            if (name == "history") {
                auto min_copies = args.count_or("min_copies", OffloadConfig{}.min_copies);
                if (reject_if(min_copies)) return true;
                // Years of records take a while: never on the window's thread.
                answer_later(
                    *host, responder,
                    [host, min_copies = *min_copies](Responder& out) {
                        auto list = history_reply(host->records_cache(), min_copies);
                        if (list) out.resolve(*list);
                        else out.reject(list.error());
                    },
                    reject_task);
                return true;
            }
            if (name == "ui_test") {
                r.resolve(ui_test_reply());
                return true;
            }
            return false;
        case 8:
            if (name == "open_url") {
                auto url = args.text("url");
                if (reject_if(url)) return true;
                if (is_site_url(*url)) host->open(*url);
                r.resolve(kNull);
                return true;
            }
            if (name == "defaults") {
                json out = json::object();
                out["logs"] = display_path(logs_dir());
                out["operator"] = operator_name();
                out["os"] = "linux";
                out["today"] = today_date();
                out["version"] = VQ_VERSION;
                r.resolve(json_text(out));
                return true;
            }
            return false;
        case 9:
            if (name == "card_info") {
                auto mount = args.path("mount");
                if (reject_if(mount)) return true;
                auto min_copies = args.count_or("min_copies", OffloadConfig{}.min_copies);
                if (reject_if(min_copies)) return true;
                answer_later(
                    *host, responder,
                    [host, mount = *mount, min_copies = *min_copies](Responder& out) {
                        auto info = read_card_info(host->volume_queries(), mount, min_copies);
                        std::string reply = info ? json_text(*info) : std::string();
                        if (info) out.resolve(std::move(reply));
                        else out.reject(info.error());
                    },
                    reject_task);
                return true;
            }
            if (name == "preflight") {
                auto opts = args.opts("opts");
                if (reject_if(opts)) return true;
                answer_later(
                    *host, responder,
                    [opts = *opts](Responder& out) {
                        std::string reply = json_text(run_preflight(opts));
                        out.resolve(std::move(reply));
                    },
                    [](Responder& out, const std::string& why) { out.resolve(json_text(preflight_failed(why))); });
                return true;
            }
            if (name == "open_path") {
                auto path = args.path("path");
                if (reject_if(path)) return true;
                // The opener takes addresses as well: only a path goes to it
                // here; a site goes through `open_url` and its check.
                if (path->starts_with('/')) host->open(long_path(*path));
                r.resolve(kNull);
                return true;
            }
            return false;
        case 10:
            if (name == "day_report") {
                auto day = args.path("day");
                if (reject_if(day)) return true;
                if (day->find('/') != std::string::npos) {
                    r.reject(args.error("day", "it names a file and may not hold '/'"));
                    return true;
                }
                auto min_copies = args.count_or("min_copies", OffloadConfig{}.min_copies);
                if (reject_if(min_copies)) return true;
                // It reads the check log and looks at the copies' drives.
                answer_later(
                    *host, responder,
                    [host, day = *day, min_copies = *min_copies](Responder& out) {
                        auto path = day_report(*host, day, min_copies);
                        if (path) out.resolve(json_text(*path));
                        else out.reject(path.error());
                    },
                    reject_task);
                return true;
            }
            return false;
        case 12:
            if (name == "suggest_roll") {
                auto project = args.text("project");
                if (reject_if(project)) return true;
                r.resolve(json_text(next_roll_name(*project)));
                return true;
            }
            return false;
        case 13:
            if (name == "settings_load") {
                auto settings = settings_load();
                if (settings) r.resolve(std::move(*settings));
                else r.reject(settings.error());
                return true;
            }
            if (name == "settings_save") {
                auto v = args.any("v");
                if (reject_if(v)) return true;
                auto saved = settings_save(**v);
                if (saved) r.resolve(kNull);
                else r.reject(saved.error());
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace

bool dispatch_command(const std::shared_ptr<Host>& host, std::string_view name, std::string_view args_json,
                      std::shared_ptr<Responder> responder) {
    if (name.size() < 4 || name.size() > 13) return false;
    const Args args(name, args_json);
    auto once = std::make_shared<AnswerOnce>(std::move(responder));
    try {
        return run_command(host, name, args, once);
    } catch (...) {
        once->reject(failed_task_text(std::current_exception()));
        return true;
    }
}

}  // namespace vq
