// The TLS client against an in-process TLS server on the loopback interface,
// with the certificates of the test PKI (made at test time with the openssl
// command): a test CA, a server certificate it signs for "localhost" and
// 127.0.0.1, and a self-signed certificate that no one trusts.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <string>

#include "report_capture.h"
#include "session/socket.h"
#include "session/tls.h"
#include "test_pki.h"
#include "tls_peer.h"
#include "util/unique_fd.h"

using namespace vomra;
using vomra::test::CertPair;
using vomra::test::TestPki;
using vomra::test::TlsPeer;

namespace {

const TestPki &pki() { return TestPki::shared(); }

struct Outcome {
    bool connected = false;
    long verify = -1;
    bool server_handshake = false;
};

// Connects to a fresh server with `pair` and runs the client handshake for
// `host` with the context `ctx`. After a successful handshake the server
// sends "hello", reads one line and echoes it back.
Outcome handshake(SSL_CTX *ctx, const CertPair &pair, const std::string &host) {
    test::ReportCapture cap;
    TlsPeer server(pair.cert, pair.key, [](SSL *ssl) {
        test::tls_write(ssl, "hello");
        std::string line = test::tls_read_up_to(ssl, 5);
        if (!line.empty()) test::tls_write(ssl, line);
    });
    Outcome o;
    {
        unique_fd fd = open_socket_out("127.0.0.1", server.port(), "", 0);
        EXPECT_TRUE(fd);
        TlsConnection ssl = tls_connect(ctx, fd.get(), host, &o.verify);
        o.connected = ssl != nullptr;
        if (ssl) {
            char buf[16] = {};
            EXPECT_EQ(tls_read(ssl.get(), buf, 5), 5);
            EXPECT_EQ(std::string(buf, 5), "hello");
            EXPECT_TRUE(tls_write_all(ssl.get(), "ping\n", 5));
            EXPECT_EQ(tls_read(ssl.get(), buf, sizeof buf), 5);
            EXPECT_EQ(std::string(buf, 5), "ping\n");
            EXPECT_EQ(tls_read(ssl.get(), buf, sizeof buf), 0); // the server closed the connection
            tls_shutdown(ssl.get());
        }
    }
    server.join();
    o.server_handshake = server.handshakes() > 0;
    return o;
}

TEST(Tls, VerifiedPeerAndHostName) {
    TlsContext trusting = make_tls_client_context(pki().ca());
    ASSERT_TRUE(trusting);
    TlsContext platform = make_tls_client_context();
    ASSERT_TRUE(platform);
    const CertPair &server = pki().server();
    struct Case {
        const char *what;
        SSL_CTX *ctx;
        CertPair pair;
        std::string host;
        bool connected;
        long verify;
    } cases[] = {
        {"trusted CA, matching name", trusting.get(), server, "localhost", true, X509_V_OK},
        {"trusted CA, matching address", trusting.get(), server, "127.0.0.1", true, X509_V_OK},
        {"trusted CA, other name", trusting.get(), server, "other.example", false,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"trusted CA, other address", trusting.get(), server, "127.0.0.2", false,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"platform roots do not know the test CA", platform.get(), server, "localhost", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"trusted CA, validity ended", trusting.get(), pki().expired(), "localhost", false,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"self-signed certificate", trusting.get(), pki().self_signed(), "localhost", false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const Case &c : cases) {
        Outcome o = handshake(c.ctx, c.pair, c.host);
        EXPECT_EQ(o.connected, c.connected) << c.what;
        EXPECT_EQ(o.verify, c.verify) << c.what << ": " << X509_verify_cert_error_string(o.verify);
        EXPECT_EQ(o.server_handshake, c.connected) << c.what;
    }
}

TEST(Tls, WebApiContextUsesThePlatformRoots) {
    TlsContext ctx = InitCTX();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    Outcome o = handshake(ctx.get(), pki().server(), "localhost");
    EXPECT_FALSE(o.connected);
}

// End-to-end tests trust their own web front end through the TLS library's
// standard variable, without any switch in the program.
TEST(Tls, PlatformRootsFollowTheLibraryVariable) {
    setenv("SSL_CERT_FILE", pki().ca().c_str(), 1);
    TlsContext ctx = InitCTX();
    unsetenv("SSL_CERT_FILE");
    Outcome o = handshake(ctx.get(), pki().server(), "localhost");
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.verify, X509_V_OK);
}

TEST(Tls, UnreadableTrustFileGivesNoContext) {
    EXPECT_FALSE(make_tls_client_context(pki().ca() + ".missing"));
    ERR_clear_error();
}

} // namespace
