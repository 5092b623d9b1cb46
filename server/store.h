// What the server keeps, and where.
//
// Item paths. A path from the client names an item relative to the account's
// root ("/docs/a" and "docs/a" are the same item). A path is refused when it
// is empty or only "/", holds a ".." element, a zero byte, an element longer
// than 255 bytes, or is longer than 4095 bytes. Every other byte is part of
// the name as the client sent it (control bytes too); the log escapes them.
//
// Items: the catalogue (catalogue.h) holds one item row per path of
// an account's device (account id, device number, path: unique), folders and
// files alike, with the mode, time and size the client listed, the trash flag
// and the attributes the item changes set, and the id of the current version.
// Backups, restores, listings and the item changes (item_tree.h) all work on
// these rows.
// Each backup that changes a file adds a version row (numbered 1, 2, ... per
// item) with the client's version stamp, size, time, mode, the MD5 text the
// client sent, the time it was stored, the checksum text and seek ids of the
// client's list when it sent them, and a trash flag.
// A folder's versions are not kept.
//
// The content of a version lives in the versions folder of its account and
// device, DIR/versions/<account id>/<device number>/:
//
//   <version id>.chunks   the ciphertexts of the coded chunks sent in that
//                         backup, one after the other, exactly as received
//   <version id>.pieces   the piece list: the version's content in file order,
//                         one piece per coded chunk, literal or matched
//
// A matched block is not stored again: its piece points at the chunk file
// of the version that received the ciphertext (a piece always names the
// version that holds the bytes, never a version that refers to them in turn),
// so removing a version later must keep the chunk files other versions still
// name. Each piece keeps the block record the client sent for it exactly as
// received (the literal chunks of a file of more than 32768 bytes and every
// matched block carry one; the literal chunks of a smaller file carry only
// their compressed length). The block list of a version, sent for a changed
// file in a backup and for a delta in a restore, is made of these records;
// a version whose pieces do not all carry a record has no block list.
// Every block list and every transfer of an account uses the account's own
// checksum seed, the same in every session: a block's strong checksum depends
// on the seed, and blocks stored long ago are matched in later sessions.
//
// Both files are written under temporary names in the same folder, flushed
// to the disk and renamed once the catalogue row of the version exists; the
// catalogue change is committed after the renames, so a version is either
// complete or absent (a crash can leave unreferenced files behind, never a
// row without its files).
//
// Piece-list file layout (all integers little-endian, transfer/wire.h):
//   8 bytes    "VMRDPCS1"
//   int        number of pieces
//   per piece:
//     longint  source: id of the version whose chunk file holds the
//              ciphertext; 0 for this version's own chunk file
//     longint  offset of the ciphertext in that chunk file
//     int      ciphertext length (16..65536, a multiple of 16)
//     int      signed compressed length (protect/cipher.h)
//     int      record length r (0: no record)
//     r bytes  the block record as the client sent it (transfer/token.h)
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "transfer/checksum.h"
#include "util/unique_fd.h"

namespace vomra::vomrad {

inline constexpr size_t k_store_path_max = 4095;
inline constexpr size_t k_store_name_max = 255;

// The normalised form "/a/b" of a client path, or "" when it is refused.
std::string normalise_item_path(const std::string &path);

// --- Versions of backed-up files.

// Block length of every block list the server sends.
inline constexpr int32_t k_store_block_length = 32768;
// Longest record a piece may carry (the largest block record is 80 bytes).
inline constexpr size_t k_piece_record_max = 96;

struct Piece {
    int64_t source = 0;      // version holding the ciphertext; 0: this version
    int64_t data_offset = 0; // position of the ciphertext in that version's chunk file
    int32_t cipher_len = 0;
    int32_t compressed_len = 0;
    std::string record; // the block record bytes as received ("" none)
};

std::string encode_piece_list(const std::vector<Piece> &pieces);
// False for bytes that are not a piece list (wrong magic, truncated, a piece
// out of bounds, trailing bytes).
bool decode_piece_list(std::string_view bytes, std::vector<Piece> &pieces);
// The same for the piece list in the open file `fd`, read from its current
// position a block at a time; false as well on a read error.
bool read_piece_list(int fd, std::vector<Piece> &pieces);

// The block record of a piece; false when it has none or it does not decode.
bool piece_record(const Piece &p, sum_buf &out);

// DIR/versions/<account id>: the versions of every device of an account.
std::string account_versions_dir(const std::string &root, int64_t account);
// DIR/versions/<account id>/<device> ("-" stands for a session without device).
std::string versions_dir(const std::string &root, int64_t account, const std::string &device);
std::string chunk_file_path(const std::string &dir, int64_t version_id);
std::string piece_file_path(const std::string &dir, int64_t version_id);

// A version being written: its chunk file and piece list under temporary
// names until publish. The temporary files are removed unless published.
class VersionWriter {
  public:
    VersionWriter() = default;
    ~VersionWriter();
    VersionWriter(const VersionWriter &) = delete;
    VersionWriter &operator=(const VersionWriter &) = delete;

    // Creates the folder when missing and the temporary chunk file.
    bool open(const std::string &dir, std::string &err);
    // Appends one ciphertext; its offset in the chunk file is returned in `offset`.
    bool append(const unsigned char *data, size_t len, int64_t &offset, std::string &err);
    int64_t chunk_bytes() const { return written_; }
    // Writes out the chunk file and the piece list (temporary names). They
    // reach the disk with the next sync of the folder's file system.
    bool finish(const std::vector<Piece> &pieces, std::string &err);
    // Renames both files to the names of `version_id`.
    bool publish(int64_t version_id, std::string &err);
    // Removes the files (temporary or, after publish, the final ones).
    void discard();
    // The system error of the last failure (ENOSPC for a full disk, ...).
    int error_number() const { return error_number_; }

  private:
    bool flush_buffer(std::string &err);
    // Records errno and puts "WHAT: reason" in `err`; false.
    bool failed(std::string &err, const std::string &what);
    int error_number_ = 0;
    std::string dir_, tmp_chunks_, tmp_pieces_, final_chunks_, final_pieces_;
    unique_fd fd_;
    std::string buffer_;
    int64_t written_ = 0;
    bool published_ = false;
};

// True when versions can be stored in `dir` (created when missing): a file
// can be made and written there and the file system has room left; else
// false with the system error (EACCES, EROFS, ENOSPC, ...) in `error_number`.
bool store_writable(const std::string &dir, int &error_number);

// Flushes every file written in `dir`'s file system to the disk (before the
// renames of a batch) and then the folder itself (after them).
bool sync_store_files(const std::string &dir, std::string &err);
bool sync_store_folder(const std::string &dir, std::string &err);

bool load_piece_list(const std::string &dir, int64_t version_id, std::vector<Piece> &pieces,
                     std::string &err);

// Reads stored ciphertext, keeping a few chunk files open.
class ChunkReader {
  public:
    explicit ChunkReader(std::string dir) : dir_(std::move(dir)) {}
    // The ciphertext of a piece of version `version_id` (a source of 0 means
    // that version itself). False when the file is missing or too short.
    bool read(int64_t version_id, const Piece &p, std::string &out, std::string &err);

  private:
    std::string dir_;
    std::map<int64_t, unique_fd> open_;
};

} // namespace vomra::vomrad
