#include "cli/children.h"

#include <cerrno>
#include <sys/wait.h>

namespace vomra {

namespace {

struct PidStatus {
    pid_t pid = 0;
    int status = 0;
};
PidStatus pid_stat_table[k_max_pid_stats];

} // namespace

void remember_children(int) {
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

} // namespace vomra
