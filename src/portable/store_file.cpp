/*
 * Builds a store's data file and side file through in-memory buffers, and reads them back while
 * testing headers, sizes and sums. Writing runs in the order start, add_chunk for each chunk in
 * file order, then finish, which fills in the header fields that depend on the final sizes. Until
 * then the data file carries version count 0, which read_store_file reports as incomplete. On the
 * reading side, the first bytes stay in StoreFileInfo, so that later tests of a small file need no
 * second read. The side-file readers work separately, and recorded_source_size joins both sources
 * of the size.
 */
#include "portable/store_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vomra {

namespace {

// Appended bytes are written out in pieces of about this size.
constexpr size_t k_write_piece = 1 << 20;

bool pwrite_all(int fd, const char *p, size_t n, int64_t offset) {
    while (n) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A zero-byte write sets no errno, so one is supplied for callers that save it.
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= size_t(w);
        offset += w;
    }
    return true;
}

// Reads up to `n` bytes at `offset`; fewer only at the end of the file.
bool pread_full(int fd, std::string &out, size_t n, int64_t offset) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += size_t(r);
    }
    // Cut to what was read: true alone does not mean that n bytes arrived, so callers that need
    // them all compare the size as well.
    out.resize(got);
    return true;
}

int64_t file_mtime(const struct stat &st) {
    return static_cast<int64_t>(st.st_mtime);
}

} // namespace

// ---------------------------------------------------------------- writing

StoreWriteError StoreFileWriter::start(unique_fd data, unique_fd side, const std::string &user, int64_t mtime,
                                       int64_t source_size, const std::string &framed) {
    data_ = std::move(data);
    side_ = std::move(side);
    user_ = user;
    source_size_ = source_size;
    data_size_ = side_size_ = chunk_bytes_ = 0;
    data_buf_.clear();
    side_buf_.clear();
    // The check block and the version count are placeholders here. finish overwrites them in
    // place, so they must take up the same number of bytes as the final values, or the path and
    // the chunks behind them would be at the wrong offsets.
    const std::string head = encode_data_header(user, mtime) + default_check_block() + encode_version_field(0) +
                             encode_enchead(framed);
    if (StoreWriteError e = append(data_, data_buf_, data_size_, head.data(), head.size()); e != StoreWriteError::none)
        return e;
    if (side_) {
        // The size is given as 0 because it is not known yet; finish puts the real one in its
        // place.
        const std::string sh = encode_side_header(user, source_size, 0);
        return append(side_, side_buf_, side_size_, sh.data(), sh.size());
    }
    return StoreWriteError::none;
}

StoreWriteError StoreFileWriter::add_chunk(const void *cipher, size_t len, const sum_buf *record) {
    if (StoreWriteError e = append(data_, data_buf_, data_size_, cipher, len); e != StoreWriteError::none) return e;
    // Counts ciphertext alone, while data_size_ also takes in the header, the framed path and the
    // trailer.
    chunk_bytes_ += int64_t(len);
    if (record && side_) {
        const std::string r = encode_side_record(*record);
        return append(side_, side_buf_, side_size_, r.data(), r.size());
    }
    return StoreWriteError::none;
}

