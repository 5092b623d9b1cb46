/*
 * Makes the outgoing stream connection directly, through an HTTP CONNECT proxy or through a child
 * program, and holds helpers for socket options, proxy texts and URL encoding.
 * open_socket_out_wrapped chooses between the program and open_socket_out; the latter settles the
 * proxy, resolves the name to dial and leaves the attempts to connect_first_address, which
 * finishes the CONNECT exchange on a socket before handing it out. A connection that cannot be
 * made comes back as an empty unique_fd. The functions share the global opt, whose io_proxy two of
 * them may clear.
 */
#include "session/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "protect/pathcrypt.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_proxy_text_max = 1023;  // storage-session proxy text
constexpr size_t k_proxy_port_max = 9;     // port text of the storage-session proxy
constexpr size_t k_proxy_field_max = 4095; // each web API proxy field
constexpr size_t k_proxy_auth_max = 765;   // "USER:PASS" before encoding
constexpr size_t k_proxy_request_max = 1023;
constexpr size_t k_proxy_line_max = 1023;
constexpr size_t k_proxy_headers_max = 65536; // header lines after the status line, all together

// Changes only O_NONBLOCK; the flags are read first so that the descriptor's other status flags
// survive.
bool set_blocking(int fd, bool blocking) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

// Reads one byte, waiting at most "--timeout" seconds when that is set.
// 1 for a byte, 0 at the end of the stream, -1 on failure (errno set).
int read_byte(int fd, char *c) {
    for (;;) {
        if (opt.io_timeout > 0) {
            pollfd p{fd, POLLIN, 0};
            // The limit covers the wait for one byte, not for a whole line, and starts afresh
            // after a signal. A timeout of 3000000 seconds gives 3000000000 ms, more than poll's
            // int argument holds, and is lowered to INT_MAX.
            long ms = static_cast<long>(opt.io_timeout) * 1000;
            int r = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return -1;
            if (r == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        }
        // One byte per read keeps the stream position exact: what follows the proxy's empty line
        // already belongs to the tunnelled session, and bytes read ahead here would be lost to it.
        ssize_t n = read(fd, c, 1);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<int>(n);
    }
}

// Reads a line of at most k_proxy_line_max characters up to a line feed
// (which is not kept); a longer line is returned in pieces. A trailing
// carriage return is removed. False on a failed or short read, with the
// system error in errno (ECONNRESET when the proxy closed the connection).
bool read_proxy_line(int fd, std::string &line) {
    line.clear();
    for (;;) {
        char c;
        int r = read_byte(fd, &c);
        if (r <= 0) {
            // End of stream does not set errno, but the callers report and pass on errno after any
            // failure.
            if (r == 0) errno = ECONNRESET;
            return false;
        }
        if (c == '\n') break;
        line += c;
        if (line.size() >= k_proxy_line_max) break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// "HTTP/", digits and dots, spaces, then a 2xx status.
bool proxy_status_ok(const std::string &line) {
    // In "HTTP/1.1 200 OK" the first loop takes "1.1", the second the space, and the 2 decides;
    // with "HTTP/1.1 407" the 4 makes it false. Each loop must take at least one character, so
    // "HTTP/200" fails for want of a space.
    if (line.compare(0, 5, "HTTP/") != 0) return false;
    size_t i = 5;
    size_t start = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.'))
        ++i;
    if (i == start) return false;
    start = i;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (i == start) return false;
    return i < line.size() && line[i] == '2';
}

// The proxy text for the storage session: KLQ_PROXY first, then "--proxy".
std::string session_proxy_text() {
    const char *env = getenv("KLQ_PROXY");
    // A variable that is set but empty counts as unset and lets the option decide.
    if (env && *env) return env;
    if (opt.io_proxy && !opt.io_proxy->empty()) return *opt.io_proxy;
    return std::string();
}

// Socket option table.
enum class SockOptKind { Bool, Int, On };
// `value` is used only for On entries, whose setting is fixed by the name; Bool and Int entries
// take their number from the option text, or 1 without one.
struct SockOptEntry {
    const char *name;
    int level;
    int option;
    int value;
    SockOptKind kind;
};
// Both IPTOS names write the same IP_TOS field, so when an option text has both, the later one
// stays in force.
const SockOptEntry k_socket_options[] = {
    {"SO_KEEPALIVE", SOL_SOCKET, SO_KEEPALIVE, 0, SockOptKind::Bool},
    {"SO_REUSEADDR", SOL_SOCKET, SO_REUSEADDR, 0, SockOptKind::Bool},
    {"SO_BROADCAST", SOL_SOCKET, SO_BROADCAST, 0, SockOptKind::Bool},
    {"TCP_NODELAY", IPPROTO_TCP, TCP_NODELAY, 0, SockOptKind::Bool},
    {"IPTOS_LOWDELAY", IPPROTO_IP, IP_TOS, IPTOS_LOWDELAY, SockOptKind::On},
    {"IPTOS_THROUGHPUT", IPPROTO_IP, IP_TOS, IPTOS_THROUGHPUT, SockOptKind::On},
    {"SO_SNDBUF", SOL_SOCKET, SO_SNDBUF, 0, SockOptKind::Int},
    {"SO_RCVBUF", SOL_SOCKET, SO_RCVBUF, 0, SockOptKind::Int},
    {"SO_SNDLOWAT", SOL_SOCKET, SO_SNDLOWAT, 0, SockOptKind::Int},
    {"SO_RCVLOWAT", SOL_SOCKET, SO_RCVLOWAT, 0, SockOptKind::Int},
    {"SO_SNDTIMEO", SOL_SOCKET, SO_SNDTIMEO, 0, SockOptKind::Int},
    {"SO_RCVTIMEO", SOL_SOCKET, SO_RCVTIMEO, 0, SockOptKind::Int},
};

// A decimal option value as the C library reads it, kept within int.
int option_number(const char *text) {
    // Text without leading digits reads as 0. Where long is wider than int, a plain cast of a
    // large number could change its value or sign, hence the clamping.
    long v = strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

int set_one_option(int fd, const SockOptEntry &e, int value) {
    // The time-outs take a time value on this platform: the number is seconds.
    if (e.level == SOL_SOCKET && (e.option == SO_SNDTIMEO || e.option == SO_RCVTIMEO)) {
        // The kernel expects a timeval for these two options, so a plain int would have the wrong
        // size and layout.
        timeval tv{value, 0};
        return setsockopt(fd, e.level, e.option, &tv, sizeof tv);
    }
    return setsockopt(fd, e.level, e.option, &value, sizeof value);
}

// Letters and digits of ASCII, whatever the locale says about other bytes.
bool is_ascii_alnum(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void report_proxy_spec_invalid() {
    rprintf(FERROR, "%s", rerr_name(MSG_PROXY_SPEC_INVALID));
}

} // namespace

bool split_proxy_spec(const std::string &text, ProxySpec &out) {
    out = ProxySpec{};
    std::string address = text;
    // The last "@" ends the credentials and the first ":" ends the user, so a password may contain
    // both characters. "bob:p@x:y@proxy:8080" gives user "bob", password "p@x:y", host "proxy" and
    // port "8080". When the address turns out to have no colon, false comes back with the
    // credentials already filled in.
    size_t at = text.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = text.substr(0, at);
        address = text.substr(at + 1);
        size_t colon = cred.find(':');
        if (colon == std::string::npos) return false;
        out.has_credentials = true;
        out.user = cred.substr(0, colon);
        out.password = cred.substr(colon + 1);
    }
    size_t colon = address.find(':');
    if (colon == std::string::npos) return false;
    out.host = address.substr(0, colon);
    out.port = address.substr(colon + 1);
    return true;
}

unique_fd open_socket_out_wrapped(const std::string &host, int port, const std::string &bind_address,
                                  int af_hint) {
    const char *prog = getenv("KLQ_CONNECT_PROG");
    if (opt.verbose > 1)
        rprintf(FINFO, "%sopening tcp connection to %s port %d\n",
                prog ? "Using KLQ_CONNECT_PROG instead of " : "", host.c_str(), port);
    // The program replaces the whole connection: it is not handed the host, port or bind address,
    // and the proxy settings are not consulted on this path.
    if (prog) return sock_exec(prog);
    return open_socket_out(host, port, bind_address, af_hint);
}

unique_fd open_socket_out(const std::string &host, int port, const std::string &bind_address, int af_hint) {
    ProxySpec proxy;
    bool proxied = false;
    std::string proxy_text = session_proxy_text();
    if (!proxy_text.empty()) {
        if (proxy_text.size() > k_proxy_text_max) proxy_text.resize(k_proxy_text_max);
        if (!split_proxy_spec(proxy_text, proxy)) {
            report_proxy_spec_invalid();
            return unique_fd();
        }
        if (proxy.port.size() > k_proxy_port_max) proxy.port.resize(k_proxy_port_max);
        proxied = true;
        if (opt.verbose > 1)
            rprintf(FINFO, "connection via http proxy %s port %s\n", proxy.host.c_str(), proxy.port.c_str());
    } else {
        // Reached only when neither source has text, so at most an empty option is dropped;
        // afterwards io_proxy is either unset or not empty.
        opt.io_proxy.reset();
    }

    // With a proxy, the proxy's name and port are resolved and dialled, while the real host and
    // port go only into the CONNECT request. The real name is therefore not looked up on this
    // machine.
    const std::string &lookup_host = proxied ? proxy.host : host;
    const std::string lookup_port = proxied ? proxy.port : std::to_string(port);

    addrinfo hints{};
    hints.ai_family = af_hint;
    hints.ai_socktype = SOCK_STREAM;
    AddrList res;
    int gai = getaddrinfo(lookup_host.c_str(), lookup_port.c_str(), &hints, &res.list);
    if (gai != 0) {
        rprintf(FERROR, "vomra: getaddrinfo: %s %s: %s\n", lookup_host.c_str(), lookup_port.c_str(),
                gai_strerror(gai));
        return unique_fd();
    }

    int last_errno = 0;
    // The tunnel host is passed only when a proxy is in use; its null pointer is what tells
    // connect_first_address to skip the CONNECT exchange. `port` is still the target's port here,
    // not the proxy's.
    unique_fd fd = connect_first_address(res.list, bind_address, proxied ? &proxy : nullptr,
                                         proxied ? &host : nullptr, port, &last_errno);
    if (!fd) rsyserr(FERROR, last_errno, "failed to connect to %s", lookup_host.c_str());
    return fd;
}

unique_fd connect_first_address(const addrinfo *list, const std::string &bind_address, const ProxySpec *proxy,
                                const std::string *tunnel_host, int tunnel_port, int *last_errno) {
    int err = 0;
    for (const addrinfo *ai = list; ai; ai = ai->ai_next) {
        // Each address gets a fresh socket, since the family may differ and a socket is not
        // reliably reusable after a failed connect. On `continue` the owner closes it, so errno is
        // copied to `err` beforehand.
        unique_fd s(socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!s) {
            err = errno;
            continue;
        }
        if (!bind_address.empty() &&
            try_bind_local(s.get(), ai->ai_family, ai->ai_socktype, bind_address) < 0) {
            err = errno;
            continue;
        }
        int rc;
        do {
            rc = connect(s.get(), ai->ai_addr, ai->ai_addrlen);
        } while (rc < 0 && errno == EINTR);
        if (rc < 0) {
            err = errno;
            continue;
        }
        if (tunnel_host) {
            // Cleared so that a leftover code from an earlier address is not taken for the
            // tunnel's failure; if the exchange fails without setting one, ECONNREFUSED stands in.
            errno = 0;
            const std::string none;
            if (establish_proxy_connection(s.get(), *tunnel_host, tunnel_port, proxy ? proxy->user : none,
                                           proxy ? proxy->password : none) < 0) {
                err = errno ? errno : ECONNREFUSED;
                continue;
            }
        }
        if (last_errno) *last_errno = 0;
        return s;
    }
    // Holds the error of the last address that failed; earlier ones are overwritten. An empty list
    // gives 0.
    if (last_errno) *last_errno = err;
    return unique_fd();
}

int try_bind_local(int fd, int family, int socktype, const std::string &bind_address) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_PASSIVE;
    AddrList res;
    int gai = getaddrinfo(bind_address.c_str(), nullptr, &hints, &res.list);
    if (gai != 0) {
        rprintf(FERROR, "vomra: getaddrinfo %s: %s\n", bind_address.c_str(), gai_strerror(gai));
        // getaddrinfo reports through its own codes, while the caller reads errno, so a matching
        // system error is set here.
        errno = EADDRNOTAVAIL;
        return -1;
    }
    // The first local address that binds is enough. When none does, errno is left from the last
    // bind for the caller.
    for (const addrinfo *ai = res.list; ai; ai = ai->ai_next)
        if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
    return -1;
}

int establish_proxy_connection(int fd, const std::string &host, int port, const std::string &user,
                               const std::string &password) {
    std::string suffix;
    // The header is sent as soon as either part is present, so a user with an empty password still
    // authenticates, as "user:".
    if (!user.empty() || !password.empty()) {
        const std::string auth = user + ":" + password;
        // The colon counts towards this limit. Passing it does not mean that the request fits,
        // because the encoded credentials and the host also count towards k_proxy_request_max.
        if (auth.size() > k_proxy_auth_max) {
            rprintf(FERROR, "%s", rerr_name(MSG_PROXY_AUTH_TOO_LONG));
            errno = EINVAL;
            return -1;
        }
        suffix = "\r\nProxy-Authorization: Basic " + base64_encode1(auth.data(), auth.size());
    }
    const std::string request =
        "CONNECT " + host + ":" + std::to_string(port) + " HTTP/1.0" + suffix + "\r\n\r\n";
    if (request.size() > k_proxy_request_max) {
        // Never send a cut request: the proxy would read a different one.
        rsyserr(FERROR, EMSGSIZE, "failed to write to proxy");
        errno = EMSGSIZE;
        return -1;
    }
    ssize_t n;
    do {
        n = write(fd, request.data(), request.size());
    } while (n < 0 && errno == EINTR);
    // The request goes out in a single write; a short count is treated as a failure with EIO, as a
    // partial write sets no errno of its own.
    if (n != static_cast<ssize_t>(request.size())) {
        int e = n < 0 ? errno : EIO;
        rsyserr(FERROR, e, "failed to write to proxy");
        // Logging may change errno, and connect_first_address reads it after the return, so the
        // saved code is put back.
        errno = e;
        return -1;
    }

    std::string line;
    if (!read_proxy_line(fd, line)) {
        int e = errno;
        rsyserr(FERROR, e, "failed to read from proxy");
        errno = e;
        return -1;
    }
    if (!proxy_status_ok(line)) {
        rprintf(FERROR, rerr_name(MSG_PROXY_BAD_RESPONSE), line.c_str());
        errno = ECONNREFUSED;
        return -1;
    }
    // Header lines are skipped up to the empty line. A proxy that keeps
    // sending headers past k_proxy_headers_max bytes is refused like a bad
    // status, so that it cannot hold the client forever.
    const std::string status = line;
    size_t header_bytes = 0;
    for (;;) {
        if (!read_proxy_line(fd, line)) {
            int e = errno;
            rsyserr(FERROR, e, "failed to read from proxy");
            errno = e;
            return -1;
        }
        if (line.empty()) break;
        // The added 1 stands for the line feed; a removed carriage return is not counted. Pieces
        // of a long header line are added up one by one.
        header_bytes += line.size() + 1;
        if (header_bytes > k_proxy_headers_max) {
            rprintf(FERROR, rerr_name(MSG_PROXY_BAD_RESPONSE), status.c_str());
            errno = EMSGSIZE;
            return -1;
        }
    }
    return 0;
}

// Builds a connected loopback TCP pair, then forks. Despite the names, `ours` becomes the child's
// standard input and output, and `theirs` is the end returned to the caller. `child` may be null;
// otherwise it receives the pid, and this function does not wait for the child.
unique_fd sock_exec(const std::string &command, pid_t *child) {
    auto pair_failed = [] {
        rsyserr(FERROR, errno, "socketpair_tcp failed");
        return unique_fd();
    };
    unique_fd listener(socket(AF_INET, SOCK_STREAM, 0));
    if (!listener) return pair_failed();
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below writes the chosen one back into
    // `sin` for the connect.
    sin.sin_port = 0;
    socklen_t len = sizeof sin;
    if (bind(listener.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 ||
        listen(listener.get(), 1) < 0 ||
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&sin), &len) < 0)
        return pair_failed();

    unique_fd ours(socket(AF_INET, SOCK_STREAM, 0));
    // One process plays both sides, so the connect must not block before accept has been reached.
    // EINPROGRESS is therefore a normal result below.
    if (!ours || !set_blocking(ours.get(), false)) return pair_failed();
    if (connect(ours.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 && errno != EINPROGRESS)
        return pair_failed();
    unique_fd theirs;
    do {
        theirs.reset(accept(listener.get(), nullptr, nullptr));
    } while (!theirs && errno == EINTR);
    if (!theirs) return pair_failed();
    listener.reset();
    // Back to blocking before the fork, because the child's program will use this socket as
    // ordinary standard input and output.
    if (!set_blocking(ours.get(), true)) return pair_failed();
    // Confirm the connection: a connected socket answers "already connected".
    if (connect(ours.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 && errno != EISCONN)
        return pair_failed();

    if (opt.verbose > 1) rprintf(FINFO, "Running socket program: \"%s\"\n", command.c_str());
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        rsyserr(FERROR, errno, "fork");
        return unique_fd();
    }
    if (pid == 0) {
        // The child: its standard input and output are the connection. The
        // user names the program, so running it through the shell is the job.
        theirs.reset();
        // Ownership is released because the descriptor must outlive this scope as standard input
        // and output.
        int fd = ours.release();
        if (dup2(fd, STDIN_FILENO) < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(RERR_IPC);
        // If the socket already is descriptor 0 or 1, closing it would take away the stream just
        // set up.
        if (fd > STDOUT_FILENO) close(fd);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        // Reached only when the shell could not be started. _exit skips the parent's exit handlers
        // and stdio buffers, which the child merely inherited.
        _exit(RERR_CMD_NOTFOUND);
    }
    if (child) *child = pid;
    // The parent drops the child's end; while a copy stayed open here, the caller would see no end
    // of stream after the program finished.
    ours.reset();
    return theirs;
}

void set_socket_options(int fd, const std::string &options) {
    if (options.empty()) return;
    // strtok_r and the "=" split write zero bytes into the text, so they work on a copy.
    std::string text = options;
    char *save = nullptr;
    for (char *tok = strtok_r(text.data(), " \t,", &save); tok; tok = strtok_r(nullptr, " \t,", &save)) {
        char *eq = strchr(tok, '=');
        const char *number = nullptr;
        if (eq) {
            *eq = '\0';
            number = eq + 1;
        }
        const SockOptEntry *entry = nullptr;
        for (const SockOptEntry &e : k_socket_options)
            if (strcmp(e.name, tok) == 0) entry = &e;
        if (!entry) {
            // A bad entry does not stop the rest: unknown names and failed settings are reported
            // and the loop goes on.
            rprintf(FERROR, rerr_name(MSG_SOCKOPT_UNKNOWN), tok);
            continue;
        }
        // A bare name means 1. "TCP_NODELAY,SO_SNDBUF=65536" sets the first option to 1 and the
        // second to 65536.
        int value = 1;
        if (entry->kind == SockOptKind::On) {
            // The value is reported but only ignored; the option is still set to its table value.
            if (number) rprintf(FERROR, rerr_name(MSG_SOCKOPT_TAKES_NO_VALUE), tok);
            value = entry->value;
        } else if (number) {
            value = option_number(number);
        }
        if (set_one_option(fd, *entry, value) != 0)
            rsyserr(FERROR, errno, "failed to set socket option %s", tok);
    }
}

// Accepts a bare proxy text or a "name=value" line, of which the part after the first "=" counts.
// Returns 1 with the fields in `out`, or 0 for a blank value, which also clears the proxy option.
// A text that cannot be split ends the process, so callers never see that case.
int stripProxyDetails(const std::string &text, ProxySpec &out) {
    std::string t = text;
    size_t eq = t.find('=');
    if (eq != std::string::npos) t = t.substr(eq + 1);
    t = trim(t);
    if (t.empty()) {
        opt.io_proxy.reset();
        out = ProxySpec{};
        return 0;
    }
    if (!split_proxy_spec(t, out)) {
        report_proxy_spec_invalid();
        exit(0);
    }
    // The limit applies to each field after the split, so one long field does not shorten the
    // others.
    for (std::string *field : {&out.user, &out.password, &out.host, &out.port})
        if (field->size() > k_proxy_field_max) field->resize(k_proxy_field_max);
    if (opt.verbose > 1)
        rprintf(FINFO, "connection via http proxy %s port %s\n", out.host.c_str(), out.port.c_str());
    return 1;
}

int url_encode(std::string_view text, std::string &out) {
    static const char hex[] = "0123456789abcdef";
    out.clear();
    // Three characters per byte is the worst case, so the loop does not need to grow the buffer.
    out.reserve(text.size() * 3);
    for (unsigned char c : text) {
        if (is_ascii_alnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            // Spaces take the form-encoding shape, and other bytes outside the unreserved set
            // become lower-case hex: "a b/c" gives "a+b%2fc". Multi-byte characters are encoded
            // byte by byte.
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return 1;
}

int is_a_socket(int fd) {
    int type;
    socklen_t len = sizeof type;
    // The type itself is not used; only a socket can answer SO_TYPE, so other descriptors, closed
    // ones included, give 0.
    return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 ? 1 : 0;
}

} // namespace vomra
