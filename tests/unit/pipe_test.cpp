// The remote-shell start: the command vector, its limits and messages, and
// the child on two pipes run with harmless programs.
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "cli/pipe.h"
#include "report_capture.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;

namespace {

using Words = std::vector<std::string>;

// Collects bytes until read reports end of file or an error. A child such as cat ends only when
// its own input ends, so the caller must close the write descriptor first or this loop would wait
// forever.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

struct Rsh : ::testing::Test {
    test::ReportCapture cap;
    // The variable belongs to the whole test process; a value left over would replace ssh in the
    // cases that expect the default program.
    void SetUp() override { unsetenv("vomra_RSH"); }
    void TearDown() override { unsetenv("vomra_RSH"); }
};

TEST_F(Rsh, CommandVector) {
    struct Case {
        const char *what;
        const char *rsh; // vomra_RSH, or nullptr
        std::string user, path;
        Words remote;
        // Entries come in this order: shell words, "-l" and the user unless the user is empty or
        // the shell words already hold -l, host, program name, quoted remote words, ".", and the
        // path unless it is empty.
        Words expected;
    } cases[] = {
        {"default program and user",
         nullptr,
         "bob",
         "docs",
         {"--server", "-vtr"},
         {"ssh", "-l", "bob", "host", "vomra", "--server", "-vtr", ".", "docs"}},
        {"no user, no path", "rsh", "", "", {"--server"}, {"rsh", "host", "vomra", "--server", "."}},
        {"an -l option is kept",
         "ssh -l carol -p 22",
         "bob",
         "p",
         {},
         {"ssh", "-l", "carol", "-p", "22", "host", "vomra", ".", "p"}},
        {"quotes group words",
         "ssh  -o \"ProxyCommand nc %h %p\" -i 'my key'",
         "",
         "p",
         {},
         {"ssh", "-o", "ProxyCommand nc %h %p", "-i", "my key", "host", "vomra", ".", "p"}},
        {"adjacent quoted parts", "a\"b c\"d", "", "p", {}, {"ab cd", "host", "vomra", ".", "p"}},
        // Words read by the remote shell keep their meaning there.
        {"remote words are quoted",
         nullptr,
         "",
         "my dir/it's;rm -rf x",
         {"--search-key=a b", "--x=$HOME"},
         {"ssh", "host", "vomra", "'--search-key=a b'", "'--x=$HOME'", ".", "'my dir/it'\\''s;rm -rf x'"}},
    };
    for (const Case &c : cases) {
        // A case without a shell has to remove the value set by the case before it.
        if (c.rsh)
            setenv("vomra_RSH", c.rsh, 1);
        else
            unsetenv("vomra_RSH");
        EXPECT_EQ(build_rsh_command(nullptr, "host", c.user, c.remote, c.path), c.expected) << c.what;
    }
    opt.vomra_path = "/opt/bin/vomra";
    EXPECT_EQ(build_rsh_command("myshell", "h", "", {}, ""), (Words{"myshell", "h", "/opt/bin/vomra", "."}));
}

TEST_F(Rsh, Limits) {
    std::string words;
    for (size_t i = 0; i < k_rsh_words_max; ++i)
        words += "w ";
    setenv("vomra_RSH", words.c_str(), 1);
    // 860 words, machine, program name, 134 remote arguments and "." make 997.
    const Words full(k_rsh_command_max - k_rsh_words_max - 3, "a");
    // Exactly the maximum is accepted: the empty path adds no entry, and the trailing blank in
    // words starts no further word.
    EXPECT_EQ(build_rsh_command(nullptr, "h", "", full, "").size(), k_rsh_command_max);
    Words remote = full;

    const std::string overflow = "^internal: args\\[\\] overflowed in do_cmd\\(\\)\n";
    remote.push_back("a");
    // gtest runs this statement in a child process, so the exit and the redirected errfile_fp
    // leave the test itself untouched. The redirect is needed because the message is matched
    // against the child's stderr.
    EXPECT_EXIT(
        {
            report.errfile_fp = stderr;
            build_rsh_command(nullptr, "h", "", remote, "");
        },
        ::testing::ExitedWithCode(RERR_SYNTAX), overflow);
    EXPECT_EXIT(
        {
            report.errfile_fp = stderr;
            build_rsh_command(nullptr, "h", "", full, "path");
        },
        ::testing::ExitedWithCode(RERR_SYNTAX), overflow)
        << "the path is the 998th entry";
    // The string ended in a blank, so this adds word 861, one over the shell-word limit, while the
    // whole command is still far below 997 entries.
    words += "w";
    setenv("vomra_RSH", words.c_str(), 1);
    EXPECT_EXIT(
        {
            report.errfile_fp = stderr;
            build_rsh_command(nullptr, "h", "", {}, "");
        },
        ::testing::ExitedWithCode(RERR_SYNTAX), overflow);
    for (const char *open : {"ssh -o 'x", "ssh \"y"}) {
        setenv("vomra_RSH", open, 1);
        const char q = strchr(open, '\'') ? '\'' : '"';
        EXPECT_EXIT(
            {
                report.errfile_fp = stderr;
                build_rsh_command(nullptr, "h", "", {}, "");
            },
            ::testing::ExitedWithCode(RERR_SYNTAX),
            std::string("^Missing trailing-") + q + " in remote-shell command\\.\n");
    }
}

TEST_F(Rsh, PipedChildRunsAProgramOnTwoPipes) {
    int f_in = -1, f_out = -1;
    pid_t pid = piped_child({"cat"}, &f_in, &f_out, false);
    ASSERT_GT(pid, 0);
    // More than one default Linux pipe holds (65536 bytes), so the write can finish only if cat is
    // already copying. It also stays below what two such pipes hold together, since nothing reads
    // f_in until the write is done.
    const std::string text(100000, 'z');
    ASSERT_EQ(write(f_out, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(f_out);
    EXPECT_EQ(read_all(f_in), text);
    close(f_in);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    // A program that can't be executed still yields a pid to wait for; the failure shows in the
    // child's exit status and in the message.
    pid = piped_child({"/nonexistent/program"}, &f_in, &f_out, false);
    close(f_out);
    EXPECT_EQ(read_all(f_in), "");
    close(f_in);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(WEXITSTATUS(status), RERR_IPC);
    EXPECT_EQ(cap.err(), "vomra: Failed to exec /nonexistent/program: No such file or directory (2)\n");
}

// The whole start with a "remote shell" that prints the words it is given:
// what a remote shell would run.
TEST_F(Rsh, DoCmdStartsTheRemoteShell) {
    // printf repeats its format for each further argument, so every word arrives on its own line.
    setenv("vomra_RSH", "printf '%s\\n'", 1);
    opt.verbose = 4;
    opt.isbackup = 2;
    opt.device_id = "DV261234567890QZX700000000000";
    int f_in = -1, f_out = -1;
    pid_t pid = do_cmd(nullptr, "backup.example", "dora", "a b", &f_in, &f_out);
    close(f_out);
    std::string out = read_all(f_in);
    close(f_in);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_EQ(out.rfind("-l\ndora\nbackup.example\nvomra\n--server\n", 0), 0u) << out;
    // The quotes around the path are still there because no remote shell has removed them.
    EXPECT_NE(out.find("\n.\n'a b'\n"), std::string::npos) << out;
    std::string shown = cap.out();
    EXPECT_EQ(shown.rfind("cmd[0]=printf cmd[1]=%s\\n cmd[2]=-l cmd[3]=dora cmd[4]=backup.example ", 0), 0u)
        << shown;
}

} // namespace
