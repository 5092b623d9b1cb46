// Devices and buckets against a scripted server: the identifiers, the device
// list in its forms with every record and ending branch, bucket creation and
// linking, nick-name and unique-id updates, device details and the rebuild.
#include <gtest/gtest.h>

#include "ops/devices.h"
#include "ops_peer.h"
#include "util/settings.h"
#include "util/util.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// An identifier is one letter and a number padded with zeros to twenty digits, so 5 becomes
// nineteen zeros and a 5, and a nanosecond time of nineteen digits gets one leading zero. The
// letter comes from a type of exactly one character, in either case for D; "DR" is not cut to its
// first letter but falls back to O.
TEST(BucketIdentifiers, LetterAndTwentyDigits) {
    EXPECT_EQ(bucket_letter("D"), 'D');
    EXPECT_EQ(bucket_letter("R"), 'R');
    EXPECT_EQ(bucket_letter("d"), 'D');
    EXPECT_EQ(bucket_letter("DR"), 'O');
    EXPECT_EQ(bucket_letter(""), 'O');
    EXPECT_EQ(bucket_identifier('D', 1700000000123456789LL), "D01700000000123456789");
    EXPECT_EQ(bucket_identifier('O', 5), "O00000000000000000005");
    const int64_t now = time_based_index();
    // The bound is a time in seconds multiplied up to nanoseconds, so an index in seconds or
    // milliseconds would fail here.
    EXPECT_GT(now, 1700000000LL * 1000000000);
    EXPECT_EQ(bucket_identifier('R', now).size(), 21u);
    for (const char *id : {"D01700000000123456789", "R00000000000000000000", "O99999999999999999999"})
        EXPECT_TRUE(is_bucket_identifier(id)) << id;
    // Each value breaks one rule: an unknown letter, nineteen digits, twenty-one digits, and a
    // non-digit in the last of the twenty places.
    for (const char *id : {"X01700000000123456789", "D0170000000012345678", "D017000000001234567890", "D0170000000012345678a"})
        EXPECT_FALSE(is_bucket_identifier(id)) << id;
}

// One device record as the server sends it.
void put_device(OpsPeer &p, const std::vector<std::string> &fields, std::optional<int32_t> in_trash = std::nullopt) {
    for (const std::string &f : fields)
        p.put_framed(f);
    // The trash state follows the framed fields as a bare integer and is sent only when a value is
    // given. The reader must expect it exactly when the server sends it, or the next record would
    // be read from the wrong place.
    if (in_trash) p.put_int(*in_trash);
}

// The order is that of the wire: server root, device id, nick name, system, location, address,
// creation time, type and unique id. The markup characters show which fields get escaped, and the
// time "0" is printed as NA.
const std::vector<std::string> k_pc = {"D01", "D02", "PC & co", "Linux", "Home <1>", "10.0.0.1", "0", "D", "u&1"};

// The integer read where a record would start decides what follows: a positive length begins a
// server root, 0 ends the list, and -1 or -3 ends it with a line of text. The -1 text goes to
// standard output and the -3 text to standard error.
TEST(DeviceList, FormsFiltersAndEndings) {
    const std::string pc_line = "<item server_root=\"D01\" device_id=\"D02\" nick_name=\"PC &amp; co\" os=\"Linux\" "
                                "loc=\"Home &lt;1&gt;\" ip=\"10.0.0.1\" bucket_ctime=\"NA\" bucket_type=\"D\" "
                                "uid=\"u&amp;1\" in_trash=\"NA\"/>\n";
    struct Case {
        const char *what;
        std::function<void()> set;
        std::function<void(OpsPeer &)> reply;
        std::string out, err;
    } cases[] = {
        {"a bucket without a device gives no line", [] {},
         [](OpsPeer &p) {
             // Here -3 comes after a server root, in the place of the device id's length, so it
             // drops this one record and reading goes on with the next. The same value at the
             // start of a record ends the list, as the last case shows.
             p.put_framed("O00");
             p.put_int(-3);
             put_device(p, k_pc);
             p.put_int(0);
         },
         pc_line, ""},
        {"tree with --web-res, in-trash with --all",
         [] { opt.xml_output = opt.web_res = opt.all_search = 1; },
         [](OpsPeer &p) {
             // With all_search set the record carries the extra integer, here 1. The expected line
             // is pc_line without its last six characters, the NA, the closing quote, the tag end
             // and the newline, followed by the new value and the same ending.
             put_device(p, k_pc, 1);
             p.put_int(0);
         },
         "<tree>\n" + pc_line.substr(0, pc_line.size() - 6) + "1\"/>\n</tree>\n", ""},
        {"unique id filter matches the escaped id", [] { opt.unique_id = "u&amp;1"; },
         [](OpsPeer &p) {
             put_device(p, k_pc);
             p.put_int(0);
         },
         pc_line, ""},
        {"no match", [] { opt.unique_id = "other"; },
         [](OpsPeer &p) {
             put_device(p, k_pc);
             p.put_int(0);
         },
         "No devices found\n", ""},
        {"debug form", [] { opt.debug_request = 1; },
         [](OpsPeer &p) {
             // This form escapes quotes and tabs with a backslash instead of entities. It also
             // leaves out the server root, the location and the unique id.
             put_device(p, {"D01", "D02", "say \"hi\"", "Li\tnux", "x", "1.2.3.4", "1", "R", "u"});
             p.put_int(0);
         },
         "device_id=\"D02\"  nick_name=\"say \\\"hi\\\"\" os=\"Li\\tnux\" ip=\"1.2.3.4\" bucket_type=\"R\" \n", ""},
        {"-1 ends with a message", [] {},
         [](OpsPeer &p) {
             p.put_int(-1);
             p.put_text_line("no devices in this account");
         },
         "no devices in this account\n", ""},
        {"-3 ends with an error", [] {},
         [](OpsPeer &p) {
             p.put_int(-3);
             p.put_text_line("@ERROR: the server cannot read its catalogue");
         },
         "", "@ERROR: the server cannot read its catalogue\n"},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        c.set();
        // The whole reply is short enough to wait in the socket, so it can be written before the
        // reader starts and no second thread is needed.
        c.reply(peer);
        read_all_deviceid(peer.c());
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
    }
}

