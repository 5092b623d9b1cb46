#include "cli/batch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "cli/children.h"
#include "cli/client.h"
#include "cli/hostspec.h"
#include "protect/cipher.h"
#include "session/authenticate.h"
#include "session/passpipe.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

int64_t nTotalFiles = 0;

namespace {

// Longest list line kept; the rest of a longer line is dropped (the session
// cuts its lines shorter still).
constexpr size_t k_list_line_max = 8192;
constexpr size_t k_read_buffer = 65536;
// Longest key record the parent accepts (the size of its key buffers).
constexpr size_t k_key_record_max = 4096;
constexpr const char *k_temp_folder = "klq_temp";
constexpr const char *k_portable_list_header = "LIST_OF_FILES\n";
constexpr const char *k_list_failed_record = "00000";

struct BatchState {
    int64_t backedup_files = 0;     // nTotalFiles when the last child was forked
    std::string files_from_tmp;     // upload batch list
    std::string files_from_tmp_res; // restore batch list
    std::string list_base;          // base name of the restore list files
    std::string tmpname_buf;        // suffixes of the restore list files, "\n" between them
    int dir_flag_for_restore = 0;
    int pass_pipe[2] = {-1, -1};
    int restore_list_fd = -1;                // the restore list file being walked
    bool list_empty = true;                  // nothing written to the current batch list yet
    int restore_lists_made = 0;              // restore batch lists made by the walkers
    bool partial_child = false;              // a batch child ended with 23
    pid_t running_child = -1;                // the batch child being waited for
    std::vector<std::string> received_lists; // list files a list session has not handed over yet
    std::string portable_remote;             // remote part of a portable download's source
    BatchSession session = start_client;
};
BatchState st;

bool portable_download() {
    return opt.portable && opt.isbackup == 2;
}

// Documented plain endings of the drivers: the temporary lists go and the
// code is not mapped (these runs end with 0 even after a report on FERROR,
// because the calling application reads the text).
[[noreturn]] void stop_run(int code) {
    exit_unmapped(code);
}

void close_key_pipe() {
    for (int &fd : st.pass_pipe) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

void make_key_pipe() {
    if (st.pass_pipe[0] >= 0) return;
    if (pipe2(st.pass_pipe, O_CLOEXEC) < 0) {
        rprintf(FINFO, rerr_name(MSG_KEY_PIPE_OPEN), strerror(errno));
        st.pass_pipe[0] = st.pass_pipe[1] = -1;
        return;
    }
    // The parent reads only after the child has ended: whatever the child
    // wrote is there, and an empty pipe must not block.
    fcntl(st.pass_pipe[0], F_SETFL, fcntl(st.pass_pipe[0], F_GETFL) | O_NONBLOCK);
}

void close_current_list() {
    if (opt.filesfrom_fd > STDIN_FILENO) close(opt.filesfrom_fd);
    opt.filesfrom_fd = -1;
}

std::string work_dir() {
    std::string dir = opt.chkfile_from.value_or("");
    if (dir.empty()) dir = current_dir();
    if (dir.empty() || dir[0] != '/') dir = "/" + dir;
    if (dir.back() != '/') dir += '/';
    return dir;
}

void remove_list(const std::string &name) {
    if (name.empty()) return;
    if (unlink(name.c_str()) < 0 && errno == ENOENT) unlink((work_dir() + name).c_str());
}

std::string suffix_of(int number) {
    char buf[16];
    snprintf(buf, sizeof buf, "_%05d", number);
    return buf;
}

// Creates the first free "<base>_NNNNN"; the number, or -1.
int create_numbered(const std::string &base, int &fd, std::string &name) {
    for (int i = 0; i < k_temp_list_names; ++i) {
        std::string candidate = base + suffix_of(i);
        int f = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f >= 0) {
            fd = f;
            name = candidate;
            return i;
        }
        if (errno != EEXIST) break;
    }
    rprintf(FINFO, "%s", rerr_name(MSG_TEMP_FILE_FAILED));
    return -1;
}

// The suffixes of the restore list files, or nothing when the text is not
// a list of "_NNNNN" joined by "\n".
std::optional<std::vector<std::string>> parse_suffixes(const std::string &text) {
    std::vector<std::string> out;
    if (text.empty() || text.size() > k_suffix_text_max) return std::nullopt;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string s = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (s.size() != 6 || s[0] != '_' || s.find_first_not_of("0123456789", 1) != std::string::npos ||
            std::stoi(s.substr(1)) >= k_temp_list_names)
            return std::nullopt;
        out.push_back(s);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void write_list_text(const std::string &text) {
    if (!write_all(opt.filesfrom_fd, text.data(), text.size())) {
        rprintf(FINFO, "error in writing file list %s\n", strerror(errno));
        stop_run(0);
    }
    st.list_empty = false;
}

void rewind_batch_list() {
    if (opt.filesfrom_fd >= 0) lseek(opt.filesfrom_fd, 0, SEEK_SET);
}

// Reads a file line by line through a fixed buffer.
class LineReader {
  public:
    explicit LineReader(int fd) : fd_(fd), buf_(k_read_buffer) {}
    // 1: a line (without its "\n"); 0: the end; -1: a read error (errno).
    int next(std::string &line) {
        line.clear();
        bool any = false;
        while (true) {
            if (pos_ == len_) {
                if (eof_) return any ? 1 : 0;
                ssize_t n = read(fd_, buf_.data(), buf_.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return -1;
                if (n == 0) {
                    eof_ = true;
                    continue;
                }
                pos_ = 0;
                len_ = static_cast<size_t>(n);
            }
            const char *start = buf_.data() + pos_;
            const char *nl = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
            size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
            size_t room = k_list_line_max > line.size() ? k_list_line_max - line.size() : 0;
            line.append(start, std::min(take, room));
            any = true;
            pos_ += take;
            if (nl) {
                ++pos_;
                return 1;
            }
        }
    }

  private:
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// --- The files-from list of an upload.

[[noreturn]] void unreadable_list() {
    if (opt.xml_output)
        rprintf(FINFO, "<item op_status=\"failed\" desc=\"unable to read --files-from file\"/>\n");
    else
        rprintf(FINFO, "@ERROR: failed, reason:unable to read --files-from file\n");
    stop_run(0);
}

int open_list_for_walk() {
    int fd = open(opt.files_from->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) unreadable_list();
    skip_bom_fd(fd);
    return fd;
}

// The next entry of the files-from list: the line up to its first carriage
// return, "." and ".." elements removed. Blank lines are passed over at the
// end of the list; a blank line with entries after it ends the run.
bool next_entry(LineReader &reader, std::string &entry) {
    std::string line;
    bool blank_seen = false;
    while (true) {
        int got = reader.next(line);
        if (got < 0) unreadable_list();
        if (got == 0) return false;
        std::string e = line.substr(0, line.find('\r'));
        if (trim(e).empty()) {
            blank_seen = true;
            continue;
        }
        if (blank_seen) {
            rprintf(FERROR, "invalid entry found in --files-from file\n");
            stop_run(0);
        }
        entry = remove_the_dots_reference(e);
        return true;
    }
}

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

void put_back_remote_part(std::vector<std::string> &args, size_t si) {
    if (portable_download() && !st.portable_remote.empty()) args[si] = st.portable_remote + args[si];
}

// --- Batch children.

pid_t fork_batch_child() {
    rflush(FINFO);
    rflush(FERROR);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        rsyserr(FERROR, errno, "fork");
        close_key_pipe();
        exit_cleanup(RERR_IPC);
    }
    g_tpid = pid;
    return pid;
}

// One session over `list` ("" keeps the files-from list as it is).
[[noreturn]] void run_batch_child(std::vector<std::string> &args, int dir_flag, const std::string &list,
                                  bool hands_keys) {
    put_back_remote_part(args, args.size() - 2);
    if (st.pass_pipe[0] >= 0) close(st.pass_pipe[0]);
    st.pass_pipe[0] = -1;
    if (hands_keys && !login.FullPassword) login.pass_pipe_w = st.pass_pipe[1];
    if (!list.empty()) {
        int fd = open(list.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            rprintf(FERROR, rerr_name(MSG_FILES_FROM_OPEN), list.c_str(), strerror(errno));
            exit_cleanup(RERR_FILEIO);
        }
        opt.filesfrom_fd = fd;
    }
    if (dir_flag) {
        opt.relative_paths = 1;
        opt.implied_dirs = 1;
    }
    int result = st.session(args);
    if (st.pass_pipe[1] >= 0) close(st.pass_pipe[1]);
    st.pass_pipe[1] = -1;
    login.pass_pipe_w = -1;
    exit_cleanup(result == -1 ? RERR_STARTCLIENT : result);
}

// Waits for a batch child; its exit code (15/16 for a death by signal).
int wait_batch_child(pid_t pid) {
    int status = 0;
    pid_t got;
    while ((got = wait_process(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (got < 0) {
        rsyserr(FERROR, errno, "waitpid");
        return RERR_WAITCHILD;
    }
    return child_status_code(status);
}

// A child that ended with 0 or 23 lets the run go on; 23 is kept for the
// run's own ending. Any other ending stops the run with the child's code.
void check_batch_child(int code) {
    if (code == RERR_PARTIAL) st.partial_child = true;
    if (code == 0 || code == RERR_PARTIAL) return;
    close_key_pipe();
    exit_cleanup(code);
}

// Recreates the batch list `name` empty as the current list.
void recreate_list(const std::string &name) {
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        rprintf(FINFO, "%s", rerr_name(MSG_TEMP_FILE_FAILED));
        close_key_pipe();
        exit_cleanup(RERR_FILEIO);
    }
    opt.filesfrom_fd = fd;
    st.list_empty = true;
}

void fork_for_batch(std::vector<std::string> &args, int dir_flag, const std::string &list, bool hands_keys) {
    close_current_list();
    st.backedup_files = nTotalFiles;
    if (opt.prog_cap_display < 2) opt.prog_cap_display++;
    pid_t pid = fork_batch_child();
    if (pid == 0) run_batch_child(args, dir_flag, list, hands_keys);
    stats.total_size = 0;
    st.running_child = pid;
    const int code = wait_batch_child(pid);
    st.running_child = -1;
    check_batch_child(code);
    recreate_list(list);
    if (hands_keys && !login.FullPassword) read_key_records(st.pass_pipe[0]);
}

void need_to_fork_client(std::vector<std::string> &args, int dir_flag) {
    fork_for_batch(args, dir_flag, st.files_from_tmp, true);
}

void need_to_fork_client_for_restore(std::vector<std::string> &args, int dir_flag) {
    fork_for_batch(args, dir_flag, st.files_from_tmp_res, false);
}

int64_t round_up_to_batch(int64_t n) {
    return (n + k_batch_entries - 1) / k_batch_entries * k_batch_entries;
}

// --- Upload walkers.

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

// Only a local list that can be read twice is cut into batches.
bool list_can_be_batched() {
    return opt.files_from && *opt.files_from != "-" && !opt.filesfrom_host;
}

// --- Restore walkers.

// Makes a new restore batch list for the list file `list_name`.
bool open_restore_batch_list(const std::string &list_name) {
    std::string name;
    int fd = OpenTempFileName(list_name, name);
    if (fd < 0) return false;
    st.files_from_tmp_res = name;
    opt.filesfrom_fd = fd;
    st.list_empty = true;
    ++st.restore_lists_made;
    return true;
}

// No restore batch list could be made. Before any batch ran the parent's
// session runs on the original list (from its start); once batches have
// run, the rest cannot be restored and the run stops.
void no_restore_batch_list() {
    if (st.restore_lists_made > 0 || opt.filesfrom_fd < 0) {
        close_key_pipe();
        exit_cleanup(RERR_FILEIO);
    }
    lseek(opt.filesfrom_fd, 0, SEEK_SET);
    skip_bom_fd(opt.filesfrom_fd);
    g_tpid = -1;
}

void drop_restore_batch_list() {
    unlink_filelist(st.files_from_tmp_res);
    st.files_from_tmp_res.clear();
}

void close_restore_list() {
    if (st.restore_list_fd >= 0) close(st.restore_list_fd);
    st.restore_list_fd = -1;
}

// Writes one restore entry; forks a child when `count` reaches a full batch.
void write_restore_entry(std::vector<std::string> &args, const std::string &line, int64_t &count) {
    write_list_text(line + "\n");
    ++count;
    ++nTotalFiles;
    if (count % k_batch_entries == 0) need_to_fork_client_for_restore(args, st.dir_flag_for_restore);
}

std::string strip_cr(std::string line) {
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void restore_files_in_batch_relative(std::vector<std::string> &args,
                                     const std::vector<std::string> &suffixes) {
    bool made = false;
    int64_t count = 0;
    for (const std::string &suffix : suffixes) {
        const std::string name = st.list_base + suffix;
        st.restore_list_fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (st.restore_list_fd < 0) unreadable_list();
        if (!made) {
            if (!open_restore_batch_list(name)) {
                close_restore_list();
                no_restore_batch_list();
                return;
            }
            made = true;
        }
        LineReader reader(st.restore_list_fd);
        std::string line;
        int got;
        while ((got = reader.next(line)) == 1) {
            line = strip_cr(line);
            if (!line.empty()) write_restore_entry(args, line, count);
        }
        if (got < 0) rprintf(FERROR, "invalid entry found in file read error [%s]\n", strerror(errno));
        close_restore_list();
    }
}

void restore_files_in_batch_no_relative(std::vector<std::string> &args,
                                        const std::vector<std::string> &suffixes) {
    const size_t si = args.size() - 2;
    const std::string original = args[si];
    for (size_t i = 0; i < suffixes.size(); ++i) {
        const bool last = i + 1 == suffixes.size();
        const std::string name = st.list_base + suffixes[i];
        if (!open_restore_batch_list(name)) {
            no_restore_batch_list();
            return;
        }
        st.restore_list_fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        int64_t count = 0;
        if (st.restore_list_fd >= 0) {
            LineReader reader(st.restore_list_fd);
            std::string line;
            bool first = true;
            int got;
            while ((got = reader.next(line)) == 1) {
                line = strip_cr(line);
                if (first) {
                    first = false;
                    if (line.compare(0, 5, "FILE:") == 0) {
                        st.dir_flag_for_restore = 0;
                        args[si] = original;
                        continue;
                    }
                    if (line.compare(0, 7, "FOLDER:") == 0) {
                        st.dir_flag_for_restore = 1;
                        std::string folder = line.substr(7);
                        if (folder == "/") {
                            args[si] = original;
                        } else {
                            if (!original.empty() && original.back() == '/' && !folder.empty() &&
                                folder[0] == '/')
                                folder.erase(0, 1);
                            args[si] = original + folder + "/";
                        }
                        continue;
                    }
                }
                if (!line.empty()) write_restore_entry(args, line, count);
            }
            if (got < 0) rprintf(FERROR, "invalid entry found in file read error [%s]\n", strerror(errno));
            close_restore_list();
        }
        if (last) break;
        if (count % k_batch_entries != 0) need_to_fork_client_for_restore(args, st.dir_flag_for_restore);
        remove_list(name);
        drop_restore_batch_list();
    }
    rewind_batch_list();
    if (st.dir_flag_for_restore) {
        opt.relative_paths = 1;
        opt.implied_dirs = 1;
    }
}

// The list session failed: the parent learns of it from an empty suffix
// record; the list files received so far go with the exit routine.
[[noreturn]] void fail_list_session(int pipe_w) {
    if (pipe_w >= 0) write_pass_bytes(pipe_w, k_list_failed_record);
    exit_cleanup(0);
}

} // namespace

// --- Public pieces.

std::string remove_the_dots_reference(const std::string &path) {
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        std::string elem = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!elem.empty() && elem != "." && elem != "..") {
            if (!first) out += '/';
            out += elem;
            first = false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (!first && !path.empty() && path.back() == '/') out += '/';
    return out;
}

std::string temp_list_base(const std::string &files_from) {
    std::string name = remove_the_dots_reference(files_from);
    while (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    if (opt.relative_paths <= 0)
        name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const std::string base = work_dir() + k_temp_folder + "/" + name;
    create_directory_path(base, 0700);
    if (opt.verbose > 3) rprintf(FINFO, "chkfilename = %s\n", base.c_str());
    return base;
}

int OpenTempFileName(const std::string &list_name, std::string &tmp_name) {
    int fd;
    std::string name;
    if (create_numbered(list_name, fd, name) < 0) return -1;
    // The current list is given up only when its successor exists, so that
    // a run that cannot batch still has its list.
    close_current_list();
    tmp_name = name;
    return fd;
}

int get_tmp_file_list(int &fd, std::string &name) {
    return create_numbered(st.list_base, fd, name);
}

int read_key_records(int fd, std::string *suffix_record) {
    if (fd < 0) return 0;
    std::vector<std::string> records;
    std::string record;
    int got;
    while ((got = read_pass_record(fd, record, k_suffix_text_max)) == 1) {
        records.push_back(record);
        if (records.size() > 4) {
            errno = EPROTO;
            got = -1;
            break;
        }
    }
    // Key records end with their zero byte; a suffix record never holds one.
    size_t keys = 0;
    while (keys < records.size() && !records[keys].empty() && records[keys].back() == '\0')
        ++keys;
    if (got == 0 && keys + 1 < records.size()) {
        errno = EPROTO;
        got = -1;
    }
    if (got == 0 && suffix_record && keys < records.size()) *suffix_record = records[keys];
    const size_t expected = (opt.pvtkeyfile || opt.main_account) ? 3 : 2;
    if (got == 0 && keys != 0 && keys != expected) {
        errno = ENODATA;
        got = -1;
    }
    for (size_t i = 0; got == 0 && i < keys; ++i) {
        if (records[i].size() > k_key_record_max) {
            errno = EMSGSIZE;
            got = -1;
        }
    }
    if (got < 0) {
        rprintf(FINFO, rerr_name(MSG_KEY_PIPE_READ), strerror(errno));
        return -1;
    }
    if (keys == 0 || login.FullPassword) return 0;
    auto text = [](const std::string &r) { return r.substr(0, r.find('\0')); };
    size_t i = 0;
    if (expected == 3) login.encryption_key = text(records[i++]);
    login.defkey = text(records[i++]);
    login.FullPassword = text(records[i]);
    return 1;
}

void unlink_filelist(const std::string &name) {
    close_current_list();
    remove_list(name);
}

void cleanup_temp_files() {
    if (g_tpid == 0) {
        // A list session that ends before it has handed its lists over.
        for (const std::string &n : st.received_lists)
            unlink(n.c_str());
        st.received_lists.clear();
        return;
    }
    // The run ends while a batch child works (a signal): the child ends too.
    if (st.running_child > 0) kill(st.running_child, SIGUSR1);
    // A batch that ended with 23 makes the whole run end with 23. It is
    // added only now, so that the parent's own session does not report
    // another batch's problems to the server as its own.
    if (st.partial_child) report.io_error |= IOERR_GENERAL;
    close_current_list();
    close_restore_list();
    remove_list(st.files_from_tmp);
    st.files_from_tmp.clear();
    if (std::optional<std::vector<std::string>> suffixes = parse_suffixes(st.tmpname_buf))
        for (const std::string &s : *suffixes)
            remove_list(st.list_base + s);
    st.tmpname_buf.clear();
    remove_list(st.files_from_tmp_res);
    st.files_from_tmp_res.clear();
}

const std::string &batch_list_name() {
    return st.files_from_tmp;
}
const std::string &restore_batch_list_name() {
    return st.files_from_tmp_res;
}
int restore_dir_flag() {
    return st.dir_flag_for_restore;
}

BatchSession set_batch_session(BatchSession session) {
    return std::exchange(st.session, session);
}

void batch_reset() {
    close_key_pipe();
    close_restore_list();
    BatchSession session = st.session;
    st = BatchState{};
    st.session = session;
    nTotalFiles = 0;
}

// --- Drivers.

void transfer_files_in_batch(std::vector<std::string> &args) {
    exit_hooks.cleanup_temp_files = cleanup_temp_files;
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

void restore_files_in_batch(std::vector<std::string> &args) {
    exit_hooks.cleanup_temp_files = cleanup_temp_files;
    if (!opt.backup_log && !opt.device_id) {
        rprintf(FERROR, "\nInvalid command for download\n\n");
        stop_run(0);
    }
    if (args.size() < 3 || !list_can_be_batched()) return;
    st.list_base = temp_list_base(*opt.files_from);

    // List phase: one session that leaves the server's restore lists in files.
    opt.split_restore = 1;
    opt.dry_run = 1;
    opt.do_xfers = 0;
    make_key_pipe();
    pid_t pid = fork_batch_child();
    if (pid == 0) run_batch_child(args, 0, "", true);
    st.running_child = pid;
    const int code = wait_batch_child(pid);
    st.running_child = -1;
    check_batch_child(code);
    std::string suffix_text;
    read_key_records(st.pass_pipe[0], &suffix_text);
    std::optional<std::vector<std::string>> suffixes = parse_suffixes(suffix_text);
    if (!suffixes) {
        // The list session failed ("00000") and said why; nothing to restore.
        close_key_pipe();
        exit_cleanup(RERR_PARTIAL);
    }
    st.tmpname_buf = suffix_text;

    // Transfer phase.
    opt.split_restore = 2;
    opt.dry_run = 0;
    opt.do_xfers = 1;
    const int64_t before = nTotalFiles;
    st.backedup_files = nTotalFiles;
    if (opt.relative_paths > 0)
        restore_files_in_batch_relative(args, *suffixes);
    else
        restore_files_in_batch_no_relative(args, *suffixes);
    if (opt.relative_paths > 0) rewind_batch_list();
    if (st.backedup_files < nTotalFiles || nTotalFiles == before) g_tpid = -1;
    close_key_pipe();
}

[[noreturn]] void receive_restore_file_list(int f_in) {
    std::vector<std::string> &created = st.received_lists;
    const int pipe_w = st.pass_pipe[1];
    auto fail = [&]() { fail_list_session(pipe_w); };
    int fd = -1;
    std::string name;
    int number = get_tmp_file_list(fd, name);
    if (number < 0) fail();
    created.push_back(name);
    std::string suffixes = suffix_of(number);

    std::vector<unsigned char> coded(k_coded_chunk_max);
    std::vector<unsigned char> plain(k_restore_list_piece_max);
    while (true) {
        const int32_t n = read_int(f_in);
        if (n == 0) break;
        if (n == -1) {
            close(fd);
            number = get_tmp_file_list(fd, name);
            if (number < 0) fail();
            created.push_back(name);
            suffixes += "\n" + suffix_of(number);
            continue;
        }
        const int32_t clen = read_int(f_in);
        if (n < 0 || n > k_coded_chunk_max) {
            close(fd);
            rprintf(FERROR, "decryption failed for listing\n");
            fail();
        }
        read_buf(f_in, coded.data(), static_cast<size_t>(n));
        const int len = decrypt_decompress_data(coded.data(), n, plain.data(), clen, k_restore_list_piece_max,
                                                aes_key_login_dec);
        if (len < 0) {
            close(fd);
            rprintf(FERROR, "decryption failed for listing\n");
            fail();
        }
        if (!write_all(fd, plain.data(), static_cast<size_t>(len))) {
            rprintf(FINFO, "error in writing file list %s\n", strerror(errno));
            close(fd);
            fail();
        }
    }
    close(fd);
    if (pipe_w >= 0 && write_pass_bytes(pipe_w, encode_pass_record(suffixes))) {
        created.clear(); // the parent owns them now
    } else {
        rprintf(FERROR, rerr_name(MSG_PASS_PIPE_WRITE), strerror(pipe_w < 0 ? EBADF : errno));
    }
    exit_cleanup(0);
}

} // namespace vomra
