// The management operations of a session: which one the settings ask for and
// the handler that runs it, as three tables read in a fixed order.
//
//   before_arguments      once "@VOMRAD: OK" came, before the argument lines
//                         (operations that need no arguments)
//   between_acceptances   after the second acceptance reply, before the third
//                         (the account's bucket, nick name and uid)
//   dispatch_operation    after the arguments are accepted: one management
//                         operation, or 0 for the transfer
//
// A table runs its rows from the top; every row whose condition holds runs
// its handler. A handler ends the process when its operation is the run's
// whole work, or returns 0 to let the rows below run (a measurement before
// the operation proper) or -1 to fail the session. A row without a handler
// names an operation this build does not have: it reports so and ends with
// code 4 (ops/pending.h).
//
// Adding an operation: write its handler in the file of its group (search,
// properties, items, verify, devices, rate) and put it into its row here.
#pragma once

#include "session/clientserver.h"

namespace vomra {

// A handler of one management operation on an accepted session.
using OperationHandler = int (*)(const OpenSession &session);

struct OperationRow {
    bool (*when)();           // the settings ask for this operation
    OperationHandler handler; // nullptr: not part of this build
    const char *name;         // the option that names it, for the message of a missing handler
};

// The steps of the opening that belong to the operations (see above).
int run_before_arguments(const OpenSession &session);
int run_between_acceptances(const OpenSession &session);

// The management operation the settings name on an accepted session; 0 when
// the session goes on to the transfer, -1 when it failed.
int dispatch_operation(const OpenSession &session);

} // namespace vomra
