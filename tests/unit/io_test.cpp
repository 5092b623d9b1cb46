// The stream over socket pairs: primitives at their limits, multiplexed input
// with each message code, the internal message pipe, files-from forwarding,
// keep-alives and the failures a broken or hostile peer causes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report/progress.h"
#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/io.h"
#include "transfer/wire.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

using namespace vomra;

namespace {

// The client end `c` (non-blocking, registered as the server connection) and
// the peer end `p` the test drives with raw bytes.
struct Link : test::SocketPair {
    test::ReportCapture cap;
    Link() {
        stats = stats_struct{};
        EXPECT_TRUE(
            derive_aes_keys("login challenge", "login challenge", &aes_key_login_enc, &aes_key_login_dec));
    }
};

std::string msg(int code, const std::string &payload) {
    std::string m(4, '\0');
    encode_msg_header(reinterpret_cast<unsigned char *>(m.data()), code, payload.size());
    return m + payload;
}

std::string framed(const std::string &text) {
    std::string out;
    EXPECT_GT(encrypt_params(text, out, false, aes_key_login_enc), 0);
    return out;
}

std::string int_bytes(int32_t v) {
    std::string s(4, '\0');
    put_int32(reinterpret_cast<unsigned char *>(s.data()), v);
    return s;
}

TEST(Stream, IntegerPrimitivesAtTheirLimits) {
    Link l;
    struct Case {
        int64_t value;
        std::string bytes;
    } cases[] = {
        {2147483647, std::string("\xFF\xFF\xFF\x7F", 4)},
        {2147483648LL, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x80\x00\x00\x00\x00", 12)},
        {-9999, std::string("\xF1\xD8\xFF\xFF", 4)},
        {-2147483648LL, std::string("\x00\x00\x00\x80", 4)},
        {1LL << 40, std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x01\x00\x00", 12)},
        // -1 as a plain int would read as the escape; the long form keeps the stream in step.
        {-1, std::string(12, '\xFF')},
    };
    for (const Case &c : cases) {
        write_longint(l.c, c.value);
        EXPECT_EQ(l.recv(c.bytes.size()), c.bytes) << c.value;
        l.send(c.bytes);
        EXPECT_EQ(read_longint(l.c), c.value);
    }
    write_int(l.c, -2);
    write_shortint(l.c, 0xABCD);
    write_byte(l.c, 0xFE);
    EXPECT_EQ(l.recv(7), std::string("\xFE\xFF\xFF\xFF\xCD\xAB\xFE", 7));
    l.send(std::string("\xFE\xFF\xFF\xFF\xCD\xAB\xFE", 7));
    EXPECT_EQ(read_int(l.c), -2);
    EXPECT_EQ(read_shortint(l.c), 0xABCDu);
    EXPECT_EQ(read_byte(l.c), 0xFE);
}

TEST(Stream, VstringLengths) {
    Link l;
    struct Case {
        size_t len;
        std::string prefix;
    } cases[] = {{0, std::string("\x00", 1)},
                 {127, "\x7F"},
                 {128, "\x80\x80"},
                 {300, "\x81\x2C"},
                 {32767, "\xFF\xFF"}};
    for (const Case &c : cases) {
        std::string body(c.len, 'v');
        write_vstring(l.c, body.data(), body.size());
        EXPECT_EQ(l.recv(c.prefix.size()), c.prefix) << c.len;
        EXPECT_EQ(l.recv(c.len), body);
        l.send(c.prefix + body);
        std::string got;
        EXPECT_EQ(read_vstring(l.c, got, 32768), static_cast<int>(c.len));
        EXPECT_EQ(got, body);
    }
    // Over-long for the caller's buffer: reported, skipped, and the stream stays in step.
    l.send(std::string("\x05", 1) + "abcde" + int_bytes(77));
    std::string got;
    EXPECT_EQ(read_vstring(l.c, got, 5), -1);
    EXPECT_EQ(read_int(l.c), 77);
    EXPECT_EQ(l.cap.err(), "over-long vstring received (5 > 4)");
}

TEST(StreamDeath, OverlongVstringIsRefused) {
    Link l;
    std::string body(32768, 'v');
    EXPECT_EXIT(
        {
            report.errfile_fp = nullptr;
            write_vstring(l.c, body.data(), body.size());
        },
        ::testing::ExitedWithCode(2), "^attempting to send over-long vstring \\(32768 > 32767\\)\n");
}

TEST(Stream, ReadLine) {
    Link l;
    l.send(std::string("ab\r\ncd\0efghij", 13));
    std::string line;
    EXPECT_TRUE(read_line(l.c, line, 100));
    EXPECT_EQ(line, "ab");
    EXPECT_FALSE(read_line(l.c, line, 100));
    EXPECT_EQ(line, "cd");
    EXPECT_FALSE(read_line(l.c, line, 3)); // full buffer
    EXPECT_EQ(line, "efg");
}

TEST(Stream, OutputBufferingAndPrintf) {
    Link l;
    io_start_buffering_out();
    write_int(l.c, 5);
    io_printf(l.c, "x=%d\n", 42);
    char probe;
    EXPECT_EQ(recv(l.p, &probe, 1, MSG_DONTWAIT), -1); // still buffered
    io_flush(0);
    EXPECT_EQ(l.recv(9), int_bytes(5) + "x=42\n");
    std::string big(IO_BUFFER_SIZE + 10, 'b');
    write_buf(l.c, big.data(), big.size());
    EXPECT_EQ(l.recv(IO_BUFFER_SIZE), big.substr(0, IO_BUFFER_SIZE)); // a full buffer goes out by itself
    io_flush(0);
    EXPECT_EQ(l.recv(10), big.substr(IO_BUFFER_SIZE));
}

TEST(Stream, MultiplexedDataAndTexts) {
    Link l;
    io_start_multiplex_in();
    std::string data(20000, 'd');
    data[0] = 'X';
    l.send(msg(MSG_DATA, data.substr(0, 10000)) + msg(MSG_INFO, framed("hello info\n")) +
           msg(MSG_DATA, data.substr(10000)) + msg(MSG_ERROR, framed("an error\n")) +
           msg(MSG_DATA, int_bytes(9)));
    std::string got(20000, '\0');
    read_buf(l.c, got.data(), got.size());
    EXPECT_EQ(got, data);
    EXPECT_EQ(read_int(l.c), 9);
    EXPECT_EQ(l.cap.out(), "hello info\n");
    EXPECT_EQ(l.cap.err(), "an error\n");
    EXPECT_EQ(report.log_got_error, 1);
}

TEST(Stream, TextOfMaximumLengthIsAccepted) {
    Link l;
    io_start_multiplex_in();
    std::string text(5100, 't');
    std::string payload = framed(text);
    payload.append(k_msg_text_max - 1 - payload.size(), '\0');
    ASSERT_EQ(payload.size(), 5119u);
    l.send(msg(MSG_INFO, payload) + msg(MSG_DATA, int_bytes(1)));
    EXPECT_EQ(read_int(l.c), 1);
    EXPECT_EQ(l.cap.out(), text);
}

TEST(Stream, BackupTextFilters) {
    Link l;
    opt.isbackup = 1;
    reset_progress_state();
    io_start_multiplex_in();
    l.send(msg(MSG_INFO, framed(std::string("size ") + k_sync_size_marker + "1048576\n")) +
           msg(MSG_INFO, framed("[ 100%] 12.00kB/s a.txt\n")) + msg(MSG_INFO, framed("later 1.00kB/s\n")) +
           msg(MSG_INFO, framed("storage skipped-over limit\n")) + msg(MSG_DATA, int_bytes(3)));
    EXPECT_EQ(read_int(l.c), 3);
    EXPECT_EQ(syncfilesize(), 1048576);
    EXPECT_EQ(stream.is_syncfile, 1);
    EXPECT_EQ(report.is_hardlimit, 1);
    // The first rate text goes out as the file's progress line; the marker text is not shown.
    EXPECT_EQ(l.cap.out(), "[ 100%] 12.00kB/s a.txt\nlater 1.00kB/s\nstorage skipped-over limit\n");
}

TEST(Stream, DeletedCopiedAndSuccessMessages) {
    Link l;
    opt.clear_items = 2;
    io_start_multiplex_in();
    l.send(msg(MSG_DELETED, framed("docs/a.txt")) + msg(MSG_DELETED, framed("docs/sub/")) +
           msg(MSG_COPIED, std::string("x\0", 2)) + msg(MSG_SUCCESS, int_bytes(4)) +
           msg(MSG_DATA, int_bytes(8)));
    EXPECT_EQ(read_int(l.c), 8);
    EXPECT_EQ(l.cap.out(), "=========================\n| OPERATION | FILE NAME |\n=========================\n"
                           "[deleted] [docs/a.txt]\n[deleted] [docs/sub]/\n");
}

struct DeathCase {
    const char *name;
    std::string bytes;
    int code;
    const char *stderr_regex;
};

TEST(StreamDeath, HostilePeers) {
    DeathCase cases[] = {
        {"unknown tag", msg(40, "zz"), 12, "^unexpected tag 40 \\[receiver\\]\n"},
        {"text too long", msg(MSG_INFO, std::string(5120, 'x')), 12,
         "^multiplexing overflow 2:5120 \\[receiver\\]\n"},
        {"bad success", msg(MSG_SUCCESS, "12345"), 12, "^invalid multi-message 100:5 \\[receiver\\]\n"},
        {"closed mid-message", msg(MSG_DATA, "abc").substr(0, 6), 12,
         "^vomra: connection unexpectedly closed \\(6 bytes received so far\\) \\[receiver\\]\n"},
        // A text that does not decrypt ends the run; the error it printed makes the code 23.
        {"undecryptable", msg(MSG_INFO, "7:0-garbage"), 23, "^\nDecryption failed readfd_unbuffered [0-9]+"},
    };
    for (const DeathCase &c : cases) {
        EXPECT_EXIT(
            {
                Link l;
                report.errfile_fp = nullptr;
                io_start_multiplex_in();
                l.send(c.bytes);
                shutdown(l.p, SHUT_WR);
                read_int(l.c);
            },
            ::testing::ExitedWithCode(c.code), c.stderr_regex)
            << c.name;
    }
}

TEST(StreamDeath, SilentPeerTimesOut) {
    EXPECT_EXIT(
        {
            Link l;
            report.errfile_fp = nullptr;
            set_io_timeout(1);
            read_int(l.c);
        },
        ::testing::ExitedWithCode(30), "^io timeout after [12] seconds -- exiting\n");
}

TEST(Stream, InternalPipeMessages) {
    Link l;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    set_msg_fd_out(sv[0]);
    set_msg_fd_in(sv[1]);
    report.am_generator = 1;
    unsigned char idx[4];
    put_int32(idx, 17);
    EXPECT_EQ(send_msg(MSG_REDO, idx, 4), 1);
    EXPECT_EQ(send_msg(MSG_DONE, "", 0), 1);
    EXPECT_EQ(send_msg(MSG_INFO, "from receiver\n", 14), 1);
    for (int i = 0; i < 3; ++i)
        read_msg_fd();
    EXPECT_EQ(redo_list, (std::deque<int32_t>{17, -1}));
    EXPECT_EQ(l.cap.out(), "from receiver\n");
    EXPECT_EQ(get_msg_fd_in(), sv[1]);
    close(sv[0]);
    close(sv[1]);
}

TEST(StreamDeath, BadPipeMessagesAndWrongWrite) {
    struct Case {
        int code;
        std::string payload;
        bool generator;
        const char *regex;
    } cases[] = {
        {MSG_REDO, "abc", true, "^invalid message 9:3\n"},
        {MSG_DONE, "", false, "^invalid message 86:0\n"},
        {50, "", true, "^unknown message 50:0 \\[generator\\]\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                Link l;
                report.errfile_fp = nullptr;
                int sv[2];
                socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
                std::string m = msg(c.code, c.payload);
                (void)!write(sv[0], m.data(), m.size());
                set_msg_fd_in(sv[1]);
                report.am_generator = c.generator;
                read_msg_fd();
            },
            ::testing::ExitedWithCode(12), c.regex);
    }
    EXPECT_EXIT(
        {
            Link l;
            report.errfile_fp = nullptr;
            set_msg_fd_out(l.c);
            io_set_sock_fds(-1, -1);
            write_int(l.c, 1);
        },
        ::testing::ExitedWithCode(2), "^internal error: wrong write used in receiver\\.\n");
}

TEST(Stream, FilesFromListIsForwardedCodedWithTheLoginKey) {
    Link l;
    test::write_file(l.cap.dir / "list", "a\n\nb\n");
    int list = open((l.cap.dir / "list").c_str(), O_RDONLY);
    io_set_filesfrom_fds(list, l.c);

    std::string plain;
    std::thread peer([&] {
        // Each chunk: int coded length, int compressed length, coded bytes.
        while (plain.empty() || plain.back() != '\0' || plain.size() < 5) {
            std::string head = l.recv(8);
            if (head.size() < 8) return;
            int n = get_int32(reinterpret_cast<const unsigned char *>(head.data()));
            int clen = get_int32(reinterpret_cast<const unsigned char *>(head.data()) + 4);
            std::string coded = l.recv(static_cast<size_t>(n));
            unsigned char out[8192];
            int m = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n, out,
                                            clen, sizeof out, aes_key_login_dec);
            if (m < 0) return;
            plain.append(reinterpret_cast<char *>(out), static_cast<size_t>(m));
        }
        l.send(int_bytes(7));
    });
    EXPECT_EQ(read_int(l.c), 7);
    peer.join();
    EXPECT_EQ(plain, std::string("a\0b\0\0", 5));
    close(list);
}

TEST(Stream, ReadFilesFromLine) {
    Link l;
    test::write_file(l.cap.dir / "list", "a\n\n#c\r\n;d\nb\r" + std::string(5000, 'x'));
    int fd = open((l.cap.dir / "list").c_str(), O_RDONLY);
    std::string name;
    int idx = -1;
    std::vector<std::string> got;
    while (read_filesfrom_line(fd, name, idx) > 0)
        got.push_back(name);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b", std::string(4095, 'x')}));
    EXPECT_EQ(idx, 0);
    close(fd);
}

TEST(Stream, KeepAliveDependsOnProtocol) {
    Link l;
    set_io_timeout(2);
    stream.file_count = 12;
    stream.protocol_version = 28;
    maybe_send_keepalive();
    char probe;
    EXPECT_EQ(recv(l.p, &probe, 1, MSG_DONTWAIT), -1);
    stream.protocol_version = 29;
    maybe_send_keepalive();
    EXPECT_EQ(l.recv(6), int_bytes(12) + std::string("\x00\x20", 2));
}

TEST(Stream, StatisticsCountBothDirections) {
    Link l;
    stats = stats_struct{};
    write_int(l.c, 1);
    l.recv(4);
    l.send(int_bytes(2));
    read_int(l.c);
    EXPECT_EQ(stats.total_written, 4);
    EXPECT_EQ(stats.total_read, 4);
}

} // namespace
