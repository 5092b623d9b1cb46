// Block lists as the server sends them: the list of the stored version of a
// file, which the sender searches during a backup and the receiver uses
// during a restore. All integers are little-endian (transfer/wire.h).
//
// Header (read_sum_head / write_sum_head), four ints:
//   count      number of records                        0 .. 2^31-1
//   blength    block length                             0 .. 536870912
//   s2length   bytes of each strong checksum on the wire 0 .. 16
//   remainder  length of the last, short block          0 .. blength
//
// Backup block list (receive_sums), server to client:
//   int ... -1         sender role only: ints the server sends while it
//                      prepares the list, ended by the int -1
//   checksum_seed      longint (-999: the server wants no data for this file)
//   version            int
//   header
//   count records, each:
//     offset               longint  (-9999: the server cannot provide the
//                                    list; nothing more of it follows)
//     file_relative_offset longint
//     encrypted_offset     longint
//     len                  int
//     compressed_len       int
//     encrypted_len        int
//     version              longint
//     compressed_sum2      s2length bytes
//     sum1                 int
//     sum2                 s2length bytes
//
// Restore block list (receive_sums_for_restore): checksum_seed, header and
// records as above, without the version int and without the -9999 rule.
//
// Of a list with more than 12201610 records only the first 12201601 are
// kept; the rest are read and dropped. Records are stored as they arrive, so
// memory follows the bytes actually received, never the announced count.
//
// The decoders over byte buffers (decode_*) and the stream readers run the
// same code; vomrad uses the encoders (encode_*, write_sum_head).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/checksum.h"
#include "transfer/wire.h"

namespace vomra {

// offset value of a record that says the server cannot provide the list.
inline constexpr int64_t k_sums_unavailable = -9999;
// checksum_seed value that says the server wants no data for this file now.
inline constexpr int64_t k_seed_skip_file = -999;
// Lists with more than k_sums_drop_above records keep only k_sums_keep_max.
inline constexpr int32_t k_sums_drop_above = 12201610;
inline constexpr int32_t k_sums_keep_max = 12201601;

enum class SumsKind { backup, restore };

// Results of the decoders besides 0 (success) and a header message key.
enum SumsStatus : int {
    SUMS_OK = 0,
    SUMS_TRUNCATED = -1,   // the bytes end before the list does
    SUMS_UNAVAILABLE = -2, // a record's offset was -9999 (backup lists)
};

// The per-record arrays a restore keeps: one entry per record read, kept or
// dropped.
struct RestoreArrays {
    std::vector<int32_t> compressed_len;
    std::vector<int64_t> offset;
};

// --- Layout pairs over byte buffers.

// The four header ints of `s` (zeros when `s` is null).
void encode_sum_head(std::string &out, const sum_struct *s);
// Reads and checks a header into `s` (count, blength, s2length, remainder).
// Returns SUMS_OK, SUMS_TRUNCATED, or the message key of the first failed
// check (sum_head_error).
int decode_sum_head(WireReader &r, sum_struct &s);

// One record in the order the server sends it, with `s2length` bytes of each
// strong checksum (0..16).
void encode_sum_record(std::string &out, const sum_buf &b, int32_t s2length);
bool decode_sum_record(WireReader &r, sum_buf &b, int32_t s2length);

// A whole list of `kind`: seed, version int (backup), header, records.
void encode_sums(std::string &out, SumsKind kind, int64_t seed, const sum_struct &s);

// Decodes a whole list of `kind` into `s` and its seed into `seed`. With
// `sender_role` the ints before the seed are skipped up to the -1. `arrays`
// (restore lists) receives the per-record arrays. Returns SUMS_OK,
// SUMS_TRUNCATED, SUMS_UNAVAILABLE (s then holds no records), or a header
// message key.
int decode_sums(WireReader &r, SumsKind kind, bool sender_role, sum_struct &s, int64_t &seed,
                RestoreArrays *arrays);

// The header of a whole-file restore answer: longint seed, the block-list
// header, then `count` ints, the compressed lengths of the coming chunks in
// order (kept as they arrive). Returns SUMS_OK, SUMS_TRUNCATED, or a header
// message key.
int decode_whole_header(WireReader &r, int64_t &seed, sum_struct &s, std::vector<int32_t> &compressed_len);

// --- Stream readers and writer.

// Reads the header into `s`. A header that fails a check prints its message
// with the value and the role word and ends the run with code 2.
void read_sum_head(int f, sum_struct &s);
void write_sum_head(int f, const sum_struct *s);

// The block list of a backup (the sender reads it for each requested file).
// checksum_seed takes the list's seed. A list the server cannot provide
// prints "receive_sums failed" and comes back empty.
sum_struct receive_sums(int f);

// The block list of a restore with its per-record arrays; checksum_seed takes
// the list's seed. With "--dlt" it pauses 1 ms before every other record.
// Returns true (the stream readers end the run on a broken stream).
bool receive_sums_for_restore(int f, sum_struct &s, std::vector<int32_t> &compressed_len,
                              std::vector<int64_t> &offset_large);

// The whole-file header from the stream; a header that fails a check ends
// the run as read_sum_head does.
void read_whole_header(int f, int64_t &seed, sum_struct &s, std::vector<int32_t> &compressed_len);

} // namespace vomra
