/*
 * Tests the card report's helpers and its clip check, which runs ffprobe on each clip file and
 * collects duration, resolution, frame rate and codec. Table tests pin down camera-kind detection,
 * clip-id picking, clip extensions, ffprobe field text, PATH splitting and ffprobe lookup. The
 * clip-check tests use one of two probers. One is a shell script named ffprobe, whose canned
 * output or recorded arguments drive each case; the other is the installed ffprobe, run on real,
 * junk, playlist and FIFO files. Several tests poll /proc to show that a killed or stopped prober
 * and its children are gone.
 */
#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "card_fixture.h"
#include "process.h"
#include "testkit.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exact warning expected when clips exist but no ffprobe is found in any probe folder;
// run_clip_check must emit this text word for word.
const char* const kMissing = "ffprobe not installed, clips were not opened (install ffmpeg to add the clip check)";

// Each case goes through both camera_kind and camera_kind_of_scan, which must agree; the scan form
// gets CardFile records built from the same paths, each with size 1.
TEST(CameraKind, EveryText) {
    struct Case {
        std::vector<std::string> paths;
        std::string kind;
    };
    // The expected kinds show several rules. An empty list is Unknown and extensions match in any
    // case. A DCIM folder named by three decimal digits, even non-ASCII ones, decides some kinds.
    // A WAV beside a MOV gives the video kind, while a WAV beside an MXF gives Unknown.
    const std::vector<Case> cases = {
        {{}, "Unknown"},
        {{"A001_C001_0101AB.R3D"}, "RED (R3D)"},
        {{"a/clip.r3d", "XDROOT/x.mxf"}, "RED (R3D)"},
        {{"A001C001.ARI"}, "ARRI (ARRIRAW)"},
        {{"x/A001C001.arx"}, "ARRI (ARRIRAW)"},
        {{"clip.BRAW"}, "Blackmagic (BRAW)"},
        {{"x.CRM"}, "Canon (Cinema RAW Light / XF-AVC)"},
        {{"CONTENTS/CLIPS001/A001C001.MXF"}, "Canon (Cinema RAW Light / XF-AVC)"},
        {{"XDROOT/Clip/MAX_0001.MXF"}, "Sony (XDROOT, X-OCN / XAVC)"},
        {{"PRIVATE/M4ROOT/CLIP/C0001.MP4"}, "Sony (M4ROOT, XAVC S)"},
        {{"A001R1AB/A001C001_230101_R1AB.mxf"}, "ARRI or Sony (MXF)"},
        {{"CLIPS/a001c001_230101.mxf"}, "Unknown"},       // neither the pattern nor "/A"
        {{"B001C001_230101.mxf", "x/notes.txt"}, "ARRI or Sony (MXF)"},  // conditions met by different paths
        {{"clip.mxf"}, "Unknown"},                        // no path holds '/'
        {{"DCIM/100GOPRO/GX010001.MP4"}, "GoPro"},
        {{"DCIM/123GOPRO/G0010001.JPG"}, "GoPro"},
        {{"DCIM/\u0661\u0662\u0663GOPRO/G0010001.JPG"}, "GoPro"},  // \d is any decimal digit
        {{"DCIM/100MEDIA/DJI_0001.MP4"}, "DJI"},
        {{"DCIM/100CANON/IMG_0001.JPG"}, "Stills / consumer camera (DCIM)"},
        {{"a.wav", "b.mov"}, "Video files (MOV/MP4)"},
        {{"a.WAV"}, "Sound recorder (WAV)"},
        {{"a.wav", "b.mxf"}, "Unknown"},
        {{"clip.mp4"}, "Video files (MOV/MP4)"},
        {{"notes.txt"}, "Unknown"},
    };
    for (const auto& c : cases) {
        // what joins the case's paths so a failure message shows which case broke.
        std::string what;
        for (const auto& p : c.paths) what += p + " ";
        EXPECT_EQ(camera_kind(c.paths), c.kind) << what;
        std::vector<CardFile> files;
        for (const auto& p : c.paths) files.push_back(CardFile{p, 1, 0, 0});
        EXPECT_EQ(camera_kind_of_scan(files), c.kind) << what;
    }
}

