// Properties, versions, quota, events and server information of the items in
// the account.
#pragma once

#include "session/clientserver.h"

namespace vomra {

// "--snap-shot" needs "--snapshot-sdate" and a 16-digit "--snapshot-edate"
// after it; a missing or wrong date is reported on FERROR and ends the run
// with 0. Returns 0 when the dates are usable.
int check_snapshot_dates(const OpenSession &session);

} // namespace vomra
