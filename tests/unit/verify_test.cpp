// The verification, status and link requests against a scripted server:
// what each sends (chunks of five, the batches of 1000, the entry forms) and
// how each reply and status branch is shown, including the branches vomrad
// itself never produces.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ops/verify.h"
#include "ops_peer.h"
#include "session/clientserver.h"
#include "util/settings.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// Builds n numbered paths, each ended by a newline: lines_of(2) gives "/p0\n/p1\n".
std::string lines_of(size_t n, const char *prefix = "/p") {
    std::string t;
    for (size_t i = 0; i < n; ++i)
        t += prefix + std::to_string(i) + "\n";
    return t;
}

// Reads coded chunks up to the int 0; their texts.
std::vector<std::string> read_chunks(OpsPeer &p) {
    std::vector<std::string> out;
    // A negative int ends the loop as well as 0, so a length is passed on only when it is
    // positive.
    for (int32_t n = p.get_int(); n > 0; n = p.get_int())
        out.push_back(p.get_chunk(n));
    return out;
}

// The list holds seven usable paths. The blank line is dropped, the "\r" is stripped and "rel/b"
// gains a leading "/", so the chunks carry five and two paths. The replies then cover a normal
// end, the XML wrapping and the two negative statuses.
TEST(ItemStatus, FivePathsPerChunkAndEveryEnding) {
    struct Case {
        const char *what;
        bool xml;
        std::function<void(OpsPeer &)> reply;
        std::string out, err;
    } cases[] = {
        {"lines then 0", false,
         [](OpsPeer &p) {
             p.put_chunk("a: ok\nb: ok\n");
             p.put_chunk("c: gone\n");
             p.put_int(0);
         },
         "a: ok\nb: ok\nc: gone\n", ""},
        {"tree in XML with --web-res", true,
         [](OpsPeer &p) {
             p.put_chunk("<item x=\"1\"/>\n");
             p.put_int(0);
         },
         "<tree>\n<item x=\"1\"/>\n</tree>\n", ""},
        {"-2", false, [](OpsPeer &p) { p.put_int(-2); }, "", "error in compression\n"},
        {"-3 and its text", false,
         [](OpsPeer &p) {
             p.put_int(-3);
             p.put_plain("no such account\n");
         },
         "", "no such account\n"},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.xml_output = opt.web_res = c.xml;
        use_list(ListStatus::ok, "/a\nrel/b\n\n/c\r\n/d\n/e\n/f\n/g\n");
        std::vector<std::string> chunks;
        // The first function is the request under test, the second plays the server. The server
        // reads every chunk up to the closing 0 before it replies, so the chunks can be compared
        // whatever the reply is.
        peer.run([&] { process_item_status(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     chunks = read_chunks(p);
                     c.reply(p);
                 });
        EXPECT_EQ(chunks, (std::vector<std::string>{"/a\n/rel/b\n/c\n/d\n/e\n", "/f\n/g\n"})) << c.what;
        EXPECT_EQ(peer.cap.out(), c.out) << c.what;
        EXPECT_EQ(peer.cap.err(), c.err) << c.what;
    }
}

// Of 4003 paths the last three are not sent: 4000 paths at five to a chunk make 800 chunks.
TEST(ItemStatus, AtMost4000Paths) {
    OpsPeer peer;
    use_list(ListStatus::ok, lines_of(4003));
    size_t lines = 0, chunks = 0;
    peer.run([&] { process_item_status(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 for (const std::string &t : read_chunks(p)) {
                     ++chunks;
                     // Every path in a chunk ends in a newline, so counting newlines counts paths.
                     lines += static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
                 }
                 p.put_int(0);
             });
    EXPECT_EQ(lines, 4000u);
    EXPECT_EQ(chunks, 800u);
}

// The reply is queued before the request is called, because no second side runs here to send it
// later. The 32 bytes of 'z' do not decode, and the run must end with code 23 instead of showing
// them.
TEST(ItemStatusDeath, UndecodableChunkEndsTheRun) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            use_list(ListStatus::ok, "/a\n");
            std::string bad;
            append_int32(bad, 32);
            append_int32(bad, 20);
            peer.put(bad + std::string(32, 'z'));
            process_item_status(peer.c(), peer.c());
        },
        ::testing::ExitedWithCode(23), "^\ndecompression failed");
}

