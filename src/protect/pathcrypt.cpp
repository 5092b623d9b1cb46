/*
 * Encrypts short texts such as path names and parameters in 16-byte blocks, puts a length header
 * before the ciphertext, and converts bytes to and from base64. Writers pass through frame, which
 * encrypts and then checks the size limit; readers pass through unframe_decrypt, which checks the
 * header, decrypts and cuts the text at its first zero byte. The public functions around these two
 * differ in key source, size limit and failure report. The header's length is needed because the
 * unpadded base64 decoder can return a byte more than was encoded.
 */
#include "protect/pathcrypt.h"

#include <cstdio>
#include <cstring>

#include "util/deploy.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"

namespace vomra {

// ---------------------------------------------------------------- block coding

int encrypt_file_path(std::string_view plain, std::string &out, const AesKey &key) {
    // plain must not view the string out, which is emptied before plain is read. Empty input
    // returns 0 before the key is checked, so an unloaded key goes unnoticed there.
    out.clear();
    if (plain.empty()) return 0;
    if (!key.encrypting()) return -1;
    // 20 bytes give full 16 and rest 4, so out gets 32 bytes; 16 bytes give rest 0 and exactly 16
    // bytes, without an extra fill block.
    const size_t full = plain.size() / k_aes_block * k_aes_block;
    const size_t rest = plain.size() - full;
    out.resize(full + (rest ? k_aes_block : 0));
    auto *dst = reinterpret_cast<unsigned char *>(out.data());
    const auto *src = reinterpret_cast<const unsigned char *>(plain.data());
    if (full && !key.ecb(src, dst, full)) return out.clear(), -1;
    if (rest) {
        // ecb takes whole blocks only, and reading 16 bytes at src + full would run past the
        // input, so the tail is coded from a zeroed copy.
        unsigned char last[k_aes_block] = {};
        memcpy(last, src + full, rest);
        if (!key.ecb(last, dst + full, k_aes_block)) return out.clear(), -1;
    }
    return static_cast<int>(out.size());
}

int decrypt_file_path(std::string_view ciphertext, std::string &out, const AesKey &key) {
    out.clear();
    if (!key.decrypting()) return -1;
    // Bytes after the last whole block are ignored: 35 bytes decrypt as 32.
    const size_t n = ciphertext.size() / k_aes_block * k_aes_block;
    if (n == 0) return 0;
    out.resize(n);
    if (!key.ecb(reinterpret_cast<const unsigned char *>(ciphertext.data()),
                 reinterpret_cast<unsigned char *>(out.data()), n))
        return out.clear(), -1;
    return static_cast<int>(n);
}

bool derive_path_key(const std::string &usrname, AesKey *enc, AesKey *dec) {
    // Keyword and challenge are the same text, so writer and reader must use the same user name,
    // letter case included, and the same suffix.
    const std::string text = usrname + deploy::value(deploy::path_key_suffix);
    return derive_aes_keys(text, text, enc, dec);
}

// ---------------------------------------------------------------- framing

namespace {

// Frames `plain` as "<n>:0-" + ciphertext, refusing forms longer than `max`.
bool frame(std::string_view plain, std::string &framed, const AesKey &key, size_t max) {
    framed.clear();
    std::string ct;
    if (encrypt_file_path(plain, ct, key) <= 0) return false;
    char head[32];
    int hn = snprintf(head, sizeof head, "%d:%d-", static_cast<int>(ct.size()), 0);
    // max covers the header too. With 8192, a ciphertext of 8176 bytes plus the 7 bytes of
    // "8176:0-" fits; the next block size up, 8192, does not.
    if (size_t(hn) + ct.size() > max) return false;
    framed.reserve(size_t(hn) + ct.size());
    framed.append(head, size_t(hn));
    framed.append(ct);
    return true;
}

// Splits a framed form into its ciphertext. The header must be decimal
// digits, ":", anything up to the first "-"; the length must fit the bytes
// that follow. Returns false for anything else.
bool unframe(std::string_view framed, std::string_view &ciphertext) {
    // Ciphertext may itself contain "-", but the header that frame writes has none before its end,
    // so the first one is the separator. For "32:0-" dash is 4 and colon is 2.
    const size_t dash = framed.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view head = framed.substr(0, dash);
    const size_t colon = head.find(':');
    // At most nine digits keep n below 1000000000, so the sum below cannot overflow.
    if (colon == std::string_view::npos || colon == 0 || colon > 9) return false;
    size_t n = 0;
    for (size_t i = 0; i < colon; ++i) {
        char c = head[i];
        if (c < '0' || c > '9') return false;
        n = n * 10 + size_t(c - '0');
    }
    const std::string_view body = framed.substr(dash + 1);
    // Surplus bytes after the ciphertext are dropped, which absorbs the extra byte of the base64
    // decoder. The result is a view and lives only as long as the bytes behind framed.
    if (n > body.size()) return false;
    ciphertext = body.substr(0, n);
    return true;
}

// The text of decrypted bytes: everything up to the first zero byte.
void cut_at_zero(std::string &s) {
    // This removes the zero fill. A text that fills its last block has no zero and stays whole;
    // one with a zero byte inside ends there.
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
}

// The result n counts whole decrypted blocks, not the text left after the cut: a framed "abc"
// returns 16 while out holds 3 bytes. Failures of either step become 0 with out empty.
int unframe_decrypt(std::string_view framed, std::string &out, const AesKey &key) {
    out.clear();
    std::string_view ct;
    if (!unframe(framed, ct)) return 0;
    int n = decrypt_file_path(ct, out, key);
    if (n <= 0) return out.clear(), 0;
    cut_at_zero(out);
    return n;
}

} // namespace

int encrypt_carvane_file_path(std::string_view path, std::string &framed, const std::string &usrname) {
    AesKey key;
    // If the derivation fails, frame is not called and framed keeps its old content; if frame
    // fails, framed is empty.
    if (!derive_path_key(usrname, &key, nullptr) || !frame(path, framed, key, k_framed_max)) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        return 0;
    }
    return 1;
}