// Patterns are tried in order, and the first one matching any path alone supplies the candidates.
// In the C003 case, B002 would count twice under the folder pattern yet loses. Each path counts
// once, the most frequent id wins, and ties go to the id that sorts first by bytes.
TEST(ClipNames, PatternsInOrderAndMostCommonId) {
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> id;
    };
    const std::vector<Case> cases = {
        {{"A001R1AB/A001C001_230101_R1AB.mxf", "A001R1AB/A001C002_230101_R1AB.mxf"}, "A001"},
        {{"B002R1AB/clip.mov"}, "B002"},                                     // second pattern
        {{"B002R1AB/C003C001_x.mov", "B002R1AB/other.mov"}, "C003"},         // first pattern wins alone
        {{"A001_C001_x.mov"}, "A001"},                                       // third
        {{"X/A001_20230101_C001.mov"}, "A001"},                              // fourth
        {{"a001c001_x.mov", "A001c001_x.mov"}, std::nullopt},                // case-sensitive
        {{"XA001C001_x.mov"}, std::nullopt},                                 // not at a name start
        {{"A001C001_x/A001C002_y.mov", "B002C001_z.mov", "B002C002_w.mov"}, "B002"},  // a path counts once
        {{"B002C001_a.mov", "A001C001_a.mov"}, "A001"},                      // tie: byte order
        {{"A001C001_a.mov", "B002C001_a.mov"}, "A001"},
        {{"Z009C001_a.mov", "Z009C002_a.mov", "A001C001_a.mov"}, "Z009"},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string what;
        for (const auto& p : c.paths) what += p + " ";
        EXPECT_EQ(clip_names(c.paths), c.id) << what;
    }
}

// Clip files are told apart by extension alone, in any case: mxf, mov, mp4, mts, m2ts and avi. A
// bare name, a trailing space or a sidecar such as .mov.xml does not count.
TEST(ClipFiles, ByExtension) {
    for (const char* p : {"a.mxf", "A/B.MOV", "c.mp4", "d.MTS", "e.m2ts", "f.AVI"}) {
        EXPECT_TRUE(is_clip_file(CardFile{p, 1, 0, 0})) << p;
    }
    for (const char* p : {"a.mkv", "mov", "a.mov.xml", "a.wav", "a.mp4 "}) {
        EXPECT_FALSE(is_clip_file(CardFile{p, 1, 0, 0})) << p;
    }
}

// ffprobe_field gives JSON strings without quotes and any other value as compact JSON, so 1920
// becomes "1920" and null becomes "null". A missing key, or an input that is not an object, gives
// nullopt.
TEST(FfprobeField, StringsAsTheyAreOthersAsJson) {
    nlohmann::json stream = {{"width", 1920}, {"codec_name", "h264"}, {"rate", 23.976},
                             {"none", nullptr}, {"flag", true}, {"list", {1, "a"}},
                             {"obj", {{"k", "v"}}}, {"text", "\"q\""}};
    struct Case {
        const char* key;
        std::optional<std::string> text;
    };
    const std::vector<Case> cases = {
        {"width", "1920"}, {"codec_name", "h264"}, {"rate", "23.976"}, {"none", "null"},
        {"flag", "true"},  {"list", "[1,\"a\"]"},  {"obj", "{\"k\":\"v\"}"}, {"text", "\"q\""},
        {"height", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ffprobe_field(stream, c.key), c.text) << c.key;
    EXPECT_EQ(ffprobe_field(nlohmann::json::array({1}), "width"), std::nullopt);
    EXPECT_EQ(ffprobe_field(nlohmann::json("width"), "width"), std::nullopt);
}

// probe_folders splits on ':' only, so ';' and spaces stay inside a piece. Empty pieces are kept,
// including the single one for an empty PATH, and the three fallback folders follow. A null PATH
// yields just the fallbacks.
TEST(ProbeFolders, PathSplitOnColonsThenFallbacks) {
    const std::vector<std::string> fallbacks = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    // with appends the fallbacks to the expected PATH pieces: "/a::/b:" expects /a, empty, /b,
    // empty, then the three fallbacks.
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), fallbacks.begin(), fallbacks.end());
        return head;
    };
    EXPECT_EQ(probe_folders(nullptr), fallbacks);
    EXPECT_EQ(probe_folders(""), with({""}));
    EXPECT_EQ(probe_folders("/a:/b c;d"), with({"/a", "/b c;d"}));
    EXPECT_EQ(probe_folders("/a::/b:"), with({"/a", "", "/b", ""}));

    // ScopedEnv sets PATH for the rest of the test so default_probe_setup reads it; the default
    // per-clip limit is 120 seconds.
    test::ScopedEnv path("PATH", "/x:/y");
    EXPECT_EQ(default_probe_setup().folders, with({"/x", "/y"}));
    EXPECT_EQ(default_probe_setup().limit, 120s);
}

