/*
 * Converts file list entries to and from their stream bytes, in one layout for sent entries and
 * another for received ones. An entry is a head (flags, encrypted name, length), fields chosen by
 * the layout, and a tail (time and mode). Names, times and modes are coded against the previous
 * entry in EntryPrev, so both ends must handle the entries in the same order from the same
 * starting state. The read templates serve memory and stream sources alike. Failures are returned
 * as a WireStatus, with details in WireDiag, and the caller decides what to do.
 */
#include "transfer/flist_wire.h"

#include <algorithm>
#include <cstring>
#include <sys/stat.h>

#include "transfer/wire.h"
#include "transfer/wire_source.h"

namespace vomra {

namespace {

// Writes the length and then the bytes, with no terminator; read_text is the counterpart.
void append_text(std::string &out, const std::string &text) {
    append_int32(out, static_cast<int32_t>(text.size()));
    out += text;
}

// The text up to its first zero byte, as a C string would end it.
void cut_at_zero(std::string &s) {
    // "ab", a zero byte and "cd" become "ab"; text without a zero byte is unchanged.
    size_t z = s.find('\0');
    if (z != std::string::npos) s.resize(z);
}

// A text of at most 4095 bytes (int length + bytes).
template <class In> WireStatus read_text(In &in, std::string &out, const char *field, WireDiag &diag) {
    int32_t len;
    if (!in.int32(len)) return WireStatus::truncated;
    // The length comes from the stream, so it is checked before memory is set aside for it. A
    // negative value would otherwise turn into a huge size.
    if (len < 0 || static_cast<size_t>(len) >= k_flist_text_field) {
        diag.field = field;
        diag.text_len = len;
        return WireStatus::text_too_long;
    }
    out.assign(static_cast<size_t>(len), '\0');
    if (len && !in.bytes(out.data(), out.size())) return WireStatus::truncated;
    cut_at_zero(out);
    return WireStatus::ok;
}

// Fixes a flag word that would be 0 (0 ends the list) and appends it.
void append_flags(std::string &out, unsigned flags, bool is_dir, int protocol) {
    if (protocol >= 28) {
        // A file with no flags gets XMIT_TOP_DIR, which the readers ignore unless the mode is a
        // directory's. A directory cannot borrow that bit, so it goes out as two bytes,
        // XMIT_EXTENDED_FLAGS and then 0, and the word is still not 0.
        if (!flags && !is_dir) flags |= XMIT_TOP_DIR;
        if ((flags & 0xFF00) || !flags) {
            flags |= XMIT_EXTENDED_FLAGS;
            out += static_cast<char>(flags & 0xFF);
            out += static_cast<char>((flags >> 8) & 0xFF);
            return;
        }
    } else if (!(flags & 0xFF)) {
        // Older protocols have just one flag byte. A directory borrows XMIT_LONG_NAME, which the
        // readers here do not act on, since the name length is always a full int.
        flags |= is_dir ? XMIT_LONG_NAME : XMIT_TOP_DIR;
    }
    out += static_cast<char>(flags & 0xFF);
}

// Flag word, prefix byte and coded name rest of one entry.
WireStatus append_head(std::string &out, unsigned flags, size_t prefix_len, bool is_dir,
                       const std::string &name, int protocol, const AesKey &key) {
    // prefix_len must come from entry_flags_common for the same name, which keeps it within the
    // name's size.
    const size_t rest = name.size() - prefix_len;
    unsigned char coded[k_flist_coded_name_max];
    int compressed_len = 0;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(name.data()) + prefix_len,
                                  static_cast<int>(rest), coded, &compressed_len, k_flist_coded_name_max, key,
                                  true);
    // The name is coded before anything is appended, so a failure leaves `out` as it was.
    if (n <= 0) return WireStatus::compress_failed;
    append_flags(out, flags, is_dir, protocol);
    // The prefix length takes a single byte, which is why entry_flags_common caps it at
    // k_flist_prefix_max.
    if (flags & XMIT_SAME_NAME) out += static_cast<char>(prefix_len);
    append_int32(out, n);
    append_int32(out, compressed_len);
    out.append(reinterpret_cast<char *>(coded), static_cast<size_t>(n));
    return WireStatus::ok;
}

// Reads the flag word, the name and the length.
template <class In>
WireStatus read_head(In &in, std::string &name, unsigned &flags, int64_t &length, EntryPrev &prev,
                     int protocol, const AesKey &key, WireDiag &diag) {
    // On success both `name` and prev.lastname hold the new name. The order of the reads must
    // match append_head, followed by the length that the encoders add.
    unsigned char b0;
    if (!in.bytes(&b0, 1)) return WireStatus::truncated;
    flags = b0;
    if (protocol >= 28 && (flags & XMIT_EXTENDED_FLAGS)) {
        unsigned char b1;
        if (!in.bytes(&b1, 1)) return WireStatus::truncated;
        flags |= static_cast<unsigned>(b1) << 8;
    }
    diag.flags = flags;
    // A zero word is the end marker. The history is cleared here just as encode_list_end clears
    // it, so a following list starts level on both sides.
    if (flags == 0) {
        prev = EntryPrev{};
        return WireStatus::end;
    }
    // The second byte may be present but must be 0, as in the two-byte form of a directory without
    // flags.
    if (flags & 0xFF00) return WireStatus::bad_flags;

    size_t l1 = 0;
    if (flags & XMIT_SAME_NAME) {
        unsigned char c;
        if (!in.bytes(&c, 1)) return WireStatus::truncated;
        l1 = c;
    }
    diag.l1 = static_cast<int>(l1);
    // The prefix is copied from the previous name, so it cannot be longer: after "a/b", a prefix
    // length of 5 is refused.
    if (l1 > prev.lastname.size()) return WireStatus::bad_prefix;

    int32_t coded_len, compressed_len;
    if (!in.int32(coded_len) || !in.int32(compressed_len)) return WireStatus::truncated;
    diag.l2 = coded_len;
    // The coded bytes go into a fixed buffer, so their count is checked before they are read.
    if (coded_len < 0 || coded_len > k_flist_coded_name_max) return WireStatus::bad_coded_len;
    unsigned char coded[k_flist_coded_name_max];
    if (coded_len && !in.bytes(coded, static_cast<size_t>(coded_len))) return WireStatus::truncated;
    unsigned char plain[k_flist_name_max];
    int n =
        decrypt_decompress_data(coded, coded_len, plain, compressed_len, static_cast<int>(sizeof plain), key);
    if (n < 0) {
        diag.error = n;
        return WireStatus::decrypt_failed;
    }
    std::string rest(reinterpret_cast<char *>(plain), static_cast<size_t>(n));
    cut_at_zero(rest);
    // Until here diag.l2 held the coded length; from now on it holds the length of the plain text,
    // which is what the overflow message should show.
    diag.l2 = static_cast<int>(rest.size());
    if (l1 + rest.size() >= k_flist_name_max) return WireStatus::overflow;
    // After "src/main.c", a prefix length of 4 and the rest "util.c" give "src/util.c".
    name = prev.lastname.substr(0, l1) + rest;
    prev.lastname = name;

    if (!in.longint(length)) return WireStatus::truncated;
    return WireStatus::ok;
}

// Modification time and mode, each unless it repeats the previous entry's.
template <class In>
WireStatus read_tail(In &in, unsigned flags, int32_t &modtime, uint32_t &mode, EntryPrev &prev) {
    // A value that is present is read straight into prev, and one that is absent is taken from
    // there. So after three files with the same time, only the first has carried it.
    if (!(flags & XMIT_SAME_TIME)) {
        if (!in.int32(prev.modtime)) return WireStatus::truncated;
    }
    modtime = prev.modtime;
    if (!(flags & XMIT_SAME_MODE)) {
        int32_t m;
        if (!in.int32(m)) return WireStatus::truncated;
        prev.mode = static_cast<uint32_t>(m);
    }
    mode = prev.mode;
    return WireStatus::ok;
}

// Writes time and then mode, the order in which read_tail expects them.
void append_tail(std::string &out, unsigned flags, int32_t modtime, uint32_t mode) {
    if (!(flags & XMIT_SAME_TIME)) append_int32(out, modtime);
    if (!(flags & XMIT_SAME_MODE)) append_int32(out, static_cast<int32_t>(mode));
}

// Ends an entry (time and mode unless repeated), appends it to the list and
// makes it the entry the next one may repeat.
template <class Entry>
void finish_entry(std::string &out, std::string &bytes, unsigned flags, const Entry &e, EntryPrev &prev) {
    // The only step of an encoder that touches `out` and `prev`. An entry that fails earlier
    // leaves both unchanged, so the next one is still coded against the last entry really written.
    append_tail(bytes, flags, e.modtime, e.mode);
    out += bytes;
    prev.mode = e.mode;
    prev.modtime = e.modtime;
    prev.uid = e.uid;
    prev.gid = e.gid;
    prev.lastname = e.name;
}

bool is_dir_mode(uint32_t mode) {
    return (mode & S_IFMT) == S_IFDIR;
}

// Returns from the enclosing function on any status but ok, so WireStatus::end from read_head also
// gets out this way. The do-while form lets it stand as the single statement of an `if` without
// braces.
#define TRY(expr)                                                                                            \
    do {                                                                                                     \
        WireStatus st_ = (expr);                                                                             \
        if (st_ != WireStatus::ok) return st_;                                                               \
    } while (0)

template <class In> WireStatus read_int_field(In &in, int32_t &v) {
    return in.int32(v) ? WireStatus::ok : WireStatus::truncated;
}

} // namespace

