// Bandwidth throttling of writes to the server. The share of the measured
// upload rate comes from a percentage file ("--bw-file") that another program
// may change during the backup; a negative value asks for a pause.
#pragma once

#include <cstdint>

namespace vomra {

// Called after each successful write to the server with the bytes it took;
// returns after any pause.
void sleep_for_bwlimit(int bytes_written);

struct BwlimitState {
    double bwrate = 0;          // measured upload rate in KiB/s (or "--bwrate")
    double Bwlimitratio = 100;  // percentage in force
    int bw_limit_value = 0;     // limit in KiB/s derived from it
    double last_percentage = -1;
    int64_t recheck_bytes = 0;
    int64_t pending = 0;        // bytes written but not yet paid for by a pause
    int64_t last_pause_us = 0;  // 0: no pause yet
    int64_t next_read_s = 0;    // the file is read again only after this time
};
extern BwlimitState bw;

// How often, in seconds, the percentage file is re-read while a limit is in force.
inline constexpr int k_bw_reread_seconds = 4;

// The pause itself; tests replace it (nullptr restores the real sleep).
using BwSleeper = void (*)(int64_t microseconds);
void set_bwlimit_sleeper(BwSleeper sleeper);

} // namespace vomra
