// vomrad, our storage server: the entry of the program.
//
//   vomrad --root DIR --port N [--listen ADDR] [server and test settings]
//   vomrad account add|list|remove|passwd|quota --root DIR [account settings]
//   vomrad --help
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.h"

namespace vomra::vomrad {

// Exit codes of vomrad, each with one meaning (the help text lists them).
inline constexpr int k_exit_ok = 0;
inline constexpr int k_exit_usage = 1;          // unknown option, missing or invalid value
inline constexpr int k_exit_input = 2;          // a password or key file is missing, empty or unusable
inline constexpr int k_exit_account_exists = 3; // "account add" of a name that exists
inline constexpr int k_exit_no_account = 4;     // the account named does not exist
inline constexpr int k_exit_account_holds = 5;  // "account remove" of an account with stored files
inline constexpr int k_exit_bind = 10;          // the address cannot be bound
inline constexpr int k_exit_folder = 11;        // the server folder, log or catalogue cannot be used

// Runs vomrad with its command line (program name first); returns one of
// the exit codes above.
int vomrad_main(int argc, char **argv);

// The help text.
std::string help_text();

// Parses the serving command line (without the program name) into `cfg`;
// false with a message in `err`.
bool parse_server_args(const std::vector<std::string> &args, ServerConfig &cfg, std::string &err);

// The account commands.
enum class AccountCommand { add, list, remove, passwd, quota };

// Settings of the account commands; each command takes the options its help
// lists.
struct AccountRequest {
    AccountCommand command = AccountCommand::add;
    std::string root, user, password_file, private_key_file, default_key_file, sub_account;
    std::string key_type; // "" : PRIVATE with a private key, else DEFAULT
    bool new_account = false;
    bool with_data = false; // remove: also the account's stored files
    int64_t quota = -1;     // quota: bytes (0: none); -1 not given
};
// `args` starts with the command word ("add", ...).
bool parse_account_args(const std::vector<std::string> &args, AccountRequest &req, std::string &err);

// "1000000", "50G", "0", "none": bytes with an optional K, M, G or T (powers of
// 1024); "none" is 0. Nothing for anything else or above 2^62.
std::optional<int64_t> parse_quota(const std::string &text);

// Runs the account command; returns the exit code after reporting on
// stdout (results) or stderr (failures).
int run_account_command(const AccountRequest &req);

} // namespace vomra::vomrad
