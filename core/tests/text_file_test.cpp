#include "text_file.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "fsio.h"
#include "testkit.h"

namespace vq {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

std::vector<std::string> names_in(const std::string& dir) {
    auto names = list_dir(dir);
    return names ? *names : std::vector<std::string>{"<" + names.error() + ">"};
}

// Whatever the pieces, the committed file is their text, and nothing else
// is left in the folder.
TEST(AtomicFile, CommittedFileHoldsEveryPieceInOrder) {
    const std::string big = test::random_bytes(600 * 1024, 3);
    const struct {
        const char* what;
        std::vector<std::string> pieces;
    } cases[] = {
        {"nothing", {}},
        {"one small piece", {"hello\n"}},
        {"many small pieces past the buffer", std::vector<std::string>(40000, "0123456789abcdef\n")},
        {"one piece larger than the buffer", {big}},
        {"small, large, small", {"head\n", big, "tail\n"}},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        const std::string target = tmp / "out.txt";
        write_file(target, "old content");
        std::string expected;
        {
            auto file = AtomicFile::create(target);
            ASSERT_TRUE(file) << file.error();
            for (const std::string& piece : c.pieces) {
                file->write(piece);
                expected += piece;
            }
            EXPECT_EQ(read_file(target), "old content") << c.what;
            ASSERT_TRUE(file->commit()) << c.what;
        }
        EXPECT_EQ(read_file(target), expected) << c.what;
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.txt"}) << c.what;
    }
}

TEST(AtomicFile, DroppedUncommittedLeavesTheTargetAndNoTemporaryFile) {
    TempDir tmp;
    const std::string target = tmp / "out.txt";
    write_file(target, "old content");
    {
        auto file = AtomicFile::create(target);
        ASSERT_TRUE(file) << file.error();
        file->write(test::random_bytes(700 * 1024, 5));
    }
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.txt"});
}

// A link planted at the temporary name never redirects the write: the file
// is made under a fresh name, and the link stays as it was.
TEST(AtomicFile, LinkAtTheTemporaryNameIsPassedBy) {
    TempDir tmp;
    const std::string target = tmp / "out.txt";
    write_file(tmp / "elsewhere", "keep me");
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (target + ".varezed-tmp").c_str()), 0);
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error();
    EXPECT_NE(file->temp_name(), "out.txt.varezed-tmp");
    EXPECT_EQ(file->temp_name().size(), std::string("out.txt.12345678.varezed-tmp").size()) << file->temp_name();
    EXPECT_EQ(temp_file_target(file->temp_name()), "out.txt");
    file->write("new");
    ASSERT_TRUE(file->commit());
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(read_file(tmp / "elsewhere"), "keep me");
    EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"elsewhere", "out.txt", "out.txt.varezed-tmp"}));
}

// Staged, the file is whole under its temporary name and the target is
// untouched; dropped before publishing, it leaves nothing.
TEST(AtomicFile, StagedIsWholeButNotInPlaceUntilPublished) {
    for (const bool publish : {false, true}) {
        TempDir tmp;
        const std::string target = tmp / "out.txt";
        write_file(target, "old");
        {
            auto file = AtomicFile::create(target);
            ASSERT_TRUE(file) << file.error();
            file->write("new");
            ASSERT_TRUE(file->stage());
            EXPECT_EQ(read_file(target), "old");
            EXPECT_EQ(read_file(tmp / file->temp_name()), "new");
            if (publish) {
                ASSERT_TRUE(file->publish());
            }
        }
        EXPECT_EQ(read_file(target), publish ? "new" : "old");
        EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{"out.txt"});
    }
}

// A volume that fills up while a long text is written in pieces: the error
// names the target, which keeps its old content, and the partial temporary
// file is gone.
TEST(AtomicFile, VolumeFillingUpMidTextFailsTheCommit) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    auto mount = test::Mount::tmpfs(tmp / "small", 1 << 20);
    const std::string target = mount.dir() + "/out.txt";
    write_file(target, "old content");
    auto file = AtomicFile::create(target);
    ASSERT_TRUE(file) << file.error();
    const std::string piece(4000, 'x');
    for (int i = 0; i < 1000; ++i) file->write(piece);
    auto committed = file->commit();
    ASSERT_FALSE(committed);
    EXPECT_EQ(committed.error(), "cannot write " + target + ": No space left on device");
    EXPECT_EQ(read_file(target), "old content");
    EXPECT_EQ(names_in(mount.dir()), std::vector<std::string>{"out.txt"});
}

}  // namespace
}  // namespace vq
