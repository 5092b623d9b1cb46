/*
 * Runs one invocation from raw arguments to exit code. Local directory tools and text encoding are
 * settled first, straight from the raw words; then an argument file may replace the list, the
 * combination check runs, and parse_arguments fills the global opt and reduces args to the program
 * name and paths. Configuration, check-file, database and web jobs branch off after that. What
 * remains gets a temporary directory, signal handling, a transfer direction and possibly a batch
 * driver before start_client. The helpers after parsing read opt, so they cannot move ahead of it.
 */
#include "cli/main.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/argfile.h"
#include "cli/batch.h"
#include "cli/children.h"
#include "cli/client.h"
#include "cli/hostspec.h"
#include "cli/options.h"
#include "cli/validate.h"
#include "portable/dblist.h"
#include "protect/cipher.h"
#include "protect/strencode.h"
#include "tools/dirtools.h"
#include "transfer/checkfiles.h"
#include "util/deploy.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"
#include "webapi/webapi.h"

namespace vomra::cli {

namespace {

constexpr size_t k_exe_name_max = 255;

[[noreturn]] void usage_failure() {
    usage(FERROR);
    exit_cleanup(RERR_SYNTAX);
}

// The local tools take their own first argument and skip everything else.
void run_local_tool(const std::vector<std::string> &args) {
    if (args.size() < 2 || (args[1] != "--getDirSize" && args[1] != "--getDirList")) return;
    if (args.size() < 3) {
        rprintf(FERROR, "\ninvalid usage %s: the request file path is missing\n", args[1].c_str());
        exit(RERR_SYNTAX);
    }
    if (args[2] == "--help" || args[2] == "-h") {
        display_help(args[1]);
        exit(0);
    }
    exit(perform_request(args[1], args[2]));
}

// No caller here passes SA_RESTART, so a blocking system call interrupted by one of these signals
// can return EINTR.
void install_handler(int sig, void (*handler)(int), int flags = 0) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = flags;
    sigaction(sig, &sa, nullptr);
}

// The message of a combination failure; two operation codes have no entry in
// the error table and get a text here.
const char *combination_message(int code) {
    if (code == RERR_OP_NICK_UPDATE) return "Invalid command for --nick-update.";
    if (code == RERR_OP_UPDATE_UID) return "Invalid command for --update-uid.";
    const char *m = rerr_name(code);
    return m ? m : "unexplained error";
}

// The working directory for temporary and check files: "--temp", else
// KLQ_TEMP_DIR (created when missing, relative values below "/"), else the
// current directory.
void settle_temp_dir() {
    if (opt.chkfile_from) return;
    if (const char *env = getenv("KLQ_TEMP_DIR")) {
        std::string path = clean_fname(env);
        if (path.back() != '/') path += '/';
        std::string cwd = current_dir();
        // Working from "/" makes a relative value resolve below the root: "tmp/chk" is created as
        // /tmp/chk and stored as "/tmp/chk/". The old directory is restored afterwards, since
        // later relative file names resolve against it.
        if (chdir("/") == 0) {
            struct stat st {};
            if (stat(path.c_str(), &st) < 0) create_directory_path(path);
            if (!cwd.empty() && chdir(cwd.c_str()) < 0) {
                rsyserr(FERROR, errno, "chdir %s", cwd.c_str());
                exit_cleanup(RERR_FILESELECT);
            }
        }
        if (path[0] != '/') path = "/" + path;
        opt.chkfile_from = path;
    } else {
        std::string cwd = current_dir();
        opt.chkfile_from = cwd == "/" ? cwd : cwd + "/";
    }
}

void settle_paths_and_direction(std::vector<std::string> &args, int last_flag) {
    const size_t nargs = args.size() - 1;
    if (nargs == 0) usage_failure();
    if (last_flag != 0 && nargs != 1) usage_failure();
    // The last path decides the direction: "/restore" at the end gives 2, anything else, such as a
    // remote host form, gives 1. A dry run or a single path keeps the value that was already
    // there.
    if (!opt.dry_run && nargs != 1) opt.isbackup = args.back()[0] == '/' ? 2 : 1;
    if (opt.sync_check_master) {
        opt.isbackup = 0;
    } else if (opt.snapshot_path && opt.isbackup == 1) {
        rprintf(FERROR, "\nInvalid command usage for zfs-snapshot\n");
        exit_cleanup(RERR_SYNTAX);
    }
    for (size_t i = 1; i < args.size(); ++i) {
        std::string &a = args[i];
        // An argument that names a remote host stays as given: cleaning would turn
        // "vomra://HOST/PATH" into "vomra:/HOST/PATH", a remote-shell path
        // to a host named "vomra".
        if (a == "/" || check_for_hostspec(a)) continue;
        // Cleaning may drop a final slash, so its presence is noted first and the slash put back
        // afterwards.
        bool trailing = !a.empty() && a.back() == '/';
        a = clean_fname(a);
        if (trailing && a.back() != '/') a += '/';
    }
    const bool authlist_snapshot = opt.snapshot_path == 2 || opt.snapshot_path == 3;
    if (opt.isbackup && nargs > 1 && !opt.files_from && !authlist_snapshot) {
        rprintf(FINFO, "%s", rerr_name(MSG_NO_FILES_FROM));
        exit_cleanup(0);
    }
}

void check_device_id() {
    if (opt.server_to_portable || opt.portable_to_server) return;
    const bool authlist_snapshot = opt.snapshot_path == 2 || opt.snapshot_path == 3;
    if (!opt.portable && opt.isbackup && !opt.backup_log && !opt.integrity_check && !opt.cancel_integrity &&
        !opt.device_id) {
        if (opt.clean_versions_at_server || opt.stop_clean_versions_at_server || opt.clean_versions_status ||
            authlist_snapshot)
            return;
        rprintf(FERROR, "\nInvalid command \"--device-id\" parameter is missing.\n\n");
        exit(0);
    }
    if (!opt.portable && opt.isbackup == 1 && !opt.clean_versions_at_server) {
        if (opt.stop_clean_versions_at_server || opt.clean_versions_status || opt.integrity_check ||
            opt.cancel_integrity || opt.backup_log || authlist_snapshot)
            return;
        // The id is present by now: the first check deals with runs that lack one, and the modes
        // it lets through without an id return just above. The empty fallback is thus not reached.
        if (!deploy::device_id_marked(opt.device_id.value_or(""))) {
            rprintf(FERROR, "\nInvalid device id.\n\n");
            exit(0);
        }
    }
}

void run_batch_drivers(std::vector<std::string> &args) {
    const size_t nargs = args.size() - 1;
    // Parsing sets add_prog_no_split for jobs such as handovers and version cleaning, which
    // confines batches to portable transfers without relative paths. Otherwise, in direction 2, a
    // portable run uses the transfer driver and other runs the restore driver.
    if (!opt.add_prog_no_split) {
        if (opt.isbackup == 1 && nargs >= 2 && !opt.web_res && !opt.snapshot_path) {
            transfer_files_in_batch(args);
        } else if (opt.isbackup == 2) {
            if (opt.portable && !opt.snapshot_path)
                transfer_files_in_batch(args);
            else if (g_tpid == -1 && nargs >= 2 && !opt.web_res && !opt.snapshot_path)
                restore_files_in_batch(args);
        }
    } else if (opt.portable && opt.isbackup && !opt.relative_paths && !opt.snapshot_path) {
        transfer_files_in_batch(args);
    }
}

} // namespace

