#include "jobs.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "copy.h"
#include "detect.h"
#include "card_info.h"
#include "check_log.h"
#include "copies.h"
#include "ledger.h"
#include "records.h"
#include "volume.h"
#include "detached.h"
#include "flags.h"
#include "fsio.h"
#include "known_drives.h"
#include "offload.h"
#include "scan.h"
#include "sinks.h"
#include "util.h"
#include "verify.h"

namespace vq {

namespace {

using json = nlohmann::json;

// Clears the busy flag when it goes out of scope, however the job ends.
// Declared after the keep-awake guard, so the flag is cleared first.
struct ClearBusy {
    ClearBusy() = default;
    ClearBusy(const ClearBusy&) = delete;
    ClearBusy& operator=(const ClearBusy&) = delete;
    ~ClearBusy() { busy_flag.store(false); }
};

void emit_event(Host& host, const std::string& job, json event) {
    host.emit("qor-event", json_text(event_payload(job, std::move(event))));
}

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

json check_result_ok(const VerifyResult& r, const std::string& roll) {
    json out = json::object();
    out["bytes"] = r.bytes;
    out["files"] = r.files;
    out["ok"] = !r.failed;
    out["problems"] = r.problems;
    out["roll"] = roll;
    out["source"] = r.source;
    return out;
}

json check_result_error(const std::string& error, const std::string& roll) {
    json out = json::object();
    out["bytes"] = 0;
    out["files"] = 0;
    out["ok"] = false;
    out["problems"] = json::array({error});
    out["roll"] = roll;
    return out;
}

// What a check finds below the folder it was given.
struct CheckSearch {
    std::vector<std::string> rolls;                // folders with hash lists
    std::vector<UnverifiedFolder> unverified;      // copies without one
    bool on_card = false;                          // the folder lies on a camera card
    // The volume of each folder found, by its long path: the check's outcome
    // is kept with it.
    std::map<std::string, std::optional<VolumeInfo>> volumes;
};

// Keeps the outcome of one checked folder with the copy it is; a failure to
// keep it is said (in the log, and in the check's answer through
// `not_kept`), as the card's status would otherwise go on counting a copy
// that failed.
void keep_outcome(const CheckSearch& search, const std::vector<LedgerEntry>& ledger, const std::string& folder,
                  bool ok, EmitterUi& sink, std::vector<std::string>& not_kept) {
    auto it = search.volumes.find(folder);
    const std::optional<VolumeInfo> volume = it == search.volumes.end() ? std::nullopt : it->second;
    const CopyName copy = checked_copy(folder, volume, ledger);
    if (auto kept = record_check(check_line(folder, volume, ok, format_local_time(now_local()), copy)); !kept) {
        const std::string why = "could not keep the outcome of the check of " + display_path(folder) + ": " +
                                kept.error();
        sink.log(LogStyle::bad, why);
        not_kept.push_back(why);
    }
}

// Roll folders of every offload the ledger holds, as long paths.
std::vector<std::string> known_roll_folders(const std::vector<LedgerEntry>& ledger) {
    std::vector<std::string> out;
    for (const auto& entry : ledger)
        for (const auto& dest : entry_strings(entry, "dests")) out.push_back(long_path(dest));
    return out;
}

// Runs a job's body, which sets `ended` once it has sent its terminal event.
// A body that throws before that still ends the job: `ending` sends the
// terminal event with the failure's words, so the page's queue moves on.
template <class Body, class Ending>
void run_to_its_end(Body body, Ending ending) {
    bool ended = false;
    try {
        body(ended);
    } catch (...) {
        if (ended) return;
        const std::string words = exception_text(std::current_exception());
        try {
            ending(words);
        } catch (...) {
            // The host could not even send that: nothing is left to say it with.
        }
    }
}

void emit_stopped(Host& host, const std::string& job, const std::string& roll, const std::string& why) {
    const std::string message = page_words(why);
    json stopped = json::object();
    stopped["message"] = message;
    stopped["type"] = "stopped";
    emit_event(host, job, std::move(stopped));
    host.notify(roll + ": stopped", message);
}

void emit_check_done(Host& host, const std::string& job, const std::string& message) {
    json done = json::object();
    done["message"] = message;
    done["not_recorded"] = nullptr;
    done["results"] = json::array();
    done["type"] = "check_done";
    emit_event(host, job, std::move(done));
}

void emit_seal_done(Host& host, const std::string& job, const std::expected<std::string, std::string>& sealed) {
    json done = json::object();
    done["message"] = sealed ? "Sealed. Wrote ascmhl/" + *sealed + "." : sealed.error();
    done["ok"] = sealed.has_value();
    done["type"] = "seal_done";
    emit_event(host, job, std::move(done));
}

// Why a folder must not be sealed, or none.
std::optional<std::string> seal_refusal(const std::string& path, const std::vector<std::uint64_t>& system,
                                        const KnownDrives& known) {
    const std::string shown = display_path(long_path(path));
    // The hash lists would go onto the card itself, which is then no longer
    // the card the camera wrote.
    if (on_camera_card(long_path(path), system, known))
        return shown + " is on a camera card. Seal never writes to a card: offload it, or seal a copy on a drive.";
    // A seal of nothing could never be checked.
    if (auto scan = scan_card(long_path(path), false); scan && scan->files.empty())
        return shown + " holds no files. There is nothing to seal.";
    return std::nullopt;
}

}  // namespace

std::string app_settings_path() { return records_path(kSettingsFile.name); }

std::string settings_operator() {
    // A settings file that cannot be read signs with the login name, as one
    // that holds no name does; the page says what is wrong with it.
    if (auto bytes = read_records_text(kSettingsFile); bytes && *bytes) {
        const json settings = json::parse(**bytes, nullptr, false);
        if (settings.is_object()) {
            auto it = settings.find("operator");
            if (it != settings.end() && it->is_string() && !trim_white_space(it->get<std::string>()).empty())
                return trim_white_space(it->get<std::string>());
        }
    }
    return operator_name();
}

bool on_camera_card(const std::string& path, const std::vector<std::uint64_t>& system, const KnownDrives& known) {
    auto volume = volume_info(path, system);
    return volume && card_kind(*volume, known).has_value();
}

std::string trim_white_space(std::string_view text) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    int32_t end = length;
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = prev;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

OffloadConfig job_config_from_opts(const Opts& opts) {
    OffloadConfig config = default_config();
    config.source = opts.source;
    config.dests = opts.dests;
    config.roll = trim_white_space(opts.roll);
    config.project = trim_white_space(opts.project);
    if (opts.operator_name && !trim_white_space(*opts.operator_name).empty())
        config.operator_name = *opts.operator_name;
    if (opts.date && !opts.date->empty()) config.date = *opts.date;
    if (opts.min_copies) config.min_copies = *opts.min_copies;
    config.yes = true;
    config.again = opts.again.value_or(false);
    config.retry = opts.retry.value_or(false);
    if (opts.hash)
        if (auto algo = parse_hash_algo(*opts.hash)) config.hash = *algo;
    return config;
}

void run_offload_job(std::shared_ptr<Host> host, std::string job, Opts opts) {
    std::unique_ptr<KeepAwake> guard;
    ClearBusy clear_busy;
    run_to_its_end(
        [&](bool& ended) {
            guard = host->keep_awake(AwakeKind::offload, "Offloading a camera card");
            const OffloadConfig config = job_config_from_opts(opts);
            // The "done" event also says where the card stands with this run's
            // copies and its earlier provable ones: lines from here on are this run's.
            const auto ledger = read_ledger();
            if (!ledger) {
                ended = true;
                emit_stopped(*host, job, config.roll, ledger.error());
                return;
            }
            const std::size_t ledger_before = ledger->size();
            auto sink = std::make_shared<EmitterUi>(host, job, [config, ledger_before](json& done) {
                std::vector<std::string> verified;
                if (auto it = done.find("verified"); it != done.end() && it->is_array())
                    for (const auto& v : *it)
                        if (v.is_string()) verified.push_back(v.get<std::string>());
                auto card = copies_after_run(config.project, config.roll, verified, ledger_before,
                                             config.min_copies);
                done["card_copies"] = card ? card->copies.size() : 0;
                done["card_safe"] = card && card->safe;
                // None counted, and the page told why.
                if (!card) done["warnings"].push_back(card.error());
            });

            std::expected<OffloadOutcome, std::string> outcome;
            try {
                outcome = run_offload(config, sink);
            } catch (...) {
                outcome = std::unexpected(stop_message("the offload stopped on an internal error: " +
                                                       exception_text(std::current_exception())));
            }
            // Threads the engine walked away from may still hold the sink.
            sink->close();

            if (outcome) {
                ended = true;
                const char* verdict = outcome->failed ? "do not format" : outcome->safe ? "safe to format" : "verified";
                host->notify(config.roll + ": " + verdict, page_words(outcome->message));
            } else {
                ended = true;
                emit_stopped(*host, job, config.roll, outcome.error());
            }
        },
        [&](const std::string& words) {
            emit_stopped(*host, job, trim_white_space(opts.roll),
                         stop_message("the offload stopped on an internal error: " + words));
        });
}

void run_seal_job(std::shared_ptr<Host> host, std::string job, std::string path) {
    ClearBusy clear_busy;
    run_to_its_end(
        [&](bool& ended) {
            auto sink = std::make_shared<EmitterUi>(host, job);
            std::expected<std::string, std::string> sealed;
            try {
                // The settings and ledger are read here: the bounded call may
                // outlive the job and must read no environment or records.
                auto refusal = call_within(step_limit(stall_secs()),
                                           [path, system = system_serials(), known = known_drives()] {
                                               return seal_refusal(path, system, known);
                                           });
                if (!refusal)
                    sealed = std::unexpected(display_path(long_path(path)) +
                                             " stopped answering. Disconnected or failing?");
                else if (*refusal)
                    sealed = std::unexpected(**refusal);
                else
                    sealed = seal_folder(path, HashAlgo::xxh64, sink, settings_operator());
            } catch (...) {
                sealed = std::unexpected("the seal stopped on an internal error: " +
                                         exception_text(std::current_exception()));
            }
            sink->close();
            ended = true;
            emit_seal_done(*host, job, sealed);
        },
        [&](const std::string& words) {
            emit_seal_done(*host, job, std::unexpected("the seal stopped on an internal error: " + words));
        });
}

namespace {

// The check's body; sets `ended` as it sends its terminal event.
void check_job(const std::shared_ptr<Host>& host, const std::string& path, const std::string& job, bool& ended) {
    const std::string root = long_path(path);
    // Without the ledger, a copy that never verified could not be told from
    // a folder of other files: the check does not start.
    const auto read = read_ledger();
    if (!read) {
        ended = true;
        emit_check_done(*host, job, read.error());
        return;
    }
    const std::vector<LedgerEntry>& ledger = *read;
    const std::vector<std::string> ledger_rolls = known_roll_folders(ledger);
    // A folder on a volume that stopped answering must not hold the busy flag
    // for ever: the search is bounded like every other read of the check.
    auto found = call_within(step_limit(stall_secs()), [root, ledger_rolls, system = system_serials(),
                                                        known = known_drives()] {
        CheckSearch search;
        find_mhl_folders(root, "", 5, search.rolls);
        // A camera card holds originals, never copies to speak of.
        search.on_card = on_camera_card(root, system, known);
        if (!search.on_card) search.unverified = find_unverified_folders(root, 5, ledger_rolls);
        for (const auto& roll : search.rolls) {
            const std::string folder = join_rel(root, roll);
            search.volumes[folder] = volume_info(folder, system);
        }
        for (const auto& folder : search.unverified) {
            const std::string path = join_rel(root, folder.rel);
            search.volumes[path] = volume_info(path, system);
        }
        return search;
    });
    if (!found) {
        ended = true;
        emit_check_done(*host, job, display_path(root) + " stopped answering. Disconnected or failing?");
        return;
    }
    const std::vector<std::string> rolls = std::move(found->rolls);

    if (rolls.empty() && found->unverified.empty()) {
        ended = true;
        // Sealing would write onto the card, so a card gets no such advice.
        emit_check_done(*host, job,
                        found->on_card
                            ? "No offloads in here: no ASC MHL, no .mhl and no vexa-qor record."
                            : "No offloads in here: no ASC MHL, no .mhl and no vexa-qor record. Use Seal to make one.");
        return;
    }

    const std::string author = settings_operator();
    auto job_sink = std::make_shared<EmitterUi>(host, job);
    json results = json::array();
    std::vector<std::string> not_kept;  // outcomes the check log could not keep
    std::size_t failed = 0;
    std::size_t checked = 0;
    // A copy without hash list can't be checked: it is a problem of its own.
    for (const auto& folder : found->unverified) {
        const std::string path = join_rel(root, folder.rel);
        const std::string shown = display_path(path);
        results.push_back(check_result_error(
            folder.unfinished ? "unfinished copy in " + shown : "not verified: " + shown + " has no hash list",
            shown));
        keep_outcome(*found, ledger, path, false, *job_sink, not_kept);
        ++failed;
    }
    std::size_t next = 0;
    for (; next < rolls.size(); ++next) {
        if (cancel_flag.load()) break;
        const std::string folder = join_rel(root, rolls[next]);
        const std::string shown = display_path(folder);
        json begin = json::object();
        begin["roll"] = shown;
        begin["type"] = "check_roll";
        emit_event(*host, job, std::move(begin));

        auto sink = std::make_shared<EmitterUi>(host, job);
        std::expected<VerifyResult, std::string> result;
        try {
            result = verify_folder(shown, true, sink, author);
        } catch (...) {
            result = std::unexpected("the check stopped on an internal error: " +
                                     exception_text(std::current_exception()));
        }
        sink->close();
        // Stopped in the middle of this folder: it stands as not checked.
        if (!result && cancel_flag.load()) break;
        ++checked;
        if (result) {
            results.push_back(check_result_ok(*result, shown));
            if (result->failed) ++failed;
        } else {
            results.push_back(check_result_error(result.error(), shown));
            ++failed;
        }
        keep_outcome(*found, ledger, folder, result && !result->failed, *job_sink, not_kept);
    }
    // A cancelled check has not looked at every copy: it never says
    // "passed", and what it left out stands in the results as not checked.
    const bool stopped = next < rolls.size();
    for (std::size_t i = next; i < rolls.size(); ++i) {
        const std::string shown = display_path(join_rel(root, rolls[i]));
        results.push_back(check_result_error("not checked: the check was stopped", shown));
    }

    // In folder order, whatever order they were looked at in.
    std::stable_sort(results.begin(), results.end(), [](const json& a, const json& b) {
        return a["roll"].get<std::string>() < b["roll"].get<std::string>();
    });
    // The summary counts the rows it lists, those left unchecked included.
    const std::size_t count = results.size();
    const std::size_t unchecked = rolls.size() - next;
    std::string title;
    std::string summary;
    if (failed > 0) {
        title = "Check failed";
        summary = std::to_string(failed) + " of " + std::to_string(count) + " failed";
        if (stopped) summary += ", " + std::to_string(unchecked) + " not checked: the check was stopped";
        summary += ". Don't trust those copies.";
    } else if (stopped) {
        title = "Check stopped";
        summary = checked == 0 ? "Stopped before any copy was checked."
                               : "Stopped after " + std::to_string(checked) + " of " +
                                     std::to_string(rolls.size()) +
                                     ". Those check out; the rest were not checked.";
    } else {
        title = "Check passed";
        summary = count == 1 ? "The copy checks out." : "All " + std::to_string(count) + " copies check out.";
    }
    host->notify(title, summary);

    json done = json::object();
    done["message"] = summary;
    done["not_recorded"] = not_kept.empty() ? json(nullptr) : json(join(not_kept, "\n"));
    done["results"] = std::move(results);
    done["type"] = "check_done";
    job_sink->close();
    ended = true;
    emit_event(*host, job, std::move(done));
}

}  // namespace

void run_check_job(std::shared_ptr<Host> host, std::string path, std::string job) {
    std::unique_ptr<KeepAwake> guard;
    ClearBusy clear_busy;
    run_to_its_end(
        [&](bool& ended) {
            guard = host->keep_awake(AwakeKind::check, "Checking copies");
            check_job(host, path, job, ended);
        },
        [&](const std::string& words) {
            emit_check_done(*host, job, "the check stopped on an internal error: " + words +
                                            ". Check again before trusting those copies.");
        });
}

}  // namespace vq
