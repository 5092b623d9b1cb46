// Fuzzes what a restore makes of one answer: the restore block list or the
// whole-file header, then the token stream with its coded chunks, through
// the checks that decide whether the file may take its name
// (transfer/restore_check.h). Input: one selector byte, 8 bytes of the file
// length (little-endian), then the answer as the server sends it after the
// item flags.
//   selector bit 0     delta (a restore block list) instead of a whole file
//   selector bits 1-7  blocks 0..6 of a delta reported as held by the client
// Chunks decode under the key of the seeds ("restore fuzz key").
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_key.h"
#include "protect/cipher.h"
#include "transfer/token.h"
#include "transfer/restore_check.h"
#include "transfer/sums.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("restore fuzz key");
    static std::vector<unsigned char> plain(k_coded_chunk_max);
    if (size < 9) return 0;
    const uint8_t selector = data[0];
    int64_t length;
    memcpy(&length, data + 1, 8);
    WireReader r(data + 9, size - 9);

    sum_struct s;
    std::vector<int32_t> lens;
    RestoreLedger ledger;
    if (selector & 1) {
        int64_t seed = 0;
        RestoreArrays arrays;
        if (decode_sums(r, SumsKind::restore, false, s, seed, &arrays) != SUMS_OK) return 0;
        checksum_seed = seed;
        if (ledger.start_delta(s, length)) return 0;
        for (int32_t i = 0; i < 7; ++i)
            if (selector & (2 << i)) ledger.hold(i);
    } else {
        int64_t seed = 0;
        if (decode_whole_header(r, seed, s, lens) != SUMS_OK) return 0;
        checksum_seed = seed;
        ledger.start_whole(lens, length);
    }
    for (;;) {
        int32_t token;
        const unsigned char *chunk = nullptr;
        if (!decode_restore_token(r, token, chunk)) break;
        if (token == 0) {
            const AnswerRefusal done = ledger.finish();
            if (!done && ledger.placed() != length) __builtin_trap();
            break;
        }
        if (token > k_token_data_max) break;
        if (token < 0) {
            if (AnswerRefusal refused = ledger.block_token(token_block_index(token))) {
                if (describe_refusal(refused, "f", "receiver").empty()) __builtin_trap();
                break;
            }
            continue;
        }
        if (is_filler_chunk(chunk, token)) continue;
        int32_t clen = 0;
        int64_t at = -1;
        ChunkCheck check;
        if (ledger.chunk(clen, at, check)) break;
        const int n = decrypt_decompress_data(chunk, token, plain.data(), clen, k_coded_chunk_max, key);
        if (n > k_coded_chunk_max) __builtin_trap();
        AnswerRefusal refused = refusal_for(check_chunk(plain.data(), n, check), check, n, ledger.delta());
        if (!refused) refused = ledger.landing(check, n);
        if (refused) break;
        // What lands stays inside the file.
        if (ledger.placed() > length || (at >= 0 && at + n > length)) __builtin_trap();
    }
    return 0;
}
