/*
 * Walks a store folder tree and prints one XML item line for each data file that reads as valid
 * for the given user. walk_folder chooses the entries and hands files to list_file, which takes
 * size, version count and plain path from inside the file and the bucket and store folder from its
 * place below the root. One Walk is passed by reference through the recursion, so its entry count
 * covers the whole tree. A file that is not valid is passed over without a line, while a stored
 * path that cannot be decrypted ends the process.
 */
#include "portable/dblist.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "portable/run.h"
#include "portable/store_file.h"
#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr int k_entry_pause_ms = 2;
constexpr int64_t k_cancel_every = 1000;
constexpr int k_cancel_requested = 3;

struct Walk {
    std::string root; // P, cleaned
    std::string user;
    AesKey path_dec;
    CancelTest cancel = nullptr;
    int64_t entries = 0;
};

// The bucket folder and the store folder name of a data file below P.
void place_of(const Walk &w, const std::string &path, std::string &bucket, std::string &mpc) {
    // The root "/" is itself the separator, so one character is cut there; other roots lose their
    // length plus one. With root "/mnt/p", "/mnt/p/st/b1/x" becomes "st/b1/x".
    std::string rel = path.substr(w.root == "/" ? 1 : w.root.size() + 1);
    const size_t first = rel.find('/');
    const std::string c1 = rel.substr(0, first);
    // A bucket as first component means the walk began inside a store folder, whose name is then
    // not in the path and comes from the server root option.
    if (c1.compare(0, strlen(k_bucket_prefix), k_bucket_prefix) == 0) {
        bucket = c1;
        mpc = opt.server_root && !opt.server_root->empty() ? *opt.server_root : "/";
        return;
    }
    mpc = c1;
    // Without the npos test, npos + 1 would wrap to 0 and a file lying directly in the root would
    // be taken for its own bucket.
    const std::string rest = first == std::string::npos ? std::string() : rel.substr(first + 1);
    bucket = rest.substr(0, rest.find('/'));
}

void list_file(Walk &w, const std::string &path) {
    int64_t size = 0;
    int version = 0;
    std::string plain;
    if (!get_carvane_dbrecreate_details(path, path + k_side_suffix, size, w.user, version, plain)) return;
    struct stat st {};
    lstat(path.c_str(), &st);
    std::string bucket, mpc;
    place_of(w, path, bucket, mpc);
    // The search starts at 1 to step over a leading slash, so "/st/docs/a" is listed as "/docs/a".
    // A path with no later slash is listed whole.
    const size_t second = plain.find('/', 1);
    const std::string fname = second == std::string::npos ? plain : plain.substr(second);
    const std::string name = path.substr(path.rfind('/') + 1);
    rprintf(FINFO,
            "<item size=\"%.0f\" mod_time=\"%s\" file_ver=\"%d\" folder_id=\"%s\" mpc=\"%s\" enc_name=\"%s\" "
            "fname=\"%s\"/>\n",
            static_cast<double>(size), timestring(st.st_mtime).c_str(), version,
            replace_items_for_xml(bucket).c_str(), replace_items_for_xml(mpc).c_str(),
            replace_items_for_xml(name).c_str(), replace_items_for_xml(fname).c_str());
}

int walk_folder(Walk &w, const std::string &folder) {
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        rprintf(FERROR, "open directory failed for %s\n", folder.c_str());
        return 0;
    }
    int result = 1;
    while (struct dirent *de = readdir(dir)) {
        const std::string name = de->d_name;
        if (name == "." || name == ".." || is_reserved_store_name(name)) continue;
        portable_sleep(k_entry_pause_ms);
        if (++w.entries % k_cancel_every == 0 && opt.CheckIfCancel && w.cancel &&
            w.cancel() == k_cancel_requested) {
            closedir(dir);
            rprintf(FERROR, "Operation cancelled\n");
            exit_at_once(1);
        }
        const std::string path = folder == "/" ? "/" + name : folder + "/" + name;
        struct stat st {};
        // lstat does not follow links, so a link to a folder is never descended into and cannot
        // make the walk loop.
        if (lstat(path.c_str(), &st) < 0) {
            result = 0;
            break;
        }
        if (S_ISDIR(st.st_mode))
            walk_folder(w, path);
        else if (!is_side_file_name(name))
            list_file(w, path);
    }
    closedir(dir);
    return result;
}

} // namespace

int get_carvane_dbrecreate_details(const std::string &path, const std::string &side_path, int64_t &size,
                                   const std::string &user, int &version, std::string &plain) {
    const StoreFileInfo info = read_store_file(path, user, false);
    if (!info.header_ok || info.version_count <= 0 || info.status != StoreFileStatus::ok) return 0;
    // The path key is made once per user name.
    static std::string key_user;
    static AesKey dec;
    // A failed derivation clears the key, so one left from an earlier user is not used for this
    // one; the missing key then ends the process below.
    if (!dec.loaded() || key_user != user) {
        key_user = user;
        if (!derive_path_key(user, nullptr, &dec)) dec.clear();
    }
    if (!dec.loaded() || decrypt_carvane_file_path_no_auth(info.framed, plain, dec) <= 0) {
        rprintf(FERROR, "decryption has failed for %s\n", path.c_str());
        exit_at_once(0);
    }
    const int64_t side = read_side_header(side_path, user, info.mtime, false);
    if (side == -2) return 0;
    // A side size of 0 or more wins. Any negative answer but -2 falls back to the trailer, or to 0
    // without one.
    size = side >= 0 ? side : (info.has_trailer ? info.trailer_size : 0);
    version = info.version_count;
    return 1;
}

int generate_list_for_db_recreate(const std::string &folder, const std::string &user, CancelTest cancel) {
    Walk w;
    // place_of cuts paths by the length of this root, so it has to be cleaned before the walk
    // starts.
    w.root = clean_fname(folder);
    w.user = user;
    w.cancel = cancel;
    return walk_folder(w, w.root);
}

} // namespace vomra
