// The file list: entry layouts of both directions against lists encoded by an
// independent tool (tests/fixtures/make_flist_kat.py), the flag, prefix and
// repeated-field rules, malformed entries from the peer, the files-from line
// forms, building and sending from a files-from list, receiving over the
// stream, sorting, cleaning and lookup.
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kat_fixture.h"
#include "protect/cipher.h"
#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/checkfiles.h"
#include "transfer/chmod.h"
#include "transfer/flist.h"
#include "transfer/flist_wire.h"
#include "transfer/io.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

using namespace vomra;
using vomra::test::hex;
using vomra::test::unhex;

namespace {

// `LoginKeys` and `Link` both derive their keys from this one text, so bytes encoded with the keys
// of one can be decoded with the keys of the other.
constexpr const char *k_login = "login challenge";

struct LoginKeys {
    AesKey enc, dec;
    LoginKeys() { EXPECT_TRUE(derive_aes_keys(k_login, k_login, &enc, &dec)); }
};

// The entry before it in `k_sent` also starts with "docs/", so 5 bytes are shared and 300 remain.
// That is still more than a single length byte could count.
const std::string k_long = "docs/" + std::string(300, 'L');

// The entries of make_flist_kat.py, in the same order.
struct SentRow {
    std::string name;
    uint32_t mode;
    int32_t mtime;
    int64_t length;
    bool top;
    uint32_t uid, gid;
    int64_t localname;
    std::string fsid, dsid, csid, chk;
    // The fields from here on travel only in layouts with split fields; the other layouts leave
    // them out of the entry altogether.
    int32_t split_count;
    int64_t mdt, size, sid;
};
// The order is part of the expected bytes, because each entry is encoded relative to the one
// before it. The rows include values beyond 32 bits (a length of 1 << 33 and a stamp of
// 5000000000), a long name, repeated times and modes, and changes of owner.
const std::vector<SentRow> k_sent = {
    {"docs", S_IFDIR | 0755, 1700000000, 4096, true, 0, 0, 0, "NA", "NA", "NA", "NA", 0, 0, 0, 0},
    {"docs/a.txt", S_IFREG | 0644, 1700000000, 10, false, 0, 0, 1234567, std::string(32, 'f'),
     std::string(32, 'd'), std::string(32, 'c'), "0123456789abcdef0123456789abcdef", 3, 1600000000,
     5000000000LL, 77},
    {"docs/b.txt", S_IFREG | 0644, 1700000000, 1LL << 33, false, 0, 0, 5000000000LL, "NA", "NA", "NA", "NA",
     0, 0, 0, 0},
    {k_long, S_IFREG | 0600, 1700000001, 0, false, 0, 0, 0, "NA", "NA", "NA", "NA", 0, 0, 0, 0},
    {"zeta", S_IFDIR | 0700, 1700000002, 4096, false, 1000, 1000, 0, "NA", "NA", "NA", "NA", 0, 0, 0, 0},
    {"zeta/x", S_IFLNK | 0777, 1700000003, 5, false, 7, 7, 0, "NA", "NA", "NA", "NA", 0, 0, 0, 0},
    {"yy", S_IFREG | 0644, 1700000004, 1, false, 8, 8, 0, "NA", "NA", "NA", "NA", 0, 0, 0, 0},
};

// Without `split` the last four fields keep their defaults. The same function builds both the
// input and the expected result, so a decoder that leaves those fields untouched compares equal.
SentEntry sent_entry(const SentRow &r, bool split) {
    SentEntry e;
    e.name = r.name;
    e.mode = r.mode;
    e.modtime = r.mtime;
    e.length = r.length;
    e.top_dir = r.top;
    e.uid = r.uid;
    e.gid = r.gid;
    e.localname = r.localname;
    e.file_seek_id = r.fsid;
    e.folder_seek_id = r.dsid;
    e.complete_path_seek_id = r.csid;
    e.checksum = r.chk;
    if (split) {
        e.split_count = r.split_count;
        e.mainfile_mdt = r.mdt;
        e.mainfile_size = r.size;
        e.session_id = r.sid;
    }
    return e;
}

struct RecvRow {
    std::string name;
    uint32_t mode;
    int32_t mtime;
    int64_t length;
    bool top;
    int32_t versions, thumb, trash, isdir;
    // Given either in seconds or in microseconds; the decoder is expected to bring both to
    // seconds.
    int64_t save;
    ListingFields l;
};
ListingFields fields(std::string ornt, std::string star, std::string gen, std::string live, std::string cloc,
                     std::string rowid, int32_t split, std::string shid, std::string shacc, std::string chk) {
    ListingFields f;
    f.ornt = ornt;
    f.star = star;
    f.gen = gen;
    f.live_image = live;
    f.c_loc = cloc;
    f.row_id = rowid;
    f.split_flag = split;
    f.share_id = shid;
    f.share_access = shacc;
    f.checksum = chk;
    return f;
}
// The second row has a save time in microseconds and a text with markup characters. The third has
// an empty share access, a length beyond 32 bits and a name inside the trash. Fields that a layout
// does not carry are left out of the comparison or expected at their defaults.
const std::vector<RecvRow> k_recv = {
    {"/docs", S_IFDIR | 0755, 1700000000, 4096, true, 0, 0, 0, 1, 1700000000,
     fields("", "", "", "", "", "11", 0, "NA", "", "")},
    {"/docs/a.txt", S_IFREG | 0644, 1700000000, 10, false, 3, 1, 0, 0, 1700000000123456LL,
     fields("90", "1", "a <b> & \"c\"", "live", "loc", "12", 1, "sh1", "read",
            "d41d8cd98f00b204e9800998ecf8427e")},
    {"/[IN TRASH]/old", S_IFREG | 0600, 1600000000, 1LL << 40, false, 1, 0, 1, 0, 1600000000,
     fields("", "", "", "", "", "13", 0, "", "", "x")},
};

RecvEntry recv_entry(const RecvRow &r) {
    RecvEntry e;
    e.name = r.name;
    e.mode = r.mode;
    e.modtime = r.mtime;
    e.length = r.length;
    e.top_dir = r.top;
    e.file_versions = r.versions;
    e.thumb_exists = r.thumb;
    e.trash_flag = r.trash;
    e.is_dir = r.isdir;
    e.save_time = r.save;
    e.listing = r.l;
    return e;
}

// A client end `c` registered as the server connection and the peer end `p`.
struct Link : test::SocketPair {
    // The login keys and the counters are globals, so a new link starts both afresh. The test
    // plays the peer with these same keys.
    Link() {
        stats = stats_struct{};
        EXPECT_TRUE(derive_aes_keys(k_login, k_login, &aes_key_login_enc, &aes_key_login_dec));
    }
};

// Runs `fn` while a thread collects what the client end writes; returns the bytes.
template <class Fn> std::string collect_sent(Link &l, Fn fn) {
    // The reader has to run beside `fn`: a socket buffers a limited amount, and a longer list
    // would block the writer for good if nobody read the other end.
    std::string got;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(l.p, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<size_t>(n));
    });
    fn();
    // Closing the sending direction gives the reader its end of file; without it `join` would
    // never return. It also means that a link can be used for one collection only.
    shutdown(l.c, SHUT_WR);
    reader.join();
    return got;
}

// Decodes entries until the end marker, with one `EntryPrev` carried through the whole list
// because repeated fields and name prefixes refer back to the previous entry. `consumed` tells the
// caller where any data after the list begins.
std::vector<SentEntry> decode_sent_list(const std::string &bytes, const SentLayout &layout, const AesKey &dec,
                                        size_t *consumed = nullptr) {
    WireReader in(bytes.data(), bytes.size());
    EntryPrev prev;
    std::vector<SentEntry> out;
    while (true) {
        SentEntry e;
        WireDiag diag;
        WireStatus st = decode_sent_entry(in, e, prev, layout, dec, diag);
        if (st == WireStatus::end) break;
        EXPECT_EQ(st, WireStatus::ok);
        // After a refused entry the read position no longer marks the start of an entry, so
        // decoding stops and the entries read so far are returned.
        if (st != WireStatus::ok) break;
        out.push_back(e);
    }
    if (consumed) *consumed = in.pos;
    return out;
}

