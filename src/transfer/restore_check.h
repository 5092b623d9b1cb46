// What a restore checks before a received file may take its name. The
// receiver keeps one RestoreLedger per answer and feeds it what the server
// sends and what the client did itself (the blocks its old copy holds); the
// ledger says what each chunk must decode to, where it goes, and whether the
// file is complete. It does no I/O and prints nothing, so the fuzzer runs the
// same code.
//
// Delta answer (the client holds an older copy):
//   - the block list tiles the file: record 0 starts at 0, record i+1 where
//     record i ends, every record (and the list's block length) is 1..65536
//     bytes long, and together they cover exactly the file's length;
//   - every block the client did not report as held arrives exactly once, as
//     a chunk after a positioning token that names it (never a held block);
//   - the chunk decodes to the record's length and, when the list carries
//     strong checksums (s2length > 0), matches the record's strong checksum
//     in those bytes.
// Whole-file answer:
//   - one chunk per announced compressed length, in order, each decoding to
//     1..32768 bytes (the largest chunk a sender makes);
//   - together they come to exactly the file's length, never past it.
// Blocks taken from the old copy were matched by their weak and strong
// checksums before they were reported as held (transfer/match.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/checksum.h"

namespace vomra {

// Longest block of a restore block list: the most one coded chunk can carry.
inline constexpr int32_t k_restore_block_max = 65536;
// Longest plain chunk of a whole-file answer.
inline constexpr int32_t k_restore_chunk_max = 32768;

enum class AnswerFault {
    none,
    list_offset,         // a record does not start where the one before it ended
    list_length,         // a record's length (or the list's block length) is outside 1..65536
    list_total,          // the records do not cover the file's length
    block_outside,       // a positioning token names no record of the list
    block_held,          // ... names a block the client holds
    block_repeated,      // ... names a block that arrived already
    chunk_without_block, // delta: a chunk that no positioning token named
    chunk_unannounced,   // whole file: a chunk beyond the announced lengths
    chunk_undecodable,   // the chunk does not decrypt or inflate
    chunk_length,        // the chunk decodes to the wrong length
    chunk_sum,           // the chunk does not match its block's strong checksum
    beyond_length,       // the chunk would go past the file's length
    block_missing,       // the end came before a block the client needs
    chunks_missing,      // the end came before every announced chunk
    short_file,          // the end came before the file's length was reached
};

struct AnswerRefusal {
    AnswerFault fault = AnswerFault::none;
    int64_t item = -1;    // the record, block or chunk number concerned
    int64_t value = 0;    // what arrived
    int64_t expected = 0; // what was due
    explicit operator bool() const { return fault != AnswerFault::none; }
};

// The FERROR line of a refusal (role word in brackets, line feed at the end).
// `name` is the file as messages show it.
std::string describe_refusal(const AnswerRefusal &r, const std::string &name, const char *role);

// What a data chunk must decode to; it travels with the chunk to the decoder.
struct ChunkCheck {
    int64_t item = -1;                      // delta: the block; whole file: the chunk number (from 1)
    int32_t min_len = 1;                    // decoded length, inclusive bounds
    int32_t max_len = k_restore_chunk_max;
    int32_t s2length = 0;                   // bytes of sum2 to compare (0: none)
    char sum2[k_sum_length] = {};
};

enum class ChunkVerdict { ok, undecodable, bad_length, bad_sum };

// Checks one decoded chunk: `n` is the decoder's result (below 0: its
// error), `plain` the decoded bytes. The strong checksum is taken with
// checksum_seed (get_checksum2); safe on worker threads while the seed stays.
ChunkVerdict check_chunk(const unsigned char *plain, int n, const ChunkCheck &c);

// The refusal that belongs to a verdict other than ok.
AnswerRefusal refusal_for(ChunkVerdict v, const ChunkCheck &c, int n, bool delta);

class RestoreLedger {
  public:
    // A whole-file answer whose header announced `compressed_len` (kept by
    // the caller while the ledger is used) for a file of `length` bytes.
    void start_whole(const std::vector<int32_t> &compressed_len, int64_t length);
    // A delta answer over the block list `s` (kept by the caller) for a file
    // of `length` bytes; refused when the list does not tile the file.
    AnswerRefusal start_delta(const sum_struct &s, int64_t length);

    // The client told the server that its old copy holds block `i`.
    void hold(int32_t i);
    // A positioning token named block `b`; the next chunk fills it.
    AnswerRefusal block_token(int64_t b);
    // A data chunk (not the filler) arrived. On success gives its compressed
    // length, its place in the file (-1: after the previous chunk) and what
    // it must decode to.
    AnswerRefusal chunk(int32_t &compressed_len, int64_t &at, ChunkCheck &check);
    // A chunk decoded and passed its check: its `n` bytes are about to be
    // written. Refused (and not counted) when they would pass the length.
    AnswerRefusal landing(const ChunkCheck &check, int n);
    // The end token came: everything due arrived.
    AnswerRefusal finish() const;

    bool delta() const { return sums_ != nullptr; }
    int64_t placed() const { return placed_; }

  private:
    const std::vector<int32_t> *lens_ = nullptr; // whole file
    const sum_struct *sums_ = nullptr;           // delta
    std::vector<uint8_t> state_;                 // delta, per block: 0 due, 1 held, 2 arrived
    int64_t length_ = 0;
    int64_t placed_ = 0;
    size_t next_chunk_ = 0; // whole file: chunks taken so far
    int64_t pending_ = -1;  // delta: the block named by the last token
};

} // namespace vomra
