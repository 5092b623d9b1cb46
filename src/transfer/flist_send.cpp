// Building and sending the file list (backup): paths from the command line or
// a files-from list, their line forms, implied directories, recursion, and
// the sent entry encoding over the stream.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <optional>
#include <unistd.h>

#include "protect/cipher.h"
#include "transfer/checkfiles.h"
#include "transfer/chmod.h"
#include "transfer/exclude.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "util/clock.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

// The entry sent last, against which the next one is encoded. It must change only in step with the
// bytes written, since the peer rebuilds names, times and modes from the same history; the end
// marker resets it.
EntryPrev send_prev;
std::string curr_dir;  // absolute; the root of the entries being made
bool building = false; // send_file_list runs and keeps curr_dir up to date

// Longest directory name that recursion descends into.
constexpr size_t k_dir_name_max = 4094;

// An unset hook counts as not running.
bool batch_driver_running() {
    return flist_ctx.batch_driver_running && flist_ctx.batch_driver_running();
}

// A hook in flist_ctx takes the place of the built-in reader when it is set.
int64_t version_stamp_of(const std::string &fname) {
    return flist_ctx.read_local_chk_file ? flist_ctx.read_local_chk_file(fname, 2)
                                         : read_local_chk_file(fname, 2);
}

// Changes the working directory of the whole process. curr_dir is read back from the system rather
// than joined from parts, so it stays absolute. On failure neither changes, and errno still tells
// the caller why.
bool push_dir(const std::string &dir) {
    if (chdir(dir.c_str()) != 0) return false;
    curr_dir = current_dir();
    return true;
}

bool ends_with(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Compares whole elements only: "a/../b" and ".." match, "a..b" and "..." do not.
bool has_dot_dot_element(const std::string &name) {
    size_t i = 0;
    while (i <= name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        if (name.compare(i, j - i, "..") == 0 && j - i == 2) return true;
        i = j + 1;
    }
    return false;
}

// Applies the backup line forms in order (checksum form, metadata form,
// split form) to `line`, leaving the bare path. A malformed checksum form
// skips the line (false); a malformed metadata or split form ends the run at
// once with status 0.
bool parse_backup_line(std::string &line, FilesFromInfo &info) {
    // The parsers below work on `line` itself, so a copy is kept to show the full line in the
    // error message.
    const std::string original = line;
    auto refuse = [&original] {
        rprintf(FERROR, "invalid entry found in --files-from file [%s] \n", original.c_str());
    };
    // Each form is read only when its option is on. The order must match the order in which the
    // fields are laid out on the line, because each step leaves the rest for the next.
    if (opt.seekid || opt.send_checksum) {
        ChkInfo ci;
        if (!get_chk_info_from_file_list(line, ci)) {
            refuse();
            return false;
        }
        info.file_seek_id = ci.file_seek_id;
        info.folder_seek_id = ci.folder_seek_id;
        info.complete_path_seek_id = ci.complete_path_seek_id;
        info.file_data_chk = ci.checksum;
    }
    if (opt.metadata_send) {
        MdtInfo mi;
        if (!get_mdt_size_from_file_list(line, mi)) {
            refuse();
            exit_at_once(RERR_OK);
        }
        info.mainfile_mdt = mi.mtime;
        info.mainfile_size = mi.main_size;
        info.split_count = mi.split_count;
        info.sessionID = mi.session_id;
    }
    // This form is handed the same split_count and sessionID fields as the metadata form, so it
    // has to run after it for its values to stand.
    if (opt.split_backup) {
        if (!get_session_id_from_file_list(line, info.split_count, info.sessionID)) {
            refuse();
            exit_at_once(RERR_OK);
        }
    }
    return true;
}

// The line's values that travel with its entries: all of them with
// --seekid, only the checksum with --send-chk, none otherwise.
FilesFromInfo values_passed(const FilesFromInfo &line) {
    if (opt.seekid) return line;
    FilesFromInfo none;
    if (opt.send_checksum) none.file_data_chk = line.file_data_chk;
    return none;
}

// Records the error and carries on. The bit reaches the peer at the end of the run, when
// send_file_list writes report.io_error.
void report_ioerror(const std::string &fname, const FilesFromInfo &line, const char *what) {
    report.io_error |= IOERR_GENERAL;
    if (opt.seekid)
        rprintf(FERROR, "IOERROR %s, : %s\n",
                full_fname_seekid(fname, line.complete_path_seek_id, line.file_data_chk).c_str(), what);
    else
        rprintf(FERROR, "IOERROR %s, : %s\n", full_fname(fname).c_str(), what);
}

// Sends every parent directory of `name` that is not a parent of the
// previous path as an entry of its own.
void send_implied_dirs(int f, file_list &flist, const std::string &name, const FilesFromInfo &pass,
                       std::string &lastpath) {
    // A name with no slash, or with only a leading one, has no parent to send.
    size_t last_slash = name.rfind('/');
    if (last_slash == std::string::npos || last_slash == 0) return;
    const std::string dirpart = name.substr(0, last_slash);
    // True for the last path itself and for the directories above it. With lastpath "a/bc", "a"
    // matches but "a/b" does not, because the next character is "c" and not a slash.
    auto is_parent_of_last = [&lastpath](const std::string &p) {
        return lastpath == p || (lastpath.size() > p.size() && lastpath.compare(0, p.size(), p) == 0 &&
                                 lastpath[p.size()] == '/');
    };
    if (is_parent_of_last(dirpart)) return;
    // make_file drops directories when xfer_dirs is off, so it is turned on for the parents and
    // put back afterwards.
    const int saved_xfer_dirs = opt.xfer_dirs;
    opt.xfer_dirs = 1;
    // Starts at 1 to pass over a leading slash. With lastpath "a/b" and name "a/c/d/f", "a" is
    // skipped as already covered, then "a/c" and "a/c/d" are sent in that order, and lastpath
    // becomes "a/c/d".
    for (size_t s = name.find('/', 1); s != std::string::npos && s <= last_slash; s = name.find('/', s + 1)) {
        std::string parent = name.substr(0, s);
        if (!is_parent_of_last(parent)) send_file_name(f, flist, parent, nullptr, 0, pass, false);
    }
    opt.xfer_dirs = saved_xfer_dirs;
    lastpath = dirpart;
}

} // namespace

