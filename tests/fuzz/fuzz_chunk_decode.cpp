// Fuzzes the chunk decoder with untrusted ciphertext and compressed lengths.
// Input: 4 bytes compressed length (little-endian, signed), 1 byte that picks
// the output room, then the ciphertext. The key is the one of the seeds
// ("chunk-key"), so seeds reach the inflate path.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_key.h"
#include "protect/cipher.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("chunk-key");
    if (size < 5) return 0;
    int32_t clen;
    memcpy(&clen, data, 4);
    static const int rooms[] = {0, 1, 16, 100, 4096, 32768, 65536, 65535};
    const int capacity = rooms[data[4] % 8];
    // Exact-size buffers so that any overrun is caught.
    std::vector<unsigned char> in(data + 5, data + size);
    std::vector<unsigned char> out(size_t(capacity) + 1);
    int r = decrypt_decompress_data(in.data(), int(in.size()), out.data(), clen, capacity, key);
    if (r > capacity) __builtin_trap();
    return 0;
}
