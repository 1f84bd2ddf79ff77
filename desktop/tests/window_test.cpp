// The real window under Xvfb (tests/under_xvfb.sh): the program's window with
// its title and sizes, the embedded page painted, the bridge answering and
// delivering events (through the bridge test page of window_test_app), the
// close guard, the folder picker, the drag area, and start-up without a
// display. Screenshots are kept under the build folder's artefacts/.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "private_bus.h"
#include "testkit.h"
#include "version.h"

namespace vq {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using test::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// A program started in a process group of its own (WebKit's helper
// processes join it), killed with the whole group when the test lets go.
class Child {
public:
    Child(const std::vector<std::string>& argv, const Env& env, const std::string& dir)
        : out_(dir + "/stdout.txt"), err_(dir + "/stderr.txt") {
        test::write_file(out_, "");
        test::write_file(err_, "");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int out = open(out_.c_str(), O_WRONLY | O_APPEND);
            int err = open(err_.c_str(), O_WRONLY | O_APPEND);
            dup2(out, 1);
            dup2(err, 2);
            for (const auto& [name, value] : env) {
                if (value)
                    setenv(name.c_str(), value->c_str(), 1);
                else
                    unsetenv(name.c_str());
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        setpgid(pid_, pid_);
    }
    ~Child() {
        kill(-pid_, SIGKILL);
        if (!exited_) waitpid(pid_, nullptr, 0);
    }

    // The exit code once the program has ended within `limit`; -1 if it is
    // still running then, 128 + n when a signal ended it.
    int wait_exit(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > end) return -1;
            std::this_thread::sleep_for(20ms);
        }
    }
    bool running() {
        if (exited_) return false;
        int status = 0;
        exited_ = waitpid(pid_, &status, WNOHANG) == pid_;
        return !exited_;
    }

    std::string out() const { return test::read_file(out_); }
    std::string err() const { return test::read_file(err_); }

