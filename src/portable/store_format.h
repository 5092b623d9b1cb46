// The portable store: every file and name in a store folder, as layout pairs
// that the client and vomrad share. All numbers are ASCII decimal; u is the
// length of the account user name, "%020lld" is 20 digits with leading zeros.
//
// Data file, one per backed-up file:
//
//   offset   length  content
//   0        8       "PM_HEAD:"
//   8        u       user name
//   u+8      1       ":"
//   u+9      20      modification time of the source file, seconds
//   u+29     1       ":"
//   u+30     20      size of this data file (0 until it is complete)
//   u+50     1       ":"
//   u+51     32      MD5 of the plain content, lower-case hex (zeros until complete)
//   u+83     3       "000"
//   u+86     168     check block: three check entries of 56 bytes
//   u+254    9       ":PMVER" + "%03d" version count ("000" while being written)
//   u+263    13      ":ENCHEAD-" + "%04d" n
//   u+276    n       framed ciphertext of the plain store path (path key)
//   then             chunk area: the coded chunks' ciphertexts back to back
//   end-29   29      only for sources of at most 32768 bytes: "PM_SMALL:" +
//                    "%010lld" source size + "%010ld" compressed length
//
// Check entry (56 bytes): start "%020lld", end (exclusive) "%020lld", 16 raw
// bytes of the strong checksum of the data-file bytes in between. An unused
// entry is 20 "0", 20 "0", "NA" and 14 "0". With H = u+254 and D = file size
// - H: entry 1 covers H .. H+min(D, 32768); for D above 32768 entry 2 covers
// H+D/2 .. H+D/2+32768 when D/2+32768 < D, and entry 3 covers D-32768 .. D
// (from the start of the file) when D/2+65536 < D.
//
// Side file (sources of more than 32768 bytes), the data file's name + "_.chk":
//
//   0        u+50    "PM_HEAD:" user ":" source size "%020lld" ":" own size
//                    "%020lld" (0 until complete)
//   u+50     182 *k  one record per chunk, in chunk order:
//                    text "%lld %lld %lld %ld %ld %ld %ld %lld" of offset,
//                    file_relative_offset, encrypted_offset, len,
//                    compressed_len, encrypted_len, sum1, version, zero bytes
//                    up to 150; sum2 at 150..165; compressed_sum2 at 166..181
//
// encrypted_offset counts from the start of the chunk area. Every strong
// checksum of a store (check entries, sum2, compressed_sum2, the store name)
// is get_checksum2 with the seed 0x61d88190.
//
// Names. m is the store folder name (the last component of the folder a
// backup writes into). The plain store path of a listed source path is
// "/" + escaped m + "/" + the path, cleaned ("LIST_OF_FILES" lists keep only
// the last component). Its bucket is get_checksum1 of the plain path up to
// its last "/", modulo 999, in the folder "3985E31D" + bucket; the data file
// name is the carvane base64 of the strong checksum of the path's framed
// ciphertext (22 characters). Versions of a data file lie in the store
// folder's "<user>.ver" tree, at the data file's path below the store folder
// followed by ".pmvn" and a slot "%03d" (side files likewise, from their own
// name); slots 1..20 form a ring in which at most ten consecutive slots are
// used.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/checksum.h"

