// vomrad's side of a restore, of its list phase and of the listings, driven
// by the scripted client after a scripted backup: the file list, the chunks
// exactly as stored with the right transfer checksum, deltas, the statistics,
// the fault knobs and malformed requests.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue.h"
#include "report_capture.h"
#include "session/authenticate.h"
#include "store.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/errcode.h"
#include "vomrad_fixture.h"
#include "vomrad_transfer_script.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vomra;
using namespace vomra::test;
using namespace vomra::vomrad;

namespace {

// The same user, password and key that SetUp and the fault tests register with add_account. The
// three must stay equal, or the scripted sessions that log in with this value no longer match the
// account.
const Login k_login{.user = "alice", .password = "pw 1", .key = "the private key"};
// Deliberately not in the order of the answer: docs/empty is asked for first, while the list comes
// back sorted with docs/b32768 ahead of it.
const std::vector<std::string> k_files = {"docs/empty", "docs/one", "docs/b32768", "docs/b32769",
                                          "docs/b70000"};

// The sizes sit around the 32768-byte block: nothing, one byte, exactly one block, one byte more,
// and 70000 bytes, which is two full blocks and a tail of 4464. A fresh tree is built on every
// call, so a test may alter its copy. docs/b70000 has to stay last, because the delta test reaches
// it through back().
std::vector<LocalEntry> sample_tree() {
    return {
        {.name = "docs", .dir = true, .mtime = 1600000000},
        {.name = "docs/empty", .content = ""},
        {.name = "docs/one", .content = "x"},
        {.name = "docs/b32768", .content = test_bytes(32768, 1)},
        {.name = "docs/b32769", .content = test_bytes(32769, 2)},
        {.name = "docs/b70000", .content = test_bytes(70000, 3)},
    };
}

// A restore reads its file list with the default layout. The listing and list-phase tests fill in
// a RecvLayout of their own instead, since a dry run or a selector changes which fields are
// expected on the wire.
RecvLayout restore_layout() {
    return RecvLayout{};
}

// The requests of a generator: index, item flags, delta flag; then the three
// phase ends.
void send_requests(int fd, const std::vector<std::pair<int32_t, bool>> &requests) {
    std::string out;
    for (const auto &[ndx, delta] : requests) {
        append_int32(out, ndx);
        // The flags go out low byte first: 08 80 is 0x8008 for a delta and 00 A0 is 0xA000 for a
        // whole file, the values the answers are checked for. The explicit length 2 matters, as a
        // plain C string would end at the zero byte of the second form.
        out += delta ? std::string("\x08\x80", 2) : std::string("\x00\xA0", 2);
        append_int32(out, delta ? 1 : 0);
    }
    // The phase ends go out together with the requests, before any answer is read, so the server
    // already has them when it reaches the end of the answers.
    for (int i = 0; i < 3; ++i)
        append_int32(out, -1);
    write_buf(fd, out.data(), out.size());
}

// The phase ends and the statistics after the answers; the client's -1.
void finish_restore(int fd, int64_t *total_size = nullptr) {
    // The order of reads here is the order on the wire: three phase ends, then five long integers.
    // Calling this before the last requested answer has been read would take file data for a phase
    // end.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_int(fd), -1);
    // Three separate declarators, so the reads run left to right. As arguments of one call their
    // order would be unspecified.
    const int64_t read = read_longint(fd), written = read_longint(fd), total = read_longint(fd);
    EXPECT_GT(read, 0);
    EXPECT_GT(written, 0);
    if (total_size) *total_size = total;
    EXPECT_GE(read_longint(fd), 1); // build time
    EXPECT_GE(read_longint(fd), 1); // transfer time
    write_int(fd, -1);
    // Closes just the sending side. The receiving side stays open, so the next line can show that
    // the server sends nothing after the statistics.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_to_eof(fd), "");
}

// googletest builds a new fixture for each test, so every test gets its own server, account and
// first backup, and one that stores a second version or provokes violations does not disturb the
// others.
class VomradRestore : public ::testing::Test {
  protected:
    void SetUp() override {
        Initialize_generate_hash_for_send_msg();
        ASSERT_TRUE(server.started());
        ASSERT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"})
                      .status,
                  0);
        // Needs the account from the step above. The run keeps the coded chunks and block records
        // the client sent, and the tests compare the server's answers with these instead of coding
        // the content again.
        first = scripted_backup(server.port(), k_login, sample_tree());
    }

