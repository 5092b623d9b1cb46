// The settings record: every option of the command line and the values that
// option parsing derives from them. Filled once by parse_arguments (and by the
// few flags that main and the batch drivers set), then read everywhere.
//
// Member names are the option variables' own names. Integer settings start at
// 0 and text settings empty (not given) except where an initialiser says
// otherwise. A text setting is "given" when it holds a value, even an empty one.
#pragma once

#include <optional>
#include <string>

namespace vomra {

using OptText = std::optional<std::string>;

struct Settings {
    // --- Switches set by flag entries and the codes parse_arguments handles.
    int dry_run = 0;
    int eol_nulls = 0;
    int verbose = 0;
    int nFilelist = 0;
    int am_server = 0;
    int am_sender = 0;
    int am_daemon = 0;

    // --- Value entries that set their variable to 1.
    int help = 0, acl = 0, app_index64 = 0, web_res = 0, link_size = 0, size_alteration = 0;
    int web_download = 0, xml_output = 0, json_output = 0, update_quota = 0, update_quota_status = 0;
    int db_type2 = 0, full_read = 0, web_eof = 0, snap_shot = 0, save_time = 1, trf_uprate = 0;
    int trf_downrate = 0, debug_request = 0, mask_name = 0, web_block = 0, metadata_send = 0;
    int split_backup = 0, db_check = 0, split_res = 0, metadata_receive = 0, nick_update = 0;
    int update_uid = 0, create_bucket = 0, link_bucket = 0, dedup_search = 0, dedup_search2 = 0;
    int dedup_search3 = 0, enum_search = 0, sync_list = 0, no_bandwidth = 0, create_chk = 0;
    int create_seekid = 0, seekid = 0, no_checksum = 0, no_stat = 0, no_sum = 0, no_sum2 = 0;
    int ref_id = 0, time_sort = 0, portable = 0, portable_log = 0, n_acc = 0, map_drive = 0;
    int no_recursive = 0, carvanedb_recreate = 0, no_db = 0, check_size = 0, admin_access = 0;
    int system_file = 0, update_chk = 0;

    // --- Value entries with a variable or value of their own.
    int server_version = 0, recurse = 0, relative_paths = -1, do_progress = 0, blockedip = 0;
    int parent_del = 0, valkey = 0, defaultkey = 0, remove_secret = 0, auth_list = 0;
    int snapshot_path = 0, time_line = 0, add_prog_no_split = 0, uploadType = 0, thumb_nail = 0;
    int b64_output = 0, version_info = 0, calc_quota = 0, get_size = 0, properties = 0;
    int clear_items = 0, attrib_display = 1, share_display = 1, starred_display = 0;
    int items_status = 0, list_timeid = 0, search_items = 0, all_search = 0, file_search = 0;
    int case_search = 0, trash_info = 0, enc_opt = 1, dedup_list = 0, sync_check_master = 0;
    int master_recreate = 0, pvt_key_validate = 0, device_list = 0, mdt_list = 0, checksum_list = 0;
    int app_fileindex_last_update = 0, fld_size = 0, fl_search = 0, set_ornt2 = 0, set_ornt3 = 0;
    int verify_files = 0, set_shareid2 = 0, backup_log = 0, preserve_times = 0, config_acc = 0;
    int merge_files = 0, fallback = 0, getacc_quota = 0, file_status = 0, sync_display = 0;
    int level_no = 0, dir_id_search = 0, integrity_check = 0, cancel_integrity = 0;
    int portable_to_server = 0, verify_account = 0, server_to_portable = 0, decode_input_param = 0;
    int getacc_details = 0, no_version = 0, unc_path = 0, web_api_call = 0, percent_dispaly_100 = 0;
    int orderby_display = 0, res_org_loc = 0, clean_versions_at_server = 0;
    int stop_clean_versions_at_server = 0, delete_status = 0, delete_indicator = 0;
    int clean_versions_status = 0, send_checksum = 0, mobile_image = 0, device_update = 0;
    int corrupt_db = 0, pragma_corrupt_db = 0, default_af_hint = 0;

    // --- Text entries whose variable follows the long name.
    OptText files_from, errlog_from, password_file, share_access, timeid, event_month, event_year;
    OptText eventid, file_index64, fld_rowid, lower_limit, save_event, main_account;
    OptText vomra_path = std::string("vomra");
    OptText create_dir, share_id, search_criteria, app_id, home_path, old_path, web_ip, new_path;
    OptText sockopts, split_count, skip_path, server_root, enc_type, search_key, search_key2;
    OptText db_store, portable_dbpath, out_file, getsize_limit1, getsize_limit, comp_name;
    OptText nick_name, device_id, session_id, bucket_type, snapshot_sdate, snapshot_edate, size_limit;

    // --- Text entries with another variable.
    OptText output_file, error_file, CheckIfCancel, chkfile_from, search_offset, search_rowid;
    OptText search_limit, pvtkeyfile, bwfilefrom, set_attrorn, set_attrstar, set_attrgen;
    OptText chk_file_val, os_type, user_location, bind_address, io_proxy, dest_files, chDestination;
    OptText config_user, web_server_dns, portable_total_size, string_encrypt, pass_encrypt;
    OptText portable_dest_path, prv_versions_search, no_auth, lDateTime, unique_id, unique_id_old;
    OptText live_image;

    // --- Integer and real entries.
    int bwlimit = 0, bwrate_input = 0, trf_time = 0, abort_limit = 0, io_timeout = 0, vomra_port = 0;
    double hard_limit = 0;

    // --- Values derived by parse_arguments and main.
    int block_size = 0;
    int inplace = 0;
    int list_only = 0;
    int xfer_dirs = 0;
    int implied_dirs = 1;       // directories implied by a relative path are sent
    int do_xfers = 1;           // 0: no file data moves (dry run and listings)
    int log_before_transfer = 0;
    int new_accounts = 0;
    int nevent_month = 0, nevent_year = 0;
    int bwlimit_writemax = 0;
    int ismake_current = 0;
    int command_event2_call = 0;
    int isbackup = 0;           // 0 none, 1 backup (upload), 2 restore (download)
    int am_root = 0;
    int orig_umask = 0;
    int prog_cap_display = 0;
    int split_restore = 0;      // restore batch phase: 1 list session, 2 transfer batches
    std::string stdout_format;  // per-item line format
    std::string bw_client_path; // working directory when the "--bw-file" could be read
    std::string portable_path;  // the store folder a portable run names ("/FOLDER/")
    OptText filesfrom_host;     // host of a remote files-from list
    int filesfrom_fd = -1;      // open files-from list
    double index_no = -1;       // file index of the remote argument list; -1 until the first session
};

extern Settings opt;

// True for any of the four item operations that share `clear_items`.
inline bool is_item_operation() { return opt.clear_items != 0; }

// The cancel file of "--chk-cancel": the number at the start of its last
// piece, 0 when the file is missing or unreadable. 3 asks to cancel.
int checkforcancel();

// 39 once a session has sent its file index, else 40 with "--file-index64",
// else -1.
int get_operation_id();

} // namespace vomra
