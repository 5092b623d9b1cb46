// The storage-server transport against peers on the loopback interface: a
// listener for direct connections, a fake HTTP proxy in a thread, the
// connect program as a real child process, and the socket option texts.
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "report_capture.h"
#include "session/socket.h"
#include "util/settings.h"
#include "util/unique_fd.h"

using namespace vomra;
using vomra::test::ReportCapture;

namespace {

// A listening TCP socket on a loopback address with a kernel-chosen port.
struct Listener {
    // Closes the socket when the Listener goes away, which closed_port depends on.
    unique_fd fd;
    int port = 0;
    explicit Listener(int family = AF_INET) {
        fd.reset(socket(family, SOCK_STREAM, 0));
        sockaddr_storage ss{};
        // Set to the size of the chosen family's address, then passed to getsockname, which reads
        // and updates it.
        socklen_t len;
        if (family == AF_INET) {
            auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
            sin->sin_family = AF_INET;
            sin->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *sin;
        } else {
            auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
            sin6->sin6_family = AF_INET6;
            sin6->sin6_addr = in6addr_loopback;
            len = sizeof *sin6;
        }
        // The port field is still zero from the initialiser, which asks the kernel for a free
        // port.
        EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&ss), len), 0) << strerror(errno);
        // From here on the kernel completes connections by itself, so a test may connect first and
        // call accept_one afterwards in the same thread.
        EXPECT_EQ(listen(fd.get(), 4), 0);
        // Must follow bind, since the chosen port is not known earlier.
        EXPECT_EQ(getsockname(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len), 0);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    }
    // Blocks until a client connects. The result owns the connection, so a caller that ignores it
    // closes the connection at once.
    unique_fd accept_one(sockaddr_storage *peer = nullptr) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        unique_fd c(accept(fd.get(), reinterpret_cast<sockaddr *>(&ss), &len));
        if (peer) *peer = ss;
        return c;
    }
};

// A loopback port with nothing listening on it.
int closed_port() {
    Listener l;
    return l.port; // the listener closes here
}

