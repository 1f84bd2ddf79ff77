// Copy and verify speed against their peers, measured in the same run on the
// same memory-backed volumes, printed as ratios (lower is better):
//   copy / tee    : copy_file vs `tee d1 .. dn < card | xxhsum` (one read,
//                   many writes, hashed on the way); target <= 1.0
//   copy / naive  : copy_file vs `cp` to each destination, then `xxhsum`;
//                   target <= 0.5
//   verify / one  : run_verify_phase over the card and 2 copies vs `xxhsum`
//                   of one copy; target <= 1.3 with 3 or more cores
// and the peak resident memory of copy_file with 3 destinations (target
// under 64 MiB). The card file is VQ_BENCH_CARD_MIB MiB (default 1024).
// As root the card and each destination get a tmpfs of their own in a
// private mount namespace; otherwise folders under /dev/shm are used.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "copy.h"
#include "scan.h"
#include "verify_phase.h"
#include "volume.h"

namespace fs = std::filesystem;
using namespace vq;

namespace {

// Sends every log line to stderr whatever its style, drops progress and events, and answers yes to
// every prompt.
class NullUi : public Ui {
public:
    void log(LogStyle, const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    void progress(const ProgressUpdate&) override {}
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return true; }
};

// The best of three runs of fn, each after `before` (not timed).
double seconds_of(const std::function<void()>& fn, const std::function<void()>& before = [] {}) {
    // Starts far above any real time, so the first run always replaces it.
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        before();
        ::sync();
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

void shell(const std::string& line) {
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
}

// Reads the high-water mark in KiB, with strtoull skipping the spaces after "VmHWM:". It returns 0
// if the line is missing.
std::uint64_t peak_rss_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
    return 0;
}

// Writing "5" restarts the high-water mark from what is resident now.
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

void write_card(const std::string& path, std::uint64_t bytes) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::uint64_t> chunk(1 << 20);  // 8 MiB
    // The seed is fixed, so every run writes the same bytes. The final chunk is cut to the bytes
    // that remain.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& w : chunk) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            w = x;
        }
        const std::uint64_t n = std::min<std::uint64_t>(bytes - done, chunk.size() * 8);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(n));
        done += n;
    }
}

}  // namespace

