// The window as the program builds it (same start-up, bridge and close
// guard) showing the bridge test page, with a few commands for the tests
// beside the shell's own: reports printed on standard output, the busy flag
// set and cleared, events emitted from a thread, replies late or never.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "commands.h"
#include "flags.h"
#include "window.h"

namespace {

using nlohmann::json;

bool test_command(const std::shared_ptr<vq::Host>& host, std::string_view name,
                  std::string_view args_json, std::shared_ptr<vq::Responder> r) {
    json args = json::parse(args_json, nullptr, false);
    if (!args.is_object()) args = json::object();
    if (name == "test_report") {
        std::printf("REPORT %s\n", args.dump().c_str());
        std::fflush(stdout);
        r->resolve("null");
    } else if (name == "test_scenario") {
        const char* scenario = std::getenv("VQ_TEST_SCENARIO");
        r->resolve(json(scenario ? scenario : "idle").dump());
    } else if (name == "test_busy") {
        vq::busy_flag = args.value("on", false);
        r->resolve("null");
    } else if (name == "test_emit") {
        // From a thread of its own, as a job emits.
        std::thread([host, event = args.value("event", std::string("t")), count = args.value("count", 0)] {
            for (int i = 0; i < count; ++i) host->emit(event, json{{"n", i}, {"text", "é \"q\" </script>"}}.dump());
        }).detach();
        r->resolve("null");
    } else if (name == "test_late_reply") {
        std::thread([r] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            r->resolve(R"("late")");
        }).detach();
    } else if (name == "test_no_answer") {
        // The responder is let go unanswered.
    } else {
        return vq::dispatch_command(host, name, args_json, std::move(r));
    }
    return true;
}

}  // namespace

int main() {
    int code = vq::start_program(vq::embedded_assets(), test_command);
    std::fflush(nullptr);
    _exit(code);
}
