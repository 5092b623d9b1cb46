// The wall clock as time-outs and throttling read it. Tests replace it to run
// time-dependent logic without waiting.
#pragma once

#include <cstdint>

namespace vomra {

// Microseconds since the epoch.
int64_t now_us();
inline int64_t now_seconds() { return now_us() / 1000000; }

// Replaces the clock (nullptr restores the real one).
using ClockFn = int64_t (*)();
void set_clock_for_tests(ClockFn fn);

} // namespace vomra
