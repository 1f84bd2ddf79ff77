// Volumes on real mounts: names, real file-system types, space, flags and
// serials that follow the file system's own id, so another card under the
// same folder is noticed; mount resolution; the drive list; the summary text.
#include "volume.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <thread>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "hash.h"
#include "testkit.h"

using namespace vq;
using namespace vq::test;
namespace fs = std::filesystem;

namespace {

// Typed as 64-bit so that products such as 200 * MiB are computed in 64 bits; the shift 1 << 20
// itself is 1048576 and fits an int.
constexpr std::uint64_t MiB = 1 << 20;

// Probes the device itself (-p) and prints only the UUID value, so the text is read from the file
// system rather than from a cache; the result is empty if blkid prints nothing.
std::string blkid_uuid(const std::string& device) {
    // run_command's output keeps blkid's trailing newline, which the loop below removes so the
    // text compares directly with a serial's hex form.
    auto r = run_command({"blkid", "-p", "-o", "value", "-s", "UUID", device});
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// "6FDF-B14C" -> 0x6FDFB14C
std::uint64_t fat_serial(std::string id) {
    // Only the dash goes; case is kept, which does not matter to the base-16 parse below.
    std::erase(id, '-');
    // std::stoull throws on text with no hex digits, so an empty blkid answer fails the test
    // instead of giving a serial of zero.
    return std::stoull(id, nullptr, 16);
}

}  // namespace

// Checks every field volume_info fills for an ext4 image whose UUID is chosen, asked through the
// mount point, a file on it and a path not yet created.
TEST(Volume, Ext4GivesLabelTypeSpaceAndTheSerialOfItsUuid) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // Upper 16 bits zero: the 8-digit text keeps its leading zeros.
    auto ssd = Mount::ext4(tmp / "ssd", "SSD1", "0000beef-1111-4222-8333-123456789abc");
    // Gives the loop a regular file to ask about, besides the folder itself.
    write_file(ssd.dir() + "/a.bin", "x");

    // The third path does not exist, yet it must still resolve to the ext4 mount that would hold
    // it.
    for (const std::string& path : std::vector<std::string>{ssd.dir(), ssd.dir() + "/a.bin", ssd.dir() + "/new/folder"}) {
        SCOPED_TRACE(path);
        auto v = volume_info(path);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->mount, ssd.dir());
        EXPECT_EQ(v->name, "SSD1 (" + ssd.dir() + ")");
        // On these mounts the device field is expected to be the mount folder, not a device path.
        EXPECT_EQ(v->device, ssd.dir());
        EXPECT_EQ(v->fs, "ext4");
        // The serial is the UUID's first eight hex digits read as a number: "0000beef" gives
        // 0xbeef, and "5eed0001-…" later gives 0x5eed0001.
        EXPECT_EQ(v->serial, 0xbeefu);
        // The uuid text is those same eight digits in upper case, leading zeros included.
        EXPECT_EQ(v->uuid, "0000BEEF");
        EXPECT_EQ(v->protocol, "Fixed");
        EXPECT_EQ(v->media, std::nullopt);
        EXPECT_FALSE(v->case_sensitive);
        EXPECT_FALSE(v->read_only);
        EXPECT_FALSE(v->internal);
        struct statvfs sv {};
        ASSERT_EQ(::statvfs(ssd.dir().c_str(), &sv), 0);
        // Computed exactly as statvfs reports it: f_blocks times f_frsize; the cast comes first so
        // the product is formed in 64 bits.
        EXPECT_EQ(v->total, static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize);
        // Free space uses f_bavail, the blocks open to unprivileged users, rather than f_bfree.
        EXPECT_EQ(v->free, static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize);
        // Guards against both sides being zero, which the equality above would accept.
        EXPECT_GT(v->total, 20 * MiB);
    }
    // volume_serial gives either a value or an error; comparing it with a plain number passes only
    // when it holds that value.
    EXPECT_EQ(volume_serial(ssd.dir() + "/a.bin"), 0xbeefu);
    // With no media set, the summary joins only name, file-system type and protocol, each pair
    // separated by " · ".
    EXPECT_EQ(volume_summary(*volume_info(ssd.dir())), "SSD1 (" + ssd.dir() + ") \u00b7 ext4 \u00b7 Fixed");
}

TEST(Volume, ExfatCardBehindFuseIsExfatWithItsVolumeSerial) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto card = Mount::exfat(tmp / "card", "CARD");
    // mkfs.exfat generates the id when it formats, so the expected serial has to be read back from
    // the device.
    const std::string id = blkid_uuid(card.device());
    // Nine characters: eight hex digits and one dash.
    ASSERT_EQ(id.size(), 9u) << id;
    auto v = volume_info(card.dir());
    ASSERT_TRUE(v);
    // The type reported is the volume's own file system, not the FUSE layer that serves it.
    EXPECT_EQ(v->fs, "exFAT");
    EXPECT_EQ(v->name, "CARD (" + card.dir() + ")");
    EXPECT_EQ(v->serial, fat_serial(id));
    // The uuid field is blkid's text with only the dash removed, so its letters must already match
    // in case.
    std::string upper = id;
    std::erase(upper, '-');
    EXPECT_EQ(v->uuid, upper);
    EXPECT_EQ(volume_serial(card.dir()), fat_serial(id));
}

