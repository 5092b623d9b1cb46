/*
 * Launches a server with fork and execv, reads its port from the first line it prints, and later
 * ends it and collects its status. The child's standard output is a pipe back to the parent, while
 * its standard error goes to a file that is quoted when the start fails. Both halves share the
 * caller's `pid`: a failed start hands it to stop_server, which sets it to -1, so a second stop
 * does nothing.
 */
#include "server_process.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "run.h"

namespace vomra::test {

namespace {

constexpr int k_start_timeout_s = 30;
constexpr int k_stop_timeout_s = 30;

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int start_listening_server(const std::vector<std::string> &argv_in, const std::string &err_path, pid_t &pid) {
    pid = -1;
    int out[2];
    if (pipe(out) < 0) {
        ADD_FAILURE() << "pipe failed";
        return 0;
    }
    // Built before the fork: a child that allocates can hang on a lock
    // another thread of the test held at the fork.
    std::vector<std::string> argv = argv_in;
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        close(out[0]);
        close(out[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    // The parent's copy of the write end must go, or read would not see end of file when the child
    // dies early and the loop would run to the deadline.
    close(out[1]);
    // The announcement line; nothing else comes on standard output.
    std::string line;
    const double deadline = now_s() + k_start_timeout_s;
    while (line.find('\n') == std::string::npos && now_s() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waits of 200 ms let the loop recheck the deadline while the server is silent.
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    line = line.substr(0, line.find('\n'));
    const std::string head = "listening on ";
    // The last colon is used, so "listening on localhost:40123" gives 40123.
    size_t colon = line.rfind(':');
    if (line.compare(0, head.size(), head) != 0 || colon == std::string::npos) {
        ADD_FAILURE() << argv[0] << " did not announce its port: \"" << line << "\" " << read_file(err_path);
        stop_server(pid);
        return 0;
    }
    return atoi(line.c_str() + colon + 1);
}

int stop_server(pid_t &pid) {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    int status = 0;
    const double deadline = now_s() + k_stop_timeout_s;
    pid_t r = 0;
    while ((r = waitpid(pid, &status, WNOHANG)) == 0 && now_s() < deadline)
        usleep(10000);
    if (r == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A server that dies from SIGTERM (15) gives 143.
    return 128 + WTERMSIG(status);
}

} // namespace vomra::test