int decrypt_carvane_file_path(std::string_view framed, std::string &out, const std::string &usrname,
                              const std::string &fname) {
    AesKey key;
    int n = derive_path_key(usrname, nullptr, &key) ? unframe_decrypt(framed, out, key) : 0;
    if (n <= 0) {
        rprintf(FERROR, "decryption has failed for %s\n", fname.c_str());
        exit_cleanup(RERR_OK);
    }
    return n;
}

int encrypt_carvane_file_path_no_auth(std::string_view plain, std::string &framed, const AesKey &key) {
    return frame(plain, framed, key, k_framed_max) ? 1 : 0;
}

int encrypt_carvane_file_path_no_auth_dedup(std::string_view plain, std::string &framed, const AesKey &key) {
    return frame(plain, framed, key, k_framed_dedup_max) ? 1 : 0;
}

int decrypt_carvane_file_path_no_auth(std::string_view framed, std::string &out, const AesKey &key) {
    return unframe_decrypt(framed, out, key);
}

int encrypt_params(std::string_view plain, std::string &out, bool text_form, const AesKey &key) {
    std::string framed;
    if (!frame(plain, framed, key, k_framed_max)) return out.clear(), 0;
    out = text_form ? rs_carvanebase64(framed.data(), framed.size()) : framed;
    // The length is that of the framed bytes in both forms: 20 plain bytes return 37, though their
    // text form has 50 characters.
    return static_cast<int>(framed.size());
}

int decrypt_command_parameter(std::string &param, std::string &out, bool text_form, const AesKey &key) {
    out.clear();
    size_t len = param.size();
    // The decoder overwrites param without shortening it, so the decoded length must travel in
    // len; what follows is left over from the text.
    if (text_form) len = static_cast<size_t>(rs_carvaneunbase64(param));
    // Nothing decoded: the parameter still starts with the text it was given.
    if (param.empty() || param[0] == '\r' || param[0] == '\n' || param[0] == '\0') return 0;
    if (text_form && len == 0) return -1;
    int n = unframe_decrypt(std::string_view(param.data(), len), out, key);
    // 0 already stands for an absent parameter, so a failed decryption is turned into -1.
    return n > 0 ? n : -1;
}

// ---------------------------------------------------------------- base64