// Folders are searched in order, and the first entry that resolves to a regular file wins. A
// directory named ffprobe and a dangling link are skipped. A link to a real file is returned as
// the link's own path, not its target.
TEST(FindFfprobe, FirstRegularFileFollowingLinks) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "folder/ffprobe");          // not a file
    std::filesystem::create_directories(dir / "dangling");
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling/ffprobe").c_str()), 0);
    test::write_file(dir / "real/ffprobe", "");
    std::filesystem::create_directories(dir / "linked");
    ASSERT_EQ(::symlink("../real/ffprobe", (dir / "linked/ffprobe").c_str()), 0);
    test::write_file(dir / "second/ffprobe", "");

    EXPECT_EQ(find_ffprobe({dir / "none", dir / "folder", dir / "dangling", dir / "linked", dir / "real"}, "ffprobe"),
              dir / "linked/ffprobe");
    // The trailing slash on real/ must not leave a doubled separator, and the earlier folder wins
    // over second.
    EXPECT_EQ(find_ffprobe({dir / "real/", dir / "second"}, "ffprobe"), dir / "real/ffprobe");
    EXPECT_EQ(find_ffprobe({dir / "none", dir / "folder"}, "ffprobe"), std::nullopt);
    EXPECT_EQ(find_ffprobe({}, "ffprobe"), std::nullopt);

    // An empty folder is the current folder.
    std::string old = std::filesystem::current_path();
    // The empty-folder case resolves against the working directory, so it is switched to real and
    // restored afterwards for later tests.
    std::filesystem::current_path(dir / "real");
    // An empty folder yields the bare program name, not a joined path.
    EXPECT_EQ(find_ffprobe({""}, "ffprobe"), "ffprobe");
    std::filesystem::current_path(old);
}

// A card with one of everything the clip check meets.
struct ClipCard {
    // Temporary card root; files holds paths relative to it in the order added, which is the order
    // clip results are expected back.
    test::TempDir dir;
    std::vector<CardFile> files;
    // Six files go on the card: a video clip and its XML sidecar, an audio-only MOV, 64 KiB of
    // random bytes named .mxf, an MTS copy of the video, and an MKV. The extension rule leaves
    // four clips.
    ClipCard() {
        const std::string video = test::read_file(test::sample_video_clip());
        add("A001/A001C001_230101_R1AB.mov", video);
        add("A001/A001C001_230101_R1AB.xml", "<x/>");
        add("A001/SOUND_01.mov", test::read_file(test::sample_audio_clip()));
        add("A001/JUNK_01.mxf", test::random_bytes(64 * 1024, 7));
        add("A001/C0002.MTS", video);
        add("A001/other.mkv", video);  // not a clip by name
    }
    // Writes the bytes under the card and records the relative path with its true byte size, which
    // results are later compared against.
    void add(const std::string& rel, const std::string& bytes) {
        test::write_file(dir / rel, bytes);
        files.push_back(CardFile{rel, static_cast<std::int64_t>(bytes.size()), 0, 0});
    }
};

// Uses the installed ffprobe on ClipCard. Clips come back in card order without the sidecar or the
// MKV. The audio clip has a duration but no picture fields, and only the junk file, with duration
// 0, raises a warning.
TEST(RunClipCheck, RealFfprobe) {
    // Fails instead of skipping, so a host without ffprobe reports this test as failed.
    if (!find_ffprobe(default_probe_setup().folders, "ffprobe")) GTEST_FAIL() << "ffprobe is not installed";
    ClipCard card;
    ClipCheck check = run_clip_check(card.dir.path(), card.files);

    ASSERT_EQ(check.clips.size(), 4u);
    const ClipResult& video = check.clips[0];
    EXPECT_EQ(video.path, "A001/A001C001_230101_R1AB.mov");
    EXPECT_EQ(video.size, card.files[0].size);
    EXPECT_NEAR(video.duration, 1.0, 0.1);
    EXPECT_EQ(video.res, "320x240");
    EXPECT_EQ(video.fps, "25/1");
    EXPECT_EQ(video.codec, "mpeg4");

    const ClipResult& audio = check.clips[1];
    EXPECT_EQ(audio.path, "A001/SOUND_01.mov");
    EXPECT_GT(audio.duration, 0.5);
    EXPECT_EQ(audio.res, std::nullopt);
    EXPECT_EQ(audio.fps, std::nullopt);
    EXPECT_EQ(audio.codec, std::nullopt);

    const ClipResult& junk = check.clips[2];
    EXPECT_EQ(junk.path, "A001/JUNK_01.mxf");
    EXPECT_EQ(junk.size, 64u * 1024);
    EXPECT_EQ(junk.duration, 0);
    EXPECT_EQ(junk.res, std::nullopt);

    EXPECT_EQ(check.clips[3].path, "A001/C0002.MTS");
    EXPECT_EQ(check.clips[3].res, "320x240");

    // The audio clip lacks resolution, frame rate and codec, yet produces no warning; only the
    // file that would not open does.
    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: A001/JUNK_01.mxf (not a video)"));
}

