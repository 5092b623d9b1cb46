/*
 * Converts between the wire form of server replies and plain text, in both directions. The
 * decoders and encoders work on strings in memory and report failure as an empty optional. The
 * readers take bytes from a descriptor and end the process on a length out of range. The encoders
 * build whole records, length fields included, in the layout the readers expect, so a change to
 * one side needs the same change on the other.
 */
#include "ops/reply.h"

#include <cstdlib>

#include "protect/pathcrypt.h"
#include "session/clientserver.h"
#include "transfer/io.h"
#include "transfer/wire.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/util.h"

namespace vomra {

namespace {

std::string int_bytes(int32_t v) {
    unsigned char b[4];
    put_int32(b, v);
    // The explicit length matters: the bytes of a small number include zeros, at which a plain C
    // string would end.
    return std::string(reinterpret_cast<char *>(b), 4);
}

// Must equal the length of k_encrypted_line_prefix; otherwise the comparison in
// decode_prefixed_string could not succeed.
constexpr size_t k_prefix_len = 8;
constexpr size_t k_date_len = 19;

} // namespace

// ---------------------------------------------------------------- decoding

std::optional<std::string> decode_framed_string(std::string_view bytes, const AesKey &key) {
    std::string param(bytes), out;
    // The false selects raw framed bytes, where decode_text_line passes true for the text form. A
    // result of 0 is a failure here as well.
    if (decrypt_command_parameter(param, out, false, key) <= 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_text_line(std::string_view line, const AesKey &key) {
    std::string param(line), out;
    if (decrypt_command_parameter(param, out, true, key) <= 0) return std::nullopt;
    return out;
}

std::optional<std::string> decode_prefixed_string(std::string_view bytes, const AesKey &key) {
    // Text without the prefix, or shorter than it, is returned unchanged as plain text.
    if (bytes.substr(0, k_prefix_len) != k_encrypted_line_prefix) return std::string(bytes);
    return decode_text_line(bytes.substr(k_prefix_len), key);
}

namespace {

// Decodes a coded chunk into `room` (grown to `plain_max` bytes when smaller);
// the decoder's result: the plain length, or below 0 when it does not decode.
int decode_chunk_into(std::string_view cipher, int32_t compressed_len, int plain_max, const AesKey &key,
                      std::string &room) {
    // A negative limit would become a huge size in the cast below.
    if (plain_max < 0) plain_max = 0;
    // The buffer only grows, so a caller that reads many chunks into the same one does not
    // allocate each time.
    if (room.size() < static_cast<size_t>(plain_max)) room.resize(static_cast<size_t>(plain_max));
    return decrypt_decompress_reply(
        reinterpret_cast<const unsigned char *>(cipher.data()), static_cast<int>(cipher.size()),
        reinterpret_cast<unsigned char *>(room.data()), compressed_len, plain_max, key);
}

} // namespace

std::optional<std::string> decode_reply_chunk(std::string_view cipher, int32_t compressed_len, int plain_max,
                                              const AesKey &key, int *code) {
    std::string plain;
    const int n = decode_chunk_into(cipher, compressed_len, plain_max, key, plain);
    // The code is 0 on success, not the length; the length is that of the returned string.
    if (code) *code = n < 0 ? n : 0;
    if (n < 0) return std::nullopt;
    plain.resize(static_cast<size_t>(n));
    return plain;
}

// The results are views into the text, which must outlive them. "a\n\nb" gives "a" and "b": the
// empty line is skipped, and a last line without a line feed is kept.
std::vector<std::string_view> reply_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) lf = text.size();
        if (lf > start) lines.push_back(text.substr(start, lf - start));
        start = lf + 1;
    }
    return lines;
}

int64_t result_head_time(std::string_view text, bool save_time) {
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    const size_t start = i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    const size_t digits_at = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    // Without a digit after the optional sign the time is 0.
    if (i == digits_at) return 0;
    // strtoll saturates a number too long for 64 bits.
    const std::string number(text.substr(start, i - start));
    long long v = strtoll(number.c_str(), nullptr, 10);
    // With save_time, more than ten digits are taken as microseconds: 1700000000123456 becomes
    // 1700000000, while a ten-digit number stays as it is. The sign is not counted.
    if (save_time && i - digits_at > 10) v /= 1000000;
    return static_cast<int64_t>(v);
}

std::string date19(int64_t t) {
    std::string d = timestring(static_cast<time_t>(t));
    // Pads or cuts to exactly 19 characters, on which the column arithmetic in result_text_row
    // relies.
    d.resize(k_date_len, ' ');
    return d;
}

std::optional<std::string> result_text_row(std::string_view line) {
    const size_t close = line.empty() ? std::string_view::npos : line.find(']', 1);
    if (close == std::string_view::npos) return std::nullopt;
    std::string row(line.substr(0, 1));
    row += date19(result_head_time(line.substr(1, close - 1)));
    // Replaces the 19 columns after the first character by the date and keeps the rest from offset
    // 20, so a bracket behind a number padded to 19 columns stays in place.
    if (line.size() > 1 + k_date_len) row.append(line.substr(1 + k_date_len));
    return row;
}