// Compares an entry with the previous one and returns the flag word, with the length of the shared
// name start in prefix_len. The first entry is compared with the defaults of EntryPrev, so the
// reader has to start from the same defaults.
unsigned entry_flags_common(bool top_dir, uint32_t mode, int32_t modtime, uint32_t uid, uint32_t gid,
                            const std::string &name, const EntryPrev &prev, size_t &prefix_len) {
    unsigned flags = top_dir ? static_cast<unsigned>(XMIT_TOP_DIR) : 0u;
    if (mode == prev.mode) flags |= XMIT_SAME_MODE;
    if (uid == prev.uid) flags |= XMIT_SAME_UID;
    if (gid == prev.gid) flags |= XMIT_SAME_GID;
    if (modtime == prev.modtime) flags |= XMIT_SAME_TIME;
    // At least one byte of the name is always sent: a chunk of no bytes does
    // not code, and a repeated name must still travel.
    size_t limit = std::min({prev.lastname.size(), name.size() ? name.size() - 1 : 0, k_flist_prefix_max});
    // After "dir/a.txt", the name "dir/b.txt" shares 4 bytes and sends 5. If "abc" is repeated,
    // the limit is 2, so "c" is still sent.
    size_t l1 = 0;
    while (l1 < limit && name[l1] == prev.lastname[l1])
        ++l1;
    prefix_len = l1;
    if (l1) flags |= XMIT_SAME_NAME;
    if (name.size() - l1 > 255) flags |= XMIT_LONG_NAME;
    return flags;
}

