// The string encoding utility: a reversible encoding of passwords and keys
// that the calling application stores.
//
// Encoded text: unpadded standard base64 of
//
//   "<n>-" + ciphertext
//     n           decimal ciphertext length (a multiple of 16)
//     ciphertext  the text zero-filled to a multiple of 16 bytes, each 16-byte
//                 block AES-256 encrypted on its own
//
// Keys (keyword / challenge of generate_key):
//   kind 1  pass phrase / pass phrase          (deploy::strenc_key1)
//   kind 2  key text / lower(user) + key text  (deploy::strenc_key2)
//
// Pre-encoded input: a text of 11 or more characters starting with the
// marker "f05z6d9qA8" carries its text in an outer form (see
// b64_process_string) and is unwrapped before it is encoded.
#pragma once

#include <cstddef>
#include <string>

namespace vomra {

// Longest text that can be encoded: its encoded form must fit the callers'
// 4096-byte buffers with a terminating zero.
inline constexpr size_t k_strenc_input_max = 3056;

inline constexpr const char *k_pre_encoded_marker = "f05z6d9qA8";

// Encodes `input` with key kind 1 or 2 (kind 2 is bound to `user`). With
// `out_file` the text is written to that file (created or truncated; a file
// that cannot be opened is skipped) and copied to `result`; else with
// `display` it is printed ("Encoded string=%s\n" for kind 1, "%s\n" for
// kind 2); else only copied to `result`. With `display` set the program then
// ends with code 0. Failures print their message on FERROR and end the
// program with code 0.
void string_encode(std::string input, const std::string *out_file, int kind, bool display,
                   std::string *result, const std::string &user);

// The work of string_encode without output or exit: true with the encoded
// text in `encoded`, or false with the exact failure message in `error`:
//   "failed to decode input string.\n"  a pre-encoded input that cannot be unwrapped
//   "@ERROR:failed to encrypt\n"        kind 2: no user name, input over 3056 bytes,
//                                       or the self-check failed
//   "@ERROR:failed to encode\n"         kind 1 (or an unknown kind): the same
bool string_encode_text(const std::string &input, int kind, const std::string &user, std::string &encoded,
                        std::string &error);

// Decodes an encoded text of kind 1 or 2 (kind 2 with the same `user`). Never
// fails loudly: an undecodable text gives an empty or meaningless result,
// which the caller rejects (e.g. as a wrong password). The result is the
// decrypted text up to its first zero byte.
std::string string_decode(const std::string &encoded, int kind, const std::string &user);

// Unwraps a pre-encoded text given without its marker: decoded twice from
// standard base64 ("=" ends the text); in the result the first character is a
// digit p, ten filler characters follow, then the text and p filler
// characters. Returns 1 with the text (trimmed of white space) in `out`, or 0
// when the form does not hold or the text is empty.
int b64_process_string(const std::string &text, std::string &out);

} // namespace vomra
