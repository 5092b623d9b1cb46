// Login proofs, login data encryption and the private-key and password sources.
#include <csignal>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "report_capture.h"
#include "run.h"
#include "session/authenticate.h"
#include "transfer/io.h"
#include "util/exit.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// The loop variable is unsigned on purpose: 0xc0 as a signed char would shift to a negative index
// into the digits.
std::string hex(const std::string &s) {
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// The input is hashed ahead of the challenge, so swapping the arguments changes the proof. The
// 16-byte digest makes 22 characters once its two "=" are dropped, and an empty input still gives
// a proof.
TEST(Login, ProofHashKnownAnswers) {
    // Made with: { printf '\0\0\0\0'; printf '%s%s' IN CHALLENGE; } |
    //   openssl dgst -md4 -provider legacy -provider default -binary | base64 | tr -d '='
    struct Case {
        const char *in, *challenge, *proof;
    } cases[] = {
        {"secret", "challenge123", "8dH6SwCnkRXCaG8O8rZ3Pc"},
        {"DV26user@example.com", "KEYTEXT-xyz", "d/RsYAJHfD9eK1ZjH8GDEQ"},
        {"", "abc", "KA9NqWjvF7LKL7XSiYdL6Q"},
    };
    for (const Case &c : cases) EXPECT_EQ(generate_hash(c.in, c.challenge), c.proof) << c.in;
}

TEST(Login, Base64Encoding) {
    EXPECT_EQ(base64_encode("ab", 2, false), "YWI");
    EXPECT_EQ(base64_encode("ab", 2, true), "YWI=");
    EXPECT_EQ(base64_encode("abc", 3, true), "YWJj");
    EXPECT_EQ(base64_encode("", 0, true), "");
    // Bytes above 0x7F must be taken as unsigned. The first three give "//79"; the single byte
    // left over gives "/A", with no padding asked for.
    EXPECT_EQ(base64_encode("\xff\xfe\xfd\xfc", 4, false), "//79/A");
}

// Sixteen characters fill one block and no padding block is added; the seventeenth opens a second
// one with 15 zero bytes. ECB codes blocks independently, so the first 32 hex digits agree in both
// results. The second call also shows that `out` is replaced, not appended to.
TEST(Login, LoginDataEncryptionKnownAnswers) {
    // Key: EVP_BytesToKey(MD5, salt = MD5(challenge)[:8], data = challenge,
    // count 2); AES-256-ECB of the zero-filled blocks, from python3 hashlib and
    // python3-cryptography.
    std::string out;
    encrypt_login_data("0123456789abcdef", "Zq8v1challenge", out, "Zq8v1challenge");
    EXPECT_EQ(hex(out), "c00896570fa94f9948c98ca5a6221c20");
    encrypt_login_data("0123456789abcdefg", "Zq8v1challenge", out, "Zq8v1challenge");
    EXPECT_EQ(hex(out), "c00896570fa94f9948c98ca5a6221c20a2f35ec8951790034be27e312fb77e63");
    // The login pair now decrypts what was sent.
    std::string back(out.size(), '\0');
    aes_key_login_dec.ecb(reinterpret_cast<const unsigned char *>(out.data()),
                          reinterpret_cast<unsigned char *>(back.data()), out.size());
    EXPECT_EQ(back, std::string("0123456789abcdefg") + std::string(15, '\0'));
}

// A key file loses its byte order mark and line end but keeps its blanks. The length cases sit on
// both sides of the limits: 4 and 255 characters pass, 3 and 256 are refused.
TEST(Login, PrivateKeySources) {
    test::ReportCapture cap;
    struct Case {
        std::string file_content; // empty: the option value is the key text itself
        std::string option;
        int result;
        std::string key;
    } cases[] = {
        {"", "my passphrase", 1, "my passphrase"},
        {"\xEF\xBB\xBF  key with blanks\r\n", "", 1, "  key with blanks"},
        {"abcd\n", "", 1, "abcd"},
        {std::string(255, 'k'), "", 1, std::string(255, 'k')},
        {"abc\n", "", 0, ""},
        {std::string(256, 'k'), "", 0, ""},
    };
    for (const Case &c : cases) {
        opt = Settings{};
        if (c.file_content.empty()) {
            opt.pvtkeyfile = c.option;
        } else {
            test::write_file(cap.dir / "key", c.file_content);
            opt.pvtkeyfile = cap.dir / "key";
        }
        std::string key;
        EXPECT_EQ(get_encryption_key(key), c.result);
        if (c.result) {
            EXPECT_EQ(key, c.key);
        }
    }
    // The capture gathers the reports of the whole loop, so one look after it covers the refused
    // cases.
    EXPECT_NE(cap.err().find("private encryption key must be between 4 and 256 characters"), std::string::npos);
    opt = Settings{};
    // With no key option set the call succeeds and empties the string; the "x" shows that an old
    // value does not survive.
    std::string key = "x";
    EXPECT_EQ(get_encryption_key(key), 1);
    EXPECT_EQ(key, "");
}

// The first line that is not empty is the password, without byte order mark or line end. A file
// with nothing but line ends gives the same result as a missing one. KLQ_PASSWORD is removed first
// because it would add a notice.
TEST(Login, PasswordFile) {
    test::TempDir dir;
    unsetenv("KLQ_PASSWORD");
    struct Case {
        std::string content;
        std::optional<std::string> password;
    } cases[] = {{"pw1\nsecond\n", "pw1"}, {"\n\nsecond line\r\n", "second line"}, {"", std::nullopt},
                 {"\r\n\n", std::nullopt}, {"\xEF\xBB\xBFpw", "pw"}};
    for (const Case &c : cases) {
        test::write_file(dir / "pw", c.content);
        EXPECT_EQ(getpassf(dir / "pw"), c.password);
    }
    EXPECT_EQ(getpassf(dir / "missing"), std::nullopt);
}

// A password file read while KLQ_PASSWORD is set gets a notice the login
// goes on past: a complete run still ends with 0.
TEST(Login, PasswordFileBesideTheEnvironmentVariable) {
    test::ReportCapture cap;
    test::write_file(cap.dir / "pw", "pw1\n");
    setenv("KLQ_PASSWORD", "other", 1);
    // The file wins over the variable: "pw1" comes back, not "other".
    EXPECT_EQ(getpassf(cap.dir / "pw"), "pw1");
    unsetenv("KLQ_PASSWORD");
    EXPECT_EQ(cap.err(), "KLQ_PASSWORD environment variable ignored.\n");
    EXPECT_EQ(map_exit_code(0), 0);
}

// The answer as the server receives it: operation code, then the decrypted text.
struct Answer {
    int code = 0;
    std::string text;
};

// Plays both ends in one thread: auth_client writes its answer into the socket pair and returns,
// and only then is the other end read. That works because the short answer fits the socket's
// buffer. The answer is an operation code, a length, that many coded bytes and the sub-account
// int.
Answer run_standard_login(const std::string &user) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    io_reset();
    io_set_sock_fds(sv[0], sv[0]);
    EXPECT_EQ(auth_client(sv[0], sv[0], user, "chal"), 1);
    Answer a;
    unsigned char b[4];
    EXPECT_EQ(read(sv[1], b, 4), 4);
    a.code = get_int32(b);
    EXPECT_EQ(read(sv[1], b, 4), 4);
    int n = get_int32(b);
    std::string coded(static_cast<size_t>(n), '\0');
    EXPECT_EQ(read(sv[1], coded.data(), coded.size()), n);
    AesKey dec;
    // The key is derived afresh from the challenge, as a server would do it, so the check does not
    // lean on the keys the login left in its globals.
    derive_aes_keys("chal", "chal", nullptr, &dec);
    std::string plain(coded.size(), '\0');
    dec.ecb(reinterpret_cast<const unsigned char *>(coded.data()), reinterpret_cast<unsigned char *>(plain.data()),
            coded.size());
    // Cuts the zero fill of the last block. A text that fills its blocks exactly has no zero byte;
    // find() then returns npos and the whole string is kept.
    a.text = plain.substr(0, plain.find('\0'));
    EXPECT_EQ(read(sv[1], b, 4), 4); // sub-account int
    EXPECT_EQ(get_int32(b), 0);
    io_reset();
    close(sv[0]);
    close(sv[1]);
    return a;
}