// Every clip of the shared camera-card fixture must open at 320x240 with no warnings; sizes are
// given as 1 and not checked.
TEST(RunClipCheck, FixtureCardOpensEveryClip) {
    test::TempDir dir;
    test::CameraCard layout = test::make_camera_card(dir.path());
    std::vector<CardFile> files;
    for (const auto& f : layout.files) files.push_back(CardFile{f, 1, 0, 0});
    ClipCheck check = run_clip_check(dir.path(), files);
    ASSERT_EQ(check.clips.size(), layout.clips.size());
    for (std::size_t i = 0; i < layout.clips.size(); ++i) {
        EXPECT_EQ(check.clips[i].path, layout.clips[i]);
        EXPECT_EQ(check.clips[i].res, "320x240");
    }
    EXPECT_THAT(check.warnings, IsEmpty());
}

TEST(RunClipCheck, MissingProber) {
    ClipCard card;
    test::TempDir empty;
    // The folder list holds an empty temp folder and the empty string, meaning the working
    // directory; with no ffprobe found there, no clips come back, only the missing-prober warning.
    ClipCheck check = run_clip_check(card.dir.path(), card.files, ProbeSetup{{empty.path(), ""}, 10s});
    EXPECT_THAT(check.clips, IsEmpty());
    EXPECT_THAT(check.warnings, ElementsAre(kMissing));

    // No clips: the prober is not even looked for.
    std::vector<CardFile> no_clips = {CardFile{"A001/A001C001_230101_R1AB.xml", 4, 0, 0}};
    // Only a sidecar is passed, so with nothing to probe no missing-prober warning appears.
    ClipCheck none = run_clip_check(card.dir.path(), no_clips, ProbeSetup{{empty.path()}, 10s});
    EXPECT_THAT(none.clips, IsEmpty());
    EXPECT_THAT(none.warnings, IsEmpty());
}

