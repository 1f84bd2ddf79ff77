// A camera-like card for tests: one roll folder of small real clips (made
// once per test process with ffmpeg and copied), XML sidecars, an AppleDouble
// "._" companion, a .DS_Store, an empty folder and a 0-byte file, all with
// fixed modification times. The layout it returns is what `scan_card` should
// find, in walk order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vq::test {

struct CameraCard {
    std::vector<std::string> files;        // every file a scan lists, walk order
    std::vector<std::string> clips;        // the video clips among them
    std::vector<std::string> dirs;         // walk order
    std::vector<std::string> skipped;      // system entries, walk order
    std::vector<std::string> empty_files;  // 0-byte files
};

// Writes the card into dir (made if missing) and returns its layout:
//   .DS_Store                                      skipped
//   A001R1AB/._A001C001_230101_R1AB.mov            skipped
//   A001R1AB/A001C001_230101_R1AB.mov  .xml        clip and sidecar
//   A001R1AB/A001C002_230101_R1AB.mov  .xml        clip and sidecar
//   AUDIO/                                         empty folder
//   EMPTY.BIN                                      0 bytes
CameraCard make_camera_card(const std::string& dir);

// Paths of files made once per process (do not modify them):
// 1 s of ffmpeg testsrc, 320x240 at 25 fps, MPEG-4 video in a QuickTime file.
const std::string& sample_video_clip();
// 1 s of a sine tone, AAC audio only, in a QuickTime file.
const std::string& sample_audio_clip();

// Fixture times: the n-th entry of `files` gets kCardTime + n, every other
// entry kCardTime (2023-01-01 12:00:00 UTC).
constexpr std::int64_t kCardTime = 1672574400;

}  // namespace vq::test
