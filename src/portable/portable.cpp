// The portable run: mode choice, keys, and the walk over the files-from list
// for a backup or a restore.
#include "portable/portable.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "portable/run.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report/progress.h"
#include "session/authenticate.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

// One byte less than 1 GiB. The test is "greater than", so the free space is measured again once a
// full GiB has been written.
constexpr int64_t k_remeasure_bytes = 1073741823;
constexpr int k_device_test_every = 10;
constexpr int k_small_pace_every = 10;
constexpr int k_small_pace_ms = 1;
inline constexpr int k_exit_no_space = 1172;

// Accepts digits only: an empty text, a sign or a blank is refused, so the later strtoll has no
// partial number to deal with.
bool is_numeric(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The nearest folder of `path` (itself or above) that exists.
std::string existing_ancestor(std::string path) {
    path = clean_fname(path);
    struct stat st {};
    // Climbs one folder at a time: if only "/a" exists, "/a/b/c" becomes "/a/b" and then "/a". A
    // path that runs out of slashes ends as "/", which also stops the loop.
    while (path.size() > 1 && stat(path.c_str(), &st) < 0) {
        const size_t slash = path.rfind('/');
        path = slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
    }
    return path;
}

// Cleaning first makes "/mnt/st/" give "st" rather than an empty text. The root has no last
// component and gives an empty name.
std::string last_component(const std::string &path) {
    const std::string cleaned = clean_fname(path);
    const size_t slash = cleaned.rfind('/');
    return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare name gives ".", so the result is never empty for a
// path without a double leading slash.
std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A report line that keeps its place among the lines of queued files.
void report_later(int code, const std::string &line, int result) {
    // The line is captured by copy because the job may run after the caller's strings are gone. An
    // empty line counts the result without printing.
    portable_queue().later([code, line, result] {
        if (!line.empty()) rputs(code, line);
        count_result(result);
    });
}

// The local file of a backup entry must be a regular file.
bool backup_source_ok(const std::string &local, struct stat &st) {
    // lstat looks at the entry itself, so a link to a regular file is skipped as well. EACCES and
    // EEXIST get no error text of their own but fall through to the "not a file" line.
    if (lstat(local.c_str(), &st) < 0) {
        const int err = errno;
        if (err != EACCES && err != EEXIST) {
            report_later(FERROR, "IOERROR [" + local + "], : " + strerror(err) + "\n", PR_IGNORED);
            return false;
        }
    } else if (S_ISREG(st.st_mode)) {
        return true;
    }
    report_later(FERROR, "skipping \"" + local + "\". reason: not a file.\n", PR_IGNORED);
    return false;
}

// Checks one list entry, works out its place in the store and queues it. The size is set only once
// the source has passed its check, so an ignored entry leaves the caller's 0.
int backup_entry(const std::string &entry, const std::string &local, const std::string &dest, int64_t &size) {
    struct stat st {};
    if (!backup_source_ok(local, st)) return PR_IGNORED;
    size = st.st_size;
    std::string listed = entry;
    if (opt.unc_path && !listed.empty() && listed[0] == '/') listed.erase(0, 1);
    const std::string plain = plain_store_path(prun.store_name, listed, prun.flat);
    // A store path equal to the source path is counted as failed without a line of its own.
    if (plain == local) {
        report_later(FERROR, "", PR_FAILED);
        return PR_FAILED;
    }
    std::string framed;
    if (!frame_store_path(plain, framed)) {
        report_later(FERROR, framing_failure(plain), PR_FAILED);
        return PR_FAILED;
    }
    const StoreLocation loc = location_for_backup(prun.p, plain, framed, prun.user);
    make_store_dirs(loc.store_dir + "/" + loc.bucket);
    const int r = create_portable_files(local, loc, dest, st, local, framed);
    // Queued is passed on as done, meaning only that the entry was accepted; its real result is
    // counted when its completion runs. PR_STOP goes through unchanged and ends the walk.
    return r == PR_QUEUED ? PR_DONE : r;
}

// With "--mask-name" the entry names a data file below P; its stored path
// names the target.
bool masked_target(const std::string &data_path, const std::string &dest, std::string &target) {
    const StoreFileInfo info = read_store_file(data_path, prun.user, false);
    if (info.status == StoreFileStatus::open_failed) {
        // Side files lie beside the data files and may be listed with them, so they are dropped
        // without a report.
        if (!is_side_file_name(data_path))
            report_later(FERROR,
                         "failed to retrieve the details from [" + data_path + "], : " + strerror(info.err) + "\n",
                         PR_IGNORED);
        return false;
    }
    if (info.framed.empty()) {
        if (!is_side_file_name(data_path))
            report_later(FERROR, "failed to retrieve the details from [" + data_path + "], : invalid file\n",
                         PR_IGNORED);
        return false;
    }
    std::string path;
    if (!unframe_store_path(info.framed, path)) {
        // Queued files are finished first, since the process ends here and their results would
        // otherwise be lost.
        portable_queue().drain();
        rprintf(FERROR, "decryption has failed for %s\n", data_path.c_str());
        exit_at_once(0);
    }
    // A stored path names a place below the destination, never above it.
    const std::string cleaned = clean_fname(path);
    // The added slashes let one search find ".." as a whole component at the start, middle or end:
    // "../x" is tested as "/../x/" and refused, while "a..b" passes.
    if (cleaned == "." || cleaned == "/" || ("/" + cleaned + "/").find("/../") != std::string::npos) {
        report_later(FERROR, "failed to retrieve the details from [" + data_path + "], : invalid path\n",
                     PR_IGNORED);
        return false;
    }
    path = cleaned;
    if (opt.skip_path) {
        if (path.find(*opt.skip_path) == std::string::npos) {
            report_later(FERROR, "IOERROR [" + path + "], Reason: Path not Found\n", PR_IGNORED);
            return false;
        }
        path.erase(0, std::min(path.size(), opt.skip_path->size()));
    }
    target = clean_fname(dest + "/" + path);
    return true;
}

// Finds the store location and the target for one entry and queues the restore. With a masked name
// both come from the data file; otherwise the location is looked up from the framed plain path.
int restore_entry(const std::string &entry, const std::string &dest, int64_t &data_size) {
    std::string name = entry;
    int version = -1;
    std::string base;
    if (split_version_request(entry, base, version)) name = base;

    StoreLocation loc;
    std::string target;
    if (opt.mask_name) {
        const std::string data_path = clean_fname(prun.p + "/" + name);
        if (!masked_target(data_path, dest, target)) return PR_IGNORED;
        // The location is taken apart from the right: "/p/st/b1/x" gives name "x", bucket "b1" and
        // store folder "/p/st".
        const size_t slash = data_path.rfind('/');
        const std::string bucket_dir = data_path.substr(0, slash);
        loc.name = data_path.substr(slash + 1);
        loc.bucket = last_component(bucket_dir);
        loc.store_dir = parent_of(bucket_dir);
        loc.user = prun.user;
    } else {
        std::string framed;
        if (!frame_store_path(name, framed)) {
            report_later(FERROR, framing_failure(name), PR_FAILED);
            return PR_FAILED;
        }
        loc = location_for_lookup(prun.p, name, framed, prun.user);
        target = clean_fname(dest + "/" + name);
    }
    make_store_dirs(parent_of(target));
    const int r = restore_portable_files(loc, target, dest, entry, version, target, &data_size);
    return r == PR_QUEUED ? PR_DONE : r;
}

void print_summary(bool backup) {
    // Entries that raised none of the three counters do not make a summary, so a list with nothing
    // usable ends in the failure line, as XML when that output was asked for.
    if (prun.done || prun.in_sync || prun.failed) {
        rprintf(FINFO, "\nNumber of files %s %d.\n", backup ? "backed up" : "restored", prun.done);
        rprintf(FINFO, "Number of files in sync %d.\n", prun.in_sync);
        rprintf(FINFO, "Number of files failed to %s %d.\n\n\n", backup ? "backup" : "restore", prun.failed);
    } else if (opt.xml_output) {
        rprintf(FERROR, "<item op=\"operation failed. reason: No items found for %s\">\n", backup ? "backup" : "restore");
    } else {
        rprintf(FERROR, "operation failed. reason: invalid file or folder path\n");
    }
}

} // namespace

// Drives the whole list for either direction: checks the paths, measures the space, queues entry
// after entry, then closes the queue and prints the summary. The queue must already be open in the
// matching mode.
int copy_files_for_portable(const std::string &source, const std::string &dest) {
    const bool backup = opt.isbackup == 1;
    if (opt.verbose >= 3) rprintf(FINFO, "source path for operation [%s]\n", source.c_str());
    struct stat st {};
    if (stat(source.c_str(), &st) < 0) {
        rprintf(FERROR, "invalid source path for operation [%s]\n", source.c_str());
        exit_at_once(0);
    }
    // Both sides are cleaned before comparing, so "/a/" and "/a" count as the same path.
    if (clean_fname(source) == clean_fname(dest)) {
        rprintf(FERROR, "source path and destination path is same [%s]\n", source.c_str());
        exit_at_once(0);
    }
    if (opt.verbose >= 3) rprintf(FINFO, "[%s]  %s --> %s\n", backup ? "backup" : "restore", source.c_str(), dest.c_str());

    // Space matters where data is written: the store for a backup, the destination for a restore.
    // That folder may not exist yet, so its nearest existing parent is measured.
    prun.space_path = existing_ancestor(backup ? prun.p : dest);
    prun.disk_avail_size = measure_free_space(prun.space_path);
    prun.size_used = 0;
    const int kind = backup ? PROG_FULL_CHECKSUM : PROG_FULL;

    std::string entry;
    ListReader list(opt.filesfrom_fd);
    int64_t entries = 0, small_files = 0;
    bool first = true;
    while (list.next(entry) > 0) {
        // The marker is recognised only as the first line and is not counted as an entry. The same
        // text further down is an ordinary name.
        if (first && entry == k_flat_list_marker) {
            first = false;
            prun.flat = true;
            continue;
        }
        first = false;
        check_for_pause_request();
        portable_queue().before_next([kind] { show_progress(0, 0, nullptr, kind, nullptr, "NA"); });
        ++entries;
        // Tested at entries 10, 20 and so on. An unreachable device stops the walk but does not by
        // itself change the exit code from 0.
        if (entries % k_device_test_every == 0) {
            const bool reachable = backup ? device_reachable_after_waits(prun.p) != 0
                                          : check_if_device_connected(prun.p, true) != 0;
            if (!reachable) {
                prun.stopped_device = true;
                break;
            }
        }
        if (prun.size_used > k_remeasure_bytes) {
            const int64_t avail = measure_free_space(prun.space_path);
            // A negative measurement is a failure, and the earlier figure stays in use.
            if (avail >= 0) prun.disk_avail_size = avail;
            prun.size_used = 0;
        }
        int r;
        int64_t size = 0;
        if (backup)
            r = backup_entry(entry, clean_fname(source + "/" + entry), dest, size);
        else
            r = restore_entry(entry, dest, size);
        // The flag is tested besides the result because the completion of an earlier file can run
        // out of space while this entry was accepted normally.
        if (r == PR_STOP || prun.stopped_no_space) {
            prun.stopped_no_space = true;
            break;
        }
        // The order of the tests matters: the counter moves only for entries that were not ignored
        // and are small, so the pause comes at every tenth of those. An entry that failed before
        // its size was known has size 0 and counts as small.
        if (r != PR_IGNORED && size <= k_store_small_max && ++small_files % k_small_pace_every == 0)
            portable_sleep(k_small_pace_ms);
    }
    // Completions still in the queue change the counters and can set the no-space flag, so the
    // summary and the return value have to come after this.
    close_portable_queue();
    print_summary(backup);
    return prun.stopped_no_space ? k_exit_no_space : 0;
}

// Sets up the state of the run and never returns to its caller. The user name must be in place
// before the path keys are derived from it, and the data key before the queue is opened.
void portable_main(const std::string &last_arg) {
    set_pause_start_dir(current_dir());
    prun.user = login.usrname;
    prun.p = clean_fname(opt.portable_dest_path.value_or("/"));
    prun.store_name = last_component(prun.p);
    checksum_seed = k_store_checksum_seed;
    if (!derive_path_key(prun.user, &prun.path_enc, &prun.path_dec)) {
        rprintf(FERROR, "file path encryption has failed[%s]\n", prun.p.c_str());
        exit_at_once(0);
    }
    const bool backup = opt.isbackup == 1, restore = opt.isbackup == 2;
    // Version listing and clearing need only the path keys, so they are served here, before the
    // data key is derived.
    if (!backup && !restore) {
        if (opt.version_info)
            display_version_info(clean_fname(opt.portable_path), prun.user);
        else if (opt.clear_items)
            delete_files_for_portable(prun.p);
        exit_at_once(0);
    }
    const std::string &key = login.encryption_key;
    // Only the direction of this run is asked for: aes_key is filled as the encryption key for a
    // backup or the decryption key for a restore, matching the queue mode chosen below.
    if (!derive_aes_keys(key, key, backup ? &aes_key : nullptr, restore ? &aes_key : nullptr)) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        exit_at_once(0);
    }
    // The start folder was handed over at the top because it can no longer be asked for after
    // this; relative paths opened later count from the root.
    if (chdir("/") < 0) {
        rsyserr(FERROR, errno, "chdir /");
        exit_at_once(0);
    }
    if (opt.portable_total_size && is_numeric(*opt.portable_total_size) && (opt.add_prog_no_split || restore))
        stats.total_size = strtoll(opt.portable_total_size->c_str(), nullptr, 10);
    open_portable_queue(backup ? ChunkQueue::Mode::code : ChunkQueue::Mode::decode, aes_key);
    // The two paths trade places: a backup reads from the last argument and writes to the portable
    // path, a restore the other way round.
    const int code = backup ? copy_files_for_portable(last_arg, opt.portable_path)
                            : copy_files_for_portable(opt.portable_path, last_arg);
    exit_at_once(code);
}

} // namespace vomra