// Only the first line for "here" is sent. Its time and size, 1700000000 and 99, are replaced by
// those of the file on disk, while the count 7 is kept. The other lines are left out, and all but
// the one without a colon give a message.
TEST(SyncCheck, EntriesAndRefusedLines) {
    TempDir d;
    write_file(d / "here", "12345");
    struct stat st {};
    ASSERT_EQ(stat((d / "here").c_str(), &st), 0);
    // The path part alone is 4096 characters long, which is already refused; the time and the
    // counts after it play no part.
    const std::string too_long = std::string(4096, 'x') + ":1700000000$1$1";
    OpsPeer peer;
    // The order of the lines matters, since the expected error text lists the refusals in the same
    // order. The last line names an existing file but is refused for its short time field "17".
    use_list(ListStatus::ok, "no colon here\n" + d / "here" + ":1700000000$99$7\n" + d / "gone" +
                                 ":1700000000$1$1\n" + too_long + "\n" + d / "here" + ":17$1$1\n");
    std::vector<std::string> chunks;
    peer.run([&] { process_sync_check_request(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 chunks = read_chunks(p);
                 p.put_int(-2);
             });
    // Time and size of the local file, the count of the line.
    EXPECT_EQ(chunks, (std::vector<std::string>{d / "here" + ":" + std::to_string(st.st_mtime) + "$5$7\n"}));
    EXPECT_EQ(peer.cap.err(), "IOERROR [" + d / "gone" + "], : No such file or directory\n" + "IOERROR [" + too_long +
                                  "]: File path too long\n" + "invalid entry found in --files-from file [" + d / "here" +
                                  ":17$1$1]\n" + "error in compression in mdt check\n");

    OpsPeer again;
    // With no_stat the file need not exist: the time, size and count of the line go out unchanged,
    // and only the leading "/" is added to the path.
    opt.no_stat = 1;
    use_list(ListStatus::ok, "rel/x:1700000000$99$7\n");
    again.run([&] { process_sync_check_request(again.c(), again.c()); },
              [&](OpsPeer &p) {
                  chunks = read_chunks(p);
                  p.put_int(0);
              });
    EXPECT_EQ(chunks, (std::vector<std::string>{"/rel/x:1700000000$99$7\n"}));
}

// The verification peer: reads framed paths, answers after every `batch`
// and after a -1 that ends a partial batch; returns the batch sizes.
std::vector<size_t> serve_batches(OpsPeer &p, std::vector<std::string> &paths) {
    std::vector<size_t> batches;
    size_t count = 0;
    // Records the size of the batch, sends a numbered reply closed by 0 and starts counting
    // afresh. The number lets the caller check that replies are shown in order.
    auto answer = [&] {
        batches.push_back(count);
        p.put_chunk("batch " + std::to_string(batches.size()) + "\n");
        p.put_int(0);
        count = 0;
    };
    // Both -1 and -999 end the input; any other int is taken as the length of the coded path that
    // follows.
    for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int()) {
        std::string coded = p.get_bytes(n), plain;
        decrypt_command_parameter(coded, plain, false, aes_key_login_dec);
        paths.push_back(plain);
        // A full batch is answered before the next int is read, because the client expects the
        // reply before it goes on.
        if (++count == k_verify_batch) answer();
    }
    // After an exact multiple of the batch size count is 0, so the closing -1 gets no answer.
    if (count) answer();
    return batches;
}

