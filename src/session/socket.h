// The byte stream to the storage server, and the connection pieces of the
// web API requests.
//
// The storage-server stream is a plain TCP connection (the data on it is
// protected by the client's own encryption), opened in one of three ways:
//   - directly, trying every address the resolver returns for the host;
//   - through an HTTP proxy tunnel ("CONNECT host:port HTTP/1.0"), the proxy
//     named by KLQ_PROXY or "--proxy" as [USER:PASS@]HOST:PORT, credentials
//     sent as Basic proxy authorization;
//   - through a connect program (KLQ_CONNECT_PROG) that the user names: it
//     runs through the system shell with its standard input and output on
//     one end of a loopback TCP connection, and the client talks to the other.
// The web API opens its own TCP connections (directly or tunnelled through
// the same proxy) and wraps them in TLS (session/tls.h).
#pragma once

#include <cstddef>
#include <netdb.h>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/unique_fd.h"

namespace vomra {

// The parts of a proxy specification [USER:PASS@]HOST:PORT. The credentials
// part is everything before the last "@", split at its first ":"; the address
// part is split at its first ":" (the port stays text).
struct ProxySpec {
    bool has_credentials = false;
    std::string user;
    std::string password;
    std::string host;
    std::string port;
};

// Frees a resolver result list on scope exit.
struct AddrList {
    addrinfo *list = nullptr;
    AddrList() = default;
    AddrList(const AddrList &) = delete;
    AddrList &operator=(const AddrList &) = delete;
    ~AddrList() {
        if (list) freeaddrinfo(list);
    }
};

// Splits `text` into `out`. False when the credentials part or the address
// part has no ":".
bool split_proxy_spec(const std::string &text, ProxySpec &out);

// Opens the storage-server stream to `host`:`port`: through the connect
// program when KLQ_CONNECT_PROG is set, else open_socket_out. `bind_address`
// empty means no local bind; `af_hint` is 0 (any family), AF_INET or AF_INET6.
// An invalid result means failure (already reported on FERROR).
unique_fd open_socket_out_wrapped(const std::string &host, int port, const std::string &bind_address,
                                  int af_hint);

// A direct or proxied TCP connection: the proxy comes from KLQ_PROXY when set
// and not empty, else from the "--proxy" setting; without one `io_proxy` is
// cleared. Every address of the host (or of the proxy) is tried in the order
// the resolver returns them: socket, local bind, connect, and the tunnel when
// proxied. The first one that passes every step is returned.
unique_fd open_socket_out(const std::string &host, int port, const std::string &bind_address, int af_hint);

// The address loop of open_socket_out over a resolved list. `tunnel_host`
// non-null asks for a proxy tunnel to `tunnel_host`:`tunnel_port` on each
// connection (with `proxy` credentials). `last_errno` receives the system
// error of the last failed step.
unique_fd connect_first_address(const addrinfo *list, const std::string &bind_address, const ProxySpec *proxy,
                                const std::string *tunnel_host, int tunnel_port, int *last_errno);

// Runs `command` through the system shell with its standard input and output
// on one end of a loopback TCP connection and returns the other end. The
// child's process id goes to `child` when given; it is not waited for here
// (the child-exit handler collects it).
unique_fd sock_exec(const std::string &command, pid_t *child = nullptr);

// Asks the proxy on `fd` for a tunnel to `host`:`port`. Credentials are sent
// when `user` or `password` is not empty. Reads the status line (any 2xx is
// success) and skips the header lines up to the empty line. 0 when the tunnel
// is open, -1 otherwise (reported on FERROR). While the "--timeout" setting is
// non-zero, a proxy silent for that many seconds counts as a failed read.
int establish_proxy_connection(int fd, const std::string &host, int port, const std::string &user,
                               const std::string &password);

// Binds `fd` to the first address of `bind_address` (looked up as a passive
// address of `family` and `socktype`) that accepts. Returns `fd`, or -1.
int try_bind_local(int fd, int family, int socktype, const std::string &bind_address);

// Applies the socket options of `options` (names or NAME=NUMBER, separated by
// spaces, tabs or commas). Unknown names and failures are reported and
// skipped; an empty text does nothing.
void set_socket_options(int fd, const std::string &options);

// The proxy of the web API from a text that may be a whole "--proxy=..."
// argument (only the part after the first "=" counts). Returns 0 and clears
// `io_proxy` for an empty text, 1 with `out` filled otherwise; a malformed
// text reports message 1060 and ends the program with 0.
int stripProxyDetails(const std::string &text, ProxySpec &out);

// Form encoding: letters, digits, "-", ".", "_", "~" stay, a space becomes
// "+", every other byte "%xx" (lowercase hex). Always 1.
int url_encode(std::string_view text, std::string &out);

// 1 when `fd` is a socket, else 0.
int is_a_socket(int fd);

} // namespace vomra
