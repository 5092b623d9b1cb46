// The filter list exchange: exact bytes for each run kind and protocol, the
// text of each rule kind, the refusal of a rule an old protocol cannot carry,
// and rule matching.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/exclude.h"
#include "transfer/io.h"
#include "util/settings.h"

using namespace vomra;

namespace {

struct Pipe : test::SocketPair {
    // Everything written so far.
    std::string drained() {
        // Closing the writing side lets the read loop reach end of file; without it the last read
        // would wait forever. Nothing can be sent from c afterwards, so this belongs after the
        // last write.
        shutdown(c, SHUT_WR);
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = read(p, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<size_t>(n));
        return out;
    }
};

TEST(FilterList, ExchangeBytes) {
    const std::string zero("\0\0\0\0", 4);
    struct Case {
        const char *what;
        int am_sender, list_only, recurse, protocol;
        std::string bytes;
    } cases[] = {
        {"a restore", 0, 0, 2, 29, zero},
        {"a listing with recursion", 0, 1, 2, 29, zero},
        {"a listing over a socket session (list_only 3) with protocol 29", 0, 3, 0, 29, zero},
        {"a listing without recursion, protocol 29 (remote shell)", 0, 1, 0, 29,
         std::string("\x06\0\0\0- /*/*", 10) + zero},
        {"a listing without recursion, protocol 28", 0, 1, 0, 28, std::string("\x04\0\0\0/*/*", 8) + zero},
        {"a backup writes nothing", 1, 0, 2, 29, ""},
    };
    for (const Case &c : cases) {
        test::ReportCapture cap;
        // The list is global and send_filter_list can add a rule to it, so a rule left by one row
        // would appear in the bytes of the next.
        filter_list.clear();
        Pipe p;
        opt.am_sender = c.am_sender;
        opt.list_only = c.list_only;
        opt.recurse = c.recurse;
        stream.protocol_version = c.protocol;
        send_filter_list(p.c);
        EXPECT_EQ(p.drained(), c.bytes) << c.what;
    }
    filter_list.clear();
}

// Protocol 29 writes a prefix on each rule and can add a side letter, as in "-s x". Older
// protocols send an exclusion as its bare pattern and keep "+ " for an inclusion, and they have no
// form for a side, so that conversion reports failure.
TEST(FilterList, RuleTexts) {
    struct Case {
        const char *rule;
        unsigned mflags;
        int protocol;
        bool ok;
        const char *text;
    } cases[] = {
        {"/*/*", 0, 29, true, "- /*/*"},
        {"/*/*", 0, 28, true, "/*/*"},
        {"+ keep", 0, 29, true, "+ keep"},
        {"+ keep", 0, 28, true, "+ keep"},
        {"dir/", 0, 29, true, "- dir/"},
        {"dir/", 0, 27, true, "dir/"},
        {"x", MATCHFLG_SENDER_SIDE, 29, true, "-s x"},
        {"x", MATCHFLG_RECEIVER_SIDE | MATCHFLG_INCLUDE, 29, true, "+r x"},
        {"x", MATCHFLG_SENDER_SIDE, 28, false, ""},
    };
    for (const Case &c : cases) {
        filter_rule_list list;
        ASSERT_TRUE(parse_rule(list, c.rule, c.mflags, 0));
        std::string text;
        EXPECT_EQ(filter_rule_text(list.at(0), c.protocol, text), c.ok) << c.rule;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.rule << " protocol " << c.protocol;
        }
    }
    // A bare pattern that looks like a prefixed rule gets "- " before it with old protocols.
    filter_rule_list list;
    // With XFLG_NO_PREFIXES the dash belongs to the pattern. Sent bare, "- odd" would be read by
    // the other end as an exclusion of "odd".
    ASSERT_TRUE(parse_rule(list, "- odd", 0, XFLG_NO_PREFIXES));
    std::string text;
    ASSERT_TRUE(filter_rule_text(list.at(0), 28, text));
    EXPECT_EQ(text, "- - odd");
    // A prefix with no pattern after it is refused.
    EXPECT_FALSE(parse_rule(list, "+ ", 0, 0));
}

// The rule is valid locally and fails only when it is converted for protocol 28. The run then ends
// with code 1, so the peer never works with a list that lacks the rule.
TEST(FilterList, ARuleTheProtocolCannotCarryEndsTheRun) {
    EXPECT_EXIT(
        {
            test::ReportCapture cap;
            report.errfile_fp = nullptr;
            Pipe p;
            filter_list.clear();
            parse_rule(filter_list, "x", MATCHFLG_SENDER_SIDE, 0);
            stream.protocol_version = 28;
            send_filter_list(p.c);
        },
        ::testing::ExitedWithCode(1), "^filter rules are too modern for remote vomra.\n");
}

// The result is 1 for included, -1 for excluded and 0 when no rule matches. The leading slash ties
// the pattern to the top, so it needs two levels: "a" is untouched and "a/b" is excluded.
TEST(FilterList, Matching) {
    filter_rule_list list;
    parse_rule(list, "/*/*", 0, XFLG_NO_PREFIXES);
    struct Case {
        const char *name;
        bool dir;
        int want;
    } top[] = {{"a", true, 0}, {"a/b", false, -1}, {"a/b", true, -1}, {"/a/b", false, -1}, {"a", false, 0}};
    for (const Case &c : top)
        EXPECT_EQ(check_filter(list, c.name, c.dir), c.want) << c.name;

    filter_rule_list rules;
    // The first matching rule decides, so this one must come before "*.tmp" for "x/keep.tmp" to
    // give 1. Patterns without an inner slash are compared with the last part of the name,
    // "cache/" matches only directories, and "b/c" must start at a whole part: it matches "a/b/c"
    // but not "ab/c".
    parse_rule(rules, "+ keep.tmp", 0, 0);
    parse_rule(rules, "*.tmp", 0, 0);
    parse_rule(rules, "cache/", 0, 0);
    parse_rule(rules, "b/c", 0, 0);
    struct Case2 {
        const char *name;
        bool dir;
        int want;
    } cases[] = {
        {"x/keep.tmp", false, 1}, {"x/y.tmp", false, -1}, {"y.tmp.txt", false, 0}, {"a/cache", true, -1},
        {"a/cache", false, 0},    {"a/b/c", false, -1},   {"ab/c", false, 0},
    };
    for (const Case2 &c : cases)
        EXPECT_EQ(check_filter(rules, c.name, c.dir), c.want) << c.name;
}

} // namespace
