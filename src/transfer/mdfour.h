// MD4 (RFC 1320) with the rules of use of the transfer protocol.
//
// mdfour_update processes every whole 64-byte piece of its input; when bytes
// remain, or when it is given 0 bytes, it pads and finishes the digest with
// them. Callers therefore feed whole 64-byte pieces and finish with one call
// holding the rest:
//   protocol 27 and later  the finishing call is always made, also with 0
//                          bytes, and the padding carries the 64-bit bit count
//                          (standard MD4)
//   protocol 26 and older  the finishing call is skipped when the rest is
//                          empty, and only the low 32 bits of the bit count
//                          are written (see mdfour_tail)
#pragma once

#include <cstddef>
#include <cstdint>

namespace vomra {

inline constexpr int k_md4_digest_len = 16;
inline constexpr int k_md4_block = 64;

struct Md4State {
    uint32_t A, B, C, D;
    uint64_t total_bytes; // bytes fed so far
    bool short_bit_count; // old protocol: high 32 bits of the bit count stay 0
};

// Starts a digest; `protocol` selects the variant of the bit count.
void mdfour_begin(Md4State *md, int protocol = 29);

// See the header comment. After a finishing call the digest is complete and
// must not be fed again.
void mdfour_update(Md4State *md, const unsigned char *in, size_t n);

// Writes A, B, C, D, each least significant byte first.
void mdfour_result(const Md4State *md, unsigned char *out);

// Feeds the final rest of a digest by the rules of `protocol`: makes the
// finishing call unless the protocol is 26 or older and the rest is empty.
void mdfour_tail(Md4State *md, const unsigned char *rest, size_t n, int protocol);

// Standard MD4 of one buffer.
void mdfour(unsigned char *out, const unsigned char *in, size_t n);

} // namespace vomra
