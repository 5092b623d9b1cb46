// Escaping of arbitrary byte strings (file names, paths) for the inside of a
// JSON string, so that any name gives valid JSON.
//
//   quote, backslash  backslash before it
//   BS FF LF CR TAB   \b \f \n \r \t
//   other bytes 00-1F \u00XX (lower-case hex)
//   well-formed UTF-8 copied unchanged (U+007F included)
//   any other byte    \uDCXX, XX the byte (lower-case hex: \udc80 .. \udcff)
//
// A byte that is not part of a well-formed UTF-8 sequence (a stray
// continuation byte, a cut sequence, an overlong form, an encoded surrogate,
// a value above U+10FFFF) cannot be written as text. It becomes the lone low
// surrogate U+DC00 + byte: valid JSON syntax, and a code point that
// well-formed UTF-8 never produces, so the original bytes can be recovered exactly (a
// reader decodes the string and turns each U+DC80..U+DCFF back into its
// byte; Python does this with the "surrogateescape" error handler).
//
// Escaping is per character, so escape(a + b) == escape(a) + escape(b)
// whenever `a` ends at an ASCII byte or `b` starts with one.
#pragma once

#include <string>
#include <string_view>

namespace vomra {

// Appends the escaped form of `text` to `out` (no surrounding quotes).
void append_json_escaped(std::string &out, std::string_view text);

// The escaped form of `text`.
std::string json_escaped(std::string_view text);

} // namespace vomra
