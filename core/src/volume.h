// Volumes: which mounted file system holds a path, what it is called, how big
// and how full it is, and a serial number that changes when another card or
// drive answers under the same mount point. The mount is the longest mount
// point in /proc/self/mountinfo that is a component prefix of the path's
// realpath (a later line wins on the same point). The serial comes from the
// file system's own id: udev's ID_FS_UUID, else a libblkid probe of the
// device, else a non-zero f_fsid, else a hash of mount source and device
// number; it is 32 bits ("XXXX-XXXX" ids are taken whole, UUIDs by their first
// 8 hex digits). The media under a volume are traced through every layer
// (`VolumeInfo::disks`); two copies count as on separate drives only when
// `provably_apart`. Every call asks the system afresh; nothing is cached. Safe
// to call from any thread (the udev calls are serialised inside).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "unique_fd.h"

namespace vq {

struct VolumeInfo {
    std::string mount;                    // mount point holding the path
    std::string name;                     // "{label} ({device})", or the device alone
    std::string fs;                       // real type: "exFAT", "FAT32", "NTFS", "ext4", ...
    std::optional<std::string> uuid;      // serial as 8 upper-case hex digits
    std::optional<std::string> device;    // the mount point as shown to people
    std::optional<std::string> media;     // never filled here
    std::optional<std::string> protocol;  // "Removable", "Fixed", "Network" or "Other"
    std::uint64_t serial = 0;             // 32-bit volume serial, zero-extended
    std::uint64_t free = 0;               // bytes available to this user
    std::uint64_t total = 0;              // size of the volume in bytes
    bool internal = false;                // fixed and one of `system_serials`
    bool case_sensitive = false;          // always false: the clash check folds case
    bool read_only = false;
    // The media under the volume, found through every layer: whole disks by
    // their names in /sys/class/block ("sdb", "nvme0n1") through partitions,
    // mapped devices, loop devices (the media of what they read: a block
    // device, or the volume holding their image file), every device of a
    // btrfs and the upper folder of an overlay; a RAM disk as
    // "{tmpfs|ramfs}:{major}:{minor}" of its own device number (one medium
    // for all its files, images among them); a network share as
    // "net:{address}" for each address of its server. Those found even
    // where the trail broke off, so that a shared one still refuses.
    std::vector<std::string> disks;
    // Every layer led to a named medium. Not so for a layer that this
    // process cannot follow (an image file it may not look at, or deleted,
    // without the right to ask the loop device; an overlay folder it does
    // not see), a share this computer serves or whose server can't be named
    // (rclone, 9p), a view served from user space, a pseudo file system.
    bool disks_named = false;
    // The same disks, each by the id that names it across runs (udev's
    // ID_WWN, else ID_SERIAL, else the name above); empty unless
    // `disks_named`, so a copy kept by them is never taken as apart.
    std::vector<std::string> disk_ids;
    // Served from user space with no device of this computer behind it (a
    // FUSE view of a folder), or an image file on such a volume: nothing can
    // show on which drive its files lie.
    bool user_space = false;
};

// Whether two volumes lie on one medium found under both (two partitions of
// a disk, an image file on the other's disk, two images on one RAM disk).
bool share_a_disk(const VolumeInfo& a, const VolumeInfo& b);

// Where a copy lies, as the ledger keeps it ("verified_volumes",
// "verified_disks"): its volume's serial (`uuid`, empty when unknown) and its
// `disk_ids` (empty when its media can't all be named).
struct CopyPlace {
    std::string volume;
    std::vector<std::string> disks;
};
CopyPlace copy_place(const VolumeInfo& volume);

// Two copies lie provably apart when the media under each are all named, no
// medium holds both, and they are not on one volume (one serial is one file
// system, whatever its disks were called when each copy was made). A copy
// whose media can't be named is apart from none, the card included.
bool provably_apart(const CopyPlace& a, const CopyPlace& b);

// How many of `places` lie provably apart from each other: copies on fewer
// media are taken first, each when apart from every one taken. A copy whose
// media can't be named counts for none.
std::size_t count_apart(const std::vector<CopyPlace>& places);

// The disks of the system volumes (`system_serials`' volumes), as
// `VolumeInfo::disks` names them.
std::vector<std::string> system_disks();

// The volume that holds `path` (which need not exist yet: its nearest
// existing parent decides); none when the mount or its statvfs can't be read.
std::optional<VolumeInfo> volume_info(const std::string& path);
// The same with the system disk's serials given: reads no environment, so
// it may run on a thread that is abandoned when the volume stops answering.
std::optional<VolumeInfo> volume_info(const std::string& path, const std::vector<std::uint64_t>& system);

// The serial of the volume holding `path` right now. `path` must exist.
// Error: the system's text of the failed query ("No such file or directory",
// "Transport endpoint is not connected", ...).
std::expected<std::uint64_t, std::string> volume_serial(const std::string& path);

// Drops the system's cached pages of the block device behind the volume that
// holds `path` when its file system reads that device from user space (FUSE:
// exFAT through exfat-fuse, NTFS through ntfs-3g): such a daemon reads the
// device through the device's own cache, so without this a re-read of a file
// could come from memory instead of the drive. In order: the volume's writes
// are flushed, then the device's cache is emptied (BLKFLSBUF, else the
// advice to drop its clean pages); the FUSE mount's own pages of each file
// are left to the reader (O_DIRECT, else the advice on the file's own
// descriptor). Nothing to do for a file system of the kernel's own. Error:
// why a layer could not be dropped; a FUSE volume without a device of this
// computer is such an error, never a silent success.
std::expected<void, std::string> drop_device_cache(const std::string& path);

// Serials of the system disk: the volume of `/` (or of $SystemDrive when set)
// and the volume of the home folder when it is an absolute path; empty when
// neither can be read.
std::vector<std::uint64_t> system_serials();

// `list_drives` in two steps, so that a caller can bound the step that asks
// each drive: the mounts it looks at, found in the mount table alone (nothing
// is asked of a mounted file system), then the query of one of them.
struct DriveMount {
    std::string point;
    std::uint64_t device = 0;  // the block device's number; 0 for a network share
};
struct DriveAnswer {
    bool folder = false;                // the mount point is a folder
    std::optional<VolumeInfo> volume;   // none when unreadable or a system volume
};
std::vector<DriveMount> drive_mounts();
DriveAnswer query_drive(const DriveMount& drive, const std::vector<std::uint64_t>& system);

// Mounted drives in mount-point order, without pseudo file systems, the
// system volumes, /boot, /boot/efi, /efi or snap images.
std::vector<VolumeInfo> list_drives();

// The /dev node of the block device mounted exactly at `mount_point` (after
// resolving links); none when no file system is mounted there or it has no
// block device (tmpfs, network shares). For ejecting a card.
std::optional<std::string> mount_device(const std::string& mount_point);

// "CARD (/media/CARD) · exFAT · Removable": name, fs, media, protocol, leaving
// out what is absent or empty, joined by " · ".
std::string volume_summary(const VolumeInfo& volume);

// `volume_serial` for a path asked again and again (before every file of an
// offload), at the cost of one statx while nothing changed: the answer of the
// last full query is kept with the mount id, device and inode of the path's
// folder, and the full query runs again when any of them differs or the path
// cannot be reached. Mount ids that the system never reuses (Linux 6.8 and
// later) make a new mount in the same folder always differ; on older systems
// the watch holds the folder open instead, so its mount keeps its id (and
// cannot be unmounted in place). Errors as `volume_serial`. Safe from any
// thread.
class VolumeWatch {
public:
    explicit VolumeWatch(std::string path) : path_(std::move(path)) {}
    VolumeWatch(const VolumeWatch&) = delete;
    VolumeWatch& operator=(const VolumeWatch&) = delete;

    const std::string& path() const { return path_; }
    std::expected<std::uint64_t, std::string> serial();

private:
    struct Seen {
        std::array<std::uint64_t, 3> id{};  // mount id, device, inode
        std::uint64_t serial = 0;
    };

    const std::string path_;
    std::mutex mu_;
    std::optional<Seen> seen_;  // what the last full query found
    UniqueFd pin_;              // the folder that query saw, held open when ids are reused
};

}  // namespace vq