TEST(VerifyFiles, BatchesOf1000EachFollowedByItsReply) {
    struct Case {
        size_t lines;
        int mode;
        std::vector<size_t> batches;
    } cases[] = {
        {2500, 2, {1000, 1000, 500}},
        {1000, 2, {1000}}, // the -1 after a full batch gets no reply
        {3, 3, {3}},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        opt.verify_files = c.mode;
        // The generated lines are followed by a blank "\r\n" line, which is dropped, and by one
        // path with a colon. The server therefore sees one path more than c.lines.
        use_list(ListStatus::ok, lines_of(c.lines, "/docs/f") + "\r\n/with:value\n");
        std::vector<std::string> paths;
        std::vector<size_t> batches;
        peer.run([&] { verifyfiles2_input_files_list(peer.c(), peer.c()); },
                 [&](OpsPeer &p) { batches = serve_batches(p, paths); });
        std::vector<size_t> expected = c.batches;
        expected.back() += 1; // the last line
        // Here the added path opens a second batch; adding one to the last count would wrongly
        // expect a batch of 1001. With 2500 lines the last batch just grows from 500 to 501.
        if (c.lines == 1000) expected = {1000, 1};
        EXPECT_EQ(batches, expected) << c.lines;
        ASSERT_EQ(paths.size(), c.lines + 1);
        // Mode 3 adds ":NA" to a path without a colon; mode 2 sends the path bare.
        EXPECT_EQ(paths[0], c.mode == 3 ? "/docs/f0:NA" : "/docs/f0");
        EXPECT_EQ(paths.back(), "/with:value") << "a line with a colon is sent as it is";
        std::string out;
        for (size_t i = 1; i <= expected.size(); ++i)
            out += "batch " + std::to_string(i) + "\n";
        EXPECT_EQ(peer.cap.out(), out);
    }
}

// With exactly 1000 paths, the full batch has had its reply when the list ends. The client then
// sends -1 and must not wait for another reply, since the server sends none.
TEST(VerifyFiles, ExactBatchEndsWithAMinusOneAlone) {
    OpsPeer peer;
    opt.verify_files = 2;
    opt.xml_output = opt.web_res = 1;
    use_list(ListStatus::ok, lines_of(1000));
    std::vector<int32_t> after;
    peer.run([&] { verifyfiles2_input_files_list(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 // The paths are read and thrown away, only to reach the point where the batch is
                 // complete.
                 for (int i = 0; i < 1000; ++i)
                     p.get_bytes(p.get_int());
                 p.put_chunk("<item n=\"1000\"/>\n");
                 p.put_int(0);
                 after.push_back(p.get_int());
             });
    EXPECT_EQ(after, std::vector<int32_t>{-1});
    EXPECT_EQ(peer.cap.out(), "<tree>\n<item n=\"1000\"/>\n</tree>\n");
    // Closing the client's sending side lets the server read to the end of the stream. The empty
    // result shows that nothing followed the -1.
    shutdown(peer.c(), SHUT_WR);
    EXPECT_EQ(peer.link.recv(1), "");
}

// A negative status is followed by a line of text, which must be shown before the run ends with
// code 36. Both are queued first, as the request runs alone in the child process.
TEST(VerifyFilesDeath, NegativeStatusEndsWith36) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            opt.verify_files = 2;
            use_list(ListStatus::ok, "/a\n");
            peer.put_int(-2);
            peer.put_text_line("@ERROR: the server cannot read its catalogue");
            verifyfiles2_input_files_list(peer.c(), peer.c());
        },
        ::testing::ExitedWithCode(36), "^@ERROR: the server cannot read its catalogue\n");
}

// The literal is split before "20" because a hex escape takes in every hex digit that follows it;
// joined, "\x9F20" would be read as one escape.
const std::string k_marker = "27\xCE\xB1/\xC3\x9F" "20";
const std::string k_id = std::string(32, '0');

// Builds one list line: path, checksum, time, size, three ids, the marker, the stored target and
// the closing fields. Checksum and repository are 40 characters long, above the 32 that are sent,
// so the cut shows in the result.
std::string mdt_line(const std::string &path, const std::string &target) {
    return path + ":" + std::string(40, 'c') + "$1700000000$4$" + k_id + "$" + k_id + "$" + k_id + k_marker + target +
           "$3$" + std::string(40, 'r') + "$1\n";
}

