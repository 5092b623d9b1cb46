// The "--files-from" lists of the list-driven operations: reading them (byte
// order marks, carriage returns, empty lines, the states of a file) and the
// failure text each operation gives for each state, with what it still sends.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ops/items.h"
#include "ops/listfile.h"
#include "ops/verify.h"
#include "ops_peer.h"
#include "run.h"

using namespace vomra;
using namespace vomra::test;

namespace {

TEST(ListFile, StatesOfTheFileAndItsMark) {
    TempDir d;
    // The literal is split after the mark because a hex escape takes in all the hex digits that
    // follow it: the a would otherwise become part of \xBF. The b of the next file has the same
    // reason.
    write_file(d / "bom8", "\xEF\xBB\xBF" "a\n");
    write_file(d / "bom16", "\xFE\xFF" "b\n");
    // The length is passed because the text starts with zero bytes, at which a plain literal would
    // end. The two zero bytes are enough to make the reader drop four: x and y go with them, and c
    // is the first byte kept.
    write_file(d / "bom32", std::string("\0\0xyc\n", 6));
    // Two of the three bytes of a mark are no mark, so nothing is cut off.
    write_file(d / "plain", "\xEF\xBBx\n");
    write_file(d / "empty", "");
    // A single byte is still returned as text but has a status of its own; several operations
    // below report such a list as empty.
    write_file(d / "one", "z");
    mkdir((d / "dir").c_str(), 0700);
    struct Case {
        std::string name;
        ListStatus status;
        std::string text;
    } cases[] = {
        {"bom8", ListStatus::ok, "a\n"},        {"bom16", ListStatus::ok, "b\n"},
        {"bom32", ListStatus::ok, "c\n"},       {"plain", ListStatus::ok, "\xEF\xBBx\n"},
        {"empty", ListStatus::empty, ""},       {"one", ListStatus::one_byte, "z"},
        {"dir", ListStatus::not_regular, ""},   {"missing", ListStatus::absent, ""},
    };
    // The name "missing" was not created above, which gives the absent state. The states
    // cannot_open and cannot_read are left to the failure table below, which sets them through
    // use_list.
    for (const Case &c : cases) {
        const ListFile lf = read_list_file(d / c.name);
        EXPECT_EQ(lf.status, c.status) << c.name;
        EXPECT_EQ(lf.text, c.text) << c.name;
    }
}

// The line with several carriage returns is b\rc\rd. By default it is cut at the first one,
// leaving b; with cuts_at_last just the part from the last one goes, leaving b\rc. Empty lines are
// dropped, and e counts although no line feed ends it.
TEST(ListFile, LinesPiecesAndTags) {
    const std::string text = "a\r\n\n\nb\rc\rd\ne";
    EXPECT_EQ(list_lines(text), (std::vector<std::string>{"a", "b", "e"}));
    EXPECT_EQ(list_lines(text, CarriageReturn::cuts_at_last), (std::vector<std::string>{"a", "b\rc", "e"}));
    // The strings are cut one by one into pieces of at most three bytes: the short rest g is not
    // filled up from hi.
    EXPECT_EQ(in_pieces({"abcdefg", "hi"}, 3), (std::vector<std::string>{"abc", "def", "g", "hi"}));
    // The tag is compared as a prefix without regard to case, and the = is part of it, so --F
    // alone does not match.
    EXPECT_TRUE(has_tag("--f=x", "--F="));
    EXPECT_TRUE(has_tag("--A=", "--a="));
    EXPECT_FALSE(has_tag("--F", "--F="));
    EXPECT_FALSE(has_tag("-F=x", "--F="));
}

// What a handler does with a list in one state: its report lines, the ints
// it sends (a framed or plain string is not expected here), and the reply the
// script gives it.
struct FailureCase {
    const char *what;
    // Called with the client's descriptor for both directions. The type leaves no room for
    // options, so the wrappers below set them before they call the operation.
    void (*handler)(int, int);
    ListStatus state;
    bool xml;
    std::string out, err;
    std::vector<int32_t> sent; // the ints the client sends, in order (nothing else)
    std::string reply;         // bytes the script answers with
};

std::string int_bytes(std::initializer_list<int32_t> v) {
    std::string b;
    for (int32_t x : v)
        append_int32(b, x);
    return b;
}

// A plain string goes as its length in an int and then its bytes: "checked" is the int 7 and seven
// characters.
std::string plain_reply(const std::string &t) { return int_bytes({static_cast<int32_t>(t.size())}) + t; }

// Orientation and share ids go through the same process_ornt_set_requests. The option set in the
// wrapper picks between them and so decides whether the error speaks of orientation or of share
// information.
void ornt2(int f_in, int f_out) {
    opt.set_ornt2 = 1;
    process_ornt_set_requests(f_in, f_out);
}
void share2(int f_in, int f_out) {
    opt.set_shareid2 = 1;
    process_ornt_set_requests(f_in, f_out);
}
void verify2(int f_in, int f_out) {
    opt.verify_files = 2;
    verifyfiles2_input_files_list(f_in, f_out);
}
// The text of the reply is printed right after the error line, which is why the expected output of
// the integrity rows ends in "checked" without a line break.
void integrity(int f_in, int f_out) {
    opt.integrity_check = 33;
    send_integrity_user_list(f_in, f_out);
}
// The list option has to be dropped in here: the loop calls use_list just before the handler runs,
// so a reset made any earlier would be undone.
void integrity_without_list(int f_in, int f_out) {
    opt.files_from.reset();
    integrity(f_in, f_out);
}

// A row fixes which stream gets the message, its wording in text or as an XML item, the ints that
// still go to the server, and the reply the script has ready. A change to one operation's wording
// or protocol should touch just its own rows.
TEST(ListRequests, EveryListFailureText) {
    const std::string usage = "invalid usage list : path not found\n";
    const std::string ornt = "@ERROR: failed to set orientation, reason:";
    const std::string ornt3 = "@ERROR: failed to set orientation information, reason:";
    const std::string share = "@ERROR: failed to set share information, reason:";
    const std::string x_open = "<item op_status=\"failed\" desc=\"unable to open --files-from file\"/>\n";
    const std::string x_read = "<item op_status=\"failed\" desc=\"unable to read --files-from file\"/>\n";
    const std::string x_empty = "<item op_status=\"failed\" desc=\"empty source\"/>\n";
    // The script's answer where the operation reads one after ending its records or sending an
    // empty request: a single int 0.
    const std::string end0 = int_bytes({0});
    const FailureCase cases[] = {
        // Attributes, share ids and orientation records: FINFO; a list that is
        // not a regular file sends nothing, the others only the end of the records.
        {"ornt2 missing", ornt2, ListStatus::absent, false, usage, "", {}, ""},
        {"ornt2 a folder", ornt2, ListStatus::not_regular, false, usage, "", {}, ""},
        {"ornt2 open", ornt2, ListStatus::cannot_open, false, ornt + "unable to open --files-from file\n", "", {-1}, end0},
        {"ornt2 read", ornt2, ListStatus::cannot_read, false, ornt + "unable to read --files-from file\n", "", {-1}, end0},
        {"ornt2 empty", ornt2, ListStatus::empty, false, "@ERROR: failed, reason:empty source\n", "", {-1}, end0},
        {"ornt2 one byte", ornt2, ListStatus::one_byte, false, "@ERROR: failed, reason:empty source\n", "", {-1}, end0},
        {"ornt2 open xml", ornt2, ListStatus::cannot_open, true, x_open, "", {-1}, end0},
        {"ornt2 read xml", ornt2, ListStatus::cannot_read, true, x_read, "", {-1}, end0},
        {"ornt2 empty xml", ornt2, ListStatus::empty, true, x_empty, "", {-1}, end0},
        {"share2 open", share2, ListStatus::cannot_open, false, share + "unable to open --files-from file\n", "", {-1}, end0},
        {"share2 read", share2, ListStatus::cannot_read, false, share + "unable to read --files-from file\n", "", {-1}, end0},
        {"ornt3 missing", process_ornt3_set_requests, ListStatus::absent, false, usage, "", {}, ""},
        {"ornt3 open", process_ornt3_set_requests, ListStatus::cannot_open, false,
         ornt3 + "unable to open --files-from file\n", "", {-1}, end0},
        {"ornt3 read", process_ornt3_set_requests, ListStatus::cannot_read, false,
         ornt3 + "unable to read --files-from file\n", "", {-1}, end0},
        {"ornt3 empty", process_ornt3_set_requests, ListStatus::empty, false, "@ERROR: failed, reason:empty source\n",
         "", {-1}, end0},
        // Item status and sync check: FERROR, nothing sent; the sync check sends
        // an empty request for a list it cannot open or of a single byte.
        {"status missing", process_item_status, ListStatus::absent, false, "",
         "@ERROR: item-status failed, reason:unable to read --files-from file\n", {}, ""},
        {"status missing xml", process_item_status, ListStatus::absent, true, "", x_read, {}, ""},
        {"status empty", process_item_status, ListStatus::empty, false, "",
         "@ERROR: item-status failed, reason:unable to read --files-from file is empty\n", {}, ""},
        {"status empty xml", process_item_status, ListStatus::empty, true, "",
         "<item op_status=\"failed\" desc=\"unable to read --files-from file is empty\"/>\n", {}, ""},
        {"sync missing", process_sync_check_request, ListStatus::absent, false, "",
         "@ERROR: failed, reason:unable to read --files-from file\n", {}, ""},
        {"sync empty", process_sync_check_request, ListStatus::empty, false, "",
         "@ERROR: failed, reason:unable to read --files-from file is empty\n", {}, ""},
        {"sync open", process_sync_check_request, ListStatus::cannot_open, false, "", "", {0}, end0},
        {"sync one byte", process_sync_check_request, ListStatus::one_byte, false, "", "", {0}, end0},
        {"mdt missing", process_mdt_request, ListStatus::absent, false, "",
         "@ERROR: failed, reason:unable to read --files-from file\n", {}, ""},
        {"mdt open", process_mdt_request, ListStatus::cannot_open, false, "", "", {0}, end0},
        // Checksum check: FERROR in text, FINFO in XML; the links from local
        // checksums: FINFO in both. Only the end of the entries goes.
        {"checksum open", process_checksum_request, ListStatus::cannot_open, false, "",
         "@ERROR: dedup failed, reason:unable to read --files-from file\n", {-1}, end0},
        {"checksum open xml", process_checksum_request, ListStatus::cannot_open, true, x_read, "", {-1}, end0},
        {"dedup open", process_dedup_request_create_check_sum, ListStatus::cannot_open, false,
         "@ERROR: dedup failed, reason:unable to read --files-from file\n", "", {-1}, end0},
        // Verification: FINFO; after a reported list only int -1, no reply read.
        {"verify missing", verify2, ListStatus::absent, false, usage, "", {}, ""},
        {"verify open", verify2, ListStatus::cannot_open, false,
         "@ERROR: failed to get information, reason:unable to open --files-from file\n", "", {-1}, ""},
        {"verify read", verify2, ListStatus::cannot_read, false,
         "@ERROR: failed to get information, reason:unable to read --files-from file\n", "", {-1}, ""},
        {"verify empty", verify2, ListStatus::one_byte, false, "@ERROR: failed, reason:empty source\n", "", {-1}, ""},
        {"verify empty xml", verify2, ListStatus::empty, true, x_empty, "", {-1}, ""},
        {"verify open xml", verify2, ListStatus::cannot_open, true, x_open, "", {-1}, ""},
        // Integrity list: FINFO; int -1 and the reply in every case.
        {"integrity without list", integrity_without_list, ListStatus::ok, false,
         "invalid usage --files-from : path not found\nchecked", "", {-1}, plain_reply("checked")},
        {"integrity missing", integrity, ListStatus::absent, false, usage + "checked", "", {-1}, plain_reply("checked")},
        {"integrity open", integrity, ListStatus::cannot_open, false,
         "@ERROR: request failed, reason:unable to open --files-from file\nchecked", "", {-1}, plain_reply("checked")},
        {"integrity empty", integrity, ListStatus::one_byte, false, "@ERROR: request failed, reason:empty list\nchecked",
         "", {-1}, plain_reply("checked")},
        {"integrity read", integrity, ListStatus::cannot_read, false,
         "@ERROR: request failed, reason:unable to read --files-from file\nchecked", "", {-1}, plain_reply("checked")},
    };
    for (const FailureCase &c : cases) {
        OpsPeer peer;
        opt.xml_output = c.xml;
        // The one-byte state needs a byte to hold; the other states get an empty text.
        use_list(c.state, c.state == ListStatus::one_byte ? "x" : "");
        std::vector<int32_t> sent;
        // The first function is the client side, the second the script at the other end, which
        // takes the expected ints before it answers.
        peer.run([&] { c.handler(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     // Reads just as many ints as the row expects. Surplus ones are not seen here
                     // and stay in the connection for the last check of the loop.
                     for (size_t i = 0; i < c.sent.size(); ++i)
                         sent.push_back(p.get_int());
                     p.put(c.reply);
                 });
        EXPECT_EQ(sent, c.sent) << c.what;
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
        // Nothing more was sent.
        shutdown(peer.c(), SHUT_WR);
        // With the sending side shut down, this read meets the end of the stream instead of
        // waiting for data. A byte left over, such as one of an extra int, makes the result
        // non-empty.
        EXPECT_EQ(peer.link.recv(1), "") << c.what;
    }
}

TEST(ListRequestsDeath, ItemStatusListThatCannotBeOpenedEndsTheRun) {
    // The block runs in a child process, so the exit and the settings made there do not reach the
    // other tests. The child must end with code 23, and its standard error must begin with the
    // message. Because the handler ends the process in this state, the case cannot be a row of the
    // table above, where it would stop the whole test program.
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            use_list(ListStatus::cannot_open);
            process_item_status(peer.c(), peer.c());
        },
        ::testing::ExitedWithCode(23), "^unable to open the --files-from file \n");
}

} // namespace
