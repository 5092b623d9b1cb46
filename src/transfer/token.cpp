/*
 * Moves file content as tokens: an int that announces literal data, names a block, or ends the
 * file. When sending, send_token cuts a range into chunks and either queues them in a ChunkPipe or
 * compresses and encrypts them itself and calls write_coded_chunk, where fill_info builds the
 * record and advances the running totals. When reading, read_item reverses that layout for streams
 * and buffers alike, so both sides must agree on the file length that selects the trailer. The end
 * of the file keeps a single version stamp on disk, replacing the previous one each time.
 */
#include "transfer/token.h"

#include <algorithm>
#include <cstring>

#include "protect/cipher.h"
#include "transfer/checkfiles.h"
#include "transfer/chunk_pipe.h"
#include "transfer/io.h"
#include "transfer/wire_source.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

Deflater wire_deflater = Deflater::fast;

// Chunks shorter than k_wire_zlib_below use zlib whatever wire_deflater is set to; the setting
// governs the others.
Deflater wire_chunk_deflater(int32_t len) {
    return len < k_wire_zlib_below ? Deflater::zlib : wire_deflater;
}

namespace {

// The sender's ciphertext buffer and the receiver's chunk buffer: one each
// per process, made on first use and reused for every chunk.
std::vector<unsigned char> &cipher_buffer() {
    static std::vector<unsigned char> buf(k_coded_chunk_max);
    return buf;
}

std::vector<unsigned char> &receive_buffer() {
    static std::vector<unsigned char> buf(k_token_data_max);
    return buf;
}

// The stamp file write_sums wrote last; removed before the next one.
std::string last_stamp_file;

// This layout differs from the block-list record: sum1 comes before the version, sum2 before
// compressed_sum2, and both checksums have the full k_sum_length bytes. It must stay in step with
// encode_block_record.
template <class In> bool read_record(In &in, sum_buf &b) {
    b = sum_buf{};
    int32_t sum1 = 0;
    if (!in.longint(b.offset) || !in.longint(b.file_relative_offset) || !in.longint(b.encrypted_offset) ||
        !in.int32(b.len) || !in.int32(b.compressed_len) || !in.int32(b.encrypted_len) || !in.int32(sum1) ||
        !in.longint(b.version) || !in.bytes(b.sum2, k_sum_length) ||
        !in.bytes(b.compressed_sum2, k_sum_length))
        return false;
    b.sum1 = uint32_t(sum1);
    return true;
}

template <class In> int read_item(In &in, int64_t file_length, BackupItem &item, int32_t *bad_token) {
    item = BackupItem{};
    int32_t t;
    if (!in.int32(t)) return ITEM_TRUNCATED;
    switch (classify_token(t)) {
    case TokenKind::end:
        item.kind = BackupItemKind::end;
        return ITEM_OK;
    case TokenKind::other:
        // Nothing after the bad token is read, so the stream position is just behind it and the
        // caller gets the value to report.
        if (bad_token) *bad_token = t;
        return ITEM_BAD_TOKEN;
    case TokenKind::block:
        item.kind = BackupItemKind::match;
        item.block = token_block_index(t);
        item.has_record = true;
        return read_record(in, item.record) ? ITEM_OK : ITEM_TRUNCATED;
    case TokenKind::data:
        break;
    }
    item.kind = BackupItemKind::literal;
    // classify_token has already limited `t` to 1..k_token_data_max, which bounds this allocation.
    item.data.resize(size_t(t));
    if (!in.bytes(item.data.data(), item.data.size())) return ITEM_TRUNCATED;
    // The trailer depends on the file, not the chunk: above the threshold a full record follows,
    // at or below it one int. write_coded_chunk makes the same comparison and has to change
    // together with this one.
    if (file_length > k_record_threshold) {
        item.has_record = true;
        return read_record(in, item.record) ? ITEM_OK : ITEM_TRUNCATED;
    }
    return in.int32(item.compressed_len) ? ITEM_OK : ITEM_TRUNCATED;
}

std::string hex16(const unsigned char *sum) {
    // Room for 16 bytes as 32 hex digits plus the terminating null.
    char text[33];
    Convert_checksum(text, sum);
    return text;
}

} // namespace

void encode_token(std::string &out, int32_t token) {
    // The complement maps block 0 to -1 and block 5 to -6, so block indexes are negative on the
    // wire and cannot be mistaken for a data length. The value 0, which ends a file, is the
    // complement of -1.
    if (token != k_token_none) append_int32(out, ~token);
}

void encode_data_token(std::string &out, const void *data, size_t n) {
    // `n` must be 1..k_token_data_max to be read back as data; a length of 0 would be taken for
    // the end token.
    append_int32(out, int32_t(n));
    out.append(static_cast<const char *>(data), n);
}

