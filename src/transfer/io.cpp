/*
 * Carries bytes between this process, the server socket and an internal message pipe, and reads
 * files-from lists. Writers fill a buffer through writefd; io_flush frames it when multiplexing is
 * on and passes it to writefd_unbuffered. Reads from the server go through readfd_unbuffered,
 * which unpacks messages, acts on those that are not data and returns the rest. Both directions
 * share `io`, and a wait in one serves other work: a blocked write reads the message pipe, a
 * blocked read forwards the files-from list. The descriptors must be set before traffic starts,
 * and io_reset puts all state back to its defaults.
 */
#include "transfer/io.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report/itemlog.h"
#include "report/progress.h"
#include "transfer/bwlimit.h"
#include "util/clock.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

StreamState stream;
// File indexes to be redone, in the order they came through the message pipe. A -1 among them
// comes from a "done" message and is not an index. read_msg_fd appends, io_reset empties.
std::deque<int32_t> redo_list;

namespace {

// Upper bound of one raw files-from chunk. The coded buffer of k_filesfrom_coded_max bytes has to
// hold such a chunk after compression and encryption, so the two sizes must be changed together.
constexpr size_t k_filesfrom_chunk = 2048;
constexpr size_t k_filesfrom_read = 4096;
constexpr size_t k_read_ahead = 65536;
constexpr int k_filesfrom_coded_max = 4196;
constexpr size_t k_pipe_piece = k_pipe_piece_max;
constexpr int k_cancel_poll_every = 1000;
constexpr int k_cancel_requested = 3;

// A message with its header, written from `pos` on.
struct QueuedMsg {
    std::string bytes;
    size_t pos = 0;
};

// All state of the stream layer in one object, so that io_reset can restore it by assigning a
// fresh one. A descriptor of -1 means the channel is not in use, and much of the code branches on
// that.
struct IoState {
    int sock_f_in = -1, sock_f_out = -1;
    int msg_fd_in = -1, msg_fd_out = -1;
    int io_filesfrom_f_in = -1, io_filesfrom_f_out = -1;

    std::vector<char> iobuf_out; // empty: no output buffering
    // Bytes of iobuf_out that are filled. It reaches IO_BUFFER_SIZE just inside writefd, which
    // empties the buffer before it goes on.
    size_t iobuf_out_cnt = 0;
    std::vector<char> iobuf_in;  // empty: no input buffer
    size_t iobuf_in_pos = 0, iobuf_in_remaining = 0;
    // Bytes of the multiplexed server stream read ahead of the message
    // reader (whole messages are read in one system call, not a header and
    // a payload each); every read of the socket takes them first.
    std::vector<char> ahead;
    // The unread bytes are those from ahead_pos up to ahead_len; when the two are equal nothing is
    // left and read_timeout may fill the buffer again.
    size_t ahead_pos = 0, ahead_len = 0;

    // msg2genr waits for room in the pipe msg_fd_out. msg2sndr holds messages for the server that
    // came up while a raw write was under way and would have landed in the middle of another
    // message.
    std::deque<QueuedMsg> msg2genr, msg2sndr;

    int io_multiplexing_in = 0, io_multiplexing_out = 0;
    // Depth of raw writes in progress. While it is not zero, io_flush leaves iobuf_out alone, so
    // buffered data cannot cut into the bytes being written.
    int no_flush = 0;
    // While set, send_msg queues on msg2sndr instead of writing, and io_flush does not empty that
    // queue. Code that sets it saves the old value and puts it back, because these calls nest.
    int defer_forwarding_messages = 0;

    int io_timeout = 0;
    int select_timeout = 60;
    int allowed_lull = 0;

    // Files-from forwarding.
    std::string ff_pending;
    // Last byte put into ff_pending. It starts as zero, so line ends at the head of the list are
    // squeezed away like repeated ones.
    char ff_lastchar = 0;

    unsigned write_waits = 0, read_calls = 0;

