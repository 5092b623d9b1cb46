// The server's side of the session opening as the client reads it: the
// greeting, the lines of the reply-line loop, the key-type line and the
// acceptance ints of the remote arguments. Pure decoders, shared by the
// session (session/clientserver.h) and the fuzzer.
//
// Acceptance int (three of them after the argument lines):
//   int n            n <= 0: accepted; n > 0: n bytes of refusal text follow
//   n bytes          the text (cut at its first zero byte), possibly the
//                    line prefix and the text form of a framed ciphertext
//                    under the login pair
// A refusal text is a message of the server: at most k_refusal_text_max
// bytes, like every text message (transfer/io.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "transfer/io.h"
#include "transfer/wire.h"

namespace vomra {

inline constexpr int32_t k_refusal_text_max = static_cast<int32_t>(k_msg_text_max - 1);

// What a line of the reply-line loop asks for (after the prefixed form was
// decrypted).
enum class ReplyKind {
    new_accounts,           // "au15swe"
    auth_required,          // "@VOMRAD: AUTHREQD " + challenge
    key_type,               // "@VOMRAD KEY TYPE..."
    ok,                     // "@VOMRAD: OK"
    exit,                   // "@VOMRAD: EXIT"
    error,                  // "@ERROR..."
    re_send,                // "@RE-SE..."
    connection_established, // "connection established"
    message,                // anything else: shown to the user
};
ReplyKind classify_reply_line(const std::string &line);

// The challenge of an "@VOMRAD: AUTHREQD " line (the rest of the line).
std::string auth_challenge(const std::string &line);

// True when a key-type line selects the default key: it has a ":" and the
// text two characters after it starts with "DEFAULT". A line that ends
// before that selects nothing.
bool key_type_selects_default(const std::string &line);

// The protocol version of a server greeting "@VOMRAD: %d"; false when the
// line is no greeting.
bool parse_server_greeting(const std::string &line, int &version);

enum class Acceptance {
    accepted,  // the int was 0 or less
    refused,   // a refusal text followed (in `text`)
    too_long,  // the int announced more than k_refusal_text_max bytes (in `announced`)
    truncated, // the bytes end early (buffers only)
};
// One acceptance int and its refusal text. Nothing is allocated for a text
// longer than k_refusal_text_max.
Acceptance decode_acceptance(WireReader &r, std::string &text, int32_t &announced);
// The same from the stream (never truncated: the stream ends the run).
Acceptance read_acceptance(int f, std::string &text, int32_t &announced);

} // namespace vomra
