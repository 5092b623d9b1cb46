// The layout pair of the hand-over's counters and its request head.
#include <gtest/gtest.h>

#include "portable/handover.h"

using namespace vomra;

namespace {

TEST(HandOver, CountersAndHeadLayout) {
    HandoverCounters c;
    c.total = 5;
    c.ported = 3;
    c.in_sync = 1;
    c.reasons[4] = 1;
    c.reasons[6] = int64_t(1) << 40;
    for (bool to_server : {true, false}) {
        const std::string bytes = encode_handover_counters(c, to_server);
        HandoverCounters back;
        WireReader r(bytes.data(), bytes.size());
        ASSERT_TRUE(decode_handover_counters(r, back, to_server));
        EXPECT_EQ(r.remaining(), 0u);
        EXPECT_EQ(back.total, 5);
        EXPECT_EQ(back.reasons[6], to_server ? c.reasons[6] : 0);
        WireReader cut(bytes.data(), bytes.size() - 1);
        EXPECT_FALSE(decode_handover_counters(cut, back, to_server));
    }
    const std::string head = encode_handover_head(HandoverParams{}, 1);
    EXPECT_EQ(head.substr(0, 12), "/\n/\nNA\nNA\n/\n");
    EXPECT_EQ(head.substr(head.size() - 11), "PMPORT_SIZE");
}

} // namespace
