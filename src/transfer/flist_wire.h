// Byte layouts of file-list entries in both directions, shared by the client
// and vomrad. The encoders append to a byte buffer and the buffer decoders
// parse a WireReader; they touch no stream or process state, so the server
// calls them on its own connection. The stream readers run the same decoder
// over the stream. All integers are little-endian (transfer/wire.h).
//
// Flag word (first bytes of every entry)
//   byte 0        flag bits 0x01..0x80 (XMIT_*); a single 0x00 ends the list
//   byte 1        only with protocol >= 28 and 0x04 set: flag bits 0x100..0x8000
//   Protocol >= 28: an entry whose flags would be 0 sends 0x01 (non-directory)
//   or the two bytes 0x04 0x00 (directory). Protocol <= 27: one byte, and a
//   zero flag byte becomes 0x01 (non-directory) or 0x40 (directory).
//   Bits 0x100..0x800 belong to device and hard-link fields that this system
//   never exchanges; they are never set, and a received word with any bit
//   above 0xFF is refused.
//
// Common head
//   [byte]        only with 0x20: length of the prefix shared with the
//                 previous entry's full name (1..255)
//   int           coded length n of the rest of the name (0..4096)
//   int           compressed length (chunk coding, protect/cipher.h)
//   n bytes       the rest of the name, deflated and AES-256 coded with the
//                 login key (compress_encrypt_data)
//   longint       length in bytes
//
// Sent entry (client to server, backup), after the head:
//   longint       version stamp of an earlier upload (0 when none)
//   int + bytes   file seek id        ("NA" unless a 32-character id is sent)
//   int + bytes   folder seek id      (same)
//   int + bytes   complete-path seek id (same)
//   int + bytes   checksum text       ("NA" when none)
//   [split]       only with split/metadata uploads: int split count,
//                 longint main-file mtime, longint main-file size,
//                 longint session id
//   [int]         modification time, unless 0x80
//   [int]         mode, unless 0x02
//
// Received entry (server to client, restore and listings), after the head:
//   [int]         stored versions                       (dry run)
//   [int]         thumbnail flag                        (selector 21 or 79)
//   [int, 3 text] trash flag, ornt, star, gen attributes (selector)
//   [selector]    with --all an int trash flag (replaces the first); texts
//                 live image, content location; for 79 a text row id; int
//                 split flag; int is-directory; texts share id, share access;
//                 longint save time; text checksum
//   [int]         modification time, unless 0x80
//   [int]         mode, unless 0x02
//   Every text is int length + bytes and fits a 4096-byte field (length at
//   most 4095). A save time of more than 10 decimal digits is microseconds.
//
// The uid and gid bits (0x08, 0x10) compare the values held in the records;
// the values themselves never travel.
//
// Both sides index the list by position after sorting it with clean_flist
// (transfer/flist.h) on the same arrival order; the sender keeps duplicates,
// the receiver clears them in place, so the indexes agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protect/cipher.h"
#include "transfer/wire.h"

