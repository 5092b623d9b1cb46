#include "store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

#include "transfer/token.h"
#include "transfer/wire.h"
#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra::vomrad {

std::string normalise_item_path(const std::string &path) {
    if (path.size() > k_store_path_max) return "";
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.size() > k_store_name_max) return "";
        // Any byte a file name may hold is kept (tabs and other control
        // bytes included); only a zero byte cannot be part of a name.
        if (part.find('\0') != std::string::npos) return "";
        out += "/" + part;
    }
    return out;
}

} // namespace vomra::vomrad

namespace vomra::vomrad {

namespace {

constexpr char k_piece_magic[] = "VMRDPCS1";
constexpr size_t k_piece_magic_len = 8;
constexpr size_t k_write_buffer = 1 << 20;
constexpr size_t k_open_chunk_files = 32;
constexpr mode_t k_file_mode = 0600;

bool write_all_fd(int fd, const char *p, size_t n) {
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

std::string unique_tmp_name(const std::string &dir, const char *suffix) {
    static unsigned counter = 0;
    return dir + "/tmp-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + suffix;
}

} // namespace

std::string encode_piece_list(const std::vector<Piece> &pieces) {
    std::string out(k_piece_magic, k_piece_magic_len);
    append_int32(out, static_cast<int32_t>(pieces.size()));
    for (const Piece &p : pieces) {
        out += encode_longint(p.source);
        out += encode_longint(p.data_offset);
        append_int32(out, p.cipher_len);
        append_int32(out, p.compressed_len);
        append_int32(out, static_cast<int32_t>(p.record.size()));
        out += p.record;
    }
    return out;
}

namespace {

// The most bytes one piece takes: two longints in the long form, three ints
// and the longest record.
constexpr size_t k_piece_bytes_max = 12 + 12 + 4 + 4 + 4 + k_piece_record_max;
// Bytes of a piece list file read at once.
constexpr size_t k_piece_read = 65536;

// The magic and the piece count at the front of `r`, whose bytes (with
// `more` bytes after them) hold the whole list.
bool decode_piece_head(WireReader &r, size_t more, int32_t &count) {
    if (r.remaining() < k_piece_magic_len || memcmp(r.data + r.pos, k_piece_magic, k_piece_magic_len) != 0)
        return false;
    r.pos += k_piece_magic_len;
    // Each piece takes at least 16 bytes: the count cannot exceed what is there.
    return r.get_int(count) && count >= 0 && static_cast<size_t>(count) <= (r.remaining() + more) / 16;
}

bool decode_piece(WireReader &r, Piece &p) {
    int32_t rlen = 0;
    if (!r.get_longint(p.source) || !r.get_longint(p.data_offset) || !r.get_int(p.cipher_len) ||
        !r.get_int(p.compressed_len) || !r.get_int(rlen))
        return false;
    // A piece's ciphertext ends within the largest file offset.
    if (p.source < 0 || p.data_offset < 0 || p.cipher_len < 16 || p.cipher_len > 65536 ||
        p.cipher_len % 16 != 0 || p.data_offset > INT64_MAX - p.cipher_len || rlen < 0 ||
        static_cast<size_t>(rlen) > k_piece_record_max)
        return false;
    p.record.resize(static_cast<size_t>(rlen));
    return r.get_bytes(p.record.data(), p.record.size());
}

// Up to `n` more bytes of `fd` appended to `buf`; false on a read error.
bool read_more(int fd, std::string &buf, size_t n) {
    const size_t had = buf.size();
    buf.resize(had + n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = ::read(fd, buf.data() + had + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            buf.resize(had + got);
            return false;
        }
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    buf.resize(had + got);
    return true;
}

} // namespace

bool decode_piece_list(std::string_view bytes, std::vector<Piece> &pieces) {
    pieces.clear();
    WireReader r(bytes.data(), bytes.size());
    int32_t count = 0;
    if (!decode_piece_head(r, 0, count)) return false;
    pieces.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        Piece p;
        if (!decode_piece(r, p)) return false;
        pieces.push_back(std::move(p));
    }
    return r.remaining() == 0;
}

bool read_piece_list(int fd, std::vector<Piece> &pieces) {
    pieces.clear();
    struct stat st {};
    if (fstat(fd, &st) < 0 || st.st_size < 0) return false;
    // Read a block at a time: a damaged (or sparse) list stops at its first
    // bad piece, and memory follows the pieces that decode, never the size
    // the file claims.
    std::string buf;
    if (!read_more(fd, buf, k_piece_magic_len + 4)) return false;
    WireReader head(buf.data(), buf.size());
    int32_t count = 0;
    const size_t after =
        static_cast<size_t>(st.st_size) > buf.size() ? static_cast<size_t>(st.st_size) - buf.size() : 0;
    if (!decode_piece_head(head, after, count)) return false;
    pieces.reserve(std::min<size_t>(static_cast<size_t>(count), k_piece_read / 16));
    buf.clear();
    size_t at = 0;
    bool end = false;
    size_t left = after; // what the size says is still to come
    for (int32_t i = 0; i < count; ++i) {
        if (!end && buf.size() - at < k_piece_bytes_max) {
            buf.erase(0, at);
            at = 0;
            const size_t had = buf.size();
            // At most a block, and no more than the size says is left and a
            // byte to see the end: most lists are a few dozen bytes.
            const size_t want = std::min(k_piece_read, left + 1);
            if (!read_more(fd, buf, want)) return false;
            const size_t got = buf.size() - had;
            left = left > got ? left - got : 0;
            end = got < want;
        }
        WireReader r(buf.data(), buf.size());
        r.pos = at;
        Piece p;
        if (!decode_piece(r, p)) return false;
        at = r.pos;
        pieces.push_back(std::move(p));
    }
    // Nothing may follow the last piece.
    if (at != buf.size()) return false;
    buf.clear();
    return read_more(fd, buf, 1) && buf.empty();
}

bool piece_record(const Piece &p, sum_buf &out) {
    if (p.record.empty()) return false;
    WireReader r(p.record.data(), p.record.size());
    return decode_block_record(r, out) && r.remaining() == 0;
}

std::string account_versions_dir(const std::string &root, int64_t account) {
    return root + "/versions/" + std::to_string(account);
}

std::string versions_dir(const std::string &root, int64_t account, const std::string &device) {
    return account_versions_dir(root, account) + "/" + (device.empty() ? std::string("-") : device);
}

std::string chunk_file_path(const std::string &dir, int64_t version_id) {
    return dir + "/" + std::to_string(version_id) + ".chunks";
}

std::string piece_file_path(const std::string &dir, int64_t version_id) {
    return dir + "/" + std::to_string(version_id) + ".pieces";
}

bool VersionWriter::failed(std::string &err, const std::string &what) {
    error_number_ = errno;
    err = what + ": " + strerror(error_number_);
    return false;
}

VersionWriter::~VersionWriter() {
    if (!published_) discard();
}

bool VersionWriter::open(const std::string &dir, std::string &err) {
    dir_ = dir;
    tmp_chunks_ = unique_tmp_name(dir, ".chunks");
    const auto create = [this] {
        fd_.reset(::open(tmp_chunks_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, k_file_mode));
    };
    create();
    // The folder is made level by level only when it is missing, not for
    // every version.
    if (!fd_ && errno == ENOENT) {
        if (create_directory_path(dir + "/", 0700) < 0) {
            failed(err, "cannot create " + dir);
            tmp_chunks_.clear();
            return false;
        }
        create();
    }
    if (!fd_) {
        failed(err, "cannot create " + tmp_chunks_);
        tmp_chunks_.clear();
        return false;
    }
    return true;
}

bool VersionWriter::flush_buffer(std::string &err) {
    if (buffer_.empty()) return true;
    if (!write_all_fd(fd_.get(), buffer_.data(), buffer_.size())) return failed(err, "cannot write " + tmp_chunks_);
    buffer_.clear();
    return true;
}

bool VersionWriter::append(const unsigned char *data, size_t len, int64_t &offset, std::string &err) {
    if (!fd_) {
        err = "no chunk file open";
        return false;
    }
    offset = written_;
    buffer_.append(reinterpret_cast<const char *>(data), len);
    written_ += static_cast<int64_t>(len);
    return buffer_.size() < k_write_buffer || flush_buffer(err);
}

bool VersionWriter::finish(const std::vector<Piece> &pieces, std::string &err) {
    if (!flush_buffer(err)) return false;
    // The version now waits for its batch's commit with nothing more to
    // write: its buffer (up to 1 MiB and a chunk) goes back, or a batch of
    // large files would hold one per version.
    std::string().swap(buffer_);
    fd_.reset();
    tmp_pieces_ = unique_tmp_name(dir_, ".pieces");
    unique_fd fd(
        ::open(tmp_pieces_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, k_file_mode));
    if (!fd) {
        failed(err, "cannot create " + tmp_pieces_);
        tmp_pieces_.clear();
        return false;
    }
    const std::string bytes = encode_piece_list(pieces);
    if (!write_all_fd(fd.get(), bytes.data(), bytes.size())) return failed(err, "cannot write " + tmp_pieces_);
    return true;
}

bool VersionWriter::publish(int64_t version_id, std::string &err) {
    final_chunks_ = chunk_file_path(dir_, version_id);
    final_pieces_ = piece_file_path(dir_, version_id);
    if (rename(tmp_chunks_.c_str(), final_chunks_.c_str()) < 0 ||
        rename(tmp_pieces_.c_str(), final_pieces_.c_str()) < 0)
        return failed(err, "cannot rename the files of version " + std::to_string(version_id));
    published_ = true;
    return true;
}

void VersionWriter::discard() {
    fd_.reset();
    for (const std::string *p : {&tmp_chunks_, &tmp_pieces_, &final_chunks_, &final_pieces_})
        if (!p->empty()) unlink(p->c_str());
    tmp_chunks_.clear();
    tmp_pieces_.clear();
    final_chunks_.clear();
    final_pieces_.clear();
    buffer_.clear();
}

bool store_writable(const std::string &dir, int &error_number) {
    error_number = 0;
    if (create_directory_path(dir + "/", 0700) < 0) {
        error_number = errno;
        return false;
    }
    // A file can be made and written there, and the file system has room
    // left for this user.
    const std::string probe = unique_tmp_name(dir, ".probe");
    unique_fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, k_file_mode));
    if (!fd) {
        error_number = errno;
        return false;
    }
    const bool wrote = write_all_fd(fd.get(), "x", 1);
    if (!wrote) error_number = errno;
    fd.reset();
    unlink(probe.c_str());
    if (!wrote) return false;
    struct statvfs vfs {};
    if (statvfs(dir.c_str(), &vfs) == 0 && vfs.f_bavail == 0) {
        error_number = ENOSPC;
        return false;
    }
    return true;
}

