// The TLS client against an in-process TLS server on the loopback interface.
// The certificates are made at test time with the openssl command: a test CA,
// a server certificate it signs for "localhost" and 127.0.0.1, and a
// self-signed certificate that no one trusts.
#include <arpa/inet.h>
#include <csignal>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509_vfy.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "report_capture.h"
#include "run.h"
#include "session/socket.h"
#include "session/tls.h"
#include "util/unique_fd.h"

using namespace vomra;
using vomra::test::run_program;
using vomra::test::TempDir;
using vomra::test::write_file;

namespace {

const char *k_openssl = "/usr/bin/openssl";

class Tls : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);
        dir_ = new TempDir();
        const TempDir &d = *dir_;
        auto openssl = [](std::vector<std::string> args) {
            args.insert(args.begin(), k_openssl);
            test::RunResult r = run_program(args);
            ASSERT_EQ(r.status, 0) << r.err;
        };
        const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                             "-nodes"};
        auto with = [](std::vector<std::string> a, const std::vector<std::string> &b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        openssl(with({"req", "-x509"}, with(ec, {"-keyout", d / "ca.key", "-out", d / "ca.pem", "-days", "2",
                                                 "-subj", "/CN=vomra test CA"})));
        openssl(with({"req"}, with(ec, {"-keyout", d / "server.key", "-out", d / "server.csr", "-subj",
                                        "/CN=localhost"})));
        write_file(d / "server.ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                                     "basicConstraints=CA:FALSE\n"
                                     "extendedKeyUsage=serverAuth\n");
        openssl({"x509", "-req", "-in", d / "server.csr", "-CA", d / "ca.pem", "-CAkey", d / "ca.key",
                 "-set_serial", "2", "-days", "2", "-extfile", d / "server.ext", "-out", d / "server.pem"});
        openssl(with({"req", "-x509"},
                     with(ec, {"-keyout", d / "self.key", "-out", d / "self.pem", "-days", "2", "-subj",
                               "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"})));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string path(const char *name) { return *dir_ / name; }

    static TempDir *dir_;
};
TempDir *Tls::dir_ = nullptr;

// A TLS server for one connection in a thread: after a successful handshake
// it sends "hello", reads one line and echoes it back.
struct TlsServer {
    unique_fd listener;
    int port = 0;
    std::thread thread;
    bool handshake_ok = false;

    TlsServer(const std::string &cert, const std::string &key) {
        listener.reset(socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in sin{};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sin;
        EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
        EXPECT_EQ(listen(listener.get(), 1), 0);
        getsockname(listener.get(), reinterpret_cast<sockaddr *>(&sin), &len);
        port = ntohs(sin.sin_port);
        thread = std::thread([this, cert, key] {
            TlsContext ctx(SSL_CTX_new(TLS_server_method()));
            if (SSL_CTX_use_certificate_file(ctx.get(), cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
                ADD_FAILURE() << "server certificate";
                return;
            }
            unique_fd c(accept(listener.get(), nullptr, nullptr));
            TlsConnection ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), c.get());
            if (SSL_accept(ssl.get()) != 1) {
                ERR_clear_error();
                return;
            }
            handshake_ok = true;
            SSL_write(ssl.get(), "hello", 5);
            char buf[64];
            int n = SSL_read(ssl.get(), buf, sizeof buf);
            if (n > 0) SSL_write(ssl.get(), buf, n);
            SSL_shutdown(ssl.get());
            ERR_clear_error();
        });
    }
    ~TlsServer() {
        if (thread.joinable()) thread.join();
    }
};

struct Outcome {
    bool connected = false;
    long verify = -1;
    bool server_handshake = false;
};

// Connects to a fresh server with `cert`/`key` and runs the client handshake
// for `host` with the context `ctx`.
Outcome handshake(SSL_CTX *ctx, const std::string &cert, const std::string &key, const std::string &host) {
    test::ReportCapture cap;
    TlsServer server(cert, key);
    Outcome o;
    {
        unique_fd fd = open_socket_out("127.0.0.1", server.port, "", 0);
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
    server.thread.join();
    o.server_handshake = server.handshake_ok;
    return o;
}

TEST_F(Tls, VerifiedPeerAndHostName) {
    TlsContext trusting = make_tls_client_context(path("ca.pem"));
    ASSERT_TRUE(trusting);
    TlsContext platform = make_tls_client_context();
    ASSERT_TRUE(platform);
    const std::string cert = path("server.pem"), key = path("server.key");
    struct Case {
        const char *what;
        SSL_CTX *ctx;
        std::string cert, key, host;
        bool connected;
        long verify;
    } cases[] = {
        {"trusted CA, matching name", trusting.get(), cert, key, "localhost", true, X509_V_OK},
        {"trusted CA, matching address", trusting.get(), cert, key, "127.0.0.1", true, X509_V_OK},
        {"trusted CA, other name", trusting.get(), cert, key, "other.example", false,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"trusted CA, other address", trusting.get(), cert, key, "127.0.0.2", false,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"platform roots do not know the test CA", platform.get(), cert, key, "localhost", false,
         X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
        {"self-signed certificate", trusting.get(), path("self.pem"), path("self.key"), "localhost", false,
         X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
    };
    for (const Case &c : cases) {
        Outcome o = handshake(c.ctx, c.cert, c.key, c.host);
        EXPECT_EQ(o.connected, c.connected) << c.what;
        EXPECT_EQ(o.verify, c.verify) << c.what << ": " << X509_verify_cert_error_string(o.verify);
        EXPECT_EQ(o.server_handshake, c.connected) << c.what;
    }
}

TEST_F(Tls, WebApiContextUsesThePlatformRoots) {
    TlsContext ctx = InitCTX();
    ASSERT_TRUE(ctx);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx.get()) & SSL_VERIFY_PEER, SSL_VERIFY_PEER);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx.get()), TLS1_2_VERSION);
    Outcome o = handshake(ctx.get(), path("server.pem"), path("server.key"), "localhost");
    EXPECT_FALSE(o.connected);
}

// End-to-end tests trust their own web front end through the TLS library's
// standard variable, without any switch in the program.
TEST_F(Tls, PlatformRootsFollowTheLibraryVariable) {
    setenv("SSL_CERT_FILE", path("ca.pem").c_str(), 1);
    TlsContext ctx = InitCTX();
    unsetenv("SSL_CERT_FILE");
    Outcome o = handshake(ctx.get(), path("server.pem"), path("server.key"), "localhost");
    EXPECT_TRUE(o.connected);
    EXPECT_EQ(o.verify, X509_V_OK);
}

TEST_F(Tls, UnreadableTrustFileGivesNoContext) {
    EXPECT_FALSE(make_tls_client_context(path("missing.pem")));
    ERR_clear_error();
}

} // namespace
