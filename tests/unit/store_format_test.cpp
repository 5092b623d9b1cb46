// The portable store's layout pairs, names and version ring (the bytes as a
// whole are checked against an independent reader in tests/e2e/portable_test).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "portable/store_format.h"

using namespace vomra;

namespace {

// With D as the file length less H, the first range starts at H and covers at most 32768 bytes. A
// second starts at H + D/2 once D/2 + 32768 is below D, and a third is added once D/2 + 65536 is
// below D. For D = 200000 those sums are 132768 and 165536, so all three appear. The third is
// counted from D alone, without H, and ends at 200000.
TEST(StoreFormat, CheckEntriesCoverTheDocumentedRanges) {
    const size_t u = 5; // H = 259
    struct Case {
        int64_t d;
        std::vector<CheckEntry> want;
    } cases[] = {
        {0, {}},
        {100, {{259, 359}}},
        {32768, {{259, 259 + 32768}}},
        {32769, {{259, 259 + 32768}}},                                    // D/2 + 32768 is not below D
        {100000, {{259, 259 + 32768}, {259 + 50000, 259 + 50000 + 32768}}}, // D/2 + 65536 is not below D
        {200000, {{259, 259 + 32768}, {259 + 100000, 259 + 132768}, {200000 - 32768, 200000}}},
    };
    for (const Case &c : cases) {
        const std::vector<CheckEntry> got = check_entry_ranges(259 + c.d, u);
        ASSERT_EQ(got.size(), c.want.size()) << c.d;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.want[i].start) << c.d;
            EXPECT_EQ(got[i].end, c.want[i].end) << c.d;
        }
    }
    // A block of used and unused entries decodes to the used ones.
    const std::vector<CheckEntry> two = check_entry_ranges(259 + 100000, u);
    std::string block = encode_check_block(two, {std::string(16, 'a'), std::string(16, 'b')});
    ASSERT_EQ(block.size(), k_check_block_len);
    // Each entry takes 56 characters, 40 for the range and 16 for the sum, so the unused third one
    // starts at 112. Its NA filler is what lets the decoder tell it from a used entry and return
    // two sums.
    EXPECT_EQ(block.substr(112), std::string(40, '0') + "NA" + std::string(14, '0'));
    std::vector<CheckEntry> ranges;
    std::vector<std::string> sums;
    ASSERT_TRUE(decode_check_block(block, ranges, sums));
    ASSERT_EQ(sums.size(), 2u);
    EXPECT_EQ(sums[1], std::string(16, 'b'));
    // Position 3 lies in the first entry's range digits. One bad character there refuses the whole
    // block, not just that entry.
    block[3] = 'x';
    EXPECT_FALSE(decode_check_block(block, ranges, sums));
}

// Thirty backups of one file against a set of used slots, as the store's
// slot files would be.
TEST(StoreFormat, VersionRingKeepsTheTenNewest) {
    std::set<int> used;
    auto exists = [&](int s) { return used.count(s) > 0; };
    std::vector<int> placed, dropped;
    for (int backup = 1; backup <= 30; ++backup) {
        // Despite its name, this does not simply return the smallest unused number. After backup
        // 11 slot 1 has been dropped and is free, yet backup 12 gets slot 12. Numbering wraps to 1
        // only after slot 20.
        const int f = lowest_free_slot(exists);
        const int drop = slot_to_drop(f);
        // The slot to drop lies ten places away on the ring of 20: taking 11 drops 1, and taking 1
        // drops 11. During the first ten backups that slot is still empty, so nothing is erased or
        // recorded.
        if (used.erase(drop)) dropped.push_back(drop);
        used.insert(f);
        placed.push_back(f);
        EXPECT_LE(used.size(), 10u);
        // The count runs one ahead of the used slots until it is capped: one used slot gives 2,
        // nine give 10, and ten still give 10.
        EXPECT_EQ(version_count(exists), std::min(backup + 1, 10)) << backup;
        // The walk runs from the oldest kept version to the newest.
        std::vector<int> kept;
        // The walk may name slots that hold nothing, so they are filtered out here. The size check
        // below then catches a kept version that was skipped or listed twice.
        for (int s : version_walk(exists))
            if (exists(s)) kept.push_back(s);
        ASSERT_EQ(kept.size(), used.size()) << backup;
        EXPECT_EQ(kept.back(), f) << backup;
        EXPECT_EQ(newest_slot(exists), f) << backup;
    }
    const std::vector<int> first = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 1, 2};
    EXPECT_TRUE(std::equal(first.begin(), first.end(), placed.begin()));
    // Slot 11 goes when slot 1 is taken again after slots 11 to 20.
    EXPECT_EQ(dropped[0], 1);
    EXPECT_EQ(dropped[10], 11);
    // An empty ring reports 20 as its newest slot, the one just before 1, which fits with the
    // first backup going into slot 1.
    EXPECT_EQ(newest_slot([](int) { return false; }), 20);
}