int main() {
    const char* mib_text = std::getenv("VQ_BENCH_CARD_MIB");
    // Falls back to 1024 when unset. The shift turns MiB into bytes, so 1024 becomes 1073741824.
    const std::uint64_t mib = mib_text ? std::strtoull(mib_text, nullptr, 10) : 1024;
    const std::uint64_t card_bytes = mib << 20;

    char base_buf[] = "/dev/shm/vqbench.XXXXXX";
    // mkdtemp fills in the XXXXXX in place. If it fails, main exits with status 1.
    if (!::mkdtemp(base_buf)) return 1;
    const std::string base = base_buf;
    // Goes false when not running as root or when either namespace step fails. The volumes are
    // then plain folders under /dev/shm.
    const bool own_mounts = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                            ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    auto volume = [&](const std::string& name) {
        const std::string dir = base + "/" + name;
        fs::create_directories(dir);
        if (own_mounts) {
            // A size with no suffix is in bytes. Each volume gets the card's size plus 64 MiB, so
            // a full copy fits with room to spare.
            const std::string opts = "size=" + std::to_string(card_bytes + (64ull << 20));
            // A failed mount is only reported, and the plain folder is used instead.
            if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) std::perror("mount");
        }
        return dir;
    };
    const std::string card = volume("card");
    std::vector<std::string> drives;
    // Makes three drives even though the first round uses only two.
    for (int i = 0; i < 3; ++i) drives.push_back(volume("d" + std::to_string(i)));
    write_card(card + "/clip.mov", card_bytes);
    const std::string card_file = card + "/clip.mov";

    auto ui = std::make_shared<NullUi>();
    auto meter = std::make_shared<Progress>(ui);
    std::printf("card file %llu MiB on %s, %u cores\n", static_cast<unsigned long long>(mib),
                own_mounts ? "separate tmpfs volumes" : "/dev/shm", std::thread::hardware_concurrency());
    std::fflush(stdout);

    // Empties the destination drives only. The card is left in place for the next run.
    auto clear = [&] {
        for (const auto& d : drives) {
            for (const auto& e : fs::directory_iterator(d)) fs::remove_all(e.path());
        }
    };

    std::string copy_digest;
    std::uint64_t peak_kib = 0;
    // Runs the 2-destination round first. Only that round also times verify, using its
    // destinations and the digest from its last copy.
    for (std::size_t n : {2, 3}) {
        std::vector<DestPtr> dests;
        for (std::size_t i = 0; i < n; ++i) {
            // If volume information or a serial cannot be read, the default VolumeInfo and
            // unknown_serial are used instead.
            auto v = volume_info(drives[i]).value_or(VolumeInfo{});
            const auto serial = volume_serial(drives[i]).value_or(unknown_serial);
            dests.push_back(std::make_shared<DestState>(drives[i] + "/roll", v, i, serial));
        }
        // Resets the mark only before the 3-destination copies, so the peak covers all three of
        // their runs.
        if (n == 3) reset_peak_rss();
        const double ours = seconds_of([&] {
            auto r = copy_file(card, "clip.mov", card_bytes, dests, HashAlgo::xxh64, *meter, *ui);
            if (!r) {
                std::fprintf(stderr, "copy failed: %s\n", r.error().c_str());
                std::exit(1);
            }
            copy_digest = *r;
        }, clear);
        if (n == 3) peak_kib = peak_rss_kib();

        if (n == 2) {
            // Verify the card and these two copies.
            std::vector<CardFile> files = {{"clip.mov", static_cast<std::int64_t>(card_bytes), 0, 0}};
            std::vector<std::string> digests = {copy_digest};
            const auto card_serial = volume_serial(card).value_or(unknown_serial);
            std::vector<std::vector<std::string>> lists;
            // Has no `before` step, so it verifies the copies left by the last 2-destination copy
            // run.
            const double verify = seconds_of([&] {
                lists = run_verify_phase(card, card_serial, files, digests, dests, HashAlgo::xxh64, meter, ui);
            });
            // Reports problems without stopping, so the timing is still printed.
            for (const auto& l : lists)
                for (const auto& p : l) std::fprintf(stderr, "verify problem: %s\n", p.c_str());
            // Hashing one copy once is the baseline the verify time is divided by.
            const double one = seconds_of([&] { shell("xxhsum -H64 " + drives[0] + "/roll/clip.mov >/dev/null 2>&1"); });
            std::printf("verify of card + 2 copies %.2fs, xxhsum of one copy %.2fs | verify/one %.2f "
                        "(target <= 1.3 with 3+ cores)\n",
                        verify, one, verify / one);
        }

        std::string targets;
        for (std::size_t i = 0; i < n; ++i) targets += " " + drives[i] + "/tee.mov";
        const double tee =
            seconds_of([&] { shell("tee" + targets + " < " + card_file + " | xxhsum -H64 - >/dev/null 2>&1"); }, clear);
        std::string cps;
        for (std::size_t i = 0; i < n; ++i) cps += "cp " + card_file + " " + drives[i] + "/cp.mov && ";
        // Copies to each destination in turn, then reads the card again to hash it.
        const double naive = seconds_of([&] { shell(cps + "xxhsum -H64 " + card_file + " >/dev/null 2>&1"); }, clear);
        // Leaves the drives empty before the next destination count.
        clear();
        std::printf("%zu destinations: copy %.2fs, tee %.2fs, naive %.2fs | copy/tee %.2f (target <= 1.0), "
                    "copy/naive %.2f (target <= 0.5)\n",
                    n, ours, tee, naive, ours / tee, ours / naive);
        std::fflush(stdout);
    }
    // Converts KiB to MiB, so 40960 KiB prints as 40.0.
    std::printf("peak resident memory, copy to 3 destinations: %.1f MiB (target < 64)\n",
                static_cast<double>(peak_kib) / 1024.0);

    clear();
    if (own_mounts) {
        // MNT_DETACH detaches each volume even if something still holds it open.
        for (const auto& d : drives) ::umount2(d.c_str(), MNT_DETACH);
        ::umount2(card.c_str(), MNT_DETACH);
    }
    // Removes the emptied mount-point folders, or the plain /dev/shm folders when no volumes were
    // mounted.
    fs::remove_all(base);
    return 0;
}
