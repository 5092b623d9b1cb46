/*
 * Decides from the raw arguments alone which operation options may stand together on one command
 * line. Each argument is looked up in a table of rules, and the first rule that matches supplies
 * an operation code, the operations allowed before it and a side effect on the settings. The walk
 * carries one piece of state, the code of the operation recorded last, so an operation is judged
 * against its predecessor and not against the whole list. The pass also writes to the shared
 * settings and can rewrite arguments in the caller's vector, so its effects outlast the check.
 */
#include "cli/validate.h"

#include <initializer_list>

#include "cli/options.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "webapi/webapi.h"

namespace vomra {

namespace {

// What a matched operation changes beyond the recorded code. It is applied after both refusal
// tests, so a refused operation leaves its effect undone.
enum class Effect { None, DryRun, MakeCurrent, ServerAddress };

// One row of the table. Rows are tried from the top, so a prefix rule also claims longer arguments
// that a later row might name. "--rename" is exact, which is what lets "--rename2" reach its own
// row.
struct OperationRule {
    std::initializer_list<const char *> names;
    bool exact;            // the whole argument must equal a name (else: prefix)
    int code;              // 0: only the tests run; last_flag stays
    // An operation that may be repeated lists its own code, as "--rename" does. An empty list
    // means that no recorded operation may come before it.
    std::initializer_list<int> companions; // operations allowed before this one
    bool dry_run_test;     // a dry run before the first operation is refused
    Effect effect;
};

// clang-format off
const OperationRule k_rules[] = {
    {{"--trf-uprate"}, false, RERR_OP_TRF_UPRATE, {}, true, Effect::None},
    {{"--trf-downrate"}, false, RERR_OP_TRF_DOWNRATE, {}, true, Effect::None},
    {{"--deletefrom-trash"}, true, RERR_OP_DELETEFROM_TRASH, {RERR_OP_DELETE_ITEMS, RERR_OP_MOVETO_ORIGINAL}, true, Effect::None},
    {{"--delete-items"}, true, RERR_OP_DELETE_ITEMS, {RERR_OP_DELETEFROM_TRASH, RERR_OP_MOVETO_ORIGINAL}, true, Effect::None},
    {{"--moveto-original"}, true, RERR_OP_MOVETO_ORIGINAL, {RERR_OP_DELETE_ITEMS, RERR_OP_DELETEFROM_TRASH}, true, Effect::None},
    {{"--auth-list", "--auth-list2"}, true, RERR_OP_AUTH_LIST, {}, true, Effect::None},
    {{"--version-info"}, true, RERR_OP_VERSION_INFO, {}, true, Effect::DryRun},
    {{"--make-current="}, false, RERR_OP_MAKE_CURRENT, {}, true, Effect::MakeCurrent},
    {{"--event-month"}, false, RERR_OP_EVENT_MONTH, {RERR_OP_EVENT_YEAR, RERR_OP_EVENTID, RERR_OP_SAVE_EVENT}, true, Effect::None},
    {{"--event-year"}, false, RERR_OP_EVENT_YEAR, {RERR_OP_EVENT_MONTH, RERR_OP_EVENTID, RERR_OP_SAVE_EVENT}, true, Effect::None},
    {{"--eventid"}, false, RERR_OP_EVENTID, {RERR_OP_EVENT_MONTH, RERR_OP_EVENT_YEAR, RERR_OP_SAVE_EVENT}, true, Effect::None},
    {{"--save-event"}, false, RERR_OP_SAVE_EVENT, {RERR_OP_EVENT_MONTH, RERR_OP_EVENT_YEAR, RERR_OP_EVENTID}, true, Effect::None},
    {{"--properties"}, false, RERR_OP_PROPERTIES, {}, true, Effect::DryRun},
    {{"--calc-quota"}, true, RERR_OP_CALC_QUOTA, {}, true, Effect::None},
    {{"--quota-fromfile"}, true, RERR_OP_QUOTA_FROMFILE, {}, true, Effect::None},
    {{"--get-quota"}, true, RERR_OP_GET_QUOTA, {}, true, Effect::None},
    {{"--create-dir"}, false, RERR_OP_CREATE_DIR, {}, true, Effect::None},
    {{"--get-size"}, false, RERR_OP_GET_SIZE, {}, true, Effect::None},
    {{"--server-version"}, true, RERR_OP_SERVER_VERSION, {}, false, Effect::None},
    {{"--search"}, true, RERR_OP_SEARCH, {}, true, Effect::None},
    {{"--list-device"}, true, RERR_OP_LIST_DEVICE, {}, true, Effect::None},
    {{"--getServerAddress", "--server-address"}, true, RERR_OP_SERVER_ADDRESS, {}, false, Effect::ServerAddress},
    {{"--rename"}, true, RERR_OP_RENAME, {RERR_OP_RENAME}, true, Effect::None},
    {{"--nick-update"}, true, RERR_OP_NICK_UPDATE, {RERR_OP_NICK_UPDATE}, true, Effect::None},
    {{"--update-uid"}, true, RERR_OP_UPDATE_UID, {RERR_OP_UPDATE_UID}, true, Effect::None},
    {{"--snap-shot"}, false, RERR_OP_SNAP_SHOT, {RERR_OP_SNAP_SHOT}, true, Effect::None},
    {{"--create-link"}, true, RERR_OP_CREATE_LINK, {RERR_OP_CREATE_LINK}, true, Effect::None},
    {{"--mdt-check"}, true, RERR_OP_MDT_CHECK, {RERR_OP_MDT_CHECK}, true, Effect::None},
    {{"--server-to-portable"}, true, RERR_OP_SERVER_TO_PORTABLE, {RERR_OP_SERVER_TO_PORTABLE}, true, Effect::None},
    {{"--portable-to-server"}, true, RERR_OP_PORTABLE_TO_SERVER, {RERR_OP_PORTABLE_TO_SERVER}, true, Effect::None},
    {{"--rename2"}, true, RERR_OP_RENAME2, {RERR_OP_RENAME2}, true, Effect::None},
    {{"--copy-within"}, true, RERR_OP_COPY_WITHIN, {}, true, Effect::None},
    {{"--attrib-ornt=", "--attrib-ornt2", "--attrib-ornt3", "--attrib-star=", "--attrib-desc="}, false, RERR_OP_ATTRIB, {RERR_OP_ATTRIB}, true, Effect::None},
    {{"--items-status"}, true, RERR_OP_ITEMS_STATUS, {}, true, Effect::None},
    {{"--old-path", "--new-path"}, false, 0, {RERR_OP_RENAME}, true, Effect::None},
    {{"--default-key"}, true, RERR_OP_DEFAULT_KEY, {}, true, Effect::None},
    {{"--val-key"}, true, RERR_OP_VAL_KEY, {}, true, Effect::None},
    {{"--backup-log"}, false, RERR_OP_BACKUP_LOG, {}, false, Effect::None},
    {{"--config-account"}, false, RERR_OP_CONFIG_ACCOUNT, {RERR_OP_CONFIG_ACCOUNT, RERR_OP_GET_ACCOUNT_DETAILS, RERR_OP_GET_SUB_ACCOUNT}, true, Effect::None},
    {{"--getAccountDetails"}, true, RERR_OP_GET_ACCOUNT_DETAILS, {RERR_OP_CONFIG_ACCOUNT, RERR_OP_GET_ACCOUNT_DETAILS, RERR_OP_GET_SUB_ACCOUNT}, true, Effect::None},
    {{"--getSubAccount"}, false, RERR_OP_GET_SUB_ACCOUNT, {RERR_OP_CONFIG_ACCOUNT, RERR_OP_GET_ACCOUNT_DETAILS, RERR_OP_GET_SUB_ACCOUNT}, true, Effect::None},
    {{"--enc-type", "--user"}, false, 0, {RERR_OP_CONFIG_ACCOUNT, RERR_OP_GET_ACCOUNT_DETAILS, RERR_OP_GET_SUB_ACCOUNT}, true, Effect::None},
};
// clang-format on

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// An exact rule for "--search" refuses "--search=x", while the prefix rule for "--create-dir"
// accepts "--create-dir=x".
bool rule_matches(const OperationRule &rule, const std::string &arg) {
    for (const char *name : rule.names)
        if (rule.exact ? arg == name : starts_with(arg, name)) return true;
    return false;
}

bool is_companion(const OperationRule &rule, int code) {
    for (int c : rule.companions)
        if (c == code) return true;
    return false;
}

} // namespace

// Stops at the first conflict and leaves `last_flag` at the code recorded so far. Malformed
// bandwidth and attribute options do not return a code: they print the usage text and end the
// process.
int validate_args(std::vector<std::string> &args, int &last_flag) {
    // A value left by the caller would otherwise count as an earlier operation.
    last_flag = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string &arg = args[i];
        // `arg` is a reference, so the new text lands in the caller's vector and the tests below
        // see it too. An argument that already holds "=" is kept, even with nothing after it.
        if (starts_with(arg, "--share-access") && arg.find('=') == std::string::npos)
            arg = "--share-access=DUMMY";
        else if (starts_with(arg, "--chk") && arg.find('=') == std::string::npos)
            arg = "--chk=DUMMY";

        // Options with two dashes, such as "--nick-update", do not match this prefix. Before any
        // recorded operation the switch turns the dry run on; after one it is refused with that
        // operation's code, except after RERR_OP_BACKUP_LOG.
        if (starts_with(arg, "-n")) {
            if (last_flag == 0)
                opt.dry_run = 1;
            else if (last_flag != RERR_OP_BACKUP_LOG)
                return last_flag;
        }
        if (starts_with(arg, "--mpc") && arg.compare(0, 6, "--mpc=") != 0) return RERR_OP_MPC;
        // Both names with their "=" are 10 characters long. A bare "--bwlimit" has 9, so the
        // comparison differs and the option is refused for lack of a value.
        if ((starts_with(arg, "--bw-file") && arg.compare(0, 10, "--bw-file=") != 0) ||
            (starts_with(arg, "--bwlimit") && arg.compare(0, 10, "--bwlimit=") != 0)) {
            usage(FERROR);
            exit_cleanup(RERR_SYNTAX);
        }

        const OperationRule *rule = nullptr;
        for (const OperationRule &r : k_rules) {
            if (rule_matches(r, arg)) {
                rule = &r;
                break;
            }
        }
        // Most arguments without a rule are none of this check's business. The attribute options
        // are the exception: "--attrib-star" without its "=" misses the prefix in the table and
        // ends here with the usage text.
        if (!rule) {
            if (starts_with(arg, "--attrib-ornt") || starts_with(arg, "--attrib-star") ||
                starts_with(arg, "--attrib-desc")) {
                usage(FERROR);
                exit_cleanup(RERR_SYNTAX);
            }
            continue;
        }
        // The code returned is that of the earlier operation. With "--rename" followed by
        // "--search", the list of "--search" is empty, so RERR_OP_RENAME comes back.
        if (last_flag != 0 && !is_companion(*rule, last_flag)) return last_flag;
        // This runs before the effect below sets opt.dry_run, so "--version-info" is not refused
        // because of its own dry run.
        if (last_flag == 0 && opt.dry_run && rule->dry_run_test) return RERR_OP_DRY_RUN;
        // "--old-path" and the other rules with code 0 leave the record alone, so an operation
        // after them can still count as the first.
        if (rule->code) last_flag = rule->code;
        switch (rule->effect) {
        case Effect::None:
            break;
        case Effect::DryRun:
            opt.dry_run = 1;
            break;
        case Effect::MakeCurrent:
            opt.dry_run = 1;
            opt.ismake_current = 1;
            break;
        case Effect::ServerAddress:
            get_server_address(args, i, arg == "--getServerAddress");
        }
    }
    // Cleared only after the walk, because during it these codes are still needed to refuse
    // operations that may not follow them.
    if (last_flag == RERR_OP_SERVER_TO_PORTABLE || last_flag == RERR_OP_PORTABLE_TO_SERVER ||
        last_flag == RERR_OP_BACKUP_LOG)
        last_flag = 0;
    return 0;
}

} // namespace vomra