    // The values reported under `key` by the test page so far.
    std::vector<json> reports(const std::string& key) const {
        std::vector<json> found;
        std::istringstream lines(out());
        for (std::string line; std::getline(lines, line);) {
            if (!line.starts_with("REPORT ")) continue;
            json r = json::parse(line.substr(7), nullptr, false);
            if (r.is_object() && r.value("key", "") == key) found.push_back(r["value"]);
        }
        return found;
    }
    // Waits for the `n`th report under `key`.
    std::optional<json> report(const std::string& key, std::chrono::milliseconds limit = 30s,
                               std::size_t n = 1) const {
        auto end = std::chrono::steady_clock::now() + limit;
        do {
            auto found = reports(key);
            if (found.size() >= n) return found[n - 1];
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    std::string out_, err_;
};

std::string artefact(const std::string& name) {
    std::filesystem::create_directories(VQ_ARTEFACTS_DIR);
    return std::string(VQ_ARTEFACTS_DIR) + "/" + name;
}

std::string screenshot(const std::string& name) {
    std::string path = artefact(name);
    test::run_command({"import", "-window", "root", path});
    return path;
}

std::string pixel(const std::string& png, int x, int y) {
    auto r = test::run_command({"convert", png, "-format",
                                "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}]", "info:"});
    return r.out.substr(0, 6);
}

int colour_count(const std::string& png) {
    auto r = test::run_command({"convert", png, "-format", "%k", "info:"});
    return std::atoi(r.out.c_str());
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

Geometry geometry(const std::string& id) {
    Geometry g;
    std::istringstream lines(test::run_command({"xwininfo", "-id", id}).out);
    auto field = [](const std::string& line, const char* name, int& out) {
        auto at = line.find(name);
        if (at != std::string::npos) out = std::atoi(line.c_str() + at + std::strlen(name));
    };
    for (std::string line; std::getline(lines, line);) {
        field(line, "Absolute upper-left X:", g.x);
        field(line, "Absolute upper-left Y:", g.y);
        field(line, "Width:", g.width);
        field(line, "Height:", g.height);
        if (line.find("Map State: IsViewable") != std::string::npos) g.viewable = true;
    }
    return g;
}

// The id of the mapped top-level window with this title (GDK's hidden
// leader window carries the same title).
std::optional<std::string> find_window(const std::string& title, std::chrono::milliseconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    do {
        std::istringstream lines(test::run_command({"xwininfo", "-root", "-children"}).out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("\"" + title + "\"") == std::string::npos) continue;
            std::istringstream words(line);
            std::string id;
            words >> id;
            if (geometry(id).viewable) return id;
        }
        std::this_thread::sleep_for(100ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
}

// Waits until no mapped window has this title.
bool window_gone(const std::string& title, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (find_window(title, 0ms)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// A close request as a window manager sends it: WM_DELETE_WINDOW.
void request_close(const std::string& id) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = std::stoul(id, nullptr, 16);
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, e.xclient.window, False, NoEventMask, &e);
    XFlush(display);
    XCloseDisplay(display);
}

#define VQ_REQUIRE_X()                                                                   \
    do {                                                                                 \
        if (const char* why = std::getenv("VQ_XVFB_UNAVAILABLE")) GTEST_SKIP() << why;   \
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no DISPLAY: run under under_xvfb.sh"; \
    } while (0)

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"home", "logs", "bin", "run"}) std::filesystem::create_directories(dir / d);
        chmod((dir / "run").c_str(), 0700);
        // Nothing may open on a real desktop: xdg-open only notes what it was given.
        test::write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir / "opened.txt" + "'\n");
        chmod((dir / "bin/xdg-open").c_str(), 0755);
        test::write_file(dir / "ui_test.txt", "# no steps\n");
        // A session bus of the test's own, ended with it: left to itself the
        // program's toolkit would start one (and the accessibility bus) that
        // outlives the test.
        std::filesystem::create_directories(dir / "bus");
        const std::string bus_error = bus.start(dir / "bus");
        ASSERT_TRUE(bus_error.empty()) << bus_error;
        const char* path = std::getenv("PATH");
        env = {
            {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
            {"DBUS_SYSTEM_BUS_ADDRESS", bus.address()},
            {"HOME", dir / "home"},
            {"VEXA_QOR_LOGS", dir / "logs"},
            {"VEXA_QOR_UI_TEST", dir / "ui_test.txt"},
            {"PATH", dir / "bin" + ":" + (path ? path : "/usr/bin:/bin")},
            {"XDG_RUNTIME_DIR", dir / "run"},
            {"NO_AT_BRIDGE", "1"},
            // Tests only: as root in a container WebKit's bubblewrap sandbox
            // cannot make its namespaces, and Xvfb has no GPU for compositing.
            // The program itself never switches either off.
            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
            {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        };
    }

    std::unique_ptr<Child> start(const char* binary, const std::string& scenario = "") {
        Env e = env;
        if (!scenario.empty()) e["VQ_TEST_SCENARIO"] = scenario;
        return std::make_unique<Child>(std::vector<std::string>{binary}, e, dir.path());
    }

    std::string opened() const {
        return std::filesystem::exists(dir / "opened.txt") ? test::read_file(dir / "opened.txt") : "";
    }

    TempDir dir;
    test::BusDaemon bus;
    Env env;
};

TEST_F(WindowTest, WithoutADisplayStartUpFailsWith101) {
    env["DISPLAY"] = std::nullopt;
    env["WAYLAND_DISPLAY"] = std::nullopt;
    auto app = start(VQ_APP);
    EXPECT_EQ(app->wait_exit(60s), 101);
    EXPECT_EQ(app->err(), "Vexa Qor failed to start: cannot open a display\n");
}

TEST_F(WindowTest, TheProgramOpensItsWindowShowsThePageAndClosesWith0) {
    VQ_REQUIRE_X();
    // A project is set, so the page starts on its plain ground, not its project sheet.
    test::write_file(dir / "logs/app-settings.json", R"({"project": "WINDOW TEST"})");
    auto app = start(VQ_APP);
    auto id = find_window("Vexa Qor");
    ASSERT_TRUE(id) << app->err();
    Geometry g = geometry(*id);
    EXPECT_EQ(g.width, 1180);
    EXPECT_EQ(g.height, 780);
    auto hints = test::run_command({"xprop", "-id", *id, "WM_NORMAL_HINTS", "WM_CLASS", "_NET_WM_NAME"}).out;
    EXPECT_NE(hints.find("program specified minimum size: 900 by 600"), std::string::npos) << hints;
    EXPECT_EQ(hints.find("maximum size"), std::string::npos) << hints;
    EXPECT_NE(hints.find("WM_CLASS(STRING) = \"invalid.vexa.Qor\""), std::string::npos) << hints;
    EXPECT_NE(hints.find("_NET_WM_NAME(UTF8_STRING) = \"Vexa Qor\""), std::string::npos) << hints;

    // The embedded page paints on the window's own ground colour.
    std::string shot;
    for (int i = 0; i < 100; ++i) {
        shot = screenshot("window.png");
        if (colour_count(shot) > 8) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(colour_count(shot), 8) << "the page did not paint";
    // The cards column shows the page's ground at its lower left corner.
    EXPECT_EQ(pixel(shot, g.x + 5, g.y + g.height - 5), "141414");
    // Start-up opened nothing.
    EXPECT_EQ(opened(), "");

    request_close(*id);
    EXPECT_EQ(app->wait_exit(60s), 0) << app->err();
}

// The first start on a bare X server: no settings, no window manager, and
// no input at all, the pointer resting outside where the window opens. The
// page paints by itself, its project sheet over the dimmed page.
TEST_F(WindowTest, AtFirstStartThePagePaintsWithoutAnyInput) {
    VQ_REQUIRE_X();
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    auto pointer = [display] {
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(display, DefaultRootWindow(display), &root, &child, &x, &y, &wx, &wy, &mask);
        return std::pair{x, y};
    };
    // A warp, not a synthetic motion: the server takes it at once.
    XWarpPointer(display, None, DefaultRootWindow(display), 0, 0, 0, 0, 1590, 990);
    XSync(display, False);
    ASSERT_EQ(pointer(), (std::pair{1590, 990}));
    auto app = start(VQ_APP);
    auto id = find_window("Vexa Qor", 120s);
    ASSERT_TRUE(id) << app->err();
    Geometry g = geometry(*id);
    ASSERT_LT(g.x + g.width, 1590);

    // However slow the machine: the sheet shows, or the bound runs out.
    auto sheet_shown = [&](const std::string& png) {
        return colour_count(png) > 8 && pixel(png, g.x + 5, g.y + g.height - 5) == "080808";
    };
    std::string shot;
    const auto end = std::chrono::steady_clock::now() + 120s;
    do {
        shot = screenshot("first_start.png");
        if (sheet_shown(shot)) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < end);
    EXPECT_TRUE(sheet_shown(shot)) << "the page did not paint without input: " << shot;
    EXPECT_EQ(pointer(), (std::pair{1590, 990}));
    XCloseDisplay(display);
}

TEST_F(WindowTest, TheBridgeAnswersCommandsAndDeliversEvents) {
    VQ_REQUIRE_X();
    auto app = start(VQ_TEST_APP, "bridge");
    ASSERT_TRUE(app->report("done", 60s)) << app->out() << app->err();

    auto defaults = *app->report("defaults");
    ASSERT_TRUE(defaults["ok"].get<bool>()) << defaults;
    EXPECT_EQ(defaults["value"]["version"], VQ_VERSION);
    EXPECT_EQ(defaults["value"]["os"], "linux");
    EXPECT_EQ(*app->report("running"), (json{{"ok", true}, {"value", false}}));

    // Rejections are plain strings, never Error objects.
    struct Rejection {
        const char* key;
        const char* error;
    };
    for (auto [key, error] : {Rejection{"unknown", "unknown command \"no_such_command\""},
                              Rejection{"shell-reject", "no offloads on 1999-01-01"},
                              Rejection{"no-answer", "the command ended without an answer"}}) {
        auto r = *app->report(key);
        EXPECT_EQ(r, (json{{"ok", false}, {"type", "string"}, {"isError", false}, {"error", error}})) << key;
    }
    EXPECT_EQ(*app->report("late"), (json{{"ok", true}, {"value", "late"}}));
    // A command that is not a text is refused like any bad message, and the program goes on.
    const json refused = {{"ok", false}, {"error", "refused: not a message of the window's bridge"}};
    EXPECT_EQ(*app->report("bad-cmd"), json::array({refused, refused, refused, refused, refused, refused}));

    auto events = *app->report("events");
    EXPECT_EQ(events["count"], 300);
    EXPECT_EQ(events["second"], 300);
    EXPECT_EQ(events["inOrder"], true);
    EXPECT_EQ(events["sample"],
              (json{{"event", "t-ev"}, {"payload", {{"n", 7}, {"text", "é \"q\" </script>"}}}}));
    EXPECT_EQ(*app->report("after-unlisten"), (json{{"first", 300}, {"second", 305}}));

    // One site for the page, the policy and open_url.
    EXPECT_EQ(*app->report("site"), VQ_SITE);
    EXPECT_EQ(opened(), std::string(VQ_SITE) + "/tools/qor\n");

    auto scheme = *app->report("scheme");
    EXPECT_EQ(scheme["pageType"], "text/html");
    EXPECT_TRUE(scheme["pagePolicy"].is_string() &&
                std::string(scheme["pagePolicy"]).ends_with(std::string(" ") + VQ_SITE))
        << scheme;
    EXPECT_EQ(scheme["scriptType"], "text/javascript");
    EXPECT_EQ(scheme["scriptPolicy"], nullptr);
    EXPECT_EQ(scheme["otherStatus"], 200);
    EXPECT_EQ(scheme["otherIsPage"], true);

    auto policy = *app->report("policy");
    EXPECT_EQ(policy["inlineRan"], false);
    EXPECT_EQ(policy["inlineStyleWidth"], 123);
    std::vector<std::string> violations = policy["violations"];
    bool inline_blocked = false, other_host_blocked = false;
    for (const auto& v : violations) {
        inline_blocked |= v.starts_with("script-src") && v.ends_with("inline");
        other_host_blocked |= v.starts_with("connect-src") && v.find("example.org") != std::string::npos;
        EXPECT_EQ(v.find(VQ_SITE), std::string::npos) << "the site was blocked: " << v;
    }
    EXPECT_TRUE(inline_blocked) << policy;
    EXPECT_TRUE(other_host_blocked) << policy;

    EXPECT_EQ(*app->report("frozen"), (json{{"frozen", true}, {"stillInvoke", "function"}}));
    EXPECT_EQ(*app->report("audio"), "running");
    EXPECT_EQ(*app->report("popup"), true);
    // Navigation away from the app is refused: the page is still there.
    EXPECT_EQ(app->report("still-here", 60s), json("qor://app/index.html"));
    screenshot("bridge_page.png");
}

TEST_F(WindowTest, ACloseWhileBusyIsRefusedAndAsksEachTime) {
    VQ_REQUIRE_X();
    auto app = start(VQ_TEST_APP, "close");
    auto id = find_window("Vexa Qor");
    ASSERT_TRUE(id) << app->err();
    ASSERT_TRUE(app->report("ready")) << app->out() << app->err();

    request_close(*id);
    ASSERT_EQ(app->report("confirm-quit"), (json{{"n", 1}, {"payload", nullptr}})) << app->out();
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(geometry(*id).viewable);

    request_close(*id);
    ASSERT_EQ(app->report("confirm-quit", 30s, 2), (json{{"n", 2}, {"payload", nullptr}}));
    EXPECT_TRUE(app->running());
    // The page clears the flag after the second question; the job ending
    // does not close the window by itself.
    ASSERT_TRUE(app->report("busy-cleared"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(app->running());

    request_close(*id);
    EXPECT_EQ(app->wait_exit(60s), 0) << app->err();
    EXPECT_EQ(app->reports("confirm-quit").size(), 2u);
}

TEST_F(WindowTest, QuitEndsTheProgramWith0WhileBusy) {
    VQ_REQUIRE_X();
    auto app = start(VQ_TEST_APP, "quit");
    ASSERT_TRUE(app->report("ready")) << app->out() << app->err();
    EXPECT_EQ(app->wait_exit(60s), 0) << app->err();
}

// Keys go through XTEST to the focused window, as a person's would: each
// step is one xdotool command ("key ctrl+l"); `type` steps send their text whole.
void send_keys(const std::string& window, const std::vector<std::string>& steps) {
    test::run_command({"xdotool", "windowfocus", "--sync", window});
    for (const auto& step : steps) {
        std::vector<std::string> argv = {"xdotool"};
        if (step.starts_with("type ")) {
            argv.insert(argv.end(), {"type", "--delay", "20", step.substr(5)});
        } else {
            std::istringstream words(step);
            for (std::string w; words >> w;) argv.push_back(w);
        }
        test::run_command(argv);
    }
}

TEST_F(WindowTest, TheFolderPickerOpensOnTheHomeFolderAndGivesNullWhenCancelled) {
    VQ_REQUIRE_X();
    // A folder to list, so a highlighted row would show in what Select gives.
    std::filesystem::create_directories(dir / "home/cards/A001");
    auto app = start(VQ_TEST_APP, "picker");
    ASSERT_TRUE(app->report("ready")) << app->out() << app->err();

    // It opens on a real folder, so "Select" answers at once with that folder.
    auto chooser = find_window("Choose a folder", 60s);
    ASSERT_TRUE(chooser) << app->err();
    screenshot("folder_picker.png");
    send_keys(*chooser, {"key alt+s"});
    EXPECT_EQ(app->report("picked", 60s), (json{{"ok", true}, {"value", dir / "home"}})) << app->out();

    chooser = find_window("Choose a folder", 60s);
    ASSERT_TRUE(chooser) << app->err();
    send_keys(*chooser, {"key Escape"});
    EXPECT_EQ(app->report("picked-cancel", 60s), (json{{"ok", true}, {"value", nullptr}})) << app->out();

    // The page may ask again, with a title of its own; the picker's own buttons answer it.
    chooser = find_window("Choose a folder to seal", 60s);
    ASSERT_TRUE(chooser) << app->err();
    send_keys(*chooser, {"key alt+c"});
    EXPECT_EQ(app->report("picked-again", 60s), (json{{"ok", true}, {"value", nullptr}})) << app->out();
}

TEST_F(WindowTest, AFolderPathTypedIntoThePickerIsTakenOnEnterOnlyWhenItIsAFolder) {
    VQ_REQUIRE_X();
    // The roll holds a folder of its own: a typed roll must not turn into its first clip folder.
    const std::string roll = dir / "cards/A001 day 2";
    std::filesystem::create_directories(roll + "/CLIP");
    auto app = start(VQ_TEST_APP, "picker-typed");
    ASSERT_TRUE(app->report("ready")) << app->out() << app->err();

    struct Typed {
        const char* key;
        std::vector<std::string> steps;
        json value;
    };
    for (const auto& [key, steps, value] : {
             // The location entry opened with Ctrl+L.
             Typed{"typed", {"key ctrl+l", "type " + roll, "key Return"}, roll},
             // Typing "/" opens it too; a trailing '/' names the same folder.
             Typed{"typed-slash", {"type " + roll + "/", "key Return"}, roll},
         }) {
        auto chooser = find_window("Choose a folder", 60s);
        ASSERT_TRUE(chooser) << key << app->err();
        send_keys(*chooser, steps);
        EXPECT_EQ(app->report(key, 60s), (json{{"ok", true}, {"value", value}})) << key << app->out();
    }

    // A path that names no folder is refused with a message and never made;
    // the picker stays open, and cancelling it gives null.
    const std::string missing = dir / "cards/B002";
    auto chooser = find_window("Choose a folder", 60s);
    ASSERT_TRUE(chooser) << app->err();
    send_keys(*chooser, {"key ctrl+l", "type " + missing, "key Return"});
    auto problem = find_window("Not a folder", 60s);
    ASSERT_TRUE(problem) << app->err();
    screenshot("folder_picker_not_a_folder.png");
    send_keys(*problem, {"key Return"});
    ASSERT_TRUE(window_gone("Not a folder"));
    EXPECT_TRUE(app->reports("typed-missing").empty()) << app->out();
    // (Escape here would only close the location entry.)
    send_keys(*chooser, {"key alt+c"});
    EXPECT_EQ(app->report("typed-missing", 60s), (json{{"ok", true}, {"value", nullptr}})) << app->out();
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(WindowTest, PressingOnTheDragAreaAndDraggingMovesTheWindow) {
    VQ_REQUIRE_X();
    auto app = start(VQ_TEST_APP, "idle");
    auto id = find_window("Vexa Qor");
    ASSERT_TRUE(id) << app->err();
    ASSERT_TRUE(app->report("ready")) << app->out() << app->err();
    Geometry before = geometry(*id);
    auto drag = [&](int from_x, int from_y) {
        for (std::string step : {"mousemove " + std::to_string(from_x) + " " + std::to_string(from_y),
                                 std::string("mousedown 1"), std::string("sleep 0.3"),
                                 "mousemove " + std::to_string(from_x + 60) + " " + std::to_string(from_y + 40),
                                 "mousemove " + std::to_string(from_x + 150) + " " + std::to_string(from_y + 90),
                                 std::string("sleep 0.3"), std::string("mouseup 1"), std::string("sleep 0.3")}) {
            std::vector<std::string> argv = {"xdotool"};
            std::istringstream words(step);
            for (std::string w; words >> w;) argv.push_back(w);
            if (argv[1] == "sleep")
                std::this_thread::sleep_for(300ms);
            else
                test::run_command(argv);
        }
    };
    // The button inside the header carries no marker: the window stays.
    drag(before.x + 160, before.y + 30);
    EXPECT_EQ(geometry(*id).x, before.x);
    EXPECT_EQ(geometry(*id).y, before.y);
    // The header itself does.
    drag(before.x + 600, before.y + 30);
    Geometry after = geometry(*id);
    EXPECT_EQ(after.x - before.x, 150);
    EXPECT_EQ(after.y - before.y, 90);
}

}  // namespace
}  // namespace vq
