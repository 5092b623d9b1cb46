/*
 * Checks the checksum code against recorded answers and against rules that need no record, such as
 * a rolled sum equalling a fresh one. kat_records yields rows of strings, in which unhex turns hex
 * inputs into bytes; digests are compared as hex text. The strong sum takes its seed and protocol
 * from process-wide settings, so a test sets them before it hashes and the fixture resets them
 * afterwards. The incremental sums are called in the order begin, update, end and get their data
 * in random pieces, from generators with fixed seeds so that a failure repeats.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kat_fixture.h"
#include "transfer/checksum.h"
#include "transfer/mdfour.h"
#include "util/errcode.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// Restores the process-wide checksum settings after each test.
class Checksums : public testing::Test {
  protected:
    // GoogleTest runs this also when an ASSERT ends a test early, so protocol 26 or a leftover
    // seed can't reach the next test.
    void TearDown() override {
        checksum_seed = 0;
        set_checksum_protocol(29);
    }
};

// Gives an empty string when the file can't be opened; the caller's check of the size then fails.
std::string slurp(const std::string &path) {
    std::string out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0)
            out.append(buf, n);
        fclose(f);
    }
    return out;
}

// Hashes under whatever seed and protocol are set at the time of the call, so callers set both
// first.
std::string strong(const std::string &data) {
    char sum[16];
    get_checksum2(data.data(), int32_t(data.size()), sum);
    return hex(sum, 16);
}

// Feeds `data` in random pieces through one of the seeded MD4 contexts.
std::string seeded_in_pieces(bool content, int32_t seed, const std::string &data, std::mt19937 &rng) {
    content ? sum_init_sum(seed) : sum_init(seed);
    size_t at = 0;
    while (at < data.size()) {
        // Pieces are 0 to 199 bytes long, so they cross the 64-byte MD4 blocks unevenly, and empty
        // updates are tried too.
        size_t n = std::min<size_t>(data.size() - at, rng() % 200);
        content ? sum_update_sum(data.data() + at, n) : sum_update(data.data() + at, n);
        at += n;
    }
    char sum[16];
    content ? sum_end_sum(sum) : sum_end(sum);
    return hex(sum, 16);
}

} // namespace

TEST_F(Checksums, Md4MatchesOpensslAndTheOldProtocolVariant) {
    auto recs = kat_records("md4");
    ASSERT_GE(recs.size(), 18u);
    for (const auto &r : recs) {
        const int protocol = std::stoi(r[0]);
        const std::string data = unhex(r[1]);
        set_checksum_protocol(protocol);
        // With seed 0 the sum under protocol 29 is the plain digest, which the direct mdfour call
        // below must match.
        checksum_seed = 0;
        EXPECT_EQ(strong(data), r[2]) << "protocol " << protocol << " length " << data.size();
        if (protocol == 29) {
            unsigned char out[16];
            mdfour(out, reinterpret_cast<const unsigned char *>(data.data()), data.size());
            EXPECT_EQ(hex(out, 16), r[2]);
        }
    }
    // RFC 1320's own examples.
    unsigned char out[16];
    mdfour(out, reinterpret_cast<const unsigned char *>("message digest"), 14);
    EXPECT_EQ(hex(out, 16), "d9130a8164549fe818874806e1c7014b");
    // Protocol 26 with a whole 64-byte input: no padding, so not MD4.
    const std::string block(64, 'z');
    set_checksum_protocol(26);
    const std::string old = strong(block);
    set_checksum_protocol(29);
    EXPECT_NE(old, strong(block));
    set_checksum_protocol(26);
    // The expected text is MD4's four starting words, 0x67452301 first, written low byte first.
    EXPECT_EQ(strong(""), "0123456789abcdeffedcba9876543210"); // nothing fed, nothing finished
}

TEST_F(Checksums, Md4BitCountOfTheOldProtocol) {
    // Only the padding's bit count differs; a byte count past 2^29 shows it
    // without hashing that much.
    Md4State a, b;
    mdfour_begin(&a, 29);
    mdfour_begin(&b, 26);
    // 2^32 bytes are 2^35 bits. The low 32 bits of that count are 0, so the part beyond them tells
    // the two digests apart.
    a.total_bytes = b.total_bytes = uint64_t(1) << 32;
    mdfour_update(&a, reinterpret_cast<const unsigned char *>("x"), 1);
    mdfour_update(&b, reinterpret_cast<const unsigned char *>("x"), 1);
    unsigned char da[16], db[16];
    mdfour_result(&a, da);
    mdfour_result(&b, db);
    EXPECT_NE(hex(da, 16), hex(db, 16));
}

TEST_F(Checksums, StrongChecksumWithSeed) {
    auto recs = kat_records("sum2");
    ASSERT_GE(recs.size(), 6u);
    for (const auto &r : recs) {
        checksum_seed = std::stoll(r[0]);
        EXPECT_EQ(strong(unhex(r[1])), r[2]) << "seed " << r[0] << " length " << r[1].size() / 2;
    }
    checksum_seed = int64_t(0x100000000LL) + 0x12345678; // only the low 32 bits count
    // Row 2 must stay the record for "abc" with seed 0x12345678, since it is picked by position.
    EXPECT_EQ(strong("abc"), kat_records("sum2")[2][2]);
}

TEST_F(Checksums, RollingChecksum) {
    for (const auto &r : kat_records("sum1")) {
        const std::string data = unhex(r[0]);
        EXPECT_EQ(get_checksum1(data.data(), int32_t(data.size())), std::stoul(r[1], nullptr, 16))
            << r[0].size();
    }
    // Bytes count as signed: 0x80 is -128, which is 0xFF80 in 16 bits, in both halves.
    EXPECT_EQ(get_checksum1("\x80", 1), 0xFF80FF80u);
    // The low half is 1+2+3 = 6, the high half adds up the running sums 1+3+6 = 10.
    EXPECT_EQ(get_checksum1("\x01\x02\x03", 3), 0x000A0006u);
    // Rolling forward equals computing from scratch, at every offset.
    std::mt19937 rng(4);
    std::string data(3000, '\0');
    for (char &c : data)
        c = static_cast<char>(rng());
    for (int32_t window : {1, 7, 64, 700}) {
        uint32_t sum = get_checksum1(data.data(), window);
        for (size_t off = 1; off + size_t(window) <= data.size(); ++off) {
            // For window 7 at offset 1, data[0] leaves and data[7] enters. The result is rolled
            // on, so one wrong step would spoil the later ones.
            sum = roll_checksum1(sum, window, static_cast<signed char>(data[off - 1]),
                                 static_cast<signed char>(data[off + size_t(window) - 1]));
            ASSERT_EQ(sum, get_checksum1(data.data() + off, window)) << window << " at " << off;
        }
    }
}

TEST_F(Checksums, TransferAndContentContexts) {
    std::mt19937 rng(6);
    const std::string sample = slurp(fixture_path("checksum_sample.bin"));
    ASSERT_EQ(sample.size(), 70000u);
    for (const auto &r : kat_records("file")) {
        const std::string part = sample.substr(0, std::stoul(r[1]));
        // Both contexts must give the same digest for the same seed, however the data is cut.
        EXPECT_EQ(seeded_in_pieces(true, k_content_checksum_seed, part, rng), r[3]);
        EXPECT_EQ(seeded_in_pieces(false, k_content_checksum_seed, part, rng), r[3]);
    }
    // The seed is fed also when it is 0: then the digest is MD4 of 4 zero bytes and the data.
    const auto md4 = kat_records("md4");
    EXPECT_NE(seeded_in_pieces(false, 0, unhex(md4[4][1]), rng), md4[4][2]);
}

TEST_F(Checksums, FileChecksums) {
    const std::string path = fixture_path("checksum_sample.bin");
    for (const auto &r : kat_records("file")) {
        const int64_t size = std::stoll(r[1]);
        char sum[16];
        file_checksum(path, sum, size);
        EXPECT_EQ(hex(sum, 16), r[2]) << size;
        char text[33];
        EXPECT_EQ(create_file_checksum(path, text, size), 0);
        EXPECT_EQ(std::string(text), r[3]) << size;
        // The call leaves its seed in the process-wide setting. From the second record on,
        // file_checksum runs with that seed in place and must still match r[2].
        EXPECT_EQ(checksum_seed, k_content_checksum_seed);
        // Success is 1 here but 0 for create_file_checksum; both return -1 when the file can't be
        // opened.
        EXPECT_EQ(md5_file(path, text), 1);
        EXPECT_EQ(std::string(text), r[4]);
    }
    const std::string missing = fixture_path("no-such-file");
    // The first byte starts as 1, so the zeros expected below show that a failed open clears it.
    char sum[16] = {1};
    file_checksum(missing, sum, 100);
    EXPECT_EQ(hex(sum, 16), std::string(32, '0'));
    char text[33];
    testing::internal::CaptureStdout();
    EXPECT_EQ(create_file_checksum(missing, text, 100), -1);
    EXPECT_EQ(md5_file(missing, text), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\n Unable to open" + missing + " can't be opened.\n");
}

TEST_F(Checksums, Md5Helpers) {
    auto recs = kat_records("md5");
    ASSERT_GE(recs.size(), 4u);
    std::mt19937 rng(8);
    for (const auto &r : recs) {
        const std::string data = unhex(r[0]);
        EXPECT_EQ(str2md5(data.data(), data.size()), r[1]);
        // The MD5 calls take no context argument, so one sum has to be ended before the next
        // begins.
        sum_init_sum_md5();
        for (size_t at = 0; at < data.size();) {
            size_t n = std::min<size_t>(data.size() - at, rng() % 5000);
            sum_update_sum_md5(data.data() + at, n);
            at += n;
        }
        unsigned char digest[16];
        sum_end_sum_md5(reinterpret_cast<char *>(digest));
        char text[33];
        Convert_checksum(text, digest);
        EXPECT_EQ(std::string(text), r[1]);
    }
}

// Each failing row breaks one field only, so the expected code is unambiguous. The limits are
// tried from both sides: a block length of 1 << 29 passes and one more fails.
TEST_F(Checksums, BlockListHeaderChecks) {
    struct Case {
        int64_t count, blength, s2length, remainder;
        int error;
    } cases[] = {
        {0, 0, 0, 0, 0},
        {10, 32768, 16, 100, 0},
        {10, 32768, 16, 32768, 0}, // remainder equal to blength
        {5, 1 << 29, 2, 0, 0},
        {-1, 32768, 16, 0, MSG_INVALID_CHK_COUNT},
        {1, -1, 16, 0, MSG_INVALID_BLOCK_LENGTH},
        {1, (1 << 29) + 1, 16, 0, MSG_INVALID_BLOCK_LENGTH},
        {1, 32768, 17, 0, MSG_INVALID_CHK_LENGTH},
        {1, 32768, -1, 0, MSG_INVALID_CHK_LENGTH},
        {1, 32768, 16, -1, MSG_INVALID_REMAINDER},
        {1, 32768, 16, 32769, MSG_INVALID_REMAINDER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sum_head_error(c.count, c.blength, c.s2length, c.remainder), c.error)
            << c.count << " " << c.blength << " " << c.s2length << " " << c.remainder;
}
