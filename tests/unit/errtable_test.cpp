/*
 * Checks that the error table ends at an entry with a null message and code 0, and that lookup
 * returns the first match. Codes may repeat or have gaps: 1179 gives null although 1184 exists.
 */
#include <gtest/gtest.h>

#include "util/errcode.h"

using namespace vomra;

TEST(ErrorTable, HasAllEntriesInOrderAndLooksUpFirstMatch) {
    int n = 0;
    while (rerr_names[n].message) ++n;
    EXPECT_EQ(n, 224);
    EXPECT_EQ(rerr_names[0].code, 1);
    EXPECT_EQ(rerr_names[n - 1].code, 1184);
    EXPECT_EQ(rerr_names[n].code, 0);
    // Code 1177 appears twice; the first entry wins.
    EXPECT_STREQ(rerr_name(1177), "Invalid command for --snap-shot");
    EXPECT_STREQ(rerr_name(RERR_SYNTAX), "syntax or usage error");
    EXPECT_STREQ(rerr_name(RERR_AUTH_LIST2), "auth list2 operation failed");
    EXPECT_STREQ(rerr_name(1112), "Unknown filter rule: `%s'\n");
    EXPECT_EQ(rerr_name(1179), nullptr);
    EXPECT_EQ(rerr_name(9999), nullptr);
}