    // Starts a restore of `names` (relative names) and reads the file list.
    std::unique_ptr<TransferSession>
    start(const std::vector<std::string> &names, std::vector<RecvEntry> &list,
          const std::vector<std::string> &extra = {"--files-from=-", "--from0"},
          VomradServer *srv = nullptr) {
        // A server passed in `srv` replaces the fixture's own, which is how the fault tests reach
        // a server started with a knob.
        auto t =
            std::make_unique<TransferSession>((srv ? *srv : server).port(), k_login, restore_args(extra));
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not
        // compile in a function that returns something.
        EXPECT_EQ(t->refusal, "");
        std::string out;
        append_int32(out, 0); // the filter list
        out += encode_names(names);
        write_buf(t->fd(), out.data(), out.size());
        // Starts at -1 so that the check for 0 below passes only if the reader has really stored a
        // value.
        int32_t io_error = -1;
        list = read_file_list(t->fd(), restore_layout(), &io_error);
        EXPECT_EQ(io_error, 0);
        return t;
    }

    void expect_healthy() const { server.expect_healthy(); }

    // Declared before the server, so it is constructed first and destroyed last, and output is
    // still captured while the server object is torn down.
    ReportCapture capture;
    VomradServer server;
    BackupRun first;
};

TEST_F(VomradRestore, EachStoredFileComesBackAsStored) {
    std::vector<RecvEntry> list;
    auto t = start(k_files, list);
    // Relative names with their implied folder, in the client's order.
    std::vector<std::string> names;
    for (const RecvEntry &e : list)
        names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs/b32768", "docs/b32769", "docs/b70000",
                                               "docs/empty", "docs/one"}));
    // The folder was not asked for by name; it takes index 0, which moves the five files to
    // indexes 1 to 5. The requests below start at 1 because a folder has no content to send.
    EXPECT_TRUE(S_ISDIR(list[0].mode));
    EXPECT_EQ(list[0].modtime, 1600000000);
    std::vector<std::pair<int32_t, bool>> requests;
    for (int32_t i = 1; i < 6; ++i)
        requests.push_back({i, false});
    send_requests(t->fd(), requests);
    for (int32_t i = 1; i < 6; ++i) {
        const std::string &name = list[static_cast<size_t>(i)].name;
        EXPECT_EQ(list[static_cast<size_t>(i)].mode, S_IFREG | 0644u);
        // Looks up the expected length by name, since the list order differs from the order of the
        // tree. The fallback of 0 equals the length of docs/empty, so it is the comparison of
        // names above that catches an unknown name.
        EXPECT_EQ(list[static_cast<size_t>(i)].length, static_cast<int64_t>([&] {
                      for (const LocalEntry &e : sample_tree())
                          if (e.name == name) return e.content.size();
                      return size_t(0);
                  }()));
        RestoreAnswer a = read_restore_answer(t->fd(), false);
        EXPECT_EQ(a.ndx, i);
        EXPECT_EQ(a.flags, 0xA000u);
        EXPECT_EQ(a.end_token, 0);
        EXPECT_EQ(a.seed, t->seed);
        const CodedFile &cf = first.sent.at(name);
        EXPECT_EQ(a.chunks, cf.literals) << name;
        // One compressed entry is expected for every chunk. The extra-chunk fault test relies on
        // the same two counts drifting apart.
        EXPECT_EQ(a.compressed.size(), cf.literals.size()) << name;
        EXPECT_TRUE(a.checksum_ok()) << name;
    }
    int64_t total = 0;
    finish_restore(t->fd(), &total);
    // The total is the plain length of the requested files, 135538 bytes, not the coded size; the
    // folder adds nothing.
    EXPECT_EQ(total, 0 + 1 + 32768 + 32769 + 70000);
    expect_healthy();
}

