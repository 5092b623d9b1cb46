// The decryption key of a fuzz target, derived once from the text its seeds
// were coded under (as keyword and challenge). A target uses one key.
#pragma once

#include "protect/cipher.h"

inline const vomra::AesKey &fuzz_key(const char *text) {
    static const vomra::AesKey *key = [text] {
        auto *k = new vomra::AesKey;
        vomra::derive_aes_keys(text, text, nullptr, k);
        return k;
    }();
    return *key;
}
