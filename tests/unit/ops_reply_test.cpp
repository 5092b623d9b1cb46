// The management handlers against scripted replies: the branches vomrad does
// not produce (-1/-2/-3 texts, undecryptable lines, chunks that do not decode,
// lengths beyond their bound, a reply cut short). Each case runs the handler
// in a child process (handlers end the process) and checks its output and
// exit status: the documented text and code, never a crash or a hang.
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ops/events.h"
#include "ops/properties.h"
#include "ops/reply.h"
#include "ops/search.h"
#include "report_capture.h"
#include "session/clientserver.h"
#include "socket_pair.h"
#include "util/errcode.h"

using namespace vomra;
using namespace vomra::test;

namespace {

std::string i32(int32_t v) {
    const uint32_t u = static_cast<uint32_t>(v);
    return std::string{static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF),
                       static_cast<char>((u >> 16) & 0xFF), static_cast<char>((u >> 24) & 0xFF)};
}

std::string chunk(const std::string &plain) {
    return coded_chunk_record(plain, aes_key_login_enc).value_or("<cannot code>");
}
std::string framed(const std::string &text) {
    return framed_string_record(text, aes_key_login_enc).value_or("<cannot code>");
}
std::string line(const std::string &text) {
    return reply_text_line(text, aes_key_login_enc).value_or("<cannot code>");
}

struct Outcome {
    int status = -1;
    std::string out, err;
    std::string sent; // what the handler sent
};

// Runs `handler` with `reply` waiting on its socket (then the end of the
// stream) after `setup` has set the options.
Outcome run_handler(int (*handler)(const OpenSession &), const std::string &reply,
                    const std::function<void()> &setup) {
    SocketPair sp;
    ReportCapture cap;
    EXPECT_TRUE(derive_aes_keys("reply challenge", "reply challenge", &aes_key_login_enc, &aes_key_login_dec));
    setup();
    const std::string bytes = reply;
    set_io_timeout(10);
    setenv("TZ", "UTC", 1);
    tzset();
    const pid_t pid = fork();
    if (pid == 0) {
        handler(OpenSession{sp.c, sp.c});
        _exit(99); // handlers never return
    }
    close(sp.c); // the child's copy is the client's only end
    sp.c = -1;
    // The peer's side: the scripted reply, then the end of the stream; what
    // the handler sends is drained so that it never blocks.
    (void)!write(sp.p, bytes.data(), bytes.size());
    shutdown(sp.p, SHUT_WR);
    Outcome o;
    char sink[4096];
    for (ssize_t n; (n = read(sp.p, sink, sizeof sink)) > 0;)
        o.sent.append(sink, static_cast<size_t>(n));
    int ws = 0;
    waitpid(pid, &ws, 0);
    o.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    o.out = cap.out();
    o.err = normalize_source_positions(cap.err());
    return o;
}

struct Case {
    const char *name;
    int (*handler)(const OpenSession &);
    std::function<void()> setup;
    std::function<std::string()> reply; // built after the keys exist
    int status;
    std::string out; // exact standard output
    std::string err; // a part of the error output ("" : none at all)
};

void none() {}
void xml_web() {
    opt.xml_output = 1;
    opt.web_res = 1;
}
void json() {
    opt.json_output = 1;
}
void versions() {
    opt.version_info = 22;
}
void versions_xml_web() {
    versions();
    xml_web();
}
void file_status_xml() {
    opt.file_status = 30;
    opt.xml_output = 1;
}

