#include "verify_phase.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <expected>
#include <functional>
#include <optional>
#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

#include "channel.h"
#include "fsio.h"
#include "util.h"
#include "volume.h"

namespace vq {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Result {
    std::size_t target = 0;
    std::vector<std::string> problems;
    bool fell_back = false;  // some file was re-read through the cache
};

// What one worker owns: copies and shared references only, never the job
// thread's stack.
struct Worker {
    std::size_t target = 0;
    std::string root;
    std::string label;
    DestPtr dest;  // empty for the card
    std::uint64_t card_serial = 0;
    std::shared_ptr<const std::vector<CardFile>> files;
    std::shared_ptr<const DigestList> digests;
    HashAlgo algo = HashAlgo::xxh64;
    std::shared_ptr<Progress> meter;
    UiPtr ui;
    std::shared_ptr<Activity> activity;
    std::shared_ptr<PhaseGate> gate;
    Sender<Result> results;
};

// The one problem of a target whose read-back the stop cut short.
std::string stopped_problem(const std::string& label) {
    return label + ": stopped before every file was read back";
}

struct ReadBackFailure {
    int err = 0;           // 0 for a refusal of ours
    bool refused = false;  // a link or another volume in the way: never opened
    std::string text;
};

// The regular file rel below the folder open as dir, opened as
// `open_beneath` does, its reader told the size it has now.
std::expected<BlockReader, ReadBackFailure> open_regular_below(int dir, const std::string& rel) {
    auto reader = open_block_reader_beneath(dir, rel);
    if (!reader) {
        const int err = reader.error();
        return std::unexpected(ReadBackFailure{err, err == ELOOP || err == EXDEV, below_reason(err)});
    }
    struct stat st {};
    if (::fstat(reader->file.get(), &st) != 0) return std::unexpected(ReadBackFailure{errno, false, io_error_text(errno)});
    if (!S_ISREG(st.st_mode)) return std::unexpected(ReadBackFailure{0, false, "not a regular file"});
    reader->size_hint = static_cast<std::uint64_t>(st.st_size);
    return std::move(*reader);
}

// Digest of the regular file rel below the folder open as dir, opened as
// `open_beneath` does.
std::expected<FileDigest, ReadBackFailure> hash_below(int dir, const std::string& rel, HashAlgo algo,
                                                      const std::function<void(std::uint64_t)>& on_bytes) {
    auto reader = open_regular_below(dir, rel);
    if (!reader) return std::unexpected(std::move(reader.error()));
    auto digest = hash_opened(std::move(*reader), algo, on_bytes);
    if (!digest) return std::unexpected(ReadBackFailure{0, false, digest.error()});
    return std::move(*digest);
}

// The same for a file of at most about `cap` bytes, read into the caller's
// own buffer (4096-aligned, `cap` a multiple of 4096): no pooled block (a
// huge page each) and no reader thread for it. A file grown since is still
// read to its end.
std::expected<FileDigest, ReadBackFailure> hash_small_below(int dir, const std::string& rel, HashAlgo algo,
                                                            std::byte* buf, std::size_t cap) {
    auto reader = open_regular_below(dir, rel);
    if (!reader) return std::unexpected(std::move(reader.error()));
    Hasher hasher(algo);
    FileDigest digest;
    for (;;) {
        const auto n = fill_block(*reader, buf, cap);
        if (!n) return std::unexpected(ReadBackFailure{0, false, io_error_text(n.error())});
        hasher.update(std::span<const std::byte>(buf, *n));
        digest.bytes += *n;
        if (*n < cap) break;
    }
    digest.fell_back = reader->fell_back;
    digest.hex = std::move(hasher).finish_hex();
    return digest;
}

// A drive's roll folder, below the destination folder the operator chose;
// the card folder as chosen.
std::expected<UniqueFd, std::string> open_target_folder(const std::string& root, const DestPtr& dest) {
    if (dest) {
        auto opened = open_below(dest_root(*dest), root, O_RDONLY | O_DIRECTORY);
        if (!opened) return std::unexpected(below_reason(opened.error()));
        return std::move(*opened);
    }
    UniqueFd folder(open_chosen_folder(root));
    if (!folder) return std::unexpected(io_error_text(errno));
    return folder;
}

std::optional<std::uint64_t> dest_index(const DestPtr& dest) {
    if (!dest) return std::nullopt;
    return dest->index;
}

void verify_worker(Worker w) {
    bool fell_back = false;
    auto problems = verify_target(w.root, *w.files, *w.digests, w.algo, w.label, w.dest, w.target == 0,
                                  w.card_serial, *w.meter, *w.ui, *w.activity, *w.gate, &fell_back);
    const bool stopped = problems.size() == 1 && problems[0] == stopped_problem(w.label);
    w.gate->run([&] {
        w.ui->event(CheckedEvent{w.label, dest_index(w.dest), problems.empty(), problems.size(), stopped});
    });
    w.results.send(Result{w.target, std::move(problems), fell_back});  // dropped when the phase has ended
}

}  // namespace

