// hash_file throughput per algorithm on a 1 GiB file held in memory (tmpfs),
// next to the reference tools on the same file in the same run. The ratio is
// tool time / our time: 1.0 or more means we are at least as fast.
//
//   hash_bench [folder on tmpfs, default /dev/shm] [size in MiB, default 1024]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "hash.h"
#include "util.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall time of one tool run, its output thrown away; negative when it failed.
double time_tool(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Digests and xxhsum's progress line are not wanted; failures show in the exit code.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    const double secs = seconds_since(start);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

bool make_file(const std::string& path, std::uint64_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::vector<std::uint64_t> chunk(1 << 17);
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& v : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = x;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size() * 8, bytes - done));
        if (std::fwrite(chunk.data(), 1, n, f) != n) {
            std::fclose(f);
            return false;
        }
        done += n;
    }
    return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "/dev/shm";
    const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
    const std::uint64_t bytes = mib << 20;
    const std::string path = dir + "/vq-hash-bench-" + std::to_string(::getpid()) + ".bin";
    if (!make_file(path, bytes)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
    }

    struct Row {
        vq::HashAlgo algo;
        std::vector<std::string> tool;
    };
    const Row rows[] = {
        {vq::HashAlgo::xxh64, {"xxhsum", "-H1", path}},
        {vq::HashAlgo::xxh3, {"xxhsum", "-H3", path}},
        {vq::HashAlgo::xxh128, {"xxhsum", "-H2", path}},
        {vq::HashAlgo::md5, {"md5sum", path}},
        {vq::HashAlgo::sha1, {"sha1sum", path}},
    };
    constexpr int rounds = 5;  // best of five, ours and the tool's taken in turn
    std::printf("file %s, %llu MiB\n", path.c_str(), static_cast<unsigned long long>(mib));
    std::printf("%-8s %12s %12s %12s %8s\n", "algo", "ours MB/s", "tool MB/s", "tool", "ratio");
    int status = 0;
    for (const auto& row : rows) {
        double ours = 1e30, tool = 1e30;
        for (int i = 0; i < rounds; ++i) {
            const auto start = Clock::now();
            auto digest = vq::hash_file(path, row.algo);
            const double secs = seconds_since(start);
            if (!digest || digest->bytes != bytes) {
                std::fprintf(stderr, "hash_file failed: %s\n", digest ? "short read" : digest.error().c_str());
                status = 1;
                break;
            }
            ours = std::min(ours, secs);
            const double t = time_tool(row.tool);
            if (t < 0) {
                std::fprintf(stderr, "%s failed\n", row.tool[0].c_str());
                status = 1;
                break;
            }
            tool = std::min(tool, t);
        }
        const double mb = static_cast<double>(bytes) / 1e6;
        std::printf("%-8s %12.0f %12.0f %12s %8.2f\n", std::string(vq::name(row.algo)).c_str(), mb / ours,
                    mb / tool, (row.tool[0] + (row.tool.size() > 2 ? " " + row.tool[1] : "")).c_str(),
                    tool / ours);
    }
    ::unlink(path.c_str());
    return status;
}
