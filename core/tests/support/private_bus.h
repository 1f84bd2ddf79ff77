// A private D-Bus for tests: a dbus-daemon of the test's own, with
// python3-dbusmock services on it, all ended when it goes. The `PrivateBus`
// fixture holds one; until a test says otherwise the process's system and
// session bus addresses name sockets that do not exist, so nothing a test
// does reaches the machine's own buses.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "testkit.h"

namespace vq::test {

class BusDaemon {
public:
    BusDaemon() = default;
    ~BusDaemon();
    BusDaemon(const BusDaemon&) = delete;
    BusDaemon& operator=(const BusDaemon&) = delete;

    // Starts the daemon with its socket in `folder`; the error text, or empty.
    std::string start(const std::string& folder);
    // One dbusmock process; `args` after "-m dbusmock". Waits until it owns
    // `name`; the error text (with the mock's output), or empty.
    std::string start_mock(const std::vector<std::string>& args, const std::string& name);
    // `gdbus call` on this bus; its standard output, trimmed.
    std::string gdbus(const std::string& dest, const std::string& path, const std::string& method,
                      const std::vector<std::string>& args = {}) const;
    // Points both bus addresses of the process at this bus.
    void use_as_system_and_session_bus() const;
    const std::string& address() const { return address_; }

private:
    std::string folder_;
    std::string address_;
    std::vector<pid_t> pids_;
};

class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override;

    void start_mock(const std::vector<std::string>& args, const std::string& name) {
        const std::string error = bus_.start_mock(args, name);
        ASSERT_TRUE(error.empty()) << error;
    }
    std::string gdbus(const std::string& dest, const std::string& path, const std::string& method,
                      const std::vector<std::string>& args = {}) {
        return bus_.gdbus(dest, path, method, args);
    }
    void use_as_system_and_session_bus() { bus_.use_as_system_and_session_bus(); }

    TempDir tmp_;
    ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (tmp_ / "unset")};
    ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp_ / "unset")};
    ScopedEnv path_{"PATH", (tmp_ / "bin") + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    BusDaemon bus_;
    const std::string& address_ = bus_.address();
};

}  // namespace vq::test
