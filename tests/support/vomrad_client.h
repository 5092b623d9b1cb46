// A scripted client for vomrad's own tests, made of the client's pieces: the
// stream primitives, encrypt_params with the message pair for the greeting
// and the module line, auth_client for the login answer, and encrypt_params
// with the login pair for the argument lines. Tests use it to reach any stage
// of a session and then send exactly the bytes they want.
#pragma once

#include <string>
#include <vector>

#include "run.h"

namespace vomra::test {

// The encrypted-line prefix of the opening.
inline const std::string k_line_prefix_text = "bd3be0d7";

int connect_to(int port);
// Everything the server still sends until it closes the connection (at most
// 30 s); a test failure when it does not close.
std::string read_to_eof(int fd);
std::string message_encrypt(const std::string &plain);
std::string message_decrypt(std::string coded);

// What the client side of a login uses.
struct Login {
    std::string user = "alice";
    std::string password = "pass word 1";
    std::string key;    // "--pvt-key" text ("" none)
    int defaultkey = 0; // operation code
    int valkey = 0;     // key-validation code
    int config_acc = 0; // configuration code
    bool admin = false;
};

// A client session on the stream primitives. The stream layer ends the test
// process if the server closes where a reply is due, which fails the test.
// The message pair must be set up first (Initialize_generate_hash_for_send_msg).
class ScriptedClient {
  public:
    explicit ScriptedClient(int port);
    ~ScriptedClient();
    ScriptedClient(const ScriptedClient &) = delete;
    ScriptedClient &operator=(const ScriptedClient &) = delete;
    int fd() const { return fd_; }

    void raw(const std::string &bytes);
    void line_out(const std::string &text) { raw(text + "\n"); }
    // One line; a prefixed line is decrypted with the message pair.
    std::string line();
    // Greeting (protocol `version`) and module line; returns the server greeting.
    std::string open(const std::string &user = "alice", const std::string &module = "pelmora",
                     int version = 29);
    // Lines up to and including the challenge line (or an ending line).
    std::vector<std::string> lines_to_challenge();
    // Answers the challenge with the client's own login code.
    void login(const Login &l, bool re_send);
    // Status lines after the login up to "@VOMRAD: OK" or an ending line.
    std::vector<std::string> lines_to_ok();
    // The whole opening and login; returns the status lines after the answer.
    std::vector<std::string> full_login(const Login &l, bool re_send = false, int version = 29);
    void send_args(const std::vector<std::string> &args);
    // The acceptance ints; a refusal text is returned decrypted.
    std::string acceptance(int ints = 3);
    // The encrypted one-line reply (create-dir).
    std::string login_line();
    std::string plain_line();

    std::string challenge;

  private:
    int fd_;
    TempDir dir_;
};

} // namespace vomra::test
