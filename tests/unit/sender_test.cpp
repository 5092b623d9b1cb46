// The sender loop against a scripted server on a socket pair: which requests
// it answers, what it writes for each, and the requests that end the run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "protect/cipher.h"
#include "report_capture.h"
#include "run.h"
#include "session/authenticate.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/sender.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// Plays a sender session inside one process: a script of server bytes is built by hand, a thread
// feeds it into a socket pair and collects the answer, and send_files works on the other end.
// SenderRun sets the global options, login and keys first, then lists a regular file at index 0
// and a folder at index 1, which the scripts name by index. An index of -1 ends a phase, and three
// of them end a normal run. The collected output is then decoded field by field or compared whole.
std::string int_bytes(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}
// Low byte first: 0x8000 becomes 00 80, which is why the tests look for the flag in the second
// byte.
std::string short_bytes(unsigned v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// A request of file `ndx` with transfer flags and an empty stored version.
std::string request(int32_t ndx, int64_t seed = 0) {
    // The seed is coded together with the empty block list, so a caller can pass k_seed_skip_file
    // in its place.
    std::string s = int_bytes(ndx) + short_bytes(0x8000) + int_bytes(-1);
    encode_sums(s, SumsKind::backup, seed, sum_struct{});
    return s;
}

struct SenderRun {
    test::ReportCapture cap;
    std::unique_ptr<file_list> flist = flist_new(0, "test");
    std::string output;

    SenderRun() {
        opt.am_sender = 1;
        opt.do_xfers = 1;
        opt.inplace = 1;
        test::write_file(cap.dir / "a.txt", "hello");
        mkdir((cap.dir / "sub").c_str(), 0755);
        // The length 5 must agree with the "hello" written above.
        add("a.txt", S_IFREG | 0644, 5);
        add("sub", S_IFDIR | 0755, 0);
        login = LoginState{};
        login.usrname = "alice";
        login.encryption_key = "data key";
        // One pair of inputs gives both directions of the login key, so the test can decrypt the
        // user name in the sender's output.
        derive_aes_keys("login", "login", &aes_key_login_enc, &aes_key_login_dec);
    }
    void add(const char *name, mode_t mode, int64_t len) {
        auto f = std::make_unique<file_struct>();
        f->basename = name;
        f->mode = mode;
        f->length = len;
        f->root = cap.dir.path;
        flist_add(*flist, std::move(f));
    }
    // Runs the sender with the server's bytes `script`; collects what it wrote.
    void send(const std::string &script) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        io_reset();
        io_set_sock_fds(sv[0], sv[0]);
        // The peer drains the socket while the sender runs, so a long answer cannot fill the
        // buffer and stall it. Capturing by reference is fine because the thread is joined before
        // this method returns.
        std::thread peer([&] {
            (void)!write(sv[1], script.data(), script.size());
            char buf[65536];
            ssize_t n;
            while ((n = read(sv[1], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
        });
        send_files(*flist, sv[0], sv[0]);
        // The order matters: buffered output is flushed first, then the write side is shut down.
        // That end of file stops the peer's read loop; without it the join would never return.
        io_flush(1);
        shutdown(sv[0], SHUT_WR);
        peer.join();
        close(sv[0]);
        close(sv[1]);
        io_reset();
    }
};

TEST(Sender, AnswersRequestsAndPhases) {
    SenderRun r;
    const std::string end = int_bytes(-1);
    // A keep-alive (index = count, flags 0x2000), one request, three ends of phase.
    r.send(int_bytes(2) + short_bytes(0x2000) + request(0) + end + end + end);
    WireReader in(r.output.data(), r.output.size());
    int32_t v;
    unsigned char flags[2];
    // The keep-alive item is echoed as it came.
    ASSERT_TRUE(in.get_int(v));
    // With two entries, index 2 is one past the last file.
    EXPECT_EQ(v, 2);
    ASSERT_TRUE(in.get_bytes(flags, 2));
    EXPECT_EQ(flags[1], 0x20);
    ASSERT_TRUE(in.get_int(v));
    EXPECT_EQ(v, 0); // index
    ASSERT_TRUE(in.get_bytes(flags, 2));
    EXPECT_EQ(flags[1], 0x80);
    int64_t stamp;
    ASSERT_TRUE(in.get_longint(stamp));
    // A lower bound in microseconds, as the stamp differs from run to run.
    EXPECT_GT(stamp, 1700000000LL * 1000000);
    // The user-name block: coded length, coded bytes, compressed length.
    int32_t coded_len, clen;
    ASSERT_TRUE(in.get_int(coded_len));
    std::vector<unsigned char> coded(static_cast<size_t>(coded_len));
    ASSERT_TRUE(in.get_bytes(coded.data(), coded.size()));
    ASSERT_TRUE(in.get_int(clen));
    unsigned char user[64];
    EXPECT_EQ(decrypt_decompress_data(coded.data(), coded_len, user, clen, sizeof user, aes_key_login_dec), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(user), 5), "alice");
    int64_t seed;
    ASSERT_TRUE(in.get_longint(seed));
    EXPECT_EQ(seed, 0);
    BackupItem item;
    ASSERT_EQ(decode_backup_item(in, 5, item), ITEM_OK);
    // The stored version is empty, so there is no block to refer to and the content arrives as
    // literal data.
    EXPECT_EQ(item.kind, BackupItemKind::literal);
    ASSERT_EQ(decode_backup_item(in, 5, item), ITEM_OK);
    EXPECT_EQ(item.kind, BackupItemKind::end);
    char digest[16];
    ASSERT_TRUE(in.get_bytes(digest, 16));
    int32_t md5_len;
    ASSERT_TRUE(in.get_int(md5_len));
    std::string md5(static_cast<size_t>(md5_len), '\0');
    ASSERT_TRUE(in.get_bytes(md5.data(), md5.size()));
    EXPECT_EQ(md5, "5d41402abc4b2a76b9719d911017c592"); // MD5 of "hello"
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(in.get_int(v));
        EXPECT_EQ(v, -1);
    }
    // Nothing may follow the three phase ends.
    EXPECT_EQ(in.remaining(), 0u);
}

TEST(Sender, SkipsFilesTheServerDoesNotWantAndVanishedFiles) {
    SenderRun r;
    const std::string end = int_bytes(-1);
    r.send(request(0, k_seed_skip_file) + end + end + end);
    // A skipped file leaves no trace in the output: just the phase ends are answered.
    EXPECT_EQ(r.output, end + end + end);

    SenderRun vanished;
    // Removed after the list was built, so the sender still holds an entry for it. The run goes on
    // to the phase ends and records the loss in report.io_error.
    unlink((vanished.cap.dir / "a.txt").c_str());
    vanished.send(request(0) + end + end + end);
    EXPECT_EQ(vanished.output, end + end + end);
    EXPECT_EQ(vanished.cap.err(), "IOERROR " + vanished.cap.dir.path + "/a.txt, Reason: Path not Found\n");
    EXPECT_EQ(report.io_error, IOERR_VANISHED);
}

TEST(SenderDeath, BadRequestsEndTheRun) {
    // Flags 0x2000 are refused here because index 0 is not the file count. In the last row two
    // phase ends move the sender to phase 2, where requests are no longer accepted.
    struct Case {
        std::string script;
        const char *regex;
    } cases[] = {
        {int_bytes(5) + short_bytes(0x8000), "^Invalid file index: 5 \\(count=2\\) \\[sender\\]\n"},
        {int_bytes(0) + short_bytes(0x2000), "^Invalid itemized flag word: 2000 \\[sender\\]\n"},
        {int_bytes(1) + short_bytes(0x8000), "^received request to transfer non-regular file: 1 \\[sender\\]\n"},
        {int_bytes(-1) + int_bytes(-1) + request(0), "^got transfer request in phase 2 \\[sender\\]\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                SenderRun r;
                report.errfile_fp = nullptr;
                r.send(c.script);
            },
            ::testing::ExitedWithCode(2), c.regex);
    }
}

} // namespace
