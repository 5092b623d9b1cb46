/*
 * Buffers both directions of one socket connection, with pump as the central poll loop. Outgoing
 * bytes gather in data_, are moved by frame_data into out_ (behind message headers once
 * multiplexing is on) and leave through send_some. Incoming bytes are appended to in_, where the
 * getters wait through need, decode the bytes at in_pos_ and then consume them. Waiting for input
 * also sends queued output, and draining output also takes input, so two peers with much to send
 * don't block each other. Unrecoverable errors go to fail, which doesn't return.
 */
#include "peer_stream.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "util/errcode.h"

namespace vomra::vomrad {

namespace {

constexpr size_t k_read_piece = 256 * 1024;
constexpr size_t k_compact_at = 1 << 20;
// Output queued at most before the idle hook is asked for more.
constexpr size_t k_idle_room = 256 * 1024;

// Monotonic, so setting the system clock can't stretch or cut a deadline.
int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

PeerStream::PeerStream(int fd, int timeout_secs, StreamFail fail)
    : fd_(fd), timeout_ms_(timeout_secs * 1000), fail_(std::move(fail)) {}

// Callers have no recovery path after this call and rely on it not returning.
void PeerStream::fail(int code, const std::string &what) {
    fail_(code, what);
    _exit(code); // the fail function ends the session; this is never reached
}

// With multiplexing on, k_data_frame_max + 1 bytes become two frames, the second holding one byte.
// Empty data_ adds nothing, not even a header.
void PeerStream::frame_data() {
    size_t pos = 0;
    while (pos < data_.size()) {
        const size_t n = std::min(data_.size() - pos, multiplex_ ? k_data_frame_max : data_.size() - pos);
        if (multiplex_) {
            unsigned char header[k_msg_header_len];
            encode_msg_header(header, MSG_DATA, n);
            out_.append(reinterpret_cast<char *>(header), sizeof header);
        }
        out_.append(data_, pos, n);
        pos += n;
    }
    data_.clear();
}

void PeerStream::start_multiplex() {
    // Bytes put before the switch must go out without headers, so they are moved to out_ before
    // the flag changes.
    frame_data();
    multiplex_ = true;
}

void PeerStream::put(const void *data, size_t len) {
    data_.append(static_cast<const char *>(data), len);
    if (data_.size() >= k_data_frame_max) frame_data();
}

void PeerStream::put_int(int32_t v) {
    unsigned char b[4];
    put_int32(b, v);
    put(b, 4);
}

void PeerStream::put_shortint(unsigned v) {
    std::string b;
    append_shortint(b, v);
    put(b.data(), b.size());
}

void PeerStream::put_byte(unsigned char v) {
    put(&v, 1);
}

void PeerStream::put_longint(int64_t v) {
    put(encode_longint(v));
}

void PeerStream::message(int code, const std::string &payload) {
    // Earlier data must be framed first, or the message would overtake it in the stream.
    frame_data();
    unsigned char header[k_msg_header_len];
    encode_msg_header(header, code, payload.size());
    out_.append(reinterpret_cast<char *>(header), sizeof header);
    out_ += payload;
}

void PeerStream::drain(size_t limit) {
    frame_data();
    while (pending() > limit)
        pump(false, "while writing");
}

// Makes a single send attempt without polling; what the socket doesn't take stays queued.
void PeerStream::push(size_t at_least) {
    if (pending() < at_least) return;
    frame_data();
    send_some("while writing");
}

void PeerStream::consume(size_t n) {
    in_pos_ += std::min(n, available());
    // A fully read buffer is reset at no cost. Otherwise the read prefix is erased only once it
    // reaches 1 MiB, since each erase moves all the unread bytes down.
    if (in_pos_ == in_.size()) {
        in_.clear();
        in_pos_ = 0;
    } else if (in_pos_ >= k_compact_at) {
        in_.erase(0, in_pos_);
        in_pos_ = 0;
    }
}

void PeerStream::need(size_t n, const char *what) {
    while (available() < n) {
        if (eof_) fail(RERR_STREAMIO, std::string("connection closed (") + what + ")");
        // Waiting time is used to produce more output, but only while less than 256 KiB is queued,
        // so a slow peer can't make the queue grow without end.
        if (idle && pending() < k_idle_room) {
            idle();
            frame_data();
        }
        pump(true, what);
    }
}

// Unlike need, reports end of input as false and doesn't run the idle hook. A time-out still ends
// in fail.
bool PeerStream::wait_for(size_t n, const char *what) {
    while (available() < n) {
        if (eof_) return false;
        pump(true, what);
    }
    return true;
}

int32_t PeerStream::get_int(const char *what) {
    need(4, what);
    int32_t v = get_int32(reinterpret_cast<const unsigned char *>(in_.data() + in_pos_));
    consume(4);
    return v;
}

unsigned PeerStream::get_shortint(const char *what) {
    need(2, what);
    const unsigned char *p = reinterpret_cast<const unsigned char *>(in_.data() + in_pos_);
    // Low byte first: 0x34 0x12 gives 0x1234, or 4660.
    unsigned v = static_cast<unsigned>(p[0]) | static_cast<unsigned>(p[1]) << 8;
    consume(2);
    return v;
}

unsigned char PeerStream::get_byte(const char *what) {
    need(1, what);
    unsigned char v = static_cast<unsigned char>(in_[in_pos_]);
    consume(1);
    return v;
}

int64_t PeerStream::get_longint(const char *what) {
    int32_t first = get_int(what);
    // -1 marks the long form. A first value of 500 is returned after 4 bytes; -1 means the next 8
    // bytes hold the value, 12 in all.
    if (first != -1) return first;
    need(8, what);
    int64_t v = get_int64(reinterpret_cast<const unsigned char *>(in_.data() + in_pos_));
    consume(8);
    return v;
}

std::string PeerStream::get_bytes(size_t n, const char *what) {
    need(n, what);
    std::string v = in_.substr(in_pos_, n);
    consume(n);
    return v;
}

// Each retry starts again from the same unread byte, as input is consumed only on success. The
// callback must therefore cope with running several times over the same data.
void PeerStream::decode(const char *what, const std::function<bool(WireReader &)> &decode) {
    while (true) {
        WireReader r = reader();
        if (decode(r)) {
            consume(r.pos);
            return;
        }
        if (available() >= k_input_max) fail(RERR_STREAMIO, std::string("input too long (") + what + ")");
        more(what);
    }
}

bool PeerStream::wait_close(int secs) {
    // Set before drain, so time spent flushing counts: with 5 seconds allowed and 2 used, about
    // 3000 ms remain for the peer to close. Input arriving meanwhile is counted and dropped.
    const int64_t deadline = monotonic_ms() + static_cast<int64_t>(secs) * 1000;
    drain();
    while (!eof_) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        char buf[4096];
        ssize_t r = ::read(fd_, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (r <= 0) eof_ = true;
        if (r > 0) bytes_in_ += r;
    }
    return true;
}

bool PeerStream::send_some(const char *what) {
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a SIGPIPE
    // that would kill the process.
    ssize_t w = send(fd_, out_.data() + out_pos_, out_.size() - out_pos_, MSG_NOSIGNAL);
    if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
        fail(RERR_STREAMIO, std::string("write failed: ") + strerror(errno) + " (" + what + ")");
    if (w <= 0) return false;
    // After 60 of 100 bytes are sent, the next call starts at offset 60 with 40 left.
    out_pos_ += static_cast<size_t>(w);
    bytes_out_ += w;
    if (out_pos_ == out_.size()) {
        out_.clear();
        out_pos_ = 0;
    }
    return true;
}

// Does one poll round and may return without progress, for example after a signal, so callers loop
// on their own condition.
void PeerStream::pump(bool want_input, const char *what) {
    frame_data(); // whatever waits is sent while the server waits
    const bool have_output = out_pos_ < out_.size();
    // A caller that needs input may read past k_input_max; otherwise a full buffer stops reading
    // until something is consumed.
    const bool read_ok = !eof_ && (want_input || available() < k_input_max);
    pollfd p{fd_, static_cast<short>((read_ok ? POLLIN : 0) | (have_output ? POLLOUT : 0)), 0};
    if (!p.events) fail(RERR_STREAMIO, std::string("connection closed (") + what + ")");
    int n = poll(&p, 1, timeout_ms_);
    if (n < 0) {
        if (errno == EINTR) return;
        fail(RERR_SOCKETIO, std::string("poll failed: ") + strerror(errno));
    }
    // The limit applies to each poll, so it bounds silence on the connection, not the length of a
    // whole transfer.
    if (n == 0)
        fail(RERR_TIMEOUT,
             "time-out after " + std::to_string(timeout_ms_ / 1000) + " seconds (" + what + ")");
    // Error and hang-up events also lead to the send or read, whose result tells what happened.
    if (have_output && (p.revents & (POLLOUT | POLLERR | POLLHUP))) send_some(what);
    if (read_ok && (p.revents & (POLLIN | POLLERR | POLLHUP))) {
        const size_t old = in_.size();
        in_.resize(old + k_read_piece);
        ssize_t r = ::read(fd_, in_.data() + old, k_read_piece);
        // Trims the buffer back to what arrived; on an error or end of input, no filler bytes
        // remain.
        in_.resize(old + (r > 0 ? static_cast<size_t>(r) : 0));
        if (r > 0) {
            bytes_in_ += r;
        } else if (r == 0) {
            eof_ = true;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            // A reset counts as end of input, so bytes already buffered can still be read.
            if (errno == ECONNRESET)
                eof_ = true;
            else
                fail(RERR_STREAMIO, std::string("read failed: ") + strerror(errno) + " (" + what + ")");
        }
    }
}

} // namespace vomra::vomrad
