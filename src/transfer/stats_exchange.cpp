#include "transfer/stats_exchange.h"

#include <ctime>

#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

namespace vomra {

void handle_stats(int f) {
    endtime = time(nullptr);
    total_read = stats.total_read;
    total_written = stats.total_written;
    if (report.am_generator || opt.am_sender || f < 0) return;
    total_written = read_longint(f);
    total_read = read_longint(f);
    stats.total_size = read_longint(f);
    if (stream.protocol_version >= 29) {
        stats.flist_buildtime = read_longint(f);
        stats.flist_xfertime = read_longint(f);
    }
    // The statistics are the last thing the server sends. Data left over
    // mean the stream was not what it seemed (a file list that ended early,
    // say), so nothing read from it can be trusted to be complete.
    int32_t next = 0;
    if (io_unread_input(next) > 0) {
        rprintf(FERROR, rerr_name(1098), next, who_am_i());
        exit_cleanup(RERR_PROTOCOL);
    }
}

} // namespace vomra
