// Escaping of names for JSON strings: the escapes, well-formed UTF-8 kept,
// every byte of a malformed sequence as \udcXX, and escaping that composes
// over a path cut at an ASCII byte (what the listing relies on when it
// extends the escaped folder path by the escaped subfolder part).
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tools/json_escape.h"

using vomra::json_escaped;

namespace {

TEST(JsonEscape, KnownTexts) {
    const struct {
        std::string in, out;
    } table[] = {
        {"", ""},
        {"plain name.txt", "plain name.txt"},
        {"q\"b\\", "q\\\"b\\\\"},
        {"\b\f\n\r\t", "\\b\\f\\n\\r\\t"},
        {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
        {"\x7f/", "\x7f/"},
        // Well-formed UTF-8 of two, three and four bytes, and the edges of
        // each range.
        {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"},
        {"\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        // Malformed: stray continuation, lead bytes that never start a
        // sequence, cut sequences, overlong forms, surrogates, above U+10FFFF.
        {"\x80x\xbf", "\\udc80x\\udcbf"},
        {"\xc0\xaf\xc1\xbf", "\\udcc0\\udcaf\\udcc1\\udcbf"},
        {"\xf5\x80\x80\x80\xff\xfe", "\\udcf5\\udc80\\udc80\\udc80\\udcff\\udcfe"},
        {"\xc3", "\\udcc3"},
        {"\xe6\x97/", "\\udce6\\udc97/"},
        {"\xf0\x9f\x98", "\\udcf0\\udc9f\\udc98"},
        {"\xe0\x80\x80", "\\udce0\\udc80\\udc80"},
        {"\xed\xa0\x80", "\\udced\\udca0\\udc80"},
        {"\xf0\x8f\xbf\xbf", "\\udcf0\\udc8f\\udcbf\\udcbf"},
        {"\xf4\x90\x80\x80", "\\udcf4\\udc90\\udc80\\udc80"},
        // A bad byte inside a sequence ends it: the rest is read afresh.
        {"\xe6\x41\xc3\xa9", "\\udce6A\xc3\xa9"},
    };
    for (const auto &t : table)
        EXPECT_EQ(json_escaped(t.in), t.out) << testing::PrintToString(t.in);
}

TEST(JsonEscape, ComposesOverAPathCutAtAnAsciiByte) {
    std::mt19937 rng(19);
    const char pieces[] = {'a',    '/',    '"',    '\\',   '\n',   '\x01', '\x7f', '\x80', '\xbf',
                           '\xc3', '\xa9', '\xe6', '\x97', '\xf0', '\x9f', '\xed', '\xa0', '\xff'};
    for (int round = 0; round < 2000; ++round) {
        std::string a, b;
        for (int i = rng() % 8; i > 0; --i)
            a += pieces[rng() % sizeof pieces];
        for (int i = rng() % 8; i > 0; --i)
            b += pieces[rng() % sizeof pieces];
        // The joins the walk makes: "/" then the name after a folder path,
        // or the name alone after one that already ends with "/".
        const std::string whole = a + "/" + b;
        EXPECT_EQ(json_escaped(whole), json_escaped(a) + json_escaped("/" + b))
            << testing::PrintToString(whole);
        EXPECT_EQ(json_escaped(whole), json_escaped(a + "/") + json_escaped(b))
            << testing::PrintToString(whole);
    }
}

} // namespace
