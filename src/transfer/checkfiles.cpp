/*
 * Keeps a version stamp per backed-up file in a local folder, and prints the checksum list of
 * "--create-chk". A stamp's file name is the MD5 of account, user, machine and path, so the
 * identity has to be set before stamps are written, read or renamed, and must stay the same for
 * them to be found again. Writers first call create_directory_local_chk_file for the name and its
 * folders, then write_local_chk_file; read_local_chk_file derives the same name and can take the
 * stamp away. The checksum list runs separately, from create_check_sum through one call per list
 * line to format_chk_sum_line.
 */
#include "transfer/checkfiles.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "transfer/checksum.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr const char *k_chk_folder = "klq_temp";
constexpr const char *k_stamp_folder = "info_tempchk";
constexpr const char *k_stamp_suffix = "_chk";
constexpr mode_t k_chk_folder_mode = 0700;
constexpr size_t k_stamp_text_max = 64;

ChkIdentity identity;

// The file name part of a check file: the last element of `fname`, or with
// relative paths the whole name, cleaned so that ".." cannot climb above it.
// "" when there is no name.
std::string chk_name_part(const std::string &fname, bool relative) {
    const std::string clean = clean_fname("/" + fname, CFN_COLLAPSE_DOT_DOT);
    // "/a/b.txt" gives "a/b.txt" with relative paths and "b.txt" without; a name that cleans down
    // to "/" has no usable part.
    if (clean == "/") return {};
    return relative ? clean.substr(1) : clean.substr(clean.rfind('/') + 1);
}

std::string with_slash(const std::string &dir) {
    return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

std::string main_account_or_root() {
    return opt.main_account && !opt.main_account->empty() ? *opt.main_account : std::string("/");
}

// The stamp folder create_directory_local_chk_file made or checked last.
std::string checked_chk_folder;

// Makes the folder `path` when it is missing; an existing entry must be a
// real folder (not a link that could lead elsewhere).
bool make_folder(const std::string &path) {
    // mkdir goes first and the check follows only on EEXIST, so a folder that another process
    // makes in the meantime is accepted too.
    if (mkdir(path.c_str(), k_chk_folder_mode) == 0) return true;
    if (errno != EEXIST) return false;
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Exit with code 0 after a report, as the checksum list does for the
// failures that stop it.
[[noreturn]] void end_with_zero() {
    rflush(FINFO);
    close_redirect_logs();
    exit(0);
}

// A decimal size limit from the command line; false when not given or not a
// number.
bool limit_value(const OptText &text, int64_t &value) {
    if (!text || text->empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text->c_str(), &end, 10);
    // Trailing text makes the whole value invalid: "100k" counts as no limit, not as 100.
    if (errno || *end != '\0') return false;
    value = v;
    return true;
}

// Whether the size limits leave the content MD5 of a file of `size` bytes.
bool content_within_limits(int64_t size) {
    int64_t limit;
    // The upper limit is inclusive and the lower one is not: with limits of 200 and 100, sizes 101
    // to 200 keep their MD5 and a file of exactly 100 bytes does not.
    if (limit_value(opt.size_limit, limit) && size > limit) return false;
    if (limit_value(opt.lower_limit, limit) && size <= limit) return false;
    return true;
}

// A whole decimal number (optional sign) filling `text`.
bool parse_number(const std::string &text, int64_t &value) {
    if (text.empty()) return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text.c_str(), &end, 10);
    if (errno || end == text.c_str() || *end != '\0') return false;
    value = v;
    return true;
}

// One line of the files-from list of "--create-chk".
void checksum_list_line(const std::string &line) {
    const std::string local = clean_fname(line);
    struct stat st {};
    // When the file is not looked at or cannot be found, the line itself has to carry time and
    // size as "path:mtime$size". Such an entry is listed without a content MD5.
    if (opt.no_stat || stat(local.c_str(), &st) < 0) {
        int64_t mtime = 0, size = 0;
        std::string path;
        if (!get_mdt_size_info_from_file_list(line, mtime, size, path)) {
            rprintf(FERROR, "invalid entry found in --files-from file [%s] \n", line.c_str());
            return;
        }
        generate_chk_sum_for_file(path, mtime, size, false);
        return;
    }
    // debug_request widens what is accepted: folders are listed with their contents, and other
    // special files get a line without content MD5 in place of the error.
    if (S_ISDIR(st.st_mode) && opt.debug_request) {
        generate_chk_sum_for_folder(local);
    } else if (!S_ISREG(st.st_mode) && !opt.debug_request) {
        rprintf(FERROR, "IOERROR [Not a proper file] %s \n", local.c_str());
    } else {
        generate_chk_sum_for_file(local, int64_t(st.st_mtime), int64_t(st.st_size), S_ISREG(st.st_mode));
    }
}

} // namespace

