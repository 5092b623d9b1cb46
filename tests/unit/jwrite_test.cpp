// The JSON writer: layout with and without indentation, nesting, strings
// written as given, error codes and positions, number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "report/escape.h"
#include "report/jwrite.h"

using namespace vomra;

namespace {

// The loop value goes to jwOpen as its indentation flag and also picks the expected text, so one
// sequence of calls covers both layouts. With 1 a member stands on its own line, four spaces per
// level, with a space after the colon.
TEST(JWrite, FlatObjectWithAndWithoutIndentation) {
    for (int pretty : {1, 0}) {
        char buf[128];
        jwOpen(buf, sizeof buf, JW_OBJECT, pretty);
        jwObj_string("a", "x");
        jwObj_int("b", 5);
        EXPECT_EQ(jwClose(), JWRITE_OK);
        EXPECT_STREQ(buf, pretty ? "{\n    \"a\": \"x\",\n    \"b\": 5\n}" : "{\"a\":\"x\",\"b\":5}");
    }
}

// The calls must fit the container that is open at that moment: jwObj_ calls take a key and need
// an object, jwArr_ calls need an array. jwEnd goes back to the enclosing container, so once the
// array "k" has ended the next call is a jwObj_ one again.
TEST(JWrite, NestedObjectsAndArrays) {
    for (int pretty : {1, 0}) {
        char buf[512];
        jwOpen(buf, sizeof buf, JW_ARRAY, pretty);
        jwArr_object();
        jwObj_array("k");
        jwArr_int(1);
        jwArr_bool(1);
        jwArr_null();
        jwEnd();
        // A nested object ended with nothing in it is written as {} even with indentation, unlike
        // an empty root, which keeps a line break.
        jwObj_object("e");
        jwEnd();
        jwObj_bool("f", 0);
        jwObj_double("d", 0.25);
        jwObj_null("n");
        // Raw text goes in without quotes and is not laid out anew: [1,2] stays on one line in the
        // indented form too.
        jwObj_raw("r", "[1,2]");
        jwEnd();
        jwArr_string("s");
        jwArr_double(2.5);
        jwArr_raw("-7");
        jwArr_array();
        jwArr_object();
        jwEnd();
        jwEnd();
        EXPECT_EQ(jwClose(), JWRITE_OK);
        if (pretty)
            EXPECT_STREQ(buf, "[\n"
                              "    {\n"
                              "        \"k\": [\n"
                              "            1,\n"
                              "            true,\n"
                              "            null\n"
                              "        ],\n"
                              "        \"e\": {},\n"
                              "        \"f\": false,\n"
                              "        \"d\": 0.25,\n"
                              "        \"n\": null,\n"
                              "        \"r\": [1,2]\n"
                              "    },\n"
                              "    \"s\",\n"
                              "    2.5,\n"
                              "    -7,\n"
                              "    [\n"
                              "        {}\n"
                              "    ]\n"
                              "]");
        else
            EXPECT_STREQ(
                buf,
                "[{\"k\":[1,true,null],\"e\":{},\"f\":false,\"d\":0.25,\"n\":null,\"r\":[1,2]},\"s\",2.5,-7,"
                "[{}]]");
    }
}

TEST(JWrite, EmptyRootsAndAReopenedWriter) {
    char buf[16];
    jwOpen(buf, sizeof buf, JW_OBJECT, 1);
    EXPECT_EQ(jwClose(), JWRITE_OK);
    EXPECT_STREQ(buf, "{\n}");
    jwOpen(buf, sizeof buf, JW_ARRAY, 0); // a new text clears the buffer and the state
    EXPECT_EQ(jwClose(), JWRITE_OK);
    EXPECT_STREQ(buf, "[]");
}

TEST(JWrite, StringsAreWrittenAsGiven) {
    char buf[128];
    jwOpen(buf, sizeof buf, JW_OBJECT, 0);
    // Callers escape first; the writer adds nothing of its own.
    jwObj_string("p", replace_items_for_json("a\tb\\c\"d").c_str());
    // The literal holds two backslashes and two are expected back; a writer that escaped for
    // itself would give four.
    jwObj_string("q", "already \\\\ escaped");
    EXPECT_EQ(jwClose(), JWRITE_OK);
    EXPECT_STREQ(buf, "{\"p\":\"a\\tb\\\\c\\\"d\",\"q\":\"already \\\\ escaped\"}");
}

// Positions count jwOpen as call 1, then the calls that add a value or open a container, but not
// jwEnd. In "array value into object" jwObj_int is 2 and the failing jwArr_int 3. In "too many
// ends" jwObj_object is 2 and the failing second jwEnd leaves the position at 2.
TEST(JWrite, ErrorCodesPositionsAndTexts) {
    struct Case {
        const char *what;
        int root;
        void (*calls)();
        int code;
        int pos;
        const char *text; // the text left in the buffer
    } cases[] = {
        {"array value into object", JW_OBJECT,
         [] {
             jwObj_int("a", 1);
             jwArr_int(2);
         },
         JWRITE_NOT_ARRAY, 3, "{\"a\":1"},
        {"key/value into array", JW_ARRAY, [] { jwObj_int("a", 1); }, JWRITE_NOT_OBJECT, 2, "["},
        {"end at the root", JW_OBJECT, [] { jwEnd(); }, JWRITE_STACK_EMPTY, 1, "{"},
        {"too many ends", JW_OBJECT,
         [] {
             jwObj_object("o");
             jwEnd();
             jwEnd();
         },
         JWRITE_STACK_EMPTY, 2, "{\"o\":{}"},
        {"close with an open object", JW_OBJECT, [] { jwObj_object("o"); }, JWRITE_NEST_ERROR, 2, "{\"o\":{"},
        {"first error wins", JW_ARRAY,
         [] {
             jwObj_int("a", 1);
             jwEnd();
             jwArr_int(3);
         },
         JWRITE_NOT_OBJECT, 2, "["},
    };
    for (const Case &c : cases) {
        char buf[64];
        jwOpen(buf, sizeof buf, c.root, 0);
        c.calls();
        EXPECT_EQ(jwClose(), c.code) << c.what;
        EXPECT_EQ(jwErrorPos(), c.pos) << c.what;
        // The failing call and those after it add nothing, so the buffer keeps the terminated text
        // from before the error.
        EXPECT_STREQ(buf, c.text) << c.what;
        EXPECT_EQ(jwClose(), c.code) << c.what; // later calls only repeat the error
    }
    const char *texts[] = {"OK",
                           "output buffer full",
                           "tried to write Array value into Object",
                           "tried to write Object key/value into Array",
                           "array/object nesting > JWRITE_STACK_DEPTH",
                           "stack underflow error (too many 'end's)",
                           "nesting error, not all objects closed when jwClose() called"};
    // The array index is the numeric code, so a new or renumbered code needs its text moved here
    // as well.
    for (int code = 0; code <= 6; ++code)
        EXPECT_STREQ(jwErrorToString(code), texts[code]);
    EXPECT_STREQ(jwErrorToString(7), "Unknown error");
    EXPECT_STREQ(jwErrorToString(-1), "Unknown error");
}

TEST(JWrite, FullBufferCutsTheTextAndKeepsItTerminated) {
    struct Case {
        uint32_t size;
        const char *text;
        int code;
    } cases[] = {
        {1, "", JWRITE_BUF_FULL},
        {8, "{\"key\":", JWRITE_BUF_FULL},
        {15, "{\"key\":\"value\"", JWRITE_BUF_FULL}, // the closing brace does not fit
        {16, "{\"key\":\"value\"}", JWRITE_OK},      // 15 characters and the terminator
    };
    for (const Case &c : cases) {
        // jwOpen is told c.size while the vector has one byte more, so a character or terminator
        // written one too far replaces the Z. Size 8 holds the 7 characters {"key": and the
        // terminator.
        std::vector<char> buf(c.size + 1, 'Z'); // one guard byte past the given size
        jwOpen(buf.data(), c.size, JW_OBJECT, 0);
        jwObj_string("key", "value");
        EXPECT_EQ(jwClose(), c.code) << c.size;
        EXPECT_STREQ(buf.data(), c.text) << c.size;
        EXPECT_EQ(buf[c.size], 'Z') << c.size;
    }
    // A null buffer is reported as full even though the size given is 100.
    jwOpen(nullptr, 100, JW_ARRAY, 0);
    EXPECT_EQ(jwClose(), JWRITE_BUF_FULL);
}

TEST(JWrite, NestingDepthIsLimited) {
    std::vector<char> buf(4096);
    // 31 levels below the root are allowed.
    jwOpen(buf.data(), static_cast<uint32_t>(buf.size()), JW_ARRAY, 0);
    // The root takes one of the JWRITE_STACK_DEPTH levels, so the loop opens one fewer. The 32
    // brackets expected below also tie the test to a depth of 32.
    for (int i = 0; i < JWRITE_STACK_DEPTH - 1; ++i)
        jwArr_array();
    for (int i = 0; i < JWRITE_STACK_DEPTH - 1; ++i)
        jwEnd();
    EXPECT_EQ(jwClose(), JWRITE_OK);
    EXPECT_EQ(std::string(buf.data()), std::string(32, '[') + std::string(32, ']'));
    // The 32nd is not.
    jwOpen(buf.data(), static_cast<uint32_t>(buf.size()), JW_OBJECT, 0);
    for (int i = 0; i < JWRITE_STACK_DEPTH - 1; ++i)
        jwObj_object("o");
    jwObj_object("x");
    EXPECT_EQ(jwClose(), JWRITE_STACK_FULL);
    // jwOpen is call 1, the 31 nested objects are calls 2 to 32, and the refused one is call 33.
    EXPECT_EQ(jwErrorPos(), 1 + JWRITE_STACK_DEPTH);
}

// The smallest value has no positive counterpart in int32_t, so a conversion that negates first
// needs a wider or unsigned type for it.
TEST(JWrite, IntegerTexts) {
    struct Case {
        int32_t value;
        const char *text;
    } cases[] = {{0, "0"},
                 {5, "5"},
                 {-5, "-5"},
                 {1234567890, "1234567890"},
                 {std::numeric_limits<int32_t>::max(), "2147483647"},
                 {std::numeric_limits<int32_t>::min(), "-2147483648"}};
    for (const Case &c : cases)
        EXPECT_EQ(modp_itoa10(c.value), c.text) << c.value;
}

// Counted in units of the last digit kept, 0.25 with one digit is 2.5, where 2 is even and stays,
// and 0.75 is 7.5, where 7 is odd and becomes 8. Plain numbers lose their trailing zeros and then
// the point, so 3.0 gives 3; the exponent form keeps its zeros.
TEST(JWrite, DoubleTexts) {
    struct Case {
        double value;
        int prec;
        const char *text;
    } cases[] = {
        {0.1, 6, "0.1"},
        {2.5, 6, "2.5"},
        {3.0, 6, "3"},
        {-2.5, 6, "-2.5"},
        {0.000001, 6, "0.000001"},
        {0.9999999, 6, "1"}, // the rounded fraction carries into the whole part
        {1e10, 6, "1.000000e+10"},
        {-1e10, 6, "-1.000000e+10"},
        {2147483647.0, 6, "2147483647"},
        {0.25, 1, "0.2"}, // tie with an even fraction stays
        {0.75, 1, "0.8"}, // tie with an odd fraction rounds up
        {0.05, 1, "0.1"}, // tie with a zero fraction rounds up
        {0.5, 0, "0"},    // precision 0: half to even
        {1.5, 0, "2"},
        {2.5, 0, "2"},
        {2.6, 0, "3"},
        {0.123456789012, 12, "0.123456789"}, // precision clamped to 9
        {1.5, -3, "2"},                      // and to 0
        {std::nan(""), 6, "nan"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(modp_dtoa2(c.value, c.prec), c.text) << c.value << " " << c.prec;

    // jwObj_double has no precision argument; one third comes out with six digits after the point.
    char buf[64];
    jwOpen(buf, sizeof buf, JW_OBJECT, 0);
    jwObj_double("a", 1.0 / 3.0);
    jwObj_double("b", std::nan(""));
    EXPECT_EQ(jwClose(), JWRITE_OK);
    EXPECT_STREQ(buf, "{\"a\":0.333333,\"b\":nan}");
}

} // namespace
