// Sealing speed against the reference tool, `xxhsum -H1` over the same files
// (one process for the whole file list), in the same run on the same tmpfs,
// median of VQ_BENCH_ROUNDS rounds (default 3), alternating:
//
//   clips   a folder of VQ_BENCH_SEAL_MIB (2048) MiB of clips plus 2000 small
//           sidecar files: our speed over xxhsum's.               target >= 1.5
//   small   VQ_BENCH_SEAL_SMALL (20000) files of 4 KiB: our time over
//           xxhsum's.                                             target <= 1.0
//
// Name cases on the command line to run only those. As root the folder gets a
// tmpfs of its own in a private mount namespace; otherwise it sits in /dev/shm.
#include <set>

#include "bench_util.h"
#include "verify.h"

using namespace vq;
using namespace vq::bench;

namespace {

// Our time and xxhsum's for sealing `dir` (whose files are in `list`).
std::pair<double, double> seal_against_xxhsum(const std::string& dir, const std::string& list, std::size_t rounds) {
    auto ui = std::make_shared<QuietUi>();
    std::vector<double> ours, peer;
    for (std::size_t r = 0; r < rounds; ++r) {
        peer.push_back(seconds([&] { shell("xargs -0 -a '" + list + "' xxhsum -H1 > /dev/null 2>&1"); }));
        fs::remove_all(dir + "/ascmhl");
        ours.push_back(seconds([&] {
            auto sealed = seal_folder(dir, HashAlgo::xxh64, ui);
            if (!sealed) {
                std::fprintf(stderr, "seal failed: %s\n", sealed.error().c_str());
                std::exit(1);
            }
        }));
    }
    fs::remove_all(dir + "/ascmhl");
    return {median(ours), median(peer)};
}

// Every file under `dir`, NUL-separated, for xargs.
void write_list(const std::string& dir, const std::string& list) {
    shell("find '" + dir + "' -type f -print0 > '" + list + "'");
}

}  // namespace

int main(int argc, char** argv) {
    std::set<std::string> cases(argv + 1, argv + argc);
    auto wanted = [&](const char* name) { return cases.empty() || cases.contains(name); };
    const std::size_t rounds = env_u64("VQ_BENCH_ROUNDS", 3);
    const std::uint64_t mib = env_u64("VQ_BENCH_SEAL_MIB", 2048);
    const std::size_t small = env_u64("VQ_BENCH_SEAL_SMALL", 20000);

    char tmpl[] = "/dev/shm/vq-seal-bench.XXXXXX";
    const std::string base = ::mkdtemp(tmpl);
    ::setenv("HOME", base.c_str(), 1);
    const bool own_mount = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                           ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    const std::string dir = base + "/folder";
    const std::string list = base + "/list";
    std::printf("%u cores, median of %zu rounds\n", std::thread::hardware_concurrency(), rounds);

    if (wanted("clips")) {
        if (own_mount) mount_tmpfs(dir, mib + 128);
        fs::create_directories(dir + "/CLIP");
        const std::size_t count = 16;
        for (std::size_t i = 0; i < count; ++i)
            write_file(dir + "/CLIP/C00" + std::to_string(10 + i) + ".MXF", (mib << 20) / count, i * 104729);
        make_small_files(dir + "/SIDECAR", 2000, 8192);
        write_list(dir, list);
        auto [ours, peer] = seal_against_xxhsum(dir, list, rounds);
        std::printf("clips  seal of %llu MiB of clips + 2000 sidecars: ours %.0f MB/s, xxhsum -H1 %.0f MB/s, "
                    "speed ratio %.2f (target >= 1.5)\n",
                    static_cast<unsigned long long>(mib), (mib << 20) / ours / 1e6, (mib << 20) / peer / 1e6,
                    peer / ours);
        std::fflush(stdout);
        if (own_mount) ::umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }

    if (wanted("small")) {
        if (own_mount) mount_tmpfs(dir, small * 8 / 1024 + 64);
        make_small_files(dir, small, 4096);
        write_list(dir, list);
        auto [ours, peer] = seal_against_xxhsum(dir, list, rounds);
        std::printf("small  seal of %zu files of 4 KiB: ours %.1f us/file, xxhsum -H1 %.1f us/file, "
                    "time ratio %.2f (target <= 1.0)\n",
                    small, ours * 1e6 / small, peer * 1e6 / small, ours / peer);
        std::fflush(stdout);
        if (own_mount) ::umount2(dir.c_str(), MNT_DETACH);
        fs::remove_all(dir);
    }
    fs::remove_all(base);
    return 0;
}