void encode_block_record(std::string &out, const sum_buf &b) {
    out += encode_longint(b.offset);
    out += encode_longint(b.file_relative_offset);
    out += encode_longint(b.encrypted_offset);
    append_int32(out, b.len);
    append_int32(out, b.compressed_len);
    append_int32(out, b.encrypted_len);
    append_int32(out, int32_t(b.sum1));
    out += encode_longint(b.version);
    out.append(reinterpret_cast<const char *>(b.sum2), k_sum_length);
    out.append(reinterpret_cast<const char *>(b.compressed_sum2), k_sum_length);
}

bool decode_block_record(WireReader &r, sum_buf &b) {
    const size_t start = r.pos;
    BufferSource in{r};
    if (read_record(in, b)) return true;
    // A short buffer leaves the reader where it was, so the same record can be decoded again
    // later.
    r.pos = start;
    return false;
}

TokenKind classify_token(int32_t v) {
    if (v == 0) return TokenKind::end;
    if (v < 0) return TokenKind::block;
    return v <= k_token_data_max ? TokenKind::data : TokenKind::other;
}

bool is_filler_chunk(const void *data, int32_t len) {
    // The length is compared first, so memcmp cannot read past a shorter chunk.
    return len == k_filler_chunk_len && memcmp(data, k_filler_chunk, size_t(k_filler_chunk_len)) == 0;
}

int decode_backup_item(WireReader &r, int64_t file_length, BackupItem &item, int32_t *bad_token) {
    const size_t start = r.pos;
    BufferSource in{r};
    int result = read_item(in, file_length, item, bad_token);
    // A bad token is not rewound; the reader stays behind it.
    if (result == ITEM_TRUNCATED) r.pos = start;
    return result;
}

int read_backup_item(int f, int64_t file_length, BackupItem &item, int32_t *bad_token) {
    StreamSource in{f};
    return read_item(in, file_length, item, bad_token);
}

int fill_info(const char *plain, const unsigned char *cipher, int32_t plain_len, int32_t compressed_len,
              int32_t cipher_len, int64_t &encrypted_total, sum_buf &rec, int64_t offset,
              int64_t &literal_total, int64_t version) {
    // Leaves before the record or either total is touched.
    if (!plain) return 0;
    rec = sum_buf{};
    // sum2 and sum1 cover the plain bytes, whereas compressed_sum2 covers the encrypted bytes as
    // sent.
    get_checksum2(plain, plain_len, reinterpret_cast<char *>(rec.sum2));
    get_checksum2(reinterpret_cast<const char *>(cipher), cipher_len,
                  reinterpret_cast<char *>(rec.compressed_sum2));
    rec.len = plain_len;
    rec.encrypted_len = cipher_len;
    rec.compressed_len = compressed_len;
    rec.sum1 = get_checksum1(plain, plain_len);
    rec.offset = offset;
    // The record takes both totals before they advance, so they are this chunk's starting
    // positions. If the first chunk has 1000 plain and 600 coded bytes, it records 0 and 0, and
    // the second records 1000 and 600.
    rec.file_relative_offset = literal_total;
    rec.encrypted_offset = encrypted_total;
    rec.version = version;
    literal_total += plain_len;
    encrypted_total += cipher_len;
    if (opt.verbose > 4)
        rprintf(FINFO,
                "offset = %.0f  file_relative_offset = %.0f  encrypted_offset = %.0f  len = %ld  "
                "compressed_len = "
                "%ld  encrypted_len = %ld  sum1 = %.0f  version = %.0f sum2 = %s  compressed_sum2 = %s\n",
                double(rec.offset), double(rec.file_relative_offset), double(rec.encrypted_offset),
                long(rec.len), long(rec.compressed_len), long(rec.encrypted_len), double(rec.sum1),
                double(rec.version), hex16(rec.sum2).c_str(), hex16(rec.compressed_sum2).c_str());
    return 1;
}

void write_chk(int f, const sum_buf &rec) {
    // The record is assembled first and handed over in one write.
    std::string out;
    encode_block_record(out, rec);
    write_buf(f, out.data(), out.size());
}

int write_coded_chunk(const LiteralSink &sink, const char *plain, int32_t len, int64_t pos,
                      const unsigned char *coded, int coded_len, int compressed_len, sum_buf *record) {
    // Tested before anything is written, so a failed compression leaves no partial item on the
    // stream.
    if (coded_len <= 0) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        return 0;
    }
    // The running sum covers the coded bytes, without the length int or the trailer.
    sum_update(reinterpret_cast<const char *>(coded), size_t(coded_len));
    write_int(sink.f, coded_len);
    write_buf(sink.f, coded, size_t(coded_len));
    if (sink.file_length > k_record_threshold) {
        sum_buf scratch;
        // A caller's record is overwritten by each chunk, so after several chunks it describes the
        // last one.
        sum_buf &rec = record ? *record : scratch;
        if (!fill_info(plain, coded, len, compressed_len, coded_len, *sink.encrypted_total, rec, pos,
                       *sink.literal_total, sink.version))
            return 0;
        write_chk(sink.f, rec);
    } else {
        // On this path fill_info is not called, so neither total advances and the caller's record
        // stays untouched.
        write_int(sink.f, compressed_len);
    }
    return 1;
}

