// The decoders of the session opening: reply lines, the key-type line and
// the acceptance ints with their refusal texts.
#include <gtest/gtest.h>

#include "session/reply_lines.h"
#include "transfer/wire.h"

using namespace vomra;

namespace {

// Tables of raw server bytes run through the decoders, with the expected result beside each input.
// Some replies must match to the last character, so one trailing space turns an OK or account
// reply into a plain message, while key-type and challenge lines are known by how they begin. An
// acceptance is read through a WireReader as an int, followed by a text if the int is positive.
TEST(ReplyLines, KindsAndTheKeyTypeLine) {
    struct Case {
        std::string line;
        ReplyKind kind;
        bool selects_default;
    } cases[] = {
        {"au15swe", ReplyKind::new_accounts, false},
        {"au15swe ", ReplyKind::message, false},
        {"@VOMRAD: AUTHREQD abc", ReplyKind::auth_required, false},
        {"@VOMRAD KEY TYPE: DEFAULT", ReplyKind::key_type, true},
        {"@VOMRAD KEY TYPE: PRIVATE", ReplyKind::key_type, false},
        // A line that ends at its colon, or one after it, selects nothing.
        {"@VOMRAD KEY TYPE:", ReplyKind::key_type, false},
        {"@VOMRAD KEY TYPE: ", ReplyKind::key_type, false},
        {"@VOMRAD KEY TYPE", ReplyKind::key_type, false},
        {"@VOMRAD: OK", ReplyKind::ok, false},
        {"@VOMRAD: OK ", ReplyKind::message, false},
        {"@VOMRAD: EXIT", ReplyKind::exit, false},
        {"@ERROR: no", ReplyKind::error, false},
        {"@RE-SEND", ReplyKind::re_send, false},
        {"connection established", ReplyKind::connection_established, false},
    };
    for (const Case &c : cases) {
        // Both decoders see each row, so lines of other kinds must also select no default key.
        EXPECT_EQ(classify_reply_line(c.line), c.kind) << c.line;
        EXPECT_EQ(key_type_selects_default(c.line), c.selects_default) << c.line;
    }
    EXPECT_EQ(auth_challenge("@VOMRAD: AUTHREQD abc"), "abc");
    // A challenge of no characters comes back as an empty string.
    EXPECT_EQ(auth_challenge("@VOMRAD: AUTHREQD "), "");
}

TEST(ReplyLines, AcceptanceIntsAndTheirTexts) {
    auto i32 = [](int32_t v) {
        std::string s;
        append_int32(s, v);
        return s;
    };
    // Zero and negative ints accept; a positive int is the byte length of a refusal text, up to
    // 5119. The row announcing 5 bytes yields "ab" because the text stops at its NUL.
    struct Case {
        std::string bytes;
        Acceptance result;
        std::string text;
    } cases[] = {
        {i32(0), Acceptance::accepted, ""},
        {i32(-7), Acceptance::accepted, ""},
        {i32(3) + "no!", Acceptance::refused, "no!"},
        {i32(5) + std::string("ab\0cd", 5), Acceptance::refused, "ab"},
        {i32(5119) + std::string(5119, 'x'), Acceptance::refused, std::string(5119, 'x')},
        // Nothing is taken for a text longer than any server message.
        {i32(5120), Acceptance::too_long, ""},
        {i32(0x7FFFFFFF), Acceptance::too_long, ""},
        {i32(4) + "ab", Acceptance::truncated, ""},
    };
    for (const Case &c : cases) {
        WireReader r(c.bytes.data(), c.bytes.size());
        std::string text;
        int32_t announced = 0;
        EXPECT_EQ(decode_acceptance(r, text, announced), c.result) << c.bytes.size();
        EXPECT_EQ(text, c.text);
    }
}

} // namespace
