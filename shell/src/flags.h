// The shell's busy flag: set while an offload, check or seal job runs. Set
// only by `start`, `seal` and `check` (one atomic exchange, so at most one job
// runs), cleared only by the job's own thread on every path, after its last
// event. The cancel flag is the engine's `cancel_flag` (copy.h).
//
// `running_job` keeps the page's id of the job that won the busy flag last,
// so that a `cancel` reaches the cancel flag only for the job it names: a
// stop meant for a job that has ended never stops the next one.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>

#include "copy.h"

namespace vq {

inline std::atomic<bool> busy_flag{false};

class RunningJob {
public:
    // Called by the dispatcher once it has won the busy flag: a cancel left
    // from an earlier job is cleared under the same lock as the id changes.
    void begin(std::string job) {
        std::lock_guard lock(mutex_);
        job_ = std::move(job);
        cancel_flag.exchange(false);
    }

    // Sets the cancel flag when `job` is the job running now; false (and no
    // effect) otherwise.
    bool cancel(std::string_view job) {
        std::lock_guard lock(mutex_);
        if (!busy_flag.load() || job != job_) return false;
        cancel_flag.exchange(true);
        return true;
    }

private:
    std::mutex mutex_;
    std::string job_;
};

inline RunningJob running_job;

}  // namespace vq