// Encodes one entry against send_prev and writes it to f. A null `file` writes the end marker
// instead, after which send_prev is empty again.
void send_file_entry(const file_struct *file, int f, const FilesFromInfo &info) {
    if (f < 0) exit_cleanup(RERR_SOCKETIO); // an internal error: no peer to send to
    // The entry is put together in memory and written in one call, so an encoding failure leaves
    // no part of it on the stream.
    std::string out;
    if (!file) {
        encode_list_end(out, send_prev);
        write_buf(f, out.data(), out.size());
        return;
    }
    SentEntry e;
    e.name = f_name(*file);
    e.top_dir = (file->flags & FLAG_TOP_DIR) != 0;
    e.mode = file->mode;
    e.modtime = static_cast<int32_t>(file->modtime);
    e.uid = file->uid;
    e.gid = file->gid;
    e.length = file->length;
    e.localname = file->localname;
    // An id is sent only with --seekid and when it is exactly 32 characters long. Otherwise "NA"
    // fills the place, as the field itself is always part of the entry.
    auto seek_id = [](const std::string &id) {
        return (opt.seekid && id.size() == 32) ? id : std::string("NA");
    };
    e.file_seek_id = seek_id(info.file_seek_id);
    e.folder_seek_id = seek_id(info.folder_seek_id);
    e.complete_path_seek_id = seek_id(info.complete_path_seek_id);
    // The checksum comes from the files-from line and is not computed here. It is sent for regular
    // files in a backup only; other entries carry "NA".
    const bool send_chk = opt.isbackup == 1 && (opt.send_checksum || opt.seekid) && S_ISREG(file->mode) &&
                          !info.file_data_chk.empty();
    e.checksum = send_chk ? info.file_data_chk : std::string("NA");
    e.split_count = info.split_count;
    e.mainfile_mdt = info.mainfile_mdt;
    e.mainfile_size = info.mainfile_size;
    e.session_id = info.sessionID;
    SentLayout layout;
    layout.protocol = stream.protocol_version;
    // Either option adds all four split fields, even if only one of the two forms was on the line.
    // The reading side must use the same setting.
    layout.split_fields = opt.split_backup || opt.metadata_send;
    if (encode_sent_entry(out, e, send_prev, layout, aes_key_login_enc) != WireStatus::ok) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        exit_cleanup(RERR_OK);
    }
    write_buf(f, out.data(), out.size());
}