// Two cards with the same label are formatted and mounted one after the other at the same folder;
// only the file system's own id can tell them apart.
TEST(Volume, AnotherCardUnderTheSameFolderHasAnotherSerial) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    const std::string dir = tmp / "card";
    std::uint64_t first = 0;
    std::string first_id;
    {
        // This Mount is destroyed when the inner scope closes, before the second card is mounted
        // on the same folder.
        auto card = Mount::exfat(dir, "CARD");
        first_id = blkid_uuid(card.device());
        auto s = volume_serial(dir);
        ASSERT_TRUE(s) << s.error();
        first = *s;
    }
    auto card = Mount::exfat(dir, "CARD");
    const std::string second_id = blkid_uuid(card.device());
    // If mkfs repeated an id, unequal serials could not be expected, so the test stops here rather
    // than report a false failure.
    ASSERT_NE(first_id, second_id) << "mkfs.exfat made the same id twice";
    auto second = volume_serial(dir);
    ASSERT_TRUE(second) << second.error();
    EXPECT_NE(*second, first);
    // The second serial must follow the new card's id, not stay with the one first seen at this
    // folder.
    EXPECT_EQ(*second, fat_serial(second_id));
}

TEST(Volume, ReadOnlyMount) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // An empty UUID argument; this test looks only at the read-only flag and the name.
    auto ssd = Mount::ext4(tmp / "ssd", "RO", "");
    // Checked before the change, so the true result below shows the flag follows the mount's
    // current state.
    ASSERT_FALSE(volume_info(ssd.dir())->read_only);
    ssd.make_read_only();
    auto v = volume_info(ssd.dir());
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->read_only);
    // Remounting read-only leaves the label-based name as it was.
    EXPECT_EQ(v->name, "RO (" + ssd.dir() + ")");
}

TEST(Volume, TmpfsIsOtherWithoutLabelAndKeepsItsSerial) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // tmpfs has no label and no UUID, so name and serial must come from elsewhere.
    auto ram = Mount::tmpfs(tmp / "ram", 4 * MiB);
    auto v = volume_info(ram.dir());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->fs, "tmpfs");
    // With no label, the name is just the mount folder, with no parentheses.
    EXPECT_EQ(v->name, ram.dir());
    EXPECT_EQ(v->protocol, "Other");
    // Even without a UUID, an eight-character uuid text is made, and the serial fits in 32 bits.
    EXPECT_EQ(v->uuid->size(), 8u);
    EXPECT_LE(v->serial, 0xffffffffu);
    // Asked a second time, through volume_serial, the tmpfs must give the same serial.
    EXPECT_EQ(volume_serial(ram.dir()), v->serial);
    EXPECT_EQ(volume_summary(*v), ram.dir() + " \u00b7 tmpfs \u00b7 Other");
}

TEST(Volume, VanishedMountGivesTheReason) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto ram = Mount::tmpfs(tmp / "ram", 4 * MiB);
    // Gives the tmpfs a file that vanishes together with the mount.
    write_file(ram.dir() + "/clip.mov", "x");
    auto before = volume_serial(ram.dir());
    ASSERT_TRUE(before);
    ram.unplug();
    // The file existed only on the tmpfs, so after unplugging there is nothing left to resolve.
    auto gone = volume_serial(ram.dir() + "/clip.mov");
    ASSERT_FALSE(gone);
    // The error text is the system's message for ENOENT, not a code.
    EXPECT_EQ(gone.error(), "No such file or directory");
    // The empty folder left behind belongs to another volume now.
    auto after = volume_serial(ram.dir());
    ASSERT_TRUE(after);
    // The folder is now on the file system that holds tmp, whose serial differs from the tmpfs
    // one.
    EXPECT_NE(*after, *before);
    EXPECT_NE(volume_info(ram.dir())->mount, ram.dir());
}

TEST(Volume, MountIsTheLongestComponentPrefixOfTheRealPath) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto ssd = Mount::ext4(tmp / "ssd", "OUTER", "");
    // Nests a tmpfs inside the ext4, so the deeper mount must win for paths beneath it.
    auto inner = Mount::tmpfs(ssd.dir() + "/inner", 4 * MiB);
    std::filesystem::create_directories(tmp / "ssd2");  // shares a text prefix, not a component
    // The link lies outside both mounts; only its resolved target leads to the inner tmpfs.
    std::filesystem::create_symlink(inner.dir(), tmp / "link");
    // A second file system over the same folder: the later mount is the one seen.
    auto under = Mount::tmpfs(tmp / "stack", 4 * MiB);
    // Mounted after the tmpfs on the same folder, so it hides it; the last row expects ext4 there.
    auto over = Mount::ext4(tmp / "stack", "TOP", "");

    struct Row {
        std::string path;
        std::string mount;
        std::string fs;
    };
    // Each row gives a path, the mount it must resolve to, and that mount's file-system type.
    const Row rows[] = {
        {ssd.dir() + "/x", ssd.dir(), "ext4"},
        {inner.dir() + "/x/y", inner.dir(), "tmpfs"},
        {tmp / "link", inner.dir(), "tmpfs"},
        {tmp / "stack", tmp / "stack", "ext4"},
    };
    for (const auto& row : rows) {
        auto v = volume_info(row.path);
        ASSERT_TRUE(v) << row.path;
        EXPECT_EQ(v->mount, row.mount) << row.path;
        EXPECT_EQ(v->fs, row.fs) << row.path;
    }
    // "ssd2" starts with the same characters as the ssd path, but as a separate component it lies
    // on tmp's volume.
    EXPECT_NE(volume_info(tmp / "ssd2")->mount, ssd.dir());
    // The name comes from the label of the top mount of the stack.
    EXPECT_EQ(volume_info(tmp / "stack")->name, "TOP (" + tmp / "stack" + ")");
}

