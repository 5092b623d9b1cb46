// The remote argument vector as the server receives it: one decrypted entry
// per argument line, options first, then ".", then the remote path when the
// client has one. This module checks the vector's shape, picks out the values
// the server acts on, and names the operation the client will expect after
// the acceptance ints (the client's own dispatch order).
//
// Shape accepted:
//   "--server" first; exactly one "." entry with at most one entry after it;
//   before ".": "--NAME" or "--NAME=VALUE" (NAME of lower-case letters,
//   digits and "-"), the switch entry "-LETTERS", "-B" + digits, and the one
//   bare value that follows a bare "--files-from" (a list on the server).
//   "--device-id=" carries 1 to 64 letters and digits; "--split-restore="
//   is 1 or 2.
#pragma once

#include <optional>
#include <string_view>
#include <string>
#include <string_view>
#include <vector>

namespace vomra::vomrad {

// Most entries of one vector and longest entry (bytes).
inline constexpr size_t k_max_args = 1000;
inline constexpr size_t k_max_arg_len = 8192;

// Operations the server tells apart after acceptance.
enum class ServerOp {
    PvtKeyValidate, // the login already checked the key: nothing more
    CreateDir,      // "--create-dir": one encrypted reply line
    Rename,         // "--old-path"/"--new-path": one plain reply line
    Bucket,         // bucket, nick-name and identifier requests (read before the third int)
    Other,          // a management operation with a handler of its own
    Portable,       // a portable run: the login gave the client its key; nothing more
    Transfer,       // none of these: the transfer roles
};

// What a transfer, a restore list or a listing reads from the vector.
struct TransferArgs {
    bool dry_run = false;           // "n" in the switch entry: no data moves
    bool recurse = false;           // "r"
    bool relative = false;          // "R": names keep their folders
    int selector = 0;               // 21 for "--auth-list2", 79 for "--auth-list4", else 0
    bool all = false;               // "--all": the second trash flag of selector entries
    bool list_only = false;         // "--list-only"
    int split_restore = 0;          // "--split-restore=N": 1 list phase, 2 transfer phase
    bool files_from_stream = false; // "--files-from=-": the client forwards its list
    bool no_implied_dirs = false;   // "--no-implied-dirs"
    bool backup_log = false;        // "--backup-log": no user-name block in a backup
    bool add_progress = false;      // "--add-progress": long report lines
    bool type = false;              // "--type"
    bool split_fields = false;      // "--split-backup" or "--metadata-send": longer sent entries
    std::string device;             // the device number of "--device-id=", "" when none
    bool trash = false;             // "--trash": a listing of the items in the trash
    int clear_items = 0;            // 2 "--delete-items", 3 "--moveto-original", 4 "--empty-trash",
                                    // 5 "--delete-emptyfolders"
    std::optional<std::string> attrib_ornt, attrib_star, attrib_desc; // "--attrib-ornt=" ...
};

// Longest device number accepted (letters and digits only).
inline constexpr size_t k_device_max = 64;
// 1 to 64 letters and digits.
bool valid_device(std::string_view d);

struct RemoteArgs {
    std::vector<std::string> argv; // every entry as received
    std::optional<std::string> create_dir, old_path, new_path;
    std::string remote_path; // the entry after ".", "" when none
    bool sender = false;     // "--sender": the server sends (restore, operations)
    bool xml_output = false; // "--xml-output"
    bool web_res = false;    // "--web-res"
    TransferArgs transfer;
    ServerOp op = ServerOp::Transfer;
    std::string op_name; // the selecting option ("--search", ...), for the log
};

// The value of the entry "--NAME=VALUE" before "." (the first one); nothing
// when there is none.
std::optional<std::string> option_value(const RemoteArgs &args, std::string_view name);
// True when "--NAME" or "--NAME=VALUE" is an entry before ".".
bool has_option(const RemoteArgs &args, std::string_view name);

// Checks and reads `argv`. On failure returns nothing and puts a reason (for
// the refusal text and the log) in `err`.
std::optional<RemoteArgs> parse_remote_args(const std::vector<std::string> &argv, std::string &err);

} // namespace vomra::vomrad
