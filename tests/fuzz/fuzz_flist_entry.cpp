// Fuzzes the file-list entry decoders with untrusted lists. Input: one byte
// that picks the layout, then the list bytes.
//   bits 0-1  protocol (0: 27, 1: 28, else 29)
//   bit 2     dry run (stored versions follow the length)
//   bits 3-4  list selector (1: 21, 2: 79, else none)
//   bit 5     --all (second trash flag)
//   bit 6     split fields (sent entries)
//   bit 7     decode as sent entries (client to server) instead of received
// The key is the login key of the seeds ("login challenge"), so seeds reach
// past the name decoding. Names and texts must stay inside their fields.
#include <cstddef>
#include <cstdint>

#include "fuzz_key.h"
#include "protect/cipher.h"
#include "transfer/flist_wire.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("login challenge");
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    const int protocol = (pick & 3) == 0 ? 27 : (pick & 3) == 1 ? 28 : 29;
    WireReader in(data + 1, size - 1);
    EntryPrev prev;
    WireDiag diag;
    for (int n = 0; n < 10000; ++n) {
        if (pick & 0x80) {
            SentLayout layout{protocol, (pick & 0x40) != 0};
            SentEntry e;
            if (decode_sent_entry(in, e, prev, layout, key, diag) != WireStatus::ok) break;
            if (e.name.size() >= k_flist_name_max || e.checksum.size() >= k_flist_text_field)
                __builtin_trap();
        } else {
            const int sel = (pick >> 3) & 3;
            RecvLayout layout{protocol, (pick & 4) != 0,
                              sel == 1   ? 21
                              : sel == 2 ? 79
                                         : 0,
                              (pick & 0x20) != 0};
            RecvEntry e;
            if (decode_received_entry(in, e, prev, layout, key, diag) != WireStatus::ok) break;
            if (e.name.size() >= k_flist_name_max || e.listing.gen.size() >= k_flist_text_field)
                __builtin_trap();
        }
        if (prev.lastname.size() >= k_flist_name_max) __builtin_trap();
    }
    return 0;
}