TEST(OperationReplies, ScriptedPeerBranches) {
    const std::vector<Case> cases = {
        // Searches.
        {"search not found", display_search_items, none, [] { return i32(-2) + line("no such folder"); },
         RERR_NOT_FOUND, "", "not able to search"},
        {"search -2 without a line ends quietly", display_search_items, none, [] { return i32(-2); }, 0, "", ""},
        {"search other status ends quietly", display_search_items, none, [] { return i32(-3); }, 0, "", ""},
        {"search undecryptable summary", display_search_items, none, [] { return i32(0) + "not a ciphertext\n"; },
         RERR_PARTIAL, "", "Decryption failed display_search_items"},
        {"search chunk that does not decode", display_search_items, none,
         [] { return i32(16) + i32(10) + std::string(16, 'x'); }, 0, "", ""},
        {"search length beyond its bound", display_search_items, none, [] { return i32(0x7FFFFFFF) + i32(1); },
         RERR_STREAMIO, "", "malformed reply from the server in display_search_items"},
        {"search JSON without rows is still an array", display_search_items, json,
         [] { return i32(0) + line("{\"summary\":{}}"); }, 0, "[\n\n{\"summary\":{}}\n]\n", ""},
        {"search line without ] gives nothing in XML", display_search_items, xml_web,
         [] { return chunk("no bracket here\n1600000000]fname=\"a\"\n") + i32(0) + line("done"); }, 0,
         "<tree>\n<item mod_time=\"2020/09/13 12:26:40\" save_time=\"1970/01/01 00:00:00\" fname=\"a\"/>\n\ndone\n"
         "</tree>\n",
         ""},
        {"search cut short inside a chunk", display_search_items, none,
         [] { return chunk("[1600000000] x\n").substr(0, 12); }, RERR_STREAMIO, "",
         "connection unexpectedly closed"},
        {"time-id summary travels plain", display_timeid_information, none,
         [] { return i32(0) + "0 file(s) as of then\n"; }, 0, "\n0 file(s) as of then\n", ""},
        // Snapshots.
        {"snapshot -2 prints the reason", process_snap_shot_request, none,
         [] { return i32(-2) + line("no snapshot in the range given"); }, RERR_NOT_FOUND, "",
         "no snapshot in the range given"},
        {"snapshot -3 ends with 36", process_snap_shot_request, none, [] { return i32(-3) + line("x"); },
         RERR_NOT_FOUND, "", "(code 36)"},
        {"snapshot undecryptable summary", process_snap_shot_request, none, [] { return i32(0) + "zz\n"; },
         RERR_PARTIAL, "", "Decryption failed process_snap_shot_request"},
        {"snapshot web-res without xml: no closing tree", process_snap_shot_request,
         [] { opt.web_res = 1; }, [] { return chunk("[1600000000] a=\"1\"/>\n") + i32(0) + line("1 snapshot(s)"); },
         0, "<tree>\n<item mod_time=\"2020/09/13 12:26:40\" a=\"1\"/>\n1 snapshot(s)\n", ""},
        {"ZFS list chunk that does not decode", process_snapshot_auth_list, none,
         [] { return i32(8) + i32(4) + std::string(8, 'z'); }, RERR_PARTIAL, "", "\ndecompression failed"},
        {"ZFS list empty", process_snapshot_auth_list, none, [] { return i32(0); }, 0, "<tree>\n</tree>\n", ""},
        // Properties, versions, quota.
        {"file status of a missing item", read_properties, file_status_xml,
         [] { return i32(-1) + line("\"not found\""); }, 0, "<item status=\"not found\"/>\n", ""},
        {"properties undecryptable message", read_properties, none, [] { return i32(-1) + "%%%\n"; }, RERR_PARTIAL,
         "", "Decryption failed read_properties"},
        {"file status name beyond its bound", read_properties, [] { opt.file_status = 30; },
         [] {
             return i32(0100644) + std::string(8, '\0') + std::string(8, '\0') + std::string(8, '\0') + i32(1) +
                    i32(0x40000000);
         },
         RERR_STREAMIO, "", "malformed reply from the server in read_properties"},
        {"versions: -1 then a record", read_version_info, versions_xml_web,
         [] { return i32(-1) + framed("1600000000]size=\"1\"") + i32(0); }, 0,
         "<tree>\n<item mod_time=\"2020/09/13 12:26:40\" size=\"1\"/>\n</tree>\n", ""},
        {"versions -2 with a text", read_version_info, versions, [] { return i32(-2) + line("no such file"); }, 0,
         "no such file\n", ""},
        {"versions record that does not decrypt", read_version_info, versions,
         [] { return i32(20) + std::string(20, 'q'); }, RERR_VERSION_INFO, "", "Decryption failed read_version_info"},
        {"quota undecryptable line", read_account_quota, none, [] { return i32(-1) + "??\n"; }, RERR_PARTIAL, "",
         "Decryption failed read_account_quota"},
        {"quota while counting", read_account_quota, [] { opt.getsize_limit = std::string("5"); },
         [] { return i32(-3) + i32(-3) + i32(7) + framed("12 bytes\n") + i32(0); }, 0, "12 bytes\n", ""},
        // Server information.
        {"server version refused", get_server_version_details, none, [] { return i32(-1); }, 0, "",
         "unable to get version details from server"},
        {"server version beyond its bound", get_server_version_details, none, [] { return i32(0x7FFFFFF0); },
         RERR_STREAMIO, "", "malformed reply"},
        {"database type failure", get_db_type2, none, [] { return i32(0); }, 0,
         "<tree message=\"ERROR\" db_size=\"Failed to retrieve the information. Try later.\"/>", ""},
        {"corrupt-db check failed", display_for_corrupt_db, none, [] { return i32(0); }, 0,
         "<item status=\"DB_CORRUPTED\" errno=\"-1\" msg=\"Failed to check DB details\"/>\n", ""},
        {"corrupt-db second element missing", display_for_corrupt_db, xml_web,
         [] { return framed("checked") + i32(-1); }, 0,
         "<tree>\nchecked\n<item status=\"DB_CORRUPTED\" errno=\"-1\" msg=\"Failed to check DB details\"/>\n</tree>\n",
         ""},
        {"quota update text", update_quota_call, none, [] { return std::string(i32(5)) + "done\n"; }, 0, "done\n",
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The reply is built under the keys the handler will use.
        EXPECT_TRUE(derive_aes_keys("reply challenge", "reply challenge", &aes_key_login_enc, &aes_key_login_dec));
        const std::string reply = c.reply();
        const Outcome o = run_handler(c.handler, reply, c.setup);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_EQ(o.out, c.out);
        if (c.err.empty())
            EXPECT_EQ(o.err, "");
        else
            EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
    }
}

// An event download whose chunk does not decode names the file and the
// decoder's result; the list's error status prints the server's text.
TEST(OperationReplies, EventBranches) {
    TempDir dir;
    const auto events = [&] {
        opt.event_month = std::string("3");
        opt.event_year = std::string("2024");
        opt.nevent_month = 3;
        opt.nevent_year = 2024;
        opt.eventid = std::string("00ff00ff00ff00ff");
        opt.save_event = dir.path;
    };
    Outcome bad = run_handler(get_event_details, i32(16) + i32(10) + std::string(16, 'e'), events);
    EXPECT_EQ(bad.status, RERR_PARTIAL) << bad.err;
    EXPECT_NE(bad.err.find("decryption failed for file " + dir.path + "/00ff00ff00ff00ff : data error : -"),
              std::string::npos)
        << bad.err;

    Outcome refused = run_handler(get_event_details, i32(-1) + i32(13) + "no such event", events);
    EXPECT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(refused.out, "End of operation\n");
    EXPECT_EQ(refused.err, "no such event\n");

    Outcome list = run_handler(get_event_details, i32(-2) + i32(9) + "no events", [] {
        opt.event_month = std::string("3");
        opt.event_year = std::string("2024");
        opt.nevent_month = 3;
        opt.nevent_year = 2024;
    });
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string rule(30, '=');
    EXPECT_EQ(list.out, rule + "\n| OPERATION | DATE | EVENT ID  \n" + rule + "\nEnd of operation\n");
    EXPECT_EQ(list.err, "no events\n");
}

// The request of an event list: "MMYYYY" (":1" for the portable log), no
// event id, then the output form and the blocked-ip flag.
TEST(OperationReplies, EventRequestText) {
    const auto month3 = [] {
        opt.event_month = std::string("3");
        opt.event_year = std::string("2024");
        opt.nevent_month = 3;
        opt.nevent_year = 2024;
    };
    Outcome plain = run_handler(get_event_details, i32(0), month3);
    EXPECT_EQ(plain.sent, i32(6) + "032024" + i32(0) + i32(0) + i32(0));
    Outcome portable = run_handler(get_event_details, i32(0), [&] {
        month3();
        opt.portable_log = 1;
        opt.xml_output = 1;
    });
    EXPECT_EQ(portable.sent, i32(8) + "032024:1" + i32(0) + i32(1) + i32(0));
}

// "--clean-versions" sends the list's lines (a byte-order mark skipped) and
// int 0; a list it cannot open sends int 0 alone, and the server's answer is
// printed either way.
TEST(OperationReplies, CleanVersionsRequest) {
    TempDir dir;
    write_file(dir / "list", "\xEF\xBB\xBF/a/one\n/a/two\r\n");
    const std::string answer = i32(8) + "removed\n";
    Outcome sent = run_handler(clean_versions_files, answer, [&] {
        opt.valkey = 56;
        opt.files_from = dir / "list";
    });
    EXPECT_EQ(sent.status, 0);
    // Lines go as they are (vomrad cuts a carriage return).
    EXPECT_EQ(sent.sent, i32(6) + "/a/one" + i32(7) + "/a/two\r" + i32(0));
    EXPECT_EQ(sent.out, "removed\nEnd of operation\n");

    Outcome missing = run_handler(clean_versions_files, answer, [&] {
        opt.valkey = 56;
        opt.files_from = dir / "none";
    });
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.sent, i32(0));
    EXPECT_NE(missing.out.find("removed\nEnd of operation\n"), std::string::npos) << missing.out;
}