namespace vomra {

inline constexpr int32_t k_store_checksum_seed = k_content_checksum_seed;
inline constexpr int64_t k_store_small_max = 32768; // larger sources have a side file
inline constexpr size_t k_check_entry_len = 56;
inline constexpr size_t k_check_block_len = 3 * k_check_entry_len;
inline constexpr size_t k_version_field_len = 9;
inline constexpr size_t k_enchead_len = 13;
inline constexpr size_t k_trailer_len = 29;
inline constexpr size_t k_side_record_len = 182;
inline constexpr size_t k_side_record_text = 150;
inline constexpr size_t k_enchead_max = 9999; // four digits
inline constexpr int k_version_slots = 20;
inline constexpr int k_versions_kept = 10;
inline constexpr int k_bucket_modulus = 999;
inline constexpr int64_t k_time_tolerance = 3; // seconds, backup integrity test

inline constexpr const char *k_pm_head = "PM_HEAD";
inline constexpr const char *k_pm_small = "PM_SMALL:";
inline constexpr const char *k_pm_version = ":PMVER";
inline constexpr const char *k_enc_head = ":ENCHEAD-";
inline constexpr const char *k_bucket_prefix = "3985E31D";
inline constexpr const char *k_side_suffix = "_.chk";
inline constexpr const char *k_version_tree_suffix = ".ver";
inline constexpr const char *k_version_file_suffix = ".pmvn";
inline constexpr const char *k_version_request = "_PMVER";
inline constexpr const char *k_flat_list_marker = "LIST_OF_FILES";

// Offsets of a store made for a user name of `u` bytes.
inline size_t header_len(size_t u) { return u + 86; }
inline size_t final_fields_offset(size_t u) { return u + 30; }
inline size_t check_block_offset(size_t u) { return u + 86; }
inline size_t version_field_offset(size_t u) { return u + 254; }
inline size_t enchead_offset(size_t u) { return u + 263; }
inline size_t framed_path_offset(size_t u) { return u + 276; }
inline size_t side_header_len(size_t u) { return u + 50; }

// --- Headers.

// The first u+86 bytes of a data file before it is complete.
std::string encode_data_header(const std::string &user, int64_t mtime);
// The 53 bytes written at u+30 once the data file is complete.
std::string encode_final_fields(int64_t data_size, const std::string &md5_hex);

struct StoreHeader {
    int64_t mtime = 0; // data file: source time; side file: source size
    int64_t size = 0;  // the file's own recorded size
};
// Reads the header fields common to data and side files from their first
// u+50 bytes: "PM_HEAD", ":", exactly `user`, ":", 20 digits, ":", 20 digits.
// False when the bytes are anything else.
bool decode_store_header(std::string_view bytes, const std::string &user, StoreHeader &out);
// The MD5 text of a complete data file header (u+86 bytes); "" when the
// field is not 32 lower-case hexadecimal characters.
std::string decode_header_md5(std::string_view header, size_t u);

std::string encode_side_header(const std::string &user, int64_t source_size, int64_t side_size);

// --- Check block.

struct CheckEntry {
    int64_t start = 0, end = 0; // data-file offsets, end exclusive
};
// The ranges of the check entries of a data file of `file_size` bytes
// (empty for a data file that has nothing after its version field).
std::vector<CheckEntry> check_entry_ranges(int64_t file_size, size_t u);
// 168 bytes: the given entries with their checksums, unused entries filled.
std::string encode_check_block(const std::vector<CheckEntry> &ranges, const std::vector<std::string> &sums);
std::string default_check_block();
// The checksum of each used entry; false when the block is malformed.
bool decode_check_block(std::string_view block, std::vector<CheckEntry> &ranges, std::vector<std::string> &sums);

// --- Version field, encrypted path, small-file trailer.

std::string encode_version_field(int count);
// The count, or -1 when the 9 bytes are not ":PMVER" and three digits.
int decode_version_field(std::string_view bytes);

std::string encode_enchead(const std::string &framed);
// The length n of the framed path, or -1 when the 13 bytes are not
// ":ENCHEAD-" and four digits.
int decode_enchead(std::string_view bytes);

std::string encode_trailer(int64_t source_size, int32_t compressed_len);
// False when the 29 bytes are not "PM_SMALL:" and two numbers.
bool decode_trailer(std::string_view bytes, int64_t &source_size, int32_t &compressed_len);

// --- Side-file records.

std::string encode_side_record(const sum_buf &b);
// False when the text part does not hold the eight numbers in range or the
// text runs into the checksum bytes.
bool decode_side_record(std::string_view bytes, sum_buf &out);

// --- Names.

// The strong checksum of a store: the store seed, whatever checksum_seed
// holds (safe on any thread).
void store_checksum2(const char *data, size_t len, char *sum16);

// "&amp;" "&lt;" "&gt;" "&apos;" "&quot;" back to the characters.
std::string xml_unescape(const std::string &text);

// The plain store path of listed path `listed` in the store folder named `m`.
std::string plain_store_path(const std::string &m, const std::string &listed, bool flat);
// The store folder name (unescaped) and the rest of a plain store path;
// false when the path has no first component.
bool split_plain_store_path(const std::string &plain, std::string &m, std::string &rest);
uint32_t bucket_number(const std::string &plain);
std::string bucket_folder(uint32_t bucket);
// The 22-character data file name of a framed path ciphertext.
std::string store_file_name(std::string_view framed);

// Where a data file and its versions lie: the store folder, the bucket
// folder and the name.
struct StoreLocation {
    std::string store_dir; // the store folder, without a trailing "/"
    std::string bucket;    // "3985E31D<n>"
    std::string name;      // 22 characters
    std::string user;

    std::string data_path() const;
    std::string side_path() const;
    std::string version_path(int slot) const;
    std::string side_version_path(int slot) const;
    std::string version_dir() const; // the bucket folder of the version tree
};
// A backup: `p` is the store folder itself.
StoreLocation location_for_backup(const std::string &p, const std::string &plain, std::string_view framed,
                                  const std::string &user);
// A restore, listing or deletion: `p` is the folder above the store folder,
// whose name is the plain path's first component.
StoreLocation location_for_lookup(const std::string &p, const std::string &plain, std::string_view framed,
                                  const std::string &user);

// True for names that are never data files: "LDBNEW", "6D8E774E749", any
// name holding ".ver", ".serverbackup" (any case).
bool is_reserved_store_name(const std::string &name);
bool is_side_file_name(const std::string &name);

// --- Version slots. `exists(slot)` tells whether slot 1..20 is in use.

using SlotTest = std::function<bool(int)>;
// The lowest free slot of the search range, found by halving.
int lowest_free_slot(const SlotTest &exists);
// The slot freed before a new version goes into slot `f`.
int slot_to_drop(int f);
// The version count after a backup.
int version_count(const SlotTest &exists);
// The slots from the oldest to the newest, as listings and version requests
// walk them.
std::vector<int> version_walk(const SlotTest &exists);
// The newest used slot (the current file's stand-in when it is missing).
int newest_slot(const SlotTest &exists);

// A listed name with "_PMVER" and a number: the name without it and the
// number; false when the name has no such suffix.
bool split_version_request(const std::string &name, std::string &base, int &number);

} // namespace vomra