// Reads until end of file or an error, so it returns only after the peer has closed or shut down
// its writing side.
std::string read_all(int fd) {
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Takes one byte at a time so that nothing beyond n is consumed and a later read finds the rest.
// The result is shorter than n if the peer closes early.
std::string read_n(int fd, size_t n) {
    std::string out;
    char c;
    while (out.size() < n && read(fd, &c, 1) == 1)
        out += c;
    return out;
}

void write_text(int fd, const std::string &s) {
    // ASSERT_EQ leaves just this helper; the calling test records the failure and goes on.
    ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

// A fake HTTP proxy that serves one connection in a thread: it reads the
// request up to the empty line, answers with `reply`, and when `tunnel` is
// set then speaks for the target ("tunnel-ok") and closes.
struct FakeProxy {
    // The thread uses this from its first step, so it has to exist before the constructor body
    // starts the thread.
    Listener listener;
    // Filled by the thread, so a test joins before reading it.
    std::string request;
    std::thread thread;
    FakeProxy(std::string reply, bool tunnel) {
        // The reply and flag are copied because the constructor's parameters are gone while the
        // thread still runs. The captured this means a FakeProxy must stay where it was built.
        thread = std::thread([this, reply, tunnel] {
            unique_fd c = listener.accept_one();
            if (!c) return;
            char ch;
            // Stops at the empty line, at 8192 bytes or when the client closes, whichever comes
            // first.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192 &&
                   read(c.get(), &ch, 1) == 1)
                request += ch;
            // The client may hang up in the middle of a long reply; MSG_NOSIGNAL turns that into
            // an error here instead of a SIGPIPE that would kill the test program. An empty reply
            // closes the connection without an answer.
            if (!reply.empty() && send(c.get(), reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
            if (tunnel) {
                const char ok[] = "tunnel-ok";
                // The terminating NUL is left out, so the client receives 9 bytes.
                if (send(c.get(), ok, sizeof ok - 1, MSG_NOSIGNAL) < 0) return;
            }
        });
    }
    ~FakeProxy() {
        // A test may have joined already to read the request, and a second join would throw.
        if (thread.joinable()) thread.join();
    }
    std::string spec(const std::string &credentials = "") const {
        return (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" + std::to_string(listener.port);
    }
};

// Sets KLQ_PROXY for one scope.
struct EnvVar {
    const char *name;
    EnvVar(const char *n, const std::string &value) : name(n) { setenv(n, value.c_str(), 1); }
    // Removes the variable; a value it had before the scope is not put back.
    ~EnvVar() { unsetenv(name); }
};

TEST(Socket, DirectConnectionToALoopbackListener) {
    ReportCapture cap;
    // The listener is IPv4 only, so where "localhost" also resolves to ::1 the client has to get
    // past that address.
    for (const char *host : {"127.0.0.1", "localhost"}) {
        Listener l;
        std::thread server([&l] {
            unique_fd c = l.accept_one();
            const char hello[] = "hello";
            if (c && write(c.get(), hello, 5) != 5) ADD_FAILURE();
        });
        unique_fd fd = open_socket_out(host, l.port, "", 0);
        server.join();
        ASSERT_TRUE(fd) << host;
        // The greeting is still readable after the server closed its end, because the bytes wait
        // in the client's receive buffer.
        EXPECT_EQ(read_all(fd.get()), "hello");
        EXPECT_FALSE(opt.io_proxy.has_value());
    }
    EXPECT_EQ(cap.err(), "");
}

TEST(Socket, EveryResolvedAddressIsTriedInOrder) {
    ReportCapture cap;
    Listener l;
    const int refused = closed_port();

    // ::1 refused, 127.0.0.1 refused, then 127.0.0.1 listening.
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_addr = in6addr_loopback;
    a6.sin6_port = htons(static_cast<uint16_t>(refused));
    sockaddr_in a4_refused{};
    a4_refused.sin_family = AF_INET;
    a4_refused.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4_refused.sin_port = htons(static_cast<uint16_t>(refused));
    sockaddr_in a4{};
    a4.sin_family = AF_INET;
    a4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a4.sin_port = htons(static_cast<uint16_t>(l.port));
    // The entries are declared last to first because each one points to its successor. Building
    // the chain by hand fixes the order, which a real lookup would not.
    addrinfo third{0,       AF_INET, SOCK_STREAM, 0, sizeof a4, reinterpret_cast<sockaddr *>(&a4),
                   nullptr, nullptr};
    addrinfo second{
        0,       AF_INET, SOCK_STREAM, 0, sizeof a4_refused, reinterpret_cast<sockaddr *>(&a4_refused),
        nullptr, &third};
    addrinfo first{0,       AF_INET6, SOCK_STREAM, 0, sizeof a6, reinterpret_cast<sockaddr *>(&a6),
                   nullptr, &second};

    // Starts at a value that is no errno, so the 0 expected below shows that success wrote it
    // despite two earlier refusals.
    int last_errno = -1;
    unique_fd fd = connect_first_address(&first, "", nullptr, nullptr, 0, &last_errno);
    ASSERT_TRUE(fd);
    EXPECT_EQ(last_errno, 0);
    unique_fd accepted = l.accept_one();
    EXPECT_TRUE(accepted);

    // When none answers, the error of the last one is kept.
    second.ai_next = nullptr;
    // The chain now ends after the two refused addresses. The assignment also closes the
    // connection of the first call.
    fd = connect_first_address(&first, "", nullptr, nullptr, 0, &last_errno);
    EXPECT_FALSE(fd);
    EXPECT_EQ(last_errno, ECONNREFUSED);
    EXPECT_EQ(cap.err(), "");
}

TEST(Socket, RefusedPortIsReported) {
    ReportCapture cap;
    unique_fd fd = open_socket_out("127.0.0.1", closed_port(), "", 0);
    EXPECT_FALSE(fd);
    // A failed opening yields an empty unique_fd, whose descriptor reads as -1.
    EXPECT_EQ(fd.get(), -1);
    EXPECT_EQ(cap.err(), "vomra: failed to connect to 127.0.0.1: Connection refused (111)\n");
}

TEST(Socket, FamilyHintLimitsTheAddresses) {
    ReportCapture cap;
    Listener l6(AF_INET6);
    // The accepted connection is dropped at once; a completed connect is what this test needs.
    std::thread server([&l6] { l6.accept_one(); });
    unique_fd fd = open_socket_out("::1", l6.port, "", AF_INET6);
    server.join();
    EXPECT_TRUE(fd);

    // The lookup itself rejects an IPv6 text under an IPv4 hint, so no connection is attempted and
    // no server thread is needed.
    unique_fd none = open_socket_out("::1", l6.port, "", AF_INET);
    EXPECT_FALSE(none);
    EXPECT_EQ(cap.err(), "vomra: getaddrinfo: ::1 " + std::to_string(l6.port) +
                             ": Address family for hostname not supported\n");
}

TEST(Socket, LocalBindAddress) {
    ReportCapture cap;
    Listener l;
    sockaddr_storage peer{};
    // The thread fills peer, so the join must come before the address is read.
    std::thread server([&] { l.accept_one(&peer); });
    unique_fd fd = open_socket_out("127.0.0.1", l.port, "127.0.0.2", 0);
    server.join();
    ASSERT_TRUE(fd);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&peer)->sin_addr, text, sizeof text);
    EXPECT_STREQ(text, "127.0.0.2");

    // A bind address of the other family cannot be looked up for this one.
    unique_fd bad = open_socket_out("127.0.0.1", l.port, "::1", 0);
    EXPECT_FALSE(bad);
    // Two messages: the failed lookup of the bind address, then the failed connection with the
    // "cannot assign" error.
    EXPECT_EQ(cap.err(), "vomra: getaddrinfo ::1: Address family for hostname not supported\n"
                         "vomra: failed to connect to 127.0.0.1: Cannot assign requested address (99)\n");
}

TEST(Socket, ProxyTunnelRequestsAndReplies) {
    const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    const std::string plain_request = "CONNECT target.example:873 HTTP/1.0\r\n\r\n";
    // "user:pa:ss" in Basic form, from: printf 'user:pa:ss' | openssl base64
    const std::string auth_request =
        "CONNECT target.example:873 HTTP/1.0\r\nProxy-Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n";
    // "u:" from: printf 'u:' | openssl base64
    const std::string user_only_request =
        "CONNECT target.example:873 HTTP/1.0\r\nProxy-Authorization: Basic dTo=\r\n\r\n";
    struct Case {
        const char *what;
        std::string credentials;
        std::string reply;
        std::string request;
        // Serves twice: it tells the proxy to speak for the target after its reply, and says
        // whether the opening should succeed.
        bool works;
        std::string err;
    } cases[] = {
        {"no credentials", "", ok, plain_request, true, ""},
        {"credentials as Basic", "user:pa:ss", ok, auth_request, true, ""},
        {"empty password", "u:", ok, user_only_request, true, ""},
        {"empty credentials send no header", ":", ok, plain_request, true, ""},
        {"any 2xx after spaces", "", "HTTP/1.0   204 No Content\r\n\r\n", plain_request, true, ""},
        {"bare line feeds", "", "HTTP/1.1 200 OK\nX: y\n\n", plain_request, true, ""},
        {"407", "", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n", plain_request, false,
         "bad response from proxy -- HTTP/1.0 407 Proxy Authentication Required\n"},
        {"no version digits", "", "HTTP/ 200 OK\r\n\r\n", plain_request, false,
         "bad response from proxy -- HTTP/ 200 OK\n"},
        {"lower case", "", "http/1.1 200 OK\r\n\r\n", plain_request, false,
         "bad response from proxy -- http/1.1 200 OK\n"},
        {"no space", "", "HTTP/1.1200 OK\r\n\r\n", plain_request, false,
         "bad response from proxy -- HTTP/1.1200 OK\n"},
        {"endless headers", "", "HTTP/1.1 200 OK\r\n" + std::string(70000, 'h') + "\r\n\r\n", plain_request,
         false, "bad response from proxy -- HTTP/1.1 200 OK\n"},
        {"closed before replying", "", "", plain_request, false,
         "vomra: failed to read from proxy: Connection reset by peer (104)\n"},
        {"closed inside the headers", "", "HTTP/1.1 200 OK\r\nX: y\r\n", plain_request, false,
         "vomra: failed to read from proxy: Connection reset by peer (104)\n"},
    };
    for (const Case &c : cases) {
        // A fresh capture per row keeps the messages of one case out of the next.
        ReportCapture cap;
        FakeProxy proxy(c.reply, c.works);
        unique_fd fd;
        {
            EnvVar env("KLQ_PROXY", proxy.spec(c.credentials));
            fd = open_socket_out("target.example", 873, "", 0);
        }
        if (c.works) {
            ASSERT_TRUE(fd) << c.what << ": " << cap.err();
            // The target's first bytes may arrive together with the proxy's headers. Getting them
            // intact shows that the client stopped reading exactly at the empty line.
            EXPECT_EQ(read_n(fd.get(), 9), "tunnel-ok") << c.what;
        } else {
            EXPECT_FALSE(fd) << c.what;
        }
        fd.reset();
        // The thread writes proxy.request, so it has to finish before the comparison below.
        proxy.thread.join();
        EXPECT_EQ(proxy.request, c.request) << c.what;
        std::string expected_err = c.err;
        if (!c.works) {
            // Picks the system error of the closing message. A proxy that hung up gives a reset; a
            // header over 65536 bytes, like the 70021 bytes of the "endless headers" row, gives
            // "Message too long"; other bad replies count as a refused connection.
            const char *sys = c.err.rfind("bad response", 0) != 0 ? "Connection reset by peer (104)"
                              : c.reply.size() > 65536            ? "Message too long (90)"
                                                                  : "Connection refused (111)";
            // The closing message names the proxy's address, not the target, since the proxy is
            // what was connected to.
            expected_err += "vomra: failed to connect to 127.0.0.1: " + std::string(sys) + "\n";
        }
        EXPECT_EQ(cap.err(), expected_err) << c.what;
    }
}

TEST(Socket, ProxyChoiceAndSpecification) {
    {
        // KLQ_PROXY wins over "--proxy" for the storage session.
        ReportCapture cap;
        FakeProxy proxy("HTTP/1.0 200 OK\r\n\r\n", true);
        // Nothing listens on this port, so the opening can succeed only through the environment
        // variable.
        opt.io_proxy = "127.0.0.1:" + std::to_string(closed_port());
        opt.verbose = 2;
        EnvVar env("KLQ_PROXY", proxy.spec());
        unique_fd fd = open_socket_out("h", 1, "", 0);
        EXPECT_TRUE(fd);
        EXPECT_EQ(cap.out(),
                  "connection via http proxy 127.0.0.1 port " + std::to_string(proxy.listener.port) + "\n");
    }
    {
        // "--proxy" alone; its port text is cut to 9 characters.
        ReportCapture cap;
        FakeProxy proxy("HTTP/1.0 200 OK\r\n\r\n", true);
        std::string port = std::to_string(proxy.listener.port);
        // Pads the port to 9 digits and adds two more. Port 40000 becomes 00004000077, which cut
        // to 9 characters is 40000 again; uncut it would be far out of range.
        port = std::string(9 - port.size(), '0') + port + "77";
        opt.io_proxy = "127.0.0.1:" + port;
        unique_fd fd = open_socket_out("h", 1, "", 0);
        EXPECT_TRUE(fd) << cap.err();
        // The cut must not reach the stored option, which keeps its full text.
        EXPECT_EQ(opt.io_proxy, "127.0.0.1:" + port);
    }
    struct Bad {
        std::string spec;
        std::string err;
    } bad[] = {
        {"user@127.0.0.1:3128", "invalid proxy specification: should be USER:PASS@HOST:PORT\n"},
        {"127.0.0.1", "invalid proxy specification: should be USER:PASS@HOST:PORT\n"},
        {"u:p@127.0.0.1", "invalid proxy specification: should be USER:PASS@HOST:PORT\n"},
        // The port text keeps 9 characters.
        {"127.0.0.1:nosuchservice",
         "vomra: getaddrinfo: 127.0.0.1 nosuchser: Servname not supported for ai_socktype\n"},
    };
    // These need no proxy thread, because each text is rejected while it is split or looked up,
    // before a connection is made.
    for (const Bad &b : bad) {
        ReportCapture cap;
        EnvVar env("KLQ_PROXY", b.spec);
        EXPECT_FALSE(open_socket_out("h", 1, "", 0)) << b.spec;
        EXPECT_EQ(cap.err(), b.err) << b.spec;
    }
}

TEST(Socket, ProxyLimits) {
    ReportCapture cap;
    Listener l;
    // Takes one connection for each of the three tunnel calls below. The first two are closed
    // straight away, as those calls fail on the length of what they would send.
    std::thread server([&l] {
        for (int i = 0; i < 3; ++i) {
            unique_fd c = l.accept_one();
            if (i == 2) read_all(c.get()); // stays silent until the client gives up
        }
    });
    // Connects directly and then runs the handshake by itself, so credentials need not pass
    // through a proxy text. The descriptor closes on return, which ends the server's wait in
    // read_all.
    auto tunnel = [&l](const std::string &user, const std::string &pass) {
        unique_fd fd = open_socket_out("127.0.0.1", l.port, "", 0);
        EXPECT_TRUE(fd);
        return establish_proxy_connection(fd.get(), "target", 1, user, pass);
    };
    // "USER:PASS" over 765 characters.
    EXPECT_EQ(tunnel(std::string(400, 'u'), std::string(366, 'p')), -1);
    EXPECT_EQ(cap.err(), "authentication information is too long\n");
    // Within that limit but too long for a request of 1023 characters: not sent cut.
    EXPECT_EQ(tunnel(std::string(400, 'u'), std::string(360, 'p')), -1);
    // The capture is shared by the three calls, so each expected text repeats the earlier
    // messages.
    EXPECT_EQ(cap.err(), "authentication information is too long\n"
                         "vomra: failed to write to proxy: Message too long (90)\n");
    // A silent proxy ends the wait after the "--timeout" seconds.
    opt.io_timeout = 1;
    EXPECT_EQ(tunnel("", ""), -1);
    EXPECT_EQ(cap.err(), "authentication information is too long\n"
                         "vomra: failed to write to proxy: Message too long (90)\n"
                         "vomra: failed to read from proxy: Connection timed out (110)\n");
    server.join();
}

TEST(Socket, ProxySpecificationParts) {
    // The last '@' ends the credentials, and the first ':' on each side splits that side. So
    // "u:p@x@proxy:8080:9" gives password "p@x" and port "8080:9", while "a@b@proxy:1" fails
    // because "a@b" has no colon.
    struct Case {
        const char *text;
        bool ok;
        bool creds;
        const char *user, *password, *host, *port;
    } cases[] = {
        {"user:pa:ss@proxy:3128", true, true, "user", "pa:ss", "proxy", "3128"},
        {"proxy:3128", true, false, "", "", "proxy", "3128"},
        {"u:p@x@proxy:8080:9", true, true, "u", "p@x", "proxy", "8080:9"},
        {":@proxy:1", true, true, "", "", "proxy", "1"},
        {"user@proxy:3128", false, false, "", "", "", ""},
        {"a@b@proxy:1", false, false, "", "", "", ""},
        {"proxy", false, false, "", "", "", ""},
        {"u:p@proxy", false, false, "", "", "", ""},
    };
    for (const Case &c : cases) {
        ProxySpec p;
        ASSERT_EQ(split_proxy_spec(c.text, p), c.ok) << c.text;
        // The parts are compared only after a successful split.
        if (!c.ok) continue;
        EXPECT_EQ(p.has_credentials, c.creds) << c.text;
        EXPECT_EQ(p.user, c.user) << c.text;
        EXPECT_EQ(p.password, c.password) << c.text;
        EXPECT_EQ(p.host, c.host) << c.text;
        EXPECT_EQ(p.port, c.port) << c.text;
    }
}

TEST(Socket, WebApiProxyText) {
    ReportCapture cap;
    ProxySpec p;
    opt.verbose = 2;
    EXPECT_EQ(stripProxyDetails("--proxy=user:pa:ss@proxy:3128", p), 1);
    EXPECT_EQ(p.user, "user");
    EXPECT_EQ(p.password, "pa:ss");
    EXPECT_EQ(p.host, "proxy");
    EXPECT_EQ(p.port, "3128");
    // The "--proxy=" prefix is optional and surrounding white space is dropped.
    EXPECT_EQ(stripProxyDetails(" proxy:8080\n", p), 1);
    // The same ProxySpec is used again, so this also shows that the credentials flag of the first
    // call is cleared.
    EXPECT_FALSE(p.has_credentials);
    EXPECT_EQ(p.host, "proxy");
    EXPECT_EQ(cap.out(),
              "connection via http proxy proxy port 3128\nconnection via http proxy proxy port 8080\n");

    // Set beforehand so that the check below can tell clearing from never having been set. A blank
    // value returns 0 and removes the configured proxy.
    opt.io_proxy = "x:1";
    EXPECT_EQ(stripProxyDetails("--proxy= \t", p), 0);
    EXPECT_FALSE(opt.io_proxy.has_value());
    EXPECT_EQ(stripProxyDetails("", p), 0);
    EXPECT_EQ(cap.err(), "");
}

TEST(SocketDeathTest, MalformedWebApiProxyTextEndsTheRun) {
    // Without a ReportCapture the globals are reset by hand, and the message goes to stderr, where
    // EXPECT_EXIT looks for it.
    opt = Settings{};
    report = ReportState{};
    ProxySpec p;
    // The exit status is 0 even though the text is rejected, so the message is the sign of the
    // failure.
    EXPECT_EXIT(stripProxyDetails("--proxy=user@proxy:3128", p), ::testing::ExitedWithCode(0),
                "^invalid proxy specification: should be USER:PASS@HOST:PORT\n$");
}

TEST(Socket, ConnectProgram) {
    ReportCapture cap;
    opt.verbose = 2;
    // Greets first and then echoes, which exercises both directions of the connection.
    const std::string prog = "printf 'hi\\n'; exec cat";
    EnvVar env("KLQ_CONNECT_PROG", prog);
    unique_fd fd = open_socket_out_wrapped("ignored.example", 873, "", 0);
    ASSERT_TRUE(fd);
    // The program is reached over a socket, not a pipe, so one descriptor carries both directions
    // and can be half closed below.
    EXPECT_EQ(is_a_socket(fd.get()), 1);
    EXPECT_EQ(read_n(fd.get(), 3), "hi\n");
    write_text(fd.get(), "ping\n");
    EXPECT_EQ(read_n(fd.get(), 5), "ping\n");
    // Gives cat its end of file while reading stays open. It then exits, and the next read sees
    // the end of the stream.
    shutdown(fd.get(), SHUT_WR);
    EXPECT_EQ(read_all(fd.get()), "");
    fd.reset();
    int status = -1;
    // The wrapper hands back no process id, so this waits for whichever child ends.
    ASSERT_GT(wait(&status), 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(cap.out(),
              "Using KLQ_CONNECT_PROG instead of opening tcp connection to ignored.example port 873\n"
              "Running socket program: \"" +
                  prog + "\"\n");
    EXPECT_EQ(cap.err(), "");
}

TEST(Socket, ConnectProgramExitStatusAndShell) {
    ReportCapture cap;
    pid_t pid = -1;
    // The sum is worked out only if a shell runs the text, so "42" proves that one does.
    unique_fd fd = sock_exec("echo $((6 * 7)); exit 3", &pid);
    ASSERT_TRUE(fd);
    ASSERT_GT(pid, 0);
    // Reads to the end before waiting, so the program's output is complete by the time its status
    // is collected.
    EXPECT_EQ(read_all(fd.get()), "42\n");
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

TEST(Socket, DirectOpeningMessage) {
    ReportCapture cap;
    opt.verbose = 2;
    Listener l;
    std::thread server([&l] { l.accept_one(); });
    unique_fd fd = open_socket_out_wrapped("127.0.0.1", l.port, "", 0);
    server.join();
    EXPECT_TRUE(fd);
    EXPECT_EQ(cap.out(), "opening tcp connection to 127.0.0.1 port " + std::to_string(l.port) + "\n");
}

int int_option(int fd, int level, int name) {
    // A value no tested option has, so a failed getsockopt cannot pass for a setting.
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
    return v;
}

TEST(Socket, SocketOptions) {
    // Commas, spaces and tabs separate options, and a name without a value means 1. An unknown
    // name is reported and the rest still applied; a value given to IPTOS_LOWDELAY is reported but
    // the option is set all the same. Linux refuses to change SO_SNDLOWAT, which yields error 92.
    struct Case {
        const char *text;
        const char *err;
        std::function<void(int)> check;
    } cases[] = {
        {"TCP_NODELAY,SO_SNDBUF=65536", "",
         [](int fd) {
             EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
             // Linux doubles the requested buffer size for its own bookkeeping, so the value read
             // back is larger than the one set.
             EXPECT_GE(int_option(fd, SOL_SOCKET, SO_SNDBUF), 65536);
         }},
        {"IPTOS_LOWDELAY=1", "syntax error -- IPTOS_LOWDELAY does not take a value\n",
         [](int fd) { EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), IPTOS_LOWDELAY); }},
        {"IPTOS_THROUGHPUT", "",
         [](int fd) { EXPECT_EQ(int_option(fd, IPPROTO_IP, IP_TOS), IPTOS_THROUGHPUT); }},
        {"SO_KEEPALIVE=0 \t SO_REUSEADDR, SO_BROADCAST=1", "",
         [](int fd) {
             EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
             EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEADDR), 1);
             EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_BROADCAST), 1);
         }},
        {"NO_SUCH_OPTION,TCP_NODELAY=1", "Unknown socket option NO_SUCH_OPTION\n",
         [](int fd) { EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1); }},
        {"so_keepalive", "Unknown socket option so_keepalive\n", [](int) {}},
        {"SO_RCVTIMEO=3,SO_SNDTIMEO=2", "",
         [](int fd) {
             // The timeouts are stored as a timeval, not an int, so int_option cannot read them;
             // the number in the text is whole seconds.
             timeval tv{};
             socklen_t len = sizeof tv;
             ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
             EXPECT_EQ(tv.tv_sec, 3);
             ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len), 0);
             EXPECT_EQ(tv.tv_sec, 2);
         }},
        {"SO_SNDLOWAT=4", "vomra: failed to set socket option SO_SNDLOWAT: Protocol not available (92)\n",
         [](int) {}},
        {"", "", [](int) {}},
        {" ,, ", "", [](int) {}},
    };
    for (const Case &c : cases) {
        ReportCapture cap;
        unique_fd fd(socket(AF_INET, SOCK_STREAM, 0));
        set_socket_options(fd.get(), c.text);
        c.check(fd.get());
        EXPECT_EQ(cap.err(), c.err) << c.text;
    }
}