// The nick name holds a quote and a backslash, the two characters that would break a JSON string
// if copied unchanged.
TEST(DeviceList, JsonObjectsParseWithTheirTime) {
    OpsPeer peer;
    opt.json_output = 1;
    put_device(peer, {"D01", "D02", "quote \" back \\", "Linux", "NA", "::1", "1700000000", "D", "u"});
    peer.put_int(0);
    read_all_deviceid(peer.c());
    const std::string out = peer.cap.out();
    EXPECT_NE(out.find("    \"nick_name\": \"quote \\\" back \\\\\",\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"bucket_ctime\": \"" + timestring(1700000000) + "\""), std::string::npos) << out;
    TempDir d;
    write_file(d / "out.json", out);
    // The text searches above cannot show that the output as a whole is well formed, so a real
    // JSON parser reads it. It prints the first key, server_root, and the trash state, which is NA
    // because no integer was sent for it.
    RunResult r = run_program({"/usr/bin/python3", "-c",
                               "import json,sys; o=json.load(open(sys.argv[1])); print(list(o)[0], o['in_trash'])",
                               d / "out.json"});
    EXPECT_EQ(r.out, "server_root NA\n") << r.err;
}

// The server root is readable, and the device id has a valid length of 16 with all its bytes
// present. Only decryption can fail, and that ends the run with code 23 instead of printing a
// partial record.
TEST(DeviceListDeath, UndecryptableField) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            peer.put_framed("D01");
            peer.put_int(16);
            peer.put(std::string(16, 'x'));
            read_all_deviceid(peer.c());
        },
        ::testing::ExitedWithCode(23), "^Decryption failed read_all_deviceid ");
}