// Splits at the last slash: "a/b/c" becomes directory "a/b" and base name "c". A name without a
// slash leaves the directory at its default.
file_struct entry(const std::string &name, mode_t mode) {
    file_struct f;
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        f.basename = name;
    } else {
        f.dirname = name.substr(0, slash);
        f.basename = name.substr(slash + 1);
    }
    f.mode = mode;
    return f;
}

// The entries stay in the order given, so a test can see what sorting and cleaning do to them.
file_list make_list(const std::vector<std::pair<std::string, mode_t>> &names) {
    file_list fl;
    for (const auto &[n, m] : names)
        flist_add(fl, std::make_unique<file_struct>(entry(n, m)));
    return fl;
}

// Removed entries keep their place in the list, so they are shown by a marker instead of being
// skipped. The expected lists can then check positions as well as names.
std::vector<std::string> names_of(const file_list &fl) {
    std::vector<std::string> out;
    for (const file_struct *f : fl.files)
        out.push_back(is_cleared(*f) ? std::string("<removed>") : f_name(*f));
    return out;
}

// ------------------------------------------------------------------ layouts

TEST(FlistWire, SentListsMatchTheIndependentEncoding) {
    LoginKeys k;
    auto records = test::kat_records("sent", "flist_kat.txt");
    // The fixed count guards against a fixture that lost records, since the loop below would pass
    // without complaint on an empty one.
    ASSERT_EQ(records.size(), 6u);
    for (const auto &rec : records) {
        // A record holds the protocol number, the split flag and the expected bytes in hex.
        SentLayout layout{std::stoi(rec[0]), rec[1] == "1"};
        std::string out;
        // A single predecessor state is used for the whole list; a fresh one for each entry would
        // lose the repeated-field flags and the name prefixes.
        EntryPrev prev;
        for (const SentRow &r : k_sent)
            ASSERT_EQ(encode_sent_entry(out, sent_entry(r, layout.split_fields), prev, layout, k.enc),
                      WireStatus::ok);
        encode_list_end(out, prev);
        EXPECT_EQ(hex(out), rec[2]) << "protocol " << rec[0] << " split " << rec[1];
        EXPECT_TRUE(prev.lastname.empty()) << "the end byte resets the previous entry";

        size_t consumed = 0;
        // The input is the fixture's bytes and not the output produced above, so the decoder is
        // checked against the independent encoding even if the encoder has failed.
        std::vector<SentEntry> got = decode_sent_list(unhex(rec[2]), layout, k.dec, &consumed);
        // Two hex digits make one byte, so half the text length means that the end marker was read
        // and nothing was left over.
        EXPECT_EQ(consumed, rec[2].size() / 2);
        ASSERT_EQ(got.size(), k_sent.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SentEntry want = sent_entry(k_sent[i], layout.split_fields);
            EXPECT_EQ(got[i].name, want.name);
            EXPECT_EQ(got[i].mode, want.mode);
            EXPECT_EQ(got[i].modtime, want.modtime);
            EXPECT_EQ(got[i].length, want.length);
            EXPECT_EQ(got[i].localname, want.localname);
            EXPECT_EQ(got[i].top_dir, want.top_dir);
            EXPECT_EQ(got[i].file_seek_id, want.file_seek_id);
            EXPECT_EQ(got[i].folder_seek_id, want.folder_seek_id);
            EXPECT_EQ(got[i].complete_path_seek_id, want.complete_path_seek_id);
            EXPECT_EQ(got[i].checksum, want.checksum);
            EXPECT_EQ(got[i].split_count, want.split_count);
            EXPECT_EQ(got[i].mainfile_mdt, want.mainfile_mdt);
            EXPECT_EQ(got[i].mainfile_size, want.mainfile_size);
            EXPECT_EQ(got[i].session_id, want.session_id);
        }
    }
}

TEST(FlistWire, ReceivedListsMatchTheIndependentEncoding) {
    LoginKeys k;
    auto records = test::kat_records("recv", "flist_kat.txt");
    ASSERT_EQ(records.size(), 4u);
    for (const auto &rec : records) {
        // The third column is the selector that decides which listing fields travel; the last one
        // holds the expected bytes.
        RecvLayout layout{std::stoi(rec[0]), rec[1] == "1", std::stoi(rec[2]), rec[3] == "1"};
        std::string out;
        EntryPrev prev;
        for (const RecvRow &r : k_recv)
            ASSERT_EQ(encode_received_entry(out, recv_entry(r), prev, layout, k.enc), WireStatus::ok);
        encode_list_end(out, prev);
        EXPECT_EQ(hex(out), rec[4]) << "protocol " << rec[0] << " selector " << rec[2];

        const std::string bytes = unhex(rec[4]);
        WireReader in(bytes.data(), bytes.size());
        // The decoder builds up its own predecessor state from the bytes alone, just as a real
        // receiver has to.
        EntryPrev rprev;
        for (const RecvRow &r : k_recv) {
            RecvEntry e;
            WireDiag diag;
            ASSERT_EQ(decode_received_entry(in, e, rprev, layout, k.dec, diag), WireStatus::ok)
                << r.name << " protocol " << rec[0] << " selector " << rec[2];
            EXPECT_EQ(e.name, r.name);
            EXPECT_EQ(e.mode, r.mode);
            EXPECT_EQ(e.modtime, r.mtime);
            EXPECT_EQ(e.length, r.length);
            EXPECT_EQ(e.top_dir, r.top);
            // The version count is sent only in dry-run layouts, so in the others the field must
            // keep its default of 0.
            EXPECT_EQ(e.file_versions, layout.dry_run ? r.versions : 0);
            // A selector of 0 means that the entry has no listing part at all, and there is
            // nothing to compare.
            if (layout.selector) {
                EXPECT_EQ(e.thumb_exists, r.thumb);
                EXPECT_EQ(e.trash_flag, r.trash);
                EXPECT_EQ(e.is_dir, r.isdir);
                // More than 10 digits: microseconds.
                EXPECT_EQ(e.save_time, r.save > 9999999999LL ? r.save / 1000000 : r.save);
                EXPECT_EQ(e.listing.gen, r.l.gen);
                // The row id is carried for selector 79 only; with any other selector it has to
                // stay empty.
                EXPECT_EQ(e.listing.row_id, layout.selector == 79 ? r.l.row_id : "");
                // An empty share access comes back as "NA", while other empty texts, such as
                // `gen`, come back empty.
                EXPECT_EQ(e.listing.share_access, r.l.share_access.empty() ? "NA" : r.l.share_access);
                EXPECT_EQ(e.listing.checksum, r.l.checksum);
                EXPECT_EQ(e.listing.split_flag, r.l.split_flag);
            }
        }
        RecvEntry e;
        WireDiag diag;
        // One more call after the last row must report the end marker, not a truncated list.
        EXPECT_EQ(decode_received_entry(in, e, rprev, layout, k.dec, diag), WireStatus::end);
        EXPECT_EQ(in.pos, rec[4].size() / 2);
    }
}

