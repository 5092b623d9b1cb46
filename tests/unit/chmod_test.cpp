/*
 * Checks that chmod rule texts turn a mode into the expected one and that a malformed text is
 * refused whole. Each text is parsed into a fresh ChmodRules, which tweak_mode then applies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "transfer/chmod.h"

using namespace vomra;

namespace {

mode_t apply(const char *rules, mode_t mode) {
    ChmodRules r;
    EXPECT_TRUE(parse_chmod(rules, r)) << rules;
    return tweak_mode(mode, r);
}

TEST(Chmod, Rules) {
    // The umask is process-wide: it is fixed so that no row depends on the inherited one, and put
    // back at the end.
    mode_t old = umask(022);
    struct Case {
        const char *rules;
        mode_t mode;
        mode_t expected;
    } cases[] = {
        {"Du+w", S_IFDIR | 0555, S_IFDIR | 0755},
        {"Du+w", S_IFREG | 0444, S_IFREG | 0444},
        {"go-w", S_IFREG | 0666, S_IFREG | 0644},
        {"go-w", S_IFDIR | 0777, S_IFDIR | 0755},
        {"a+X", S_IFREG | 0644, S_IFREG | 0644},
        {"a+X", S_IFREG | 0744, S_IFREG | 0755},
        {"a+X", S_IFDIR | 0644, S_IFDIR | 0755},
        {"+x", S_IFREG | 0600, S_IFREG | 0711},
        {"u=rw", S_IFREG | 04755, S_IFREG | 04655},
        {"u+s,o=", S_IFREG | 0755, S_IFREG | 04750},
        {"Fo+t", S_IFREG | 0600, S_IFREG | 01600},
    };
    for (const Case &c : cases) EXPECT_EQ(apply(c.rules, c.mode), c.expected) << c.rules << " " << std::oct << c.mode;
    umask(old);
}

TEST(Chmod, InvalidTextsAddNothing) {
    for (const char *bad : {"Fz+x", "", "u", "u+x,", ",u+x", "DF+x", "u+-x", "u+q", "u+x,g"}) {
        ChmodRules r;
        EXPECT_FALSE(parse_chmod(bad, r)) << bad;
        // In "u+x,g" the first rule is good, yet the bad second one must leave nothing behind.
        EXPECT_TRUE(r.empty()) << bad;
    }
}

} // namespace
