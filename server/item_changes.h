// The item changes that run as a listing transfer: delete (to the trash),
// move back from the trash, empty the trash, delete empty folders, and set
// one attribute ("--attrib-ornt=", "--attrib-star=", "--attrib-desc=") on the
// listed items.
//
// After the filter list and the forwarded files-from list (transfer.h), the
// server changes each listed item, reports each item it deleted or moved
// (MSG_DELETED with its path, a folder's with a "/" after it) or each
// attribute it set (MSG_INFO), and each refusal (MSG_ERROR); then it sends an
// empty file list, its io-error int, the number of items changed and the
// statistics. The client ends after the statistics.
#pragma once

#include <string>
#include <vector>

#include "server_args.h"
#include "transfer_parts.h"

namespace vomra::vomrad {

// True when the transfer arguments ask for one of these changes.
bool item_change_requested(const TransferArgs &t);

// Carries out the change on the listed names (relative to the remote path).
void run_item_changes(TransferRun &run, const std::vector<std::string> &names);

} // namespace vomra::vomrad
