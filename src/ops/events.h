// Events of the account and the cleaning of old versions: the two operations
// that run right after "@VOMRAD: OK", before the argument lines.
//
// Event request (client to server):
//   int n + n bytes   "MMYYYY" of "--event-month"/"--event-year" (with
//                     "--portable-log" followed by ":1"); int 0 when neither
//                     is given
//   int n + n bytes   the "--eventid" text; int -1 for an empty one; int 0
//                     without it
//   int, int          "--xml-output" and "--blocked-ip" (0 or 1)
// Reply, only for a month above 0 or a year above 2010:
//   list              plain strings, one row each; 0 ends; -1 or -2 then a
//                     plain string, the error text
//   download          coded chunks (at most 65536 plain bytes each) of the
//                     event's log; 0 ends; a negative int then a plain
//                     string, the error text
//
// Cleaning old versions (key-validation login, so no login pair):
//   request           the list file's lines as plain strings, then int 0
//                     (nothing but int 0 for the stop and status requests)
//   reply             one plain string, printed as it is
#pragma once

#include <string>

#include "session/clientserver.h"

namespace vomra {

// "MMYYYY" of a month and a year; with `portable_log` followed by ":1".
std::string event_period_text(long long month, long long year, bool portable_log);

// "--event-month"/"--event-year" (list) and "--eventid" (download); ends the
// process.
[[noreturn]] int get_event_details(const OpenSession &session);

// "--clean-versions", "--stop-clean-versions" and their variants; ends the
// process.
[[noreturn]] int clean_versions_files(const OpenSession &session);

} // namespace vomra
