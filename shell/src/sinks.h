// The shell's two implementations of the engine's `Ui` sink. `EmitterUi`
// turns a job's log lines, progress and events into "qor-log",
// "qor-progress" and "qor-event" for the page, on the calling thread, with no
// lock, in the page's words (`page_words`); once closed (the job has sent its last event) it drops late calls
// from threads the engine walked away from. `CollectUi` keeps the log lines
// of a preflight behind a mutex. Both answer every question with yes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"
#include "ui.h"

namespace vq {

// The engine words some advice for its command line ("--retry"); the page
// offers the same as buttons. Returns `text` with each such option turned
// into the words of the page's button that does it.
std::string page_words(std::string text);

class EmitterUi : public Ui {
public:
    // What the job adds to the "done" event before it is sent.
    using DoneExtra = std::function<void(nlohmann::json& done)>;

    EmitterUi(std::shared_ptr<Host> host, std::string job, DoneExtra done_extra = nullptr)
        : host_(std::move(host)), job_(std::move(job)), done_extra_(std::move(done_extra)) {}

    void log(LogStyle style, const std::string& text) override;
    void progress(const ProgressUpdate& update) override;
    void event(const OffloadEvent& event) override;
    bool confirm(const std::string&) override { return true; }  // always_confirm

    // Later calls send nothing.
    void close() { open_.store(false); }

private:
    std::shared_ptr<Host> host_;
    std::string job_;
    DoneExtra done_extra_;
    std::atomic<bool> open_{true};
};

class CollectUi : public Ui {
public:
    struct Line {
        LogStyle style;
        std::string text;
    };

    void log(LogStyle style, const std::string& text) override;
    void progress(const ProgressUpdate&) override {}
    void event(const OffloadEvent&) override {}
    bool confirm(const std::string&) override { return true; }  // always_confirm

    std::vector<Line> lines() const;

private:
    mutable std::mutex mu_;
    std::vector<Line> lines_;
};

}  // namespace vq