// A stand-in prober on PATH that prints a fixed answer.
class FakeProber {
public:
    // Writes body as a /bin/sh script named ffprobe in the prober's own temp folder and makes it
    // executable. Putting dir() in the probe folders or first on PATH selects it.
    explicit FakeProber(const std::string& body) {
        test::write_file(dir_ / "ffprobe", "#!/bin/sh\n" + body + "\n");
        ::chmod((dir_ / "ffprobe").c_str(), 0755);
    }
    const std::string& dir() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

// In each case the script cats a canned answer file, and the test checks how run_clip_check turns
// that into one result and at most one warning.
TEST(RunClipCheck, ProberOutputCases) {
    struct Case {
        const char* what;
        std::string output;
        double duration;
        std::optional<std::string> res, fps, codec;
        std::optional<std::string> warning;
    };
    const std::string kNotVideo = "clip would not open: A001/clip.mov (not a video)";
    const std::string kNoDuration = "clip reports no duration: A001/clip.mov";
    // Output that is empty, unparsable, an array or missing format is reported as not a video. A
    // duration that is not a string, or a string whose number is not finite, gives "reports no
    // duration" and 0. "+1e1" parses to 10. "-1" is kept as -1 but still warns. Resolution is
    // width and height joined by "x" using ffprobe_field text, so a missing height leaves "1920x".
    // Codec falls back to codec_tag_string.
    const std::vector<Case> cases = {
        {"empty object", "{}", 0, {}, {}, {}, kNotVideo},
        {"not JSON", "garbage", 0, {}, {}, {}, kNotVideo},
        {"no output", "", 0, {}, {}, {}, kNotVideo},
        {"array", "[{\"format\":{}}]", 0, {}, {}, {}, kNotVideo},
        {"duration N/A", R"({"format":{"duration":"N/A"}})", 0, {}, {}, {}, kNoDuration},
        {"duration as a number", R"({"format":{"duration":12.5}})", 0, {}, {}, {}, kNoDuration},
        {"negative duration", R"({"format":{"duration":"-1"}})", -1, {}, {}, {}, kNoDuration},
        {"good", R"({"format":{"duration":"12.500000"},"streams":[{"codec_name":"prores","width":3840,"height":2160,"r_frame_rate":"24000/1001"}]})",
         12.5, "3840x2160", "24000/1001", "prores", std::nullopt},
        {"tag when no name, no height",
         R"({"format":{"duration":"+1e1"},"streams":[{"codec_type":"audio"},{"codec_tag_string":"avc1","width":1920}]})",
         10, "1920x", std::nullopt, "avc1", std::nullopt},
        {"stream without format",
         R"({"streams":[{"codec_name":"h264","width":"w","height":null}]})", 0, "wxnull", std::nullopt, "h264",
         kNotVideo},
        {"spaces in duration", R"({"format":{"duration":" 1"}})", 0, {}, {}, {}, kNoDuration},
        // Not a length of time: the records would hold no number and the runtime none either.
        {"duration nan", R"({"format":{"duration":"nan"}})", 0, {}, {}, {}, kNoDuration},
        {"duration inf", R"({"format":{"duration":"inf"}})", 0, {}, {}, {}, kNoDuration},
        {"duration -infinity", R"({"format":{"duration":"-infinity"}})", 0, {}, {}, {}, kNoDuration},
        {"duration out of range", R"({"format":{"duration":"1e999"}})", 0, {}, {}, {}, kNoDuration},
    };
    // One one-byte clip on a shared card; only the prober's answer changes between cases.
    test::TempDir card;
    test::write_file(card / "A001/clip.mov", "x");
    std::vector<CardFile> files = {CardFile{"A001/clip.mov", 1, 0, 0}};
    for (const auto& c : cases) {
        test::TempDir out;
        test::write_file(out / "answer", c.output);
        // The answer path goes inside single quotes in the script, so a temp path without a quote
        // reaches cat intact.
        FakeProber prober("cat '" + (out / "answer") + "'");
        // The call below passes no setup, so the default reads PATH; /usr/bin and /bin stay on it
        // so the script can find cat.
        test::ScopedEnv path("PATH", prober.dir() + ":/usr/bin:/bin");
        ClipCheck check = run_clip_check(card.path(), files);
        ASSERT_EQ(check.clips.size(), 1u) << c.what;
        const ClipResult& r = check.clips[0];
        EXPECT_EQ(r.duration, c.duration) << c.what;
        EXPECT_EQ(r.res, c.res) << c.what;
        EXPECT_EQ(r.fps, c.fps) << c.what;
        EXPECT_EQ(r.codec, c.codec) << c.what;
        if (c.warning) {
            EXPECT_THAT(check.warnings, ElementsAre(*c.warning)) << c.what;
        } else {
            EXPECT_THAT(check.warnings, IsEmpty()) << c.what;
        }
    }
}

// A clip path with spaces, $(x) and quotes must reach the prober as one unchanged argument; the
// script appends each argument it gets on its own line.
TEST(RunClipCheck, ProberGetsTheClipAsOneArgument) {
    test::TempDir card;
    test::write_file(card / "A 001/$(x) 'q'.mov", "x");
    test::TempDir out;
    FakeProber prober("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (out / "args") + "'; done; echo '{}'");
    ClipCheck check = run_clip_check(card.path(), {CardFile{"A 001/$(x) 'q'.mov", 1, 0, 0}},
                                     ProbeSetup{{prober.dir()}, 10s});
    // Logging is limited to errors, the file protocol and four demuxers are whitelisted, the
    // listed entries are read and JSON output is asked for. The absolute clip path comes last as
    // the eleventh argument, which the hanging-prober test matches on.
    EXPECT_EQ(test::read_file(out / "args"),
              "-v\nerror\n-protocol_whitelist\nfile\n-format_whitelist\nmov,mxf,mpegts,avi\n-show_entries\nformat=duration:stream=codec_name,codec_tag_string,width,height,r_frame_rate\n"
              "-of\njson\n" + card.path() + "/A 001/$(x) 'q'.mov\n");
    // The script answers {}, so the clip is reported as not a video.
    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: A 001/$(x) 'q'.mov (not a video)"));
}

TEST(RunClipCheck, HangingProberIsKilledAndTheNextClipTried) {
    test::TempDir card;
    test::write_file(card / "a.mov", "x");
    test::write_file(card / "b.mov", "x");
    test::TempDir out;
    // Hangs on the first clip (with a child of its own), answers on the second.
    FakeProber prober("case \"${11}\" in *a.mov) echo $$ > '" + (out / "pid") + "'; sleep 60 & echo $! > '" +
                      (out / "child") + "'; wait;; *) echo '{\"format\":{\"duration\":\"2\"}}';; esac");
    // The fake's folder is the only probe folder, and the 2 s per-clip limit bounds the hang.
    ClipCheck check = run_clip_check(card.path(), {CardFile{"a.mov", 1, 0, 0}, CardFile{"b.mov", 1, 0, 0}},
                                     ProbeSetup{{prober.dir()}, 2s});
    ASSERT_EQ(check.clips.size(), 2u);
    EXPECT_EQ(check.clips[0].duration, 0);
    EXPECT_EQ(check.clips[1].duration, 2);
    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: a.mov (timed out after 2 s)"));

    // Both the prober and its child are gone (or zombies awaiting a reaper).
    for (const char* f : {"pid", "child"}) {
        // Each recorded pid is polled up to 500 times, 10 ms apart, about 5 s. A missing /proc
        // entry or state Z counts as gone, so the kill must reach the script's background child as
        // well as the script.
        std::string pid = test::read_file(out / f);
        // Drops the newline echo wrote so the pid forms a valid /proc path.
        pid.erase(pid.find_last_not_of('\n') + 1);
        bool dead = false;
        for (int i = 0; i < 500 && !dead; ++i) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string p, comm, state;
            // /proc/<pid>/stat starts with the pid, the command in parentheses and a one-letter
            // state; a failed read means the process has gone.
            if (!(stat >> p >> comm >> state) || state == "Z") dead = true;
            else std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(dead) << f << " " << pid;
    }
}


// Watches a FIFO from the writing side: a writer can open it without waiting
// only while some process has it open for reading, so `opened` says whether
// anything ever opened it. Opening it also lets a reader blocked on it go on.
class FifoWatch {
public:
    // Makes the FIFO and starts polling at once, so it is watched before any prober runs.
    explicit FifoWatch(std::string path) : path_(std::move(path)) {
        EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0) << path_;
        thread_ = std::thread([this] {
            while (!done_.load()) {
                // With O_NONBLOCK, a write-only open with no reader fails at once instead of
                // blocking, so the loop keeps seeing done_; O_CLOEXEC keeps the descriptor out of
                // child processes.
                int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    opened = true;
                    ::close(fd);
                }
                // The short sleep keeps the loop from spinning between open attempts.
                std::this_thread::sleep_for(5ms);
            }
        });
    }
    // Sets done_ and joins, so the thread stops using path_ before members are destroyed.
    ~FifoWatch() {
        done_ = true;
        thread_.join();
    }
    // Written by the watch thread and read by the test thread, hence atomic; it only ever goes
    // from false to true.
    std::atomic<bool> opened{false};

private:
    std::string path_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A clip whose bytes are a playlist or a manifest names files anywhere; the
// real prober must refuse it as not a video and open nothing it names.
TEST(RunClipCheck, PlaylistsAndManifestsOpenNothingOutsideTheCard) {
    if (!find_ffprobe(default_probe_setup().folders, "ffprobe")) GTEST_FAIL() << "ffprobe is not installed";
    test::TempDir outside;
    test::write_file(outside / "video.mov", test::read_file(test::sample_video_clip()));
    FifoWatch fifo(outside / "fifo.mov");
    // hls and dash build a minimal HLS playlist and DASH manifest whose single media entry is
    // target, so a prober that followed them would open that path.
    auto hls = [](const std::string& target) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\n" + target + "\n#EXT-X-ENDLIST\n";
    };
    auto dash = [](const std::string& target) {
        return R"(<?xml version="1.0" encoding="UTF-8"?>
<MPD xmlns="urn:mpeg:dash:schema:mpd:2011" type="static" mediaPresentationDuration="PT1S" minBufferTime="PT1S">
 <Period><AdaptationSet mimeType="video/mp4"><Representation id="1" bandwidth="1000" width="320" height="240">
  <BaseURL>)" + target + R"(</BaseURL></Representation></AdaptationSet></Period></MPD>
)";
    };
    struct Case {
        const char* what;
        std::string clip;
        std::string bytes;
    };
    // Clip names keep clip extensions, so every file is probed. The targets are the watched FIFO
    // and a real video outside the card, one of them given as a file URL.
    const std::vector<Case> cases = {
        {"HLS naming a FIFO", "A001/C001.mov", hls(outside / "fifo.mov")},
        {"HLS naming a video", "A001/C002.MP4", hls(outside / "video.mov")},
        {"HLS naming a file URL", "A001/C003.mts", hls("file://" + outside / "fifo.mov")},
        {"DASH naming a FIFO", "A001/C004.mp4", dash(outside / "fifo.mov")},
        {"DASH naming a video", "A001/C005.mxf", dash(outside / "video.mov")},
    };
    for (const auto& c : cases) {
        test::TempDir card;
        test::write_file(card / c.clip, c.bytes);
        // A 30 s per-clip limit bounds a prober that blocks on the FIFO.
        ClipCheck check = run_clip_check(card.path(), {CardFile{c.clip, static_cast<std::int64_t>(c.bytes.size()), 0, 0}},
                                         ProbeSetup{default_probe_setup().folders, 30s});
        ASSERT_EQ(check.clips.size(), 1u) << c.what;
        EXPECT_EQ(check.clips[0].res, std::nullopt) << c.what;
        EXPECT_EQ(check.clips[0].duration, 0) << c.what;
        EXPECT_THAT(check.warnings, ElementsAre("clip would not open: " + c.clip + " (not a video)")) << c.what;
    }
    // Checked once after every case, since a FIFO open during any case would have set opened.
    EXPECT_FALSE(fifo.opened.load());
}

