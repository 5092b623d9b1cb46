// Settings of one vomrad run, filled from its command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vomra::vomrad {

inline constexpr int k_default_protocol = 29;
inline constexpr int k_default_session_timeout = 60;
inline constexpr int k_default_max_sessions = 64;

struct ServerConfig {
    std::string root;                                // the server folder: catalogue, log, store
    std::string listen = "127.0.0.1";                // address to bind
    int port = -1;                                   // 0: any free port (announced on stdout)
    int session_timeout = k_default_session_timeout; // seconds a session may wait for its peer
    int max_sessions = k_default_max_sessions;       // sessions served at once

    // Test settings: make the server produce the replies a client must handle.
    int announce_version = k_default_protocol; // version in the server greeting
    bool re_send = false;                      // "@RE-SEND" before the challenge
    std::optional<std::string> error_reply;    // "@ERROR: TEXT" instead of the challenge
    bool exit_reply = false;                   // "@VOMRAD: EXIT" instead of the challenge
    std::vector<std::string> motd;             // message lines before the challenge
    bool encrypt_status_lines = false;         // status lines go out encrypted (message pair)
};

} // namespace vomra::vomrad
