// The block-list readers against a fake server on a socket pair: a list as
// the server sends it (bytes written out by hand), every header check with
// its message and exit code, the list the server cannot provide, a server
// that closes mid-list, and the buffer decoder on cut lists.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "kat_fixture.h"
#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;
using namespace vomra::test;

namespace {

std::string i32(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

// The client end `c` (non-blocking, registered as the server connection) and
// the peer end `p` that plays the server.
struct Peer : SocketPair {
    ReportCapture cap;
    explicit Peer(bool sender) {
        set_io_timeout(0);
        opt.am_sender = sender ? 1 : 0;
    }
    ~Peer() { checksum_seed = 0; }
    void close_peer() { shutdown(p, SHUT_WR); }
    std::string recv_available() {
        std::string s(4096, '\0');
        ssize_t n = ::recv(p, s.data(), s.size(), MSG_DONTWAIT);
        s.resize(n > 0 ? size_t(n) : 0);
        return s;
    }
};

// Two records with 2-byte strong checksums, in the server's order.
const std::string k_records =
    // offset 0, file_relative_offset 0, encrypted_offset 0, len 32768, compressed_len 500, encrypted_len 512
    i32(0) + i32(0) + i32(0) + i32(32768) + i32(500) + i32(512) +
    // version 1700000000123456 (long form), compressed_sum2 01 02, sum1 0xDEADBEEF, sum2 03 04
    std::string("\xFF\xFF\xFF\xFF\x40\x22\x20\x18\x24\x0A\x06\x00", 12) + "\x01\x02" + "\xEF\xBE\xAD\xDE" +
    "\x03\x04" +
    // offset 32768, 32768, 512, len 100, compressed_len -12, encrypted_len 112, version 7, sums
    i32(32768) + i32(32768) + i32(512) + i32(100) + i32(-12) + i32(112) + i32(7) + "\xAA\xBB" + i32(42) +
    "\xCC\xDD";

// A header: count, blength, s2length, remainder.
std::string head(int32_t count, int32_t blength, int32_t s2length, int32_t remainder) {
    return i32(count) + i32(blength) + i32(s2length) + i32(remainder);
}

} // namespace

TEST(Sums, BackupListAsTheServerSendsIt) {
    Peer peer(true);
    // Two ints while the server prepares the list, then -1; seed 0x1234; version 2.
    peer.send(i32(3) + i32(9) + i32(-1) + i32(0x1234) + i32(2) + head(2, 32768, 2, 100) + k_records +
              i32(77));
    sum_struct s = receive_sums(peer.c);
    EXPECT_EQ(checksum_seed, 0x1234);
    EXPECT_EQ(s.version, 2);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(s.blength, 32768);
    EXPECT_EQ(s.s2length, 2);
    EXPECT_EQ(s.remainder, 100);
    EXPECT_EQ(s.flength, 32868);
    ASSERT_EQ(s.sums.size(), 2u);
    EXPECT_EQ(s.sums[0].version, 1700000000123456);
    EXPECT_EQ(s.sums[0].sum1, 0xDEADBEEFu);
    EXPECT_EQ(hex(s.sums[0].compressed_sum2, 16), "0102" + std::string(28, '0'));
    EXPECT_EQ(hex(s.sums[0].sum2, 16), "0304" + std::string(28, '0'));
    EXPECT_EQ(s.sums[1].offset, 32768);
    EXPECT_EQ(s.sums[1].encrypted_offset, 512);
    EXPECT_EQ(s.sums[1].compressed_len, -12);
    EXPECT_EQ(s.sums[1].flags, 0);
    EXPECT_EQ(read_int(peer.c), 77); // the stream stays in step
    // A keep-alive (index 0 and 0x2000) went out for each int before the -1.
    EXPECT_EQ(hex(peer.recv_available()), "000000000020000000000020");
    EXPECT_EQ(peer.cap.err(), "");

    // The same list through the buffer decoder and the encoder.
    std::string bytes;
    encode_sums(bytes, SumsKind::backup, 0x1234, s);
    EXPECT_EQ(hex(bytes), hex(i32(0x1234) + i32(2) + head(2, 32768, 2, 100) + k_records));
}

TEST(Sums, RestoreListKeepsTheCompressedLengthsAndOffsets) {
    Peer peer(false);
    opt.fallback = 1; // "--dlt": pauses between records, same result
    peer.send(i32(5) + head(2, 32768, 2, 100) + k_records);
    sum_struct s;
    std::vector<int32_t> lens;
    std::vector<int64_t> offsets;
    EXPECT_TRUE(receive_sums_for_restore(peer.c, s, lens, offsets));
    EXPECT_EQ(checksum_seed, 5);
    EXPECT_EQ(s.version, 0);
    EXPECT_EQ(s.count, 2);
    EXPECT_EQ(lens, (std::vector<int32_t>{500, -12}));
    EXPECT_EQ(offsets, (std::vector<int64_t>{0, 32768}));
}

TEST(Sums, EmptyAndBoundaryHeadersAreAccepted) {
    struct Case {
        std::string header;
        int32_t count, blength, s2length, remainder;
    } cases[] = {
        {head(0, 0, 0, 0), 0, 0, 0, 0},
        {head(0, 536870912, 16, 536870912), 0, 536870912, 16, 536870912},
        {head(0, 100, 16, 100), 0, 100, 16, 100},
    };
    for (const Case &c : cases) {
        Peer peer(false);
        peer.send(c.header);
        sum_struct s;
        read_sum_head(peer.c, s);
        EXPECT_EQ(s.count, c.count);
        EXPECT_EQ(s.blength, c.blength);
        EXPECT_EQ(s.s2length, c.s2length);
        EXPECT_EQ(s.remainder, c.remainder);
        std::string again;
        encode_sum_head(again, &s);
        EXPECT_EQ(hex(again), hex(c.header));
    }
    std::string none;
    encode_sum_head(none, nullptr);
    EXPECT_EQ(hex(none), std::string(32, '0'));
}

TEST(SumsDeath, EveryHeaderCheckEndsTheRunWithCode2) {
    struct Case {
        std::string header;
        const char *message;
    } cases[] = {
        {head(-1, 32768, 16, 0), "^invalid chk count -1 \\[sender\\]\n"},
        {head(1, -1, 16, 0), "^invalid block length -1 \\[sender\\]\n"},
        {head(1, 536870913, 16, 0), "^invalid block length 536870913 \\[sender\\]\n"},
        {head(1, 32768, 17, 0), "^invalid chk length 17 \\[sender\\]\n"},
        {head(1, 32768, -1, 0), "^invalid chk length -1 \\[sender\\]\n"},
        {head(1, 32768, 16, -1), "^invalid remainder length -1 \\[sender\\]\n"},
        {head(1, 100, 16, 101), "^invalid remainder length 101 \\[sender\\]\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                Peer peer(true);
                report.errfile_fp = nullptr;
                peer.send(i32(-1) + i32(1) + i32(0) + c.header);
                receive_sums(peer.c);
            },
            ::testing::ExitedWithCode(2), c.message)
            << c.message;
        EXPECT_EXIT(
            {
                Peer peer(false);
                report.errfile_fp = nullptr;
                peer.send(i32(1) + c.header);
                sum_struct s;
                std::vector<int32_t> lens;
                std::vector<int64_t> offsets;
                receive_sums_for_restore(peer.c, s, lens, offsets);
            },
            ::testing::ExitedWithCode(2),
            std::string(c.message).replace(std::string(c.message).find("sender"), 6, "receiver"))
            << c.message;
    }
}