// Result lines of a search in each output form.
TEST(OperationReplies, SearchLineForms) {
    setenv("TZ", "UTC", 1);
    tzset();
    SearchForm xml;
    xml.mode = SearchForm::xml;
    SearchForm xml_trash = xml;
    xml_trash.trash_level = true;
    SearchForm xml_trash_save = xml_trash;
    xml_trash_save.save_time = true;
    SearchForm json;
    json.mode = SearchForm::json;
    SearchForm json_save = json;
    json_save.save_time = true;
    SearchForm text;
    struct Row {
        const char *line;
        const SearchForm *form;
        std::optional<std::string> out;
    };
    const std::vector<Row> rows = {
        {"1600000000 1600086400]a=\"1\"", &xml_trash,
         "<item mod_time=\"2020/09/13 12:26:40\" trash_time=\"2020/09/14 12:26:40\" a=\"1\"/>"},
        // A 16-digit save time is in microseconds.
        {"1600000000 0 1600000000123456]a", &xml_trash_save,
         "<item mod_time=\"2020/09/13 12:26:40\" trash_time=\"1970/01/01 00:00:00\" save_time=\"2020/09/13 "
         "12:26:40\" a/>"},
        {"1600000000]\"n\":1},", &json, "{\"item mod_time\":\"2020/09/13 12:26:40\", \"n\":1},"},
        {"1600000000]\"n\":1},", &json_save,
         "{\"item mod_time\":\"2020/09/13 12:26:40\", \"save_time\":\"1970/01/01 00:00:00\", \"n\":1},"},
        {"no bracket", &xml, std::nullopt},
        {"no bracket", &json, std::nullopt},
        {"no bracket", &text, std::nullopt},
        {"[1600000000         ] [1] name", &text, "[2020/09/13 12:26:40] [1] name"},
    };
    for (const Row &r : rows)
        EXPECT_EQ(format_search_line(r.line, *r.form), r.out) << r.line;
}

