// The dispatcher and the quick commands, called as the window calls them,
// with a host that records what the shell asks of the desktop.
#include "commands.h"

#include <atomic>
#include <filesystem>

#include "copies.h"
#include "copy.h"
#include "detached.h"
#include "flags.h"
#include "offload_fixtures.h"
#include "recording_host.h"
#include "testkit.h"
#include "version.h"
#include "wire.h"

using namespace vq;
using namespace vq::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Each test gets its own temporary folder as both HOME and records folder, and a fresh host that
// records what the shell asks of the desktop.
class Commands : public ::testing::Test {
protected:
    // cancel_flag and busy_flag are process-wide; resetting them keeps a test that sets them, such
    // as quit, from changing the next test.
    void TearDown() override {
        cancel_flag.store(false);
        busy_flag.store(false);
    }
    std::string logs() const { return tmp_ / "logs"; }

    TempDir tmp_;
    // Declared after tmp_, so tmp_ is already built when these members use it: members initialize
    // in declaration order.
    ScopedEnv logs_{"VEXA_QOR_LOGS", tmp_ / "logs"};
    ScopedEnv home_{"HOME", tmp_.path()};
    std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
};

TEST_F(Commands, NamesThatAreNoCommandRunNothing) {
    // Matching is exact: a different case, a trailing space, an extra letter or a near name never
    // reaches a command.
    for (const char* name : {"Volumes", "volume", "setting", "", "abc", "settings_loadx", "VOLUMES", "quit ",
                             "sea", "suggest_rolls"}) {
        auto responder = std::make_shared<RecordingResponder>();
        // Unknown names return false and the responder is never answered.
        EXPECT_FALSE(dispatch_command(host_, name, "{}", responder)) << name;
        EXPECT_EQ(responder->answers(), 0) << name;
    }
    // A name with an embedded NUL, five bytes long, must not be cut at the NUL and taken for
    // "quit".
    EXPECT_FALSE(dispatch_command(host_, std::string_view("quit\0", 5), "{}", std::make_shared<RecordingResponder>()));
    EXPECT_TRUE(host_->steps().empty());
    // quit was never run: the cancel flag is still clear.
    EXPECT_FALSE(cancel_flag.load());
}

// One bad call: the command, its argument text, and the key the error must name.
struct ArgCase {
    const char* command;
    const char* args;
    const char* key;
};

TEST_F(Commands, ArgumentErrorsNameArgumentAndCommandAndTouchNothing) {
    // The cases cover wrong kinds, missing members, a NUL inside a path or day, a mount starting
    // with a dash, and a day that climbs out with "..".
    const std::vector<ArgCase> cases = {
        {"start", R"({"job":7,"opts":{}})", "job"},
        {"start", R"({"job":"c:1","opts":{"source":"/c","dests":[],"project":"p"}})", "opts"},
        {"start", R"({"job":"c:1"})", "opts"},
        {"preflight", R"({"opts":"x"})", "opts"},
        {"seal", R"({"job":"seal-1","path":null})", "path"},
        {"check", R"({"job":"check-1"})", "path"},
        {"check", R"({"job":"check-1","path":"/a\u0000b"})", "path"},
        {"eject", R"({"mount":"-rf"})", "mount"},
        {"eject", R"({"mount":3})", "mount"},
        {"card_info", R"({})", "mount"},
        {"reveal", R"({"path":"/tmp/\u0000"})", "path"},
        {"open_path", R"({"path":[]})", "path"},
        {"open_url", R"({"url":false})", "url"},
        {"settings_save", R"({})", "v"},
        {"suggest_roll", R"({"project":1})", "project"},
        {"day_report", R"({"day":"../2025-03-07"})", "day"},
        {"day_report", R"({"day":"2025\u0000"})", "day"},
        {"cancel", R"({})", "job"},
        {"cancel", R"({"job":null})", "job"},
    };
    for (const auto& c : cases) {
        auto a = call(host_, c.command, json::parse(c.args));
        EXPECT_FALSE(a.ok) << c.command << " " << c.args;
        const std::string want = std::string("invalid argument ") + c.key + " of command " + c.command;
        // rfind(want, 0) == 0 means the error text begins with want; more detail may follow.
        EXPECT_EQ(a.text.rfind(want, 0), 0u) << a.text;
        EXPECT_FALSE(busy_flag.load());
    }
    EXPECT_TRUE(host_->steps().empty());
    // Argument checks run before anything is written: the records folder was never even created.
    EXPECT_FALSE(fs::exists(logs()));
}

