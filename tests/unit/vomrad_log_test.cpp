// The server log: line escaping, the argument vector as a JSON array, line
// fields.
#include <gtest/gtest.h>

#include "vlog.h"

using namespace vomra::vomrad;

namespace {

TEST(VomradLog, JsonArraysRoundTrip) {
    // Covers no strings, one empty string, and bytes that need escaping. The explicit length 4
    // keeps the zero byte inside its string.
    const std::vector<std::vector<std::string>> vectors = {
        {},
        {""},
        {"--server", "--sender", ".", "pelmora/docs"},
        {"a \"q\" \\ b", "tab\there", "nl\nx\r", std::string("\x01\x7f\0z", 4), "d\xC3\xA9j\xC3\xA0"},
    };
    for (const auto &v : vectors) {
        std::string json = encode_json_string_array(v);
        // Log fields are parted by tabs and entries by line ends, so no raw control byte may be
        // left. The unsigned type matters: as signed char, the bytes of a UTF-8 letter would be
        // negative and count as below 0x20.
        for (unsigned char c : json)
            EXPECT_FALSE(c < 0x20 || c == 0x7F) << json;
        EXPECT_EQ(decode_json_string_array(json), v) << json;
    }
    EXPECT_EQ(encode_json_string_array({"a\"b", "\x01"}), "[\"a\\\"b\",\"\\u0001\"]");
}

TEST(VomradLog, DecodesArraysWrittenByAnotherEncoder) {
    // Made with /usr/bin/python3: json.dumps(v, separators=(",", ":")) with and
    // without ensure_ascii, v = ["--server", "a \"q\" \\ b", "tab\there",
    // "nl\nx", "\x01\x7f", "d\u00e9j\u00e0", "", "\U0001F600"].
    const std::vector<std::string> expected = {"--server", "a \"q\" \\ b",    "tab\there",
                                               "nl\nx",    "\x01\x7f",        "d\xC3\xA9j\xC3\xA0",
                                               "",         "\xF0\x9F\x98\x80"};
    // The first text joins a surrogate pair into one four-byte character. The second holds a raw
    // 0x7F, which the decoder accepts although this encoder does not write it.
    for (
        const char *json : {
            R"(["--server","a \"q\" \\ b","tab\there","nl\nx","\u0001\u007f","d\u00e9j\u00e0","","\ud83d\ude00"])",
            "[\"--server\",\"a \\\"q\\\" \\\\ "
            "b\",\"tab\\there\",\"nl\\nx\",\"\\u0001\x7f\",\"d\xC3\xA9j\xC3\xA0\",\"\","
            "\"\xF0\x9F\x98\x80\"]",
        })
        EXPECT_EQ(decode_json_string_array(json), expected) << json;
}

TEST(VomradLog, RefusesWhatIsNotAnArrayOfStrings) {
    // Just the compact form is read: a blank before the array or behind an element is refused, and
    // so are half a surrogate pair and a raw tab.
    for (const char *bad :
         {"", "[", "]", "[\"a\"", "[\"a\",]", "[\"a\" ]", " [\"a\"]", "[\"a\"]x", "[1]", "[null]",
          "[\"\\x41\"]", "[\"\\u12\"]", "[\"\\ud800\"]", "[\"\\udc00\"]", "[\"a\tb\"]", "{}", "[\"\\\"]"})
        EXPECT_FALSE(decode_json_string_array(bad).has_value()) << bad;
}

TEST(VomradLog, LineFieldsAndEscaping) {
    // The text's own backslash stays single, so the result is for reading and cannot be decoded
    // back with certainty.
    EXPECT_EQ(escape_log_text("a\tb\nc\x7f\\d"), "a\\x09b\\x0Ac\\x7F\\d");
    auto l = parse_log_line("2024-01-02T03:04:05Z\t123\targv\t[\"--server\",\".\"]");
    ASSERT_TRUE(l.has_value());
    EXPECT_EQ(l->time, "2024-01-02T03:04:05Z");
    EXPECT_EQ(l->pid, 123);
    EXPECT_EQ(l->kind, "argv");
    EXPECT_EQ(l->text, "[\"--server\",\".\"]");
    // Four fields are needed, and the pid must be digits: an empty one, a letter in it or ten
    // digits are refused.
    for (const char *bad : {"", "a\tb\tc", "t\tx12\tk\ttext", "t\t\tk\ttext", "t\t1234567890\tk\ttext"})
        EXPECT_FALSE(parse_log_line(bad).has_value()) << bad;
}

} // namespace
