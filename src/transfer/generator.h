// The generator of a restore: one pass over the received file list that
// compares every entry with the local destination, creates directories,
// fixes the times of files that are already up to date and asks the server
// for the others, saying whether an older local copy can serve as the basis
// of a delta. After the receiver, a second pass sets directory attributes.
// The attribute routines also serve the receiver.
//
// Request of one file, client to server:
//   int ndx                 index in the file list
//   shortint iflags         protocol 29 only: ITEM_TRANSFER, plus ITEM_IS_NEW
//                           for a missing local file, or the difference bits
//                           of an existing one (see itemize)
//   int want_delta          only when data move (not in a dry run): 1 when an
//                           older local copy exists and the entry is larger
//                           than 32768 bytes (never with "--full-read"), else 0
// An item report (protocol 29, entries not requested) is int ndx and
// shortint iflags. Each phase ends with int -1: three with protocol 29, two
// with protocol 28 and earlier.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace vomra {

struct file_list;
struct file_struct;

// Flags of set_file_attrs.
enum AttrsFlags : int {
    ATTRS_REPORT = 0x01,     // at verbosity above 1 say what happened to the item
    ATTRS_SKIP_MTIME = 0x02, // leave the modification time alone
};

// Entries larger than this are worth a delta against an older local copy.
inline constexpr int64_t k_delta_min_length = 32768;

// What the pass over the list settles for the directory pass.
struct GeneratorPass {
    bool need_retouch_dir_perms = false; // directories were made owner-writable for the receiver
    bool need_retouch_dir_times = false; // directory times are preserved
    bool dir_tweaking = false;           // a tree is restored for real (not one named file, listing, dry run)
    bool itemizing = false;              // item flags are reported (to the server with protocol 29)
    int code = 0;                        // channel of the per-item lines (FNONE: none)
    int maybe_ATTRS_REPORT = 0;          // ATTRS_REPORT, or 0 when item lines show the changes
};

// The pass over `flist`: one recv_generator call per entry (its result goes
// to the entry's file_presence), keep-alives, then the end-of-phase markers.
// `local_name` is the name of a single-file destination (none: every entry
// keeps its own name below the current directory). Fills `pass`.
void generate_files(int f_out, file_list &flist, const std::optional<std::string> &local_name,
                    GeneratorPass &pass);

// Handles one entry under the local name `fname`. Returns 1 when a delta was
// requested, else 0. A null `fname` or `file` resets the walk's state.
// `f_out` -1: only attributes are applied and nothing is sent.
int recv_generator(const std::string *fname, file_struct *file, int ndx, bool itemizing,
                   int maybe_ATTRS_REPORT, int code, int f_out);

// The directory pass after the receiver: times and permissions of
// directories (a directory that could not be created is skipped together
// with everything below it).
void set_file_folder_attributes(file_list &flist, const GeneratorPass &pass);

// Completes `iflags` for an entry against the local item (`statret` < 0: no
// local item) and reports the item when it is worth it: with protocol 29 to
// `f_out` (int ndx unless ndx is -1, shortint flags, the basis byte and the
// alternative name when flagged), with protocol 28 as an item line (never
// for ndx -1). Returns the completed flags.
int itemize(const file_struct &file, int ndx, int statret, const struct stat *st, int iflags,
            unsigned char fnamecmp_type, const std::string *xname, int f_out);

// True when the local regular file `st` needs no transfer: same size (with
// "--full-read" and "--web-res" the local file carries 20 bytes more) and,
// while times are compared, the same modification time.
bool unchanged_file(const file_struct &file, const struct stat &st);
// True when permissions and (when times are preserved) the modification time agree.
bool unchanged_attrs(const file_struct &file, const struct stat &st);

// The mode to create (`exists` false) or keep: a new item gets the entry's
// permissions without the umask bits; an existing one keeps its permission
// bits. The type bits come from the entry. With `preserve_exec` a regular
// file's execute bits follow the entry.
mode_t dest_mode(mode_t flist_mode, mode_t stat_mode, bool exists, bool preserve_exec = false);

// Applies the entry's modification time to `fname` (status `st`, or examined
// here when null). Returns 1 when something changed (always 1 in a dry run),
// else 0. Owner, group and permissions are never changed here.
int set_file_attrs(const std::string &fname, const file_struct &file, const struct stat *st, int flags);

// Puts a received file in place: renames `fnametmp` to `fname` when they
// differ, then applies the attributes (the time only when `ok_to_set_time`).
// Returns 1, or 0 when the rename failed (reported; the temporary file is
// removed).
int finish_transfer(const std::string &fname, const std::string &fnametmp, const std::string *partialptr,
                    const file_struct &file, bool ok_to_set_time, bool overwriting_basis);

// Removes an item in the way: a non-directory is unlinked, a directory only
// when it is empty. A missing item counts as done. 0, or -1 after reporting.
int delete_item(const std::string &fname, mode_t mode, int flags);

// The local name of an entry: its full name without leading slashes, so that
// nothing the server names lands outside the current directory.
std::string local_fname(const file_struct &file);

} // namespace vomra
