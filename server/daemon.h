// The listening process: binds the address, announces the port, accepts
// connections and serves each in a forked session process, reaps finished
// sessions (logging how each ended) and stops cleanly on SIGTERM or SIGINT:
// it stops accepting, sends SIGTERM to the running sessions, waits for them
// and exits with 0.
#pragma once

#include "config.h"

namespace vomra::vomrad {

// Serves until told to stop. Returns the process exit code: 0 after a clean
// stop, RERR_SOCKETIO when the address cannot be bound, RERR_FILEIO when the
// server folder, its log or its catalogue cannot be set up.
int serve(const ServerConfig &cfg);

} // namespace vomra::vomrad
