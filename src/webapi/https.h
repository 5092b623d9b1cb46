// One HTTPS exchange with the web front end: a TCP connection made directly
// or through the HTTP proxy tunnel, TLS with the server's certificate and
// host name verified, one request written as a whole buffer of
// k_web_request_size bytes (the request text followed by zero bytes), and
// the reply read in pieces until the caller's test says that it holds the
// answer, the peer ends the connection, or the reply grows past
// k_web_reply_max.
//
// The front end is named by the deployment settings web_host (a name that
// does not resolve is replaced by web_fallback_address) and web_port.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "session/socket.h"

namespace vomra {

inline constexpr size_t k_web_request_size = 4096;
inline constexpr size_t k_web_piece_size = 4096;
inline constexpr size_t k_web_reply_max = 1 << 20;
// Seconds a silent front end is waited for when "--timeout" is not given.
inline constexpr int k_web_default_timeout = 300;

// The step at which an exchange stopped.
enum class WebStep {
    done,      // the request went out and the reply was read
    proxy,     // no tunnel through the proxy (and no direct try was allowed)
    resolve,   // neither the host nor the fallback address resolved
    connect,   // no address of the host accepted the connection
    handshake, // TLS failed, certificate verification included
    too_long,  // the request text does not fit the request buffer
    write,     // the request could not be written
};

struct WebExchange {
    WebStep step = WebStep::done;
    int sys_errno = 0;      // system error of a failed connect
    long verify_result = 0; // certificate verification result of a failed handshake
    std::string host;  // the host the request went to (the fallback address when the name did not resolve)
    std::string reply; // the bytes read (when step is done), cut at the first zero byte
    bool ended_early = false; // the reply stopped (end, failure or size limit) before the test held
};

// The web port from its deployment setting; a value that is not a port
// number (1-65535) prints a message and ends the program with code 0.
int web_port();

// Runs one exchange with `host`. With `proxy` the connection is tunnelled;
// a failed tunnel is retried once directly when `retry_direct` is set.
// `make_request` receives the host the request goes to and returns the
// request text; `complete` tells when the reply read so far holds what the
// caller needs.
WebExchange web_exchange(const std::string &host, const ProxySpec *proxy, bool retry_direct,
                         const std::function<std::string(const std::string &host)> &make_request,
                         const std::function<bool(std::string_view reply)> &complete);

} // namespace vomra