TEST_F(Commands, ArgumentsThatAreNotAnObjectAreAnArgumentError) {
    auto responder = std::make_shared<RecordingResponder>();
    // The name is known, so dispatch returns true and the argument error arrives through the
    // responder.
    ASSERT_TRUE(dispatch_command(host_, "suggest_roll", "not json", responder));
    auto a = responder->wait();
    ASSERT_TRUE(a);
    EXPECT_FALSE(a->ok);
    EXPECT_NE(a->text.find("not a JSON object"), std::string::npos);
    // A command without arguments does not care.
    responder = std::make_shared<RecordingResponder>();
    // Empty argument text is accepted for a command that takes no arguments.
    ASSERT_TRUE(dispatch_command(host_, "running", "", responder));
    EXPECT_EQ(responder->wait()->text, "false");
}

TEST_F(Commands, CancelQuitAndRunning) {
    EXPECT_EQ(call(host_, "running").text, "false");
    // A stop for a job that is not running is answered, and stops nothing.
    EXPECT_EQ(call(host_, "cancel", {{"job", "card-1:1"}}).text, "null");
    EXPECT_FALSE(cancel_flag.load());
    // Set by hand, as a running job would set it.
    busy_flag.store(true);
    EXPECT_EQ(call(host_, "running").text, "true");
    // quit answers null, sets the cancel flag, and asks the host exactly once to exit with code
    // "0".
    auto quit = call(host_, "quit");
    EXPECT_TRUE(quit.ok);
    EXPECT_EQ(quit.text, "null");
    EXPECT_TRUE(cancel_flag.load());
    ASSERT_EQ(host_->steps().size(), 1u);
    EXPECT_EQ(host_->steps()[0].kind, "exit");
    EXPECT_EQ(host_->steps()[0].name, "0");
}

TEST_F(Commands, OpenUrlOpensOnlyTheMakersSite) {
    const std::string site = VQ_SITE;
    // The same address with its scheme replaced by http.
    const std::string plain = "http://" + site.substr(site.find("://") + 3);
    std::string upper = site;
    // Upper-cases everything after "://", so the host part is no longer an exact match.
    for (auto i = site.find("://") + 3; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // Only addresses that begin with the site and a slash open; the bare site, another scheme,
    // other letter case, a longer host name and a user part before "@" are all refused.
    const std::vector<std::pair<std::string, bool>> cases = {
        {site, false},
        {site + "/", true},
        {site + "/tools/qor", true},
        {plain + "/tools/qor", false},
        {upper + "/tools/qor", false},
        {site + ".evil.example/x", false},
        {site + "@evil.example/x", false},
        {"", false},
    };
    for (const auto& [url, opens] : cases) {
        // A fresh host per case, so recorded steps never carry over between cases.
        auto fresh = std::make_shared<RecordingHost>();
        auto a = call(fresh, "open_url", {{"url", url}});
        // A refused address is still answered with null, not an error.
        EXPECT_TRUE(a.ok);
        EXPECT_EQ(a.text, "null");
        EXPECT_EQ(fresh->steps().size(), opens ? 1u : 0u) << url;
        if (opens) {
            EXPECT_EQ(fresh->steps()[0].name, url);
        }
    }
}

// The desktop's opener takes addresses as well as paths; `open_path` hands
// it paths only, so no page text reaches a site without `open_url`'s check.
TEST_F(Commands, OpenPathOpensOnlyPaths) {
    // Only absolute paths open, after "." and ".." are resolved and a doubled leading slash is
    // collapsed; any scheme and any relative or empty path is refused.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/logs/Feature_A001.txt", "/logs/Feature_A001.txt"},
        {"//evil.example/x", "/evil.example/x"},  // a path, whatever it looks like
        {"/a/../b/./report.html", "/b/report.html"},
        {"https://evil.example/x", std::nullopt},
        {"http://evil.example", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"relative/report.txt", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, opened] : cases) {
        auto fresh = std::make_shared<RecordingHost>();
        EXPECT_EQ(call(fresh, "open_path", {{"path", text}}).text, "null") << text;
        if (opened) {
            ASSERT_EQ(fresh->kinds(), std::vector<std::string>{"open"}) << text;
            EXPECT_EQ(fresh->steps()[0].name, *opened);
        } else {
            EXPECT_TRUE(fresh->steps().empty()) << text;
        }
    }
}

