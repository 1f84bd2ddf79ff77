/*
 * Tells a card's camera kind and dominant roll id from its relative paths, and runs the clip check
 * that opens each video clip with ffprobe. `run_clip_check` filters the files with `clip_files`,
 * finds the prober with `find_ffprobe`, then calls `probe_clip` once per clip. `probe_clip` runs
 * the prober through `run_program` and turns its JSON into a `ClipResult` and a `ProbeEnd`. Each
 * outcome becomes a warning or nothing. The per-clip limit, the whole check's deadline and the
 * stop flag are shared across those calls, and the step callback is told before each clip and once
 * at the end.
 */
#include "report.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "fsio.h"
#include "process.h"
#include "unicode.h"

namespace vq {

namespace {

// 16 MiB of prober output; a run that hits it is truncated, and its clip keeps `not_video`.
constexpr std::size_t kProbeOutputCap = 16u << 20;

// A decimal number as a whole text: optional sign, digits with an optional
// point and exponent. No spaces, no hex, and nothing that is not a finite
// number (nan, inf, out of range): such a clip has no usable duration.
std::optional<double> parse_decimal(std::string_view text) {
    // from_chars rejects a leading '+', so one is stripped here; "+12.5" gives 12.5, while "+-1"
    // and a lone "+" give none.
    std::string_view body = text;
    bool plus = !body.empty() && body[0] == '+';
    if (plus) body.remove_prefix(1);
    if (body.empty() || (plus && body[0] == '-')) return std::nullopt;
    double value = 0;
    // from_chars takes no leading '+', spaces or hex in the general format.
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    // Trailing text ("12.5s"), a range error ("1e999") or nan/inf all give none.
    if (ec != std::errc() || end != body.data() + body.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A time limit as the operator reads it: "10 min", "120 s", "500 ms".
std::string limit_text(std::chrono::milliseconds limit) {
    // 600000 gives "10 min", 120000 gives "2 min", 90000 gives "90 s" and 1500 gives "1500 ms";
    // zero gives "0 s".
    const auto ms = limit.count();
    if (ms >= 60000 && ms % 60000 == 0) return std::to_string(ms / 60000) + " min";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    return std::to_string(ms) + " ms";
}

std::string join_folder(const std::string& folder, std::string_view program) {
    // An empty folder yields the bare name, which `stat` resolves against the current folder.
    if (folder.empty()) return std::string(program);
    if (folder.back() == '/') return folder + std::string(program);
    return folder + "/" + std::string(program);
}

// Why a clip has no reading.
enum class ProbeEnd { read, not_video, timed_out, out_of_time, stopped, not_started };

// The demuxers of the containers cameras write. Anything else (a playlist,
// a manifest, a concat list, an image sequence) is refused before it can
// open what it names.
constexpr const char* kCameraFormats = "mov,mxf,mpegts,avi";

// `path` and `size` are filled first, so every return names its file, and `end` starts as
// `not_video`. As a result, truncated output, unparsable JSON or an object without "format" all
// report "not a video".
ClipResult probe_clip(const std::string& prober, const std::string& card_root, const CardFile& file,
                      std::chrono::milliseconds limit, const std::atomic<bool>* stop, ProbeEnd& end,
                      std::string& why) {
    ClipResult clip;
    clip.path = file.path;
    // A negative scan size is shown as 0.
    clip.size = file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size);
    end = ProbeEnd::not_video;

    // Only the `file` protocol and the camera demuxers are allowed, so the prober cannot follow a
    // clip's bytes to another source.
    auto run = run_program({prober, "-v", "error", "-protocol_whitelist", "file", "-format_whitelist", kCameraFormats,
                            "-show_entries",
                            "format=duration:stream=codec_name,codec_tag_string,width,height,r_frame_rate",
                            "-of", "json", join_rel(card_root, file.path)},
                           limit, kProbeOutputCap, stop);
    // A prober that could not start, was killed at the limit or on a stop,
    // or said too much gives no value: the clip counts as not opened.
    if (!run) {
        end = ProbeEnd::not_started;
        why = run.error();
        return clip;
    }
    if (run->stopped) {
        end = ProbeEnd::stopped;
        return clip;
    }
    if (run->timed_out) {
        end = ProbeEnd::timed_out;
        return clip;
    }
    if (run->truncated) return clip;
    // With exceptions off, bad JSON yields a discarded value instead of throwing.
    nlohmann::json value = nlohmann::json::parse(run->output, nullptr, false);
    if (value.is_discarded()) return clip;

    // Only a non-empty object that has "format" counts as read; streams alone do not.
    if (value.is_object() && !value.empty() && value.contains("format")) end = ProbeEnd::read;
    if (value.is_object()) {
        if (auto fmt = value.find("format"); fmt != value.end() && fmt->is_object()) {
            if (auto d = fmt->find("duration"); d != fmt->end() && d->is_string()) {
                // A duration that is not a whole finite decimal leaves 0, which later warns
                // "reports no duration".
                if (auto parsed = parse_decimal(d->get_ref<const std::string&>())) clip.duration = *parsed;
            }
        }
        if (auto streams = value.find("streams"); streams != value.end() && streams->is_array()) {
            for (const auto& stream : *streams) {
                // The first stream that has a width supplies all four fields. A missing height
                // gives "1920x", and a missing codec name falls back to the codec tag.
                if (!stream.is_object() || !stream.contains("width")) continue;
                clip.res = ffprobe_field(stream, "width").value_or("") + "x" +
                           ffprobe_field(stream, "height").value_or("");
                clip.fps = ffprobe_field(stream, "r_frame_rate");
                clip.codec = ffprobe_field(stream, "codec_name");
                if (!clip.codec) clip.codec = ffprobe_field(stream, "codec_tag_string");
                break;
            }
        }
    }
    return clip;
}

}  // namespace

namespace {

// What the camera check needs to know of a card, gathered path by path so
// that a large card's names are never copied.
struct CameraSigns {
    // If a pattern fails to compile, the expected holds an error and `add` skips that test.
    std::expected<Pattern, std::string> clip_name = Pattern::compile("^[A-Z]\\d{3}C\\d{3}_\\d{6}");
    std::expected<Pattern, std::string> gopro_folder = Pattern::compile("^dcim/\\d{3}gopro/");
    bool any = false;
    bool r3d = false, arri = false, braw = false, canon = false, xdroot = false, m4root = false;
    bool mxf = false, mov = false, mp4 = false, wav = false, in_folder = false, arri_sony_name = false;
    bool gopro = false, dji = false, dcim = false;