// The fixed-width formats share one pattern: what the encoder writes must decode to the same
// values, and near misses in length, digits or letter case must be refused. Refusal shows as
// false, -1 or an empty string, depending on the decoder.
TEST(StoreFormat, FieldsRoundTripAndMalformedOnesAreRefused) {
    sum_buf b;
    b.offset = 32768;
    b.file_relative_offset = 32768;
    b.encrypted_offset = 1040;
    b.len = 37232;
    b.compressed_len = -11;
    b.encrypted_len = 37248;
    b.sum1 = 0xFFFFFFF0u;
    b.version = 1700000000123456;
    for (int i = 0; i < 16; ++i)
        b.sum2[i] = static_cast<unsigned char>(i), b.compressed_sum2[i] = static_cast<unsigned char>(200 + i);
    const std::string rec = encode_side_record(b);
    ASSERT_EQ(rec.size(), k_side_record_len);
    // The eight numbers are decimal text ended by a NUL, with the two 16-byte checksums in the
    // last 32 bytes of the record. sum1 is printed unsigned, so 0xFFFFFFF0 appears as 4294967280
    // and not as -16.
    EXPECT_EQ(rec.substr(0, rec.find('\0')), "32768 32768 1040 37232 -11 37248 4294967280 1700000000123456");
    sum_buf back;
    ASSERT_TRUE(decode_side_record(rec, back));
    EXPECT_EQ(back.sum1, b.sum1);
    EXPECT_EQ(back.version, b.version);
    EXPECT_EQ(back.compressed_len, -11);
    EXPECT_EQ(memcmp(back.compressed_sum2, b.compressed_sum2, 16), 0);
    // Apart from the one cut to 181 bytes, these records have the full length, so it is their
    // content that gets them refused. The fill lengths are worked out from the text: seven
    // one-digit numbers with six spaces take 13 bytes. 99999999999 stands in the len position,
    // which holds less than the 64-bit offsets do.
    const std::string bad_records[] = {
        std::string(rec).replace(0, 5, "3x768"),                        // not a number
        "1 2 3 4 5 6 7" + std::string(k_side_record_len - 13, '\0'),    // seven numbers
        "1 2 3 4 5 6 7 8 9" + std::string(k_side_record_len - 17, '\0'), // nine
        std::string(150, '1') + std::string(32, '\0'),                   // no fill before the checksums
        "1 2 3 99999999999 5 6 7 8" + std::string(k_side_record_len - 25, '\0'),
        rec.substr(0, 181),
        // Numbers past 64 bits, the last one past the largest by one.
        "9999999999999999999 2 3 4 5 6 7 8" + std::string(k_side_record_len - 33, '\0'),
        "1 2 3 4 5 6 7 -9223372036854775808" + std::string(k_side_record_len - 34, '\0'),
        "1 2 9223372036854775808 4 5 6 7 8" + std::string(k_side_record_len - 33, '\0'),
    };
    for (const std::string &r : bad_records)
        EXPECT_FALSE(decode_side_record(r, back)) << r.substr(0, 40);
    // The largest offset and the smallest version that fit still decode.
    ASSERT_TRUE(decode_side_record("1 2 9223372036854775807 4 5 6 7 -9223372036854775807" +
                                       std::string(k_side_record_len - 52, '\0'),
                                   back));
    // The accepted range is symmetric: -9223372036854775807 decodes, while the value one lower is
    // refused above.
    EXPECT_EQ(back.encrypted_offset, INT64_MAX);
    EXPECT_EQ(back.version, -INT64_MAX);

    int64_t size = 0;
    int32_t clen = 0;
    ASSERT_TRUE(decode_trailer(encode_trailer(100, 77), size, clen));
    // Size and compressed length are ten zero-padded digits each: 0000000100, then 0000000077.
    EXPECT_EQ(encode_trailer(100, 77), "PM_SMALL:00000001000000000077");
    EXPECT_EQ(size, 100);
    EXPECT_EQ(clen, 77);
    EXPECT_TRUE(decode_trailer(encode_trailer(0, 0), size, clen));
    for (const char *t : {"PM_SMALX:00000001000000000077", "PM_SMALL:0000000100000000007", "PM_SMALL:000000010a0000000077"})
        EXPECT_FALSE(decode_trailer(t, size, clen)) << t;

    EXPECT_EQ(decode_version_field(encode_version_field(7)), 7);
    // Version 0 is a valid result, so callers must test for -1 to detect a malformed field.
    EXPECT_EQ(decode_version_field(":PMVER000"), 0);
    EXPECT_EQ(decode_version_field(":PMVEr001"), -1);
    EXPECT_EQ(decode_version_field(":PMVER01"), -1);
    EXPECT_EQ(decode_enchead(encode_enchead(std::string(37, 'x'))), 37);
    EXPECT_EQ(decode_enchead(":ENCHEAD-00a7"), -1);

    StoreHeader h;
    const std::string head = encode_data_header("bob", 1600000000);
    EXPECT_EQ(head.size(), header_len(3));
    ASSERT_TRUE(decode_store_header(head, "bob", h));
    EXPECT_EQ(h.mtime, 1600000000);
    // The first header carries no size yet; size and checksum belong to the final fields, which
    // are spliced over it in place below.
    EXPECT_EQ(h.size, 0);
    // The name must match in full: both a shorter and a longer one are refused.
    EXPECT_FALSE(decode_store_header(head, "bo", h));
    EXPECT_FALSE(decode_store_header(head, "bobb", h));
    EXPECT_FALSE(decode_store_header(head.substr(0, 40), "bob", h));
    std::string final_head = head;
    final_head.replace(final_fields_offset(3), 53, encode_final_fields(4242, std::string(32, 'e')));
    EXPECT_EQ(final_head.substr(final_head.size() - 3), "000");
    EXPECT_EQ(decode_header_md5(final_head, 3), std::string(32, 'e'));
    // Offset 25 falls inside the checksum text. Only the letter's case changes here, and that is
    // enough for an empty result.
    final_head[final_fields_offset(3) + 25] = 'E';
    EXPECT_EQ(decode_header_md5(final_head, 3), "");
}

