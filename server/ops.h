// The management operations vomrad answers from its catalogue and store:
// searches and snapshots (ops_search.cpp), properties, versions, quota and
// server information (ops_info.cpp), events (events.cpp) and the cleaning of
// old versions (clean.cpp). The element forms of every reply are those of
// src/ops/reply.h; each operation's reply is described at its function.
//
// Item paths name stored items relative to the account's root, as the
// remote path and the restore lists do. An operation works on the device of
// "--device-id" or, without one, on every device of the account.
#pragma once

#include <functional>
#include <optional>
#include <unistd.h>
#include <string>
#include <vector>

#include "catalogue.h"
#include "config.h"
#include "protect/cipher.h"
#include "server_args.h"

namespace vomra::vomrad {

// What an operation takes from its session.
struct OpContext {
    const ServerConfig *cfg = nullptr;
    Catalogue *catalogue = nullptr;
    const Account *account = nullptr;
    const AesKey *login_enc = nullptr; // null in a key-validation session
    const AesKey *login_dec = nullptr;
    int fd = -1;
    int op_code = 0; // as the login sent it (ZFS snapshot operations add 1000)
    // The line the client sent after "connection established" (the
    // snapshot's "--date", or "C"/"Z" for the snapshot list); "" when none.
    std::string snapshot_line;
    // Ends the session with `code`, logging `what` (a violation for a code
    // other than 0); never returns.
    std::function<void(int code, const std::string &what)> end;

    [[noreturn]] void finish(int code, const std::string &what = "") const {
        end(code, what);
        _exit(code);
    }
    // Ends the session after a catalogue failure.
    [[noreturn]] void catalogue_failed(const std::string &err) const;
    void send(const std::string &bytes) const;
};

// The operation code of the ZFS snapshot list.
inline constexpr int k_zfs_snapshot_list_code = 82;

// True when `args` (with the login's operation code) names an operation
// served here; `name` receives the name the session log and events use.
bool serves_operation(const RemoteArgs &args, int op_code, std::string &name);
// Runs it and ends the session.
[[noreturn]] void run_management_operation(const OpContext &c, const RemoteArgs &args);

// --- Searches and snapshots (ops_search.cpp).
[[noreturn]] void serve_search(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_snapshots(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_zfs_snapshot_list(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_enum_search(const OpContext &c, const RemoteArgs &args);

// --- Properties, versions, quota and server information (ops_info.cpp).
[[noreturn]] void serve_properties(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_version_info(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_quota(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_update_quota(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_server_version(const OpContext &c);
[[noreturn]] void serve_db_type(const OpContext &c);
[[noreturn]] void serve_corrupt_db(const OpContext &c, const RemoteArgs &args);
[[noreturn]] void serve_emb_delete(const OpContext &c, const RemoteArgs &args, bool indicator);

// --- Events (events.cpp).
// A new random event id (16 hexadecimal digits; "" when no random bytes).
std::string new_event_id();
bool valid_event_id(const std::string &id);
// Records `e` (its id is made here) for the account.
bool record_session_event(Catalogue &cat, int64_t account, EventRow &e, std::string &err);
// The event request, after "@VOMRAD: OK" (codes 6, 39).
[[noreturn]] void serve_event_request(const OpContext &c);

// --- Old versions (clean.cpp).
// The key-validation codes of the cleaning requests: 56 clean, 57 stop,
// 58 the versions in the trash, 59 status, 60 and 61 report only
// ("--no-db"), 74 the size of the old versions ("--check-size").
bool is_clean_versions_code(int code);
// Serves a cleaning request after "@VOMRAD: OK" (the session has no login
// pair: everything travels as plain strings).
[[noreturn]] void serve_clean_versions(const OpContext &c);

// The status lines of "--get-quota" (sent before "@VOMRAD: OK").
std::vector<std::string> account_quota_lines(Catalogue &cat, const Account &a, std::string &err);
// The lines "--getacc-details" shows.
std::vector<std::string> account_detail_lines(Catalogue &cat, const Account &a, std::string &err);

// The bytes the account's chunk and piece files take on the disk.
int64_t stored_file_bytes(const std::string &root, int64_t account);

// The name of the snapshot a backup run makes: its end time as
// "YYYY-MM-DD-HHMMSS" (server's local time), the "--date" of a search in it.
std::string snapshot_name(int64_t ended);

// "1.5 GiB (1610612736 bytes)", or "none" for a quota of 0.
std::string bytes_text(int64_t bytes);

// The version text "--server-version" shows (ends with a line feed).
std::string server_version_text();

// The time of a "--timeid" value "DD-MM-YYYY HH:MM" (server's local time) up
// to the end of that minute; nothing when it does not read as one.
std::optional<int64_t> timeid_end(const std::string &text);

} // namespace vomra::vomrad
