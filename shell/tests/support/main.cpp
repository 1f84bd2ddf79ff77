// The shell tests' main. As root it moves the whole process into a private
// mount namespace first, before GLib or a test starts a thread: threads made
// earlier would keep seeing the host's mounts and miss the tests' volumes.
#include <gtest/gtest.h>

#include "testkit.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (vq::test::is_root()) vq::test::enter_mount_namespace();
    return RUN_ALL_TESTS();
}
