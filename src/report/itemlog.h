// Per-item report lines: the items of a transfer, and the items the server
// reports as deleted, moved or copied.
#pragma once

#include <string>
#include <sys/types.h>

#include "util/file_struct.h"
#include "util/stats.h"

namespace vomra {

// Item flag bits that never make an item worth reporting on their own.
enum ItemFlags : int {
    ITEM_REPORT_SIZE = 0x0004,
    ITEM_REPORT_TIME = 0x0008,
    ITEM_REPORT_PERMS = 0x0010,
    ITEM_BASIS_TYPE_FOLLOWS = 0x0800,
    ITEM_XNAME_FOLLOWS = 0x1000,
    ITEM_IS_NEW = 0x2000,
    ITEM_LOCAL_CHANGE = 0x4000,
    ITEM_TRANSFER = 0x8000,
};

// Expands a per-item format ("%n" name, "%L" link part; "%-W" justification
// and width allowed) for one entry. `item_text`, when given, replaces the
// entry's name for "%n". Ends the run with code 13 when the format is over
// 4096 characters or an expansion passes 5119 bytes.
std::string log_formatted(const std::string &format, const file_struct &file, const std::string &hlink,
                          const std::string *item_text = nullptr);

// The per-item line with the settings' per-item format on FCLIENT (nothing
// on FLOG, nothing in a server process).
void log_item(int code, const file_struct &file, const stats_struct &initial, int iflags, const std::string &hlink);

// Reports an item when its flags make it worth it.
void maybe_log_item(const file_struct &file, int iflags, bool itemizing, const std::string &buf);

// An item the server deleted or moved, and one it copied.
void log_delete(const std::string &name, mode_t mode);
void log_copied(const std::string &name, mode_t mode);

// Copies are reported only while a copy operation runs.
void set_copy_operation_active(bool active);

} // namespace vomra
