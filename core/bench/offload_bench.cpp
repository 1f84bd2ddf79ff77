// Whole-offload speed against the peer pipeline doing the same work with
// stock tools: `tee` to both drives with `xxhsum` on the way, then `xxhsum`
// re-reads of the card and both copies. Everything sits on tmpfs, so the
// figures measure the program, not a drive. Prints ratios (ours over the
// peer's time: below 1 is faster). Needs root (it mounts tmpfs in a private
// mount namespace).
//
//   VQ_BENCH_CARD_MIB   size of the big clips in total (default 4000)
//   VQ_BENCH_SMALL      number of 4 KiB files for the per-file figure (default 10000)
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "offload.h"
#include "util.h"

using namespace vq;
namespace fs = std::filesystem;

namespace {

class QuietUi : public Ui {
public:
    void log(LogStyle, const std::string&) override {}
    void progress(const ProgressUpdate&) override {}
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return true; }
};

double seconds(const std::function<void()>& fn) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void write_random(const std::string& path, std::size_t bytes, std::mt19937_64& gen) {
    std::ofstream out(path, std::ios::binary);
    std::string chunk(1 << 20, '\0');
    for (std::size_t done = 0; done < bytes; done += chunk.size()) {
        // Only as many random bytes as this piece needs: small files are many.
        const std::size_t piece = std::min(chunk.size(), bytes - done);
        for (std::size_t i = 0; i < piece; i += 8) {
            auto v = gen();
            std::memcpy(chunk.data() + i, &v, std::min<std::size_t>(8, piece - i));
        }
        out.write(chunk.data(), static_cast<std::streamsize>(piece));
    }
}

void mount_tmpfs(const std::string& dir, const std::string& size) {
    fs::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
        std::perror(("mount " + dir).c_str());
        std::exit(1);
    }
}

int sh(const std::string& line) { return std::system(line.c_str()); }

// Drops both drives' copies, so each drive holds one copy of the card at a time.
void clear_drives(const std::string& base) {
    for (const char* d : {"/d1", "/d2"})
        for (auto& e : fs::directory_iterator(base + d)) fs::remove_all(e.path());
}

// One offload of `card` to two fresh drive folders; the time it took.
double offload_time(const std::string& base, const std::string& card, const std::string& tag) {
    OffloadConfig config = default_config();
    config.source = card;
    config.dests = {base + "/d1/" + tag, base + "/d2/" + tag};
    config.project = "Bench";
    config.roll = tag;
    config.date = "2025-03-07";
    config.yes = true;
    config.check_clips = false;
    for (const auto& d : config.dests) fs::create_directories(d);
    std::expected<OffloadOutcome, std::string> result;
    double secs = seconds([&] { result = run_offload(config, std::make_shared<QuietUi>()); });
    if (!result || result->failed) {
        std::fprintf(stderr, "offload failed: %s\n", result ? result->message.c_str() : result.error().c_str());
        std::exit(1);
    }
    return secs;
}

// The same work with stock tools, file by file.
double peer_time(const std::string& base, const std::string& card, const std::string& tag) {
    std::string d1 = base + "/d1/peer-" + tag, d2 = base + "/d2/peer-" + tag;
    std::string script = "set -e; cd '" + card + "'; find . -type d | while read -r d; do mkdir -p '" + d1 +
                         "'/\"$d\" '" + d2 + "'/\"$d\"; done; " +
                         "find . -type f | while read -r f; do tee '" + d1 + "'/\"$f\" '" + d2 +
                         "'/\"$f\" < \"$f\" | xxhsum -H1 - > /dev/null; done; " +
                         "find . -type f -print0 | xargs -0 xxhsum -H1 > /dev/null; " +
                         "cd '" + d1 + "' && find . -type f -print0 | xargs -0 xxhsum -H1 > /dev/null; " +
                         "cd '" + d2 + "' && find . -type f -print0 | xargs -0 xxhsum -H1 > /dev/null; " +
                         // The drives only, as the offload syncs them: a plain sync would
                         // wait for every disk of the machine.
                         "sync -f '" + d1 + "' '" + d2 + "'";
    return seconds([&] {
        if (sh(script) != 0) std::exit(1);
    });
}

}  // namespace

int main() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "offload_bench needs root (it mounts tmpfs)\n");
        return 1;
    }
    const char* mib_env = std::getenv("VQ_BENCH_CARD_MIB");
    const char* small_env = std::getenv("VQ_BENCH_SMALL");
    const std::size_t card_mib = mib_env ? std::strtoull(mib_env, nullptr, 10) : 4000;
    const std::size_t small = small_env ? std::strtoull(small_env, nullptr, 10) : 10000;

    char tmpl[] = "/tmp/vqbench.XXXXXX";
    std::string base = ::mkdtemp(tmpl);
    std::string gib = std::to_string(card_mib + 1024) + "m";
    mount_tmpfs(base + "/card", std::to_string(card_mib + 256) + "m");
    mount_tmpfs(base + "/d1", gib);
    mount_tmpfs(base + "/d2", gib);
    ::setenv("VEXA_QOR_LOGS", (base + "/records").c_str(), 1);

    std::mt19937_64 gen(42);
    std::string big = base + "/card/big";
    fs::create_directories(big + "/CLIPS");
    const std::size_t clips = 40;
    for (std::size_t i = 0; i < clips; ++i)
        write_random(big + "/CLIPS/A001C" + std::to_string(100 + i) + ".mov", card_mib * (1 << 20) / clips, gen);
    fs::create_directories(big + "/SIDECAR");
    for (int i = 0; i < 2000; ++i) write_random(big + "/SIDECAR/s" + std::to_string(i) + ".xml", 2048, gen);

    std::string many = base + "/card/many";
    fs::create_directories(many);
    for (std::size_t i = 0; i < small; ++i) write_random(many + "/f" + std::to_string(i) + ".bin", 4096, gen);

    double ours = offload_time(base, big, "A001");
    clear_drives(base);
    double peer = peer_time(base, big, "A001");
    clear_drives(base);
    std::printf("offload of %zu MiB (40 clips + 2000 sidecars) to 2 drives: ours %.2f s, peer %.2f s, ratio %.2f\n",
                card_mib, ours, peer, ours / peer);

    double ours_small = offload_time(base, many, "A002");
    clear_drives(base);
    double peer_small = peer_time(base, many, "A002");
    std::printf("%zu files of 4 KiB: ours %.3f ms/file, peer %.3f ms/file, ratio %.2f\n", small,
                ours_small * 1000 / small, peer_small * 1000 / small, ours_small / peer_small);
    for (const char* d : {"/card", "/d1", "/d2"}) ::umount2((base + d).c_str(), MNT_DETACH);
    fs::remove_all(base);
    return 0;
}
