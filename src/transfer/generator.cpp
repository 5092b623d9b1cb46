#include "transfer/generator.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "report/itemlog.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/receiver.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

// No option of this client sets these.
constexpr bool k_omit_dir_times = false;

constexpr mode_t k_perm_bits = 07777;
constexpr mode_t k_tweaked_dir_mode = 0755;
constexpr unsigned char k_basis_self = 0x80;
constexpr int k_flush_every = 200;
constexpr int k_web_prefix_len = 20;
constexpr int k_significant_bits = 0x07FF | ITEM_IS_NEW | ITEM_TRANSFER;

// Whether the item keeps its stored modification time.
bool keeps_time(const file_struct &file) {
    return opt.preserve_times && (!S_ISDIR(file.mode) || !k_omit_dir_times) && !S_ISLNK(file.mode);
}

// State of the walk over the list.
struct GenState {
    file_list *flist = nullptr; // the list being walked (for the look-ahead of a failed directory)
    std::string parent_dir;     // parent directory of the previous entry
    bool have_parent = false;
    int missing_below = -1;      // entries deeper than this lie under a missing directory
    bool missing_is_dry = false; // ... that a dry run only pretends to create
    int phase = 0;
    bool compare_times = true; // modification times decide "unchanged" (first phase only)
};
GenState g;

// Directories the pass made owner-writable, with the permissions the
// directory pass puts back.
std::map<int, mode_t> tweaked_dirs;

// The per-item format shows item flags (it never does with "%n%L").
bool format_shows_items() {
    return opt.stdout_format.find("%i") != std::string::npos;
}

std::string parent_of(const std::string &fname) {
    const size_t slash = fname.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? std::string("/") : fname.substr(0, slash);
}

// "recv_generator: mkdir %s failed" (with "--seekid" the seek-id form).
void report_mkdir_failure(int err, const std::string &fname, const file_struct &file) {
    if (opt.seekid)
        rsyserr(FERROR, err, "recv_generator: mkdir %s$$$%s$$$%s failed", full_fname(fname).c_str(),
                file.complete_path_seek_id.c_str(), file.full_file_checksum.c_str());
    else
        rsyserr(FERROR, err, "recv_generator: mkdir %s failed", full_fname(fname).c_str());
}

mode_t new_dir_mode() {
    return 0777 & ~static_cast<mode_t>(opt.orig_umask);
}

// True when the entry after `ndx` in the walked list lies below `dir`.
bool next_entry_below(int ndx, const file_struct &dir) {
    if (!g.flist) return false;
    for (int i = ndx + 1; i < g.flist->count(); ++i) {
        const file_struct &next = *g.flist->files[static_cast<size_t>(i)];
        if (is_cleared(next)) continue;
        return next.depth > dir.depth;
    }
    return false;
}

// Creates the directory of `file`; on failure flags the entry and, when its
// subtree follows, skips it. False when the directory could not be made.
bool make_directory(const std::string &fname, file_struct &file, int ndx) {
    const mode_t mode = dest_mode(file.mode, 0, false) & k_perm_bits;
    if (mkdir(fname.c_str(), mode) == 0 || errno == EEXIST) return true;
    int err = errno;
    if (err == ENOENT && opt.relative_paths > 0) {
        const std::string parent = parent_of(fname);
        if (!parent.empty() && create_directory_path(parent + "/", new_dir_mode()) == 0 &&
            (mkdir(fname.c_str(), mode) == 0 || errno == EEXIST))
            return true;
        err = errno;
    }
    report_mkdir_failure(err, fname, file);
    file.flags |= FLAG_MISSING_DIR;
    if (next_entry_below(ndx, file)) {
        rprintf(FERROR, "%s", rerr_name(1034));
        g.missing_below = file.depth;
        g.missing_is_dry = false;
    }
    return false;
}

