// Operations whose modules are not part of this build yet report so and end
// with "requested action not supported" (code 4).
#pragma once

namespace vomra {

// Prints a one-line reason naming `operation` and ends with code 4.
[[noreturn]] void not_built(const char *operation);

// The option that names the operation this run asks for, for messages.
const char *requested_operation();

} // namespace vomra
