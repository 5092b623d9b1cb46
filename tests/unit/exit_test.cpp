// The exit routine: code mapping, closing reports, summaries and signals.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <gtest/gtest.h>

#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

using namespace vomra;

namespace {

// Every test shares the global settings and report state, so each case starts from here. Only
// `opt` and `report` are renewed: the byte totals, the timestamps and `exit_hooks` are left as
// they are, so a test that changes those in the parent process has to restore them itself.
void reset() {
    opt = Settings{};
    report = ReportState{};
    report.am_starting_up = 0;
    opt.verbose = 1;
}

TEST(ExitCode, Mapping) {
    // Each row gives the raw code, the state that may alter it and the result. With raw code 0 the
    // error state decides: a vanished file alone gives 24, but with `got_error` set as well it
    // gives 23. The operation options then translate some failures, for example 12 with
    // `version_info` 22 becomes 31, while 0 with the same option stays 0.
    struct Case {
        int code;
        int io_error;
        int got_error;
        int hardlimit;
        int auth_list, version_info, properties;
        int expected;
    } cases[] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0, IOERR_DEL_LIMIT, 0, 0, 0, 0, 0, 25},
        {0, IOERR_VANISHED, 0, 0, 0, 0, 0, 24},
        {0, IOERR_VANISHED | IOERR_DEL_LIMIT, 0, 0, 0, 0, 0, 24},
        {0, IOERR_GENERAL, 0, 0, 0, 0, 0, 23},
        {0, IOERR_VANISHED, 1, 0, 0, 0, 0, 23},
        {0, 0, 1, 1, 0, 0, 0, 51},
        {23, 0, 0, 0, 21, 0, 0, 1137},
        {23, 0, 0, 0, 79, 0, 0, 1137},
        // A listing's code stands alone: another operation option beside it changes nothing.
        {23, 0, 0, 0, 21, 22, 0, 1137},
        {12, 0, 0, 0, 21, 0, 38, 1137},
        {23, 0, 0, 0, 48, 0, 0, 23},
        {0, 0, 1, 0, 21, 0, 0, 1137},
        {5, 0, 0, 0, 21, 0, 0, 5},
        {12, 0, 0, 0, 0, 22, 0, 31},
        {12, 0, 0, 0, 0, 0, 38, 50},
        {0, 0, 0, 0, 0, 22, 0, 0},
    };
    // The reset must come before the row's values are stored, or a flag from the previous row
    // would leak into this one. The message prints the raw code and the I/O flags to identify the
    // failing row.
    for (const Case &c : cases) {
        reset();
        report.io_error = c.io_error;
        report.log_got_error = c.got_error;
        report.is_hardlimit = c.hardlimit;
        opt.auth_list = c.auth_list;
        opt.version_info = c.version_info;
        opt.properties = c.properties;
        EXPECT_EQ(map_exit_code(c.code), c.expected) << c.code << "/" << c.io_error;
    }
}

TEST(ExitDeath, ClosingReports) {
    reset();
    opt.auth_list = 21;
    // A process status keeps only the low 8 bits, so 1137 arrives as 1137 - 4 * 256 = 113. The
    // printed message still carries the full code, which is why both are checked.
    EXPECT_EXIT(exit_cleanup(23), ::testing::ExitedWithCode(113),
                "^vomra error: auth list2 operation failed \\(code 1137\\) at exit_test.cpp\\([0-9]+\\) "
                "\\[receiver=2\\.0\\.0\\.1\\]\n$");
    reset();
    opt.version_info = 22;
    EXPECT_EXIT(exit_cleanup(12), ::testing::ExitedWithCode(31), "Version info is not available : path not found");
    reset();
    // A vanished file turns success into 24, reported as a warning on FINFO.
    report.io_error = IOERR_VANISHED;
    // The block runs in a child process and the pattern is matched against that child's stderr.
    // The changed output pointer is therefore gone when the child ends and the parent needs no
    // cleanup.
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr; // make FINFO visible to the death test
            exit_cleanup(0);
        },
        ::testing::ExitedWithCode(24), "^vomra warning: some files vanished before they could be transferred \\(code 24\\)");
    reset();
    EXPECT_EXIT(exit_cleanup(0), ::testing::ExitedWithCode(0), "^$");
    reset();
    // A code without a text of its own is still reported in full. The status seen by the parent is
    // 4242 - 16 * 256 = 146.
    EXPECT_EXIT(exit_cleanup(4242), ::testing::ExitedWithCode(4242 % 256), "unexplained error \\(code 4242\\)");
}

