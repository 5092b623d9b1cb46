// vomrad's side of a backup, driven by the scripted client: what it requests,
// what it stores (every chunk and record exactly as sent, a new version per
// changed file), the block lists it sends for changed files, the in-sync
// texts for files it holds, its fault knobs, and malformed input.
#include <filesystem>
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
#include "vomrad_fixture.h"
#include "vomrad_transfer_script.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vomra;
using namespace vomra::test;
using namespace vomra::vomrad;

namespace {

// The user, password and key text match the account that the tests add to each server. If one side
// changes, the other must change with it.
const Login k_login{.user = "alice", .password = "pw 1", .key = "the private key"};

// The sizes sit on both sides of 32768, where the server starts keeping block records: 32768 is
// the last size without them, 32769 the first with them. 70000 gives three blocks, 2 * 32768 +
// 4464. The largest file must stay last, because the changed-file test picks it with tree.back().
std::vector<LocalEntry> sample_tree() {
    return {
        {.name = "docs", .dir = true},
        {.name = "docs/empty", .content = ""},
        {.name = "docs/one", .content = "x"},
        {.name = "docs/b32768", .content = test_bytes(32768, 1)},
        {.name = "docs/b32769", .content = test_bytes(32769, 2)},
        {.name = "docs/b70000", .content = test_bytes(70000, 3)},
    };
}

// What the server holds for one path of the test device.
struct Stored {
    ItemRow item;
    // Stays at its default when the item has no current version, so check the item before relying
    // on it.
    VersionRow version;
    // A piece with source 0 lies in this version's own chunk file. Any other source is the id of
    // the version whose chunk file holds the ciphertext.
    std::vector<Piece> pieces;
    std::string chunks; // the version's own chunk file
};

// Every test gets its own server with one account, so catalogue rows and version numbers start
// afresh and the expected version numbers can be fixed.
class VomradBackup : public ::testing::Test {
  protected:
    void SetUp() override {
        Initialize_generate_hash_for_send_msg();
        ASSERT_TRUE(server.started());
        ASSERT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"})
                      .status,
                  0);
    }

    // Opens the catalogue under the server's root on every call, so it sees what is on disk at
    // that moment rather than what the server reported. Paths here begin with a slash, while names
    // in the file list do not: "docs/one" is looked up as "/docs/one". An unknown path gives
    // nullopt.
    std::optional<Stored> stored(const std::string &path) {
        Catalogue cat;
        std::string err;
        EXPECT_TRUE(cat.open(server.root(), err)) << err;
        std::optional<ItemRow> item = cat.find_item(1, k_test_device, path, err);
        if (!item) return std::nullopt;
        Stored s;
        s.item = *item;
        // An item without a current version has no piece list or chunk file to load, so the other
        // fields are left empty.
        if (!item->current) return s;
        s.version = *cat.find_version(item->current, err);
        const std::string dir = versions_dir(server.root(), 1, k_test_device);
        EXPECT_TRUE(load_piece_list(dir, s.version.id, s.pieces, err)) << err;
        // Holds the chunks first stored with this version. Blocks taken over from an earlier
        // version are not in it and must be read through the piece's source.
        s.chunks = read_file(chunk_file_path(dir, s.version.id));
        return s;
    }

    void expect_healthy() const { server.expect_healthy(); }
    // After the data: the three end-of-phase markers each way, the server's
    // closing -1, and the client's end of output.
    static void end_phases(TransferSession &t) {
        // Each round reads the server's marker before answering it. read_backup_request returns
        // false for a marker, so a further file request at this point would fail the test.
        for (int i = 0; i < 3; ++i) {
            BackupRequest end;
            EXPECT_FALSE(read_backup_request(t.fd(), end));
            write_int(t.fd(), -1);
        }
        EXPECT_EQ(read_int(t.fd()), -1);
        // Closes the sending direction alone, so the caller can still read whatever the server
        // sends until it hangs up.
        shutdown(t.fd(), SHUT_WR);
    }

    // Declared before the server, so it is constructed first and destroyed last. Output is
    // therefore captured for the server's whole lifetime.
    ReportCapture capture;
    VomradServer server;
};

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v)
        s += x;
    return s;
}

