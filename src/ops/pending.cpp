// Entry points of modules that later work fills in. Each reports that its
// operation is not available and ends with code 4; nothing pretends to work.
#include "ops/pending.h"

#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

// The message goes out first, because exit_cleanup ends the process and the function must not
// return.
void not_built(const char *operation) {
    rprintf(FERROR, "vomrautil: %s is not available in this build\n", operation);
    exit_cleanup(RERR_UNSUPPORTED);
}

// Returns a string literal, so the caller may keep the pointer and must not free it.
const char *requested_operation() {
    struct Named {
        // Any value other than 0 counts as given; the conditions in the table arrive as 0 or 1.
        int given;
        const char *name;
    };
    // Not static: the options are read anew on each call. The clear_items rows compare one field
    // with different values, so at most one of them can match.
    const Named named[] = {
        {opt.search_items, "--search"},       {opt.auth_list, "--auth-list"},
        {opt.version_info, "--version-info"}, {opt.properties, "--properties"},
        {opt.clear_items == 2, "--delete-items"}, {opt.clear_items == 3, "--moveto-original"},
        {opt.clear_items == 4, "--empty-trash"}, {opt.clear_items == 5, "--delete-emptyfolders"},
        {opt.list_timeid, "--list-device"},   {opt.calc_quota, "--calc-quota"},
        {opt.getacc_quota, "--get-quota"},    {opt.get_size, "--get-size"},
        {opt.items_status, "--items-status"}, {opt.server_version, "--server-version"},
        {opt.create_dir.has_value(), "--create-dir"}, {opt.trf_uprate, "--trf-uprate"},
        {opt.trf_downrate, "--trf-downrate"}, {opt.event_month || opt.event_year, "events"},
        {opt.create_bucket, "--create-bucket"}, {opt.link_bucket, "--link-bucket"},
        {opt.nick_update, "--nick-update"},   {opt.server_to_portable, "--server-to-portable"},
        {opt.portable_to_server, "--portable-to-server"}, {opt.portable, "portable store"},
        {opt.backup_log, "--backup-log"},     {opt.integrity_check, "--integrity"},
        {opt.sync_check_master, "--sync-check"}, {opt.old_path.has_value(), "rename"},
    };
    // The order of the rows decides when several options are set: with search_items and backup_log
    // both given, the answer is "--search".
    for (const Named &n : named)
        if (n.given) return n.name;
    // The backup direction is looked at only after the rows, so a specific option is named before
    // it.
    if (opt.isbackup == 1) return "backup";
    if (opt.isbackup == 2) return "restore";
    return "a session with the storage server";
}

} // namespace vomra
