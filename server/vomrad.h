// vomrad, our storage server: the entry of the program.
//
//   vomrad --root DIR --port N [--listen ADDR] [server and test settings]
//   vomrad account add --root DIR --user NAME --password-file F [account settings]
//   vomrad --help
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace vomra::vomrad {

// Runs vomrad with its command line (program name first); returns the exit
// code: 0, RERR_SYNTAX for a usage error, RERR_FILEIO or RERR_SOCKETIO when
// the server folder or the address cannot be used.
int vomrad_main(int argc, char **argv);

// The help text.
std::string help_text();

// Parses the serving command line (without the program name) into `cfg`;
// false with a message in `err`.
bool parse_server_args(const std::vector<std::string> &args, ServerConfig &cfg, std::string &err);

// Settings of "account add".
struct AccountRequest {
    std::string root, user, password_file, private_key_file, default_key_file, sub_account;
    std::string key_type; // "" : PRIVATE with a private key, else DEFAULT
    bool new_account = false;
};
bool parse_account_args(const std::vector<std::string> &args, AccountRequest &req, std::string &err);

// Adds the account; returns the exit code after reporting on stdout/stderr.
int account_add(const AccountRequest &req);

} // namespace vomra::vomrad
