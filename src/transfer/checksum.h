// Checksums of the transfer and the block list types.
//
//   get_checksum1   weak rolling checksum of a block (signed bytes)
//   get_checksum2   strong block checksum: MD4 of the block and the seed
//   sum_*           transfer checksum: MD4 over the seed and the ciphertext sent
//   sum_*_sum       content checksum: the same on a second context
//   sum_*_md5, md5_file, str2md5
//                   plain MD5 as bytes or 32 lower-case hexadecimal characters
//
// Every MD4 follows the protocol's rules of use (transfer/mdfour.h); the
// protocol version is set once the session has negotiated it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "transfer/mdfour.h"

struct evp_md_ctx_st; // OpenSSL's EVP_MD_CTX

namespace vomra {

inline constexpr int k_sum_length = 16;                        // strong checksum bytes
inline constexpr int k_checksum_len = 16;                      // checksum_len of the file list
inline constexpr int32_t k_content_checksum_seed = 0x61D88190; // content checksum and portable store
inline constexpr int32_t k_max_block_length = 1 << 29;         // largest block length of a block list

// The seed of the strong and transfer checksums (its low 32 bits are used).
// Received from the server when a transfer starts and with each block list.
extern int64_t checksum_seed;

// The negotiated protocol version that the MD4 rules follow (default 29).
void set_checksum_protocol(int protocol_version);
int checksum_protocol();

// One block record: one per block of a stored file, one per coded chunk the
// sender describes, and the record of portable side files.
struct sum_buf {
    int64_t offset = 0;                    // position of the block's plain data in the file
    int64_t file_relative_offset = 0;      // position within all literal data of the file
    int64_t encrypted_offset = 0;          // position of its ciphertext within all ciphertext of the file
    int64_t version = 0;                   // version stamp of the file version holding the block
    int32_t len = 0;                       // plain length
    int32_t compressed_len = 0;            // signed compressed length of the coded chunk
    int32_t encrypted_len = 0;             // ciphertext length
    int32_t chain = 0;                     // next record in the same hash bucket; never transmitted
    uint32_t sum1 = 0;                     // rolling checksum of the plain data
    int16_t flags = 0;                     // matcher flags; never transmitted
    unsigned char sum2[k_sum_length] = {}; // strong checksum of the plain data
    unsigned char compressed_sum2[k_sum_length] = {}; // strong checksum of the ciphertext
};

// The block list of one file. Owns its records.
struct sum_struct {
    std::vector<sum_buf> sums; // `count` records
    int64_t flength = 0;       // total of the records' len
    int64_t orig_version = 0;  // version stamp of the stored file (restore)
    int32_t s2length = 0;      // strong checksum bytes on the wire (at most 16)
    int32_t count = 0;         // number of records
    int32_t version = 0;       // version number sent ahead of the header (backup)
    int32_t blength = 0;       // block length
    int32_t remainder = 0;     // length of the last, short block (0 when none)
};

// Checks the four header ints of a block list. Returns 0 when they are
// acceptable, else the message key of the first failed check:
// MSG_INVALID_CHK_COUNT (count < 0), MSG_INVALID_BLOCK_LENGTH (blength < 0 or
// above 536870912), MSG_INVALID_CHK_LENGTH (s2length outside 0..16),
// MSG_INVALID_REMAINDER (remainder < 0 or above blength).
int sum_head_error(int64_t count, int64_t blength, int64_t s2length, int64_t remainder);

// Rolling checksum: with signed bytes x_i, a = sum x_i and
// b = sum (len - i) x_i, the result is (b mod 2^16) << 16 | (a mod 2^16).
uint32_t get_checksum1(const char *buf, int32_t len);

// Rolls a checksum of a `len`-byte window one byte on: `out` leaves at the
// front, `in` enters at the back.
inline uint32_t roll_checksum1(uint32_t sum, int32_t len, signed char out, signed char in) {
    uint32_t s1 = (sum & 0xFFFF) - uint32_t(int32_t(out)) + uint32_t(int32_t(in));
    uint32_t s2 = (sum >> 16) - uint32_t(len) * uint32_t(int32_t(out)) + s1;
    return (s1 & 0xFFFF) | (s2 << 16);
}

// Strong checksum: MD4 of the bytes followed by the seed's four bytes (least
// significant first) when checksum_seed is not 0. Writes 16 bytes.
void get_checksum2(const char *buf, int32_t len, char *sum);
// The same with an explicit seed (safe on any thread).
void get_checksum2_seeded(const char *buf, int32_t len, int32_t seed, char *sum);

// MD4 of the first `size` bytes of the file (fewer when it is shorter); 16
// zero bytes when it cannot be opened.
void file_checksum(const std::string &fname, char *sum, int64_t size);

// Transfer checksum: sum_init feeds the seed's four bytes (also for 0),
// sum_update adds bytes, sum_end writes the 16-byte digest.
void sum_init(int32_t seed);
void sum_update(const char *p, size_t len);
void sum_end(char *sum);

// The same on the content context.
void sum_init_sum(int32_t seed);
void sum_update_sum(const char *p, size_t len);
void sum_end_sum(char *sum);

// Content checksum of the file's first `size` bytes: sets checksum_seed to the
// content seed and digests it on the content context. Writes 32 lower-case
// hexadecimal characters and a zero into `sum` (33 bytes). Returns 0, or -1
// with "\n Unable to open" on standard output.
int create_file_checksum(const std::string &fname, char *sum, int64_t size);

// Plain MD5 on the process's MD5 context (gmdContext).
void sum_init_sum_md5();
void sum_update_sum_md5(const char *p, size_t len);
void sum_end_sum_md5(char *sum);

// An MD5 digest of its own, apart from gmdContext: for code that digests
// several contents at once. Move-only.
class Md5Stream {
  public:
    Md5Stream();
    ~Md5Stream();
    Md5Stream(Md5Stream &&other) noexcept;
    Md5Stream &operator=(Md5Stream &&other) noexcept;
    Md5Stream(const Md5Stream &) = delete;
    Md5Stream &operator=(const Md5Stream &) = delete;

    void update(const void *p, size_t len);
    // Finishes the digest: 32 lower-case hexadecimal characters ("" when
    // the digest could not be made).
    std::string hex();

  private:
    ::evp_md_ctx_st *ctx_ = nullptr;
};

// MD5 of the whole file as 32 lower-case hexadecimal characters and a zero
// (33 bytes). Returns 1, or -1 with "%s can't be opened.\n" on standard output.
int md5_file(const std::string &filename, char *sum);

// MD5 of `length` bytes as 32 lower-case hexadecimal characters.
std::string str2md5(const char *str, size_t length);

// The 16 bytes of `file_check` as 32 lower-case hexadecimal characters ("%02x"
// each) and a zero, into `checksum` (33 bytes).
void Convert_checksum(char *checksum, const unsigned char *file_check);

} // namespace vomra
