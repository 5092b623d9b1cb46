// Batch drivers: a long files-from list is backed up or restored in batches
// of 1000 entries. For each full batch the process forks a child that runs
// one whole session (start_client) over a temporary list holding just that
// batch, and waits for it; the last, partial batch is left to the parent,
// which runs it itself (g_tpid -1). Only one child exists at a time.
//
// Key pipe: the first child's login writes the key and password records of
// session/passpipe.h; the parent reads them after the child has ended and
// keeps them in `login`, so that later children skip the password sources.
//
// Temporary lists live below the working directory for temporary files:
//   base    <chkfile_from>klq_temp/<files-from name>   (its last component,
//           or the whole name without its leading "/" with relative paths)
//   upload batch list     <base>_NNNNN
//   restore list files    <base>_NNNNN, one per list the server sends
//   restore batch list    <restore list file>_NNNNN
// NNNNN is the first free number from 00000 to 00499. Lists are created
// with mode 0600 and removed on every way the parent's run ends.
//
// The drivers count the entries they write in nTotalFiles (transfer/flist.h)
// and tell the file list whether a batch list is current (flist_ctx).
//
// Batch list lines: "%s\r\n" for an upload (the path with the source base
// cut off the front; a portable upload without relative paths starts each
// list with "LIST_OF_FILES\n"), "%s\n" for a restore.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/flist.h"

namespace vomra {

inline constexpr int64_t k_batch_entries = 1000;
inline constexpr int k_temp_list_names = 500;
// Room for one decoded piece of a restore list.
inline constexpr int k_restore_list_piece_max = 4096000;
// Room for the suffixes of the restore list files ("_NNNNN" joined by "\n").
inline constexpr size_t k_suffix_text_max = 8192;

// Upload driver (also portable runs): walks the files-from list (argument
// vector with the program name first; the second-to-last argument is the
// source base) and forks a child per full batch. Leaves g_tpid -1 when the
// parent is to run the last batch itself, else the last child's pid.
void transfer_files_in_batch(std::vector<std::string> &args);

// Restore driver: a list session ("--split-restore=1") that leaves the
// server's restore lists in temporary files, then the transfer batches
// ("--split-restore=2") over them. Sets g_tpid as the upload driver does.
void restore_files_in_batch(std::vector<std::string> &args);

// In the list session of a restore, after the file list: receives the
// restore lists from the server into temporary files, hands their suffixes
// to the parent through the key pipe, and ends the process with code 0.
//
// Server stream, repeated until a length of 0:
//   int32 n    0: done; -1: the current list file ends, the next begins;
//              1..65536: a piece follows
//   int32 c    the piece's compressed length (see protect/cipher.h)
//   n bytes    the piece, coded with the login pair
// A piece that cannot be decoded prints "decryption failed for listing\n";
// a length outside these values is treated the same way. Either way "00000"
// goes to the parent and the files received so far are removed.
[[noreturn]] void receive_restore_file_list(int f_in);

// Closes the current batch list and removes the file `name`, or the same
// name below the working directory for temporary files when `name` itself
// does not exist. An empty name removes nothing.
void unlink_filelist(const std::string &name);

// Closes the batch list descriptors and removes every temporary list of
// this run; a batch child still running gets user signal 1, and a batch
// that ended with 23 sets the general io-error bit so that the run ends
// with 23 too. Does nothing in a batch child (g_tpid 0). Installed as
// exit_hooks.cleanup_temp_files by the drivers; the exit routine calls it
// before it maps the exit code.
void cleanup_temp_files();

// The current upload batch list and restore batch list ("" when none).
const std::string &batch_list_name();
const std::string &restore_batch_list_name();

// 1 when the current restore batch is a folder group; a transfer session of
// a restore writes it as an int before its filter list.
int restore_dir_flag();

// --- Pieces, exposed for tests.

// The base name of this run's temporary lists for the files-from name
// `files_from`; makes its folders (mode 0700).
std::string temp_list_base(const std::string &files_from);

// Closes the current batch list and creates the first free "<list_name>_NNNNN"
// (exclusively, mode 0600, read-write). Returns the descriptor with the name
// in `tmp_name`, or -1 after message 1131.
int OpenTempFileName(const std::string &list_name, std::string &tmp_name);

// Creates the next restore list file below the restore list base. Returns
// its number with the descriptor and name set, or -1 after message 1131.
int get_tmp_file_list(int &fd, std::string &name);

// Reads the login's key records from the key pipe into `login`. Returns 1
// when the password is now known, 0 when the pipe held nothing, -1 after
// message 1102. A trailing record without a zero byte (the suffixes of a
// restore list session) is left in `suffix_record` when it is given.
int read_key_records(int fd, std::string *suffix_record = nullptr);

// Removes "." and ".." elements from a path (nothing else changes).
std::string remove_the_dots_reference(const std::string &path);

// The function a batch child runs for its session; start_client unless a
// test replaces it. Returns the previous one.
using BatchSession = int (*)(std::vector<std::string> &args);
BatchSession set_batch_session(BatchSession session);

// Forgets the state of an earlier drive (for tests).
void batch_reset();

} // namespace vomra
