// Years of records: `card_info` and `history` through the dispatcher, with a
// ledger of 20,000 offloads and a check log of 300,000 checks, against the
// time the records files take to be read as JSON lines in the same run.
// Prints the figures; asserts nothing.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "check_log.h"
#include "commands.h"
#include "fsio.h"
#include "ledger.h"
#include "scan.h"
#include "volume.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// Size of the generated ledger and check log, and the number of timed rounds for each figure.
constexpr int kLedgerLines = 20000;
constexpr int kCheckLines = 300000;
constexpr int kRounds = 5;

// A host with no visible effects. run_blocking starts a detached thread for each task, so commands
// run off the calling thread while call waits for their answer.
class BenchHost : public vq::Host {
public:
    void emit(std::string_view, std::string) override {}
    void notify(std::string, std::string) override {}
    void open(std::string) override {}
    void reveal(std::string) override {}
    void exit(int) override {}
    std::unique_ptr<vq::KeepAwake> keep_awake(vq::AwakeKind, std::string) override { return nullptr; }
    void run_blocking(std::function<void()> task) override { std::thread(std::move(task)).detach(); }
};

// Turns the responder into a future. A second set_value on one promise throws, so each Answer
// serves a single call.
class Answer : public vq::Responder {
public:
    void resolve(std::string reply) override { done.set_value({true, std::move(reply)}); }
    void reject(std::string error) override { done.set_value({false, std::move(error)}); }
    std::promise<std::pair<bool, std::string>> done;
};

// Waits on the future until the dispatched command answers, then returns the ok flag with the
// reply or the error text.
std::pair<bool, std::string> call(const std::shared_ptr<vq::Host>& host, const char* name, const json& args) {
    auto answer = std::make_shared<Answer>();
    auto future = answer->done.get_future();
    vq::dispatch_command(host, name, args.dump(), answer);
    return future.get();
}

// Runs fn kRounds times and returns the median time in seconds. With 5 rounds this is sorted index
// 2, so one outlier at either end does not move it.
double seconds_of(const std::function<void()>& fn) {
    std::vector<double> rounds;
    for (int i = 0; i < kRounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        fn();
        rounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(rounds.begin(), rounds.end());
    return rounds[rounds.size() / 2];
}

}  // namespace