TEST(Volume, DrivesListTheTestVolumesButNotTheSystemDisk) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto ssd = Mount::ext4(tmp / "ssd", "SSD1", "");
    auto card = Mount::exfat(tmp / "card", "CARD");
    auto ram = Mount::tmpfs(tmp / "ram", 4 * MiB);
    // True when any listed volume has exactly this mount path.
    auto has = [](const std::vector<VolumeInfo>& drives, const std::string& mount) {
        return std::any_of(drives.begin(), drives.end(), [&](const auto& v) { return v.mount == mount; });
    };
    {
        // The first block runs with SystemDrive unset, so the system disk must be found some other
        // way.
        ScopedEnv no_system("SystemDrive", std::nullopt);
        const auto drives = list_drives();
        EXPECT_TRUE(has(drives, ssd.dir()));
        EXPECT_TRUE(has(drives, card.dir()));
        // tmpfs is a volume but not a drive, so it stays off the list.
        EXPECT_FALSE(has(drives, ram.dir())) << "tmpfs is no drive";
        EXPECT_FALSE(has(drives, "/"));
        // The list comes back in ascending order of mount path.
        EXPECT_TRUE(std::is_sorted(drives.begin(), drives.end(),
                                   [](const auto& a, const auto& b) { return a.mount < b.mount; }));
        // Every listed drive must be non-internal, since system volumes are kept off the list.
        for (const auto& v : drives) EXPECT_FALSE(v.internal) << v.mount;
        const auto sys = system_serials();
        auto root = volume_serial("/");
        ASSERT_TRUE(root);
        // Even with SystemDrive unset, the root file system's serial counts as a system serial.
        EXPECT_NE(std::find(sys.begin(), sys.end(), *root), sys.end());
    }
    {
        // The system disk named by SystemDrive is internal and never listed.
        ScopedEnv system("SystemDrive", ssd.dir());
        const auto sys = system_serials();
        // Once SystemDrive names the ssd folder, its serial joins the system serials.
        EXPECT_NE(std::find(sys.begin(), sys.end(), volume_info(ssd.dir())->serial), sys.end());
        // A path inside that volume inherits the internal flag, not only its mount point.
        EXPECT_TRUE(volume_info(ssd.dir() + "/x")->internal);
        EXPECT_FALSE(volume_info(card.dir())->internal);
        const auto drives = list_drives();
        EXPECT_FALSE(has(drives, ssd.dir()));
        EXPECT_TRUE(has(drives, card.dir()));
    }
    {
        // So is the volume of the home folder.
        ScopedEnv home("HOME", card.dir());
        const auto sys = system_serials();
        EXPECT_NE(std::find(sys.begin(), sys.end(), volume_info(card.dir())->serial), sys.end());
        // A volume that holds HOME is internal too, so it drops off the drive list.
        EXPECT_FALSE(has(list_drives(), card.dir()));
    }
}

TEST(VolumeSummary, JoinsThePresentParts) {
    struct Row {
        std::string name, fs;
        std::optional<std::string> media, protocol;
        std::string expected;
    };
    // Empty strings count as absent just like nullopt: in the fourth row, the name is the only
    // part kept; with nothing present, the summary is empty, with no stray separators.
    const Row rows[] = {
        {"CARD (/media/CARD)", "exFAT", std::nullopt, "Removable", "CARD (/media/CARD) \u00b7 exFAT \u00b7 Removable"},
        {"", "exFAT", std::nullopt, "Removable", "exFAT \u00b7 Removable"},
        {"SSD1 (/mnt/ssd)", "ext4", "SSD", "Fixed", "SSD1 (/mnt/ssd) \u00b7 ext4 \u00b7 SSD \u00b7 Fixed"},
        {"/mnt/x", "", "", std::nullopt, "/mnt/x"},
        {"", "", std::nullopt, "", ""},
        {"", "", std::nullopt, std::nullopt, ""},
    };
    for (const auto& row : rows) {
        VolumeInfo v;
        v.name = row.name;
        v.fs = row.fs;
        v.media = row.media;
        v.protocol = row.protocol;
        EXPECT_EQ(volume_summary(v), row.expected);
    }
    // The separator is a space, U+00B7 (two bytes in UTF-8) and a space, so this checks the source
    // is compiled as UTF-8.
    EXPECT_EQ(std::string(" \u00b7 ").size(), 4u);
}

TEST(Volume, SerialsAreSafeToReadFromManyThreadsAtOnce) {
    // The copy engine and every verify worker ask at the same time.
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // The first eight hex digits of this UUID give the serial 0x5eed0001 checked in each thread.
    auto ssd = Mount::ext4(tmp / "ssd", "SSD1", "5eed0001-1111-4222-8333-123456789abc");
    auto card = Mount::exfat(tmp / "card", "CARD");
    // Read once on the main thread and used as the reference answer for the card.
    const auto card_serial = volume_serial(card.dir());
    ASSERT_TRUE(card_serial);
    // Atomic because all four threads may count a mismatch at once.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Four threads, 25 rounds each, two lookups per round: 200 lookups in all.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // An error result also differs from the number, so failed lookups count as wrong
                // too.
                if (volume_serial(ssd.dir()) != 0x5eed0001u) ++wrong;
                if (volume_serial(card.dir()) != *card_serial) ++wrong;
            }
        });
    }
    // Every thread must finish before the counter is read.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

