/*
 * Moves single elements of a management operation over a socket. A reader gets the leading int
 * from its caller, bounds it, reads that many bytes and, for the coded kinds, decrypts them with
 * the login pair. A length refused by its bound leaves the element's bytes unread, so the stream
 * is then out of step, while bytes that fail to decrypt have been consumed. The senders of coded
 * kinds encode first and write afterwards, so a failed encoding puts nothing on the stream.
 */
#include "ops/reply_forms.h"

#include <algorithm>
#include <vector>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "session/clientserver.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"

namespace vomra {

namespace {

// The sign is tested before the cast, which would turn -1 into the largest size_t.
bool length_ok(int32_t n, size_t max) { return n > 0 && static_cast<size_t>(n) <= max; }

// A coded chunk's ciphertext is at most 65536 bytes of whole AES blocks.
constexpr int32_t k_chunk_cipher_max = 65536;

} // namespace

// Zero is a valid length here, unlike in read_record_bytes. All n bytes leave the stream even when
// the text is cut: n = 5 with "ab", a zero byte and "cd" gives "ab".
std::optional<std::string> read_plain_string(int f, int32_t n, size_t max) {
    if (n == 0) return std::string();
    if (!length_ok(n, max)) return std::nullopt;
    std::string s = read_sbuf(f, static_cast<size_t>(n));
    if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

std::optional<std::string> read_record_bytes(int f, int32_t n, size_t max) {
    if (!length_ok(n, max)) return std::nullopt;
    return read_sbuf(f, static_cast<size_t>(n));
}

std::optional<std::string> read_framed_string(int f, int32_t n, size_t max) {
    std::optional<std::string> coded = read_record_bytes(f, n, max);
    if (!coded) return std::nullopt;
    std::string plain;
    if (decrypt_command_parameter(*coded, plain, false, aes_key_login_dec) <= 0) return std::nullopt;
    return plain;
}

std::optional<std::string> decrypt_text_form(std::string line) {
    std::string plain;
    if (decrypt_command_parameter(line, plain, true, aes_key_login_dec) <= 0) return std::nullopt;
    return plain;
}

std::optional<std::string> read_text_line(int f, size_t max) {
    std::string line;
    read_line(f, line, max);
    return decrypt_text_form(std::move(line));
}

std::optional<std::string> read_prefixed_text(int f, int32_t n, size_t max) {
    std::optional<std::string> raw = read_plain_string(f, n, max);
    // An empty text lacks the prefix and is returned as it is; the 8 skipped below is the prefix's
    // length.
    if (!raw || raw->rfind(k_encrypted_line_prefix, 0) != 0) return raw;
    return decrypt_text_form(raw->substr(8));
}

std::optional<std::string> read_coded_chunk(int f, int32_t n, int capacity) {
    // The compressed length stands between n and the bytes, so it has to come off the stream
    // first.
    const int32_t clen = read_int(f);
    if (n <= 0 || n > k_chunk_cipher_max || capacity <= 0) return std::nullopt;
    const std::string coded = read_sbuf(f, static_cast<size_t>(n));
    std::vector<unsigned char> plain(static_cast<size_t>(capacity));
    const int len = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n, plain.data(),
                                            clen, capacity, aes_key_login_dec);
    // 0 passes as an empty text; only a negative result is a failure.
    if (len < 0) return std::nullopt;
    return std::string(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(len));
}

void malformed_reply(const char *handler) {
    rprintf(FERROR, "@ERROR: malformed reply from the server (%s)\n", handler);
    exit_cleanup(RERR_STREAMIO);
}

void send_plain_string(int f, const std::string &text) {
    write_int(f, static_cast<int32_t>(text.size()));
    write_buf(f, text.data(), text.size());
}

bool send_framed_string(int f, const std::string &text) {
    std::string coded;
    if (encrypt_params(text, coded, false, aes_key_login_enc) <= 0) return false;
    write_int(f, static_cast<int32_t>(coded.size()));
    write_buf(f, coded.data(), coded.size());
    return true;
}

bool send_coded_chunk(int f, const std::string &text, int capacity) {
    // A chunk's ciphertext never passes 65536 bytes, whatever room is offered.
    const int room = std::min(capacity, k_chunk_cipher_max);
    // At least 16 bytes, so that a negative capacity cannot become a huge vector size; `room`
    // itself still goes to the coder as the limit.
    std::vector<unsigned char> coded(static_cast<size_t>(std::max(room, 16)));
    int clen = 0;
    const int len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(text.data()),
                                          static_cast<int>(text.size()), coded.data(), &clen, room,
                                          aes_key_login_enc, true);
    if (len <= 0) return false;
    write_int(f, len);
    write_int(f, clen);
    write_buf(f, coded.data(), static_cast<size_t>(len));
    return true;
}

} // namespace vomra