// Creating sends a server root, the device id, the system and the location; linking sends the last
// three, because the root of an existing bucket comes from the server. Both then send the time as
// a longint. A reply of -1 means success, and text is printed as an error.
TEST(Buckets, CreateAndLinkRequestsAndReplies) {
    struct Case {
        const char *what;
        bool create;
        std::string type;
        std::function<void(OpsPeer &)> reply;
        std::string out, err;
    } cases[] = {
        {"create", true, "d", [](OpsPeer &p) { p.put_int(-1); },
         "<item status=\"success\" device_id=\"@DEV\" server_root=\"@ROOT\" nick_name=\"A &amp; B\" uid=\"u1\"/>\n", ""},
        {"link", false, "R",
         [](OpsPeer &p) {
             // After the success mark, linking reads one more field, the server root. Its slashes
             // are removed before printing, so "/D00000000000000000042/" appears as the bare
             // identifier.
             p.put_int(-1);
             p.put_framed("/D00000000000000000042/");
         },
         "<item status=\"success\" device_id=\"@DEV\" server_root=\"D00000000000000000042\" nick_name=\"A &amp; B\"/>\n",
         ""},
        {"prefixed error", true, "O",
         [](OpsPeer &p) { p.put_plain("bd3be0d7" + OpsPeer::text_form("@ERROR: bucket creation failed")); }, "",
         "@ERROR: bucket creation failed\n"},
        {"plain error", false, "O", [](OpsPeer &p) { p.put_plain("taken"); }, "", "taken\n"},
        {"another int: nothing", true, "D", [](OpsPeer &p) { p.put_int(0); }, "", ""},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.create_bucket = c.create;
        opt.link_bucket = !c.create;
        opt.bucket_type = c.type;
        opt.nick_name = "A & B";
        opt.unique_id = "u1";
        opt.os_type = "Linux";
        opt.user_location = "NA";
        std::vector<std::string> fields;
        int64_t when = 0;
        // The first function makes the client's call and the second plays the server. The server
        // must read the request here because the identifiers are made during the call and are
        // needed for the expected output.
        peer.run([&] { process_create_bucket_request(peer.c()); },
                 [&](OpsPeer &p) {
                     for (int i = 0; i < (c.create ? 4 : 3); ++i)
                         fields.push_back(p.get_framed());
                     when = p.get_longint();
                     c.reply(p);
                 });
        ASSERT_EQ(fields.size(), c.create ? 4u : 3u) << c.what;
        const std::string &dev = fields[c.create ? 1 : 0];
        const char letter = c.type == "d" || c.type == "D" ? 'D' : c.type == "R" ? 'R' : 'O';
        EXPECT_TRUE(is_bucket_identifier(dev)) << dev;
        EXPECT_EQ(dev[0], letter) << c.what;
        if (c.create) {
            EXPECT_TRUE(is_bucket_identifier(fields[0]));
            // Comparing the identifiers as text gives the order of their numbers when the letters
            // are equal, because the digits are padded to a fixed width.
            EXPECT_LT(fields[0], dev) << "the device's index is taken later";
        }
        EXPECT_EQ(fields[fields.size() - 2], "Linux");
        EXPECT_EQ(fields.back(), "NA");
        // The five seconds allow for the time between sending the request and this check.
        EXPECT_NEAR(static_cast<double>(when), static_cast<double>(time(nullptr)), 5);
        std::string out = c.out;
        // The identifiers differ on each run, so the table holds markers that are replaced by what
        // the server received. A linking row has no @ROOT marker, since its root is fixed by the
        // reply.
        if (size_t at = out.find("@DEV"); at != std::string::npos) out.replace(at, 4, dev);
        if (size_t at = out.find("@ROOT"); at != std::string::npos) out.replace(at, 5, fields[0]);
        EXPECT_EQ(peer.cap.out(), out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
    }
}

// The handlers share one signature and can be driven from one table. For details, 1 is followed by
// a text that becomes the message attribute, while 0 has nothing after it and prints a failure
// text without a newline on standard output. The rebuild copies the server's text through
// unchanged.
TEST(NamesAndDetails, RepliesOfEachUpdate) {
    struct Case {
        const char *what;
        void (*handler)(int);
        bool tree;
        std::function<void(OpsPeer &)> reply;
        std::string out, err;
    } cases[] = {
        {"nick name", process_nick_name_update_request, false, [](OpsPeer &p) { p.put_int(-1); },
         "<item status=\"success\" nick_name=\"N&amp;1\" desc=\"nick name has been set successfully\"/>\n", ""},
        {"unique id in a tree", process_update_uid_request, true, [](OpsPeer &p) { p.put_int(-1); },
         "<tree>\n<item status=\"success\" uid=\"U&lt;2\" nick_name=\"N&amp;1\" desc=\"Unique-id has been set "
         "successfully\"/>\n</tree>\n",
         ""},
        {"error text", process_update_uid_request, false,
         [](OpsPeer &p) { p.put_plain("bd3be0d7" + OpsPeer::text_form("@ERROR: the old unique id does not match")); },
         "", "@ERROR: the old unique id does not match\n"},
        {"details updated", set_device_details, false,
         [](OpsPeer &p) {
             p.put_int(1);
             p.put_plain("SUCCESS");
         },
         "<tree message=\"SUCCESS\" desc=\"Device details updated\"/>\n", ""},
        {"details not updated", set_device_details, false, [](OpsPeer &p) { p.put_int(0); },
         "Failed to update device details", ""},
        {"rebuild", process_recreate_device_list, false, [](OpsPeer &p) { p.put_plain("rebuilt: 2 devices\n"); },
         "rebuilt: 2 devices\n", ""},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.nick_name = "N&1";
        opt.unique_id = "U<2";
        opt.xml_output = opt.web_res = c.tree;
        // The reply is queued first so that the handler finds it waiting. The request it sends
        // stays unread, so this test covers only the output.
        c.reply(peer);
        c.handler(peer.c());
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
    }
}

// The prefix marks an encoded error, but the characters after it cannot be decoded. The handler
// must then end the run with code 23 instead of printing them as a plain message.
TEST(NamesAndDetailsDeath, UndecryptableErrorText) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            peer.put_plain("bd3be0d7!!!!");
            process_nick_name_update_request(peer.c());
        },
        ::testing::ExitedWithCode(23), "^error in decryption devices ");
}

} // namespace