int set_modtime(const std::string &fname, time_t modtime) {
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_NOW;
    ts[1].tv_sec = modtime;
    ts[1].tv_nsec = 0;
    return utimensat(AT_FDCWD, fname.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// Keep-alives during a pass, after `i` entries: one due every 5 *
// allowed_lull entries, else a flush every 200 entries when output has
// waited too long.
void pace(int i) {
    const int lull = io_allowed_lull();
    if (lull > 0 && i % (5 * lull) == 0)
        maybe_send_keepalive();
    else if (i % k_flush_every == 0)
        maybe_flush_socket();
}

void end_phase(int f_out) {
    ++g.phase;
    if (opt.verbose > 2) rprintf(FINFO, "generate_files phase=%d\n", g.phase);
    write_int(f_out, -1);
}

} // namespace

std::string local_fname(const file_struct &file) {
    const std::string name = f_name(file);
    const size_t first = name.find_first_not_of('/');
    if (first == std::string::npos) return ".";
    return name.substr(first);
}

mode_t dest_mode(mode_t flist_mode, mode_t stat_mode, bool exists, bool preserve_exec) {
    const mode_t type = flist_mode & S_IFMT;
    if (!exists) return type | (flist_mode & k_perm_bits & ~static_cast<mode_t>(opt.orig_umask));
    mode_t perms = stat_mode & k_perm_bits;
    if (preserve_exec && S_ISREG(flist_mode)) {
        if (!(flist_mode & 0111))
            perms &= ~static_cast<mode_t>(0111);
        else if (!(stat_mode & 0111))
            perms |= (perms & 0444) >> 2;
    }
    return type | perms;
}

bool unchanged_file(const file_struct &file, const struct stat &st) {
    int64_t local_size = st.st_size;
    if (opt.full_read && opt.web_res) local_size -= k_web_prefix_len;
    if (local_size != file.length) return false;
    return g.compare_times && st.st_mtime == file.modtime;
}

bool unchanged_attrs(const file_struct &file, const struct stat &st) {
    if ((file.mode & k_perm_bits) != (st.st_mode & k_perm_bits)) return false;
    return !keeps_time(file) || st.st_mtime == file.modtime;
}

int itemize(const file_struct &file, int ndx, int statret, const struct stat *st, int iflags,
            unsigned char fnamecmp_type, const std::string *xname, int f_out) {
    if (statret >= 0 && st) {
        if (S_ISREG(file.mode) && file.length != st->st_size) iflags |= ITEM_REPORT_SIZE;
        if (keeps_time(file) ? st->st_mtime != file.modtime
                      : (iflags & (ITEM_LOCAL_CHANGE | ITEM_TRANSFER)) && !(iflags & ITEM_XNAME_FOLLOWS))
            iflags |= ITEM_REPORT_TIME;
        if ((file.mode & k_perm_bits) != (st->st_mode & k_perm_bits)) iflags |= ITEM_REPORT_PERMS;
    } else {
        iflags |= ITEM_IS_NEW;
    }
    if (!(iflags & k_significant_bits) && !xname) return iflags;
    if (stream.protocol_version >= 29) {
        if (f_out < 0) return iflags;
        if (ndx >= 0) write_int(f_out, ndx);
        write_shortint(f_out, static_cast<unsigned>(iflags) & 0xFFFF);
        if (iflags & ITEM_BASIS_TYPE_FOLLOWS) write_byte(f_out, fnamecmp_type);
        if ((iflags & ITEM_XNAME_FOLLOWS) && xname) write_vstring(f_out, xname->data(), xname->size());
    } else if (ndx >= 0) {
        log_item(FCLIENT, file, stats, iflags, "");
    }
    return iflags;
}

int set_file_attrs(const std::string &fname, const file_struct &file, const struct stat *st, int flags) {
    if (opt.dry_run) return 1;
    struct stat local;
    if (!st) {
        if (lstat(fname.c_str(), &local) < 0) {
            if (!(S_ISDIR(file.mode) && (opt.res_org_loc || opt.portable)))
                rsyserr(FERROR, errno, "stat %s failed", full_fname(fname).c_str());
            return 0;
        }
        st = &local;
    }
    int updated = 0;
    if (keeps_time(file) && !(flags & ATTRS_SKIP_MTIME) && st->st_mtime != file.modtime) {
        if (set_modtime(fname, file.modtime) < 0) {
            // The stored time cannot be set (an item of another owner, say):
            // it shows the time of the restore instead. The content is whole, so
            // this is no error of the run and nothing is reported.
            utimensat(AT_FDCWD, fname.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
            return 0;
        }
        updated = 1;
    }
    if (opt.verbose > 1 && (flags & ATTRS_REPORT)) {
        if (updated)
            rprintf(FCLIENT, "%s\n", fname.c_str());
        else
            rprintf(FCLIENT, "%s is uptodate\n", fname.c_str());
    }
    return updated;
}

int finish_transfer(const std::string &fname, const std::string &fnametmp, const std::string *,
                    const file_struct &file, bool ok_to_set_time, bool) {
    if (opt.verbose > 2) rprintf(FINFO, "finishing %s\n", fname.c_str());
    const bool renamed = !fnametmp.empty() && fnametmp != fname;
    // A file written under a temporary name takes its stored time before
    // the rename (which keeps it): the file needs no second look under its
    // own name. When the time cannot be set it keeps the time it was
    // written, the time of the restore.
    if (renamed && !opt.dry_run && keeps_time(file) && ok_to_set_time) set_modtime(fnametmp, file.modtime);
    if (renamed && rename(fnametmp.c_str(), fname.c_str()) < 0) {
        rsyserr(FERROR, errno, "rename %s -> \"%s\"", full_fname(fnametmp).c_str(), fname.c_str());
        unlink(fnametmp.c_str());
        return 0;
    }
    if (!renamed) set_file_attrs(fname, file, nullptr, ok_to_set_time ? 0 : ATTRS_SKIP_MTIME);
    return 1;
}

int delete_item(const std::string &fname, mode_t mode, int) {
    if (!S_ISDIR(mode)) {
        if (unlink(fname.c_str()) == 0 || errno == ENOENT) return 0;
        rsyserr(FERROR, errno, "delete_file: unlink %s failed", full_fname(fname).c_str());
        return -1;
    }
    if (rmdir(fname.c_str()) == 0 || errno == ENOENT) return 0;
    rsyserr(FERROR, errno, "delete_file: rmdir %s failed", full_fname(fname).c_str());
    return -1;
}

int recv_generator(const std::string *fname_in, file_struct *file, int ndx, bool itemizing,
                   int maybe_ATTRS_REPORT, int code, int f_out) {
    if (!fname_in || !file) {
        g.parent_dir.clear();
        g.have_parent = false;
        g.missing_below = -1;
        g.missing_is_dry = false;
        return 0;
    }
    if (opt.list_only) return 0;
    std::string fname = *fname_in;
    if (opt.verbose > 2) rprintf(FINFO, "recv_generator(%s,%d)\n", fname.c_str(), ndx);

    // Below a directory that is missing: skipped, or in a dry run taken as missing.
    bool under_missing = false;
    if (g.missing_below >= 0) {
        if (file->depth <= g.missing_below) {
            g.missing_below = -1;
            g.missing_is_dry = false;
        } else if (!g.missing_is_dry) {
            return 0;
        } else {
            under_missing = true;
        }
    }

    // A new parent directory: with "--relative" and without implied
    // directories nobody else creates it.
    const std::string parent = parent_of(fname);
    if (!g.have_parent || parent != g.parent_dir) {
        g.parent_dir = parent;
        g.have_parent = true;
        if (opt.relative_paths > 0 && !opt.implied_dirs && !opt.dry_run && !parent.empty() && parent != "/" &&
            create_directory_path(parent + "/", new_dir_mode()) < 0)
            report_mkdir_failure(errno, parent, *file);
    }

    if (S_ISREG(file->mode) && opt.res_org_loc && opt.comp_name) {
        std::string target, display;
        bool print_error = true;
        OrgLocationRestore(fname, *opt.comp_name, "", target, print_error, true, display);
        if (is_exclude_file_for_orgloc_restore(target)) {
            rprintf(FINFO, "skipping excluded location \"%s\"\n", target.c_str());
            return 0;
        }
        fname = target;
    }

    struct stat st {};
    int statret = -1;
    if (!under_missing) statret = lstat(fname.c_str(), &st) == 0 ? 0 : -1;

    if (S_ISDIR(file->mode)) {
        if (statret == 0 && !S_ISDIR(st.st_mode)) {
            if (!opt.dry_run && delete_item(fname, st.st_mode, 0) != 0) return 0;
            statret = -1;
        }
        if (itemizing && f_out >= 0)
            itemize(*file, ndx, statret, &st, statret < 0 ? ITEM_LOCAL_CHANGE : 0, k_basis_self, nullptr,
                    f_out);
        if (statret < 0) {
            if (opt.dry_run) {
                if (g.missing_below < 0) {
                    g.missing_below = file->depth;
                    g.missing_is_dry = true;
                }
            } else if (!make_directory(fname, *file, ndx)) {
                return 0;
            }
        }
        if (set_file_attrs(fname, *file, statret == 0 ? &st : nullptr, maybe_ATTRS_REPORT) && opt.verbose &&
            code != FNONE && f_out != -1)
            rprintf(code, "%s/\n", fname.c_str());
        return 0;
    }

    if (!S_ISREG(file->mode)) {
        // Only files and folders can be restored: anything else the list
        // names stays missing, and the run says so in its code.
        rprintf(FINFO, "skipping non-regular file \"%s\"\n", fname.c_str());
        report.io_error |= IOERR_GENERAL;
        return 0;
    }

    if (statret == 0 && !S_ISREG(st.st_mode)) {
        if (!opt.dry_run && delete_item(fname, st.st_mode, 0) != 0) return 0;
        statret = -1;
    }
    if (statret == 0 && unchanged_file(*file, st) && !opt.metadata_receive) {
        if (itemizing) {
            // The 20-digit length a web restore put in front is not part of the file.
            struct stat shown = st;
            if (opt.full_read && opt.web_res) shown.st_size -= k_web_prefix_len;
            itemize(*file, ndx, statret, &shown, 0, k_basis_self, nullptr, f_out);
        }
        set_file_attrs(fname, *file, &st, maybe_ATTRS_REPORT);
        return 0;
    }
    if (f_out < 0) return 0;

    if (statret == 0) {
        const int fd = open(fname.c_str(), O_RDONLY | O_NOFOLLOW);
        if (fd < 0) {
            rsyserr(FERROR, errno, "failed to open %s, continuing", full_fname(fname).c_str());
            statret = -1;
        } else {
            close(fd);
        }
    }
    write_int(f_out, ndx);
    file->flags |= FLAG_REQUESTED;
    if (itemizing) itemize(*file, -1, statret, &st, ITEM_TRANSFER, k_basis_self, nullptr, f_out);
    if (!opt.do_xfers) return 0;
    const bool delta = statret == 0 && file->length > k_delta_min_length && !opt.full_read;
    write_int(f_out, delta ? 1 : 0);
    return delta ? 1 : 0;
}

void generate_files(int f_out, file_list &flist, const std::optional<std::string> &local_name,
                    GeneratorPass &pass) {
    pass = GeneratorPass{};
    pass.need_retouch_dir_times = opt.preserve_times && !k_omit_dir_times;
    pass.dir_tweaking = !local_name && !opt.list_only && !opt.dry_run;
    const bool shows_items = format_shows_items();
    if (stream.protocol_version >= 29) {
        pass.itemizing = true;
        pass.maybe_ATTRS_REPORT = shows_items ? 0 : ATTRS_REPORT;
        pass.code = FLOG; // no log file, so its format never shows items
    } else {
        pass.itemizing = shows_items;
        pass.maybe_ATTRS_REPORT = shows_items ? 0 : ATTRS_REPORT;
        pass.code = pass.itemizing ? FNONE : FINFO;
    }
    if (opt.verbose > 2)
        rprintf(FINFO, "generator starting pid=%ld count=%d\n", static_cast<long>(getpid()), flist.count());
    const int saved_progress = opt.do_progress;
    opt.do_progress = 0;
    if (opt.verbose > 1) rprintf(FINFO, "delta-transmission %s\n", "enabled");

    g = GenState{};
    g.flist = &flist;
    tweaked_dirs.clear();
    for (int i = 0; i < flist.count(); ++i) {
        file_struct &file = *flist.files[static_cast<size_t>(i)];
        if (is_cleared(file)) continue;
        const std::string fname = local_name ? *local_name : local_fname(file);
        if (opt.fallback && i % 2 == 0) msleep(10);
        file.file_presence =
            recv_generator(&fname, &file, i, pass.itemizing, pass.maybe_ATTRS_REPORT, pass.code, f_out);

        // The receiver must be able to write into every directory; the
        // directory pass gives it its permissions back.
        if (!opt.am_root && pass.dir_tweaking && S_ISDIR(file.mode) && !(file.mode & S_IWUSR) &&
            !(file.flags & FLAG_MISSING_DIR)) {
            struct stat st;
            if (lstat(fname.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                tweaked_dirs[i] = st.st_mode & k_perm_bits;
                if (chmod(fname.c_str(), k_tweaked_dir_mode) < 0)
                    rsyserr(FERROR, errno, "failed to modify permissions on %s", full_fname(fname).c_str());
            }
            pass.need_retouch_dir_perms = true;
        }
        pace(i + 1);
    }
    recv_generator(nullptr, nullptr, 0, false, 0, 0, f_out);

    end_phase(f_out);
    g.compare_times = false;
    end_phase(f_out);
    if (stream.protocol_version >= 29) end_phase(f_out);
    if (opt.verbose > 2) rprintf(FINFO, "generate_files finished\n");
    opt.do_progress = saved_progress;
}

void set_file_folder_attributes(file_list &flist, const GeneratorPass &pass) {
    if ((pass.need_retouch_dir_perms || pass.need_retouch_dir_times) && pass.dir_tweaking) {
        recv_generator(nullptr, nullptr, 0, false, 0, 0, -1);
        g.flist = &flist;
        int skip_below = -1;
        for (int i = 0; i < flist.count(); ++i) {
            file_struct &file = *flist.files[static_cast<size_t>(i)];
            if (is_cleared(file)) continue;
            if (skip_below >= 0) {
                if (file.depth > skip_below) continue;
                skip_below = -1;
            }
            if (!S_ISDIR(file.mode)) continue;
            if (file.flags & FLAG_MISSING_DIR) {
                skip_below = file.depth;
                continue;
            }
            const auto tweaked = tweaked_dirs.find(i);
            const bool lacks_owner_write = !(file.mode & S_IWUSR);
            if (!pass.need_retouch_dir_times && !lacks_owner_write) continue;
            const std::string fname = local_fname(file);
            recv_generator(&fname, &file, i, pass.itemizing, pass.maybe_ATTRS_REPORT, pass.code, -1);
            if (tweaked != tweaked_dirs.end() && chmod(fname.c_str(), tweaked->second) < 0)
                rsyserr(FERROR, errno, "failed to modify permissions on %s", full_fname(fname).c_str());
            pace(i + 1);
        }
    }
    recv_generator(nullptr, nullptr, 0, false, 0, 0, -1);
    g.flist = nullptr;
    tweaked_dirs.clear();
}

} // namespace vomra
