/*
 * Checks the two snapshot dates before they are used and ends the process at the first one that
 * fails.
 */
#include "ops/properties.h"

#include <cstdlib>

#include "util/log.h"
#include "util/settings.h"

namespace vomra {

int check_snapshot_dates(const OpenSession &) {
    if (!opt.snapshot_sdate) {
        rprintf(FERROR, "[%s] is mandatory, check the values\n", "--snapshot-sdate");
        exit(0);
    }
    if (!opt.snapshot_edate || opt.snapshot_edate->size() != 16) {
        rprintf(FERROR, "wrong edate value.\n");
        exit(0);
    }
    // Both values are present by now, so the dereferences hold. The comparison is numeric, and an
    // end equal to the start is refused too.
    if (strtoll(opt.snapshot_edate->c_str(), nullptr, 10) <= strtoll(opt.snapshot_sdate->c_str(), nullptr, 10)) {
        rprintf(FERROR, "invalid entry.\n");
        exit(0);
    }
    return 0;
}

} // namespace vomra