TEST(StoreFormat, NamesAndRequests) {
    EXPECT_EQ(plain_store_path("STORE", "docs//./a", false), "/STORE/docs/a");
    EXPECT_EQ(plain_store_path("A&B", "/x/y", false), "/A&amp;B/x/y");
    // With the last argument true, only the final path component is kept under the store name.
    EXPECT_EQ(plain_store_path("S", "/deep/er/name", true), "/S/name");
    std::string m, rest;
    ASSERT_TRUE(split_plain_store_path("/A&amp;B/x/y", m, rest));
    EXPECT_EQ(m, "A&B");
    EXPECT_EQ(rest, "/x/y");
    // Unescaping is a single pass, so the ampersand it produces does not start a new entity, and
    // the unknown &x; stays as it is.
    EXPECT_EQ(xml_unescape("&amp;amp; &lt;&gt;&apos;&quot; &x;"), "&amp; <>'\" &x;");
    EXPECT_EQ(bucket_folder(12), "3985E31D12");

    const struct {
        const char *name;
        bool reserved;
    } names[] = {{"LDBNEW", true}, {"6D8E774E749", true}, {"alice.ver", true}, {".SERVERBACKUP", true},
                 {"3985E31D1", false}, {"abc_.chk", false}};
    // Names ending in .ver are reserved because versions live in such a folder, as bob.ver shows
    // below. A side file name such as abc_.chk is not reserved; is_side_file_name recognises it
    // separately.
    for (const auto &n : names)
        EXPECT_EQ(is_reserved_store_name(n.name), n.reserved) << n.name;
    EXPECT_TRUE(is_side_file_name("abc_.chk"));
    EXPECT_FALSE(is_side_file_name("abc_.chkx"));

    std::string base;
    int number = -1;
    ASSERT_TRUE(split_version_request("/S/a_PMVER11", base, number));
    EXPECT_EQ(base, "/S/a");
    EXPECT_EQ(number, 11);
    // The suffix needs a number after it: neither an empty tail nor one starting with a letter
    // counts as a version request.
    EXPECT_FALSE(split_version_request("/S/a_PMVER", base, number));
    EXPECT_FALSE(split_version_request("/S/a_PMVERx1", base, number));

    StoreLocation loc{"/d/S", "3985E31D7", "NAME", "bob"};
    EXPECT_EQ(loc.data_path(), "/d/S/3985E31D7/NAME");
    // Versions keep the bucket folder but move under the user's .ver folder, with the number
    // padded to three digits.
    EXPECT_EQ(loc.side_version_path(3), "/d/S/bob.ver/3985E31D7/NAME_.chk.pmvn003");
    // A backup names the store folder itself, a restore the folder above it:
    // both find the same data file and the same versions.
    const std::string framed = "16:0-0123456789abcdef";
    const StoreLocation b = location_for_backup("/d/S/", "/S/x", framed, "bob");
    const StoreLocation r = location_for_lookup("/d", "/S/x", framed, "bob");
    EXPECT_EQ(b.data_path(), r.data_path());
    EXPECT_EQ(b.version_path(1), r.version_path(1));
}

} // namespace