std::unique_ptr<file_struct> make_file(const std::string &fname, const struct stat *stp, int flags,
                                       int filter_level, int file_version,
                                       const std::string &full_file_checksum,
                                       const std::string &complete_path_seek_id, bool) {
    // Outside send_file_list nothing keeps curr_dir current, so it is looked up again for each
    // call.
    if (!building || curr_dir.empty()) curr_dir = current_dir();
    // The limit applies to the absolute path, hence the sum of both lengths. Such a path is
    // skipped with a notice and no error bit.
    if (fname.size() + curr_dir.size() >= k_flist_name_max) {
        rprintf(FINFO, rerr_name(MSG_SKIP_LONG_NAME), fname.c_str());
        return nullptr;
    }
    const std::string thisname = clean_fname(fname);

    struct stat st;
    // A stat result from the caller is used only for directories; anything else is looked up
    // afresh.
    if (stp && S_ISDIR(stp->st_mode)) {
        st = *stp;
    } else if (link_stat(thisname.c_str(), &st, 0) != 0) {
        // Saved at once, because the calls below may change errno.
        const int err = errno;
        // A path that cannot be read but is excluded anyway is dropped quietly, without raising an
        // error. Its type is unknown here, so it is tested as a non-directory.
        if (filter_level && is_excluded(thisname, false, filter_level)) return nullptr;
        if (err == ENOENT) {
            report.io_error |= IOERR_GENERAL;
            const std::string shown = opt.seekid
                                          ? full_fname_seekid(thisname, complete_path_seek_id, full_file_checksum)
                                          : full_fname(thisname);
            rprintf(FERROR, rerr_name(MSG_PATH_NOT_FOUND), shown.c_str());
        } else if (err != ENAMETOOLONG) {
            report.io_error |= IOERR_GENERAL;
            rsyserr(FERROR, err, "readlink %s failed", full_fname(thisname).c_str());
        }
        return nullptr;
    }

    if (filter_level) {
        if (S_ISDIR(st.st_mode) && !opt.xfer_dirs) {
            rprintf(FINFO, rerr_name(MSG_SKIP_DIRECTORY), full_fname(thisname).c_str());
            return nullptr;
        }
        if (is_excluded(thisname, S_ISDIR(st.st_mode), filter_level)) return nullptr;
    }

    auto file = std::make_unique<file_struct>();
    size_t slash = thisname.rfind('/');
    if (slash == std::string::npos) {
        file->basename = thisname;
    } else {
        file->dirname = slash == 0 ? std::string("/") : thisname.substr(0, slash);
        file->basename = thisname.substr(slash + 1);
    }
    // The entry is still returned, but with an empty basename. send_file_name checks for this with
    // is_cleared before it sends anything.
    if (S_ISREG(st.st_mode) && file->basename.size() > k_basename_max) {
        report.io_error |= IOERR_GENERAL;
        if (opt.seekid)
            rprintf(FERROR, "file name too long [%s$$$%s$$$%s]\n", thisname.c_str(),
                    complete_path_seek_id.c_str(), full_file_checksum.c_str());
        else
            rprintf(FERROR, "file name too long [%s]\n", thisname.c_str());
        file->basename.clear();
    }
    if (S_ISLNK(st.st_mode)) {
        char target[k_flist_name_max];
        // readlink adds no terminating zero, so the target is taken by the length it returns.
        ssize_t n = readlink(thisname.c_str(), target, sizeof target - 1);
        if (n < 0) {
            report.io_error |= IOERR_GENERAL;
            rsyserr(FERROR, errno, "readlink %s failed", full_fname(thisname).c_str());
            return nullptr;
        }
        file->link.assign(target, static_cast<size_t>(n));
    }
    file->flags = static_cast<uint8_t>(flags);
    file->modtime = st.st_mtime;
    file->length = st.st_size;
    file->mode = st.st_mode;
    file->uid = st.st_uid;
    file->gid = st.st_gid;
    file->rdev = st.st_rdev;
    file->file_versions = file_version;
    if (S_ISREG(st.st_mode) && !opt.dry_run) file->localname = version_stamp_of(thisname);
    file->full_file_checksum = full_file_checksum;
    file->complete_path_seek_id = complete_path_seek_id;
    // The name is relative to the directory current at this moment. That directory is stored
    // because the caller moves on to others, and the file could not be found again without it.
    file->root = curr_dir;
    if (S_ISREG(st.st_mode)) stats.total_size += file->length;
    return file;
}