StoreWriteError StoreFileWriter::finish(const std::string &md5_hex, int32_t compressed_len, int version_count) {
    const size_t u = user_.size();
    // Without a side file the trailer carries the source size and the compressed length. It must
    // be appended before data_size_ is used below, because the recorded size and the check ranges
    // include it.
    if (!side_) {
        const std::string t = encode_trailer(source_size_, compressed_len);
        if (StoreWriteError e = append(data_, data_buf_, data_size_, t.data(), t.size()); e != StoreWriteError::none)
            return e;
    }
    const std::string final_fields = encode_final_fields(data_size_, md5_hex);
    const std::string version = encode_version_field(version_count);
    const std::vector<CheckEntry> ranges = check_entry_ranges(data_size_, u);
    if (ranges.empty()) return StoreWriteError::crc;
    std::vector<std::string> sums;
    char sum[k_sum_length];
    // append empties the buffer whenever it reaches 1048576 bytes, so the two sizes agree just
    // when no flush has happened. A file of 40000 bytes has 40000 in both; once a first piece has
    // gone out, the buffer holds less than the total.
    if (data_buf_.size() == size_t(data_size_)) {
        // Nothing is on the disk yet: the file is completed in memory and
        // written once.
        data_buf_.replace(final_fields_offset(u), final_fields.size(), final_fields);
        data_buf_.replace(version_field_offset(u), version.size(), version);
        // The sums are taken after the two fields above are in place, since a range may cover
        // them, and the check block goes in last because it is made from the sums.
        for (const CheckEntry &r : ranges) {
            store_checksum2(data_buf_.data() + r.start, size_t(r.end - r.start), sum);
            sums.emplace_back(sum, k_sum_length);
        }
        data_buf_.replace(check_block_offset(u), k_check_block_len, encode_check_block(ranges, sums));
        if (StoreWriteError e = flush(data_, data_buf_); e != StoreWriteError::none) return e;
    } else {
        // The buffered tail has to be on the file first, because the ranges are read back from the
        // descriptor below and reach into it.
        if (StoreWriteError e = flush(data_, data_buf_); e != StoreWriteError::none) return e;
        if (StoreWriteError e = put_at(data_.get(), final_fields, int64_t(final_fields_offset(u)));
            e != StoreWriteError::none)
            return e;
        if (StoreWriteError e = put_at(data_.get(), version, int64_t(version_field_offset(u)));
            e != StoreWriteError::none)
            return e;
        // The check block covers bytes written above; they are read back.
        std::string bytes;
        for (const CheckEntry &r : ranges) {
            // Reading back means that the data descriptor must be open for reading as well as
            // writing.
            if (!pread_full(data_.get(), bytes, size_t(r.end - r.start), r.start) ||
                bytes.size() != size_t(r.end - r.start)) {
                errno_ = errno;
                return StoreWriteError::seek;
            }
            store_checksum2(bytes.data(), bytes.size(), sum);
            sums.emplace_back(sum, k_sum_length);
        }
        // Written last, from sums of the finished bytes. A failure here is reported as crc, not as
        // write.
        if (!pwrite_all(data_.get(), encode_check_block(ranges, sums).data(), k_check_block_len,
                        int64_t(check_block_offset(u)))) {
            errno_ = errno;
            return StoreWriteError::crc;
        }
    }
    if (side_) {
        // Same choice as for the data file: a side file that was never flushed is completed in
        // memory and written once.
        if (side_buf_.size() == size_t(side_size_)) {
            char size[32];
            // Twenty digits with leading zeros, so that the field keeps its width: a size of 1234
            // becomes 00000000000000001234 and nothing after it moves.
            snprintf(size, sizeof size, "%020lld", static_cast<long long>(side_size_));
            side_buf_.replace(final_fields_offset(u), 20, size);
            return flush(side_, side_buf_);
        }
        if (StoreWriteError e = flush(side_, side_buf_); e != StoreWriteError::none) return e;
        char size[32];
        snprintf(size, sizeof size, "%020lld", static_cast<long long>(side_size_));
        return put_at(side_.get(), size, int64_t(final_fields_offset(u)));
    }
    return StoreWriteError::none;
}

// The size counts bytes accepted, not bytes on the disk. A piece can exceed the limit: 1000000
// buffered bytes plus a chunk of 200000 go out together as 1200000.
StoreWriteError StoreFileWriter::append(unique_fd &fd, std::string &buf, int64_t &size, const void *p, size_t n) {
    buf.append(static_cast<const char *>(p), n);
    size += int64_t(n);
    return buf.size() >= k_write_piece ? flush(fd, buf) : StoreWriteError::none;
}

