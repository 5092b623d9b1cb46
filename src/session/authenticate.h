// Login and keys: the answer to the server's login challenge, the private
// data key, the password sources, the key proofs and the login pair that
// protects the rest of the session.
//
// Login answer (after the int that carries the operation code):
//   account configuration  int n + n bytes: encrypt_login_data of
//                          "USER PASSWORD KEY dedupWEBSERVER"
//   key validation         plain line "USER dedupPROOF\n"
//   standard               int n + n bytes: encrypt_login_data of
//                          "USER PWPROOF KEYPROOF CLIENTID dedupstream DEFKEYPROOF"
// With "--admin-access" the administrator marker follows "dedup".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protect/keys.h"

namespace vomra {

// Longest private key and password.
inline constexpr size_t k_key_max = 255;
inline constexpr size_t k_password_max = 255;

// The 22-character proof of `in` under `challenge`: the strong checksum with
// seed 0 over `in` then `challenge`, in base64 without padding.
std::string generate_hash(std::string_view in, std::string_view challenge);

// Base64 with the standard alphabet, (len * 8 + 5) / 6 characters, padded
// with "=" to a multiple of 4 when `pad` is set.
std::string base64_encode(const void *buf, size_t len, bool pad);

// Derives the login pair from `pass` (keyword) and `challenge` and encrypts
// `data_in` as independent zero-filled 16-byte blocks into `data_out`.
void encrypt_login_data(std::string_view data_in, std::string_view pass, std::string &data_out,
                        std::string_view challenge);

// Loads the private key into `enc_key`: "--main-account", the "--pvt-key"
// file (byte-order mark skipped, trailing white space cut) or its text, or
// empty without the option; decoded with "--encode". Returns 1, or 0 after
// reporting a key shorter than 4 or longer than 255 characters.
int get_encryption_key(std::string &enc_key);

// The first line of a password file, or nothing.
std::optional<std::string> getpassf(const std::string &filename);

// Answers the challenge. Returns 1 on success, -1 on failure (reported).
int auth_client(int f_in, int f_out, const std::string &user, const std::string &challenge);

} // namespace vomra
