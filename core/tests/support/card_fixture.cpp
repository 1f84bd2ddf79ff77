/*
 * Builds the camera-card fixture and the shared sample clips. ClipCache renders one video clip and
 * one audio clip with ffmpeg into its own TempDir the first time either accessor runs. The
 * function-local static makes that happen once per process, even across threads. make_camera_card
 * copies the video into two clips and writes sidecars, system entries and an empty file. It then
 * stamps fixed times so that scans see a known layout.
 */
#include "card_fixture.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "testkit.h"

namespace vq::test {

namespace {

// Clips are made once per process and kept in one folder removed at exit.
struct ClipCache {
    TempDir dir;
    std::string video;
    std::string audio;

    ClipCache() {
        video = dir / "testsrc.mov";
        audio = dir / "sine.mov";
        make({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
              "testsrc=duration=1:size=320x240:rate=25", "-c:v", "mpeg4", "-y", video});
        make({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=1",
              "-c:a", "aac", "-y", audio});
    }

    // Throws with the output path and ffmpeg's error output on a non-zero exit. An exception
    // during static initialisation leaves the cache unbuilt, so the next cache() call tries again.
    static void make(const std::vector<std::string>& argv) {
        CommandResult r = run_command(argv);
        if (r.exit_code != 0) throw std::runtime_error("ffmpeg failed (" + argv.back() + "): " + r.err);
    }
};

const ClipCache& cache() {
    static const ClipCache clips;
    return clips;
}

// Stamps whole seconds only, and throws instead of asserting.
void set_time(const std::string& path, std::int64_t secs) {
    timespec times[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::runtime_error("cannot set the time of " + path);
    }
}

}  // namespace

const std::string& sample_video_clip() { return cache().video; }
const std::string& sample_audio_clip() { return cache().audio; }

CameraCard make_camera_card(const std::string& dir) {
    const std::string roll = "A001R1AB";
    const std::string clip1 = roll + "/A001C001_230101_R1AB";
    const std::string clip2 = roll + "/A001C002_230101_R1AB";
    // Both clips hold the same bytes of the one cached video.
    const std::string video = read_file(sample_video_clip());

    std::filesystem::create_directories(dir + "/AUDIO");
    write_file(dir + "/.DS_Store", std::string(64, '\0'));
    write_file(dir + "/" + roll + "/._A001C001_230101_R1AB.mov", "AppleDouble\n");
    write_file(dir + "/" + clip1 + ".mov", video);
    write_file(dir + "/" + clip1 + ".xml", "<clip name=\"A001C001\"/>\n");
    write_file(dir + "/" + clip2 + ".mov", video);
    write_file(dir + "/" + clip2 + ".xml", "<clip name=\"A001C002\"/>\n");
    write_file(dir + "/EMPTY.BIN", "");

    CameraCard card;
    card.files = {clip1 + ".mov", clip1 + ".xml", clip2 + ".mov", clip2 + ".xml", "EMPTY.BIN"};
    card.clips = {clip1 + ".mov", clip2 + ".mov"};
    card.dirs = {roll, "AUDIO"};
    card.skipped = {".DS_Store", roll + "/._A001C001_230101_R1AB.mov"};
    card.empty_files = {"EMPTY.BIN"};

    // Files first, folders last: writing into a folder changes its time.
    std::int64_t t = kCardTime;
    // Files get kCardTime, kCardTime + 1 and so on in walk order, so EMPTY.BIN, the fifth, gets
    // kCardTime + 4.
    for (const auto& f : card.files) set_time(dir + "/" + f, t++);
    for (const auto& s : card.skipped) set_time(dir + "/" + s, kCardTime);
    for (const auto& d : card.dirs) set_time(dir + "/" + d, kCardTime);
    return card;
}

}  // namespace vq::test
