// Byte layouts of the stream, shared by the client and vomrad. All integers
// are little-endian.
//
//   int       4 bytes, two's complement
//   shortint  2 bytes, unsigned 0..65535
//   longint   a value in [-2^31, 2^31-1] other than -1 as one int; anything
//             else as the int -1 (FF FF FF FF) followed by the value in 8 bytes
//   vstring   length < 128: 1 length byte; else 2 bytes 0x80 + len / 256,
//             len % 256; then the bytes, no terminator (length <= 32767)
//   message   header word: bits 0-23 payload length, bits 24-31 code + 7,
//             then the payload
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vomra {

// Message codes of the multiplexed stream.
enum MsgCode : int {
    MSG_DATA = 0,
    MSG_ERROR = 1,
    MSG_INFO = 2,
    MSG_LOG = 3,
    MSG_SOCKERR = 5,
    MSG_REDO = 9,
    MSG_DONE = 86,
    MSG_SUCCESS = 100,
    MSG_DELETED = 101,
    MSG_COPIED = 102,
};

inline constexpr int MPLEX_BASE = 7;
inline constexpr size_t k_msg_header_len = 4;
inline constexpr size_t k_msg_max_len = 0xFFFFFF;
inline constexpr size_t k_vstring_max = 32767;

inline void put_int32(unsigned char *p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<unsigned char>(u);
    p[1] = static_cast<unsigned char>(u >> 8);
    p[2] = static_cast<unsigned char>(u >> 16);
    p[3] = static_cast<unsigned char>(u >> 24);
}

inline int32_t get_int32(const unsigned char *p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

inline void put_int64(unsigned char *p, int64_t v) {
    put_int32(p, static_cast<int32_t>(static_cast<uint64_t>(v) & 0xFFFFFFFFu));
    put_int32(p + 4, static_cast<int32_t>(static_cast<uint64_t>(v) >> 32));
}

inline int64_t get_int64(const unsigned char *p) {
    return static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint32_t>(get_int32(p))) |
                                static_cast<uint64_t>(static_cast<uint32_t>(get_int32(p + 4))) << 32);
}

// Appends the 4-byte int `v`.
inline void append_int32(std::string &out, int32_t v) {
    unsigned char b[4];
    put_int32(b, v);
    out.append(reinterpret_cast<const char *>(b), 4);
}

// Appends the 2-byte shortint `v` (its low 16 bits, least significant first).
inline void append_shortint(std::string &out, unsigned v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}

// A bounds-checked reader over received bytes, for the decoders that both the
// client and vomrad run on untrusted input. Every getter either takes all the
// bytes it needs and returns true, or takes nothing and returns false.
struct WireReader {
    const unsigned char *data = nullptr;
    size_t size = 0;
    size_t pos = 0;

    WireReader() = default;
    WireReader(const void *p, size_t n) : data(static_cast<const unsigned char *>(p)), size(n) {}

    size_t remaining() const { return size - pos; }
    bool get_bytes(void *out, size_t n) {
        if (n > remaining()) return false;
        if (n) std::memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    bool get_int(int32_t &v) {
        if (remaining() < 4) return false;
        v = get_int32(data + pos);
        pos += 4;
        return true;
    }
    // An int, or the int -1 followed by 8 bytes of the 64-bit value.
    bool get_longint(int64_t &v) {
        if (remaining() < 4) return false;
        int32_t first = get_int32(data + pos);
        if (first != -1) {
            v = first;
            pos += 4;
            return true;
        }
        if (remaining() < 12) return false;
        v = get_int64(data + pos + 4);
        pos += 12;
        return true;
    }
};

// True when `v` travels as a plain int in a longint. -1 never does: as a
// plain int it would read as the escape, so it goes in the 12-byte form and
// reads back as -1.
inline bool longint_fits_int(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX && v != -1; }

// The encoded longint (4 or 12 bytes).
std::string encode_longint(int64_t v);

// The 1- or 2-byte length prefix of a vstring of `len` bytes (len <= 32767).
std::string encode_vstring_len(size_t len);

// The 4-byte header of a message of `len` (< 2^24) payload bytes.
void encode_msg_header(unsigned char out[4], int code, size_t len);
// Splits a header word into code (tag - 7) and payload length.
void decode_msg_header(const unsigned char in[4], int &code, size_t &len);

// What a message from the server's multiplexed stream is, checked before
// anything is read or allocated for its payload:
//   data        MSG_DATA (any length the header can carry)
//   text        MSG_ERROR, MSG_INFO: encrypted text of at most 5119 bytes
//   success     MSG_SUCCESS: exactly 4 bytes
//   deleted     MSG_DELETED: encrypted name of at most 5119 bytes
//   copied      MSG_COPIED: plain name of at most 5119 bytes
//   too_long    a text, name or copy over 5119 bytes ("multiplexing overflow")
//   bad_length  MSG_SUCCESS of another length ("invalid multi-message")
//   unexpected  any other code ("unexpected tag")
enum class ServerMsg { data, text, success, deleted, copied, too_long, bad_length, unexpected };
inline constexpr size_t k_server_text_max = 5119;
ServerMsg check_server_message(int code, size_t len);

// The same for a message on the internal pipe between receiver and
// generator (read by the generator role when `generator` is set):
//   text (MSG_ERROR, MSG_INFO, MSG_LOG, and MSG_SOCKERR for the generator),
//   redo and success (4 bytes), done (empty), passed_on (MSG_DELETED,
//   MSG_COPIED of at most 2047 bytes); invalid: a listed code whose length
//   or role does not fit; unknown: any other code.
enum class PipeMsg { text, sockerr, redo, done, success, passed_on, invalid, unknown };
inline constexpr size_t k_pipe_piece_max = 2047;
PipeMsg check_pipe_message(int code, size_t len, bool generator);

} // namespace vomra