TEST_F(VomradBackup, StoresEveryChunkAndRecordAsSent) {
    const std::vector<LocalEntry> tree = sample_tree();
    BackupRun run = scripted_backup(server.port(), k_login, tree);
    // The expected order is sorted by name, not the order of the tree. The directory is missing
    // because it has no data to request.
    EXPECT_EQ(run.requested, (std::vector<std::string>{"docs/b32768", "docs/b32769", "docs/b70000",
                                                       "docs/empty", "docs/one"}));
    for (const auto &[name, req] : run.requests) {
        // The three bits add up to 0xA800, the value that the hand-written responses below send as
        // the bytes 00 A8.
        EXPECT_EQ(req.flags, 0x8000u | 0x2000u | 0x800u) << name; // new, transfer, a basis byte
        EXPECT_EQ(req.basis, 0x82) << name;
        EXPECT_EQ(req.sums.count, 0) << name; // nothing stored yet
    }
    // The store is read straight from disk, so wait for the server's summary first. The 5 counts
    // the files and leaves out the directory.
    ASSERT_TRUE(server.wait_for_log(
        [](const std::string &l) { return l.find("backup: 5 stored") != std::string::npos; }));
    for (const LocalEntry &e : tree) {
        std::optional<Stored> s = stored("/" + e.name);
        ASSERT_TRUE(s) << e.name;
        EXPECT_EQ(s->item.is_dir, e.dir) << e.name;
        EXPECT_EQ(s->item.mtime, e.mtime);
        EXPECT_EQ(s->item.mode, e.full_mode());
        if (e.dir) continue;
        // What the client coded and sent for this file is the reference for the comparisons below;
        // nothing is encrypted a second time.
        const CodedFile &cf = run.sent.at(e.name);
        EXPECT_EQ(s->version.number, 1);
        EXPECT_EQ(s->version.size, static_cast<int64_t>(e.content.size()));
        EXPECT_EQ(s->version.md5, str2md5(e.content.data(), e.content.size()));
        // The chunk file is the ciphertexts as sent, one after the other.
        EXPECT_EQ(s->chunks, joined(cf.literals)) << e.name;
        // One piece per chunk sent. The loop below indexes both lists together, so a difference in
        // length has to stop the test here.
        ASSERT_EQ(s->pieces.size(), cf.literals.size()) << e.name;
        for (size_t i = 0; i < s->pieces.size(); ++i) {
            EXPECT_EQ(s->pieces[i].source, 0);
            EXPECT_EQ(s->pieces[i].cipher_len, static_cast<int32_t>(cf.literals[i].size()));
            // Files above 32768 bytes keep each record exactly as received.
            EXPECT_EQ(s->pieces[i].record, e.content.size() > 32768 ? cf.records[i] : std::string())
                << e.name;
        }
        // The flag says that no piece lacks its record. An empty file has no pieces, so it counts
        // as complete, while files of 1 and 32768 bytes have pieces without records and give
        // false.
        EXPECT_EQ(s->version.all_records, e.content.size() > 32768 || e.content.empty()) << e.name;
    }
    EXPECT_TRUE(server.log_texts("violation").empty());
    expect_healthy();
}

TEST_F(VomradBackup, UnchangedFilesGetTheInSyncTextAndNoRequest) {
    const std::vector<LocalEntry> tree = sample_tree();
    scripted_backup(server.port(), k_login, tree);
    // Remembers where the first run's output ends, so the searches below cannot be satisfied by
    // text from the first backup.
    const size_t before = capture.out().size();
    BackupRun again = scripted_backup(server.port(), k_login, tree);
    EXPECT_TRUE(again.requested.empty());
    const std::string texts = capture.out().substr(before);
    for (const char *name : {"docs/empty", "docs/one", "docs/b32768", "docs/b32769", "docs/b70000"})
        EXPECT_NE(texts.find("0.00kB/s] [FILE IN SYNC] [" + std::string(name) + "]\n"), std::string::npos)
            << name << "\n"
            << texts;
    // The in-sync size grows with each file held: 0 + 1 + 32768 + 32769 + 70000 in list order.
    EXPECT_NE(texts.find(std::string(k_sync_size_marker) + "135538\n"), std::string::npos) << texts;
    // Still 1: a backup that finds the file in sync must not add a version.
    EXPECT_EQ(stored("/docs/b70000")->version.number, 1);
    expect_healthy();
}

