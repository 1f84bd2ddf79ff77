// The desktop services against a real, private D-Bus: a dbus-daemon started
// here, with python3-dbusmock's logind and notification daemon (and a bare
// mock FileManager1) standing in for the desktop's services. The opener is a
// stand-in `xdg-open` first on PATH that records its arguments.
#include "desktop_services.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>

#include "flags.h"
#include "offload_fixtures.h"
#include "private_bus.h"
#include "recording_host.h"
#include "testkit.h"

using namespace vq;
using namespace vq::test;
namespace fs = std::filesystem;

namespace {

const std::string kNoInhibitor = "(@a(ssssuu) [],)";

// The private bus with the helpers these tests share.
class ServicesBus : public PrivateBus {
protected:
    std::string inhibitors() {
        return gdbus("org.freedesktop.login1", "/org/freedesktop/login1",
                     "org.freedesktop.login1.Manager.ListInhibitors");
    }
    std::string calls(const std::string& dest, const std::string& path) {
        return gdbus(dest, path, "org.freedesktop.DBus.Mock.GetCalls");
    }

    // A stand-in xdg-open that appends its arguments to a file.
    std::string opener() {
        fs::create_directories(tmp_ / "bin");
        write_file(tmp_ / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (tmp_ / "opened") + "'\n");
        ::chmod((tmp_ / "bin/xdg-open").c_str(), 0755);
        return tmp_ / "opened";
    }
};

class DesktopServices : public ServicesBus {
protected:
    void SetUp() override {
        PrivateBus::SetUp();
        if (IsSkipped()) return;
        use_as_system_and_session_bus();
        start_mock({"--template", "logind"}, "org.freedesktop.login1");
        start_mock({"--template", "notification_daemon"}, "org.freedesktop.Notifications");
    }
};

TEST_F(DesktopServices, SleepInhibitorHeldUntilTheGuardGoes) {
    ASSERT_EQ(inhibitors(), kNoInhibitor);
    {
        auto guard = inhibit_sleep(AwakeKind::offload, "Offloading a camera card");
        ASSERT_NE(guard, nullptr);
        EXPECT_EQ(inhibitors().rfind("([('sleep:idle', 'Vexa Qor', 'Offloading a camera card', 'block',", 0), 0u)
            << inhibitors();
        auto check = inhibit_sleep(AwakeKind::check, "Checking copies");
        ASSERT_NE(check, nullptr);
        EXPECT_NE(inhibitors().find("('idle', 'Vexa Qor', 'Checking copies', 'block',"), std::string::npos);
    }
    // Both descriptors closed: logind drops both locks.
    EXPECT_TRUE(wait_until([&] { return inhibitors() == kNoInhibitor; })) << inhibitors();
}

TEST_F(DesktopServices, NotificationTitleAndBody) {
    send_notification("A001: safe to format", "PASS: 2 of 2 copies verified");
    send_notification("bad \xff title", "body");
    const std::string log = calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    EXPECT_NE(log.find("'Notify', [<'Vexa Qor'>, <uint32 0>, <''>, <'A001: safe to format'>, "
                       "<'PASS: 2 of 2 copies verified'>"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("<'bad \xEF\xBF\xBD title'>"), std::string::npos) << log;
}

// Servers that announce body markup would read names as markup.
TEST(NotificationBody, MarkupCharactersBecomeEntities) {
    const struct {
        std::string body, want;
    } cases[] = {
        {"plain text", "plain text"},
        {"drive <b>SSD</b> & card", "drive &lt;b&gt;SSD&lt;/b&gt; &amp; card"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(notification_body_text(c.body), c.want) << c.body;
}

// The window's host, minus the window: emit and exit recorded.
class BareDesktopHost : public DesktopHost {
public:
    void emit(std::string_view name, std::string payload_json) override {
        std::lock_guard lock(mu_);
        events_.push_back(std::string(name) + " " + payload_json);
    }
    void exit(int) override {}
    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

private:
    mutable std::mutex mu_;
    std::vector<std::string> events_;
};

TEST_F(DesktopServices, CheckJobThroughTheDesktopHost) {
    fs::create_directories(tmp_ / "roll");
    write_file(tmp_ / "roll/a.wav", random_bytes(2000, 4));
    auto host = std::make_shared<BareDesktopHost>();
    ASSERT_TRUE(call(host, "seal", {{"job", "seal-1"}, {"path", tmp_ / "roll"}}).ok);
    ASSERT_TRUE(wait_idle());
    ASSERT_EQ(call(host, "check", {{"job", "check-2"}, {"path", tmp_ / "roll"}}).text, "null");
    // The guard is held while the check runs, and released after it.
    ASSERT_TRUE(wait_idle());
    EXPECT_TRUE(wait_until([&] { return inhibitors() == kNoInhibitor; }));
    EXPECT_NE(host->events().back().find("\"message\":\"The copy checks out.\""), std::string::npos);
    const std::string log = calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
    EXPECT_NE(log.find("<'Check passed'>, <'The copy checks out.'>"), std::string::npos) << log;
}

TEST_F(ServicesBus, WithoutAnyBusJobsStillEndAndNothingIsAsked) {
    // No bus at all: the variables name sockets that do not exist.
    EXPECT_EQ(inhibit_sleep(AwakeKind::offload, "x"), nullptr);
    send_notification("t", "b");
    ScopedEnv no_session("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv no_runtime("XDG_RUNTIME_DIR", std::nullopt);
    ScopedEnv no_display("DISPLAY", std::nullopt);
    send_notification("t", "b");
    auto host = std::make_shared<BareDesktopHost>();
    ASSERT_EQ(call(host, "check", {{"job", "check-1"}, {"path", tmp_ / "nothing"}}).text, "null");
    ASSERT_TRUE(wait_idle());
    EXPECT_NE(host->events().back().find("No offloads in here"), std::string::npos);
}

TEST_F(ServicesBus, RevealAsksTheFileManagerElseOpensTheFolder) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    const std::string opened = opener();
    fs::create_directories(tmp_ / "A001");
    write_file(tmp_ / "A001/clip one.mov", "x");

    // No file manager on the bus: the parent folder opens.
    reveal_in_file_manager(tmp_ / "A001/clip one.mov");
    // The stand-in opener creates its file before it writes the line.
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened) && read_file(opened).ends_with("\n"); }));
    EXPECT_EQ(read_file(opened), (tmp_ / "A001") + "\n");

