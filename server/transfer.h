// The transfer part of a session, after the argument acceptance: a backup
// (the client sends), a restore with its list phase, and the listings (the
// server sends). Each runs on a PeerStream over the session's socket.
//
// Backup, server side, in order:
//   seed       longint checksum seed (raw), then multiplexed output starts
//   list       the client's file list (names decrypted with the login key),
//              its io-error int; sorted like the client sorts it
//   rate       the upload-rate records up to the int -1; the reply line
//   requests   for each file that differs from its stored version (size or
//              modification time) or is new: index, item flags, the block
//              list of the stored version (empty for a new file); for each
//              file already held an information text ("FILE IN SYNC") and the
//              in-sync size text; then the phase ends (-1 three times)
//   data       per file: the echo of index and flags, version stamp, the
//              user-name block (first file of a phase), seed, the token
//              stream, transfer checksum and MD5 text; a file whose checksum
//              matches becomes a new version, any other is reported and
//              dropped
//   end        once the client's last -1 arrived and everything is stored,
//              the end-of-run -1
//
// Restore and listings, server side, in order:
//   seed, then multiplexed output
//   [int]      directory flag (split restore of kind 2)
//   filter     the client's filter list (rule "- /*/*" limits a listing to the
//              first level)
//   names      the forwarded files-from list (coded chunks, login key)
//   list       the file list of stored items (names coded with the login key)
//   then       a list phase (split restore of kind 1): the restore list; a
//              listing: nothing more; a restore: the requests up to the
//              generator's phase ends, the answers in request order (whole
//              file: header with the compressed lengths and the chunks as
//              stored; delta: the block list, the client's held-block indexes
//              up to -2, the missing chunks each after its positioning token),
//              the phase ends, the statistics, the client's closing -1
#pragma once

#include <string>

#include "catalogue.h"
#include "config.h"
#include "peer_stream.h"
#include "protect/cipher.h"
#include "server_args.h"

namespace vomra::vomrad {

// What a transfer takes from its session.
struct TransferContext {
    const ServerConfig *cfg = nullptr;
    Catalogue *catalogue = nullptr;
    const Account *account = nullptr;
    const AesKey *login_enc = nullptr;
    const AesKey *login_dec = nullptr;
    int protocol = 29; // negotiated version
    int fd = -1;       // the session's socket (non-blocking)
    // Ends the session with `code` after logging `what` (kind "violation"
    // for a code other than 0); never returns.
    StreamFail end;
};

// The oldest protocol version this server transfers with.
inline constexpr int k_min_transfer_protocol = 25;

// Runs the transfer that `args` asks for and ends the session.
[[noreturn]] void run_transfer(TransferContext &tc, const RemoteArgs &args);

// The item path of an entry name below `base` ("/" or "/a/b"): "" when the
// name cannot be stored (see normalise_item_path); "." names `base` itself.
std::string item_path_of(const std::string &base, const std::string &name);

// The folder a remote path ("pelmora/PATH") names: "/" or "/a/b"; "" when the
// path is refused.
std::string base_of_remote_path(const std::string &remote_path);

// The information text for a file the server already holds (it contains
// "FILE IN SYNC" and, in the client's rate column, "kB/s").
struct InSyncLine {
    bool xml = false, add_progress = false;
    std::string name;
    int64_t size = 0;        // the file's length
    int64_t transferred = 0; // bytes of the files handled before it
    int64_t total = 0;       // bytes of all files of the list
};
std::string in_sync_text(const InSyncLine &l);

// The text that tells the client the size already in sync.
std::string sync_size_text(int64_t bytes);

} // namespace vomra::vomrad