// The flag bytes and prefix bytes that open each entry of a small list.
TEST(FlistWire, FlagPrefixAndRepeatRules) {
    LoginKeys k;
    struct Step {
        std::string name;
        uint32_t mode;
        int32_t mtime;
        std::string head; // flag byte(s) and prefix byte
    };
    // Reading the flag values side by side: a new time and mode give 18, repeating both gives 9A,
    // and a shared prefix on top gives BA followed by the prefix length. The 301-byte name opens
    // with 58; its successor shares 255 bytes, has 46 left and needs no such flag. For the
    // repeated name "same" the prefix is 3 of 4 bytes, so one byte is still sent.
    struct Case {
        const char *what;
        int protocol;
        std::vector<Step> steps;
    } cases[] = {
        {"first entry with zero mode and time repeats both", 29, {{"f", 0, 0, "\x9A"}}},
        {"a directory whose flags are 0 is 04 00; a file 01",
         29,
         {{"a", S_IFREG | 0644, 5, "\x18"}, {"b", S_IFDIR | 0755, 6, std::string("\x04\x00", 2)}}},
        {"same time and mode as the predecessor sends neither",
         29,
         {{"a", S_IFREG | 0644, 5, "\x18"}, {"b", S_IFREG | 0644, 5, "\x9A"}}},
        {"a name whose first byte differs has no prefix",
         29,
         {{"abc/x", S_IFREG | 0644, 5, "\x18"}, {"bbc/x", S_IFREG | 0644, 5, "\x9A"}}},
        {"a prefix never exceeds 255 even when 300 bytes agree",
         29,
         {{std::string(300, 'p') + "1", S_IFREG | 0644, 5, "\x58"},
          {std::string(300, 'p') + "2", S_IFREG | 0644, 5, "\xBA\xFF"}}},
        {"a repeated name still sends one byte",
         29,
         {{"same", S_IFREG | 0644, 5, "\x18"}, {"same", S_IFREG | 0644, 5, "\xBA\x03"}}},
        {"protocol 27: a directory with no flags sends 40",
         27,
         {{"a", S_IFREG | 0644, 5, "\x18"}, {"b", S_IFDIR | 0755, 6, "\x40"}}},
    };
    for (const Case &c : cases) {
        SentLayout layout{c.protocol, false};
        EntryPrev prev, rprev;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SentEntry e;
            e.name = s.name;
            e.mode = s.mode;
            e.modtime = s.mtime;
            // The second entry of the zero-flag cases differs in owner too.
            e.uid = e.gid = (i == 1 && (s.head == std::string("\x04\x00", 2) || s.head == "\x40")) ? 9 : 0;
            std::string out;
            ASSERT_EQ(encode_sent_entry(out, e, prev, layout, k.enc), WireStatus::ok) << c.what;
            // Only the opening bytes are compared with fixed values; the name that follows is
            // encrypted and is covered by the round trip below.
            EXPECT_EQ(hex(out.substr(0, s.head.size())), hex(s.head)) << c.what << " step " << i;
            // Each step is a separate buffer, but `rprev` lives across the steps. The decoder can
            // restore left-out fields only from the entry it decoded before.
            WireReader in(out.data(), out.size());
            SentEntry back;
            WireDiag diag;
            ASSERT_EQ(decode_sent_entry(in, back, rprev, layout, k.dec, diag), WireStatus::ok) << c.what;
            EXPECT_EQ(back.name, s.name) << c.what;
            EXPECT_EQ(back.mode, s.mode) << c.what;
            EXPECT_EQ(back.modtime, s.mtime) << c.what;
            EXPECT_EQ(in.pos, out.size()) << c.what;
        }
    }
}

// Every cut of a valid list is reported as truncated, never read past.
TEST(FlistWire, EveryTruncationIsReported) {
    LoginKeys k;
    // A layout with every option switched on, so that the cuts fall inside as many kinds of fields
    // as possible.
    RecvLayout layout{29, true, 79, true};
    std::string list;
    EntryPrev prev;
    for (const RecvRow &r : k_recv)
        ASSERT_EQ(encode_received_entry(list, recv_entry(r), prev, layout, k.enc), WireStatus::ok);
    // The list has no end marker, so a cut exactly between two entries is incomplete too: the
    // decoder then looks for the next flag byte. A cut at 0 leaves nothing to read and counts as
    // truncated as well.
    for (size_t cut = 0; cut < list.size(); ++cut) {
        WireReader in(list.data(), cut);
        EntryPrev p;
        WireStatus st = WireStatus::ok;
        // Whole entries before the cut still decode; the loop ends at the first status other than
        // success.
        while (st == WireStatus::ok) {
            RecvEntry e;
            WireDiag diag;
            st = decode_received_entry(in, e, p, layout, k.dec, diag);
        }
        EXPECT_EQ(st, WireStatus::truncated) << "cut at " << cut;
    }
}

std::string le32(int32_t v) {
    std::string s(4, '\0');
    put_int32(reinterpret_cast<unsigned char *>(s.data()), v);
    return s;
}

// Builds a coded field as it appears on the wire: the length of the encrypted data, the second
// length reported by the encoder, then the data. The buffer is twice the 4096-byte room for names,
// so that names near that limit can be produced.
std::string coded(const std::string &plain, const AesKey &enc) {
    unsigned char buf[8192];
    int clen = 0;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(plain.data()),
                                  static_cast<int>(plain.size()), buf, &clen, sizeof buf, enc, true);
    EXPECT_GT(n, 0);
    return le32(n) + le32(clen) + std::string(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
}

// A second entry after a valid first one named `first`.
struct Malformed {
    const char *what;
    std::string first;  // name of a valid first entry ("" for none)
    std::string second; // raw bytes of the entry under test
    RecvLayout layout;
    WireStatus want;
};

// Opening byte 18 marks an entry without a prefix and 38 one whose next byte is the prefix length.
// In the overflow case 255 shared bytes and 3841 new ones make exactly 4096, which is already too
// long for the room, although each part would fit alone.
std::vector<Malformed> malformed_cases(const AesKey &enc) {
    // The plain layout is for faults in flags and names. The listing layout is needed to get as
    // far as the text lengths, which a plain entry does not have.
    const RecvLayout plain{29, false, 0, false};
    const RecvLayout listing{29, true, 21, false};
    const std::string tail = le32(0) + le32(1) + le32(S_IFREG | 0644); // length, mtime, mode
    return {
        {"coded name longer than its 4096-byte room", "",
         "\x18" + le32(4112) + le32(0) + std::string(4112, 'x'), plain, WireStatus::bad_coded_len},
        {"negative coded name length", "", "\x18" + le32(-16) + le32(0), plain, WireStatus::bad_coded_len},
        {"unknown bits in the second flag byte", "", std::string("\x04\x10", 2) + coded("a", enc) + tail,
         plain, WireStatus::bad_flags},
        {"prefix longer than the previous name", "ab", "\x38\x05" + coded("c", enc) + tail, plain,
         WireStatus::bad_prefix},
        {"prefix without a previous name", "", "\x38\x01" + coded("c", enc) + tail, plain,
         WireStatus::bad_prefix},
        {"ciphertext that does not decode", "", "\x18" + le32(16) + le32(10) + std::string(16, '\x55') + tail,
         plain, WireStatus::decrypt_failed},
        {"prefix and name reach 4096 bytes", std::string(300, 'n'),
         "\x38\xFF" + coded(std::string(3841, 'm'), enc) + tail, plain, WireStatus::overflow},
        {"listing text of 4096 bytes", "",
         "\x18" + coded("a", enc) + le32(0) + le32(1) + le32(0) + le32(0) + le32(4096) +
             std::string(4096, 'o'),
         listing, WireStatus::text_too_long},
        {"negative listing text length", "",
         "\x18" + coded("a", enc) + le32(0) + le32(1) + le32(0) + le32(0) + le32(-1), listing,
         WireStatus::text_too_long},
    };
}

TEST(FlistWire, MalformedReceivedEntriesAreRefused) {
    LoginKeys k;
    for (const Malformed &m : malformed_cases(k.enc)) {
        std::string bytes;
        EntryPrev sprev;
        if (!m.first.empty()) {
            RecvEntry e;
            e.name = m.first;
            e.mode = S_IFREG | 0644;
            ASSERT_EQ(encode_received_entry(bytes, e, sprev, m.layout, k.enc), WireStatus::ok);
        }
        // Remembers whether a valid entry comes first: with none, the bytes under test start at 0.
        const size_t second_at = bytes.size();
        bytes += m.second;
        WireReader in(bytes.data(), bytes.size());
        EntryPrev prev;
        RecvEntry e;
        WireDiag diag;
        if (second_at) {
            // The valid entry has to be decoded and not just skipped, since a prefix is checked
            // against the name left in `prev`.
            ASSERT_EQ(decode_received_entry(in, e, prev, m.layout, k.dec, diag), WireStatus::ok) << m.what;
        }
        // The status must name the exact reason, because the stream wrapper picks its message and
        // exit code from it.
        EXPECT_EQ(decode_received_entry(in, e, prev, m.layout, k.dec, diag), m.want) << m.what;
    }
}

