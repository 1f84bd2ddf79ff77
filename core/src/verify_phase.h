// The verify phase of an offload: the card (target 0) and every destination
// still live (targets 1..n) are re-read from disk at the same time, one
// detached worker thread each (which reads a few files at once, small files
// in runs, and looks at its volume before each run and after the last), and
// every file's digest is compared with the one computed while copying. The job thread only waits for results and, once
// a second passes without any, declares stalled a target that has shown no
// sign of life for longer than the stall limit. Workers are never joined: once
// the phase has ended, an abandoned worker's sink and meter calls are dropped
// (`PhaseGate`) and its sleeps end, so it can do no more than finish its
// current system call and go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "copy.h"
#include "detached.h"
#include "hash.h"
#include "scan.h"
#include "ui.h"

namespace vq {

// A target's last sign of life: written by its readers, read by the watchdog.
class Activity {
public:
    void touch() { at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
    std::chrono::steady_clock::time_point last() const {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(at_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> at_{std::chrono::steady_clock::now().time_since_epoch().count()};
};

// Open while the phase runs. `run` calls fn only while open, and `close`
// waits for calls in progress, so after `close` returns no worker reaches
// the sink or the meter again. Closing also wakes every `sleep_for`.
class PhaseGate {
public:
    template <class F>
    bool run(F&& fn) {
        std::shared_lock lock(mu_);
        if (closed_) return false;
        fn();
        return true;
    }
    bool closed() const { return ended_.fired(); }
    void close() {
        {
            std::unique_lock lock(mu_);
            closed_ = true;
        }
        ended_.fire();
    }
    // True when the phase ended during (or before) the sleep.
    bool sleep_for(std::chrono::steady_clock::duration limit) const { return ended_.sleep_for(limit); }

private:
    std::shared_mutex mu_;
    bool closed_ = false;
    Signal ended_;
};

// Re-reads the card and every live destination; one problem list per target,
// card first. An empty list means every file matched. `fell_back`, when
// given, gets the label of each target that refused unbuffered reads and
// was re-read through the system's cache (dropped before each file).
std::vector<std::vector<std::string>> run_verify_phase(const std::string& card_root, std::uint64_t card_serial,
                                                       const std::vector<CardFile>& files,
                                                       const std::vector<std::string>& digests,
                                                       const std::vector<DestPtr>& live, HashAlgo algo,
                                                       std::shared_ptr<Progress> meter, UiPtr ui,
                                                       std::vector<std::string>* fell_back = nullptr);
// The same over lists the caller already shares: the workers hold them,
// not copies of them.
std::vector<std::vector<std::string>> run_verify_phase(const std::string& card_root, std::uint64_t card_serial,
                                                       std::shared_ptr<const std::vector<CardFile>> files,
                                                       std::shared_ptr<const DigestList> digests,
                                                       const std::vector<DestPtr>& live, HashAlgo algo,
                                                       std::shared_ptr<Progress> meter, UiPtr ui,
                                                       std::vector<std::string>* fell_back = nullptr);

// The check of one target (dest empty for the card). Every sink and meter
// call goes through `gate`; once it has closed, the check gives up.
std::vector<std::string> verify_target(const std::string& root, const std::vector<CardFile>& files,
                                       const DigestList& digests, HashAlgo algo,
                                       const std::string& label, const DestPtr& dest, bool is_card,
                                       std::uint64_t card_serial, Progress& meter, Ui& ui,
                                       Activity& last_activity, PhaseGate& gate, bool* fell_back = nullptr);

}  // namespace vq
