#include "cli/main.h"

#include "util/errcode.h"
#include "util/exit.h"

namespace vomra::cli {

int vomrautil_main(int, char **) { exit_cleanup(RERR_UNSUPPORTED); }

} // namespace vomra::cli
