// The server's side of coded content for test peers and seed writers: a
// chunk coded as the sender codes it, and the transfer checksum over the
// chunks of an answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protect/cipher.h"
#include "transfer/checksum.h"

namespace vomra::test {

// One coded chunk (deflate and AES-256 under `key`) and its signed
// compressed length; an empty cipher when it cannot be coded.
struct Chunk {
    std::string cipher;
    int32_t clen = 0;
};
inline Chunk coded_chunk(const std::string &plain, const AesKey &key) {
    std::vector<unsigned char> out(k_coded_chunk_max);
    Chunk c;
    int clen = 0;
    const int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(plain.data()),
                                        static_cast<int>(plain.size()), out.data(), &clen,
                                        static_cast<int>(out.size()), key, true);
    c.clen = clen;
    if (n > 0) c.cipher.assign(reinterpret_cast<char *>(out.data()), static_cast<size_t>(n));
    return c;
}

// The transfer checksum the server sends after the chunks of a file.
inline std::string transfer_sum(int64_t seed, const std::vector<std::string> &ciphers) {
    sum_init(static_cast<int32_t>(seed));
    for (const std::string &c : ciphers)
        sum_update(c.data(), c.size());
    char out[k_sum_length];
    sum_end(out);
    return std::string(out, k_sum_length);
}

} // namespace vomra::test