TEST(Sums, ListTheServerCannotProvideComesBackEmpty) {
    Peer peer(false);
    // The first offset is -9999; nothing more of the list follows.
    peer.send(i32(0) + i32(1) + head(3, 32768, 16, 0) + i32(-9999) + i32(77));
    sum_struct s = receive_sums(peer.c);
    EXPECT_EQ(s.count, 0);
    EXPECT_TRUE(s.sums.empty());
    EXPECT_EQ(s.flength, 0);
    EXPECT_EQ(peer.cap.err(), "receive_sums failed\n");
    EXPECT_EQ(read_int(peer.c), 77);
}

TEST(Sums, SkipSeedIsPassedOn) {
    Peer peer(false);
    peer.send(i32(-999) + i32(1) + head(0, 32768, 16, 0));
    sum_struct s = receive_sums(peer.c);
    EXPECT_EQ(checksum_seed, k_seed_skip_file);
    EXPECT_EQ(s.count, 0);
}

TEST(SumsDeath, ServerClosingMidListEndsTheRunWithCode12) {
    EXPECT_EXIT(
        {
            Peer peer(false);
            report.errfile_fp = nullptr;
            peer.send(i32(1) + i32(1) + head(2, 32768, 2, 100) + k_records.substr(0, 30));
            peer.close_peer();
            receive_sums(peer.c);
        },
        ::testing::ExitedWithCode(12),
        "^vomra: connection unexpectedly closed \\([0-9]+ bytes received so far\\) \\[receiver\\]\n");
}

TEST(SumsDecode, CutListsAreTruncatedAndTakeNothing) {
    const std::string list = i32(7) + i32(1) + head(2, 32768, 2, 100) + k_records;
    for (size_t cut = 0; cut < list.size(); ++cut) {
        WireReader r(list.data(), cut);
        sum_struct s;
        int64_t seed = 0;
        EXPECT_EQ(decode_sums(r, SumsKind::backup, false, s, seed, nullptr), SUMS_TRUNCATED) << cut;
        EXPECT_EQ(r.pos, 0u) << cut;
    }
    WireReader r(list.data(), list.size());
    sum_struct s;
    int64_t seed = 0;
    ASSERT_EQ(decode_sums(r, SumsKind::backup, false, s, seed, nullptr), SUMS_OK);
    EXPECT_EQ(seed, 7);
    EXPECT_EQ(s.count, 2);
    // A header that fails a check gives its message key.
    const std::string bad = i32(7) + i32(1) + head(1, 32768, 17, 0);
    WireReader b(bad.data(), bad.size());
    EXPECT_EQ(decode_sums(b, SumsKind::backup, false, s, seed, nullptr), int(MSG_INVALID_CHK_LENGTH));
    // A record decoder refuses a strong checksum length outside 0..16.
    WireReader rec(k_records.data(), k_records.size());
    sum_buf one;
    EXPECT_FALSE(decode_sum_record(rec, one, 17));
    EXPECT_TRUE(decode_sum_record(rec, one, 2));
    EXPECT_EQ(one.encrypted_len, 512);
}