    void (*output_barrier)() = nullptr; // see io_set_output_barrier
};
IoState io;

[[noreturn]] void stream_error() { exit_cleanup(RERR_STREAMIO); }

// Asks for a cancel at every k_cancel_poll_every-th call, that is at calls 1000, 2000 and so on,
// to keep the check cheap on hot paths. The counter stands still without the option. _exit leaves
// at once, so buffered output is not flushed.
void poll_cancel(unsigned &counter) {
    if (!opt.add_prog_no_split) return;
    if (++counter % k_cancel_poll_every == 0 && checkforcancel() == k_cancel_requested) _exit(1);
}

// Waits for the given events; false when nothing became ready (time-out or
// interruption). EBADF ends the run with code 10.
bool wait_poll(std::vector<pollfd> &fds, int timeout_secs) {
    // poll takes milliseconds, the callers give seconds. Callers loop on a false result, so an
    // interrupted wait simply starts again.
    int n = poll(fds.data(), fds.size(), timeout_secs * 1000);
    if (n > 0) return true;
    if (n < 0 && errno == EBADF) exit_cleanup(RERR_SOCKETIO);
    for (const pollfd &p : fds)
        if (p.revents & POLLNVAL) exit_cleanup(RERR_SOCKETIO);
    // Only a full time-out gets here with 0. check_timeout then ends the run if the server has
    // been silent for too long; otherwise the caller waits another round.
    if (n == 0) check_timeout();
    return false;
}

std::string make_msg(int code, const void *buf, size_t len) {
    std::string m(k_msg_header_len, '\0');
    encode_msg_header(reinterpret_cast<unsigned char *>(m.data()), code, len);
    m.append(static_cast<const char *>(buf), len);
    return m;
}

// Writes queued messages to the internal pipe; with `wait` a full pipe is
// waited for, else the flush stops there.
void flush_msg2genr(bool wait) {
    // The front message stays queued until its last byte is written. After a partial write `pos`
    // marks where to go on, so the reader of the pipe sees whole messages in order even when
    // several flushes are needed for one.
    while (!io.msg2genr.empty() && io.msg_fd_out >= 0) {
        QueuedMsg &m = io.msg2genr.front();
        ssize_t n = write(io.msg_fd_out, m.bytes.data() + m.pos, m.bytes.size() - m.pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Other errors leave the queue as it is and are not reported from here.
            if (errno != EWOULDBLOCK && errno != EAGAIN) return;
            if (!wait) return;
            std::vector<pollfd> fds{{io.msg_fd_out, POLLOUT, 0}};
            wait_poll(fds, io.select_timeout);
            continue;
        }
        m.pos += static_cast<size_t>(n);
        if (m.pos == m.bytes.size()) io.msg2genr.pop_front();
    }
}

void writefd_unbuffered(int fd, const char *buf, size_t len);

void flush_msg2sndr() {
    while (!io.msg2sndr.empty() && io.io_multiplexing_out) {
        // The message is taken off the queue before it is written, and deferring is switched on
        // meanwhile: the write may wait and serve the message pipe, and a message arriving then
        // has to join the queue rather than be sent inside this one.
        QueuedMsg m = std::move(io.msg2sndr.front());
        io.msg2sndr.pop_front();
        // Counted here because send_msg does not count a message it queues.
        stats.total_written += static_cast<int64_t>(m.bytes.size());
        int saved = io.defer_forwarding_messages;
        io.defer_forwarding_messages = 1;
        writefd_unbuffered(io.sock_f_out, m.bytes.data(), m.bytes.size());
        io.defer_forwarding_messages = saved;
    }
}

void mplex_write(int code, const char *buf, size_t len) {
    unsigned char header[k_msg_header_len];
    encode_msg_header(header, code, len);
    // Short payloads are joined to their header and leave in one write where the socket allows it.
    // Longer ones are not copied and take two writes.
    if (len <= 1020) {
        std::string m(reinterpret_cast<char *>(header), k_msg_header_len);
        m.append(buf, len);
        writefd_unbuffered(io.sock_f_out, m.data(), m.size());
        return;
    }
    writefd_unbuffered(io.sock_f_out, reinterpret_cast<char *>(header), k_msg_header_len);
    int saved = io.defer_forwarding_messages;
    // The header is out and announces `len` bytes, so nothing but the payload may follow. Without
    // this a message read from the pipe during a wait could be sent between the two and the server
    // would take it for payload.
    io.defer_forwarding_messages = 1;
    writefd_unbuffered(io.sock_f_out, buf, len);
    io.defer_forwarding_messages = saved;
    // Messages held back during the payload go out now, unless an outer write is still deferring.
    if (!io.defer_forwarding_messages) flush_msg2sndr();
}

// After a failed write to the server: show what the server still has to say
// (its last error), then end the run.
[[noreturn]] void write_failed(int fd) {
    if (fd == io.sock_f_out) {
        // Nothing more can be framed for a server that does not accept writes. Reading goes on,
        // and handle_server_message shows the messages still on their way.
        io.io_multiplexing_out = 0;
        if (io.io_multiplexing_in && io.sock_f_in >= 0) {
            // Limits the wait for last words to a server silence of about 30 seconds. The loop
            // below has no exit of its own: it ends when a read fails, the input closes or
            // check_timeout gives up, each of which ends the run.
            set_io_timeout(30);
            stream.ignore_timeout = 0;
            char scratch[2048];
            while (true) readfd(io.sock_f_in, scratch, sizeof scratch);
        }
    }
    stream_error();
}

// Writes all `len` bytes or does not return. A partial write advances `total` and the loop goes on
// from there; a full descriptor leads to a wait in which the message pipe is read, so that a
// process blocked on writing to that pipe can move on.
void writefd_unbuffered(int fd, const char *buf, size_t len) {
    const int saved_defer = io.defer_forwarding_messages;
    io.no_flush++;
    size_t total = 0;
    while (total < len) {
        // Write at once; wait (and serve the message pipe) only when the
        // descriptor cannot take more.
        size_t n = len - total;
        // With a bandwidth limit each write is capped, so the pauses of sleep_for_bwlimit are
        // spread between small pieces instead of following one large burst.
        if (opt.bwlimit_writemax > 0 && n > static_cast<size_t>(opt.bwlimit_writemax))
            n = static_cast<size_t>(opt.bwlimit_writemax);
        ssize_t ret = write(fd, buf + total, n);
        if (ret <= 0) {
            if (ret < 0 && errno == EINTR) continue;
            if (ret < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
                poll_cancel(io.write_waits);
                std::vector<pollfd> fds{{fd, POLLOUT, 0}};
                // Kept in a local because read_msg_fd sets the member to -1 while it works. The
                // second poll entry exists just when this value is not negative, and the test of
                // fds[1] relies on that.
                const int msg_in = io.msg_fd_in;
                if (msg_in >= 0) fds.push_back({msg_in, POLLIN, 0});
                if (!wait_poll(fds, io.select_timeout)) continue;
                if (fds[0].revents & POLLERR) rsyserr(FINFO, errno, "select exception on fd %d", fd);
                // A hang-up is read as well: the read then meets the end of the pipe and ends the
                // run, where ignoring it would make poll return at once again and again.
                if (msg_in >= 0 && (fds[1].revents & (POLLIN | POLLHUP))) read_msg_fd();
                continue;
            }
            write_failed(fd);
        }
        // Set after the first bytes have gone, not before. Until then a message from the pipe may
        // still be sent ahead in one piece; from here on it would split what is being written.
        io.defer_forwarding_messages = 1;
        if (fd == io.sock_f_out) {
            if (io.io_timeout || report.am_generator) stream.last_io_out = now_seconds();
            sleep_for_bwlimit(static_cast<int>(ret));
        }
        total += static_cast<size_t>(ret);
    }
    io.no_flush--;
    io.defer_forwarding_messages = saved_defer;
}

// Reads the local files-from list into the forwarding buffer: line ends
// become zero bytes (unless the list is already zero-separated), runs of zero
// bytes are squeezed, and the end of the list becomes the end marker.
void filesfrom_read_chunk() {
    char buf[k_filesfrom_chunk];
    ssize_t n = read(io.io_filesfrom_f_in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
        // The end marker is an empty name, so the list must close with two zero bytes in a row.
        // For "a\nb" the last byte sent was "b": two zeros, one ending the name and one as the
        // marker. For "a\n" the zero after "a" has already gone, so one is enough.
        io.ff_pending.assign(io.ff_lastchar == '\0' ? 1 : 2, '\0');
        io.io_filesfrom_f_in = -1;
        return;
    }
    for (ssize_t i = 0; i < n; ++i) {
        char c = buf[i];
        if (!opt.eol_nulls && (c == '\n' || c == '\r')) c = '\0';
        // Turns "a\r\nb" into a, zero, b. A second zero would read as an empty name, which ends
        // the list for the receiver, so blank lines must not get through. If a chunk holds nothing
        // else, ff_pending stays empty and another chunk is read.
        if (c == '\0' && io.ff_lastchar == '\0') continue; // squeeze, and no zero after a zero
        io.ff_pending += c;
        io.ff_lastchar = c;
    }
}

// Sends the pending files-from chunk, compressed and encrypted with the login
// key: int coded length, int compressed length, the coded bytes.
void filesfrom_send_chunk() {
    unsigned char coded[k_filesfrom_coded_max];
    int compressed_len = 0;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(io.ff_pending.data()),
                                  static_cast<int>(io.ff_pending.size()), coded, &compressed_len,
                                  k_filesfrom_coded_max, aes_key_login_enc, true);
    if (n <= 0) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        exit_cleanup(RERR_OK);
    }
    std::string out(8, '\0');
    put_int32(reinterpret_cast<unsigned char *>(out.data()), n);
    put_int32(reinterpret_cast<unsigned char *>(out.data()) + 4, compressed_len);
    out.append(reinterpret_cast<char *>(coded), static_cast<size_t>(n));
    // writefd_unbuffered does no counting of its own, so the chunk with its 8 header bytes is
    // added here when it goes to the server socket.
    if (io.io_filesfrom_f_out == io.sock_f_out) stats.total_written += static_cast<int64_t>(out.size());
    // Cleared before the write, not after it. The write may wait and read the message pipe, which
    // leads back to read_timeout_raw, and a chunk still pending there would be sent a second time.
    io.ff_pending.clear();
    writefd_unbuffered(io.io_filesfrom_f_out, out.data(), out.size());
}