bool sync_store_files(const std::string &dir, std::string &err) {
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || syncfs(fd.get()) < 0) {
        err = "cannot sync " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool sync_store_folder(const std::string &dir, std::string &err) {
    unique_fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd || fsync(fd.get()) < 0) {
        err = "cannot sync " + dir + ": " + strerror(errno);
        return false;
    }
    return true;
}

bool load_piece_list(const std::string &dir, int64_t version_id, std::vector<Piece> &pieces,
                     std::string &err) {
    const std::string path = piece_file_path(dir, version_id);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) {
        err = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    if (!read_piece_list(fd.get(), pieces)) {
        err = path + " is damaged";
        return false;
    }
    return true;
}

bool ChunkReader::read(int64_t version_id, const Piece &p, std::string &out, std::string &err) {
    const int64_t id = p.source ? p.source : version_id;
    auto it = open_.find(id);
    if (it == open_.end()) {
        if (open_.size() >= k_open_chunk_files) open_.clear();
        const std::string path = chunk_file_path(dir_, id);
        unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) {
            err = "cannot open " + path + ": " + strerror(errno);
            return false;
        }
        it = open_.emplace(id, std::move(fd)).first;
    }
    out.resize(static_cast<size_t>(p.cipher_len));
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = pread(it->second.get(), out.data() + got, out.size() - got,
                          static_cast<off_t>(p.data_offset) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got != out.size()) {
        err = "the chunk file of version " + std::to_string(id) + " is too short";
        return false;
    }
    return true;
}

} // namespace vomra::vomrad
