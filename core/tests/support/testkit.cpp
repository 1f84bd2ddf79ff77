/*
 * Gives tests temporary folders, scoped environment variables, a subprocess runner that captures
 * output, file and random-data helpers, and real filesystems to mount. A `Mount` is built as image
 * file, then mkfs, then loop device, then mount, with the loop device detached at once so the
 * kernel frees it on unmount. Each image lives on a tmpfs RAM disk of its own, inside a
 * process-wide image store mounted in a private mount namespace. The `Mount` records its folder,
 * image and RAM disk, and its destructor unmounts, unlinks and detaches them in that order.
 * Reference digests and schema checks call outside tools through `run_command`.
 */
#include "testkit.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Passed to `posix_spawnp` so spawned tools see the current environment, including any `ScopedEnv`
// changes.
extern char** environ;

namespace vq::test {
namespace fs = std::filesystem;

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp fills in the X's in place and makes the folder with
    // mode 0700.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vqtest.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
    fs::remove_all(path_, ec);
}

// The old value is kept only if the variable was set, so the destructor either restores it or
// unsets it. A `std::nullopt` value unsets the variable for the scope.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
    // tzset makes the C library reread TZ, so local-time conversions follow the change at once.
    if (name_ == "TZ") ::tzset();
}

ScopedEnv::~ScopedEnv() {
    if (old_)
        ::setenv(name_.c_str(), old_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
    if (name_ == "TZ") ::tzset();
}

namespace {

// Reads until end of file, which comes only once every write end of the pipe is closed; EINTR
// retries, and any other error ends the read with what was gathered.
std::string drain(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    return out;
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& argv) {
    // `timeout` keeps a wedged tool from hanging the test run.
    std::vector<std::string> full = {"timeout", "-k", "5", "120"};
    full.insert(full.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    // exec wants non-const char pointers; the strings in `full` outlive the spawn.
    for (auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps these ends out of other children; the dup2 copies on descriptors 1 and 2
    // do not carry the flag.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a tool never waits for input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // 127 is the shell's code for a command that could not be run; `err` holds the spawn
        // error's text.
        result.exit_code = 127;
        result.err = std::strerror(rc);
        return result;
    }
    // Standard error is read on its own thread so neither pipe can fill up and stall the tool.
    std::string err;
    std::thread err_reader([&] { err = drain(err_pipe[0]); });
    result.out = drain(out_pipe[0]);
    err_reader.join();
    result.err = std::move(err);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A death by signal maps to 128 plus the signal, as in shells: SIGKILL (9) gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

CommandResult run_shell(const std::string& line) { return run_command({"sh", "-c", line}); }

void write_file(const std::string& path, const std::string& bytes) {
    // Parent folders are made first; only a failed write throws.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The same size and seed always give the same bytes. Whole 8-byte words are copied in host byte
// order, and the tail takes the low byte of one fresh value per byte: size 10 uses one word for
// bytes 0–7 and two more draws for bytes 8 and 9.
std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, 8);
    }
    for (; i < size; ++i) out[i] = static_cast<char>(gen());
    return out;
}

bool is_root() { return ::geteuid() == 0; }

bool enter_mount_namespace() {
    // Once per process: after the first success, later calls return true without calling unshare
    // again.
    static bool entered = false;
    if (entered) return true;
    if (::unshare(CLONE_NEWNS) != 0) return false;
    // Private propagation: nothing mounted here is seen outside, and it all
    // goes away with the process.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    entered = true;
    return true;
}

// Installs a seccomp filter on every thread (TSYNC) that makes openat2 fail with ENOSYS and lets
// every other call through. Calls tagged with another architecture are allowed unchecked. Returns
// false on other CPUs or if the filter cannot be installed.
bool forbid_openat2() {
#if defined(__x86_64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // The program length is the element count of `filter`, here 7.
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // PR_SET_NO_NEW_PRIVS lets the process install a filter without CAP_SYS_ADMIN.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
}

namespace {

// The exception text carries the exit code and both outputs, standard error first.
void must(const CommandResult& r, const std::string& what) {
    if (r.exit_code != 0)
        throw std::runtime_error(what + " failed (" + std::to_string(r.exit_code) + "): " + r.err + r.out);
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Images sit on a RAM disk of this process's own (mounted in its private
// namespace, so it goes with the process): an image file on the computer's
// own disk would put every test drive on that disk, and on one disk with
// the others.
const std::string& image_store() {
    // Built on first use only. The atexit hook is registered inside, so the unmount runs only when
    // a store was made; the lazy detach lets it go even while loop devices still use images in it.
    static const std::string store = [] {
        if (!enter_mount_namespace()) throw std::runtime_error("no private mount namespace for the images");
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vqimages.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        if (::mount("tmpfs", pattern.c_str(), "tmpfs", 0, "mode=0700") != 0)
            throw std::runtime_error("mount tmpfs " + pattern + ": " + std::strerror(errno));
        // The folder on the disk below is left empty; it goes at exit.
        std::atexit([] {
            ::umount2(image_store().c_str(), MNT_DETACH);
            ::rmdir(image_store().c_str());
        });
        return pattern;
    }();
    return store;
}

// Every image is a new file of its own: a volume detached lazily keeps
// writing to its old image until the kernel lets go of it, so a new volume
// made at the same folder must never reuse (and truncate) that file. It
// lies in `folder`, or else on a RAM disk of its own in the image store, as
// separate drives are separate media: images on one RAM disk share it.
ImageFile make_image(const std::string& dir, std::uint64_t bytes, const std::string& folder = "") {
    // The stem is the last part of `dir`; a path ending in "/" has an empty filename and gets
    // "volume".
    const std::string name = fs::path(dir).filename().string();
    const std::string stem = name.empty() ? "volume" : name;
    ImageFile out;
    std::string where = folder;
    if (where.empty()) {
        std::string ram = image_store() + "/" + stem + "-XXXXXX";
        if (!::mkdtemp(ram.data())) throw std::runtime_error("mkdtemp failed in the image store");
        // The RAM disk is 1 MiB larger than the image: a 64 MiB image gets a tmpfs of 67108864 +
        // 1048576 bytes.
        const std::string opts = "mode=0700,size=" + std::to_string(bytes + (1 << 20));
        if (::mount("tmpfs", ram.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
            ::rmdir(ram.c_str());
            throw std::runtime_error("mount tmpfs " + ram + ": " + std::strerror(errno));
        }
        // `out.ram` records the RAM disk so both `fail` and the `Mount` destructor can remove it.
        out.ram = where = ram;
    }
    // The suffix length 4 passed to mkostemps below is ".img", so only the six X's before it are
    // replaced.
    out.path = where + "/" + stem + "-XXXXXX.img";
    auto fail = [&](const std::string& why) {
        if (!out.ram.empty()) {
            ::umount2(out.ram.c_str(), MNT_DETACH);
            ::rmdir(out.ram.c_str());
        }
        throw std::runtime_error(why);
    };
    int fd = ::mkostemps(out.path.data(), 4, O_CLOEXEC);
    if (fd < 0) fail("cannot make image " + out.path + ": " + std::strerror(errno));
    // ftruncate gives a sparse file of exactly `bytes`; the image is removed before the error if
    // that fails.
    bool sized = ::ftruncate(fd, static_cast<off_t>(bytes)) == 0;
    ::close(fd);
    if (!sized) {
        ::unlink(out.path.c_str());
        fail("cannot size image " + out.path);
    }
    return out;
}

// Loop devices are few in a container; when they are all taken by other
// tests running at the same time, wait for one.
std::string attach_loop(const std::string& image, bool partitions = false) {
    // Up to 61 tries one second apart, about a minute; after the last, `must` throws with
    // losetup's output. `--find --show` prints the device it took, which is returned trimmed.
    for (int attempt = 0;; ++attempt) {
        auto r = run_command(partitions ? std::vector<std::string>{"losetup", "--find", "--show", "--partscan", image}
                                        : std::vector<std::string>{"losetup", "--find", "--show", image});
        if (r.exit_code == 0) return trim(r.out);
        if (attempt >= 60) must(r, "losetup " + image);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

}  // namespace

// A constructed `Mount` is always counted as mounted, so its destructor will unmount `dir_`.
Mount::Mount(std::string dir, std::string device, const ImageFile& image, std::string kind)
    : dir_(std::move(dir)), device_(std::move(device)), image_(image.path), ram_(image.ram),
      kind_(std::move(kind)), mounted_(true) {}

// `mounted_` is taken from the source and cleared there, so only the new object unmounts.
Mount::Mount(Mount&& other) noexcept
    : dir_(std::move(other.dir_)), device_(std::move(other.device_)), image_(std::move(other.image_)),
      ram_(std::move(other.ram_)), more_(std::move(other.more_)), kind_(std::move(other.kind_)),
      mounted_(std::exchange(other.mounted_, false)) {}

Mount Mount::tmpfs(const std::string& dir, std::uint64_t bytes) {
    fs::create_directories(dir);
    std::string opts = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, opts.c_str()) != 0)
        throw std::runtime_error("mount tmpfs " + dir + ": " + std::strerror(errno));
    // No device or image: the destructor only unmounts the folder.
    return Mount(dir, "", {}, "tmpfs");
}

Mount Mount::ext4(const std::string& dir, const std::string& label, const std::string& uuid,
                  std::uint64_t bytes, const std::string& image_folder) {
    fs::create_directories(dir);
    const ImageFile made = make_image(dir, bytes, image_folder);
    const std::string& image = made.path;
    // -F lets mkfs work on a regular file, and nodiscard skips discarding the image's blocks.
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-L", label};
    if (!uuid.empty()) {
        mkfs.push_back("-U");
        mkfs.push_back(uuid);
    }
    mkfs.push_back(image);
    must(run_command(mkfs), "mkfs.ext4");
    std::string dev = attach_loop(image);
    auto r = run_command({"mount", "-t", "ext4", dev, dir});
    // On a failed mount the loop device is detached before `must` throws.
    if (r.exit_code != 0) run_command({"losetup", "-d", dev});
    must(r, "mount ext4");
    // Detach now: the kernel frees the loop device once it is unmounted,
    // even if this process dies first.
    run_command({"losetup", "-d", dev});
    return Mount(dir, dev, made, "ext4");
}

Mount Mount::exfat(const std::string& dir, const std::string& label, std::uint64_t bytes,
                   const std::string& image_folder) {
    fs::create_directories(dir);
    const ImageFile made = make_image(dir, bytes, image_folder);
    const std::string& image = made.path;
    must(run_command({"mkfs.exfat", "-L", label, image}), "mkfs.exfat");
    // mkfs.exfat takes its serial from the clock with only a few bits to
    // spare, so two cards made within one second can share it: a card and a
    // drive made together would then pass for one volume. Every test volume
    // is a volume of its own.
    static std::mutex lock;
    // One generator and lock for all threads; the serial prints as eight hex digits, 42 becoming
    // "0x0000002a", which fits the 16-byte buffer.
    static std::mt19937 random{std::random_device{}()};
    char serial[16];
    {
        std::lock_guard hold(lock);
        std::snprintf(serial, sizeof serial, "0x%08x", static_cast<unsigned>(random()));
    }
    // tune.exfat -I writes the new volume serial into the image before it is attached.
    must(run_command({"tune.exfat", "-I", serial, image}), "tune.exfat");
    std::string dev = attach_loop(image);
    // mount.exfat-fuse serves the volume from a FUSE daemon process.
    auto r = run_command({"mount.exfat-fuse", dev, dir});
    if (r.exit_code != 0) run_command({"losetup", "-d", dev});
    must(r, "mount exfat");
    run_command({"losetup", "-d", dev});
    return Mount(dir, dev, made, "exfat");
}

std::vector<Mount> Mount::ext4_partitions(const std::string& dir, const std::vector<std::string>& labels,
                                          std::uint64_t bytes) {
    // Each partition gets `bytes` rounded down to whole sectors, and partition i starts at sector
    // 2048 + i·sectors. For 64 MiB that is 131072 sectors each, so partition 2 starts at 133120,
    // and two partitions need an image of (2048 + 262144)·512 bytes.
    constexpr std::uint64_t sector = 512, first = 2048;  // the first partition starts at 1 MiB
    const std::uint64_t sectors = bytes / sector;
    fs::create_directories(dir);
    const ImageFile made = make_image(dir, (first + sectors * labels.size()) * sector);
    const std::string& image = made.path;
    // A classic MBR: four 16-byte entries from offset 446, with the type at byte 4, the first
    // sector at byte 8 and the sector count at byte 12, both little-endian; 0x55 0xAA ends the
    // sector. Only the first four labels get entries.
    unsigned char mbr[512] = {};
    auto put32 = [](unsigned char* at, std::uint64_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    for (std::size_t i = 0; i < labels.size() && i < 4; ++i) {
        unsigned char* entry = mbr + 446 + 16 * i;
        entry[4] = 0x83;  // Linux
        put32(entry + 8, first + sectors * i);
        put32(entry + 12, sectors);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 || ::pwrite(fd, mbr, sizeof mbr, 0) != static_cast<ssize_t>(sizeof mbr))
        throw std::runtime_error("cannot write the partition table of " + image);
    ::close(fd);
    // --partscan asks the kernel to scan the new device for partitions.
    const std::string dev = attach_loop(image, true);
    // A kernel without the MBR parser finds no partitions when it scans the
    // device: they are then added from here (an error when it did find them).
    run_command({"partx", "-a", dev});
    std::vector<Mount> mounts;
    try {
        for (std::size_t i = 0; i < labels.size(); ++i) {
            const std::string part = dev + "p" + std::to_string(i + 1);
            // Waits up to 500 × 10 ms, 5 s, for the partition's device node to appear.
            for (int wait = 0; wait < 500 && !fs::exists(part); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            must(run_command({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-L", labels[i], part}), "mkfs.ext4");
            const std::string point = dir + "/" + labels[i];
            fs::create_directories(point);
            must(run_command({"mount", "-t", "ext4", part, point}), "mount ext4 partition");
            // Only the first partition's `Mount` owns the image, so the image is unlinked and its
            // RAM disk detached once, when that `Mount` goes.
            mounts.push_back(Mount(point, part, i == 0 ? made : ImageFile{}, "ext4"));
        }
    } catch (...) {
        // Clearing destroys the partitions mounted so far, which unmounts them before the loop
        // device is let go.
        mounts.clear();
        run_command({"losetup", "-d", dev});
        throw;
    }
    run_command({"losetup", "-d", dev});
    return mounts;
}

Mount Mount::bind(const std::string& from, const std::string& dir) {
    fs::create_directories(dir);
    if (::mount(from.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0)
        throw std::runtime_error("bind mount " + from + " at " + dir + ": " + std::strerror(errno));
    return Mount(dir, "", {}, "bind");
}

Mount Mount::fuse_view(const std::string& dir, const std::string& folder) {
    fs::create_directories(dir);
    // The view is served by the helper program named by VQ_FUSE_VIEW, mounting `folder` at `dir`.
    must(run_command({VQ_FUSE_VIEW, folder, dir}), "fuse view");
    return Mount(dir, "", {}, "fuse_view");
}

Mount Mount::fuse_view(const std::string& dir, const std::string& folder, const std::string& subtype,
                       const std::string& source) {
    fs::create_directories(dir);
    must(run_command({VQ_FUSE_VIEW, folder, dir, subtype, source}), "fuse view");
    return Mount(dir, "", {}, "fuse_view");
}

Mount Mount::ext4_over(const std::string& dir, const std::string& label, const std::string& backing,
                       std::uint64_t offset, std::uint64_t bytes) {
    fs::create_directories(dir);
    std::string dev;
    for (int attempt = 0;; ++attempt) {
        auto r = run_command({"losetup", "--find", "--show", "--offset", std::to_string(offset), "--sizelimit",
                              std::to_string(bytes), backing});
        if (r.exit_code == 0) {
            dev = trim(r.out);
            break;
        }
        if (attempt >= 60) must(r, "losetup " + backing);
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    auto r = run_command({"mkfs.ext4", "-q", "-F", "-E", "nodiscard", "-L", label, dev});
    // The mount runs only if mkfs succeeded, so `r` holds the first failure; the loop device is
    // detached either way before `must`.
    if (r.exit_code == 0) r = run_command({"mount", "-t", "ext4", dev, dir});
    run_command({"losetup", "-d", dev});  // let go once unmounted
    must(r, "ext4 over " + backing);
    return Mount(dir, dev, {}, "ext4");
}

bool Mount::btrfs_available() {
    // Both the mkfs tool and kernel support, shown as a "\tbtrfs" line in /proc/filesystems, are
    // needed.
    if (run_command({"mkfs.btrfs", "--version"}).exit_code != 0) return false;
    std::ifstream known("/proc/filesystems");
    for (std::string line; std::getline(known, line);)
        if (line.ends_with("\tbtrfs")) return true;
    return false;
}

Mount Mount::btrfs(const std::string& dir, const std::string& label, const std::vector<std::string>& image_folders,
                   std::uint64_t bytes) {
    fs::create_directories(dir);
    std::vector<ImageFile> images;
    // One image per folder; `images.front()` below needs at least one folder.
    for (const auto& folder : image_folders) images.push_back(make_image(dir, bytes, folder));
    std::vector<std::string> mkfs = {"mkfs.btrfs", "-q", "-f", "--mixed", "-d", "single", "-m", "single", "-L", label};
    for (const auto& image : images) mkfs.push_back(image.path);
    must(run_command(mkfs), "mkfs.btrfs");
    std::vector<std::string> devs;
    for (const auto& image : images) devs.push_back(attach_loop(image.path));
    // The first device is the mount source and every other one is named with a device= option.
    // With devices a, b, c the options become "device=c,device=b" and the source is a; with one
    // device it is "device=a" and source a.
    std::vector<std::string> mount = {"mount", "-t", "btrfs", "-o", "device=" + devs.back()};
    for (std::size_t i = 1; i + 1 < devs.size(); ++i) mount[4] += ",device=" + devs[i];
    mount.push_back(devs.front());
    mount.push_back(dir);
    auto r = run_command(mount);
    // Every loop device is detached right after the mount, whether it worked or not, so they go
    // when the volume is unmounted.
    for (const auto& dev : devs) run_command({"losetup", "-d", dev});
    must(r, "mount btrfs");
    // The first image is the main one, and the rest go to `more_` for the destructor.
    Mount m(dir, devs.front(), images.front(), "btrfs");
    m.more_.assign(images.begin() + 1, images.end());
    return m;
}

Mount Mount::overlay(const std::string& dir, const std::string& lower, const std::string& upper) {
    fs::create_directories(dir);
    fs::create_directories(upper);
    // The work folder sits beside `upper`, as overlayfs wants the work and upper folders on one
    // filesystem.
    const std::string work = upper + ".work";
    fs::create_directories(work);
    const std::string opts = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", dir.c_str(), "overlay", 0, opts.c_str()) != 0)
        throw std::runtime_error("mount overlay " + dir + ": " + std::strerror(errno));
    return Mount(dir, "", {}, "overlay");
}

// An empty VQ_FUSE_VIEW means there is no helper to run.
bool Mount::fuse_view_available() { return VQ_FUSE_VIEW[0] != '\0' && fs::exists("/dev/fuse"); }

// A lazy detach makes the volume vanish at once while open files stay usable; the image stays
// until the destructor.
void Mount::unplug() {
    if (!mounted_) return;
    ::umount2(dir_.c_str(), MNT_DETACH);
    mounted_ = false;
}

// Remounts in place, so files already open keep their descriptors.
void Mount::make_read_only() {
    if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        throw std::runtime_error("remount read-only " + dir_ + ": " + std::strerror(errno));
}

Mount::~Mount() {
    // A plain unmount first, then a lazy detach if the volume is still busy.
    if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    if (!image_.empty()) ::unlink(image_.c_str());
    for (const auto& image : more_) {
        ::unlink(image.path.c_str());
        // Each RAM disk folder is removed only when its detach succeeded.
        if (!image.ram.empty() && ::umount2(image.ram.c_str(), MNT_DETACH) == 0) ::rmdir(image.ram.c_str());
    }
    // A loop device let go lazily still holds the image: its RAM disk goes
    // with the last user.
    if (!ram_.empty() && ::umount2(ram_.c_str(), MNT_DETACH) == 0) ::rmdir(ram_.c_str());
}

std::string xmllint_errors(const std::string& file) {
    // A file named ascmhl_chain.xml is checked against the combined directory schema, any other
    // against ASCMHL.xsd; --nonet keeps xmllint off the network.
    bool chain = fs::path(file).filename() == "ascmhl_chain.xml";
    fs::path schema = fs::path(VQ_TEST_DATA) / "asc-mhl-xsd" /
                      (chain ? "ASCMHLDirectory__combined.xsd" : "ASCMHL.xsd");
    auto r = run_command({"xmllint", "--nonet", "--noout", "--schema", schema.string(), file});
    if (r.exit_code == 0) return "";
    // An empty string means the file is valid; a failure with no stderr still gets a message with
    // the exit code.
    return r.err.empty() ? "xmllint exit " + std::to_string(r.exit_code) : r.err;
}

std::string reference_digest(const std::string& algo, const std::string& file) {
    std::vector<std::string> argv;
    // xxhsum picks the algorithm by -H: 1 for XXH64, 2 for XXH128, 3 for XXH3.
    if (algo == "xxh64") argv = {"xxhsum", "-H1", file};
    else if (algo == "xxh3") argv = {"xxhsum", "-H3", file};
    else if (algo == "xxh128") argv = {"xxhsum", "-H2", file};
    else if (algo == "md5") argv = {"md5sum", file};
    else if (algo == "sha1") argv = {"sha1sum", file};
    else if (algo == "sha256") argv = {"sha256sum", file};
    else throw std::runtime_error("no reference tool for " + algo);
    auto r = run_command(argv);
    must(r, argv[0]);
    // Either "<hex>  <file>" or, for XXH3, the tagged form "XXH3 (<file>) = <hex>".
    std::string out = trim(r.out);
    // "XXH3 (f) = ab12" yields "ab12"; "ab12  f" has no " = " and yields the text before its first
    // space, "ab12".
    if (auto pos = out.rfind(" = "); pos != std::string::npos) return out.substr(pos + 3);
    return out.substr(0, out.find(' '));
}

}  // namespace vq::test