namespace {

// Runs `body` in a child process that may change its working folder freely;
// true when it exits with 0 within five seconds.
template <class Body>
bool in_child(Body body) {
    // The body runs in a forked copy, so chdir, rmdir and changes to its working folder leave the
    // test process untouched.
    const pid_t pid = ::fork();
    // In the child, alarm(5) kills it with SIGALRM if the body hangs; WIFEXITED is then false and
    // the helper gives false.
    if (pid == 0) {
        ::alarm(5);
        // _Exit skips atexit handlers and static destructors, so the child does not tear down the
        // test framework or flush the buffers it inherited.
        std::_Exit(body() ? 0 : 1);
    }
    int status = 0;
    // A failed fork or a failed wait counts as a failed body.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
    // Only a normal exit with status 0 is success; death by signal, such as the alarm, is not.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(Volume, RelativePathWithoutAWorkingFolderIsNoVolumeAndNoHang) {
    TempDir tmp;
    const std::string gone = tmp / "gone";
    std::filesystem::create_directories(gone);
    // The child enters the folder and then removes it, leaving itself a working folder that no
    // longer exists.
    EXPECT_TRUE(in_child([&] {
        if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return false;
        // Both a nested and a single-component relative path must give no volume, and must return
        // before the alarm fires.
        return !volume_info("A001/CLIPS") && !volume_info("A001");
    }));
}

TEST(Volume, LabelBytesThatAreNotUtf8ShowAsReplacementCharacters) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // The label starts with byte 0xFF, which is not valid UTF-8; the literal is split so the
    // escape ends before "SSD".
    auto ssd = Mount::ext4(tmp / "ssd", "\xff" "SSD", "");
    auto v = volume_info(ssd.dir());
    ASSERT_TRUE(v);
    // The bad byte becomes U+FFFD, encoded as EF BF BD, and the rest of the label is kept.
    EXPECT_EQ(v->name, "\xEF\xBF\xBD" "SSD (" + ssd.dir() + ")");
}

TEST(Volume, WithoutAHomeFolderTheWorkingFolderIsNoSystemDisk) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto ssd = Mount::ext4(tmp / "ssd", "SSD1", "5eed0002-1111-4222-8333-123456789abc");
    // HOME, USERPROFILE and SystemDrive are all unset, so no home folder or system drive can be
    // looked up.
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    ScopedEnv system("SystemDrive", std::nullopt);
    // Run in a child because chdir changes the working folder of the whole process.
    EXPECT_TRUE(in_child([&] {
        if (::chdir(ssd.dir().c_str()) != 0) return false;
        const auto sys = system_serials();
        // The working folder's volume must neither appear in the system serials nor be marked
        // internal.
        return std::find(sys.begin(), sys.end(), 0x5eed0002u) == sys.end() && !volume_info(".")->internal;
    }));
}

// The watch answers as `volume_serial` would, whatever happened under the
// path since its last answer: the same drive, another drive mounted in its
// place (the same folder, the same kind of file system), a drive pulled, a
// mount stacked over it.
TEST(VolumeWatch, FollowsWhatIsMountedUnderThePath) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    const std::string dir = tmp / "ssd";
    // The watch is made before anything is mounted at the folder and is expected to follow each
    // later change.
    VolumeWatch watch(dir);
    {
        auto first = Mount::ext4(dir, "SSD1", "5eed0003-1111-4222-8333-123456789abc");
        // Asked repeatedly with nothing changed, it keeps giving the same serial.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(watch.serial(), 0x5eed0003u);
        first.unplug();
        // The folder left behind is on the volume that holds it.
        EXPECT_EQ(watch.serial(), volume_serial(dir));
        // The answer after unplugging must not be left over from the drive that was pulled.
        EXPECT_NE(watch.serial(), 0x5eed0003u);
    }
    // Same folder, same label, same file-system type; only the UUID differs, and the watch must
    // notice.
    auto second = Mount::ext4(dir, "SSD1", "5eed0004-1111-4222-8333-123456789abc");
    EXPECT_EQ(watch.serial(), 0x5eed0004u);
    {
        // A tmpfs stacked over the ext4 hides it, so the watch must report the tmpfs.
        auto over = Mount::tmpfs(dir, 4 * MiB);
        const auto top = volume_serial(dir);
        ASSERT_TRUE(top);
        EXPECT_NE(*top, 0x5eed0004u);
        EXPECT_EQ(watch.serial(), top);
    }
    // When the tmpfs goes out of scope it is unmounted, and the ext4 below is seen again.
    EXPECT_EQ(watch.serial(), 0x5eed0004u);
}

// An operator may unmount a drive between two files; the watch must not be
// what holds it busy, where the system's mount ids are never reused.
TEST(VolumeWatch, DoesNotHoldTheDriveBusy) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    const std::string dir = tmp / "ssd";
    // Zeroed so the mask read below starts with no bits set.
    struct statx sx {};
    std::filesystem::create_directories(dir);
    // Asks statx for one extra field and skips unless the kernel reports it in stx_mask; the skip
    // text gives what follows without it.
    if (::statx(AT_FDCWD, dir.c_str(), 0, 0x4000U, &sx) != 0 || !(sx.stx_mask & 0x4000U))
        GTEST_SKIP() << "this kernel reuses mount ids; the watch holds the folder open";
    VolumeWatch watch(dir);
    // Mounted after the watch exists, so the watch has to find it through its own lookup.
    auto ssd = Mount::ext4(dir, "SSD1", "5eed0007-1111-4222-8333-123456789abc");
    EXPECT_EQ(watch.serial(), 0x5eed0007u);
    // A second query, so any state the watch keeps between answers is in place before the unmount.
    EXPECT_EQ(watch.serial(), 0x5eed0007u);
    // A plain unmount, without force, fails while anything still holds the file system, so success
    // shows the watch holds nothing on it.
    ASSERT_EQ(::umount2(dir.c_str(), 0), 0) << std::strerror(errno);
    EXPECT_EQ(watch.serial(), volume_serial(dir));
}

TEST(VolumeWatch, AnotherCardInTheSameFolderIsNoticed) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    const std::string dir = tmp / "card";
    // The watch exists before either card is mounted at the folder.
    VolumeWatch watch(dir);
    std::uint64_t first = 0;
    {
        auto card = Mount::exfat(dir, "CARD");
        auto s = watch.serial();
        ASSERT_TRUE(s) << s.error();
        first = *s;
        // A repeated query on the unchanged card gives the same value.
        EXPECT_EQ(watch.serial(), first);
    }
    // The first card is unmounted when its scope closes; a newly formatted card takes its folder.
    auto card = Mount::exfat(dir, "CARD");
    auto second = watch.serial();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second, volume_serial(dir));
    // The watch must not keep reporting the first card's serial.
    EXPECT_NE(*second, first);
}

