/*
 * Turns the command line into the global opt and a short list of paths. parse_arguments builds a
 * popt table from option_table(); popt writes plain values into opt itself, while text options
 * come back as codes and go through handle_text_option. Once the loop ends, separate steps refuse
 * bad combinations, fill in derived values, pick the operation code and open the file list.
 * Failures take two routes: combination errors end the process on the spot, whereas parse and
 * file-list errors put a text in err_buf and return false, for option_error to print.
 */
#include "cli/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <popt.h>
#include <unistd.h>

#include "cli/hostspec.h"
#include "transfer/chmod.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/util.h"

namespace vomra {

// Carries the reason for a failed parse from set_err_buf to option_error; parse_arguments clears
// it at the start of each call.
std::string err_buf;

namespace {

constexpr size_t k_err_buf_max = 200;
// The row codes share one number space with the OPT_ codes in the parsing switch. The row range is
// tested first, so an OPT_ value handled there must stay outside 3000 to 3000 + row count - 1.
constexpr int k_string_id_base = 3000; // popt code of text row i: base + i
constexpr int k_block_size = 32768;

void set_err_buf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void set_err_buf(const char *format, ...) {
    char buf[k_err_buf_max];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    err_buf = buf;
}

[[noreturn]] void usage_exit(int code) {
    usage(code ? FERROR : FINFO);
    exit_cleanup(code);
}

// A message on FERROR and a plain exit with 0: the caller reads the text.
[[noreturn]] void message_exit0(const char *text) {
    rprintf(FERROR, "%s", text);
    exit(0);
}

[[noreturn]] void message_exit1(const char *text) {
    rprintf(FERROR, "%s", text);
    exit_cleanup(RERR_SYNTAX);
}

[[noreturn]] void files_from_missing() {
    rprintf(FERROR, "%s", rerr_name(MSG_FILES_FROM_MISSING));
    exit_cleanup(RERR_SYNTAX);
}

// Holds popt's argument vector and context for one parsing pass.
struct PoptPass {
    // The pointers lead into the caller's strings, and popt keeps using both arrays, so args must
    // stay alive and unchanged for as long as the pass exists.
    std::vector<const char *> argv;
    std::vector<poptOption> table;
    poptContext pc = nullptr;