// The stream wrapper turns each refusal into its message and exit code.
TEST(FlistStream, MalformedEntriesEndTheRunWithTheirMessage) {
    struct Case {
        const char *what;
        std::string first, second;
        int code;
        const char *stderr_regex;
    };
    LoginKeys k;
    const std::string tail = le32(0) + le32(1) + le32(S_IFREG | 0644);
    // The code depends on the kind of fault: 23 for data that does not decode, 22 for lengths over
    // their room and 12 for a broken stream. The two flag bytes 04 10 are printed as 0x1004, since
    // the first byte is the low one.
    const Case cases[] = {
        {"name that does not decode", "", "\x18" + le32(16) + le32(10) + std::string(16, '\x55') + tail, 23,
         "^decryption failed for file  : data error : -3\n"},
        {"coded name over its room", "", "\x18" + le32(8192) + le32(0), 22,
         "^overflow: flags=0x18 l1=0 l2=8192 lastname=\nERROR: buffer overflow in receive_file_entry "
         "\\[receiver\\]"},
        {"prefix over the previous name", "ab", "\x38\x05" + coded("c", k.enc) + tail, 22,
         "^overflow: flags=0x38 l1=5 l2=[0-9]+ lastname=ab\nERROR: buffer overflow in receive_file_entry"},
        {"unknown flag bits", "", std::string("\x04\x10", 2), 12,
         "^invalid file list flags 0x1004 \\[receiver\\]\n"},
        {"list cut short", "", "\x18" + le32(16), 12, "connection unexpectedly closed"},
    };
    for (const Case &c : cases) {
        // The link and the report state are set up inside the child because the stream wrapper
        // ends the process itself. The error file is cleared so that the messages reach stderr,
        // where the pattern is matched.
        EXPECT_EXIT(
            {
                test::ReportCapture cap;
                Link l;
                report.errfile_fp = nullptr;
                report.am_starting_up = 0;
                std::string bytes;
                if (!c.first.empty()) {
                    // The same valid entry as in the decoder test, encoded with the global keys
                    // that `Link` has just derived.
                    EntryPrev p;
                    RecvEntry e;
                    e.name = c.first;
                    e.mode = S_IFREG | 0644;
                    encode_received_entry(bytes, e, p, RecvLayout{}, aes_key_login_enc);
                }
                l.send(bytes + c.second);
                shutdown(l.p, SHUT_WR);
                file_list fl;
                ListingFields lf;
                while (receive_file_entry(fl, l.c, lf)) {
                }
            },
            ::testing::ExitedWithCode(c.code), c.stderr_regex)
            << c.what;
    }
}

// ------------------------------------------------------------------ files-from line forms

TEST(FilesFromLines, ChecksumForm) {
    test::ReportCapture cap;
    // This option switches on the 32-character rule for the folder and complete-path ids; the last
    // check of this test turns it off again to show the difference.
    opt.seekid = 1;
    const std::string s32(32, 's'), t32(32, 't');
    // The fields after the colon are checksum, time, size, file id, folder id and complete-path
    // id. The short file id "f1" is accepted, so the fixed length does not apply to it here.
    std::string line = "dir/file:abc$1400000000$10$f1$" + s32 + "$" + t32;
    ChkInfo ci;
    ASSERT_EQ(get_chk_info_from_file_list(line, ci), 1);
    EXPECT_EQ(line, "dir/file");
    EXPECT_EQ(ci.checksum, "abc");
    EXPECT_EQ(ci.mtime, 1400000000);
    EXPECT_EQ(ci.size, 10);
    EXPECT_EQ(ci.file_seek_id, "f1");
    EXPECT_EQ(ci.folder_seek_id, s32);
    EXPECT_EQ(ci.complete_path_seek_id, t32);

    // Fields are taken from the right: a "$" in the checksum and ":" in the path stay.
    line = "C:/x/y:a$b$1400000000.9$-3.7$f$" + s32 + "$" + t32;
    // Fractions are cut toward zero: "1400000000.9" gives 1400000000 and "-3.7" gives -3.
    ASSERT_EQ(get_chk_info_from_file_list(line, ci), 1);
    EXPECT_EQ(line, "C:/x/y");
    EXPECT_EQ(ci.checksum, "a$b");
    EXPECT_EQ(ci.mtime, 1400000000);
    EXPECT_EQ(ci.size, -3);

    const std::string refused[] = {
        "dir/:abc$1$2$f$" + s32 + "$" + t32,               // path ends in "/"
        ":abc$1$2$f$" + s32 + "$" + t32,                   // empty path
        "dir/file:abc$1$2$f$" + s32.substr(1) + "$" + t32, // 31-character folder seek id
        "dir/file:abc$1$2$f$" + s32 + "$" + t32 + "x",     // 33-character complete-path seek id
        "dir/file:$1$2$f$" + s32 + "$" + t32,              // empty checksum
        "dir/file:abc$1$$f$" + s32 + "$" + t32,            // empty size
        "dir/file:abc$1$2$f$" + s32,                       // a field missing
        "dir/file abc$1$2$f$" + s32 + "$" + t32,           // no colon
        "dir/file:abc$1e300$2$f$" + s32 + "$" + t32,       // mtime beyond 64 bits
    };
    for (const std::string &r : refused) {
        // The parser shortens an accepted line in place, so it gets a copy and the original stays
        // available for comparison.
        std::string l = r;
        EXPECT_EQ(get_chk_info_from_file_list(l, ci), 0) << r;
        EXPECT_EQ(l, r) << "a refused line is left as it was";
    }

    // Without --seekid or --mdt-check the seek ids have no fixed length.
    opt.seekid = 0;
    line = "dir/file:abc$1$2$f$s$t";
    EXPECT_EQ(get_chk_info_from_file_list(line, ci), 1);
}

TEST(FilesFromLines, ChecksumFormWithTarget) {
    test::ReportCapture cap;
    const std::string base = "dir/file:abc$1$2$f$s$t";
    const std::string m = k_chk_target_marker;
    // The marker that separates the checksum form from the target has a fixed length, which is
    // pinned here.
    ASSERT_EQ(m.size(), 9u);
    struct Case {
        std::string tail;
        int ok;
        std::string target, repo;
        int64_t version;
        int link;
    } cases[] = {
        {"/t/x:y$3$NA$0", 1, "/t/x:y", "NA", 3, 0},
        {"/t/x$0$R7$1", 1, "/t/x", "R7", 0, 1},
        {"/t/x$0$NA$0", 0, "", "", 0, 0}, // link 0 needs a version above 0
        {"/t/x$2$R7$0", 0, "", "", 0, 0}, // link 0 needs the repository "NA"
        {"/t/x$2$NA$2", 0, "", "", 0, 0}, // link is 0 or 1
        {"/t/x$v$NA$0", 0, "", "", 0, 0}, // version not a number
        {"$2$NA$0", 0, "", "", 0, 0},     // empty target
    };
    for (const Case &c : cases) {
        std::string line = base + m + c.tail;
        ChkInfo ci;
        ChkTarget t;
        EXPECT_EQ(get_chk_info_from_file_list(line, ci, &t), c.ok) << c.tail;
        // On a refusal nothing is assumed about the line or the output structures, so only
        // accepted rows are looked at further.
        if (!c.ok) continue;
        EXPECT_EQ(line, "dir/file");
        EXPECT_EQ(t.target, c.target);
        EXPECT_EQ(t.repository, c.repo);
        EXPECT_EQ(t.version, c.version);
        EXPECT_EQ(t.link, c.link);
    }
    std::string no_marker = base;
    ChkInfo ci;
    ChkTarget t;
    // A caller that asks for a target gets a refusal when the marker is missing, although the same
    // line is valid in the plain checksum form.
    EXPECT_EQ(get_chk_info_from_file_list(no_marker, ci, &t), 0);
}

