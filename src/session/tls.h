// The TLS client of the web API requests. The context verifies the server's
// certificate chain against the trusted roots, and each connection checks
// that the certificate matches the host name it asked for; a verification
// failure is a failed handshake. Protocol versions below TLS 1.2 are refused.
#pragma once

#include <cstddef>
#include <memory>
#include <openssl/ssl.h>
#include <string>

namespace vomra {

struct TlsContextFree {
    void operator()(SSL_CTX *ctx) const { SSL_CTX_free(ctx); }
};
struct TlsConnectionFree {
    void operator()(SSL *ssl) const { SSL_free(ssl); }
};
using TlsContext = std::unique_ptr<SSL_CTX, TlsContextFree>;
using TlsConnection = std::unique_ptr<SSL, TlsConnectionFree>;

// A client context that verifies peers. With `ca_file` empty the platform's
// trusted root certificates are used (the TLS library's default locations,
// which its SSL_CERT_FILE / SSL_CERT_DIR variables may point elsewhere);
// otherwise only the certificates in the PEM file `ca_file` are trusted.
// Null when the context cannot be made.
TlsContext make_tls_client_context(const std::string &ca_file = std::string());

// The web API's context with the platform's roots. When it cannot be made:
// "Unable to retrieve server address. Try again.\n\n" on FINFO and exit 0.
TlsContext InitCTX();

// The client handshake on the connected socket `fd` for `host` (a name, sent
// as the server name indication, or a numeric address). Null when the
// handshake fails, verification included; `verify_result` then receives the
// verification result (X509_V_OK when the failure lay elsewhere). The socket
// stays owned by the caller, who closes it after the connection is freed.
TlsConnection tls_connect(SSL_CTX *ctx, int fd, const std::string &host, long *verify_result = nullptr);

// Writes all `len` bytes. False on failure.
bool tls_write_all(SSL *ssl, const void *buf, size_t len);

// Reads up to `len` bytes: the count, 0 when the peer closed the connection,
// -1 on failure.
long tls_read(SSL *ssl, void *buf, size_t len);

// Sends the closing alert (best effort) before the connection is freed.
void tls_shutdown(SSL *ssl);

} // namespace vomra