int send_token(int f, int32_t token, const FileMapper &map, int64_t offset, int64_t &encrypted_total,
               int64_t n, int64_t version, sum_buf *record, int64_t &literal_total, int64_t file_length,
               bool hash_search, bool no_deflate, ChunkPipe *pipe) {
    const LiteralSink sink{f, version, file_length, &encrypted_total, &literal_total};
    std::vector<unsigned char> &coded = cipher_buffer();
    // Full chunks go out until less than one remains, so a range of two and a half chunks makes
    // three passes. With `n` of 0 the loop is skipped and just the token is sent.
    for (int64_t done = 0; done < n;) {
        const int32_t len = int32_t(std::min<int64_t>(k_literal_chunk, n - done));
        const int64_t pos = offset + done;
        const char *chunk = map(pos, len);
        // A failed mapping stops here, but chunks from earlier passes have already been sent or
        // queued.
        if (!chunk) return 0;
        done += len;
        if (pipe) {
            // The pipe takes over coding and writing, so the local buffer and write_coded_chunk
            // are bypassed; the flag passes on the condition that guards the plain-data sum below.
            if (!pipe->push(chunk, len, pos, !hash_search, true)) return 0;
            continue;
        }
        if (!hash_search) sum_update_sum_md5(chunk, size_t(len));
        int compressed_len = 0;
        const int coded_len =
            compress_encrypt_data(reinterpret_cast<const unsigned char *>(chunk), len, coded.data(),
                                  &compressed_len, k_coded_chunk_max, aes_key, !no_deflate,
                                  wire_chunk_deflater(len));
        if (!write_coded_chunk(sink, chunk, len, pos, coded.data(), coded_len, compressed_len, record))
            return 0;
    }
    if (token != k_token_none) {
        if (!pipe) {
            write_int(f, ~token);
            return 1;
        }
        // The token goes through the same pipe as the chunks pushed before it, not straight to
        // `f`, in the same form encode_token uses.
        std::string bytes;
        append_int32(bytes, ~token);
        return pipe->push_raw(bytes) ? 1 : 0;
    }
    return 1;
}

int32_t recv_token(int f, const char **data) {
    std::vector<unsigned char> &buf = receive_buffer();
    const int32_t v = read_int(f);
    if (classify_token(v) == TokenKind::data) {
        // The shared buffer is overwritten by the next data token, so a caller must finish with
        // `*data` before calling again. For other tokens `*data` is left as it was.
        read_buf(f, buf.data(), size_t(v));
        *data = reinterpret_cast<const char *>(buf.data());
    }
    return v;
}

int32_t recv_token(int f, std::vector<unsigned char> &data) {
    const int32_t v = read_int(f);
    if (classify_token(v) == TokenKind::data) {
        // Here the caller owns the bytes. For a token that is not data the vector keeps its old
        // content, so the returned value has to be checked first.
        data.resize(size_t(v));
        read_buf(f, data.data(), data.size());
    }
    return v;
}

bool decode_restore_token(WireReader &r, int32_t &token, const unsigned char *&data) {
    const size_t start = r.pos;
    data = nullptr;
    if (!r.get_int(token)) return false;
    // An end, a block or an oversized value counts as decoded with `data` null; the caller must
    // classify `token` itself.
    if (classify_token(token) != TokenKind::data) return true;
    if (r.remaining() < size_t(token)) {
        r.pos = start;
        return false;
    }
    // Points into the reader's own buffer without a copy, so it is valid just as long as that
    // buffer.
    data = r.data + r.pos;
    r.pos += size_t(token);
    return true;
}

int write_sums(const std::string &fname, int64_t version) {
    // Returns before the old stamp is removed, so a version below 1 leaves the previous stamp in
    // place.
    if (!opt.chkfile_from || opt.chkfile_from->empty() || version < 1) return 0;
    // The old stamp goes first; if writing the new one then fails, no stamp is remembered.
    unlink_last_version_stamp();
    std::string chkname;
    if (!create_directory_local_chk_file(fname, chkname, CHK_VERSION_STAMP)) return 0;
    if (!write_local_chk_file(chkname, version)) {
        // The folder may have gone since it was checked: make it again.
        forget_checked_chk_folder();
        if (!create_directory_local_chk_file(fname, chkname, CHK_VERSION_STAMP) ||
            !write_local_chk_file(chkname, version))
            return 0;
    }
    last_stamp_file = chkname;
    return 1;
}

void unlink_last_version_stamp() {
    if (last_stamp_file.empty()) return;
    unlink_local_chk_file(last_stamp_file, 1);
    // Forgotten whatever the unlink did, so a second call does nothing until write_sums succeeds
    // again.
    last_stamp_file.clear();
}

} // namespace vomra
