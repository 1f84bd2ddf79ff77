#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "card_fixture.h"
#include "testkit.h"

namespace vq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const char* const kMissing = "ffprobe not installed, clips were not opened (install ffmpeg to add the clip check)";

TEST(CameraKind, EveryText) {
    struct Case {
        std::vector<std::string> paths;
        std::string kind;
    };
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
        std::string what;
        for (const auto& p : c.paths) what += p + " ";
        EXPECT_EQ(camera_kind(c.paths), c.kind) << what;
        std::vector<CardFile> files;
        for (const auto& p : c.paths) files.push_back(CardFile{p, 1, 0, 0});
        EXPECT_EQ(camera_kind_of_scan(files), c.kind) << what;
    }
}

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

TEST(ClipFiles, ByExtension) {
    for (const char* p : {"a.mxf", "A/B.MOV", "c.mp4", "d.MTS", "e.m2ts", "f.AVI"}) {
        EXPECT_TRUE(is_clip_file(CardFile{p, 1, 0, 0})) << p;
    }
    for (const char* p : {"a.mkv", "mov", "a.mov.xml", "a.wav", "a.mp4 "}) {
        EXPECT_FALSE(is_clip_file(CardFile{p, 1, 0, 0})) << p;
    }
}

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

TEST(ProbeFolders, PathSplitOnColonsThenFallbacks) {
    const std::vector<std::string> fallbacks = {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), fallbacks.begin(), fallbacks.end());
        return head;
    };
    EXPECT_EQ(probe_folders(nullptr), fallbacks);
    EXPECT_EQ(probe_folders(""), with({""}));
    EXPECT_EQ(probe_folders("/a:/b c;d"), with({"/a", "/b c;d"}));
    EXPECT_EQ(probe_folders("/a::/b:"), with({"/a", "", "/b", ""}));

    test::ScopedEnv path("PATH", "/x:/y");
    EXPECT_EQ(default_probe_setup().folders, with({"/x", "/y"}));
    EXPECT_EQ(default_probe_setup().limit, 120s);
}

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
    EXPECT_EQ(find_ffprobe({dir / "real/", dir / "second"}, "ffprobe"), dir / "real/ffprobe");
    EXPECT_EQ(find_ffprobe({dir / "none", dir / "folder"}, "ffprobe"), std::nullopt);
    EXPECT_EQ(find_ffprobe({}, "ffprobe"), std::nullopt);

    // An empty folder is the current folder.
    std::string old = std::filesystem::current_path();
    std::filesystem::current_path(dir / "real");
    EXPECT_EQ(find_ffprobe({""}, "ffprobe"), "ffprobe");
    std::filesystem::current_path(old);
}

// A card with one of everything the clip check meets.
struct ClipCard {
    test::TempDir dir;
    std::vector<CardFile> files;
    ClipCard() {
        const std::string video = test::read_file(test::sample_video_clip());
        add("A001/A001C001_230101_R1AB.mov", video);
        add("A001/A001C001_230101_R1AB.xml", "<x/>");
        add("A001/SOUND_01.mov", test::read_file(test::sample_audio_clip()));
        add("A001/JUNK_01.mxf", test::random_bytes(64 * 1024, 7));
        add("A001/C0002.MTS", video);
        add("A001/other.mkv", video);  // not a clip by name
    }
    void add(const std::string& rel, const std::string& bytes) {
        test::write_file(dir / rel, bytes);
        files.push_back(CardFile{rel, static_cast<std::int64_t>(bytes.size()), 0, 0});
    }
};

TEST(RunClipCheck, RealFfprobe) {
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

    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: A001/JUNK_01.mxf"));
}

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
    ClipCheck check = run_clip_check(card.dir.path(), card.files, ProbeSetup{{empty.path(), ""}, 10s});
    EXPECT_THAT(check.clips, IsEmpty());
    EXPECT_THAT(check.warnings, ElementsAre(kMissing));

    // No clips: the prober is not even looked for.
    std::vector<CardFile> no_clips = {CardFile{"A001/A001C001_230101_R1AB.xml", 4, 0, 0}};
    ClipCheck none = run_clip_check(card.dir.path(), no_clips, ProbeSetup{{empty.path()}, 10s});
    EXPECT_THAT(none.clips, IsEmpty());
    EXPECT_THAT(none.warnings, IsEmpty());
}

// A stand-in prober on PATH that prints a fixed answer.
class FakeProber {
public:
    explicit FakeProber(const std::string& body) {
        test::write_file(dir_ / "ffprobe", "#!/bin/sh\n" + body + "\n");
        ::chmod((dir_ / "ffprobe").c_str(), 0755);
    }
    const std::string& dir() const { return dir_.path(); }

private:
    test::TempDir dir_;
};

