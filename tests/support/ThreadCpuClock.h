#pragma once

#include <time.h>

#include <chrono>

namespace bmpdpi::test {

// The processor time the calling thread has used, as a std::chrono clock. Tests that bound how
// much work a hostile file costs measure with it rather than with the wall clock: a machine
// busy with other work stretches wall time without bound, but not the time this thread runs.
struct ThreadCpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ThreadCpuClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec spent{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
        return time_point(std::chrono::seconds(spent.tv_sec) +
                          std::chrono::nanoseconds(spent.tv_nsec));
    }
};

}  // namespace bmpdpi::test
