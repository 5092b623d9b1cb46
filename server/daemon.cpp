#include "daemon.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "catalogue.h"
#include "protect/cipher.h"
#include "session.h"
#include "util/errcode.h"
#include "util/unique_fd.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr int k_listen_backlog = 64;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) {
    stop_requested = 1;
}
void on_child(int) {}

// "ADDR:PORT", with brackets around an IPv6 address.
std::string address_text(const sockaddr_storage &ss) {
    char host[INET6_ADDRSTRLEN] = "?";
    int port = 0;
    if (ss.ss_family == AF_INET) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&ss);
        inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
        port = ntohs(a->sin_port);
        return std::string(host) + ":" + std::to_string(port);
    }
    if (ss.ss_family == AF_INET6) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&ss);
        inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
        port = ntohs(a->sin6_port);
        return "[" + std::string(host) + "]:" + std::to_string(port);
    }
    return "?";
}

unique_fd bind_listener(const ServerConfig &cfg, std::string &bound, std::string &err) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const std::string port = std::to_string(cfg.port);
    int rc = getaddrinfo(cfg.listen.c_str(), port.c_str(), &hints, &res);
    if (rc != 0) {
        err = cfg.listen + ": " + gai_strerror(rc);
        return unique_fd();
    }
    unique_fd fd;
    for (addrinfo *ai = res; ai; ai = ai->ai_next) {
        unique_fd s(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
        if (!s) {
            err = strerror(errno);
            continue;
        }
        int one = 1;
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s.get(), ai->ai_addr, ai->ai_addrlen) < 0 || listen(s.get(), k_listen_backlog) < 0) {
            err = cfg.listen + ":" + port + ": " + strerror(errno);
            continue;
        }
        fd = std::move(s);
        break;
    }
    freeaddrinfo(res);
    if (!fd) return fd;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len);
    bound = address_text(ss);
    return fd;
}

void describe_end(pid_t pid, int status) {
    std::string text = "pid=" + std::to_string(pid);
    if (WIFEXITED(status))
        text += " status=" + std::to_string(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        text += " signal=" + std::to_string(WTERMSIG(status));
    log_event("end", text);
    if (WIFSIGNALED(status) && WTERMSIG(status) != SIGTERM)
        log_event("error", "session " + std::to_string(pid) + " crashed with signal " +
                               std::to_string(WTERMSIG(status)));
}

void reap(std::vector<pid_t> &sessions, bool block) {
    while (!sessions.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
        if (pid < 0 && errno == EINTR) continue;
        if (pid <= 0) return;
        for (size_t i = 0; i < sessions.size(); ++i)
            if (sessions[i] == pid) {
                sessions.erase(sessions.begin() + static_cast<long>(i));
                break;
            }
        describe_end(pid, status);
    }
}

} // namespace

int serve(const ServerConfig &cfg) {
    umask(077);
    if (mkdir(cfg.root.c_str(), 0700) < 0 && errno != EEXIST) {
        fprintf(stderr, "vomrad: cannot create %s: %s\n", cfg.root.c_str(), strerror(errno));
        return RERR_FILEIO;
    }
    if (!log_open(cfg.root)) {
        fprintf(stderr, "vomrad: cannot open the log in %s: %s\n", cfg.root.c_str(), strerror(errno));
        return RERR_FILEIO;
    }
    {
        // Creates the catalogue before the first session needs it.
        Catalogue c;
        std::string err;
        if (!c.open(cfg.root, err)) {
            fprintf(stderr, "vomrad: catalogue: %s\n", err.c_str());
            return RERR_FILEIO;
        }
    }
    Initialize_generate_hash_for_send_msg();

    std::string bound, err;
    unique_fd listener = bind_listener(cfg, bound, err);
    if (!listener) {
        fprintf(stderr, "vomrad: cannot listen on %s\n", err.c_str());
        log_event("error", "cannot listen on " + err);
        return RERR_SOCKETIO;
    }

    // SIGTERM, SIGINT and SIGCHLD are delivered only inside ppoll, so a stop
    // request cannot slip in between the check and the wait.
    sigset_t blocked, waitmask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGCHLD);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &blocked, &original);
    waitmask = original;
    sigdelset(&waitmask, SIGTERM);
    sigdelset(&waitmask, SIGINT);
    sigdelset(&waitmask, SIGCHLD);
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sa.sa_handler = on_child;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    log_event("listening", bound);
    printf("listening on %s\n", bound.c_str());
    fflush(stdout);

    std::vector<pid_t> sessions;
    while (!stop_requested) {
        pollfd p{listener.get(), POLLIN, 0};
        int n = ppoll(&p, 1, nullptr, &waitmask);
        reap(sessions, false);
        if (n <= 0 || stop_requested) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        unique_fd conn(accept4(listener.get(), reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC));
        if (!conn) continue;
        // Replies are small and the client waits for each one: send them at
        // once instead of holding them back until the last piece is acked.
        const int one = 1;
        setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string peer = address_text(ss);
        if (static_cast<int>(sessions.size()) >= cfg.max_sessions) {
            log_event("error", "too many sessions; refused " + peer);
            continue;
        }
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            log_event("error", std::string("fork: ") + strerror(errno));
            continue;
        }
        if (pid == 0) {
            listener.reset();
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGTERM, &dfl, nullptr);
            sigaction(SIGINT, &dfl, nullptr);
            sigaction(SIGCHLD, &dfl, nullptr);
            sigprocmask(SIG_SETMASK, &original, nullptr);
            run_session(conn.release(), cfg, peer);
        }
        sessions.push_back(pid);
    }

    log_event("stopping", std::to_string(sessions.size()) + " sessions running");
    listener.reset();
    for (pid_t pid : sessions)
        kill(pid, SIGTERM);
    reap(sessions, true);
    log_event("stopped", "");
    log_close();
    return RERR_OK;
}

} // namespace vomra::vomrad
