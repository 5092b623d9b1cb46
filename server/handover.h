// Store hand-over through the server (the exchange is drawn in
// portable/handover.h), after a key-validation login:
//
//   codes 10, 51            import: the data files of a portable store on a
//                           drive below --drive-root become versions of the
//                           account's items, with their coded chunks and
//                           block records exactly as stored (nothing is
//                           decoded), so that a normal restore returns the
//                           same bytes
//   codes 11, 52, 125, 128, export: the current versions of account items
//   201, 205                become data files of a store on such a drive,
//                           readable by a portable restore
//   code 13                 verification: each listed item is looked up in
//                           the catalogue and its stored files are checked
//
// Parameters: the port destination and port source name the account folder
// and the store folder (below the drive root; "..", control characters and
// paths that lead out of the drive root by links are refused); "--db-store"
// names the device whose items are read or written. Import list lines are
// plain store paths ("/STORE/..."); the item is the port destination
// followed by the path without its store folder name. Export list lines are
// item paths below the port source; the plain store path is the store
// folder name followed by the path below the port source.
#pragma once

#include <functional>

#include "catalogue.h"
#include "config.h"

namespace vomra::vomrad {

struct HandoverContext {
    int fd = -1;
    const ServerConfig *cfg = nullptr;
    Catalogue *catalogue = nullptr;
    const Account *account = nullptr;
    int op_code = 0;
    std::function<void(int code)> end; // ends the session; never returns
};

// True for the key-validation codes served here.
bool is_handover_code(int op_code);

// Runs the hand-over or verification of `hc.op_code`; ends the session.
[[noreturn]] void run_handover(HandoverContext &hc);

} // namespace vomra::vomrad
