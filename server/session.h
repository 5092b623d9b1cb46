// One session on one accepted connection, served in its own process: the
// opening (client greeting, server greeting, module line, status lines), the
// login check, the argument lines and their acceptance, and the operations
// the server carries out so far ("--create-dir" and the single rename).
//
// Every protocol violation the session detects is written to the server log
// with the kind "violation"; reports of the shared stream layer (a peer that
// closes early, a time-out) reach the log the same way. The session never
// returns: it ends its process.
#pragma once

#include <string>

#include "config.h"

namespace vomra::vomrad {

// The encrypted-line prefix.
inline constexpr const char *k_line_prefix = "bd3be0d7";
// The only module this server offers.
inline constexpr const char *k_module_name = "pelmora";
// Longest line of the opening (greeting, module, key-validation answer).
inline constexpr size_t k_opening_line_max = 5119;
// Longest reply text the operations put on one line.
inline constexpr size_t k_reply_text_max = 3000;

// Serves the connection `fd` (already accepted; `peer` names it for the log)
// and ends the process with 0 for a session that ran to its end, or the code
// of the failure.
[[noreturn]] void run_session(int fd, const ServerConfig &cfg, const std::string &peer);

// Refuses the connection `fd` in its own process: the server greeting, then
// "@ERROR: " + `reason` as the first status line (the client prints it after
// its module line), then the connection is closed once the client is done.
[[noreturn]] void refuse_connection(int fd, const ServerConfig &cfg, const std::string &reason);

// The one-line reply texts of the store operations, chosen by the argument
// list's output form (XML items with "--xml-output").
std::string create_dir_reply(bool ok, bool xml, const std::string &path, const std::string &reason);
std::string rename_reply(bool ok, bool xml, const std::string &old_path, const std::string &new_path,
                         const std::string &reason);

} // namespace vomra::vomrad
