// Test support for the copy engine, the verify phase and the offload run: a
// sink that records every call from any thread, destinations on real mounted
// volumes as the preflight would build them, a way to rerun one test in a
// fresh process (for settings read once per process), and control of the
// exFAT volumes' FUSE daemon, to make a card or drive freeze or vanish for
// real.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "copy.h"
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
// (not made), with the volume and serial read now, as the preflight does.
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

}  // namespace vq::test