void set_local_chk_identity(const ChkIdentity &id) {
    identity = id;
}

const ChkIdentity &local_chk_identity() {
    return identity;
}

std::string chk_check_path(const std::string &fname, bool relative, const std::string &main_account,
                           const ChkIdentity &id) {
    const std::string machine = id.machine_name.empty() ? std::string("/") : id.machine_name;
    // No slash is put between the machine name and local_path, so local_path has to bring its own:
    // "pc" and "/home" give "pc/home", but "home" would give "pchome".
    return clean_fname("/" + main_account + "/" + id.user + "/" + machine + id.local_path + "/" +
                       chk_name_part(fname, relative));
}

std::string chk_file_name(const std::string &temp_dir, const std::string &fname, int type, bool relative,
                          const std::string &main_account, const ChkIdentity &id) {
    // with_slash would turn an empty folder into "/" and so place the files below the root.
    if (temp_dir.empty()) return {};
    const std::string name = chk_name_part(fname, relative);
    if (name.empty()) return {};
    const std::string base = with_slash(temp_dir) + k_chk_folder + "/";
    // A temporary list keeps its readable name directly below "klq_temp", subfolders included; the
    // other type goes by digest into one flat folder.
    if (type == CHK_TEMP_LIST) return base + name;
    // Without relative paths only the last element of fname enters the digest, so files of the
    // same name in two folders get separate stamps only through a different local_path.
    const std::string check_path = chk_check_path(fname, relative, main_account, id);
    const std::string digest = str2md5(check_path.data(), check_path.size());
    if (digest.empty()) return {};
    return base + k_stamp_folder + "/" + digest + k_stamp_suffix;
}

bool create_localchk_filename(const std::string &fname, std::string &chkname, int type, bool force_relative) {
    const bool relative = force_relative || opt.relative_paths > 0;
    chkname =
        chk_file_name(opt.chkfile_from.value_or(""), fname, type, relative, main_account_or_root(), identity);
    return !chkname.empty();
}

bool create_directory_local_chk_file(const std::string &fname, std::string &chkname, int type) {
    if (!create_localchk_filename(fname, chkname, type)) return false;
    // A backup writes a stamp per file, all in one folder: once made or
    // checked, that folder is not checked again (write_sums makes it again
    // when a write into it fails).
    const std::string folder = chkname.substr(0, chkname.rfind('/'));
    if (folder != checked_chk_folder) {
        const std::string base = with_slash(*opt.chkfile_from) + k_chk_folder;
        // mkdir makes a single level, so the folder named by chkfile_from must exist already.
        // Below it the levels are made from the top down: for "/t/klq_temp/a/b.txt" first
        // "/t/klq_temp", then "/t/klq_temp/a".
        if (!make_folder(base)) return false;
        // Every folder between "klq_temp" and the file itself.
        for (size_t at = chkname.find('/', base.size() + 1); at != std::string::npos;
             at = chkname.find('/', at + 1))
            if (!make_folder(chkname.substr(0, at))) return false;
        // Remembered only after each level has succeeded, so a failure is tried afresh on the next
        // call.
        checked_chk_folder = folder;
    }
    if (opt.verbose > 3) rprintf(FINFO, "chkfilename = %s\n", chkname.c_str());
    return true;
}

// Makes the next create_directory_local_chk_file check its folders, and make them where needed,
// even if it is the same folder as last time.
void forget_checked_chk_folder() { checked_chk_folder.clear(); }

