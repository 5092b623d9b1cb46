/*
 * Turns byte strings into length-prefixed records for a pipe and reads them back one at a time.
 * Encoding and writing are separate steps: the encoders return the finished bytes and
 * write_pass_bytes sends them unchanged. After -1 from read_pass_record the pipe may stand in the
 * middle of a record, so reading cannot simply go on.
 */
#include "session/passpipe.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

#include "util/util.h"

namespace vomra {

namespace {

// Reads up to `n` bytes; returns the count read before the data ended (a
// would-block or end of file), or -1 on a read error.
ssize_t read_some(int fd, char *buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

std::string encode_pass_record(std::string_view bytes) {
    // A longer payload would need a sixth length digit, which the fixed-width prefix has no room
    // for.
    if (bytes.size() > k_pass_record_max) bytes = bytes.substr(0, k_pass_record_max);
    char len[k_pass_record_len_digits + 1];
    snprintf(len, sizeof len, "%05d", static_cast<int>(bytes.size()));
    std::string out(len, k_pass_record_len_digits);
    out.append(bytes);
    return out;
}

std::string encode_pass_text_record(std::string_view text) {
    std::string bytes(text);
    bytes.push_back('\0');
    // An empty text becomes "00002" and two zero bytes; "ab" becomes "00003", the two letters and
    // one zero byte.
    if (text.empty()) bytes.push_back('\0');
    return encode_pass_record(bytes);
}

int read_pass_record(int fd, std::string &bytes, size_t max_len) {
    bytes.clear();
    char len[k_pass_record_len_digits];
    ssize_t got = read_some(fd, len, sizeof len);
    if (got < 0) return -1;
    if (got == 0) return 0;
    if (static_cast<size_t>(got) < sizeof len) {
        errno = ENODATA;
        return -1;
    }
    size_t n = 0;
    for (char c : len) {
        if (c < '0' || c > '9') {
            errno = EPROTO;
            return -1;
        }
        n = n * 10 + static_cast<size_t>(c - '0');
    }
    // Tested before the resize, so an excessive length allocates nothing; its payload stays unread
    // in the pipe.
    if (n > max_len) {
        errno = EMSGSIZE;
        return -1;
    }
    bytes.resize(n);
    got = read_some(fd, bytes.data(), n);
    if (got < 0) return -1;
    if (static_cast<size_t>(got) < n) {
        errno = ENODATA;
        return -1;
    }
    return 1;
}

bool write_pass_bytes(int fd, std::string_view data) { return write_all(fd, data.data(), data.size()); }

} // namespace vomra
