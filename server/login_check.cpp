/*
 * Turns a client's login answer into a verdict in three steps. answer_form picks the layout from
 * the operation code, one of the parsers cuts the text into fields, and the matching check
 * compares those fields with the account. Standard and configuration answers pass through
 * decrypt_login_answer first, while key-validation answers arrive as plain text. Parsers return
 * nothing for text of the wrong form; checks return nothing for success and a LoginFailure
 * otherwise. No state is kept between calls, so the caller supplies the same challenge the client
 * answered.
 */
#include "login_check.h"

#include <openssl/crypto.h>

#include "session/authenticate.h"
#include "util/deploy.h"

namespace vomra::vomrad {

namespace {

constexpr std::string_view k_dedup = "dedup";
constexpr std::string_view k_stream = "stream";

// Checks form, not correctness. may_be_empty lets an absent key proof through, but a proof that is
// present must have the full length.
bool valid_proof_text(std::string_view p, bool may_be_empty) {
    if (p.empty()) return may_be_empty;
    if (p.size() != k_proof_len) return false;
    for (char c : p)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
              c == '/'))
            return false;
    return true;
}

// Splits off the text after the last blank of `text`; false when there is none.
bool take_last_field(std::string_view &text, std::string_view &field) {
    // Two blanks in a row give an empty field, which is how a missing key proof arrives: "PW  CID"
    // yields "CID", then "", then leaves "PW".
    size_t b = text.rfind(' ');
    if (b == std::string_view::npos) return false;
    field = text.substr(b + 1);
    text = text.substr(0, b);
    return true;
}

LoginFailure failure(const char *reply, std::string reason) {
    return LoginFailure{reply, std::move(reason)};
}

} // namespace

// A code not listed here is read as a standard answer, so a new code of another form needs its own
// case.
AnswerForm answer_form(int code) {
    switch (code) {
    case 28:
    case 70:
    case 32:
    case 71:
        return AnswerForm::Configuration;
    case 1:
    case 10:
    case 11:
    case 12:
    case 13:
    case 51:
    case 52:
    case 56:
    case 57:
    case 58:
    case 59:
    case 60:
    case 61:
    case 74:
    case 125:
    case 128:
    case 201:
    case 205:
        return AnswerForm::KeyValidation;
    default:
        return AnswerForm::Standard;
    }
}

// These codes must also stay in the Configuration group of answer_form.
bool is_configure_code(int code) {
    return code == 28 || code == 70;
}

std::optional<std::string> decrypt_login_answer(std::string_view bytes, const AesKey &dec) {
    if (bytes.empty() || bytes.size() % k_aes_block != 0) return std::nullopt;
    std::string plain(bytes.size(), '\0');
    if (!dec.ecb(reinterpret_cast<const unsigned char *>(bytes.data()),
                 reinterpret_cast<unsigned char *>(plain.data()), bytes.size()))
        return std::nullopt;
    // Drops the zero bytes that fill the last block, along with whatever follows the first of
    // them.
    if (size_t z = plain.find('\0'); z != std::string::npos) plain.resize(z);
    return plain;
}

std::optional<StandardAnswer> parse_standard_answer(std::string_view text) {
    StandardAnswer a;
    std::string_view def, dedup, cid, key, pw;
    // Fields come off in the reverse of their order in the text; what remains is the user name,
    // blanks included.
    if (!take_last_field(text, def) || !take_last_field(text, dedup) || !take_last_field(text, cid) ||
        !take_last_field(text, key) || !take_last_field(text, pw))
        return std::nullopt;
    if (text.empty()) return std::nullopt;
    // The length test comes first so that the two words cannot overlap and the marker length below
    // cannot wrap: "dedupXYstream" has 13 characters, less 5 and 6, leaving the 2 of "XY".
    if (dedup.size() < k_dedup.size() + k_stream.size() || dedup.substr(0, k_dedup.size()) != k_dedup ||
        dedup.substr(dedup.size() - k_stream.size()) != k_stream)
        return std::nullopt;
    if (!valid_proof_text(pw, false) || !valid_proof_text(key, true) || !valid_proof_text(def, true))
        return std::nullopt;
    std::string_view marker = dedup.substr(k_dedup.size(), dedup.size() - k_dedup.size() - k_stream.size());
    if (!marker.empty()) {
        // A wrong marker does not fail the parse; it is kept so that check_standard_answer can
        // send its own error text.
        if (marker == deploy::value(deploy::admin_marker))
            a.admin = true;
        else
            a.bad_marker = std::string(marker);
    }
    a.user = std::string(text);
    a.pw_proof = std::string(pw);
    a.key_proof = std::string(key);
    a.client_id = std::string(cid);
    a.def_proof = std::string(def);
    return a;
}

