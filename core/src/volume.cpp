#include "volume.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/loop.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <blkid/blkid.h>
#include <libudev.h>
#include <xxhash.h>

#include "fsio.h"
#include "unique_fd.h"
#include "util.h"

namespace vq {

namespace {

// One line of /proc/self/mountinfo.
struct MountEntry {
    dev_t dev = 0;
    std::string root;   // the folder of the file system mounted here ("/" unless a bind)
    std::string point;  // mount point
    std::string fstype;
    std::string source;
    std::string options;  // the file system's own options, still escaped ("upperdir=...")
};

// What the file system says about itself, from udev or a probe of its device.
struct FsId {
    std::string uuid;
    std::string label;
    std::string type;
    std::string version;
};

std::string unescape_octal(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                            (text[i + 3] - '0')));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// udev writes unsafe label bytes as \xNN in ID_FS_LABEL_ENC.
std::string unescape_hex(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && hex(text[i + 2]) >= 0 &&
            hex(text[i + 3]) >= 0) {
            out.push_back(static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3])));
            i += 3;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Whole text of a file whose size stat cannot tell (/proc, /sys).
std::expected<std::string, int> read_proc_file(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::string first_line(std::string text) {
    const auto nl = text.find('\n');
    if (nl != std::string::npos) text.erase(nl);
    return text;
}

std::expected<std::vector<MountEntry>, int> read_mounts() {
    auto text = read_proc_file("/proc/self/mountinfo");
    if (!text) return std::unexpected(text.error());
    std::vector<MountEntry> mounts;
    std::size_t pos = 0;
    while (pos < text->size()) {
        auto nl = text->find('\n', pos);
        if (nl == std::string::npos) nl = text->size();
        const std::string_view line(text->data() + pos, nl - pos);
        pos = nl + 1;
        // id parent major:minor root point options [optional...] - fstype source super
        const auto f = split_spaces(line);
        if (f.size() < 7) continue;
        std::size_t dash = 6;
        while (dash < f.size() && f[dash] != "-") ++dash;
        if (dash + 2 >= f.size()) continue;
        unsigned major_no = 0, minor_no = 0;
        if (std::sscanf(std::string(f[2]).c_str(), "%u:%u", &major_no, &minor_no) != 2) continue;
        MountEntry m;
        m.dev = makedev(major_no, minor_no);
        m.root = unescape_octal(f[3]);
        m.point = unescape_octal(f[4]);
        m.fstype = unescape_octal(f[dash + 1]);
        m.source = unescape_octal(f[dash + 2]);
        if (dash + 3 < f.size()) m.options = std::string(f[dash + 3]);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

bool component_prefix(const std::string& point, const std::string& path) {
    if (point == "/") return !path.empty() && path[0] == '/';
    return path.size() >= point.size() && path.compare(0, point.size(), point) == 0 &&
           (path.size() == point.size() || path[point.size()] == '/');
}

// The mount holding an already resolved path: the longest matching mount
// point; on the same point the later line (the one on top) wins.
const MountEntry* mount_of(const std::vector<MountEntry>& mounts, const std::string& real) {
    const MountEntry* best = nullptr;
    for (const auto& m : mounts) {
        if (!component_prefix(m.point, real)) continue;
        if (!best || m.point.size() >= best->point.size()) best = &m;
    }
    return best;
}

std::expected<std::string, int> real_path(const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return std::unexpected(errno);
    std::string out(r);
    std::free(r);
    return out;
}

std::string sys_block_dir(dev_t dev) {
    return "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
}

bool is_block_backed(dev_t dev) {
    struct stat st {};
    return major(dev) != 0 && ::stat(sys_block_dir(dev).c_str(), &st) == 0;
}

// A file system served by a user-space daemon that may read anything it
// likes; "fuseblk" is the kind the kernel gives a device of its own.
bool is_fuse_view(const MountEntry& m) { return m.fstype == "fuse" || m.fstype.starts_with("fuse."); }

// The block device under a mount, or 0 for none (tmpfs, overlay, network).
// btrfs reports an anonymous device number, so its source names the device;
// the source of a FUSE view is any text its daemon chose, never a device.
dev_t block_device(const MountEntry& m) {
    if (is_block_backed(m.dev)) return m.dev;
    struct stat st {};
    if (!is_fuse_view(m) && m.source.starts_with("/dev/") && ::stat(m.source.c_str(), &st) == 0 &&
        S_ISBLK(st.st_mode))
        return st.st_rdev;
    return 0;
}

// The /dev node of a block device, checked to be that very device.
std::optional<std::string> device_node(const MountEntry& m, dev_t dev) {
    auto matches = [&](const std::string& node) {
        struct stat st {};
        return ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == dev;
    };
    if (m.source.starts_with("/dev/") && matches(m.source)) return m.source;
    auto uevent = read_proc_file(sys_block_dir(dev) + "/uevent");
    if (!uevent) return std::nullopt;
    const auto at = uevent->find("DEVNAME=");
    if (at == std::string::npos) return std::nullopt;
    const std::string node = "/dev/" + first_line(uevent->substr(at + 8));
    if (matches(node)) return node;
    return std::nullopt;
}

// libudev is not safe to call from two threads at once. The lock covers only
// udev's database lookups (no device I/O), so a probe stuck on a dying drive
// never holds up the serial checks of the others.
std::mutex& udev_lock() {
    static std::mutex mu;
    return mu;
}

FsId udev_id(dev_t dev) {
    FsId id;
    udev* u = udev_new();
    if (!u) return id;
    if (udev_device* d = udev_device_new_from_devnum(u, 'b', dev)) {
        auto prop = [&](const char* key) {
            const char* v = udev_device_get_property_value(d, key);
            return v ? std::string(v) : std::string();
        };
        id.uuid = prop("ID_FS_UUID");
        id.label = unescape_hex(prop("ID_FS_LABEL_ENC"));
        if (id.label.empty()) id.label = prop("ID_FS_LABEL");
        id.type = prop("ID_FS_TYPE");
        id.version = prop("ID_FS_VERSION");
        udev_device_unref(d);
    }
    udev_unref(u);
    return id;
}

FsId blkid_id(const std::string& node) {
    FsId id;
    blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
    if (!pr) return id;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(
        pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    if (blkid_do_safeprobe(pr) == 0) {
        auto value = [&](const char* key) {
            const char* v = nullptr;
            std::size_t len = 0;
            if (blkid_probe_lookup_value(pr, key, &v, &len) != 0 || !v) return std::string();
            return std::string(v, ::strnlen(v, len));
        };
        id.uuid = value("UUID");
        id.label = value("LABEL");
        id.type = value("TYPE");
        id.version = value("VERSION");
    }
    blkid_free_probe(pr);
    return id;
}

// udev first (no device I/O); a probe of the device when udev knows nothing.
FsId fs_id(const MountEntry& m) {
    const dev_t dev = block_device(m);
    if (dev == 0) return {};
    FsId id;
    {
        std::lock_guard lock(udev_lock());
        id = udev_id(dev);
    }
    if (!id.uuid.empty() && !id.type.empty()) return id;
    if (auto node = device_node(m, dev)) {
        FsId probed = blkid_id(*node);
        if (!probed.type.empty() || !probed.uuid.empty()) return probed;
    }
    return id;
}

std::uint64_t fold32(std::uint64_t v) { return (v ^ (v >> 32)) & 0xffffffffu; }

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "XXXX-XXXX" (FAT, exFAT) is the 32-bit serial itself; 16 digits (NTFS) hold
// the 64-bit serial whose low half is the volume serial; a UUID gives its
// first 8 hex digits. Anything else is hashed.
std::uint64_t serial_from_id(const std::string& id) {
    std::string digits;
    bool plain = true;
    for (char c : id) {
        if (is_hex(c)) digits.push_back(c);
        else if (c != '-') plain = false;
    }
    if (plain && digits.size() >= 8) {
        const std::string part = (digits.size() == 16 && id.find('-') == std::string::npos)
                                     ? digits.substr(8)
                                     : digits.substr(0, 8);
        return std::strtoull(part.c_str(), nullptr, 16);
    }
    return fold32(XXH64(id.data(), id.size(), 0));
}

std::expected<std::uint64_t, int> serial_of(const MountEntry& m, const std::string& real, const FsId& id) {
    if (!id.uuid.empty()) return serial_from_id(id.uuid);
    struct statfs sf {};
    if (::statfs(real.c_str(), &sf) != 0) return std::unexpected(errno);
    const auto v = static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_fsid.__val[0])) |
                   (static_cast<std::uint64_t>(static_cast<std::uint32_t>(sf.f_fsid.__val[1])) << 32);
    if (v != 0) return fold32(v);
    const std::string key = m.source + '\0' + std::to_string(major(m.dev)) + ":" + std::to_string(minor(m.dev));
    return fold32(XXH64(key.data(), key.size(), 0));
}

const std::set<std::string, std::less<>>& network_types() {
    // Never destroyed: a query abandoned on a stuck volume may still read it
    // while the program ends.
    static const auto* types = new std::set<std::string, std::less<>>{
        "nfs",  "nfs4", "cifs", "smb3", "smbfs", "ncpfs", "afs", "ceph", "9p", "davfs",
        "fuse.sshfs", "fuse.rclone", "fuse.glusterfs", "glusterfs", "fuse.s3fs"};
    return *types;
}

std::string type_of(const MountEntry& m, const FsId& id) {
    std::string type = id.type;
    if (type.empty()) {
        type = m.fstype;
        if (type.starts_with("fuse.")) type = type.substr(5);
    }
    if (type == "vfat") return id.version == "FAT32" ? "FAT32" : "FAT";
    if (type == "msdos") return "FAT";
    if (type == "exfat") return "exFAT";
    if (type == "ntfs" || type == "ntfs3" || type == "ntfs-3g") return "NTFS";
    return type;
}

std::string protocol_of(const MountEntry& m) {
    if (network_types().contains(m.fstype)) return "Network";
    const dev_t dev = block_device(m);
    if (dev == 0) return "Other";
    // A partition's own folder sits inside its disk's folder.
    auto real = real_path(sys_block_dir(dev));
    if (!real) return "Fixed";
    std::string disk = *real;
    struct stat st {};
    if (::stat((disk + "/partition").c_str(), &st) == 0) disk = disk.substr(0, disk.rfind('/'));
    auto removable = read_proc_file(disk + "/removable");
    if (removable && first_line(*removable) == "1") return "Removable";
    auto type = read_proc_file(disk + "/device/type");
    if (type && first_line(*type) == "SD") return "Removable";
    return "Fixed";
}

// What a loop device reads: a block device, or a file on the file system
// with device number `dev`. The kernel's own answer comes first (it needs the
// right to open the loop device, and it still knows a file deleted while
// attached); else the path sysfs shows, when it names a file this process can
// see. None when neither tells.
struct LoopBacking {
    bool block = false;
    dev_t dev = 0;
};

std::optional<LoopBacking> loop_backing(const std::string& dir) {
    if (auto uevent = read_proc_file(dir + "/uevent")) {
        if (const auto at = uevent->find("DEVNAME="); at != std::string::npos) {
            const std::string node = "/dev/" + first_line(uevent->substr(at + 8));
            UniqueFd fd(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
            loop_info64 info {};
            if (fd && ::ioctl(fd.get(), LOOP_GET_STATUS64, &info) == 0) {
                if (info.lo_rdevice != 0) return LoopBacking{true, static_cast<dev_t>(info.lo_rdevice)};
                return LoopBacking{false, static_cast<dev_t>(info.lo_device)};
            }
        }
    }
    auto file = read_proc_file(dir + "/loop/backing_file");
    if (!file) return std::nullopt;
    const std::string path = first_line(*file);
    struct stat st {};
    if (path.empty() || path.ends_with(" (deleted)") || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISBLK(st.st_mode)) return LoopBacking{true, st.st_rdev};
    if (S_ISREG(st.st_mode)) return LoopBacking{false, st.st_dev};
    return std::nullopt;
}

// The device number in a sysfs block device folder's "dev" ("7:3").
std::optional<dev_t> sys_device_number(const std::string& dir) {
    auto text = read_proc_file(dir + "/dev");
    unsigned major_no = 0, minor_no = 0;
    if (!text || std::sscanf(text->c_str(), "%u:%u", &major_no, &minor_no) != 2) return std::nullopt;
    return makedev(major_no, minor_no);
}

// The raw text of the option `key` among a mount's own options; none when
// absent. Values keep the kernel's octal escapes (a ',' in a path is \054).
std::optional<std::string> mount_option(const MountEntry& m, std::string_view key) {
    std::string_view rest = m.options;
    while (!rest.empty()) {
        const auto comma = rest.find(',');
        const std::string_view option = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (option.size() > key.size() && option.starts_with(key) && option[key.size()] == '=')
            return std::string(option.substr(key.size() + 1));
    }
    return std::nullopt;
}

// The server in a network share's source: "//server/share" (SMB),
// "[user@]server:/path" (NFS, sshfs, GlusterFS), an IPv6 server in brackets.
std::string share_host(std::string_view source) {
    if (source.starts_with("//")) {
        source.remove_prefix(2);
        return std::string(source.substr(0, source.find('/')));
    }
    if (const auto at = source.find('@'); at != std::string_view::npos && at < source.find_first_of(":["))
        source.remove_prefix(at + 1);
    if (source.starts_with('[')) {
        const auto close = source.find(']');
        return close == std::string_view::npos ? std::string() : std::string(source.substr(1, close - 1));
    }
    const auto colon = source.find(':');
    return colon == std::string_view::npos ? std::string() : std::string(source.substr(0, colon));
}

// An address as text; an IPv4 address mapped into IPv6 as the IPv4 one.
std::string address_text(const sockaddr* sa) {
    char text[INET6_ADDRSTRLEN] = {};
    if (sa->sa_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
        const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
        if (IN6_IS_ADDR_V4MAPPED(&a))
            ::inet_ntop(AF_INET, a.s6_addr + 12, text, sizeof text);
        else
            ::inet_ntop(AF_INET6, &a, text, sizeof text);
    }
    return text;
}

// Every address of a server; none when its name does not resolve.
std::vector<std::string> server_addresses(const std::string& host) {
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
    std::vector<std::string> out;
    for (const addrinfo* a = found; a; a = a->ai_next)
        if (std::string text = address_text(a->ai_addr); !text.empty()) out.push_back(std::move(text));
    ::freeaddrinfo(found);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// Whether one of the addresses is this computer's own.
bool served_here(const std::vector<std::string>& addresses) {
    std::set<std::string> own = {"::", "::1", "0.0.0.0"};
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next)
            if (i->ifa_addr) own.insert(address_text(i->ifa_addr));
        ::freeifaddrs(list);
    }
    return std::any_of(addresses.begin(), addresses.end(),
                       [&](const std::string& a) { return a.starts_with("127.") || own.contains(a); });
}

// The media under a volume, traced without root rights wherever the system
// shows them: a partition's folder in sysfs sits inside its disk's folder; a
// mapped device (dm, md) names its devices in "slaves"; a loop device reads a
// block device or a file, and then lies where that file's volume lies; a
// btrfs lists all its devices under /sys/fs/btrfs; an overlay writes into its
// upper folder; a RAM disk is one medium; a network share lies on its server.
// A layer that leads nowhere this process can follow leaves the trail
// unnamed, though the media found on the way still count for refusals.
struct DiskTrail {
    std::vector<std::string> disks;
    bool named = true;        // every layer led to a medium
    bool user_space = false;  // some layer is served from user space without a device
};

class DiskTracer {
public:
    explicit DiskTracer(const std::vector<MountEntry>& mounts) : mounts_(mounts) {}

    DiskTrail trail;

    void mount(const MountEntry& m, int depth) {
        if (depth > kMaxDepth) return unnamed();
        if (m.fstype == "btrfs") return btrfs(m, depth);
        if (const dev_t dev = block_device(m); dev != 0) return block(sys_block_dir(dev), depth + 1);
        // One medium per RAM disk: its files, and the images among them, share it.
        if (m.fstype == "tmpfs" || m.fstype == "ramfs")
            return add(m.fstype + ":" + std::to_string(major(m.dev)) + ":" + std::to_string(minor(m.dev)));
        if (m.fstype == "overlay") return overlay(m, depth);
        if (network_types().contains(m.fstype)) return network(m);
        if (is_fuse_view(m)) trail.user_space = true;
        unnamed();
    }

private:
    static constexpr int kMaxDepth = 12;

    void unnamed() { trail.named = false; }

    void add(std::string name) {
        if (std::find(trail.disks.begin(), trail.disks.end(), name) == trail.disks.end())
            trail.disks.push_back(std::move(name));
    }

    void block(const std::string& sys_dir, int depth) {
        auto real = real_path(sys_dir);
        if (!real || depth > kMaxDepth) return unnamed();
        std::string dir = *real;
        struct stat st {};
        if (::stat((dir + "/partition").c_str(), &st) == 0) dir = dir.substr(0, dir.rfind('/'));
        if (auto slaves = list_dir(dir + "/slaves"); slaves && !slaves->empty()) {
            for (const auto& name : *slaves) block(dir + "/slaves/" + name, depth + 1);
            return;
        }
        // A loop device is never a medium of its own: its number changes
        // from one attachment to the next, and what it reads lies elsewhere.
        if (::stat((dir + "/loop/backing_file").c_str(), &st) == 0) {
            const auto backing = loop_backing(dir);
            if (!backing) return unnamed();
            if (backing->block) return block(sys_block_dir(backing->dev), depth + 1);
            return file_system(backing->dev, depth + 1);
        }
        add(dir.substr(dir.rfind('/') + 1));
    }

    // The volume whose files have the device number `dev`.
    void file_system(dev_t dev, int depth) {
        if (is_block_backed(dev)) return block(sys_block_dir(dev), depth + 1);
        for (const auto& m : mounts_)
            if (m.dev == dev) return mount(m, depth + 1);
        unnamed();
    }

    // The volume that holds a folder as this process sees it.
    void folder(const std::string& path, int depth) {
        if (!path.starts_with('/')) return unnamed();
        auto real = real_path(path);
        if (!real) return unnamed();
        const MountEntry* m = mount_of(mounts_, *real);
        if (!m) return unnamed();
        mount(*m, depth + 1);
    }

    void btrfs(const MountEntry& m, int depth) {
        const dev_t one = block_device(m);
        auto filesystems = list_dir("/sys/fs/btrfs");
        if (one != 0 && filesystems) {
            for (const auto& fsid : *filesystems) {
                const std::string dir = "/sys/fs/btrfs/" + fsid + "/devices";
                auto devices = list_dir(dir);
                if (!devices || std::none_of(devices->begin(), devices->end(), [&](const std::string& name) {
                        return sys_device_number(dir + "/" + name) == one;
                    }))
                    continue;
                for (const auto& name : *devices) block(dir + "/" + name, depth + 1);
                return;
            }
        }
        unnamed();
    }

    // What is written lands in the upper folder; a read-only overlay has
    // only its lower ones.
    void overlay(const MountEntry& m, int depth) {
        std::vector<std::string> layers;
        if (auto upper = mount_option(m, "upperdir")) {
            layers.push_back(unescape_octal(*upper));
        } else if (auto lower = mount_option(m, "lowerdir")) {
            std::size_t start = 0;
            while (start <= lower->size()) {
                const auto colon = std::min(lower->find(':', start), lower->size());
                if (colon > start) layers.push_back(unescape_octal(lower->substr(start, colon - start)));
                start = colon + 1;
            }
        }
        if (layers.empty()) return unnamed();
        for (const auto& layer : layers) folder(layer, depth);
    }

    // A share lies on its server, named by its addresses. One this computer
    // serves lies on a disk of its own, but nothing shows which.
    void network(const MountEntry& m) {
        // Constant, so nothing is destroyed under a query abandoned on a stuck volume.
        static constexpr std::array<std::string_view, 8> by_server = {
            "nfs", "nfs4", "cifs", "smb3", "smbfs", "fuse.sshfs", "fuse.glusterfs", "glusterfs"};
        if (std::find(by_server.begin(), by_server.end(), m.fstype) == by_server.end()) return unnamed();
        std::string host;
        if (auto addr = mount_option(m, "addr")) host = unescape_octal(*addr);
        if (host.empty()) host = share_host(m.source);
        const auto addresses = host.empty() ? std::vector<std::string>() : server_addresses(host);
        if (addresses.empty() || served_here(addresses)) return unnamed();
        for (const auto& a : addresses) add("net:" + a);
    }

    const std::vector<MountEntry>& mounts_;
};

DiskTrail disks_of(const std::vector<MountEntry>& mounts, const MountEntry& m) {
    DiskTracer tracer(mounts);
    tracer.mount(m, 0);
    DiskTrail out = std::move(tracer.trail);
    std::sort(out.disks.begin(), out.disks.end());
    out.named = out.named && !out.disks.empty();
    return out;
}

// The id that names a whole disk across runs and reconnections.
std::string disk_id(const std::string& name) {
    std::string id;
    if (name.find(':') != std::string::npos) return name;  // a RAM disk or a server: no device of udev's
    std::lock_guard lock(udev_lock());
    if (udev* u = udev_new()) {
        if (udev_device* d = udev_device_new_from_subsystem_sysname(u, "block", name.c_str())) {
            for (const char* key : {"ID_WWN", "ID_SERIAL"}) {
                const char* v = udev_device_get_property_value(d, key);
                if (v && *v) {
                    id = v;
                    break;
                }
            }
            udev_device_unref(d);
        }
        udev_unref(u);
    }
    return id.empty() ? name : id;
}

std::expected<VolumeInfo, int> info_of(const std::vector<MountEntry>& mounts, const MountEntry& m,
                                       const std::string& real, const std::vector<std::uint64_t>* system) {
    struct statvfs sv {};
    if (::statvfs(real.c_str(), &sv) != 0) return std::unexpected(errno);
    const FsId id = fs_id(m);
    auto serial = serial_of(m, real, id);
    if (!serial) return std::unexpected(serial.error());

    VolumeInfo v;
    v.mount = m.point;
    v.device = display_path(m.point);
    // A label is raw bytes on the medium (a FAT label in some code page).
    const std::string label = lossy_utf8(id.label);
    v.name = label.empty() ? *v.device : label + " (" + *v.device + ")";
    v.fs = type_of(m, id);
    v.serial = *serial;
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08llX", static_cast<unsigned long long>(v.serial));
    v.uuid = hex;
    v.protocol = protocol_of(m);
    v.free = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    v.total = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    v.read_only = (sv.f_flag & ST_RDONLY) != 0;
    if (system && v.protocol == "Fixed")
        v.internal = std::find(system->begin(), system->end(), v.serial) != system->end();
    DiskTrail trail = disks_of(mounts, m);
    v.disks = std::move(trail.disks);
    v.disks_named = trail.named;
    v.user_space = trail.user_space;
    if (v.disks_named)
        for (const auto& disk : v.disks) v.disk_ids.push_back(disk_id(disk));
    return v;
}

// The realpath of `path`, or of its nearest existing parent when it does not
// exist yet: a folder about to be made lives on its parent's volume.
std::expected<std::string, int> resolve_existing(const std::string& path) {
    std::string p = long_path(path);
    for (;;) {
        auto real = real_path(p);
        if (real || (real.error() != ENOENT && real.error() != ENOTDIR) || p == "/") return real;
        // A relative text (no working folder to resolve it against) has no parent to try.
        const auto slash = p.rfind('/');
        if (slash == std::string::npos) return real;
        p.erase(slash == 0 ? 1 : slash);
    }
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<VolumeInfo> volume_info(const std::string& path) {
    auto v = volume_info(path, {});
    // The system disk is asked about only for a fixed volume.
    if (v && v->protocol == "Fixed") {
        const auto sys = system_serials();
        v->internal = std::find(sys.begin(), sys.end(), v->serial) != sys.end();
    }
    return v;
}

std::optional<VolumeInfo> volume_info(const std::string& path, const std::vector<std::uint64_t>& system) {
    auto real = resolve_existing(path);
    if (!real) return std::nullopt;
    auto mounts = read_mounts();
    if (!mounts) return std::nullopt;
    const MountEntry* m = mount_of(*mounts, *real);
    if (!m) return std::nullopt;
    auto v = info_of(*mounts, *m, *real, &system);
    if (!v) return std::nullopt;
    return *v;
}

std::expected<std::uint64_t, std::string> volume_serial(const std::string& path) {
    auto fail = [](int err) { return std::unexpected(io_error_text(err)); };
    auto real = real_path(path);
    if (!real) return fail(real.error());
    struct stat st {};
    if (::stat(real->c_str(), &st) != 0) return fail(errno);
    // The file system itself must answer: a FUSE volume whose daemon is gone
    // still gives its cached entries above, and its device keeps its id.
    struct statfs sf {};
    if (::statfs(real->c_str(), &sf) != 0) return fail(errno);
    auto mounts = read_mounts();
    if (!mounts) return fail(mounts.error());
    const MountEntry* m = mount_of(*mounts, *real);
    if (!m) return fail(ENOENT);
    auto serial = serial_of(*m, *real, fs_id(*m));
    if (!serial) return fail(serial.error());
    return *serial;
}

std::expected<void, std::string> drop_device_cache(const std::string& path) {
    auto fail = [](int err) { return std::unexpected(io_error_text(err)); };
    auto real = real_path(path);
    if (!real) return fail(real.error());
    auto mounts = read_mounts();
    if (!mounts) return fail(mounts.error());
    const MountEntry* m = mount_of(*mounts, *real);
    if (!m) return fail(ENOENT);
    const bool fuse = m->fstype == "fuse" || m->fstype == "fuseblk" || m->fstype.starts_with("fuse.");
    if (!fuse) return {};
    // Writes first, so that nothing still on its way to the medium is kept
    // in (or later written back over) what the re-read is to see.
    {
        UniqueFd dir(::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        if (!dir) return fail(errno);
        if (::syncfs(dir.get()) != 0) return fail(errno);
    }
    const dev_t dev = block_device(*m);
    // A daemon that reads no device of this computer (a network share
    // through sshfs, an image file) has a cache that cannot be emptied here.
    if (dev == 0) return std::unexpected(std::string("served from user space without a device of this computer"));
    auto node = device_node(*m, dev);
    if (!node) return fail(ENODEV);
    UniqueFd fd(::open(node->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return fail(errno);
    if (::fsync(fd.get()) != 0) return fail(errno);
    // BLKFLSBUF empties the device's whole cache (root only); the advice
    // alone drops every clean page, which is all a flushed copy has.
    const int flushed = ::ioctl(fd.get(), BLKFLSBUF, 0) == 0 ? 0 : errno;
    if (int err = ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED); err != 0)
        return fail(flushed != 0 ? flushed : err);
    return {};
}

std::vector<std::uint64_t> system_serials() {
    std::string system = "/";
    if (const char* env = std::getenv("SystemDrive"); env && *env && valid_utf8(env)) system = env;
    std::vector<std::uint64_t> out;
    auto add = [&](const std::string& path) {
        auto serial = volume_serial(path);
        if (serial && std::find(out.begin(), out.end(), *serial) == out.end()) out.push_back(*serial);
    };
    add(system);
    // Without a home folder the lookup falls back to ".", the working folder,
    // which may well be on a card or a drive: that is no system disk.
    if (const std::string home = home_dir(); home.starts_with('/')) add(home);
    return out;
}

std::vector<std::string> system_disks() {
    std::string system = "/";
    if (const char* env = std::getenv("SystemDrive"); env && *env && valid_utf8(env)) system = env;
    std::vector<std::string> paths = {system};
    if (const std::string home = home_dir(); home.starts_with('/')) paths.push_back(home);
    auto mounts = read_mounts();
    if (!mounts) return {};
    std::vector<std::string> out;
    for (const auto& path : paths) {
        auto real = real_path(path);
        if (!real) continue;
        const MountEntry* m = mount_of(*mounts, *real);
        if (!m) continue;
        for (auto& disk : disks_of(*mounts, *m).disks)
            if (std::find(out.begin(), out.end(), disk) == out.end()) out.push_back(std::move(disk));
    }
    return out;
}

std::vector<DriveMount> drive_mounts() {
    auto mounts = read_mounts();
    if (!mounts) return {};
    std::vector<DriveMount> out;
    for (const auto& m : *mounts) {
        const bool network = network_types().contains(m.fstype);
        const dev_t dev = block_device(m);
        if (!network && dev == 0) continue;  // proc, tmpfs, overlay, ...
        if (m.point == "/boot" || m.point == "/boot/efi" || m.point == "/efi") continue;
        if (m.fstype == "squashfs" && (m.point.starts_with("/snap/") || m.point.starts_with("/var/lib/snapd/")))
            continue;
        // A mount point hidden under a later mount over the same folder is not reachable.
        if (mount_of(*mounts, m.point) != &m) continue;
        out.push_back(DriveMount{m.point, network ? 0 : static_cast<std::uint64_t>(dev)});
    }
    return out;
}

DriveAnswer query_drive(const DriveMount& drive, const std::vector<std::uint64_t>& system) {
    DriveAnswer answer;
    // A file bind-mounted over another (a container's /etc/hosts) is no drive.
    answer.folder = is_dir(drive.point);
    if (!answer.folder) return answer;
    auto mounts = read_mounts();
    if (!mounts) return answer;
    const MountEntry* m = mount_of(*mounts, drive.point);
    if (!m || m->point != drive.point) return answer;
    auto v = info_of(*mounts, *m, m->point, nullptr);
    if (!v || std::find(system.begin(), system.end(), v->serial) != system.end()) return answer;
    answer.volume = std::move(*v);
    return answer;
}

std::vector<VolumeInfo> list_drives() {
    const auto sys = system_serials();
    std::vector<VolumeInfo> out;
    std::set<std::uint64_t> seen;
    for (const auto& drive : drive_mounts()) {
        auto answer = query_drive(drive, sys);
        if (!answer.folder) continue;
        if (drive.device != 0 && !seen.insert(drive.device).second) continue;  // the same device mounted twice
        if (answer.volume) out.push_back(std::move(*answer.volume));
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.mount < b.mount; });
    return out;
}

std::optional<std::string> mount_device(const std::string& mount_point) {
    auto real = real_path(long_path(mount_point));
    if (!real) return std::nullopt;
    auto mounts = read_mounts();
    if (!mounts) return std::nullopt;
    const MountEntry* m = mount_of(*mounts, *real);
    if (!m || m->point != *real) return std::nullopt;
    const dev_t dev = block_device(*m);
    if (dev == 0) return std::nullopt;
    return device_node(*m, dev);
}

bool share_a_disk(const VolumeInfo& a, const VolumeInfo& b) {
    return std::any_of(a.disks.begin(), a.disks.end(), [&](const std::string& disk) {
        return std::find(b.disks.begin(), b.disks.end(), disk) != b.disks.end();
    });
}

CopyPlace copy_place(const VolumeInfo& volume) {
    return CopyPlace{volume.uuid.value_or(""), volume.disks_named ? volume.disk_ids : std::vector<std::string>()};
}

bool provably_apart(const CopyPlace& a, const CopyPlace& b) {
    if (a.disks.empty() || b.disks.empty()) return false;
    if (!a.volume.empty() && a.volume == b.volume) return false;
    return std::none_of(a.disks.begin(), a.disks.end(), [&](const std::string& disk) {
        return std::find(b.disks.begin(), b.disks.end(), disk) != b.disks.end();
    });
}

std::size_t count_apart(const std::vector<CopyPlace>& places) {
    std::vector<const CopyPlace*> order;
    for (const auto& p : places)
        if (!p.disks.empty()) order.push_back(&p);
    // A copy on fewer disks first: one that spans two disks must not keep
    // out two copies that lie one on each.
    std::stable_sort(order.begin(), order.end(),
                     [](const CopyPlace* a, const CopyPlace* b) { return a->disks.size() < b->disks.size(); });
    std::vector<const CopyPlace*> counted;
    for (const CopyPlace* p : order)
        if (std::all_of(counted.begin(), counted.end(), [&](const CopyPlace* c) { return provably_apart(*c, *p); }))
            counted.push_back(p);
    return counted.size();
}

std::string volume_summary(const VolumeInfo& volume) {
    std::string out;
    auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!out.empty()) out += " \u00b7 ";
        out += part;
    };
    add(volume.name);
    add(volume.fs);
    if (volume.media) add(*volume.media);
    if (volume.protocol) add(*volume.protocol);
    return out;
}

namespace {

// Linux 6.8 and later: a mount id that is never given to another mount.
#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The identity of the folder at `path` (or of the open `fd` when path is
// empty): its mount's id, its device and its inode, and whether that mount id
// is one that is never reused. errno on failure; ENOTSUP when the system gives
// no mount id.
struct FolderIdentity {
    std::array<std::uint64_t, 3> id{};
    bool unique = false;
};
std::expected<FolderIdentity, int> folder_identity(int fd, const std::string& path) {
    if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    struct statx sx {};
    const int flags = path.empty() ? AT_EMPTY_PATH : 0;
    if (::statx(path.empty() ? fd : AT_FDCWD, path.c_str(), flags, STATX_INO | STATX_MNT_ID_UNIQUE, &sx) != 0)
        return std::unexpected(errno);
    FolderIdentity out;
    out.unique = (sx.stx_mask & STATX_MNT_ID_UNIQUE) != 0;
    if (!out.unique) {
        if (::statx(path.empty() ? fd : AT_FDCWD, path.c_str(), flags, STATX_INO | STATX_MNT_ID, &sx) != 0)
            return std::unexpected(errno);
        if (!(sx.stx_mask & STATX_MNT_ID)) return std::unexpected(ENOTSUP);
    }
    out.id = {sx.stx_mnt_id, makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino};
    return out;
}

}  // namespace

std::expected<std::uint64_t, std::string> VolumeWatch::serial() {
    auto now = folder_identity(-1, path_);
    if (!now && now.error() != ENOTSUP) {
        std::lock_guard lock(mu_);
        seen_.reset();
        pin_.reset();
        return std::unexpected(io_error_text(now.error()));
    }
    if (now) {
        std::lock_guard lock(mu_);
        if (seen_ && seen_->id == now->id) return seen_->serial;
    }
    // The full query, between two looks at the folder it is about: only an
    // answer about that same folder may be remembered. A mount id that can be
    // reused is only trusted while the folder is held open (its mount then
    // cannot go); a unique one needs no pin, so the drive can still be
    // unmounted between two files.
    UniqueFd pin(path_.find('\0') == std::string::npos ? ::open(path_.c_str(), O_PATH | O_CLOEXEC) : -1);
    const auto pinned = pin ? folder_identity(pin.get(), "") : std::unexpected(EBADF);
    auto serial = volume_serial(path_);
    const auto after = folder_identity(-1, path_);
    std::lock_guard lock(mu_);
    seen_.reset();
    pin_.reset();
    if (serial && pinned && after && pinned->id == after->id) {
        seen_ = Seen{pinned->id, *serial};
        if (!pinned->unique) pin_ = std::move(pin);
    }
    return serial;
}

}  // namespace vq

