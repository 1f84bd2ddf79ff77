// The three job bodies, each run on a thread of its own that the dispatcher
// started after winning the busy flag. A job reports only through events
// tagged with the page's job id, and clears the busy flag as its last step
// the page can see, on every path (an exception included); a job whose
// thread meets an exception before its terminal event still sends that event
// with the failure's words:
//   offload: "done" or "stopped", notification, busy cleared, guard released;
//   seal:    "seal_done", busy cleared (no guard, no notification);
//   check:   notification, "check_done", busy cleared, guard released.
// The keep-awake guard is taken and released on the job thread itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host.h"
#include "known_drives.h"
#include "preflight.h"
#include "wire.h"

namespace vq {

// The engine's configuration for the page's options: roll and project trimmed
// of Unicode white space, `yes` set, defaults for what is not given.
OffloadConfig job_config_from_opts(const Opts& opts);

void run_offload_job(std::shared_ptr<Host> host, std::string job, Opts opts);
void run_seal_job(std::shared_ptr<Host> host, std::string job, std::string path);
void run_check_job(std::shared_ptr<Host> host, std::string path, std::string job);

// The page's settings file, in the records folder.
std::string app_settings_path();
// The operator's name from the page's settings ("operator", trimmed), else
// the login name: it signs the generations of seals and checks.
std::string settings_operator();

// True when `path` (a long path) lies on a camera card (`card_kind`): nothing
// is ever written there. Blocks on the volume; reads no environment and no
// records (`system` is `system_serials()`, `known` is `known_drives()`), so
// it may run on a thread that outlives its caller.
bool on_camera_card(const std::string& path, const std::vector<std::uint64_t>& system, const KnownDrives& known);

// Leading and trailing characters with the Unicode White_Space property removed.
std::string trim_white_space(std::string_view text);

}  // namespace vq
