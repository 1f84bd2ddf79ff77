#include "in_parts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testkit.h"

namespace vq {
namespace {

// A failing part reaches the caller as an exception, after every part has
// ended: it never ends the program, and no part outlives the call.
TEST(InParts, AFailingPartReachesTheCallerAfterAllPartsEnded) {
    const struct {
        const char* what;
        std::size_t parts;
        std::vector<std::size_t> failing;
        const char* said;  // the failure the caller gets; none when all pass
    } cases[] = {
        {"all pass", 4, {}, nullptr},
        {"one part only", 1, {}, nullptr},
        {"no parts", 0, {}, nullptr},
        {"the caller's own part fails", 4, {0}, "part 0"},
        {"another thread's part fails", 4, {2}, "part 2"},
        {"the last part fails", 4, {3}, "part 3"},
        {"several fail: the caller's first", 4, {3, 0, 1}, "part 0"},
        {"several fail: then in part order", 4, {3, 2}, "part 2"},
    };
    for (const auto& c : cases) {
        std::vector<std::atomic<bool>> ended(c.parts);
        auto work = [&](std::size_t p) {
            // The caller's part ends first, so a part still running would be seen.
            if (p > 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended[p] = true;
            if (std::find(c.failing.begin(), c.failing.end(), p) != c.failing.end())
                throw std::runtime_error("part " + std::to_string(p));
        };
        std::string said;
        try {
            run_in_parts(c.parts, work);
        } catch (const std::runtime_error& e) {
            said = e.what();
        }
        EXPECT_EQ(said, c.said ? c.said : "") << c.what;
        for (std::size_t p = 0; p < c.parts; ++p) EXPECT_TRUE(ended[p]) << c.what << " part " << p;
    }
}

}  // namespace
}  // namespace vq
