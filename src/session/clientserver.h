// The session's opening: the encrypted greeting, the server's protocol
// version, the module line, the reply-line loop (login, key type, messages,
// errors), the encrypted remote arguments and their acceptance. What runs in
// the accepted session is decided above this layer: the client supplies the
// remote arguments, the operations layer the steps taken at fixed points of
// the opening and then one management operation or the hand-over to the
// transfer.
//
// Until the arguments are accepted the session is line-oriented. Lines that
// carry private data travel as the text form of a framed ciphertext; a line
// starting with the prefix "bd3be0d7" carries such a text after it.
#pragma once

#include <string>
#include <vector>

#include "util/unique_fd.h"

namespace vomra {

inline constexpr const char *k_encrypted_line_prefix = "bd3be0d7";
// Longest line read during the opening.
inline constexpr size_t k_opening_line_max = 5119;
// Longest reply line of a one-line operation (and room for the greeting).
inline constexpr size_t k_reply_line_max = 5120;

struct SessionState {
    int remote_protocol = 0;      // the version from the server greeting
    std::string new_machine_name; // this host's name in upper case
    std::string local_path;       // the remote path from its first "/" on
    std::string portable_src, portable_dest;
};
extern SessionState session;

// A session as the operations layer sees it, from the login on.
struct OpenSession {
    int f_in = -1, f_out = -1; // the session's descriptors
};

// What the opening asks of the layers above it. A step may end the process;
// a step that returns non-zero makes the opening fail.
struct OpeningSteps {
    // Fills the remote argument vector. Called after the greeting, once the
    // negotiated version and the listing mode it settles are known.
    void (*remote_args)(std::vector<std::string> &args) = nullptr;
    // Runs once "@VOMRAD: OK" came, before the argument lines are sent.
    int (*before_arguments)(const OpenSession &session) = nullptr;
    // Runs after the second acceptance reply, before the third.
    int (*between_acceptances)(const OpenSession &session) = nullptr;
};

// Opens the connection to `host` on "--port" (443 when not given): the TCP
// connection, its proxy tunnel or its connect program, with
// the session's socket options, non-blocking, as the stream's descriptors.
// A connection that cannot be made ends the run with code 10.
unique_fd connect_to_server(const std::string &host);

// The opening on an open connection for `user` (empty: $USER, $LOGNAME or
// "nobody") and the module-relative `path`; `argc` counts the local path
// arguments. 0: the arguments are accepted and `accepted` holds the
// session; -1: failure (reported). The steps may end the process. A portable
// run with "--def-local" has no connection: its user and data key are settled
// and 0 comes back at once.
int start_inband_exchange(const std::string &user, std::string path, int f_in, int f_out, size_t argc,
                          const OpeningSteps &steps, OpenSession &accepted);

// After the operations have left the session to the transfer: starts the
// multiplexed input where the negotiated version begins it at this point.
void start_transfer_phase();

// Checks the negotiated version before a transfer and reads the checksum seed.
void setup_protocol(int f_out, int f_in);

// Prints "opening connection using" and the arguments on FINFO; an argument
// with characters other than letters, digits and ",.-_=+@/" is shown in
// double quotes.
void print_child_argv(const std::vector<std::string> &args);

// This host's name in upper case.
std::string get_machine_name_in_upper_case();

} // namespace vomra
