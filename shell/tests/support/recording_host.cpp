/*
 * RecordingHost sends every call it gets through record, which stamps the busy flag, appends the
 * step to one mutex-guarded timeline shared through state_, and can throw after the step is
 * stored. keep_awake guards keep their own share of that state, so a release is still recorded
 * after the host itself is gone. RecordingResponder keeps the first answer, counts every answer,
 * and wakes waiters through a condition variable. call dispatches a command, then blocks on such a
 * responder, and wait_idle polls the global busy flag until a job has ended.
 */
#include "recording_host.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "commands.h"
#include "flags.h"
#include "offload_fixtures.h"

namespace vq::test {

namespace {

// A KeepAwake whose destructor runs the given callback; keep_awake uses it to put a "release" step
// into the timeline when the guard is dropped.
class RecordedGuard : public KeepAwake {
public:
    RecordedGuard(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
    ~RecordedGuard() override { on_release_(); }

private:
    std::function<void()> on_release_;
};

}  // namespace

// The busy flag is read before the lock is taken. The step is pushed before the throw, so a
// failing step still shows in the timeline. Since throws_at is never cleared here, every later
// step of that kind throws too; an empty throws_at matches nothing.
void RecordingHost::record(HostStep step) {
    step.busy = busy_flag.load();
    std::lock_guard lock(state_->mu);
    const bool throws = !state_->throws_at.empty() && state_->throws_at == step.kind;
    state_->steps.push_back(std::move(step));
    if (throws) throw std::runtime_error("the desktop service failed");
}

void RecordingHost::emit(std::string_view name, std::string payload_json) {
    record({"emit", std::string(name), std::move(payload_json)});
}
void RecordingHost::notify(std::string title, std::string body) { record({"notify", std::move(title), std::move(body)}); }
void RecordingHost::open(std::string path_or_url) { record({"open", std::move(path_or_url), ""}); }
void RecordingHost::reveal(std::string path) { record({"reveal", std::move(path), ""}); }
void RecordingHost::exit(int code) { record({"exit", std::to_string(code), ""}); }

// The "awake" step is recorded first, so it can throw before any guard exists. When guards are
// refused, the request is still in the timeline but null is returned.
std::unique_ptr<KeepAwake> RecordingHost::keep_awake(AwakeKind kind, std::string why) {
    const std::string name = kind == AwakeKind::offload ? "offload" : "check";
    record({"awake", name, why});
    {
        std::lock_guard lock(state_->mu);
        if (!state_->guard_given) return nullptr;
    }
    // The lambda holds a copy of the shared pointer, so the release step has somewhere to go even
    // if the host dies before the guard does.
    auto state = state_;
    return std::make_unique<RecordedGuard>([state, name] {
        HostStep step{"release", name, "", busy_flag.load()};
        std::lock_guard lock(state->mu);
        state->steps.push_back(std::move(step));
    });
}

// Each task gets its own detached thread and nothing joins it; tests learn of its end through
// wait_idle or a responder.
void RecordingHost::run_blocking(std::function<void()> task) { std::thread(std::move(task)).detach(); }

void RecordingHost::set_throws_at(std::string kind) {
    std::lock_guard lock(state_->mu);
    state_->throws_at = std::move(kind);
}

void RecordingHost::set_guard_given(bool given) {
    std::lock_guard lock(state_->mu);
    state_->guard_given = given;
}

// Returns a copy taken under the lock, so callers can iterate without holding the mutex while job
// threads keep recording.
std::vector<HostStep> RecordingHost::steps() const {
    std::lock_guard lock(state_->mu);
    return state_->steps;
}

std::vector<std::string> RecordingHost::kinds() const {
    std::vector<std::string> out;
    for (const auto& s : steps()) out.push_back(s.kind);
    return out;
}

// nlohmann's parse throws when a recorded payload is not valid JSON.
std::vector<nlohmann::json> RecordingHost::payloads(const std::string& event) const {
    std::vector<nlohmann::json> out;
    for (const auto& s : steps())
        if (s.kind == "emit" && s.name == event) out.push_back(nlohmann::json::parse(s.text));
    return out;
}

std::vector<nlohmann::json> RecordingHost::job_events() const {
    std::vector<nlohmann::json> out;
    for (const auto& p : payloads("qor-event")) out.push_back(p["event"]);
    return out;
}

// Only the first answer is kept; later resolves or rejects only raise the count, which lets a test
// check that a command answered exactly once.
void RecordingResponder::resolve(std::string reply_json) {
    {
        std::lock_guard lock(mu_);
        if (!answer_) answer_ = Answer{true, std::move(reply_json)};
        ++count_;
    }
    cv_.notify_all();
}

void RecordingResponder::reject(std::string error) {
    {
        std::lock_guard lock(mu_);
        if (!answer_) answer_ = Answer{false, std::move(error)};
        ++count_;
    }
    cv_.notify_all();
}

// wait_for with a predicate returns at once if an answer is already there, and false on timeout,
// which gives nullopt.
std::optional<Answer> RecordingResponder::wait(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, limit, [&] { return answer_.has_value(); })) return std::nullopt;
    return answer_;
}

int RecordingResponder::answers() const {
    std::lock_guard lock(mu_);
    return count_;
}

// An unhandled name returns a failed Answer at once, without waiting for the 60-second default.
Answer call(const std::shared_ptr<Host>& host, const std::string& name, const nlohmann::json& args) {
    auto responder = std::make_shared<RecordingResponder>();
    const bool handled = dispatch_command(host, name, args.dump(), responder);
    EXPECT_TRUE(handled) << name;
    if (!handled) return {false, "not a command"};
    auto answer = responder->wait();
    EXPECT_TRUE(answer.has_value()) << "no answer to " << name;
    return answer.value_or(Answer{false, "no answer"});
}

bool wait_idle(std::chrono::milliseconds limit) {
    return wait_until([] { return !busy_flag.load(); }, limit);
}

}  // namespace vq::test