// Every container a camera writes still opens with the real prober.
TEST(RunClipCheck, CameraContainersOpen) {
    if (!find_ffprobe(default_probe_setup().folders, "ffprobe")) GTEST_FAIL() << "ffprobe is not installed";
    test::TempDir card;
    std::vector<CardFile> files;
    // Makes a one-second 320x240 test pattern in each container with ffmpeg from /usr/bin, using
    // mpeg2video for MXF and MPEG-TS and mpeg4 otherwise.
    for (const char* name : {"a.mov", "b.mp4", "c.mxf", "d.mts", "e.m2ts", "f.avi"}) {
        const std::string out = card / name;
        // Names ending in "ts" use the mpegts muxer; other names use the text after the first two
        // characters, so "c.mxf" gives "mxf".
        const std::string format = std::string(name).ends_with("ts") ? "mpegts" : std::string(name).substr(2);
        const std::string codec = format == "mxf" || format == "mpegts" ? "mpeg2video" : "mpeg4";
        auto made = run_program({"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc=duration=1:size=320x240:rate=25", "-c:v", codec, "-f",
                                 format == "mp4" ? "mp4" : format, out},
                                60s, 4096);
        // The run must have happened, not timed out, and exited with status 0.
        ASSERT_TRUE(made && !made->timed_out && WIFEXITED(made->wait_status) && WEXITSTATUS(made->wait_status) == 0)
            << name;
        files.push_back(CardFile{name, 1, 0, 0});
    }
    ClipCheck check = run_clip_check(card.path(), files);
    ASSERT_EQ(check.clips.size(), files.size());
    for (const auto& clip : check.clips) {
        EXPECT_EQ(clip.res, "320x240") << clip.path;
        // Only resolution and a duration within 0.2 s of one second are checked; sizes are given
        // as 1.
        EXPECT_NEAR(clip.duration, 1.0, 0.2) << clip.path;
    }
    EXPECT_THAT(check.warnings, IsEmpty());
}