// Appends one entry to `out`. The order of the fields is the format itself: read_sent must take
// them in the same order and under the same layout conditions.
WireStatus encode_sent_entry(std::string &out, const SentEntry &e, EntryPrev &prev, const SentLayout &layout,
                             const AesKey &key) {
    if (e.name.size() >= k_flist_name_max) return WireStatus::overflow;
    const bool is_dir = is_dir_mode(e.mode);
    size_t l1 = 0;
    unsigned flags = entry_flags_common(e.top_dir, e.mode, e.modtime, e.uid, e.gid, e.name, prev, l1);
    std::string bytes;
    TRY(append_head(bytes, flags, l1, is_dir, e.name, layout.protocol, key));
    bytes += encode_longint(e.length);
    bytes += encode_longint(e.localname);
    append_text(bytes, e.file_seek_id);
    append_text(bytes, e.folder_seek_id);
    append_text(bytes, e.complete_path_seek_id);
    append_text(bytes, e.checksum);
    if (layout.split_fields) {
        append_int32(bytes, e.split_count);
        bytes += encode_longint(e.mainfile_mdt);
        bytes += encode_longint(e.mainfile_size);
        bytes += encode_longint(e.session_id);
    }
    finish_entry(out, bytes, flags, e, prev);
    return WireStatus::ok;
}