    PoptPass(const std::vector<std::string> &args, const char *name, std::vector<poptOption> t) : table(std::move(t)) {
        for (const std::string &a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        pc = poptGetContext(name, static_cast<int>(args.size()), argv.data(), table.data(), 0);
    }
    ~PoptPass() {
        if (pc) poptFreeContext(pc);
    }
    PoptPass(const PoptPass &) = delete;
    PoptPass &operator=(const PoptPass &) = delete;

    std::vector<std::string> leftover() const {
        std::vector<std::string> out;
        // popt returns null when nothing is left over. The words belong to the context, so they
        // are copied out before the destructor frees it.
        if (const char **rest = poptGetArgs(pc))
            for (; *rest; ++rest) out.emplace_back(*rest);
        return out;
    }
};

std::vector<poptOption> build_popt_table() {
    std::vector<poptOption> t;
    const std::vector<OptionRow> &rows = option_table();
    for (size_t i = 0; i < rows.size(); ++i) {
        const OptionRow &r = rows[i];
        poptOption p{};
        p.longName = r.long_name;
        p.shortName = r.short_name;
        switch (r.kind) {
        case OptKind::Flag:
            // With a member, popt stores 1 there; a non-zero value is also returned to the loop in
            // parse_arguments, which needs a case for it. A row without a member acts through its
            // value alone.
            p.argInfo = POPT_ARG_NONE;
            p.arg = r.int_member ? &(opt.*r.int_member) : nullptr;
            p.val = r.value;
            break;
        case OptKind::Value:
            // popt stores the row's value itself and does not return to the loop, so several
            // options can set one member to different values.
            p.argInfo = POPT_ARG_VAL;
            p.arg = &(opt.*r.int_member);
            p.val = r.value;
            break;
        case OptKind::String:
            // Texts come back as codes so they are stored in command-line order.
            p.argInfo = POPT_ARG_STRING;
            p.arg = nullptr;
            p.val = k_string_id_base + static_cast<int>(i);
            break;
        case OptKind::Int:
            // val stays 0, so popt converts and stores the number without handing a code to the
            // loop.
            p.argInfo = POPT_ARG_INT;
            p.arg = &(opt.*r.int_member);
            break;
        case OptKind::Real:
            p.argInfo = POPT_ARG_DOUBLE;
            p.arg = &(opt.*r.real_member);
            break;
        }
        t.push_back(p);
    }
    t.push_back(poptOption{nullptr, 0, 0, nullptr, 0, nullptr, nullptr});
    return t;
}

} // namespace

// Makes a value absolute and creates its directories. Everything is resolved from "/", so
// "logs/run" with whole_path becomes "/logs/run/"; without whole_path no slash is added, as the
// last part is a file name. Failing to create ends the run with 0, failing to return to the old
// directory ends it with RERR_FILESELECT.
std::string make_directory_value(const std::string &value, const char *option_name, bool whole_path) {
    std::string cwd = current_dir();
    std::string path = clean_fname(value);
    if (whole_path && path.back() != '/') path += '/';
    if (chdir("/") < 0) {
        printf("@ERROR: unable to create %s path. reason: %s\n", option_name, strerror(errno));
        exit(0);
    }
    // An existing directory is no failure, and EACCES is let through too, so a lack of rights
    // shows up only when the path is used.
    if (create_directory_path(path) < 0 && errno != EACCES && errno != EEXIST) {
        printf("@ERROR: unable to create %s path. reason: %s\n", option_name, strerror(errno));
        exit(0);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) < 0) {
        rsyserr(FERROR, errno, "chdir %s", cwd.c_str());
        exit_cleanup(RERR_FILESELECT);
    }
    if (path[0] != '/') path = "/" + path;
    return path;
}

namespace {

FILE *open_report_file(const std::string &name) {
    FILE *f = fopen(name.c_str(), "w");
    if (!f) {
        rprintf(FERROR, rerr_name(1106), name.c_str(), strerror(errno));
        exit_cleanup(RERR_FILESELECT);
    }
    return f;
}

void parse_daemon_arguments(std::vector<std::string> &args);

// An empty path value prints "@ERROR: invalid path for %s parameter\n" and
// ends the run with 0.
void require_path_value(const std::string &value, const char *option_name) {
    if (!value.empty()) return;
    rprintf(FERROR, rerr_name(MSG_INVALID_PATH_PARAM), option_name);
    exit(0);
}

// Applies one text option; returns false on failure (err_buf set).
bool handle_text_option(const OptionRow &row, const std::string &value) {
    // The raw text is stored first; the cases below then overwrite it with a settled path where
    // one is needed, so this line has to stay ahead of them.
    if (row.text_member) opt.*row.text_member = value;
    switch (row.value) {
    case OPT_BW_FILE:
        if (FILE *f = fopen(value.c_str(), "r")) {
            fclose(f);
            opt.bw_client_path = current_dir();
        }
        break;
    case OPT_O:
        if (report.outfile_fp) fclose(report.outfile_fp);
        report.outfile_fp = open_report_file(value);
        break;
    case OPT_E:
        if (report.errfile_fp) fclose(report.errfile_fp);
        report.errfile_fp = open_report_file(value);
        break;
    case OPT_TEMP:
        require_path_value(value, "--temp");
        opt.chkfile_from = make_directory_value(value, "-temp", true);
        break;
    case OPT_SAVE_EVENT:
        require_path_value(value, "--save-event");
        opt.save_event = make_directory_value(value, "--save-event", true);
        break;
    case OPT_OUT_FILE:
        require_path_value(value, "--out-file");
        opt.out_file = make_directory_value(value, "--out-file", false);
        break;
    case OPT_PORTABLE_DEST: {
        require_path_value(value, "--portable-dest");
        // Unlike the paths above, this one is neither created nor made absolute here; it is
        // cleaned, with ".." parts collapsed, and given a final slash.
        std::string p = clean_fname(value, CFN_COLLAPSE_DOT_DOT);
        if (p.back() != '/') p += '/';
        opt.portable_dest_path = p;
        break;
    }
    case OPT_CHMOD:
        if (!parse_chmod(value, chmod_modes)) {
            set_err_buf(rerr_name(MSG_CHMOD_INVALID), value.c_str());
            return false;
        }
        break;
    default: // the password file, key file, cancel file and list are plain texts
        break;
    }
    return true;
}

// The checks after the option loop that end the run on a bad combination.
void check_combinations() {
    if (opt.help) usage_exit(0);
    opt.block_size = k_block_size;

    const bool authlist_snapshot = opt.snapshot_path == 2 || opt.snapshot_path == 3;
    if (opt.list_timeid && authlist_snapshot) message_exit1("\nInvalid command usage for --zfs-snapshot-authlist\n");
    if (opt.lDateTime && opt.snapshot_path != 1) message_exit1("\nInvalid command usage for --zfs-snapshot\n");
    if (opt.snapshot_path) {
        if (opt.dedup_search3 || opt.dedup_search2 || opt.dedup_search || opt.backup_log || opt.sync_check_master ||
            opt.dedup_list || opt.clear_items || opt.share_id || opt.set_ornt3 || opt.set_attrorn ||
            opt.set_attrstar || opt.create_dir)
            message_exit1("\nInvalid command usage for zfs-snapshot\n");
        if (opt.auth_list && authlist_snapshot) message_exit1("\nInvalid command usage for --zfs-snapshot-authlist\n");
    }
    if (!opt.auth_list) {
        if (opt.mobile_image && !opt.chk_file_val) usage_exit(1);
        if (opt.update_chk && !opt.chk_file_val) usage_exit(1);
    }

    const bool handover = opt.portable_to_server || opt.server_to_portable;
    // Together these branches mean that a handover excludes portable, and that n_acc and no_auth
    // both require portable.
    if (opt.no_auth) {
        if (!opt.portable || handover) usage_exit(0);
        if (opt.n_acc) opt.new_accounts = 1;
    } else if (opt.portable) {
        if (handover) usage_exit(0);
        if (opt.n_acc) opt.new_accounts = 1;
    } else if (opt.n_acc) {
        usage_exit(0);
    }
    if (opt.string_encrypt && opt.pass_encrypt) usage_exit(0);
    if (!opt.db_store && handover) usage_exit(0);
    if (opt.portable && (!opt.portable_dest_path || opt.portable_dest_path->empty())) usage_exit(0);

    if (opt.portable_to_server) {
        if (opt.server_to_portable) usage_exit(0);
        if (!opt.files_from) files_from_missing();
        opt.add_prog_no_split = 1;
        opt.valkey = opt.enc_opt ? 51 : 10;
    }
    if ((opt.server_to_portable || opt.verify_account || opt.clean_versions_at_server) && !opt.files_from)
        files_from_missing();

    if (opt.clean_versions_at_server) {
        opt.add_prog_no_split = 1;
        opt.valkey = 56;
        if (opt.trash_info) {
            if (opt.clean_versions_status || opt.check_size)
                message_exit0("Invalid command usage for --clean-versions\n");
            opt.valkey = opt.no_db ? 60 : 58;
        } else {
            // The last match wins, so the order of these tests is their precedence: no_db with
            // clean_versions_status passes through 61 and ends at 59.
            if (opt.no_db) opt.valkey = 61;
            if (opt.check_size) opt.valkey = 74;
            if (opt.clean_versions_status) opt.valkey = 59;
        }
    }
    if (opt.stop_clean_versions_at_server) {
        opt.add_prog_no_split = 1;
        opt.valkey = 57;
    }
    if (opt.server_to_portable == 11) {
        opt.add_prog_no_split = 1;
        opt.valkey = 11;
        if (opt.enc_opt) {
            opt.valkey = 52;
            if (opt.split_backup) opt.valkey = 125;
            if (opt.integrity_check) opt.valkey = 128;
            if (opt.cancel_integrity) opt.valkey = 205;
            if (opt.split_backup) opt.valkey = 201;
        }
    }
    if (opt.verify_account == 13) {
        opt.add_prog_no_split = 1;
        opt.valkey = 13;
    }
    if (opt.getacc_details == 12) opt.valkey = 12;

    // Outside portable mode an abort_limit replaces any rate file, with values 1 and 2 giving
    // fixed limits. With no abort_limit, a bwlimit given beside a rate file counts as a percentage
    // of 32768: 50 becomes 50 * 32768 / 100 = 16384. Multiplying first keeps the integer division
    // from rounding small values to 0.
    if (opt.abort_limit && !opt.portable) {
        opt.bwfilefrom.reset();
        if (opt.abort_limit == 1) opt.bwlimit = 20;
        if (opt.abort_limit == 2) opt.bwlimit = 10;
    } else if (!opt.abort_limit && opt.bwfilefrom) {
        opt.bwlimit = opt.bwlimit * 32768 / 100;
    }

    // These operations work on a file list and cannot start without one. Portable runs are
    // included unless they ask for version_info.
    if (opt.clear_items || opt.items_status || opt.set_attrorn || opt.set_attrstar || opt.set_attrgen ||
        opt.sync_check_master || opt.mdt_list || opt.dedup_list || opt.checksum_list || opt.set_ornt2 ||
        opt.set_ornt3 || opt.verify_files || opt.enum_search || opt.set_shareid2 || opt.integrity_check ||
        (opt.portable && !opt.version_info) || opt.pvt_key_validate || opt.device_list) {
        if (!opt.files_from) files_from_missing();
        if (!opt.add_prog_no_split) opt.sync_display = 0;
    }

    // The reverse of the check above: these options refuse a file list. A web call is excused for
    // pvt_key_validate and device_list, which must have one.
    if (opt.files_from &&
        (opt.eventid || opt.save_event || opt.event_month || opt.event_year || opt.create_dir || opt.search_key ||
         opt.search_key2 || opt.auth_list || opt.version_info || opt.calc_quota || opt.get_size || opt.corrupt_db ||
         opt.update_quota || opt.update_quota_status || opt.search_items || opt.list_timeid || opt.trf_uprate ||
         opt.trf_downrate || opt.all_search || opt.properties || opt.case_search || opt.server_version ||
         opt.config_acc || opt.enc_type || opt.config_user || opt.getacc_quota || opt.file_status || opt.db_type2 ||
         (opt.web_api_call && !opt.pvt_key_validate && !opt.device_list)))
        usage_exit(1);

    if (opt.cancel_integrity && !opt.integrity_check) usage_exit(1);
    if (opt.eventid) {
        if (!opt.save_event) message_exit0(rerr_name(MSG_SAVE_EVENT_MISSING));
        if (!opt.event_month && !opt.event_year) usage_exit(1);
    }
    if (opt.event_month) {
        // atoi gives 0 for text without leading digits, so the range test refuses such text as
        // well.
        opt.nevent_month = atoi(opt.event_month->c_str());
        if (opt.nevent_month < 1 || opt.nevent_month > 12) message_exit0(rerr_name(MSG_MONTH_INVALID));
    }
    if (opt.event_year) {
        opt.nevent_year = atoi(opt.event_year->c_str());
        if (opt.nevent_year <= 2010) message_exit0(rerr_name(MSG_YEAR_INVALID));
    }
    if (opt.trash_info) {
        if (opt.all_search) exit_cleanup(RERR_SYNTAX);
        if (opt.create_dir && opt.trash_info == 1) message_exit0("Invalid command for create directory\n");
    }
    if (opt.timeid) {
        int day = 0, month = 0, year = 0, hour = 0, minute = 0;
        // The expected form is day-month-year hour:minute, as in "31-12-2020 23:59". Only upper
        // limits are tested, so a field missing from the text stays 0 and passes; the latest year
        // is the current one in local time, tm_year counting from 1900.
        sscanf(opt.timeid->c_str(), "%d-%d-%d %d:%d", &day, &month, &year, &hour, &minute);
        time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        if (day > 31 || month > 12 || year > tm.tm_year + 1900 || hour > 23 || minute > 59) {
            rprintf(FERROR, "%s", rerr_name(MSG_TIMEID_INVALID));
            exit_cleanup(RERR_SYNTAX);
        }
    }
}

// The first source that yields a non-zero code wins, and a defaultkey already set is kept. Some
// members hold their own code and are copied; others are only tested and map to a fixed number.
// The order of the lists and lines is therefore the precedence.
void choose_operation_code() {
    if (opt.calc_quota) {
        if (!opt.defaultkey) opt.defaultkey = opt.calc_quota;
    } else if (opt.server_version) {
        if (!opt.defaultkey) opt.defaultkey = opt.server_version;
    } else if ((opt.event_month || opt.event_year) && !opt.defaultkey) {
        opt.defaultkey = opt.command_event2_call ? 39 : 6;
    } else if (!opt.defaultkey) {
        int k = 0;
        for (int v : {opt.auth_list, opt.device_update, opt.search_items, opt.get_size})
            if (!k) k = v;
        if (!k && opt.corrupt_db) k = 80;
        for (int v : {opt.items_status, opt.properties, opt.version_info, opt.list_timeid})
            if (!k) k = v;
        // Must precede the plain backup_log test further down: web_block with backup_log 36 has to
        // give 44, while backup_log 36 alone gives 36.
        if (!k && opt.web_block) k = opt.backup_log == 36 ? 44 : opt.command_event2_call ? 47 : 8;
        for (int v : {opt.config_acc, opt.getacc_quota, opt.file_status})
            if (!k) k = v;
        if (!k && opt.integrity_check) k = opt.cancel_integrity ? opt.cancel_integrity : opt.integrity_check;
        if (!k && opt.backup_log == 36) k = 36;
        if (!k && opt.verify_files) k = 40;
        if (!k && opt.enum_search) k = 81;
        if (!k && opt.snap_shot == 1) k = 43;
        if (!k && opt.snap_shot == 2) k = 72;
        if (!k && opt.remove_secret) k = 55;
        if (!k && opt.web_download) k = 62;
        if (!k && opt.app_fileindex_last_update) k = 63;
        if (!k && opt.update_quota) k = 64;
        if (!k && opt.device_list) k = 67;
        if (!k && (opt.snapshot_path == 2 || opt.snapshot_path == 3)) k = 82;
        opt.defaultkey = k;
    }
    // Added on top of whatever was chosen or preset: where verify_files gives 40, snapshot_path 1
    // turns it into 1040.
    if (opt.snapshot_path == 1) opt.defaultkey += 1000;
}

void settle_derived_settings() {
    opt.inplace = 1;
    if (opt.verbose < 1) opt.verbose = 1;
    opt.do_progress = 1;
    if (opt.files_from) {
        // The value 2 survives settle_listing_settings, which resets only 1, and makes it raise an
        // xfer_dirs of 0 to 1.
        opt.recurse = 2;
        opt.preserve_times = 1;
    } else if (opt.auth_list) {
        opt.recurse = 2;
    }
}

void settle_listing_settings() {
    if (opt.version_info || opt.auth_list || opt.clear_items || opt.properties || opt.items_status ||
        opt.set_attrorn || opt.set_attrstar || opt.set_attrgen) {
        // dry_run has wider effects: parse_arguments turns do_xfers off because of it, and
        // settle_paths_and_direction in main.cpp then no longer derives a direction from the
        // paths.
        opt.dry_run = 1;
        opt.list_only = 1;
    }
    if (opt.files_from) {
        if (opt.recurse == 1) opt.recurse = 0;
        if (opt.xfer_dirs < 0)
            opt.xfer_dirs = 1;
        else if (opt.xfer_dirs == 0 && (opt.recurse || opt.list_only))
            opt.xfer_dirs = 1;
    }
    if (opt.auth_list) {
        opt.relative_paths = 0;
        opt.implied_dirs = 0;
    } else {
        // A negative value means that no option decided it; a file list then switches relative
        // paths on, and otherwise they are off. implied_dirs is cleared whenever relative paths
        // end up off.
        if (opt.relative_paths < 0) opt.relative_paths = opt.files_from ? 1 : 0;
        if (opt.relative_paths == 0) opt.implied_dirs = 0;
    }
}

bool one_path_argument_allowed() {
    return opt.integrity_check || opt.set_shareid2 || opt.set_ornt2 || opt.set_ornt3 || opt.verify_files ||
           opt.enum_search || opt.sync_check_master || opt.mdt_list || opt.checksum_list || opt.dedup_list ||
           opt.pvt_key_validate || opt.device_list || opt.create_chk || opt.clear_items || opt.items_status ||
           opt.set_attrorn || opt.set_attrstar || opt.set_attrgen;
}

// Opens the "--files-from" list; returns false with err_buf set on failure.
bool open_files_from(size_t path_args) {
    // A list allows two paths, or one for the operations named above. No path at all also passes
    // here; main.cpp refuses that later, when config_acc is 0.
    if (path_args > 2) usage_exit(1);
    if (path_args == 1 && !one_path_argument_allowed()) usage_exit(1);
    const std::string name = *opt.files_from;
    if (name == "-") {
        opt.filesfrom_fd = STDIN_FILENO;
        return true;
    }
    if (std::optional<HostSpec> hs = check_for_hostspec(name)) {
        if (opt.am_server) {
            set_err_buf("%s", rerr_name(MSG_FILES_FROM_HOST));
            return false;
        }
        if (hs->path == "-") {
            set_err_buf("%s", rerr_name(MSG_FILES_FROM_REMOTE_NAME));
            return false;
        }
        // A list on a remote host is not opened here: opt keeps the path part and the host apart,
        // and filesfrom_fd stays as it was.
        opt.files_from = hs->path;
        opt.filesfrom_host = hs->host;
        return true;
    }
    // A list left open by an earlier parse is closed before the next one opens. The test against
    // STDIN_FILENO keeps standard input open.
    if (opt.add_prog_no_split && opt.filesfrom_fd > STDIN_FILENO) {
        close(opt.filesfrom_fd);
        opt.filesfrom_fd = -1;
    }
    int fd = open(name.c_str(), O_RDONLY);
    if (fd < 0) {
        set_err_buf(rerr_name(MSG_FILES_FROM_OPEN), name.c_str(), strerror(errno));
        return false;
    }
    // Skips a byte order mark so that it does not become part of the first name.
    skip_bom_fd(fd);
    opt.filesfrom_fd = fd;
    return true;
}

std::vector<poptOption> daemon_popt_table(int *daemon_opt, int *help, int *verbose) {
    // popt writes through these pointers after the function has returned, so the sinks are static.
    // Their contents are not used: the daemon options are merely recognised.
    static char *text_sink = nullptr;
    static int int_sink = 0;
    std::vector<poptOption> t = {
        {"address", 0, POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"bwlimit", 0, POPT_ARG_INT, &int_sink, 0, nullptr, nullptr},
        {"config", 0, POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"daemon", 0, POPT_ARG_NONE, daemon_opt, 0, nullptr, nullptr},
        {"ipv4", '4', POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"ipv6", '6', POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"detach", 0, POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"log-file", 0, POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"log-file-format", 0, POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"no-detach", 0, POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"port", 0, POPT_ARG_INT, &int_sink, 0, nullptr, nullptr},
        {"sockopts", 0, POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"protocol", 0, POPT_ARG_INT, &int_sink, 0, nullptr, nullptr},
        {"server", 0, POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"temp-dir", 'T', POPT_ARG_STRING, &text_sink, 0, nullptr, nullptr},
        {"verbose", 'v', POPT_ARG_NONE, verbose, 0, nullptr, nullptr},
        {"no-verbose", 0, POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"no-v", 0, POPT_ARG_NONE, nullptr, 0, nullptr, nullptr},
        {"help", 'h', POPT_ARG_NONE, help, 0, nullptr, nullptr},
        {nullptr, 0, 0, nullptr, 0, nullptr, nullptr},
    };
    return t;
}

void daemon_usage(int channel) {
    print_vomra_version(channel);
    rprintf(channel, "\nUsage: vomrautil --daemon [OPTION]...\n"
                     "This program has no server mode: the storage server is vomrad.\n"
                     "The daemon options are accepted for compatibility and then refused.\n");
}

// Parses the command line again with the daemon table. This program has no
// server mode, so a successful parse ends the run with code 4.
void parse_daemon_arguments(std::vector<std::string> &args) {
    int daemon_opt = 0, help = 0, verbose = 0;
    PoptPass pass(args, "vomra", daemon_popt_table(&daemon_opt, &help, &verbose));
    int rc;
    // Every row in this table has a val of 0, so popt handles the options without returning a
    // code; the first call already gives -1 at the end of the words or a lower number on an error.
    while ((rc = poptGetNextOpt(pass.pc)) > 0) {
    }
    if (rc < -1) {
        rprintf(FERROR, "vomra: %s: %s (in daemon mode)\n", poptBadOption(pass.pc, POPT_BADOPTION_NOALIAS),
                poptStrerror(rc));
        exit_cleanup(RERR_SYNTAX);
    }
    if (help) {
        daemon_usage(FINFO);
        exit_cleanup(0);
    }
    if (!daemon_opt) {
        rprintf(FERROR, "%s", rerr_name(MSG_DAEMON_WITHOUT_DAEMON));
        rprintf(FERROR, "%s", rerr_name(MSG_DAEMON_HELP_HINT));
        exit_cleanup(RERR_SYNTAX);
    }
    opt.am_daemon = 1;
    rprintf(FERROR, "vomrautil has no server mode; the storage server is the separate program vomrad.\n");
    exit_cleanup(RERR_UNSUPPORTED);
}

} // namespace

// On success args holds only the program name and the leftover paths. A failure inside the popt
// loop leaves args as it was, while a failure to open the file list comes after it has been
// shortened.
bool parse_arguments(std::vector<std::string> &args, bool frommain) {
    (void)frommain;
    const std::vector<OptionRow> &rows = option_table();
    err_buf.clear();

restart:
    std::vector<std::string> leftover;
    {
        PoptPass pass(args, "vomra", build_popt_table());
        // Aliases from popt's configuration files for the name "vomra" take effect here, before
        // the first option is read.
        poptReadDefaultConfig(pass.pc, 0);
        int code;
        while ((code = poptGetNextOpt(pass.pc)) != -1) {
            if (code < -1) {
                set_err_buf("%s%s: %s\n", opt.am_server ? "on remote machine: " : "",
                            poptBadOption(pass.pc, POPT_BADOPTION_NOALIAS), poptStrerror(code));
                return false;
            }
            // Code 3007 selects rows[7]. popt hands over an allocated argument, which is copied
            // and then freed here.
            if (code >= k_string_id_base && code < k_string_id_base + static_cast<int>(rows.size())) {
                char *value = poptGetOptArg(pass.pc);
                std::string text = value ? value : "";
                free(value);
                if (!handle_text_option(rows[static_cast<size_t>(code - k_string_id_base)], text)) return false;
                continue;
            }
            switch (code) {
            case OPT_VERBOSE:
                opt.verbose++;
                break;
            case OPT_FILELIST_A:
                opt.nFilelist = 1;
                break;
            case OPT_FILELIST_B:
                opt.nFilelist = 2;
                break;
            case OPT_CLIENT_VERSION:
                print_vomra_version(FINFO);
                exit_cleanup(0);
            case OPT_SENDER:
                if (!opt.am_server) usage_exit(1);
                opt.am_sender = 1;
                break;
            case OPT_SERVER:
                if (!opt.am_server) {
                    // Jumping back frees this context and parses everything again with am_server
                    // set. The second pass finds it set and goes on, so there is at most one
                    // restart.
                    opt.am_server = 1;
                    goto restart;
                }
                break;
            case OPT_DAEMON:
                if (opt.am_daemon) {
                    set_err_buf("Attempt to hack vomra thwarted!\n");
                    return false;
                }
                // Does not come back, as every path through it ends the run.
                parse_daemon_arguments(args);
                break;
            default:
                // A Flag row with a non-zero value but no case above ends up here, so a new one
                // needs both.
                set_err_buf("%s%s: %s\n", opt.am_server ? "on remote machine: " : "",
                            poptBadOption(pass.pc, POPT_BADOPTION_NOALIAS), "unknown option code");
                return false;
            }
        }
        leftover = pass.leftover();
    }

    check_combinations();
    // The order counts: settle_listing_settings reads the recurse value that
    // settle_derived_settings picks.
    settle_derived_settings();
    choose_operation_code();
    settle_listing_settings();

    std::vector<std::string> paths;
    paths.push_back(args.empty() ? std::string("vomrautil") : args[0]);
    paths.insert(paths.end(), leftover.begin(), leftover.end());
    args = std::move(paths);

    opt.stdout_format = "%n%L";
    opt.log_before_transfer = opt.am_server ? 0 : 1;
    if (opt.dry_run) opt.do_xfers = 0;
    set_io_timeout(opt.io_timeout);
    // The floor is 512: a limit of 3 gives 512 and not 384, 4 gives exactly 512, and 10 gives
    // 1280. Zero leaves bwlimit_writemax alone.
    if (opt.bwlimit) opt.bwlimit_writemax = opt.bwlimit < 4 ? 512 : opt.bwlimit * 128;

    if (opt.files_from && !open_files_from(args.size() - 1)) return false;
    report.am_starting_up = 0;
    return true;
}

void option_error() {
    if (err_buf.empty()) err_buf = "Error parsing options: option may be supported on client but not on server?\n";
    rprintf(FERROR, "vomra: %s", err_buf.c_str());
    // main.cpp exits right after this call; the pause stands between the message and that exit.
    msleep(20);
}

int get_hardware_address(std::string &) { return 1; }

} // namespace vomra