TEST(ExitDeath, FailureInsideFlushStepDoesNotRepeatIt) {
    reset();
    // The hook is a lambda without captures, so the counter has to be static for it to be
    // reachable.
    static int flushes = 0;
    EXPECT_EXIT(
        {
            exit_hooks.flush_stream = [] {
                // The hook calls the exit routine while that routine is already running. The
                // expected output has a single flush line, and the first code, 23, wins over the
                // stream error raised in the middle.
                ++flushes;
                fprintf(stderr, "flush %d\n", flushes);
                exit_cleanup(RERR_STREAMIO);
            };
            exit_cleanup(RERR_PARTIAL);
        },
        ::testing::ExitedWithCode(23), "^flush 1\nvomra error: some files could not be transferred \\(code 23\\)[^\n]*\n$");
}

TEST(ExitDeath, TransferSummaryOfTheServersCounts) {
    // The byte counts of a restore come from the server; the largest it can
    // send still give a rate.
    reset();
    // The sum of the two totals does not fit a signed 64-bit integer, so the rate has to be
    // computed in floating point. There the sum rounds to 2^64, and the expected rate is 2^65,
    // which is that sum divided by half a second although start and end are equal.
    total_read = INT64_MAX;
    total_written = INT64_MAX;
    starttime = endtime = 1700000000;
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            output_summary(-1);
            exit(0);
        },
        ::testing::ExitedWithCode(0),
        "^\nsent 9223372036854775807 bytes  received 9223372036854775807 bytes  "
        "36893488147419103232\\.00 bytes/sec\n$");
    // These totals were set in the parent and `reset` does not touch them. The summary expected
    // after user signal 2 further down shows 0 bytes and depends on this line.
    total_read = total_written = 0;
}

TEST(ExitDeath, ItemOperationSummaries) {
    reset();
    opt.clear_items = 2;
    opt.xml_output = 1;
    report.delete_count = 3;
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            output_summary(-1);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^\n<item tot_items_deleted=\"3\"/>\n<item op_end=\"End of operation\"/>\n$");
    // The delete count is back at 0 here, so the summary must say that no items were found instead
    // of printing an end-of-operation line.
    reset();
    opt.clear_items = 3;
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            output_summary(23);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^\nNo items found\n$");
    reset();
    opt.clear_items = 3;
    report.delete_count = 1;
    // Two calls in one process show that the summary keeps state between them. The first, with
    // code 20, prints only the failure line; the second prints the end line but no count, although
    // one item was deleted.
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            output_summary(20); // uses up the count line without printing it
            output_summary(-1);
            exit(0);
        },
        ::testing::ExitedWithCode(0), "^\nOperation has failed\n\nEnd of operation\n$");
}

TEST(ExitDeath, SignalsEndWithTheirCodes) {
    reset();
    EXPECT_EXIT(
        {
            signal(SIGTERM, sig_int);
            raise(SIGTERM);
        },
        ::testing::ExitedWithCode(20), "received SIGINT, SIGTERM, or SIGHUP \\(code 20\\)");
    EXPECT_EXIT(
        {
            signal(SIGUSR1, sigusr1_handler);
            raise(SIGUSR1);
        },
        ::testing::ExitedWithCode(19), "received SIGUSR1 \\(code 19\\)");
    // User signal 2 prints the closing summary and ends with the mapped code, so the error flag
    // set just before turns what would be 0 into 23.
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            report.log_got_error = 1;
            signal(SIGUSR2, sigusr2_handler);
            raise(SIGUSR2);
        },
        ::testing::ExitedWithCode(23), "^\nsent 0 bytes  received 0 bytes  0\\.00 bytes/sec\n$");
}

TEST(ExitDeath, EverySignalRemovesTheFileBeingBuilt) {
    // A file the receiver was building never stays behind, whichever signal
    // ends the run; user signal 2 ends it at once but not before that.
    const std::pair<int, void (*)(int)> signals[] = {
        {SIGTERM, sig_int}, {SIGUSR1, sigusr1_handler}, {SIGUSR2, sigusr2_handler}};
    for (const auto &[sig, handler] : signals) {
        reset();
        // `mkstemp` overwrites the X characters in place, so each pass needs a fresh, writable
        // copy of the template.
        char name[] = "/tmp/.vomra-building.XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // The file is created in the parent, which therefore knows its name, but it is registered
        // for cleanup only in the child. Its removal can then come only from the child's exit
        // path.
        EXPECT_EXIT(
            {
                report.outfile_fp = stderr;
                cleanup_set(name, name, nullptr, -1, fd);
                signal(sig, handler);
                raise(sig);
            },
            ::testing::ExitedWithCode(sig == SIGTERM ? 20 : sig == SIGUSR1 ? 19 : 0), "");
        EXPECT_NE(access(name, F_OK), 0) << strsignal(sig);
        close(fd);
        // This matters only when the check above fails: a file left behind is removed so that it
        // does not stay in /tmp.
        unlink(name);
    }
}

