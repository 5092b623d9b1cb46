#include "transfer/wire.h"

namespace vomra {

std::string encode_longint(int64_t v) {
    unsigned char b[12];
    if (longint_fits_int(v)) {
        put_int32(b, static_cast<int32_t>(v));
        return std::string(reinterpret_cast<char *>(b), 4);
    }
    put_int32(b, -1);
    put_int64(b + 4, v);
    return std::string(reinterpret_cast<char *>(b), 12);
}

std::string encode_vstring_len(size_t len) {
    if (len < 128) return std::string(1, static_cast<char>(len));
    std::string out(2, '\0');
    out[0] = static_cast<char>(0x80 + len / 256);
    out[1] = static_cast<char>(len % 256);
    return out;
}

void encode_msg_header(unsigned char out[4], int code, size_t len) {
    put_int32(out, static_cast<int32_t>(((static_cast<uint32_t>(code + MPLEX_BASE) & 0xFF) << 24) |
                                        (static_cast<uint32_t>(len) & 0xFFFFFF)));
}

void decode_msg_header(const unsigned char in[4], int &code, size_t &len) {
    uint32_t word = static_cast<uint32_t>(get_int32(in));
    code = static_cast<int>(word >> 24) - MPLEX_BASE;
    len = word & 0xFFFFFF;
}

} // namespace vomra
