/*
 * Writes JSON text piece by piece into the caller's buffer. jwOpen resets the one shared control
 * block; the jwObj_ and jwArr_ calls check through jwObjBegin or jwArrBegin that the innermost
 * open node has the matching type, then write a value or open a nested node with jwPush. jwEnd
 * closes nested nodes and jwClose the root. Characters reach the buffer through jwPutch, which
 * guards its end, and the first error recorded in the block silences later element calls. The
 * modp_ functions turn numbers into text and touch none of this state.
 */
#include "report/jwrite.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace vomra {

namespace {

// One open object or array. Its element count tells the next element whether a comma goes first,
// and jwEnd whether the closing bracket needs its own line.
struct JwNodeStack {
    int nodeType = JW_OBJECT;
    int elementNo = 0; // elements written into this object or array so far
};

struct JWriteControl {
    char *buffer = nullptr;
    uint32_t buflen = 0;
    uint32_t pos = 0; // next write position
    int error = JWRITE_OK;
    int callNo = 0;
    JwNodeStack nodeStack[JWRITE_STACK_DEPTH];
    // Index of the innermost open node; 0 is the root.
    int stackpos = 0;
    int isPretty = 0;
};

JWriteControl jwc;

// The one guarded write: a character is stored while room is left before the
// terminating zero, else the text is full.
void jwPutch(char c) {
    // The buflen test has to precede the subtraction, which would wrap around for 0. With a buflen
    // of 4, three characters fit.
    if (jwc.buffer && jwc.buflen > 0 && jwc.pos < jwc.buflen - 1) {
        jwc.buffer[jwc.pos++] = c;
    } else if (jwc.error == JWRITE_OK) {
        jwc.error = JWRITE_BUF_FULL;
    }
}

void jwPutraw(const char *text) {
    if (!text) return;
    for (; *text; ++text)
        jwPutch(*text);
}

// A null text gives an empty pair of quotes, because jwPutraw skips it.
void jwPutstr(const char *text) {
    jwPutch('"');
    jwPutraw(text);
    jwPutch('"');
}

// A line feed and four spaces per open level below the innermost entry.
void jwPretty() {
    if (!jwc.isPretty) return;
    jwPutch('\n');
    for (int i = 0; i <= jwc.stackpos; ++i)
        jwPutraw("    ");
}

// Starts an element of the current object: comma, indentation, key. Returns
// false when nothing more may be written for it.
bool jwObjBegin(const char *key) {
    if (jwc.error != JWRITE_OK) return false;
    ++jwc.callNo;
    JwNodeStack &node = jwc.nodeStack[jwc.stackpos];
    if (node.nodeType != JW_OBJECT) {
        jwc.error = JWRITE_NOT_OBJECT;
        return false;
    }
    if (node.elementNo++ > 0) jwPutch(',');
    jwPretty();
    jwPutstr(key);
    jwPutch(':');
    if (jwc.isPretty) jwPutch(' ');
    // True even if the buffer filled up during the key: jwPutch then drops the value's characters
    // and the error stays set.
    return true;
}

// Starts an element of the current array: comma and indentation.
bool jwArrBegin() {
    if (jwc.error != JWRITE_OK) return false;
    ++jwc.callNo;
    JwNodeStack &node = jwc.nodeStack[jwc.stackpos];
    if (node.nodeType != JW_ARRAY) {
        jwc.error = JWRITE_NOT_ARRAY;
        return false;
    }
    if (node.elementNo++ > 0) jwPutch(',');
    jwPretty();
    return true;
}

void jwPush(int nodeType) {
    // The root takes index 0, so a depth of 32 allows 31 nested levels. A refused level writes no
    // bracket.
    if (jwc.stackpos + 1 >= JWRITE_STACK_DEPTH) {
        if (jwc.error == JWRITE_OK) jwc.error = JWRITE_STACK_FULL;
        return;
    }
    jwPutch(nodeType == JW_OBJECT ? '{' : '[');
    ++jwc.stackpos;
    // The slot may still hold the count of an earlier sibling, which would put a comma before the
    // new node's first element.
    jwc.nodeStack[jwc.stackpos] = JwNodeStack{nodeType, 0};
}

const char *bool_text(int one_or_zero) {
    return one_or_zero ? "true" : "false";
}

} // namespace

