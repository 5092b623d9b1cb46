// The session's opening and its switchboard: the encrypted greeting, the
// server's protocol version, the module line, the reply-line loop (login,
// key type, messages, errors), the encrypted remote arguments and their
// acceptance, then one management operation inside the session or the
// hand-over to the transfer.
//
// Until the arguments are accepted the session is line-oriented. Lines that
// carry private data travel as the text form of a framed ciphertext; a line
// starting with the prefix "bd3be0d7" carries such a text after it.
#pragma once

#include <string>
#include <vector>

namespace vomra {

inline constexpr const char *k_encrypted_line_prefix = "bd3be0d7";
// Longest line read during the opening.
inline constexpr size_t k_opening_line_max = 5119;

struct SessionState {
    int remote_protocol = 0;      // the version from the server greeting
    std::string new_machine_name; // this host's name in upper case
    std::string local_path;       // the remote path from its first "/" on
    std::string portable_src, portable_dest;
};
extern SessionState session;

// Opens the connection to `host` ([USER@]HOST) and runs the session for the
// module-relative `path`; `args` are the local file arguments. Returns the
// session's result (-1 failure), or the transfer's exit code.
int start_socket_client(const std::string &host, const std::string &path, std::vector<std::string> &args);

// The opening on an open connection. 0: go on with the transfer; -1: failure
// (reported). Management operations end the process.
int start_inband_exchange(const std::string &user, std::string path, int f_in, int f_out, size_t argc);

// Checks the negotiated version before a transfer and reads the checksum seed.
void setup_protocol(int f_out, int f_in);

// Prints "opening connection using" and the arguments on FINFO; an argument
// with characters other than letters, digits and ",.-_=+@/" is shown in
// double quotes.
void print_child_argv(const std::vector<std::string> &args);

// This host's name in upper case.
std::string get_machine_name_in_upper_case();

} // namespace vomra