TEST_F(Commands, OpenPathAndRevealAnswerNullEvenForMissingPaths) {
    EXPECT_EQ(call(host_, "open_path", {{"path", "/no/such/file"}}).text, "null");
    EXPECT_EQ(call(host_, "reveal", {{"path", "/no/such/file"}}).text, "null");
    // Waits because reveal is asked off the caller's thread; open and reveal must be recorded in
    // that order.
    ASSERT_TRUE(wait_until([&] { return host_->kinds().size() == 2; }));
    ASSERT_EQ(host_->kinds(), (std::vector<std::string>{"open", "reveal"}));
    EXPECT_EQ(host_->steps()[1].name, "/no/such/file");
}

// The file manager is asked over the bus, which may be slow to answer: the
// call is answered at once and the asking happens off the caller's thread.
TEST_F(Commands, RevealNeverBlocksTheCaller) {
    // reveal blocks until release fires, or for sixty seconds at most, and only then records the
    // step.
    struct SlowRevealHost : RecordingHost {
        Signal release;
        std::atomic<bool> revealed{false};
        void reveal(std::string path) override {
            release.sleep_for(std::chrono::seconds(60));
            RecordingHost::reveal(std::move(path));
            revealed.store(true);
        }
    };
    auto host = std::make_shared<SlowRevealHost>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(host, "reveal", {{"path", "/media/SSD1/A001"}}).text, "null");
    // The answer came back while reveal was still blocked.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_FALSE(host->revealed.load());
    // Lets the blocked reveal finish on its own thread.
    host->release.fire();
    EXPECT_TRUE(wait_until([&] { return host->revealed.load(); }));
}

TEST_F(Commands, Defaults) {
    // The operator comes from USER.
    ScopedEnv user("USER", "ana");
    auto a = call(host_, "defaults");
    ASSERT_TRUE(a.ok);
    // today changes from day to day, so it is read from the answer and only its length is checked.
    const std::string today = a.json()["today"];
    // Members appear in key order; logs is the records folder set by the fixture.
    EXPECT_EQ(a.text, "{\"logs\":\"" + logs() + "\",\"operator\":\"ana\",\"os\":\"linux\",\"today\":\"" + today +
                          "\",\"version\":\"" + VQ_VERSION + "\"}");
    EXPECT_EQ(today.size(), 10u);
}

TEST_F(Commands, SettingsLoadRepliesWhatTheFileHolds) {
    // With no settings file the answer is an empty object.
    EXPECT_EQ(call(host_, "settings_load").text, "{}");
    // Any valid JSON value comes back written compactly with keys sorted; trailing text, a cut-off
    // value, an invalid byte or an empty file all give {}.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[1,2]", "[1,2]"},
        {" \n{\"b\":1,\"a\":true}\n ", R"({"a":true,"b":1})"},
        {"{\"a\":1} trailing", "{}"},
        {"{\"a\":", "{}"},
        {"\"text\"", "\"text\""},
        {"{\"a\":\"\xff\"}", "{}"},
        {"", "{}"},
    };
    fs::create_directories(logs());
    for (const auto& [content, reply] : cases) {
        write_file(logs() + "/app-settings.json", content);
        EXPECT_EQ(call(host_, "settings_load").text, reply) << content;
    }
}

TEST_F(Commands, SettingsSaveWritesThePrettyLayoutAndLoadReadsItBack) {
    const json v = json::parse(R"({"b":[1,{}],"a":{"d":null,"c":"x"},"e":[]})");
    auto saved = call(host_, "settings_save", {{"v", v}});
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    // Written with two-space indent and keys sorted, whatever order the value had.
    EXPECT_EQ(read_file(logs() + "/app-settings.json"),
              "{\n  \"a\": {\n    \"c\": \"x\",\n    \"d\": null\n  },\n  \"b\": [\n    1,\n    {}\n  ],\n  \"e\": []\n}");
    // No temporary file is left beside the settings file after saving.
    EXPECT_FALSE(fs::exists(logs() + "/app-settings.json.varezed-tmp"));
    EXPECT_EQ(call(host_, "settings_load").json(), v);
    // Any JSON value is saved as it is, null included.
    EXPECT_TRUE(call(host_, "settings_save", {{"v", nullptr}}).ok);
    EXPECT_EQ(read_file(logs() + "/app-settings.json"), "null");
}