TEST(VolumeWatch, APathThatIsGoneGivesTheReasonAndComesBack) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto ram = Mount::tmpfs(tmp / "ram", 4 * MiB);
    // The watched path is a subfolder, so removing it leaves the tmpfs itself in place.
    std::filesystem::create_directories(ram.dir() + "/roll");
    VolumeWatch watch(ram.dir() + "/roll");
    const auto serial = watch.serial();
    ASSERT_TRUE(serial) << serial.error();
    // A subfolder's serial is the serial of the volume that holds it.
    EXPECT_EQ(serial, volume_serial(ram.dir()));
    std::filesystem::remove(ram.dir() + "/roll");
    auto gone = watch.serial();
    ASSERT_FALSE(gone);
    // With the path gone, the watch gives the system's ENOENT text rather than a stale serial.
    EXPECT_EQ(gone.error(), "No such file or directory");
    std::filesystem::create_directories(ram.dir() + "/roll");
    // Once the path exists again, the watch answers as before.
    EXPECT_EQ(watch.serial(), serial);
}

TEST(VolumeWatch, SafeToAskFromManyThreadsWhileTheDriveChanges) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    const std::string dir = tmp / "ssd";
    auto ssd = Mount::ext4(dir, "SSD1", "5eed0006-1111-4222-8333-123456789abc");
    VolumeWatch watch(dir);
    std::atomic<bool> stop{false};
    std::atomic<int> answers{0};
    std::vector<std::thread> threads;
    // Four readers query without pause while the main thread changes what is mounted.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!stop) {
                auto s = watch.serial();
                // Only successful answers are counted; errors while the mount changes are
                // tolerated.
                if (s) ++answers;
            }
        });
    {
        // Stacked while the readers are running, so some queries fall in the middle of the change.
        auto over = Mount::tmpfs(dir, 4 * MiB);
        // Gives the readers time to query while the stack is in place.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(watch.serial(), volume_serial(dir));
        EXPECT_NE(watch.serial(), 0x5eed0006u);
    }
    // Gives the readers time to query again after the tmpfs is gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop = true;
    for (auto& t : threads) t.join();
    // Shows the readers got answers, not only errors, throughout.
    EXPECT_GT(answers.load(), 0);
    // After all the churn, the watch settles back on the ext4 beneath.
    EXPECT_EQ(watch.serial(), 0x5eed0006u);
}

