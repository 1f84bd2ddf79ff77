// Helpers shared by the benchmarks: timing (median of rounds), shell lines,
// memory-backed volumes in a private mount namespace, and card fixtures.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ui.h"

namespace vq::bench {

namespace fs = std::filesystem;

// Keeps a run quiet: only lines logged in the bad style reach stderr, progress is dropped, every
// prompt is answered yes, and the copy time of the last DoneEvent is kept for the caller to read.
class QuietUi : public Ui {
public:
    void log(LogStyle style, const std::string& text) override {
        if (style == LogStyle::bad) std::fprintf(stderr, "%s\n", text.c_str());
    }
    void progress(const ProgressUpdate&) override {}
    void event(const OffloadEvent& e) override {
        if (const auto* done = std::get_if<DoneEvent>(&e)) copy_secs = done->copy_secs;
    }
    bool confirm(const std::string&) override { return true; }
    // Stays 0 until a DoneEvent arrives, so a run that never sends one reads as a zero-second copy
    // phase.
    double copy_secs = 0;
};

// Uses the steady clock, so the figure is not thrown off if the wall clock is set while fn runs.
inline double seconds(const std::function<void()>& fn) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Takes the vector by value, so sorting leaves the caller's rounds in their order. An empty list
// gives 0, and an even count averages the two middle values: {4, 1, 3, 2} sorts to 1 2 3 4 and
// gives (2 + 3) / 2 = 2.5.
inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    if (v.empty()) return 0;
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Only an unset or empty variable gives the fallback. Text that does not parse gives 0, and
// trailing text is ignored, so "abc" gives 0 and "3x" gives 3.
inline std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

inline void shell(const std::string& line) {
    // Any nonzero status from std::system, including a shell that could not be started, ends the
    // whole process with status 1.
    if (std::system(line.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", line.c_str());
        std::exit(1);
    }
}

// A private mount namespace, so the volumes vanish with the process.
inline void enter_namespace_or_exit(const char* who) {
    // Order matters: the root check comes first, and short-circuiting skips the later steps once
    // one fails. Making "/" recursively private is what keeps later mounts from propagating back
    // to the parent namespace.
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::fprintf(stderr, "%s needs root (it mounts volumes)\n", who);
        std::exit(1);
    }
}

inline void mount_tmpfs(const std::string& dir, std::uint64_t mib) {
    fs::create_directories(dir);
    // The size is given in MiB, so mib = 64 gives "size=64m".
    const std::string opts = "size=" + std::to_string(mib) + "m";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
        std::perror(("mount " + dir).c_str());
        std::exit(1);
    }
}

// An ext4 image (in `image`, which may sit on a tmpfs) on a loop device.
inline void mount_ext4(const std::string& image, const std::string& dir, const std::string& label,
                       std::uint64_t mib) {
    fs::create_directories(dir);
    // Each step runs only if the one before it succeeded, and any failure exits through shell.
    // truncate makes a sparse image of mib MiB, -F lets mkfs format a regular file, and nodiscard
    // skips the discard pass. mount -o loop attaches the image to a loop device.
    shell("truncate -s " + std::to_string(mib) + "M '" + image + "' && mkfs.ext4 -q -F -E nodiscard -L " + label +
          " '" + image + "' && mount -o loop '" + image + "' '" + dir + "'");
}

// Fast pseudo-random bytes, distinct per seed.
inline void fill_random(std::string& buf, std::uint64_t seed) {
    // Mixes the seed into the starting state, then takes one xorshift step per 8 bytes of the
    // buffer.
    std::uint64_t x = 0x9E3779B97F4A7C15ull ^ (seed * 0xBF58476D1CE4E5B9ull + 1);
    for (std::size_t i = 0; i < buf.size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The last step copies only the bytes that remain, so a 10-byte buffer gets 8 bytes and
        // then 2.
        std::memcpy(buf.data() + i, &x, std::min<std::size_t>(8, buf.size() - i));
    }
}

inline void write_file(const std::string& path, std::uint64_t bytes, std::uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    // Caps the buffer at 8 MiB. With bytes = 0 the buffer is empty, the loop never runs, and the
    // file is left truncated to zero length.
    std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(bytes, 8u << 20)), '\0');
    for (std::uint64_t done = 0; done < bytes;) {
        // Reseeds each block with seed + done, so blocks of the same file differ. For example, the
        // second 8 MiB block is filled from seed + 8388608.
        fill_random(chunk, seed + done);
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), bytes - done));
        // A short write counts as a failure and is not retried.
        if (::write(fd, chunk.data(), n) != static_cast<ssize_t>(n)) {
            std::perror(path.c_str());
            std::exit(1);
        }
        done += n;
    }
    ::close(fd);
}

// `count` files of `size` bytes, 500 to a folder as cameras file them.
inline void make_small_files(const std::string& root, std::size_t count, std::uint64_t size) {
    for (std::size_t i = 0; i < count; ++i) {
        // Gives each run of 500 files its own folder: files 0 to 499 go in DIR100, and files 500
        // to 999 go in DIR101.
        const std::string dir = root + "/DIR" + std::to_string(100 + i / 500);
        // Creates the folder only at the first file it holds.
        if (i % 500 == 0) fs::create_directories(dir);
        // Seeds with i + 1 so each file's bytes differ from every other file's.
        write_file(dir + "/F" + std::to_string(i) + ".BIN", size, i + 1);
    }
}

// Removes everything inside `dir`, keeping the folder (a mount point).
inline void empty_folder(const std::string& dir) {
    // Removes only the top-level entries, each with its subtree, so the mount point itself
    // survives.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

}  // namespace vq::bench
