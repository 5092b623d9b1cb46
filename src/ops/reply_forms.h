// The element forms of the management operations' requests and replies, on
// the session's socket (integers little-endian, transfer/io.h):
//
//   plain string   int n, then n bytes (used as text up to a zero byte)
//   framed string  int n, then n bytes of a framed ciphertext (login pair,
//                  protect/pathcrypt.h), no text form
//   text line      one line holding the text form of a framed ciphertext
//   prefixed text  n bytes starting with "bd3be0d7" and a text form; without
//                  the prefix the bytes are plain text
//   coded chunk    int n, int compressed length, n bytes of a coded chunk
//                  (protect/cipher.h, login pair)
//
// The readers take the leading int from the caller (it may be a status that
// ends a sequence) and bound it before they allocate: a length outside
// 1..`max` is refused like bytes that do not decode. They return nothing for
// a refused element; the caller reports it with its own text. Nothing here
// throws or ends the run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vomra {

// Longest plain or framed string a reply may carry.
inline constexpr size_t k_reply_string_max = 65536;

std::optional<std::string> read_plain_string(int f, int32_t n, size_t max = k_reply_string_max);
// n bytes as they are (zero bytes included), for binary records.
std::optional<std::string> read_record_bytes(int f, int32_t n, size_t max);
std::optional<std::string> read_framed_string(int f, int32_t n, size_t max = k_reply_string_max);
// A line of at most `max` characters (the end of the input ends the run as
// the stream reports it); nothing when it does not decrypt.
std::optional<std::string> read_text_line(int f, size_t max);
// The text of a text-form line; nothing when it does not decrypt.
std::optional<std::string> decrypt_text_form(std::string line);
std::optional<std::string> read_prefixed_text(int f, int32_t n, size_t max = k_reply_string_max);
// The plain text of a coded chunk of n bytes (its compressed length is read
// here) that decodes to at most `capacity` bytes.
std::optional<std::string> read_coded_chunk(int f, int32_t n, int capacity);

// A reply whose length no reply of its kind may have: the report on FERROR
// and the end of the run with code 12.
[[noreturn]] void malformed_reply(const char *handler);

void send_plain_string(int f, const std::string &text);
// False when `text` cannot be framed (empty, or too long for a framed string).
bool send_framed_string(int f, const std::string &text);
// False when `text` cannot be coded within `capacity` bytes.
bool send_coded_chunk(int f, const std::string &text, int capacity);

} // namespace vomra