TEST_F(VomradBackup, ChangedFileGetsTheStoredBlockListAndANewVersion) {
    std::vector<LocalEntry> tree = sample_tree();
    BackupRun first = scripted_backup(server.port(), k_login, tree);
    // One byte changed in the middle block, and a new time.
    LocalEntry &big = tree.back();
    // Offset 40000 falls in block 1, which covers 32768 to 65535. XOR with a non-zero value always
    // changes the byte, and the size stays at 70000.
    big.content[40000] = static_cast<char>(big.content[40000] ^ 0x55);
    big.mtime += 60;
    BackupRun second = scripted_backup(server.port(), k_login, tree);
    ASSERT_EQ(second.requested, std::vector<std::string>{"docs/b70000"});
    const BackupRequest &req = second.requests.at("docs/b70000");
    // The sum is 0x8808. Compared with a first backup, 0x2000 is gone because the path is already
    // stored, and 0x0008 reports the new time.
    EXPECT_EQ(req.flags, 0x8000u | 0x0008u | 0x0800u); // time differs, size does not
    // The block list holds the records as the first backup stored them.
    const std::vector<std::string> &records = first.sent.at("docs/b70000").records;
    ASSERT_EQ(req.sums.count, 3);
    EXPECT_EQ(req.sums.blength, 32768);
    EXPECT_EQ(req.sums.s2length, 16);
    // The last block is short: 70000 - 2 * 32768 = 4464 bytes.
    EXPECT_EQ(req.sums.remainder, 70000 - 65536);
    EXPECT_EQ(req.sums.version, 2); // the number the new version will be stored under
    EXPECT_EQ(req.sums.flength, 70000);
    for (int i = 0; i < 3; ++i) {
        std::string r;
        // Encoding the received entry again allows one comparison of the whole record, so a
        // difference in any encoded field shows up.
        encode_block_record(r, req.sums.sums[i]);
        EXPECT_EQ(r, records[i]) << i;
    }
    const CodedFile &cf = second.sent.at("docs/b70000");
    // Blocks 0 and 2 are found in the block list and sent as references. Block 1 holds the changed
    // byte and is the single literal.
    EXPECT_EQ(cf.matches, 2);
    ASSERT_EQ(cf.literals.size(), 1u);

    // Version 2: block 0 and 2 still name version 1's chunk file, block 1 is new.
    std::optional<Stored> s = stored("/docs/b70000");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version.number, 2);
    EXPECT_EQ(s->item.versions, 2);
    EXPECT_EQ(s->version.mtime, big.mtime);
    EXPECT_EQ(s->chunks, cf.literals[0]);
    ASSERT_EQ(s->pieces.size(), 3u);
    // The matched blocks name the chunk file of version 1, where their
    // ciphertext was stored by the first backup.
    const std::vector<std::string> &old = first.sent.at("docs/b70000").literals;
    // The source is used as a version id to build the path, just as stored() does with the current
    // version's own id.
    const std::string v1 =
        read_file(chunk_file_path(versions_dir(server.root(), 1, k_test_device), s->pieces[0].source));
    EXPECT_NE(s->pieces[0].source, 0);
    EXPECT_EQ(s->pieces[1].source, 0);
    EXPECT_EQ(s->pieces[2].source, s->pieces[0].source);
    EXPECT_EQ(v1, joined(old));
    // The offset counts within the source version's chunk file, not within the new one. For block
    // 2 it must skip the ciphertexts of blocks 0 and 1, whose lengths come from the first backup.
    EXPECT_EQ(v1.substr(static_cast<size_t>(s->pieces[2].data_offset), old[2].size()), old[2]);
    // All three records come from the second run, including those of the matched blocks: the new
    // version keeps the records sent with it, even where the ciphertext stays in the old chunk
    // file.
    EXPECT_EQ(s->pieces[0].record, cf.records[0]);
    EXPECT_EQ(s->pieces[1].record, cf.records[1]);
    EXPECT_EQ(s->pieces[2].record, cf.records[2]);
    expect_healthy();
}