namespace {

// A direct read waits on the drive: several files in flight keep it busy.
// Small files go out in runs, one hand-off and one look at the volume per
// run; a large file is read by one reader at a time, which then reads ahead
// on its own (a card of clips reads as before, and holds as many buffers).
constexpr std::size_t readers_per_target = 4;
constexpr std::size_t run_files = 64;
constexpr std::uint64_t run_bytes = 16ull << 20;
constexpr std::uint64_t large_file = block_size;
// Files up to this size are read into the reader's own buffer.
constexpr std::size_t small_file = 1u << 20;
// Bytes reach the meter in lumps: the targets share its lock.
constexpr std::uint64_t meter_lump = 4ull << 20;

struct Run {
    std::size_t begin = 0;
    std::size_t end = 0;
};

std::vector<Run> runs_of(const std::vector<CardFile>& files) {
    std::vector<Run> runs;
    std::size_t begin = 0;
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(files[i].size, 0));
        if (i > begin && (size >= large_file || i - begin >= run_files || bytes + size > run_bytes)) {
            runs.push_back({begin, i});
            begin = i;
            bytes = 0;
        }
        bytes += size;
    }
    if (begin < files.size()) runs.push_back({begin, files.size()});
    return runs;
}

// One target's read-back, shared by its readers; the caller joins them
// before it returns, so what it references outlives them.
struct ReadBack {
    const std::vector<CardFile>& files;
    const DigestList& digests;
    HashAlgo algo;
    const std::string& label;
    const DestPtr& dest;
    bool is_card;
    std::uint64_t card_serial;
    Progress& meter;
    Ui& ui;
    Activity& activity;
    PhaseGate& gate;
    VolumeWatch& watch;
    int folder;

    std::vector<Run> runs{};
    std::atomic<std::size_t> next_run{0};
    std::vector<char> read{};  // by file: its read-back ended; written only by the reader of its run
    std::vector<std::pair<std::size_t, std::string>> problems{};  // by file, as found (few: kept apart)
    std::atomic<bool> halt{false};
    std::atomic<bool> fell_back{false};
    std::mutex mu{};
    std::optional<std::pair<std::size_t, std::string>> ended{};  // the first file not read back, and why
    std::mutex large{};  // held while a large file is read

    void end_at(std::size_t i, std::string why) {
        std::lock_guard lock(mu);
        if (!ended || i < ended->first) ended.emplace(i, std::move(why));
        halt = true;
    }
};

// The drive failed or the card went: the line ending the target; none
// while the volume is the one the offload began with.
std::optional<std::string> volume_lost(ReadBack& rb) {
    if (rb.dest) {
        if (dest_is_ok(*rb.dest)) {
            if (auto problem = drive_problem(*rb.dest, rb.watch))
                rb.gate.run([&] { mark_dest_failed(*rb.dest, *problem, rb.ui); });
        }
        if (!dest_is_ok(*rb.dest)) return rb.label + ": " + dest_failure(*rb.dest).value_or("drive gone");
    }
    if (rb.is_card) {
        auto serial = rb.watch.serial();
        if (!serial || *serial != rb.card_serial) return rb.label + ": the card disconnected during verify";
    }
    return std::nullopt;
}

struct AlignedFree {
    void operator()(std::byte* p) const { std::free(p); }
};
using SmallBuffer = std::unique_ptr<std::byte, AlignedFree>;

