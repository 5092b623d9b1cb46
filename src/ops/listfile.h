// The list files ("--files-from") some operations send line by line.
#pragma once

#include <string>

namespace vomra {

enum class ListRead { ok, cannot_open, cannot_read };
// Reads the whole file `name` into `text`, after a byte-order mark (EF BB
// BF, FE FF, or 00 00 and two more bytes) when it starts with one.
ListRead read_list_file(const std::string &name, std::string &text);

} // namespace vomra
