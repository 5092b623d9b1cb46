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
#include <algorithm>
#include <deque>
#include <time.h>
#include <vector>

#include "catalogue.h"
#include "protect/cipher.h"
#include "session.h"
#include "util/unique_fd.h"
#include "vlog.h"
#include "vomrad.h"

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

int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A connection that found every session slot in use: it waits (the client
// waits for the greeting meanwhile) until a session ends or its time is up.
struct Waiting {
    unique_fd conn;
    std::string peer;
    int64_t deadline_ms = 0;
};

// The processes of the listener: sessions (counted against --max-sessions)
// and the short-lived ones that refuse a connection with a reason.
struct Children {
    std::vector<pid_t> sessions, refusers;

    static bool erase(std::vector<pid_t> &v, pid_t pid) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i] == pid) {
                v.erase(v.begin() + static_cast<long>(i));
                return true;
            }
        return false;
    }

    void reap(bool block) {
        while (!sessions.empty() || !refusers.empty()) {
            int status = 0;
            pid_t pid = waitpid(-1, &status, block ? 0 : WNOHANG);
            if (pid < 0 && errno == EINTR) continue;
            if (pid <= 0) return;
            if (erase(sessions, pid))
                describe_end(pid, status);
            else
                erase(refusers, pid);
        }
    }
};

// In a forked child: the default signal handling and the signal mask the
// listener started with.
void child_signals(const sigset_t &original) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTERM, &dfl, nullptr);
    sigaction(SIGINT, &dfl, nullptr);
    sigaction(SIGCHLD, &dfl, nullptr);
    sigprocmask(SIG_SETMASK, &original, nullptr);
}

// Connections waiting for a slot at most (beyond them a connection is
// refused at once), and refusing processes at most (beyond them a connection
// is closed without a word, which only a flood of connections reaches).
constexpr size_t k_waiting_max = 64;
constexpr size_t k_refusers_max = 16;

// Forks a process that tells the client why it is not served.
void refuse(Children &children, const ServerConfig &cfg, unique_fd conn, const std::string &peer,
            const std::string &reason, const sigset_t &original) {
    log_event("refused", peer + ": " + reason);
    if (children.refusers.size() >= k_refusers_max) return;
    pid_t pid = fork();
    if (pid < 0) {
        log_event("error", std::string("fork: ") + strerror(errno));
        return;
    }
    if (pid == 0) {
        child_signals(original);
        refuse_connection(conn.release(), cfg, reason);
    }
    children.refusers.push_back(pid);
}

std::string busy_reason(const ServerConfig &cfg) {
    return "the server is busy: all " + std::to_string(cfg.max_sessions) +
           " sessions are in use; try again later";
}

} // namespace

int serve(const ServerConfig &cfg) {
    umask(077);
    if (mkdir(cfg.root.c_str(), 0700) < 0 && errno != EEXIST) {
        fprintf(stderr, "vomrad: cannot create %s: %s\n", cfg.root.c_str(), strerror(errno));
        return k_exit_folder;
    }
    if (!log_open(cfg.root)) {
        fprintf(stderr, "vomrad: cannot open the log in %s: %s\n", cfg.root.c_str(), strerror(errno));
        return k_exit_folder;
    }
    bool no_accounts = false;
    {
        // Creates the catalogue before the first session needs it.
        Catalogue c;
        std::string err;
        if (!c.open(cfg.root, err)) {
            fprintf(stderr, "vomrad: catalogue: %s\n", err.c_str());
            return k_exit_folder;
        }
        std::optional<int64_t> accounts = c.count_accounts(err);
        no_accounts = accounts && *accounts == 0;
    }
    Initialize_generate_hash_for_send_msg();

    std::string bound, err;
    unique_fd listener = bind_listener(cfg, bound, err);
    if (!listener) {
        fprintf(stderr, "vomrad: cannot listen on %s\n", err.c_str());
        log_event("error", "cannot listen on " + err);
        return k_exit_bind;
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
    if (no_accounts) {
        // Every login fails until an account exists: say how to add one.
        const std::string hint = "no accounts yet; add one with \"vomrad account add --root " + cfg.root +
                                 " --user NAME --password-file FILE\"";
        printf("%s\n", hint.c_str());
        log_event("note", hint);
    }
    fflush(stdout);

    Children children;
    std::deque<Waiting> waiting;
    auto start_session = [&](unique_fd conn, const std::string &peer) {
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            log_event("error", std::string("fork: ") + strerror(errno));
            return;
        }
        if (pid == 0) {
            listener.reset();
            for (Waiting &w : waiting)
                w.conn.reset();
            child_signals(original);
            run_session(conn.release(), cfg, peer);
        }
        children.sessions.push_back(pid);
    };
    auto slot_free = [&] { return static_cast<int>(children.sessions.size()) < cfg.max_sessions; };

    while (!stop_requested) {
        // Wait for a connection, a session's end, or the first waiting
        // connection's deadline.
        timespec timeout{}, *tp = nullptr;
        if (!waiting.empty()) {
            const int64_t left = std::max<int64_t>(0, waiting.front().deadline_ms - monotonic_ms());
            timeout.tv_sec = left / 1000;
            timeout.tv_nsec = (left % 1000) * 1000000;
            tp = &timeout;
        }
        pollfd p{listener.get(), POLLIN, 0};
        int n = ppoll(&p, 1, tp, &waitmask);
        children.reap(false);
        if (stop_requested) break;
        // A session slot is free once the session's process has ended: the
        // connections waiting get the free slots in the order they came.
        while (!waiting.empty() && slot_free()) {
            Waiting w = std::move(waiting.front());
            waiting.pop_front();
            start_session(std::move(w.conn), w.peer);
        }
        const int64_t now = monotonic_ms();
        while (!waiting.empty() && waiting.front().deadline_ms <= now) {
            Waiting w = std::move(waiting.front());
            waiting.pop_front();
            refuse(children, cfg, std::move(w.conn), w.peer, busy_reason(cfg), original);
        }
        if (n <= 0 || !(p.revents & POLLIN)) continue;
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        unique_fd conn(accept4(listener.get(), reinterpret_cast<sockaddr *>(&ss), &len, SOCK_CLOEXEC));
        if (!conn) continue;
        // Replies are small and the client waits for each one: send them at
        // once instead of holding them back until the last piece is acked.
        const int one = 1;
        setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        const std::string peer = address_text(ss);
        if (waiting.empty() && slot_free()) {
            start_session(std::move(conn), peer);
        } else if (cfg.session_wait > 0 && waiting.size() < k_waiting_max) {
            // A session that is ending (its client already gone, the
            // process not yet reaped) frees its slot within moments: the
            // connection waits for it instead of being turned away.
            log_event("waiting", peer + ": every session slot is in use");
            waiting.push_back({std::move(conn), peer, now + int64_t(cfg.session_wait) * 1000});
        } else {
            refuse(children, cfg, std::move(conn), peer, busy_reason(cfg), original);
        }
    }

    log_event("stopping", std::to_string(children.sessions.size()) + " sessions running");
    listener.reset();
    waiting.clear();
    for (pid_t pid : children.sessions)
        kill(pid, SIGTERM);
    for (pid_t pid : children.refusers)
        kill(pid, SIGTERM);
    children.reap(true);
    log_event("stopped", "");
    log_close();
    return k_exit_ok;
}

} // namespace vomra::vomrad
