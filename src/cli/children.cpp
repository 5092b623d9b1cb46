/*
 * Collects the exit statuses of child processes. remember_children may reap a child before anyone
 * waits for it, so it stores the status in pid_stat_table; wait_process asks the system first and
 * turns to the table when the child is no longer known there. wait_process_with_flush polls
 * through wait_process and translates the status.
 */
#include "cli/children.h"

#include <cerrno>
#include <sys/wait.h>

#include "transfer/io.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/util.h"

namespace vomra {

namespace {

struct PidStatus {
    pid_t pid = 0;
    int status = 0;
};
PidStatus pid_stat_table[k_max_pid_stats];

} // namespace

void remember_children(int) {
    // The waitpid calls below may change errno under the code that the handler interrupted.
    int saved_errno = errno;
    pid_t pid;
    int status;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (PidStatus &e : pid_stat_table) {
            if (e.pid == 0) {
                e.pid = pid;
                e.status = status;
                break;
            }
        }
    }
    errno = saved_errno;
}

pid_t wait_process(pid_t pid, int *status, int flags) {
    pid_t got = waitpid(pid, status, flags);
    if (got == -1 && errno == ECHILD) {
        for (PidStatus &e : pid_stat_table) {
            if (e.pid == pid) {
                *status = e.status;
                e.pid = 0;
                return pid;
            }
        }
    }
    return got;
}

int child_status_code(int status) {
    if (WIFSIGNALED(status)) return WCOREDUMP(status) ? RERR_CRASHED : RERR_TERMINATED;
    return WEXITSTATUS(status);
}

void wait_process_with_flush(pid_t pid, int *exit_code) {
    int status = 0;
    pid_t waited;
    // 0 means that the child still runs; an interrupted call is repeated.
    while ((waited = wait_process(pid, &status, WNOHANG)) == 0 || (waited < 0 && errno == EINTR)) {
        msleep(20);
        io_flush(0);
    }
    if (waited < 0) {
        rsyserr(FERROR, errno, "waitpid");
        *exit_code = RERR_WAITCHILD;
        return;
    }
    *exit_code = child_status_code(status);
}

} // namespace vomra
