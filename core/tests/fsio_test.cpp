// Paths (long form, joining, display), UTF-8 repair, and the small file-system
// services on real folders: entry information, folder listing order and
// errors, folder creation, times, and whole-file reads that never block.
#include "fsio.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "offload_fixtures.h"
#include "testkit.h"
#include "text_file.h"

namespace vq {
namespace {

using test::ScopedEnv;
using test::TempDir;
using namespace std::string_literals;

// The three bytes that lossy repair puts in place of each bad sequence, used to build expected
// names and error texts.
const std::string fffd = "\xEF\xBF\xBD";

// Gives an empty string if getcwd fails. LongPath checks for that before using it as the base for
// relative inputs.
std::string cwd() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? buf : "";
}

TEST(LongPath, Cases) {
    // Fixes HOME so that "~" cases expand to a known folder.
    ScopedEnv home("HOME", "/home/dit");
    const std::string here = cwd();
    ASSERT_FALSE(here.empty());
    // Ten bytes with a NUL after "/a/", built with an explicit length because a C string would
    // stop at the NUL.
    const std::string nul("/a/\0b/../c", 10);
    // The expected values show that relative inputs are anchored at the working folder, "." and
    // ".." and repeated or trailing slashes are collapsed, and ".." never climbs above "/".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"~", "/home/dit"},
        {"~/", "/home/dit"},
        {"~/cards/../A001/./x", "/home/dit/A001/x"},
        {"~/../../../..", "/"},
        {"~dit/x", here + "/~dit/x"},  // only "~" and "~/" expand
        {"a/~", here + "/a/~"},
        {"/", "/"},
        {"/..", "/"},
        {"/../../etc", "/etc"},
        {"/media/./SSD1/../SSD2/A001/", "/media/SSD2/A001"},
        {"//media///SSD1//", "/media/SSD1"},
        {"/a/.../b", "/a/.../b"},  // "..." is a name
        {".", here},
        {"rel/./x/..", here + "/rel"},
        // Kept whole: ".." must not drop the NUL and leave a valid path.
        {nul, nul},
        {std::string("rel\0/..", 7), std::string("rel\0/..", 7)},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(long_path(text), expected) << text;
    // The kept NUL reaches the system call, which rejects it. The message shows the NUL escaped as
    // \x00, so it stays printable.
    EXPECT_EQ(list_dir(long_path(nul)).error(), "cannot read folder /a/\\x00b/../c: Invalid argument");

    // A trailing slash on HOME does not double the separator, and a relative HOME is itself
    // resolved against the working folder.
    ScopedEnv trailing("HOME", "/home/dit/");
    EXPECT_EQ(long_path("~/x"), "/home/dit/x");
    ScopedEnv relative("HOME", "rel-home");
    EXPECT_EQ(long_path("~/x"), here + "/rel-home/x");
}

TEST(JoinRel, Cases) {
    // rel is always taken as relative: leading and repeated slashes are dropped so the result
    // stays under base, and an empty rel or a bare "/" gives base itself.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"/media/SSD1/A001", "", "/media/SSD1/A001"},
        {"/media/SSD1/A001", "CLIP.MXF", "/media/SSD1/A001/CLIP.MXF"},
        {"/media/SSD1/A001", "DCIM/100/C001.MP4", "/media/SSD1/A001/DCIM/100/C001.MP4"},
        {"/", "etc", "/etc"},
        {"/media/SSD1/", "A001", "/media/SSD1/A001"},
        // A leading '/' never escapes the base.
        {"/media/SSD1/A001", "/etc/passwd", "/media/SSD1/A001/etc/passwd"},
        {"/media/SSD1/A001", "//etc", "/media/SSD1/A001/etc"},
        {"/media/SSD1/A001", "/", "/media/SSD1/A001"},
    };
    for (const auto& [base, rel, expected] : cases) EXPECT_EQ(join_rel(base, rel), expected) << base << " + " << rel;
}

