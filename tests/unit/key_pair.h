// Key pairs for tests of the coding routines.
#pragma once

#include <gtest/gtest.h>
#include <string>

#include "protect/cipher.h"

namespace vomra::test {

struct Pair {
    AesKey enc, dec;
};

// The encryption and decryption schedules derived from `keyword`, used as
// keyword and challenge.
inline Pair pair_for(const std::string &keyword) {
    Pair p;
    EXPECT_TRUE(derive_aes_keys(keyword, keyword, &p.enc, &p.dec));
    return p;
}

} // namespace vomra::test