    start_mock({"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"},
               "org.freedesktop.FileManager1");
    gdbus("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.DBus.Mock.AddMethod",
          {"org.freedesktop.FileManager1", "ShowItems", "ass", "", ""});
    reveal_in_file_manager(tmp_ / "A001/clip one.mov");
    const std::string log = calls("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
    EXPECT_NE(log.find("'ShowItems', [<['file://" + tmp_.path() + "/A001/clip%20one.mov']>, <''>]"),
              std::string::npos)
        << log;
    EXPECT_EQ(read_file(opened), (tmp_ / "A001") + "\n");  // nothing more opened
}

TEST_F(ServicesBus, OpenerGetsAbsolutePathsAndAddressesAsTheyAre) {
    const std::string opened = opener();
    fs::create_directories(tmp_ / "work");
    const std::string cwd = fs::current_path();
    fs::current_path(tmp_ / "work");
    open_with_default("-n");  // a relative name that looks like an option
    fs::current_path(cwd);
    ASSERT_TRUE(wait_until([&] { return fs::exists(opened) && read_file(opened).size() > 0; }));
    open_with_default("https://qor.vexa.invalid/tools/qor");
    ASSERT_TRUE(wait_until([&] { return read_file(opened).find("https") != std::string::npos; }));
    EXPECT_EQ(read_file(opened), (tmp_ / "work/-n") + "\nhttps://qor.vexa.invalid/tools/qor\n");
}

TEST(BlockingPool, TasksRunSideBySide) {
    // Three tasks that each wait for all three: only a pool that runs them at once finishes.
    struct Meet {
        std::mutex mu;
        std::condition_variable cv;
        int arrived = 0;
        int done = 0;
    };
    auto meet = std::make_shared<Meet>();
    for (int i = 0; i < 3; ++i)
        run_on_blocking_pool([meet] {
            std::unique_lock lock(meet->mu);
            ++meet->arrived;
            meet->cv.notify_all();
            if (meet->cv.wait_for(lock, std::chrono::seconds(20), [&] { return meet->arrived == 3; })) ++meet->done;
        });
    run_on_blocking_pool([] { throw std::runtime_error("a task that throws takes nothing down"); });
    EXPECT_TRUE(wait_until([&] {
        std::lock_guard lock(meet->mu);
        return meet->done == 3;
    }, std::chrono::seconds(30)));
}

}  // namespace