// ---------------------------------------------------------------- encoding

std::string plain_string_record(std::string_view text) {
    return int_bytes(static_cast<int32_t>(text.size())) + std::string(text);
}

std::optional<std::string> framed_string_record(std::string_view text, const AesKey &key) {
    std::string framed;
    if (!encrypt_carvane_file_path_no_auth_dedup(text, framed, key)) return std::nullopt;
    // Checked after encryption, since the coded form is what read_reply_bytes would measure
    // against this limit.
    if (framed.size() > static_cast<size_t>(k_reply_string_max)) return std::nullopt;
    return int_bytes(static_cast<int32_t>(framed.size())) + framed;
}

std::optional<std::string> reply_text_line(std::string_view text, const AesKey &key) {
    std::string coded;
    // The limit is the one read_reply_line uses; the line feed added below is not counted.
    if (encrypt_params(text, coded, true, key) <= 0 || coded.size() > k_reply_line_text_max) return std::nullopt;
    return coded + "\n";
}

std::optional<std::string> prefixed_string_record(std::string_view text, const AesKey &key) {
    std::string coded;
    if (encrypt_params(text, coded, true, key) <= 0) return std::nullopt;
    return plain_string_record(k_encrypted_line_prefix + coded);
}

std::optional<std::string> coded_chunk_record(std::string_view plain, const AesKey &key) {
    // An empty chunk cannot be sent, because a length of 0 is not a valid chunk for
    // read_reply_chunk.
    if (plain.empty() || plain.size() > static_cast<size_t>(k_chunk_max)) return std::nullopt;
    std::string out(static_cast<size_t>(k_coded_chunk_max), '\0');
    int clen = 0;
    const int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(plain.data()),
                                        static_cast<int>(plain.size()), reinterpret_cast<unsigned char *>(out.data()),
                                        &clen, k_coded_chunk_max, key, true);
    if (n <= 0) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    // Coded length, compressed length, then the bytes: read_reply_chunk gets the first from its
    // caller and reads the other two in this order.
    return int_bytes(n) + int_bytes(clen) + out;
}

// The returned chunk is the one completed before this line; the line itself is already in the
// next. With a capacity of 10 and "abcdef\n" open, adding "xyz" would need 11, so the old text is
// returned and "xyz\n" starts anew. A line too long is cut to leave room for its line feed. The
// capacity must be at least 1.
std::optional<std::string> ChunkPacker::add(std::string_view line) {
    const size_t room = capacity_;
    std::string_view l = line.substr(0, room - 1);
    std::optional<std::string> done;
    if (!open_.empty() && open_.size() + l.size() + 1 > room) {
        done = std::move(open_);
        // A moved-from string has no defined content, so it is cleared before it is used again.
        open_.clear();
    }
    open_.append(l);
    open_ += '\n';
    return done;
}

// Hands out what is still open and leaves the packer ready for reuse. The result may be empty,
// which coded_chunk_record refuses.
std::string ChunkPacker::finish() {
    std::string t = std::move(open_);
    open_.clear();
    return t;
}

// ---------------------------------------------------------------- reading

std::string read_reply_bytes(int f, int32_t n, int32_t max, const char *handler) {
    // The length comes from the server, so it is checked before memory is reserved for it.
    if (n <= 0 || n > max) reply_malformed(handler, "length", n);
    return read_sbuf(f, static_cast<size_t>(n));
}

std::string read_plain_string(int f, const char *handler) {
    const int32_t n = read_int(f);
    // A negative length gives an empty string, just as 0 does, and no bytes are read for it.
    if (n <= 0) return std::string();
    std::string s = read_reply_bytes(f, n, k_reply_string_max, handler);
    if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

std::string read_reply_line(int f) {
    std::string line;
    read_line(f, line, k_reply_line_text_max);
    return line;
}

// The caller has already read n, which lets it treat 0 and negative values as the end of the
// chunks. All bytes of the record are consumed before decoding, so a chunk that does not decode
// still leaves the stream at the next record.
bool read_reply_chunk(int f, int32_t n, int32_t cipher_max, int plain_max, const char *handler,
                      ChunkRoom &room) {
    const int32_t clen = read_int(f);
    const std::string cipher = read_reply_bytes(f, n, cipher_max, handler);
    const int got = decode_chunk_into(cipher, clen, plain_max, aes_key_login_dec, room.buffer);
    room.code = got < 0 ? got : 0;
    // A view into room.buffer, valid only until the next chunk is read into the same room.
    room.text = got < 0 ? std::string_view() : std::string_view(room.buffer.data(), static_cast<size_t>(got));
    return got >= 0;
}

void reply_decryption_failed(const char *handler, int line) {
    rprintf(FERROR, "Decryption failed %s %d\n", handler, line);
    exit_cleanup(RERR_OK);
}

// Ends the run with RERR_STREAMIO, so callers need no handling after it.
void reply_malformed(const char *handler, const char *what, int64_t value) {
    rprintf(FERROR, "vomra: malformed reply from the server in %s: %s %lld\n", handler, what,
            static_cast<long long>(value));
    exit_cleanup(RERR_STREAMIO);
}

} // namespace vomra
