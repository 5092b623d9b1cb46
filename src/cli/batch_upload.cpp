// The upload driver: walks the files-from list, writes every file below the
// listed paths to batch lists and forks a child per full batch.
#include <cstring>
#include <dirent.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/batch_internal.h"
#include "cli/hostspec.h"
#include "transfer/flist.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

using namespace batch_detail;

namespace batch_detail {

bool portable_download() {
    return opt.portable && opt.isbackup == 2;
}

void put_back_remote_part(std::vector<std::string> &args, size_t si) {
    if (portable_download() && !st.portable_remote.empty()) args[si] = st.portable_remote + args[si];
}

} // namespace batch_detail

namespace {

constexpr const char *k_portable_list_header = "LIST_OF_FILES\n";

// The source base of an upload and the text cut off the front of each line.
struct Source {
    std::string base; // normalised, "/" or without a trailing "/"
    std::string cut;  // removed from the front of every written path
};

std::string join(const std::string &base, const std::string &entry) {
    return clean_fname(base + "/" + entry);
}

std::string cut_front(const std::string &path, const std::string &cut) {
    if (!cut.empty() && path.compare(0, cut.size(), cut) == 0) return path.substr(cut.size());
    return path;
}

Source source_base(std::vector<std::string> &args, size_t si) {
    if (portable_download()) {
        // The remote part (host and module) is set aside; the rest, from
        // "/", is the base. Children and the parent's own session get the
        // remote part back in front.
        const std::string a = args[si];
        if (std::optional<HostSpec> hs = check_for_hostspec(a)) {
            const size_t path_start = a.size() - hs->path.size();
            const size_t slash = hs->path.find('/');
            st.portable_remote = a.substr(0, path_start) + hs->path.substr(0, slash);
            args[si] =
                clean_fname("/" + (slash == std::string::npos ? std::string() : hs->path.substr(slash + 1)));
        }
    }
    Source src;
    src.base = args[si] == "/" ? std::string("/") : clean_fname(args[si]);
    src.cut = src.base == "/" ? std::string() : src.base;
    return src;
}

int64_t round_up_to_batch(int64_t n) {
    return (n + k_batch_entries - 1) / k_batch_entries * k_batch_entries;
}

// Writes one file of an upload to the batch list and forks a child at every
// full batch.
void write_upload_entry(std::vector<std::string> &args, const std::string &path, int64_t size, int dir_flag,
                        const std::string &cut, bool first_pass) {
    if (opt.isbackup == 1) stats.total_size += size;
    if (first_pass && opt.portable && st.list_empty) write_list_text(k_portable_list_header);
    write_list_text(cut_front(path, cut) + "\r\n");
    ++nTotalFiles;
    if (!opt.add_prog_no_split && nTotalFiles % k_batch_entries == 0) need_to_fork_client(args, dir_flag);
}

// Writes `path` to the batch list: a file (or a name that does not exist)
// as it is, a directory as every file below it (only the files directly
// inside with "--no-recursive"). Returns -1 when a directory cannot be opened.
int dump_filelist_to_file(const std::string &path, std::vector<std::string> &args, int dir_flag,
                          const std::string &cut) {
    struct stat sb {};
    const bool exists = lstat(path.c_str(), &sb) == 0;
    if (!exists || !S_ISDIR(sb.st_mode)) {
        write_upload_entry(args, path, exists ? sb.st_size : 0, dir_flag, cut, false);
        return 0;
    }
    DIR *dir = opendir(path.c_str());
    if (!dir) {
        rprintf(FERROR, rerr_name(MSG_OPENDIR_FAILED), path.c_str());
        return -1;
    }
    while (struct dirent *de = readdir(dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        std::string child = path == "/" ? "/" + std::string(de->d_name) : path + "/" + de->d_name;
        struct stat cs {};
        if (lstat(child.c_str(), &cs) < 0) {
            rprintf(FINFO, "stat failed for [%s]\n", child.c_str());
            continue;
        }
        if (S_ISDIR(cs.st_mode)) {
            if (!opt.no_recursive) dump_filelist_to_file(child, args, dir_flag, cut);
            continue;
        }
        write_upload_entry(args, child, cs.st_size, dir_flag, cut, false);
    }
    closedir(dir);
    return 0;
}

void transfer_files_in_batch_relative(std::vector<std::string> &args, const Source &src) {
    int fd = open_list_for_walk();
    LineReader reader(fd);
    std::string entry;
    while (next_entry(reader, entry))
        dump_filelist_to_file(join(src.base, entry), args, 0, src.cut);
    close(fd);
    rewind_batch_list();
}

void transfer_files_in_batch_no_relative(std::vector<std::string> &args, const Source &src, size_t si) {
    int fd = open_list_for_walk();
    int64_t dirs = 0;
    std::string entry;
    {
        LineReader reader(fd);
        while (next_entry(reader, entry)) {
            const std::string full = join(src.base, entry);
            struct stat sb {};
            const bool exists = lstat(full.c_str(), &sb) == 0;
            if (exists && S_ISDIR(sb.st_mode)) {
                ++dirs;
                continue;
            }
            write_upload_entry(args, full, exists ? sb.st_size : 0, 0, src.cut, true);
        }
    }
    if (dirs > 0 && !opt.add_prog_no_split) {
        if (nTotalFiles % k_batch_entries != 0) {
            nTotalFiles = round_up_to_batch(nTotalFiles);
            need_to_fork_client(args, 0);
        }
        // Each listed directory is a group of its own, its lines relative
        // to it; the directory becomes the session's source.
        lseek(fd, 0, SEEK_SET);
        skip_bom_fd(fd);
        LineReader reader(fd);
        int64_t group = 0;
        while (next_entry(reader, entry)) {
            const std::string full = join(src.base, entry);
            struct stat sb {};
            if (lstat(full.c_str(), &sb) < 0 || !S_ISDIR(sb.st_mode)) continue;
            ++group;
            const std::string dir_base = full == "/" ? std::string("/") : full + "/";
            args[si] = dir_base;
            dump_filelist_to_file(full, args, 1, dir_base);
            if (group < dirs && nTotalFiles % k_batch_entries != 0) {
                nTotalFiles = round_up_to_batch(nTotalFiles);
                need_to_fork_client(args, 1);
            }
        }
        if (group > 0) {
            opt.relative_paths = 1;
            opt.implied_dirs = 1;
        }
    }
    close(fd);
    if (nTotalFiles % k_batch_entries != 0 || (opt.add_prog_no_split && nTotalFiles > 0)) rewind_batch_list();
}

} // namespace

void transfer_files_in_batch(std::vector<std::string> &args) {
    exit_hooks.cleanup_temp_files = cleanup_temp_files;
    flist_ctx.batch_driver_running = [] { return !batch_list_name().empty(); };
    if (args.size() < 3 || !list_can_be_batched()) return;
    make_key_pipe();
    std::string name;
    int fd = OpenTempFileName(temp_list_base(*opt.files_from), name);
    if (fd < 0) {
        close_key_pipe();
        return;
    }
    st.files_from_tmp = name;
    opt.filesfrom_fd = fd;
    st.list_empty = true;

    const size_t si = args.size() - 2;
    const Source src = source_base(args, si);
    if (opt.relative_paths > 0)
        transfer_files_in_batch_relative(args, src);
    else
        transfer_files_in_batch_no_relative(args, src, si);
    put_back_remote_part(args, si);
    if (st.backedup_files < nTotalFiles) g_tpid = -1;
    // The parent never writes to the pipe: its own session already has the
    // password, or runs without batching.
    close_key_pipe();
}

} // namespace vomra