TEST_F(VomradRestore, ADeltaSendsOnlyTheMissingBlocks) {
    // Version 2 of the big file: its middle block changed.
    std::vector<LocalEntry> tree = sample_tree();
    // Offset 40000 lies in block 1, which covers bytes 32768 to 65535, so blocks 0 and 2 keep
    // their content. XOR with a nonzero value changes the byte whatever it was.
    tree.back().content[40000] ^= 0x55;
    tree.back().mtime += 60;
    BackupRun second = scripted_backup(server.port(), k_login, tree);
    std::vector<RecvEntry> list;
    auto t = start({"docs/b70000"}, list);
    // The implied folder docs is entry 0 and the file entry 1, hence the request for index 1.
    ASSERT_EQ(list.size(), 2u);
    send_requests(t->fd(), {{1, true}});
    // The client holds block 0 of the list.
    RestoreAnswer a = read_restore_answer(t->fd(), true, {0});
    EXPECT_EQ(a.flags, 0x8008u);
    ASSERT_EQ(a.sums.count, 3);
    EXPECT_EQ(a.sums.flength, 70000);
    // A position is the block number negated, minus one: block 1 is -2 and block 2 is -3. Block 0
    // is absent because the client said it holds it.
    EXPECT_EQ(a.positions, (std::vector<int32_t>{-2, -3}));
    ASSERT_EQ(a.chunks.size(), 2u);
    // The second backup sent just the changed block, so its literal 0 is block 1 of the file.
    // Block 2 was never sent again, so its expected bytes come from literal 2 of the first backup.
    EXPECT_EQ(a.chunks[0], second.sent.at("docs/b70000").literals[0]);
    EXPECT_EQ(a.chunks[1], first.sent.at("docs/b70000").literals[2]);
    EXPECT_TRUE(a.checksum_ok());
    // The block list is version 2's: its records as the backups sent them.
    const std::vector<std::string> &records = second.sent.at("docs/b70000").records;
    for (int i = 0; i < 3; ++i) {
        std::string r;
        // Encodes the received block entry again, so that the comparison is made on the bytes of
        // the record and covers whatever the encoding holds.
        encode_block_record(r, a.sums.sums[static_cast<size_t>(i)]);
        EXPECT_EQ(r, records[static_cast<size_t>(i)]) << i;
    }
    finish_restore(t->fd());
    expect_healthy();
}

TEST_F(VomradRestore, NamesWithoutRelativePathsAndMissingNames) {
    std::vector<RecvEntry> list;
    // Built by hand rather than through start, which expects an I/O error of 0. Here the path
    // argument is pelmora/docs and the names are relative to it.
    auto t = std::make_unique<TransferSession>(
        server.port(), k_login,
        std::vector<std::string>{"--server", "--sender", "-vtr", "-B32768", "--device-id=" + k_test_device,
                                 "--files-from=-", "--from0", "--no-relative", ".", "pelmora/docs"});
    std::string out;
    append_int32(out, 0);
    out += encode_names({"one", "nothing here"});
    write_buf(t->fd(), out.data(), out.size());
    int32_t io_error = 0;
    list = read_file_list(t->fd(), restore_layout(), &io_error);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].name, "one");
    // The missing name does not end the session: it raises the I/O error value to 1 and is left
    // out of the list, and the file that was found is still served. It has index 0, as no implied
    // folder comes before it.
    EXPECT_EQ(io_error, 1);
    EXPECT_NE(capture.err().find("ERROR: nothing here: not found on the server"), std::string::npos)
        << capture.err();
    send_requests(t->fd(), {{0, false}});
    RestoreAnswer a = read_restore_answer(t->fd(), false);
    EXPECT_EQ(a.chunks, first.sent.at("docs/one").literals);
    finish_restore(t->fd());
    expect_healthy();
}

