// Whole-offload figures, each against a peer of stock tools measured in the
// same run on the same volumes (median of VQ_BENCH_ROUNDS rounds, default 3,
// ours and the peer alternating). Cards and drives sit in memory (tmpfs, or
// ext4 images on a tmpfs), so the figures measure the program and the file
// system, not a disk. Needs root (it mounts volumes in a private namespace).
//
//   small-ext4   VQ_BENCH_SMALL_EXT4 (1000) files of 4 KiB to 2 ext4 drives,
//                against `cp -a` to each drive, `xxhsum` of the card,
//                `xxhsum -c` of both copies and `sync -f` of each drive.
//                                                                 target <= 1.5
//   small-tmpfs  VQ_BENCH_SMALL (5000) files of 4 KiB, the same to 2 tmpfs
//                drives.                                          target <= 1.0
//   many         VQ_BENCH_MANY (100000) files of 1 KiB to 2 ext4 drives
//                (VQ_BENCH_MANY_ROUNDS rounds, default 1), against `cp -a`
//                to both drives and `xxhsum` of the card and of both copies.
//                                                                 target <= 1.5
//   big-clips    the copy phase of a VQ_BENCH_BIG_MIB (2048) MiB card of 16
//                clips to 2 tmpfs drives, against `tee` of each clip to both
//                drives piped into `xxhsum`.                      target <= 0.2
//   clips        the copy phase of a VQ_BENCH_CARD_MIB (4096) MiB card of clips
//                to 2 tmpfs drives, against one `cp -a` of the card to one
//                drive.                                          target <= 1.25
//   memory       peak memory of offloads of VQ_BENCH_MEM_FILES (100000,300000)
//                files of one byte (comma-separated, median of the rounds
//                each), and what each card file adds. The peak is taken per
//                phase (the resident high-water mark, reset as each phase
//                begins): the whole run's peak is the phase with the most
//                buffers on a small card and the phase with the most per-file
//                state on a big one, so a slope between the two says too
//                little. The figure is the growth of the steepest phase's
//                peak from the fewest files to the most, per added file. The
//                counts are large enough that buffers filled in proportion to
//                the card (the reports read back through 8 MiB blocks) are
//                full at both ends and fall out with the other fixed costs.
//                The three volumes take about 4 GiB of memory at 300000 files.
//                                                             target <= 512 bytes
//
// The peers work from file lists: no process per file. Each figure line ends
// with the machine's load average, as the machine may be shared. Name cases
// on the command line to run only those. `--memory-run` is the child the
// memory case starts for a fresh peak figure.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <set>
#include <sstream>

#include "bench_util.h"
#include "offload.h"
#include "util.h"

extern char** environ;

using namespace vq;
using namespace vq::bench;