// The counterpart of read_received. Without a selector, the listing fields take no bytes at all,
// not even empty texts.
WireStatus encode_received_entry(std::string &out, const RecvEntry &e, EntryPrev &prev,
                                 const RecvLayout &layout, const AesKey &key) {
    if (e.name.size() >= k_flist_name_max) return WireStatus::overflow;
    const bool is_dir = is_dir_mode(e.mode);
    size_t l1 = 0;
    unsigned flags = entry_flags_common(e.top_dir, e.mode, e.modtime, e.uid, e.gid, e.name, prev, l1);
    std::string bytes;
    TRY(append_head(bytes, flags, l1, is_dir, e.name, layout.protocol, key));
    bytes += encode_longint(e.length);
    if (layout.dry_run) append_int32(bytes, e.file_versions);
    if (layout.selector) {
        const ListingFields &l = e.listing;
        append_int32(bytes, e.thumb_exists);
        append_int32(bytes, e.trash_flag);
        append_text(bytes, l.ornt);
        append_text(bytes, l.star);
        append_text(bytes, l.gen);
        // With all_search the trash flag travels a second time at this point, and the reader must
        // take both.
        if (layout.all_search) append_int32(bytes, e.trash_flag);
        append_text(bytes, l.live_image);
        append_text(bytes, l.c_loc);
        if (layout.selector == 79) append_text(bytes, l.row_id);
        append_int32(bytes, l.split_flag);
        append_int32(bytes, e.is_dir);
        append_text(bytes, l.share_id);
        append_text(bytes, l.share_access);
        bytes += encode_longint(e.save_time);
        append_text(bytes, l.checksum);
    }
    finish_entry(out, bytes, flags, e, prev);
    return WireStatus::ok;
}

// One zero byte ends the list. It cannot be taken for an entry, because append_flags never lets an
// entry begin with a zero flag word.
void encode_list_end(std::string &out, EntryPrev &prev) {
    out += '\0';
    prev = EntryPrev{};
}