// Writes at the descriptor's current position, so pieces must be flushed in order. On failure the
// buffer stays whole although part of it may have been written; flushing again would repeat those
// bytes, so the file has to be given up.
StoreWriteError StoreFileWriter::flush(unique_fd &fd, std::string &buf) {
    const char *p = buf.data();
    size_t n = buf.size();
    while (n) {
        const ssize_t w = write(fd.get(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            errno_ = w == 0 ? EIO : errno;
            return StoreWriteError::write;
        }
        p += w;
        n -= size_t(w);
    }
    buf.clear();
    return StoreWriteError::none;
}

StoreWriteError StoreFileWriter::put_at(int fd, const std::string &bytes, int64_t offset) {
    if (!pwrite_all(fd, bytes.data(), bytes.size(), offset)) {
        errno_ = errno;
        // These two errors mean that the descriptor cannot be positioned or the offset is not
        // accepted, so they count as a seek failure and not as a failed write.
        return errno_ == ESPIPE || errno_ == EINVAL ? StoreWriteError::seek : StoreWriteError::write;
    }
    return StoreWriteError::none;
}

// ---------------------------------------------------------------- reading

StoreFileInfo read_store_file(const std::string &path, const std::string &user, bool time_tolerance,
                              unique_fd *fd_out) {
    StoreFileInfo info;
    const size_t u = user.size();
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    // The open is tested first, so errno comes from whichever call failed.
    if (!fd || fstat(fd.get(), &st) < 0) {
        info.status = StoreFileStatus::open_failed;
        info.err = errno;
        return info;
    }
    info.st = st;
    info.file_size = st.st_size;
    info.stat_mtime = file_mtime(st);
    info.mode = st.st_mode;
    info.regular = S_ISREG(st.st_mode);
    // One read takes the whole of a small data file, and the head of any.
    std::string &head = info.start;
    StoreHeader h;
    // The tests stop at the first failure. The size in the header must equal the real file size,
    // so a file cut short or grown afterwards is refused here. A time difference equal to the
    // tolerance still passes. Returning from here closes the descriptor and leaves fd_out
    // untouched.
    if (!info.regular || !pread_full(fd.get(), head, size_t(std::min<int64_t>(st.st_size, k_store_read_ahead)), 0) ||
        !decode_store_header(head, user, h) || h.size != st.st_size ||
        (time_tolerance && llabs(h.mtime - info.stat_mtime) > k_time_tolerance)) {
        info.status = StoreFileStatus::invalid;
        return info;
    }
    info.header_ok = true;
    info.mtime = h.mtime;
    info.md5 = decode_header_md5(head, u);
    // A head too short for the field leaves the count at -1, which is refused below; the test also
    // keeps substr from throwing.
    if (head.size() >= version_field_offset(u) + k_version_field_len)
        info.version_count = decode_version_field(std::string_view(head).substr(version_field_offset(u)));
    if (info.version_count < 0) {
        info.status = StoreFileStatus::invalid;
    } else if (info.version_count == 0) {
        info.status = StoreFileStatus::incomplete;
    } else {
        const int n = head.size() >= framed_path_offset(u)
                          ? decode_enchead(std::string_view(head).substr(enchead_offset(u)))
                          : -1;
        std::string framed;
        // The path is taken from the head when it lies wholly inside it, else read from the file.
        // A failed or short read ends as no_path through the length test below.
        if (n > 0 && head.size() >= framed_path_offset(u) + size_t(n))
            framed = head.substr(framed_path_offset(u), size_t(n));
        else if (n > 0 && !pread_full(fd.get(), framed, size_t(n), int64_t(framed_path_offset(u))))
            framed.clear();
        if (n <= 0 || framed.size() != size_t(n)) {
            info.status = StoreFileStatus::no_path;
        } else {
            info.framed = std::move(framed);
            // Set for a complete file with a path and otherwise left at 0, which also skips the
            // trailer test below.
            info.chunk_area = int64_t(framed_path_offset(u)) + n;
            info.status = StoreFileStatus::ok;
        }
    }
    if (info.chunk_area > 0 && info.file_size >= info.chunk_area + int64_t(k_trailer_len)) {
        const int64_t at = info.file_size - int64_t(k_trailer_len);
        std::string t;
        if (at + int64_t(k_trailer_len) <= int64_t(head.size()))
            t = head.substr(size_t(at), k_trailer_len);
        else
            pread_full(fd.get(), t, k_trailer_len, at);
        info.has_trailer = decode_trailer(t, info.trailer_size, info.trailer_clen);
    }
    // Reached for incomplete files, files without a path and files with a bad version count too,
    // so the caller must look at the status and not take an open descriptor as success.
    if (fd_out) *fd_out = std::move(fd);
    return info;
}

bool read_store_bytes(int fd, const StoreFileInfo &info, std::string &out, int64_t offset, size_t n) {
    // The head serves requests that lie wholly inside it. With 65536 bytes held, 1000 bytes at
    // offset 64000 are copied, while 1000 at 65000 would end at 66000 and are all read from the
    // file. `info` must describe the same file as `fd`.
    if (offset >= 0 && offset + int64_t(n) <= int64_t(info.start.size())) {
        out.assign(info.start, size_t(offset), n);
        return true;
    }
    return pread_full(fd, out, n, offset) && out.size() == n;
}

int64_t read_side_header(const std::string &path, const std::string &user, int64_t data_mtime,
                         bool time_tolerance, unique_fd *fd_out) {
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) < 0) return -1;
    std::string head;
    StoreHeader h;
    // The time test uses the side file's own modification time, because its header holds the
    // source size where a data file holds its time.
    if (!S_ISREG(st.st_mode) || !pread_full(fd.get(), head, side_header_len(user.size()), 0) ||
        !decode_store_header(head, user, h) || h.size != st.st_size ||
        (time_tolerance && llabs(data_mtime - file_mtime(st)) > k_time_tolerance))
        return -2;
    if (fd_out) *fd_out = std::move(fd);
    // The side header's first number is the source size.
    return h.mtime;
}

