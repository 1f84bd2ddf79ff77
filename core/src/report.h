// What a card holds, told from its file paths: the camera kind and the roll
// id carried by clip names; and the clip check, which opens every video clip
// with `ffprobe` and collects duration, resolution, frame rate and codec. A
// missing prober is one warning; a clip that can't be read is a warning
// saying why and never changes a verdict. The prober reads only the card:
// local files only, and only the containers cameras write (QuickTime/MP4,
// MXF, MPEG-TS, AVI), so a clip whose bytes are a playlist or manifest is
// "not a video" and nothing it names is opened. The clip check starts one
// prober at a time, each under a time limit after which it is killed and
// the clip counts as not opened, and the whole check under a limit of its
// own; a stop flag, when given, ends the running prober within moments. A
// caller that shows progress is told before each clip and once at the end.
// Paths are card-relative with '/'.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "scan.h"

namespace vq {

// "Sony (XDROOT, X-OCN / XAVC)", "GoPro", ..., "Unknown".
std::string camera_kind(const std::vector<std::string>& paths);
std::string camera_kind_of_scan(const std::vector<CardFile>& files);
// The roll id ("A001") that most clip names carry; ties go to the id first in
// byte order.
std::optional<std::string> clip_names(const std::vector<std::string>& paths);

struct ClipResult {
    std::string path;
    std::uint64_t size = 0;
    double duration = 0;  // seconds; 0 when the prober gave none
    std::optional<std::string> res;    // "{width}x{height}"
    std::optional<std::string> fps;    // as the prober wrote it: "25/1"
    std::optional<std::string> codec;  // codec name, else codec tag
};

struct ClipCheck {
    std::vector<ClipResult> clips;
    std::vector<std::string> warnings;
};

// Lower-cased path ends with .mxf, .mov, .mp4, .mts, .m2ts or .avi.
bool is_clip_file(const CardFile& file);

// The first folder holding a regular file (links followed) of that name,
// joined with it; an empty folder means the current folder.
std::optional<std::string> find_ffprobe(const std::vector<std::string>& folders,
                                         std::string_view program);
// A JSON string's text, or any other member value as compact JSON.
std::optional<std::string> ffprobe_field(const nlohmann::json& value, std::string_view key);

// Where the prober is looked for, how long one run and the whole check may
// take, and the flag that stops the check (none: it is not stoppable).
struct ProbeSetup {
    std::vector<std::string> folders;
    std::chrono::milliseconds limit{std::chrono::seconds(120)};
    std::chrono::milliseconds step_limit{std::chrono::minutes(10)};
    const std::atomic<bool>* stop = nullptr;
};
// The parts of a PATH value split on ':' (an empty part is the current
// folder; none for a null value), then /opt/homebrew/bin, /usr/local/bin
// and /usr/bin.
std::vector<std::string> probe_folders(const char* path_env);
// probe_folders of the PATH variable, with the 120-second limit per clip and
// 10 minutes in all.
ProbeSetup default_probe_setup();

// Told the clips opened so far, how many there are and the next one's path
// (empty once all are done); false stops the check before the next clip. A
// card with no clip, or no prober, is told once with 0 of 0. A check stopped
// (by the step callback or the stop flag) returns the clips done before the
// stop; one past its own time limit names every clip it did not open.
using ClipStep = std::function<bool(std::size_t opened, std::size_t clips, const std::string& next)>;

// The video clips among the card's files, in the card's order.
std::vector<const CardFile*> clip_files(const std::vector<CardFile>& files);

ClipCheck run_clip_check(const std::string& card_root, const std::vector<CardFile>& files,
                         const ProbeSetup& setup = default_probe_setup(), const ClipStep& step = nullptr);

}  // namespace vq