// The lowest-level read: at least one byte from `fd`, serving the message
// pipe and the files-from forwarding while it waits.
// One read attempt; true with `n` set when it gave bytes or the end of the
// input, false when it would block (errors end the run).
bool try_read(int fd, char *buf, size_t len, bool allow_eof, size_t &n);

size_t read_timeout_raw(int fd, char *buf, size_t len, bool allow_eof);

size_t read_timeout(int fd, char *buf, size_t len, bool allow_eof = false) {
    if (fd != io.sock_f_in) return read_timeout_raw(fd, buf, len, allow_eof);
    if (io.ahead_pos == io.ahead_len) {
        // Only a multiplexed stream is read ahead: before it starts (and
        // after it ends) the bytes beyond the caller's are not this reader's.
        if (!io.io_multiplexing_in || len >= k_read_ahead) return read_timeout_raw(fd, buf, len, allow_eof);
        io.ahead.resize(k_read_ahead);
        io.ahead_len = read_timeout_raw(fd, io.ahead.data(), io.ahead.size(), allow_eof);
        io.ahead_pos = 0;
        // Counted as received when taken, as an unbuffered read would.
        stats.total_read -= static_cast<int64_t>(io.ahead_len);
        if (io.ahead_len == 0) return 0;
    } else if (io.io_timeout) {
        // Bytes read ahead earlier still count as a sign of life when they are used. Otherwise
        // slow work on a full buffer could look like a silent server to check_timeout.
        stream.last_io_in = now_seconds();
    }
    const size_t n = std::min(len, io.ahead_len - io.ahead_pos);
    memcpy(buf, io.ahead.data() + io.ahead_pos, n);
    io.ahead_pos += n;
    stats.total_read += static_cast<int64_t>(n);
    return n;
}

size_t read_timeout_raw(int fd, char *buf, size_t len, bool allow_eof) {
    if (fd == io.sock_f_in && io.output_barrier) {
        // Output queued elsewhere goes out before the stream waits: the
        // server may be waiting for it.
        size_t n;
        // The first attempt comes before the barrier runs, so while input is plentiful the queued
        // output can keep gathering. It is left out when the pipe or the files-from list needs
        // serving.
        if (io.io_filesfrom_f_out < 0 && io.msg2genr.empty() && try_read(fd, buf, len, allow_eof, n)) return n;
        io.output_barrier();
    }
    // From here the read may have to wait. Buffered requests are sent first, since the server
    // could be waiting for them and neither side would move.
    io_flush(0);
    // Read at once when nothing else waits to be served; wait only when
    // the descriptor has nothing yet.
    if (io.io_filesfrom_f_out < 0 && io.msg2genr.empty()) {
        size_t n;
        if (try_read(fd, buf, len, allow_eof, n)) return n;
    }
    while (true) {
        // The list is built anew in each round because what there is to serve changes. Entry 0 is
        // the descriptor being read; the others are found through genr_i and ff_i, which stay -1
        // when they were not added.
        std::vector<pollfd> fds{{fd, POLLIN, 0}};
        int genr_i = -1, ff_i = -1;
        if (io.msg_fd_out >= 0 && !io.msg2genr.empty()) {
            genr_i = static_cast<int>(fds.size());
            fds.push_back({io.msg_fd_out, POLLOUT, 0});
        }
        if (io.io_filesfrom_f_out >= 0) {
            // Forwarding takes turns: a pending chunk waits for the output to take it, and only an
            // empty buffer is refilled from the local list. So at most one chunk is held in
            // memory.
            if (!io.ff_pending.empty()) {
                ff_i = static_cast<int>(fds.size());
                fds.push_back({io.io_filesfrom_f_out, POLLOUT, 0});
            } else if (io.io_filesfrom_f_in >= 0) {
                ff_i = static_cast<int>(fds.size());
                fds.push_back({io.io_filesfrom_f_in, POLLIN, 0});
            } else {
                // The end marker has been sent and the local list is finished. Clearing the output
                // descriptor ends the forwarding and lets later reads use the direct path above.
                io.io_filesfrom_f_out = -1;
            }
        }
        if (!wait_poll(fds, io.select_timeout)) continue;

        if (genr_i >= 0 && fds[genr_i].revents) flush_msg2genr(false);
        if (ff_i >= 0 && fds[ff_i].revents) {
            if (io.ff_pending.empty())
                filesfrom_read_chunk();
            else
                filesfrom_send_chunk();
        }
        if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        size_t n;
        if (try_read(fd, buf, len, allow_eof, n)) return n;
    }
}

