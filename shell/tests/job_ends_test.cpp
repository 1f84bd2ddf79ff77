// Every command and job ends in bounded time and names its real cause, called
// as the window calls them: a damaged records file (far too large, a link, a
// FIFO, a folder) is named with what to do, and never taken for a card or
// drive that stopped answering; a job whose thread meets an exception still
// sends its last event and frees the queue.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "card_fixture.h"
#include "commands.h"
#include "flags.h"
#include "fsio.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "shell_fixtures.h"
#include "testkit.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

class JobEnds : public CardAndTwoDrives {
protected:
    void SetUp() override {
        CardAndTwoDrives::SetUp();
        if (IsSkipped()) return;
        fs::create_directories(logs());
    }

    std::string logs() const { return tmp_ / "logs"; }
    json opts() const { return offload_opts("A001", "xxh64"); }
    // The terminal event of a job started by `name`, once the job has ended.
    json job_end(const std::shared_ptr<RecordingHost>& host, const std::string& name, const json& args) {
        auto started = call(host, name, args);
        EXPECT_EQ(started.text, "null");
        EXPECT_TRUE(wait_idle());
        const auto events = host->job_events();
        return events.empty() ? json() : events.back();
    }

    // A task that waited for a card or drive would wait this long: far past
    // any answer a test waits for.
    ScopedEnv long_stall_{"VEXA_QOR_STALL_SECS", "3600"};
};

// The ways a records file is found damaged in its place.
enum class Damage { huge, link, dangling_link, fifo, folder };

void damage(const std::string& path, Damage how, const std::string& elsewhere) {
    switch (how) {
        case Damage::huge:
            // Sparse: holes read as zeros, a damaged file of many GB.
            write_file(path, "{\"roll\":\"A001\"}\n");
            fs::resize_file(path, std::uintmax_t{3} << 30);
            break;
        case Damage::link:
            write_file(elsewhere, "{\"project\":\"Feature\",\"roll\":\"Z001\",\"result\":\"PASS\"}\n");
            fs::create_symlink(elsewhere, path);
            break;
        case Damage::dangling_link: fs::create_symlink(elsewhere, path); break;
        case Damage::fifo: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
        case Damage::folder: fs::create_directories(path); break;
    }
}

// The answer names the file and says what to do, and blames no card or drive.
void expect_names_the_file(const std::string& text, const std::string& path) {
    EXPECT_NE(text.find(path), std::string::npos) << text;
    EXPECT_NE(text.find("Move it out of the records folder"), std::string::npos) << text;
    EXPECT_EQ(text.find("stopped answering"), std::string::npos) << text;
    EXPECT_EQ(text.find("the task failed"), std::string::npos) << text;
}

TEST_F(JobEnds, ADamagedLedgerIsNamedByEveryTaskThatReadsIt) {
    const std::string ledger = logs() + "/ledger.jsonl";
    for (Damage how : {Damage::huge, Damage::link, Damage::dangling_link, Damage::fifo, Damage::folder}) {
        SCOPED_TRACE(static_cast<int>(how));
        damage(ledger, how, tmp_ / "elsewhere.jsonl");
        auto host = std::make_shared<RecordingHost>();

        auto info = call(host, "card_info", {{"mount", card_->dir()}});
        EXPECT_FALSE(info.ok);
        expect_names_the_file(info.text, ledger);
        EXPECT_FALSE(host->volume_queries().stuck(card_->dir()));

        auto history = call(host, "history");
        EXPECT_FALSE(history.ok);
        expect_names_the_file(history.text, ledger);

        auto day = call(host, "day_report", {{"day", "2025-03-07"}});
        EXPECT_FALSE(day.ok);
        expect_names_the_file(day.text, ledger);

        auto plan = call(host, "preflight", {{"opts", opts()}});
        ASSERT_TRUE(plan.ok) << plan.text;
        EXPECT_EQ(plan.json()["ok"], false);
        expect_names_the_file(plan.json().value("error", ""), ledger);

        const json stopped = job_end(host, "start", {{"job", "c:1"}, {"opts", opts()}});
        EXPECT_EQ(stopped["type"], "stopped") << stopped;
        expect_names_the_file(stopped.value("message", ""), ledger);
        EXPECT_FALSE(fs::exists(d1_->dir() + "/Feature"));

        const json checked = job_end(host, "check", {{"job", "k:1"}, {"path", d1_->dir()}});
        EXPECT_EQ(checked["type"], "check_done") << checked;
        expect_names_the_file(checked.value("message", ""), ledger);

        fs::remove_all(ledger);
        fs::remove(tmp_ / "elsewhere.jsonl");
        // The file moved away, the same card answers at once.
        auto again = call(host, "card_info", {{"mount", card_->dir()}});
        EXPECT_TRUE(again.ok) << again.text;
    }
}

