// Per-item lines and the reports of server-side deletions, moves and copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "report/escape.h"
#include "report/itemlog.h"
#include "report_capture.h"
#include "run.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;

namespace {

using Capture = test::ReportCapture;

file_struct entry(const char *dir, const char *base, mode_t mode, const char *link = "") {
    file_struct f;
    f.dirname = dir;
    f.basename = base;
    f.mode = mode;
    f.link = link;
    return f;
}

TEST(ItemLine, FormatsNameAndLinks) {
    file_struct reg = entry("a/b", "c.txt", S_IFREG | 0644);
    file_struct dir = entry("", "docs", S_IFDIR | 0755);
    file_struct sym = entry("a", "l", S_IFLNK | 0777, "target");
    EXPECT_EQ(log_formatted("%n%L", reg, ""), "a/b/c.txt\n");
    EXPECT_EQ(log_formatted("%n%L", dir, ""), "docs/\n");
    EXPECT_EQ(log_formatted("%n%L", sym, ""), "a/l -> target\n");
    EXPECT_EQ(log_formatted("%n%L", reg, "a/b/other"), "a/b/c.txt => a/b/other\n");
    EXPECT_EQ(log_formatted("[%-8n] %q %5n", dir, ""), "[docs/   ] %q docs/\n");
    EXPECT_EQ(log_formatted("100%", reg, ""), "100%\n");
}

TEST(ItemLineDeath, OverlongFormatOrExpansionEndsWithCode13) {
    file_struct reg = entry("", std::string(4000, 'n').c_str(), S_IFREG);
    EXPECT_EXIT(log_formatted(std::string(4097, 'x'), reg, ""), ::testing::ExitedWithCode(13), "WAY too long");
    EXPECT_EXIT(log_formatted("%n%n", reg, ""), ::testing::ExitedWithCode(13), "buffer overflow expanding %n");
}

TEST(ItemLine, MaybeLogItemRules) {
    struct Case {
        mode_t mode;
        int iflags;
        bool itemizing;
        const char *buf;
        bool printed;
    } cases[] = {
        {S_IFREG, 0, true, "", false},
        {S_IFREG, ITEM_BASIS_TYPE_FOLLOWS | ITEM_XNAME_FOLLOWS | ITEM_LOCAL_CHANGE, true, "", false},
        {S_IFREG, ITEM_TRANSFER, true, "", true},
        {S_IFREG, ITEM_TRANSFER, false, "", false},
        {S_IFREG, ITEM_LOCAL_CHANGE | ITEM_REPORT_TIME, false, "", true},
        {S_IFREG, 0, false, "x", true},
        {S_IFDIR, ITEM_REPORT_PERMS, false, "", true},
    };
    for (const Case &c : cases) {
        Capture cap;
        maybe_log_item(entry("", "f", c.mode), c.iflags, c.itemizing, c.buf);
        EXPECT_EQ(!cap.out().empty(), c.printed) << std::hex << c.iflags;
    }
}

TEST(DeletedItems, TextAndXmlForms) {
    {
        Capture cap;
        opt.clear_items = 2;
        log_delete("docs/a.txt", S_IFREG);
        log_delete("docs/pic_THSML", S_IFREG); // thumbnails are not reported
        log_delete("docs/sub", S_IFDIR);
        EXPECT_EQ(cap.out(), "=========================\n| OPERATION | FILE NAME |\n=========================\n"
                             "[deleted] [docs/a.txt]\n[deleted] [docs/sub]/\n");
        EXPECT_EQ(report.delete_count, 2);
    }
    {
        Capture cap;
        opt.clear_items = 3;
        opt.xml_output = 1;
        opt.web_res = 1;
        log_delete("a&b<\"c\">.txt", S_IFREG);
        log_delete("dir", S_IFDIR);
        EXPECT_EQ(cap.out(), "<tree>\n"
                             "<item op=\"moved successfully\" fname=\"a&amp;b&lt;&quot;c&quot;&gt;.txt\"/>\n"
                             "<item op=\"moved successfully\" fname=\"dir/\"/>\n");
    }
    {
        Capture cap;
        log_copied("x", S_IFREG);
        EXPECT_EQ(cap.out(), "");
        set_copy_operation_active(true);
        opt.xml_output = 1;
        log_copied("x", S_IFREG);
        set_copy_operation_active(false);
        EXPECT_EQ(cap.out(), "<item op=\"copied\" fname=\"x\"/>\n");
    }
}

TEST(Escape, XmlAndJson) {
    EXPECT_EQ(replace_items_for_xml("a&b<c>d'e\"f"), "a&amp;b&lt;c&gt;d&apos;e&quot;f");
    EXPECT_EQ(replace_items_for_xml("&amp;"), "&amp;amp;");
    EXPECT_EQ(replace_items_for_json("a\tb\\c\"d\ne\rf\bg\fh\x01"), "a\\tb\\\\c\\\"d\\ne\\rf\\bg\\fh\x01");
    EXPECT_EQ(replace_items_for_xml(std::string(5000, '&')).size(), 4095u);
    EXPECT_EQ(replace_items_for_json(std::string(3000, '\\')).size(), 4095u);
}

} // namespace
