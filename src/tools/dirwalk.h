// A depth-first walk of a folder tree that streams its entries to a visitor
// in directory order, for the directory size and listing tools.
//
// Below the top folder nothing is followed: the status of an entry is taken
// without following links, and a subfolder is opened relative to its parent
// with O_NOFOLLOW, so a folder swapped for a link while the walk runs is not
// entered. Only regular files and folders reach the visitor; links, devices,
// sockets and pipes are skipped. Memory does not grow with the number of
// entries: one open directory stream per level of the current path.
#pragma once

#include <string>
#include <string_view>
#include <sys/stat.h>

namespace vomra {

struct WalkEntry {
    const std::string &path; // folder path, "/" unless it already ends with one, name
    std::string_view name;   // the entry's own name (the tail of `path`)
    bool is_folder;          // else a regular file
    const struct stat *st;   // status (links not followed); null for a folder when
                             // the visitor does not want folder status
};

enum class WalkStep { next, descend, stop };

class DirVisitor {
  public:
    virtual ~DirVisitor() = default;
    // True when the entry at `path` is skipped; asked before its status is
    // taken, for entries of every kind.
    virtual bool excluded(const std::string &path) = 0;
    // The status of `path` could not be taken, or the folder `path` could not
    // be read to its end (`err` is the errno value); the walk goes on.
    virtual void status_failed(const std::string &path, int err) = 0;
    // The subfolder `path` could not be opened; the walk goes on.
    virtual void folder_failed(const std::string &path, int err) = 0;
    // Whether folders need their status; regular files always get it.
    virtual bool wants_folder_status() const { return false; }
    // One regular file or folder. `descend` enters a folder (ignored for
    // files); `stop` ends the whole walk at once.
    virtual WalkStep visit(const WalkEntry &entry) = 0;
    // The walk enters the folder `path` (after visit said descend) and leaves
    // it again; the top folder gets neither call.
    virtual void enter_folder(const std::string &path) { (void)path; }
    virtual void leave_folder() {}
};

enum class WalkResult { done, stopped, top_failed };

// Walks the folder `top` (followed when it is a link: the caller named it).
// top_failed, with errno set, when it cannot be opened; nothing is visited
// then.
WalkResult walk_tree(const std::string &top, DirVisitor &visitor);

} // namespace vomra
