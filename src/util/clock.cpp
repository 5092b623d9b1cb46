/*
 * Reads the time through one process-wide function pointer that tests can swap.
 */
#include "util/clock.h"

#include <sys/time.h>

namespace vomra {

namespace {

int64_t real_now_us() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

ClockFn clock_fn = real_now_us;

} // namespace

int64_t now_us() { return clock_fn(); }

void set_clock_for_tests(ClockFn fn) { clock_fn = fn ? fn : real_now_us; }

} // namespace vomra
