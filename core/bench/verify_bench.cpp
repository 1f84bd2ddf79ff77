// Sealing speed against the reference tool: seals a folder of 2 GiB (by
// default; VQ_BENCH_BYTES to change it) in memory (/dev/shm, or $VQ_BENCH_DIR)
// and runs `xxhsum -H1` over the same files, alternating, three rounds each,
// and prints both best throughputs and their ratio (seal / xxhsum).
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "verify.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

class NullUi : public vq::Ui {
public:
    void log(vq::LogStyle, const std::string&) override {}
    void progress(const vq::ProgressUpdate&) override {}
    void event(const vq::OffloadEvent&) override {}
    bool confirm(const std::string&) override { return false; }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs argv with its output thrown away; false when it does not exit 0.
bool run_quietly(const std::vector<std::string>& args) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main() {
    const std::uint64_t total = std::getenv("VQ_BENCH_BYTES") ? std::strtoull(std::getenv("VQ_BENCH_BYTES"), nullptr, 10)
                                                              : (2ull << 30);
    const std::string base = std::getenv("VQ_BENCH_DIR") ? std::getenv("VQ_BENCH_DIR") : "/dev/shm";
    const fs::path dir = fs::path(base) / ("vq-seal-bench-" + std::to_string(::getpid()));
    const int file_count = 8;
    const std::uint64_t per_file = total / file_count;

    fs::create_directories(dir / "CLIP");
    std::vector<std::string> files;
    {
        std::string chunk(1u << 20, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ull;
        for (char& c : chunk) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        for (int i = 0; i < file_count; ++i) {
            const std::string path = (dir / "CLIP" / ("C000" + std::to_string(i) + ".MXF")).string();
            std::ofstream out(path, std::ios::binary);
            for (std::uint64_t left = per_file; left > 0;) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
                chunk[0] = static_cast<char>(i);  // keeps the files distinct
                out.write(chunk.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
            files.push_back(path);
        }
    }
    const double bytes = static_cast<double>(per_file) * file_count;

    std::vector<std::string> xxhsum = {"xxhsum", "-H1"};
    xxhsum.insert(xxhsum.end(), files.begin(), files.end());
    auto ui = std::make_shared<NullUi>();
    double best_seal = 1e300, best_ref = 1e300;
    bool ok = true;
    for (int round = 0; round < 3 && ok; ++round) {
        auto start = std::chrono::steady_clock::now();
        ok = run_quietly(xxhsum);
        best_ref = std::min(best_ref, seconds_since(start));

        fs::remove_all(dir / "ascmhl");
        start = std::chrono::steady_clock::now();
        auto sealed = vq::seal_folder(dir.string(), vq::HashAlgo::xxh64, ui);
        best_seal = std::min(best_seal, seconds_since(start));
        if (!sealed) {
            std::fprintf(stderr, "seal failed: %s\n", sealed.error().c_str());
            ok = false;
        }
    }
    fs::remove_all(dir);
    if (!ok) {
        std::fprintf(stderr, "benchmark did not run\n");
        return 1;
    }
    const double seal_rate = bytes / best_seal / 1e6, ref_rate = bytes / best_ref / 1e6;
    std::printf("seal_folder xxh64: %.0f MB/s; xxhsum -H1: %.0f MB/s; ratio %.2f (target >= 0.90) over %.2f GiB\n",
                seal_rate, ref_rate, seal_rate / ref_rate, bytes / (1u << 30));
    return 0;
}
