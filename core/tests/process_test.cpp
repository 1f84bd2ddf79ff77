/*
 * Tests run_program, which starts an argument vector directly, with no shell, gives it empty
 * standard input, keeps standard output up to a byte cap and returns the raw wait status. The
 * cases check that only descriptors 0 to 2 reach the child and that the child leads its own
 * process group. They also check that output past the cap is still read so the child never blocks,
 * and that a time limit or a stop flag kills and reaps the whole group. Start failures come back
 * as the system's errno text. run_sh wraps a script in /bin/sh -c, and process_dead polls /proc to
 * confirm that a recorded pid has ended.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "testkit.h"

namespace vq {
namespace {

using namespace std::chrono_literals;

// Defaults are a 10 s limit and a 1 MiB cap. On a start failure it records a test failure and
// returns a default ProgramRun, so the caller's checks fail instead of dereferencing an empty
// result.
ProgramRun run_sh(const std::string& script, std::chrono::milliseconds limit = 10s,
                  std::size_t cap = 1 << 20) {
    auto run = run_program({"/bin/sh", "-c", script}, limit, cap);
    EXPECT_TRUE(run.has_value()) << run.error();
    return run ? *run : ProgramRun{};
}

// A killed process is gone, or a zombie waiting for whichever parent it was
// handed to.
bool process_dead(pid_t pid) {
    // Polls up to 500 times at 10 ms, about five seconds, reading the pid, name and state fields
    // of /proc/<pid>/stat. A missing file means the pid no longer exists.
    for (int i = 0; i < 500; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        if (!stat) return true;
        std::string pid_field, comm, state;
        stat >> pid_field >> comm >> state;
        if (state == "Z" || state == "X") return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

TEST(RunProgram, CollectsOutputAndStatus) {
    // The NUL between a and b is why the expected string is built with an explicit length of 3.
    // The exit code 3 shows that the status is passed through unchanged.
    ProgramRun run = run_sh("printf 'a\\000b'; echo hidden >&2; exit 3");
    EXPECT_EQ(run.output, std::string("a\0b", 3));  // error output is discarded
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.truncated);
    ASSERT_TRUE(WIFEXITED(run.wait_status));
    EXPECT_EQ(WEXITSTATUS(run.wait_status), 3);
}

TEST(RunProgram, ArgumentsAreNeverShellText) {
    // Each element reaches echo as one word, so the command substitution, space, semicolon and
    // glob stay literal. echo joins them with single spaces.
    auto run = run_program({"/bin/echo", "$(id)", "a b;c", "*"}, 10s, 4096);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->output, "$(id) a b;c *\n");
}

TEST(RunProgram, StandardInputIsEmpty) {
    // cat would wait forever on an inherited terminal or pipe.
    auto run = run_program({"/bin/cat"}, 10s, 4096);
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->output, "");
    EXPECT_FALSE(run->timed_out);
}

TEST(RunProgram, NoOtherDescriptorIsInherited) {
    // Opened without close-on-exec, as other code in the process might.
    int leaked = ::open("/dev/null", O_RDONLY);
    // Descriptors 0 to 2 are taken, so a fresh open returns 3 or higher. The script then looks for
    // that same number inside the child.
    ASSERT_GE(leaked, 3);
    std::string fd = std::to_string(leaked);
    // In the child shell $$ is the child itself, so /proc/$$/fd lists what it received. readlink
    // shows that standard input and error both point at /dev/null.
    ProgramRun run = run_sh("for f in 0 1 2 " + fd + "; do if [ -e /proc/$$/fd/$f ]; then echo open $f; "
                            "else echo closed $f; fi; done; readlink /proc/$$/fd/0 /proc/$$/fd/2");
    ::close(leaked);
    EXPECT_EQ(run.output, "open 0\nopen 1\nopen 2\nclosed " + fd + "\n/dev/null\n/dev/null\n");
}

TEST(RunProgram, OwnProcessGroup) {
    // read splits /proc/$$/stat into pid, comm, state, ppid and pgid. A pgid equal to the pid
    // means the child leads a new group, and that group must differ from the test's own.
    ProgramRun run = run_sh("read -r pid comm state ppid pgid rest < /proc/$$/stat; echo $$ $pgid");
    std::istringstream in(run.output);
    pid_t pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
}

TEST(RunProgram, OutputIsCappedButDrained) {
    // 2 MiB through a 64 KiB pipe: the program must not block once the cap is hit.
    ProgramRun capped = run_sh("head -c 2097152 /dev/zero", 30s, 1000);
    // Only the first 1000 bytes are kept and truncated is set. The program still exits without
    // hitting the limit, which shows that the remaining bytes were read and dropped.
    EXPECT_EQ(capped.output, std::string(1000, '\0'));
    EXPECT_TRUE(capped.truncated);
    EXPECT_FALSE(capped.timed_out);
    EXPECT_TRUE(WIFEXITED(capped.wait_status));

    // With a cap equal to the output size, nothing is cut: reaching the cap without passing it
    // does not set truncated.
    ProgramRun whole = run_sh("head -c 2097152 /dev/zero", 30s, 2097152);
    EXPECT_EQ(whole.output.size(), 2097152u);
    EXPECT_FALSE(whole.truncated);
}

TEST(RunProgram, LimitKillsAndReapsTheWholeGroup) {
    struct Case {
        const char* what;
        const char* script;
    };
    // Each prints a process id that must die with the group.
    const std::vector<Case> cases = {
        {"hangs writing nothing", "echo $$; sleep 60"},
        {"closes its output, then hangs", "echo $$; exec >&-; sleep 60"},
        {"a child keeps the output open", "sleep 60 & echo $!; wait"},
        {"a detached child outlives its parent", "sleep 60 & echo $!; exit 0"},
    };
    // Each script gets a 1 s limit. The runner cannot wait for end of output or for the shell to
    // exit: in two cases a sleeping child still holds the pipe, and in another the output is
    // closed while the shell still lives. The 30 s bound catches a runner that waits anyway.
    for (const auto& c : cases) {
        auto started = std::chrono::steady_clock::now();
        ProgramRun run = run_sh(c.script, 1s);
        // The echo runs before the hang, so the output always starts with the pid. In the last two
        // cases it is the background sleep's pid, not the shell's.
        pid_t pid = std::atoi(run.output.c_str());
        ASSERT_GT(pid, 0) << c.what;
        EXPECT_TRUE(run.timed_out) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.what;
        EXPECT_TRUE(process_dead(pid)) << c.what;
    }
}

// A stop flag set while the program hangs (with its output open, or closed
// and a child left behind) kills and reaps the whole group at once, however
// long the limit.
TEST(RunProgram, StopFlagKillsTheWholeGroup) {
    // Arguments after the script become $0 and $1, so $1 is pid_file. Writing to a .tmp name and
    // then renaming makes the pid appear whole to the polling loop.
    for (std::string body : {"echo $$ > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; sleep 600",
                             "sleep 600 & echo $! > \"$1.tmp\"; mv \"$1.tmp\" \"$1\"; exec >&-; wait"}) {
        test::TempDir dir;
        const std::string pid_file = dir / "pid";
        std::atomic<bool> stop{false};
        // run_program runs on its own thread with an hour's limit, so within the test's wait only
        // the stop flag can end it.
        auto running = std::async(std::launch::async, [&] {
            return run_program({"/bin/sh", "-c", body, "sh", pid_file}, std::chrono::hours(1), 4096, &stop);
        });
        pid_t pid = 0;
        // Waits up to 6000 × 10 ms, about a minute, for the pid file to hold a number.
        for (int i = 0; i < 6000 && pid == 0; ++i) {
            std::ifstream in(pid_file);
            if (!(in >> pid)) std::this_thread::sleep_for(10ms);
        }
        ASSERT_GT(pid, 0) << body;
        // The flag is set only after the pid is known, so the program is surely running and
        // hanging when it is stopped.
        stop = true;
        // Generous: the limit itself is an hour.
        ASSERT_EQ(running.wait_for(120s), std::future_status::ready) << body;
        auto run = running.get();
        ASSERT_TRUE(run.has_value()) << run.error();
        // A stop is reported through stopped, never as timed_out.
        EXPECT_TRUE(run->stopped) << body;
        EXPECT_FALSE(run->timed_out) << body;
        EXPECT_TRUE(process_dead(pid)) << body;
    }
}

TEST(RunProgram, StartFailuresAreSentences) {
    test::TempDir dir;
    test::write_file(dir / "script", "#!/bin/sh\necho hi\n");  // not executable
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    };
    // Each case expects the errno message of the failed start: a missing path, a file without
    // execute permission, an argument containing a NUL byte (which cannot travel as a C string),
    // and an empty argument vector.
    const std::vector<Case> cases = {
        {{dir / "missing"}, "No such file or directory"},
        {{dir / "script"}, "Permission denied"},
        {{"/bin/echo", std::string("a\0b", 3)}, "Invalid argument"},
        {{}, "Invalid argument"},
    };
    for (const auto& c : cases) {
        auto run = run_program(c.argv, 10s, 4096);
        ASSERT_FALSE(run.has_value());
        EXPECT_EQ(run.error(), c.error);
    }
}

}  // namespace
}  // namespace vq