// A client that skips a requested file (it vanished) sends nothing for it;
// the server goes on with the next one, and passes over a keep-alive.
TEST_F(VomradBackup, FilesTheClientSkipsAreNotStored) {
    const std::vector<LocalEntry> tree = {{.name = "a", .content = "aaa"}, {.name = "b", .content = "bbb"}};
    // The session is driven by hand, because the scripted backup answers the requests itself and
    // this test has to leave one out.
    TransferSession t(server.port(), k_login, backup_args());
    send_backup_list(t, tree);
    BackupRequest ra, rb;
    ASSERT_TRUE(read_backup_request(t.fd(), ra));
    ASSERT_TRUE(read_backup_request(t.fd(), rb));
    // Indexes count from 0 in list order, so "b" is 1.
    EXPECT_EQ(rb.ndx, 1);
    // Only "b" is sent.
    std::string out;
    // A file's response repeats the request's index, flags and basis byte, then carries a number,
    // the user block and the seed, followed by the coded data. The number, here 5, must also be
    // passed to code_backup_file.
    append_int32(out, rb.ndx);
    // The explicit length is needed because the first byte is zero; without it the string would be
    // empty.
    out += std::string("\x00\xA8", 2); // 0xA800 little-endian
    out += static_cast<char>(rb.basis);
    out += encode_longint(5);
    out += user_block(vomra::login.usrname);
    out += encode_longint(rb.seed);
    out += code_backup_file("bbb", rb.sums, rb.seed, 5).stream;
    // A keep-alive of the sender between two files: the list's count and 0x2000.
    append_int32(out, 2);
    out += std::string("\x00\x20", 2);
    write_buf(t.fd(), out.data(), out.size());
    end_phases(t);
    // Nothing may follow the closing -1. Reaching the end also means the server has closed the
    // connection before the store is examined.
    EXPECT_EQ(read_to_eof(t.fd()), "");
    EXPECT_FALSE(stored("/a"));
    ASSERT_TRUE(stored("/b"));
    EXPECT_EQ(stored("/b")->version.number, 1);
    expect_healthy();
}

TEST_F(VomradBackup, AWrongTransferChecksumRejectsTheNewVersion) {
    const std::vector<LocalEntry> tree = {{.name = "a", .content = "first"}};
    scripted_backup(server.port(), k_login, tree);
    TransferSession t(server.port(), k_login, backup_args());
    // Size and time both differ from the stored file, so the server asks for it again.
    send_backup_list(t, {{.name = "a", .content = "second", .mtime = 1700000100}});
    BackupRequest r;
    ASSERT_TRUE(read_backup_request(t.fd(), r));
    std::string out;
    append_int32(out, r.ndx);
    // The flags are copied from the request, low byte first. The constant 0xA800 would not fit,
    // since this path is already stored.
    out += static_cast<char>(r.flags & 0xFF);
    out += static_cast<char>(r.flags >> 8);
    out += static_cast<char>(r.basis);
    out += encode_longint(7);
    out += user_block(vomra::login.usrname);
    out += encode_longint(r.seed);
    std::string coded = code_backup_file("second", r.sums, r.seed, 7).stream;
    // The stream ends with the 16-byte checksum, then 36 bytes for the MD5 text: a 4-byte length
    // and 32 characters. Going back 36 + 16 = 52 bytes therefore hits the checksum's first byte.
    // The data and the MD5 text stay correct, so the checksum is the one thing that can fail.
    coded[coded.size() - 36 - 16] ^= 1; // a byte of the transfer checksum
    out += coded;
    write_buf(t.fd(), out.data(), out.size());
    // A failed checksum costs the file, not the session: the end-of-phase exchange still runs as
    // usual.
    end_phases(t);
    read_to_eof(t.fd());
    EXPECT_NE(capture.err().find(
                  "ERROR: a failed verification -- the new version was not stored (transfer checksum "
                  "mismatch)"),
              std::string::npos)
        << capture.err();
    std::optional<Stored> s = stored("/a");
    ASSERT_TRUE(s);
    // The catalogue must still describe the first backup, in the version as well as in the item's
    // time.
    EXPECT_EQ(s->version.number, 1); // the stored version stays
    EXPECT_EQ(s->item.mtime, 1700000000);
    expect_healthy();
}