// Every layer between a re-read and the medium goes: bytes that change in a
// disk-backed image under an exFAT volume served through FUSE, once the copy
// was read (and so cached) and flushed, are seen by the next read, direct or
// plain (when a volume refuses O_DIRECT).
TEST(Volume, DroppingTheCacheOfAFuseVolumeShowsWhatIsOnTheMedium) {
    VQ_REQUIRE_MOUNTS();
    // Points TMPDIR at /var/tmp so the image lands on a disk-backed folder rather than in RAM.
    ScopedEnv disk("TMPDIR", "/var/tmp");
    TempDir tmp;
    // One MiB of random bytes from seed 17, written to the card's file.
    const std::string bytes = random_bytes(1 << 20, 17);
    std::string rotted = bytes;
    // The expected content: eight bytes replaced at offset 4096, the same spot later changed in
    // the image.
    rotted.replace(4096, 8, "rotten!!");
    Hasher h(HashAlgo::xxh64);
    h.update(std::string_view(rotted));
    // The hash the re-read must give if it sees the medium and not a cached copy.
    const std::string want = std::move(h).finish_hex();
    // Each read mode gets its own freshly formatted card.
    for (const ReadMode mode : {ReadMode::direct, ReadMode::plain}) {
        SCOPED_TRACE(mode == ReadMode::direct ? "direct" : "plain");
        // A 32 MiB exFAT image placed in tmp's folder, which is on disk.
        Mount x = Mount::exfat(tmp / "x", "X", 32 * MiB, tmp.path());
        const std::string file = x.dir() + "/clip.mov";
        write_file(file, bytes);
        // A plain read fills the caches with the original bytes.
        ASSERT_TRUE(hash_file(file, HashAlgo::xxh64, {}, ReadMode::plain));
        {
            // syncfs flushes the volume's dirty data, so the image holds the written bytes before
            // it is searched.
            const int fd = ::open(x.dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::syncfs(fd);
            ::close(fd);
        }
        const std::string image = x.image();
        // Finds where the file starts in the image by searching for its first 4096 bytes.
        const std::size_t at = read_file(image).find(bytes.substr(0, 4096));
        ASSERT_NE(at, std::string::npos);
        const int img = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
        // Writes straight into the image at the file's offset 4096, out of sight of the caches
        // above it.
        ASSERT_EQ(::pwrite(img, "rotten!!", 8, static_cast<off_t>(at + 4096)), 8);
        ::close(img);
        // Drops every cached layer for the file; the reread below must then come from the image.
        auto dropped = drop_device_cache(file);
        ASSERT_TRUE(dropped) << dropped.error();
        auto reread = hash_file(file, HashAlgo::xxh64, {}, mode);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(reread->hex, want);
    }
    // A volume of the kernel's own file system needs nothing dropped.
    Mount ram = Mount::tmpfs(tmp / "ram", 4 * MiB);
    // On tmpfs there is no device cache to drop, and the call still succeeds.
    EXPECT_TRUE(drop_device_cache(ram.dir()));
}

// The RAM disk that holds a file, as `VolumeInfo::disks` names it.
std::string ram_disk_of(const std::string& file) {
    struct stat st {};
    // Returns empty if the file cannot be stat'ed.
    if (::stat(file.c_str(), &st) != 0) return "";
    // Names the RAM disk by the device numbers of the file's file system, e.g. "tmpfs:0:50".
    return "tmpfs:" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
}

// A volume lies on the media under it through every layer: an image file
// mounted through a loop device lies where the volume that holds the file
// lies, as far down as that goes; a loop device over a block device on that
// device; a btrfs on all its devices; an overlay where its upper folder
// lies; a RAM disk is one medium for all the images on it; a network view on
// its server. A view served from user space, a share served by this
// computer or one whose server can't be named lies on no medium that can be
// named.
TEST(Volume, AVolumeLiesOnTheMediaUnderEveryLayer) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // A 160 MiB ext4 image with a RAM disk of its own, used as the drive that later images are
    // stored on.
    Mount ssd = Mount::ext4(tmp / "ssd", "SSD1", "", 160 * MiB);
    const auto ssd_disks = volume_info(ssd.dir())->disks;
    // Its only medium is the RAM disk that holds its image file.
    ASSERT_EQ(ssd_disks, std::vector<std::string>{ram_disk_of(ssd.image())}) << "its image lies on a RAM disk of its own";
    Mount ram = Mount::tmpfs(tmp / "ram", 64 * MiB);
    const std::vector<std::string> ram_disks = {ram_disk_of(ram.dir())};
    // Two ext4 partitions of one disk image; both must lie on that same disk.
    const auto parts = Mount::ext4_partitions(tmp / "disk", {"P1", "P2"});
    // Folders on the ssd that hold stacked images, a shared view and an overlay's upper layer.
    for (const char* sub : {"/images", "/shared", "/upper"}) fs::create_directories(ssd.dir() + sub);
    fs::create_directories(tmp / "lower");
    const bool views = Mount::fuse_view_available();
    const bool btrfs = Mount::btrfs_available();
    std::deque<Mount> mounts;  // each made on an earlier one, so they go last first
    // Keeps the mount alive in the deque, whose elements stay in place as it grows at the end, and
    // returns its folder.
    auto dir_of = [&](Mount m) { return mounts.emplace_back(std::move(m)).dir(); };

    // named and user_space are what disks_named and user_space must report; the defaults are a
    // nameable medium that is not served from user space.
    struct Case {
        const char* what;
        std::function<std::string()> make;  // the folder to ask about
        std::function<std::vector<std::string>()> disks;
        bool named = true;
        bool user_space = false;
    };
    // Wraps a fixed disk list in a function, since some cases can work theirs out only after
    // mounting.
    auto are = [](std::vector<std::string> disks) { return [disks] { return disks; }; };
    std::vector<Case> cases = {
        {"an image on a RAM disk", [&] { return ssd.dir(); }, are(ssd_disks)},
        {"a RAM disk", [&] { return ram.dir(); }, are(ram_disks)},
        {"an image on a RAM disk that holds another",
         [&] {
             // A first image on the RAM disk, so the case asked about shares that disk with
             // another volume.
             dir_of(Mount::ext4(tmp / "rama", "RAMA", "", 16 * MiB, ram.dir()));
             return dir_of(Mount::ext4(tmp / "ramb", "RAMB", "", 16 * MiB, ram.dir()));
         },
         are(ram_disks)},
        {"an image stored on a drive", [&] { return dir_of(Mount::ext4(tmp / "inner", "INNER", "", 24 * MiB, ssd.dir() + "/images")); },
         are(ssd_disks)},
        {"an exFAT image stored on a drive",
         [&] { return dir_of(Mount::exfat(tmp / "card", "CARD", 16 * MiB, ssd.dir() + "/images")); }, are(ssd_disks)},
        {"an image stored on an image stored on a drive",
         [&] {
             // MID stored on the ssd, then DEEP stored inside MID; tracing goes down both levels
             // to the ssd's media.
             const std::string inner = dir_of(Mount::ext4(tmp / "mid", "MID", "", 40 * MiB, ssd.dir() + "/images"));
             return dir_of(Mount::ext4(tmp / "deep", "DEEP", "", 16 * MiB, inner));
         },
         are(ssd_disks)},
        {"a partition", [&] { return parts[1].dir(); }, are(volume_info(parts[0].dir())->disks)},
        {"an image stored on a partition",
         [&] { return dir_of(Mount::ext4(tmp / "onpart", "ONPART", "", 16 * MiB, parts[0].dir())); },
         are(volume_info(parts[0].dir())->disks)},
        {"a loop device with an offset over another volume's own device",
         [&] {
             // Into that volume's free space, which it is not asked to use again.
             const Mount& under = mounts.emplace_back(Mount::exfat(tmp / "under", "UNDER", 64 * MiB));
             // The UNDER mount is the first in the deque, so mounts.front() below names its
             // image's RAM disk.
             return dir_of(Mount::ext4_over(tmp / "offset", "OFFSET", under.device(), 40 * MiB, 16 * MiB));
         },
         [&] { return std::vector<std::string>{ram_disk_of(mounts.front().image())}; }},
        {"an overlay writing onto a drive",
         [&] { return dir_of(Mount::overlay(tmp / "overlay", tmp / "lower", ssd.dir() + "/upper")); }, are(ssd_disks)},
        {"an overlay writing onto a RAM disk",
         [&] { return dir_of(Mount::overlay(tmp / "overlay2", tmp / "lower", ram.dir() + "/upper")); }, are(ram_disks)},
    };
    // Optional: only where btrfs can be made here.
    if (btrfs)
        cases.push_back({"a btrfs over an image on a RAM disk of its own and one stored on a drive",
                         [&] { return dir_of(Mount::btrfs(tmp / "btrfs", "BT", {"", ssd.dir() + "/images"})); },
                         [&] {
                             // mounts.back() is the btrfs, whose own image is on a RAM disk;
                             // sorted to match the order the disk list is reported in.
                             std::vector<std::string> both = {ram_disk_of(mounts.back().image()), ssd_disks[0]};
                             std::sort(both.begin(), both.end());
                             return both;
                         }});
    // Only where the computer's own disk can be named is an image in tmp expected to lie on it.
    const auto system = system_disks();
    if (!system.empty())
        cases.push_back({"an image stored on this computer's own disk",
                         [&] { return dir_of(Mount::ext4(tmp / "local", "LOCAL", "", 16 * MiB, tmp.path())); }, are(system)});
    if (views) {
        cases.push_back({"a view of a drive's folder served from user space",
                         [&] { return dir_of(Mount::fuse_view(tmp / "view", ssd.dir() + "/shared")); }, are({}), false, true});
        cases.push_back({"an image stored on such a view",
                         [&] {
                             const std::string view = dir_of(Mount::fuse_view(tmp / "view2", ssd.dir() + "/shared"));
                             return dir_of(Mount::ext4(tmp / "behind", "BEHIND", "", 16 * MiB, view));
                         },
                         are({}), false, true});
        // The shared folder's path as plain text, used as the remote path in the network views.
        const std::string here = fs::path(ssd.dir() + "/shared").string();
        // Three spellings of this computer as the server; each must count as unnamed.
        for (const std::string& source : {"localhost:" + here, "dit@127.0.0.1:" + here, "[::1]:" + here})
            cases.push_back({"a network view served by this computer",
                             [&, source, here] { return dir_of(Mount::fuse_view(tmp / "ssh", here, "sshfs", source)); }, are({}), false});
        // A server that is not this computer lies on "net:" followed by the server's address.
        cases.push_back({"a network view of a server",
                         [&, here] { return dir_of(Mount::fuse_view(tmp / "ssh", here, "sshfs", "dit@203.0.113.7:/srv")); },
                         are({"net:203.0.113.7"})});
        // An rclone remote gives no host to name, so no medium is named.
        cases.push_back({"a network view whose server can't be named",
                         [&, here] { return dir_of(Mount::fuse_view(tmp / "rclone", here, "rclone", "remote:footage")); }, are({}), false});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's mounts are made only here, so each case builds on nothing left from the one
        // before.
        const std::string dir = c.make();
        auto v = volume_info(dir);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->disks, c.disks());
        EXPECT_EQ(v->disks_named, c.named);
        EXPECT_EQ(v->user_space, c.user_space);
        // disk_ids holds one entry per disk when media are named, and none otherwise.
        EXPECT_EQ(v->disk_ids.size(), c.named ? v->disks.size() : 0u);
        if (c.disks() == ssd_disks) {
            // A volume whose disks are the ssd's must be found to share a disk with the ssd.
            EXPECT_TRUE(share_a_disk(*v, *volume_info(ssd.dir())));
        }
        // The RAM disk itself is skipped; for the others, copies there and on the RAM disk must
        // not count as apart.
        if (c.disks() == ram_disks && dir != ram.dir()) {
            EXPECT_FALSE(provably_apart(copy_place(*v), copy_place(*volume_info(ram.dir()))));
        }
        while (!mounts.empty()) mounts.pop_back();
    }
    // Marks the run as skipped only after the cases that could run have passed.
    if (!views || !btrfs) GTEST_SKIP() << "no FUSE view helper (libfuse3), or no btrfs, here";
}