TEST(ExitDeath, SignalEndingsDoNotWaitToFlushTheStream) {
    // A server that stopped reading must not keep a stopped run alive: the
    // buffered stream is flushed on the other endings only.
    reset();
    // This ordinary ending shows that the hook is really called, without which the signal cases
    // below would prove nothing.
    EXPECT_EXIT(
        {
            exit_hooks.flush_stream = [] { fputs("flushed\n", stderr); };
            exit_cleanup(RERR_PARTIAL);
        },
        ::testing::ExitedWithCode(RERR_PARTIAL), "flushed");
    for (const auto &[sig, handler] : {std::pair<int, void (*)(int)>{SIGTERM, sig_int}, {SIGUSR1, sigusr1_handler}}) {
        reset();
        EXPECT_EXIT(
            {
                // Flushing would end with its own code.
                exit_hooks.flush_stream = [] { _exit(99); };
                signal(sig, handler);
                raise(sig);
            },
            ::testing::ExitedWithCode(sig == SIGTERM ? 20 : 19), sig == SIGTERM ? "code 20" : "code 19");
    }
}

TEST(ExitDeath, EverySignalRemovesAStampBeingWritten) {
    // A version stamp between its creation under a temporary name and its
    // rename goes with the run, whichever signal ends it; once it is
    // renamed, the temporary name is no longer the exit routine's.
    const std::pair<int, void (*)(int)> signals[] = {
        {SIGTERM, sig_int}, {SIGUSR1, sigusr1_handler}, {SIGUSR2, sigusr2_handler}};
    for (const auto &[sig, handler] : signals) {
        reset();
        // The zero fill together with reading at most 63 bytes keeps the name terminated, as the
        // child sends it without a terminator.
        char name[64] = {};
        // The temporary name is completed inside the child's own memory, so the parent can learn
        // it only through a pipe.
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        EXPECT_EXIT(
            {
                report.outfile_fp = stderr;
                char *tmp = stamp_temp_begin("/tmp/.vomra-stamp_chk.XXXXXX");
                if (!tmp || mkstemp(tmp) < 0) _exit(99);
                // The parent learns the name the child created.
                if (write(pipe_fds[1], tmp, strlen(tmp)) < 0) _exit(98);
                signal(sig, handler);
                raise(sig);
            },
            ::testing::ExitedWithCode(sig == SIGTERM ? 20 : sig == SIGUSR1 ? 19 : 0), "");
        // The parent's copy of the write end must be closed before the read. Otherwise a child
        // that failed before writing would leave the read waiting forever instead of returning 0
        // and failing the assertion.
        close(pipe_fds[1]);
        ASSERT_GT(read(pipe_fds[0], name, sizeof name - 1), 0) << strsignal(sig);
        close(pipe_fds[0]);
        EXPECT_NE(access(name, F_OK), 0) << name << " " << strsignal(sig);
        unlink(name);
    }
    // The second half follows the successful path in the parent: begin, create, rename, end. It
    // then checks that a later signal leaves the name alone.
    reset();
    char *tmp = stamp_temp_begin("/tmp/.vomra-stamp_chk.XXXXXX");
    ASSERT_TRUE(tmp);
    const int fd = mkstemp(tmp);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string kept = std::string(tmp) + ".kept";
    ASSERT_EQ(rename(tmp, kept.c_str()), 0);
    // The name is copied before the registration ends, because `tmp` points at storage this test
    // does not own.
    const std::string reused = tmp;
    stamp_temp_end();
    // A later file of the same name is not touched.
    const int again = open(reused.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(again, 0);
    close(again);
    EXPECT_EXIT(
        {
            report.outfile_fp = stderr;
            signal(SIGUSR2, sigusr2_handler);
            raise(SIGUSR2);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(access(reused.c_str(), F_OK), 0);
    unlink(reused.c_str());
    unlink(kept.c_str());
    // A name of 5000 characters is refused with a null pointer instead of being cut short, since a
    // shortened name would refer to a different file.
    EXPECT_EQ(stamp_temp_begin(std::string(5000, 'x').c_str()), nullptr);
}

// Both helpers end the process themselves with code 22 and name the place passed to them.
TEST(ExitDeath, OutOfMemoryAndOverflow) {
    reset();
    EXPECT_EXIT(out_of_memory("here"), ::testing::ExitedWithCode(22), "^ERROR: out of memory in here \\[receiver\\]\n");
    EXPECT_EXIT(overflow_exit("there"), ::testing::ExitedWithCode(22), "^ERROR: buffer overflow in there \\[receiver\\]\n");
}

} // namespace