namespace {

template <class In>
WireStatus read_sent(In &in, SentEntry &e, EntryPrev &prev, const SentLayout &layout, const AesKey &key,
                     WireDiag &diag) {
    // Fields that the layout leaves out keep their defaults instead of values from the entry
    // before.
    e = SentEntry{};
    // Copied before read_head replaces prev.lastname, so an error message can still name the last
    // entry that came through.
    diag.lastname = prev.lastname;
    TRY(read_head(in, e.name, e.flags, e.length, prev, layout.protocol, key, diag));
    e.top_dir = (e.flags & XMIT_TOP_DIR) != 0;
    if (!in.longint(e.localname)) return WireStatus::truncated;
    TRY(read_text(in, e.file_seek_id, "file_seek_id", diag));
    TRY(read_text(in, e.folder_seek_id, "folder_seek_id", diag));
    TRY(read_text(in, e.complete_path_seek_id, "complete_path_seek_id", diag));
    TRY(read_text(in, e.checksum, "checksum", diag));
    if (layout.split_fields) {
        TRY(read_int_field(in, e.split_count));
        if (!in.longint(e.mainfile_mdt) || !in.longint(e.mainfile_size) || !in.longint(e.session_id))
            return WireStatus::truncated;
    }
    TRY(read_tail(in, e.flags, e.modtime, e.mode, prev));
    // No uid or gid is in the bytes; the entry gets the values held in `prev`, which the readers
    // set only by clearing it at the end of a list.
    e.uid = prev.uid;
    e.gid = prev.gid;
    // Can be settled only now, as the mode comes last. The encoder may set XMIT_TOP_DIR on a plain
    // file just to keep its flags from being 0, and that must not count.
    e.top_dir = e.top_dir && is_dir_mode(e.mode);
    return WireStatus::ok;
}

// Reads one entry in the received layout. It returns at the first field that fails, leaving `e`
// partly filled, so `e` is to be used only when the status is ok.
template <class In>
WireStatus read_received(In &in, RecvEntry &e, EntryPrev &prev, const RecvLayout &layout, const AesKey &key,
                         WireDiag &diag) {
    e = RecvEntry{};
    diag.lastname = prev.lastname;
    TRY(read_head(in, e.name, e.flags, e.length, prev, layout.protocol, key, diag));
    if (layout.dry_run) TRY(read_int_field(in, e.file_versions));
    if (layout.selector) {
        ListingFields &l = e.listing;
        TRY(read_int_field(in, e.thumb_exists));
        TRY(read_int_field(in, e.trash_flag));
        TRY(read_text(in, l.ornt, "attrib_ornt", diag));
        TRY(read_text(in, l.star, "attrib_star", diag));
        TRY(read_text(in, l.gen, "attrib_desc", diag));
        // Overwrites the value read above, so the later of the two is the one kept.
        if (layout.all_search) TRY(read_int_field(in, e.trash_flag));
        TRY(read_text(in, l.live_image, "live_image", diag));
        TRY(read_text(in, l.c_loc, "c_loc", diag));
        if (layout.selector == 79) TRY(read_text(in, l.row_id, "row_id", diag));
        TRY(read_int_field(in, l.split_flag));
        TRY(read_int_field(in, e.is_dir));
        TRY(read_text(in, l.share_id, "share_id", diag));
        TRY(read_text(in, l.share_access, "share_access", diag));
        if (l.share_access.empty()) l.share_access = "NA";
        // The size of the number decides its unit: 1600000000000000 has 16 digits and is divided
        // down to 1600000000, while 1600000000 has 10 digits and stays as it is.
        if (!in.longint(e.save_time)) return WireStatus::truncated;
        // More than 10 decimal digits: microseconds.
        if (e.save_time > 9999999999LL || e.save_time < -9999999999LL) e.save_time /= 1000000;
        TRY(read_text(in, l.checksum, "checksum", diag));
    }
    TRY(read_tail(in, e.flags, e.modtime, e.mode, prev));
    e.uid = prev.uid;
    e.gid = prev.gid;
    e.top_dir = (e.flags & XMIT_TOP_DIR) && is_dir_mode(e.mode);
    return WireStatus::ok;
}

} // namespace

// Reads from memory what read_sent_entry reads from a stream; both go through the same template
// and so accept the same bytes. Pass the same `prev` for each entry until WireStatus::end comes
// back.
WireStatus decode_sent_entry(WireReader &r, SentEntry &e, EntryPrev &prev, const SentLayout &layout,
                             const AesKey &key, WireDiag &diag) {
    BufferSource in{r};
    return read_sent(in, e, prev, layout, key, diag);
}

// `layout` must equal the one used for encoding, as nothing in the bytes reveals a mismatch.
WireStatus decode_received_entry(WireReader &r, RecvEntry &e, EntryPrev &prev, const RecvLayout &layout,
                                 const AesKey &key, WireDiag &diag) {
    BufferSource in{r};
    return read_received(in, e, prev, layout, key, diag);
}

WireStatus read_sent_entry(int f, SentEntry &e, EntryPrev &prev, const SentLayout &layout, const AesKey &key,
                           WireDiag &diag) {
    StreamSource in{f};
    return read_sent(in, e, prev, layout, key, diag);
}

// receive_file_entry calls this with the history in its own state. After any status other than ok
// or end, the position in the stream is no longer at the start of an entry, so reading cannot
// simply go on.
WireStatus read_received_entry(int f, RecvEntry &e, EntryPrev &prev, const RecvLayout &layout,
                               const AesKey &key, WireDiag &diag) {
    StreamSource in{f};
    return read_received(in, e, prev, layout, key, diag);
}

} // namespace vomra
