/*
 * Walks a folder tree depth first and hands its regular files and folders to a visitor. walk_tree
 * opens the top folder and passes the descriptor to a Walker, whose list reads one folder and
 * calls itself for a subfolder when the visitor answers descend. The levels share one path buffer
 * that each extends and cuts back, so a visitor must copy a path it wants to keep after its call
 * returns.
 */
#include "tools/dirwalk.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace vomra {

namespace {

// Closing the stream also closes the descriptor it was made from, so list needs no close of its
// own once fdopendir has succeeded.
struct DirCloser {
    DIR *d;
    ~DirCloser() { closedir(d); }
};

class Walker {
  public:
    Walker(DirVisitor &visitor, const std::string &top) : visitor_(visitor), path_(top) {}

    // Lists the folder whose path `path_` holds, from the open descriptor
    // `dfd` (taken over). `path_` holds the same text again on return.
    bool list(int dfd) {
        DIR *d = fdopendir(dfd);
        if (!d) {
            int err = errno;
            close(dfd);
            visitor_.folder_failed(path_, err);
            return true;
        }
        DirCloser closer{d};
        const size_t folder_len = path_.size();
        // "/data" becomes "/data/" and names go in from position 6; "/" stays as it is, which
        // gives "/etc" and not "//etc".
        if (path_.empty() || path_.back() != '/') path_ += '/';
        const size_t name_pos = path_.size();
        const bool want_folder_status = visitor_.wants_folder_status();
        bool go_on = true;
        while (go_on) {
            // readdir returns null both at the end and on an error; errno tells the two apart only
            // if it was cleared just before.
            errno = 0;
            const dirent *de = readdir(d);
            if (!de) {
                if (errno != 0) {
                    int err = errno;
                    // The buffer may still hold the last entry's path; the report is about the
                    // folder.
                    path_.resize(folder_len);
                    visitor_.status_failed(path_, err);
                }
                break;
            }
            const char *name = de->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
            path_.resize(name_pos);
            path_ += name;
            if (visitor_.excluded(path_)) continue;

            // The directory's own type saves a status call where it already
            // tells the kind: links and special files are skipped, and a
            // folder needs no status unless the visitor wants it.
            const unsigned char type = de->d_type;
            if (type != DT_UNKNOWN && type != DT_REG && type != DT_DIR) continue;
            struct stat st;
            bool is_folder = type == DT_DIR;
            const bool take_status = !is_folder || want_folder_status;
            if (take_status) {
                if (fstatat(dirfd(d), name, &st, AT_SYMLINK_NOFOLLOW) < 0) {
                    visitor_.status_failed(path_, errno);
                    continue;
                }
                // The status overrules d_type, which may be unknown or out of date by now.
                if (S_ISDIR(st.st_mode))
                    is_folder = true;
                else if (S_ISREG(st.st_mode))
                    is_folder = false;
                else
                    continue;
            }
            const WalkEntry entry{path_, std::string_view(path_).substr(name_pos), is_folder,
                                  take_status ? &st : nullptr};
            const WalkStep step = visitor_.visit(entry);
            if (step == WalkStep::stop) return false;
            if (step != WalkStep::descend || !is_folder) continue;
            int child = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0) {
                visitor_.folder_failed(path_, errno);
                continue;
            }
            visitor_.enter_folder(path_);
            // A stop from deeper down comes back as false: leave_folder still runs, so the calls
            // stay paired, and then the loop ends on this level too.
            go_on = list(child);
            visitor_.leave_folder();
        }
        path_.resize(folder_len);
        return go_on;
    }

  private:
    DirVisitor &visitor_;
    std::string path_; // path of the entry being looked at
};

} // namespace

WalkResult walk_tree(const std::string &top, DirVisitor &visitor) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return WalkResult::top_failed;
    Walker walker(visitor, top);
    return walker.list(fd) ? WalkResult::done : WalkResult::stopped;
}

} // namespace vomra
