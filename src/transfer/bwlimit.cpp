/*
 * Slows uploads down to a share of the measured rate. After a write, sleep_for_bwlimit reads the
 * percentage file when it is due, turns the percentage and bw.bwrate into opt.bwlimit, and lets
 * pause_for charge the bytes and sleep once enough debt has built up. What one call leaves for the
 * next is kept in bw.
 */
#include "transfer/bwlimit.h"

#include <cstdio>
#include <string>
#include <sys/select.h>
#include <unistd.h>

#include "util/clock.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

BwlimitState bw;

namespace {

constexpr int64_t k_recheck_after = 65536;
constexpr int64_t k_min_pause_us = 100000;
constexpr int64_t k_us_per_byte_at_1k = 976; // 1000000 / 1024

void real_sleep(int64_t us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    select(0, nullptr, nullptr, nullptr, &tv);
}

// Both the throttling pauses and the waits on a negative percentage go through this pointer, so a
// replacement covers the two.
BwSleeper sleeper = real_sleep;

// Opens the percentage file by its name, else in the folder where the option
// was read.
FILE *open_percentage_file() {
    const std::string &name = *opt.bwfilefrom;
    if (FILE *f = fopen(name.c_str(), "r")) return f;
    if (opt.bw_client_path.empty()) return nullptr;
    std::string cwd = current_dir();
    if (chdir(opt.bw_client_path.c_str()) < 0) return nullptr;
    FILE *f = fopen(name.c_str(), "r");
    if (!cwd.empty() && chdir(cwd.c_str()) < 0) {
        if (f) fclose(f);
        return nullptr;
    }
    return f;
}

// The first number of the file; 100 when it cannot be opened or holds none.
double read_percentage_once() {
    FILE *f = open_percentage_file();
    if (!f) return 100;
    double v;
    int got = fscanf(f, "%lf", &v);
    fclose(f);
    return got == 1 ? v : 100;
}

// Reads the percentage; while it is negative waits a second and reads again,
// for at most io_timeout / 2 seconds.
double read_percentage() {
    double v = read_percentage_once();
    const int64_t limit = opt.io_timeout / 2;
    int64_t waited = 0;
    while (v < 0) {
        if (waited > limit) return 100;
        sleeper(1000000);
        ++waited;
        v = read_percentage_once();
    }
    return v;
}

// Pays for `bytes_written` at `bwlimit` KiB/s.
void pause_for(int bytes_written) {
    const int64_t limit = opt.bwlimit > 0 ? opt.bwlimit : 1;
    bw.pending += bytes_written;
    const int64_t now = now_us();
    if (bw.last_pause_us) {
        // Time that has passed since the last reckoning pays off debt: at 100 KiB/s, 100000 us
        // cover 10245 bytes.
        bw.pending -= (now - bw.last_pause_us) * limit / k_us_per_byte_at_1k;
        if (bw.pending < 0) {
            bw.pending = 0;
            bw.last_pause_us = now;
            return;
        }
    }
    const int64_t planned = bw.pending * k_us_per_byte_at_1k / limit;
    // Short pauses are saved up. At 100 KiB/s, 1000 bytes would need 9760 us and stay in pending,
    // while 65536 bytes need 639631 us and are slept off. The time is stamped here as well, or the
    // same span would be credited twice.
    if (planned < k_min_pause_us) {
        bw.last_pause_us = now;
        return;
    }
    sleeper(planned);
    const int64_t after = now_us();
    const int64_t slept = after - now;
    bw.last_pause_us = after;
    // The sleep may end early or late, so the measured time counts. Planned 200000 us but slept
    // 210000 at 100 KiB/s leaves -1024 bytes, a credit for the next write.
    bw.pending = (planned - slept) * limit / k_us_per_byte_at_1k;
}

} // namespace

void set_bwlimit_sleeper(BwSleeper s) { sleeper = s ? s : real_sleep; }

void sleep_for_bwlimit(int bytes_written) {
    // At 100 percent there is no pause, so the file is looked at again only after more than 65536
    // further bytes.
    if (bw.last_percentage == 100) {
        bw.recheck_bytes += bytes_written;
        if (bw.recheck_bytes <= k_recheck_after) return;
        bw.recheck_bytes = 0;
    }
    if (!opt.bwlimit_writemax && !opt.bwfilefrom) return;

    bool fresh = false;
    double value = 0;
    if (opt.bwfilefrom) {
        const int64_t now = now_seconds();
        if (bw.bw_limit_value == 0 || now >= bw.next_read_s) {
            if (bw.bw_limit_value != 0) bw.next_read_s = now + k_bw_reread_seconds;
            value = read_percentage();
            fresh = true;
        }
    }
    if (fresh) {
        if (bw.bwrate <= 0) return;
        if (value <= 0 || value > 100) value = 100;
        if (!(value == bw.last_percentage && value != 100)) {
            bw.last_percentage = value;
            bw.Bwlimitratio = value;
            if (value == 100) {
                opt.bwlimit = bw.bw_limit_value = static_cast<int>(bw.bwrate);
                return;
            }
            int limit = static_cast<int>(bw.bwrate * value / 100);
            // A rate of 2000 at 25 percent gives 500 KiB/s; 50 at 1 percent gives 0.5, which the
            // cast cuts to 0.
            if (limit < 1) limit = 1;
            opt.bwlimit = bw.bw_limit_value = limit;
            if (opt.verbose > 2) {
                printf("bwlimit = %d\n", opt.bwlimit);
                fflush(stdout);
            }
        }
    } else {
        if (bw.Bwlimitratio == 100) return;
        opt.bwlimit = bw.bw_limit_value;
    }
    pause_for(bytes_written);
}

} // namespace vomra
