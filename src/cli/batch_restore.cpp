// The restore driver: a list session that leaves the server's restore lists
// in temporary files, then batch lists cut from them and a child per full
// batch; and the list session's side, which receives those lists.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/batch_internal.h"
#include "protect/cipher.h"
#include "session/passpipe.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

using namespace batch_detail;

namespace batch_detail {

void close_restore_list() {
    // The field goes back to -1, so a second call closes nothing.
    if (st.restore_list_fd >= 0) close(st.restore_list_fd);
    st.restore_list_fd = -1;
}

} // namespace batch_detail

namespace {

// Five characters and no "_", so parse_suffixes cannot take it for a suffix.
constexpr const char *k_list_failed_record = "00000";

// Makes a new restore batch list for the list file `list_name`.
bool open_restore_batch_list(const std::string &list_name) {
    std::string name;
    // The batch list is named after the list file it is cut from: for a list file ending in
    // "_00000" the first free name ends in "_00000_00000". When this fails, the previous list is
    // still open, which no_restore_batch_list relies on.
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
    // A negative descriptor means that there is no original list to go back to.
    if (st.restore_lists_made > 0 || opt.filesfrom_fd < 0) {
        close_key_pipe();
        exit_cleanup(RERR_FILEIO);
    }
    lseek(opt.filesfrom_fd, 0, SEEK_SET);
    skip_bom_fd(opt.filesfrom_fd);
    // Until now this held the pid of the list session; -1 is also what restore_files_in_batch sets
    // when entries are left for the parent.
    g_tpid = -1;
}

void drop_restore_batch_list() {
    unlink_filelist(st.files_from_tmp_res);
    st.files_from_tmp_res.clear();
}

// Writes one restore entry; forks a child when `count` reaches a full batch.
void write_restore_entry(std::vector<std::string> &args, const std::string &line, int64_t &count) {
    write_list_text(line + "\n");
    ++count;
    ++nTotalFiles;
    // `count` belongs to the walker: it runs across all list files with relative paths and starts
    // again at 0 for each list file without them. nTotalFiles counts the whole run.
    if (count % k_batch_entries == 0) need_to_fork_client_for_restore(args, st.dir_flag_for_restore);
}

// Takes off every carriage return at the end, but leaves one inside the line alone, unlike
// next_entry, which cuts at the first.
std::string strip_cr(std::string line) {
    while (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Pours all list files into batches without regard to where one file ends, so a batch may hold
// entries of two. What is left after the last full batch stays in the current list, which
// restore_files_in_batch rewinds.
void restore_files_in_batch_relative(std::vector<std::string> &args,
                                     const std::vector<std::string> &suffixes) {
    bool made = false;
    int64_t count = 0;
    for (const std::string &suffix : suffixes) {
        const std::string name = st.list_base + suffix;
        st.restore_list_fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
        if (st.restore_list_fd < 0) unreadable_list();
        // One call is enough for all list files; it waits until the first of them is known to be
        // readable.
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

// Treats each list file as a group with its own batch list and its own source in args[si], because
// the first line may name a folder that the entries belong to. Groups therefore never share a
// batch.
void restore_files_in_batch_no_relative(std::vector<std::string> &args,
                                        const std::vector<std::string> &suffixes) {
    const size_t si = args.size() - 2;
    // Kept because a folder group overwrites args[si], and each later group has to start from the
    // unchanged source.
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
                // Only the first line can be a mark; further down, a line starting with "FILE:" is
                // an ordinary entry. A first line without a mark is written as an entry too.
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
                            // Avoids a double slash: a source ending in "mod/" with "FOLDER:/docs"
                            // gives "mod/docs/", the same as a source ending in "mod".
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
        // The last group keeps its list open, so that its remainder can go to the parent's own
        // session.
        if (last) break;
        // The next group has another source, so an incomplete batch must go out now. At an exact
        // multiple write_restore_entry has already forked the child, and an empty group needs
        // none.
        if (count % k_batch_entries != 0) need_to_fork_client_for_restore(args, st.dir_flag_for_restore);
        remove_list(name);
        drop_restore_batch_list();
    }
    rewind_batch_list();
    // The flag now describes the last group, the one whose list is left for the parent.
    if (st.dir_flag_for_restore) {
        opt.relative_paths = 1;
        opt.implied_dirs = 1;
    }
}

// The list session failed: the parent learns of it from an empty suffix
// record; the list files received so far go with the exit routine.
[[noreturn]] void fail_list_session(int pipe_w) {
    if (pipe_w >= 0) write_pass_bytes(pipe_w, k_list_failed_record);
    // Ends with 0 because check_batch_child would stop the run on most other codes, before the
    // parent could read the record.
    exit_cleanup(0);
}

} // namespace

// Runs in two phases. A forked list session stores the server's lists in files and sends their
// suffixes through the pipe; the parent then walks these files and forks a child per full batch.
// An early return leaves the list as it was, unbatched.
void restore_files_in_batch(std::vector<std::string> &args) {
    exit_hooks.cleanup_temp_files = cleanup_temp_files;
    if (!opt.backup_log && !opt.device_id) {
        rprintf(FERROR, "\nInvalid command for download\n\n");
        stop_run(0);
    }
    if (args.size() < 3 || !list_can_be_batched()) return;
    // Set before the fork, because the child makes its list files from the same base that the
    // parent later joins with the suffixes.
    st.list_base = temp_list_base(*opt.files_from);

    // List phase: one session that leaves the server's restore lists in files.
    opt.split_restore = 1;
    // These settings reach the list session through the fork, so they must be in place before it;
    // the transfer phase turns them back.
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
    // The child has ended by now, so its record must already be waiting in the pipe.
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
    // With 2300 entries written and 2000 of them handed to children, 300 are left and g_tpid
    // becomes -1. It also does when the walk wrote nothing; otherwise it keeps the last child's
    // pid.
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
    // Noted at once, so that the file is known to the exit routine if a later step fails.
    created.push_back(name);
    std::string suffixes = suffix_of(number);

    std::vector<unsigned char> coded(k_coded_chunk_max);
    std::vector<unsigned char> plain(k_restore_list_piece_max);
    while (true) {
        // A positive number is the size of a coded piece, -1 ends one list and starts the next,
        // and 0 ends them all.
        const int32_t n = read_int(f_in);
        if (n == 0) break;
        if (n == -1) {
            close(fd);
            number = get_tmp_file_list(fd, name);
            if (number < 0) fail();
            created.push_back(name);
            // Two lists give "_00000\n_00001" when both names were free, the form parse_suffixes
            // expects, in order of arrival.
            suffixes += "\n" + suffix_of(number);
            continue;
        }
        const int32_t clen = read_int(f_in);
        // Must come before read_buf, since `coded` holds just k_coded_chunk_max bytes. Negative
        // numbers other than -1 end here as well.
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