// Makes an entry, sends it if f is 0 or more, and adds it to the list. With a negative f the list
// is only built; -2 also selects filter level 1 in place of 2. Null means that nothing was sent or
// added. The returned pointer is borrowed, since ownership goes to the list.
file_struct *send_file_name(int f, file_list &flist, const std::string &fname, const struct stat *stp,
                            int flags, const FilesFromInfo &info, bool is_symlink) {
    std::unique_ptr<file_struct> file = make_file(fname, stp, flags, f == -2 ? 1 : 2, info.file_version,
                                                  info.file_data_chk, info.complete_path_seek_id, is_symlink);
    if (!file) return nullptr;
    // Done before sending, so that the peer gets the changed mode. Symbolic links are left as they
    // are.
    if (!chmod_modes.empty() && !S_ISLNK(file->mode)) file->mode = tweak_mode(file->mode, chmod_modes);
    if (S_ISDIR(file->mode)) stats.num_directories++;
    flist_expand(flist);
    upload_data_size += file->length;
    if (is_cleared(*file)) return nullptr;
    // Must come before flist_add, which takes the entry over and leaves `file` empty.
    if (f >= 0) send_file_entry(file.get(), f, info);
    return flist_add(flist, std::move(file));
}

// Descends into an entry that is a directory, except at a mount point. `fbuf` is a copy, so
// trailing slashes can be cut from it; a lone "/" is kept.
void send_if_directory(int f, file_list &flist, const file_struct &file, std::string fbuf) {
    if (!S_ISDIR(file.mode) || (file.flags & FLAG_MOUNT_POINT)) return;
    while (fbuf.size() > 1 && fbuf.back() == '/')
        fbuf.pop_back();
    if (fbuf.size() > k_dir_name_max) {
        report.io_error |= IOERR_GENERAL;
        rprintf(FERROR, rerr_name(MSG_SKIP_LONG_DIR), full_fname(fbuf).c_str());
        return;
    }
    send_directory(f, flist, fbuf);
}

// Works in two passes: first it sends everything directly in `dir`, then it descends into the
// directories among those entries. The handle is closed before descending, so deep trees do not
// pile up open directories. `dir` must not be empty, as its last character is read.
void send_directory(int f, file_list &flist, const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (!d) {
        report.io_error |= IOERR_GENERAL;
        rsyserr(FERROR, errno, "opendir %s failed", full_fname(dir).c_str());
        return;
    }
    const int start = flist.count();
    const std::string prefix = dir.back() == '/' ? dir : dir + "/";
    // readdir returns null both at the end and on failure, and only errno tells them apart. It is
    // therefore cleared before each call, including after `continue` and after send_file_name,
    // which may set it.
    errno = 0;
    while (struct dirent *di = readdir(d)) {
        const std::string name = di->d_name;
        if (name == "." || name == "..") {
            errno = 0;
            continue;
        }
        std::string path = prefix + name;
        if (path.size() >= k_flist_name_max) {
            report.io_error |= IOERR_GENERAL;
            rprintf(FERROR, rerr_name(MSG_LONG_NAMED_FILE), full_fname(path).c_str());
            errno = 0;
            continue;
        }
        // The children carry no files-from values: ids and checksums belong to the line that named
        // the top path.
        send_file_name(f, flist, path, nullptr, 0, FilesFromInfo{}, false);
        errno = 0;
    }
    // A read failure is recorded, but the entries found so far stay in the list and are still
    // descended into.
    if (errno) {
        report.io_error |= IOERR_GENERAL;
        rsyserr(FERROR, errno, "readdir(%s)", full_fname(dir).c_str());
    }
    closedir(d);

    if (opt.recurse && !opt.auth_list) {
        // The end is fixed before the loop because each descent appends to the same list. Without
        // it, directories added by nested calls would be visited a second time here.
        const int end = flist.count();
        for (int i = start; i < end; ++i) {
            const file_struct &sent = *flist.files[i];
            if (S_ISDIR(sent.mode)) send_if_directory(f, flist, sent, f_name(sent));
        }
    }
}