namespace vomra {

enum XmitFlags : unsigned {
    XMIT_TOP_DIR = 0x01,
    XMIT_SAME_MODE = 0x02,
    XMIT_EXTENDED_FLAGS = 0x04,
    XMIT_SAME_UID = 0x08,
    XMIT_SAME_GID = 0x10,
    XMIT_SAME_NAME = 0x20,
    XMIT_LONG_NAME = 0x40,
    XMIT_SAME_TIME = 0x80,
};

// Full names (prefix and rest together) stay below this length.
inline constexpr size_t k_flist_name_max = 4096;
// Room of the coded name on both sides.
inline constexpr int k_flist_coded_name_max = 4096;
// Texts of an entry land in fields of this size (terminator included).
inline constexpr size_t k_flist_text_field = 4096;
// Longest shared prefix that the one-byte prefix length can carry.
inline constexpr size_t k_flist_prefix_max = 255;

// The previous entry's values that the next entry may repeat. Each side keeps
// one per direction; a new list starts from these reset values.
struct EntryPrev {
    uint32_t mode = 0;
    int32_t modtime = 0;
    uint32_t uid = 0, gid = 0;
    std::string lastname;
};

// One entry as the client sends it.
struct SentEntry {
    std::string name;          // full name: dirname "/" basename
    bool top_dir = false;      // top-level directory of the transfer
    uint32_t mode = 0;         // type and permission bits
    int32_t modtime = 0;       // travels as a 32-bit int
    uint32_t uid = 0, gid = 0; // compared only
    int64_t length = 0;
    int64_t localname = 0; // version stamp of an earlier upload, 0 for none
    std::string file_seek_id = "NA", folder_seek_id = "NA", complete_path_seek_id = "NA";
    std::string checksum = "NA";
    int32_t split_count = 0;
    int64_t mainfile_mdt = 0, mainfile_size = 0, session_id = 0;
    unsigned flags = 0; // decode: the flag word as received
};

struct SentLayout {
    int protocol = 29;
    bool split_fields = false; // --split-backup or --metadata-send
};

// Listing texts of a received entry.
struct ListingFields {
    std::string ornt, star, gen;
    std::string live_image, c_loc, row_id;
    std::string share_id, share_access, checksum;
    int32_t split_flag = 0;
};

// One entry as the server sends it.
struct RecvEntry {
    std::string name;     // full name after the prefix is applied
    bool top_dir = false; // encode: send the top-level flag (directories)
    uint32_t mode = 0;
    int32_t modtime = 0;
    uint32_t uid = 0, gid = 0;
    int64_t length = 0;
    int32_t file_versions = 0;
    int32_t thumb_exists = 0;
    int32_t trash_flag = 0; // with --all: the second value, which replaces the first
    int32_t is_dir = 0;
    int64_t save_time = 0;
    ListingFields listing;
    unsigned flags = 0; // decode: the flag word as received
};

struct RecvLayout {
    int protocol = 29;
    bool dry_run = false;    // stored versions follow the length
    int selector = 0;        // 0, 21 or 79 (listing with a list selector)
    bool all_search = false; // --all: the second trash flag
};

enum class WireStatus {
    ok,
    end,             // the zero flag byte: the list is complete
    truncated,       // the input ended inside an entry
    bad_flags,       // flag bits this system does not know
    bad_prefix,      // a shared prefix longer than the previous name
    bad_coded_len,   // coded name length negative or over 4096
    decrypt_failed,  // the name does not decode
    compress_failed, // the name does not code (encoder)
    overflow,        // the full name would reach 4096 bytes
    text_too_long,   // a text longer than its 4096-byte field (or negative)
};

// Details for the messages of a failed decode.
struct WireDiag {
    unsigned flags = 0;
    int l1 = 0;             // prefix length
    int l2 = 0;             // coded length, or plain length for overflow
    long error = 0;         // chunk decoder result for decrypt_failed
    int text_len = 0;       // the refused text length
    const char *field = ""; // the refused text's field name
    std::string lastname;   // previous full name
};

// The flag word for an entry (before its single-byte fix-ups).
unsigned entry_flags_common(bool top_dir, uint32_t mode, int32_t modtime, uint32_t uid, uint32_t gid,
                            const std::string &name, const EntryPrev &prev, size_t &prefix_len);

// Appends the encoded entry and updates `prev`. Returns ok, overflow (name of
// 4096 bytes or more, nothing appended) or compress_failed.
WireStatus encode_sent_entry(std::string &out, const SentEntry &e, EntryPrev &prev, const SentLayout &layout,
                             const AesKey &key);
WireStatus encode_received_entry(std::string &out, const RecvEntry &e, EntryPrev &prev,
                                 const RecvLayout &layout, const AesKey &key);

// Appends the end-of-list byte and resets `prev`.
void encode_list_end(std::string &out, EntryPrev &prev);

// Reads one entry from a byte buffer, its flags first. `end` at the zero
// flag byte (and `prev` is reset); `truncated` when the buffer ends inside
// the entry; any status but ok leaves `e` unspecified.
WireStatus decode_sent_entry(WireReader &r, SentEntry &e, EntryPrev &prev, const SentLayout &layout,
                             const AesKey &key, WireDiag &diag);
WireStatus decode_received_entry(WireReader &r, RecvEntry &e, EntryPrev &prev, const RecvLayout &layout,
                                 const AesKey &key, WireDiag &diag);

// The same read from the stream `f` (an early end of the stream ends the run
// in the stream layer, so `truncated` never comes back).
WireStatus read_sent_entry(int f, SentEntry &e, EntryPrev &prev, const SentLayout &layout, const AesKey &key,
                           WireDiag &diag);
WireStatus read_received_entry(int f, RecvEntry &e, EntryPrev &prev, const RecvLayout &layout,
                               const AesKey &key, WireDiag &diag);

} // namespace vomra