bool try_read(int fd, char *buf, size_t len, bool allow_eof, size_t &got) {
    ssize_t n = read(fd, buf, len);
    if (n > 0) {
        if (fd == io.sock_f_in) {
            stats.total_read += n;
            if (io.io_timeout) stream.last_io_in = now_seconds();
        }
        got = static_cast<size_t>(n);
        return true;
    }
    if (n < 0) {
        if (errno == EINTR || errno == EWOULDBLOCK || errno == EAGAIN) return false;
        if (fd == io.sock_f_in) {
            // Multiplexing is switched off before the report, so that the error text is not framed
            // for a connection that has just failed.
            io.io_multiplexing_out = 0;
            rsyserr(FSOCKERR, errno, "read error");
        } else {
            rsyserr(FERROR, errno, "read error");
        }
        stream_error();
    }
    // Callers that do not allow an end of input can rely on at least one byte per successful call;
    // loops such as read_exact_raw need that to finish.
    if (allow_eof) {
        got = 0;
        return true;
    }
    // In this state a closed connection is the expected end and the run finishes with success.
    if (fd == io.sock_f_in && stream.kluge_around_eof) exit_cleanup(RERR_OK);
    rprintf(FERROR, "vomra: connection unexpectedly closed (%.0f bytes received so far) [%s]\n",
            static_cast<double>(stats.total_read), who_am_i());
    stream_error();
}

// Reads exactly `len` bytes with the lowest-level reader.
void read_exact_raw(int fd, char *buf, size_t len) {
    while (len) {
        size_t n = read_timeout(fd, buf, len);
        buf += n;
        len -= n;
    }
}

// A text message from the server: encrypted with the login pair.
std::string decrypt_message(std::string payload, int line) {
    std::string plain;
    if (decrypt_command_parameter(payload, plain, false, aes_key_login_dec) < 0) {
        rprintf(FERROR, "\nDecryption failed %s %d", "readfd_unbuffered", line);
        exit_cleanup(RERR_OK);
    }
    return plain;
}

// Shows a server text. In a backup, the sync-size marker, the quota notice
// and the first in-sync text get their special treatment.
void show_server_text(int code, const std::string &text) {
    if (opt.isbackup == 1) {
        // The number right after the marker is the size, read up to the first character that is
        // not a digit. The text itself is not shown.
        if (size_t at = text.find(k_sync_size_marker); at != std::string::npos) {
            set_syncfilesize(strtoll(text.c_str() + at + strlen(k_sync_size_marker), nullptr, 10));
        } else if (!report.is_hardlimit && text.find("skipped-over limit") != std::string::npos) {
            report.is_hardlimit = 1;
            // The notice is printed once. From then on is_hardlimit changes which text counts as
            // the first in-sync one, from "kB/s" to "FILE IN SYNC".
            rwrite(code, text.data(), static_cast<long>(text.size()));
        } else if (!stream.is_syncfile &&
                   text.find(report.is_hardlimit ? "FILE IN SYNC" : "kB/s") != std::string::npos) {
            stream.is_syncfile = 1;
            show_progress(0, 0, nullptr, 1, text.c_str(), "NA");
        } else {
            rwrite(code, text.data(), static_cast<long>(text.size()));
        }
        // Tested after every text, so the run ends right after the quota notice when this option
        // is set.
        if (report.is_hardlimit && opt.add_prog_no_split) {
            msleep(2000);
            exit_cleanup(RERR_OK);
        }
        return;
    }
    rwrite(code, text.data(), static_cast<long>(text.size()));
}

std::string read_payload(int fd, size_t len) {
    std::string payload(len, '\0');
    read_exact_raw(fd, payload.data(), len);
    return payload;
}

