#include "util/exit.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

ExitHooks exit_hooks;
pid_t g_tpid = -1;
stats_struct stats;
int64_t total_read = 0, total_written = 0;
time_t starttime = 0, endtime = 0;

namespace {

constexpr const char *k_version = "2.0.0.1";

struct ExitState {
    int step = 0;           // next cleanup step to run
    bool code_saved = false;
    int exit_code = 0;      // the code this run ends with
    int first_code = 0;     // the code as first given
    std::string cleanup_fname;
    int cleanup_fd_r = -1, cleanup_fd_w = -1;
    pid_t cleanup_pid = 0;
    pid_t cleanup_child_pid = -1;
    std::vector<pid_t> children;
    bool count_line_used = false;
};
ExitState ex;

// Set by the handlers of the signals that end the run. The process then
// leaves with _exit: exit() would run the libraries' destructors and, in a
// sanitizer build, the leak check, which take locks the interrupted code may
// hold (an allocation cut short by the signal) and would wait forever, so the
// process would never end and never remove what it was building.
volatile sig_atomic_t ending_on_signal = 0;

// Waits for `pid` and turns its status into an exit code.
int child_exit_code(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) return 0;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return WCOREDUMP(status) ? RERR_CRASHED : RERR_TERMINATED;
    return 0;
}

void closing_report(int code, const char *file, int line) {
    if (code == 0) return;
    if (is_item_operation()) {
        output_summary(code);
        if (report.is_hardlimit) log_exit(code, file, line);
    } else {
        log_exit(code, file, line);
    }
}

} // namespace

int map_exit_code(int code) {
    if (code == 0) {
        if (report.io_error & IOERR_DEL_LIMIT) code = RERR_DEL_LIMIT;
        if (report.io_error & IOERR_VANISHED) code = RERR_VANISHED;
        if ((report.io_error & IOERR_GENERAL) || report.log_got_error)
            code = report.is_hardlimit ? RERR_QUOTA : RERR_PARTIAL;
    }
    if (code != 0 && code != RERR_STARTCLIENT) {
        // A listing keeps its own code whatever other operation options came with it.
        if (opt.auth_list == 79 || opt.auth_list == 21) return RERR_AUTH_LIST2;
        if (opt.version_info) code = RERR_VERSION_INFO;
        if (opt.properties) code = RERR_PROPERTIES;
    }
    return code;
}

namespace {

// The stamp file being written (see stamp_temp_begin): the buffer holds its
// name while `stamp_temp_live` is set.
char stamp_temp_name[4096];
volatile sig_atomic_t stamp_temp_live = 0;

void discard_stamp_temp() {
    if (!stamp_temp_live) return;
    stamp_temp_live = 0;
    unlink(stamp_temp_name);
}

// A file the receiver was building: gone, or when its folder keeps it,
// empty, so that nothing half written looks complete. Safe in a signal
// handler.
void discard_building_file() {
    if (ex.cleanup_fname.empty()) return;
    if (ex.cleanup_fd_r >= 0) close(ex.cleanup_fd_r);
    if (ex.cleanup_fd_w >= 0) close(ex.cleanup_fd_w);
    const char *building = ex.cleanup_fname.c_str();
    if (unlink(building) < 0 && errno != ENOENT && truncate(building, 0) < 0) {
        // Nothing more can be done for it on the way out.
    }
    ex.cleanup_fname.clear();
}

} // namespace

void _exit_cleanup(int code, const char *file, int line) {
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    // No worker thread may be inside the libraries while the process winds
    // them down.
    if (exit_hooks.stop_workers) exit_hooks.stop_workers();
    if (ex.code_saved) code = ex.exit_code;
    // The hook knows what this process may remove: a batch child (g_tpid 0)
    // leaves the batch lists to its parent.
    if (exit_hooks.cleanup_temp_files) exit_hooks.cleanup_temp_files();

    switch (ex.step) {
    case 0:
        ex.step++;
        ex.code_saved = true;
        ex.first_code = ex.exit_code = code;
        if (opt.verbose > 3)
            rprintf(FINFO, "_exit_cleanup(code=%d, file=%s, line=%d): entered\n", code, file, line);
        [[fallthrough]];
    case 1:
        ex.step++;
        if (ex.cleanup_child_pid != -1) {
            pid_t pid = ex.cleanup_child_pid;
            ex.cleanup_child_pid = -1;
            int child = child_exit_code(pid);
            if (child > ex.exit_code) ex.exit_code = child;
        }
        [[fallthrough]];
    case 2:
        ex.step++; // partly received files are never kept
        [[fallthrough]];
    case 3:
        ex.step++;
        // A run ended by a signal is abandoned: what is buffered for the
        // server is not worth waiting for, and a server that has stopped
        // reading would keep the process from ending at all.
        if (exit_hooks.flush_stream && !ending_on_signal) exit_hooks.flush_stream();
        [[fallthrough]];
    case 4:
        ex.step++;
        discard_building_file();
        discard_stamp_temp();
        if (ex.exit_code) kill_all(SIGUSR1);
        ex.exit_code = map_exit_code(ex.exit_code);
        closing_report(ex.exit_code, file, line);
        [[fallthrough]];
    case 5:
        ex.step++;
        if (opt.verbose > 2)
            rprintf(FINFO, "_exit_cleanup(code=%d, file=%s, line=%d): about to call exit(%d)\n", ex.first_code, file,
                    line, ex.exit_code);
        [[fallthrough]];
    case 6:
        ex.step++;
        close_redirect_logs();
        [[fallthrough]];
    default:
        break;
    }
    fflush(stdout);
    fflush(stderr);
    if (ending_on_signal) {
        fflush(nullptr);
        _exit(ex.exit_code & 0xFF);
    }
    exit(ex.exit_code & 0xFF);
}

