// The listing lines of the listing operations (a dry run, with or without a
// list selector): one line per received file-list entry, as a text table,
// XML-like item lines (--xml-output) or one JSON object per line
// (--json-output), in the variant of the selector. recv_file_list feeds every
// entry here as it arrives; nothing is printed outside a dry run.
//
// Output goes to the information channel, collected in a buffer that is
// written after every 10 printed entries and at the end of the list (with
// --web-res after every entry).
#pragma once

#include <string>

#include "transfer/flist_wire.h"
#include "util/file_struct.h"

namespace vomra {

// The list selector: 21 (--auth-list, --auth-list2, --auth-list3), 79
// (--auth-list4), 0 without one.
int listing_selector();

// True when received entries are printed: a dry run that is neither an item
// operation nor the list phase of a split restore.
bool listing_active();

// Starts a new list (headers are due again with its first entry).
void listing_begin();
// One received entry; the first entry of the list brings the headers.
void listing_entry(const file_struct &file, const ListingFields &fields);
// Writes what is buffered and closes an open "<tree>".
void listing_end();

// The line of one entry for the current settings, or "" when the entry is not
// printed (no name, a thumbnail).
std::string listing_line(const file_struct &file, const ListingFields &fields);
// The header lines due before the first entry ("" when none).
std::string listing_header();

} // namespace vomra
