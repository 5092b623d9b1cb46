/*
 * Carries the elements of one management request over a descriptor, decrypting input with one
 * login key and encrypting output with the other. The string and chunk readers take a length the
 * caller has already read, because the same int may instead be a status that ends the list. They
 * check that length, charge it to the request's totals, and only then read the payload. A length
 * out of bounds ends the session through violation(), while a payload that does not decode comes
 * back as nullopt, so the caller can answer for that record alone.
 */
#include "op_wire.h"

#include <vector>

#include "protect/pathcrypt.h"
#include "session.h"
#include "transfer/io.h"

namespace vomra::vomrad {

namespace {

// A coded chunk's ciphertext: at most 65536 bytes, whole AES blocks.
constexpr int32_t k_chunk_cipher_max = 65536;
// Plain bytes one chunk may decode to.
constexpr int k_chunk_plain_max = 1 << 20;

// Pieces of `text` of at most k_chunk_text_max bytes that end at line feeds
// (a longer line goes alone).
std::vector<std::string_view> line_pieces(std::string_view text) {
    // The views point into `text`, which must outlive them. With the limit of 32768, lines of
    // 20000, 10000 and 5000 bytes give pieces of 30000 and 5000. An empty text gives no piece at
    // all.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = start;
        while (end < text.size()) {
            size_t nl = text.find('\n', end);
            const size_t next = nl == std::string_view::npos ? text.size() : nl + 1;
            // Without `end > start` a first line over the limit would yield an empty piece, and
            // the outer loop would never advance.
            if (next - start > k_chunk_text_max && end > start) break;
            end = next;
        }
        out.push_back(text.substr(start, end - start));
        start = end;
    }
    return out;
}

} // namespace

void OpWire::violation(const std::string &what) {
    // Callers use their length straight after a failed check without a return of their own, so
    // this method must not come back.
    violation_(what);
    // The callback ends the session; should it return, nothing more is read.
    _Exit(1);
}

void OpWire::count_record(size_t bytes) {
    // The count is raised before the test, so record 1000000 passes and the next one is refused.
    // The totals live in this object, so a request must be read through a single OpWire.
    if (++records_ > k_request_records_max) violation("more than " + std::to_string(k_request_records_max) + " records");
    bytes_ += bytes;
    if (bytes_ > k_request_bytes_max) violation("a request of more than " + std::to_string(k_request_bytes_max) + " bytes");
}

int32_t OpWire::get_int() { return read_int(fd_); }

int64_t OpWire::get_longint() { return read_longint(fd_); }

std::string OpWire::get_plain(int32_t n, const char *what) {
    // Zero is accepted here, unlike in get_framed and get_raw.
    if (n < 0 || n > k_plain_string_max) violation(std::string(what) + ": a string of " + std::to_string(n) + " bytes");
    count_record(static_cast<size_t>(n));
    std::string s = read_sbuf(fd_, static_cast<size_t>(n));
    // The result may be shorter than n: "abc\0xy" with n = 6 gives "abc". All n bytes are still
    // consumed and counted.
    if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

std::optional<std::string> OpWire::get_framed(int32_t n, const char *what) {
    if (n <= 0 || static_cast<size_t>(n) > k_framed_max)
        violation(std::string(what) + ": a framed string of " + std::to_string(n) + " bytes");
    count_record(static_cast<size_t>(n));
    std::string coded = read_sbuf(fd_, static_cast<size_t>(n)), plain;
    // The n bytes are off the wire by now, so after a nullopt the caller can go on with the next
    // element.
    if (decrypt_command_parameter(coded, plain, false, dec_) <= 0) return std::nullopt;
    return plain;
}

std::string OpWire::get_raw(int32_t n, size_t max, const char *what) {
    if (n <= 0 || static_cast<size_t>(n) > max)
        violation(std::string(what) + ": a record of " + std::to_string(n) + " bytes");
    count_record(static_cast<size_t>(n));
    return read_sbuf(fd_, static_cast<size_t>(n));
}

std::optional<std::string> OpWire::unframe_dedup(const std::string &bytes) const {
    std::string plain;
    if (decrypt_carvane_file_path_no_auth(bytes, plain, dec_) <= 0) return std::nullopt;
    return plain;
}

std::optional<std::string> OpWire::get_chunk(int32_t n, const char *what) {
    // This int stands between n and the ciphertext, so it has to be taken off before the bytes.
    const int32_t clen = get_int();
    if (n <= 0 || n > k_chunk_cipher_max || n % 16 != 0)
        violation(std::string(what) + ": a coded chunk of " + std::to_string(n) + " bytes");
    count_record(static_cast<size_t>(n));
    const std::string coded = read_sbuf(fd_, static_cast<size_t>(n));
    std::vector<unsigned char> plain(static_cast<size_t>(k_chunk_plain_max));
    const int len = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n, plain.data(),
                                            clen, k_chunk_plain_max, dec_);
    // A length of 0 is a valid empty text here, whereas get_framed takes 0 as a failure.
    if (len < 0) return std::nullopt;
    return std::string(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(len));
}

void OpWire::put_int(int32_t v) { write_int(fd_, v); }

void OpWire::put_longint(int64_t v) { write_longint(fd_, v); }

void OpWire::put_plain(const std::string &text) {
    write_int(fd_, static_cast<int32_t>(text.size()));
    write_buf(fd_, text.data(), text.size());
}

void OpWire::put_framed(const std::string &text) {
    std::string coded;
    // An empty text travels as one space, so the peer decodes " " and not an empty string.
    if (encrypt_params(text.empty() ? std::string(" ") : text, coded, false, enc_) <= 0)
        violation("a reply that cannot be coded");
    write_int(fd_, static_cast<int32_t>(coded.size()));
    write_buf(fd_, coded.data(), coded.size());
}

void OpWire::put_text_line(const std::string &text) {
    std::string coded;
    // The `true` selects the text form. No length int is sent, and the line feed marks the end.
    if (encrypt_params(text.empty() ? std::string(" ") : text, coded, true, enc_) <= 0)
        violation("a reply that cannot be coded");
    coded += "\n";
    write_buf(fd_, coded.data(), coded.size());
}

void OpWire::put_prefixed(const std::string &text) {
    std::string coded;
    if (encrypt_params(text, coded, true, enc_) <= 0) violation("a reply that cannot be coded");
    // The prefix is added after the encryption, so it travels readable, and the length int covers
    // both parts.
    put_plain(k_line_prefix + coded);
}

void OpWire::put_chunks(const std::string &text) {
    std::vector<unsigned char> coded(static_cast<size_t>(k_chunk_cipher_max));
    // No end mark is written, so the caller sends the closing status int. An empty text sends
    // nothing.
    for (std::string_view piece : line_pieces(text)) {
        int clen = 0;
        const int len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(piece.data()),
                                              static_cast<int>(piece.size()), coded.data(), &clen, k_chunk_cipher_max,
                                              enc_, true);
        if (len <= 0) violation("a reply that cannot be coded");
        write_int(fd_, len);
        write_int(fd_, clen);
        write_buf(fd_, coded.data(), static_cast<size_t>(len));
    }
}

void OpWire::put_dedup(const std::string &text) {
    for (std::string_view piece : line_pieces(text)) {
        std::string framed;
        if (!encrypt_carvane_file_path_no_auth_dedup(piece, framed, enc_))
            violation("a reply that cannot be coded");
        put_plain(framed);
    }
}

} // namespace vomra::vomrad