namespace {

constexpr char k_b64_std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char k_b64_carvane[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+)";

// Gives the 6-bit value of a character, or -1 outside the alphabet, so one lookup yields both the
// value and the end of the text.
struct DecodeTable {
    signed char v[256];
    constexpr explicit DecodeTable(const char *alphabet) : v{} {
        for (int i = 0; i < 256; ++i)
            v[i] = -1;
        for (int i = 0; i < 64; ++i)
            v[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
    }
};
constexpr DecodeTable k_dec_std(k_b64_std);
constexpr DecodeTable k_dec_carvane(k_b64_carvane);

// The low end of acc holds the bits not yet written, and the mask hides older ones above them. The
// byte 0x41 gives 16, then its last two bits shifted up by 4 give 16 again: "QQ".
std::string unpadded_encode(const void *in_, size_t n, const char *alphabet) {
    const auto *in = static_cast<const unsigned char *>(in_);
    std::string out;
    out.reserve((8 * n + 5) / 6);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | in[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(alphabet[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (6 - bits)) & 63]);
    return out;
}

// Leftover bits also become a byte, so the result can be one longer than the encoded data: "QQ"
// gives 0x41 and a zero byte, length 2.
int unpadded_decode_in_place(std::string &text, const DecodeTable &t) {
    size_t w = 0;
    uint32_t acc = 0;
    int bits = 0;
    for (size_t r = 0; r < text.size(); ++r) {
        int v = t.v[static_cast<unsigned char>(text[r])];
        if (v < 0) break;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            text[w++] = static_cast<char>((acc >> bits) & 0xFF); // w <= r: never ahead of the reader
        }
    }
    // Leftover bits mean that fewer bytes than characters were handled so far, so w is still
    // inside text.
    if (bits > 0) text[w++] = static_cast<char>((acc << (8 - bits)) & 0xFF);
    return static_cast<int>(w);
}

} // namespace

std::string rs_base64(const void *in, size_t n) {
    return unpadded_encode(in, n, k_b64_std);
}
std::string rs_carvanebase64(const void *in, size_t n) {
    return unpadded_encode(in, n, k_b64_carvane);
}
int rs_unbase64(std::string &text) {
    return unpadded_decode_in_place(text, k_dec_std);
}
int rs_carvaneunbase64(std::string &text) {
    return unpadded_decode_in_place(text, k_dec_carvane);
}

std::string base64_encode1(const void *in_, size_t n) {
    const auto *in = static_cast<const unsigned char *>(in_);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8 | in[i + 2];
        out.push_back(k_b64_std[v >> 18]);
        out.push_back(k_b64_std[(v >> 12) & 63]);
        out.push_back(k_b64_std[(v >> 6) & 63]);
        out.push_back(k_b64_std[v & 63]);
    }
    // A single byte 0x41 becomes 0x410000, whose top two groups are 16 and 16, giving "QQ==".
    if (n - i == 1) {
        uint32_t v = uint32_t(in[i]) << 16;
        out.push_back(k_b64_std[v >> 18]);
        out.push_back(k_b64_std[(v >> 12) & 63]);
        out.append("==");
    } else if (n - i == 2) {
        uint32_t v = uint32_t(in[i]) << 16 | uint32_t(in[i + 1]) << 8;
        out.push_back(k_b64_std[v >> 18]);
        out.push_back(k_b64_std[(v >> 12) & 63]);
        out.push_back(k_b64_std[(v >> 6) & 63]);
        out.push_back('=');
    }
    return out;
}

std::string b64_decode_for_shift(const char *text, size_t len) {
    std::string out;
    if (!text) return out;
    out.reserve(len / 4 * 3 + 2);
    uint32_t acc = 0;
    int k = 0; // characters in the current group
    for (size_t i = 0; i < len; ++i) {
        int v = k_dec_std.v[static_cast<unsigned char>(text[i])];
        if (v < 0) break; // "=", a zero byte or any other character ends the text
        acc = (acc << 6) | uint32_t(v);
        if (++k == 4) {
            out.push_back(static_cast<char>(acc >> 16));
            out.push_back(static_cast<char>((acc >> 8) & 0xFF));
            out.push_back(static_cast<char>(acc & 0xFF));
            acc = 0;
            k = 0;
        }
    }
    // Two characters carry 12 bits, the low 4 of them fill; three carry 18 with 2 fill bits.
    // "QUI=" collects 66824, which yields 65 and 66. Unlike the in-place decoder, this one drops
    // the fill bits.
    if (k == 2) {
        out.push_back(static_cast<char>(acc >> 4));
    } else if (k == 3) {
        out.push_back(static_cast<char>(acc >> 10));
        out.push_back(static_cast<char>((acc >> 2) & 0xFF));
    }
    return out;
}

} // namespace vomra