// Six good lines fill one record of five and a second with the sixth. A target of "NA" or one
// containing "$" is refused on the client's side and reported as a failed item, and the line
// without a colon as an invalid entry.
TEST(MetadataCheck, EntriesFiveToARecordAndTheVerdicts) {
    OpsPeer peer;
    opt.no_stat = 1;
    opt.mdt_list = 1;
    std::string list;
    for (int i = 0; i < 6; ++i)
        list += mdt_line("dir/f" + std::to_string(i), "/stored/t");
    list += mdt_line("dir/na", "NA") + mdt_line("dir/dollar", "/a$b") + "no colon\n";
    use_list(ListStatus::ok, list);
    std::vector<std::string> records;
    peer.run([&] { process_mdt_request(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 for (int32_t n = p.get_int(); n > 0; n = p.get_int()) {
                     std::string text;
                     decrypt_carvane_file_path_no_auth(p.get_bytes(n), text, aes_key_login_dec);
                     records.push_back(text);
                 }
                 // One record holds three verdicts. They are parted again on arrival: the created
                 // link goes to the normal output, the failed and the invalid one to the error
                 // output.
                 std::string reply;
                 encrypt_carvane_file_path_no_auth_dedup("LINK CREATED [a]\nDEDUP FAILED [b]\nINVALID CHECKSUM [c]\n",
                                                         reply, aes_key_login_enc);
                 p.put_plain(reply);
                 // This text turns up in neither expected output, and the status after it is still
                 // handled, so a record that cannot be decoded does not end the reading.
                 p.put_plain("not a framed record");
                 p.put_int(-3);
                 p.put_plain("quota report");
             });
    ASSERT_EQ(records.size(), 2u);
    // Checksum and repository cut to 32 characters; time and size from the line.
    const std::string entry0 = "/dir/f0:" + std::string(32, 'c') + "$1700000000$4$" + k_id + "$" + k_id + "$" + k_id +
                               "$/stored/t$3$" + std::string(32, 'r') + "$1\n";
    // In the sent entry a plain "$" stands where the list line had k_marker. Only the start of the
    // record is compared, as four more entries follow.
    EXPECT_EQ(records[0].substr(0, entry0.size()), entry0);
    EXPECT_EQ(std::count(records[0].begin(), records[0].end(), '\n'), 5);
    EXPECT_EQ(records[1].rfind("/dir/f5:", 0), 0u);
    EXPECT_EQ(peer.cap.out(), "LINK CREATED [a]\n");
    // A refused item is reported with the fields as the line had them, the full 40-character
    // checksum included, and stops before the marker.
    const std::string failed_item = "$1700000000$4$" + k_id + "$" + k_id + "$" + k_id + "\"/>\n";
    // The client's own refusals come first, in list order, then the server's verdicts and last the
    // text sent after -3, which gets no newline added.
    EXPECT_EQ(peer.cap.err(), "<item status=\"DEDUP FAILED\" fname=\"dir/na:" + std::string(40, 'c') + failed_item +
                                  "<item status=\"DEDUP FAILED\" fname=\"dir/dollar:" + std::string(40, 'c') +
                                  failed_item + "invalid entry found in --files-from file [no colon]\n" +
                                  "DEDUP FAILED [b]\nINVALID CHECKSUM [c]\nquota report");
}

// The "skipped-over limit" line is shown and the run ends at once with code 0. The pattern is
// anchored at both ends, so it would fail if "never shown" were printed too.
TEST(MetadataCheckDeath, SkippedOverLimitEndsAtOnce) {
    EXPECT_EXIT(
        {
            OpsPeer peer;
            report.errfile_fp = nullptr;
            opt.no_stat = 1;
            use_list(ListStatus::ok, "");
            std::string reply;
            encrypt_carvane_file_path_no_auth_dedup("a skipped-over limit b\nnever shown\n", reply, aes_key_login_enc);
            peer.put_plain(reply);
            process_mdt_request(peer.c(), peer.c());
        },
        ::testing::ExitedWithCode(0), "^a skipped-over limit b\n$");
}

// Lines go out as plain bytes, in pieces of at most 4095: the 5000 characters arrive as 4095 and
// 905. The status then picks the ending: -2 adds an error, and -3 adds the closing line to the
// normal output.
TEST(ChecksumCheck, PlainLinesInPiecesAndTheStatuses) {
    struct Case {
        int32_t status;
        std::string out, err;
    } cases[] = {
        {0, "made 1\n\n", ""},
        {-2, "made 1\n\n", "error in compression\n"},
        {-3, "made 1\n\nAll links created sucessfully\n", ""},
    };
    for (const Case &c : cases) {
        OpsPeer peer;
        use_list(ListStatus::ok, "first line\n" + std::string(5000, 'q') + "\n");
        std::vector<std::string> sent;
        peer.run([&] { process_checksum_request(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int())
                         sent.push_back(p.get_bytes(n));
                     p.put_chunk("made 1\n");
                     p.put_int(c.status);
                 });
        EXPECT_EQ(sent, (std::vector<std::string>{"first line", std::string(4095, 'q'), std::string(905, 'q')}));
        EXPECT_EQ(peer.cap.out(), c.out);
        EXPECT_EQ(peer.cap.err(), c.err);
    }
}

// Checks the fields sent for a file that exists and for one that does not. The local path is put
// in front of the name, so the path sent differs from the one that is opened.
TEST(DedupFromLocalChecksums, EntryFieldsAndSeekIds) {
    TempDir d;
    write_file(d / "a.txt", "hello");
    struct stat st {};
    ASSERT_EQ(stat((d / "a.txt").c_str(), &st), 0);
    OpsPeer peer;
    opt.debug_request = 1;
    session.local_path = "/data/docs";
    use_list(ListStatus::ok, d / "a.txt\n" + d / "missing\n");
    struct Entry {
        std::string path, chk;
        int64_t mtime, size;
        std::string fseek, dseek;
    };
    std::vector<Entry> entries;
    peer.run([&] { process_dedup_request_create_check_sum(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int()) {
                     Entry e;
                     // The fields must be read in just this order, and all of them, or the next
                     // length would be taken from the middle of an entry.
                     e.path = p.get_bytes(n);
                     e.chk = p.get_plain();
                     e.mtime = p.get_longint();
                     e.size = p.get_longint();
                     e.fseek = p.get_plain();
                     e.dseek = p.get_plain();
                     entries.push_back(e);
                 }
                 p.put_int(-2);
             });
    // The session is shared with later tests, so the path is cleared before the ASSERT below,
    // which leaves the test at once when it fails.
    session.local_path.clear();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].path, "/data/docs" + d / "a.txt");
    EXPECT_EQ(entries[0].chk.size(), 32u);
    EXPECT_EQ(entries[0].mtime, static_cast<int64_t>(st.st_mtime));
    EXPECT_EQ(entries[0].size, 5);
    // MD5 texts of the base name and of the folder with its "/" (python hashlib).
    EXPECT_EQ(entries[0].fseek, "a5e54d1fd7bb69a228ef0dcd2431367e");
    // A file that cannot be examined still goes, with no checksum.
    EXPECT_EQ(entries[1].chk, "NA");
    EXPECT_EQ(entries[1].size, 0);
    // This request puts the -2 message in the normal output, unlike the item status and checksum
    // requests, which use the error output.
    EXPECT_EQ(peer.cap.out(), "error in compression\n");
    dedup_struct s;
    // The file name gives the same id here as over the wire, although the folders differ: that id
    // depends on the base name alone.
    fill_seek_ids("/data/docs/a.txt", s);
    EXPECT_EQ(s.full_path_seek_id, "a5e54d1fd7bb69a228ef0dcd2431367e");
    EXPECT_EQ(s.folder_seek_id, "61e4c2a11916197f8ecdae8077559e73");
    EXPECT_EQ(s.complete_seek_id, "f3918739ed0e2f356a1fca04ac2b4684");
}

