/*
 * Checks the encryption of names and parameters into frames such as "16:0-" plus cipher bytes, and
 * the base64 coders that can wrap a frame into a text line. Known answers come from kat_records as
 * fields, mostly in hex, and are compared in both directions where a decoder exists. Most tests
 * take a key pair from pair_for and use its enc half to encrypt and its dec half to decrypt; the
 * path-key tests pass a string as the key instead. The remaining tests cover block and size
 * limits, random names, damaged frames and the differences between the decoders.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kat_fixture.h"
#include "key_pair.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"

using namespace vomra;
using namespace vomra::test;

namespace {


// Text bytes: anything but the zero byte, which ends a decrypted text.
std::string random_name(size_t n, std::mt19937 &rng) {
    std::string s(n, 'a');
    // The remainder is 0 to 254, so adding 1 gives 1 to 255.
    for (char &c : s)
        c = static_cast<char>(1 + rng() % 255);
    return s;
}

} // namespace

// Fields of a record: r[0] selects the key, r[1] is the plain text in hex, r[2] the frame in hex,
// r[3] the same frame as encoded text.
TEST(FramedNames, MatchIndependentFraming) {
    auto recs = kat_records("frame");
    // Without this, an empty record set would pass, because the loop would check nothing.
    ASSERT_GE(recs.size(), 4u);
    for (const auto &r : recs) {
        Pair k = pair_for(r[0]);
        const std::string plain = unhex(r[1]), framed = unhex(r[2]);
        std::string out;
        ASSERT_EQ(encrypt_carvane_file_path_no_auth(plain, out, k.enc), 1);
        EXPECT_EQ(hex(out), r[2]);
        ASSERT_EQ(encrypt_carvane_file_path_no_auth_dedup(plain, out, k.enc), 1);
        EXPECT_EQ(hex(out), r[2]);
        EXPECT_EQ(encrypt_params(plain, out, false, k.enc), int(framed.size()));
        EXPECT_EQ(out, framed);
        // With the flag set, out holds the longer encoded text, but the result is still the size
        // of the raw frame.
        EXPECT_EQ(encrypt_params(plain, out, true, k.enc), int(framed.size()));
        EXPECT_EQ(out, r[3]);

        std::string text;
        // The result counts the cipher bytes behind the dash, which is the padded length and not
        // that of the text.
        EXPECT_EQ(decrypt_carvane_file_path_no_auth(framed, text, k.dec),
                  int(framed.size() - framed.find('-') - 1));
        EXPECT_EQ(text, plain);
        std::string line = r[3] + "\n";
        EXPECT_GT(decrypt_command_parameter(line, text, true, k.dec), 0);
        EXPECT_EQ(text, plain);
    }
}

TEST(FramedNames, PathKeyMatchesIndependentFraming) {
    for (const auto &r : kat_records("pathkey")) {
        std::string framed, text;
        ASSERT_EQ(encrypt_carvane_file_path(unhex(r[1]), framed, r[0]), 1);
        EXPECT_EQ(hex(framed), r[2]);
        // The last argument is the name shown when decryption fails, as the next test relies on.
        EXPECT_GT(decrypt_carvane_file_path(framed, text, r[0], "name"), 0);
        EXPECT_EQ(text, unhex(r[1]));
    }
}

TEST(FramedNames, PathKeyFailureEndsTheRun) {
    std::string framed, text;
    ASSERT_EQ(encrypt_carvane_file_path("/a/b", framed, "alice"), 1);
    // Without its dash the frame cannot be split into length and body. This decoder then ends the
    // process with code 23 instead of returning an error.
    framed.erase(framed.find('-'), 1);
    EXPECT_EXIT(decrypt_carvane_file_path(framed, text, "alice", "/a/b"), testing::ExitedWithCode(23),
                "decryption has failed for /a/b\n");
    std::string none;
    // Capturing has to begin before the call. An empty text is only reported and returns 0; the
    // process goes on.
    testing::internal::CaptureStderr();
    EXPECT_EQ(encrypt_carvane_file_path("", none, "alice"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error in compression\n");
}

TEST(FramedNames, EdgeCases) {
    Pair k = pair_for("edge");
    std::string framed, text;
    // Sixteen bytes fill one block exactly and get no extra padding block, so the frame is 5 + 16
    // = 21 bytes. The 20 letters further down are padded to 32.
    ASSERT_EQ(encrypt_carvane_file_path_no_auth("0123456789abcdef", framed, k.enc), 1);
    EXPECT_EQ(framed.substr(0, 5), "16:0-");
    EXPECT_EQ(framed.size(), 21u);
    EXPECT_EQ(decrypt_carvane_file_path_no_auth(framed, text, k.dec), 16);
    EXPECT_EQ(text, "0123456789abcdef");
    ASSERT_EQ(encrypt_carvane_file_path_no_auth("abcdefghijklmnopqrst", framed, k.enc), 1);
    EXPECT_EQ(framed.substr(0, 5), "32:0-");
    EXPECT_EQ(encrypt_carvane_file_path_no_auth("", framed, k.enc), 0);
    EXPECT_EQ(encrypt_params("", framed, true, k.enc), 0);
    // The 8192-byte limit of the staged forms; the dedup variant goes further.
    std::string long_text(8185, 'x');
    // 8185 bytes pad to 8192 cipher bytes, and the prefix "8192:0-" adds 7 more, which makes a
    // frame of 8199.
    EXPECT_EQ(encrypt_carvane_file_path_no_auth(long_text, framed, k.enc), 0);
    EXPECT_EQ(encrypt_carvane_file_path_no_auth_dedup(long_text, framed, k.enc), 1);
    EXPECT_EQ(decrypt_carvane_file_path_no_auth(framed, text, k.dec), 8192);
    EXPECT_EQ(text, long_text);
    // A wrong key is not detected here: the text is meaningless.
    Pair other = pair_for("other");
    ASSERT_EQ(encrypt_carvane_file_path_no_auth("some/path/name.txt", framed, k.enc), 1);
    decrypt_carvane_file_path_no_auth(framed, text, other.dec);
    EXPECT_NE(text, "some/path/name.txt");
}

TEST(FramedNames, RoundTripsNames) {
    Pair k = pair_for("names");
    // A fixed seed repeats the same names on each run, so a failure can be reproduced.
    std::mt19937 rng(77);
    // Lengths on both sides of the 16-byte block edge, plus the longest one tried here.
    std::vector<size_t> lens = {1, 15, 16, 17, 4095};
    for (int i = 0; i < 60; ++i)
        lens.push_back(1 + rng() % 4095);
    for (size_t len : lens) {
        const std::string name = random_name(len, rng);
        std::string framed, text, line;
        ASSERT_EQ(encrypt_carvane_file_path_no_auth(name, framed, k.enc), 1);
        // Rounds up to whole blocks: 15 gives 16, 17 gives 32 and 4095 gives 4096.
        ASSERT_EQ(decrypt_carvane_file_path_no_auth(framed, text, k.dec), int((len + 15) / 16 * 16));
        ASSERT_EQ(text, name);
        ASSERT_GT(encrypt_params(name, line, true, k.enc), 0);
        ASSERT_GT(decrypt_command_parameter(line, text, true, k.dec), 0);
        ASSERT_EQ(text, name);
    }
}

TEST(FramedNames, MalformedFramesAreRefused) {
    Pair k = pair_for("malformed");
    std::string good;
    ASSERT_EQ(encrypt_carvane_file_path_no_auth("abcdefghijklmnopqrstuvwxyz", good, k.enc),
              1); // "32:0-" + 32
    // Drops the 5 characters of "32:0-", leaving 32 cipher bytes that the cases put behind faulty
    // prefixes.
    const std::string body = good.substr(5);
    // The huge length is 2^32 + 16, which would look like a valid 16 if it were cut to 32 bits.
    struct Case {
        const char *what;
        std::string framed;
    } cases[] = {
        {"empty", ""},
        {"no dash", "32:0" + body},
        {"no colon", "32-" + body},
        {"length past the bytes present", "48:0-" + body},
        {"huge length", "4294967312:0-" + body},
        {"length not decimal", "3x:0-" + body},
        {"signed length", "-32:0-" + body},
        {"empty length", ":0-" + body},
        {"below one block", "15:0-" + body.substr(0, 15)},
        {"zero length", "0:0-"},
        {"truncated body", "32:0-" + body.substr(0, 31)},
    };
    for (const auto &c : cases) {
        // Starts out filled to show that a refusal also clears the output.
        std::string text = "junk";
        EXPECT_EQ(decrypt_carvane_file_path_no_auth(c.framed, text, k.dec), 0) << c.what;
        EXPECT_TRUE(text.empty()) << c.what;
        std::string raw = c.framed, out;
        int r = decrypt_command_parameter(raw, out, false, k.dec);
        // Here empty input gives 0 and a damaged frame -1, while the path decoder above returns 0
        // for both.
        EXPECT_EQ(r, c.framed.empty() ? 0 : -1) << c.what;
        std::string line = rs_carvanebase64(c.framed.data(), c.framed.size()) + "\n";
        r = decrypt_command_parameter(line, out, true, k.dec);
        EXPECT_EQ(r, c.framed.empty() ? 0 : -1) << c.what;
    }
    // A longer framed length field is accepted when the bytes are there.
    EXPECT_EQ(decrypt_carvane_file_path_no_auth("16:0-" + body, good, k.dec), 16);
    // A blank line counts as an empty parameter, not as an error, with or without encoding.
    for (const char *empty : {"", "\n", "\r\n"}) {
        std::string p = empty, out;
        EXPECT_EQ(decrypt_command_parameter(p, out, true, k.dec), 0);
        p = empty;
        EXPECT_EQ(decrypt_command_parameter(p, out, false, k.dec), 0);
    }
    std::string bad = "!!!not base64";
    std::string out;
    EXPECT_EQ(decrypt_command_parameter(bad, out, true, k.dec), -1);
}

TEST(Base64, MatchesIndependentEncoders) {
    auto recs = kat_records("b64");
    ASSERT_GE(recs.size(), 8u);
    for (const auto &r : recs) {
        const std::string bytes = unhex(r[0]);
        EXPECT_EQ(rs_base64(bytes.data(), bytes.size()), r[1]);
        EXPECT_EQ(rs_carvanebase64(bytes.data(), bytes.size()), r[2]);
        EXPECT_EQ(base64_encode1(bytes.data(), bytes.size()), r[3]);
        // Eight bits per byte spread over six-bit characters, rounded up and without "=": 1 byte
        // gives 2 characters, 3 bytes give 4.
        EXPECT_EQ(r[1].size(), (8 * bytes.size() + 5) / 6);

        for (const std::string *text : {&r[1], &r[3]}) { // "=" ends the unpadded decoder
            std::string s = *text;
            int n = rs_unbase64(s);
            // Rounds up as well, so 2 characters count as 2 bytes though they encode only one.
            // That is why just the first bytes.size() bytes are compared next; the shift decoder
            // returns the exact bytes.
            EXPECT_EQ(n, int((6 * r[1].size() + 7) / 8));
            EXPECT_EQ(s.substr(0, bytes.size()), bytes);
            std::string shifted = b64_decode_for_shift(text->data(), text->size());
            EXPECT_EQ(shifted, bytes);
        }
        std::string c = r[2];
        EXPECT_EQ(rs_carvaneunbase64(c), int((6 * r[2].size() + 7) / 8));
        EXPECT_EQ(c.substr(0, bytes.size()), bytes);
    }
}

TEST(Base64, Variants) {
    EXPECT_EQ(rs_base64("abc", 3), "YWJj");
    EXPECT_EQ(rs_carvanebase64("abc", 3), "YWJj");
    // Twenty-four set bits give the last alphabet character four times, "/" in one alphabet and
    // ")" in the other.
    EXPECT_EQ(rs_base64("\xff\xff\xff", 3), "////");
    EXPECT_EQ(rs_carvanebase64("\xff\xff\xff", 3), "))))");
    EXPECT_EQ(rs_base64(std::string(16, 'x').data(), 16).size(), 22u);
    // In place: the text behind the decoded bytes stays as it was; a last
    // byte that holds only fill bits is counted.
    std::string s = "YQ==tail";
    EXPECT_EQ(rs_unbase64(s), 2);
    EXPECT_EQ(s, std::string("a\0==tail", 8));
    s = "YWJj\nrest";
    EXPECT_EQ(rs_unbase64(s), 3);
    // Three decoded bytes overwrite "YWJ"; the fourth character and all from the newline on stay.
    EXPECT_EQ(s, "abcj\nrest");
    s = "a)b";
    EXPECT_EQ(rs_unbase64(s), 1); // ")" is not in the standard alphabet
    s = "a/b";
    EXPECT_EQ(rs_carvaneunbase64(s), 1);
    // The shift decoder stops at its length, "=" or a foreign character.
    EXPECT_EQ(b64_decode_for_shift("YWJjZGVm", 4), "abc");
    EXPECT_EQ(b64_decode_for_shift("YWJj*GVm", 8), "abc");
    // Only whole bytes come out here: 18 bits give 2, and the 6 bits of a lone "Y" give none.
    EXPECT_EQ(b64_decode_for_shift("YWI", 3), "ab");
    EXPECT_EQ(b64_decode_for_shift("Y", 1), "");
    EXPECT_EQ(b64_decode_for_shift(nullptr, 5), "");
}
