/*
 * Listens on a loopback port the system picks and serves one connection in a thread: read the
 * request head, check it, answer, then copy bytes both ways. The constructor returns with the
 * listener already open, so a client can connect to port at once. The thread stores seen_request
 * before it answers, and the destructor joins the thread.
 */
#include "connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vomra::test {

ConnectProxy::ConnectProxy(int target_port, std::string status, std::string credentials,
                           std::string target_host) {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    // The bind was to port 0, so the number the system chose has to be read back.
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    listen(listener, 4);
    thread = std::thread([this, target_port, status, credentials, target_host] {
        int c = accept(listener, nullptr, nullptr);
        if (c < 0) return;
        std::string req;
        char ch;
        // One byte at a time, so that nothing after the blank line is consumed; those bytes belong
        // to the relay.
        while (req.find("\r\n\r\n") == std::string::npos && read(c, &ch, 1) == 1)
            req += ch;
        seen_request = req;
        bool ok =
            req.rfind("CONNECT " + target_host + ":" + std::to_string(target_port) + " HTTP/1.0\r\n", 0) == 0;
        if (!credentials.empty())
            ok = ok && req.find("Proxy-Authorization: Basic " + credentials + "\r\n") != std::string::npos;
        std::string answer = ok ? status : "HTTP/1.0 403 Forbidden";
        answer += "\r\n\r\n";
        (void)!write(c, answer.data(), answer.size());
        // The spaces count: "HTTP/1.0 200 OK" starts the relay, a bare "HTTP/1.0 200" does not.
        if (!ok || status.find(" 200 ") == std::string::npos) {
            close(c);
            return;
        }
        int t = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in ta{};
        ta.sin_family = AF_INET;
        ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ta.sin_port = htons(static_cast<uint16_t>(target_port));
        connect(t, reinterpret_cast<sockaddr *>(&ta), sizeof ta);
        pollfd fds[2] = {{c, POLLIN, 0}, {t, POLLIN, 0}};
        char buf[65536];
        // Ends after 30 seconds without traffic from either side.
        while (poll(fds, 2, 30000) > 0) {
            bool done = false;
            for (int i = 0; i < 2; ++i) {
                // A hangup also sets revents; the read then returns 0 and ends the relay.
                if (!fds[i].revents) continue;
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n <= 0 || write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
            }
            if (done) break;
        }
        close(t);
        close(c);
    });
}

ConnectProxy::~ConnectProxy() {
    // On Linux this wakes an accept() still waiting for a client; close() alone would not, and the
    // join would never return.
    shutdown(listener, SHUT_RDWR);
    close(listener);
    thread.join();
}

} // namespace vomra::test
