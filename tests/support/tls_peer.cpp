/*
 * Runs a TLS server in a background thread that takes connections one after another and hands each
 * completed handshake to a test's script. The constructor binds and listens before it starts the
 * thread, so a client may connect as soon as the object exists. The destructor wakes the thread,
 * joins it and then closes the listener.
 */
#include "tls_peer.h"

#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vomra::test {

TlsPeer::TlsPeer(const std::string &cert, const std::string &key, Script script, int connections) {
    // Applies to the whole process: without it, writing to a client that has gone would kill the
    // test program.
    signal(SIGPIPE, SIG_IGN);
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    EXPECT_EQ(bind(listener_, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    EXPECT_EQ(listen(listener_, 4), 0);
    // The port was left at 0 for the system to choose; this reads back the number it chose.
    getsockname(listener_, reinterpret_cast<sockaddr *>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    thread_ = std::thread([this, cert, key, script, connections] {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
        if (SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
            ADD_FAILURE() << "the peer cannot use " << cert;
            return;
        }
        for (int i = 0; i < connections; ++i) {
            int c = accept(listener_, nullptr, nullptr);
            if (c < 0) return;
            std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
            SSL_set_fd(ssl.get(), c);
            if (SSL_accept(ssl.get()) == 1) {
                ++handshakes_;
                script(ssl.get());
                SSL_shutdown(ssl.get());
            }
            // OpenSSL's error queue belongs to the thread, so leftovers would be mistaken for
            // errors of the next connection.
            ERR_clear_error();
            ssl.reset();
            // SSL_set_fd does not give the SSL object ownership of the socket, so it is closed
            // separately.
            close(c);
        }
    });
}

TlsPeer::~TlsPeer() {
    // Shutting down makes a blocked accept return with an error. Closing waits until after the
    // join, so the thread cannot use a descriptor number that has been reused.
    shutdown(listener_, SHUT_RDWR);
    join();
    close(listener_);
}

void TlsPeer::join() {
    // After a first join the thread is no longer joinable, so the destructor may call this again.
    if (thread_.joinable()) thread_.join();
}

std::string tls_read_up_to(SSL *ssl, size_t n) {
    std::string out;
    char buf[16384];
    while (out.size() < n) {
        // Asking for no more than is missing leaves later bytes unread: for n = 20000, a full
        // first read of 16384 leaves at most 3616 to request.
        int want = static_cast<int>(std::min(sizeof buf, n - out.size()));
        int got = SSL_read(ssl, buf, want);
        if (got <= 0) break;
        out.append(buf, static_cast<size_t>(got));
    }
    ERR_clear_error();
    return out;
}

bool tls_write(SSL *ssl, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) {
            ERR_clear_error();
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace vomra::test
