// The statistics a receiving client reads from the server at the end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report_capture.h"
#include "transfer/io.h"
#include "transfer/stats_exchange.h"
#include "transfer/wire.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

using namespace vomra;

namespace {

// Every case sends the same reply through a socket pair, so only the protocol and the role decide
// the outcome. A receiving client takes the server's counters crosswise: the server's bytes read,
// 5000000000, become total_written, and its bytes written, 7, become total_read. Protocol 28
// leaves both times at 0, and a sender or generator keeps its own 11 and 22.
TEST(StatsExchange, ReadsTheServerCountersByProtocol) {
    test::ReportCapture cap;
    struct Case {
        int protocol;
        int sender, generator;
        int64_t written, read, size, build, xfer; // expected after the call
    } cases[] = {
        {29, 0, 0, 5000000000, 7, 123, 40, 50},
        {28, 0, 0, 5000000000, 7, 123, 0, 0},
        {29, 1, 0, 11, 22, 0, 0, 0},
        {29, 0, 1, 11, 22, 0, 0, 0},
    };
    for (const Case &c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        io_reset();
        io_set_sock_fds(sv[0], sv[0]);
        stream.protocol_version = c.protocol;
        opt.am_sender = c.sender;
        report.am_generator = c.generator;
        stats = stats_struct{};
        stats.total_written = 11;
        stats.total_read = 22;
        // The server's bytes read, bytes written, total size, then the times.
        std::string wire = encode_longint(5000000000) + encode_longint(7) + encode_longint(123) +
                           encode_longint(40) + encode_longint(50) + "end";
        // The whole reply has to be in the socket before handle_stats runs, because this one
        // thread plays both server and client.
        ASSERT_EQ(write(sv[1], wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        handle_stats(sv[0]);
        EXPECT_EQ(total_written, c.written) << c.protocol << c.sender << c.generator;
        EXPECT_EQ(total_read, c.read);
        EXPECT_EQ(stats.total_size, c.size);
        EXPECT_EQ(stats.flist_buildtime, c.build);
        EXPECT_EQ(stats.flist_xfertime, c.xfer);
        EXPECT_NE(endtime, 0);
        io_reset();
        close(sv[0]);
        close(sv[1]);
    }
    // The last case leaves this global at 1, which would carry over into later tests in the same
    // process.
    report.am_generator = 0;
}

} // namespace
