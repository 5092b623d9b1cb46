// vomrad's store: the piece-list layout, the catalogue's items and versions,
// item paths of entry names and remote paths, the in-sync texts, and the
// fault knobs of the command line.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include "catalogue.h"
#include "config.h"
#include "run.h"
#include "server_args.h"
#include "store.h"
#include "transfer.h"
#include "transfer/io.h"
#include "transfer/wire.h"

using namespace vomra;
using namespace vomra::vomrad;
using vomra::test::TempDir;

namespace {

// Gives the four bytes of append_int32 as a string, so that fields can be joined with "+".
std::string le32(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

TEST(VomradStore, PieceListRoundTrip) {
    std::vector<Piece> pieces(3);
    // The three pieces cover both signs of compressed_len, an empty record, the largest ciphertext
    // accepted (65536) and an offset that does not fit in 32 bits.
    pieces[0] = {0, 0, 32, -5, std::string(60, 'r')};
    pieces[1] = {7, 5000000000LL, 65536, 30000, ""};
    pieces[2] = {0, 32, 16, 0, std::string(80, 's')};
    const std::string bytes = encode_piece_list(pieces);
    // Magic, count, then the pieces; the 64-bit offset takes the long form.
    EXPECT_EQ(bytes.substr(0, 12), std::string("VMRDPCS1") + le32(3));
    std::vector<Piece> back;
    ASSERT_TRUE(decode_piece_list(bytes, back));
    ASSERT_EQ(back.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(back[i].source, pieces[i].source);
        EXPECT_EQ(back[i].data_offset, pieces[i].data_offset);
        EXPECT_EQ(back[i].cipher_len, pieces[i].cipher_len);
        EXPECT_EQ(back[i].compressed_len, pieces[i].compressed_len);
        EXPECT_EQ(back[i].record, pieces[i].record);
    }
    // back still holds the three pieces from above, so the check that follows also shows that
    // decoding replaces what was there.
    EXPECT_TRUE(decode_piece_list(encode_piece_list({}), back));
    EXPECT_TRUE(back.empty());
}

TEST(VomradStore, MalformedPieceLists) {
    // Writes one piece by hand in the order of the layout: source, offset, ciphertext length,
    // compressed length (0 here), record length, record. This way a case can state lengths that do
    // not match the bytes behind them.
    auto piece = [](int64_t source, int64_t offset, int32_t clen, int32_t rlen) {
        std::string s = encode_longint(source) + encode_longint(offset) + le32(clen) + le32(0) + le32(rlen);
        // A negative length is written as a number but adds no bytes; cast to size_t it would ask
        // for a gigantic string.
        return s + std::string(rlen > 0 ? static_cast<size_t>(rlen) : 0, 'x');
    };
    // Magic and a count of one, so that in the cases using it the head is right and the piece
    // behind it is what gets refused.
    const std::string head1 = std::string("VMRDPCS1") + le32(1);
    struct Case {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"wrong magic", std::string("VMRDPCS2") + le32(0)},
        {"no count", "VMRDPCS1"},
        {"negative count", std::string("VMRDPCS1") + le32(-1)},
        {"a count beyond the bytes", std::string("VMRDPCS1") + le32(1000) + piece(0, 0, 16, 0)},
        {"truncated piece", head1 + piece(0, 0, 16, 0).substr(0, 10)},
        {"ciphertext of 15 bytes", head1 + piece(0, 0, 15, 0)},
        {"ciphertext of 65552 bytes", head1 + piece(0, 0, 65552, 0)},
        {"ciphertext not whole blocks", head1 + piece(0, 0, 40, 0)},
        {"negative source", head1 + piece(-3, 0, 16, 0)},
        {"negative offset", head1 + piece(0, -16, 16, 0)},
        {"record longer than any record", head1 + piece(0, 0, 16, 97)},
        {"negative record length", head1 + piece(0, 0, 16, -1)},
        {"record cut short", head1 + piece(0, 0, 16, 60).substr(0, 40)},
        {"a trailing byte", head1 + piece(0, 0, 16, 0) + "z"},
        {"a piece ending past the largest file offset", head1 + piece(0, INT64_MAX - 15, 16, 0)},
        {"a piece starting at the largest file offset", head1 + piece(0, INT64_MAX, 65536, 0)},
    };
    // The lengths lie just outside the rules: 65552 is one block of 16 above the largest
    // ciphertext, 40 is two and a half blocks, and 97 is one more than the longest record. In the
    // last two cases offset plus length does not fit in int64_t, so a check that simply adds them
    // would overflow.
    for (const Case &c : cases) {
        std::vector<Piece> out;
        EXPECT_FALSE(decode_piece_list(c.bytes, out)) << c.what;
    }
    // A piece ending exactly at the largest file offset is whole.
    std::vector<Piece> out;
    // INT64_MAX - 16 plus 16 is exactly INT64_MAX. The refused case that starts at INT64_MAX - 15
    // ends one byte further.
    ASSERT_TRUE(decode_piece_list(head1 + piece(0, INT64_MAX - 16, 16, 0), out));
    EXPECT_EQ(out[0].data_offset, INT64_MAX - 16);
}

// Piece-list files as the store reads them: a list of many blocks comes back
// whole, a damaged one is refused with its name, and a sparse one of 1.5 TB
// whose count claims pieces it does not hold is refused without reading it
// into memory.
TEST(VomradStore, PieceListFiles) {
    TempDir dir;
    std::vector<Piece> many;
    // Each field runs through its range at its own pace: source 0 to 2, ciphertext length 16 to
    // 65536, record 0 to 96 bytes. 5000 pieces are enough to reach both ends of the lengths, since
    // 4096 of them make one full round.
    for (int i = 0; i < 5000; ++i)
        many.push_back(
            {i % 3, 5000000000LL + 16 * i, 16 * (1 + i % 4096), i, std::string(size_t(i % 97), 'r')});
    const std::string bytes = encode_piece_list(many);
    // Makes sure that the list is longer than 262144 bytes; with a shorter one the first case
    // would not test what its name says.
    ASSERT_GT(bytes.size(), 4u * 65536);
    struct Case {
        const char *what;
        // A std::function because several writers capture bytes, which a plain function pointer
        // does not allow.
        std::function<void(const std::string &path)> write;
        bool good;
    } cases[] = {
        {"a list of many blocks", [&](const std::string &p) { vomra::test::write_file(p, bytes); }, true},
        {"an empty list", [](const std::string &p) { vomra::test::write_file(p, encode_piece_list({})); },
         true},
        {"a trailing byte", [&](const std::string &p) { vomra::test::write_file(p, bytes + "z"); }, false},
        {"cut in its last piece",
         [&](const std::string &p) { vomra::test::write_file(p, bytes.substr(0, bytes.size() - 3)); }, false},
        {"cut after its head", [&](const std::string &p) { vomra::test::write_file(p, bytes.substr(0, 12)); },
         false},
        {"a piece of zeros in its middle",
         [&](const std::string &p) {
             std::string b = bytes;
             // The zeros take the place of 200 other bytes, so the file keeps its length and the
             // damage can be found just from the values of the fields.
             b.replace(b.size() / 2, 200, std::string(200, '\0'));
             vomra::test::write_file(p, b);
         },
         false},
        {"sparse, 1.5 TB, a count of 10^9",
         [](const std::string &p) {
             // The count stands alone, with no piece behind it.
             vomra::test::write_file(p, std::string("VMRDPCS1") + le32(1000000000));
             // Growing the file this way adds zeros that take no room where sparse files are
             // supported. The size then comes to 1500 bytes for each claimed piece, so comparing
             // count and size does not give the damage away. A failed assertion here returns from
             // the lambda alone, and the loop goes on.
             ASSERT_EQ(truncate(p.c_str(), off_t(1500000000000LL)), 0) << "no sparse file of 1.5 TB here";
         },
         false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = piece_file_path(dir.path, 7);
        // The cases share one file name, so what the case before left is removed first. There is
        // nothing to remove the first time, hence the unchecked result.
        unlink(path.c_str());
        c.write(path);
        // Starts with one piece in it, so that an empty list must really clear the vector to pass.
        std::vector<Piece> back(1);
        std::string err;
        ASSERT_EQ(load_piece_list(dir.path, 7, back, err), c.good) << err;
        if (!c.good) {
            // The message has to name the file, since that is what tells a maintainer which
            // version is affected.
            EXPECT_EQ(err, path + " is damaged");
            continue;
        }
        std::vector<Piece> want;
        // The expected pieces come from decoding the whole file in memory, so this checks that
        // both ways of reading agree.
        ASSERT_TRUE(decode_piece_list(vomra::test::read_file(path), want));
        ASSERT_EQ(back.size(), want.size());
        for (size_t i = 0; i < back.size(); ++i) {
            EXPECT_EQ(back[i].source, want[i].source);
            EXPECT_EQ(back[i].data_offset, want[i].data_offset);
            EXPECT_EQ(back[i].cipher_len, want[i].cipher_len);
            EXPECT_EQ(back[i].compressed_len, want[i].compressed_len);
            EXPECT_EQ(back[i].record, want[i].record);
        }
    }
    // The last case leaves a file of 1.5 TB in apparent size; it is removed here.
    unlink(piece_file_path(dir.path, 7).c_str());
}

TEST(VomradStore, CatalogueItemsAndVersions) {
    TempDir dir;
    Catalogue cat;
    std::string err;
    ASSERT_TRUE(cat.open(dir.path, err)) << err;
    // Ids follow the order of adding, so alice is account 1 and bob account 2 in the calls below.
    for (const char *user : {"alice", "bob"}) {
        Account a;
        a.user = user;
        a.password = "pw";
        ASSERT_TRUE(cat.add_account(a, err)) << err;
    }
    // "0" is the byte right after "/", which makes "/a0" the nearest name behind everything that
    // starts with "/a/".
    for (const char *p : {"/a", "/a/b", "/a/b/c", "/a0", "/ab", "/a\xC3\xA9"})
        ASSERT_TRUE(cat.put_folder(1, "D1", p, 040755, 100, err)) << err;
    // Another device and another account see nothing of these.
    ASSERT_TRUE(cat.put_folder(1, "D2", "/a/x", 040755, 100, err));
    ASSERT_TRUE(cat.put_folder(2, "D1", "/a/y", 040755, 100, err));
    VersionRow v;
    v.size = 10;
    v.mtime = 200;
    v.mode = 0100644;
    v.md5 = "0123";
    // Besides storing the row, the call fills in the id, the item id and the number in v.
    ASSERT_TRUE(cat.add_version(1, "D1", "/a/f", v, err)) << err;
    EXPECT_EQ(v.number, 1);
    // The copy carries the id and number of the first version. add_version must replace them: the
    // number becomes 2, while the item id stays, because the path is the same.
    VersionRow w = v;
    w.size = 11;
    ASSERT_TRUE(cat.add_version(1, "D1", "/a/f", w, err)) << err;
    EXPECT_EQ(w.number, 2);
    EXPECT_EQ(w.item_id, v.item_id);

    std::vector<ItemRow> rows;
    ASSERT_TRUE(cat.items_under(1, "D1", "/a", rows, err)) << err;
    std::vector<std::string> paths;
    for (const ItemRow &r : rows)
        paths.push_back(r.path);
    // "/a0", "/ab" and "/a\xC3\xA9" are not below "/a".
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/a/b", "/a/b/c", "/a/f"}));
    ASSERT_TRUE(cat.items_under(1, "D1", "/", rows, err));
    // Six folders and the file /a/f. The root has no row of its own, and the four rows of the
    // listing before are replaced, not added to.
    EXPECT_EQ(rows.size(), 7u);

    std::optional<ItemRow> f = cat.find_item(1, "D1", "/a/f", err);
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->is_dir);
    EXPECT_EQ(f->versions, 2);
    // An item shows its newest version, here with size 11; the older one can still be found by its
    // id.
    EXPECT_EQ(f->current, w.id);
    EXPECT_EQ(f->size, 11);
    EXPECT_EQ(f->md5, "0123");
    std::optional<VersionRow> back = cat.find_version(v.id, err);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size, 10);
    EXPECT_EQ(back->number, 1);
    EXPECT_FALSE(cat.find_item(1, "D1", "/missing", err));
    // A missing path is not an error: the optional is empty and err stays empty too, which tells
    // it apart from a failed lookup.
    EXPECT_EQ(err, "");
}