std::string encode_version_stamp(int64_t stamp) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, stamp);
    return text;
}

bool decode_version_stamp(const std::string &text, int64_t &stamp) {
    const char *p = text.c_str();
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
        ++p;
    if (*p == '+') ++p;
    // strtoll would take a sign of its own here; asking for a digit first refuses "-5" and "+-5".
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(p, &end, 10);
    // 0 is refused because read_local_chk_file returns it for "no stamp"; errno catches numbers
    // too large for the type. Text after the digits is ignored, so "123" with a line end still
    // reads as 123, and on failure the caller's stamp is left unchanged.
    if (errno || v < 1) return false;
    stamp = v;
    return true;
}

bool write_local_chk_file(const std::string &chkname, int64_t stamp) {
    const std::string text = encode_version_stamp(stamp);
    // Usually nothing is at the name (the file list took the last stamp
    // away): the file is made there, without a rename. A run stopped before
    // the write leaves an empty file, which reads as no stamp.
    const int direct = open(chkname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (direct >= 0) {
        bool ok = write(direct, text.data(), text.size()) == ssize_t(text.size());
        ok = close(direct) == 0 && ok;
        // A partly written number must not stay: "1234" cut to "12" would read as a valid stamp of
        // 12.
        if (!ok) unlink(chkname.c_str());
        return ok;
    }
    // Only an existing entry leads on to the replacement below; a missing folder, for example, is
    // reported to the caller, who can make it and try again.
    if (errno != EEXIST) return false;
    // The temporary name is registered with the exit routine while it
    // exists, so a run stopped in between leaves nothing behind.
    char *tmp = stamp_temp_begin((chkname + ".XXXXXX").c_str());
    if (!tmp) return false;
    // mkstemp fills in the name within the buffer that stamp_temp_begin returned. It lies next to
    // the target, so the rename stays within one folder and a reader finds either the old stamp or
    // the new one, whole.
    const int fd = mkstemp(tmp);
    if (fd < 0) {
        stamp_temp_end();
        return false;
    }
    bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp, chkname.c_str()) == 0;
    // Removed before stamp_temp_end gives the name up, so the temporary file is registered for as
    // long as it exists.
    if (!ok) unlink(tmp);
    stamp_temp_end();
    return ok;
}

namespace {

// The names in the stamp folder while a StampFolderScan lives; null otherwise.
std::unique_ptr<std::unordered_set<std::string>> stamp_scan;

} // namespace