TEST_F(Commands, SettingsSaveRefusedWhenTheRecordsFolderCannotBeMade) {
    write_file(tmp_ / "file", "x");
    // The records folder would have to be made below a plain file, so saving fails.
    ScopedEnv logs("VEXA_QOR_LOGS", tmp_ / "file/logs");
    auto a = call(host_, "settings_save", {{"v", json::object()}});
    EXPECT_FALSE(a.ok);
    // The error begins with the folder that could not be made, followed by a reason.
    EXPECT_EQ(a.text.rfind("cannot make folder " + (tmp_ / "file/logs") + ": ", 0), 0u) << a.text;
}

TEST_F(Commands, HistoryIsNewestFirstAndSkipsBadLines) {
    EXPECT_EQ(call(host_, "history").text, "[]");
    fs::create_directories(logs());
    // Of these five lines only the two objects with a readable roll survive; "not json", the array
    // and the invalid byte are skipped.
    write_file(logs() + "/ledger.jsonl",
               "{\"roll\":\"A001\",\"b\":1,\"a\":2}\nnot json\n[1]\n{\"roll\":\"\xff\"}\n{\"roll\":\"A002\"}\n");
    // Each row says where its card stands now; a line of no copy: none, never safe.
    EXPECT_EQ(call(host_, "history").text,
              R"([{"copies_now":0,"failed_checks":[],"roll":"A002","safe_now":false},)"
              R"({"a":2,"b":1,"copies_now":0,"failed_checks":[],"roll":"A001","safe_now":false}])");
}

// A line whose members are not of the kinds the page reads would reach it
// as it is (and could blank the whole history): left out, and logged.
TEST_F(Commands, HistorySendsOnlyWellFormedEntries) {
    // A fully well-formed entry; "unknown" shows that extra members pass through unchanged.
    const json good = {{"bytes", 10}, {"camera", "ARRI"}, {"card_uuid", "1234ABCD"}, {"date", "2025-03-07"},
                       {"dests", {"/a/A001"}}, {"end_local", "2025-03-07 10:00:00"}, {"files", 2},
                       {"fingerprint", "f"}, {"hash", "xxh64"}, {"legacy_fingerprint", "l"}, {"project", "P"},
                       {"result", "PASS"}, {"roll", "A001"}, {"safe", true}, {"tool", "vexa-qor"},
                       {"verified", {"/a/A001"}}, {"verified_disks", {{"sdb"}}},
                       {"verified_volumes", {"AAAA0001"}}, {"unknown", {1, 2}}};
    const struct {
        const char* key;
        json value;
    } damage[] = {
        {"project", 7},        {"roll", nullptr},         {"result", true},          {"end_local", json::array()},
        {"verified", "/a"},    {"verified", {"/a", 3}},   {"dests", {{"/a"}}},       {"safe", "yes"},
        {"files", -1},         {"bytes", 1.5},            {"camera", json::object()}, {"verified_volumes", {1}},
        {"verified_disks", {"sdb"}}, {"card_uuid", 5},    {"date", 20250307},
    };
    for (const auto& d : damage) {
        json bad = good;
        bad[d.key] = d.value;
        // The damaged line's roll becomes "BAD", except when the roll itself is the damaged
        // member, so only good's row may come back.
        bad["roll"] = d.key == std::string("roll") ? d.value : json("BAD");
        fs::create_directories(logs());
        // Good is entry 1 and the damaged line is entry 2, counted from one.
        write_file(logs() + "/ledger.jsonl", good.dump() + "\n" + bad.dump() + "\n");
        ::testing::internal::CaptureStderr();
        const auto a = call(host_, "history");
        const std::string logged = ::testing::internal::GetCapturedStderr();
        // The row as the ledger holds it, with where its card stands now.
        json row = good;
        // good's one verified copy on its own volume gives it one copy now.
        row["copies_now"] = 1;
        row["failed_checks"] = json::array();
        row["safe_now"] = false;
        EXPECT_EQ(a.json(), json::array({row})) << d.key << " " << d.value;
        // The skipped line is logged by its number and by the member that is not of its kind.
        EXPECT_NE(logged.find("history leaves out ledger entry 2"), std::string::npos) << logged;
        EXPECT_NE(logged.find(std::string("\"") + d.key + "\" is not"), std::string::npos) << logged;
    }
    // A well-formed entry may lack keys: an old line is still history.
    write_file(logs() + "/ledger.jsonl", R"({"project":"P","roll":"A000","result":"PASS"})" "\n");
    EXPECT_EQ(call(host_, "history").json().size(), 1u);
}