TEST(RunClipCheck, ProberOutputCases) {
    struct Case {
        const char* what;
        std::string output;
        double duration;
        std::optional<std::string> res, fps, codec;
        std::optional<std::string> warning;  // followed by the clip path
    };
    const std::vector<Case> cases = {
        {"empty object", "{}", 0, {}, {}, {}, "clip would not open: "},
        {"not JSON", "garbage", 0, {}, {}, {}, "clip would not open: "},
        {"no output", "", 0, {}, {}, {}, "clip would not open: "},
        {"array", "[{\"format\":{}}]", 0, {}, {}, {}, "clip would not open: "},
        {"duration N/A", R"({"format":{"duration":"N/A"}})", 0, {}, {}, {}, "clip reports no duration: "},
        {"duration as a number", R"({"format":{"duration":12.5}})", 0, {}, {}, {}, "clip reports no duration: "},
        {"negative duration", R"({"format":{"duration":"-1"}})", -1, {}, {}, {}, "clip reports no duration: "},
        {"good", R"({"format":{"duration":"12.500000"},"streams":[{"codec_name":"prores","width":3840,"height":2160,"r_frame_rate":"24000/1001"}]})",
         12.5, "3840x2160", "24000/1001", "prores", std::nullopt},
        {"tag when no name, no height",
         R"({"format":{"duration":"+1e1"},"streams":[{"codec_type":"audio"},{"codec_tag_string":"avc1","width":1920}]})",
         10, "1920x", std::nullopt, "avc1", std::nullopt},
        {"stream without format",
         R"({"streams":[{"codec_name":"h264","width":"w","height":null}]})", 0, "wxnull", std::nullopt, "h264",
         "clip would not open: "},
        {"spaces in duration", R"({"format":{"duration":" 1"}})", 0, {}, {}, {}, "clip reports no duration: "},
        // Not a length of time: the records would hold no number and the runtime none either.
        {"duration nan", R"({"format":{"duration":"nan"}})", 0, {}, {}, {}, "clip reports no duration: "},
        {"duration inf", R"({"format":{"duration":"inf"}})", 0, {}, {}, {}, "clip reports no duration: "},
        {"duration -infinity", R"({"format":{"duration":"-infinity"}})", 0, {}, {}, {}, "clip reports no duration: "},
        {"duration out of range", R"({"format":{"duration":"1e999"}})", 0, {}, {}, {}, "clip reports no duration: "},
    };
    test::TempDir card;
    test::write_file(card / "A001/clip.mov", "x");
    std::vector<CardFile> files = {CardFile{"A001/clip.mov", 1, 0, 0}};
    for (const auto& c : cases) {
        test::TempDir out;
        test::write_file(out / "answer", c.output);
        FakeProber prober("cat '" + (out / "answer") + "'");
        test::ScopedEnv path("PATH", prober.dir() + ":/usr/bin:/bin");
        ClipCheck check = run_clip_check(card.path(), files);
        ASSERT_EQ(check.clips.size(), 1u) << c.what;
        const ClipResult& r = check.clips[0];
        EXPECT_EQ(r.duration, c.duration) << c.what;
        EXPECT_EQ(r.res, c.res) << c.what;
        EXPECT_EQ(r.fps, c.fps) << c.what;
        EXPECT_EQ(r.codec, c.codec) << c.what;
        if (c.warning) {
            EXPECT_THAT(check.warnings, ElementsAre(*c.warning + "A001/clip.mov")) << c.what;
        } else {
            EXPECT_THAT(check.warnings, IsEmpty()) << c.what;
        }
    }
}

TEST(RunClipCheck, ProberGetsTheClipAsOneArgument) {
    test::TempDir card;
    test::write_file(card / "A 001/$(x) 'q'.mov", "x");
    test::TempDir out;
    FakeProber prober("for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (out / "args") + "'; done; echo '{}'");
    ClipCheck check = run_clip_check(card.path(), {CardFile{"A 001/$(x) 'q'.mov", 1, 0, 0}},
                                     ProbeSetup{{prober.dir()}, 10s});
    EXPECT_EQ(test::read_file(out / "args"),
              "-v\nerror\n-show_entries\nformat=duration:stream=codec_name,codec_tag_string,width,height,r_frame_rate\n"
              "-of\njson\n" + card.path() + "/A 001/$(x) 'q'.mov\n");
    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: A 001/$(x) 'q'.mov"));
}

TEST(RunClipCheck, HangingProberIsKilledAndTheNextClipTried) {
    test::TempDir card;
    test::write_file(card / "a.mov", "x");
    test::write_file(card / "b.mov", "x");
    test::TempDir out;
    // Hangs on the first clip (with a child of its own), answers on the second.
    FakeProber prober("case \"$7\" in *a.mov) echo $$ > '" + (out / "pid") + "'; sleep 60 & echo $! > '" +
                      (out / "child") + "'; wait;; *) echo '{\"format\":{\"duration\":\"2\"}}';; esac");
    ClipCheck check = run_clip_check(card.path(), {CardFile{"a.mov", 1, 0, 0}, CardFile{"b.mov", 1, 0, 0}},
                                     ProbeSetup{{prober.dir()}, 2s});
    ASSERT_EQ(check.clips.size(), 2u);
    EXPECT_EQ(check.clips[0].duration, 0);
    EXPECT_EQ(check.clips[1].duration, 2);
    EXPECT_THAT(check.warnings, ElementsAre("clip would not open: a.mov"));

    // Both the prober and its child are gone (or zombies awaiting a reaper).
    for (const char* f : {"pid", "child"}) {
        std::string pid = test::read_file(out / f);
        pid.erase(pid.find_last_not_of('\n') + 1);
        bool dead = false;
        for (int i = 0; i < 500 && !dead; ++i) {
            std::ifstream stat("/proc/" + pid + "/stat");
            std::string p, comm, state;
            if (!(stat >> p >> comm >> state) || state == "Z") dead = true;
            else std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(dead) << f << " " << pid;
    }
}

}  // namespace
}  // namespace vq