// Lists the stamp folder once, so that read_local_chk_file can answer for files without a stamp
// without trying to open anything. The list is a snapshot: a stamp first written while the scan
// lives is not seen by those reads. The set is shared, so one scan should live at a time, as the
// destructor drops it for all.
StampFolderScan::StampFolderScan() {
    auto names = std::make_unique<std::unordered_set<std::string>>();
    if (opt.chkfile_from) {
        const std::string folder = with_slash(*opt.chkfile_from) + k_chk_folder + "/" + k_stamp_folder;
        DIR *d = opendir(folder.c_str());
        // A missing folder means no stamps and gives an empty set. After another error the
        // contents are unknown, so no set is installed here and reads can go to the files
        // themselves.
        if (!d && errno != ENOENT) return;
        if (d) {
            while (const dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->insert(e->d_name);
            closedir(d);
        }
    }
    stamp_scan = std::move(names);
}

StampFolderScan::~StampFolderScan() {
    stamp_scan.reset();
}

int64_t read_local_chk_file(const std::string &fname, int read_type) {
    // With an empty set the answer is known before any path is built or hashed.
    if (stamp_scan && stamp_scan->empty()) return 0;
    std::string chkname;
    if (!create_localchk_filename(fname, chkname, CHK_VERSION_STAMP)) return 0;
    // The set holds bare file names, so only the part after the last slash is compared.
    if (stamp_scan && !stamp_scan->count(chkname.substr(chkname.rfind('/') + 1))) return 0;
    int fd = open(chkname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[k_stamp_text_max];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    int64_t stamp = 0;
    if (n > 0 && !decode_version_stamp(std::string(buf, size_t(n)), stamp)) stamp = 0;
    // Type 2 takes the stamp: it is deleted once read, even when its text was not a valid number,
    // and has to be written anew to be found again.
    if (read_type == 2) unlink_local_chk_file(chkname, 1);
    return stamp;
}

void unlink_local_chk_file(const std::string &chkname, int delete_dir) {
    // A failed unlink ends the work only when delete_dir is 0; with another value the folders
    // above are still tried.
    if (unlink(chkname.c_str()) < 0 && delete_dir == 0) return;
    const std::string top = opt.chkfile_from ? clean_fname(*opt.chkfile_from) : std::string();
    std::string dir = chkname;
    while (true) {
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0) return;
        dir.resize(slash);
        const std::string last = dir.substr(dir.rfind('/') + 1);
        // The climb stops at the two fixed folders and at the chkfile_from folder. After
        // "/t/klq_temp/a/b/f" is removed, "b" and then "a" go if they are empty, and "klq_temp"
        // stays.
        if (last == k_stamp_folder || last == k_chk_folder || clean_fname(dir) == top) return;
        // rmdir refuses a folder that still has entries, which ends the climb without a separate
        // check.
        if (rmdir(dir.c_str()) < 0) return;
        // The folder just removed may be the remembered one, and a later create call would then
        // skip making it.
        checked_chk_folder.clear();
    }
}

// Moves a stamp to the name that belongs to new_name. Both names are built with relative paths
// forced on, whatever the option says, so the whole path enters the digest. Returns 0, or -1 when
// a name cannot be built or the rename fails.
int rename_local_chk_file_folder(const std::string &old_name, const std::string &new_name) {
    std::string old_chk, new_chk;
    if (!create_localchk_filename(old_name, old_chk, CHK_VERSION_STAMP, true) ||
        !create_localchk_filename(new_name, new_chk, CHK_VERSION_STAMP, true))
        return -1;
    struct stat st {};
    // If nothing exists under the name ending in "_chk", the rename is tried on the bare digest
    // for both names.
    if (lstat(old_chk.c_str(), &st) < 0) {
        const size_t suffix = strlen(k_stamp_suffix);
        old_chk.resize(old_chk.size() - suffix);
        new_chk.resize(new_chk.size() - suffix);
    }
    if (opt.verbose > 3)
        rprintf(FINFO, "old_local_file_path = %s\n new_local_file_path = %s\n", old_chk.c_str(),
                new_chk.c_str());
    return rename(old_chk.c_str(), new_chk.c_str()) == 0 ? 0 : -1;
}

bool get_mdt_size_info_from_file_list(const std::string &line, int64_t &mtime, int64_t &size,
                                      std::string &path) {
    // Searching from the end lets the path hold both separators: "/a:b/c$d:1700000000$42" splits
    // into "/a:b/c$d", 1700000000 and 42. A last "$" before the last ":" belongs to the path, so
    // the line is refused.
    const size_t colon = line.rfind(':');
    if (colon == std::string::npos) return false;
    const size_t dollar = line.rfind('$');
    if (dollar == std::string::npos || dollar < colon) return false;
    // mtime may already be overwritten when the size turns out invalid, so callers must not use
    // the outputs after false.
    if (!parse_number(line.substr(colon + 1, dollar - colon - 1), mtime) ||
        !parse_number(line.substr(dollar + 1), size))
        return false;
    path = line.substr(0, colon);
    return !path.empty();
}

std::string format_chk_sum_line(const std::string &path, const std::string &content_md5, int64_t mtime,
                                int64_t size, const std::string &server_root, const std::string *dest_path) {
    const std::string field1 = clean_fname("/" + path, CFN_COLLAPSE_DOT_DOT);
    // With root "u/pc" and path "/home/a.txt" this is "/u/pc/home/a.txt"; a destination path goes
    // between the root and the file's path.
    const std::string server =
        clean_fname(dest_path ? "/" + server_root + "/" + *dest_path + field1 : "/" + server_root + field1,
                    CFN_COLLAPSE_DOT_DOT);
    const size_t slash = server.rfind('/');
    const std::string name = server.substr(slash + 1);
    // The folder keeps its trailing slash, and that slash is part of what folder_id hashes.
    const std::string folder = server.substr(0, slash + 1);
    const std::string name_id = str2md5(name.data(), name.size());
    const std::string folder_id = str2md5(folder.data(), folder.size());
    const std::string path_id = str2md5(server.data(), server.size());
    if (name_id.empty() || folder_id.empty() || path_id.empty()) return {};
    char numbers[64];
    // Both numbers are padded to 20 places, enough for any 64-bit value with its sign, so the
    // fields keep a fixed width: 42 is written as 18 zeros and "42".
    snprintf(numbers, sizeof numbers, "$%020lld$%020lld$", static_cast<long long>(mtime),
             static_cast<long long>(size));
    return field1 + ":" + content_md5 + numbers + name_id + "$" + folder_id + "$" + path_id + "\n";
}

void generate_chk_sum_for_file(const std::string &path, int64_t mtime, int64_t size, bool with_content) {
    std::string md5 = "NA";
    // The MD5 stays "NA" for empty files, for sizes outside the limits, and when md5_file does not
    // return 1; the line is written all the same.
    if (with_content && size >= 1 && !opt.no_checksum && content_within_limits(size)) {
        char sum[33];
        if (md5_file(path, sum) == 1) md5 = sum;
    }
    const std::string line = format_chk_sum_line(path, md5, mtime, size, opt.server_root.value_or(""),
                                                 opt.chDestination ? &*opt.chDestination : nullptr);
    if (line.empty()) {
        rprintf(FERROR, "failed to get seekid information\n");
        end_with_zero();
    }
    rputs(FINFO, line);
}

void generate_chk_sum_for_folder(const std::string &folder) {
    DIR *d = opendir(folder.c_str());
    if (!d) {
        rprintf(FERROR, "unable to open the directory[%s]\n", folder.c_str());
        return;
    }
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    // The names are gathered and the folder closed before going deeper, so nesting does not add
    // open descriptors. Sorting makes the order independent of how the directory returns its
    // entries.
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        const std::string path = clean_fname(folder + "/" + name);
        struct stat st {};
        // Links are not followed here: a link gets a line of its own with "NA" and cannot lead the
        // walk out of the folder or round in a circle.
        if (lstat(path.c_str(), &st) < 0) {
            rprintf(FERROR, "IOERROR %s, : %s\n", path.c_str(), strerror(errno));
            end_with_zero();
        }
        if (S_ISDIR(st.st_mode))
            generate_chk_sum_for_folder(path);
        else
            generate_chk_sum_for_file(path, int64_t(st.st_mtime), int64_t(st.st_size), S_ISREG(st.st_mode));
    }
}

