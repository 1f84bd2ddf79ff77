/*
 * Runs a private dbus-daemon and python3-dbusmock services for one test, talking to them with
 * `gdbus call`. `start` must come first, since `start_mock` builds its log path from `folder_` and
 * its bus address from `address_`, both of which `start` sets. Every pid that either method starts
 * goes into `pids_`, and the destructor sends each a SIGTERM without waiting. `PrivateBus::SetUp`
 * starts the bus in the fixture's temporary folder, so each test gets its own socket.
 */
#include "private_bus.h"

#include <signal.h>

#include <filesystem>

#include "offload_fixtures.h"

namespace fs = std::filesystem;

namespace vq::test {

namespace {

// Strips only trailing newlines and spaces, so "4711\n" from `--print-pid` or `echo $!` becomes
// "4711" for `std::stoi`.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

BusDaemon::~BusDaemon() {
    // Reverse order: the mocks, pushed after the daemon, get their signal before the bus they are
    // connected to.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) ::kill(*it, SIGTERM);
}

std::string BusDaemon::start(const std::string& folder) {
    // An error text rather than a test failure; `PrivateBus::SetUp` has already skipped in this
    // case.
    if (!fs::exists("/usr/bin/dbus-daemon")) return "no dbus-daemon";
    folder_ = folder;
    address_ = "unix:path=" + folder + "/bus";
    // Nothing is started on demand on this bus: see the file's own words.
    const std::string config = std::string(VQ_TEST_DATA) + "/private-bus.conf";
    // `--fork` makes the command return once the daemon runs, and `--print-pid=1` writes its pid
    // to descriptor 1, which `run_command` captures.
    auto r = run_command({"dbus-daemon", "--config-file=" + config, "--address=" + address_, "--fork", "--print-pid=1"});
    if (r.exit_code != 0) return "dbus-daemon: " + r.err;
    // `std::stoi` throws if the output holds no number.
    pids_.push_back(std::stoi(trimmed(r.out)));
    return "";
}

std::string BusDaemon::start_mock(const std::vector<std::string>& args, const std::string& name) {
    std::string line = "exec /usr/bin/python3 -m dbusmock";
    // Each argument is wrapped in single quotes so the shell passes it as one word.
    for (const auto& a : args) line += " '" + a + "'";
    // `pids_` already holds the daemon, so the first mock logs to mock-1.log, the next to
    // mock-2.log.
    const std::string log = folder_ + "/mock-" + std::to_string(pids_.size()) + ".log";
    // `$!` names this test's own mock; a search by name could find the
    // mock of a test running beside it and stop that one at tear-down.
    auto r = run_shell("DBUS_SYSTEM_BUS_ADDRESS='" + address_ + "' DBUS_SESSION_BUS_ADDRESS='" + address_ + "' " +
                       line + " >'" + log + "' 2>&1 </dev/null & echo $!");
    if (r.exit_code != 0) return "dbusmock: " + r.err;
    pids_.push_back(std::stoi(trimmed(r.out)));
    // Success means the bus reports an owner for `name`, in gdbus's printed form "(true,)". If the
    // limit passes first, the error carries the mock's own log.
    const bool owned = wait_until([&] {
        return gdbus("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                     {name}) == "(true,)";
    });
    return owned ? "" : name + " never appeared on the bus: " + read_file(log);
}

std::string BusDaemon::gdbus(const std::string& dest, const std::string& path, const std::string& method,
                             const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"gdbus", "call", "--address", address_, "--dest", dest,
                                     "--object-path", path, "--method", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return trimmed(run_command(argv).out);
}

void BusDaemon::use_as_system_and_session_bus() const {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
}

// Tests that use this fixture are skipped, not failed, on machines without dbus-daemon.
void PrivateBus::SetUp() {
    if (!fs::exists("/usr/bin/dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    const std::string error = bus_.start(tmp_.path());
    ASSERT_TRUE(error.empty()) << error;
}

}  // namespace vq::test
