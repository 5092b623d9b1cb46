// Escaping of names for item lines (XML-like attribute values) and JSON.
#pragma once

#include <string>

namespace vomra {

// Longest escaped text; longer results are cut.
inline constexpr size_t k_escape_max = 4095;

// "&" "<" ">" "'" and the double quote become entities, in that order, so an
// entity already present in the name is escaped again.
std::string replace_items_for_xml(const std::string &source);

// Backslash, double quote, backspace, form feed, line feed, carriage return
// and tab become their backslash escapes; other control characters stay.
std::string replace_items_for_json(const std::string &source);

} // namespace vomra
