// The server side of the login: telling the three answer forms apart, taking
// them apart, and checking their proofs against an account.
//
// The first int of the answer decides its form:
//   account configuration  28, 70 (configure), 32, 71 (validate):
//                          int n + n bytes, decrypted with the login pair:
//                          "USER PASSWORD KEY dedup[MARKER]WEBSERVER"
//   key validation         1, 10-13, 51, 52, 56-61, 74, 125, 128, 201, 205:
//                          a plain line "USER dedup[MARKER]PROOF"
//   standard               every other code: int n + n bytes, decrypted with
//                          the login pair:
//                          "USER PWPROOF KEYPROOF CLIENTID dedup[MARKER]stream DEFPROOF"
// MARKER is the administrator marker (deployment setting), present only for
// an administrator session. Proofs are 22 characters; the key proofs may be
// empty.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "catalogue.h"
#include "protect/cipher.h"

namespace vomra::vomrad {

enum class AnswerForm { Configuration, KeyValidation, Standard };

AnswerForm answer_form(int code);
// Configuration codes that set up the account (as opposed to validating it).
bool is_configure_code(int code);

// Longest encrypted answer accepted (bytes).
inline constexpr int k_login_answer_max = 8192;
inline constexpr size_t k_proof_len = 22;

struct StandardAnswer {
    std::string user, pw_proof, key_proof, client_id, def_proof;
    bool admin = false;     // the administrator marker was present
    std::string bad_marker; // non-empty: text between "dedup" and "stream" that is not the marker
};

struct ConfigAnswer {
    std::string user;
    std::string rest; // "PASSWORD KEY", split by split_password_and_key
    bool admin = false;
};

struct KeyValidationAnswer {
    std::string user, pw_proof;
    bool admin = false;
};

// Decrypts an encrypted answer: whole 16-byte blocks, the text up to the first
// zero byte. Nothing when the length is not a positive multiple of 16.
std::optional<std::string> decrypt_login_answer(std::string_view bytes, const AesKey &dec);

// Takes the decrypted standard text apart from the right (the user name may
// hold blanks). Nothing when it does not have the form.
std::optional<StandardAnswer> parse_standard_answer(std::string_view text);

// The configuration text: the user name up to the first blank, the last
// " dedup" ends the password-and-key part.
std::optional<ConfigAnswer> parse_config_answer(std::string_view text);

// Splits "PASSWORD KEY" knowing the account's password (both may hold
// blanks); nothing when the text does not start with the password and a blank.
std::optional<std::string> split_password_and_key(std::string_view rest, const std::string &password);

// The key-validation line (without its line feed).
std::optional<KeyValidationAnswer> parse_key_validation_answer(std::string_view line);

// Proof comparison in constant time.
bool proof_equal(std::string_view a, std::string_view b);

// What a failed check sends: an "@ERROR:" line text, and a short reason for
// the log.
struct LoginFailure {
    std::string reply;
    std::string reason;
};

// Checks a standard answer against `account` (nullptr: unknown user) for
// `challenge`; `re_send` selects the swapped key proofs. With `key_optional`
// an answer without a private-key proof passes (one that carries a proof
// must still carry the right one).
std::optional<LoginFailure> check_standard_answer(const StandardAnswer &a, const Account *account,
                                                  const std::string &challenge, bool re_send,
                                                  bool key_optional = false);

// Operation codes whose login answer carries no private-key proof: the
// client loads no key for the quota calculation.
inline bool key_proof_optional(int code) { return code == 4; }

// Checks the password proof of a key-validation answer.
std::optional<LoginFailure> check_key_validation_answer(const KeyValidationAnswer &a, const Account *account,
                                                        const std::string &challenge);

// Checks the password of a configuration answer and, when the account has a
// private key, the key it carries; the key (possibly empty) is put in `key`.
std::optional<LoginFailure> check_config_answer(const ConfigAnswer &a, const Account *account,
                                                std::string &key);

// The failure texts.
inline constexpr const char *k_err_auth = "@ERROR: auth failed: invalid user name or password";
inline constexpr const char *k_err_pvt_key = "@ERROR: auth failed: invalid private encryption key";
inline constexpr const char *k_err_pvt_key_missing = "@ERROR: auth failed: private encryption key required";
inline constexpr const char *k_err_no_pvt_key =
    "@ERROR: auth failed: the account has no private encryption key";
inline constexpr const char *k_err_def_key = "@ERROR: auth failed: invalid default key";
inline constexpr const char *k_err_client = "@ERROR: auth failed: unknown client";
inline constexpr const char *k_err_marker = "@ERROR: auth failed: invalid administrator marker";

} // namespace vomra::vomrad
