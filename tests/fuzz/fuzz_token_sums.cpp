// Fuzzes the decoders of the token stream and the block lists with untrusted
// bytes. Input: 1 selector byte, then the bytes to decode.
//   selector % 4 == 0  backup-stream items of a file above 32768 bytes
//                      (of at most 32768 bytes when bit 2 is set)
//   selector % 4 == 1  a block-list header
//   selector % 4 == 2  a whole backup block list (sender role when bit 2 is set)
//   selector % 4 == 3  a whole restore block list with its arrays
#include <cstddef>
#include <cstdint>

#include "transfer/sums.h"
#include "transfer/token.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    WireReader r(data + 1, size - 1);
    switch (selector % 4) {
    case 0: {
        const int64_t file_length = (selector & 4) ? 100 : 70000;
        BackupItem item;
        int32_t bad = 0;
        while (r.remaining()) {
            const size_t before = r.pos;
            const int result = decode_backup_item(r, file_length, item, &bad);
            if (result == ITEM_TRUNCATED && r.pos != before) __builtin_trap();
            if (result != ITEM_OK) break;
            if (item.data.size() > size_t(k_token_data_max)) __builtin_trap();
            if (item.kind == BackupItemKind::match && item.block < 0) __builtin_trap();
            if (item.kind == BackupItemKind::end) break;
        }
        break;
    }
    case 1: {
        sum_struct s;
        if (decode_sum_head(r, s) == SUMS_OK &&
            sum_head_error(s.count, s.blength, s.s2length, s.remainder) != 0)
            __builtin_trap();
        break;
    }
    default: {
        const SumsKind kind = (selector % 4 == 2) ? SumsKind::backup : SumsKind::restore;
        sum_struct s;
        int64_t seed = 0;
        RestoreArrays arrays;
        const int result =
            decode_sums(r, kind, (selector & 4) != 0, s, seed, kind == SumsKind::restore ? &arrays : nullptr);
        if (result == SUMS_OK) {
            if (s.count != int32_t(s.sums.size())) __builtin_trap();
            if (s.s2length < 0 || s.s2length > k_sum_length) __builtin_trap();
            if (kind == SumsKind::restore && arrays.offset.size() != arrays.compressed_len.size())
                __builtin_trap();
        }
        if (result == SUMS_UNAVAILABLE && (s.count != 0 || !s.sums.empty())) __builtin_trap();
        break;
    }
    }
    return 0;
}