// A listing writes its rows in batches, one per pause (after the 100th row)
// and one per record; the batch is out before the next record is read. So
// with standard output and the error stream on one file, the 150 rows of a
// record come out whole and in order, and only then the error that the
// following malformed record ends the run with.
TEST(OperationReplies, ListingRowsPrecedeTheEndingError) {
    TempDir dir;
    const std::string both = dir / "both";
    const auto one_file = [&] {
        // Both streams append to one file; each write is flushed as it is made.
        ASSERT_TRUE(freopen(both.c_str(), "a", report.outfile_fp));
        ASSERT_TRUE(freopen(both.c_str(), "a", report.errfile_fp));
    };
    struct Listing {
        const char *name;
        int (*handler)(const OpenSession &);
        std::function<void()> setup;
        std::string line_head, line_tail; // a result line: head, its name, tail
        std::string row_head, row_tail;   // the row printed for it
    };
    const std::string padded = "[1600000000         ] ";
    const std::string date = "[2020/09/13 12:26:40] ";
    const std::vector<Listing> listings = {
        {"display_search_items", display_search_items, none, padded, "", date, ""},
        {"display_search_items", display_search_items, xml_web, "1600000000]fname=\"", "\"",
         "<item mod_time=\"2020/09/13 12:26:40\" save_time=\"1970/01/01 00:00:00\" fname=\"", "\"/>"},
        {"display_timeid_information", display_timeid_information, none, padded, "", date, ""},
        {"process_snap_shot_request", process_snap_shot_request, none, "[1600000000] fname=\"", "\"/>",
         "<item mod_time=\"2020/09/13 12:26:40\" fname=\"", "\"/>"},
    };
    for (const Listing &l : listings) {
        SCOPED_TRACE(l.name);
        write_file(both, "");
        EXPECT_TRUE(
            derive_aes_keys("reply challenge", "reply challenge", &aes_key_login_enc, &aes_key_login_dec));
        std::string plain, rows;
        for (int i = 0; i < 150; ++i) {
            const std::string name = "row" + std::to_string(1000 + i);
            plain += l.line_head + name + l.line_tail + "\n";
            rows += l.row_head + name + l.row_tail + "\n";
        }
        const std::string reply = chunk(plain) + i32(0x7FFFFFFF) + i32(1);
        const Outcome o = run_handler(l.handler, reply, [&] {
            l.setup();
            one_file();
        });
        EXPECT_EQ(o.status, RERR_STREAMIO);
        const std::string got = read_file(both);
        const std::string error = std::string("vomra: malformed reply from the server in ") + l.name;
        const size_t first = got.find(l.row_head + "row1000");
        ASSERT_NE(first, std::string::npos) << got;
        EXPECT_EQ(got.substr(first, rows.size()), rows);
        EXPECT_EQ(got.substr(first + rows.size(), error.size()), error) << got.substr(first + rows.size());
    }
}

} // namespace
