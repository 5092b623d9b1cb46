/*
 * Plays the client side of a session step by step, so a test can stop at a chosen stage and send
 * its own bytes. The usual order is open, lines_to_challenge, login, lines_to_ok, then send_args
 * and the replies. Opening lines use the message key pair, while argument lines and the replies to
 * them use the login pair. The stream layer, settings and login state are globals shared with the
 * client code, so two clients should not be in use at once.
 */
#include "vomrad_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "session/authenticate.h"
#include "transfer/io.h"
#include "util/settings.h"

namespace vomra::test {

int connect_to(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string read_to_eof(int fd) {
    std::string got;
    // Only silent polls are counted, so the limit is 300 waits of 100 ms, or 30 s of silence in
    // total; time spent receiving data does not count.
    for (int waited = 0; waited < 300;) {
        pollfd p{fd, POLLIN, 0};
        int n = poll(&p, 1, 100);
        if (n == 0) {
            ++waited;
            continue;
        }
        char buf[4096];
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and a hard read error, such as a connection reset, both count as closed.
        if (r <= 0) return got;
        got.append(buf, static_cast<size_t>(r));
    }
    ADD_FAILURE() << "the server did not close the connection";
    return got;
}

std::string message_encrypt(const std::string &plain) {
    std::string coded;
    EXPECT_GT(encrypt_params(plain, coded, true, aes_key_encode_send_buf), 0);
    return coded;
}

std::string message_decrypt(std::string coded) {
    std::string plain;
    EXPECT_GT(decrypt_command_parameter(coded, plain, true, aes_key_decode_send_buf), 0) << coded;
    return plain;
}

ScriptedClient::ScriptedClient(int port) : fd_(connect_to(port)) {
    EXPECT_GE(fd_, 0);
    // The stream layer's state is global, so anything left by an earlier client is cleared before
    // this socket is registered.
    io_reset();
    io_set_sock_fds(fd_, fd_);
    set_io_timeout(30);
}

ScriptedClient::~ScriptedClient() {
    // The stream layer must let go of the socket before it is closed, as the number may soon
    // belong to another file.
    io_reset();
    if (fd_ >= 0) close(fd_);
}

void ScriptedClient::raw(const std::string &bytes) {
    write_buf(fd_, bytes.data(), bytes.size());
}

std::string ScriptedClient::line() {
    std::string l;
    read_line(fd_, l, 5119);
    // The prefix marks an encrypted line and is not part of the ciphertext, so it is cut off
    // first. Other lines are returned as they came.
    if (l.compare(0, k_line_prefix_text.size(), k_line_prefix_text) == 0)
        return message_decrypt(l.substr(k_line_prefix_text.size()));
    return l;
}

std::string ScriptedClient::open(const std::string &user, const std::string &module, int version) {
    line_out(k_line_prefix_text +
             message_encrypt("@VOMRAD: " + std::to_string(version) + "[" + user + ":TESTHOST:-1"));
    // The server's greeting is read before the module line goes out, so the two sides speak in
    // turn.
    std::string greeting = line();
    line_out(k_line_prefix_text + message_encrypt(module));
    return greeting;
}

std::vector<std::string> ScriptedClient::lines_to_challenge() {
    std::vector<std::string> lines;
    while (true) {
        lines.push_back(line());
        const std::string &l = lines.back();
        if (l.rfind("@VOMRAD: AUTHREQD ", 0) == 0) {
            // The prefix tested above is 18 characters long, so the rest of the line is the
            // challenge that login() answers.
            challenge = l.substr(18);
            return lines;
        }
        // An ending line is returned as the last element and leaves `challenge` unchanged, so
        // callers should look at it before they log in.
        if (l.rfind("@ERROR", 0) == 0 || l == "@VOMRAD: EXIT") return lines;
    }
}

void ScriptedClient::login(const Login &l, bool re_send) {
    std::string pwfile = dir_ / "pw";
    write_file(pwfile, l.password + "\n");
    // auth_client works with the global settings and login state, so both start afresh here and
    // nothing carries over from an earlier login. The `vomra::` qualifier is needed because this
    // method's own name hides the global.
    opt = Settings{};
    vomra::login = LoginState{};
    vomra::login.re_send_flag = re_send ? 1 : 0;
    opt.password_file = pwfile;
    if (!l.key.empty()) opt.pvtkeyfile = l.key;
    opt.defaultkey = l.defaultkey;
    opt.valkey = l.valkey;
    opt.config_acc = l.config_acc;
    opt.admin_access = l.admin ? 1 : 0;
    // A configuration code replaces the operation code set above: with defaultkey 2 and config_acc
    // 5, the login uses 5 for both.
    if (l.config_acc) opt.defaultkey = l.config_acc;
    ASSERT_EQ(auth_client(fd_, fd_, l.user, challenge), 1);
}

std::vector<std::string> ScriptedClient::lines_to_ok() {
    std::vector<std::string> lines;
    while (true) {
        lines.push_back(line());
        const std::string &l = lines.back();
        if (l == "@VOMRAD: OK" || l == "@VOMRAD: EXIT" || l.rfind("@ERROR", 0) == 0) return lines;
    }
}

std::vector<std::string> ScriptedClient::full_login(const Login &l, bool re_send, int version) {
    open(l.user, "pelmora", version);
    lines_to_challenge();
    login(l, re_send);
    return lines_to_ok();
}

// Each argument is encrypted on its own line, and an empty line ends the list.
void ScriptedClient::send_args(const std::vector<std::string> &args) {
    for (const std::string &a : args) {
        std::string coded;
        ASSERT_GT(encrypt_params(a, coded, true, aes_key_login_enc), 0);
        line_out(coded);
    }
    line_out("");
}

std::string ScriptedClient::acceptance(int ints) {
    for (int i = 0; i < ints; ++i) {
        int32_t n = read_int(fd_);
        // A positive number is the byte length of a refusal text that follows, and zero means this
        // step was accepted. The first refusal ends the reading; if all the numbers are zero the
        // result is empty.
        if (n > 0) {
            std::string text = read_sbuf(fd_, static_cast<size_t>(n));
            EXPECT_EQ(text.compare(0, k_line_prefix_text.size(), k_line_prefix_text), 0);
            std::string coded = text.substr(k_line_prefix_text.size()), plain;
            EXPECT_GT(decrypt_command_parameter(coded, plain, true, aes_key_login_dec), 0);
            return plain;
        }
        EXPECT_EQ(n, 0);
    }
    return "";
}

std::string ScriptedClient::login_line() {
    std::string l, plain;
    read_line(fd_, l, 5120);
    // Unlike the lines of the opening, this reply carries no prefix, so the whole line is
    // ciphertext for the login pair.
    EXPECT_GT(decrypt_command_parameter(l, plain, true, aes_key_login_dec), 0) << l;
    return plain;
}

std::string ScriptedClient::plain_line() {
    std::string l;
    read_line(fd_, l, 4096);
    return l;
}

} // namespace vomra::test