TEST_F(VomradRestore, ListPhaseSendsTheRestoreLists) {
    struct Case {
        std::vector<std::string> extra;
        std::vector<std::string> lists;
    } cases[] = {
        {{"--files-from=-", "--from0", "--split-restore=1"},
         {"docs/b32768\ndocs/b32769\ndocs/b70000\ndocs/empty\ndocs/one\nmissing\n"}},
        {{"--files-from=-", "--from0", "--no-relative", "--split-restore=1"},
         {"FILE:\nmissing\n", "FOLDER:/docs\nb32768\nb32769\nb70000\nempty\none\n"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = restore_args(c.extra);
        // Turns the usual switches into a dry run by adding n, and drops R for the case without
        // relative paths. The match is on the whole argument, so a change to the switches in
        // restore_args would silently leave this loop without effect.
        for (std::string &a : args)
            if (a == "-vtrR")
                a = std::count(c.extra.begin(), c.extra.end(), "--no-relative") ? "-vntr" : "-vntrR";
        TransferSession t(server.port(), k_login, args);
        ASSERT_EQ(t.refusal, "");
        std::string out;
        append_int32(out, 0);
        out += encode_names({"docs", "missing"});
        write_buf(t.fd(), out.data(), out.size());
        RecvLayout layout;
        layout.dry_run = true;
        // In this phase the ordinary file list is empty and the names arrive in the restore lists
        // that follow it. The list must still be read, or its bytes would be taken for the first
        // restore list.
        EXPECT_TRUE(read_file_list(t.fd(), layout).empty());
        EXPECT_EQ(read_restore_list(t.fd()), c.lists);
        shutdown(t.fd(), SHUT_WR);
        EXPECT_EQ(read_to_eof(t.fd()), "");
    }
    expect_healthy();
}

TEST_F(VomradRestore, ListingsCarryTheFieldsOfEachSelector) {
    struct Case {
        std::vector<std::string> switches;
        // The selector tells the reader which fields an entry carries, so it has to agree with the
        // switches: 0 for a plain listing, 21 for --auth-list2 and 79 for --auth-list4.
        int selector;
        bool all;
    } cases[] = {{{}, 0, false}, {{"--auth-list2"}, 21, false}, {{"--auth-list4", "--all"}, 79, true}};
    Catalogue cat;
    std::string err;
    ASSERT_TRUE(cat.open(server.root(), err));
    for (const Case &c : cases) {
        std::vector<std::string> args = {"--server", "--sender"};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        for (const std::string &a : std::vector<std::string>{"-vnr", "--list-only", "-B32768",
                                                             "--device-id=" + k_test_device, ".", "pelmora/"})
            args.push_back(a);
        TransferSession t(server.port(), k_login, args);
        ASSERT_EQ(t.refusal, "");
        write_int(t.fd(), 0);
        RecvLayout layout;
        layout.dry_run = true;
        layout.selector = c.selector;
        layout.all_search = c.all;
        std::vector<RecvEntry> list = read_file_list(t.fd(), layout);
        // A plain listing has no statistics, so reading them there would fail or wait for bytes
        // that do not come.
        if (c.selector) {
            // The statistics follow at once: the client reads them and ends.
            for (int i = 0; i < 5; ++i)
                EXPECT_GE(read_longint(t.fd()), 0);
        }
        // The folder and its five files. Unlike in a restore, the names start with a slash, which
        // is also the form the catalogue lookup below uses.
        ASSERT_EQ(list.size(), 6u);
        EXPECT_EQ(list[0].name, "/docs");
        EXPECT_EQ(list[1].name, "/docs/b32768");
        for (const RecvEntry &e : list) {
            std::optional<ItemRow> item = cat.find_item(1, k_test_device, e.name, err);
            ASSERT_TRUE(item) << e.name;
            const bool dir = S_ISDIR(e.mode);
            EXPECT_EQ(e.file_versions, dir ? 0 : 1);
            EXPECT_EQ(e.modtime, item->mtime);
            // The entries of a plain listing are checked for name, version count and time only;
            // the remaining fields belong to the selectors.
            if (c.selector == 0) continue;
            EXPECT_EQ(e.is_dir, dir ? 1 : 0);
            EXPECT_EQ(e.trash_flag, 0);
            EXPECT_EQ(e.thumb_exists, 0);
            EXPECT_GT(e.save_time, 1600000000);
            EXPECT_EQ(e.listing.checksum, dir ? "NA" : item->md5);
            EXPECT_EQ(e.listing.share_access, "NA");
            // The row number is expected for selector 79; for 21 the field is empty.
            EXPECT_EQ(e.listing.row_id, c.selector == 79 ? std::to_string(item->id) : "");
        }
        shutdown(t.fd(), SHUT_WR);
        EXPECT_EQ(read_to_eof(t.fd()), "");
    }
    {
        // The top-level rule of a listing without recursion.
        TransferSession t(
            server.port(), k_login,
            {"--server", "--sender", "-vn", "-B32768", "--device-id=" + k_test_device, ".", "pelmora/"});
        std::string out;
        // The rule goes out as its length, 6, then its bytes, and a length of 0 ends the filter
        // list. The rule excludes anything two levels down, such as /docs/one, so /docs alone
        // remains.
        append_int32(out, 6);
        out += "- /*/*";
        append_int32(out, 0);
        write_buf(t.fd(), out.data(), out.size());
        RecvLayout layout;
        layout.dry_run = true;
        std::vector<RecvEntry> list = read_file_list(t.fd(), layout);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].name, "/docs");
        shutdown(t.fd(), SHUT_WR);
        read_to_eof(t.fd());
    }
    expect_healthy();
}

