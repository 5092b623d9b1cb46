/*
 * Checks the text encoder and its decoder against each other, against fixture records holding the
 * expected encodings, and at the limits of what they accept. Most tests go through encode_ok,
 * which takes the text, a kind (1 or 2) and a user name, and then decode the result with the same
 * kind and user. The failure tests call the encoder directly to compare its messages. The last
 * test covers string_encode, which delivers the result to a file, a string or standard output and
 * can end the process.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "kat_fixture.h"
#include "protect/pathcrypt.h"
#include "protect/strencode.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// The check is non-fatal: a failed encode is reported with its message, and the caller carries on
// with whatever the encoder left in the result.
std::string encode_ok(const std::string &input, int kind, const std::string &user) {
    std::string encoded, error;
    EXPECT_TRUE(string_encode_text(input, kind, user, encoded, error)) << error;
    return encoded;
}

std::string temp_path(const char *tag) {
    // The process id keeps test runs going on at the same time from sharing a file.
    return testing::TempDir() + "vomra_strenc_" + tag + "_" + std::to_string(getpid());
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

TEST(StringEncode, MatchesIndependentEncoding) {
    auto recs = kat_records("strenc");
    // Without this minimum, an empty fixture would let the loop pass with nothing checked.
    ASSERT_GE(recs.size(), 7u);
    for (const auto &r : recs) {
        const int kind = std::stoi(r[0]);
        EXPECT_EQ(encode_ok(r[2], kind, r[1]), r[3]) << r[2];
        EXPECT_EQ(string_decode(r[3], kind, r[1]), r[2]);
    }
}

TEST(StringEncode, EdgeCases) {
    // These 19 bytes are 152 bits, so 26 six-bit characters; padded base64 would give 28, so the
    // size also shows that no "=" is added.
    EXPECT_EQ(encode_ok("hello", 1, "").size(), 26u); // base64 of "16-" and 16 bytes
    const std::string sixteen = "0123456789abcdef";
    EXPECT_EQ(string_decode(encode_ok(sixteen, 1, ""), 1, ""), sixteen);
    // Kind 2 is bound to the user name (in lower case).
    const std::string a = encode_ok("hello", 2, "alice"), b = encode_ok("hello", 2, "bob");
    EXPECT_NE(a, b);
    EXPECT_NE(string_decode(a, 2, "bob"), "hello");
    EXPECT_EQ(encode_ok("hello", 2, "ALICE"), a);
    // Undecodable texts give an empty or meaningless result, never a crash.
    for (const char *bad : {"", "!!!", "MTYt", "OTk5LQ", "LQ", "YWJj", "MTYtAAAA"})
        EXPECT_NE(string_decode(bad, 1, ""), "hello") << bad;
}

TEST(StringEncode, FailuresGiveTheirMessages) {
    // The length 3057 is just too long: in 16-byte blocks it becomes 3072 bytes, with "3072-" in
    // front 3077, and that takes 4103 base64 characters where 4095 fit. The nul case passes its
    // length of 10 explicitly, or the string would end at the nul.
    struct Case {
        std::string input;
        int kind;
        std::string user;
        const char *error;
    } cases[] = {
        {"hello", 2, "", "@ERROR:failed to encrypt\n"},
        {std::string(3057, 'x'), 1, "", "@ERROR:failed to encode\n"},
        {std::string(3057, 'x'), 2, "bob", "@ERROR:failed to encrypt\n"},
        {std::string("nul\0inside", 10), 1, "", "@ERROR:failed to encode\n"},
        {"f05z6d9qA8!!!!", 1, "", "failed to decode input string.\n"},
        {"hello", 3, "", "@ERROR:failed to encode\n"},
    };
    for (const auto &c : cases) {
        // Starts non-empty so that the last check proves a failure clears it.
        std::string encoded = "x", error;
        EXPECT_FALSE(string_encode_text(c.input, c.kind, c.user, encoded, error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(encoded.empty());
    }
    // The longest text whose encoding fits a 4096-byte buffer.
    const std::string longest(k_strenc_input_max, 'y');
    const std::string enc = encode_ok(longest, 1, "");
    EXPECT_LE(enc.size(), 4095u);
    EXPECT_EQ(string_decode(enc, 1, ""), longest);
}

TEST(StringEncode, PreEncodedInput) {
    auto recs = kat_records("preenc");
    ASSERT_GE(recs.size(), 4u);
    for (const auto &r : recs) {
        std::string unwrapped, encoded, error;
        // Drops the 10-character marker; an empty second field marks a record whose unwrapping
        // must fail.
        const int ok = b64_process_string(r[0].substr(10), unwrapped);
        if (r[1].empty()) {
            EXPECT_EQ(ok, 0) << r[0];
            EXPECT_FALSE(string_encode_text(r[0], 1, "", encoded, error));
            EXPECT_EQ(error, "failed to decode input string.\n");
        } else {
            EXPECT_EQ(ok, 1) << r[0];
            EXPECT_EQ(unwrapped, r[1]);
            // Marked input is unwrapped before encoding, so it must give the same result as its
            // plain text.
            EXPECT_EQ(encode_ok(r[0], 1, ""), encode_ok(r[1], 1, ""));
        }
    }
    // The marker alone (10 characters) is not a pre-encoded input.
    EXPECT_EQ(string_decode(encode_ok("f05z6d9qA8", 1, ""), 1, ""), "f05z6d9qA8");
}

TEST(StringEncode, RoundTrips) {
    std::mt19937 rng(31);
    for (int i = 0; i < 40; ++i) {
        std::string s(1 + rng() % k_strenc_input_max, 'a');
        for (char &c : s)
            c = static_cast<char>(33 + rng() % 94);
        // A text that happens to start with the marker would be unwrapped first and so not come
        // back unchanged.
        if (s.rfind(k_pre_encoded_marker, 0) == 0) continue;
        const int kind = 1 + i % 2;
        EXPECT_EQ(string_decode(encode_ok(s, kind, "user"), kind, "user"), s);
    }
}

TEST(StringEncode, OutputPaths) {
    const std::string path = temp_path("out");
    std::string result;
    string_encode("hello", &path, 1, false, &result, "");
    EXPECT_EQ(slurp(path), encode_ok("hello", 1, ""));
    EXPECT_EQ(result, slurp(path));
    result.clear();
    string_encode("hello", nullptr, 2, false, &result, "alice");
    EXPECT_EQ(result, encode_ok("hello", 2, "alice"));
    // With the display flag the program ends with 0, also after a failure.
    std::remove(path.c_str());
    // The statement runs in a child process, so its exit does not end the test. The file it writes
    // stays visible here, and the earlier removal ensures that it is the child's.
    EXPECT_EXIT(string_encode("secret", &path, 1, true, nullptr, ""), testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(path), encode_ok("secret", 1, ""));
    EXPECT_EXIT(string_encode("hello", nullptr, 2, true, nullptr, ""), testing::ExitedWithCode(0),
                "@ERROR:failed to encrypt\n");
    // Here the display flag is off, yet bad marked input still ends the program with 0.
    EXPECT_EXIT(string_encode("f05z6d9qA8####", nullptr, 1, false, nullptr, ""), testing::ExitedWithCode(0),
                "failed to decode input string.\n");
    std::remove(path.c_str());
    // What the display flag prints, read back from the child's standard output.
    const std::string shown = temp_path("shown");
    // EXPECT_EXIT matches only standard error, so the child sends its standard output to a file.
    EXPECT_EXIT(
        {
            if (!freopen(shown.c_str(), "w", stdout)) abort();
            string_encode("secret", nullptr, 1, true, nullptr, "");
        },
        testing::ExitedWithCode(0), "");
    EXPECT_EQ(slurp(shown), "Encoded string=" + encode_ok("secret", 1, "") + "\n");
    EXPECT_EXIT(
        {
            if (!freopen(shown.c_str(), "w", stdout)) abort();
            string_encode("secret", nullptr, 2, true, nullptr, "Bob");
        },
        testing::ExitedWithCode(0), "");
    // Kind 2 prints the bare encoding, without the "Encoded string=" label of kind 1.
    EXPECT_EQ(slurp(shown), encode_ok("secret", 2, "bob") + "\n");
    std::remove(shown.c_str());
}