TEST(FilesFromLines, MetadataSplitAndSyncCheckForms) {
    MdtInfo mi;
    // The fields are time, size of the main file, split count and session id. The refused lines
    // below break one rule each: a name without "_config.xml", a 9-digit time, a size with a
    // letter, an empty field, a missing field and a split count beyond 32 bits.
    std::string line = "a/b_config.xml:1700000000$5000000000$4$99";
    ASSERT_EQ(get_mdt_size_from_file_list(line, mi), 1);
    EXPECT_EQ(line, "a/b_config.xml");
    EXPECT_EQ(mi.mtime, 1700000000);
    EXPECT_EQ(mi.main_size, 5000000000LL);
    EXPECT_EQ(mi.split_count, 4);
    EXPECT_EQ(mi.session_id, 99);
    for (const char *bad : {"a/b.xml:1700000000$5$4$99", "a/b_config.xml:170000000$5$4$99",
                            "a/b_config.xml:1700000000$5x$4$99", "a/b_config.xml:1700000000$5$$99",
                            "a/b_config.xml:1700000000$5$4", "a/b_config.xml:1700000000$5$99999999999$1"}) {
        std::string l = bad;
        EXPECT_EQ(get_mdt_size_from_file_list(l, mi), 0) << bad;
    }

    int32_t split = 0;
    int64_t sid = 0;
    line = "data/big.bin_12:345";
    // The split number is read from the "_12" at the end of the name and stays part of it; only
    // ":345" is removed from the line.
    ASSERT_EQ(get_session_id_from_file_list(line, split, sid), 1);
    EXPECT_EQ(line, "data/big.bin_12");
    EXPECT_EQ(split, 12);
    EXPECT_EQ(sid, 345);
    for (const char *bad :
         {"data/big.bin:345", "data/big.bin_12:34x", "data/big.bin_:345", "data/big.bin_1x:3"}) {
        std::string l = bad;
        EXPECT_EQ(get_session_id_from_file_list(l, split, sid), 0) << bad;
    }

    SyncCheckInfo si;
    // The leading blank is dropped from the path. A count of 10000 is the highest accepted, as
    // 10001 is refused below, and an 11-digit time is refused too.
    line = " docs/a.txt:1700000000$10$10000";
    ASSERT_EQ(get_mdt_size_info_from_file_list_sync_check(line, si), 1);
    EXPECT_EQ(line, "docs/a.txt");
    EXPECT_EQ(si.mtime, 1700000000);
    EXPECT_EQ(si.size, 10);
    EXPECT_EQ(si.count, 10000);
    for (const char *bad :
         {"a:1700000000$10$10001", "a:17000000001$10$1", "a:1700000000$-1$1", "a:1700000000$1"}) {
        std::string l = bad;
        EXPECT_EQ(get_mdt_size_info_from_file_list_sync_check(l, si), 0) << bad;
    }
}

