/*
 * Reads a file through one sliding window in memory and gathers received data in one shared write
 * buffer. map_file only records the starting state, map_ptr moves the window on demand and notes
 * the first read error, and unmap_file hands that error over. On the writing side, write_file
 * fills the buffer and flush_write_file writes out the rest. The buffer remembers no descriptor,
 * so it has to be flushed before data for another file arrives.
 */
#include "transfer/fileio.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr int32_t k_min_window = 262144;
constexpr size_t k_write_buffer = 262144;
constexpr size_t k_write_buffer_portable = 2293760;
constexpr int k_eof_status = 61;

struct WriteBuffer {
    std::vector<char> buf;
    size_t used = 0;
};
WriteBuffer wbuf;

} // namespace

// The product is taken in 64 bits because 3 large blocks would overflow 32. With blength 700 the
// minimum of 262144 applies and is rounded up to 375 blocks, 262500.
int32_t map_window_size(int32_t blength) {
    int64_t size = 3LL * blength;
    if (size < k_min_window) size = k_min_window;
    if (blength > 0) size = (size + blength - 1) / blength * blength;
    return static_cast<int32_t>(size);
}

map_struct map_file(int fd, int64_t len, int32_t read_size, int32_t blk_size) {
    map_struct m;
    m.fd = fd;
    m.file_size = len;
    // Where the descriptor really is: a window is read from there without a
    // seek only when that is the right place (-1 forces the first seek).
    m.p_fd_offset = fd >= 0 ? lseek(fd, 0, SEEK_CUR) : -1;
    if (blk_size > 0 && read_size % blk_size) read_size += blk_size - read_size % blk_size;
    m.def_window_size = read_size;
    return m;
}

const char *map_ptr(map_struct &map, int64_t offset, int32_t len) {
    if (len == 0) return nullptr;
    if (len < 0) {
        rprintf(FERROR, rerr_name(1089), static_cast<long>(len));
        exit_cleanup(RERR_FILEIO);
    }
    // The returned pointer holds only until a later call moves the window or unmap_file runs.
    if (offset >= map.p_offset && offset + len <= map.p_offset + map.p_len)
        return map.p.data() + (offset - map.p_offset);

    // A new window at `offset`: the preferred size, cut at the end of the
    // file but never shorter than `len`.
    int64_t window_start = offset;
    int64_t window_size = map.def_window_size;
    if (window_start + window_size > map.file_size) window_size = map.file_size - window_start;
    if (window_size < len) window_size = len;
    if (static_cast<int64_t>(map.p.size()) < window_size) map.p.resize(static_cast<size_t>(window_size));

    // Bytes of the old window that the new one still needs move down.
    int64_t read_start, read_offset;
    // Reuse needs the new start inside the old window and the new end at or past the old end. With
    // bytes 0 to 262144 loaded and a window wanted at 262000, 144 bytes move down and reading goes
    // on at 262144.
    if (window_start >= map.p_offset && window_start < map.p_offset + map.p_len &&
        window_start + window_size >= map.p_offset + map.p_len) {
        read_start = map.p_offset + map.p_len;
        read_offset = read_start - window_start;
        memmove(map.p.data(), map.p.data() + (window_start - map.p_offset), static_cast<size_t>(read_offset));
    } else {
        read_start = window_start;
        read_offset = 0;
    }
    int64_t read_size = window_size - read_offset;
    if (read_size <= 0) {
        rprintf(FERROR, rerr_name(1090), static_cast<long>(read_size));
        exit_cleanup(RERR_FILEIO);
    }
    if (map.p_fd_offset != read_start) {
        off_t got = lseek(map.fd, read_start, SEEK_SET);
        if (got != read_start) {
            rsyserr(FERROR, errno, "lseek returned %.0f, not %.0f", static_cast<double>(got),
                    static_cast<double>(read_start));
            exit_cleanup(RERR_FILEIO);
        }
        map.p_fd_offset = read_start;
    }
    map.p_offset = window_start;
    map.p_len = static_cast<int32_t>(window_size);

    char *dst = map.p.data() + read_offset;
    while (read_size > 0) {
        ssize_t n = read(map.fd, dst, static_cast<size_t>(read_size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The window still counts as full after an error, so later calls inside it get the
            // zeros without another read.
            if (!map.status) map.status = n < 0 ? errno : k_eof_status;
            memset(dst, 0, static_cast<size_t>(read_size));
            break;
        }
        map.p_fd_offset += n;
        dst += n;
        read_size -= n;
    }
    return map.p.data() + (offset - map.p_offset);
}

// The descriptor is left open; only the record is reset.
int unmap_file(map_struct &map) {
    int status = map.status;
    map = map_struct{};
    return status;
}

int write_file(int f, const char *buf, size_t len) {
    if (wbuf.buf.empty()) wbuf.buf.resize(opt.portable ? k_write_buffer_portable : k_write_buffer);
    if (wbuf.used + len > wbuf.buf.size()) {
        if (flush_write_file(f) < 0) return -1;
    }
    // The flush above has already emptied the buffer, so an oversized piece written directly keeps
    // its place in the output.
    if (len > wbuf.buf.size()) return write_all(f, buf, len) ? static_cast<int>(len) : -1;
    memcpy(wbuf.buf.data() + wbuf.used, buf, len);
    wbuf.used += len;
    return static_cast<int>(len);
}

int flush_write_file(int f) {
    if (!wbuf.used) return 0;
    int r = write_all(f, wbuf.buf.data(), wbuf.used) ? 0 : -1;
    // Cleared on failure too, so a later flush does not repeat the same bytes.
    wbuf.used = 0;
    return r;
}

} // namespace vomra