int vomrautil_main(int argc, char **argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.empty()) args.emplace_back("vomrautil");

    run_local_tool(args);
    Initialize_generate_hash_for_send_msg();
    webapi_hooks.usage_failure = usage_failure;

    std::string exe_name = args[0].substr(0, k_exe_name_max);
    RawScan scan;
    if (args.size() > 1) scan = load_utf8_params(args);

    if (scan.ntoencryptstr == 2 && scan.encrypt_pwd_user.empty()) {
        printf("\ninvalid usage %s:\n", "--psd-enc");
        exit(0);
    }
    // These two modes end here, before validate_args and parse_arguments see the command line.
    if (scan.ntoencryptstr == 1 || scan.ntoencryptstr == 2) {
        // The output file's folders are made as for the "--out-file" option.
        std::string out_path;
        if (!scan.out_filepath.empty()) out_path = make_directory_value(scan.out_filepath, "--out-file", false);
        const std::string *out = out_path.empty() ? nullptr : &out_path;
        string_encode(scan.enc_input, out, scan.ntoencryptstr, true, nullptr, scan.encrypt_pwd_user);
        exit(0);
    }
    if (scan.nArgReadFromFile) args = read_argument_file(scan, exe_name);

    int last_flag = 0;
    // This looks at the words themselves and must come before parse_arguments, which removes the
    // options from args. last_flag is kept for settle_paths_and_direction, where a non-zero value
    // demands exactly one path.
    if (int r = validate_args(args, last_flag)) {
        rprintf(FINFO, "%s\n", combination_message(r));
        exit_cleanup(RERR_SYNTAX);
    }

    install_handler(SIGUSR1, sigusr1_handler, SA_NOCLDSTOP);
    install_handler(SIGUSR2, sigusr2_handler, SA_NOCLDSTOP);
    install_handler(SIGCHLD, remember_children, SA_NOCLDSTOP);
    starttime = time(nullptr);
    opt.am_root = geteuid() == 0;
    stats = stats_struct{};
    if (args.size() < 2) usage_failure();
    // The mask can only be read by setting it, so it is cleared here and the inherited value kept
    // in orig_umask.
    opt.orig_umask = static_cast<int>(umask(0));
    setlocale(LC_CTYPE, "");
    if (!parse_arguments(args, true)) {
        option_error();
        exit_cleanup(RERR_SYNTAX);
    }

    // Encoding requests read from an argument file were not among the words scanned at the start,
    // so modes 1 and 2 are handled here again from the parsed values.
    if (scan.nArgReadFromFile) {
        const std::string user = opt.config_user.value_or("");
        const std::string *out = opt.out_file ? &*opt.out_file : nullptr;
        if (opt.string_encrypt) {
            string_encode(*opt.string_encrypt, out, 1, true, nullptr, user);
            exit(0);
        } else if (opt.pass_encrypt) {
            if (user.empty()) {
                printf("\ninvalid usage %s:\n", "--psd-enc");
                exit(0);
            }
            string_encode(*opt.pass_encrypt, out, 2, true, nullptr, user);
            exit(0);
        }
    }

    // A non-zero result from config_account does not end the run: it goes on to start_client, and
    // the non-zero config_acc skips the path and device checks on the way.
    if (opt.config_acc == 70 || opt.config_acc == 28) {
        if (config_account(args, opt.config_acc, 0) == 0) exit(0);
    } else if (opt.create_chk) {
        create_check_sum();
        exit(0);
    } else if (opt.carvanedb_recreate) {
        opt.portable_dest_path = clean_fname(opt.portable_dest_path.value_or(""));
        if (!opt.config_user) exit_cleanup(RERR_SYNTAX);
        generate_list_for_db_recreate(*opt.portable_dest_path, *opt.config_user, checkforcancel);
        rprintf(FINFO, "End of database\n");
        exit(0);
    } else if (opt.config_acc == 71 || opt.config_acc == 32) {
        if (config_account(args, opt.config_acc, 0) == 0) exit(0);
    } else if (opt.web_api_call == 1 || opt.web_api_call == 2) {
        execute_web_calls_for_user(args, opt.web_api_call);
    }

    settle_temp_dir();

    install_handler(SIGINT, sig_int);
    install_handler(SIGHUP, sig_int);
    install_handler(SIGTERM, sig_int);
    sigset_t unblock;
    sigemptyset(&unblock);
    // A signal mask is inherited across exec, so a parent could have left these blocked.
    // Unblocking comes after the handlers are in place, so a pending signal meets its handler and
    // not the default action.
    for (int sig : {SIGUSR1, SIGUSR2, SIGCHLD, SIGINT, SIGHUP, SIGTERM}) sigaddset(&unblock, sig);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    // Once ignored, these two turn into write errors (EPIPE and EFBIG) that the writing code can
    // report, where the default action would kill the process.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);

    if (opt.config_acc == 0) {
        settle_paths_and_direction(args, last_flag);
        check_device_id();
        run_batch_drivers(args);
    }

    // Only a process whose g_tpid is still -1 starts a client; any other ends here with 0.
    if (g_tpid != -1) exit_cleanup(0);
    if (opt.prog_cap_display == 0 || opt.prog_cap_display == 1) opt.prog_cap_display++;
    int ret = start_client(args);
    exit_cleanup(ret == -1 ? RERR_STARTCLIENT : ret);
}

} // namespace vomra::cli
