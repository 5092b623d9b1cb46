// A scripted TLS server on a free loopback port, run in a thread: each
// accepted connection gets the server handshake with the given certificate
// and, when that succeeds, is handed to the script. Stands in for a web
// front end that answers what a test needs, malformed answers included.
#pragma once

#include <atomic>
#include <functional>
#include <openssl/ssl.h>
#include <string>
#include <thread>

namespace vomra::test {

class TlsPeer {
  public:
    using Script = std::function<void(SSL *ssl)>;

    // Serves `connections` connections in turn; the connection is closed
    // (with the closing alert) when the script returns.
    TlsPeer(const std::string &cert, const std::string &key, Script script, int connections = 1);
    // Stops waiting for connections and joins the thread.
    ~TlsPeer();
    TlsPeer(const TlsPeer &) = delete;
    TlsPeer &operator=(const TlsPeer &) = delete;

    int port() const { return port_; }
    // Connections whose handshake succeeded so far.
    int handshakes() const { return handshakes_; }
    // Waits until every connection was served (or the listener was closed).
    void join();

  private:
    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> handshakes_{0};
    std::thread thread_;
};

// Reads from `ssl` until `n` bytes arrived or the peer stopped sending.
std::string tls_read_up_to(SSL *ssl, size_t n);

// Writes all of `bytes`; false when the peer went away.
bool tls_write(SSL *ssl, const std::string &bytes);

} // namespace vomra::test