void exit_at_once(int code) {
    signal(SIGUSR1, SIG_IGN);
    signal(SIGUSR2, SIG_IGN);
    if (exit_hooks.stop_workers) exit_hooks.stop_workers();
    if (exit_hooks.cleanup_temp_files) exit_hooks.cleanup_temp_files();
    rflush(FINFO);
    rflush(FERROR);
    close_redirect_logs();
    fflush(stdout);
    fflush(stderr);
    exit(code & 0xFF);
}

void cleanup_set(const char *fnametmp, const char *, file_struct *, int fd_r, int fd_w) {
    ex.cleanup_fname = fnametmp ? fnametmp : "";
    ex.cleanup_fd_r = fd_r;
    ex.cleanup_fd_w = fd_w;
}

void cleanup_disable() {
    ex.cleanup_fname.clear();
    ex.cleanup_fd_r = ex.cleanup_fd_w = -1;
}

void cleanup_set_pid(pid_t pid) {
    ex.cleanup_pid = pid;
    remember_pid(pid);
}

char *stamp_temp_begin(const char *name_template) {
    const size_t len = strlen(name_template);
    if (len >= sizeof stamp_temp_name) return nullptr;
    stamp_temp_live = 0;
    memcpy(stamp_temp_name, name_template, len + 1);
    stamp_temp_live = 1;
    return stamp_temp_name;
}

void stamp_temp_end() { stamp_temp_live = 0; }

void cleanup_set_child_pid(pid_t pid) { ex.cleanup_child_pid = pid; }

void remember_pid(pid_t pid) {
    if (pid > 0) ex.children.push_back(pid);
}

void kill_all(int sig) {
    pid_t me = getpid();
    for (pid_t p : ex.children)
        if (p > 0 && p != me) kill(p, sig);
}

void out_of_memory(const char *where) {
    rprintf(FERROR, rerr_name(MSG_OUT_OF_MEMORY), where, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

void overflow_exit(const char *where) {
    rprintf(FERROR, rerr_name(MSG_BUFFER_OVERFLOW), where, who_am_i());
    exit_cleanup(RERR_MALLOC);
}

void log_exit(int code, const char *file, int line) {
    if (code == 0) return;
    const char *name = rerr_name(code);
    if (!name) name = "unexplained error";
    if (code == RERR_VANISHED)
        rprintf(FINFO, "vomra warning: %s (code %d) at %s(%d) [%s=%s]\n", name, code, file, line, who_am_i(), k_version);
    else
        rprintf(FERROR, "vomra error: %s (code %d) at %s(%d) [%s=%s]\n", name, code, file, line, who_am_i(), k_version);
}

void output_summary(int flag) {
    if (opt.verbose == 0) {
        rflush(FINFO);
        rflush(FERROR);
        return;
    }
    rprintf(FCLIENT, "\n");
    if (is_item_operation()) {
        const bool moved = opt.clear_items == 3; // "--moveto-original"
        const bool xml = opt.xml_output != 0;
        if (!ex.count_line_used && report.delete_count) {
            ex.count_line_used = true;
            if (flag != 20) {
                if (moved)
                    rprintf(FINFO, xml ? "<item tot_items_moved=\"%d\"/>\n" : "Number of items moved : %d\n",
                            report.delete_count);
                else
                    rprintf(FINFO, xml ? "<item tot_items_deleted=\"%d\"/>\n" : "Number of items deleted : %d\n",
                            report.delete_count);
            }
        }
        if (flag == 20) {
            if (moved)
                rprintf(FINFO, xml ? "<item op_status=\"Failed\"/>\n" : "Operation has failed\n");
            else
                rprintf(FINFO, xml ? "<item op_status=\"Incomplete\"/>\n" : "Deletion process is incomplete\n");
        } else if (flag == -1) {
            rprintf(FINFO, xml ? "<item op_end=\"End of operation\"/>\n" : "End of operation\n");
            if (opt.web_res && xml) rprintf(FINFO, "%s\n", "</tree>");
        } else if (flag == 23) {
            if (report.delete_count == 0 && !opt.portable)
                rprintf(FINFO, xml ? "<item op_status=\"No items found\"/>\n" : "No items found\n");
        }
    } else {
        double secs = static_cast<double>(endtime - starttime) + 0.5;
        // The counts come from the server; added as reals they cannot overflow.
        double rate = (static_cast<double>(total_read) + static_cast<double>(total_written)) / secs;
        rprintf(FINFO, "sent %lld bytes  received %lld bytes  %.2f bytes/sec\n", static_cast<long long>(total_written),
                static_cast<long long>(total_read), rate);
    }
    rflush(FINFO);
    rflush(FERROR);
}

void sig_int(int) {
    ending_on_signal = 1;
    msleep(400);
    if (exit_hooks.close_files_from) exit_hooks.close_files_from();
    exit_cleanup(RERR_SIGNAL);
}

void sigusr1_handler(int) {
    ending_on_signal = 1;
    exit_cleanup(RERR_SIGNAL1);
}

void sigusr2_handler(int) {
    if (!opt.am_server) output_summary(-1);
    if (exit_hooks.cleanup_temp_files) exit_hooks.cleanup_temp_files();
    discard_building_file();
    discard_stamp_temp();
    int code = 0;
    if (report.log_got_error) code = report.is_hardlimit ? RERR_QUOTA : RERR_PARTIAL;
    fflush(stdout);
    fflush(stderr);
    _exit(code);
}

} // namespace vomra
