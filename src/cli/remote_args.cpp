/*
 * Turns the settings record into the argument list for the server side and refuses bad
 * combinations before a connection is started. server_options appends to the caller's vector
 * through build, which adds switches and numbers first, then cuts and checks the texts, and sends
 * most of them last. A refusal ends the process, either with the usage text or with a fixed
 * message. Several steps write normalised values back into the settings, where later steps and
 * later calls read them. A merge request with a destination is different: it joins local part
 * files and ends the process without finishing the list.
 */
#include "cli/remote_args.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <unistd.h>

#include "cli/options.h"
#include "util/deploy.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_merge_piece = 8192;
constexpr size_t k_path_max = 4096; // longest part name, terminator included
// The limit itself is accepted: 32000 passes and 32001 is refused.
constexpr long k_auth_list4_limit_max = 32000;

// Failure texts of the checks. The calling application matches them exactly.
constexpr const char *k_device_missing = "\nInvalid command  \"--device-id\" parameter is missing.\n\n";
// Has one space after "command" where the text above has two. Sharing one constant would change a
// text that is matched exactly.
constexpr const char *k_device_missing_restore =
    "\nInvalid command \"--device-id\" parameter is missing.\n\n";
constexpr const char *k_device_missing_dotted = "\nInvalid command. \"--device-id\" is missing. \n\n";
constexpr const char *k_device_length = "\nInvalid device id.\n";
constexpr const char *k_device_marker_dot = "\nInvalid device id.\n\n";
constexpr const char *k_device_marker = "\nInvalid device id\n\n";
constexpr const char *k_device_marker_space = "\nInvalid device id \n\n";

// Usage text on FERROR and code 1.
[[noreturn]] void usage_fail() {
    usage(FERROR);
    exit_cleanup(RERR_SYNTAX);
}

// A message on FERROR and a plain exit with 0: the calling application reads
// the text, not the status (the exit routine would turn a reported error into
// code 23).
[[noreturn]] void fail(const char *text) {
    rprintf(FERROR, "%s", text);
    exit(0);
}

bool given(const OptText &t) {
    return t.has_value();
}
bool non_empty(const OptText &t) {
    return t && !t->empty();
}
// Stricter than non_empty: a text of white space only counts as missing here, while non_empty
// accepts it.
bool blank(const OptText &t) {
    return !t || trim(*t).empty();
}

bool has_device() {
    return opt.device_id.has_value();
}
bool device_marked() {
    return has_device() && deploy::device_id_marked(*opt.device_id);
}

// A device id is required (`missing` when there is none) and must carry the
// marker (`unmarked` otherwise).
void require_marked_device(const char *missing, const char *unmarked) {
    if (!has_device() || opt.device_id->empty()) fail(missing);
    if (!device_marked()) fail(unmarked);
}

// Shortens the setting itself, so later readers see the cut text too. An absent text stays absent.
void cut(OptText &t, size_t limit) {
    if (t && t->size() > limit) t->resize(limit);
}

// The value of a digits-only text, saturating at LONG_MAX; 0 for "".
long digits_value(const std::string &digits) {
    long v = 0;
    for (char c : digits) {
        int d = c - '0';
        // Tested before multiplying, because signed overflow is undefined. With a 64-bit long and
        // v at 922337203685477580, the digit 7 still fits and gives exactly LONG_MAX, while 8
        // returns LONG_MAX early. The caller must have checked the text with isnumber_str.
        if (v > (LONG_MAX - d) / 10) return LONG_MAX;
        v = v * 10 + d;
    }
    return v;
}

// A decimal count as the C library reads it: optional white space and sign,
// then digits up to the first other character; saturating.
long decimal_count(const std::string &text) {
    return strtol(text.c_str(), nullptr, 10);
}