// One message from the server's multiplexed stream (not MSG_DATA), checked
// before its payload is read.
void handle_server_message(int fd, int code, size_t len) {
    // What was queued before the message is shown (and sent) before it.
    if (io.output_barrier) io.output_barrier();
    switch (check_server_message(code, len)) {
    case ServerMsg::text: {
        std::string text = decrypt_message(read_payload(fd, len), __LINE__);
        show_server_text(code, text);
        break;
    }
    case ServerMsg::success: {
        // The 4 bytes name a file index; a framed ciphertext cannot fit in
        // them, so the index is taken as it is. It has no effect here.
        char idx[4];
        read_exact_raw(fd, idx, sizeof idx);
        break;
    }
    case ServerMsg::deleted: {
        std::string name = decrypt_message(read_payload(fd, len), __LINE__);
        // A directory is sent with a trailing "/".
        mode_t mode = S_IFREG;
        if (name.size() > 1 && name.back() == '/') {
            name.pop_back();
            mode = S_IFDIR;
        }
        log_delete(name, mode);
        break;
    }
    case ServerMsg::copied: {
        std::string payload = read_payload(fd, len);
        if (!payload.empty() && payload.back() == '\0') {
            payload.pop_back();
            log_copied(payload.c_str(), S_IFDIR);
        } else {
            log_copied(payload.c_str(), S_IFREG);
        }
        break;
    }
    case ServerMsg::too_long:
        rprintf(FERROR, rerr_name(1118), code, static_cast<long>(len), who_am_i());
        stream_error();
    case ServerMsg::bad_length:
        rprintf(FERROR, rerr_name(1117), code, static_cast<long>(len), who_am_i());
        stream_error();
    case ServerMsg::data:
    case ServerMsg::unexpected:
        rprintf(FERROR, rerr_name(1119), code, who_am_i());
        stream_error();
    }
}

// Reads from the server stream: buffered data first, else the next messages.
size_t readfd_unbuffered(int fd, char *buf, size_t len) {
    poll_cancel(io.read_calls);
    if (io.iobuf_in.empty() || fd != io.sock_f_in) return read_timeout(fd, buf, len);

    // Applies after multiplexing was closed while its buffer still exists: the plain stream is
    // then read through the same buffer. Data left from the last message is used up first.
    if (!io.io_multiplexing_in && io.iobuf_in_remaining == 0) {
        io.iobuf_in_remaining = read_timeout(fd, io.iobuf_in.data(), io.iobuf_in.size());
        io.iobuf_in_pos = 0;
    }
    while (true) {
        if (io.iobuf_in_remaining) {
            // May return fewer bytes than asked for; readfd repeats the call until it has them
            // all.
            size_t n = len < io.iobuf_in_remaining ? len : io.iobuf_in_remaining;
            memcpy(buf, io.iobuf_in.data() + io.iobuf_in_pos, n);
            io.iobuf_in_pos += n;
            io.iobuf_in_remaining -= n;
            // The next read may have to wait for the server, so our own output goes out as soon as
            // the input is used up.
            if (!io.iobuf_in_remaining) io_flush(0);
            return n;
        }
        unsigned char header[k_msg_header_len];
        read_exact_raw(fd, reinterpret_cast<char *>(header), sizeof header);
        int code;
        size_t msg_len;
        decode_msg_header(header, code, msg_len);
        if (code == MSG_DATA) {
            // The buffer grows to the message and is not shrunk again. It is drained at this
            // point, so no unread byte is lost. An empty data message leaves nothing to return and
            // the loop reads the next header.
            if (msg_len > io.iobuf_in.size()) io.iobuf_in.resize(msg_len);
            read_exact_raw(fd, io.iobuf_in.data(), msg_len);
            io.iobuf_in_pos = 0;
            io.iobuf_in_remaining = msg_len;
            continue;
        }
        handle_server_message(fd, code, msg_len);
    }
}

bool is_generator() { return report.am_generator != 0; }

} // namespace

void io_set_sock_fds(int f_in, int f_out) {
    io.sock_f_in = f_in;
    io.sock_f_out = f_out;
    // The exit routine writes out whatever is still buffered for the server.
    exit_hooks.flush_stream = [] { io_flush(1); };
}

void set_msg_fd_in(int fd) { io.msg_fd_in = fd; }

