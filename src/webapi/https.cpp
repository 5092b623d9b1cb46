/*
 * Carries one request and its reply over TLS, strictly in sequence: tunnel or direct connection,
 * timeouts, handshake, request, reply. Each failing stage records itself in `step` and returns at
 * once, so the result tells how far the exchange came. The host name is held in the result because
 * the fallback may replace it on the way, and the handshake and the request must both use the
 * final one. SIGPIPE stays ignored in the whole process afterwards.
 */
#include "webapi/https.h"

#include <csignal>
#include <cstdlib>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "session/tls.h"
#include "util/deploy.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/unique_fd.h"

namespace vomra {

namespace {

bool resolve(const std::string &host, int port, AddrList &out) {
    addrinfo hints{};
    hints.ai_family = opt.default_af_hint;
    hints.ai_socktype = SOCK_STREAM;
    const std::string port_text = std::to_string(port);
    return getaddrinfo(host.c_str(), port_text.c_str(), &hints, &out.list) == 0;
}

// A tunnel to `host`:`port` through the proxy; failures of the proxy itself
// are reported by the tunnel code.
unique_fd open_tunnel(const ProxySpec &proxy, const std::string &host, int port) {
    AddrList proxies;
    addrinfo hints{};
    hints.ai_family = opt.default_af_hint;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(proxy.host.c_str(), proxy.port.c_str(), &hints, &proxies.list) != 0) return unique_fd();
    int err = 0;
    // The connection goes to the proxy's addresses, with the real host and port handed along as
    // the target. `err` stays local, so the caller sees a failed tunnel only as an empty
    // descriptor.
    return connect_first_address(proxies.list, "", &proxy, &host, port, &err);
}

// A front end that stops answering ends the exchange instead of holding the
// calling application forever.
void set_exchange_timeout(int fd) {
    // The limits apply to each single receive or send on the socket, not to the exchange as a
    // whole: a peer that keeps sending a little at a time does not run into them.
    timeval tv{};
    tv.tv_sec = opt.io_timeout > 0 ? opt.io_timeout : k_web_default_timeout;
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

} // namespace

int web_port() {
    const std::string text = deploy::value(deploy::web_port);
    char *end = nullptr;
    long port = text.empty() ? 0 : strtol(text.c_str(), &end, 10);
    // The empty test comes first because `end` is still null then. `*end` refuses trailing
    // characters, so "443x" is rejected although strtol reads 443 from it.
    if (text.empty() || *end != '\0' || port < 1 || port > 65535) {
        rprintf(FERROR, "vomrautil: %s must be a port number from 1 to 65535, not \"%s\"\n",
                deploy::web_port.env, text.c_str());
        exit(0);
    }
    return static_cast<int>(port);
}

WebExchange web_exchange(const std::string &host_in, const ProxySpec *proxy, bool retry_direct,
                         const std::function<std::string(const std::string &host)> &make_request,
                         const std::function<bool(std::string_view reply)> &complete) {
    WebExchange x;
    x.host = host_in;
    const int port = web_port();
    TlsContext ctx = InitCTX();
    // A peer that closes while the request is written must end in a failed
    // write, not in a signal.
    signal(SIGPIPE, SIG_IGN);

    // Locals are destroyed in reverse order, so `ssl` goes first, then this descriptor, then
    // `ctx`; keep the declarations in this order.
    unique_fd fd;
    if (proxy) {
        fd = open_tunnel(*proxy, x.host, port);
        // With `retry_direct` an empty descriptor falls through to the direct connection below.
        if (!fd && !retry_direct) {
            x.step = WebStep::proxy;
            return x;
        }
    }
    AddrList addresses;
    if (!resolve(x.host, port, addresses)) {
        // Stored in the result, so that the handshake and make_request use the replacement too.
        x.host = deploy::value(deploy::web_fallback_address);
        if (!resolve(x.host, port, addresses)) {
            x.step = WebStep::resolve;
            return x;
        }
    }
    if (!fd) {
        fd = connect_first_address(addresses.list, "", nullptr, nullptr, 0, &x.sys_errno);
        if (!fd) {
            x.step = WebStep::connect;
            return x;
        }
    }
    // Set before the handshake so that a peer silent during it is covered as well.
    set_exchange_timeout(fd.get());

    TlsConnection ssl = tls_connect(ctx.get(), fd.get(), x.host, &x.verify_result);
    if (!ssl) {
        x.step = WebStep::handshake;
        // A handshake can also fail with the certificate accepted; then there is no verification
        // error to print.
        if (opt.verbose > 1 && x.verify_result != X509_V_OK)
            rprintf(FERROR, "vomrautil: the certificate of %s was not accepted: %s\n", x.host.c_str(),
                    X509_verify_cert_error_string(x.verify_result));
        return x;
    }
    std::string request = make_request(x.host);
    // At 4096 the comparison already refuses, so a text has at most 4095 bytes and at least one
    // zero byte follows it.
    if (request.size() >= k_web_request_size) {
        x.step = WebStep::too_long;
        tls_shutdown(ssl.get());
        return x;
    }
    request.resize(k_web_request_size, '\0');
    if (!tls_write_all(ssl.get(), request.data(), request.size())) {
        x.step = WebStep::write;
        return x;
    }

    char piece[k_web_piece_size];
    // Assumed until `complete` accepts the reply; the end of the connection, a read error and the
    // size limit all leave it set.
    x.ended_early = true;
    // The size is tested before a read, so the last piece may carry the reply past the limit.
    while (x.reply.size() < k_web_reply_max) {
        long n = tls_read(ssl.get(), piece, sizeof piece);
        if (n <= 0) break;
        x.reply.append(piece, static_cast<size_t>(n));
        // The test gets everything read so far, not just the new piece, so an answer split across
        // two reads is still found.
        if (complete(x.reply)) {
            x.ended_early = false;
            break;
        }
    }
    if (size_t zero = x.reply.find('\0'); zero != std::string::npos) x.reply.resize(zero);
    tls_shutdown(ssl.get());
    return x;
}

} // namespace vomra
