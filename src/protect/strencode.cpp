#include "protect/strencode.h"

#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"

namespace vomra {

void string_encode(std::string, const std::string *, int, bool, std::string *, const std::string &) {
    rprintf(FERROR, "vomrautil: string encoding is not available in this build\n");
    exit_cleanup(RERR_UNSUPPORTED);
}

} // namespace vomra
