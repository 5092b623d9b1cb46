// The stream between the client and the storage server: wire primitives, the
// output buffer, multiplexed input with its message codes, the internal
// message pipe between generator and receiver, time-outs, keep-alives, the
// forwarding of a local files-from list, and cancel-file polling.
//
// The stream runs over two non-blocking descriptors (the socket twice, or a
// remote-shell pipe pair). Nothing here encrypts the stream as a whole; only
// message texts from the server are encrypted (login pair). The layouts of
// the primitives and the message header are in transfer/wire.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "transfer/wire.h"

namespace vomra {

// Output buffer size: with the 4-byte header one data message is 4096 bytes.
inline constexpr size_t IO_BUFFER_SIZE = 4092;
// Input buffer size when multiplexed input starts; grows for larger messages.
inline constexpr size_t IO_INPUT_BUFFER_SIZE = 8184;
// Text messages from the server carry at most k_msg_text_max - 1 bytes.
inline constexpr size_t k_msg_text_max = 5120;
// The marker of the server text that carries the size already in sync.
inline constexpr const char *k_sync_size_marker = "[30d2bbbaecc54e26afa92d9ace854264]";

// State the rest of the program reads or sets.
struct StreamState {
    int protocol_version = 29;
    int kluge_around_eof = 0;   // end of file on the server input ends the run with 0
    int ignore_timeout = 0;     // time-outs are not checked
    int is_syncfile = 0;        // the first in-sync text of a backup was shown
    int file_count = 0;         // entries of the current file list (keep-alive index)
    int64_t last_io_in = 0;     // seconds of the last read from the server
    int64_t last_io_out = 0;    // seconds of the last write to the server
};
extern StreamState stream;

// File indexes the receiver asks the generator to redo; -1 marks an end of phase.
extern std::deque<int32_t> redo_list;

// --- Set-up.
void io_set_sock_fds(int f_in, int f_out);
void set_msg_fd_in(int fd);
void set_msg_fd_out(int fd); // also makes it non-blocking
int get_msg_fd_in();
void io_set_filesfrom_fds(int f_in, int f_out);
// `barrier` (null: none) sends and shows what a sender queued outside the
// stream. It is called before the stream waits for the server, before a
// server message is handled and before a keep-alive, so that these come
// after everything queued before them.
void io_set_output_barrier(void (*barrier)());
// io_timeout in seconds (0 none); also sets the select time-out and the lull
// after which a keep-alive is due.
void set_io_timeout(int secs);
// Seconds without output after which a keep-alive is due (0: none are sent).
int io_allowed_lull();
void io_start_buffering_out();
void io_end_buffering();
void io_start_multiplex_out();
void io_start_multiplex_in();
void close_multiplexing_in();
void close_multiplexing_out();
bool io_multiplexing_in_on();
// Forgets every descriptor, buffer, queue and flag (a new stream).
void io_reset();
// Server data already received but not yet read: its byte count, and in
// `first` its first (up to) four bytes as an int (missing bytes as zeros).
size_t io_unread_input(int32_t &first);

// --- Writing.
void writefd(int fd, const void *buf, size_t len);
void io_flush(int flush_it_all);
// Queues or sends a message; 1 when queued or sent, 0 when multiplexed output is off.
int send_msg(int code, const void *buf, size_t len);
int io_multiplex_write(int code, const void *buf, size_t len);

void write_int(int f, int32_t x);
void write_shortint(int f, unsigned x);
void write_longint(int f, int64_t x);
void write_byte(int f, unsigned char c);
void write_vstring(int f, const void *str, size_t len);
// The length prefix write_vstring sends; a length over k_vstring_max ends
// the run (message 1097, code 2).
std::string vstring_prefix(size_t len);
void write_buf(int f, const void *buf, size_t len);
void write_sbuf(int f, const char *s);
[[gnu::format(printf, 2, 3)]] void io_printf(int f, const char *format, ...);

// --- Reading.
void readfd(int fd, void *buf, size_t n);
int32_t read_int(int f);
unsigned read_shortint(int f);
int64_t read_longint(int f);
unsigned char read_byte(int f);
// Reads a vstring into `out`. A length of `bufsize` or more is reported as
// over-long, its bytes are skipped, and the result is -1.
int read_vstring(int f, std::string &out, size_t bufsize);
void read_buf(int f, void *buf, size_t len);
std::string read_sbuf(int f, size_t len);
// Reads a line of at most `maxlen` bytes: carriage returns are dropped; true
// when a newline ended it, false for a zero byte or a full buffer.
bool read_line(int f, std::string &line, size_t maxlen);
// read_line for the session opening: the same, but the end of the input is
// reported instead of ending the run. Returns 1 for a newline, 0 for a zero
// byte or a full buffer, -1 at the end of the input.
int read_line_or_eof(int f, std::string &line, size_t maxlen);
// Reads one message from the internal pipe and handles it.
void read_msg_fd();

// --- Time and flow.
void check_timeout();
void maybe_send_keepalive();
void maybe_flush_socket();

// Reads one line of a local files-from list (or one from the server host).
// Returns its length (0 at the end); `nIndex` is set to 0.
int read_filesfrom_line(int fd, std::string &fname, int &nIndex);

// The same lines through a buffer, for a local list that this reader alone
// reads from its current position on (it reads ahead).
class ListReader {
  public:
    explicit ListReader(int fd, size_t read_ahead = k_list_read_ahead) : fd_(fd), buf_(read_ahead) {}
    // The next line's length (0 at the end).
    int next(std::string &fname);
    // Bytes read from the descriptor and not yet taken.
    size_t unread() const { return len_ - pos_; }

  private:
    static constexpr size_t k_list_read_ahead = 65536;
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
};

// The lines of a files-from list, line after line, as read_filesfrom_line
// reads them. A list in a regular file is read 4 KiB at a time, and when the
// reader goes the descriptor is set back to just after the last line taken,
// so another reader of it goes on from there; a pipe or socket is read one
// byte at a time.
class FilesFromReader {
  public:
    explicit FilesFromReader(int fd);
    ~FilesFromReader();
    FilesFromReader(const FilesFromReader &) = delete;
    FilesFromReader &operator=(const FilesFromReader &) = delete;
    // The next line's length (0 at the end).
    int next(std::string &fname);

  private:
    int fd_;
    std::optional<ListReader> file_; // set for a regular file
};

} // namespace vomra
