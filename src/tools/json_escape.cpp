#include "tools/json_escape.h"

namespace vomra {

namespace {

const char k_hex[] = "0123456789abcdef";
constexpr std::string_view k_short_escaped = "\"\\\b\f\n\r\t";
constexpr std::string_view k_short_letter = "\"\\bfnrt";

// Bytes that are copied as they are when they stand alone: printable ASCII
// other than the quote and the backslash, and DEL.
constexpr bool plain_ascii(unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

bool continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence of two or more bytes at `p`
// (`n` bytes available), 0 when the lead byte does not start one.
size_t utf8_sequence(const unsigned char *p, size_t n) {
    const unsigned char c = p[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0; // no overlong forms
        else if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90; // no overlong forms
        else if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    if (n < len || p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < len; ++i)
        if (!continuation(p[i])) return 0;
    return len;
}

void append_u_escape(std::string &out, unsigned hi_byte, unsigned char c) {
    const char esc[6] = {'\\', 'u', k_hex[hi_byte >> 4], k_hex[hi_byte & 15], k_hex[c >> 4], k_hex[c & 15]};
    out.append(esc, sizeof esc);
}

} // namespace

void append_json_escaped(std::string &out, std::string_view text) {
    const auto *p = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        // Runs of plain ASCII are copied in one piece.
        size_t run = i;
        while (run < n && plain_ascii(p[run]))
            ++run;
        if (run > i) {
            out.append(text.data() + i, run - i);
            i = run;
            if (i == n) break;
        }
        const unsigned char c = p[i];
        if (c >= 0x80) {
            if (size_t len = utf8_sequence(p + i, n - i)) {
                out.append(text.data() + i, len);
                i += len;
            } else {
                append_u_escape(out, 0xDC, c);
                ++i;
            }
            continue;
        }
        // The quote, the backslash and five control characters have a short
        // escape; the other control characters the six-character one.
        if (size_t k = k_short_escaped.find(static_cast<char>(c)); k != std::string_view::npos) {
            out += '\\';
            out += k_short_letter[k];
        } else {
            append_u_escape(out, 0x00, c);
        }
        ++i;
    }
}

std::string json_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    append_json_escaped(out, text);
    return out;
}

} // namespace vomra