// The closing "All links created" line of the links from local checksums
// comes only after the server's word that every link was made.
TEST(DedupFromLocalChecksums, ClosingLineOnlyWhenEveryLinkWasMade) {
    // With -3 the closing line appears both in the captured output and on stdout; with 0 or -2 it
    // appears in neither, whatever the text of the reply.
    const struct {
        int32_t status;
        std::string finfo, stdout_text;
    } cases[] = {
        {-3, "LINK CREATED [/a]\n\nAll links created sucessfully\n", "All links created sucessfully\n\n"},
        {0, "DEDUP FAILED [/a]\n\n", ""},
        {-2, "DEDUP FAILED [/a]\n\nerror in compression\n", ""},
    };
    for (const auto &c : cases) {
        OpsPeer peer;
        opt.debug_request = 1;
        use_list(ListStatus::ok, "/nonexistent/a\n");
        // Text written straight to stdout does not pass through peer.cap, so it is captured
        // separately. The capture starts before the run and is collected after it.
        testing::internal::CaptureStdout();
        peer.run([&] { process_dedup_request_create_check_sum(peer.c(), peer.c()); },
                 [&](OpsPeer &p) {
                     for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int()) {
                         // The values are not needed, but all six fields have to be taken off the
                         // stream to reach the next length or the closing -1.
                         p.get_bytes(n);
                         p.get_plain();
                         p.get_longint();
                         p.get_longint();
                         p.get_plain();
                         p.get_plain();
                     }
                     p.put_chunk(c.status == -3 ? "LINK CREATED [/a]\n" : "DEDUP FAILED [/a]\n");
                     p.put_int(c.status);
                 });
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(peer.cap.out(), c.finfo) << c.status;
        // The message about the missing file comes in every case and has no newline of its own, so
        // the closing line follows it directly.
        EXPECT_EQ(out, "File stat failed for  /nonexistent/a" + c.stdout_text) << c.status;
    }
}

