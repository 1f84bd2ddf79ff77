// Whole-offload figures, each against a peer measured in the same run on the
// same volumes (median of VQ_BENCH_ROUNDS rounds, default 3, ours and the
// peer alternating). Everything sits in memory, so the figures measure the
// program, not a drive. Needs root (it mounts volumes in a private namespace).
//
//   small-tmpfs  VQ_BENCH_SMALL (5000) files of 4 KiB to 2 tmpfs drives, against
//                the naive pipeline: `cp -a` to each drive, `xxhsum` of the
//                card, `xxhsum -c` of both copies, `sync` of the drives. The
//                peer works from file lists: no process per file.   target <= 2.0
//   small-ext4   VQ_BENCH_SMALL_EXT4 (1500) files of 4 KiB, the same to 2 ext4
//                drives on loop images (in tmpfs).                  target <= 3.0
//   clips        the copy phase of a VQ_BENCH_CARD_MIB (4096) MiB card of clips
//                to 2 tmpfs drives, against one `cp -a` of the card to one
//                drive.                                            target <= 1.25
//   memory       peak memory of an offload of VQ_BENCH_MEM_FILES (50000) files
//                (comma-separated for several), above a fixed 64 MiB, per card
//                file.                                        target <= 512 bytes
//
// Name cases on the command line to run only those. `--memory-run` is the
// child the memory case starts for a fresh peak figure.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <map>
#include <set>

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
            const std::string& roll) {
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
    auto ui = std::make_shared<QuietUi>();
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

// The naive pipeline with stock tools, each working through whole file lists.
double naive_pipeline(const std::string& card, const std::vector<std::string>& drives, const std::string& list) {
    std::string line = "set -e; ";
    for (const auto& d : drives) line += "cp -a '" + card + "' '" + d + "/peer'; ";
    line += "cd '" + card + "' && find . -type f -print0 | xargs -0 xxhsum -H1 > '" + list + "' 2>/dev/null; ";
    for (const auto& d : drives) line += "cd '" + d + "/peer' && xxhsum -c --quiet '" + list + "' 2>/dev/null; ";
    line += "sync";
    for (const auto& d : drives) line += " -f '" + d + "'";
    return seconds([&] { shell(line); });
}

// Empties the drives and flushes them alone: a plain sync would wait on
// every volume of the machine, a stopped one included.
void clear(const std::vector<std::string>& drives) {
    for (const auto& d : drives) {
        empty_folder(d);
        shell("sync -f '" + d + "'");
    }
}

// Ours against the naive pipeline on the same card and drives.
void small_files_case(const std::string& label, const std::string& card, const std::vector<std::string>& drives,
                      const std::string& list, std::size_t files, std::size_t rounds, double target) {
    std::vector<double> ours, peer;
    for (std::size_t r = 0; r < rounds; ++r) {
        clear(drives);
        ours.push_back(offload(card, drives, label, "A00" + std::to_string(r + 1)).total);
        clear(drives);
        peer.push_back(naive_pipeline(card, drives, list));
    }
    clear(drives);
    const double o = median(ours), p = median(peer);
    std::printf("%-12s %zu files of 4 KiB to 2 drives: ours %.3f ms/file, naive pipeline %.3f ms/file, "
                "ratio %.2f (target <= %.2f)\n",
                label.c_str(), files, o * 1000 / files, p * 1000 / files, o / p, target);
    std::fflush(stdout);
}

// Peak memory of one offload in a fresh process: KiB.
long memory_child(const std::string& card, const std::vector<std::string>& drives) {
    std::vector<std::string> args = {"/proc/self/exe", "--memory-run", card};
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
    return std::strtol(out.c_str(), nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "--memory-run") {
        std::vector<std::string> drives(argv + 3, argv + argc);
        offload(argv[2], drives, "memory", "M001");
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        std::printf("%ld\n", usage.ru_maxrss);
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

    if (wanted("small-tmpfs")) {
        const std::size_t n = env_u64("VQ_BENCH_SMALL", 5000);
        mount_tmpfs(base + "/card", card_mib(n));
        mount_tmpfs(base + "/d1", drive_mib(n));
        mount_tmpfs(base + "/d2", drive_mib(n));
        make_small_files(base + "/card", n, 4096);
        small_files_case("small-tmpfs", base + "/card", {base + "/d1", base + "/d2"}, list, n, rounds, 2.0);
        for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
    }

    if (wanted("small-ext4")) {
        const std::size_t n = env_u64("VQ_BENCH_SMALL_EXT4", 1500);
        mount_tmpfs(base + "/card", card_mib(n));
        // Each image on a RAM disk of its own: two images on one share it, and
        // the run would refuse them as two destinations on one drive.
        mount_tmpfs(base + "/images1", drive_mib(n) + 32);
        mount_tmpfs(base + "/images2", drive_mib(n) + 32);
        mount_ext4(base + "/images1/d1.img", base + "/d1", "BENCH1", drive_mib(n));
        mount_ext4(base + "/images2/d2.img", base + "/d2", "BENCH2", drive_mib(n));
        for (const char* d : {"/d1", "/d2"}) fs::remove_all(base + d + "/lost+found");
        make_small_files(base + "/card", n, 4096);
        small_files_case("small-ext4", base + "/card", {base + "/d1", base + "/d2"}, list, n, rounds, 3.0);
        for (const char* d : {"/card", "/d1", "/d2", "/images1", "/images2"})
            ::umount2((base + d).c_str(), MNT_DETACH);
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
        const std::vector<std::string> drives = {base + "/d1", base + "/d2"};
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
                    "%.2f s, ratio %.2f (target <= 1.25)\n",
                    static_cast<unsigned long long>(mib), count, o, p, o / p);
        std::fflush(stdout);
        for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
    }

    if (wanted("memory")) {
        std::string counts = std::getenv("VQ_BENCH_MEM_FILES") ? std::getenv("VQ_BENCH_MEM_FILES") : "50000";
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
            const long kib = memory_child(base + "/card", {base + "/d1", base + "/d2"});
            const double above = static_cast<double>(kib) * 1024 - 64.0 * (1 << 20);
            std::printf("memory       offload of %zu files: peak %.1f MiB, %.0f bytes per card file above 64 MiB "
                        "(target <= 512)\n",
                        n, static_cast<double>(kib) / 1024, std::max(0.0, above) / static_cast<double>(n));
            std::fflush(stdout);
            for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
        }
    }
    fs::remove_all(base);
    return 0;
}