// The knobs for the client's fault tests, as seen on the wire.
TEST_F(VomradRestore, KnobsChangeWhatTheServerSends) {
    struct Case {
        const char *knob;
        bool delta;
        std::function<void(const RestoreAnswer &, const CodedFile &)> check;
    } cases[] = {
        {"wrong-checksum:b70000", false,
         [](const RestoreAnswer &a, const CodedFile &cf) {
             EXPECT_EQ(a.chunks, cf.literals);
             EXPECT_FALSE(a.checksum_ok());
         }},
        {"corrupt-chunk", false,
         [](const RestoreAnswer &a, const CodedFile &cf) {
             ASSERT_EQ(a.chunks.size(), cf.literals.size());
             EXPECT_EQ(a.chunks[0], cf.literals[0]);
             EXPECT_NE(a.chunks[1], cf.literals[1]);
             EXPECT_EQ(a.chunks[1].size(), cf.literals[1].size());
         }},
        {"extra-chunk", false,
         [](const RestoreAnswer &a, const CodedFile &cf) {
             // The additional chunk shows up among the chunks but not among the compressed
             // entries, so the two counts differ by one.
             EXPECT_EQ(a.compressed.size(), cf.literals.size());
             EXPECT_EQ(a.chunks.size(), cf.literals.size() + 1);
         }},
        {"bad-position", true,
         [](const RestoreAnswer &a, const CodedFile &) {
             // No held blocks are passed, so blocks 0, 1 and 2 are all due. Block 0 is still
             // announced correctly as -1; the second position is -4, one past the last valid
             // block.
             ASSERT_GE(a.positions.size(), 2u);
             EXPECT_EQ(a.positions[0], -1);
             EXPECT_EQ(a.positions[1], -4); // block 3 of a list of 3
         }},
    };
    for (const Case &c : cases) {
        // A knob is a start option of the server, so each case needs its own server, with the
        // account and the backup made anew.
        VomradServer s({"--fault", c.knob});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        BackupRun stored = scripted_backup(s.port(), k_login, sample_tree());
        std::vector<RecvEntry> list;
        auto t = start({"docs/b70000"}, list, {"--files-from=-", "--from0"}, &s);
        send_requests(t->fd(), {{1, c.delta}});
        RestoreAnswer a = read_restore_answer(t->fd(), c.delta);
        c.check(a, stored.sent.at("docs/b70000"));
        finish_restore(t->fd());
        EXPECT_EQ(s.stderr_text(), "");
        EXPECT_TRUE(s.log_texts("violation").empty()) << c.knob;
    }
    {
        VomradServer s({"--fault", "restore-close-mid-file"});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        scripted_backup(s.port(), k_login, sample_tree());
        std::vector<RecvEntry> list;
        auto t = start({"docs/b70000"}, list, {"--files-from=-", "--from0"}, &s);
        send_requests(t->fd(), {{1, false}});
        // The start of the answer is read field by field, in wire order: index, flags, seed, block
        // list head. This shows that the cut comes after a proper beginning and not in place of
        // the answer.
        EXPECT_EQ(read_int(t->fd()), 1);
        EXPECT_EQ(read_shortint(t->fd()), 0xA000u);
        EXPECT_EQ(read_longint(t->fd()), t->seed);
        sum_struct head;
        read_sum_head(t->fd(), head);
        EXPECT_EQ(head.count, 3);
        // The rest arrives cut: the closing comes inside the file.
        std::string rest = read_to_eof(t->fd());
        EXPECT_LT(rest.size(), 70000u);
        // Waits for the line, so the result does not depend on whether the log is written before
        // or after the client sees the connection close.
        EXPECT_TRUE(s.wait_for_log([](const std::string &l) {
            return l.find("fault: connection closed inside /docs/b70000") != std::string::npos;
        }));
    }
    {
        // The part after the colon picks the file by its last name, here docs/one.
        VomradServer s({"--fault", "restore-bad-header:one"});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        scripted_backup(s.port(), k_login, sample_tree());
        std::vector<RecvEntry> list;
        auto t = start({"docs/one"}, list, {"--files-from=-", "--from0"}, &s);
        // The answer is read up to the bad length and then abandoned: the session ends with its
        // object, without phase ends or statistics.
        send_requests(t->fd(), {{1, false}});
        EXPECT_EQ(read_int(t->fd()), 1);
        EXPECT_EQ(read_shortint(t->fd()), 0xA000u);
        EXPECT_EQ(read_longint(t->fd()), t->seed);
        EXPECT_EQ(read_int(t->fd()), 1);     // count
        EXPECT_EQ(read_int(t->fd()), 32768); // blength
        EXPECT_EQ(read_int(t->fd()), 17);    // s2length
    }
}

