// Runs an outside program and collects its standard output. The program is
// started from an argument vector (argv[0] is its path, used as given: no
// shell, no PATH search), with standard input and error on /dev/null and no
// other inherited descriptor, in a process group of its own. Its output is
// read to the end and kept up to a cap. When the time limit passes, the whole
// group is killed and reaped, so a hung program never holds up its caller
// for longer than the limit. A caller's stop flag, when given, is read every
// 100 ms while the program runs; once set, the group is killed and reaped
// the same way.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <vector>

namespace vq {

struct ProgramRun {
    std::string output;      // standard output, at most the cap
    bool truncated = false;  // the program wrote more than the cap
    bool timed_out = false;  // the limit passed and the group was killed
    bool stopped = false;    // the stop flag was set and the group was killed
    int wait_status = 0;     // as waitpid reports it
};

// Error: the system's reason why the program could not be started.
std::expected<ProgramRun, std::string> run_program(const std::vector<std::string>& argv,
                                                   std::chrono::milliseconds limit,
                                                   std::size_t output_cap,
                                                   const std::atomic<bool>* stop = nullptr);

}  // namespace vq
