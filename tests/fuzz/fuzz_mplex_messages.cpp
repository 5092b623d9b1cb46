// Fuzzes the reading of the server's multiplexed stream: message headers,
// the check that comes before any payload is read, the text and name
// messages decrypted under the login pair of the seeds ("mplex fuzz
// challenge"), and the same headers as the internal pipe between receiver
// and generator would take them. Input: the stream bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_key.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "transfer/wire.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("mplex fuzz challenge");
    WireReader r(data, size);
    std::string stream_data;
    while (r.remaining() >= k_msg_header_len) {
        unsigned char head[k_msg_header_len];
        r.get_bytes(head, sizeof head);
        int code;
        size_t len;
        decode_msg_header(head, code, len);
        if (len > k_msg_max_len) __builtin_trap();
        for (const bool generator : {false, true}) {
            const PipeMsg p = check_pipe_message(code, len, generator);
            if (p == PipeMsg::passed_on && len > k_pipe_piece_max) __builtin_trap();
        }
        const ServerMsg m = check_server_message(code, len);
        if (m == ServerMsg::too_long || m == ServerMsg::bad_length || m == ServerMsg::unexpected) break;
        if ((m == ServerMsg::text || m == ServerMsg::deleted || m == ServerMsg::copied) && len > k_server_text_max)
            __builtin_trap();
        if (len > r.remaining()) break;
        std::string payload(reinterpret_cast<const char *>(r.data + r.pos), len);
        r.pos += len;
        if (m == ServerMsg::data) {
            stream_data += payload;
        } else if (m == ServerMsg::text || m == ServerMsg::deleted) {
            std::string plain;
            decrypt_command_parameter(payload, plain, false, key);
        }
    }
    return 0;
}