std::string upper(std::string s) {
    for (char &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool any_search() {
    return opt.search_items != 0;
}
bool dedup_search() {
    return opt.dedup_search || opt.dedup_search2 || opt.dedup_search3;
}

// Operations that run without a device id (the general device check).
bool device_id_optional() {
    return opt.backup_log || opt.create_bucket || opt.merge_files || opt.list_timeid || opt.calc_quota ||
           opt.pvt_key_validate || opt.device_list || opt.integrity_check || opt.cancel_integrity ||
           opt.snapshot_path == 2 || opt.snapshot_path == 3 || opt.portable_to_server || opt.portable ||
           opt.server_to_portable || opt.defaultkey == 2 || opt.valkey || opt.config_acc ||
           opt.getacc_quota || opt.trf_uprate || opt.trf_downrate || given(opt.eventid) ||
           given(opt.save_event) || given(opt.event_month) || given(opt.event_year) || opt.server_version ||
           opt.remove_secret || opt.get_size || opt.db_type2 || any_search() || opt.corrupt_db;
}

// Restores that need no device id.
bool restore_without_device() {
    return opt.server_to_portable || opt.pvt_key_validate || opt.device_list || opt.backup_log ||
           opt.defaultkey == 2 || opt.snapshot_path == 2 || opt.snapshot_path == 3 || opt.valkey ||
           opt.remove_secret || opt.config_acc || opt.getacc_quota || opt.trf_uprate || opt.trf_downrate;
}

// Holds a reference, so entries go straight into the caller's vector, and the vector must outlive
// this object.
struct ArgList {
    std::vector<std::string> &v;
    void add(std::string s) { v.push_back(std::move(s)); }
    void add_if(bool cond, const char *s) {
        if (cond) v.emplace_back(s);
    }
};

// Transfer and operation switches that come before the combined switch entry.
void add_operation_switches(ArgList &a) {
    // Listing.
    if (opt.auth_list == 79) {
        // Ends the process before the list is complete. The paging rules for this same value 79
        // follow later, in add_paging.
        if (opt.split_backup) usage_fail();
        a.add("--auth-list4");
    } else if (opt.auth_list == 21 || opt.auth_list == 48) {
        // given asks only whether the option was set, so an empty row id or limit is refused as
        // well.
        if (given(opt.search_rowid) || given(opt.search_limit)) usage_fail();
        a.add("--auth-list2");
        // 48 and 21 send the same switch. Storing 21 leaves one value for later readers, and a
        // repeated call takes this branch again.
        opt.auth_list = 21;
    }

    a.add_if(opt.uploadType, "--type");
    a.add_if(opt.no_sum, "--no-sum");
    a.add_if(opt.no_sum2, "--no-sum2");
    a.add_if(opt.level_no, "--level");
    a.add_if(opt.ref_id, "--ref-id");
    a.add_if(opt.dir_id_search, "--dirid");
    a.add_if(opt.time_sort, "--time-sort");
    a.add_if(opt.thumb_nail, "--thumbnail");
    a.add_if(opt.xml_output, "--xml-output");
    a.add_if(opt.json_output, "--json-output");
    a.add_if(opt.add_prog_no_split, "--add-progress");
    a.add_if(opt.seekid, "--seekid");
    a.add_if(opt.sync_display, "--sync");

    // Other values send no switch, yet check_account_parameters still asks for a device id for any
    // non-zero value unless portable is set.
    switch (opt.clear_items) {
    case 2:
        a.add("--delete-items");
        break;
    case 3:
        a.add("--moveto-original");
        break;
    case 4:
        a.add("--empty-trash");
        break;
    case 5:
        a.add("--delete-emptyfolders");
        break;
    default:
        break;
    }

    if (opt.items_status == 25 || opt.items_status == 54)
        a.add("--items-status");
    else if (opt.items_status == 65)
        a.add("--items-status3");

    a.add_if(opt.list_timeid, "--list-device");
    a.add_if(opt.backup_log, "--backup-log");

    if (opt.split_restore) a.add("--split-restore=" + std::to_string(opt.split_restore));
    a.add_if(opt.web_res, "--web-res");

    a.add_if(opt.size_alteration, "--size-alteration");
    a.add_if(opt.link_size, "--link-size");
    a.add_if(opt.send_checksum, "--send-chk");
    a.add_if(opt.attrib_display, "--attrib");
    a.add_if(opt.share_display, "--share");
    switch (opt.orderby_display) {
    case 1:
        a.add("--torder");
        break;
    case 2:
        a.add("--dorder");
        break;
    case 3:
        a.add("--lorder");
        break;
    default:
        break;
    }
    a.add_if(opt.parent_del, "--parent");
    a.add_if(opt.starred_display, "--starred");

    a.add_if(opt.version_info, "--version-info");
    a.add_if(opt.properties, "--properties");
    a.add_if(opt.calc_quota == 4 || opt.calc_quota == 53, "--calc-quota");
    a.add_if(opt.getacc_quota, "--get-quota");
    a.add_if(opt.calc_quota == 31 || opt.calc_quota == 42, "--quota-fromfile");
    a.add_if(opt.file_status, "--file-status");
    a.add_if(opt.no_bandwidth, "--no-bandwidth");
    a.add_if(opt.get_size, "--get-size");
    a.add_if(opt.corrupt_db, "--corrupt-db");
    a.add_if(opt.server_version, "--server-version");

    if (opt.snap_shot == 1)
        a.add("--snap-shot");
    else if (opt.snap_shot == 2)
        a.add("--snap-shot2");
    a.add_if(opt.dedup_list, "--create-link");
    a.add_if(opt.metadata_receive, "--metadata-receive");
    a.add_if(opt.master_recreate, "--master");
    a.add_if(opt.metadata_send, "--metadata-send");
    a.add_if(opt.split_backup, "--split-backup");
    a.add_if(opt.db_check, "--db-check");
    a.add_if(opt.split_res, "--split-res");
    a.add_if(opt.sync_check_master, "--sync-check");
    a.add_if(opt.delete_status, "--emb-deletestatus");
    a.add_if(opt.delete_indicator, "--emb-deleteindicator");
    a.add_if(opt.device_list, "--devicelist-recreate");
    a.add_if(opt.update_quota, "--update-quota");
    a.add_if(opt.db_type2, "--db-type2");
    a.add_if(opt.nick_update, "--nick-update");
    a.add_if(opt.update_uid, "--update-uid");
    a.add_if(opt.create_bucket, "--create-bucket");
    a.add_if(opt.link_bucket, "--link-bucket");
    a.add_if(opt.app_fileindex_last_update, "--fileindex-last");
    a.add_if(opt.fld_size, "--folder-size");
    a.add_if(opt.fl_search, "--file-search");
    a.add_if(opt.dedup_search, "--dedup-search");
    a.add_if(opt.dedup_search2, "--dedup-search2");
    a.add_if(opt.dedup_search3, "--dedup-search3");

    if (opt.pragma_corrupt_db) {
        if (!opt.corrupt_db) usage_fail();
        a.add("--pragma");
    }

    a.add_if(opt.mdt_list, "--mdt-check");
    a.add_if(opt.checksum_list, "--checksum-check");
    a.add_if(opt.set_ornt2, "--attrib-ornt2");
    a.add_if(opt.set_ornt3, "--attrib-ornt3");
    a.add_if(opt.enum_search, "--enum-search");
    if (opt.verify_files == 2)
        a.add("--verify-files2");
    else if (opt.verify_files == 3)
        a.add("--verify-files3");
    a.add_if(opt.mobile_image, "--mobile");
    a.add_if(opt.device_update, "--device-update");
    a.add_if(opt.update_chk, "--update-chk");
    a.add_if(opt.sync_list, "--sync-list");
    a.add_if(opt.set_shareid2, "--share-id2");
    a.add_if(opt.update_quota_status, "--update-quota-status");

    // 83 selects the fourth form; any other non-zero value sends the plain switch. any_search
    // treats them alike.
    if (opt.search_items == 83)
        a.add("--search4");
    else if (opt.search_items)
        a.add("--search");
    a.add_if(opt.all_search, "--all");
    a.add_if(opt.save_time, "--save-time");
    a.add_if(opt.file_search, "--file");
    a.add_if(opt.case_search, "--case");
    a.add_if(opt.trf_uprate, "--trf-uprate");
    a.add_if(opt.trf_downrate, "--trf-downrate");
    a.add_if(opt.portable, "--portable");
    a.add_if(opt.time_line, "--timeline");
    a.add_if(opt.trash_info, "--trash");
}

// "-" and the single-letter transfer switches.
std::string switch_entry() {
    std::string sw = "-";
    auto letter = [&sw](char c) {
        // The leading dash is not counted. Letters past the limit are dropped silently, so the
        // order of the calls below decides which ones stay.
        if (sw.size() - 1 < k_switch_letters_max) sw += c;
    };
    for (int i = 0; i < std::max(opt.verbose, 1); ++i)
        letter('v');
    if (!opt.do_xfers) letter('n');
    // A files-from list asks for t even when preserve_times is off.
    if (opt.preserve_times || opt.files_from) letter('t');
    if (opt.recurse) letter('r');
    if (opt.relative_paths > 0) letter('R');
    // Needs recurse to be 0, so the r added two lines above is never doubled.
    if (opt.list_only == 1 && opt.recurse == 0) letter('r');
    return sw;
}

// "--offset", "--limit", "--rowid", "--fld-rowid" and the rules of
// "--auth-list4" paging.
void add_paging(ArgList &a) {
    // An absent option sends nothing. An empty one passes isnumber_str and is sent as 0, so an
    // empty offset becomes "--offset=0"; a sign or a letter ends with the usage text.
    auto paged = [&a](const OptText &t, const char *name) {
        if (!t) return;
        if (!isnumber_str(*t)) usage_fail();
        a.add(std::string(name) + "=" + (t->empty() ? std::string("0") : *t));
    };
    paged(opt.search_offset, "--offset");
    paged(opt.search_limit, "--limit");
    paged(opt.search_rowid, "--rowid");
    if (opt.fld_rowid) {
        // A folder row id is meaningless to this check without its partners: both the row id and
        // the limit must be set, though they may be empty here.
        if (!opt.search_rowid || !opt.search_limit || !isnumber_str(*opt.fld_rowid)) usage_fail();
        a.add("--fld-rowid=" + *opt.fld_rowid);
    }
    if (opt.auth_list == 79) {
        if (!opt.fld_rowid || !opt.search_rowid || !opt.search_limit || opt.trash_info) usage_fail();
        // At most one of the two row ids may be above zero. With limit 500, the pair 0 and 120
        // passes, while 3 and 120 is refused.
        if (digits_value(*opt.fld_rowid) > 0 && digits_value(*opt.search_rowid) > 0) usage_fail();
        long limit = digits_value(*opt.search_limit);
        // An empty limit counts as 0 and is refused here, although paged has accepted it.
        if (limit < 1 || limit > k_auth_list4_limit_max) usage_fail();
    }
}

void apply_length_limits() {
    cut(opt.live_image, k_remote_text_max);
    cut(opt.size_limit, k_remote_text_max);
    cut(opt.lower_limit, k_remote_text_max);
    // When a bucket is created, the location keeps its full length.
    if (!opt.create_bucket) cut(opt.user_location, k_remote_text_max);
    cut(opt.os_type, k_remote_text_max);
    cut(opt.unique_id, k_remote_text_max);
    cut(opt.unique_id_old, k_remote_text_max);
    cut(opt.nick_name, k_remote_text_max);
    // A root that is too long is cut to the exact length here, so the later length check only
    // refuses one that is too short.
    cut(opt.server_root, k_server_root_len);
}

// Device, account and search parameters, before the home path.
void check_parameters() {
    if (opt.create_bucket && opt.link_bucket) fail("\nInvalid command\n\n");

    // Applies whenever an id is given, even for operations that can do without one, and before the
    // id is dropped for backup_log below.
    if (has_device() && opt.device_id->size() != k_device_id_len) fail(k_device_length);
    if (opt.server_root && opt.server_root->size() != k_server_root_len) fail("\nInvalid server root.\n");

    if (any_search()) {
        const bool file_index = given(opt.file_index64) || opt.index_no != 0;
        // A plain search, with neither a file index nor a dedup switch, takes a bucket type or a
        // device id, but not both.
        if (!given(opt.file_index64) && opt.index_no == 0 && !dedup_search() && given(opt.bucket_type) &&
            has_device())
            fail("\nInvalid command  \"--device-id\" parameter should not be passed with "
                 "\"--bucket-type\".\n\n");
        if (file_index)
            require_marked_device("\nInvalid command for file index search\n\n", k_device_marker_dot);
        if (dedup_search()) require_marked_device(k_device_missing, k_device_marker_dot);
    }

    if (opt.device_update) require_marked_device(k_device_missing, k_device_marker_dot);

    // Dropping the id here keeps build from sending "--device-id" later. The general check below
    // lets backup_log through without one.
    if (opt.backup_log && has_device()) opt.device_id.reset();
    // A size query is tied either to a server root or to a marked device id; giving the root lifts
    // this requirement.
    if (opt.get_size && !given(opt.server_root)) require_marked_device(k_device_missing, k_device_marker_dot);

    if (!device_id_optional()) require_marked_device(k_device_missing, k_device_marker);

    // This holds even for operations that the general check exempts. An empty search text is
    // refused, an absent one is not.
    if (given(opt.create_dir) || given(opt.search_criteria)) {
        require_marked_device(k_device_missing, k_device_marker_space);
        if (opt.search_criteria && opt.search_criteria->empty()) fail("\nInvalid search criteria.\n\n");
    }

    if (opt.dedup_list && opt.isbackup == 2) {
        // Ends with the syntax code through the exit routine, unlike the neighbouring checks,
        // which exit with 0.
        rprintf(FERROR, "%s", "\nInvalid command for \"--create link\" \n\n");
        exit_cleanup(RERR_SYNTAX);
    }
}

// Upload, bucket, nick-name and uid rules, after the home path.
void check_account_parameters() {
    if (opt.isbackup == 1 && opt.trash_info && !opt.clean_versions_at_server)
        fail("\nInvalid command for upload.\n\n");

    if (opt.create_bucket || opt.link_bucket) {
        // The placeholder goes into the settings only; build adds no argument for the location.
        if (!opt.user_location || *opt.user_location == "null" || trim(*opt.user_location).empty())
            opt.user_location = "NA";
        if (blank(opt.nick_name)) fail("\nInvalid command. \"--nick-name\" parameter is missing.\n\n");
        if (blank(opt.os_type)) fail("\nInvalid command. \"--os\" parameter is missing.\n\n");
        // The literal text "null" counts as missing, just as it does for the location above.
        if (blank(opt.unique_id) || *opt.unique_id == "null")
            fail("\nInvalid command. \"--uid\" parameter is missing.\n\n");
        if (!non_empty(opt.bucket_type))
            fail("\nInvalid command. \"--bucket-type\" parameter is missing.\n\n");
    }

    if (opt.nick_update) {
        require_marked_device(k_device_missing_dotted, k_device_marker_space);
        if (!non_empty(opt.nick_name)) fail("\nInvalid command. \"--nick-name\" is missing.\n\n");
    }

    if (opt.update_uid) {
        require_marked_device(k_device_missing_dotted, k_device_marker_space);
        if (!non_empty(opt.unique_id)) fail("\nInvalid command. \"--uid\" is missing.\n\n");
        if (!non_empty(opt.unique_id_old)) fail("\nInvalid command. \"--uid-old\" is missing.\n\n");
        if (!non_empty(opt.nick_name)) fail("\nInvalid command. \"--nick-name\" is missing.\n\n");
    }

    if (opt.bucket_type) {
        // Upper case is stored first, so build can compare with "D" and "R" alone. An empty type
        // passes here unless a bucket is being created or linked, which was checked above.
        opt.bucket_type = upper(*opt.bucket_type);
        if (opt.bucket_type->size() > 1)
            fail("\nInvalid input. \"--bucket-type\" parameter is too long.\n\n");
    }

    if ((non_empty(opt.snapshot_sdate) || non_empty(opt.snapshot_edate)) && !opt.snap_shot)
        fail("--snap-shot parameter is missing\n");

    const bool restore = opt.isbackup == 2 && !opt.merge_files && !opt.portable_to_server;
    // Catches operations that the general check exempted. A restore with list_timeid and no device
    // id passes there, because device_id_optional names it, and fails here, because
    // restore_without_device does not. Clearing items needs the id unless portable is set.
    const bool needs_device =
        (restore && !opt.portable && !restore_without_device()) || (opt.clear_items && !opt.portable);
    if (needs_device) {
        if (!has_device() || opt.device_id->empty()) fail(k_device_missing_restore);
        if (!device_marked()) fail(k_device_marker);
    }
}

// "--share-access" and "--chk": an empty value is sent as "NA"; the bare
// option's placeholder only belongs to searches and listings.
void add_placeholder_text(ArgList &a, const OptText &t, const char *prefix) {
    if (!t) return;
    // The placeholder is accepted during any search or listing and is then sent as it stands. An
    // empty share access gives "--share-access=SA:NA".
    if (*t == "DUMMY" && !any_search() && !opt.auth_list) usage_fail();
    a.add(prefix + (t->empty() ? std::string("NA") : *t));
}

bool all_zero_digits(const std::string &s) {
    // Also true for an empty text, so add_size_limits refuses both "" and "000" through this one
    // test.
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '0'; });
}

