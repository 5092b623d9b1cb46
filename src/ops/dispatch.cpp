#include "ops/dispatch.h"

#include <cstdlib>

#include "ops/items.h"
#include "ops/pending.h"
#include "ops/properties.h"
#include "ops/rate.h"
#include "portable/handover.h"
#include "util/settings.h"

namespace vomra {

namespace {

// The login was the whole operation: the server's reply lines before
// "@VOMRAD: OK" (printed by the opening) carried its answer.
int end_after_login(const OpenSession &) { exit(0); }

// The hand-over of a store to or from the account; ends the run.
int hand_over_store(const OpenSession &s) { portable_data_generation(s.f_in, s.f_out); }

// The account's catalogue answers "--verify-account"; ends the run.
int verify_account(const OpenSession &s) { verified_account_details(s.f_in, s.f_out); }

const OperationRow k_before_arguments[] = {
    {[] { return opt.config_acc != 0 || opt.getacc_quota != 0; }, end_after_login, "--get-quota"},
    {[] { return opt.nevent_month > 0 || opt.nevent_year > 2010 || opt.eventid.has_value(); }, nullptr, "event listing"},
    {[] { return opt.portable_to_server != 0 || opt.server_to_portable != 0; }, hand_over_store, "store hand-over"},
    {[] { return opt.clean_versions_at_server != 0 || opt.stop_clean_versions_at_server != 0; }, nullptr,
     "--clean-versions"},
    {[] { return opt.verify_account != 0; }, verify_account, "--verify-account"},
    {[] { return opt.integrity_check != 0; }, nullptr, "--integrity"},
};

const OperationRow k_between_acceptances[] = {
    {[] { return opt.create_bucket != 0; }, nullptr, "--create-bucket"},
    {[] { return opt.link_bucket != 0; }, nullptr, "--link-bucket"},
    {[] { return opt.nick_update != 0; }, nullptr, "--nick-update"},
    {[] { return opt.update_uid != 0; }, nullptr, "--update-uid"},
};

const OperationRow k_operations[] = {
    {[] { return opt.pvt_key_validate != 0; }, end_after_login, "--pvt-key-validate"},
    {[] { return opt.calc_quota != 0 || opt.get_size != 0; }, nullptr, "quota and folder size"},
    {[] { return opt.update_quota != 0 || opt.update_quota_status != 0; }, nullptr, "--update-quota"},
    {[] { return opt.device_list != 0; }, nullptr, "--devicelist-recreate"},
    {[] { return opt.share_id.has_value(); }, nullptr, "--share-id"},
    {[] { return opt.device_update != 0; }, nullptr, "--device-update"},
    {[] { return opt.db_type2 != 0; }, nullptr, "--db-type2"},
    {[] { return opt.corrupt_db != 0; }, nullptr, "--corrupt-db"},
    {[] { return opt.server_version != 0; }, nullptr, "--server-version"},
    {[] { return opt.version_info > 0 && !opt.portable; }, nullptr, "--version-info"},
    {[] { return opt.properties > 0 || opt.file_status > 0; }, nullptr, "--properties"},
    {[] { return opt.list_timeid > 0; }, nullptr, "--list-device"},
    {[] { return opt.search_items != 0; }, nullptr, "--search"},
    {[] { return opt.trf_uprate != 0; }, measure_upload_rate, "--trf-uprate"},
    {[] { return opt.trf_downrate != 0; }, measure_download_rate, "--trf-downrate"},
    {[] { return opt.create_dir.has_value(); }, create_dir_reply, "--create-dir"},
    {[] { return opt.dedup_list == 1; }, nullptr, "--create-link"},
    {[] { return opt.sync_check_master == 1; }, nullptr, "--sync-check"},
    {[] { return opt.snapshot_path == 2 || opt.snapshot_path == 3; }, nullptr, "snapshot listing"},
    {[] { return opt.delete_status != 0; }, nullptr, "--emb-deletestatus"},
    {[] { return opt.delete_indicator != 0; }, nullptr, "--emb-deleteindicator"},
    {[] { return opt.mdt_list == 1; }, nullptr, "--mdt-check"},
    {[] { return opt.items_status == 65; }, nullptr, "--items-status3"},
    {[] { return opt.checksum_list == 1; }, nullptr, "--checksum-check"},
    {[] { return opt.snap_shot != 0; }, check_snapshot_dates, "--snap-shot"},
    {[] { return opt.snap_shot != 0; }, nullptr, "--snap-shot"},
    {[] { return opt.app_fileindex_last_update != 0; }, nullptr, "--fileindex-last"},
    {[] { return opt.old_path.has_value() || opt.new_path.has_value(); }, rename_reply, "rename"},
    {[] { return opt.set_ornt2 != 0 || opt.set_shareid2 != 0; }, nullptr, "--attrib-ornt2"},
    {[] { return opt.set_ornt3 != 0; }, nullptr, "--attrib-ornt3"},
    {[] { return opt.verify_files == 2 || opt.verify_files == 3; }, nullptr, "--verify-files2"},
    {[] { return opt.enum_search != 0; }, nullptr, "--enum-search"},
};

template <size_t N>
int run_rows(const OperationRow (&rows)[N], const OpenSession &session) {
    for (const OperationRow &row : rows) {
        if (!row.when()) continue;
        if (!row.handler) not_built(row.name);
        if (row.handler(session) != 0) return -1;
    }
    return 0;
}

} // namespace

int run_before_arguments(const OpenSession &session) { return run_rows(k_before_arguments, session); }

int run_between_acceptances(const OpenSession &session) { return run_rows(k_between_acceptances, session); }

int dispatch_operation(const OpenSession &session) { return run_rows(k_operations, session); }

} // namespace vomra
