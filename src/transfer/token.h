// The token stream that carries file content as coded chunks, the block
// record the sender writes for each chunk, and the version stamp file the
// sender leaves while a file is on its way. All integers are little-endian
// (transfer/wire.h: int 4 bytes, longint 4 or 12 bytes).
//
// Token: one int.
//   1 .. 65536   data length n: n bytes of ciphertext (one coded chunk) follow
//   0            end of the file
//   -(i+1)       copy block i of the stored version (i = 0 .. 2^31-1)
//   above 65536  no data; a restore ends the file at once, a backup refuses it
// The sender's token t goes out as the int ~t = -(t+1): block i as -(i+1), the
// end of file (-1) as 0; the no-token value -2 writes nothing.
//
// Block record, as the sender writes it (write_chk), 56 to 80 bytes:
//   offset                longint   position of the plain data in the file
//   file_relative_offset  longint   position within all literal data of the file
//   encrypted_offset      longint   position within all ciphertext of the file
//   len                   int       plain length
//   compressed_len        int       signed compressed length (protect/cipher.h)
//   encrypted_len         int       ciphertext length
//   sum1                  int       rolling checksum of the plain data
//   version               longint   version stamp of the file version
//   sum2                  16 bytes  strong checksum of the plain data
//   compressed_sum2       16 bytes  strong checksum of the ciphertext
// (chain and flags stay local; the server's block list uses another order,
// transfer/sums.h.)
//
// Backup stream of one file, client to server, as a sequence of items:
//   literal  int n (1..65536), n bytes of ciphertext, then a block record when
//            the file is larger than 32768 bytes, else int compressed_len
//   match    int -(i+1), then the block record of block i as the server
//            stored it, with offset set to the block's position in the new file
//   end      int 0
//
// Restore stream of one file, server to client: tokens alone; data tokens
// carry coded chunks, a chunk of exactly the 18 bytes "504b413d-afad-4725" is
// filler and is skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transfer/checksum.h"
#include "transfer/wire.h"