void add_size_limits(ArgList &a) {
    // The first limit must hold digits and needs get_size, but may be zero. The second must be
    // above zero and cannot be combined with a device id.
    if (opt.getsize_limit1 && (opt.getsize_limit1->empty() || !opt.get_size)) usage_fail();
    if (opt.getsize_limit && has_device()) usage_fail();
    if (opt.getsize_limit1) {
        if (!isnumber_str(*opt.getsize_limit1)) usage_fail();
        a.add("--getsize-limit1=" + *opt.getsize_limit1);
    }
    if (opt.getsize_limit) {
        if (!isnumber_str(*opt.getsize_limit)) usage_fail();
        if (all_zero_digits(*opt.getsize_limit)) usage_fail();
        if (!opt.get_size) usage_fail();
        a.add("--getsize-limit=" + *opt.getsize_limit);
    }
}

void add_text_if_given(ArgList &a, const OptText &t, const char *prefix) {
    if (t) a.add(prefix + *t);
}

// A text that may not be empty when given.
void add_required_text(ArgList &a, const OptText &t, const char *prefix) {
    if (!t) return;
    if (t->empty()) usage_fail();
    a.add(prefix + *t);
}

// Returns only when no destination is named, and build then sends the merge switch instead.
// Otherwise the join is done locally and the process ends, so do_cmd never reaches the fork. The
// count is required in both cases.
void merge_split_files_and_exit() {
    if (!opt.split_count) {
        rprintf(FERROR, "%s", "\nInvalid command  \"--split-count\" parameter is missing.\n\n");
        exit_cleanup(RERR_SYNTAX);
    }
    if (!non_empty(opt.dest_files)) return;
    copy_file_split_file(*opt.dest_files, decimal_count(*opt.split_count));
    exit(0);
}