TEST_F(JobEnds, ADamagedCheckLogOrSettingsFileIsNamed) {
    const std::string checks = logs() + "/checks.jsonl";
    const std::string settings = logs() + "/app-settings.json";
    for (Damage how : {Damage::huge, Damage::dangling_link, Damage::fifo}) {
        SCOPED_TRACE(static_cast<int>(how));
        damage(checks, how, tmp_ / "elsewhere.jsonl");
        auto info = call(host_, "card_info", {{"mount", card_->dir()}});
        EXPECT_FALSE(info.ok);
        expect_names_the_file(info.text, checks);
        EXPECT_FALSE(host_->volume_queries().stuck(card_->dir()));
        fs::remove_all(checks);
        EXPECT_TRUE(call(host_, "card_info", {{"mount", card_->dir()}}).ok);

        damage(settings, how, tmp_ / "elsewhere.json");
        auto loaded = call(host_, "settings_load");
        EXPECT_FALSE(loaded.ok);
        expect_names_the_file(loaded.text, settings);
        fs::remove_all(settings);
        EXPECT_EQ(call(host_, "settings_load").text, "{}");
    }
}

// An offload whose check log cannot be read still reaches its verdict: the
// card's copies can't be counted from the records, which its done event says.
TEST_F(JobEnds, AnOffloadWithADamagedCheckLogSaysWhyItCountsNoCopies) {
    const std::string checks = logs() + "/checks.jsonl";
    damage(checks, Damage::huge, "");
    const json done = job_end(host_, "start", {{"job", "c:1"}, {"opts", opts()}});
    ASSERT_EQ(done["type"], "done") << done;
    EXPECT_EQ(done["result"], "PASS");
    EXPECT_EQ(done["card_copies"], 0);
    EXPECT_EQ(done["card_safe"], false);
    ASSERT_FALSE(done["warnings"].empty());
    expect_names_the_file(done["warnings"].back().get<std::string>(), checks);
}

// A desktop service that throws inside a job's thread, before the job's
// first event or between two of them: the job still ends with its last
// event, in words, and the next job can start.
TEST_F(JobEnds, AnExceptionOnAJobThreadStillEndsTheJob) {
    fs::create_directories(d1_->dir() + "/plain");
    write_file(d1_->dir() + "/plain/take.wav", random_bytes(5000, 3));
    ASSERT_EQ(job_end(host_, "seal", {{"job", "s:1"}, {"path", d1_->dir() + "/plain"}})["ok"], true);

    const struct {
        std::string command, throws_at, path, end_type;
    } cases[] = {
        {"start", "awake", "", "stopped"},
        {"check", "awake", "/plain", "check_done"},
        {"check", "notify", "/plain", "check_done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " throwing at " + c.throws_at);
        auto host = std::make_shared<RecordingHost>();
        host->set_throws_at(c.throws_at);
        const json args = c.command == "start" ? json{{"job", "j"}, {"opts", opts()}}
                                               : json{{"job", "j"}, {"path", d1_->dir() + c.path}};
        const json end = job_end(host, c.command, args);
        EXPECT_EQ(end["type"], c.end_type) << end;
        EXPECT_NE(end.value("message", "").find("the desktop service failed"), std::string::npos) << end;
        EXPECT_EQ(call(host, "running").text, "false");
    }
}

}  // namespace
