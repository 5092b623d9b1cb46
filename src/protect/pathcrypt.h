// Path name encryption, the framed parameter form and the base64 variants.
//
// Framed ciphertext (names and parameters on the wire and in the portable
// store):
//
//   "<n>:<r>-" + ciphertext
//     n           decimal length of the ciphertext (a multiple of 16)
//     r           reserved, written as 0, ignored when read
//     ciphertext  n bytes: the plain text zero-filled to a multiple of 16,
//                 each 16-byte block AES-256 encrypted on its own
//
// The plain text is the decrypted bytes up to the first zero byte. The text
// form of a framed ciphertext is its carvane base64 (standard alphabet with
// ")" in place of "/", no fill characters), so that it can serve as a line of
// the server dialogue or a file name.
//
// Byte strings are carried in std::string (they may hold any byte, zeros
// included); every decoder checks lengths against the bytes it was given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "protect/cipher.h"

namespace vomra {

// Framed forms of the path-key and no-auth variants are staged in 8192 bytes;
// the dedup variant in 655360.
inline constexpr size_t k_framed_max = 8192;
inline constexpr size_t k_framed_dedup_max = 655360;

// Encrypts `plain` block by block with zero fill into `out` (no deflate).
// Returns the ciphertext length; 0 for empty input; -1 for an unusable key.
int encrypt_file_path(std::string_view plain, std::string &out, const AesKey &key);

// Decrypts floor(len / 16) blocks of `ciphertext` into `out` (all decrypted bytes,
// zeros included). Returns that length (0 when below 16), -1 for an unusable
// key.
int decrypt_file_path(std::string_view ciphertext, std::string &out, const AesKey &key);

// The key of the portable store for `usrname`: user name followed by the path
// key suffix of the deployment settings, as keyword and challenge.
bool derive_path_key(const std::string &usrname, AesKey *enc, AesKey *dec);

// Frames `path` under the path key of `usrname`. 1 on success; 0 (with "error
// in compression" at FERROR level) when it cannot be framed: empty text or a
// framed form over 8192 bytes.
int encrypt_carvane_file_path(std::string_view path, std::string &framed, const std::string &usrname);

// Unframes `framed` under the path key of `usrname` into `out` (text up to
// the first zero byte). Returns the decrypted length; on failure prints
// "decryption has failed for <fname>" and ends the run with code 0.
int decrypt_carvane_file_path(std::string_view framed, std::string &out, const std::string &usrname,
                              const std::string &fname);

// Frames with the caller's encrypt schedule; 1 on success, 0 on failure
// (empty text, framed form over 8192 bytes, unusable key).
int encrypt_carvane_file_path_no_auth(std::string_view plain, std::string &framed, const AesKey &key);

// The same for long texts: framed forms up to 655360 bytes.
int encrypt_carvane_file_path_no_auth_dedup(std::string_view plain, std::string &framed, const AesKey &key);

// Unframes with the caller's decrypt schedule into `out` (text up to the
// first zero byte). Returns the decrypted length, 0 on failure: no "-", no
// ":" before it, a length field that is not decimal or exceeds the bytes
// present, or less than one block.
int decrypt_carvane_file_path_no_auth(std::string_view framed, std::string &out, const AesKey &key);

// Frames `plain`; with `text_form` `out` receives the carvane base64 of the
// framed bytes, else the framed bytes. Returns the framed length, 0 on failure.
int encrypt_params(std::string_view plain, std::string &out, bool text_form, const AesKey &key);

// Decodes a parameter: the carvane text form first when `text_form` is set
// (`param` is decoded in place, as rs_carvaneunbase64 does). An empty
// parameter or one starting with "\r", "\n" or a zero byte gives 0. Else
// returns the decrypted length with the text in `out`, or -1 on failure.
int decrypt_command_parameter(std::string &param, std::string &out, bool text_form, const AesKey &key);

// Unpadded base64 (RFC 4648 alphabet, resp. the carvane alphabet): n bytes
// give (8n + 5) / 6 characters.
std::string rs_base64(const void *in, size_t n);
std::string rs_carvanebase64(const void *in, size_t n);

// In-place decoders of the unpadded forms: characters are taken from the
// start up to the first one outside the alphabet; the bytes are written over
// the text (the rest of the text stays as it was). Returns the number of bytes
// that received bits, ceil(6k / 8) for k characters; bits of the last byte
// that no character reached are 0.
int rs_unbase64(std::string &text);
int rs_carvaneunbase64(std::string &text);

// Standard padded base64 of RFC 4648: 4 * ceil(n / 3) characters.
std::string base64_encode1(const void *in, size_t n);

// Standard base64 decoding that stops at `len`, at "=" or at any character
// that is not a letter, digit, "+" or "/". Four characters give 3 bytes; a
// final group of 2 or 3 gives 1 or 2 (a lone final character gives none).
std::string b64_decode_for_shift(const char *text, size_t len);

} // namespace vomra