namespace {

// What `volume_info` gives for `dirs` in a child process run as an ordinary
// user (nobody): "named" or "unnamed", then the media, one line per folder.
std::vector<std::string> media_as_user(const std::vector<std::string>& dirs) {
    // The child reports through this pipe, since it runs under another identity.
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::alarm(60);
        ::close(out[0]);
        // Groups are dropped first, then the group id, then the user id; once the user id is
        // changed, the others can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
            ::setresuid(65534, 65534, 65534) != 0)
            std::_Exit(2);
        std::string text;
        for (const auto& dir : dirs) {
            auto v = volume_info(dir);
            // One word per folder: none, named or unnamed, followed by any media names.
            text += !v ? "none" : v->disks_named ? "named" : "unnamed";
            if (v)
                for (const auto& d : v->disks) text += " " + d;
            text += "\n";
        }
        // Sent in a single write; a short write exits with 3.
        const bool written = ::write(out[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        std::_Exit(written ? 0 : 3);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    // Reads until end of file, which comes once the child exits, because the parent closed its own
    // write end.
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Any failure in the child, including the 60-second alarm, becomes this single line, which
    // never matches an expected result.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {"the child failed"};
    std::vector<std::string> lines;
    // Splits on newlines; every line ends with one, so no empty entry is added at the end.
    for (std::size_t at = 0; at < text.size();) {
        const auto nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

}  // namespace

// Run as an ordinary user, the program traces what the system shows it
// (sysfs, the paths it may look at), and an image it cannot follow (in a
// folder it may not read, or deleted while attached) lies on no medium it
// can name: such a volume never passes for a drive of its own. Root traces
// both through the loop device itself.
TEST(Volume, AsAnOrdinaryUserAnImageThatCannotBeFollowedIsNamedNoMedium) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // Lets other users pass through tmp, so the unprivileged child can reach the mounts.
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    Mount ram = Mount::tmpfs(tmp / "ram", 200 * MiB);
    Mount ssd = Mount::ext4(tmp / "ssd", "SSD1", "", 128 * MiB, ram.dir());
    for (const char* sub : {"/open", "/private", "/gone"}) fs::create_directories(ssd.dir() + sub);
    // Only the owner, root, may enter; the unprivileged child cannot see the image inside.
    fs::permissions(ssd.dir() + "/private", fs::perms::owner_all);
    Mount open = Mount::ext4(tmp / "open", "OPEN", "", 16 * MiB, ssd.dir() + "/open");
    Mount hidden = Mount::ext4(tmp / "hidden", "HIDDEN", "", 16 * MiB, ssd.dir() + "/private");
    Mount gone = Mount::ext4(tmp / "gone", "GONE", "", 16 * MiB, ssd.dir() + "/gone");
    // The image file is removed while still attached, so nothing on any path leads to it.
    ASSERT_EQ(::unlink(gone.image().c_str()), 0);
    const std::string ssd_media = ram_disk_of(ram.dir());

    for (const auto& dir : {ssd.dir(), open.dir(), hidden.dir(), gone.dir()}) {
        SCOPED_TRACE("root: " + dir);
        auto v = volume_info(dir);
        ASSERT_TRUE(v);
        // Root traces every image through the loop device to the one RAM disk underneath.
        EXPECT_TRUE(v->disks_named);
        EXPECT_EQ(v->disks, std::vector<std::string>{ssd_media});
    }
    // As the ordinary user, the readable image is traced, while the private and the deleted ones
    // are unnamed.
    EXPECT_EQ(media_as_user({ssd.dir(), open.dir(), hidden.dir(), gone.dir()}),
              (std::vector<std::string>{"named " + ssd_media, "named " + ssd_media, "unnamed", "unnamed"}));
}

// One file system is one copy whatever its disk is called: the same ext4
// volume attached again under another loop device lies on the same media,
// and two copies on it, or on one volume serial, are never apart.
TEST(Volume, AVolumeAttachedAgainUnderAnotherLoopDeviceLiesOnTheSameMedia) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // A chosen UUID, so both attachments show the same file system by its id.
    Mount ssd = Mount::ext4(tmp / "ssd", "SSD1", "5eed0010-1111-4222-8333-123456789abc");
    const auto first = volume_info(ssd.dir());
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->disks_named);
    const std::string image = ssd.image();
    // The image stays after unplugging and is attached again below by hand.
    ssd.unplug();
    // The first device still held, so the next one gets another number.
    auto held = run_command({"losetup", "--find", "--show", image});
    // Held attached and never mounted, so the next attach must use a different loop device.
    ASSERT_EQ(held.exit_code, 0) << held.err;
    auto again = run_command({"losetup", "--find", "--show", image});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    // losetup --show prints the device path; only the first line is kept.
    auto name = [](std::string out) { return out.substr(0, out.find('\n')); };
    ASSERT_NE(name(held.out), name(again.out));
    // The same image is mounted from the second loop device at the same folder.
    ASSERT_EQ(run_command({"mount", "-t", "ext4", name(again.out), ssd.dir()}).exit_code, 0);
    const auto second = volume_info(ssd.dir());
    // Unmounted and detached before the checks, so a failed assertion cannot leave the devices
    // attached.
    run_command({"umount", ssd.dir()});
    run_command({"losetup", "-d", name(held.out), name(again.out)});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->uuid, first->uuid);
    // The disk ids follow the file system, not the loop device's name.
    EXPECT_EQ(second->disk_ids, first->disk_ids);
    // Copies on the same file system are never apart, whatever its disk is called.
    EXPECT_FALSE(provably_apart(copy_place(*first), copy_place(*second)));
}

