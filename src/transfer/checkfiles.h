// Checksum lists of local files ("--create-chk") and the local check files
// below the temporary folder: temporary copies of file lists and version
// stamp files. Both identify a file the way the server does, without asking
// it.
//
// Checksum line (printed on FINFO, one per file):
//   PATH ":" MD5 "$" MTIME "$" SIZE "$" NAMEID "$" FOLDERID "$" PATHID "\n"
//     PATH      the file path with a leading "/", cleaned
//     MD5       MD5 of the content as 32 lower-case hex digits, or "NA"
//     MTIME     modification time in seconds, 20 digits with leading zeros
//     SIZE      size in bytes, 20 digits with leading zeros
//     NAMEID    MD5 (hex) of the server path's last element
//     FOLDERID  MD5 of the server path up to and including its last "/"
//     PATHID    MD5 of the whole server path
//   server path: "/" server-root ["/" dest-path] PATH, cleaned
// A list line may name a file that is not at hand:  PATH ":" MTIME "$" SIZE
//
// Local check files (T: the temporary folder, ending in "/"):
//   type 1  T "klq_temp/" NAME                        temporary file lists
//   type 2  T "klq_temp/info_tempchk/" HEX "_chk"     version stamp files
//     NAME  the file name: its last element, or with relative paths the whole
//           name (kept below "klq_temp": ".." cannot climb out)
//     HEX   MD5 (hex) of the check path "/" MAIN "/" USER "/" MACHINE
//           LOCALPATH "/" NAME, cleaned; MAIN is "--main-account" or "/",
//           USER the login user, MACHINE the machine name or "/", LOCALPATH
//           the remote path from its first "/"
//   The folders "klq_temp" and "info_tempchk" (and a type-1 name's own
//   folders) are made when missing, readable by the owner only.
//
// Version stamp file content: the stamp (1 or more) as decimal text.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

enum LocalChkType : int {
    CHK_TEMP_LIST = 1,     // temporary copy of a file list
    CHK_VERSION_STAMP = 2, // version stamp file
};

// Who the check paths of this run belong to. The session sets it once the
// login and the remote path are known.
struct ChkIdentity {
    std::string user;         // the account user name of the session
    std::string machine_name; // the machine name setting ("" shows as "/")
    std::string local_path;   // the remote path from its first "/"
};
void set_local_chk_identity(const ChkIdentity &id);
const ChkIdentity &local_chk_identity();

// --- Names (pure).

// The cleaned check path of `fname` (its last element, or the whole name when
// `relative`).
std::string chk_check_path(const std::string &fname, bool relative, const std::string &main_account,
                           const ChkIdentity &id);
// The check file name of `type` below `temp_dir`; "" when `fname` has no file
// name or `temp_dir` is empty.
std::string chk_file_name(const std::string &temp_dir, const std::string &fname, int type, bool relative,
                          const std::string &main_account, const ChkIdentity &id);

// --- Names from the settings ("--temp" folder, "--relative", "--main-account").

// Builds the name only. False when no name can be formed.
bool create_localchk_filename(const std::string &fname, std::string &chkname, int type,
                              bool force_relative = false);
// Builds the name and makes its folders. False when no name can be formed
// or a folder cannot be made. At verbosity above 3 prints "chkfilename = %s".
bool create_directory_local_chk_file(const std::string &fname, std::string &chkname, int type);
// The next create_directory_local_chk_file checks its folders again.
void forget_checked_chk_folder();

// --- Version stamp files.

// The file content of a stamp, and its reading: false unless the text starts
// with a decimal number of 1 or more that fits 64 bits.
std::string encode_version_stamp(int64_t stamp);
bool decode_version_stamp(const std::string &text, int64_t &stamp);

// Writes `stamp` into the check file `chkname`, created anew (O_EXCL); when
// something is at the name already, through a temporary name, so that an
// existing link there is replaced, never followed. True on success.
bool write_local_chk_file(const std::string &chkname, int64_t stamp);

// The stamp an earlier upload left for the file-list name `fname` (0 when
// there is none); with read_type 2 the stamp file is removed after reading.
int64_t read_local_chk_file(const std::string &fname, int read_type);

// While one lives, read_local_chk_file looks only for the stamp files that
// the stamp folder held when it was made: the folder is listed once, instead
// of a stamp being looked for by name for every file (almost always in vain:
// a run leaves at most the stamp of the file it was sending when it stopped).
// The file list holds one while it is built; a stamp written meanwhile is
// another run's, which is left to it. When the folder cannot be listed, the
// lookups go by name as without one.
class StampFolderScan {
  public:
    StampFolderScan();
    ~StampFolderScan();
    StampFolderScan(const StampFolderScan &) = delete;
    StampFolderScan &operator=(const StampFolderScan &) = delete;
};

// Removes the check file `chkname`, then its parent folders while they are
// empty, up to but not including "info_tempchk" (never "klq_temp" or the
// temporary folder either). With delete_dir 0 a failed unlink stops at once.
void unlink_local_chk_file(const std::string &chkname, int delete_dir);

// Moves the stamp file of `old_name` to that of `new_name` (relative names);
// when there is none, the folder of that name without "_chk". 0 on success,
// -1 when the rename fails.
int rename_local_chk_file_folder(const std::string &old_name, const std::string &new_name);

// --- Checksum lists.

// Splits a list line PATH ":" MTIME "$" SIZE at its last ":" and the last
// "$" behind it. False when the line lacks them or the numbers are malformed.
bool get_mdt_size_info_from_file_list(const std::string &line, int64_t &mtime, int64_t &size,
                                      std::string &path);

// The checksum line of the list path `path` (pure); "" when a seek id cannot
// be computed.
std::string format_chk_sum_line(const std::string &path, const std::string &content_md5, int64_t mtime,
                                int64_t size, const std::string &server_root, const std::string *dest_path);

// Prints the checksum line of the local file `path`; the content MD5 is
// taken only when `with_content` (else "NA").
void generate_chk_sum_for_file(const std::string &path, int64_t mtime, int64_t size, bool with_content);
// Prints the lines of every file below `folder` (entries in byte order of
// their names; symlinks are listed, not followed).
void generate_chk_sum_for_folder(const std::string &folder);

// "--create-chk": prints a checksum line for every file of the files-from list.
void create_check_sum();

} // namespace vomra