// The order decides which message appears when several settings are wrong, since the first failed
// check ends the process. Entries added before that are simply lost with it.
void build(ArgList &a) {
    a.add("--server");
    // The remote end takes the opposite role: when this side is not the sender, the other one is.
    if (!opt.am_sender) a.add("--sender");
    // Built before the operation switches but added after them.
    const std::string sw = switch_entry();

    add_operation_switches(a);

    if (sw.size() > 1) a.add(sw);
    if (opt.list_only > 1) a.add("--list-only");

    a.add("-B" + std::to_string(static_cast<unsigned long>(opt.block_size)));
    if (opt.io_timeout) a.add("--timeout=" + std::to_string(opt.io_timeout));
    if (opt.hard_limit != 0) {
        // Large enough for any double: the greatest one has 309 digits before the point, plus the
        // prefix, a sign and the terminator.
        char buf[400];
        snprintf(buf, sizeof buf, "--quota=%.0f", opt.hard_limit);
        a.add(buf);
    }
    if (opt.pvt_key_validate) a.add("--pvtkey-validate=" + std::to_string(opt.pvt_key_validate));

    // The file index: the first session of a process sends nothing here.
    if (opt.index_no == -1) {
        opt.index_no = 0;
    } else if (opt.index_no == 0) {
        opt.index_no = -1;
        a.add("--file-index=-1");
    }

    if (opt.file_index64) {
        if (!isnumber_str(*opt.file_index64)) usage_fail();
        // Both "" and "0" are sent as -1, while "42" goes out as it is.
        const bool none = opt.file_index64->empty() || *opt.file_index64 == "0";
        a.add("--file-index64=" + (none ? std::string("-1") : *opt.file_index64));
    }

    if (opt.merge_files) {
        merge_split_files_and_exit();
        a.add("--merge-file");
    }

    if (opt.app_index64) {
        if (!opt.file_index64) usage_fail();
        a.add("--app-index64=" + std::to_string(opt.app_index64));
    }

    add_paging(a);

    if (opt.bwlimit) a.add("--bwlimit=" + std::to_string(opt.bwlimit));

    // Cutting has to come before the checks and before the texts are added, so that both see the
    // final values.
    apply_length_limits();
    check_parameters();

    add_text_if_given(a, opt.home_path, "--home-path=");

    check_account_parameters();

    // Sent in every completed list, with NA standing in for an absent or empty name.
    a.add("--nick-name=" + (non_empty(opt.nick_name) ? *opt.nick_name : std::string("NA")));
    if (has_device()) a.add("--device-id=" + device_number(*opt.device_id));
    add_text_if_given(a, opt.session_id, "--session-id=");
    if (opt.app_id) {
        if (opt.app_id->empty()) fail("Invalid app id.\n");
        a.add("--app-id=" + upper(*opt.app_id));
    }
    add_text_if_given(a, opt.snapshot_sdate, "--snapshot-sdate=");
    add_text_if_given(a, opt.snapshot_edate, "--snapshot-edate=");
    add_text_if_given(a, opt.unique_id, "--uid=");
    add_text_if_given(a, opt.live_image, "--live=");
    add_text_if_given(a, opt.server_root, "--server-root=");
    add_text_if_given(a, opt.unique_id_old, "--uid-old=");
    if (opt.bucket_type) {
        const std::string &t = *opt.bucket_type;
        // "d" was raised to "D" earlier and passes, as does "R"; anything else, the empty text
        // included, is sent as "O".
        a.add(std::string("--bucket-type=") + (t == "D" || t == "R" ? t : std::string("O")));
    }
    add_text_if_given(a, opt.search_criteria, "--search-criteria=");
    add_placeholder_text(a, opt.share_access, "--share-access=SA:");
    add_placeholder_text(a, opt.chk_file_val, "--chk=");
    if (opt.prv_versions_search)
        a.add("--prv-versions=" +
              (opt.prv_versions_search->empty() ? std::string("1") : *opt.prv_versions_search));

    add_size_limits(a);

    add_text_if_given(a, opt.timeid, "--timeid=");
    add_text_if_given(a, opt.old_path, "--old-path=");
    // An address that fails the test is left out without a message, and the rest of the list is
    // still built.
    if (opt.web_ip && isValidIpAddress(*opt.web_ip)) a.add("--web-ip=" + *opt.web_ip);
    add_text_if_given(a, opt.new_path, "--new-path=");
    add_text_if_given(a, opt.create_dir, "--create-dir=");

    add_required_text(a, opt.search_key, "--search-key=");
    add_required_text(a, opt.search_key2, "--search-key2=");
    add_required_text(a, opt.set_attrorn, "--attrib-ornt=");
    add_required_text(a, opt.set_attrstar, "--attrib-star=");
    add_required_text(a, opt.set_attrgen, "--attrib-desc=");
    add_required_text(a, opt.share_id, "--share-id=");

    if (opt.inplace) a.add("--inplace");

    // Changes the setting only; no argument in this function is made from it.
    if (!opt.am_sender && opt.backup_log == 5 && opt.defaultkey == 0) opt.defaultkey = 5;

    // Where the server finds the file list.
    if (opt.filesfrom_host && opt.files_from) {
        a.add("--files-from");
        a.add(*opt.files_from);
        if (opt.eol_nulls) a.add("--from0");
        if (opt.relative_paths == 0) a.add("--no-relative");
    } else if (opt.files_from && !opt.am_sender) {
        a.add("--files-from=-");
        a.add("--from0");
        if (opt.relative_paths == 0) a.add("--no-relative");
    }

    if (opt.relative_paths > 0 && !opt.implied_dirs && !opt.am_sender) a.add("--no-implied-dirs");
}

} // namespace