std::optional<ConfigAnswer> parse_config_answer(std::string_view text) {
    size_t b = text.find(' ');
    if (b == std::string_view::npos || b == 0) return std::nullopt;
    const std::string tag = " " + std::string(k_dedup);
    // Searching from the right lets the password or key contain " dedup" too. In "bob pw key
    // dedupX" the first blank is at 3 and the tag at 10, so rest is the 6 characters "pw key".
    size_t d = text.rfind(tag);
    if (d == std::string_view::npos || d < b) return std::nullopt;
    ConfigAnswer a;
    a.user = std::string(text.substr(0, b));
    a.rest = d > b ? std::string(text.substr(b + 1, d - b - 1)) : std::string();
    const std::string marker = deploy::value(deploy::admin_marker);
    std::string_view after = text.substr(d + tag.size());
    // An empty marker setting must not count, since an empty prefix would match every answer and
    // make each session an administrator's.
    a.admin = !marker.empty() && after.substr(0, marker.size()) == marker;
    return a;
}

std::optional<std::string> split_password_and_key(std::string_view rest, const std::string &password) {
    // The extra 1 guarantees that the separator after the password can be read. A rest of "pw "
    // gives an empty key, not a failure.
    if (rest.size() < password.size() + 1 || rest.substr(0, password.size()) != password ||
        rest[password.size()] != ' ')
        return std::nullopt;
    return std::string(rest.substr(password.size() + 1));
}

std::optional<KeyValidationAnswer> parse_key_validation_answer(std::string_view line) {
    const std::string tag = " " + std::string(k_dedup);
    size_t d = line.rfind(tag);
    if (d == std::string_view::npos || d == 0) return std::nullopt;
    KeyValidationAnswer a;
    a.user = std::string(line.substr(0, d));
    std::string_view after = line.substr(d + tag.size());
    const std::string marker = deploy::value(deploy::admin_marker);
    // Length tells the two forms apart: a bare proof, or the marker followed by a proof.
    if (after.size() == k_proof_len) {
        a.pw_proof = std::string(after);
    } else if (!marker.empty() && after.size() == marker.size() + k_proof_len &&
               after.substr(0, marker.size()) == marker) {
        a.admin = true;
        a.pw_proof = std::string(after.substr(marker.size()));
    } else {
        return std::nullopt;
    }
    if (!valid_proof_text(a.pw_proof, false)) return std::nullopt;
    return a;
}

// Sizes are compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
// Two empty texts are equal.
bool proof_equal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The order of checks decides what a client can learn: key errors are sent only after the password
// proof has matched, and an unknown user gets the same reply as a wrong password, with the
// difference kept in the reason.
std::optional<LoginFailure> check_standard_answer(const StandardAnswer &a, const Account *account,
                                                  const std::string &challenge, bool re_send, bool key_optional) {
    if (!proof_equal(a.client_id, deploy::value(deploy::client_id)))
        return failure(k_err_client, "unknown client");
    if (!a.bad_marker.empty()) return failure(k_err_marker, "invalid administrator marker");
    // An unknown user costs the same proof computation as a known one.
    const std::string expected_pw = generate_hash(account ? account->password : std::string(), challenge);
    if (!account) return failure(k_err_auth, "unknown user");
    if (!proof_equal(a.pw_proof, expected_pw)) return failure(k_err_auth, "wrong password");
    if (account->has_private_key()) {
        if (a.key_proof.empty()) {
            if (!key_optional) return failure(k_err_pvt_key_missing, "private key missing");
        } else {
            // The stored proof must be the one for the same key order the client used, hence the
            // choice by re_send here and for the default key below.
            const std::string &want = re_send ? account->pvt_proof_swapped : account->pvt_proof;
            if (!proof_equal(a.key_proof, want)) return failure(k_err_pvt_key, "wrong private key");
        }
    } else if (!a.key_proof.empty()) {
        return failure(k_err_no_pvt_key, "private key sent to an account without one");
    }
    const std::string &want_def = re_send ? account->def_proof_swapped : account->def_proof;
    if (!proof_equal(a.def_proof, want_def)) return failure(k_err_def_key, "wrong default key");
    return std::nullopt;
}

std::optional<LoginFailure> check_key_validation_answer(const KeyValidationAnswer &a, const Account *account,
                                                        const std::string &challenge) {
    // Computed before the null test, so that an unknown user takes the same work here as well.
    const std::string expected_pw = generate_hash(account ? account->password : std::string(), challenge);
    if (!account) return failure(k_err_auth, "unknown user");
    if (!proof_equal(a.pw_proof, expected_pw)) return failure(k_err_auth, "wrong password");
    return std::nullopt;
}

std::optional<LoginFailure> check_config_answer(const ConfigAnswer &a, const Account *account,
                                                std::string &key) {
    if (!account) return failure(k_err_auth, "unknown user");
    std::optional<std::string> k = split_password_and_key(a.rest, account->password);
    if (!k) return failure(k_err_auth, "wrong password");
    // Set before the key is checked, so `key` is filled even when a wrong key is then refused. For
    // an account without a private key it is passed on as sent, unchecked.
    key = *k;
    if (account->has_private_key()) {
        if (key.empty()) return failure(k_err_pvt_key_missing, "private key missing");
        // The answer carries the key itself, so its proof is rebuilt from the user name and key
        // and compared with the stored, unswapped one.
        if (!proof_equal(generate_hash(account->user, key), account->pvt_proof))
            return failure(k_err_pvt_key, "wrong private key");
    }
    return std::nullopt;
}

} // namespace vomra::vomrad