namespace vomra {

inline constexpr int32_t k_token_data_max = 65536;   // largest data length of a token
inline constexpr int32_t k_token_none = -2;          // send_token: no token after the run
inline constexpr int32_t k_token_end = -1;           // send_token: end of the file
inline constexpr int64_t k_record_threshold = 32768; // larger files send block records
inline constexpr int32_t k_literal_chunk = 32768;    // plain bytes of one literal chunk
inline constexpr const char k_filler_chunk[] = "504b413d-afad-4725";
inline constexpr int32_t k_filler_chunk_len = 18;

// --- Layout pairs over byte buffers (shared with vomrad).

// Appends the token int of sender token `token` (nothing for -2).
void encode_token(std::string &out, int32_t token);
// Appends a data token: int n, then the n bytes.
void encode_data_token(std::string &out, const void *data, size_t n);
void encode_block_record(std::string &out, const sum_buf &b);
// Reads a record; false (nothing taken) when the bytes end early. chain and
// flags come back 0.
bool decode_block_record(WireReader &r, sum_buf &b);

enum class TokenKind { data, end, block, other };
// What a token int means (see the layout above).
TokenKind classify_token(int32_t v);
// The block index of a block token (~v).
inline int32_t token_block_index(int32_t v) {
    return ~v;
}
// True for the 18-byte filler chunk of a restore.
bool is_filler_chunk(const void *data, int32_t len);

// One item of a backup stream.
enum class BackupItemKind { literal, match, end };
struct BackupItem {
    BackupItemKind kind = BackupItemKind::end;
    std::vector<unsigned char> data; // literal: the ciphertext
    bool has_record = false;         // literal of a file above 32768 bytes; every match
    sum_buf record;
    int32_t compressed_len = 0; // literal of a file of at most 32768 bytes
    int32_t block = -1;         // match: the block index
};
enum BackupItemStatus : int {
    ITEM_OK = 0,
    ITEM_TRUNCATED = -1, // the bytes end inside the item (buffers only)
    ITEM_BAD_TOKEN = -2, // a token above 65536: not part of a backup stream
};
// Decodes one item of the backup stream of a file of `file_length` bytes.
// On ITEM_BAD_TOKEN `bad_token` holds the value.
int decode_backup_item(WireReader &r, int64_t file_length, BackupItem &item, int32_t *bad_token = nullptr);
// The same from the stream `f` (never ITEM_TRUNCATED: the stream ends the run).
int read_backup_item(int f, int64_t file_length, BackupItem &item, int32_t *bad_token = nullptr);

// --- The sender.

// The deflater of the chunks a backup sends (send_token and the chunk pipe):
// libdeflate, which writes a zlib stream of about the same size in less than
// half the time. Chunks under 256 bytes stay with zlib: libdeflate codes a few
// bytes as a stored block, one cipher block longer than zlib's stream, and
// the stored size of a small file would grow. A test comparing with bytes of
// zlib's own coder sets it to zlib.
enum class Deflater; // protect/cipher.h
extern Deflater wire_deflater;
inline constexpr int32_t k_wire_zlib_below = 256;
// The deflater of a chunk of `len` plain bytes.
Deflater wire_chunk_deflater(int32_t len);

// Fills `rec` for one coded chunk: clears it, sets sum2 over the plain chunk
// and compressed_sum2 over the ciphertext (with checksum_seed), len,
// compressed_len, encrypted_len, sum1, offset (the chunk's file position),
// file_relative_offset and encrypted_offset (the running totals before this
// chunk) and version; then advances the totals by the plain and ciphertext
// lengths. Returns 1, or 0 when there is no plain chunk.
int fill_info(const char *plain, const unsigned char *cipher, int32_t plain_len, int32_t compressed_len,
              int32_t cipher_len, int64_t &encrypted_total, sum_buf &rec, int64_t offset,
              int64_t &literal_total, int64_t version);

// Writes the record's transmitted fields.
void write_chk(int f, const sum_buf &rec);

struct LiteralSink;
class ChunkPipe;

// Writes one coded chunk of plain data at `pos`: its ciphertext enters the
// transfer checksum and goes out as a data token, then its block record (files
// above 32768 bytes, through fill_info; `record` receives it when not null) or
// its compressed length. A `coded_len` of 0 or less is a chunk that could not
// be coded: "error in compression" on FERROR and 0; else 1.
int write_coded_chunk(const LiteralSink &sink, const char *plain, int32_t len, int64_t pos,
                      const unsigned char *coded, int coded_len, int compressed_len, sum_buf *record);

// Returns a pointer to `len` bytes of the file at `offset` (nullptr: none).
using FileMapper = std::function<const char *(int64_t offset, int32_t len)>;

// Sends the literal run of `n` bytes at `offset` of a file of `file_length`
// bytes as coded chunks of at most 32768 bytes, then the token (-2: none).
// Each chunk: its plain bytes enter the whole-file MD5 unless `hash_search`
// (the matcher feeds it then); it is coded with aes_key (deflate unless
// `no_deflate`); its ciphertext enters the transfer checksum and goes out as
// a data token; then its block record (files above 32768 bytes; `record`
// receives it, or a scratch record when null) or its compressed length.
// The running totals belong to the caller's file. Returns 1, or 0 when a
// chunk cannot be coded ("error in compression" on FERROR) or mapped.
// With a `pipe` (made for the same file and totals) the chunks, the MD5 and
// the token go through it and may still be on their way when the call
// returns; `record` is then not set.
int send_token(int f, int32_t token, const FileMapper &map, int64_t offset, int64_t &encrypted_total,
               int64_t n, int64_t version, sum_buf *record, int64_t &literal_total, int64_t file_length,
               bool hash_search, bool no_deflate, ChunkPipe *pipe = nullptr);

// --- The receiver of a restore.

// Reads one token. A data length (1..65536) is returned with `*data` pointing
// at the chunk in this process's receive buffer (valid until the next call);
// any other value is returned as it is.
int32_t recv_token(int f, const char **data);
// The same into a caller's buffer (resized to the data).
int32_t recv_token(int f, std::vector<unsigned char> &data);
// The same from a byte buffer: `data` points at the chunk inside it. False
// (nothing taken) when the bytes end early.
bool decode_restore_token(WireReader &r, int32_t &token, const unsigned char *&data);

// --- Version stamp files.

// With a local check folder ("--temp") and `version` 1 or more, writes the
// stamp file of the file-list name `fname`, after removing the one this
// process wrote before. Returns 1 when it was written.
int write_sums(const std::string &fname, int64_t version);
// Removes the stamp file write_sums wrote last (the end of the sender loop).
void unlink_last_version_stamp();

} // namespace vomra