// Appends to args without clearing it. The call may change the settings, so a second call need not
// give the same list. Only a failed allocation is caught here; refused settings end the process
// inside build.
void server_options(std::vector<std::string> &args) {
    try {
        ArgList a{args};
        build(a);
    } catch (const std::bad_alloc &) {
        out_of_memory("server_options");
    }
}

// Returns what lies between the prefix and the group text. With a prefix of 4 characters and the
// group found at position 14, that is the 10 characters from position 4. Only the prefix length is
// used, its text is not compared. An id no longer than the prefix gives an empty result.
std::string device_number(const std::string &device_id) {
    const std::string prefix = deploy::value(deploy::device_prefix);
    const std::string group = deploy::value(deploy::device_group);
    if (device_id.size() <= prefix.size()) return std::string();
    // An empty group must not be searched for: find would match at once at the end of the prefix
    // and the result would be empty.
    size_t end = group.empty() ? std::string::npos : device_id.find(group, prefix.size());
    return device_id.substr(prefix.size(),
                            end == std::string::npos ? std::string::npos : end - prefix.size());
}

// Tests only length and characters: up to 16 digits and dots pass, and so does an empty text. A
// colon makes it return 0, so IPv6 forms are not sent.
int isValidIpAddress(const std::string &text) {
    if (text.empty()) return 1;
    if (text.size() > 16) return 0;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; })
               ? 1
               : 0;
}

