// Test support for the copy engine, the verify phase and the offload run: a
// sink that records every call from any thread, a fixture for tests on real
// mounted volumes, destinations on them as the preflight would build them, a
// way to rerun one test in a fresh process (for settings read once per
// process), and control of the exFAT volumes' FUSE daemon, to make a card or
// drive freeze or vanish for real.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "copy.h"
#include "testkit.h"
#include "ui.h"

namespace vq::test {

class RecordingUi : public Ui {
public:
    struct Line {
        LogStyle style;
        std::string text;
    };

    void log(LogStyle style, const std::string& text) override;
    void progress(const ProgressUpdate& update) override;
    void event(const OffloadEvent& event) override;
    bool confirm(const std::string& question) override;

    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;  // the log lines' texts
    std::vector<OffloadEvent> events() const;
    // The events of one kind, in the order they came.
    template <class T>
    std::vector<T> events_of() const {
        std::vector<T> out;
        for (const auto& e : events())
            if (auto* p = std::get_if<T>(&e)) out.push_back(*p);
        return out;
    }
    std::vector<ProgressUpdate> updates() const;
    std::size_t calls() const;  // every call of any kind so far

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
    std::vector<OffloadEvent> events_;
    std::vector<ProgressUpdate> updates_;
    std::size_t calls_ = 0;
};

// The destination with index `index` whose roll folder is {volume_dir}/{roll}
// (not made) below the root {volume_dir}, with the volume and serial read now,
// as the preflight does.
DestPtr make_dest(const std::string& volume_dir, std::uint64_t index,
                  const std::string& roll = "Project/2025-03-07/A001");

// Polls `done` every 10 ms until it holds or `limit` passes.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

// True when some descriptor of this process still refers to `path` (an
// abandoned thread still holding a file, deleted or not).
bool file_held_open(const std::string& path);

// In the parent: reruns the current test alone in a new process of this
// executable with `env` added, checks that it passed, and returns false. In
// that child: returns true, and the test body runs.
bool rerun_in_child(const std::vector<std::pair<std::string, std::string>>& env);
// True in a process started by `rerun_in_child`.
bool in_child_process();

// The exFAT daemon serving the mount at `dir`; 0 when there is none.
pid_t fuse_daemon(const std::string& dir);

// Stops a process for a scope (SIGSTOP) and lets it go on afterwards, as
// when a drive or reader stops answering and comes back.
class Freeze {
public:
    explicit Freeze(pid_t pid);
    ~Freeze();
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;
    void thaw();

private:
    pid_t pid_;
};

// Sets the cancel flag for a scope; clears it on the way out.
class ScopedCancel {
public:
    ScopedCancel() = default;
    ~ScopedCancel() { cancel_flag.store(false); }
    void set() { cancel_flag.store(true); }
};

// A test on real mounted volumes: skips unless root, runs in a private mount
// namespace, and has its own folder, logs and home, no stall limit or freeze
// hook from the environment, a cancel flag cleared on the way out, and a
// recording sink with a meter on it. Mounts go before the folder does.
class VolumeTest : public ::testing::Test {
protected:
    void SetUp() override { VQ_REQUIRE_MOUNTS(); }

    const Mount& mount(Mount m) { return mounts_.emplace_back(std::move(m)); }

    TempDir tmp_;
    ScopedEnv logs_{"VEXA_QOR_LOGS", tmp_ / "logs"};
    ScopedEnv home_{"HOME", tmp_.path()};
    ScopedEnv stall_{"VEXA_QOR_STALL_SECS", std::nullopt};
    ScopedEnv freeze_{"VEXA_QOR_TEST_FREEZE", std::nullopt};
    ScopedEnv freeze_check_{"VEXA_QOR_TEST_FREEZE_CHECK", std::nullopt};
    ScopedCancel cancel_;
    std::deque<Mount> mounts_;
    std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
    std::shared_ptr<Progress> meter_ = std::make_shared<Progress>(ui_);
};

}  // namespace vq::test