TEST(FilesFromLines, SanitizeAndWindowsNames) {
    // The flag decides whether a "./" marker survives: with it "./a/./b" keeps the first one,
    // without it none remains. A ".." removes the component before it but cannot climb above the
    // start, so "a/../../../b" ends as "b". A path with nothing left becomes ".".
    struct Case {
        const char *in;
        bool relative;
        const char *out;
    } cases[] = {
        {"//a///b/", false, "a/b"},
        {"./a/./b", false, "a/b"},
        {"./a/./b", true, "./a/b"},
        {"a/./b/./c", true, "a/./b/c"},
        {"a/../../../b", false, "b"},
        {"../x", false, "x"},
        {"a/b/..", false, "a"},
        {"", false, "."},
        {"/", false, "."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(sanitize_path(c.in, c.relative), c.out) << c.in;

    std::string w = "C:\\dir\\sub\\f.txt";
    // The second argument is the position where conversion starts. From 0 the colon and the
    // backslash after "C" both become slashes, hence "C//dir"; from 3 the leading drive part is
    // left untouched.
    change_win_filelist(w, 0);
    EXPECT_EQ(w, "C//dir/sub/f.txt");
    w = "x:\\a:\\b";
    change_win_filelist(w, 3);
    EXPECT_EQ(w, "x:\\a//b");
}

// ------------------------------------------------------------------ sorting, cleaning, lookup

TEST(FlistOrder, WalkOrderAndByteOrder) {
    test::ReportCapture cap;
    const std::vector<std::pair<std::string, mode_t>> names = {
        {"a/b/c", S_IFREG}, {"a/z", S_IFREG}, {"a", S_IFDIR}, {"a/b", S_IFDIR}, {"a/x", S_IFREG}};
    // From protocol 29 on, the files of a directory come before its subdirectories, so "a/x" and
    // "a/z" precede "a/b". Protocol 28 orders by the bytes of the full name, which places "a/b/c"
    // before "a/x".
    file_list p29 = make_list(names);
    clean_flist(p29, 0, 0, 29);
    EXPECT_EQ(names_of(p29), (std::vector<std::string>{"a", "a/x", "a/z", "a/b", "a/b/c"}));
    file_list p28 = make_list(names);
    clean_flist(p28, 0, 0, 28);
    EXPECT_EQ(names_of(p28), (std::vector<std::string>{"a", "a/b", "a/b/c", "a/x", "a/z"}));

    // Bytes compare unsigned; "." stands for its directory; removed entries first.
    file_list mixed =
        make_list({{"d/\xC3\xA9", S_IFREG}, {"d/z", S_IFREG}, {"d/.", S_IFDIR}, {"d/y", S_IFDIR}});
    file_list *fl = &mixed;
    // Clears "d/y" before the sort, so the record must move to the front instead of staying last.
    clear_file(*fl->files[3]);
    clean_flist(mixed, 0, 0, 29);
    EXPECT_EQ(names_of(mixed), (std::vector<std::string>{"<removed>", "d/.", "d/z", "d/\xC3\xA9"}));
    // `low` and `high` enclose the live entries: index 0 holds the removed record and 1 to 3 the
    // remaining names.
    EXPECT_EQ(mixed.low, 1);
    EXPECT_EQ(mixed.high, 3);
}

TEST(FlistClean, DuplicatesAreMergedAndTheDirectoryWins) {
    test::ReportCapture cap;
    // The messages about removed duplicates, checked after the loop, need this level.
    opt.verbose = 2;
    for (int protocol : {28, 29}) {
        file_list fl =
            make_list({{"x", S_IFREG}, {"w", S_IFREG}, {"x", S_IFDIR}, {"y", S_IFREG}, {"y", S_IFREG}});
        // The flag is put on the regular file "x", which loses to the directory of the same name.
        // It is found on the survivor only if the merge carries it over.
        fl.files[0]->flags = FLAG_TOP_DIR;
        fl.files[3]->length = 7; // the first of two equal files survives
        // The first "y" has the length and the second has the flag. The survivor must show both:
        // its own length of 7 and the flag taken from the entry that was removed.
        fl.files[4]->flags = FLAG_CONTENT_DIR;
        clean_flist(fl, 0, 1, protocol);
        std::vector<std::string> live;
        for (const file_struct *f : fl.files)
            if (!is_cleared(*f)) live.push_back(f_name(*f) + (S_ISDIR(f->mode) ? "/" : ""));
        // Protocol 29 puts files before directories.
        const std::vector<std::string> want = protocol >= 29 ? std::vector<std::string>{"w", "y", "x/"}
                                                             : std::vector<std::string>{"w", "x/", "y"};
        EXPECT_EQ(live, want) << protocol;
        for (const file_struct *f : fl.files) {
            if (is_cleared(*f)) {
                // A removed record is not blank: its depth and length are both 1 afterwards.
                EXPECT_EQ(f->depth, 1);
                EXPECT_EQ(f->length, 1);
            } else if (f->basename == "x") {
                EXPECT_EQ(f->flags, FLAG_TOP_DIR) << "the survivor takes over the top-level flag";
            } else if (f->basename == "y") {
                EXPECT_EQ(f->length, 7);
                EXPECT_EQ(f->flags, FLAG_CONTENT_DIR);
            }
        }
        EXPECT_EQ(fl.count(), 5) << "removed entries keep their place";
    }
    EXPECT_NE(cap.out().find("removing duplicate name x from file list ("), std::string::npos);
    EXPECT_NE(cap.out().find("removing duplicate name y from file list ("), std::string::npos);
}

TEST(FlistClean, StripRoot) {
    test::ReportCapture cap;
    file_list fl = make_list({{"/a/b", S_IFREG}, {"//c", S_IFREG}});
    // `entry` splits "//c" into directory "/" and name "c". The directory is set to two slashes by
    // hand to check that every leading slash is stripped and not just one.
    fl.files[1]->dirname = "//";
    fl.files[1]->basename = "c";
    clean_flist(fl, 1, 1, 29);
    EXPECT_EQ(names_of(fl), (std::vector<std::string>{"c", "a/b"}));
}

TEST(FlistFind, EveryLiveEntryIsFoundAcrossRemovedRecords) {
    test::ReportCapture cap;
    for (int protocol : {28, 29}) {
        std::vector<std::pair<std::string, mode_t>> names;
        // Spreads 60 files over the directories d0 to d6, so "f10" lands in d3 because 10 % 7 is
        // 3.
        for (int i = 0; i < 60; ++i)
            names.push_back({"d" + std::to_string(i % 7) + "/f" + std::to_string(i), S_IFREG});
        for (int i = 0; i < 7; ++i)
            names.push_back({"d" + std::to_string(i), S_IFDIR});
        // Of these names, d3/f3, d3/f24 and d3/f45 repeat entries made above, since only those
        // numbers leave 3 when divided by 7. The remaining ones are new files in d3.
        for (int i = 0; i < 20; ++i)
            names.push_back({"d3/f" + std::to_string(i * 3), S_IFREG}); // duplicates
        file_list fl = make_list(names);
        clean_flist(fl, 0, 1, protocol);
        // Remove a run of entries, the first and the last as well.
        const file_struct removed = *fl.files[11];
        // Indexes 10 to 13 form a gap inside the list, so a search that lands there has to step
        // over several removed records to find a live one. The record at 11 was copied beforehand
        // because clearing wipes its name.
        for (int i : {0, 10, 11, 12, 13, 40, fl.count() - 1})
            clear_file(*fl.files[i]);
        // The first and last records were removed by hand after the cleaning, so the search bounds
        // have to be moved inward by hand as well.
        fl.low = 1;
        fl.high = fl.count() - 2;
        for (int i = 0; i < fl.count(); ++i) {
            if (is_cleared(*fl.files[i])) continue;
            // The key is a copy, so the lookup has to succeed by comparing names and types and not
            // by the address of the record.
            file_struct key = *fl.files[i];
            EXPECT_EQ(flist_find(fl, key, protocol), i) << f_name(key) << " protocol " << protocol;
        }
        EXPECT_EQ(flist_find(fl, entry("d9/none", S_IFREG), protocol), -1);
        EXPECT_EQ(flist_find(fl, removed, protocol), -1) << "a removed name is not found";
        // The file d1/f1 exists in the list; only the type differs.
        int as_dir = flist_find(fl, entry("d1/f1", S_IFDIR), protocol);
        EXPECT_EQ(as_dir, -1) << "a directory is not a file of the same name";
    }
}

TEST(FlistExpand, GrowthStepsAndTheirReport) {
    test::ReportCapture cap;
    opt.verbose = 2;
    file_list fl;
    flist_expand(fl);
    EXPECT_EQ(fl.malloced, k_flist_start);
    // Adds one entry more than the first allocation holds, which forces exactly one further growth
    // to twice the size.
    for (size_t i = 0; i <= k_flist_start; ++i)
        flist_add(fl, std::make_unique<file_struct>());
    EXPECT_EQ(fl.malloced, 2 * k_flist_start);
    // The first growth is silent; the second is reported with the new size in bytes.
    const std::string out = cap.out();
    EXPECT_EQ(out.rfind("[", 0), 0u) << out;
    EXPECT_NE(out.find("] expand file_list to " + std::to_string(2 * k_flist_start * sizeof(file_struct *)) +
                       " bytes, did"),
              std::string::npos)
        << out;
    // One line in all, so neither the first allocation nor the single additions report anything.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

// ------------------------------------------------------------------ building and sending

struct SendFixture {
    // The members are built in this order and the destructor body runs before they are destroyed.
    // The working directory is therefore restored before the temporary tree it may have pointed
    // into is deleted.
    test::ReportCapture cap;
    test::TempDir tree;
    std::string saved_cwd = current_dir();
    Link link;
    SendFixture() {
        mkdir((tree / "base").c_str(), 0755);
        mkdir((tree / "base/sub").c_str(), 0755);
        mkdir((tree / "base/sub/deep").c_str(), 0755);
        test::write_file(tree / "base/sub/a.txt", "0123456789");
        test::write_file(tree / "base/sub/deep/b.txt", "b");
        test::write_file(tree / "base/sub/deep/c.txt", "cc");
        // The base settings for a backup driven by a files-from list: relative names, implied
        // directories and recursion. Tests that need something else change these after
        // construction.
        opt.isbackup = 1;
        opt.relative_paths = 1;
        opt.implied_dirs = 1;
        opt.xfer_dirs = 1;
        opt.recurse = 2;
        // The hooks, the upload counter and the chmod rules are globals outside the settings, so
        // values from an earlier test have to be cleared here.
        flist_ctx = FlistContext{};
        upload_data_size = 0;
        chmod_modes.clear();
    }
    ~SendFixture() {
        if (opt.filesfrom_fd >= 0) close(opt.filesfrom_fd);
        EXPECT_EQ(chdir(saved_cwd.c_str()), 0);
    }
    // The list has to be written before the descriptor is opened, as sending reads from that
    // descriptor. The destructor closes it.
    void list(const std::string &lines) {
        test::write_file(tree / "list.txt", lines);
        opt.filesfrom_fd = open((tree / "list.txt").c_str(), O_RDONLY);
    }
    // Runs send_file_list and decodes what went out: the entries, then the io-error int.
    std::vector<SentEntry> run(std::unique_ptr<file_list> &out, int32_t &io_error) {
        std::vector<std::string> argv = {tree / "base"};
        std::string bytes = collect_sent(link, [&] { out = send_file_list(link.c, argv); });
        size_t consumed = 0;
        // The layout has to follow the same options that control sending; with a wrong one the
        // decoder would misread the fields after the first entry's common part.
        SentLayout layout{29, opt.split_backup || opt.metadata_send};
        std::vector<SentEntry> got = decode_sent_list(bytes, layout, aes_key_login_dec, &consumed);
        // Four bytes beyond the end marker, no more and no fewer, show that the flags were sent
        // and nothing else followed.
        EXPECT_EQ(bytes.size(), consumed + 4) << "the io-error flags end the list";
        // When the bytes are missing, -1 is returned instead of reading past the buffer.
        io_error = bytes.size() >= consumed + 4
                       ? get_int32(reinterpret_cast<const unsigned char *>(bytes.data()) + consumed)
                       : -1;
        return got;
    }
};

std::vector<std::string> sent_names(const std::vector<SentEntry> &v) {
    std::vector<std::string> out;
    for (const SentEntry &e : v)
        out.push_back(e.name);
    return out;
}

// Stands in for the stamp reader and answers for one file and one read type only. A wrong name or
// type passed by the sender shows up as 0.
int64_t stamp_for_a(const std::string &fname, int read_type) {
    return (fname == "sub/a.txt" && read_type == 2) ? 4242 : 0;
}

TEST(SendFileList, FilesFromListWithImpliedDirectories) {
    SendFixture fx;
    opt.verbose = 1;
    opt.do_progress = 1;
    flist_ctx.read_local_chk_file = stamp_for_a;
    // The comment and the empty line produce no entry, and "./" is dropped from the last name.
    // "sub" and "sub/deep" are not listed; they are sent once each, ahead of the first file that
    // needs them.
    fx.list("sub/a.txt\n# a comment\n\nsub/deep/b.txt\nmissing.txt\n./sub/deep/c.txt\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    EXPECT_EQ(sent_names(got),
              (std::vector<std::string>{"sub", "sub/a.txt", "sub/deep", "sub/deep/b.txt", "sub/deep/c.txt"}));
    EXPECT_EQ(got[1].length, 10);
    EXPECT_EQ(got[1].localname, 4242);
    EXPECT_EQ(got[3].localname, 0);
    EXPECT_EQ(got[0].checksum, "NA");
    // The missing file sets the general error flag, but the files after it are still sent.
    EXPECT_EQ(io_error, IOERR_GENERAL);
    EXPECT_EQ(fx.cap.err(), "IOERROR [" + fx.tree.path + "/base/missing.txt], : No such file or directory\n");
    EXPECT_EQ(fx.cap.out(), "building file list ... \n");
    ASSERT_TRUE(fl);
    EXPECT_EQ(names_of(*fl),
              (std::vector<std::string>{"sub", "sub/a.txt", "sub/deep", "sub/deep/b.txt", "sub/deep/c.txt"}));
    EXPECT_EQ(fl->files[1]->root, fx.tree.path + "/base");
    EXPECT_EQ(stats.num_files, 5);
    EXPECT_EQ(stats.num_directories, 2);
    // Only the regular files count: 10 + 1 + 2 bytes. The two directories add nothing.
    EXPECT_EQ(stats.total_size, 13);
    EXPECT_GE(stats.flist_buildtime, 1);
    EXPECT_GT(stats.flist_size, 0);
}

// The version stamp an earlier upload left is read, sent and removed.
TEST(SendFileList, VersionStampFilesAreReadAndRemoved) {
    SendFixture fx;
    mkdir((fx.tree / "tmp").c_str(), 0700);
    opt.chkfile_from = fx.tree / "tmp/";
    // The identity is set before the stamp is created, so that the name used here and the one the
    // sender looks up are built from the same values.
    set_local_chk_identity({"alice", "host1", "/docs"});
    std::string chkname;
    ASSERT_TRUE(create_directory_local_chk_file("sub/a.txt", chkname, CHK_VERSION_STAMP));
    // Writes the stamp as an earlier upload would have left it. The value must arrive unchanged as
    // the entry's `localname`, still in its full 16 digits.
    ASSERT_TRUE(write_local_chk_file(chkname, 1700000000123456LL));
    fx.list("sub/a.txt\nsub/deep/b.txt\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    ASSERT_EQ(sent_names(got), (std::vector<std::string>{"sub", "sub/a.txt", "sub/deep", "sub/deep/b.txt"}));
    EXPECT_EQ(got[1].localname, 1700000000123456LL);
    EXPECT_EQ(got[3].localname, 0);
    EXPECT_NE(access(chkname.c_str(), F_OK), 0) << "the stamp file is removed once read";
    // The identity is global and not part of the fixture, so it is cleared for the tests that
    // follow.
    set_local_chk_identity({});
}

TEST(SendFileList, SeekIdLinesAndTheirRefusals) {
    SendFixture fx;
    opt.seekid = 1;
    const std::string s31(31, 's'), d32(32, 'd'), c32(32, 'c');
    // Two length faults are treated differently: a 31-character file id is accepted and replaced
    // by "NA", while a 31-character folder id makes the whole line invalid. Invalid lines are
    // reported and skipped, and the run goes on.
    fx.list("sub/a.txt:abc$1400000000$10$" + s31 + "$" + d32 + "$" + c32 + "\n" +
            "sub/deep/b.txt:abc$1$2$f$" + d32.substr(1) + "$" + c32 + "\n" + // refused: 31-char folder id
            "sub/deep/:abc$1$2$f$" + d32 + "$" + c32 + "\n" +                // refused: ends in "/"
            "sub/none.txt:zz$1$2$f$" + d32 + "$" + c32 + "\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    ASSERT_EQ(sent_names(got), (std::vector<std::string>{"sub", "sub/a.txt"}));
    // The implied directory carries the line's values; checksums travel for regular files only.
    EXPECT_EQ(got[0].folder_seek_id, d32);
    EXPECT_EQ(got[0].checksum, "NA");
    EXPECT_EQ(got[1].file_seek_id, "NA") << "a 31-character seek id is sent as NA";
    EXPECT_EQ(got[1].folder_seek_id, d32);
    EXPECT_EQ(got[1].complete_path_seek_id, c32);
    EXPECT_EQ(got[1].checksum, "abc");
    // The run ends with the general error flag, while the one good line and its implied directory
    // still went out.
    EXPECT_EQ(io_error, IOERR_GENERAL);
    EXPECT_EQ(fx.cap.err(), "invalid entry found in --files-from file [sub/deep/b.txt:abc$1$2$f$" +
                                d32.substr(1) + "$" + c32 + "] \n" +
                                "invalid entry found in --files-from file [sub/deep/:abc$1$2$f$" + d32 + "$" +
                                c32 + "] \n" + "IOERROR [" + fx.tree.path + "/base/sub/none.txt$$$" + c32 +
                                "$$$zz], : No such file or directory\n");
}

TEST(SendFileList, LongBasenamesAndDirectoriesUnderABatch) {
    SendFixture fx;
    // With a batch driver running, a directory named in the list is an error instead of something
    // to recurse into.
    flist_ctx.batch_driver_running = [] { return true; };
    // The two lengths sit on either side of the limit: 243 characters are still accepted and 244
    // are refused.
    const std::string n243(243, 'k'), n244(244, 'k');
    test::write_file(fx.tree / ("base/sub/" + n243), "x");
    test::write_file(fx.tree / ("base/sub/" + n244), "y");
    fx.list("sub/" + n243 + "\nsub/" + n244 + "\nsub\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    // "sub" is present as the implied directory of the first line; the third line, which names it
    // directly, is refused.
    EXPECT_EQ(sent_names(got), (std::vector<std::string>{"sub", "sub/" + n243}));
    EXPECT_EQ(io_error, IOERR_GENERAL);
    EXPECT_EQ(fx.cap.err(), "file name too long [sub/" + n244 + "]\n" + "IOERROR [" + fx.tree.path +
                                "/base/sub], : not a file\n");
}

TEST(SendFileList, SkippedDirectoriesAndNonRegularFiles) {
    SendFixture fx;
    flist_ctx.batch_driver_running = [] { return true; };
    opt.app_id = std::string("WIN");
    // The link points at an existing file, so it is skipped for its type and not because its
    // target is missing.
    ASSERT_EQ(symlink("a.txt", (fx.tree / "base/sub/l").c_str()), 0);
    fx.list("sub/l\nsub/a.txt\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    EXPECT_EQ(sent_names(got), (std::vector<std::string>{"sub", "sub/a.txt"}));
    EXPECT_EQ(fx.cap.out(), "skipping non-regular file \"sub/l\"\n");
    // Skipping is reported as information only and must not set an error flag.
    EXPECT_EQ(io_error, 0);

    // Without directory transfers a directory argument is skipped.
    SendFixture plain;
    opt.xfer_dirs = 0;
    opt.recurse = 0;
    opt.relative_paths = 0;
    // Without relative paths an argument is sent under its last component, so the file arrives as
    // "a.txt". The directory before it is skipped, and the loop must still go on to the file.
    std::vector<std::string> argv = {plain.tree / "base/sub", plain.tree / "base/sub/a.txt"};
    std::unique_ptr<file_list> fl2;
    std::string bytes = collect_sent(plain.link, [&] { fl2 = send_file_list(plain.link.c, argv); });
    EXPECT_EQ(sent_names(decode_sent_list(bytes, SentLayout{}, aes_key_login_dec)),
              (std::vector<std::string>{"a.txt"}));
    EXPECT_EQ(plain.cap.out(), "skipping directory [" + plain.tree.path + "/base/sub]\n");
}

TEST(SendFileList, SplitFieldsTravelWithSeekIds) {
    SendFixture fx;
    opt.split_backup = 1;
    opt.seekid = 1;
    test::write_file(fx.tree / "base/sub/a.txt_3", "part");
    // The two 32-character ids satisfy the length rule that `seekid` switches on.
    const std::string d32(32, 'd'), c32(32, 'c');
    // Each form strips its part from the right: the checksum form first, then the split form.
    fx.list("sub/a.txt_3:77:chk$1$2$f$" + d32 + "$" + c32 + "\n");
    std::unique_ptr<file_list> fl;
    int32_t io_error = 0;
    std::vector<SentEntry> got = fx.run(fl, io_error);
    ASSERT_EQ(sent_names(got), (std::vector<std::string>{"sub", "sub/a.txt_3"}));
    // The implied directory must carry the split values of the line as well, so both entries are
    // checked. The size of the main file has no source in this form and stays 0.
    for (const SentEntry &e : got) {
        EXPECT_EQ(e.split_count, 3);
        EXPECT_EQ(e.session_id, 77);
        EXPECT_EQ(e.mainfile_size, 0);
    }
    EXPECT_EQ(got[1].checksum, "chk");
    EXPECT_EQ(io_error, 0);
}

TEST(SendFileList, MalformedSplitLineEndsTheRun) {
    // "sub/a.txt:12" has no "_number" at the end of the name, so the split form refuses it. Unlike
    // the invalid seek-id lines, which are skipped, this ends the run with 23. The whole fixture
    // lives in the child because of that.
    EXPECT_EXIT(
        {
            SendFixture fx;
            report.errfile_fp = nullptr;
            opt.split_backup = 1;
            fx.list("sub/a.txt:12\n");
            std::unique_ptr<file_list> fl;
            int32_t io_error;
            fx.run(fl, io_error);
        },
        ::testing::ExitedWithCode(23), "^invalid entry found in --files-from file \\[sub/a.txt:12\\] \n");
}

TEST(SendFileList, DotDirectoryArgumentsRecurseWithChmodRules) {
    SendFixture fx;
    opt.relative_paths = 0;
    opt.implied_dirs = 0;
    // Two rules act on the file's 0666: "go-w" makes it 0644, then "Fu+x", which is for files
    // only, makes it 0744.
    ASSERT_TRUE(parse_chmod("go-w,Fu+x", chmod_modes));
    // Set explicitly, as the mode of a newly written file depends on the umask.
    chmod((fx.tree / "base/sub/a.txt").c_str(), 0666);
    std::unique_ptr<file_list> fl;
    // The trailing slash asks for the contents of the directory, so the directory itself is sent
    // as ".".
    std::vector<std::string> argv = {fx.tree / "base/sub/"};
    std::string bytes = collect_sent(fx.link, [&] { fl = send_file_list(fx.link.c, argv); });
    size_t consumed = 0;
    std::vector<SentEntry> got = decode_sent_list(bytes, SentLayout{29, false}, aes_key_login_dec, &consumed);
    std::vector<std::string> names = sent_names(got);
    // The order in which a directory is read depends on the file system, so the names are sorted
    // before comparing. The first one is left out of the sort because "." must really come first
    // on the wire.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "a.txt", "deep", "deep/b.txt", "deep/c.txt"}));
    EXPECT_TRUE(got[0].top_dir);
    for (const SentEntry &e : got) {
        if (e.name == "a.txt") {
            EXPECT_EQ(e.mode, static_cast<uint32_t>(S_IFREG | 0744));
        }
    }
    // The returned list needs no such help: it has been sorted already, unlike the entries as they
    // were sent.
    EXPECT_EQ(names_of(*fl), (std::vector<std::string>{".", "a.txt", "deep", "deep/b.txt", "deep/c.txt"}));
    EXPECT_EQ(fl->files[0]->flags, FLAG_TOP_DIR);
    chmod_modes.clear();
}

// ------------------------------------------------------------------ receiving

TEST(RecvFileList, NamesAreMadeSafeSortedAndScoped) {
    test::ReportCapture cap;
    Link l;
    opt.recurse = 2;
    opt.relative_paths = 1;
    // The rules apply on the receiving side as well, so 0666 is expected as 0644 and the
    // directory's 0777 as 0755.
    ASSERT_TRUE(parse_chmod("go-w", chmod_modes));
    // The rows mix names that climb above the root, a repeated name and directories inside and
    // outside the top-level one. Only "/docs" is sent with the top-level flag.
    struct Row {
        const char *name;
        uint32_t mode;
        bool top;
        int64_t length;
    } rows[] = {
        {"/docs", S_IFDIR | 0755, true, 4096},       {"/docs/a.txt", S_IFREG | 0666, false, 10},
        {"/docs/sub", S_IFDIR | 0777, false, 0},     {"../../etc/passwd", S_IFREG | 0644, false, 7},
        {"/other", S_IFDIR | 0755, false, 0},        {"/docs/a.txt", S_IFREG | 0644, false, 99},
        {"/x/../../../y", S_IFLNK | 0777, false, 1},
    };
    std::string bytes;
    EntryPrev prev;
    for (const Row &r : rows) {
        RecvEntry e;
        e.name = r.name;
        e.mode = r.mode;
        e.top_dir = r.top;
        e.length = r.length;
        e.modtime = 1700000000;
        ASSERT_EQ(encode_received_entry(bytes, e, prev, RecvLayout{}, aes_key_login_enc), WireStatus::ok);
    }
    encode_list_end(bytes, prev);
    // The peer's error flags follow the end marker as a plain integer; without them the receiver
    // would still be waiting for input.
    bytes += le32(IOERR_VANISHED);
    // The whole list is written before anything is read. This works without a second thread
    // because these few entries fit into the socket's buffer.
    l.send(bytes);
    std::unique_ptr<file_list> fl = recv_file_list(l.c);
    // The names lose their leading slash, and ".." cannot leave the root: "../../etc/passwd"
    // becomes "etc/passwd" and "/x/../../../y" becomes "y". The second "docs/a.txt" keeps its
    // place as a removed entry.
    EXPECT_EQ(names_of(*fl), (std::vector<std::string>{"y", "docs", "docs/a.txt", "<removed>", "docs/sub",
                                                       "etc/passwd", "other"}));
    // Looks up a live entry by name. If it is missing, the failure is recorded and an empty record
    // is returned, so the checks below fail normally instead of using an invalid reference.
    auto at = [&](const char *name) -> const file_struct & {
        for (const file_struct *f : fl->files)
            if (!is_cleared(*f) && f_name(*f) == name) return *f;
        static file_struct none;
        ADD_FAILURE() << name;
        return none;
    };
    // Content flags are derived from position: "docs" opens the scope and the directory below it
    // inherits the content flag.
    EXPECT_EQ(at("docs").flags, FLAG_TOP_DIR | FLAG_CONTENT_DIR);
    EXPECT_EQ(at("docs/sub").flags, FLAG_CONTENT_DIR);
    EXPECT_EQ(at("other").flags, 0) << "an entry outside the top-level directory ends its scope";
    EXPECT_EQ(at("docs/a.txt").mode, static_cast<mode_t>(S_IFREG | 0644))
        << "--chmod applies to received entries";
    EXPECT_EQ(at("docs/a.txt").length, 10) << "the first of two equal names survives";
    EXPECT_EQ(at("docs/sub").mode, static_cast<mode_t>(S_IFDIR | 0755));
    EXPECT_EQ(at("y").mode, static_cast<mode_t>(S_IFLNK | 0777)) << "symlinks keep their mode";
    EXPECT_EQ(at("docs/sub").depth, 2);
    EXPECT_EQ(report.io_error, IOERR_VANISHED);
    // The counters are taken while receiving, before duplicates are removed. All 7 rows count, and
    // the total contains both lengths of "docs/a.txt" (10 and 99) plus 7, while the directories
    // and the symlink add nothing.
    EXPECT_EQ(stats.num_files, 7);
    EXPECT_EQ(stats.num_directories, 3);
    EXPECT_EQ(stats.total_size, 10 + 7 + 99);
    // Covers everything read for the list, including the end marker and the four bytes of error
    // flags.
    EXPECT_EQ(stats.flist_size, static_cast<int32_t>(bytes.size()));
    // The position matches the list above, in which the removed record at index 3 still takes up a
    // place.
    EXPECT_EQ(flist_find(*fl, entry("etc/passwd", S_IFREG)), 5);
    chmod_modes.clear();
}

} // namespace