int main() {
    // A directory per process under the system temp directory, so runs at the same time do not
    // collide; it is removed at the end.
    const fs::path tmp = fs::temp_directory_path() / ("vq-records-bench-" + std::to_string(getpid()));
    fs::create_directories(tmp / "logs");
    fs::create_directories(tmp / "CARD/DCIM/100CANON");
    // Twenty small files, C1000.MP4 to C1019.MP4, each holding its index, give scan_card a card to
    // fingerprint.
    for (int i = 0; i < 20; ++i) std::ofstream(tmp / "CARD/DCIM/100CANON" / ("C" + std::to_string(1000 + i) + ".MP4")) << i;
    // Both variables are set before the first records call. The ledger and the check log are then
    // written under tmp/logs.
    setenv("VEXA_QOR_LOGS", (tmp / "logs").c_str(), 1);
    setenv("HOME", tmp.c_str(), 1);

    const std::string card = (tmp / "CARD").string();
    auto scan = vq::scan_card(card, false);
    const auto card_volume = vq::volume_info(card);
    // The bench stops if the card volume has no uuid, because this card's offloads are written
    // with it.
    if (!scan || !card_volume || !card_volume->uuid) {
        std::fprintf(stderr, "cannot read the bench card\n");
        return 1;
    }
    const std::string fingerprint = vq::card_fingerprint(*scan);

    // One offload in a hundred is of this card; the rest of others. Every
    // offload verified two copies, and every check names one of them.
    std::mt19937 random(7);
    struct Offload {
        std::string card, card_uuid, roll, end;
        std::string paths[2], volumes[2];
    };
    std::vector<Offload> offloads;
    {
        std::ofstream ledger(tmp / "logs/ledger.jsonl");
        for (int i = 0; i < kLedgerLines; ++i) {
            Offload o;
            // i % 100 == 0 gives 200 of the 20,000 offloads to this card.
            const bool mine = i % 100 == 0;
            o.card = mine ? fingerprint : "f" + std::to_string(i);
            o.card_uuid = mine ? *card_volume->uuid : "C" + std::to_string(i % 977);
            char roll[16], end[32];
            std::snprintf(roll, sizeof roll, "A%03d", i % 1000);
            // For example, i = 4321 gives "2025-03-10 01:01:14": month 1 + 4321/2000 = 3, day 1 +
            // 4321 % 28 = 10, then 4321 % 24 = 1, 4321 % 60 = 1 and 4321 % 59 = 14.
            std::snprintf(end, sizeof end, "2025-%02d-%02d %02d:%02d:%02d", 1 + i / 2000, 1 + i % 28, i % 24,
                          i % 60, i % 59);
            o.roll = roll;
            o.end = end;
            json disks = json::array();
            for (int c = 0; c < 2; ++c) {
                // The two copies go to consecutive drives out of 40. For example, i = 39 uses
                // SSD39 and SSD0, with volume serials 0x1000 plus the same index in eight hex
                // digits.
                const std::string drive = "SSD" + std::to_string((i + c) % 40);
                o.paths[c] = "/media/dit/" + drive + "/Feature/" + std::string(end).substr(0, 10) + "/" + roll;
                char serial[16];
                std::snprintf(serial, sizeof serial, "%08X", 0x1000 + (i + c) % 40);
                o.volumes[c] = serial;
                disks.push_back({"disk-" + drive});
            }
            // Every line records a PASS with both paths as destinations and as verified copies.
            json line = {{"bytes", 64000000000ll},
                         {"camera", "Canon"},
                         {"card_uuid", o.card_uuid},
                         {"date", o.end.substr(0, 10)},
                         {"dests", {o.paths[0], o.paths[1]}},
                         {"end_local", o.end},
                         {"files", 412},
                         {"fingerprint", o.card},
                         {"hash", "xxh64"},
                         {"legacy_fingerprint", "l" + o.card},
                         {"project", "Feature"},
                         {"result", "PASS"},
                         {"roll", o.roll},
                         {"safe", true},
                         {"tool", "vexa-qor bench"},
                         {"verified", {o.paths[0], o.paths[1]}},
                         {"verified_volumes", {o.volumes[0], o.volumes[1]}},
                         {"verified_disks", disks}};
            ledger << line.dump() << "\n";
            offloads.push_back(std::move(o));
        }
        std::ofstream checks(tmp / "logs/checks.jsonl");
        for (int i = 0; i < kCheckLines; ++i) {
            // Each check takes a random offload and one of its two copies. About one in fifty is
            // marked failed, when random() % 50 comes out 0.
            const Offload& o = offloads[random() % offloads.size()];
            const int c = static_cast<int>(random() % 2);
            json line = {{"copy_card", o.card},     {"copy_card_uuid", o.card_uuid},
                         {"copy_end", o.end},       {"copy_roll", o.roll},
                         {"drive", "SSD (/media/dit/SSD)"}, {"end_local", "2026-01-01 10:00:00"},
                         {"ok", random() % 50 != 0}, {"rel", o.paths[c].substr(11)},
                         {"roll", o.paths[c]},      {"volume", o.volumes[c]}};
            checks << line.dump() << "\n";
        }
    }

    auto host = std::make_shared<BenchHost>();
    std::size_t history_bytes = 0;
    json info;
    // The reference: both files parsed as JSON lines with no command around them.
    const double reference = seconds_of([] {
        (void)vq::read_ledger();
        (void)vq::read_records_file(vq::kChecksFile);
    });
    const double ledger_only = seconds_of([] { (void)vq::read_ledger(); });
    // The time to read the check log's bytes alone, with no parsing, as a lower bound for any read
    // of it.
    const double raw = seconds_of([&] { (void)vq::read_whole_file((tmp / "logs/checks.jsonl").string()); });
    const double checks = seconds_of([] { (void)vq::CheckLog::read(); });
    std::printf("ledger as JSON lines: %.3f s; check log's bytes alone: %.3f s; check log read: %.3f s\n",
                ledger_only, raw, checks);
    const double card_info = seconds_of([&] {
        auto [ok, text] = call(host, "card_info", {{"mount", card}, {"min_copies", 2}});
        if (!ok) std::fprintf(stderr, "card_info failed: %s\n", text.c_str());
        else info = json::parse(text);
    });
    auto history_call = [&] {
        auto [ok, text] = call(host, "history", {{"min_copies", 2}});
        if (!ok) std::fprintf(stderr, "history failed: %s\n", text.c_str());
        history_bytes = text.size();
    };
    // The host keeps the records it read: its first answer reads them whole.
    const auto first_start = std::chrono::steady_clock::now();
    // The first history call is timed on its own because it reads the records whole. seconds_of
    // then times answers from the records the host kept.
    history_call();
    const double history_first = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_start).count();
    const double history = seconds_of(history_call);
    // The program's host fills its records at start. A fresh host whose fill
    // has ended (run here in the open, to wait for it), then one asked at
    // once while its fill runs (the answer waits for that read).
    auto fresh_answer = [&](bool wait_for_fill) {
        auto fresh = std::make_shared<BenchHost>();
        if (wait_for_fill) fresh->records_cache().fill(vq::logs_dir());
        else fresh->warm_records_cache();
        const auto start = std::chrono::steady_clock::now();
        auto [ok, text] = call(fresh, "history", {{"min_copies", 2}});
        // The reply's length is compared with the first history answer as the only consistency
        // check. A difference is printed, not treated as fatal.
        if (!ok || text.size() != history_bytes) std::fprintf(stderr, "a warmed history differs\n");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    const double history_warmed = fresh_answer(true);
    const double history_warming = fresh_answer(false);
    // A check appended between two answers is read alone.
    const double history_appended = seconds_of([&] {
        // Each round appends one check before asking, so five lines are added across the rounds,
        // and each answer has to take in the new line.
        std::ofstream(tmp / "logs/checks.jsonl", std::ios::app)
            << json{{"drive", "SSD"}, {"end_local", "2026-01-02 10:00:00"}, {"ok", true}, {"roll", "/x"}}.dump()
            << "\n";
        history_call();
    });
    std::printf("records: %d ledger lines (%ju bytes), %d check lines (%ju bytes); median of %d rounds\n",
                kLedgerLines, static_cast<std::uintmax_t>(fs::file_size(tmp / "logs/ledger.jsonl")), kCheckLines,
                static_cast<std::uintmax_t>(fs::file_size(tmp / "logs/checks.jsonl")), kRounds);
    std::printf("reference, both files read as JSON lines: %.3f s\n", reference);
    // Dividing by the reference shows each command's cost against a plain parse of the same files.
    std::printf("card_info: %.3f s (%.2fx the reference; goal 0.5 s), %zu offloads, %s copies now\n", card_info,
                card_info / reference, info.value("offloads", json::array()).size(),
                info.contains("copies") ? info["copies"].dump().c_str() : "?");
    std::printf("history:   %.3f s (%.2fx the reference; goal 0.3 s), %zu bytes answered\n", history,
                history / reference, history_bytes);
    std::printf("history after a check is appended: %.3f s; its first answer (records read whole): %.3f s\n",
                history_appended, history_first);
    std::printf("history's first answer, records filled at start: %.3f s once the fill ended; %.3f s asked as it "
                "started\n",
                history_warmed, history_warming);
    // Removes the generated card and records. HOME and the logs variable still point into the
    // removed directory until the process exits.
    fs::remove_all(tmp);
    return 0;
}