    // Each flag only ever turns on. Suffix and prefix tests use the lower-cased path, while
    // `clip_name` matches the original case.
    void add(std::string_view path) {
        any = true;
        const std::string l = to_lower(path);
        r3d = r3d || l.ends_with(".r3d");
        arri = arri || l.ends_with(".ari") || l.ends_with(".arx");
        braw = braw || l.ends_with(".braw");
        canon = canon || l.ends_with(".crm") || l.starts_with("contents/clips");
        xdroot = xdroot || l.starts_with("xdroot/");
        m4root = m4root || l.starts_with("private/m4root/");
        mxf = mxf || l.ends_with(".mxf");
        mov = mov || l.ends_with(".mov");
        mp4 = mp4 || l.ends_with(".mp4");
        wav = wav || l.ends_with(".wav");
        in_folder = in_folder || l.contains('/');
        if (!arri_sony_name)
            arri_sony_name = (clip_name && clip_name->matches(path)) || path.find("/A") != std::string_view::npos;
        if (!gopro)
            gopro = (l.starts_with("dcim/") && l.ends_with(".mp4") && l.contains("gopro")) ||
                    (gopro_folder && gopro_folder->matches(l));
        dji = dji || (l.starts_with("dcim/") && l.contains("dji"));
        dcim = dcim || l.starts_with("dcim/");
    }