// A clip that never answers (a FIFO holds the real prober in its open) is
// given up at its own limit, and the whole check at the step's limit: every
// clip after that is named as not opened, and still gets its result.
TEST(RunClipCheck, HungClipsAreBoundedOneByOneAndInAll) {
    if (!find_ffprobe(default_probe_setup().folders, "ffprobe")) GTEST_FAIL() << "ffprobe is not installed";
    test::TempDir card;
    const std::string video = test::read_file(test::sample_video_clip());
    std::vector<CardFile> files;
    // FIFOs with no writer make the real prober block in open; they are recorded with size 0.
    for (const char* name : {"A001/C001.mov", "A001/C002.mov", "A001/C003.mov"}) {
        std::filesystem::create_directories(card / "A001");
        ASSERT_EQ(::mkfifo((card / name).c_str(), 0644), 0);
        files.push_back(CardFile{name, 0, 0, 0});
    }
    // A real video after the FIFOs shows the check carries on past them.
    test::write_file(card / "A001/C004.mov", video);
    files.push_back(CardFile{"A001/C004.mov", static_cast<std::int64_t>(video.size()), 0, 0});

    // Each hung clip at its own limit; the good one after them still opens.
    ClipCheck each = run_clip_check(card.path(), files, ProbeSetup{default_probe_setup().folders, 1s, 10min});
    EXPECT_THAT(each.warnings, ElementsAre("clip would not open: A001/C001.mov (timed out after 1 s)",
                                           "clip would not open: A001/C002.mov (timed out after 1 s)",
                                           "clip would not open: A001/C003.mov (timed out after 1 s)"));
    ASSERT_EQ(each.clips.size(), 4u);
    EXPECT_EQ(each.clips[3].res, "320x240");

    // The step's limit ends the first hung clip and leaves the rest unopened.
    ClipCheck all = run_clip_check(card.path(), files, ProbeSetup{default_probe_setup().folders, 10s, 2s});
    EXPECT_THAT(all.warnings, ElementsAre("clip not opened: A001/C001.mov (the clip check stopped after 2 s)",
                                          "clip not opened: A001/C002.mov (the clip check stopped after 2 s)",
                                          "clip not opened: A001/C003.mov (the clip check stopped after 2 s)",
                                          "clip not opened: A001/C004.mov (the clip check stopped after 2 s)"));
    ASSERT_EQ(all.clips.size(), 4u);
    for (const auto& clip : all.clips) EXPECT_EQ(clip.res, std::nullopt) << clip.path;
    EXPECT_EQ(all.clips[3].size, video.size());
}

