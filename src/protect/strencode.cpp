/*
 * Turns a string into unpadded base64 of an encrypted, length-prefixed form and back, under a key
 * chosen by kind. string_encode is the outer step that delivers the text or ends the program;
 * string_encode_text does the work, first unwrapping marked input through b64_process_string and
 * finally running string_decode on its own result. Both directions get their key from string_key,
 * so kind and user must match between them.
 */
#include "protect/strencode.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "util/deploy.h"
#include "util/log.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr const char *k_msg_decode_input = "failed to decode input string.\n";
constexpr const char *k_msg_encrypt = "@ERROR:failed to encrypt\n";
constexpr const char *k_msg_encode = "@ERROR:failed to encode\n";

const char *failure_message(int kind) {
    return kind == 2 ? k_msg_encrypt : k_msg_encode;
}

// Loads the schedule of `kind` in one direction; false for an unknown kind,
// kind 2 without a user, or a failed derivation.
bool string_key(int kind, const std::string &user, AesKey *enc, AesKey *dec) {
    if (kind == 1) {
        const std::string phrase = deploy::value(deploy::strenc_key1);
        return derive_aes_keys(phrase, phrase, enc, dec);
    }
    if (kind == 2 && !user.empty()) {
        const std::string text = deploy::value(deploy::strenc_key2);
        std::string challenge;
        // Lowercasing lets "Anna" and "anna" reach the same key. The cast is needed because
        // tolower is undefined for negative char values other than EOF.
        for (char c : user)
            challenge.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        challenge += text;
        return derive_aes_keys(text, challenge, enc, dec);
    }
    return false;
}

// String encoding ends the program with code 0 whatever happened: the
// calling application reads the text, not the status.
[[noreturn]] void end_with_zero() {
    fflush(stdout);
    fflush(stderr);
    std::exit(0);
}

} // namespace

// After two base64 decodings, the first byte is a digit p, the next ten bytes are skipped, and p
// bytes are dropped from the end. With p = 2 and "secretXY" from offset 11 on, out is "secret". A
// body under 4 bytes, or nothing left after trimming, is a failure.
int b64_process_string(const std::string &text, std::string &out) {
    out.clear();
    const std::string once = b64_decode_for_shift(text.data(), text.size());
    const std::string twice = b64_decode_for_shift(once.data(), once.size());
    if (twice.empty() || !std::isdigit(static_cast<unsigned char>(twice[0]))) return 0;
    const size_t p = size_t(twice[0] - '0');
    if (twice.size() <= 11) return 0;
    const std::string body = twice.substr(11);
    if (body.size() <= 3 || p > body.size()) return 0;
    out = trim(body.substr(0, body.size() - p));
    return out.empty() ? 0 : 1;
}

bool string_encode_text(const std::string &input_in, int kind, const std::string &user, std::string &encoded,
                        std::string &error) {
    encoded.clear();
    error.clear();
    std::string input = input_in;
    const std::string marker = k_pre_encoded_marker;
    if (input.size() >= 11 && input.compare(0, marker.size(), marker) == 0) {
        std::string unwrapped;
        // Marked input that cannot be unwrapped is an error; it is not encoded literally.
        if (!b64_process_string(input.substr(marker.size()), unwrapped)) {
            error = k_msg_decode_input;
            return false;
        }
        input = unwrapped;
    }
    AesKey key;
    // The limit applies to the unwrapped text and is tested before any key is derived.
    if (input.size() > k_strenc_input_max || !string_key(kind, user, &key, nullptr)) {
        error = failure_message(kind);
        return false;
    }
    std::string ct;
    // Empty input gives 0, not an error, and is encoded as "0-", which becomes "MC0".
    if (encrypt_file_path(input, ct, key) < 0) {
        error = failure_message(kind);
        return false;
    }
    std::string raw = std::to_string(ct.size()) + "-" + ct;
    std::string text = rs_base64(raw.data(), raw.size());
    // Self-check: the text must decode back to exactly the input.
    if (string_decode(text, kind, user) != input) {
        error = failure_message(kind);
        return false;
    }
    encoded = std::move(text);
    return true;
}

// Every failure returns an empty string, which is also the result for an encoded empty text, so
// callers cannot tell the two apart.
std::string string_decode(const std::string &encoded, int kind, const std::string &user) {
    std::string bytes = encoded;
    bytes.resize(size_t(rs_unbase64(bytes)));
    const size_t dash = bytes.find('-');
    if (dash == std::string::npos || dash == 0 || dash > 9) return {};
    size_t n = 0;
    for (size_t i = 0; i < dash; ++i) {
        char c = bytes[i];
        if (c < '0' || c > '9') return {};
        n = n * 10 + size_t(c - '0');
    }
    const std::string_view body = std::string_view(bytes).substr(dash + 1);
    // The decoder may have added a byte after the ciphertext, so body may be longer than n but not
    // shorter.
    if (n > body.size()) return {};
    AesKey key;
    if (!string_key(kind, user, nullptr, &key)) return {};
    std::string plain;
    if (decrypt_file_path(body.substr(0, n), plain, key) <= 0) return {};
    const size_t z = plain.find('\0');
    if (z != std::string::npos) plain.resize(z);
    return plain;
}

// A failed encoding ends the program even when display is false. A file name takes precedence over
// display, and result stays unset when the text is only displayed.
void string_encode(std::string input, const std::string *out_file, int kind, bool display,
                   std::string *result, const std::string &user) {
    std::string encoded, error;
    if (!string_encode_text(input, kind, user, encoded, error)) {
        rprintf(FERROR, "%s", error.c_str());
        end_with_zero();
    }
    if (out_file) {
        if (FILE *f = fopen(out_file->c_str(), "w")) {
            fwrite(encoded.data(), 1, encoded.size(), f);
            fclose(f);
        }
        if (result) *result = encoded;
    } else if (display) {
        if (kind == 2)
            rprintf(FINFO, "%s\n", encoded.c_str());
        else
            rprintf(FINFO, "Encoded string=%s\n", encoded.c_str());
    } else if (result) {
        *result = encoded;
    }
    // With display set the call does not return, even if the text went to a file.
    if (display) end_with_zero();
}

} // namespace vomra
