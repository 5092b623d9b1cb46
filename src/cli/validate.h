// The check of which operation options may be combined, run on the raw
// arguments before option parsing.
#pragma once

#include <string>
#include <vector>

namespace vomra {

// Walks the arguments in order. Returns 0 when the operation options may be
// combined, else the error code naming the operation that came first (or 1047
// for a dry run before an operation). Rewrites a bare "--share-access" or
// "--chk..." argument to its "=DUMMY" form. `last_flag` receives the code of
// the operation recorded (52, 53 and 47 end as 0).
int validate_args(std::vector<std::string> &args, int &last_flag);

} // namespace vomra