// Malformed requests: logged as violations, the session ends, the server
// goes on serving.
TEST_F(VomradRestore, MalformedRequestsAreViolations) {
    // A case sets one of the two functions and leaves the other null. With `before_list` the bytes
    // replace the opening of the session, so no file list is read; with `after_list` a proper list
    // for docs/b70000 comes first, holding docs at 0 and the file at 1.
    struct Case {
        const char *what;
        std::function<std::string()> after_list; // bytes after the file list
        std::string violation;
        std::function<std::string()> before_list; // instead of the filter list and names
    };
    // The cases below capture this by reference, so it must be declared before them and live as
    // long as they do.
    auto ints = [](std::initializer_list<int32_t> v) {
        std::string o;
        for (int32_t x : v)
            append_int32(o, x);
        return o;
    };
    const std::vector<Case> cases = {
        {"an index outside the list", [&] { return ints({7}); }, "request for index 7", nullptr},
        {"a request for the folder", [&] { return ints({0}) + std::string("\x00\xA0", 2) + ints({0}); },
         "request for docs, which has no content", nullptr},
        {"a delta flag of 5", [&] { return ints({1}) + std::string("\x00\xA0", 2) + ints({5}); },
         "delta flag 5", nullptr},
        {"a held block outside the block list",
         [&] {
             // Same order as a good delta request: index, flags, delta flag 1, three phase ends,
             // then the held block. The file has blocks 0 to 2, so 9 is outside.
             return ints({1}) + std::string("\x08\x80", 2) + ints({1, -1, -1, -1, 9});
         },
         "held block 9 of docs/b70000", nullptr},
        {"a keep-alive with other flags", [&] { return ints({2}) + std::string("\x01\x00", 2); },
         "keep-alive with flags 1", nullptr},
        {"a filter rule of -3 bytes", nullptr, "filter rule of -3 bytes", [&] { return ints({-3}); }},
        {"a files-from chunk that does not decode", nullptr, "files-from chunk does not decode",
         [&] {
             // The leading 0 ends the filter list, so the fault lies in the files-from chunk
             // alone. Its 16 bytes pass the length check and fail to decode, whereas 17 bytes are
             // refused for the length.
             return ints({0, 16, 5}) + std::string(16, 'z');
         }},
        {"a files-from chunk of 17 bytes", nullptr, "files-from chunk of 17 bytes",
         [&] {
             return ints({0, 17, 5}) + std::string(17, 'z');
         }},
    };
    // The restore sessions the catalogue has recorded, with their status.
    auto restore_events = [&] {
        std::vector<int> out;
        Catalogue cat;
        std::string err;
        EXPECT_TRUE(cat.open(server.root(), err)) << err;
        const std::optional<Account> a = cat.find_account("alice", err);
        std::vector<EventRow> events;
        // The account is tested first, so a missing one is reported as a failure and not
        // dereferenced.
        EXPECT_TRUE(a && cat.events_between(a->id, 0, INT64_MAX, events, err)) << err;
        for (const EventRow &e : events)
            if (e.operation == "restore") out.push_back(e.status);
        return out;
    };
    for (const Case &c : cases) {
        const size_t before = server.log_texts("violation").size();
        const size_t events_before = restore_events().size();
        {
            TransferSession t(server.port(), k_login, restore_args({"--files-from=-", "--from0"}));
            if (c.before_list) {
                std::string b = c.before_list();
                write_buf(t.fd(), b.data(), b.size());
            } else {
                std::string out;
                append_int32(out, 0);
                out += encode_names({"docs/b70000"});
                write_buf(t.fd(), out.data(), out.size());
                read_file_list(t.fd(), restore_layout());
                std::string b = c.after_list();
                write_buf(t.fd(), b.data(), b.size());
            }
            shutdown(t.fd(), SHUT_WR);
            // Reading to the end waits until the server has closed the connection. The catalogue
            // is then read without further waiting, so the session's event must be stored before
            // the close.
            read_to_eof(t.fd());
        }
        auto v = server.log_texts("violation");
        // Has to be an ASSERT: v[before] is the first violation logged by this case and exists
        // only if the list has grown.
        ASSERT_GT(v.size(), before) << c.what;
        EXPECT_EQ(v[before].rfind(c.violation, 0), 0u) << c.what << ": " << v[before];
        // The session ended early is on record with its status, whatever it
        // was reading when it ended.
        const std::vector<int> events = restore_events();
        ASSERT_EQ(events.size(), events_before + 1) << c.what;
        EXPECT_EQ(events.back(), RERR_PROTOCOL) << c.what;
    }
    // Still serving.
    std::vector<RecvEntry> list;
    auto t = start({"docs/one"}, list);
    send_requests(t->fd(), {{1, false}});
    EXPECT_TRUE(read_restore_answer(t->fd(), false).checksum_ok());
    finish_restore(t->fd());
    expect_healthy();
}

} // namespace
