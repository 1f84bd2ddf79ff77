#include "offload.h"

#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "detached.h"
#include "fsio.h"
#include "hash.h"
#include "ledger.h"
#include "record.h"
#include "report.h"
#include "roll_folder.h"
#include "unique_fd.h"
#include "util.h"
#include "verify_phase.h"
#include "version.h"
#include "volume.h"


namespace vq {
namespace {

using SteadyClock = std::chrono::steady_clock;

double seconds_since(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

SteadyClock::duration stall_limit() { return step_limit(stall_secs()); }

// Every step on a card or drive that could block forever runs bounded, so a
// dead drive fails alone instead of hanging the offload. Below the drive's
// root no link is followed and no mount point crossed.
std::expected<void, std::string> bounded_make_dir(const DestState& dest, const std::string& path) {
    auto result = call_within(stall_limit(), [root = dest_root(dest), path]() -> std::expected<void, std::string> {
        auto made = make_dir_below(root, path);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    if (!result) return std::unexpected("cannot make folder " + display_path(path) + ": no answer");
    return *result;
}

// Takes the roll folder of a retry and clears it: the lock first, then the
// same judgement as the preflight's, as another offload may have finished
// this roll, or anything else have landed there, since. An empty descriptor
// when the folder is gone: it is made afresh like any other.
std::expected<UniqueFd, std::string> clear_for_retry(const PreflightPlan& plan, const DestState& dest, Ui& sink) {
    const std::string root = dest_root(dest);
    const std::string path = dest.path;
    const auto silent = [&] {
        return std::unexpected("cannot clear " + display_path(path) + ": the drive stopped answering");
    };
    auto lock = call_within(stall_limit(), [root, path] { return lock_roll_folder(root, path); });
    if (!lock) return silent();
    if (!*lock && lock->error() == ENOENT) return UniqueFd();
    if (!*lock) {
        if (lock->error() == EWOULDBLOCK) return std::unexpected(in_use_sentence(path));
        return std::unexpected("cannot clear " + display_path(path) + ": " + below_reason(lock->error()));
    }
    auto ledger_read = read_ledger();
    if (!ledger_read) return std::unexpected(ledger_read.error());
    const auto ledger = std::make_shared<const std::vector<LedgerEntry>>(std::move(*ledger_read));
    const RollBounds bounds{2 * stall_limit(), stall_limit(), "cannot clear " + display_path(path) +
                                                                  ": the card stopped answering",
                            "cannot clear " + display_path(path) + ": the drive stopped answering"};
    auto clearable = judge_roll_folder(root, path, plan.roll_card, ledger, true, bounds);
    if (!clearable) return std::unexpected(clearable.error());
    // Logged once the folder is ours to clear, never before a refusal.
    sink.log(LogStyle::warn, clearing_line(path, clearable->what));
    auto cleared = call_within(stall_limit(), [root, path, card = plan.roll_card, judged = std::move(*clearable)] {
        return clear_roll_folder(root, path, *card, judged);
    });
    if (!cleared) return silent();
    if (!*cleared) return std::unexpected(cleared->error());
    return std::move(**lock);
}

// Takes a roll folder just made (or left empty by a clearing): nobody else
// may be writing it, and nothing may have been written into it since the
// preflight found it empty.
std::expected<UniqueFd, std::string> take_for_writing(const std::string& root, const std::string& path) {
    auto lock = lock_roll_folder(root, path);
    if (!lock) {
        if (lock.error() == EWOULDBLOCK) return std::unexpected(in_use_sentence(path));
        return std::unexpected("cannot make folder " + display_path(path) + ": " + below_reason(lock.error()));
    }
    auto names = list_dir_below(root, path);
    if (!names) return std::unexpected(names.error());
    if (!names->empty()) return std::unexpected(not_empty_sentence(path));
    return std::move(*lock);
}

// Clears the roll folders of a retry, then makes every roll folder, each
// locked from then to the verdict. A drive where the folder cannot be made
// fails alone; one that holds anything else by now stops the offload before a
// byte is written.
std::expected<std::vector<UniqueFd>, std::string> take_roll_folders(const PreflightPlan& plan, Ui& sink) {
    std::vector<UniqueFd> locks(plan.dests.size());
    for (const auto& dest : plan.dests) {
        if (std::find(plan.retry_clears.begin(), plan.retry_clears.end(), dest->path) == plan.retry_clears.end())
            continue;
        auto cleared = clear_for_retry(plan, *dest, sink);
        if (!cleared) return std::unexpected(cleared.error());
        locks[dest->index] = std::move(*cleared);
    }
    bool any_live = false;
    for (const auto& dest : plan.dests) {
        if (auto made = bounded_make_dir(*dest, dest->path); !made) {
            mark_dest_failed(*dest, drive_problem_now(*dest).value_or(made.error()), sink);
        } else if (!locks[dest->index]) {
            auto taken = call_within(stall_limit(), [root = dest_root(*dest), path = dest->path] {
                return take_for_writing(root, path);
            });
            if (!taken) {
                mark_dest_failed(*dest, "cannot make folder " + display_path(dest->path) + ": no answer", sink);
            } else if (!*taken) {
                return std::unexpected(taken->error());
            } else {
                locks[dest->index] = std::move(**taken);
            }
        }
        any_live = any_live || dest_is_ok(*dest);
    }
    if (!any_live) return std::unexpected("could not make a folder on any destination.");
    return locks;
}

// The files of a listing by path, in byte order of their paths: a few bytes
// a file, where a set of the paths would copy every one of them.
class PathIndex {
public:
    explicit PathIndex(const std::vector<CardFile>& files) : files_(files), order_(files.size()) {
        for (std::uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
        std::sort(order_.begin(), order_.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return files_[a].path < files_[b].path; });
    }
    // The place in the listing of the file at `path`, or none.
    std::optional<std::size_t> find(const std::string& path) const {
        auto it = std::lower_bound(order_.begin(), order_.end(), path,
                                   [&](std::uint32_t i, const std::string& p) { return files_[i].path < p; });
        if (it == order_.end() || files_[*it].path != path) return std::nullopt;
        return *it;
    }
    // Places in the listing, byte order of their paths.
    const std::vector<std::uint32_t>& order() const { return order_; }

private:
    const std::vector<CardFile>& files_;
    std::vector<std::uint32_t> order_;
};

// The card listed again once the verify phase has re-read it, exactly as
// the scan listed it (only the system entries stay out), and compared as it
// is listed: a file that appeared, vanished or changed since the scan is on
// no drive, or not as it is now, so the card is not safe to format. A name
// like one of our own outputs was refused at the top at the scan, so one
// there now is new. Bounded like every other step on the card.
using Relisting = PendingCall<std::expected<std::vector<std::string>, std::string>>;
Relisting start_relist(const PreflightPlan& plan, std::shared_ptr<const CardScan> before) {
    return start_call([source = plan.source, before]() -> std::expected<std::vector<std::string>, std::string> {
        const PathIndex known(before->files);
        enum : char { unseen, same, changed };
        std::vector<char> state(before->files.size(), unseen);  // by file of the scan
        std::vector<std::string> appeared;
        auto after = scan_card(source, false, [&](CardFile&& f) {
            const auto at = known.find(f.path);
            if (!at) {
                appeared.push_back("card: " + f.path + " appeared on the card during the offload");
                return;
            }
            const CardFile& b = before->files[*at];
            state[*at] = f.size != b.size || f.mtime != b.mtime || f.mtime_nanos != b.mtime_nanos ? changed : same;
        });
        if (!after) return std::unexpected(after.error());
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < state.size(); ++i) {
            if (state[i] == unseen)
                lines.push_back("card: " + before->files[i].path + " vanished from the card during the offload");
            else if (state[i] == changed)
                lines.push_back("card: " + before->files[i].path + " changed on the card during the offload");
        }
        lines.insert(lines.end(), std::make_move_iterator(appeared.begin()), std::make_move_iterator(appeared.end()));
        return lines;
    });
}
std::vector<std::string> relist_card(const Relisting& relisting) {
    auto changes = relisting.wait_for(2 * stall_limit());
    if (!changes) return {"card: stopped answering while it was listed again. Disconnected or failing?"};
    if (!*changes) return {"card: cannot list the card again: " + changes->error()};
    return std::move(**changes);
}

// A file system served from user space (exFAT or NTFS through FUSE) reads its
// drive through the drive's own cache: it is emptied before the re-read, so
// the re-read comes from the drive. Where that can't be done, the target is
// still re-read, and the line returned says how.
std::optional<std::string> drop_cache_before_reread(const std::string& label, const std::string& root,
                                                    const std::string& what) {
    auto dropped = call_within(stall_limit(), [root] { return drop_device_cache(root); });
    if (dropped && *dropped) return std::nullopt;
    return label + ": re-read through the system's cache, not straight from the " + what + " (" +
           (dropped ? dropped->error() : std::string("no answer")) + ")";
}

// Flushes everything the run wrote to the drive (folders, times, entries):
// Linux caches writes to removable drives, and a copy only counts once it is
// on the drive.
using Flush = PendingCall<std::expected<void, std::string>>;
Flush start_sync_drive(const DestState& dest) {
    return start_call([root = dest_root(dest), path = dest.path]() -> std::expected<void, std::string> {
        // A roll folder that can't be reached is its own fault, not the flush's.
        auto fd = open_below(root, path, O_RDONLY | O_DIRECTORY);
        if (!fd) return std::unexpected("cannot reach " + display_path(path) + ": " + below_reason(fd.error()));
        if (::syncfs(fd->get()) != 0) return std::unexpected("flush failed on the drive: " + io_error_text(errno));
        return {};
    });
}
std::expected<void, std::string> synced(const Flush& flush) {
    auto result = flush.wait_for(stall_limit());
    if (!result) return std::unexpected("flush failed on the drive: no answer");
    return *result;
}

// The listing check of one copy, bounded: a drive that stops answering while
// it is listed cannot be listed.
using Listing = PendingCall<std::vector<std::string>>;
Listing start_listing(const DestPtr& dest, const std::shared_ptr<const CardScan>& card) {
    return start_call([dest, card] { return compare_copy_listing(*dest, *card); });
}
std::vector<std::string> listing_lines(const DestPtr& dest, const Listing& listing) {
    auto lines = listing.wait_for(stall_limit());
    if (!lines) return {dest_label(*dest) + ": cannot list the copy"};
    return std::move(*lines);
}

// The outputs of one copy, staged under temporary names, bounded. The record
// is a snapshot of its own, as a call that answers late still reads it; the
// file list and digests in it are shared and never change. They are written
// into the roll folder opened at its making (roll_fd), never by its path:
// whatever a link put in its place since leads nowhere. A roll folder no
// longer at its place has no copy there to call verified.
using StagedPtr = std::shared_ptr<StagedOutputs>;
using Staging = PendingCall<std::expected<StagedPtr, std::string>>;
std::expected<Staging, std::string> start_stage_outputs(const std::shared_ptr<const OffloadRecord>& record,
                                                        const DestState& dest,
                                                        const UniqueFd& roll_fd) {
    auto dir = std::make_shared<const UniqueFd>(::fcntl(roll_fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!*dir) return std::unexpected(io_error_text(errno));
    return start_call([record, dir, roll_folder = dest.path,
                       root = dest_root(dest)]() -> std::expected<StagedPtr, std::string> {
        auto s = stage_outputs_in(*record, dir->get(), roll_folder);
        if (!s) return std::unexpected(s.error());
        if (!still_at(dir->get(), root, roll_folder))
            return std::unexpected(display_path(roll_folder) +
                                   " is no longer the folder the copy was made in (moved, or replaced by a link)");
        return std::make_shared<StagedOutputs>(std::move(*s));
    });
}
std::expected<StagedPtr, std::string> staged_outputs(std::expected<Staging, std::string> staging) {
    if (!staging) return std::unexpected(staging.error());
    auto staged = staging->wait_for(stall_limit());
    if (!staged) return std::unexpected("no answer from the drive");
    return *staged;
}

// Staged outputs let go of (their temporary files removed), or put in
// place, bounded: a drive that stops answering now holds up nothing.
void bounded_drop(StagedPtr staged) {
    if (staged) call_within(stall_limit(), [s = std::move(staged)]() mutable { return s.reset(), true; });
}
using Publishing = PendingCall<std::expected<void, std::string>>;
Publishing start_publish(StagedPtr staged) {
    return start_call([s = std::move(staged)] { return s->publish(); });
}
std::expected<void, std::string> published(const Publishing& publishing) {
    auto put = publishing.wait_for(stall_limit());
    if (!put) return std::unexpected("no answer from the drive");
    return *put;
}

// A problem line names its copy first; the copy's failure, shown after the
// same name, does not repeat it.
std::string without_label(const std::string& line, const std::string& label) {
    const std::string prefix = label + ": ";
    return line.starts_with(prefix) ? line.substr(prefix.size()) : line;
}

std::vector<std::string> empty_file_warnings(const PreflightPlan& plan, const CardScan& scan) {
    std::vector<std::string> lines = scan.warnings;
    for (const auto& path : plan.empty_files) lines.push_back("empty (0 byte) file on the card: " + display_path(path));
    return lines;
}

struct RunState {
    LocalTime start;
    // The scan and the copy-time digests, held once for the whole run: the
    // verify, the listings and the record share them.
    std::shared_ptr<const CardScan> scan;
    std::shared_ptr<const DigestList> hashes;
    double copy_seconds = 0;
    double verify_seconds = 0;
    std::uint64_t verify_targets = 0;
    std::vector<std::string> card_problems;
    std::vector<std::string> problems;
    std::vector<std::string> cache_warnings;  // targets re-read through the system's cache
    std::vector<UniqueFd> roll_dirs;  // by destination: its roll folder, opened and locked at its making
    std::shared_ptr<Progress> meter;
    std::string camera;  // the card's camera kind, worked out once
};

// Copies count per drive: only copies that lie provably apart count, each
// once; one whose media can't be named (a view served from user space, an
// image this process can't trace) counts for none.
std::uint64_t drives_holding(const std::vector<DestPtr>& verified) {
    std::vector<CopyPlace> places;
    for (const auto& d : verified) places.push_back(copy_place(d->volume));
    return count_apart(places);
}

// The run's verdict, settled in one place from the copies as they stand:
// the report's RESULT line, the record, the ledger line, the done event and
// the outcome are all made from it.
struct Verdict {
    bool pass = false;
    bool safe = false;
    std::vector<DestPtr> verified;  // the copies that count as verified, plan order
    std::uint64_t copies = 0;       // of those, the ones on separate drives
    std::string line;               // the verdict line
    std::string result() const { return pass ? "PASS" : "FAIL"; }
};

std::string verdict_line(const OffloadConfig& config, const Verdict& v) {
    if (v.pass) {
        const std::uint64_t n = v.copies;
        const std::string count = std::to_string(n);
        std::string line = "PASS: " + config.roll + " verified on " + count + " " + plural(n, "drive", "drives") + ".";
        if (!v.safe)
            return line + " Only " + count + " " + plural(n, "copy", "copies") + ": do NOT format the card yet.";
        return line + " Safe to hand the card back.";
    }
    std::string line = "FAIL: " + config.roll + " did NOT fully verify. DO NOT FORMAT THIS CARD.";
    const std::uint64_t n = v.verified.size();
    if (n > 0) {
        std::string names;
        for (const auto& d : v.verified) names += (names.empty() ? "" : ", ") + d->volume.name;
        line += " " + std::to_string(n) + " " + plural(n, "copy", "copies") + " did verify (" + names + ").";
    }
    return line;
}

// A copy counts as verified when the card read back without a problem and
// the copy has no failure; PASS when every copy of the plan did.
Verdict settle(const OffloadConfig& config, const PreflightPlan& plan, const std::vector<std::string>& card_problems) {
    Verdict v;
    if (card_problems.empty())
        for (const auto& dest : plan.dests)
            if (dest_is_ok(*dest)) v.verified.push_back(dest);
    v.pass = card_problems.empty() && v.verified.size() == plan.dests.size();
    v.copies = drives_holding(v.verified);
    v.safe = v.pass && v.copies >= config.min_copies;
    v.line = verdict_line(config, v);
    return v;
}

// Clip check: opens every clip of the card and adds its warnings. A stop
// asked for meanwhile ends the run as any other stop does.
std::expected<std::vector<ClipResult>, std::string> check_clips(const OffloadConfig& config, const PreflightPlan& plan,
                                                                const std::vector<CardFile>& files, Progress& meter,
                                                                std::vector<std::string>& warnings, Ui& sink) {
    if (!config.check_clips) return std::vector<ClipResult>{};
    // Opening many clips takes a while after the read-back: a step of
    // its own, counted in clips, so the run never sits at "verify 100 %".
    sink.event(PhaseEvent{"clips"});
    sink.log(LogStyle::plain, "Checking clips ...");
    meter.start_phase("clips ", static_cast<std::int64_t>(clip_files(files).size()));
    std::size_t told = 0;
    ProbeSetup probe = default_probe_setup();
    probe.stop = &cancel_flag;  // a stop ends the running prober too
    auto check = run_clip_check(plan.source, files, probe,
                                [&](std::size_t opened, std::size_t count, const std::string& next) {
                                    meter.set_item(next, next.empty() ? opened : opened + 1, count);
                                    meter.add(static_cast<std::int64_t>(opened - told));
                                    told = opened;
                                    return !cancel_flag.load();
                                });
    meter.finish();
    if (cancel_flag.load()) return std::unexpected(stop_message("stopped"));
    warnings.insert(warnings.end(), check.warnings.begin(), check.warnings.end());
    return std::move(check.clips);
}

// Every failed destination is named at least once.
void name_failed_copies(const PreflightPlan& plan, std::vector<std::string>& problems) {
    for (const auto& dest : plan.dests) {
        auto failure = dest_failure(*dest);
        if (!failure) continue;
        std::string label = dest_label(*dest);
        bool named = false;
        for (const auto& p : problems) named = named || p.starts_with(label);
        if (!named) problems.push_back(label + ": " + *failure);
    }
}

struct StagedCopy {
    DestPtr dest;
    StagedPtr outputs;
};

// Write outputs: every verified copy's outputs are staged under temporary
// names, carrying the verdict as it stands. A copy whose outputs cannot be
// written fails; the verdict is then settled again and every copy's outputs
// are staged again, so that no copy's files say more than the final verdict.
// Each round loses a copy, so this ends.
std::vector<StagedCopy> write_outputs_step(const OffloadConfig& config, const PreflightPlan& plan,
                                           const RunState& run, OffloadRecord& record, Verdict& verdict,
                                           std::vector<std::string>& problems, Ui& sink) {
    for (;;) {
        record.result = verdict.result();
        record.copies = verdict.copies;
        record.problems = problems;
        const auto snapshot = std::make_shared<const OffloadRecord>(record);
        std::vector<StagedCopy> staged;
        bool lost = false;
        // Every drive writes its own at the same time.
        std::vector<std::expected<Staging, std::string>> staging;
        for (const auto& dest : verdict.verified)
            staging.push_back(start_stage_outputs(snapshot, *dest, run.roll_dirs[dest->index]));
        for (std::size_t k = 0; k < verdict.verified.size(); ++k) {
            const DestPtr& dest = verdict.verified[k];
            auto outputs = staged_outputs(std::move(staging[k]));
            if (outputs) {
                staged.push_back({dest, std::move(*outputs)});
                continue;
            }
            problems.push_back(dest_label(*dest) + ": could not write the report: " + outputs.error());
            mark_dest_failed(*dest, "report not written", sink);
            lost = true;
        }
        if (!lost) return staged;
        for (auto& s : staged) bounded_drop(std::move(s.outputs));
        verdict = settle(config, plan, run.card_problems);
    }
}

LedgerEntry ledger_line(const OffloadConfig& config, const PreflightPlan& plan, const OffloadRecord& record,
                        const Verdict& verdict, const std::vector<StagedCopy>& staged) {
    std::vector<std::string> verified_paths;
    std::vector<std::string> verified_volumes;  // the volume each verified copy lies on, in the same order
    auto verified_disks = LedgerEntry::array();  // and the whole disks holding it
    for (const auto& d : verdict.verified) {
        verified_paths.push_back(display_path(d->path));
        verified_volumes.push_back(d->volume.uuid.value_or(""));
        verified_disks.push_back(d->volume.disk_ids);
    }
    LedgerEntry line = LedgerEntry::object();
    line["bytes"] = plan.total_bytes;
    line["camera"] = record.camera ? *record.camera : camera_kind_of_scan(record.files.get());
    if (plan.card.uuid) line["card_uuid"] = *plan.card.uuid;
    line["date"] = plan.date;
    auto dests = LedgerEntry::array();
    for (const auto& d : plan.dests) dests.push_back(display_path(d->path));
    line["dests"] = dests;
    line["end_local"] = format_local_time(record.end);
    line["files"] = record.files.size();
    line["fingerprint"] = plan.fingerprint;
    line["hash"] = std::string(name(config.hash));
    line["legacy_fingerprint"] = plan.legacy_fingerprint;
    line["project"] = config.project;
    line["result"] = verdict.result();
    line["roll"] = config.roll;
    line["tool"] = std::string("vexa-qor ") + VQ_VERSION;
    line["safe"] = verdict.safe;
    line["verified"] = verified_paths;
    line["verified_volumes"] = verified_volumes;
    line["verified_disks"] = verified_disks;
    // What each verified copy holds staged until the renames after this
    // line: a run that finds them still so puts these very files in place.
    auto pending = LedgerEntry::object();
    for (const auto& s : staged) {
        auto files = LedgerEntry::array();
        for (const StagedFile& f : s.outputs->files)
            files.push_back({{"temp", f.temp}, {"name", f.name}, {"size", f.size}, {"digest", f.digest}});
        pending[display_path(s.dest->path)] = files;
    }
    line["staged"] = pending;
    return line;
}

// Write records: the ledger line first; then the staged outputs go into
// place on every copy, so that a stop before the ledger line leaves them
// only under temporary names (an unfinished attempt a retry clears), and a
// stop after it leaves them listed in the ledger line (a later run puts
// them in place); then the records-folder copies. The path of the
// records-folder report, or none. A copy whose outputs could not be put in
// place is not finished: it fails, and the verdict is settled again.
std::optional<std::string> write_records_step(const OffloadConfig& config, const PreflightPlan& plan,
                                              const OffloadRecord& record, Verdict& verdict,
                                              std::vector<StagedCopy> staged,
                                              const std::vector<std::string>& card_problems, Ui& sink) {
    hold_here_for_test("VEXA_QOR_TEST_HOLD_OUTPUT", "ledger");
    auto appended = append_ledger(ledger_line(config, plan, record, verdict, staged));
    hold_here_for_test("VEXA_QOR_TEST_HOLD_OUTPUT", "publish");
    bool unfinished = false;
    std::vector<Publishing> publishing;
    for (auto& s : staged) publishing.push_back(start_publish(std::move(s.outputs)));
    for (std::size_t k = 0; k < staged.size(); ++k) {
        const auto& s = staged[k];
        if (auto put = published(publishing[k]); !put) {
            sink.log(LogStyle::bad, dest_label(*s.dest) + ": could not put the report in place: " + put.error() +
                                        ". This copy is not finished: run the card again with --retry to put its "
                                        "reports in place.");
            mark_dest_failed(*s.dest, "reports not put in place", sink);
            unfinished = true;
        }
    }
    if (unfinished) verdict = settle(config, plan, card_problems);
    auto records = [&]() -> std::expected<std::string, std::string> {
        if (!appended) return std::unexpected(appended.error());
        std::string dir = logs_dir();
        if (auto r = make_dir_all(dir); !r) return std::unexpected(r.error());
        std::string base = join_rel(dir, config.project + "_" + config.roll + "_" + format_stamp(record.end));
        if (auto r = write_atomically(base + ".txt", [&](TextOut& out) { write_text_report(record, out); }); !r)
            return std::unexpected(r.error());
        if (auto r = write_atomically(base + ".json", [&](TextOut& out) { write_offload_json(record, out); }); !r)
            return std::unexpected(r.error());
        return base + ".txt";
    }();
    if (records) return *records;
    sink.log(LogStyle::bad, "could not write the ledger: " + records.error());
    return std::nullopt;
}

// Announce: the logged report, the banner, the done event and the outcome.
OffloadOutcome announce_step(const PreflightPlan& plan, const RunState& run, const OffloadRecord& record,
                             const Verdict& verdict, const std::optional<std::string>& report, Ui& sink) {
    sink.log(LogStyle::plain, "");
    sink.log(LogStyle::plain, text_report(record));
    std::string bar(64, '#');
    sink.log(verdict.pass ? LogStyle::good : LogStyle::bad, bar + "\n  " + verdict.line + "\n" + bar + "\n");

    std::vector<std::string> verified_paths;
    for (const auto& d : verdict.verified) verified_paths.push_back(display_path(d->path));
    DoneEvent done;
    done.result = verdict.result();
    done.safe = verdict.safe;
    done.verified = verified_paths;
    done.message = verdict.line;
    if (report) done.report = display_path(*report);
    done.files = record.files.size();
    done.bytes = plan.total_bytes;
    done.copy_secs = run.copy_seconds;
    done.verify_secs = run.verify_seconds;
    done.hash = std::string(display_name(record.hash));
    done.warnings = record.warnings;
    sink.event(done);

    OffloadOutcome outcome;
    outcome.message = verdict.line;
    outcome.verified = std::move(verified_paths);
    outcome.report = report;
    outcome.failed = verdict.pass ? 0 : 1;
    outcome.safe = verdict.safe;
    return outcome;
}

// The verdict stage, in named steps: clip check, settle, write outputs
// (staged, settled again while a copy fails), write records (ledger line,
// outputs put in place, records-folder copies), announce. The record shares
// the run's file list and digests with every renderer and snapshot.
std::expected<OffloadOutcome, std::string> verdict_stage(const OffloadConfig& config, PreflightPlan& plan,
                                                         const UiPtr& ui, RunState run) {
    Ui& sink = *ui;
    auto& problems = run.problems;
    const CardScan& scan = *run.scan;
    const SharedList<CardFile> files(std::shared_ptr<const std::vector<CardFile>>(run.scan, &scan.files));
    name_failed_copies(plan, problems);

    std::vector<std::string> warnings = empty_file_warnings(plan, scan);
    warnings.insert(warnings.end(), run.cache_warnings.begin(), run.cache_warnings.end());
    auto clips = check_clips(config, plan, files.get(), *run.meter, warnings, sink);
    if (!clips) return std::unexpected(clips.error());

    Verdict verdict = settle(config, plan, run.card_problems);

    OffloadRecord record;
    record.project = config.project;
    record.roll = config.roll;
    record.operator_name = config.operator_name;
    record.min_copies = config.min_copies;
    record.date = plan.date;
    record.fingerprint = plan.fingerprint;
    record.card_volume = plan.card;
    record.warnings = warnings;
    record.clips = std::move(*clips);
    record.files = files;
    record.dirs = scan.dirs;
    record.skipped = scan.skipped;
    record.hashes = run.hashes;
    record.start = run.start;
    record.end = now_local();
    record.dests = plan.dests;
    record.copy_seconds = run.copy_seconds;
    record.verify_seconds = run.verify_seconds;
    record.verify_targets = run.verify_targets;
    record.hash = config.hash;
    record.camera = run.camera;

    sink.event(PhaseEvent{"report"});
    // What the earlier phases freed, much of it on threads of their own, is
    // given back to the system before the outputs are rendered for every
    // drive at once: the peak is then what is live, not what lies unused.
    ::malloc_trim(0);
    auto staged = write_outputs_step(config, plan, run, record, verdict, problems, sink);
    auto report = write_records_step(config, plan, record, verdict, std::move(staged), run.card_problems, sink);
    return announce_step(plan, run, record, verdict, report, sink);
}

}  // namespace

std::string stop_message(std::string reason) {
    if (reason == "stopped")
        return "STOPPED. The card is NOT offloaded. Do not format it. Run it again with --retry to "
               "start this roll over.";
    // A reason that ends in a question ("Is the camera still writing to it?") keeps its own mark.
    if (!reason.ends_with('?') && !reason.ends_with('.')) reason += '.';
    return reason + " The card is NOT offloaded. Do not format it.";
}

std::vector<std::string> compare_copy_listing(const DestState& dest, const CardScan& card) {
    std::string label = dest_label(dest);
    // Compared as listed: the copy's own list of files is never held.
    const PathIndex expected(card.files);
    std::vector<char> found(card.files.size(), 0);
    std::vector<std::string> lines;
    auto copy = scan_card(dest.path, true, [&](CardFile&& f) {
        const auto at = expected.find(f.path);
        if (at && !found[*at])
            found[*at] = 1;
        else
            lines.push_back(label + ": unexpected file on the drive: " + f.path);
    });
    if (!copy) return {label + ": cannot list the copy"};
    for (const std::uint32_t i : expected.order())  // byte order
        if (!found[i]) lines.push_back(label + ": missing on the drive: " + display_path(card.files[i].path));

    std::unordered_set<std::string> copy_dirs(copy->dirs.begin(), copy->dirs.end());
    for (const auto& dir : card.dirs)
        if (!copy_dirs.contains(dir)) lines.push_back(label + ": folder missing on the drive: " + dir);
    return lines;
}

// The buffers an offload holds at once: in the copy, the block being handed
// out, the card's reads queued ahead and the blocks queued to the drives; in
// the verify, each target's block being hashed, the two read ahead and the
// one being read.
std::size_t offload_buffers(std::size_t dests) {
    const std::size_t copy = 1 + copy_reads_ahead + copy_writer_slack;
    const std::size_t verify = 4 * (dests + 1);
    return std::max(copy, verify);
}

std::expected<OffloadOutcome, std::string> run_offload(const OffloadConfig& config, UiPtr ui) {
    ui->event(PhaseEvent{"scan"});
    auto plan = preflight_checks(config, *ui);
    if (!plan) return std::unexpected(plan.error());
    // The copy and the re-reads take their buffers from one pool: held idle
    // for the whole offload, a file's buffers serve the next file instead of
    // being mapped and zeroed again.
    const auto reserved = hashing_pool()->reserve(offload_buffers(plan->dests.size()));
    if (!config.yes) {
        std::string question = "\nCopy " + format_size(plan->total_bytes) + " from " + plan->card.name +
                               " to " + std::to_string(plan->dests.size()) + " drive(s) as " +
                               config.project + "/" + plan->date + "/" + config.roll + "? [y/N] ";
        if (!ui->confirm(question)) return std::unexpected("cancelled.");
    }
    return offload_run(config, std::move(*plan), std::move(ui));
}

std::expected<OffloadOutcome, std::string> offload_run(const OffloadConfig& config,
                                                       PreflightPlan plan, UiPtr ui) {
    Ui& sink = *ui;
    auto meter = std::make_shared<Progress>(ui);
    ScannedEvent scanned;
    scanned.files = plan.scan.files.size();
    scanned.bytes = plan.total_bytes;
    scanned.camera = camera_kind_of_scan(plan.scan.files);
    scanned.skipped = plan.scan.skipped.size();
    scanned.warnings = empty_file_warnings(plan, plan.scan);
    sink.event(scanned);

    // Each roll folder is locked from its clearing or making to the verdict;
    // the locks go when this function returns.
    auto locks = take_roll_folders(plan, sink);
    if (!locks) return std::unexpected(locks.error());
    // Only a clearing judges by the card's own list of paths: its last use.
    // It and the preflight's other per-file lists are given back before the
    // copy, which holds a digest for every file.
    plan.roll_card.reset();
    // Copied here, once the lists above are gone, and the scan's own let go:
    // its walk left the lists among what it freed, and a page the system
    // can't take back keeps them.
    const auto scan = std::make_shared<const CardScan>(plan.scan);
    plan.scan = CardScan();
    const auto& files = scan->files;
    ::malloc_trim(0);

    RunState run;
    run.scan = scan;
    run.camera = scanned.camera;
    run.start = now_local();
    run.meter = meter;

    sink.event(PhaseEvent{"copy"});
    sink.log(LogStyle::good,
             "\nCOPY  " + std::string(display_name(config.hash)) + ", one read of the card to every drive");
    meter->start_phase("copy  ", plan.total_bytes);
    // One buffer of digits for the whole card, made before the copy.
    auto hashes = std::make_shared<DigestList>();
    hashes->reserve(files.size(), hex_digits(config.hash));
    auto copy_clock = SteadyClock::now();

    auto stop = [&](std::string reason) {
        meter->finish();
        return std::unexpected(stop_message(std::move(reason)));
    };
    {
        // Before each file the card and every drive are checked to be the
        // same volumes as at the preflight, inside the session.
        CopySession session(plan.source, plan.dests, plan.card_serial, true);
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& file = files[i];
            meter->set_item(file.path, i + 1, files.size());
            if (cancel_flag.load()) return stop("stopped");
            auto digest = session.copy_file(file.path, static_cast<std::uint64_t>(file.size), config.hash, *meter,
                                            sink, std::span(files).subspan(i + 1));
            if (!digest) return stop(digest.error());
            hashes->push_back(*digest);
        }
        // The card's folders, empty ones too, are made and given their
        // times below each drive's root, and each drive is flushed, before
        // the read-back.
        session.finish(sink, scan->dirs, scan->dir_times);
    }
    run.hashes = std::move(hashes);

    meter->finish();
    run.copy_seconds = seconds_since(copy_clock);

    sink.event(PhaseEvent{"verify"});
    sink.log(LogStyle::good, "\nVERIFY  re-reading the card and every copy from disk");
    std::vector<DestPtr> live;
    for (const auto& dest : plan.dests)
        if (dest_is_ok(*dest)) live.push_back(dest);
    run.verify_targets = live.size() + 1;
    meter->start_phase("verify", static_cast<std::int64_t>(run.verify_targets) * plan.total_bytes);
    auto verify_clock = SteadyClock::now();
    auto reread_warning = [&](std::optional<std::string> line) {
        if (!line) return;
        sink.log(LogStyle::warn, "  " + *line);
        run.cache_warnings.push_back(std::move(*line));
    };
    reread_warning(drop_cache_before_reread("card", plan.source, "card"));
    for (const auto& dest : live) reread_warning(drop_cache_before_reread(dest_label(*dest), dest->path, "drive"));
    std::vector<std::string> fell_back;
    const std::shared_ptr<const std::vector<CardFile>> shared_files(scan, &files);
    auto results = run_verify_phase(plan.source, plan.card_serial, shared_files, run.hashes, live, config.hash,
                                    meter, ui, &fell_back);
    meter->finish();
    // A volume that refuses unbuffered reads (a view served from user space)
    // is re-read through the cache, dropped before each file: said, not failed.
    for (const auto& label : fell_back)
        reread_warning(label + ": re-read through the system's cache, dropped before each file, not straight "
                               "from the " + (label == "card" ? "card" : "drive") +
                               " (it refused unbuffered reads)");
    run.verify_seconds = seconds_since(verify_clock);
    if (cancel_flag.load()) return std::unexpected(stop_message("stopped"));

    // One list per target, card first; a missing one never passes.
    auto result_of = [&](std::size_t target) {
        return target < results.size() ? results[target] : std::vector<std::string>{"the check did not finish"};
    };
    run.card_problems = result_of(0);
    // The card listed again and every copy listed, all at once: each waits
    // on its own volume.
    const Relisting relisting = start_relist(plan, scan);
    std::vector<std::optional<Listing>> listings(live.size());
    for (std::size_t k = 0; k < live.size(); ++k)
        if (dest_is_ok(*live[k])) listings[k] = start_listing(live[k], scan);
    auto changes = relist_card(relisting);
    run.card_problems.insert(run.card_problems.end(), changes.begin(), changes.end());
    run.problems = run.card_problems;
    for (std::size_t k = 0; k < live.size(); ++k) {
        auto& dest = *live[k];
        std::vector<std::string> list = result_of(k + 1);
        if (dest_is_ok(dest)) {
            // A file the re-read found missing is named once.
            for (auto& line : listing_lines(live[k], *listings[k]))
                if (std::find(list.begin(), list.end(), line) == list.end()) list.push_back(std::move(line));
        }
        if (!list.empty()) mark_dest_failed(dest, without_label(list.front(), dest_label(dest)), sink);
        run.problems.insert(run.problems.end(), list.begin(), list.end());
    }
    // Folders, times and entries reach the drive before a copy counts; the
    // drives flush side by side.
    std::vector<std::optional<Flush>> flushes(live.size());
    for (std::size_t k = 0; k < live.size(); ++k)
        if (dest_is_ok(*live[k])) flushes[k] = start_sync_drive(*live[k]);
    for (std::size_t k = 0; k < live.size(); ++k)
        if (flushes[k])
            if (auto flushed = synced(*flushes[k]); !flushed) mark_dest_failed(*live[k], flushed.error(), sink);

    run.roll_dirs = std::move(*locks);
    return verdict_stage(config, plan, ui, std::move(run));
}

}  // namespace vq
