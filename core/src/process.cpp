/*
 * Starts an outside program with posix_spawn, reads its standard output through a pipe, and waits
 * for it under a deadline and an optional stop flag. run_program builds a null-terminated argument
 * array, a close-on-exec pipe and the spawn actions and attributes. It then loops on poll and read
 * until end of output, the deadline or the stop flag, and after end of output polls waitpid with
 * growing pauses. Any path that leaves the child unreaped ends in kill_and_reap.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "unique_fd.h"
#include "util.h"

extern char** environ;

namespace vq {

namespace {

using Clock = std::chrono::steady_clock;

// Ties init and destroy of the spawn structure to one scope; copying is deleted so each init meets
// exactly one destroy.
struct SpawnActions {
    posix_spawn_file_actions_t value;
    SpawnActions() { posix_spawn_file_actions_init(&value); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&value); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
};

struct SpawnAttr {
    posix_spawnattr_t value;
    SpawnAttr() { posix_spawnattr_init(&value); }
    ~SpawnAttr() { posix_spawnattr_destroy(&value); }
    SpawnAttr(const SpawnAttr&) = delete;
    SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// How often a stop flag is looked at while the program runs.
constexpr int kStopPollMs = 100;

// Clamps the time left to 0..60000 ms so it fits poll's int timeout: 90 s left gives 60000, and
// the loop asks again on its next pass; a passed deadline gives 0.
int millis_left(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 60000 ? 60000 : static_cast<int>(left);
}

// Reaps the child without blocking; true once it has been reaped.
bool try_reap(pid_t pid, int& status) {
    for (;;) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return true;
        if (r == 0) return false;
        if (errno == EINTR) continue;
        return true;  // ECHILD: nothing left to wait for
    }
}

// Blocks until the child is reaped, retrying only on EINTR, so no zombie is left behind on any
// return path.
void kill_and_reap(pid_t pid, int& status) {
    // The child is not yet reaped, so its pid (and group id) can't have been
    // reused: the kill reaches only its own group.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t output_cap,
                                                   const std::atomic<bool>* stop) {
    // An argument with an embedded NUL would be cut short by c_str, so it is refused with EINVAL,
    // as is an empty argv.
    if (argv.empty()) return std::unexpected(io_error_text(EINVAL));
    for (const auto& arg : argv) {
        if (arg.find('\0') != std::string::npos) return std::unexpected(io_error_text(EINVAL));
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    int fds[2];
    // Both ends are close-on-exec; the write end reaches the child only through the dup2 to
    // descriptor 1, which clears that flag on the copy.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(io_error_text(errno));
    UniqueFd read_end(fds[0]);
    UniqueFd write_end(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions.value, write_end.get(), 1);
    posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    // Descriptors opened elsewhere in the process without close-on-exec
    // must not leak into the program either.
    posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);

    SpawnAttr attr;
    // The child gets an empty signal mask and default handling for these four signals, whatever
    // the parent blocks or ignores. The new group id equals the child's pid, which the group kill
    // relies on.
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr.value, &empty);
    posix_spawnattr_setsigdefault(&attr.value, &defaults);
    posix_spawnattr_setpgroup(&attr.value, 0);
    posix_spawnattr_setflags(&attr.value,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Taken before the spawn, so the time spent starting counts against the limit.
    auto deadline = Clock::now() + limit;
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, args[0], &actions.value, &attr.value, args.data(), environ);
    // The parent's copy of the write end must close, or read never sees end of file.
    write_end.reset();
    if (rc != 0) return std::unexpected(io_error_text(rc));

    ProgramRun run;
    auto stop_asked = [&] { return stop != nullptr && stop->load(); };
    char buf[65536];
    bool open = true;
    while (open) {
        if (stop_asked()) {
            run.stopped = true;
            break;
        }
        int wait_ms = millis_left(deadline);
        if (wait_ms == 0) {
            run.timed_out = true;
            break;
        }
        if (stop != nullptr && wait_ms > kStopPollMs) wait_ms = kStopPollMs;
        pollfd pfd{read_end.get(), POLLIN, 0};
        int ready = ::poll(&pfd, 1, wait_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) continue;
        ssize_t n = ::read(read_end.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (n == 0) {
            open = false;
            break;
        }
        // take never exceeds room, so output stays within the cap: cap 100 with 90 held and 30
        // read keeps 10 and marks truncated.
        std::size_t room = output_cap - run.output.size();
        std::size_t take = static_cast<std::size_t>(n) < room ? static_cast<std::size_t>(n) : room;
        run.output.append(buf, take);
        // Keep draining past the cap so the program is never blocked on a full pipe.
        if (take < static_cast<std::size_t>(n)) run.truncated = true;
    }
    // Closed before waiting, so a late write by the program fails rather than blocking on a pipe
    // nobody reads.
    read_end.reset();

    // Output ended (or the limit passed): wait for the exit within what is left.
    int status = 0;
    if (!run.timed_out && !run.stopped) {
        // Pauses double 1, 2, 4 … 64 ms and stop there; each is cut to the time left plus 1 ms, so
        // the wait barely overshoots the deadline.
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (try_reap(pid, status)) {
                run.wait_status = status;
                return run;
            }
            if (stop_asked()) {
                run.stopped = true;
                break;
            }
            if (Clock::now() >= deadline) break;
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(
                pause, std::chrono::milliseconds(millis_left(deadline) + 1)));
            if (pause < std::chrono::milliseconds(50)) pause *= 2;
        }
        if (!run.stopped) run.timed_out = true;
    }
    kill_and_reap(pid, status);
    run.wait_status = status;
    return run;
}

}  // namespace vq
