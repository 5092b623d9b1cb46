// Attributes, share ids and orientation records from a list, and one share
// id, against a scripted server: the records sent for each list, the refused
// lines and groups, and every verdict form of the replies.
#include <gtest/gtest.h>

#include "ops/items.h"
#include "ops_peer.h"
#include "util/settings.h"

using namespace vomra;
using namespace vomra::test;

namespace {

using Records = std::vector<std::vector<std::string>>;

// Reads records of `fields` framed strings up to the int -1.
Records read_records(OpsPeer &p, size_t fields) {
    Records out;
    for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int()) {
        std::vector<std::string> rec;
        for (size_t i = 0; i < fields; ++i) {
            if (i) n = p.get_int();
            std::string coded = p.get_bytes(n), plain;
            decrypt_command_parameter(coded, plain, false, aes_key_login_dec);
            rec.push_back(plain);
        }
        out.push_back(rec);
    }
    return out;
}

// Answers each record with the next of `verdicts`, then the closing int.
void answer(OpsPeer &p, const std::vector<std::string> &verdicts, int32_t end = 0) {
    for (const std::string &v : verdicts)
        p.put_text_line(v);
    p.put_int(end);
}

TEST(AttributeList, PairsInEitherOrderAndRefusedLines) {
    struct Case {
        const char *what;
        bool share, xml;
        std::string list;
        Records records;
        std::string out; // refusals before the verdicts, then the verdicts shown
    } cases[] = {
        {"pairs in either order, tags in any case", false, false, "--F=/a\n--A=90\n--a=180\r\n--f=/b\n",
         {{"/a", "90"}, {"/b", "180"}}, "ok\nok\n"},
        {"another tag", false, false, "--X=1\n--F=/a\n--A=1\n", {{"/a", "1"}},
         "@ERROR: failed to set orientation, reason:invalid source\nok\n"},
        {"another tag in XML", false, true, "--X=<1>\n--F=/a\n--A=1\n", {{"/a", "1"}},
         "<item op_status=\"failed\" desc=\"invalid source\" fname=\"--X=&lt;1&gt;\"/>\nok\n"},
        {"bad pairs: two paths, an empty value", true, false, "--F=/a\n--F=/b\n--F=/c\n--A=\n",
         {}, "@ERROR: failed to set share information, reason:invalid source\n"
             "@ERROR: failed to set share information, reason:invalid source\n"},
        {"one line left", true, false, "--F=/a\n--A=s1\n--F=/b\n", {{"/a", "s1"}},
         "@ERROR: failed to set share information, reason: invalid source\nok\n"},
        {"one line left in XML", false, true, "--A=9\n", {}, "<item op_status=\"failed\" desc=\"invalid source\"/>\n"},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.set_shareid2 = c.share;
        opt.set_ornt2 = !c.share;
        opt.xml_output = c.xml;
        use_list(ListStatus::ok, c.list);
        Records got;
        peer.run([&] { process_ornt_set_requests(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     got = read_records(p, 2);
                     answer(p, std::vector<std::string>(got.size(), "ok"));
                 });
        EXPECT_EQ(got, c.records) << c.what;
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), "") << c.what;
    }
}

TEST(AttributeList, VerdictForms) {
    struct Case {
        const char *what;
        bool tree;
        std::vector<std::string> verdicts;
        int32_t end;
        std::string out, err;
    } cases[] = {
        {"success and failures", false,
         {"set /a", "@ERROR: failed to set orientation of /b, reason: not found",
          "<item op_status=\"failed\" desc=\"x\"/>"},
         0, "set /a\n",
         "@ERROR: failed to set orientation of /b, reason: not found\n<item op_status=\"failed\" desc=\"x\"/>\n"},
        {"RD stops the verdicts", false, {"@ERROR:RD the server cannot change its catalogue"}, 0, "",
         "@ERROR: the server cannot change its catalogue\n"},
        {"tree around the successes", true, {"<item op_status=\"success\"/>", "<item op_status=\"success\"/>"}, 0,
         "<tree>\n<item op_status=\"success\"/>\n<item op_status=\"success\"/>\n</tree>\n", ""},
        {"no closing tree after another int", true, {"<item op_status=\"success\"/>", "<item/>"}, 5,
         "<tree>\n<item op_status=\"success\"/>\n<item/>\n", ""},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.set_ornt2 = 1;
        opt.xml_output = opt.web_res = c.tree;
        // As many records as verdicts; three for the one that stops early.
        std::string list;
        const size_t records = c.verdicts.size() == 1 ? 3 : c.verdicts.size();
        for (size_t i = 0; i < records; ++i)
            list += "--F=/p" + std::to_string(i) + "\n--A=1\n";
        use_list(ListStatus::ok, list);
        peer.run([&] { process_ornt_set_requests(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     read_records(p, 2);
                     answer(p, c.verdicts, c.end);
                     // After "@ERROR:RD" the client reads the closing int only.
                     if (c.verdicts.size() == 1) p.put("trailing");
                 });
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
    }
}

TEST(AttributeListDeath, UndecryptableVerdict) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            opt.set_ornt2 = 1;
            use_list(ListStatus::ok, "--F=/a\n--A=1\n");
            peer.put("!!!! not a text form\n");
            process_ornt_set_requests(peer.c(), peer.c());
        },
        ::testing::ExitedWithCode(23), "^Decryption failed  process_ornt_set_requests ");
}

