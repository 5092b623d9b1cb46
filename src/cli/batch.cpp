// The batch drivers' common part: their state, the key pipe, the batch
// children (fork, run, wait, judge their ending), the key records a child
// hands to its parent, and the clean-up of every temporary list.
#include "cli/batch.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include "cli/batch_internal.h"
#include "cli/children.h"
#include "cli/client.h"
#include "session/authenticate.h"
#include "session/passpipe.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

using namespace batch_detail;

namespace {

// Longest key record the parent accepts (the size of its key buffers).
constexpr size_t k_key_record_max = 4096;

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

} // namespace

namespace batch_detail {

BatchState st;

void install_list_cleanup() {
    exit_hooks.cleanup_temp_files = cleanup_temp_files;
    // Some endings are a plain exit() (a one-line reply, "@VOMRAD: EXIT", a
    // failed argument check): the lists go then too.
    static const bool at_exit = atexit(cleanup_temp_files) == 0;
    (void)at_exit;
}

[[noreturn]] void stop_run(int code) {
    install_list_cleanup();
    exit_at_once(code);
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

void check_batch_child(int code) {
    if (code == RERR_PARTIAL) st.partial_child = true;
    if (code == 0 || code == RERR_PARTIAL) return;
    close_key_pipe();
    exit_cleanup(code);
}

void need_to_fork_client(std::vector<std::string> &args, int dir_flag) {
    fork_for_batch(args, dir_flag, st.files_from_tmp, true);
}

void need_to_fork_client_for_restore(std::vector<std::string> &args, int dir_flag) {
    fork_for_batch(args, dir_flag, st.files_from_tmp_res, false);
}

} // namespace batch_detail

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

void cleanup_temp_files() {
    if (g_tpid == 0) {
        // A list session that ends before it has handed its lists over.
        for (const std::string &n : st.received_lists)
            unlink(n.c_str());
        st.received_lists.clear();
        return;
    }
    // The run ends while a batch child works (a signal): the child ends too,
    // and the parent gives it a few seconds to remove the file it was
    // building before going itself. Without the wait the parent could be gone
    // first, and the child's closing report then meets a closed pipe.
    if (st.running_child > 0) {
        kill(st.running_child, SIGUSR1);
        const timespec pause{0, 10000000};
        for (int i = 0; i < 500 && waitpid(st.running_child, nullptr, WNOHANG) == 0; ++i)
            nanosleep(&pause, nullptr);
    }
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

} // namespace vomra