// Years of rows are counted and written in parts: every row comes back once,
// newest first, and a card whose entries lie in every part stands the same in each.
TEST_F(Commands, LongHistoryKeepsEveryRowInOrder) {
    constexpr int kEntries = 4500;
    std::string ledger;
    for (int i = 0; i < kEntries; ++i) {
        // Every third entry is the same card, each offload verified on its own volume, so that
        // card's copies add up across every part.
        const bool shared = i % 3 == 0;  // one card offloaded again and again, to a new volume each time
        const json entry = {{"card_uuid", shared ? "CARD" : "C" + std::to_string(i)},
                            {"fingerprint", "f"},
                            {"result", "PASS"},
                            {"roll", "R" + std::to_string(i)},
                            {"verified", {"/nowhere/R" + std::to_string(i)}},
                            {"verified_volumes", {"V" + std::to_string(i)}}};
        ledger += entry.dump() + "\n";
        // Damaged lines after entries 7, 1007, 2007, 3007 and 4007 must be skipped without
        // shifting any row.
        if (i % 1000 == 7) ledger += "damaged\n";
    }
    fs::create_directories(logs());
    write_file(logs() + "/ledger.jsonl", ledger);
    const json rows = call(host_, "history", {{"min_copies", 2}}).json();
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(kEntries));
    for (int k = 0; k < kEntries; ++k) {
        // Newest first: row k holds entry kEntries - 1 - k.
        const int i = kEntries - 1 - k;
        const bool shared = i % 3 == 0;
        ASSERT_EQ(rows[k]["roll"], "R" + std::to_string(i)) << k;
        // The shared card has 1500 entries, each a copy on its own volume, so every one of its
        // rows shows 1500; other cards show 1.
        EXPECT_EQ(rows[k]["copies_now"], shared ? kEntries / 3 : 1) << k;
        // Only the shared card reaches min_copies 2.
        EXPECT_EQ(rows[k]["safe_now"], shared) << k;
    }
}

