/*
 * Closes a run's byte accounting from the local counters, then lets a receiving client replace
 * them with the server's figures.
 */
#include "transfer/stats_exchange.h"

#include <ctime>

#include "transfer/io.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

namespace vomra {

void handle_stats(int f) {
    endtime = time(nullptr);
    total_read = stats.total_read;
    total_written = stats.total_written;
    if (report.am_generator || opt.am_sender || f < 0) return;
    // Wire order: the server's read count comes first and becomes total_written.
    total_written = read_longint(f);
    total_read = read_longint(f);
    stats.total_size = read_longint(f);
    if (stream.protocol_version >= 29) {
        stats.flist_buildtime = read_longint(f);
        stats.flist_xfertime = read_longint(f);
    }
}

} // namespace vomra