void jwOpen(char *buffer, uint32_t buflen, int root_type, int is_pretty) {
    jwc = JWriteControl{};
    jwc.buffer = buffer;
    // A null buffer counts as length 0, so the opening bracket below already records
    // JWRITE_BUF_FULL.
    jwc.buflen = buffer ? buflen : 0;
    // This clearing supplies the terminating zero; no later step writes one.
    if (jwc.buflen) memset(buffer, 0, jwc.buflen);
    jwc.callNo = 1;
    jwc.isPretty = is_pretty;
    jwc.nodeStack[0] = JwNodeStack{root_type == JW_ARRAY ? JW_ARRAY : JW_OBJECT, 0};
    jwPutch(jwc.nodeStack[0].nodeType == JW_OBJECT ? '{' : '[');
}

int jwClose() {
    if (jwc.error != JWRITE_OK) return jwc.error;
    if (jwc.stackpos != 0) {
        jwc.error = JWRITE_NEST_ERROR;
        return jwc.error;
    }
    if (jwc.isPretty) jwPutch('\n');
    jwPutch(jwc.nodeStack[0].nodeType == JW_OBJECT ? '}' : ']');
    // Read after the bracket, since that write may be the one that finds the buffer full.
    return jwc.error;
}

int jwEnd() {
    if (jwc.error != JWRITE_OK) return jwc.error;
    if (jwc.stackpos == 0) {
        jwc.error = JWRITE_STACK_EMPTY;
        return jwc.error;
    }
    // Popping first makes stackpos the parent's index, which aligns the bracket with the line that
    // opened the node: four spaces for a child of the root. An empty node closes on the same line.
    const JwNodeStack node = jwc.nodeStack[jwc.stackpos--];
    if (node.elementNo > 0 && jwc.isPretty) {
        jwPutch('\n');
        for (int i = 0; i < jwc.stackpos + 1; ++i)
            jwPutraw("    ");
    }
    jwPutch(node.nodeType == JW_OBJECT ? '}' : ']');
    return jwc.error;
}

// jwOpen is call 1, so the first element is call 2. Element calls after an error return before
// counting, which freezes the number. jwEnd and jwClose do not count, so their own errors show the
// last element call.
int jwErrorPos() {
    return jwc.callNo;
}

const char *jwErrorToString(int err) {
    switch (err) {
    case JWRITE_OK:
        return "OK";
    case JWRITE_BUF_FULL:
        return "output buffer full";
    case JWRITE_NOT_ARRAY:
        return "tried to write Array value into Object";
    case JWRITE_NOT_OBJECT:
        return "tried to write Object key/value into Array";
    case JWRITE_STACK_FULL:
        return "array/object nesting > JWRITE_STACK_DEPTH";
    case JWRITE_STACK_EMPTY:
        return "stack underflow error (too many 'end's)";
    case JWRITE_NEST_ERROR:
        return "nesting error, not all objects closed when jwClose() called";
    default:
        return "Unknown error";
    }
}

void jwObj_string(const char *key, const char *value) {
    if (jwObjBegin(key)) jwPutstr(value);
}
void jwObj_int(const char *key, int32_t value) {
    // The temporary string lives until the full expression ends, so its c_str() stays valid while
    // jwPutraw copies it.
    if (jwObjBegin(key)) jwPutraw(modp_itoa10(value).c_str());
}
void jwObj_double(const char *key, double value) {
    if (jwObjBegin(key)) jwPutraw(modp_dtoa2(value, 6).c_str());
}
void jwObj_bool(const char *key, int one_or_zero) {
    if (jwObjBegin(key)) jwPutraw(bool_text(one_or_zero));
}
void jwObj_null(const char *key) {
    if (jwObjBegin(key)) jwPutraw("null");
}
void jwObj_raw(const char *key, const char *rawtext) {
    if (jwObjBegin(key)) jwPutraw(rawtext);
}
// Later elements belong to the new object until jwEnd returns to the parent.
void jwObj_object(const char *key) {
    if (jwObjBegin(key)) jwPush(JW_OBJECT);
}
void jwObj_array(const char *key) {
    if (jwObjBegin(key)) jwPush(JW_ARRAY);
}