void create_check_sum() {
    if (!opt.files_from) {
        rprintf(FERROR, "%s", rerr_name(MSG_FILES_FROM_MISSING));
        exit_cleanup(RERR_SYNTAX);
    }
    if (!opt.server_root || opt.server_root->empty()) {
        rprintf(FERROR, "--server-root parameter is missing\n");
        exit_cleanup(RERR_SYNTAX);
    }
    const std::string &list = *opt.files_from;
    int fd = STDIN_FILENO;
    if (list != "-") {
        struct stat st {};
        if (stat(list.c_str(), &st) < 0 && errno == ENOENT) {
            rprintf(FERROR, "--files-from file is missing\n");
            return;
        }
        // Only a regular file counts as empty by its size; a pipe also reports 0 and may still
        // deliver lines. After a stat error other than ENOENT the zeroed st fails this test, and
        // open decides.
        if (S_ISREG(st.st_mode) && st.st_size == 0) {
            rprintf(FERROR, "--files-from file is empty\n");
            return;
        }
        fd = open(list.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            rprintf(FERROR, "unable to open --files-from file\n");
            return;
        }
        skip_bom_fd(fd);
    }
    std::string line;
    {
        // The inner block ends the reader's life before its descriptor is closed below.
        FilesFromReader lines(fd);
        while (lines.next(line) > 0)
            checksum_list_line(line);
    }
    if (fd != STDIN_FILENO) close(fd);
}

} // namespace vomra
