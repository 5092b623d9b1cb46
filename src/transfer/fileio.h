// File access for the transfer: a read window over an open file, and
// buffered writing of received data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vomra {

// A read window over an open file. The window holds `p_len` valid bytes of
// the file from `p_offset` on.
struct map_struct {
    int64_t file_size = 0;
    int64_t p_offset = 0;
    int64_t p_fd_offset = 0;
    std::vector<char> p;
    int32_t p_len = 0;
    int32_t def_window_size = 0;
    int fd = -1;
    int status = 0; // first read error (61 for a read of 0 bytes), 0 when none
};

// Records descriptor, size, the descriptor's current position and the
// preferred window (rounded up to a multiple of `blk_size` when that is
// given). Nothing is read yet.
map_struct map_file(int fd, int64_t len, int32_t read_size, int32_t blk_size);

// `len` bytes of the file at `offset` (a length of 0 gives nullptr). Bytes
// that cannot be read are zeros and the first error is kept in `status`.
// A negative length ends the run with code 11.
const char *map_ptr(map_struct &map, int64_t offset, int32_t len);

// The window's first read error (0 when none).
int unmap_file(map_struct &map);

// The window size of the sender and the receiver: 3 block lengths, at least
// 262144 bytes, rounded up to a multiple of the block length.
int32_t map_window_size(int32_t blength);

// Buffered writing of received data: pieces are collected until the next
// one does not fit, then written out completely. A piece is at most
// 65536 bytes. -1 on a write error (errno set).
int write_file(int f, const char *buf, size_t len);
int flush_write_file(int f);

} // namespace vomra