void jwArr_string(const char *value) {
    if (jwArrBegin()) jwPutstr(value);
}
void jwArr_int(int32_t value) {
    if (jwArrBegin()) jwPutraw(modp_itoa10(value).c_str());
}
void jwArr_double(double value) {
    if (jwArrBegin()) jwPutraw(modp_dtoa2(value, 6).c_str());
}
void jwArr_bool(int one_or_zero) {
    if (jwArrBegin()) jwPutraw(bool_text(one_or_zero));
}
void jwArr_null() {
    if (jwArrBegin()) jwPutraw("null");
}
void jwArr_raw(const char *rawtext) {
    if (jwArrBegin()) jwPutraw(rawtext);
}
// The new object takes jwObj_ calls although its parent is an array; a jwArr_ call inside it
// records JWRITE_NOT_ARRAY.
void jwArr_object() {
    if (jwArrBegin()) jwPush(JW_OBJECT);
}
void jwArr_array() {
    if (jwArrBegin()) jwPush(JW_ARRAY);
}

std::string modp_itoa10(int32_t value) {
    // Work on the magnitude as a 64-bit value so that the smallest int has one.
    int64_t v = value;
    const bool neg = v < 0;
    uint64_t mag = static_cast<uint64_t>(neg ? -v : v);
    std::string digits;
    // Digits come out lowest first, hence the insertion at the front. The body runs at least once,
    // so 0 gives "0".
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + mag % 10));
        mag /= 10;
    } while (mag);
    return neg ? "-" + digits : digits;
}

std::string modp_dtoa2(double value, int prec) {
    static const uint32_t pow10[] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};
    if (std::isnan(value)) return "nan";
    if (prec < 0) prec = 0;
    // pow10 ends at index 9, and 1000000000 still fits the 32-bit fraction.
    if (prec > 9) prec = 9;
    // Infinity also leaves here, before the casts below, which could not represent it. prec has no
    // effect on this form.
    if (std::fabs(value) > 2147483647.0) {
        char buf[64];
        snprintf(buf, sizeof buf, "%e", value);
        return buf;
    }
    const bool neg = value < 0;
    if (neg) value = -value;

    uint64_t whole = static_cast<uint64_t>(value);
    uint32_t frac = 0;
    if (prec == 0) {
        // Whole part rounded half to even.
        const double diff = value - static_cast<double>(whole);
        // 2.5 stays 2 and 3.5 becomes 4.
        if (diff > 0.5 || (diff == 0.5 && (whole & 1))) ++whole;
    } else {
        const double scaled = (value - static_cast<double>(whole)) * pow10[prec];
        frac = static_cast<uint32_t>(scaled);
        const double diff = scaled - frac;
        // An exact tie rounds up from an odd or zero fraction and stays at other even ones: with
        // one digit, 0.25 gives 0.2 and 0.75 gives 0.8.
        if (diff > 0.5 || (diff == 0.5 && (frac == 0 || (frac & 1)))) {
            ++frac;
            // With three digits, 1.9996 scales to about 999.6 and rounds to 1000, so the result is
            // "2".
            if (frac >= pow10[prec]) { // the rounded fraction carries into the whole part
                frac = 0;
                ++whole;
            }
        }
    }

    std::string out = neg ? "-" : "";
    out += std::to_string(whole);
    if (frac > 0) {
        std::string digits = std::to_string(frac);
        // The number has lost its leading zeros: 1.05 with six digits holds 50000, is padded to
        // "050000" and then trimmed to "05".
        digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
        while (!digits.empty() && digits.back() == '0')
            digits.pop_back();
        out += '.';
        out += digits;
    }
    return out;
}

} // namespace vomra