TEST(Login, StandardAnswer) {
    test::ReportCapture cap;
    setenv("KLQ_PASSWORD", "pw", 1);
    unsetenv("KLQ_CLIENT_ID");
    login = LoginState{};
    opt.defaultkey = 8;
    opt.isbackup = 1;
    opt.add_prog_no_split = 1;
    Answer a = run_standard_login("alice");
    EXPECT_EQ(a.code, 17);
    // No private key is in use here, so the field for its proof is empty and two blanks meet.
    EXPECT_EQ(a.text, "alice " + generate_hash("pw", "chal") + "  3b8f6d2a-91c4-4e7b-a5d0-6c2f18e9b074 dedupstream " +
                          generate_hash("alice", "alice"));
    EXPECT_EQ(login.usrname, "alice");
    EXPECT_EQ(*login.FullPassword, "pw");

    // A private key and "@RE-SEND" swap the proofs' arguments.
    login = LoginState{};
    opt = Settings{};
    opt.pvtkeyfile = "private key";
    login.re_send_flag = 1;
    a = run_standard_login("bob");
    EXPECT_EQ(a.code, 0);
    // The key proof takes the user name and not the challenge, so unlike the password proof it
    // does not change from login to login.
    EXPECT_EQ(a.text, "bob " + generate_hash("pw", "chal") + " " + generate_hash("private key", "bob") +
                          " 3b8f6d2a-91c4-4e7b-a5d0-6c2f18e9b074 dedupstream " + generate_hash("bob", "bob"));
    // The environment and `login` outlive the test, so they are cleared for the ones that follow.
    unsetenv("KLQ_PASSWORD");
    login = LoginState{};
}

// A password hand-over to the batch parent that fails is a notice: the login
// succeeds, and a run that completes still ends with 0.
TEST(Login, FailedHandOverToTheParentIsANotice) {
    test::ReportCapture cap;
    setenv("KLQ_PASSWORD", "pw", 1);
    login = LoginState{};
    opt = Settings{};
    opt.isbackup = 1;
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // With the reading end closed, a write to the pipe fails with EPIPE. SIGPIPE has to be ignored
    // as well, or its default action would end the test process before the error could be
    // reported.
    close(p[0]);
    signal(SIGPIPE, SIG_IGN);
    login.pass_pipe_w = p[1];
    run_standard_login("alice");
    close(p[1]);
    unsetenv("KLQ_PASSWORD");
    // The password is kept for this session although the parent did not get it.
    EXPECT_EQ(*login.FullPassword, "pw");
    EXPECT_EQ(cap.err(), "error in writing to pass_pipe : Broken pipe\n");
    EXPECT_EQ(map_exit_code(0), 0);
    login = LoginState{};
    opt = Settings{};
}

} // namespace
