// Pieces shared by the backup and the restore side of the transfer module
// (transfer.cpp, backup.cpp, restore.cpp); not used outside it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "peer_stream.h"
#include "server_args.h"
#include "transfer.h"
#include "util/file_struct.h"

namespace vomra::vomrad {

// Item-flag bits of the transfer.
inline constexpr unsigned k_item_report_change = 0x0004 | 0x0008 | 0x0010;
inline constexpr unsigned k_item_size = 0x0004;
inline constexpr unsigned k_item_time = 0x0008;
inline constexpr unsigned k_item_perms = 0x0010;
inline constexpr unsigned k_item_basis_type = 0x0800;
inline constexpr unsigned k_item_xname = 0x1000;
inline constexpr unsigned k_item_new = 0x2000;
inline constexpr unsigned k_item_transfer = 0x8000;
// The basis byte a backup request carries: the new version is built beside
// the stored one, never over it, so the client may use any stored block.
inline constexpr unsigned char k_basis_stored_version = 0x82;
// The in-place basis (the file itself).
inline constexpr unsigned char k_basis_self = 0x80;
// Longest alternative name after the item flags.
inline constexpr size_t k_xname_max = 4095;
// Longest files-from list (bytes of names) and most names.
inline constexpr size_t k_files_from_max = 64u << 20;
// Most entries of a file list the server takes from a client.
inline constexpr size_t k_flist_entries_max = 4u << 20;
// Output queued at most while chunks are being sent.
inline constexpr size_t k_send_window = 1u << 20;
// Output queued before it is handed to the socket without waiting.
inline constexpr size_t k_push_at = 64u << 10;

// The session's state shared by the parts of a transfer.
struct TransferRun {
    TransferContext *tc = nullptr;
    const RemoteArgs *args = nullptr;
    PeerStream *ps = nullptr;
    int64_t seed = 0;
    std::string base; // the folder the remote path names
    std::string vdir; // the versions folder of the account's device
    std::vector<bool> fault_used;
    // Run before the session ends early (a violation, a closed connection):
    // keeps what was completely received.
    std::function<void()> before_end;

    const TransferArgs &t() const { return args->transfer; }
    int protocol() const { return tc->protocol; }
    int64_t account() const { return tc->account->id; }
    const std::string &device() const { return args->transfer.device; }

    // A text for the client (MSG_INFO or MSG_ERROR), coded with the login key.
    void text(int code, const std::string &text);
    // Ends the session: `before_end` first, then the session's end.
    [[noreturn]] void end(int code, const std::string &what);
    // Logs a protocol violation and ends the session.
    [[noreturn]] void violation(const std::string &what);
    // Tells the client "@ERROR: " + `text` (MSG_ERROR), logs it as an error,
    // ends the session with `code`.
    [[noreturn]] void fatal(const std::string &text, int code = 0);
    // The first unused fault knob of `kind` that names `path` (or names no
    // file); marks it used. False when there is none.
    bool fault(Fault kind, const std::string &path);
    // Lets a test act while the session waits: what is queued goes out, then
    // the session waits (at most its time-out) for ROOT/release and removes it.
    void hold_until_released(const std::string &path);
    // Ends the session inside `path`'s data: closed, or with `reset` torn
    // down so that the client's next read or write fails.
    [[noreturn]] void drop_connection(const std::string &path, bool reset);
};

// Splits a full name into dirname and basename as the client does for a
// received name, so that both sides sort alike.
void split_entry_name(const std::string &name, file_struct &f);

// The checksum seed of an account: the same in every session, because the
// strong checksums of stored blocks depend on it and stored blocks are
// matched again in later sessions (1 .. 2^31-1, so never -1 or the skip value).
int64_t account_checksum_seed(const Account &a);

// The file's base name ("" for "/").
std::string base_name(const std::string &path);

void run_backup(TransferRun &run);
void run_restore(TransferRun &run);

} // namespace vomra::vomrad