TEST(Utf8, LossyReplacesEachMaximalBadSequence) {
    // A sequence cut short gives one replacement for all its bytes, e.g. E2 82 then 'x' gives one
    // replacement then 'x'. Bytes that cannot continue any valid start, such as an overlong lead,
    // a surrogate or a value past the maximum, give one replacement each, e.g. E0 80 80 gives
    // three.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"/media/Día 1/日本/🎬", "/media/Día 1/日本/🎬"},
        {"a\xff" "b", "a" + fffd + "b"},
        {"a\xC3", "a" + fffd},                            // cut short at the end
        {"\xE2\x82" "x", fffd + "x"},                      // cut short: one replacement
        {"\xF0\x9F\x98" "x", fffd + "x"},
        {"\xC0\xAF", fffd + fffd},                         // overlong '/'
        {"\xE0\x80\x80", fffd + fffd + fffd},              // overlong
        {"\xED\xA0\x80", fffd + fffd + fffd},              // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\x80\xBF", fffd + fffd},                         // lone continuation bytes
        {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
    };
    // lossy_utf8 and display_path must agree on every input. valid_utf8 holds exactly when repair
    // changes nothing, and repaired text is always valid.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(lossy_utf8(in), out) << in;
        EXPECT_EQ(display_path(in), out) << in;
        EXPECT_EQ(valid_utf8(in), in == out) << in;
        EXPECT_TRUE(valid_utf8(out));
    }
    // An embedded NUL counts as valid UTF-8.
    EXPECT_TRUE(valid_utf8(std::string("a\0b", 3)));
}