// Which copies lie provably apart, as the ledger keeps them.
TEST(CopyPlaces, OnlyNamedMediaThatNoCopyShareAreApart) {
    struct Case {
        const char* what;
        std::vector<CopyPlace> places;
        std::size_t apart;
    };
    // Each case gives places and how many count as apart: a volume on sdb and sdc beside copies on
    // sdb and sdc gives 2, not 3, and a copy with no named media adds nothing.
    const Case cases[] = {
        {"none", {}, 0},
        {"two disks", {{"AAAA0001", {"sdb"}}, {"BBBB0002", {"sdc"}}}, 2},
        {"one disk, two volumes (partitions)", {{"AAAA0001", {"sdb"}}, {"BBBB0002", {"sdb"}}}, 1},
        {"one volume under two disk names (attached again)", {{"AAAA0001", {"loop3"}}, {"AAAA0001", {"loop5"}}}, 1},
        {"no volume serial, two disks", {{"", {"sdb"}}, {"", {"sdc"}}}, 2},
        {"a copy whose media can't be named counts for none", {{"AAAA0001", {}}, {"BBBB0002", {"sdc"}}}, 1},
        {"nor does it count alone", {{"AAAA0001", {}}}, 0},
        {"two RAM disks", {{"AAAA0001", {"tmpfs:0:50"}}, {"BBBB0002", {"tmpfs:0:51"}}}, 2},
        {"images on one RAM disk", {{"AAAA0001", {"tmpfs:0:50"}}, {"BBBB0002", {"tmpfs:0:50"}}}, 1},
        {"one server", {{"AAAA0001", {"net:203.0.113.7"}}, {"BBBB0002", {"net:203.0.113.7", "net:2001:db8::7"}}}, 1},
        {"a volume over two disks keeps out neither of them",
         {{"AAAA0001", {"sdb", "sdc"}}, {"BBBB0002", {"sdb"}}, {"CCCC0003", {"sdc"}}}, 2},
        {"and with a third disk", {{"AAAA0001", {"sdb", "sdc"}}, {"DDDD0004", {"sdd"}}}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(count_apart(c.places), c.apart);
        // Apartness must be symmetric for every ordered pair, including a place with itself.
        for (const auto& a : c.places)
            for (const auto& b : c.places) EXPECT_EQ(provably_apart(a, b), provably_apart(b, a));
    }
    // A place is never apart from an identical one.
    EXPECT_FALSE(provably_apart({"AAAA0001", {"sdb"}}, {"AAAA0001", {"sdb"}}));
}