// Our own running prober, when there is one.
std::optional<pid_t> running_prober() {
    // Scans /proc for a process whose parent is this test process and whose command is (ffprobe),
    // returning the first one found.
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string pid, comm, state;
        pid_t parent = 0;
        // Entries that are not processes have no stat file, so the read fails and they are
        // skipped.
        if (stat >> pid >> comm >> state >> parent && parent == ::getpid() && comm == "(ffprobe)")
            return static_cast<pid_t>(std::stol(pid));
    }
    return std::nullopt;
}

// A stop while the real prober hangs on a clip ends the check within
// moments, long before the prober's own limit, and the prober is gone.
TEST(RunClipCheck, StopEndsAHungProber) {
    if (!find_ffprobe(default_probe_setup().folders, "ffprobe")) GTEST_FAIL() << "ffprobe is not installed";
    test::TempDir card;
    ASSERT_EQ(::mkfifo((card / "a.mov").c_str(), 0644), 0);
    test::write_file(card / "b.mov", test::read_file(test::sample_video_clip()));
    std::atomic<bool> stop{false};
    // Both limits are an hour, so only the stop flag in the fourth field can end the hung prober
    // quickly.
    ProbeSetup setup{default_probe_setup().folders, std::chrono::hours(1), std::chrono::hours(1), &stop};
    std::vector<std::string> told;
    // The check runs on another thread so this one can wait for the prober and then raise stop;
    // the callback records each clip name it is handed and returns true to go on.
    auto checking = std::async(std::launch::async, [&] {
        return run_clip_check(card.path(), {CardFile{"a.mov", 0, 0, 0}, CardFile{"b.mov", 1, 0, 0}}, setup,
                              [&](std::size_t, std::size_t, const std::string& next) {
                                  told.push_back(next);
                                  return true;
                              });
    });
    std::optional<pid_t> prober;
    // Polls up to 6000 times at 10 ms, about a minute, for ffprobe to appear as this process's
    // child blocked on the a.mov FIFO.
    for (int i = 0; i < 6000 && !prober; ++i) {
        prober = running_prober();
        if (!prober) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(prober) << "the prober never started";
    stop = true;
    // Generous: the prober's own limit is an hour.
    ASSERT_EQ(checking.wait_for(120s), std::future_status::ready);
    ClipCheck check = checking.get();
    // Unlike the time limits, a stop leaves no clips and no warnings, and b.mov is never handed to
    // the callback.
    EXPECT_THAT(check.clips, IsEmpty());
    EXPECT_THAT(check.warnings, IsEmpty());
    EXPECT_THAT(told, ElementsAre("a.mov"));  // nothing after the stop
    // The prober's pid must be gone, now belong to another program, or be a zombie.
    std::ifstream gone("/proc/" + std::to_string(*prober) + "/stat");
    std::string pid, comm, state;
    EXPECT_TRUE(!(gone >> pid >> comm >> state) || comm != "(ffprobe)" || state == "Z");
}

}  // namespace
}  // namespace vq
