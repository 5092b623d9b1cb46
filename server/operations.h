// The management operations vomrad carries out on the item tree, the
// devices and the checks of an account (operations run after the argument
// acceptance unless noted). Each reads the client's request and writes its
// reply in the element forms of op_wire.h; the session ends after it.
//
//   --attrib-ornt2, --share-id2  framed path and value per record up to int -1;
//                                one text line per record, then int 0
//   --attrib-ornt3               framed path, time, details and location per
//                                record up to int -1; replies as above
//   --share-id=ID                (the remote path names the item) int n and a
//                                text form, or int -1 and a text line (error)
//   --items-status3              coded chunks of "/path" lines up to int 0;
//                                coded chunks of report lines, then int 0
//   --sync-check                 coded chunks of "/path:mtime$size$count"
//                                lines up to int 0; replies as above
//   --mdt-check, --create-link   dedup records of entry lines up to int 0, or
//                                (the checksum form of --create-link) plain
//                                path, checksum, mtime, size and two seek ids
//                                per entry up to int -1; the replies in the
//                                same form, then int 0 (-3 with every link
//                                made, in the checksum form)
//   --checksum-check             plain list lines up to int -1; coded chunks,
//                                then int -3 when every link was made, else 0
//   --verify-files2, 3           framed paths in batches of 1000; after each
//                                full batch and after the int -1 ending a
//                                partial one: coded chunks, then int 0
//   --fileindex-last             int n and a framed text
//   --list-device                per bucket and device: framed server root,
//                                then -3 (a bucket without a device) or the
//                                framed device fields (and with --all the
//                                in-trash int); then 0, or -1 and a text line
//   --device-update              int 1 and a plain message, or int 0
//   --devicelist-recreate        a plain report
// Between the second and the third acceptance int:
//   --create-bucket, --link-bucket, --nick-update, --update-uid: the
//   client's request, then int -1 (done; a link is followed by the framed
//   server root path) or int n and a prefixed error text
// Before the argument lines (operation codes 33, 68, 34, 69):
//   the integrity list: plain strings up to int -1; one plain report
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue.h"
#include "config.h"
#include "item_tree.h"
#include "op_wire.h"
#include "protect/cipher.h"
#include "server_args.h"

namespace vomra::vomrad {

struct OpSession {
    int fd = -1;
    const ServerConfig *cfg = nullptr;
    Catalogue *catalogue = nullptr;
    const Account *account = nullptr;
    const AesKey *login_enc = nullptr, *login_dec = nullptr;
    const RemoteArgs *args = nullptr; // nullptr before the argument lines
    std::string peer;                 // the client's address
    // Logs a protocol violation and ends the session.
    std::function<void(const std::string &)> violation;
    // The fault knobs of item changes (item_tree.h).
    std::function<void(TreeStage, const std::string &)> checkpoint;

    OpWire wire() const;
    ItemTree tree() const;
    // The device number of the session ("" when none was given).
    const std::string &device() const;
    bool xml() const;
};

using OpHandler = void (*)(OpSession &);

// The handler of an operation after the argument acceptance, by its
// selecting option ("--attrib-ornt2", ...); nullptr when it is not one of
// these.
OpHandler operation_handler(const std::string &op_name);

// The bucket, nick-name and unique-id requests.
void serve_bucket_request(OpSession &s);

// The integrity list of operation code 33, 68 (check) or 34, 69 (cancel).
bool is_integrity_code(int code);
void serve_integrity_list(OpSession &s, int code);

// The value of "--NAME=VALUE" in the argument vector (before "."); nothing
// when the option is not there.
std::optional<std::string> arg_value(const RemoteArgs &args, std::string_view name);

// A reply text cut to what one reply line may carry.
std::string reply_text(std::string text);

// --- Handlers, by group.
void serve_attribute_list(OpSession &s);
void serve_orientation_list(OpSession &s);
void serve_share_id(OpSession &s);
void serve_item_status(OpSession &s);
void serve_sync_check(OpSession &s);
void serve_links(OpSession &s);
void serve_checksum_check(OpSession &s);
void serve_verify_files(OpSession &s);
void serve_last_file_index(OpSession &s);
void serve_device_list(OpSession &s);
void serve_device_update(OpSession &s);
void serve_device_list_rebuild(OpSession &s);

} // namespace vomra::vomrad
