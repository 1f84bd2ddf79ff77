// The test kit's volumes are what every end-to-end test stands on: check that
// each kind really mounts with the label and file system asked for.
#include <sys/statvfs.h>

#include "testkit.h"

using namespace vq::test;

// Each kind is written and read back through its own folder. The card's label is then read from
// its loop device with blkid probing the device itself. mountinfo must show the ext4 folder
// mounted read-write, and some entry of type fuseblk for the FUSE-served card.
TEST(TestKit, MountsEachKindOfVolume) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto t = Mount::tmpfs(tmp / "ram", 1 << 20);
    auto e = Mount::ext4(tmp / "ssd", "SSD1", "2f4c5d9e-1111-4222-8333-123456789abc");
    auto x = Mount::exfat(tmp / "card", "CARD");
    for (const auto* m : {&t, &e, &x}) {
        write_file(m->dir() + "/probe.bin", "probe");
        EXPECT_EQ(read_file(m->dir() + "/probe.bin"), "probe") << m->dir();
    }
    auto blkid = run_command({"blkid", "-p", "-o", "value", "-s", "LABEL", x.device()});
    EXPECT_EQ(blkid.out, "CARD\n");
    auto mounts = read_file("/proc/self/mountinfo");
    EXPECT_NE(mounts.find(e.dir() + " rw"), std::string::npos);
    EXPECT_NE(mounts.find("fuseblk"), std::string::npos);
}

// A lazy unmount makes the folder the plain empty folder underneath again, so the file written
// onto the tmpfs is no longer found and read_file throws.
TEST(TestKit, UnplugDetachesAtOnce) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto t = Mount::tmpfs(tmp / "ram", 1 << 20);
    write_file(t.dir() + "/a", "x");
    t.unplug();
    EXPECT_THROW(read_file(t.dir() + "/a"), std::runtime_error);
}

// This test needs no mounts. An empty file keeps the expected digests fixed, and the exact match
// shows that only the bare hex digest comes back, with no file name or newline.
TEST(TestKit, ReferenceDigestsReadTheTools) {
    TempDir tmp;
    write_file(tmp / "f", "");
    EXPECT_EQ(reference_digest("md5", tmp / "f"), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(reference_digest("xxh64", tmp / "f"), "ef46db3751d8e999");
    EXPECT_EQ(reference_digest("xxh3", tmp / "f"), "2d06800538d394c2");
}
