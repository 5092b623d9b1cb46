// An HTTP CONNECT proxy for one connection, run in a thread: it checks the
// request line ("CONNECT HOST:PORT HTTP/1.0" with the expected target) and,
// when `credentials` is set, the Basic proxy authorization; it answers
// `status` and, for a 200 status, relays bytes both ways between the client
// and 127.0.0.1:PORT until one side closes.
#pragma once

#include <string>
#include <thread>

namespace vomra::test {

struct ConnectProxy {
    int listener = -1, port = 0;
    std::string seen_request; // the request line and headers as received
    std::thread thread;

    ConnectProxy(int target_port, std::string status, std::string credentials,
                 std::string target_host = "127.0.0.1");
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy &) = delete;
    ConnectProxy &operator=(const ConnectProxy &) = delete;
};

} // namespace vomra::test
