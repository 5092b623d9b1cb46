// Listing lines: exact bytes of every form (text, XML-like, JSON) for each
// selector and kind, the headers, "<tree>"/"</tree>", thumbnails, Base64
// names, trash names and the batching of written lines. The expected text
// rows were formatted with python's "%" operator from the documented formats.
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "report_capture.h"
#include "transfer/listing.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// The expected lines hold local times, so the zone must be fixed for them to be the same on every
// machine. tzset makes the C library take up the changed variable. Nothing restores the old zone:
// it stays UTC for the tests that run later in the same process.
struct Utc {
    Utc() {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The folder lies directly under the root, so the join of "/" and "docs" must give /docs and not a
// doubled slash.
file_struct dir_entry() {
    file_struct f;
    f.dirname = "/";
    f.basename = "docs";
    f.mode = S_IFDIR | 0755;
    f.length = 4096;
    f.modtime = 1700000000;
    f.is_dir = 1;
    f.save_time = 1700000000;
    return f;
}

// The fields left unset here show up as blank columns in text and as empty attributes in XML and
// JSON.
ListingFields dir_fields() {
    ListingFields l;
    l.share_id = "NA";
    l.share_access = "NA";
    l.row_id = "11";
    return l;
}

file_struct file_entry() {
    file_struct f;
    f.dirname = "/docs";
    f.basename = "a.txt";
    f.mode = S_IFREG | 0644;
    f.length = 10;
    f.modtime = 1700000000;
    f.file_versions = 3;
    f.thumb_exists = 1;
    // A hundred seconds after modtime, which prints as 22:15:00 instead of 22:13:20, so a line
    // that mixed up the two times would fail.
    f.save_time = 1700000100;
    return f;
}

ListingFields file_fields() {
    ListingFields l;
    l.ornt = "90";
    l.star = "1";
    // The angle brackets, ampersand and quotes tell the three forms apart: text prints them as
    // they are, XML turns all of them into entities, and JSON puts a backslash before the quotes
    // alone.
    l.gen = "a <b> & \"c\"";
    l.share_id = "sh1";
    l.share_access = "read";
    l.checksum = "d41d8cd98f00b204e9800998ecf8427e";
    l.live_image = "live";
    l.c_loc = "loc";
    l.row_id = "12";
    l.split_flag = 1;
    return l;
}

file_struct trash_entry() {
    file_struct f;
    // The full name is /[IN TRASH]/a/b. Without its first slash the marker takes 10 characters, or
    // 11 with the slash after it, which matters for the JSON names below.
    f.dirname = "/[IN TRASH]/a";
    f.basename = "b";
    f.mode = S_IFREG | 0600;
    f.length = 5;
    f.modtime = 1700000000;
    f.file_versions = 2;
    return f;
}

enum Form { TEXT, XML, JSON };

struct Settings_ {
    int selector;
    Form form;
    // The defaults let most rows give just selector and form. A row that sets web_res has to spell
    // out attrib first, as in {21, XML, 1, 1}.
    int attrib = 1;
    int web_res = 0;
};

// Both output flags are written on every call, so the form of an earlier row does not linger.
// Options not named here, such as b64_output, keep their value. dry_run has to be on because
// listing_begin, listing_entry and listing_end write nothing without it.
void apply(const Settings_ &s) {
    opt.dry_run = 1;
    opt.auth_list = s.selector;
    opt.xml_output = s.form == XML;
    opt.json_output = s.form == JSON;
    opt.attrib_display = s.attrib;
    opt.web_res = s.web_res;
}

// The modtime 1700000000 of the entries as UTC text.
const char *M = "2023/11/14 22:13:20";

// Selector 79 gives the rows of 21 with the row id added at the end, and selector 0 has no
// thumbnail column. With attrib off the orientation, star and description columns vanish
// altogether. The widths are part of the format: the description is padded on the left to 30, so
// its 11 characters follow 19 spaces.
TEST(Listing, TextRows) {
    Utc utc;
    test::ReportCapture cap;
    struct Case {
        Settings_ s;
        std::string dir, file;
    } cases[] = {
        {{21, TEXT},
         "[D] [       4096] [  -] [2023/11/14 22:13:20] [  0] [                    ] [   ] "
         "[                              ] /docs\n",
         "[F] [         10] [  3] [2023/11/14 22:13:20] [  1] [                  90] [  1] "
         "[                   a <b> & \"c\"] /docs/a.txt\n"},
        {{79, TEXT},
         "[D] [       4096] [  -] [2023/11/14 22:13:20] [  0] [                    ] [   ] "
         "[                              ] /docs [11]\n",
         "[F] [         10] [  3] [2023/11/14 22:13:20] [  1] [                  90] [  1] "
         "[                   a <b> & \"c\"] /docs/a.txt [12]\n"},
        {{21, TEXT, 0},
         "[D] [       4096] [  -] [2023/11/14 22:13:20] [  0] /docs\n",
         "[F] [         10] [  3] [2023/11/14 22:13:20] [  1] /docs/a.txt\n"},
        {{79, TEXT, 0},
         "[D] [       4096] [  -] [2023/11/14 22:13:20] [  0] /docs [11]\n",
         "[F] [         10] [  3] [2023/11/14 22:13:20] [  1] /docs/a.txt [12]\n"},
        {{0, TEXT},
         "[D] [       4096] [  -] [2023/11/14 22:13:20] /docs\n",
         "[F] [         10] [  3] [2023/11/14 22:13:20] /docs/a.txt\n"},
    };
    for (const Case &c : cases) {
        apply(c.s);
        EXPECT_EQ(listing_line(dir_entry(), dir_fields()), c.dir) << c.s.selector << " attrib " << c.s.attrib;
        EXPECT_EQ(listing_line(file_entry(), file_fields()), c.file)
            << c.s.selector << " attrib " << c.s.attrib;
    }
}

TEST(Listing, XmlLines) {
    Utc utc;
    test::ReportCapture cap;
    // The closing "/>" is left off here and in f21, because the rows add their further attributes
    // before it.
    const std::string d21 =
        std::string("<item restype=\"D\" size=\"4096\" file_ver=\"-\" mod_time=\"") + M +
        "\" thumb=\"0\" attrib_ornt=\"\" attrib_star=\"\" attrib_desc=\"\" share_id=\"NA\" "
        "share_access=\"NA\" save_time=\"" +
        M + "\" fname=\"docs\" split_backup=\"0\"";
    // The order of attributes is not that of a directory, and in_trash and chk appear for files
    // alone. With web_res on, live_image and c_loc follow split_backup, and row_id comes after
    // them; a directory gets the row id but neither of the other two.
    const std::string f21 =
        std::string("<item restype=\"F\" size=\"10\" file_ver=\"3\" mod_time=\"") + M +
        "\" thumb=\"1\" in_trash=\"0\" share_id=\"sh1\" save_time=\"2023/11/14 22:15:00\" "
        "chk=\"d41d8cd98f00b204e9800998ecf8427e\" share_access=\"read\" attrib_ornt=\"90\" "
        "attrib_star=\"1\" attrib_desc=\"a &lt;b&gt; &amp; &quot;c&quot;\" fname=\"docs/a.txt\" "
        "split_backup=\"1\"";
    struct Case {
        Settings_ s;
        std::string dir, file;
    } cases[] = {
        {{21, XML}, d21 + "/>\n", f21 + "/>\n"},
        {{21, XML, 1, 1}, d21 + "/>\n", f21 + " live_image=\"live\" c_loc=\"loc\"/>\n"},
        {{79, XML}, d21 + " row_id=\"11\"/>\n", f21 + " row_id=\"12\"/>\n"},
        {{79, XML, 1, 1},
         d21 + " row_id=\"11\"/>\n",
         f21 + " live_image=\"live\" c_loc=\"loc\" row_id=\"12\"/>\n"},
        {{0, XML},
         std::string("<item restype=\"D\" size=\"4096\" file_ver=\"-\" mod_time=\"") + M +
             "\" in_trash=\"0\" fname=\"docs\"/>\n",
         std::string("<item restype=\"F\" size=\"10\" file_ver=\"3\" mod_time=\"") + M +
             "\" in_trash=\"0\" fname=\"docs/a.txt\"/>\n"},
    };
    for (const Case &c : cases) {
        apply(c.s);
        EXPECT_EQ(listing_line(dir_entry(), dir_fields()), c.dir) << c.s.selector << " web " << c.s.web_res;
        EXPECT_EQ(listing_line(file_entry(), file_fields()), c.file)
            << c.s.selector << " web " << c.s.web_res;
    }
    // Without a selector a name in the trash loses its prefix and counts as in the trash.
    apply({0, XML});
    EXPECT_EQ(listing_line(trash_entry(), {}),
              std::string("<item restype=\"F\" size=\"5\" file_ver=\"2\" mod_time=\"") + M +
                  "\" in_trash=\"1\" fname=\"a/b\"/>\n");
}

TEST(Listing, JsonLines) {
    Utc utc;
    test::ReportCapture cap;
    // This text is closed already, since a directory gets the same line for selectors 21 and 79
    // and with web_res: in JSON it carries no row id. The file text below stays open for its
    // additions.
    const std::string d =
        std::string("{\"item restype\":\"D\",\"size\":\"4096\",\"file_ver\":\"-\",\"mod_time\":\"") + M +
        "\",\"thumb\":0,\"attrib_ornt\":\"\",\"attrib_star\":\"\",\"attrib_desc\":\"\",\"share_id\":"
        "\"NA\",\"share_access\":\"NA\",\"save_time\":\"" +
        M + "\",\"fname\":\"docs\",\"split_backup\":0}\n";
    // The version is a bare number for a file but the string "-" for a directory, while the size
    // is a string in both.
    const std::string f =
        std::string("{\"item restype\":\"F\",\"size\":\"10\",\"file_ver\":3,\"mod_time\":\"") + M +
        "\",\"thumb\":1,\"in_trash\":0,\"share_id\":\"sh1\",\"save_time\":\"2023/11/14 22:15:00\","
        "\"chk\":\"d41d8cd98f00b204e9800998ecf8427e\",\"share_access\":\"read\",\"attrib_ornt\":"
        "\"90\",\"attrib_star\":\"1\",\"attrib_desc\":\"a <b> & \\\"c\\\"\",\"fname\":\"docs/a.txt\","
        "\"split_backup\":1";
    struct Case {
        Settings_ s;
        std::string dir, file;
    } cases[] = {
        {{21, JSON}, d, f + "}\n"},
        {{21, JSON, 1, 1}, d, f + ",\"live_image\":\"live\",\"c_loc\":\"loc\"}\n"},
        {{79, JSON}, d, f + ",\"row_id\":\"12\"}\n"},
        {{0, JSON},
         std::string("{\"item restype\":\"D\",\"size\":\"4096\",\"file_ver\":\"-\",\"mod_time\":\"") + M +
             "\",\"in_trash\":\"0\",\"fname\":\"docs\"}\n",
         std::string("{\"item restype\":\"F\",\"size\":\"10\",\"file_ver\":3,\"mod_time\":\"") + M +
             "\",\"in_trash\":0,\"fname\":\"docs/a.txt\"}\n"},
    };
    for (const Case &c : cases) {
        apply(c.s);
        EXPECT_EQ(listing_line(dir_entry(), dir_fields()), c.dir) << c.s.selector << " web " << c.s.web_res;
        EXPECT_EQ(listing_line(file_entry(), file_fields()), c.file)
            << c.s.selector << " web " << c.s.web_res;
    }
    // Without a selector: a file's trash name drops 11 characters, a directory's 10.
    apply({0, JSON});
    EXPECT_EQ(listing_line(trash_entry(), {}),
              std::string("{\"item restype\":\"F\",\"size\":\"5\",\"file_ver\":2,\"mod_time\":\"") + M +
                  "\",\"in_trash\":0,\"fname\":\"a/b\"}\n");
    file_struct tdir = trash_entry();
    tdir.mode = S_IFDIR | 0700;
    // is_dir is not set, so the directory mode alone makes this kind D. Of [IN TRASH]/a/b a
    // directory loses the 10 characters of the marker and keeps /a/b; the file above lost the next
    // slash too and kept a/b.
    EXPECT_EQ(listing_line(tdir, {}),
              std::string("{\"item restype\":\"D\",\"size\":\"5\",\"file_ver\":\"-\",\"mod_time\":\"") + M +
                  "\",\"in_trash\":\"0\",\"fname\":\"/a/b\"}\n");
}

TEST(Listing, NamesKindsAndSkippedEntries) {
    Utc utc;
    test::ReportCapture cap;
    // A directory flag from the server makes kind D even without a directory mode.
    apply({0, TEXT});
    file_struct odd = file_entry();
    odd.is_dir = 1;
    // The kind also decides the version column: it shows "-" although file_versions is 3. The size
    // is still the entry's own.
    EXPECT_EQ(listing_line(odd, {}), "[D] [         10] [  -] [2023/11/14 22:13:20] /docs/a.txt\n");

    // --b64: the Base64 text of the name without its leading "/", in every form.
    opt.b64_output = 1;
    // The encoded text is docs/a.txt. Its 10 bytes leave one over after three groups of three,
    // hence the two = at the end.
    EXPECT_EQ(listing_line(file_entry(), {}),
              "[F] [         10] [  3] [2023/11/14 22:13:20] ZG9jcy9hLnR4dA==\n");
    apply({0, XML});
    EXPECT_NE(listing_line(file_entry(), {}).find("fname=\"ZG9jcy9hLnR4dA==\""), std::string::npos);
    apply({21, JSON});
    EXPECT_NE(listing_line(file_entry(), {}).find("\"fname\":\"ZG9jcy9hLnR4dA==\""), std::string::npos);
    // apply does not touch this option, so it has to be cleared by hand before the checks that
    // follow.
    opt.b64_output = 0;

    // Thumbnails are skipped only when the marker ends the name.
    file_struct thumb = file_entry();
    thumb.basename = "a_THSML";
    // An empty result stands for "no line", and the caller gets no error for a skipped entry.
    EXPECT_EQ(listing_line(thumb, {}), "");
    thumb.basename = "a_THSMLx";
    EXPECT_NE(listing_line(thumb, {}), "");
    file_struct removed;
    EXPECT_EQ(listing_line(removed, {}), "");
}

TEST(Listing, HeadersTreeAndBatching) {
    Utc utc;
    struct Case {
        Settings_ s;
        std::string header;
    } cases[] = {
        {{21, TEXT},
         "=============================================================================\n"
         "| TYPE | SIZE | VERSION | MOD DATE-TIME | THUMBNAIL | ORNT | STAR | GEN | FILE NAME |\n"
         "=============================================================================\n"},
        {{79, TEXT, 0},
         "================================================================\n"
         "| TYPE | SIZE | VERSION | MOD DATE-TIME | THUMBNAIL | FILE NAME |\n"
         "================================================================\n"},
        {{0, TEXT},
         "====================================================================\n"
         "| TYPE | SIZE | VERSION | MOD DATE-TIME | TRASH | FILE NAME |\n"
         "====================================================================\n"},
        {{21, XML}, ""},
        {{21, XML, 1, 1}, "<tree>\n"},
    };
    // listing_begin writes the header, listing_entry takes the entries, and listing_end writes
    // what is still held back, then the closing tag. The output is therefore compared after
    // listing_end.
    for (const Case &c : cases) {
        test::ReportCapture cap;
        apply(c.s);
        listing_begin();
        listing_entry(file_entry(), file_fields());
        listing_end();
        // The line can be taken from listing_line itself because its exact bytes are covered by
        // the tests above; what counts here is what stands around it.
        const std::string line = listing_line(file_entry(), file_fields());
        const std::string close = (c.s.form == XML && c.s.web_res) ? "</tree>\n" : "";
        EXPECT_EQ(cap.out(), c.header + line + close) << c.s.selector;
    }

    // Twelve JSON entries: ten lines, then two more at the end of the list.
    test::ReportCapture cap;
    apply({21, JSON});
    listing_begin();
    // Eleven entries go in, yet the check below finds ten lines: the eleventh waits for a full
    // batch or the end of the list. The twelfth joins it, and listing_end then writes both.
    for (int i = 0; i < 11; ++i)
        listing_entry(file_entry(), file_fields());
    const std::string line = listing_line(file_entry(), file_fields());
    std::string header = listing_header();
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += line;
    EXPECT_EQ(cap.out(), header + ten);
    listing_entry(file_entry(), file_fields());
    listing_end();
    EXPECT_EQ(cap.out(), header + ten + line + line);
}

// Each row changes a single option after the common setup, and that alone must silence all three
// calls, the header included.
TEST(Listing, NothingOutsideADryRunOrForItemOperations) {
    Utc utc;
    struct Case {
        const char *what;
        void (*set)();
    } cases[] = {
        {"a restore", [] { opt.dry_run = 0; }},
        {"an item operation", [] { opt.clear_items = 2; }},
        {"the attribute setter", [] { opt.set_attrstar = std::string("1"); }},
        {"the list phase of a split restore", [] { opt.split_restore = 1; }},
    };
    for (const Case &c : cases) {
        test::ReportCapture cap;
        // This has to come before c.set(), because it turns dry_run on and would undo the first
        // row, which turns it off.
        apply({0, TEXT});
        c.set();
        listing_begin();
        listing_entry(file_entry(), file_fields());
        listing_end();
        EXPECT_EQ(cap.out(), "") << c.what;
    }
}

} // namespace