// The problem of one file read back, or empty when it matched.
std::string check_file(ReadBack& rb, std::size_t i, std::uint64_t& lump, std::byte* small) {
    const CardFile& file = rb.files[i];
    const std::string shown = display_path(file.path);
    const auto size = static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
    const bool large = size >= large_file;
    std::unique_lock one_large(rb.large, std::defer_lock);
    if (large) one_large.lock();
    const bool own_buffer = small != nullptr && size <= small_file;
    auto digest = own_buffer
                      ? hash_small_below(rb.folder, file.path, rb.algo, small, small_file)
                      : hash_below(rb.folder, file.path, rb.algo, [&](std::uint64_t n) {
                            if (large) {
                                rb.gate.run([&] { rb.meter.add(static_cast<std::int64_t>(n)); });
                            } else {
                                lump += n;
                            }
                            rb.activity.touch();
                        });
    if (digest && own_buffer) lump += digest->bytes;
    if (!digest) {
        lump += static_cast<std::uint64_t>(std::max<std::int64_t>(file.size, 0));
        // A drive swapped for another with the same id (a clone) lacks
        // the files: that is what to say, not a read error.
        if (digest.error().err == ENOENT)
            return rb.label + ": missing on the " + (rb.is_card ? "card" : "drive") + ": " + shown;
        if (digest.error().refused) return rb.label + ": " + shown + ": " + digest.error().text;
        return rb.label + ": " + shown + ": read error " + digest.error().text;
    }
    if (digest->fell_back) rb.fell_back = true;
    if (digest->bytes != static_cast<std::uint64_t>(file.size))
        return rb.label + ": " + shown + ": size " + std::to_string(digest->bytes) + ", expected " +
               std::to_string(file.size);
    // A missing copy-time digest never counts as a match.
    const std::string_view expected = i < rb.digests.size() ? rb.digests[i] : std::string_view();
    if (digest->hex != expected)
        return rb.label + ": " + shown + ": hash " + digest->hex + ", expected " + std::string(expected);
    return {};
}

void read_runs(const std::shared_ptr<ReadBack>& shared) {
    ReadBack& rb = *shared;
    // None when it cannot be had: small files then take the pooled path.
    const SmallBuffer small(static_cast<std::byte*>(std::aligned_alloc(block_align, small_file)));
    while (!rb.halt) {
        const std::size_t r = rb.next_run++;
        if (r >= rb.runs.size()) return;
        const Run run = rb.runs[r];
        rb.activity.touch();
        if (auto lost = volume_lost(rb)) return rb.end_at(run.begin, std::move(*lost));
        std::uint64_t lump = 0;
        const auto tell = [&] {
            if (lump > 0) rb.gate.run([&] { rb.meter.add(static_cast<std::int64_t>(lump)); });
            lump = 0;
        };
        for (std::size_t i = run.begin; i < run.end; ++i) {
            if (rb.gate.closed()) return rb.end_at(i, {});  // abandoned: nobody reads the answer
            rb.activity.touch();
            // A target that was not read back to its end never counts as checked.
            if (cancel_flag.load()) {
                tell();
                return rb.end_at(i, stopped_problem(rb.label));
            }
            if (auto problem = check_file(rb, i, lump, small.get()); !problem.empty()) {
                std::lock_guard lock(rb.mu);
                rb.problems.emplace_back(i, std::move(problem));
            }
            rb.read[i] = 1;
            if (lump >= meter_lump) tell();
        }
        tell();
    }
}

// A reader that fails leaves its files unread, and its target then
// counts as not read back to its end; the others stop too.
void reader(const std::shared_ptr<ReadBack>& shared) noexcept {
    try {
        read_runs(shared);
    } catch (...) {
        shared->halt = true;
    }
}

}  // namespace

std::vector<std::string> verify_target(const std::string& root, const std::vector<CardFile>& files,
                                       const DigestList& digests, HashAlgo algo,
                                       const std::string& label, const DestPtr& dest, bool is_card,
                                       std::uint64_t card_serial, Progress& meter, Ui& ui,
                                       Activity& last_activity, PhaseGate& gate, bool* fell_back) {
    std::vector<std::string> problems;
    VolumeWatch watch(dest ? dest->volume.mount : root);
    if (dest && test_hook_matches("VEXA_QOR_TEST_FREEZE_CHECK", *dest) && gate.sleep_for(3600s)) return problems;
    hold_here_for_test("VEXA_QOR_TEST_HOLD_READBACK", root);
    if (files.empty()) return problems;
    if (cancel_flag.load()) return {stopped_problem(label)};

    const std::shared_ptr<ReadBack> rb(new ReadBack{files, digests, algo, label, dest, is_card, card_serial, meter, ui,
                                                    last_activity, gate, watch, -1});
    if (auto lost = volume_lost(*rb)) return {std::move(*lost)};
    // Every file is re-read below the folder opened once, never by its path:
    // a link or another volume put in the way after the flush could
    // otherwise hand this target another drive's bytes.
    auto opened = open_target_folder(root, dest);
    if (!opened) return {label + ": cannot read " + display_path(root) + ": " + opened.error()};
    const UniqueFd folder = std::move(*opened);
    rb->folder = folder.get();
    rb->runs = runs_of(files);
    rb->read.assign(files.size(), 0);

    std::vector<std::thread> readers;
    const std::size_t count = std::min(readers_per_target, rb->runs.size());
    for (std::size_t k = 1; k < count; ++k) {
        try {
            readers.emplace_back([rb] { reader(rb); });
        } catch (const std::system_error&) {
            break;  // fewer readers, same work
        }
    }
    reader(rb);
    for (auto& t : readers) t.join();
    if (gate.closed()) return problems;
    if (rb->fell_back && fell_back) *fell_back = true;

    // In file order, up to the first file not read back and why.
    const std::size_t until = rb->ended ? rb->ended->first : files.size();
    for (std::size_t i = 0; i < until; ++i)
        if (!rb->read[i]) return {stopped_problem(label)};
    std::sort(rb->problems.begin(), rb->problems.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [i, line] : rb->problems)
        if (i < until) problems.push_back(std::move(line));
    if (rb->ended) {
        problems.push_back(std::move(rb->ended->second));
        return problems;
    }
    // The volume is still the one read, after its last file too.
    if (auto lost = volume_lost(*rb)) problems.push_back(std::move(*lost));
    return problems;
}

