/*
 * Computes MD4 digests, either piece by piece through an Md4State or in one call over a buffer.
 * Input runs through the compression function in 64-byte blocks, and the first update whose length
 * is not a multiple of 64, or is zero, also pads and closes the digest. Callers therefore pass
 * whole blocks until the last piece, and read the result after that. The protocol number given at
 * the start and at the tail selects between two padding behaviours, so both calls need the same
 * one.
 */
#include "transfer/mdfour.h"

#include <cstring>

namespace vomra {

namespace {

inline uint32_t rotl(uint32_t x, int s) {
    return (x << s) | (x >> (32 - s));
}
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (~x & z);
}
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) {
    return (x & y) | (x & z) | (y & z);
}
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) {
    return x ^ y ^ z;
}

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of `p`
// matters.
inline uint32_t load_le32(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void block(Md4State *md, const unsigned char *p) {
    uint32_t X[16];
    for (int i = 0; i < 16; ++i)
        X[i] = load_le32(p + 4 * i);
    // The rounds work on copies because the old state is added back in at the end.
    uint32_t a = md->A, b = md->B, c = md->C, d = md->D;
    // clang-format off

#define R1(a, b, c, d, k, s) a = rotl(a + F(b, c, d) + X[k], s)
    R1(a, b, c, d, 0, 3); R1(d, a, b, c, 1, 7); R1(c, d, a, b, 2, 11); R1(b, c, d, a, 3, 19);
    R1(a, b, c, d, 4, 3); R1(d, a, b, c, 5, 7); R1(c, d, a, b, 6, 11); R1(b, c, d, a, 7, 19);
    R1(a, b, c, d, 8, 3); R1(d, a, b, c, 9, 7); R1(c, d, a, b, 10, 11); R1(b, c, d, a, 11, 19);
    R1(a, b, c, d, 12, 3); R1(d, a, b, c, 13, 7); R1(c, d, a, b, 14, 11); R1(b, c, d, a, 15, 19);
#undef R1
#define R2(a, b, c, d, k, s) a = rotl(a + G(b, c, d) + X[k] + 0x5A827999u, s)
    R2(a, b, c, d, 0, 3); R2(d, a, b, c, 4, 5); R2(c, d, a, b, 8, 9); R2(b, c, d, a, 12, 13);
    R2(a, b, c, d, 1, 3); R2(d, a, b, c, 5, 5); R2(c, d, a, b, 9, 9); R2(b, c, d, a, 13, 13);
    R2(a, b, c, d, 2, 3); R2(d, a, b, c, 6, 5); R2(c, d, a, b, 10, 9); R2(b, c, d, a, 14, 13);
    R2(a, b, c, d, 3, 3); R2(d, a, b, c, 7, 5); R2(c, d, a, b, 11, 9); R2(b, c, d, a, 15, 13);
#undef R2
#define R3(a, b, c, d, k, s) a = rotl(a + H(b, c, d) + X[k] + 0x6ED9EBA1u, s)
    R3(a, b, c, d, 0, 3); R3(d, a, b, c, 8, 9); R3(c, d, a, b, 4, 11); R3(b, c, d, a, 12, 15);
    R3(a, b, c, d, 2, 3); R3(d, a, b, c, 10, 9); R3(c, d, a, b, 6, 11); R3(b, c, d, a, 14, 15);
    R3(a, b, c, d, 1, 3); R3(d, a, b, c, 9, 9); R3(c, d, a, b, 5, 11); R3(b, c, d, a, 13, 15);
    R3(a, b, c, d, 3, 3); R3(d, a, b, c, 11, 9); R3(c, d, a, b, 7, 11); R3(b, c, d, a, 15, 15);
#undef R3
    // clang-format on

    md->A += a;
    md->B += b;
    md->C += c;
    md->D += d;
}

// Pads the last 0..63 bytes and processes the final one or two blocks.
void finish(Md4State *md, const unsigned char *in, size_t n) {
    unsigned char buf[128] = {};
    if (n) memcpy(buf, in, n);
    buf[n] = 0x80;
    // `total_bytes` already includes these `n` bytes, as the update adds them first.
    uint64_t bits = md->total_bytes * 8;
    // Keeps the low 32 bits only: at 2^29 bytes the stored count wraps to 0.
    if (md->short_bit_count) bits &= 0xFFFFFFFFu;
    // The 0x80 byte and the 8-byte count must fit: 55 + 1 + 8 = 64 fills one block, while 56 needs
    // a second.
    const size_t len = n <= 55 ? 64 : 128;
    for (int i = 0; i < 8; ++i)
        buf[len - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    block(md, buf);
    if (len == 128) block(md, buf + 64);
}

} // namespace

void mdfour_begin(Md4State *md, int protocol) {
    md->A = 0x67452301u;
    md->B = 0xEFCDAB89u;
    md->C = 0x98BADCFEu;
    md->D = 0x10325476u;
    md->total_bytes = 0;
    md->short_bit_count = protocol <= 26;
}

void mdfour_update(Md4State *md, const unsigned char *in, size_t n) {
    md->total_bytes += n;
    // An empty update still pads, which closes input that ended exactly on a block boundary.
    if (n == 0) {
        finish(md, nullptr, 0);
        return;
    }
    while (n >= k_md4_block) {
        block(md, in);
        in += k_md4_block;
        n -= k_md4_block;
    }
    if (n) finish(md, in, n);
}

void mdfour_tail(Md4State *md, const unsigned char *rest, size_t n, int protocol) {
    // Up to protocol 26, input that is a multiple of 64 bytes gets no padding block at all.
    if (n == 0 && protocol <= 26) return;
    mdfour_update(md, rest, n);
}

void mdfour_result(const Md4State *md, unsigned char *out) {
    const uint32_t v[4] = {md->A, md->B, md->C, md->D};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            out[4 * i + j] = static_cast<unsigned char>(v[i] >> (8 * j));
}

void mdfour(unsigned char *out, const unsigned char *in, size_t n) {
    Md4State md;
    mdfour_begin(&md, 29);
    const size_t whole = n / k_md4_block * k_md4_block;
    // Skipped for inputs under 64 bytes, since a zero-length update would pad here and the tail
    // would then pad again.
    if (whole) mdfour_update(&md, in, whole);
    mdfour_tail(&md, in + whole, n - whole, 29);
    mdfour_result(&md, out);
}

} // namespace vomra
