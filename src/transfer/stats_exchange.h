// The statistics at the end of a run: the end time, the byte counters the
// summary prints, and the counters a receiving client reads from the server.
//
// Server statistics, read by a receiving client after the receiver phase
// (each a signed 64-bit value in the longint form of transfer/wire.h):
//   bytes the server read       -> this client's total_written
//   bytes the server wrote      -> this client's total_read
//   total size                  -> stats.total_size
//   protocol 29 and later:
//   file-list build time (ms)   -> stats.flist_buildtime
//   file-list transfer time (ms)-> stats.flist_xfertime
#pragma once

namespace vomra {

// Records the end time and copies the byte counters to total_read and
// total_written. With `f` >= 0 in a receiving client (not the sender, not
// while the generator role runs) the server's statistics are then read from
// `f`. A sending client reads nothing.
void handle_stats(int f);

} // namespace vomra