// The knobs for the client's fault tests, as seen on the wire.
TEST(VomradBackupFaults, KnobsChangeWhatTheServerSends) {
    ReportCapture capture;
    Initialize_generate_hash_for_send_msg();
    const std::vector<LocalEntry> tree = {{.name = "a", .content = test_bytes(40000, 7)},
                                          {.name = "b", .content = test_bytes(100, 8)}};
    {
        VomradServer s({"--fault", "bad-index:b"});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        TransferSession t(s.port(), k_login, backup_args());
        send_backup_list(t, tree);
        BackupRequest r;
        ASSERT_TRUE(read_backup_request(t.fd(), r));
        // The fault names "b", so the request for "a" must still carry its proper index.
        EXPECT_EQ(r.ndx, 0);
        ASSERT_TRUE(read_backup_request(t.fd(), r));
        EXPECT_EQ(r.ndx, 2 + 7); // outside the list of two
    }
    {
        VomradServer s({"--fault", "bad-header"});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        TransferSession t(s.port(), k_login, backup_args());
        send_backup_list(t, tree);
        // The request is read field by field, because the fault sits inside the header and each
        // value before it has to be seen unchanged.
        EXPECT_EQ(read_int(t.fd()), 0);
        EXPECT_EQ(read_shortint(t.fd()), 0xA800u);
        EXPECT_EQ(read_byte(t.fd()), 0x82);
        EXPECT_EQ(read_int(t.fd()), -1);
        EXPECT_EQ(read_longint(t.fd()), t.seed);
        EXPECT_EQ(read_int(t.fd()), 1); // version: the first one
        EXPECT_EQ(read_int(t.fd()), 0); // count
        EXPECT_EQ(read_int(t.fd()), 32768);
        // One more than the 16 that an ordinary request carries, as the changed-file test checks.
        EXPECT_EQ(read_int(t.fd()), 17); // s2length
    }
    {
        // Closing inside "a": the file is not stored, the session ends.
        VomradServer s({"--fault", "close-mid-file:a"});
        ASSERT_TRUE(s.started());
        ASSERT_EQ(
            s.add_account({.user = "alice", .password = "pw 1", .private_key = "the private key"}).status, 0);
        TransferSession t(s.port(), k_login, backup_args());
        send_backup_list(t, tree);
        BackupRequest r;
        ASSERT_TRUE(read_backup_request(t.fd(), r));
        std::string out;
        append_int32(out, r.ndx);
        out += std::string("\x00\xA8\x82", 3);
        out += encode_longint(9);
        out += user_block(vomra::login.usrname);
        out += encode_longint(r.seed);
        out += code_backup_file(tree[0].content, r.sums, r.seed, 9).stream;
        write_buf(t.fd(), out.data(), out.size());
        // Wait for the server to hang up before looking at its log and its store.
        read_to_eof(t.fd());
        EXPECT_TRUE(s.wait_for_log([](const std::string &l) {
            return l.find("fault: connection closed inside a") != std::string::npos;
        }));
        Catalogue cat;
        std::string err;
        ASSERT_TRUE(cat.open(s.root(), err));
        // Not even an item row may exist, as this was the first backup of the path.
        EXPECT_FALSE(cat.find_item(1, k_test_device, "/a", err));
        // No temporary file is left behind.
        const std::string dir = versions_dir(s.root(), 1, k_test_device);
        // Any entry at all is a failure, since no version was completed. The iterator throws if
        // the directory is missing, so the directory itself is expected to exist.
        for (const auto &e : std::filesystem::directory_iterator(dir))
            ADD_FAILURE() << "left behind: " << e.path();
    }
}