namespace {

// Room for `n` small files on the card, and on a drive: the preflight asks
// for a margin per file beyond the bytes (tmpfs takes memory only as filled).
std::uint64_t card_mib(std::size_t n) { return n * 8 / 1024 + 64; }
std::uint64_t drive_mib(std::size_t n) { return n * 128 / 1024 + 256; }

struct Run {
    double total = 0;  // the whole offload, preflight to verdict
    double copy = 0;   // its copy phase
};

// One offload of `card` to a fresh roll on each of `drives`.
Run offload(const std::string& card, const std::vector<std::string>& drives, const std::string& project,
            const std::string& roll, std::shared_ptr<QuietUi> ui = std::make_shared<QuietUi>()) {
    OffloadConfig config = default_config();
    config.source = card;
    for (const auto& d : drives) config.dests.push_back(d + "/" + roll);
    config.project = project;
    config.roll = roll;
    config.date = "2025-03-07";
    config.yes = true;
    config.check_clips = false;
    config.again = true;  // every round offloads the same card
    for (const auto& d : config.dests) fs::create_directories(d);
    std::expected<OffloadOutcome, std::string> result;
    Run run;
    run.total = seconds([&] { result = run_offload(config, ui); });
    if (!result || result->failed) {
        std::fprintf(stderr, "offload failed: %s\n", result ? result->message.c_str() : result.error().c_str());
        std::exit(1);
    }
    run.copy = ui->copy_secs;
    return run;
}

// The shell peers, each timed as one shell line.
enum class Peer {
    copy_check_sync,  // `cp -a` to each drive, `xxhsum` of the card, `xxhsum -c` of each copy, `sync -f` each drive
    copy_hash_all,    // `cp -a` to each drive, `xxhsum` of the card and of each copy
    tee_hash,         // per clip: `tee` to every drive, piped into `xxhsum`
};

double peer_seconds(Peer peer, const std::string& card, const std::vector<std::string>& drives,
                    const std::string& list) {
    std::string line = "set -e; ";
    const std::string hash_card =
        "cd '" + card + "' && find . -type f -print0 | xargs -0 xxhsum -H1 > '" + list + "' 2>/dev/null; ";
    switch (peer) {
    case Peer::copy_check_sync:
        for (const auto& d : drives) line += "cp -a '" + card + "' '" + d + "/peer'; ";
        line += hash_card;
        for (const auto& d : drives) line += "cd '" + d + "/peer' && xxhsum -c --quiet '" + list + "' 2>/dev/null; ";
        line += "sync";
        for (const auto& d : drives) line += " -f '" + d + "'";
        break;
    case Peer::copy_hash_all:
        for (const auto& d : drives) line += "cp -a '" + card + "' '" + d + "/peer'; ";
        line += hash_card;
        for (const auto& d : drives)
            line += "cd '" + d + "/peer' && find . -type f -print0 | xargs -0 xxhsum -H1 > /dev/null 2>&1; ";
        line += "true";
        break;
    case Peer::tee_hash:
        for (const auto& d : drives) line += "mkdir -p '" + d + "/peer'; ";
        line += "cd '" + card + "' && for f in $(find . -type f); do n=$(basename $f); tee";
        for (const auto& d : drives) line += " '" + d + "/peer/'$n";
        line += " < $f | xxhsum -H1 - > /dev/null; done";
        break;
    }
    return seconds([&] { shell(line); });
}

// "load 12.3": the one-minute load average when the figure was taken.
std::string load_now() {
    double load[3] = {0, 0, 0};
    if (::getloadavg(load, 3) < 1) return "load ?";
    char text[32];
    std::snprintf(text, sizeof text, "load %.1f", load[0]);
    return text;
}

// Empties the drives and flushes them alone: a plain sync would wait on
// every volume of the machine, a stopped one included.
void clear(const std::vector<std::string>& drives) {
    for (const auto& d : drives) {
        empty_folder(d);
        shell("sync -f '" + d + "'");
    }
}

// Ours (the whole offload, or its copy phase) against a shell peer on the
// same card and drives.
void ratio_case(const std::string& label, const std::string& what, const std::string& card,
                const std::vector<std::string>& drives, const std::string& list, Peer peer, bool copy_phase,
                std::size_t rounds, double target) {
    std::vector<double> ours, theirs, copies;
    for (std::size_t r = 0; r < rounds; ++r) {
        clear(drives);
        const Run run = offload(card, drives, label, "A00" + std::to_string(r + 1));
        ours.push_back(copy_phase ? run.copy : run.total);
        copies.push_back(run.copy);
        clear(drives);
        theirs.push_back(peer_seconds(peer, card, drives, list));
    }
    clear(drives);
    const double o = median(ours), p = median(theirs);
    std::printf("%-12s %s: ours %.2f s (copy phase %.2f s), peer %.2f s, ratio %.2f (target <= %.2f), %s\n",
                label.c_str(), what.c_str(), o, median(copies), p, o / p, target, load_now().c_str());
    std::fflush(stdout);
}

// The peak memory of each phase of an offload: the high-water mark of the
// process's resident memory, read and reset as each phase begins and once
// the offload has returned. Phases in order, KiB each.
class PhaseMemoryUi : public QuietUi {
public:
    void event(const OffloadEvent& e) override {
        QuietUi::event(e);
        if (const auto* phase = std::get_if<PhaseEvent>(&e)) end_phase(phase->phase);
    }
    // Closes the phase running and starts `next` ("" once the offload has returned).
    void end_phase(const std::string& next) {
        if (!current_.empty()) peaks.emplace_back(current_, peak_kib());
        current_ = next;
        // "5": the high-water mark starts again from what is resident now.
        if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
            std::fputs("5", f);
            std::fclose(f);
        }
    }
    std::vector<std::pair<std::string, long>> peaks;

private:
    static long peak_kib() {
        long kib = 0;
        if (FILE* f = std::fopen("/proc/self/status", "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, f))
                if (std::sscanf(line, "VmHWM: %ld", &kib) == 1) break;
            std::fclose(f);
        }
        return kib;
    }
    std::string current_ = "start";
};

// Peak memory of each phase of one offload in a fresh process: the child's
// lines "{phase} {KiB}", in phase order.
std::vector<std::pair<std::string, long>> memory_child(const std::string& card, const std::vector<std::string>& drives, const std::string& roll) {
    std::vector<std::string> args = {"/proc/self/exe", "--memory-run", roll, card};
    args.insert(args.end(), drives.begin(), drives.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = 0;
    if (posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ) != 0) std::exit(1);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "memory run failed\n");
        std::exit(1);
    }
    std::vector<std::pair<std::string, long>> peaks;
    std::istringstream lines(out);
    std::string phase;
    long kib = 0;
    while (lines >> phase >> kib) peaks.emplace_back(phase, kib);
    return peaks;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::string(argv[1]) == "--memory-run") {
        std::vector<std::string> drives(argv + 4, argv + argc);
        auto ui = std::make_shared<PhaseMemoryUi>();
        offload(argv[3], drives, "memory", argv[2], ui);
        ui->end_phase("");
        for (const auto& [phase, kib] : ui->peaks) std::printf("%s %ld\n", phase.c_str(), kib);
        return 0;
    }
    std::set<std::string> cases(argv + 1, argv + argc);
    auto wanted = [&](const char* name) { return cases.empty() || cases.contains(name); };

    enter_namespace_or_exit("offload_bench");
    const std::size_t rounds = env_u64("VQ_BENCH_ROUNDS", 3);
    char tmpl[] = "/tmp/vqbench.XXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    ::setenv("VEXA_QOR_LOGS", (base + "/records").c_str(), 1);
    ::setenv("HOME", base.c_str(), 1);
    const std::string list = base + "/list.xxh";
    std::printf("%u cores, median of %zu rounds\n", std::thread::hardware_concurrency(), rounds);

    const std::vector<std::string> drives = {base + "/d1", base + "/d2"};
    // `n` files of `size` bytes on a tmpfs card, to two ext4 drives on images
    // in a tmpfs (or to two tmpfs drives).
    auto small_setup = [&](std::size_t n, std::uint64_t size, bool ext4) {
        mount_tmpfs(base + "/card", card_mib(n));
        if (ext4) {
            // An inode for every file, each copy and the peer's.
            const std::string inodes = std::to_string(4 * n + 4096);
            int k = 1;
            for (const auto& d : drives) {
                // Each image on a RAM disk of its own: two images on one share
                // it, and the run would refuse them as two destinations on one
                // drive.
                const std::string images = base + "/images" + std::to_string(k);
                mount_tmpfs(images, drive_mib(n) + 32);
                const std::string image = images + "/d" + std::to_string(k) + ".img";
                shell("truncate -s " + std::to_string(drive_mib(n)) + "M '" + image + "'");
                fs::create_directories(d);
                shell("mkfs.ext4 -q -F -N " + inodes + " -E nodiscard -L BENCH" + std::to_string(k) + " '" + image +
                      "' && mount -o loop '" + image + "' '" + d + "'");
                fs::remove_all(d + "/lost+found");
                ++k;
            }
        } else {
            for (const auto& d : drives) mount_tmpfs(d, drive_mib(n));
        }
        make_small_files(base + "/card", n, size);
    };
    auto teardown = [&] {
        for (const char* d : {"/card", "/d1", "/d2", "/images1", "/images2"}) ::umount2((base + d).c_str(), MNT_DETACH);
    };

    if (wanted("small-ext4")) {
        const std::size_t n = env_u64("VQ_BENCH_SMALL_EXT4", 1000);
        small_setup(n, 4096, true);
        ratio_case("small-ext4", std::to_string(n) + " files of 4 KiB to 2 ext4 drives", base + "/card", drives, list,
                   Peer::copy_check_sync, false, rounds, 1.5);
        teardown();
    }

    if (wanted("small-tmpfs")) {
        const std::size_t n = env_u64("VQ_BENCH_SMALL", 5000);
        small_setup(n, 4096, false);
        ratio_case("small-tmpfs", std::to_string(n) + " files of 4 KiB to 2 RAM disks", base + "/card", drives, list,
                   Peer::copy_check_sync, false, rounds, 1.0);
        teardown();
    }

    if (wanted("many")) {
        const std::size_t n = env_u64("VQ_BENCH_MANY", 100000);
        small_setup(n, 1024, true);
        ratio_case("many", std::to_string(n) + " files of 1 KiB to 2 ext4 drives", base + "/card", drives, list,
                   Peer::copy_hash_all, false, env_u64("VQ_BENCH_MANY_ROUNDS", 1), 1.5);
        teardown();
    }

    if (wanted("big-clips")) {
        const std::uint64_t mib = env_u64("VQ_BENCH_BIG_MIB", 2048);
        const std::size_t count = 16;
        mount_tmpfs(base + "/card", mib + 64);
        for (const auto& d : drives) mount_tmpfs(d, mib + 128);
        fs::create_directories(base + "/card/CLIPS");
        for (std::size_t i = 0; i < count; ++i)
            write_file(base + "/card/CLIPS/A001C" + std::to_string(100 + i) + ".MOV", (mib << 20) / count, i * 7919);
        ratio_case("big-clips",
                   "copy phase of " + std::to_string(mib) + " MiB (" + std::to_string(count) + " clips) to 2 drives",
                   base + "/card", drives, list, Peer::tee_hash, true, rounds, 0.2);
        teardown();
    }

    if (wanted("clips")) {
        const std::uint64_t mib = env_u64("VQ_BENCH_CARD_MIB", 4096);
        mount_tmpfs(base + "/card", mib + 64);
        mount_tmpfs(base + "/d1", mib + 128);
        mount_tmpfs(base + "/d2", mib + 128);
        const std::string clips = base + "/card/CLIPS";
        fs::create_directories(clips);
        const std::size_t count = 32;
        for (std::size_t i = 0; i < count; ++i)
            write_file(clips + "/A001C" + std::to_string(100 + i) + ".MOV", (mib << 20) / count, i * 7919);
        std::vector<double> ours, peer;
        for (std::size_t r = 0; r < rounds; ++r) {
            clear(drives);
            ours.push_back(offload(base + "/card", drives, "clips", "C00" + std::to_string(r + 1)).copy);
            clear(drives);
            peer.push_back(seconds([&] { shell("cp -a '" + base + "/card' '" + base + "/d1/peer'"); }));
        }
        clear(drives);
        const double o = median(ours), p = median(peer);
        std::printf("clips        copy phase of %llu MiB (%zu clips) to 2 drives: ours %.2f s, cp -a to one drive "
                    "%.2f s, ratio %.2f (target <= 1.25), %s\n",
                    static_cast<unsigned long long>(mib), count, o, p, o / p, load_now().c_str());
        std::fflush(stdout);
        for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
    }

    if (wanted("memory")) {
        std::string counts = std::getenv("VQ_BENCH_MEM_FILES") ? std::getenv("VQ_BENCH_MEM_FILES") : "100000,300000";
        // By file count: each phase's peak, bytes (the median of the rounds).
        std::vector<std::pair<std::size_t, std::map<std::string, double>>> peaks;
        std::vector<std::string> phases;  // in the order the offload runs them
        for (std::size_t at = 0; at < counts.size();) {
            auto comma = counts.find(',', at);
            if (comma == std::string::npos) comma = counts.size();
            const std::size_t n = std::strtoull(counts.substr(at, comma - at).c_str(), nullptr, 10);
            at = comma + 1;
            if (n == 0) continue;
            // Files of one byte: the figure is about what each file costs, not its bytes.
            mount_tmpfs(base + "/card", card_mib(n));
            mount_tmpfs(base + "/d1", drive_mib(n));
            mount_tmpfs(base + "/d2", drive_mib(n));
            make_small_files(base + "/card", n, 1);
            std::map<std::string, std::vector<double>> runs;
            for (std::size_t r = 0; r < rounds; ++r) {
                // Each run is a roll of its own: the ledger refuses a roll name twice.
                char roll[16];
                std::snprintf(roll, sizeof roll, "M%03zu", 1 + peaks.size() * rounds + r);
                for (const auto& [phase, kib] : memory_child(base + "/card", {base + "/d1", base + "/d2"}, roll)) {
                    if (std::find(phases.begin(), phases.end(), phase) == phases.end()) phases.push_back(phase);
                    runs[phase].push_back(static_cast<double>(kib) * 1024);
                }
                clear({base + "/d1", base + "/d2"});
            }
            std::map<std::string, double> by_phase;
            double peak = 0;
            std::string line;
            for (const auto& phase : phases) {
                by_phase[phase] = median(runs[phase]);
                peak = std::max(peak, by_phase[phase]);
                char part[64];
                std::snprintf(part, sizeof part, "%s%s %.1f", line.empty() ? "" : ", ", phase.c_str(),
                              by_phase[phase] / (1 << 20));
                line += part;
            }
            peaks.emplace_back(n, by_phase);
            std::printf("memory       offload of %zu files: peak %.1f MiB (by phase, MiB: %s), %s\n", n,
                        peak / (1 << 20), line.c_str(), load_now().c_str());
            std::fflush(stdout);
            for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
        }
        if (peaks.size() >= 2) {
            auto [few, most] = std::minmax_element(peaks.begin(), peaks.end(),
                                                   [](const auto& x, const auto& y) { return x.first < y.first; });
            const double added = static_cast<double>(most->first - few->first);
            // The phase whose peak grows most per file sets the figure: on a
            // card with enough files, that phase is the offload's peak.
            std::string worst, line;
            double per_file = 0;
            for (const auto& phase : phases) {
                const double growth = (most->second[phase] - few->second[phase]) / added;
                if (worst.empty() || growth > per_file) worst = phase, per_file = growth;
                char part[64];
                std::snprintf(part, sizeof part, "%s%s %.0f", line.empty() ? "" : ", ", phase.c_str(), growth);
                line += part;
            }
            std::printf("memory       per card file: %.0f bytes (%s), from %zu to %zu files (by phase: %s) "
                        "(target <= 512), %s\n",
                        std::max(0.0, per_file), worst.c_str(), few->first, most->first, line.c_str(),
                        load_now().c_str());
            std::fflush(stdout);
        }
    }
    fs::remove_all(base);
    return 0;
}
