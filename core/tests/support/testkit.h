// Shared test support: temporary folders, environment overrides, running the
// reference tools, and real mounted volumes (tmpfs, ext4 and exFAT images) in
// a private mount namespace. Mounts need root; tests that need them start with
// VQ_REQUIRE_MOUNTS(), which skips with a message otherwise.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vq::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for one scope, and
// calls tzset() whenever TZ changes.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

struct CommandResult {
    int exit_code = -1;  // 128 + signal when killed; 124 when it ran past its limit
    std::string out;     // standard output
    std::string err;     // standard error
};

// Runs argv (no shell), under a 120 s limit.
CommandResult run_command(const std::vector<std::string>& argv);
// Runs a shell line; for tests that build fixtures with pipes.
CommandResult run_shell(const std::string& line);

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
// Deterministic pseudo-random bytes for a given seed.
std::string random_bytes(std::size_t size, std::uint32_t seed = 1);

bool is_root();
// Moves this process (the calling thread and every thread or child started
// after) into a private mount namespace. Call before starting any thread.
bool enter_mount_namespace();

// Makes openat2 fail with ENOSYS in every thread of this process and every
// process it starts from now on (a seccomp filter), as on a kernel without
// it, so that the engine's own walk one name at a time is what runs. False
// when the filter could not be installed.
bool forbid_openat2();

#define VQ_REQUIRE_MOUNTS()                                                        \
    do {                                                                           \
        if (!::vq::test::is_root()) GTEST_SKIP() << "needs root to mount volumes"; \
        ASSERT_TRUE(::vq::test::enter_mount_namespace());                          \
    } while (0)

// An image file, and the folder of the RAM disk of its own that holds it
// (empty when it lies in a folder given).
struct ImageFile {
    std::string path;
    std::string ram;
};

// A real mounted volume at `dir` (made if missing), unmounted on destruction.
class Mount {
public:
    static Mount tmpfs(const std::string& dir, std::uint64_t bytes);
    // Each image sits on a RAM disk of its own, unless `image_folder` names
    // a folder for it (on another test drive, or on this computer's own
    // disk): separate test drives are separate media.
    // An ext4 image made with mkfs.ext4 -L label -U uuid (uuid may be empty).
    static Mount ext4(const std::string& dir, const std::string& label, const std::string& uuid,
                      std::uint64_t bytes = 32ull << 20, const std::string& image_folder = "");
    // An exFAT image on a loop device, mounted through exfat-fuse, like a camera card.
    static Mount exfat(const std::string& dir, const std::string& label,
                       std::uint64_t bytes = 32ull << 20, const std::string& image_folder = "");
    // A pass-through view of `folder` served from user space (FUSE, like
    // bindfs), with no device behind it. It hands the caller's open flags on
    // as they are, so an O_DIRECT read through it is refused by the drive
    // below (its buffers are not aligned).
    static Mount fuse_view(const std::string& dir, const std::string& folder);
    // The same view shown as a file system of type "fuse.{subtype}" mounted
    // from `source`, as a network view shows it ("sshfs", "user@host:/srv").
    static Mount fuse_view(const std::string& dir, const std::string& folder, const std::string& subtype,
                           const std::string& source);
    static bool fuse_view_available();

    // An ext4 volume on a loop device that reads `backing` (an image file or
    // a block device) from byte `offset` on, `bytes` long.
    static Mount ext4_over(const std::string& dir, const std::string& label, const std::string& backing,
                           std::uint64_t offset, std::uint64_t bytes);

    // A btrfs over one loop device per entry of `image_folders`, each the
    // image in that folder ("" for a RAM disk of its own), `bytes` each;
    // mounted from the first device, so the mount names only that one.
    static Mount btrfs(const std::string& dir, const std::string& label, const std::vector<std::string>& image_folders,
                       std::uint64_t bytes = 64ull << 20);
    static bool btrfs_available();

    // An overlay at `dir` of the folder `lower`, writing into `upper` (made
    // if missing, with its work folder beside it).
    static Mount overlay(const std::string& dir, const std::string& lower, const std::string& upper);

    // A bind mount of the folder `from` at `dir` (made if missing): the same
    // volume, and the same device number, seen at a second place.
    static Mount bind(const std::string& from, const std::string& dir);

    // Ext4 partitions of one disk image (an MBR table, `bytes` each) on a
    // loop device with its partitions scanned, mounted at {dir}/{label}.
    static std::vector<Mount> ext4_partitions(const std::string& dir, const std::vector<std::string>& labels,
                                              std::uint64_t bytes = 32ull << 20);

    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&&) = delete;
    Mount(const Mount&) = delete;
    ~Mount();

    const std::string& dir() const { return dir_; }
    const std::string& device() const { return device_; }  // loop device, if any
    const std::string& image() const { return image_; }    // image file, if any
    // Detaches the mount at once (umount -l), as when a drive is pulled.
    void unplug();
    // Remounts read-only.
    void make_read_only();

private:
    Mount(std::string dir, std::string device, const ImageFile& image, std::string kind);
    std::string dir_;
    std::string device_;
    std::string image_;
    std::string ram_;               // the image's own RAM disk, if any
    std::vector<ImageFile> more_;   // further images of the volume (a btrfs over several)
    std::string kind_;
    bool mounted_ = false;
};

// xmllint --nonet --schema against the ASC MHL schema for a generation file
// ("ascmhl_chain.xml" files are checked against the directory schema).
// Returns the empty text when the file is valid, otherwise xmllint's output.
std::string xmllint_errors(const std::string& file);

// Lower-case hex digest of a file by a reference tool: "xxh64", "xxh3",
// "xxh128" (xxhsum), "md5" (md5sum), "sha1" (sha1sum), "sha256" (sha256sum).
std::string reference_digest(const std::string& algo, const std::string& file);

}  // namespace vq::test
