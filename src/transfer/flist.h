// The file list: the ordered set of entries that both ends of a transfer
// index by number. A backup builds it from the command-line paths or a
// files-from list and sends every entry as soon as it is made, then sorts and
// cleans its own copy; a restore or a listing receives the server's entries,
// sorts and cleans them, and (in listings) prints them.
//
// The byte layouts of the entries are in transfer/flist_wire.h; this module
// drives them over the stream and keeps the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "transfer/flist_wire.h"
#include "util/file_struct.h"

namespace vomra {

// The list. `files` holds the entries in list order (sorted once cleaned);
// `file_pool` owns them, so entry addresses stay valid while the array grows.
struct file_list {
    std::vector<file_struct *> files;
    std::vector<std::unique_ptr<file_struct>> file_pool;
    size_t malloced = 0;    // capacity of `files`, grown by flist_expand
    int low = 0, high = -1; // first and last live entry after cleaning; high < low: none
    int count() const { return static_cast<int>(files.size()); }
};

// Capacity steps of flist_expand: first 32768 entries, then doubling up to
// 16777216, then 16777216 more at a time. A received list starts at 1000.
inline constexpr size_t k_flist_start = 32768;
inline constexpr size_t k_flist_linear = 16777216;
inline constexpr size_t k_flist_recv_start = 1000;

// A regular file's basename longer than this is announced and not sent.
inline constexpr size_t k_basename_max = 243;

// The list of the current transfer (set from the start of the transfer phase).
extern file_list *the_file_list;
// Whole-file checksum length: 16 (2 with protocol 20 or older); init_flist.
extern int checksum_len;
// Bytes of the regular files put into the list being sent (read by the
// upload-rate measurement; client_run clears it).
extern int64_t upload_data_size;

// What the file list asks other modules, behind pointers that tests replace.
struct FlistContext {
    // True while this session runs one batch of the upload driver (its batch
    // list is current). The upload driver installs it; unset: no driver runs.
    bool (*batch_driver_running)() = nullptr;
    // Reads (and with read_type 2 removes) the version stamp that an earlier
    // upload of `fname` left; 0 when there is none. Default: the local
    // check-file module (transfer/checkfiles.h).
    int64_t (*read_local_chk_file)(const std::string &fname, int read_type) = nullptr;
};
extern FlistContext flist_ctx;

// Entries the batch drivers have written to batch lists so far, over all
// batches; 0 when no driver runs. The drivers count it; the file list reads
// it to decide how it reports progress.
extern int64_t nTotalFiles;

// Per-line values of a backup's files-from line that travel with the entry.
struct FilesFromInfo {
    int file_version = 0;
    std::string file_seek_id, folder_seek_id, file_data_chk, complete_path_seek_id;
    int64_t mainfile_size = 0, mainfile_mdt = 0;
    int32_t split_count = 0;
    int64_t sessionID = 0;
};

// --- List management.
void init_flist();
std::unique_ptr<file_list> flist_new(int with_hlink, const char *msg);
// Makes room for one more entry (see the capacity steps above); at
// verbosity 2 or more every growth after the first is reported.
void flist_expand(file_list &flist);
// Appends an entry (growing the array as needed) and returns it.
file_struct *flist_add(file_list &flist, std::unique_ptr<file_struct> file);
// Makes `flist` the list of the current transfer (also the keep-alive index).
void set_the_file_list(file_list *flist);
// Turns an entry into a removed record: no name, depth 1, length 1.
void clear_file(file_struct &file);

// Ordering. Protocol 29: depth-first, non-directories before sub-directories
// in each directory, names compared as unsigned bytes, a directory entry "."
// standing for its directory; protocol 28 and older: byte order of the full
// names. A removed entry sorts first. f_name_cmp uses the stream's protocol.
int f_name_cmp_proto(const file_struct &a, const file_struct &b, int protocol);
int f_name_cmp(const file_struct &a, const file_struct &b);
bool file_compare(const file_struct *a, const file_struct *b); // strict "less" for sorting
// Sorts; with no_dups merges equal names (a directory wins over a
// non-directory, else the first); with strip_root drops leading slashes of
// the dirnames; sets low and high. `protocol` -1: the stream's.
void clean_flist(file_list &flist, int strip_root, int no_dups, int protocol = -1);
// Index of the entry named like `file`, or -1 (binary search over a cleaned list).
int flist_find(file_list &flist, const file_struct &file, int protocol = -1);

// --- Building and sending (backup).
// `argv` holds the source paths, or with a files-from list the base
// directory first. Sends every entry, the end byte and the io-error flags;
// returns the sender's sorted copy.
std::unique_ptr<file_list> send_file_list(int f, std::vector<std::string> &argv);
// Makes one entry from the file system; nullptr when there is none (reported
// as the rules say). filter_level 0 none, 1 server rules, 2 all rules. A
// directory's stat data may be given in `stp`.
std::unique_ptr<file_struct> make_file(const std::string &fname, const struct stat *stp, int flags,
                                       int filter_level, int file_version,
                                       const std::string &full_file_checksum,
                                       const std::string &complete_path_seek_id, bool is_symlink);
// Makes an entry, applies the --chmod rules, counts it and, when it has a
// name, sends it (f >= 0) and appends it to `flist`. Returns the entry or null.
file_struct *send_file_name(int f, file_list &flist, const std::string &fname, const struct stat *stp,
                            int flags, const FilesFromInfo &info, bool is_symlink);
// Writes one entry; with no entry the end byte, and the sent-side state is reset.
void send_file_entry(const file_struct *file, int f, const FilesFromInfo &info);
void send_if_directory(int f, file_list &flist, const file_struct &file, std::string fbuf);
void send_directory(int f, file_list &flist, const std::string &dir);

// --- Receiving (restore and listings).
std::unique_ptr<file_list> recv_file_list(int f);
// Reads one entry and appends it; false at the end of the list (the received-
// side state is then reset). `listing` receives the entry's listing texts.
file_struct *receive_file_entry(file_list &flist, int f, ListingFields &listing);
// Forgets the received-side state (previous entry, deletion scope).
void reset_receive_state();

// --- Helpers.
// "building file list" / "receiving file list" followed by " ... " on the
// client channel, with a line feed when more than 1000 files are expected at
// verbosity 2 or more, or with --progress and at most 1000 files.
void start_filelist_progress(const char *kind);
int link_stat(const char *path, struct stat *st, int follow_dirlinks);
// A files-from path made safe: leading and repeated slashes and "." elements
// dropped (with `keep_first_dot` the first "." element stays: it marks where
// a relative name begins), each ".." removing the element before it, never
// climbing above the start. An empty result is ".".
std::string sanitize_path(const std::string &path, bool keep_first_dot);
// From position `index` on, ":\" becomes "//" and every "\" becomes "/".
void change_win_filelist(std::string &fname, size_t index);
// Appends `text` and a line feed to the files-from path + "_dbg".
void write_db_log(const std::string &text);

// --- Files-from line forms. Each returns 1 and leaves the bare path in
// `line`, or 0 for a malformed line (then `line` is unchanged).
struct ChkInfo {
    std::string checksum;
    int64_t mtime = 0, size = 0;
    std::string file_seek_id, folder_seek_id, complete_path_seek_id;
};
// The target part of the checksum form (checksum and metadata requests).
struct ChkTarget {
    std::string target;
    int64_t version = 0;
    std::string repository;
    int link = 0;
};
// The 9-byte marker between the checksum form and its target.
inline constexpr const char *k_chk_target_marker = "27\xCE\xB1/\xC3\x9F"
                                                   "20";
// path ":" checksum "$" mtime "$" size "$" file seek id "$" folder seek id
// "$" complete-path seek id [marker target "$" version "$" repository "$"
// link]; the target part is read only when `target` is given.
int get_chk_info_from_file_list(std::string &line, ChkInfo &info, ChkTarget *target = nullptr);
struct MdtInfo {
    int64_t mtime = 0, main_size = 0;
    int32_t split_count = 0;
    int64_t session_id = 0;
};
// path ":" mtime "$" main file size "$" split count "$" session id
int get_mdt_size_from_file_list(std::string &line, MdtInfo &info);
// path ":" session id; the path ends in "_" and the split number.
int get_session_id_from_file_list(std::string &line, int32_t &split_number, int64_t &session_id);
struct SyncCheckInfo {
    int64_t mtime = 0, size = 0;
    int count = 0;
};
// path ":" mtime "$" size "$" count (count at most 10000)
int get_mdt_size_info_from_file_list_sync_check(std::string &line, SyncCheckInfo &info);

} // namespace vomra
