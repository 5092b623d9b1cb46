#include "store.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "util/unique_fd.h"

namespace vomra::vomrad {

namespace {

constexpr mode_t k_dir_mode = 0700;

std::vector<std::string> split_path(const std::string &norm) {
    std::vector<std::string> parts;
    size_t i = 1;
    while (i <= norm.size()) {
        size_t j = norm.find('/', i);
        if (j == std::string::npos) j = norm.size();
        parts.push_back(norm.substr(i, j - i));
        i = j + 1;
    }
    return parts;
}

unique_fd open_dir_at(int dirfd, const char *name) {
    return unique_fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

StoreResult fail(std::string reason, const std::string &path) {
    return StoreResult{false, std::move(reason), path};
}

std::string errno_reason(int e) {
    switch (e) {
    case ENOENT:
        return "not found";
    case EEXIST:
    case ENOTEMPTY:
        return "already exists";
    case ENOTDIR:
    case ELOOP:
        return "a path element is not a folder";
    default:
        return strerror(e);
    }
}

// Opens the folder that holds the last element of `parts`, creating the
// missing folders on the way when `create` is set.
unique_fd open_parent(const std::string &account_dir, const std::vector<std::string> &parts, bool create,
                      int &err) {
    unique_fd dir(open(account_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        err = errno;
        return dir;
    }
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        unique_fd next = open_dir_at(dir.get(), parts[i].c_str());
        if (!next && errno == ENOENT && create) {
            if (mkdirat(dir.get(), parts[i].c_str(), k_dir_mode) < 0 && errno != EEXIST) {
                err = errno;
                return unique_fd();
            }
            next = open_dir_at(dir.get(), parts[i].c_str());
        }
        if (!next) {
            err = errno;
            return next;
        }
        dir = std::move(next);
    }
    return dir;
}

} // namespace

std::string normalise_item_path(const std::string &path) {
    if (path.size() > k_store_path_max) return "";
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || part.size() > k_store_name_max) return "";
        for (unsigned char c : part)
            if (c < 0x20 || c == 0x7F) return "";
        out += "/" + part;
    }
    return out;
}

StoreResult store_create_dir(const std::string &account_dir, const std::string &path) {
    const std::string norm = normalise_item_path(path);
    if (norm.empty()) return fail("invalid path", "");
    std::vector<std::string> parts = split_path(norm);
    int err = 0;
    unique_fd parent = open_parent(account_dir, parts, true, err);
    if (!parent) return fail(errno_reason(err), norm);
    if (mkdirat(parent.get(), parts.back().c_str(), k_dir_mode) < 0) return fail(errno_reason(errno), norm);
    return StoreResult{true, "", norm};
}

StoreResult store_rename(const std::string &account_dir, const std::string &old_path,
                         const std::string &new_path) {
    const std::string from = normalise_item_path(old_path);
    const std::string to = normalise_item_path(new_path);
    if (from.empty()) return fail("invalid path", "");
    if (to.empty()) return fail("invalid new path", from);
    if (from == to) return fail("the new path is the old path", from);
    if (to.compare(0, from.size() + 1, from + "/") == 0)
        return fail("the new path lies inside the old path", from);
    std::vector<std::string> from_parts = split_path(from), to_parts = split_path(to);
    int err = 0;
    unique_fd from_dir = open_parent(account_dir, from_parts, false, err);
    if (!from_dir) return fail(errno_reason(err), from);
    unique_fd to_dir = open_parent(account_dir, to_parts, false, err);
    if (!to_dir) return fail(err == ENOENT ? "the new folder does not exist" : errno_reason(err), from);
    struct stat st {};
    if (fstatat(from_dir.get(), from_parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) < 0)
        return fail(errno_reason(errno), from);
    if (renameat2(from_dir.get(), from_parts.back().c_str(), to_dir.get(), to_parts.back().c_str(),
                  RENAME_NOREPLACE) < 0)
        return fail(errno_reason(errno), from);
    return StoreResult{true, "", from};
}

} // namespace vomra::vomrad
