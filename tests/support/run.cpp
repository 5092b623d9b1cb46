/*
 * Runs a program as a child process with its three standard streams on pipes, and gives tests
 * temporary folders, loopback listeners and file and byte helpers. run_program() prepares
 * arguments and environment, forks, then feeds and drains the pipes from a single poll loop until
 * both outputs close or the time is up, and finally reaps the child for its status and peak
 * memory.
 */
#include "run.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <regex>
#include <sstream>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

namespace vomra::test {

namespace {

// The environment the child gets: ours, less `unset_env`, plus `env`.
std::vector<std::string> child_environment(const RunOptions &options) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        // A name set in env is dropped from the inherited entries so that it appears once: with
        // TZ=CET inherited and TZ=UTC in env, the child gets only TZ=UTC.
        bool drop = options.env.count(name) > 0;
        for (const std::string &u : options.unset_env)
            drop = drop || u == name;
        if (!drop) out.push_back(entry);
    }
    for (const auto &[k, v] : options.env)
        out.push_back(k + "=" + v);
    return out;
}

// The pointers refer to the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged. The closing null is what execve needs to find the end.
std::vector<char *> pointers(std::vector<std::string> &strings) {
    std::vector<char *> out;
    for (std::string &s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

} // namespace

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
    // Everything the child needs is built before the fork: tests fork while
    // other threads run, and a child that allocates could then wait forever
    // on a lock a vanished thread held.
    std::vector<std::string> arg_strings = argv, env_strings = child_environment(options);
    std::vector<char *> args = pointers(arg_strings), envp = pointers(env_strings);
    int out_pipe[2], err_pipe[2], in_pipe[2];
    if (pipe(out_pipe) < 0 || pipe(err_pipe) < 0 || pipe(in_pipe) < 0) abort();
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        // A session of its own, without a controlling terminal, as a calling
        // application starts the program: a password prompt must never wait
        // on the terminal of whoever runs the tests.
        setsid();
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must not keep its copy of in_pipe[1]: while a write end is open, its standard
        // input would never reach the end.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) < 0) _exit(126);
        // execve does not search PATH, so argv[0] has to be a path.
        execve(args[0], args.data(), envp.data());
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be printed a second time.
        _exit(127);
    }
    // While the parent held these write ends of the output pipes, its reads would never return 0
    // and each run would last until the timeout.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit without reading its input; the write then fails with an error instead of
    // killing the test. The setting holds for the whole process and is not restored.
    signal(SIGPIPE, SIG_IGN);
    // Runs before the clock starts, so time spent in the callback does not count towards the
    // timeout. The child may not have reached execve yet.
    if (options.started) options.started(pid);
    size_t written = 0;
    // Closed at once, so that a child reading its input sees the end rather than waiting.
    if (options.input.empty()) {
        close(in_pipe[1]);
        in_pipe[1] = -1;
    } else {
        // A blocking write of a large input would stop the loop from draining the outputs, and
        // parent and child could then wait on each other's full pipes.
        fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    }

    RunResult r;
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool out_open = true, err_open = true;
    // The end is both outputs closing, not the child exiting: a process the child left behind with
    // these pipes open keeps the loop going.
    while (out_open || err_open) {
        struct pollfd fds[3];
        int n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out_open) {
            fds[n] = {out_pipe[0], POLLIN, 0};
            out_i = n++;
        }
        if (err_open) {
            fds[n] = {err_pipe[0], POLLIN, 0};
            err_i = n++;
        }
        if (in_pipe[1] >= 0) {
            fds[n] = {in_pipe[1], POLLOUT, 0};
            in_i = n++;
        }
        // Wakes at least every 200 ms, so the timeout is noticed even when the child is silent.
        int rc = poll(fds, static_cast<nfds_t>(n), 200);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared: with a timeout of 30 the difference must reach 31,
        // which happens between 30 and a little over 31 seconds after the start.
        if (now.tv_sec - start.tv_sec > options.timeout_seconds) {
            // Said on the test's own error output, so that a failing test
            // shows it waited rather than got a wrong answer.
            fprintf(stderr, "run_program: %s killed after %d s\n", argv[0].c_str(), options.timeout_seconds);
            kill(pid, SIGKILL);
            r.timed_out = true;
            break;
        }
        if (rc <= 0) continue;
        char buf[65536];
        auto drain = [&](int idx, int fd, std::string &dst, bool &open_flag) {
            // A hangup is read as well, since output written before the child exited may still be
            // in the pipe. Only a read of 0 or a real error closes the stream; an interrupted read
            // is tried again in the next round.
            if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = read(fd, buf, sizeof buf);
            if (got > 0)
                dst.append(buf, static_cast<size_t>(got));
            else if (got == 0 || errno != EINTR)
                open_flag = false;
        };
        drain(out_i, out_pipe[0], r.out, out_open);
        drain(err_i, err_pipe[0], r.err, err_open);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t w = write(in_pipe[1], options.input.data() + written, options.input.size() - written);
            if (w > 0) written += static_cast<size_t>(w);
            // Closing after the last byte gives the child its end of input. After a failed write
            // the rest of the input is given up.
            if (w < 0 || written == options.input.size()) {
                close(in_pipe[1]);
                in_pipe[1] = -1;
            }
        }
    }
    if (in_pipe[1] >= 0) close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    struct rusage usage {};
    // wait4 reports the usage of this one child, where getrusage would mix in children of earlier
    // runs. On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    r.max_rss_kb = usage.ru_maxrss;
    // A child killed by a signal gives 128 plus its number, so one killed at the timeout gives 128
    // + 9 = 137. The child itself exits with 126 when chdir fails and 127 when execve does.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vomra-test-XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs a writable, null-terminated
    // copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) abort();
    path = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken away permissions on the folder itself; the owner needs them back to
    // empty it. Errors go to ec, as a destructor must not throw.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 ec);
    std::filesystem::remove_all(path, ec);
}

// Returns a listening descriptor that the caller must close, or -1 with port left as it was. The
// zeroed address asks for port 0, so the system picks a free one. SOCK_CLOEXEC keeps programs the
// tests start from inheriting the listener.
int listen_loopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Loops because a socket or pipe may deliver less than asked. If the peer closes after 4 of 10
// bytes, the result has 4; an error ends it the same way.
std::string read_up_to(int fd, size_t n) {
    std::string s(n, '\0');
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, s.data() + got, n - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    s.resize(got);
    return s;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces existing content but creates no folders; the parent must exist.
void write_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 7;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of such a generator repeat quickly (the lowest
        // just alternates). With seed 0, x goes from 7 to 3429651764 after wrapping at 32 bits,
        // and the first byte is 0x6C.
        c = static_cast<char>(x >> 16);
    }
    return s;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Makes messages comparable when source lines move: " at log.cpp(120) [" becomes " at
// <src>(<line>) [". A name with a slash in it does not match and stays.
std::string normalize_source_positions(const std::string &text) {
    static const std::regex pos(R"( at [A-Za-z0-9_.]+\(\d+\) \[)");
    return std::regex_replace(text, pos, " at <src>(<line>) [");
}

} // namespace vomra::test
