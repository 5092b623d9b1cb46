// The version checks before a transfer, on a socket pair.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report_capture.h"
#include "session/clientserver.h"
#include "socket_pair.h"
#include "transfer/checksum.h"
#include "transfer/io.h"
#include "transfer/wire.h"

using namespace vomra;

namespace {

// The base and the capture are built before the constructor body runs, so session is reset last.
// The global stream is not reset, which is why each test sets protocol_version itself.
struct Pair : test::SocketPair {
    test::ReportCapture cap;
    Pair() { session = SessionState{}; }
};

std::string longint(int64_t v) {
    return encode_longint(v);
}

// A nonzero remote_protocol means no version is read from the peer: the seed is the only thing
// queued, and it is taken as 12345. Version 24 is accepted but draws the upgrade advice.
TEST(SetupProtocol, AcceptsVersionsAndReadsTheSeed) {
    Pair p;
    session.remote_protocol = 24;
    stream.protocol_version = 24;
    p.send(longint(12345));
    setup_protocol(p.c, p.c);
    EXPECT_EQ(checksum_seed, 12345);
    EXPECT_EQ(p.cap.out(), "Server is very old version of vomra, upgrade recommended.\n");
}

// Zero in remote_protocol makes setup_protocol exchange versions. The peer's answer is queued
// before the call, so one thread can play both sides, and the lower of 29 and 27 is kept.
TEST(SetupProtocol, AsksThePeerWhenNoGreetingGaveAVersion) {
    Pair p;
    session.remote_protocol = 0;
    stream.protocol_version = 29;
    unsigned char b[4];
    put_int32(b, 27);
    p.send(std::string(reinterpret_cast<char *>(b), 4) + longint(7));
    setup_protocol(p.c, p.c);
    EXPECT_EQ(session.remote_protocol, 27);
    EXPECT_EQ(stream.protocol_version, 27);
    ASSERT_EQ(read(p.p, b, 4), 4);
    EXPECT_EQ(get_int32(b), 29); // our version went out first
}

// The remote version is checked apart from the negotiated one: 41 is refused although 29 was
// agreed, while 30 passes that check and fails on the client's limit of 29.
TEST(SetupProtocolDeath, RefusesVersionsOutOfRange) {
    struct Case {
        int remote, negotiated;
        const char *regex;
    } cases[] = {
        {19, 19, "^protocol version mismatch -- is your shell clean \\? \n \\(see the vomra man page"},
        {41, 29, "^protocol version mismatch"},
        {30, 30, "^--protocol must be no more than 29 on the Client\\.\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                Pair p;
                report.errfile_fp = nullptr;
                session.remote_protocol = c.remote;
                stream.protocol_version = c.negotiated;
                setup_protocol(p.c, p.c);
            },
            ::testing::ExitedWithCode(2), c.regex)
            << c.remote;
    }
}

} // namespace
