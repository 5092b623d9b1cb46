// Fuzzes the decoders of names, parameters and encoded strings: framed
// ciphertexts, their carvane text form, the base64 variants and the string
// encoding with its pre-encoded form. The key of framed forms is the one of
// the seeds (the greeting keyword "7c1e9a40d3b58f2").
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_key.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "protect/strencode.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const AesKey &key = fuzz_key("7c1e9a40d3b58f2");
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::string out;

    decrypt_carvane_file_path_no_auth(input, out, key);
    std::string p = input;
    decrypt_command_parameter(p, out, false, key);
    p = input;
    decrypt_command_parameter(p, out, true, key);

    std::string s = input;
    if (size_t(rs_unbase64(s)) > s.size()) __builtin_trap();
    s = input;
    if (size_t(rs_carvaneunbase64(s)) > s.size()) __builtin_trap();
    b64_decode_for_shift(input.data(), input.size());

    string_decode(input, 1, "");
    string_decode(input, 2, "user");
    b64_process_string(input, out);
    return 0;
}
