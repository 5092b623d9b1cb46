// Waiting for child processes: exit statuses, deaths by signal, children
// already collected by the child-exit handler, and waits that fail.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/children.h"
#include "report_capture.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/util.h"

using namespace vomra;

namespace {

pid_t child_that(int how) {
    pid_t pid = fork();
    if (pid == 0) {
        if (how < 0) raise(-how);
        _exit(how);
    }
    return pid;
}

TEST(Children, WaitWithFlush) {
    test::ReportCapture cap;
    io_reset();
    struct Case {
        int how; // exit status, or minus a signal number
        int code;
    } cases[] = {{0, 0}, {7, 7}, {-SIGKILL, RERR_TERMINATED}};
    for (const Case &c : cases) {
        int code = -1;
        wait_process_with_flush(child_that(c.how), &code);
        EXPECT_EQ(code, c.code) << c.how;
    }
    int code = -1;
    wait_process_with_flush(1, &code);
    EXPECT_EQ(code, RERR_WAITCHILD);
    EXPECT_EQ(cap.err(), "vomra: waitpid: No child processes (10)\n");
}

TEST(Children, StatusCodes) {
    // Wait statuses as the system encodes them: exit status in the second
    // byte; signal number in the low bits, 0x80 when a core was written.
    EXPECT_EQ(child_status_code(23 << 8), 23);
    EXPECT_EQ(child_status_code(SIGTERM), RERR_TERMINATED);
    EXPECT_EQ(child_status_code(SIGSEGV | 0x80), RERR_CRASHED);
}

// A child the handler has already collected is found in its table.
TEST(Children, StatusKeptByTheChildExitHandler) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = remember_children;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, &old);
    pid_t pid = child_that(3);
    // Until the handler has collected it (a zombie still answers signal 0).
    for (int i = 0; i < 500 && kill(pid, 0) == 0; ++i)
        msleep(10);
    int code = -1;
    wait_process_with_flush(pid, &code);
    EXPECT_EQ(code, 3);
    sigaction(SIGCHLD, &old, nullptr);
}

} // namespace
