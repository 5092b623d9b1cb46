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

// Waits for `pid` without blocking the outgoing stream: polls every 20 ms and
// flushes the stream between polls. `*exit_code` becomes the child's exit
// status, 15 when it died by a signal with a core dump, 16 when it died by a
// signal otherwise, or 21 after "waitpid" and the system error when waiting
// failed.
void wait_process_with_flush(pid_t pid, int *exit_code);

// Turns a wait status into an exit code: the exit status, or 15 / 16 for a
// death by signal with / without a core dump.
int child_status_code(int status);

} // namespace vomra