TEST(FileInfo, KindsSizesAndTimes) {
    TempDir tmp;
    test::write_file(tmp / "clip.mxf", std::string(12345, 'x'));
    // Seconds and nanoseconds are set separately; the check below shows the nanosecond part
    // survives.
    set_mtime(tmp / "clip.mxf", 1741352709, 123456789);
    ASSERT_EQ(::mkdir((tmp / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink((tmp / "folder").c_str(), (tmp / "link").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (tmp / "dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);

    auto f = file_info(tmp / "clip.mxf");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind, FileKind::file);
    EXPECT_EQ(f->size, 12345u);
    EXPECT_EQ(f->mtime, 1741352709);
    EXPECT_EQ(f->mtime_nanos, 123456789u);  // nanoseconds kept

    EXPECT_EQ(file_info(tmp / "folder")->kind, FileKind::folder);
    // file_info does not follow links, so a link is reported as a link whether or not its target
    // exists.
    EXPECT_EQ(file_info(tmp / "link")->kind, FileKind::link);  // not followed
    EXPECT_EQ(file_info(tmp / "dangling")->kind, FileKind::link);
    // FIFOs, character devices and sockets all fall into other.
    EXPECT_EQ(file_info(tmp / "fifo")->kind, FileKind::other);
    EXPECT_EQ(file_info("/dev/null")->kind, FileKind::other);

    // Binds a Unix socket to put a socket entry on disk. The path must fit in sun_path, which the
    // size check guards before the copy.
    const std::string sock = tmp / "sock";
    int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(sock.size(), sizeof addr.sun_path);
    sock.copy(addr.sun_path, sock.size());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(file_info(sock)->kind, FileKind::other);
    ::close(s);

    // A missing entry, a path through a regular file and a path with an embedded NUL all give no
    // result.
    EXPECT_FALSE(file_info(tmp / "missing"));
    EXPECT_FALSE(file_info(tmp / "clip.mxf/below"));
    EXPECT_FALSE(file_info(tmp.path() + std::string("/clip.mxf\0x", 11)));
}

TEST(FileInfo, TimesBefore1970AreZero) {
    TempDir tmp;
    test::write_file(tmp / "old", "x");
    // One day before 1970.
    set_mtime(tmp / "old", -86400, 500);
    struct stat st {};
    ASSERT_EQ(::lstat((tmp / "old").c_str(), &st), 0);
    // Confirms the negative time really landed, so the zeros below come from file_info and not
    // from the file system.
    ASSERT_EQ(st.st_mtim.tv_sec, -86400);  // the file system holds it
    auto f = file_info(tmp / "old");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->mtime, 0);
    EXPECT_EQ(f->mtime_nanos, 0u);
}

TEST(SetMtime, SetsBothTimesAndNeverFollowsOrFails) {
    TempDir tmp;
    test::write_file(tmp / "target", "x");
    set_mtime(tmp / "target", 1000, 1);
    ASSERT_EQ(::symlink((tmp / "target").c_str(), (tmp / "link").c_str()), 0);
    // This changes only the link's own time; the target keeps 1000, so set_mtime does not follow
    // links.
    set_mtime(tmp / "link", 2000, 2);

    struct stat st {};
    ASSERT_EQ(::stat((tmp / "target").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1);
    // The access time is set to the same value as the modification time.
    EXPECT_EQ(st.st_atim.tv_sec, 1000);
    ASSERT_EQ(::lstat((tmp / "link").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);

    ASSERT_EQ(::mkdir((tmp / "folder").c_str(), 0755), 0);
    set_mtime(tmp / "folder", 3000, 0);
    EXPECT_EQ(file_info(tmp / "folder")->mtime, 3000);

    // A missing path returns normally. Nanoseconds of one second or more make the call do nothing,
    // so the target keeps 1000.
    set_mtime(tmp / "vanished", 1, 0);  // returns normally
    set_mtime(tmp / "target", 5000, 2'000'000'000);  // invalid nanoseconds: ignored
    EXPECT_EQ(file_info(tmp / "target")->mtime, 1000);
}

TEST(ListDir, ByteOrderOfNamesWithEveryKindOfEntry) {
    TempDir tmp;
    // The expected order is plain byte order: upper case, then '_', then lower case, then the
    // multi-byte name. Folders and links are listed like files.
    for (const char* name : {"b", "C", "a", "Ä", "a0", "_", "Z"}) test::write_file(tmp / name, "");
    ASSERT_EQ(::mkdir((tmp / "B").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("nowhere", (tmp / "c").c_str()), 0);
    const auto r = list_dir(tmp.path());
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(*r, (std::vector<std::string>{"B", "C", "Z", "_", "a", "a0", "b", "c", "Ä"}));

    TempDir empty;
    EXPECT_EQ(list_dir(empty.path()).value(), std::vector<std::string>{});
}

TEST(ListDir, NamesThatAreNotUtf8ComeBackLossy) {
    TempDir tmp;
    // A name with a byte that is not valid UTF-8 is listed in repaired form and still sorts after
    // A1.MXF.
    test::write_file(tmp / "A\xff.MXF", "");
    test::write_file(tmp / "A1.MXF", "");
    EXPECT_EQ(list_dir(tmp.path()).value(), (std::vector<std::string>{"A1.MXF", "A" + fffd + ".MXF"}));
}

TEST(ListDir, Errors) {
    TempDir tmp;
    test::write_file(tmp / "file", "x");
    // The message gives the path in display form (repaired, with a NUL escaped) followed by the
    // system's reason.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tmp / "missing", "cannot read folder " + (tmp / "missing") + ": No such file or directory"},
        {tmp / "file", "cannot read folder " + (tmp / "file") + ": Not a directory"},
        {tmp / "miss\xff", "cannot read folder " + (tmp / "miss") + fffd + ": No such file or directory"},
        {std::string("/tmp\0/etc", 9), "cannot read folder /tmp\\x00/etc: Invalid argument"s},
    };
    for (const auto& [dir, error] : cases) {
        const auto r = list_dir(dir);
        ASSERT_FALSE(r.has_value()) << dir;
        EXPECT_EQ(r.error(), error);
    }
}

TEST(MakeDirAll, MakesEveryMissingLevel) {
    TempDir tmp;
    // The trailing slash is accepted. A second call on an existing tree and a call on "/" both
    // succeed.
    const std::string deep = tmp / "media/SSD1/Project/A001/";
    ASSERT_TRUE(make_dir_all(deep).has_value());
    EXPECT_TRUE(folder_exists(tmp / "media/SSD1/Project/A001"));
    EXPECT_TRUE(make_dir_all(deep).has_value());  // already there
    EXPECT_TRUE(make_dir_all("/").has_value());
}

TEST(MakeDirAll, SeveralThreadsMakingTheSameFoldersAllSucceed) {
    TempDir tmp;
    std::vector<std::future<bool>> results;
    // Eight threads race to make the same chain, which splits into two leaves at the end. Every
    // call must succeed even when another thread made a level first.
    for (int t = 0; t < 8; ++t) {
        results.push_back(std::async(std::launch::async, [&tmp, t] {
            return make_dir_all(tmp / ("a/b/c/d/e/f/" + std::to_string(t % 2))).has_value();
        }));
    }
    for (auto& r : results) EXPECT_TRUE(r.get());
    EXPECT_TRUE(folder_exists(tmp / "a/b/c/d/e/f/0"));
    EXPECT_TRUE(folder_exists(tmp / "a/b/c/d/e/f/1"));
}

TEST(MakeDirAll, Errors) {
    TempDir tmp;
    test::write_file(tmp / "file", "x");
    // A regular file anywhere in the chain gives Not a directory, reported against the full path
    // asked for. An empty path gives No such file or directory.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {tmp / "file", "cannot make folder " + (tmp / "file") + ": Not a directory"},
        {tmp / "file/sub/deeper", "cannot make folder " + (tmp / "file/sub/deeper") + ": Not a directory"},
        {"", "cannot make folder : No such file or directory"},
        {std::string("/tmp/x\0y", 8), "cannot make folder /tmp/x\\x00y: Invalid argument"s},
    };
    for (const auto& [path, error] : cases) {
        const auto r = make_dir_all(path);
        ASSERT_FALSE(r.has_value()) << path;
        EXPECT_EQ(r.error(), error);
    }
    EXPECT_FALSE(folder_exists(tmp / "x"));
}

TEST(MakeDirAll, ReadOnlyVolumeGivesTheSystemReason) {
    VQ_REQUIRE_MOUNTS();
    TempDir tmp;
    // A small tmpfs made read-only, so the error comes from the kernel and is passed through.
    auto vol = test::Mount::tmpfs(tmp / "ro", 1 << 20);
    vol.make_read_only();
    const auto r = make_dir_all(vol.dir() + "/A001/CLIPS");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "cannot make folder " + vol.dir() + "/A001/CLIPS: Read-only file system");
}

TEST(FolderExists, OnlyForFolders) {
    TempDir tmp;
    test::write_file(tmp / "file", "x");
    ASSERT_EQ(::symlink(tmp.path().c_str(), (tmp / "link").c_str()), 0);
    EXPECT_TRUE(folder_exists(tmp.path()));
    // folder_exists follows a link to a folder, unlike file_info.
    EXPECT_TRUE(folder_exists(tmp / "link"));
    EXPECT_FALSE(folder_exists(tmp / "file"));
    EXPECT_FALSE(folder_exists(tmp / "missing"));
    EXPECT_FALSE(folder_exists(tmp.path() + std::string("\0", 1)));
}

TEST(ReadWholeFile, ReadsRegularFilesWhole) {
    TempDir tmp;
    // 300000 random bytes then a NUL and a tail, so a read that stopped at a NUL or at a buffer
    // boundary would not match.
    const std::string bytes = test::random_bytes(300'000, 3) + std::string("\0tail", 5);
    test::write_file(tmp / "f", bytes);
    EXPECT_EQ(read_whole_file(tmp / "f").value(), bytes);
    test::write_file(tmp / "empty", "");
    EXPECT_EQ(read_whole_file(tmp / "empty").value(), "");
}

TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithoutBlocking) {
    TempDir tmp;
    const std::string fifo = tmp / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // The read runs on another thread, so a read that blocks on the FIFO waiting for a writer
    // shows up as a timeout and does not hang the test.
    auto pending = std::async(std::launch::async, [fifo] { return read_whole_file(fifo); });
    if (pending.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Free the blocked reader so the test can end, then fail.
        int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (w >= 0) ::close(w);
        FAIL() << "read_whole_file blocked on a FIFO";
    }
    const auto r = pending.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "not a regular file");

    EXPECT_EQ(read_whole_file(tmp.path()).error(), "not a regular file");
    // /dev/zero never ends if read; it is refused by its kind before any read.
    EXPECT_EQ(read_whole_file("/dev/zero").error(), "not a regular file");
    // Failures other than the kind check give the bare system reason, with no path.
    EXPECT_EQ(read_whole_file(tmp / "missing").error(), "No such file or directory");
    EXPECT_EQ(read_whole_file(tmp.path() + std::string("/\0", 2)).error(), "Invalid argument");
}

TEST(WriteAll, WritesEveryByteToAPipe) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // One mebibyte, so write_all must keep writing past partial writes while the reader drains the
    // pipe.
    const std::string bytes = test::random_bytes(1 << 20, 9);  // far more than a pipe holds
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all(fds[1], bytes));
    ::close(fds[1]);
    reader.join();
    ::close(fds[0]);
    EXPECT_EQ(got, bytes);

    // errno is cleared first, so the check shows that write_all leaves the system's EBADF after a
    // bad descriptor.
    errno = 0;
    EXPECT_FALSE(write_all(-1, "x"));
    EXPECT_EQ(errno, EBADF);
}

// Below a drive's root nothing goes through a link or into another volume
// (a second view of the same drive included): a folder made, a file created
// or written atomically through one is refused, naming what is in the way,
// and nothing lands where it leads.
void expect_never_through_a_link_or_a_mount_point() {
    TempDir tmp;
    const std::string root = tmp / "drive";
    const std::string outside = tmp / "outside";
    ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0777), 0);
    // "link" leads out of the root and "up" leads to its parent; both must be refused even though
    // their targets exist.
    ASSERT_EQ(::symlink(outside.c_str(), (root + "/link").c_str()), 0);
    ASSERT_EQ(::symlink("..", (root + "/up").c_str()), 0);
    test::write_file(root + "/file", "x");
    // A separate tmpfs under the root, and a bind mount that shows the root's own "elsewhere"
    // folder at "bound": both count as another volume.
    auto other = test::Mount::tmpfs(root + "/mounted", 1 << 20);
    ASSERT_EQ(::mkdir((root + "/elsewhere").c_str(), 0777), 0);
    auto view = test::Mount::bind(root + "/elsewhere", root + "/bound");
    struct Case {
        const char* in_the_way;
        const char* reason;
        int err;
    };
    // Each entry in the way gets its own reason text and error code: ELOOP for links, EXDEV for
    // mount points, ENOTDIR for a file.
    const Case cases[] = {
        {"link", "a link, not a folder", ELOOP},
        {"up", "a link, not a folder", ELOOP},
        {"mounted", "another volume mounted there", EXDEV},
        {"bound", "another volume mounted there", EXDEV},
        {"file", "not a folder", ENOTDIR},
    };
    // An O_PATH descriptor for the root, which open_dir_below walks from.
    UniqueFd root_fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(root_fd);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in_the_way);
        const std::string way = root + "/" + c.in_the_way;
        auto made = make_dir_below(root, way + "/A/B");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), "cannot make folder " + way + "/A/B: " + way + " is " + c.reason);
        // Walking with and without making folders is refused the same way; only the verb in the
        // message changes.
        for (const bool make : {true, false}) {
            auto walked = open_dir_below(root_fd.get(), root, way + "/A/B", make);
            ASSERT_FALSE(walked);
            EXPECT_EQ(walked.error(), std::string(make ? "cannot make folder " : "cannot open folder ") + way +
                                          "/A/B: " + way + " is " + c.reason);
        }
        auto opened = open_below(root, way + "/new.bin", O_WRONLY | O_CREAT, 0666);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), c.err);
        EXPECT_FALSE(AtomicFile::create_below(root, way + "/report.txt"));
        // The last name itself is never followed either; a file there opens.
        auto last = open_below(root, way, O_RDONLY);
        // Opening the blocking name itself without O_DIRECTORY succeeds only for the regular file;
        // links and mount points give their code.
        EXPECT_EQ(last ? 0 : last.error(), c.err == ENOTDIR ? 0 : c.err);
        auto folder = open_below(root, way, O_RDONLY | O_DIRECTORY);
        EXPECT_EQ(folder ? 0 : folder.error(), c.err);
    }
    // None of the refused calls left anything where the links or mounts lead.
    EXPECT_TRUE(*list_dir(outside) == std::vector<std::string>{});
    EXPECT_TRUE(*list_dir(other.dir()) == std::vector<std::string>{});
    EXPECT_TRUE(*list_dir(root + "/elsewhere") == std::vector<std::string>{});
    // Inside the root, real folders are made and opened as ever; a walk
    // that makes nothing stops at the first missing one.
    EXPECT_EQ(open_dir_below(root_fd.get(), root, root + "/X/Y", false).error(),
              "cannot open folder " + root + "/X/Y: No such file or directory");
    EXPECT_FALSE(folder_exists(root + "/X"));
    EXPECT_TRUE(open_dir_below(root_fd.get(), root, root + "/X/Y", true));
    EXPECT_TRUE(open_dir_below(root_fd.get(), root, root + "/X/Y", false));
    // A target outside the root is refused: open_dir_below says another volume is in the way, and
    // open_below gives EXDEV.
    EXPECT_EQ(open_dir_below(root_fd.get(), root, tmp / "elsewhere", true).error(),
              "cannot make folder " + (tmp / "elsewhere") + ": another volume is mounted in the way");
    ASSERT_TRUE(make_dir_below(root, root + "/A/B/C"));
    EXPECT_TRUE(folder_exists(root + "/A/B/C"));
    EXPECT_TRUE(open_below(root, root + "/A/B", O_RDONLY | O_DIRECTORY));
    EXPECT_EQ(open_below(root, tmp / "elsewhere", O_RDONLY).error(), EXDEV);
}

TEST(Below, NeverThroughALinkOrAMountPoint) {
    VQ_REQUIRE_MOUNTS();
    expect_never_through_a_link_or_a_mount_point();
}

// The same where the kernel has no openat2, walking one name at a time.
TEST(Below, NeverThroughALinkOrAMountPointWithoutOpenat2) {
    VQ_REQUIRE_MOUNTS();
    // Only the rerun child goes on, so forbidding openat2 there cannot affect other tests; in this
    // test the parent returns here.
    if (!test::rerun_in_child({})) return;
    ASSERT_TRUE(test::forbid_openat2());
    expect_never_through_a_link_or_a_mount_point();
}

}  // namespace
}  // namespace vq
