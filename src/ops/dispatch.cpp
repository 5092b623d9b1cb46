/*
 * Picks the handler for the operation chosen in the settings, at three stages of an open session.
 * Each stage has its own table of rows made of a test, a handler and a name, and one shared walk
 * tries the rows from the top. A handler may end the process, return 0 to let the walk go on, or
 * return another value to stop it. Row order therefore decides what happens when several settings
 * are on. A new operation belongs in the table of the stage at which its handler must take over
 * the stream.
 */
#include "ops/dispatch.h"

#include <cstdlib>

#include "ops/devices.h"
#include "ops/events.h"
#include "ops/items.h"
#include "ops/pending.h"
#include "ops/properties.h"
#include "ops/rate.h"
#include "ops/search.h"
#include "ops/verify.h"
#include "portable/handover.h"
#include "util/settings.h"

namespace vomra {

namespace {

// The login was the whole operation: the server's reply lines before
// "@VOMRAD: OK" (printed by the opening) carried its answer.
int end_after_login(const OpenSession &) { exit(0); }

// A handler that returns once its reply is read; its operation is the run's
// whole work.
template <void (*handler)(int, int)> int ends_run(const OpenSession &session) {
    // Since the process exits here, no later row is tried. The int return type is what lets a void
    // handler stand in the tables beside those that return a result.
    handler(session.f_in, session.f_out);
    exit(0);
}
// The form for handlers that take the input descriptor alone. The handler's parameter list selects
// the overload, so the tables write ends_run the same way for both kinds.
template <void (*handler)(int)> int ends_run(const OpenSession &session) {
    handler(session.f_in);
    exit(0);
}

// "--create-link": the checksum form with "--debug-request".
void create_links(int f_in, int f_out) {
    // process_mdt_request also answers "--mdt-check" through its own row, so a change to it
    // affects both operations.
    if (opt.debug_request)
        process_dedup_request_create_check_sum(f_in, f_out);
    else
        process_mdt_request(f_in, f_out);
}

// The hand-over of a store to or from the account; ends the run.
int hand_over_store(const OpenSession &s) { portable_data_generation(s.f_in, s.f_out); }

// The account's catalogue answers "--verify-account"; ends the run.
int verify_account(const OpenSession &s) { verified_account_details(s.f_in, s.f_out); }

// The tests are functions, not stored values, so they read the settings when the table is walked.
// The year test needs a value above 2010: 2011 selects the event listing, 2010 alone does not. The
// first row exits the process, so it wins over all rows below it.
const OperationRow k_before_arguments[] = {
    {[] { return opt.config_acc != 0 || opt.getacc_quota != 0; }, end_after_login, "--get-quota"},
    {[] { return opt.nevent_month > 0 || opt.nevent_year > 2010 || opt.eventid.has_value(); }, get_event_details, "event listing"},
    {[] { return opt.portable_to_server != 0 || opt.server_to_portable != 0; }, hand_over_store, "store hand-over"},
    {[] { return opt.clean_versions_at_server != 0 || opt.stop_clean_versions_at_server != 0; },
     clean_versions_files, "--clean-versions"},
    {[] { return opt.verify_account != 0; }, verify_account, "--verify-account"},
    {[] { return opt.integrity_check != 0; }, ends_run<send_integrity_user_list>, "--integrity"},
};

// The first two rows share a handler, which looks at opt.create_bucket itself; with both settings
// on, it creates a bucket. That handler also writes its request to the descriptor it is given,
// which is `f_in`, so this descriptor must work in both directions.
const OperationRow k_between_acceptances[] = {
    {[] { return opt.create_bucket != 0; }, ends_run<process_create_bucket_request>, "--create-bucket"},
    {[] { return opt.link_bucket != 0; }, ends_run<process_create_bucket_request>, "--link-bucket"},
    {[] { return opt.nick_update != 0; }, ends_run<process_nick_name_update_request>, "--nick-update"},
    {[] { return opt.update_uid != 0; }, ends_run<process_update_uid_request>, "--update-uid"},
};

// Tests overlap here, so moving a row can change which handler runs. The two "--snap-shot" rows
// work as a pair: check_snapshot_dates goes first, and only its result 0 lets
// process_snap_shot_request run. "--version-info" is passed over when opt.portable is set.
const OperationRow k_operations[] = {
    {[] { return opt.pvt_key_validate != 0; }, end_after_login, "--pvt-key-validate"},
    {[] { return opt.calc_quota != 0 || opt.get_size != 0; }, read_account_quota, "quota and folder size"},
    {[] { return opt.update_quota != 0 || opt.update_quota_status != 0; }, update_quota_call, "--update-quota"},
    {[] { return opt.device_list != 0; }, ends_run<process_recreate_device_list>, "--devicelist-recreate"},
    {[] { return opt.share_id.has_value(); }, ends_run<set_share_id>, "--share-id"},
    {[] { return opt.device_update != 0; }, ends_run<set_device_details>, "--device-update"},
    {[] { return opt.db_type2 != 0; }, get_db_type2, "--db-type2"},
    {[] { return opt.corrupt_db != 0; }, display_for_corrupt_db, "--corrupt-db"},
    {[] { return opt.server_version != 0; }, get_server_version_details, "--server-version"},
    {[] { return opt.version_info > 0 && !opt.portable; }, read_version_info, "--version-info"},
    {[] { return opt.properties > 0 || opt.file_status > 0; }, read_properties, "--properties"},
    {[] { return opt.list_timeid > 0; }, ends_run<read_all_deviceid>, "--list-device"},
    {[] { return opt.search_items != 0; }, run_search, "--search"},
    {[] { return opt.trf_uprate != 0; }, measure_upload_rate, "--trf-uprate"},
    {[] { return opt.trf_downrate != 0; }, measure_download_rate, "--trf-downrate"},
    {[] { return opt.create_dir.has_value(); }, create_dir_reply, "--create-dir"},
    {[] { return opt.dedup_list == 1; }, ends_run<create_links>, "--create-link"},
    {[] { return opt.sync_check_master == 1; }, ends_run<process_sync_check_request>, "--sync-check"},
    {[] { return opt.snapshot_path == 2 || opt.snapshot_path == 3; }, process_snapshot_auth_list, "snapshot listing"},
    {[] { return opt.delete_status != 0; }, process_system_backup_delete_status_result, "--emb-deletestatus"},
    {[] { return opt.delete_indicator != 0; }, process_system_bkp_delete_indicator, "--emb-deleteindicator"},
    {[] { return opt.mdt_list == 1; }, ends_run<process_mdt_request>, "--mdt-check"},
    {[] { return opt.items_status == 65; }, ends_run<process_item_status>, "--items-status3"},
    {[] { return opt.checksum_list == 1; }, ends_run<process_checksum_request>, "--checksum-check"},
    {[] { return opt.snap_shot != 0; }, check_snapshot_dates, "--snap-shot"},
    {[] { return opt.snap_shot != 0; }, process_snap_shot_request, "--snap-shot"},
    {[] { return opt.app_fileindex_last_update != 0; }, ends_run<process_app_fileindex_last_update_request>,
     "--fileindex-last"},
    {[] { return opt.old_path.has_value() || opt.new_path.has_value(); }, rename_reply, "rename"},
    {[] { return opt.set_ornt2 != 0 || opt.set_shareid2 != 0; }, ends_run<process_ornt_set_requests>, "--attrib-ornt2"},
    {[] { return opt.set_ornt3 != 0; }, ends_run<process_ornt3_set_requests>, "--attrib-ornt3"},
    {[] { return opt.verify_files == 2 || opt.verify_files == 3; }, ends_run<verifyfiles2_input_files_list>,
     "--verify-files2"},
    {[] { return opt.enum_search != 0; }, enumerate_and_display_input_files_list, "--enum-search"},
};

// Taking the table by reference keeps its length in the type, so a row can be added without
// changing a count elsewhere.
template <size_t N>
int run_rows(const OperationRow (&rows)[N], const OpenSession &session) {
    for (const OperationRow &row : rows) {
        // Evaluated row by row, so a handler that changes the settings and returns 0 can influence
        // which later rows apply.
        if (!row.when()) continue;
        // A row may have no handler. The call below needs one, so this relies on not_built not
        // returning.
        if (!row.handler) not_built(row.name);
        // Any nonzero result becomes -1, so the handler's own value does not reach the caller.
        // After 0 the walk goes on, and more than one row can run.
        if (row.handler(session) != 0) return -1;
    }
    // Also reached when no row applied, so 0 does not tell whether an operation ran.
    return 0;
}

} // namespace

// The three entry points differ only in their table: 0 means that the walk reached its end, -1
// that a handler stopped it. A call may also not return at all, because many handlers end the
// process.
int run_before_arguments(const OpenSession &session) { return run_rows(k_before_arguments, session); }

int run_between_acceptances(const OpenSession &session) { return run_rows(k_between_acceptances, session); }

int dispatch_operation(const OpenSession &session) { return run_rows(k_operations, session); }

} // namespace vomra
