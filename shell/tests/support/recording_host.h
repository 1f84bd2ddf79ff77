// Test support for the shell: a `Host` that records everything the shell asks
// of the desktop in one timeline (with the busy flag as it stood at each
// step), and a responder that records its one answer and lets a test wait
// for it. The tests' own main enters the private mount namespace before any
// thread starts, so the blocking pool and job threads see the test mounts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host.h"

namespace vq::test {

struct HostStep {
    std::string kind;  // emit, notify, open, reveal, exit, awake, release
    std::string name;  // event name, title, path, code, awake kind
    std::string text;  // payload, body, reason
    bool busy = false; // the busy flag at this step
};

class RecordingHost : public Host {
public:
    void emit(std::string_view name, std::string payload_json) override;
    void notify(std::string title, std::string body) override;
    void open(std::string path_or_url) override;
    void reveal(std::string path) override;
    void exit(int code) override;
    std::unique_ptr<KeepAwake> keep_awake(AwakeKind kind, std::string why) override;
    void run_blocking(std::function<void()> task) override;

    // When false, keep_awake refuses (returns null), as without logind.
    void set_guard_given(bool given);
    // Steps of this kind ("awake", "notify") throw once recorded, as a
    // desktop service that fails inside the job's thread would.
    void set_throws_at(std::string kind);

    std::vector<HostStep> steps() const;
    std::vector<std::string> kinds() const;  // steps' kinds in order
    // Parsed payloads of the events of that name, in order.
    std::vector<nlohmann::json> payloads(const std::string& event) const;
    // The "event" objects of the "qor-event" payloads, in order.
    std::vector<nlohmann::json> job_events() const;

private:
    struct State {
        mutable std::mutex mu;
        std::vector<HostStep> steps;
        bool guard_given = true;
        std::string throws_at;
    };
    void record(HostStep step);
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Answer {
    bool ok = false;    // resolved; false when rejected
    std::string text;   // the reply's JSON text, or the error
    nlohmann::json json() const { return nlohmann::json::parse(text); }
};

class RecordingResponder : public Responder {
public:
    void resolve(std::string reply_json) override;
    void reject(std::string error) override;
    // The first answer, once there is one within `limit`.
    std::optional<Answer> wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    int answers() const;  // how many times it was answered

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::optional<Answer> answer_;
    int count_ = 0;
};

// Dispatches one call and waits for its answer; fails the test when the
// name is not a command or no answer comes.
Answer call(const std::shared_ptr<Host>& host, const std::string& name, const nlohmann::json& args = nlohmann::json::object());

// Waits until the busy flag is clear (a job has ended).
bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace vq::test