// True for an empty text, because all_of holds for an empty range. Callers that need a digit must
// test for empty themselves. Signs and spaces are refused.
int isnumber_str(const std::string &text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }) ? 1 : 0;
}

// Joins dest_0000, dest_0001 and so on, up to count parts, into dest. The first failure stops the
// loop and returns -1, leaving what was already written in place.
int copy_file_split_file(const std::string &dest, long count) {
    // An existing destination is truncated when parts are joined into it, so
    // that no bytes of a longer old file remain behind them; with nothing to
    // join it is left as it is.
    int flags = O_WRONLY | O_CREAT | (count > 0 ? O_TRUNC : 0);
    unique_fd out(open(dest.c_str(), flags, 0777));
    if (!out) {
        rsyserr(FERROR, errno, "open %s", full_fname(dest).c_str());
        return -1;
    }
    std::vector<char> buf(k_merge_piece);
    int result = 0;
    for (long i = 0; i < count && result == 0; ++i) {
        char suffix[32];
        // Four digits are a minimum width: part 7 is _0007 and part 10000 is _10000.
        snprintf(suffix, sizeof suffix, "_%04ld", i);
        const std::string part = dest + suffix;
        // One byte is kept for the terminator, so a name of 4095 characters is the longest
        // accepted.
        if (part.size() >= k_path_max) {
            rprintf(FERROR, rerr_name(MSG_MERGE_NAME_OVERFLOW), part.c_str());
            result = -1;
            break;
        }
        int in = open(part.c_str(), O_RDONLY);
        if (in < 0) {
            rsyserr(FERROR, errno, "open %s", full_fname(part).c_str());
            result = -1;
            break;
        }
        for (;;) {
            ssize_t n = read(in, buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                rsyserr(FERROR, errno, "read %s", full_fname(part).c_str());
                result = -1;
                break;
            }
            if (n == 0) break;
            // write may take only part of the data. If 5000 of 8192 bytes are written, the next
            // turn sends the remaining 3192 from that offset.
            for (ssize_t done = 0; done < n;) {
                ssize_t w = write(out.get(), buf.data() + done, static_cast<size_t>(n - done));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    // A write that returns 0 sets no errno, so EIO is reported instead of a stale
                    // value.
                    rsyserr(FERROR, w < 0 ? errno : EIO, "write %s", full_fname(dest).c_str());
                    result = -1;
                    break;
                }
                done += w;
            }
            // The break above leaves only the write loop; this one ends reading, and the outer
            // condition then stops further parts.
            if (result) break;
        }
        // The part has been read by now, so a failed close is only noted and does not change the
        // result.
        if (close(in) < 0) rsyserr(FINFO, errno, "close failed on %s", full_fname(part).c_str());
    }
    // The descriptor is released first so that it is closed only once. The status matters here,
    // since some file systems report a write error only at close.
    if (close(out.release()) < 0) {
        rsyserr(FERROR, errno, "close failed on %s", full_fname(dest).c_str());
        result = -1;
    }
    return result;
}

} // namespace vomra
