/*
 * Helpers for offload tests. RecordingUi stores every log line, progress update and event under
 * one mutex and counts each call, confirms included. make_dest builds destination state on a
 * volume. Other helpers poll a condition and use /proc to check open files and find FUSE daemons.
 * rerun_in_child reruns one test in a child process with extra environment, and Freeze stops a
 * process for the life of the object.
 */
#include "offload_fixtures.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "testkit.h"
#include "volume.h"

namespace vq::test {

void RecordingUi::log(LogStyle style, const std::string& text) {
    std::lock_guard lock(mu_);
    lines_.push_back({style, text});
    ++calls_;
}

void RecordingUi::progress(const ProgressUpdate& update) {
    std::lock_guard lock(mu_);
    updates_.push_back(update);
    ++calls_;
}

void RecordingUi::event(const OffloadEvent& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    ++calls_;
}

// Counts the call and always answers yes, so the code under test goes past every confirmation.
bool RecordingUi::confirm(const std::string&) {
    std::lock_guard lock(mu_);
    ++calls_;
    return true;
}

// Returns a copy taken under the lock, so a test can read while other threads keep recording.
std::vector<RecordingUi::Line> RecordingUi::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::vector<std::string> RecordingUi::texts() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(l.text);
    return out;
}

std::vector<OffloadEvent> RecordingUi::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

std::vector<ProgressUpdate> RecordingUi::updates() const {
    std::lock_guard lock(mu_);
    return updates_;
}

// Counts log, progress, event and confirm calls together.
std::size_t RecordingUi::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

// Throws when the folder has no volume info. A volume whose serial cannot be read gets
// unknown_serial, stored in both the volume info and the DestState. The destination path is
// volume_dir/roll, and root is volume_dir.
DestPtr make_dest(const std::string& volume_dir, std::uint64_t index, const std::string& roll) {
    auto volume = volume_info(volume_dir);
    if (!volume) throw std::runtime_error("no volume at " + volume_dir);
    auto serial = volume_serial(volume_dir);
    const std::uint64_t s = serial ? *serial : unknown_serial;
    volume->serial = s;
    auto dest = std::make_shared<DestState>(volume_dir + "/" + roll, std::move(*volume), index, s);
    dest->root = volume_dir;
    return dest;
}

// Checks done before the deadline test, so done runs at least once even with a zero limit; after
// that it polls every 10 ms.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Scans this process's descriptor links; returns false when /proc cannot be read. A file deleted
// while still open shows with a " (deleted)" suffix and still counts.
bool file_held_open(const std::string& path) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return false;
    bool held = false;
    while (auto* e = ::readdir(dir)) {
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
        if (n <= 0) continue;
        std::string target(buf, static_cast<std::size_t>(n));
        if (target == path || target == path + " (deleted)") held = true;
    }
    ::closedir(dir);
    return held;
}

// Returns true only in the child whose VQ_CHILD_TEST names this test, telling the caller to run
// the test body there. In the parent it sets that variable and the given ones and reruns this
// program filtered to the current test. It then returns false so the caller stops.
bool rerun_in_child(const std::vector<std::pair<std::string, std::string>>& env) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* marker = std::getenv("VQ_CHILD_TEST");
    if (marker && name == marker) return true;

    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back(std::make_unique<ScopedEnv>("VQ_CHILD_TEST", name));
    for (const auto& [k, v] : env) scoped.push_back(std::make_unique<ScopedEnv>(k, v));
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) throw std::runtime_error("cannot find this test program");
    auto run = run_command({std::string(self, static_cast<std::size_t>(n)), "--gtest_filter=" + name});
    if (run.out.find("[  SKIPPED ]") != std::string::npos && run.exit_code == 0) {
        // GTEST_SKIP returns from the function it is in, so it is wrapped in a lambda to let this
        // function reach its own return false.
        [&] { GTEST_SKIP() << run.out; }();
        return false;
    }
    // Otherwise the child must exit 0 and report exactly one passed test.
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out << run.err;
    return false;
}

bool in_child_process() { return std::getenv("VQ_CHILD_TEST") != nullptr; }

// Splits each /proc/PID/cmdline at NUL bytes and matches a process whose first argument contains
// exfat-fuse and whose last is dir. Non-numeric entries give pid 0 and are passed over. Returns 0
// when nothing matches, or the last match in /proc order.
pid_t fuse_daemon(const std::string& dir) {
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    pid_t found = 0;
    while (auto* e = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        std::vector<std::string> args;
        std::string arg;
        for (char c : ss.str()) {
            if (c == '\0') {
                args.push_back(arg);
                arg.clear();
            } else {
                arg += c;
            }
        }
        if (args.size() >= 2 && args[0].find("exfat-fuse") != std::string::npos && args.back() == dir) found = pid;
    }
    ::closedir(proc);
    return found;
}

// Stops the process only when pid is positive, so Freeze(0) from a failed fuse_daemon lookup does
// nothing.
Freeze::Freeze(pid_t pid) : pid_(pid) {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

Freeze::~Freeze() { thaw(); }

// Clears the pid after resuming, so the destructor's call after an explicit thaw sends nothing.
void Freeze::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
}

}  // namespace vq::test
