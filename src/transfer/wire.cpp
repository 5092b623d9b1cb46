/*
 * Builds the length prefixes, integers and message headers of the stream, and sorts incoming
 * messages by kind. A reader splits the header with decode_msg_header, then passes code and length
 * to check_server_message or check_pipe_message before it touches the payload. Nothing here keeps
 * state or does I/O: a refusal is just a returned kind that the caller must act on.
 */
#include "transfer/wire.h"

namespace vomra {

std::string encode_longint(int64_t v) {
    unsigned char b[12];
    if (longint_fits_int(v)) {
        put_int32(b, static_cast<int32_t>(v));
        return std::string(reinterpret_cast<char *>(b), 4);
    }
    // 2^31 becomes FF FF FF FF 00 00 00 80 00 00 00 00.
    put_int32(b, -1);
    put_int64(b + 4, v);
    return std::string(reinterpret_cast<char *>(b), 12);
}

std::string encode_vstring_len(size_t len) {
    if (len < 128) return std::string(1, static_cast<char>(len));
    std::string out(2, '\0');
    // 300 gives 0x81 0x2C. From 32768 on, the sum passes 0xFF and the cast loses the marker bit,
    // so callers must keep the limit.
    out[0] = static_cast<char>(0x80 + len / 256);
    out[1] = static_cast<char>(len % 256);
    return out;
}

void encode_msg_header(unsigned char out[4], int code, size_t len) {
    // MSG_INFO with 5 bytes gives 05 00 00 09; the mask keeps a longer length out of the tag byte
    // by truncating it.
    put_int32(out, static_cast<int32_t>(((static_cast<uint32_t>(code + MPLEX_BASE) & 0xFF) << 24) |
                                        (static_cast<uint32_t>(len) & 0xFFFFFF)));
}

void decode_msg_header(const unsigned char in[4], int &code, size_t &len) {
    uint32_t word = static_cast<uint32_t>(get_int32(in));
    // A tag below 7 gives a negative code, which both checks send to their default case.
    code = static_cast<int>(word >> 24) - MPLEX_BASE;
    len = word & 0xFFFFFF;
}

ServerMsg check_server_message(int code, size_t len) {
    switch (code) {
    case MSG_DATA:
        return ServerMsg::data;
    case MSG_ERROR:
    case MSG_INFO:
        return len > k_server_text_max ? ServerMsg::too_long : ServerMsg::text;
    case MSG_SUCCESS:
        return len == 4 ? ServerMsg::success : ServerMsg::bad_length;
    case MSG_DELETED:
        return len > k_server_text_max ? ServerMsg::too_long : ServerMsg::deleted;
    case MSG_COPIED:
        return len > k_server_text_max ? ServerMsg::too_long : ServerMsg::copied;
    default:
        return ServerMsg::unexpected;
    }
}

PipeMsg check_pipe_message(int code, size_t len, bool generator) {
    switch (code) {
    case MSG_ERROR:
    case MSG_INFO:
    case MSG_LOG:
        return PipeMsg::text;
    case MSG_SOCKERR:
        return generator ? PipeMsg::sockerr : PipeMsg::invalid;
    case MSG_REDO:
        return len == 4 && generator ? PipeMsg::redo : PipeMsg::invalid;
    case MSG_SUCCESS:
        return len == 4 && generator ? PipeMsg::success : PipeMsg::invalid;
    case MSG_DONE:
        return len == 0 && generator ? PipeMsg::done : PipeMsg::invalid;
    case MSG_DELETED:
    case MSG_COPIED:
        return len <= k_pipe_piece_max && generator ? PipeMsg::passed_on : PipeMsg::invalid;
    default:
        return PipeMsg::unknown;
    }
}

} // namespace vomra