// The listing of a folder: the folder and what lies below it, in path order,
// on one device or on all; not the names that sort between "/a" and "/a/"
// ("/a!x", "/a-b", "/a.txt") or after it ("/a0", "/ab"). The root lists
// everything. A catalogue made without the path index gets it when opened.
TEST(VomradStore, CatalogueFolderListings) {
    TempDir dir;
    std::string err;
    {
        // Lives in a block of its own, so that this object is gone before the database is opened
        // directly below.
        Catalogue cat;
        ASSERT_TRUE(cat.open(dir.path, err)) << err;
        Account a;
        a.user = "alice";
        a.password = "pw";
        ASSERT_TRUE(cat.add_account(a, err)) << err;
        // "!", "-" and "." sort before "/", and "0" right after it, so a plain range that starts
        // at "/a" would take in names that are no children. "/a/b/c" is added last, which keeps
        // the order of adding apart from the path order expected below.
        for (const char *p : {"/a", "/a!x", "/a-b", "/a-b/c", "/a.txt", "/a/b", "/a/b.c", "/a/\x01", "/a0",
                              "/a0/x", "/ab", "/a/b/c"})
            ASSERT_TRUE(cat.put_folder(1, "D1", p, 040755, 100, err)) << err;
        for (const char *p : {"/a/b", "/a/d", "/a.z"})
            ASSERT_TRUE(cat.put_folder(1, "D2", p, 040755, 100, err)) << err;
    }
    // As a catalogue of an older vomrad: no path index.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "vomrad.db").c_str(), &db), SQLITE_OK);
    // Listings work without the index as well, so its return is checked on its own at the end of
    // the test.
    ASSERT_EQ(sqlite3_exec(db, "DROP INDEX items_by_path", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    Catalogue cat;
    ASSERT_TRUE(cat.open(dir.path, err)) << err;
    using Paths = std::vector<std::string>;
    struct Case {
        std::string base;
        const char *device; // nullptr: every device
        Paths paths;        // with the device for every device ("D1:/a")
    } cases[] = {
        {"/a", "D1", {"/a", "/a/\x01", "/a/b", "/a/b.c", "/a/b/c"}},
        {"/a", "D2", {"/a/b", "/a/d"}},
        {"/a", nullptr, {"D1:/a", "D1:/a/\x01", "D1:/a/b", "D2:/a/b", "D1:/a/b.c", "D1:/a/b/c", "D2:/a/d"}},
        {"/a/b", "D1", {"/a/b", "/a/b/c"}},
        {"/a-b", nullptr, {"D1:/a-b", "D1:/a-b/c"}},
        {"/a0", "D1", {"/a0", "/a0/x"}},
        {"/missing", nullptr, {}},
        {"/", "D2", {"/a.z", "/a/b", "/a/d"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.base + " on " + (c.device ? c.device : "every device"));
        Paths seen;
        const std::string device = c.device ? c.device : "";
        // A null device pointer asks for the items of every device. The callback returns true each
        // time, so the listing runs to its end.
        ASSERT_TRUE(cat.for_each_item(
            1, c.device ? &device : nullptr, c.base,
            [&](const ItemRow &r) {
                // Two devices may hold the same path, so the device goes in front. The expected
                // lists then also fix the order, by path first and by device for equal paths.
                seen.push_back(c.device ? r.path : r.device + ":" + r.path);
                return true;
            },
            err))
            << err;
        EXPECT_EQ(seen, c.paths);
        // items_under works on one device, so the comparison is made just for cases that name one.
        // Both ways of listing must give the same rows in the same order.
        if (!c.device) continue;
        std::vector<ItemRow> rows;
        ASSERT_TRUE(cat.items_under(1, c.device, c.base, rows, err)) << err;
        Paths under;
        for (const ItemRow &r : rows)
            under.push_back(r.path);
        EXPECT_EQ(under, c.paths);
    }
    // A lookup of one path on every device.
    std::vector<ItemRow> at;
    ASSERT_TRUE(cat.find_items(1, "/a/b", at, err)) << err;
    ASSERT_EQ(at.size(), 2u);
    // Joining the names checks both devices and their order at once.
    EXPECT_EQ(at[0].device + at[1].device, "D1D2");

    ASSERT_EQ(sqlite3_open((dir / "vomrad.db").c_str(), &db), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    // SQLite keeps the text of the CREATE statement in sqlite_master, so the comparison below
    // covers the exact wording, the column order included.
    ASSERT_EQ(
        sqlite3_prepare_v2(db, "SELECT sql FROM sqlite_master WHERE name = 'items_by_path'", -1, &s, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    // With the account fixed, this column order yields rows by path and then by device, the order
    // which the listings above expect.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, 0))),
              "CREATE INDEX items_by_path ON items (account_id, path, device)");
    // Must come before sqlite3_close, which refuses to close a connection that still has an
    // unfinished statement.
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(VomradStore, VersionWriterPublishesOrLeavesNothing) {
    TempDir dir;
    // Not created here: open has to make the folder.
    const std::string vdir = dir / "v";
    std::string err;
    {
        VersionWriter w;
        ASSERT_TRUE(w.open(vdir, err)) << err;
        // Starts at -1, so the 0 expected next must have been written by append.
        int64_t off = -1;
        const unsigned char data[32] = {1, 2, 3};
        ASSERT_TRUE(w.append(data, 32, off, err));
        EXPECT_EQ(off, 0);
        ASSERT_TRUE(w.append(data, 16, off, err));
        // append reports where its bytes start, so the second chunk lies at 32, right behind the
        // first.
        EXPECT_EQ(off, 32);
        // The order is open, append, finish with the piece list, then publish with the version id
        // that gives the files their names. The offsets in the list are the ones append returned.
        ASSERT_TRUE(w.finish({{0, 0, 32, 3, ""}, {0, 32, 16, -4, ""}}, err));
        ASSERT_TRUE(w.publish(42, err)) << err;
    }
    // 32 and 16 bytes, with nothing between or around them.
    EXPECT_EQ(vomra::test::read_file(chunk_file_path(vdir, 42)).size(), 48u);
    std::vector<Piece> pieces;
    ASSERT_TRUE(load_piece_list(vdir, 42, pieces, err)) << err;
    EXPECT_EQ(pieces.size(), 2u);
    ChunkReader reader(vdir);
    std::string out;
    ASSERT_TRUE(reader.read(42, pieces[1], out, err));
    EXPECT_EQ(out.size(), 16u);
    // 40 plus 16 is 56, beyond the 48 bytes of the file. The read must fail and not return the 8
    // bytes that are there.
    Piece beyond{0, 40, 16, 0, ""};
    EXPECT_FALSE(reader.read(42, beyond, out, err));
    {
        // A version never published leaves no file behind.
        VersionWriter w;
        ASSERT_TRUE(w.open(vdir, err));
        int64_t off;
        const unsigned char data[16] = {};
        ASSERT_TRUE(w.append(data, 16, off, err));
        // The piece list is finished but publish is not called, so the end of this block has to
        // clear away what was written.
        ASSERT_TRUE(w.finish({}, err));
    }
    size_t files = 0;
    for (const auto &e : std::filesystem::directory_iterator(vdir)) {
        (void)e;
        ++files;
    }
    // The chunk file and the piece list of version 42.
    EXPECT_EQ(files, 2u);
}

TEST(VomradTransfer, ItemPathsOfNamesAndRemotePaths) {
    // The root is "/" here, while normalise_item_path gives an empty text for it, so an empty
    // result stands for a refused name alone. A name of "." or nothing means the base itself. ".."
    // is refused even where it would stay inside the base.
    struct Case {
        std::string base, name, path;
    } names[] = {
        {"/", "docs/a", "/docs/a"},
        {"/", "/docs/a", "/docs/a"},
        {"/d", "a//b/./c", "/d/a/b/c"},
        {"/d", ".", "/d"},
        {"/", ".", "/"},
        {"/d", "", "/d"},
        {"/d", "./", "/d"},
        {"/", "../etc", ""},
        {"/d", "a/../../x", ""},
        {"/", "tab\tand\nline", "/tab\tand\nline"}, // any byte but zero is part of a name
        {"/", std::string("nul\0", 4), ""},
        {"/", std::string(256, 'n'), ""},
    };
    for (const Case &c : names)
        EXPECT_EQ(item_path_of(c.base, c.name), c.path) << c.base << " + " << c.name;
    // The first element of a remote path is dropped whatever it is called: "pelmoraX/a" and
    // "other/a" both give "/a". Without a second element the base is the root.
    struct Remote {
        std::string remote, base;
    } remotes[] = {
        {"pelmora/", "/"},
        {"pelmora", "/"},
        {"", "/"},
        {"pelmora/docs", "/docs"},
        {"pelmora/docs/x/", "/docs/x"},
        {"pelmoraX/a", "/a"},
        {"other/a", "/a"},
        {"pelmora/../x", ""},
        {"pelmora/./", "/"},
    };
    for (const Remote &r : remotes)
        EXPECT_EQ(base_of_remote_path(r.remote), r.base) << r.remote;
}

TEST(VomradTransfer, InSyncTexts) {
    // The first flag selects the XML form and the second the form with more fields. There the size
    // 13 stands twice, first as the offset. Names are escaped in XML alone, and the remaining time
    // is "0:00:00" in the plain text but "0:0:0" in XML.
    struct Case {
        InSyncLine line;
        std::string text;
    } cases[] = {
        {{false, false, "a/b", 13, 100, 1000},
         "[             13] [            100] [           1000] [100%] [   0.00kB/s] [FILE IN SYNC] [a/b]\n"},
        {{false, true, "a/b", 13, 100, 1000},
         "[             13] [             13] [            100] [           1000] [0] [100%] [   0.00kB/s] [ "
         "  "
         "0:00:00] [FILE IN SYNC] [a/b]\n"},
        {{true, false, "a&<b>", 13, 100, 1000},
         "<item size=\"13\" tottrf_sz=\"100\" tot_sz=\"1000\" per=\"100%\" rate_trf=\"0.00kB/s\" "
         "trf_type=\"FILE IN "
         "SYNC\" fname=\"a&amp;&lt;b&gt;\"/>\n"},
        {{true, true, "a'b", 13, 100, 1000},
         "<item offset=\"13\" size=\"13\" tottrf_sz=\"100\" tot_sz=\"1000\" cum_size=\"0\" per=\"100%\" "
         "rate_trf=\"0.00kB/s\" remain_time=\"0:0:0\" trf_type=\"FILE IN SYNC\" fname=\"a&apos;b\"/>\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(in_sync_text(c.line), c.text);
    // Marker, number and line end follow one another without a blank of their own.
    EXPECT_EQ(sync_size_text(135538), std::string(k_sync_size_marker) + "135538\n");
}

TEST(VomradTransfer, FaultKnobs) {
    // A knob is an optional "backup-" or "restore-", the kind, and an optional ":" with a file
    // name. Without a prefix it applies to both directions. Not every kind takes a prefix, as
    // backup-wrong-checksum shows, and a ":" must have a name behind it.
    struct Case {
        std::string text;
        bool ok;
        Fault kind;
        std::string file;
        FaultScope scope;
    } cases[] = {
        {"wrong-checksum", true, Fault::wrong_checksum, "", FaultScope::both},
        {"corrupt-chunk:/a/b", true, Fault::corrupt_chunk, "/a/b", FaultScope::both},
        {"bad-position:x.bin", true, Fault::bad_position, "x.bin", FaultScope::both},
        {"extra-chunk", true, Fault::extra_chunk, "", FaultScope::both},
        {"bad-index", true, Fault::bad_index, "", FaultScope::both},
        {"restore-bad-header:f", true, Fault::bad_header, "f", FaultScope::restore},
        {"backup-close-mid-file", true, Fault::close_mid_file, "", FaultScope::backup},
        {"hold:b.txt", true, Fault::hold, "b.txt", FaultScope::both},
        {"restore-hold:b.txt", true, Fault::hold, "b.txt", FaultScope::restore},
        {"backup-reset-mid-file", true, Fault::reset_mid_file, "", FaultScope::backup},
        {"backup-wrong-checksum", false, Fault::wrong_checksum, "", FaultScope::both},
        {"close-mid-file:", false, Fault::close_mid_file, "", FaultScope::both},
        {"slow", false, Fault::close_mid_file, "", FaultScope::both},
        {"", false, Fault::close_mid_file, "", FaultScope::both},
    };
    for (const Case &c : cases) {
        FaultKnob k{};
        EXPECT_EQ(parse_fault(c.text, k), c.ok) << c.text;
        // In the refused rows kind, file and scope just fill the table; k is not looked at for
        // them.
        if (!c.ok) continue;
        EXPECT_EQ(k.kind, c.kind) << c.text;
        EXPECT_EQ(k.file, c.file) << c.text;
        EXPECT_EQ(k.scope, c.scope) << c.text;
    }
}

TEST(VomradTransfer, TransferOptionsOfTheArgumentVector) {
    std::string err;
    auto r = parse_remote_args({"--server", "--sender", "--auth-list4", "--all", "-vnrR", "--list-only",
                                "--split-restore=2", "--files-from=-", "--from0", "--no-implied-dirs",
                                "--device-id=12ab", "--add-progress", "--type", ".", "pelmora/x"},
                               err);
    ASSERT_TRUE(r) << err;
    const TransferArgs &t = r->transfer;
    // The letters are read one by one: -vnrR sets dry_run, recurse and relative, while -vt further
    // down sets none of the three. A list name of "-" means that the names come from the stream.
    EXPECT_TRUE(t.dry_run && t.recurse && t.relative && t.all && t.list_only && t.files_from_stream &&
                t.no_implied_dirs && t.add_progress && t.type);
    EXPECT_EQ(t.selector, 79);
    EXPECT_EQ(t.split_restore, 2);
    EXPECT_EQ(t.device, "12ab");
    auto b =
        parse_remote_args({"--server", "-vt", "--auth-list2", "--backup-log", "--split-backup", "."}, err);
    ASSERT_TRUE(b);
    // A new call starts from unset options, so nothing of the vector before carries over.
    EXPECT_FALSE(b->transfer.dry_run || b->transfer.recurse || b->transfer.relative);
    EXPECT_EQ(b->transfer.selector, 21);
    // Here the split option has no value, and it shows in split_fields, not in split_restore.
    EXPECT_TRUE(b->transfer.backup_log && b->transfer.split_fields);
    struct Refused {
        // Values outside the rules refuse the whole vector; they are not cut or replaced by a
        // default. That holds for an empty value as well, and for a device id of 65 characters.
        std::string arg, err;
    } refused[] = {
        {"--split-restore=3", "--split-restore must be 1 or 2"},
        {"--split-restore=", "--split-restore must be 1 or 2"},
        {"--device-id=", "invalid device id"},
        {"--device-id=../x", "invalid device id"},
        {"--device-id=" + std::string(65, '1'), "invalid device id"},
    };
    for (const Refused &c : refused) {
        EXPECT_FALSE(parse_remote_args({"--server", c.arg, "."}, err)) << c.arg;
        // err is shared by the calls of this test, so equality also shows that a refusal replaces
        // the earlier message and does not add to it.
        EXPECT_EQ(err, c.err);
    }
}

} // namespace
