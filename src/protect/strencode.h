// The string encoding utility: a reversible encoding of passwords and keys
// that the calling application stores.
#pragma once

#include <string>

namespace vomra {

// Encodes `input` with key kind 1 or 2 (kind 2 is bound to `user`). With
// `out_file` the text is written to that file, else with `display` it is
// printed; with `result` it is also returned there. With `display` set the
// program then ends with code 0; failures print their message and end with 0.
void string_encode(std::string input, const std::string *out_file, int kind, bool display, std::string *result,
                   const std::string &user);

} // namespace vomra