// Malformed client input: each case is logged as a violation and ends that
// session; the server never crashes and goes on serving.
TEST_F(VomradBackup, MalformedInputIsAViolation) {
    // A single file, so index 0 is the only valid one, and it is large enough to need more than
    // one block.
    const std::vector<LocalEntry> one = {{.name = "f", .content = test_bytes(50000, 4)}};
    struct Case {
        const char *what;
        // The bytes after the request was read (the file's response) or,
        // with `at_list`, instead of the file list.
        std::function<std::string(const BackupRequest &)> bytes;
        // These cases fail before any request is made, so their bytes are built from an empty
        // BackupRequest that they ignore.
        bool at_list;
        const char *violation; // start of the logged text
        // Set where the server may still be waiting for input: ending the client's output lets it
        // see the end of the stream instead of blocking.
        bool close_after = false;
    };
    // Builds a valid start of a response, so that a case fails at the bytes it adds. A seed_delta
    // other than 0 spoils the seed alone.
    auto head = [](const BackupRequest &r, int64_t seed_delta = 0, bool user = true) {
        std::string out;
        append_int32(out, r.ndx);
        out += std::string("\x00\xA8\x82", 3);
        out += encode_longint(11);
        if (user) out += user_block(vomra::login.usrname);
        out += encode_longint(r.seed + seed_delta);
        return out;
    };
    const std::vector<Case> cases = {
        {"a token above every data length",
         [&](const BackupRequest &r) {
             std::string o = head(r);
             append_int32(o, 70000);
             return o;
         },
         false, "token 70000 in the data of f"},
        {"an item cut short",
         [&](const BackupRequest &r) {
             std::string o = head(r);
             // Announces 64 bytes but supplies 10. The server meets the end of the stream while
             // waiting for the other 54.
             append_int32(o, 64);
             o += std::string(10, 'x');
             return o;
         },
         false, "connection closed (file data)", true},
        {"a chunk whose length is not whole blocks",
         [&](const BackupRequest &r) {
             std::string o = head(r);
             sum_buf rec;
             // The token and all three lengths agree on 17, so they do not contradict each other;
             // what is broken is the rule that ciphertext comes in whole blocks.
             rec.len = 17;
             rec.encrypted_len = 17;
             rec.compressed_len = 17;
             rec.version = 11;
             encode_data_token(o, std::string(17, 'c').data(), 17);
             encode_block_record(o, rec);
             // From here the response is well formed in shape: end of data, 16 checksum bytes and
             // an MD5 text of length 0.
             encode_token(o, -1);
             o += std::string(16, '\0');
             append_int32(o, 0);
             return o;
         },
         false, "a chunk with wrong lengths in f", true},
        {"another seed", [&](const BackupRequest &r) { return head(r, 1); }, false, "checksum seed differs"},
        {"a user block of another user",
         [&](const BackupRequest &r) {
             // Written out instead of using head(), because the wrong name has to stand where the
             // right one would.
             std::string o;
             append_int32(o, r.ndx);
             o += std::string("\x00\xA8\x82", 3);
             o += encode_longint(11);
             o += user_block("mallory");
             return o;
         },
         false, "user-name block names another user"},
        {"an index that was not requested",
         [&](const BackupRequest &) {
             std::string o;
             append_int32(o, 5);
             return o;
         },
         false, "index 5 was not requested"},
        {"item flags other than the request's",
         [&](const BackupRequest &r) {
             std::string o;
             append_int32(o, r.ndx);
             // This is 0x8000, without the 0x2000 and 0x0800 that the request for a new file also
             // sets.
             o += std::string("\x00\x80", 2);
             return o;
         },
         false, "item flags differ from the request"},
        {"an MD5 text of 1000 bytes",
         [&](const BackupRequest &r) {
             std::string o = head(r);
             encode_token(o, -1);
             o += std::string(16, '\0');
             // The length is sent without any text after it, and the stream stays open, so the
             // server has to refuse on the length alone.
             append_int32(o, 1000);
             return o;
         },
         false, "MD5 text of 1000 bytes"},
        {"a file-list entry with unknown flag bits",
         [&](const BackupRequest &) { return std::string("\x04\x01", 2); }, true,
         "file list: unknown flag bits"},
        {"an upload-rate record of -5 bytes",
         [&](const BackupRequest &) {
             // The list itself is valid here, so the server gets past it and fails on the record
             // that follows.
             std::string o = encode_sent_list(one);
             append_int32(o, 0);
             append_int32(o, -5);
             return o;
         },
         true, "upload-rate record of -5 bytes"},
    };
    for (const Case &c : cases) {
        // The log keeps growing across cases, so the count beforehand gives the position of this
        // case's first violation.
        const size_t before = server.log_texts("violation").size();
        {
            TransferSession t(server.port(), k_login, backup_args());
            if (c.at_list) {
                std::string b = c.bytes(BackupRequest{});
                write_buf(t.fd(), b.data(), b.size());
            } else {
                send_backup_list(t, one);
                BackupRequest r;
                ASSERT_TRUE(read_backup_request(t.fd(), r)) << c.what;
                std::string b = c.bytes(r);
                write_buf(t.fd(), b.data(), b.size());
            }
            if (c.close_after) shutdown(t.fd(), SHUT_WR);
            // Returns once the server closes the connection. Unless close_after is set, the server
            // must do so of its own accord.
            read_to_eof(t.fd());
        }
        auto v = server.log_texts("violation");
        // Also guards the next line, which reads v[before] and needs that entry to exist.
        ASSERT_GT(v.size(), before) << c.what;
        // rfind with position 0 tests for a prefix, so the logged text may go on with further
        // detail.
        EXPECT_EQ(v[before].rfind(c.violation, 0), 0u) << c.what << ": " << v[before];
    }
    // An item row may remain after the failed attempts, but it must not point to a current
    // version.
    EXPECT_FALSE(stored("/f") && stored("/f")->item.current);
    // Still serving: a clean backup goes through.
    scripted_backup(server.port(), k_login, one);
    EXPECT_TRUE(stored("/f"));
    expect_healthy();
}

} // namespace