// Each row is written from its ledger line's own text where that line can
// take the standing's members as it stands: the row is the line's value with
// them set, and the very text the value gives for a line as the ledger
// writes it. The rows are those the ledger's values give, counted as ever.
TEST_F(Commands, HistoryRowsAreTheLinesWithWhereTheirCardStands) {
    // Each of these texts equals its own dump (checked below), so the reply must match the values'
    // text byte for byte.
    const std::vector<std::string> as_written = {
        R"({"card_uuid":"C","fingerprint":"f","roll":"A001","verified":["/x/A001"],"verified_volumes":["V1"]})",
        R"({"card_uuid":"C","fingerprint":"f","roll":"A002","verified":["/y/A002"],"verified_volumes":["V2"]})",
        R"({"a":1,"d":"}{,\"[","roll":"A003","z":[{"q":"]"},{}],"zz":null})",
        R"({"a":"x\\","b":["\\",{"c":"\\\""}],"roll":"A004"})",
        R"({})",
        R"({"roll":"A005","unknown":{"copies_now":7,"safe_now":"nested"}})",
    };
    // Each of these texts differs from its dump, so only the reply's value, not its text, can be
    // compared.
    const std::vector<std::string> other = {
        R"({"roll":"A006","b":1,"a":2})",                          // keys out of order
        R"({"a\u0062":1,"roll":"A007"})",                            // a key with an escape
        R"({"copies_now":99,"failed_checks":7,"roll":"A008","safe_now":true})",  // members it sets
        R"({ "roll" : "A009" })",                                  // not compact
        R"({"project":"Caf\u00e9 \"x\"","roll":"A010","x":1.50e3})",  // escapes and numbers kept as written
        R"({"roll":"A011","roll":"A012"})",                        // a key twice
        "{\"roll\":\"A013\"}\r",
    };
    // The rows as the ledger's values give them, newest first.
    auto from_values = [&](std::uint64_t min_copies) {
        const Records records = read_records().value();
        std::vector<std::size_t> rows;
        // i-- > 0 walks from size - 1 down to 0 with no unsigned wrap, giving newest first.
        for (std::size_t i = records.ledger.size(); i-- > 0;) rows.push_back(i);
        // One standing per row, from the whole ledger and the checks, at the given threshold.
        const std::vector<Standing> now = standings(records.ledger, rows, records.checks, min_copies);
        json out = json::array();
        for (std::size_t r = 0; r < rows.size(); ++r) {
            json row = records.ledger[rows[r]];
            row["copies_now"] = now[r].copies_now;
            row["failed_checks"] = now[r].failed_checks;
            row["safe_now"] = now[r].safe_now;
            out.push_back(std::move(row));
        }
        return out;
    };
    fs::create_directories(logs());
    std::string ledger;
    for (const auto& line : as_written) {
        ASSERT_EQ(json::parse(line).dump(), line);  // as the ledger writes it
        ledger += line + "\n";
    }
    write_file(logs() + "/ledger.jsonl", ledger);
    for (std::uint64_t min_copies : {1, 2}) {
        const json want = from_values(min_copies);
        // With six lines, newest first, index 5 is the first line, whose card has two verified
        // copies.
        ASSERT_EQ(want[5]["copies_now"], 2);  // the card of the first two lines has two copies
        std::string text = "[";
        // A comma goes before every row but the first, since only "[" has been written before it.
        for (const auto& row : want) text += (text.size() > 1 ? "," : "") + json_text(row);
        EXPECT_EQ(call(host_, "history", {{"min_copies", min_copies}}).text, text + "]");
    }
    for (const auto& line : other) ledger += line + "\n";
    write_file(logs() + "/ledger.jsonl", ledger);
    const auto a = call(host_, "history", {{"min_copies", 2}});
    ASSERT_TRUE(a.ok) << a.text;
    // Compared by value, as these lines' own texts are not their dumps.
    EXPECT_EQ(a.json(), from_values(2));
    // Written from the line's own text: its escapes and numbers as written.
    EXPECT_NE(a.text.find(R"({"copies_now":0,"failed_checks":[],"project":"Caf\u00e9 \"x\"","roll":"A010",)"
                          R"("safe_now":false,"x":1.50e3})"),
              std::string::npos)
        << a.text;
}

TEST_F(Commands, SuggestRollStartsAtA001) {
    EXPECT_EQ(call(host_, "suggest_roll", {{"project", "Feature"}}).text, "\"A001\"");
}

TEST_F(Commands, UiTestHandsOverTheScript) {
    {
        // With the variable unset there is no script: null.
        ScopedEnv unset("VEXA_QOR_UI_TEST", std::nullopt);
        EXPECT_EQ(call(host_, "ui_test").text, "null");
    }
    const std::string script = tmp_ / "script.txt";
    // A missing file or an invalid byte gives null; carriage returns are kept, escaped in the
    // reply; an empty file gives an empty string.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {std::nullopt, "null"},                                  // file missing
        {std::string("click #go\r\nwait 2\n"), "\"click #go\\r\\nwait 2\\n\""},
        {std::string("bad \xff byte"), "null"},
        {std::string(""), "\"\""},
    };
    ScopedEnv var("VEXA_QOR_UI_TEST", script);
    for (const auto& [content, reply] : cases) {
        // Removed before each case, so the missing-file case really has no file.
        fs::remove(script);
        if (content) write_file(script, *content);
        EXPECT_EQ(call(host_, "ui_test").text, reply);
    }
}

// Drives shown to the page: a real ext4 image with a known UUID.
class VolumesCommand : public VolumeTest {};

