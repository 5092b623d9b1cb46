// The server's end of a transfer stream, after the argument acceptance.
//
// The client writes a plain byte stream; the server writes raw bytes until
// multiplexing starts (the checksum seed), then messages (transfer/wire.h
// message header): MSG_DATA for stream data, MSG_INFO and MSG_ERROR for texts.
//
// The stream never blocks on one direction alone: whenever it waits (for
// input, or for room to write), it reads what the client sends and writes
// what is queued. Waiting code is written as plain sequential reads (need,
// get_int, decode); while it waits for input, the `idle` hook may queue more
// output (the backup's requests), so the client's data and the server's
// requests flow at the same time without either side stalling the other.
//
// Every failure (the client closes, a time-out, a read or write error, input
// the caller refuses) goes to the `fail` function given at construction,
// which ends the session and never returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "transfer/wire.h"

namespace vomra::vomrad {

using StreamFail = std::function<void(int code, const std::string &what)>;

class PeerStream {
  public:
    // `fd` is the session's (non-blocking) socket; a wait longer than
    // `timeout_secs` without any progress fails the session.
    PeerStream(int fd, int timeout_secs, StreamFail fail);

    // --- Output.
    // Starts multiplexed output; what was queued before goes out raw first.
    void start_multiplex();
    void put(const void *data, size_t len);
    void put(const std::string &bytes) { put(bytes.data(), bytes.size()); }
    void put_int(int32_t v);
    void put_shortint(unsigned v);
    void put_byte(unsigned char v);
    void put_longint(int64_t v);
    // A message of its own (not MSG_DATA); data queued before it goes first.
    void message(int code, const std::string &payload);
    // Bytes queued and not yet written.
    size_t pending() const { return out_.size() - out_pos_ + data_.size(); }
    // Writes until at most `limit` bytes are left queued (0: everything).
    void drain(size_t limit = 0);
    // With at least `at_least` bytes queued, hands the socket what it takes
    // now without waiting: the client starts on the data while more is made.
    void push(size_t at_least);

    // --- Input.
    size_t available() const { return in_.size() - in_pos_; }
    WireReader reader() const { return WireReader(in_.data() + in_pos_, available()); }
    void consume(size_t n);
    // Waits until `n` bytes are available; fails with "connection closed
    // (WHAT)" when the client closes first.
    void need(size_t n, const char *what);
    // Waits until `n` bytes are available; false when the client closes first.
    bool wait_for(size_t n, const char *what);
    // Reads one more piece of input (at least one byte) or fails.
    void more(const char *what) { need(available() + 1, what); }
    int32_t get_int(const char *what);
    unsigned get_shortint(const char *what);
    unsigned char get_byte(const char *what);
    int64_t get_longint(const char *what);
    std::string get_bytes(size_t n, const char *what);
    // Waits (at most `secs`) for the client to close, dropping what it
    // sends; true when it closed.
    bool wait_close(int secs);

    // Runs `decode` on the available bytes until it stops asking for more:
    // `decode` returns true when it consumed a whole unit from the reader it
    // is given (its position is then taken as consumed), false when the bytes
    // end too early.
    void decode(const char *what, const std::function<bool(WireReader &)> &decode);

    // Called while waiting for input with room in the output queue.
    std::function<void()> idle;

    int64_t bytes_in() const { return bytes_in_; }
    int64_t bytes_out() const { return bytes_out_; }
    [[noreturn]] void fail(int code, const std::string &what);

  private:
    void frame_data();
    // One send of the queued bytes; false on EAGAIN or EINTR.
    bool send_some(const char *what);
    // One round of waiting: reads when input is wanted (or always, so the
    // client never stalls), writes when output is queued.
    void pump(bool want_input, const char *what);

    int fd_;
    int timeout_ms_;
    StreamFail fail_;
    bool multiplex_ = false;
    bool eof_ = false;
    std::string out_; // framed bytes ready to write
    size_t out_pos_ = 0;
    std::string data_; // stream data not yet framed
    std::string in_;
    size_t in_pos_ = 0;
    int64_t bytes_in_ = 0, bytes_out_ = 0;
};

// Largest MSG_DATA payload the server writes.
inline constexpr size_t k_data_frame_max = 32768;
// Input kept unconsumed at most; a client that sends more than the server
// can use before it has asked for it is refused.
inline constexpr size_t k_input_max = 8u << 20;

} // namespace vomra::vomrad
