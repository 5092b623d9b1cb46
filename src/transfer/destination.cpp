/*
 * Settles the working directory and the single-file name from the destination argument.
 * get_local_name strips trailing slashes, examines the path once, and then enters the directory,
 * enters its parent or creates it. It relies on exit_cleanup() not returning, since no error
 * branch has a way back.
 */
#include "transfer/destination.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

void enter(const std::string &dir, const char *which) {
    if (chdir(dir.c_str()) < 0) {
        rsyserr(FERROR, errno, "%s %s failed", which, full_fname(dir).c_str());
        exit_cleanup(RERR_FILESELECT);
    }
}

// Enters the parent of `name` (when it has one) and returns the last component.
std::string enter_parent(const std::string &name) {
    size_t slash = name.rfind('/');
    if (slash == std::string::npos) return name;
    // "/a" needs the special case: the text before its slash is empty, which chdir() refuses.
    // "x/y/z" enters "x/y" and returns "z".
    enter(slash == 0 ? std::string("/") : name.substr(0, slash), "push_dir#3");
    return name.substr(slash + 1);
}

} // namespace

std::optional<std::string> get_local_name(size_t count, bool single_entry_is_dir, const std::string *name) {
    if (opt.verbose > 2)
        rprintf(FINFO, "get_local_name count=%zu %s\n", count, name ? name->c_str() : "<NULL>");
    // Tested first, so a destination given as well is ignored.
    if (opt.res_org_loc) {
        enter("/", "push_dir#1");
        return std::nullopt;
    }
    if (!name || opt.list_only) return std::nullopt;

    // A trailing "/" only asks for a directory; the name is examined without
    // it so that an existing file reached as "file/" is told apart from an
    // unreadable destination.
    const bool ends_in_slash = name->size() > 1 && name->back() == '/';
    std::string bare = *name;
    // One character always stays, so "//" becomes "/" and "dir///" becomes "dir".
    while (bare.size() > 1 && bare.back() == '/')
        bare.pop_back();

    struct stat st {};
    // stat() follows symbolic links, so a link to a directory is entered like the directory
    // itself.
    if (stat(bare.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            enter(bare, "push_dir#1");
            return std::nullopt;
        }
        if (count > 1) {
            rprintf(FERROR, "%s", rerr_name(MSG_DEST_MUST_BE_DIR));
            exit_cleanup(RERR_FILESELECT);
        }
        if (count == 1 && single_entry_is_dir) {
            rprintf(FERROR, "%s", rerr_name(MSG_DEST_OVERWRITE_NONDIR));
            exit_cleanup(RERR_FILESELECT);
        }
        if (ends_in_slash) {
            rprintf(FERROR, "%s", rerr_name(MSG_DEST_NOT_DIR));
            exit_cleanup(RERR_SYNTAX);
        }
        return enter_parent(bare);
    }
    if (errno != ENOENT) {
        rsyserr(FERROR, errno, "ERROR: cannot stat destination %s", full_fname(*name).c_str());
        exit_cleanup(RERR_FILESELECT);
    }
    if (count > 1 || ends_in_slash) {
        if (opt.dry_run) return std::nullopt;
        // Creates the last component only: with "a" missing, "a/b" fails both times. An orig_umask
        // of 022 gives mode 0755.
        const mode_t mode = 0777 & ~static_cast<mode_t>(opt.orig_umask);
        if (mkdir(bare.c_str(), mode) < 0) {
            msleep(10);
            if (mkdir(bare.c_str(), mode) < 0) {
                rsyserr(FERROR, errno, "mkdir %s failed", full_fname(bare).c_str());
                exit_cleanup(RERR_FILEIO);
            }
        }
        enter(bare, "push_dir#2");
        return std::nullopt;
    }
    // A dry run comes here too for a single file, so the parent must exist even then.
    return enter_parent(bare);
}

} // namespace vomra
