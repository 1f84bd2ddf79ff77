// The shell's busy flag: set while an offload, check or seal job runs. Set
// only by `start`, `seal` and `check` (one atomic exchange, so at most one job
// runs), cleared only by the job's own thread on every path, after its last
// event. The cancel flag is the engine's `cancel_flag` (copy.h).
#pragma once

#include <atomic>

namespace vq {

inline std::atomic<bool> busy_flag{false};

}  // namespace vq