bool read_side_records(int fd, size_t u, std::vector<sum_buf> &out) {
    out.clear();
    struct stat st {};
    if (fstat(fd, &st) < 0) return false;
    const int64_t body = st.st_size - int64_t(side_header_len(u));
    // A body of length 0 passes and gives an empty list.
    if (body < 0 || body % int64_t(k_side_record_len) != 0) return false;
    // Read and decoded a block of records at a time: a damaged (or sparse)
    // side file stops at its first bad record, and memory follows the
    // records that decode, never the size the file claims.
    constexpr int64_t k_records_per_read = 4096;
    std::string bytes;
    for (int64_t at = 0; at < body;) {
        // The last block is shorter: 10000 records are read as 4096, 4096 and 1808.
        const int64_t n = std::min<int64_t>(body - at, k_records_per_read * int64_t(k_side_record_len));
        if (!pread_full(fd, bytes, size_t(n), int64_t(side_header_len(u)) + at) || bytes.size() != size_t(n))
            return false;
        for (size_t i = 0; i < bytes.size(); i += k_side_record_len) {
            sum_buf b;
            // On failure `out` keeps the records decoded so far, so the caller must go by the
            // result.
            if (!decode_side_record(std::string_view(bytes).substr(i, k_side_record_len), b)) return false;
            out.push_back(b);
        }
        at += n;
    }
    return true;
}

int64_t recorded_source_size(const StoreFileInfo &info, const std::string &side_path, const std::string &user,
                             bool time_tolerance) {
    const int64_t side = read_side_header(side_path, user, info.mtime, time_tolerance);
    if (side >= 0) return side;
    // The trailer is consulted just when the side file does not exist. One that is present but
    // invalid, or cannot be opened for another reason, gives -1, so that a large file's last bytes
    // are not taken for its size. errno is still the one left by read_side_header, so no call may
    // come between.
    if (side == -1 && errno == ENOENT && info.has_trailer) return info.trailer_size;
    return -1;
}

bool check_block_matches(int fd, const StoreFileInfo &info, size_t u) {
    std::vector<CheckEntry> ranges;
    std::vector<std::string> sums;
    std::string block;
    if (!read_store_bytes(fd, info, block, int64_t(check_block_offset(u)), k_check_block_len) ||
        !decode_check_block(block, ranges, sums))
        return false;
    // The ranges are worked out afresh from the real file size and must equal the stored ones, so
    // a block that lists fewer or shorter ranges cannot pass, even if its sums are right.
    const std::vector<CheckEntry> expected = check_entry_ranges(info.file_size, u);
    if (ranges.size() != expected.size()) return false;
    std::string bytes;
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start != expected[i].start || ranges[i].end != expected[i].end) return false;
        if (!read_store_bytes(fd, info, bytes, ranges[i].start, size_t(ranges[i].end - ranges[i].start)))
            return false;
        char sum[k_sum_length];
        store_checksum2(bytes.data(), bytes.size(), sum);
        if (sums[i].compare(0, k_sum_length, sum, k_sum_length) != 0) return false;
    }
    return true;
}

} // namespace vomra
