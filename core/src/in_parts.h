// Work split into parts that run at once, for reads of years of records.
// `run_in_parts(parts, work)` calls work(0) .. work(parts - 1): part 0 on the
// calling thread, each other part on a thread of its own (`std::async`), and
// returns once every part has ended. A part that throws (out of memory, a
// thread the system refuses) never ends the program: its failure is
// rethrown to the caller (the calling thread's first, then in part order),
// and only once no part runs any more, so the parts may use the caller's
// locals.
#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <vector>

namespace vq {

template <class Work>
void run_in_parts(std::size_t parts, const Work& work) {
    std::vector<std::future<void>> others;
    std::exception_ptr failure;
    try {
        for (std::size_t p = 1; p < parts; ++p)
            others.push_back(std::async(std::launch::async, [&work, p] { work(p); }));
        if (parts > 0) work(0);
    } catch (...) {
        failure = std::current_exception();
    }
    // Every part is waited for, even after a failure.
    for (auto& other : others) {
        try {
            other.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace vq