// Builds the list and sends it at the same time, so the peer gets each entry as soon as it is
// made. Paths that fail are reported and skipped. After the entries come the end marker and the
// error word, in that order.
std::unique_ptr<file_list> send_file_list(int f, std::vector<std::string> &argv) {
    if (f < 0) exit_cleanup(RERR_SOCKETIO); // an internal error: no peer to send to
    if (nTotalFiles <= 1000) rprintf(FLOG, "building file list\n");
    if (opt.verbose && opt.xfer_dirs && !opt.am_server) start_filelist_progress("building file list");

    const int64_t start_us = now_us();
    const int64_t start_write = stats.total_written;
    std::unique_ptr<file_list> flist = flist_new(0, "send_file_list");
    io_start_buffering_out();
    curr_dir = current_dir();
    building = true;

    const bool from_list = opt.filesfrom_fd >= 0;
    size_t argi = 0;
    if (from_list) {
        // With a files-from list the first argument is the base directory, and the paths on the
        // lines are taken relative to it.
        const std::string base = argv.empty() ? std::string(".") : argv[0];
        if (!push_dir(base)) {
            rsyserr(FERROR, errno, "push_dir %s failed", full_fname(base).c_str());
            exit_cleanup(RERR_FILESELECT);
        }
    }

    std::optional<FilesFromReader> list_lines;
    if (from_list) list_lines.emplace(opt.filesfrom_fd);
    const StampFolderScan stamps;
    std::string lastpath;
    while (true) {
        std::string fname;
        FilesFromInfo line;
        if (from_list) {
            if (list_lines->next(fname) == 0) break;
            if (opt.isbackup == 1 && !parse_backup_line(fname, line)) continue;
            fname = sanitize_path(fname, opt.relative_paths > 0);
        } else {
            if (argi >= argv.size()) break;
            fname = argv[argi++];
        }
        // The unfiltered `line` is kept beside `pass`, as the error messages below need its values
        // even when they do not travel.
        const FilesFromInfo pass = values_passed(line);

        bool is_dot_dir = false;
        if (opt.relative_paths <= 0) {
            // A trailing slash means the contents of the directory: "docs/" becomes "docs/.",
            // which is split below into the directory "docs" and the name ".".
            if (fname.empty() || fname.back() == '/') fname += '.';
            if (fname == "." || ends_with(fname, "/.") || ends_with(fname, "/..")) is_dot_dir = true;
        }

        struct stat st;
        // Runs before any change of directory, so fname still resolves against the starting
        // directory.
        if (link_stat(fname.c_str(), &st, 0) != 0) {
            report_ioerror(fname, line, strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode) && !opt.xfer_dirs) {
            rprintf(FINFO, rerr_name(MSG_SKIP_DIRECTORY), full_fname(fname).c_str());
            continue;
        }
        // While the batch driver runs, each path has to be a file, so a directory is reported as
        // an error.
        if (S_ISDIR(st.st_mode) && batch_driver_running()) {
            report_ioerror(fname, line, "not a file");
            continue;
        }
        if (opt.app_id && *opt.app_id == "WIN" && opt.isbackup == 1 && batch_driver_running() &&
            !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            if (opt.seekid)
                rprintf(FINFO, "skipping non-regular file %s\n",
                        full_fname_seekid(fname, line.complete_path_seek_id, line.file_data_chk).c_str());
            else
                rprintf(FINFO, "skipping non-regular file \"%s\"\n", fname.c_str());
            continue;
        }

        // Split into the directory to change into and the transferred name.
        std::string dir, name = fname;
        if (opt.relative_paths > 0) {
            // The first "/./" divides the path: "/home/./docs/a" changes into "/home" and sends
            // "docs/a", so only the part after the marker is seen by the peer.
            size_t marker = name.find("/./");
            if (marker != std::string::npos) {
                dir = marker == 0 ? std::string("/") : name.substr(0, marker);
                name.erase(0, marker + 3);
                while (!name.empty() && name[0] == '/')
                    name.erase(0, 1);
            }
            // A leading "./" marks the start of the name just as "/./" does.
            while (name.size() > 2 && name.compare(0, 2, "./") == 0) {
                name.erase(0, 2);
                while (!name.empty() && name[0] == '/')
                    name.erase(0, 1);
            }
            // "a/b//" becomes "a/b" and then "a/." becomes "a", so that the same directory is
            // always sent under the same name.
            while (name.size() > 1 && name.back() == '/')
                name.pop_back();
            while (name.size() > 2 && ends_with(name, "/."))
                name.resize(name.size() - 2);
            // Checked on the transferred part only, so ".." ahead of the marker is allowed.
            // Finding one ends the whole run, not just this path.
            if (has_dot_dot_element(name)) {
                rprintf(FERROR, "found \"..\" dir in relative path: %s\n", fname.c_str());
                exit_cleanup(RERR_SYNTAX);
            }
        } else {
            // Without relative paths only the last element is sent: "a/b/c" changes into "a/b" and
            // sends "c".
            size_t slash = name.rfind('/');
            if (slash != std::string::npos) {
                dir = slash == 0 ? std::string("/") : name.substr(0, slash);
                name.erase(0, slash + 1);
            }
        }
        if (name.empty()) name = ".";

        std::string olddir;
        // From here on `name` is relative to `dir`. If the change fails, the process is still in
        // the old directory, so the loop can go on with nothing to undo.
        if (!dir.empty()) {
            olddir = curr_dir;
            if (!push_dir(dir)) {
                report.io_error |= IOERR_GENERAL;
                rsyserr(FERROR, errno, "push_dir %s failed", full_fname(dir).c_str());
                continue;
            }
        }

        // Must follow the change of directory, because the parents are looked up relative to it as
        // well.
        if (opt.relative_paths > 0 && opt.implied_dirs) send_implied_dirs(f, *flist, name, pass, lastpath);

        // A "." directory is opened even without recursion, which sends one level; send_directory
        // itself checks opt.recurse before going deeper.
        if (opt.recurse || (opt.xfer_dirs && is_dot_dir)) {
            file_struct *file = send_file_name(f, *flist, name, nullptr, FLAG_TOP_DIR, pass, false);
            if (file) send_if_directory(f, *flist, *file, name);
        } else {
            send_file_name(f, *flist, name, nullptr, 0, pass, false);
        }

        // This failure is fatal, because each remaining relative path would be looked up in the
        // wrong directory.
        if (!olddir.empty() && !push_dir(olddir)) {
            rsyserr(FERROR, errno, "pop_dir %s failed", full_fname(olddir).c_str());
            exit_cleanup(RERR_FILESELECT);
        }
    }

    building = false;
    const int64_t built_us = now_us();
    // Kept in milliseconds with a minimum of 1: 400 microseconds would round down to 0 and is
    // stored as 1, while 2500 is stored as 2.
    stats.flist_buildtime = std::max<int64_t>(1, (built_us - start_us) / 1000);
    send_file_entry(nullptr, f, FilesFromInfo{});
    stats.flist_xfertime = (now_us() - built_us) / 1000;

    // The entries have already gone out, so cleaning changes only the local list and therefore
    // num_files. The error word is written last because it gathers the failures of the whole
    // build.
    clean_flist(*flist, 0, 0);
    write_int(f, report.io_error);
    io_end_buffering();
    stats.flist_size = static_cast<int32_t>(stats.total_written - start_write);
    stats.num_files = flist->count();
    return flist;
}

} // namespace vomra
