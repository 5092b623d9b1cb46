// Reading the web front end's replies: the lookup attributes, the refusal
// text, the end of a reply, and what a query prints.
#include <gtest/gtest.h>
#include <optional>
#include <string>

#include "webapi/reply.h"

using namespace vomra;

namespace {

TEST(WebApiReply, LookupAttributes) {
    struct Case {
        const char *what;
        std::string reply;
        std::optional<ServerAddressReply> want;
    } cases[] = {
        {"all four",
         "HTTP/1.1 200 OK\r\n\r\n<tree webApiServerDNS=\"w\" cmdUtilServerIP=\"1.2.3.4\" "
         "cmdUtilServerDNS=\"c\" webApiServerIP=\"5.6.7.8\" />",
         ServerAddressReply{"\"w\"", "\"1.2.3.4\"", "\"c\"", "\"5.6.7.8\""}},
        {"values end at any white space or the end",
         "webApiServerDNS=w\tcmdUtilServerIP=i\r\ncmdUtilServerDNS=c "
         "webApiServerIP=a",
         ServerAddressReply{"w", "i", "c", "a"}},
        {"empty value", "webApiServerDNS= cmdUtilServerIP=i cmdUtilServerDNS=c webApiServerIP=a",
         ServerAddressReply{"", "i", "c", "a"}},
        {"an attribute before the marker does not count",
         "cmdUtilServerIP=i webApiServerDNS=w cmdUtilServerDNS=c webApiServerIP=a", std::nullopt},
        {"one missing", "webApiServerDNS=w cmdUtilServerIP=i webApiServerIP=a", std::nullopt},
        {"no marker", "<tree message=\"FAILURE\"/>", std::nullopt},
    };
    for (const Case &c : cases) {
        std::optional<ServerAddressReply> got = parse_server_address(c.reply);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->web_api_dns, c.want->web_api_dns) << c.what;
        EXPECT_EQ(got->cmd_util_ip, c.want->cmd_util_ip) << c.what;
        EXPECT_EQ(got->cmd_util_dns, c.want->cmd_util_dns) << c.what;
        EXPECT_EQ(got->web_api_ip, c.want->web_api_ip) << c.what;
    }
}

TEST(WebApiReply, RefusalText) {
    struct Case {
        std::string reply;
        std::optional<std::string> want;
    } cases[] = {
        {"<tree desc=\"locked\" message=\"FAILURE\"/>", "desc=\"locked\""},
        {"<tree message=\"FAILURE\" desc=\"locked out\" />\r\n", "desc=\"locked out\""},
        {"<tree message=\"FAILURE\" desc=\"no end", "desc=\"no end"},
        {"<tree message=\"FAILURE\"/>", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(failure_description(c.reply), c.want) << c.reply;
}

TEST(WebApiReply, ReplyEnds) {
    struct Case {
        std::string reply;
        bool lookup, query;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", false, false},
        {"<tree webApiServerDNS=\"w\" cmdUtil", false, false},
        {"<tree webApiServerDNS=\"w\" x=1 />", true, true},
        {"<tree message=\"FAILURE\"", false, false},
        {"<tree message=\"FAILURE\"/>", true, true},
        {"<tree message=\"SUCCESS\">\n<account user=\"a\"/>", false, false},
        {"<tree message=\"SUCCESS\">\n<account user=\"a\"/>\n</tree>", false, true},
        {"<tree>", false, false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(lookup_reply_complete(c.reply), c.lookup) << c.reply;
        EXPECT_EQ(query_reply_complete(c.reply), c.query) << c.reply;
    }
}

TEST(WebApiReply, QueryPrintsUpToTheLastEnd) {
    struct Case {
        std::string reply;
        std::optional<std::string> want;
    } cases[] = {
        {"<tree a=\"1\">\n<x/>\n</tree>\ntrailing", "\n<tree a=\"1\">\n<x/>\n</tree>\n\n"},
        {"<tree a=\"1\"/>\r\n", "\n<tree a=\"1\"/>\n\n"},
        {"<tree a=\"1\"><x/><y", "\n<tree a=\"1\"><x/>\n\n"},
        {"<tree a=\"1\"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(query_result_text(c.reply), c.want) << c.reply;
}

TEST(WebApiReply, StorageServerHost) {
    struct Case {
        std::string host;
        bool ok;
    } cases[] = {
        {"127.0.0.1", true},
        {"storage-1.example_net", true},
        {"::1", true},
        {"fe80::1:2", true},
        {"", false},
        {"a b", false},
        {"x::pelmora/y", false},
        {"u@host", false},
        {"host:22", false},
        {std::string(256, 'a'), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(usable_server_host(c.host), c.ok) << c.host;
    EXPECT_EQ(strip_quotes(" \"10.0.0.1\" "), "10.0.0.1");
    EXPECT_EQ(strip_quotes("\"half"), "\"half");
}

} // namespace