TEST(OrientationRecords, GroupsOfFour) {
    const std::string refused = "@ERROR: failed to set orientation information, reason:invalid source\n";
    struct Case {
        const char *what;
        std::string list;
        Records records;
        std::string out;
    } cases[] = {
        {"any order, empty values become NA", "--T=\n--f=/a\n--L=Paris\n--d=\n--F=/b\n--T=1\n--D=cam\n--L=x\n",
         {{"/a", "NA", "NA", "Paris"}, {"/b", "1", "cam", "x"}}, ""},
        {"a repeated tag, no location: refused, the list stops", "--F=/a\n--F=/b\n--T=1\n--D=2\n--F=/c\n--T=\n--D=\n--L=\n",
         {}, refused},
        {"a path line without a path", "--F=\n--T=1\n--D=2\n--L=3\n", {}, refused},
        {"another tag stops the list", "--F=/a\n--T=1\n--Q=2\n--L=3\n--F=/b\n--T=1\n--D=2\n--L=3\n", {},
         "@ERROR: failed to set orientation information, reason:invalid source\n"},
        {"lines left at the end", "--F=/a\n--T=1\n--D=2\n--L=3\n--F=/b\n", {{"/a", "1", "2", "3"}},
         "@ERROR: failed to set orientation information, reason: invalid source\nok\n"},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.set_ornt3 = 1;
        use_list(ListStatus::ok, c.list);
        Records got;
        peer.run([&] { process_ornt3_set_requests(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     got = read_records(p, 4);
                     answer(p, std::vector<std::string>(got.size(), "ok"));
                 });
        EXPECT_EQ(got, c.records) << c.what;
        std::string out = c.out;
        if (out.empty())
            for (size_t i = 0; i < c.records.size(); ++i)
                out += "ok\n";
        EXPECT_EQ(peer.cap.out(), out) << c.what;
    }
    OpsPeer xml;
    opt.set_ornt3 = 1;
    opt.xml_output = opt.web_res = 1;
    use_list(ListStatus::ok, "--F=/a\n--T=1\n--Q=&\n--L=3\n");
    xml.run([&] { process_ornt3_set_requests(xml.c(), xml.c()); },
            [&](OpsPeer &p) {
                EXPECT_TRUE(read_records(p, 4).empty());
                answer(p, {});
            });
    EXPECT_EQ(xml.cap.out(), "<tree>\n<item op_status=\"failed\" desc=\"invalid source\" fname=\"--Q=&amp;\"/>\n</tree>\n");
}

TEST(ShareId, ResultOrError) {
    {
        OpsPeer peer;
        opt.xml_output = opt.web_res = 1;
        const std::string t = OpsPeer::text_form("<item op_status=\"success\" share_id=\"S\"/>");
        peer.put_plain(t);
        set_share_id(peer.c());
        EXPECT_EQ(peer.cap.out(), "<tree>\n<item op_status=\"success\" share_id=\"S\"/>\n</tree>\n");
    }
    {
        OpsPeer peer;
        peer.put_int(-1);
        peer.put_text_line("@ERROR: failed to share /x, reason: not found");
        set_share_id(peer.c());
        EXPECT_EQ(peer.cap.out(), "@ERROR: failed to share /x, reason: not found\n");
    }
}

TEST(ShareIdDeath, UndecryptableOrOverlongResult) {
    for (int32_t n : {10, 1 << 30}) {
        EXPECT_EXIT(
            {
                OpsPeer peer;
                report.errfile_fp = nullptr;
                peer.put_int(n);
                peer.put(std::string(10, '!'));
                set_share_id(peer.c());
            },
            ::testing::ExitedWithCode(23), "^error in decryption items ");
    }
}

} // namespace
