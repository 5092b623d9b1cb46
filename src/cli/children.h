// Child processes of the client: the child-exit handler keeps the statuses of
// finished children in a 7-entry table so that a later wait can find them.
#pragma once

#include <sys/types.h>

namespace vomra {

inline constexpr int k_max_pid_stats = 7;

// Child-exit handler: collects every finished child without blocking.
void remember_children(int);

// Waits for `pid`; when the system no longer knows it, the status kept by
// remember_children is returned (and its entry freed). Returns the pid or -1.
pid_t wait_process(pid_t pid, int *status, int flags);

} // namespace vomra