void set_msg_fd_out(int fd) {
    io.msg_fd_out = fd;
    // Non-blocking, so that flush_msg2genr can stop at a full pipe and keep the rest queued. A
    // blocking pipe could stall both processes, each waiting for the other to read.
    if (fd >= 0) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

int get_msg_fd_in() { return io.msg_fd_in; }

void io_set_output_barrier(void (*barrier)()) { io.output_barrier = barrier; }

void io_set_filesfrom_fds(int f_in, int f_out) {
    io.io_filesfrom_f_in = f_in;
    io.io_filesfrom_f_out = f_out;
    io.ff_pending.clear();
    io.ff_lastchar = 0;
}

// Half the time-out, rounded up, is the longest silence before a keep-alive: 61 gives 31. A single
// poll waits for the time-out itself between 1 and 60 seconds and 60 otherwise, so 30 gives 30,
// while 0 and 300 give 60.
void set_io_timeout(int secs) {
    io.io_timeout = secs;
    io.allowed_lull = (secs + 1) / 2;
    io.select_timeout = (secs >= 1 && secs <= 60) ? secs : 60;
}

int io_allowed_lull() { return io.allowed_lull; }

void io_start_buffering_out() {
    if (!io.iobuf_out.empty()) return;
    io.iobuf_out.resize(IO_BUFFER_SIZE);
    io.iobuf_out_cnt = 0;
}

void io_end_buffering() {
    io_flush(1);
    // With multiplexing on the buffer stays, because io_flush builds the data messages from it.
    if (!io.io_multiplexing_out) {
        io.iobuf_out.clear();
        io.iobuf_out.shrink_to_fit();
    }
}

void io_start_multiplex_out() {
    // What was buffered so far belongs to the plain stream and must leave before the flag is set,
    // or it would be framed as a data message.
    io_flush(1);
    io_start_buffering_out();
    io.io_multiplexing_out = 1;
}

void io_start_multiplex_in() {
    io_flush(1);
    if (io.iobuf_in.size() < IO_INPUT_BUFFER_SIZE) io.iobuf_in.resize(IO_INPUT_BUFFER_SIZE);
    io.io_multiplexing_in = 1;
}

void close_multiplexing_in() { io.io_multiplexing_in = 0; }

void close_multiplexing_out() { io.io_multiplexing_out = 0; }

bool io_multiplexing_in_on() { return io.io_multiplexing_in != 0; }

void io_reset() {
    // The hook goes first, so that an exit from here on does not flush a stream that has been
    // reset. Queued messages and unread input are dropped, and the descriptors are forgotten, not
    // closed.
    if (exit_hooks.flush_stream) exit_hooks.flush_stream = nullptr;
    io = IoState{};
    stream = StreamState{};
    redo_list.clear();
}

// Looks at the input without consuming it. The result counts what is left in iobuf_in, not the
// read-ahead; with fewer than 4 bytes left, the missing ones enter `first` as zero.
size_t io_unread_input(int32_t &first) {
    unsigned char b[4] = {};
    const size_t n = io.iobuf_in_remaining;
    if (n) memcpy(b, io.iobuf_in.data() + io.iobuf_in_pos, n < sizeof b ? n : sizeof b);
    first = get_int32(b);
    return n;
}

void writefd(int fd, const void *buf_, size_t len) {
    const char *buf = static_cast<const char *>(buf_);
    // The pipe carries whole messages with headers and is written through send_msg. Raw bytes in
    // it would put its reader out of step, so this ends the run.
    if (fd == io.msg_fd_out) {
        rprintf(FERROR, "%s", rerr_name(1024));
        exit_cleanup(RERR_PROTOCOL);
    }
    if (fd == io.sock_f_out) stats.total_written += static_cast<int64_t>(len);
    if (io.iobuf_out.empty() || fd != io.sock_f_out) {
        writefd_unbuffered(fd, buf, len);
        return;
    }
    // A large piece on the plain stream goes out in one write once what is
    // buffered before it has gone.
    if (len >= IO_BUFFER_SIZE && !io.io_multiplexing_out && !io.no_flush) {
        io_flush(0);
        if (!io.iobuf_out_cnt) {
            writefd_unbuffered(fd, buf, len);
            return;
        }
    }
    while (len) {
        size_t n = IO_BUFFER_SIZE - io.iobuf_out_cnt;
        if (n > len) n = len;
        memcpy(io.iobuf_out.data() + io.iobuf_out_cnt, buf, n);
        io.iobuf_out_cnt += n;
        buf += n;
        len -= n;
        if (io.iobuf_out_cnt == IO_BUFFER_SIZE) {
            io_flush(0);
            // io_flush did nothing because no_flush is set. The full buffer is copied and its
            // count cleared before the write, which leaves room for the rest of `buf`.
            if (io.iobuf_out_cnt == IO_BUFFER_SIZE) { // a raw write is in progress: write around it
                std::vector<char> pending(io.iobuf_out.begin(), io.iobuf_out.begin() + IO_BUFFER_SIZE);
                io.iobuf_out_cnt = 0;
                writefd_unbuffered(fd, pending.data(), pending.size());
            }
        }
    }
}

// The argument matters for the pipe alone: not zero waits until the pipe has taken everything, 0
// stops when it is full. Data for the server is written completely in both cases, unless a raw
// write is in progress.
void io_flush(int flush_it_all) {
    if (io.msg_fd_out >= 0) flush_msg2genr(flush_it_all != 0);
    if (!io.defer_forwarding_messages) flush_msg2sndr();
    if (io.iobuf_out_cnt && !io.no_flush) {
        std::vector<char> pending(io.iobuf_out.begin(), io.iobuf_out.begin() + io.iobuf_out_cnt);
        // Cleared before writing, so that a call made during the wait finds an empty buffer and
        // does not send these bytes again.
        io.iobuf_out_cnt = 0;
        if (io.io_multiplexing_out)
            mplex_write(MSG_DATA, pending.data(), pending.size());
        else
            writefd_unbuffered(io.sock_f_out, pending.data(), pending.size());
    }
}

// Takes one of three ways: into the pipe when there is one, onto msg2sndr during a raw write, else
// straight to the server. Returns 0 when there is no pipe and multiplexing is off, so the message
// went nowhere; 1 can also mean that it is still queued.
int send_msg(int code, const void *buf, size_t len) {
    if (io.msg_fd_out >= 0) {
        io.msg2genr.push_back({make_msg(code, buf, len), 0});
        flush_msg2genr(false);
        return 1;
    }
    if (io.defer_forwarding_messages) {
        if (!io.io_multiplexing_out) return 0;
        io.msg2sndr.push_back({make_msg(code, buf, len), 0});
        return 1;
    }
    if (!io.io_multiplexing_out) return 0;
    // Data buffered earlier is sent first and so keeps its place before the message.
    io_flush(0);
    stats.total_written += static_cast<int64_t>(len + k_msg_header_len);
    mplex_write(code, static_cast<const char *>(buf), len);
    return 1;
}

// Like the last part of send_msg, but it goes to the server even when a pipe is set and does not
// look at the deferring flag.
int io_multiplex_write(int code, const void *buf, size_t len) {
    if (!io.io_multiplexing_out) return 0;
    io_flush(0);
    stats.total_written += static_cast<int64_t>(len + k_msg_header_len);
    mplex_write(code, static_cast<const char *>(buf), len);
    return 1;
}

void write_int(int f, int32_t x) {
    unsigned char b[4];
    put_int32(b, x);
    writefd(f, b, 4);
}

void write_shortint(int f, unsigned x) {
    std::string b;
    append_shortint(b, x);
    writefd(f, b.data(), b.size());
}

void write_longint(int f, int64_t x) {
    std::string b = encode_longint(x);
    writefd(f, b.data(), b.size());
}

void write_byte(int f, unsigned char c) { writefd(f, &c, 1); }

std::string vstring_prefix(size_t len) {
    if (len > k_vstring_max) {
        rprintf(FERROR, rerr_name(1097), static_cast<int>(len), static_cast<int>(k_vstring_max));
        exit_cleanup(RERR_PROTOCOL);
    }
    return encode_vstring_len(len);
}

void write_vstring(int f, const void *str, size_t len) {
    const std::string prefix = vstring_prefix(len);
    writefd(f, prefix.data(), prefix.size());
    if (len) writefd(f, str, len);
}

void write_buf(int f, const void *buf, size_t len) { writefd(f, buf, len); }

void write_sbuf(int f, const char *s) { writefd(f, s, strlen(s)); }

void io_printf(int f, const char *format, ...) {
    char buf[k_msg_text_max];
    va_list ap;
    va_start(ap, format);
    int len = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have. A value equal to the buffer size
    // already means a lost character, because of the closing zero. The run ends rather than
    // sending a cut line.
    if (len < 0 || static_cast<size_t>(len) >= sizeof buf) {
        rprintf(FERROR, "%s", rerr_name(1025));
        stream_error();
    }
    writefd(f, buf, static_cast<size_t>(len));
}

void readfd(int fd, void *buf_, size_t n) {
    char *buf = static_cast<char *>(buf_);
    while (n) {
        size_t got = readfd_unbuffered(fd, buf, n);
        buf += got;
        n -= got;
    }
}

int32_t read_int(int f) {
    unsigned char b[4];
    readfd(f, b, 4);
    return get_int32(b);
}

unsigned read_shortint(int f) {
    unsigned char b[2];
    readfd(f, b, 2);
    // Low byte first: the bytes 0x00 0x20 give 0x2000.
    return static_cast<unsigned>(b[0]) | static_cast<unsigned>(b[1]) << 8;
}

int64_t read_longint(int f) {
    int32_t v = read_int(f);
    // -1 is the escape for values sent in 8 bytes. 3000000000 does not fit in 32 bits and arrives
    // as -1 followed by the full number; 5 arrives as 4 bytes alone.
    if (v != -1) return v;
    unsigned char b[8];
    readfd(f, b, 8);
    return get_int64(b);
}

unsigned char read_byte(int f) {
    unsigned char c;
    readfd(f, &c, 1);
    return c;
}

int read_vstring(int f, std::string &out, size_t bufsize) {
    size_t len = read_byte(f);
    // A set high bit announces a second length byte: 0x81 0x2C is 1 * 256 + 44 = 300. Two bytes
    // reach 32767 at most.
    if (len & 0x80) len = (len & 0x7F) * 256 + read_byte(f);
    out.assign(len, '\0');
    if (len) readfd(f, out.data(), len);
    // Checked after the text has been read, so that the stream stays in step even when the text is
    // refused. `bufsize` counts a closing zero, so the longest accepted text has bufsize - 1
    // bytes.
    if (len >= bufsize) {
        rprintf(FERROR, rerr_name(1121), static_cast<int>(len), static_cast<int>(bufsize) - 1);
        out.clear();
        return -1;
    }
    return static_cast<int>(len);
}

void read_buf(int f, void *buf, size_t len) { readfd(f, buf, len); }

std::string read_sbuf(int f, size_t len) {
    std::string s(len, '\0');
    readfd(f, s.data(), len);
    return s;
}

// True only for a line ended by a line feed. A zero byte gives false, and so does reaching
// `maxlen`, where whatever follows stays unread. Carriage returns are dropped wherever they stand.
bool read_line(int f, std::string &line, size_t maxlen) {
    line.clear();
    while (line.size() < maxlen) {
        char c;
        readfd(f, &c, 1);
        if (c == '\r') continue;
        if (c == '\n') return true;
        if (c == '\0') return false;
        line += c;
    }
    return false;
}

// Returns 1 for a full line, 0 for a zero byte or a line of `maxlen` characters, -1 when the input
// ends. Characters read before the end of input remain in `line`.
int read_line_or_eof(int f, std::string &line, size_t maxlen) {
    line.clear();
    while (line.size() < maxlen) {
        char c;
        if (!io.iobuf_in.empty() && f == io.sock_f_in) {
            readfd(f, &c, 1); // multiplexed: an end of input ends the run as usual
        } else if (read_timeout(f, &c, 1, true) == 0) {
            return -1;
        }
        if (c == '\r') continue;
        if (c == '\n') return 1;
        if (c == '\0') return 0;
        line += c;
    }
    return 0;
}

void read_msg_fd() {
    const int fd = io.msg_fd_in;
    io.msg_fd_in = -1; // writes made while handling it must not re-enter
    unsigned char header[k_msg_header_len];
    read_exact_raw(fd, reinterpret_cast<char *>(header), sizeof header);
    int code;
    size_t len;
    decode_msg_header(header, code, len);

    // Passes the text on in pieces, so its length needs no buffer of that size. It counts `len`
    // down to zero and thereby takes the whole payload off the pipe; the next header would be
    // misread otherwise.
    auto pass_text = [&](int log_code) {
        char piece[k_pipe_piece];
        while (len) {
            size_t n = len < sizeof piece ? len : sizeof piece;
            read_exact_raw(fd, piece, n);
            rwrite(log_code, piece, static_cast<long>(n));
            len -= n;
        }
    };
    switch (check_pipe_message(code, len, is_generator())) {
    case PipeMsg::text:
        pass_text(code);
        break;
    case PipeMsg::sockerr:
        // The process at the other end of the pipe lost the socket, so this one stops framing
        // messages for the server before it shows the text.
        io.io_multiplexing_out = 0;
        pass_text(FSOCKERR);
        break;
    case PipeMsg::redo:
    case PipeMsg::success: {
        unsigned char b[4];
        // Both kinds carry one 4-byte index that has to be read in either case; only a redo
        // request is kept.
        read_exact_raw(fd, reinterpret_cast<char *>(b), 4);
        if (code == MSG_REDO) redo_list.push_back(get_int32(b));
        break;
    }
    case PipeMsg::done:
        redo_list.push_back(-1);
        break;
    case PipeMsg::passed_on: {
        std::string payload(len, '\0');
        read_exact_raw(fd, payload.data(), len);
        // Passed on towards the server, never back into the pipe it came from.
        const int out = io.msg_fd_out;
        io.msg_fd_out = -1;
        send_msg(code, payload.data(), payload.size());
        io.msg_fd_out = out;
        break;
    }
    case PipeMsg::invalid:
        rprintf(FERROR, rerr_name(1094), code, static_cast<int>(len));
        stream_error();
    case PipeMsg::unknown:
        rprintf(FERROR, rerr_name(1095), code, static_cast<int>(len), who_am_i());
        stream_error();
    }
    // Reading the pipe is allowed again once the message has been taken completely.
    io.msg_fd_in = fd;
}

void check_timeout() {
    if (!io.io_timeout || stream.ignore_timeout) return;
    int64_t now = now_seconds();
    // The first check without any input starts the clock instead of measuring from zero, which
    // would look like an endless silence.
    if (!stream.last_io_in) {
        stream.last_io_in = now;
        return;
    }
    int64_t elapsed = now - stream.last_io_in;
    if (elapsed >= io.io_timeout) {
        rprintf(FERROR, "io timeout after %d seconds -- exiting\n", static_cast<int>(elapsed));
        exit_cleanup(RERR_TIMEOUT);
    }
}

void maybe_send_keepalive() {
    // Recent output already shows the server that this side is alive, so nothing is sent until the
    // lull has been reached.
    if (now_seconds() - stream.last_io_out < io.allowed_lull) return;
    // Output queued elsewhere goes before the keep-alive.
    if (io.output_barrier) io.output_barrier();
    // Buffered output does the work of a keep-alive when it is flushed below. With an empty buffer
    // protocol 29 sends an item of its own, in the usual form of index and flags, whose index is
    // the file count.
    if (!io.iobuf_out_cnt && stream.protocol_version >= 29) {
        write_int(io.sock_f_out, stream.file_count);
        write_shortint(io.sock_f_out, 0x2000);
    }
    io_flush(0);
}

void maybe_flush_socket() {
    // Sends small leftovers that would otherwise wait for the buffer to fill, once the last output
    // is at least 5 seconds old.
    if (io.iobuf_out_cnt && now_seconds() - stream.last_io_out > 4) io_flush(0);
}

namespace {

// One line of a files-from list from `next_byte` (1: a byte in `c`, 0: the
// end of the list): lines end at a line feed or carriage return (a zero byte
// for lists from the server or with "--from0"), are cut to their longest
// length, and empty lines and lines starting with ";" or "#" are passed over.
template <typename NextByte> int next_list_line(NextByte &&next_byte, std::string &fname) {
    const bool from_server = opt.filesfrom_host.has_value();
    const bool zero_ends = from_server || opt.eol_nulls;
    const size_t maxlen = (opt.create_chk || (opt.isbackup == 1 && (opt.seekid || opt.send_checksum))) ? 5119 : 4095;
    while (true) {
        fname.clear();
        bool ended = false;
        char c;
        while (next_byte(c) > 0) {
            if (zero_ends ? c == '\0' : (c == '\n' || c == '\r')) {
                ended = true;
                break;
            }
            // Bytes beyond the limit are read and dropped, so the next call starts at the next
            // line. With the smaller limit a 5000-byte line gives one name of 4095 bytes, not two
            // names.
            if (fname.size() < maxlen) fname += c;
        }
        if (fname.empty()) {
            // An empty name without a line end means the input is used up. In a list from the
            // server an empty name is the end marker itself, so reading stops there. A last line
            // that lacks its line end is still returned, and the call after it gives 0.
            if (!ended || from_server) return 0; // end of the list
            continue;                            // an empty line
        }
        if (fname[0] == ';' || fname[0] == '#') continue;
        return static_cast<int>(fname.size());
    }
}

} // namespace

FilesFromReader::FilesFromReader(int fd) : fd_(fd) {
    struct stat st;
    // Only a regular file is read in blocks, because the surplus can be given back by seeking.
    // Pipes and sockets are read byte by byte, so nothing after the current line is taken from
    // them.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_.emplace(fd, k_filesfrom_read);
}

FilesFromReader::~FilesFromReader() {
    // Moves the file position back to the first byte not handed out. If 4096 bytes were read and
    // 10 used, it steps back 4086, and another reader on the same descriptor goes on with the next
    // line.
    if (file_ && file_->unread() > 0) lseek(fd_, -static_cast<off_t>(file_->unread()), SEEK_CUR);
}

int FilesFromReader::next(std::string &fname) {
    if (file_) return file_->next(fname);
    const int fd = fd_;
    return next_list_line(
        [fd](char &c) -> int {
            while (true) {
                ssize_t n = read(fd, &c, 1);
                // A descriptor without data is waited for. Any other error is treated like the end
                // of the list.
                if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
                    std::vector<pollfd> fds{{fd, POLLIN, 0}};
                    if (wait_poll(fds, io.select_timeout) && (fds[0].revents & POLLERR) && !opt.portable)
                        rsyserr(FINFO, errno, "select exception on fd %d", fd);
                    continue;
                }
                return n > 0 ? 1 : 0;
            }
        },
        fname);
}

int read_filesfrom_line(int fd, std::string &fname, int &nIndex) {
    nIndex = 0;
    // The reader lives for this one line. Its destructor restores the file position, which is what
    // makes repeated calls walk through a regular file.
    return FilesFromReader(fd).next(fname);
}

int ListReader::next(std::string &fname) {
    return next_list_line(
        [this](char &c) -> int {
            // The block is used up. An interrupted read is tried again; an error or the end of the
            // file ends the list.
            if (pos_ == len_) {
                ssize_t n;
                while ((n = read(fd_, buf_.data(), buf_.size())) < 0 && errno == EINTR) {
                }
                if (n <= 0) return 0;
                pos_ = 0;
                len_ = static_cast<size_t>(n);
            }
            c = buf_[pos_++];
            return 1;
        },
        fname);
}

} // namespace vomra
