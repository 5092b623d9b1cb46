// The login record of this process: the user name the session ends up with,
// the key texts content is coded with and the password once known, with the
// flags that travel with them. It is plain data: the login fills it (and a
// batch parent fills it from the key pipe of its first child); the sender
// and the receiver read the key texts and the user name when they derive the
// content key (aes_key, protect/cipher.h) and announce the user.
#pragma once

#include <optional>
#include <string>

namespace vomra {

struct LoginState {
    std::string encryption_key;            // private data key; empty: none
    std::string defkey;                    // the account's default key text
    std::string usrname;                   // the user name the session ends up with
    std::string web_server;                // web server name for the configuration answer
    std::optional<std::string> FullPassword; // the password once known in this process
    int re_send_flag = 0;                  // "@RE-SEND" seen: key proofs swap their arguments
    int pass_pipe_w = -1;                  // write end of the password pipe to a batch parent
};
extern LoginState login;

// The key text content is coded with: the account's default key for
// "--backup-log", else the private data key.
const std::string &content_key_text();

} // namespace vomra
