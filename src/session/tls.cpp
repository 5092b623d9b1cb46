/*
 * Builds a verifying TLS client context, runs handshakes over sockets that are already connected,
 * and moves bytes through the result. A context comes first, then tls_connect for each socket,
 * then reads and writes, then tls_shutdown while the connection object still exists. No step
 * retries a would-block result, so the socket has to be in blocking mode. Failure paths empty the
 * library's per-thread error queue, because SSL_get_error consults it and a stale entry would
 * distort a later call.
 */
#include "session/tls.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "util/log.h"

namespace vomra {

namespace {

bool is_numeric_address(const std::string &host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

} // namespace

TlsContext make_tls_client_context(const std::string &ca_file) {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    TlsContext ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return ctx;
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) return TlsContext();
    const int loaded = ca_file.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                       : SSL_CTX_load_verify_locations(ctx.get(), ca_file.c_str(), nullptr);
    if (loaded != 1) return TlsContext();
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    return ctx;
}

TlsContext InitCTX() {
    TlsContext ctx = make_tls_client_context();
    if (!ctx) {
        ERR_clear_error();
        rprintf(FINFO, "Unable to retrieve server address. Try again.\n\n");
        exit(0);
    }
    return ctx;
}

TlsConnection tls_connect(SSL_CTX *ctx, int fd, const std::string &host, long *verify_result) {
    // Preset so that a failure before the handshake, such as a rejected host name, still leaves a
    // defined value.
    if (verify_result) *verify_result = X509_V_OK;
    TlsConnection ssl(SSL_new(ctx));
    if (!ssl) return ssl;
    if (is_numeric_address(host)) {
        if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
            return TlsConnection();
    } else {
        if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1) return TlsConnection();
        if (SSL_set1_host(ssl.get(), host.c_str()) != 1) return TlsConnection();
    }
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_set_fd(ssl.get(), fd) != 1) return TlsConnection();
    if (SSL_connect(ssl.get()) != 1) {
        if (verify_result) *verify_result = SSL_get_verify_result(ssl.get());
        ERR_clear_error();
        return TlsConnection();
    }
    // The handshake succeeds only with a verified peer; check once more so
    // that no setting elsewhere can turn verification off unnoticed.
    const long vr = SSL_get_verify_result(ssl.get());
    // X509_V_OK is also reported when the peer presented no certificate, hence the second test.
    if (vr != X509_V_OK || !SSL_get0_peer_certificate(ssl.get())) {
        if (verify_result) *verify_result = vr;
        return TlsConnection();
    }
    return ssl;
}

bool tls_write_all(SSL *ssl, const void *buf, size_t len) {
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        // SSL_write takes an int length, so larger buffers go out in pieces of at most INT_MAX
        // bytes.
        int piece = len > INT_MAX ? INT_MAX : static_cast<int>(len);
        int n = SSL_write(ssl, p, piece);
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

long tls_read(SSL *ssl, void *buf, size_t len) {
    int piece = len > INT_MAX ? INT_MAX : static_cast<int>(len);
    int n = SSL_read(ssl, buf, piece);
    if (n > 0) return n;
    // Must run before the queue is cleared, since it reads it. A closing alert gives 0; a
    // connection dropped without one gives -1.
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

void tls_shutdown(SSL *ssl) {
    // A result of 0 means the alert was sent but the peer's has not arrived; that is not an error,
    // and it is not waited for.
    if (SSL_shutdown(ssl) < 0) ERR_clear_error();
}

} // namespace vomra