    // The first matching flag wins: a card holding both .r3d and .mov is "RED (R3D)". MXF counts
    // only inside a folder with a camera-style name.
    std::string kind() const {
        if (r3d) return "RED (R3D)";
        if (arri) return "ARRI (ARRIRAW)";
        if (braw) return "Blackmagic (BRAW)";
        if (canon) return "Canon (Cinema RAW Light / XF-AVC)";
        if (xdroot) return "Sony (XDROOT, X-OCN / XAVC)";
        if (m4root) return "Sony (M4ROOT, XAVC S)";
        if (mxf && in_folder && arri_sony_name) return "ARRI or Sony (MXF)";
        if (gopro) return "GoPro";
        if (dji) return "DJI";
        // No paths at all gives "Unknown" before the weaker signs are tried.
        if (!any) return "Unknown";
        // WAV counts only when no MOV, MXF or MP4 is present.
        if (wav && !mov && !mxf && !mp4) return "Sound recorder (WAV)";
        if (dcim) return "Stills / consumer camera (DCIM)";
        if (mov || mp4) return "Video files (MOV/MP4)";
        return "Unknown";
    }
};

}  // namespace

std::string camera_kind(const std::vector<std::string>& paths) {
    CameraSigns signs;
    for (const auto& p : paths) signs.add(p);
    return signs.kind();
}

std::string camera_kind_of_scan(const std::vector<CardFile>& files) {
    CameraSigns signs;
    for (const auto& f : files) signs.add(f.path);
    return signs.kind();
}

// The patterns are tried in order, and the first one that matches any path decides. For
// A001C001_x, A001C002_x and B002C001_x it returns "A001" with a count of 2.
std::optional<std::string> clip_names(const std::vector<std::string>& paths) {
    static constexpr const char* kPatterns[] = {
        "(?:^|/)([A-Z]\\d{3})C\\d{3}_",
        "(?:^|/)([A-Z]\\d{3})R[A-Z0-9]{2,4}/",
        "(?:^|/)([A-Z]\\d{3})_C\\d{3}_",
        "(?:^|/)([A-Z]\\d{3})_\\d{8}_C\\d{3}",
    };
    for (const char* text : kPatterns) {
        // Compiled on each call; a pattern that fails to compile is skipped.
        auto pattern = Pattern::compile(text);
        if (!pattern) continue;
        // std::map iterates ids in byte order, so a tie always goes to the
        // first id in that order.
        std::map<std::string, std::uint64_t> counts;
        for (const auto& p : paths) {
            if (auto m = pattern->find(p)) ++counts[(*m)[1]];
        }
        if (counts.empty()) continue;
        auto best = counts.begin();
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            // A strict ">" keeps the earlier id on a tie.
            if (it->second > best->second) best = it;
        }
        return best->first;
    }
    return std::nullopt;
}

bool is_clip_file(const CardFile& file) {
    std::string lower = to_lower(file.path);
    for (std::string_view ext : {".mxf", ".mov", ".mp4", ".mts", ".m2ts", ".avi"}) {
        if (lower.ends_with(ext)) return true;
    }
    return false;
}

std::optional<std::string> find_ffprobe(const std::vector<std::string>& folders, std::string_view program) {
    for (const auto& folder : folders) {
        std::string candidate = join_folder(folder, program);
        // A NUL would cut the name short at `c_str`, so such a candidate is skipped.
        if (candidate.find('\0') != std::string::npos) continue;
        struct stat st;
        // `stat` follows links; the first folder in list order that holds a regular file wins.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> ffprobe_field(const nlohmann::json& value, std::string_view key) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(std::string(key));
    if (it == value.end()) return std::nullopt;
    // Non-string values are dumped as compact JSON, so width 1920 becomes "1920".
    if (it->is_string()) return it->get<std::string>();
    return it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> probe_folders(const char* path_env) {
    std::vector<std::string> folders;
    if (path_env != nullptr) {
        std::string_view rest(path_env);
        for (;;) {
            // "a::b" gives "a", "" and "b"; an empty PATH gives one empty part; a trailing ':'
            // adds an empty part.
            auto colon = rest.find(':');
            folders.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    // The fallbacks are appended even when PATH already lists them.
    for (const char* fallback : {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin"}) folders.emplace_back(fallback);
    return folders;
}

ProbeSetup default_probe_setup() {
    // Only the per-clip limit is set here; `step_limit` keeps the struct's 10 minutes.
    return ProbeSetup{probe_folders(std::getenv("PATH")), std::chrono::seconds(120)};
}

std::vector<const CardFile*> clip_files(const std::vector<CardFile>& files) {
    std::vector<const CardFile*> clips;
    for (const auto& f : files) {
        if (is_clip_file(f)) clips.push_back(&f);
    }
    return clips;
}

ClipCheck run_clip_check(const std::string& card_root, const std::vector<CardFile>& files,
                         const ProbeSetup& setup, const ClipStep& step) {
    // With no callback, the check always goes on; the return value is ignored at the two one-off
    // calls.
    auto tell = [&](std::size_t opened, std::size_t count, const std::string& next) {
        return !step || step(opened, count, next);
    };
    ClipCheck check;
    const std::vector<const CardFile*> clips = clip_files(files);
    // The prober is looked for only when there are clips, so a card without clips gets no warning.
    auto prober = clips.empty() ? std::nullopt : find_ffprobe(setup.folders, "ffprobe");
    if (!prober) {
        if (!clips.empty())
            check.warnings.push_back("ffprobe not installed, clips were not opened (install ffmpeg to add the clip check)");
        tell(0, 0, "");
        return check;
    }
    // The deadline is taken once, before the first clip, and bounds the whole loop.
    const auto deadline = std::chrono::steady_clock::now() + setup.step_limit;
    const std::string out_of_time = " (the clip check stopped after " + limit_text(setup.step_limit) + ")";
    for (const CardFile* f : clips) {
        if (!tell(check.clips.size(), clips.size(), f->path)) return check;
        if (setup.stop && setup.stop->load()) return check;
        // Each clip gets what is left of the whole check's time, at most its own limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        ProbeEnd end = ProbeEnd::out_of_time;
        std::string why;
        ClipResult clip;
        if (left.count() > 0) {
            clip = probe_clip(*prober, card_root, *f, std::min(left, setup.limit), setup.stop, end, why);
            if (end == ProbeEnd::timed_out && left <= setup.limit) end = ProbeEnd::out_of_time;
        } else {
            clip.path = f->path;
            clip.size = f->size < 0 ? 0 : static_cast<std::uint64_t>(f->size);
        }
        const std::string shown = display_path(f->path);
        switch (end) {
            // A stopped clip is not added; only the clips finished before it are returned.
            case ProbeEnd::stopped:
                return check;
            case ProbeEnd::read:
                // A read clip with a missing, unparsable, zero or negative duration warns.
                if (clip.duration <= 0) check.warnings.push_back("clip reports no duration: " + shown);
                break;
            case ProbeEnd::not_video:
                check.warnings.push_back("clip would not open: " + shown + " (not a video)");
                break;
            case ProbeEnd::timed_out:
                check.warnings.push_back("clip would not open: " + shown + " (timed out after " +
                                         limit_text(setup.limit) + ")");
                break;
            case ProbeEnd::out_of_time:
                check.warnings.push_back("clip not opened: " + shown + out_of_time);
                break;
            case ProbeEnd::not_started:
                check.warnings.push_back("clip would not open: " + shown + " (ffprobe did not start: " + why + ")");
                break;
        }
        // Clips that failed are appended too, so `clips.size()` counts every clip attempted.
        check.clips.push_back(std::move(clip));
    }
    // The final call passes an empty next path to mark that all clips are done.
    tell(check.clips.size(), clips.size(), "");
    return check;
}

}  // namespace vq