std::vector<std::vector<std::string>> run_verify_phase(const std::string& card_root, std::uint64_t card_serial,
                                                       const std::vector<CardFile>& files,
                                                       const std::vector<std::string>& digests,
                                                       const std::vector<DestPtr>& live, HashAlgo algo,
                                                       std::shared_ptr<Progress> meter, UiPtr ui,
                                                       std::vector<std::string>* fell_back) {
    return run_verify_phase(card_root, card_serial, std::make_shared<const std::vector<CardFile>>(files),
                            std::make_shared<const DigestList>(digests), live, algo, std::move(meter),
                            std::move(ui), fell_back);
}

std::vector<std::vector<std::string>> run_verify_phase(const std::string& card_root, std::uint64_t card_serial,
                                                       std::shared_ptr<const std::vector<CardFile>> shared_files,
                                                       std::shared_ptr<const DigestList> shared_digests,
                                                       const std::vector<DestPtr>& live, HashAlgo algo,
                                                       std::shared_ptr<Progress> meter, UiPtr ui,
                                                       std::vector<std::string>* fell_back) {
    const std::size_t targets = live.size() + 1;
    const std::uint64_t stall = stall_secs();
    const auto stall_limit = secs_duration(stall);

    auto gate = std::make_shared<PhaseGate>();
    std::vector<std::shared_ptr<Activity>> activity;
    std::vector<std::string> labels;
    for (std::size_t t = 0; t < targets; ++t) {
        activity.push_back(std::make_shared<Activity>());
        labels.push_back(t == 0 ? "card" : dest_label(*live[t - 1]));
    }

    auto [results_tx, results] = make_channel<Result>(unbounded);
    for (std::size_t t = 0; t < targets; ++t) {
        const DestPtr dest = t == 0 ? nullptr : live[t - 1];
        Worker w{t,       t == 0 ? card_root : dest->path, labels[t], dest, card_serial, shared_files,
                 shared_digests, algo, meter, ui, activity[t], gate, results_tx};
        // A worker that cannot start drops its sender; its target ends up
        // as "the check did not finish".
        start_detached([w = std::move(w)]() mutable { verify_worker(std::move(w)); });
    }
    results_tx.drop();

    std::vector<std::optional<std::vector<std::string>>> slots(targets);
    const auto all_filled = [&] {
        for (const auto& s : slots)
            if (!s) return false;
        return true;
    };
    while (!all_filled()) {
        auto got = results.recv_until(Clock::now() + 1s);
        if (got) {
            if (got->fell_back && fell_back) fell_back->push_back(labels[got->target]);
            slots[got->target] = std::move(got->problems);
            continue;
        }
        if (got.error() == RecvError::closed) break;
        const auto now = Clock::now();
        for (std::size_t t = 0; t < targets; ++t) {
            if (slots[t]) continue;
            const auto last = activity[t]->last();
            if (now <= last || now - last <= stall_limit) continue;
            const std::string reason =
                "stopped responding for " + std::to_string(stall) + "s while being checked. Disconnected or failing?";
            std::string text = labels[t] + ": " + reason;
            const DestPtr dest = t == 0 ? nullptr : live[t - 1];
            if (dest) mark_dest_failed(*dest, reason, *ui);
            ui->event(CheckedEvent{labels[t], dest_index(dest), false, 1});
            slots[t] = std::vector<std::string>{std::move(text)};
        }
    }
    // From here on, workers still running reach neither the sink nor the meter.
    gate->close();
    results.close();

    std::vector<std::vector<std::string>> lists;
    for (auto& s : slots) lists.push_back(s ? std::move(*s) : std::vector<std::string>{"the check did not finish"});
    return lists;
}

}  // namespace vq