TEST(Socket, UrlEncode) {
    // Letters, digits and "-._~" stay, a space becomes '+', and other bytes become '%' with two
    // lower-case hex digits. It works byte by byte, so a two-byte UTF-8 character gives two
    // escapes and a NUL does not end the input.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a b&c", "a+b%26c"},
        {"\xc3\xa9", "%c3%a9"},
        {"AZaz09-._~", "AZaz09-._~"},
        {"/?=%+", "%2f%3f%3d%25%2b"},
        {std::string("\0\xff", 2), "%00%ff"},
        {"", ""},
    };
    for (const Case &c : cases) {
        // Old content shows that the result replaces the string instead of being appended, even
        // for empty input.
        std::string out = "stale";
        EXPECT_EQ(url_encode(c.in, out), 1);
        EXPECT_EQ(out, c.out);
    }
}

TEST(Socket, IsASocket) {
    unique_fd s(socket(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(is_a_socket(s.get()), 1);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Both ends get an owner at once, so they are closed however the test ends.
    unique_fd r(p[0]), w(p[1]);
    EXPECT_EQ(is_a_socket(r.get()), 0);
    // An invalid descriptor counts as "not a socket", not as a separate error.
    EXPECT_EQ(is_a_socket(-1), 0);
}

TEST(UniqueFd, OwnsAndReleases) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        unique_fd a(p[0]);
        // The move empties a, so the descriptor is closed once, by b, at the end of this scope.
        unique_fd b = std::move(a);
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), p[0]);
    }
    EXPECT_EQ(fcntl(p[0], F_GETFD), -1); // closed with its owner
    unique_fd w(p[1]);
    // After release the caller owns the descriptor, hence the explicit close at the end.
    int raw = w.release();
    EXPECT_FALSE(w);
    EXPECT_NE(fcntl(raw, F_GETFD), -1); // released: still open
    close(raw);
}

} // namespace
