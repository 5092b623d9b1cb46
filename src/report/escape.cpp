/*
 * Escapes names by running one replacement pass over the whole text for each special character, so
 * the order of a table decides the result. The two public functions differ in their tables alone;
 * the shared template cuts the source to k_escape_max characters first, and each pass cuts its own
 * output again.
 */
#include "report/escape.h"

#include <utility>

namespace vomra {

namespace {

// One pass: every occurrence of `from` is replaced; the result is cut at
// k_escape_max characters.
std::string replace_pass(const std::string &text, char from, const char *to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from)
            out += to;
        else
            out += c;
        if (out.size() >= k_escape_max) break;
    }
    // The last replacement can overshoot the limit: 4094 characters plus a five-character entity
    // make 4099.
    if (out.size() > k_escape_max) out.resize(k_escape_max);
    return out;
}

template <size_t N> std::string escape(const std::string &source, const std::pair<char, const char *> (&passes)[N]) {
    std::string text = source.substr(0, k_escape_max);
    for (const auto &[from, to] : passes) text = replace_pass(text, from, to);
    return text;
}

} // namespace

std::string replace_items_for_xml(const std::string &source) {
    static const std::pair<char, const char *> passes[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'\'', "&apos;"}, {'"', "&quot;"}};
    return escape(source, passes);
}

std::string replace_items_for_json(const std::string &source) {
    // Backslash must come first: a later pass would otherwise have its own backslashes doubled.
    static const std::pair<char, const char *> passes[] = {{'\\', "\\\\"}, {'"', "\\\""}, {'\b', "\\b"}, {'\f', "\\f"},
                                                           {'\n', "\\n"},  {'\r', "\\r"},  {'\t', "\\t"}};
    return escape(source, passes);
}

} // namespace vomra
