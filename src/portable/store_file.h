// Writing and reading the data files and side files of a portable store
// (layouts in store_format.h). The client's backup and vomrad's export write
// through StoreFileWriter; restores, listings and vomrad's import read
// through read_store_file.
#pragma once

#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "portable/store_format.h"
#include "transfer/checksum.h"
#include "util/unique_fd.h"

namespace vomra {

enum class StoreWriteError {
    none,
    write, // a write was short (errno tells why)
    seek,  // a positioned write or read failed
    crc,   // the check block could not be made
};

// One data file (and, for sources above 32768 bytes, its side file) being
// written. Both files are created by open(); chunks are appended in file
// order; finish() writes the trailer or the last records and then the
// final header fields, the version count, the side file's size and the
// check block. Nothing is removed here: on failure the caller discards.
class StoreFileWriter {
  public:
    StoreFileWriter() = default;
    StoreFileWriter(const StoreFileWriter &) = delete;
    StoreFileWriter &operator=(const StoreFileWriter &) = delete;

    // Takes the open data file (and side file, -1 for a small source) and
    // writes their headers. `framed` is the framed path ciphertext.
    StoreWriteError start(unique_fd data, unique_fd side, const std::string &user, int64_t mtime,
                          int64_t source_size, const std::string &framed);
    // Appends one coded chunk; `record` (large sources) is its block record
    // with encrypted_offset counted from the chunk area.
    StoreWriteError add_chunk(const void *cipher, size_t len, const sum_buf *record);
    // Completes both files. `compressed_len` is the single chunk's (small
    // sources; 0 for an empty one).
    StoreWriteError finish(const std::string &md5_hex, int32_t compressed_len, int version_count);

    int data_fd() const { return data_.get(); }
    int side_fd() const { return side_.get(); }
    int64_t data_size() const { return data_size_; }
    int64_t side_size() const { return side_size_; }
    int64_t chunk_bytes() const { return chunk_bytes_; }
    int saved_errno() const { return errno_; }

  private:
    StoreWriteError append(unique_fd &fd, std::string &buf, int64_t &size, const void *p, size_t n);
    StoreWriteError flush(unique_fd &fd, std::string &buf);
    StoreWriteError put_at(int fd, const std::string &bytes, int64_t offset);

    unique_fd data_, side_;
    std::string user_;
    int64_t source_size_ = 0;
    int64_t data_size_ = 0, side_size_ = 0, chunk_bytes_ = 0;
    std::string data_buf_, side_buf_;
    int errno_ = 0;
};

// What a data file says about itself.
enum class StoreFileStatus {
    ok,
    open_failed, // errno tells why
    invalid,     // header, user, size or a field does not match
    incomplete,  // ":PMVER000": never completed
    no_path,     // no ":ENCHEAD-" block
};

struct StoreFileInfo {
    StoreFileStatus status = StoreFileStatus::invalid;
    bool header_ok = false;  // the header passed the integrity test
    int64_t file_size = 0;   // bytes of the data file
    int64_t mtime = 0;       // the header's time field
    int64_t stat_mtime = 0;  // the data file's own modification time
    uint32_t mode = 0;       // the data file's own mode
    int version_count = -1;  // -1: no version field
    std::string md5;         // "" when not a valid text
    std::string framed;      // the framed path ciphertext
    int64_t chunk_area = 0;  // offset of the chunk area
    bool has_trailer = false;
    int64_t trailer_size = 0;
    int32_t trailer_clen = 0;
    bool regular = false;    // a regular file
    struct stat st {};       // the data file's own status
    std::string start;       // the file's first bytes (all of a small data file)
    int err = 0;             // errno of an open failure
};

// Bytes read at once from the start of a data file.
inline constexpr int64_t k_store_read_ahead = 65536;

// Reads and tests a data file for `user`. With `time_tolerance` (backup)
// the header's time must lie within 3 seconds of the file's own time. The
// descriptor stays open in `fd` when asked for.
StoreFileInfo read_store_file(const std::string &path, const std::string &user, bool time_tolerance,
                              unique_fd *fd = nullptr);

// `n` bytes of the data file at `offset`, from `info.start` when it holds
// them; false when the file is shorter.
bool read_store_bytes(int fd, const StoreFileInfo &info, std::string &out, int64_t offset, size_t n);

// The side file's recorded source size after its header test (user, own
// size, and with `time_tolerance` its time against `data_mtime`); -1 when
// it cannot be opened (errno kept) and -2 when it is not valid.
int64_t read_side_header(const std::string &path, const std::string &user, int64_t data_mtime,
                         bool time_tolerance, unique_fd *fd = nullptr);

// The records of an open side file, in order; false when its length is not
// a whole number of records or one does not decode.
bool read_side_records(int fd, size_t u, std::vector<sum_buf> &out);

// Where a side record's ciphertext starts in the data file: the chunk area
// plus the record's offset; -1 for a negative offset or one whose sum passes
// the largest file offset, which every range check of a chunk refuses.
inline int64_t record_chunk_offset(const StoreFileInfo &info, const sum_buf &r) {
    if (info.chunk_area < 0 || r.encrypted_offset < 0 || r.encrypted_offset > INT64_MAX - info.chunk_area)
        return -1;
    return info.chunk_area + r.encrypted_offset;
}

// The recorded source size of a data file: from the side file when there is
// a valid one, else from the small-file trailer; -1 when neither says.
int64_t recorded_source_size(const StoreFileInfo &info, const std::string &side_path, const std::string &user,
                             bool time_tolerance);

// True when the check block of the open data file matches its bytes.
bool check_block_matches(int fd, const StoreFileInfo &info, size_t u);

} // namespace vomra
