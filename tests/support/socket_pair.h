// The stream over a socket pair for unit tests: the client end `c` (non-
// blocking, registered as the server connection) and the peer end `p` that
// the test drives with raw bytes. The stream state is reset on both sides of
// the test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "run.h"
#include "transfer/io.h"

namespace vomra::test {

struct SocketPair {
    int c = -1, p = -1;
    SocketPair() {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        c = sv[0];
        p = sv[1];
        fcntl(c, F_SETFL, O_NONBLOCK);
        io_reset();
        io_set_sock_fds(c, c);
    }
    ~SocketPair() {
        io_reset();
        close(c);
        close(p);
    }
    SocketPair(const SocketPair &) = delete;
    SocketPair &operator=(const SocketPair &) = delete;

    // Writes `bytes` as the peer.
    void send(const std::string &bytes) {
        ASSERT_EQ(write(p, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Reads `n` bytes as the peer (fewer when the client end closes).
    std::string recv(size_t n) { return read_up_to(p, n); }
};

} // namespace vomra::test