// A length of 0 means that there is nothing to show, and no empty line is printed; a framed text
// is printed with a newline added.
TEST(FileIndexLast, ReplyForms) {
    {
        OpsPeer peer;
        peer.put_int(0);
        process_app_fileindex_last_update_request(peer.c(), peer.c());
        EXPECT_EQ(peer.cap.out(), "");
    }
    OpsPeer peer;
    peer.put_framed("last file index: 42");
    process_app_fileindex_last_update_request(peer.c(), peer.c());
    EXPECT_EQ(peer.cap.out(), "last file index: 42\n");
}

TEST(FileIndexLastDeath, UndecryptableOrOverlongReply) {
    // With 40 the announced length matches the bytes sent, but they do not decrypt. With 1 << 30
    // only 40 bytes follow, so the request has to refuse the length instead of waiting for the
    // rest. Both end with code 23.
    for (int32_t n : {40, 1 << 30}) {
        EXPECT_EXIT(
            {
                OpsPeer peer;
                report.errfile_fp = nullptr;
                peer.put_int(n);
                peer.put(std::string(40, 'x'));
                process_app_fileindex_last_update_request(peer.c(), peer.c());
            },
            ::testing::ExitedWithCode(23), "^\nDecryption failed process_app_fileindex_last_update_request");
    }
}

// Trailing blanks are removed and empty lines dropped, but leading blanks stay, so "  bob" keeps
// its two spaces.
TEST(IntegrityList, TrimmedLinesAndCancelSendsNone) {
    OpsPeer peer;
    opt.integrity_check = 33;
    use_list(ListStatus::ok, "alice  \t\n\n  bob\n");
    std::vector<std::string> names;
    peer.run([&] { send_integrity_user_list(peer.c(), peer.c()); },
             [&](OpsPeer &p) {
                 for (int32_t n = p.get_int(); n != -1 && n != -999; n = p.get_int())
                     names.push_back(p.get_bytes(n));
                 p.put_plain("2 checked\n");
             });
    EXPECT_EQ(names, (std::vector<std::string>{"alice", "  bob"}));
    EXPECT_EQ(peer.cap.out(), "2 checked\n");

    OpsPeer cancel;
    opt.integrity_check = 33;
    // With a cancel set, the list is not sent although it holds a name: the first int is already
    // the closing -1, and the server's text is read as usual.
    opt.cancel_integrity = 34;
    use_list(ListStatus::ok, "alice\n");
    std::vector<int32_t> sent;
    cancel.run([&] { send_integrity_user_list(cancel.c(), cancel.c()); },
               [&](OpsPeer &p) {
                   sent.push_back(p.get_int());
                   p.put_plain("none running\n");
               });
    EXPECT_EQ(sent, std::vector<int32_t>{-1});
}

} // namespace