TEST_F(VolumesCommand, ListsBlockVolumesInFieldOrder) {
    // A real ext4 image with a set label and UUID, so its name and id can be checked exactly.
    mount(Mount::ext4(tmp_ / "media/SHOOT", "SHOOT", "0a1b2c3d-1111-2222-3333-444455556666"));
    // tmpfs has no block device, so it must not be listed.
    mount(Mount::tmpfs(tmp_ / "media/RAM", 1 << 20));  // no block device: not a drive
    auto host = std::make_shared<RecordingHost>();
    auto a = call(host, "volumes");
    ASSERT_TRUE(a.ok) << a.text;
    const json list = a.json();
    const std::string mount_point = tmp_ / "media/SHOOT";
    const json* mine = nullptr;
    for (const auto& v : list)
        if (v["mount"] == mount_point) mine = &v;
    ASSERT_NE(mine, nullptr) << a.text;
    // The text keeps field order, not byte order.
    const auto at = a.text.find("\"mount\":\"" + mount_point + "\"");
    ASSERT_NE(at, std::string::npos);
    // The text from this volume's mount key up to its first closing brace, where the keys must
    // appear in the order listed.
    const std::string object = a.text.substr(at, a.text.find('}', at) - at);
    std::size_t last = 0;
    for (const char* key : {"\"mount\"", "\"name\"", "\"fs\"", "\"free\"", "\"total\"", "\"read_only\"",
                            "\"internal\"", "\"bus\"", "\"media\"", "\"card\"", "\"id\"", "\"silent\""}) {
        const auto p = object.find(key);
        ASSERT_NE(p, std::string::npos) << key << " in " << object;
        EXPECT_GE(p, last) << key;
        last = p;
    }
    EXPECT_EQ((*mine)["name"], "SHOOT (" + mount_point + ")");
    EXPECT_EQ((*mine)["fs"], "ext4");
    EXPECT_EQ((*mine)["internal"], false);
    EXPECT_EQ((*mine)["media"], nullptr);
    EXPECT_EQ((*mine)["card"], nullptr);
    // The id is a decimal number, a colon, then the UUID's first eight hex digits in upper case.
    EXPECT_EQ((*mine)["id"], std::to_string(0x0A1B2C3Du) + ":0A1B2C3D");
    EXPECT_EQ((*mine)["silent"], false);
    for (const auto& v : list) EXPECT_NE(v["mount"], tmp_ / "media/RAM");
    // The mount path order is the byte order.
    for (std::size_t i = 1; i < list.size(); ++i)
        EXPECT_LT(list[i - 1]["mount"].get<std::string>(), list[i]["mount"].get<std::string>());
}

// A drive the operator uses stays a drive when a recorder's folder appears
// at its top; a volume with no such tie is still taken for a card.
TEST_F(VolumesCommand, ADriveInUseStaysADrive) {
    const auto& drive = mount(Mount::ext4(tmp_ / "media/SHUTTLE", "SHUTTLE", "0a1b2c3d-1111-2222-3333-444455556666"));
    // A recorder's folder at the top, enough on its own for the volume to be taken for a "Sound"
    // card.
    fs::create_directories(drive.dir() + "/SOUND_001");
    // The drive's displayed name, the key the settings use for ticked drives.
    const std::string name = "SHUTTLE (" + drive.dir() + ")";
    auto host = std::make_shared<RecordingHost>();
    // This mount's card field, or "not listed" if the volume is missing from the answer.
    auto card_of = [&] {
        for (const auto& v : call(host, "volumes").json())
            if (v["mount"] == drive.dir()) return v["card"];
        return json("not listed");
    };
    struct Case {
        const char* what;
        std::optional<json> settings;
        std::optional<json> ledger_line;
        json card;
    };
    // Only being ticked true, or holding a verified copy on this volume's serial, keeps it a
    // drive; a copy verified on another volume does not.
    const std::vector<Case> cases = {
        {"nothing ties it to the offloads", std::nullopt, std::nullopt, "Sound"},
        {"ticked as a drive", json{{"drives", {{name, true}}}}, std::nullopt, nullptr},
        {"known but not ticked", json{{"drives", {{name, false}}}}, std::nullopt, "Sound"},
        {"holds a verified copy", std::nullopt,
         json{{"project", "P"}, {"roll", "A001"}, {"verified", {drive.dir() + "/P/2025-03-07/A001"}},
              {"verified_volumes", {"0A1B2C3D"}}},
         nullptr},
        {"another volume's copy", std::nullopt,
         json{{"project", "P"}, {"roll", "A001"}, {"verified", {"/elsewhere/A001"}},
              {"verified_volumes", {"99999999"}}},
         "Sound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty records folder, so no settings or ledger carry over.
        fs::remove_all(tmp_ / "logs");
        fs::create_directories(tmp_ / "logs");
        if (c.settings) write_file(tmp_ / "logs/app-settings.json", c.settings->dump());
        if (c.ledger_line) write_file(tmp_ / "logs/ledger.jsonl", c.ledger_line->dump() + "\n");
        EXPECT_EQ(card_of(), c.card);
    }
}

}  // namespace
