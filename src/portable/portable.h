// Portable backup and restore: files named in a "--files-from" list are
// backed up from a local folder into a portable store (store_format.h),
// restored from it, their versions listed, or deleted from it, with the data
// key of the account (from the login, or given locally with "--def-local").
//
// Settings read: isbackup, portable_dest_path (P), files_from, mask_name,
// no_version, version_info, clear_items, portable_total_size, add_prog_no_split,
// bwfilefrom, unc_path, map_drive, res_org_loc, comp_name, skip_path,
// new_accounts, xml_output, verbose.
#pragma once

#include <string>
#include <sys/stat.h>

#include "portable/store_format.h"

namespace vomra {

// Runs the portable operation that the settings name, with `last_arg` the
// last path argument (the source folder of a backup, the destination of a
// restore, the store path of a version listing). Ends the process: 0 at a
// normal end (failed files are reported and counted), 1 when a data file
// cannot be opened on a network path, 1172 when the drive is full.
[[noreturn]] void portable_main(const std::string &last_arg);

// Backup or restore over the files-from list, then the summary. Returns 0,
// or 1172 when the run stopped for lack of space.
int copy_files_for_portable(const std::string &source, const std::string &dest);

// One file of a backup. `loc` names its data file. Returns a PortableResult,
// or PR_QUEUED when the file is on its way: its result is counted when its
// last chunk has been written.
inline constexpr int PR_QUEUED = 4;
int create_portable_files(const std::string &local, const StoreLocation &loc, const std::string &dest,
                          const struct stat &st, const std::string &display, const std::string &framed);

// One file of a restore into `target`. `version` is the "_PMVER" number of
// the listed name (-1 when it has none); `size_out`, when given, receives
// the data file's size. Returns a PortableResult or PR_QUEUED.
int restore_portable_files(const StoreLocation &loc, const std::string &target, const std::string &dest,
                           const std::string &listed, int version, const std::string &display,
                           int64_t *size_out = nullptr);

// Prints the versions of the plain store path `stored`.
void display_version_info(const std::string &stored, const std::string &user);

// Deletes the listed files with all their versions from the store below `p`.
void delete_files_for_portable(const std::string &p);

// --- Version slots of one data file (store_format.h gives the ring).

bool version_slot_exists(const StoreLocation &loc, int slot);
// Moves the data file and its side file into the next slot, freeing the
// slot ten places away first. The slot used, or 0 when the move failed.
int assign_version_number(const StoreLocation &loc);
// Moves slot `slot` back into place as the current data file and side file.
bool restore_version_slot(const StoreLocation &loc, int slot);
int current_version_count(const StoreLocation &loc);
// The slot of version `k` (1 the oldest existing), or 0 when there is none.
int assign_version_number_restore(const StoreLocation &loc, int k);

} // namespace vomra
