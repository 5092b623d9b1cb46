// Fuzzes the decoders of the session opening as the client reads it: the
// server greeting, the lines of the reply-line loop (prefixed lines
// decrypted under the message pair of the deployment's greeting keyword
// "7c1e9a40d3b58f2"), the key-type line, the challenge, and the acceptance
// ints with their refusal texts. Input: lines ended by line feeds, then a
// zero byte, then the acceptance bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_key.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "session/clientserver.h"
#include "session/reply_lines.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("7c1e9a40d3b58f2");
    const char *text = reinterpret_cast<const char *>(data);
    const size_t lines_end = std::find(text, text + size, '\0') - text;
    size_t start = 0;
    bool first = true;
    while (start < lines_end) {
        size_t nl = start;
        while (nl < lines_end && text[nl] != '\n')
            ++nl;
        std::string line(text + start, nl - start);
        if (line.size() > k_opening_line_max) line.resize(k_opening_line_max);
        start = nl + 1;
        if (first) {
            int version = 0;
            parse_server_greeting(line, version);
            first = false;
            continue;
        }
        if (line.rfind(k_encrypted_line_prefix, 0) == 0) {
            std::string coded = line.substr(8), plain;
            if (decrypt_command_parameter(coded, plain, true, key) > 0) line = plain;
        }
        switch (classify_reply_line(line)) {
        case ReplyKind::auth_required:
            auth_challenge(line);
            break;
        case ReplyKind::key_type:
            key_type_selects_default(line);
            break;
        default:
            break;
        }
    }
    if (lines_end >= size) return 0;
    WireReader r(data + lines_end + 1, size - lines_end - 1);
    for (int i = 0; i < 3; ++i) {
        std::string refusal;
        int32_t announced = 0;
        const Acceptance a = decode_acceptance(r, refusal, announced);
        if (refusal.size() > size_t(k_refusal_text_max)) __builtin_trap();
        if (a == Acceptance::too_long && announced <= k_refusal_text_max) __builtin_trap();
        if (a != Acceptance::accepted) break;
    }
    return 0;
}
