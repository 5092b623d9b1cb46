// Password-pipe records: the layout both ends use.
#include <gtest/gtest.h>

#include "session/passpipe.h"

using namespace vomra;

namespace {

// Five digits hold the length. "pw" counts its closing zero byte and gives 3, while an empty text
// gives 2. Longer data is cut to 99999 bytes, the most five digits can express.
TEST(PassPipe, RecordLayout) {
    EXPECT_EQ(encode_pass_text_record("pw"), std::string("00003pw\0", 8));
    EXPECT_EQ(encode_pass_text_record(""), std::string("00002\0\0", 7));
    EXPECT_EQ(encode_pass_record("_00000\n_00001"), "00013_00000\n_00001");
    EXPECT_EQ(encode_pass_record(""), "00000");
    EXPECT_EQ(encode_pass_record(std::string(100000, 'x')), "99999" + std::string(99999, 'x'));
}

} // namespace
