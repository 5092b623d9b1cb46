/*
 * Moves files between an account's versions in the catalogue and a store folder on the attached
 * drive, in either direction, or reports whether listed items can still be read. The op code
 * selects the direction; the head of the request is read next, then folders and keys are resolved,
 * and after that each list line is handled and answered before the next one is read. File contents
 * are copied in their coded form, while paths are encrypted or decrypted to find and check a data
 * file. Replies go through the one peer stream, and a request ends through the context's end call
 * instead of returning.
 */
#include "handover.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "peer_stream.h"
#include "portable/handover.h"
#include "portable/portable.h"
#include "portable/run.h"
#include "portable/store_file.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "transfer/token.h"
#include "server_args.h"
#include "store.h"
#include "util/errcode.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// Bounds what get_line lets pile up in the buffer while no newline has arrived.
constexpr size_t k_param_line_max = 4096;
constexpr int32_t k_list_line_max = 4096;

// The values index both k_handover_reason_texts and the reasons counters, so their numbers and
// order must stay in step with those two.
enum Reason : int {
    R_EXISTS = 0,
    R_NOT_CONNECTED = 1,
    R_NAME_TOO_LONG = 2,
    R_MISSING_SUPPORT = 3,
    R_NO_SUCH_FILE = 4,
    R_IO_ERROR = 5,
    R_INVALID_FOR_USER = 6,
};

enum class Outcome { ported, in_sync, failed };

// A fresh result is a failure with an I/O reason, so a path that sets only the text is still
// counted as failed. Success has to be set explicitly.
struct EntryResult {
    Outcome outcome = Outcome::failed;
    int reason = R_IO_ERROR;
    std::string text; // the message line for the client
};

// Builds the failure line from the shared reason table; reason must be a valid index into it. A
// non-empty why is appended in parentheses.
EntryResult failed(int reason, const std::string &entry, const std::string &why = "") {
    EntryResult r;
    r.reason = reason;
    r.text = "not ported [" + entry + "]: " + k_handover_reason_texts[reason] + (why.empty() ? "" : " (" + why + ")");
    return r;
}

// Accepts 32 lower-case hex digits. Upper case is refused, which matters because import compares
// the text directly with the MD5 in the catalogue.
bool valid_md5(const std::string &md5) {
    if (md5.size() != 32) return false;
    for (char c : md5)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// A ciphertext length and compressed length that a coded chunk can have.
bool chunk_shape_ok(int32_t len, int32_t clen) {
    // The ciphertext must be a whole number of cipher blocks, at least one and at most the chunk
    // limit.
    if (len < k_aes_block || len > k_coded_chunk_max || len % k_aes_block != 0) return false;
    // A positive compressed length must round up to exactly len. With 16-byte blocks, a len of 48
    // allows 33 to 48; 32 would have fitted in a shorter ciphertext.
    if (clen > 0) return clen <= len && clen > len - k_aes_block;
    // Zero and negative values pass down to one less than a block, so -15 to 0 with 16-byte
    // blocks.
    return clen > -k_aes_block;
}

// Microseconds since the epoch by the wall clock; the stamp of an imported version when no block
// record supplies one.
int64_t now_us() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

// Fills out with exactly n bytes from offset, continuing after short reads. End of file before n
// bytes is a failure, and out then holds partial data. pread leaves the descriptor's own position
// alone.
bool read_exact(int fd, std::string &out, size_t n, int64_t offset) {
    out.resize(n);
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + int64_t(got)));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Serves one request on one connection. Failures of a single entry become an EntryResult and the
// list goes on; breaches of the protocol go to violation, which ends the session.
class Handover {
  public:
    // The callback given to ps_ reaches hc_ through this, so the object must stay in place as long
    // as the stream is used. An empty text ends the session without a log line.
    explicit Handover(HandoverContext &hc)
        : hc_(hc), cat_(*hc.catalogue), user_(hc.account->user),
          ps_(hc.fd, hc.cfg->session_timeout, [this](int code, const std::string &what) {
              if (!what.empty()) log_event(code == RERR_OK ? "report" : "violation", what);
              hc_.end(code);
          }) {}

    // Codes 10 and 51 import, 13 verifies, and the others fall to the default and export. Case 13
    // needs no break because verify does not return. Code 205 is answered before read_head, so no
    // head is expected from that client.
    [[noreturn]] void run() {
        switch (hc_.op_code) {
        case 10:
        case 51:
            kind_ = Kind::import;
            break;
        case 13:
            verify();
        default:
            kind_ = Kind::export_;
            break;
        }
        if (hc_.op_code == 205) {
            // Nothing runs in the background here that could be cancelled.
            ps_.put(encode_handover_text("no verification is running for " + user_));
            finish("cancel: nothing to cancel");
        }
        // With code 128 a ported or in-sync file is answered by a bare 0, and the first failure
        // sends its text and ends the request without counters. The other codes send a text and a
        // 0 for each entry and carry on after failures.
        integrity_ = hc_.op_code == 128;
        read_head();
        // A failed setup does not end the request. The client still sends its list, so each line
        // is read and answered with setup_error_, which keeps both sides in step.
        const bool ready = prepare();
        for (;;) {
            const int32_t n = ps_.get_int("list line");
            if (n == 0) break;
            // The length comes from the peer and is checked before get_bytes is asked for that
            // many bytes. Zero has already been taken as the end of the list.
            if (n < 0 || n > k_list_line_max) violation("list line of " + std::to_string(n) + " bytes");
            std::string entry = ps_.get_bytes(size_t(n), "list line");
            // Paths are later passed on as C strings, which would end at a zero byte and name a
            // different file than the one checked and logged.
            if (entry.find('\0') != std::string::npos) violation("list line with a zero byte");
            ++counters_.total;
            EntryResult r = ready ? (kind_ == Kind::import ? import_entry(entry) : export_entry(entry))
                                  : failed(R_NOT_CONNECTED, entry, setup_error_);
            if (r.outcome == Outcome::ported) ++counters_.ported;
            if (r.outcome == Outcome::in_sync) ++counters_.in_sync;
            if (r.outcome == Outcome::failed) ++counters_.reasons[r.reason];
            log_event("operation", r.text);
            if (integrity_) {
                if (r.outcome == Outcome::failed) {
                    ps_.put(encode_handover_text(r.text));
                    finish("export stopped at a failed file");
                }
                ps_.put_int(0);
            } else {
                ps_.put(encode_handover_text(r.text));
                ps_.put_int(0);
            }
            ps_.drain();
        }
        // The counters go out ahead of the closing text; the flag tells the encoder whether this
        // was an import.
        ps_.put(encode_handover_counters(counters_, kind_ == Kind::import));
        const std::string closing = std::string(kind_ == Kind::import ? "import" : "export") + " of " +
                                    std::to_string(counters_.total) + " files: " +
                                    std::to_string(counters_.ported) + " ported, " +
                                    std::to_string(counters_.in_sync) + " in sync";
        ps_.put(encode_handover_text(closing));
        finish(closing);
    }

  private:
    enum class Kind { import, export_ };

    // For input that breaks the protocol. hc_.end must not return: running on into the unreachable
    // marker would be undefined behaviour.
    [[noreturn]] void violation(const std::string &what) {
        log_event("violation", "hand-over: " + what);
        hc_.end(RERR_PROTOCOL);
        __builtin_unreachable();
    }

    // The orderly end of a request: replies are drained and the peer is given time to close before
    // hc_.end, after which nothing here runs.
    [[noreturn]] void finish(const std::string &what) {
        log_event("operation", "hand-over: " + what);
        ps_.drain();
        ps_.wait_close(5);
        hc_.end(RERR_OK);
        __builtin_unreachable();
    }

    // Returns one line without its newline and without one trailing carriage return. It looks
    // through what is buffered and asks ps_ for more until a newline turns up.
    std::string get_line(const char *what) {
        for (;;) {
            WireReader r = ps_.reader();
            const auto *begin = r.data + r.pos;
            const void *nl = memchr(begin, '\n', r.remaining());
            if (nl) {
                const size_t len = size_t(static_cast<const unsigned char *>(nl) - begin);
                // The text is copied before consume, because begin points into the stream's own
                // buffer.
                std::string line(reinterpret_cast<const char *>(begin), len);
                ps_.consume(len + 1);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return line;
            }
            if (r.remaining() > k_param_line_max) violation(std::string(what) + ": line too long");
            ps_.more(what);
        }
    }

    // The fields have no tags, so the order of these reads is the format: five text lines, the
    // thumbnail number, then the length and bytes of the marker.
    void read_head() {
        params_.port_dest = get_line("port destination");
        params_.dbpath = get_line("database path");
        params_.server_root = get_line("server root");
        params_.db_store = get_line("database store");
        params_.port_src = get_line("port source");
        thumbnail_ = ps_.get_int("thumbnail flag");
        const int32_t n = ps_.get_int("marker");
        // The length is compared first, so a wrong one is refused without reading that many bytes.
        // A marker that does not match means the fields before it were misread.
        if (n != k_handover_marker_len || ps_.get_bytes(size_t(n), "marker") != k_handover_marker)
            violation("no \"PMPORT_SIZE\" marker");
        log_event("operation", std::string(kind_ == Kind::import ? "import" : "export") + " from " +
                                   params_.port_src + " to " + params_.port_dest + " device " + params_.db_store);
    }

    // The folder below the drive root that `path` names; "" (with a reason)
    // when there is no drive or the path leads out of it.
    std::string drive_path(const std::string &path) {
        if (hc_.cfg->drive_root.empty()) {
            setup_error_ = "no drive is attached to this server";
            return "";
        }
        // The root is handled apart from normalise_item_path, so an empty result for any other
        // path can be taken as invalid.
        const std::string rel = path == "/" ? std::string() : normalise_item_path(path);
        if (path != "/" && rel.empty()) {
            setup_error_ = "invalid store path";
            return "";
        }
        const std::string full = clean_fname(hc_.cfg->drive_root + rel);
        // Links must not lead out of the drive: the nearest existing folder
        // lies inside the drive root.
        std::string probe = full;
        char real[PATH_MAX], root[PATH_MAX];
        if (!realpath(hc_.cfg->drive_root.c_str(), root)) {
            setup_error_ = "the drive is not attached";
            return "";
        }
        // Climbs to the nearest folder that exists, since an export may name one still to be made.
        // For /d/a/b/c where /d/a is the last that exists, it probes c, then b, then resolves
        // /d/a. Errors other than a missing entry stop the climb.
        while (!realpath(probe.c_str(), real)) {
            if (errno != ENOENT || probe.size() <= 1) {
                setup_error_ = "the store path cannot be reached";
                return "";
            }
            probe = probe.substr(0, probe.rfind('/'));
            if (probe.empty()) probe = "/";
        }
        const std::string r = real, base = root;
        // The comparison includes the slash after the root. With a root of /mnt/d, the path
        // /mnt/d/x passes but /mnt/d2/x does not, although it starts with the same letters.
        if (r != base && r.compare(0, base.size() + 1, base + "/") != 0) {
            setup_error_ = "the store path leads out of the drive";
            return "";
        }
        return full;
    }

    // Resolves everything the entries share and must succeed before import_entry or export_entry
    // runs. On false, setup_error_ holds the reason. The device name is checked first because the
    // versions folder is derived from it.
    bool prepare() {
        if (!valid_device(params_.db_store)) {
            setup_error_ = "--db-store must name the device (letters and digits)";
            return false;
        }
        vdir_ = versions_dir(hc_.cfg->root, hc_.account->id, params_.db_store);
        if (!derive_path_key(user_, &path_enc_, &path_dec_)) {
            setup_error_ = "the path key cannot be made";
            return false;
        }
        if (kind_ == Kind::import) {
            // Taken as the client sent it: import_entry joins it with each entry and normalises
            // the whole path there.
            account_base_ = params_.port_dest;
            store_parent_ = drive_path(params_.port_src);
            return !store_parent_.empty();
        }
        account_base_ = params_.port_src == "/" ? "/" : normalise_item_path(params_.port_src);
        if (account_base_.empty()) {
            setup_error_ = "invalid server path";
            return false;
        }
        store_dir_ = drive_path(params_.port_dest);
        if (store_dir_.empty()) return false;
        store_name_ = store_dir_.substr(store_dir_.rfind('/') + 1);
        // The last component becomes the store's name in each exported path, so the drive root
        // itself cannot serve as the store folder.
        if (store_name_.empty() || store_dir_ == clean_fname(hc_.cfg->drive_root)) {
            setup_error_ = "the store folder must lie below the drive root";
            return false;
        }
        return true;
    }

    // --- Import: a data file of the store becomes a version of an item.

    EntryResult import_entry(const std::string &entry) {
        // Finds the data file for the listed path, checks that it belongs to this user and path,
        // collects its chunks, and copies them into a new version. Nothing enters the catalogue
        // until all chunks have been checked and written.
        std::string m, rest;
        if (!split_plain_store_path(entry, m, rest) || rest.empty() || m == ".." || m.find('/') != std::string::npos)
            return failed(R_NO_SUCH_FILE, entry, "not a stored path");
        const std::string joined = account_base_ + "/" + rest;
        const std::string item = normalise_item_path(joined);
        if (item.empty())
            return failed(joined.size() > k_store_path_max ? R_NAME_TOO_LONG : R_NO_SUCH_FILE, entry,
                          "no item path");
        std::string framed;
        if (encrypt_carvane_file_path_no_auth(entry, framed, path_enc_) != 1 || framed.size() > k_enchead_max)
            return failed(R_NAME_TOO_LONG, entry);
        const StoreLocation loc = location_for_lookup(store_parent_, entry, framed, user_);

        unique_fd fd;
        // Keeps the file open in fd, so the checks and the later chunk reads work on the same file
        // even if the name is replaced meanwhile.
        const StoreFileInfo info = read_store_file(loc.data_path(), user_, false, &fd);
        if (info.status == StoreFileStatus::open_failed)
            return failed(info.err == ENOENT ? R_NO_SUCH_FILE : info.err == ENAMETOOLONG ? R_NAME_TOO_LONG : R_IO_ERROR,
                          entry, strerror(info.err));
        if (!info.header_ok || info.status != StoreFileStatus::ok || !valid_md5(info.md5))
            return failed(R_INVALID_FOR_USER, entry);
        std::string stored;
        // The path recorded in the header must match the one asked for; finding a file at the
        // looked-up location is not proof enough. Both sides are cleaned first, so a difference in
        // spelling alone does not count.
        if (decrypt_carvane_file_path_no_auth(info.framed, stored, path_dec_) <= 0 ||
            clean_fname(stored) != clean_fname(entry))
            return failed(R_INVALID_FOR_USER, entry, "the data file belongs to another path");
        if (!check_block_matches(fd.get(), info, user_.size())) return failed(R_IO_ERROR, entry, "check block");

        // The chunks: one per side-file record, or the one chunk of a small file.
        struct Chunk {
            int64_t offset;
            int32_t len, clen;
            bool has_record;
            sum_buf rec;
        };
        std::vector<Chunk> chunks;
        int64_t size = 0;
        unique_fd side;
        // A result of zero or more is the plain size from the side file, and -2 refuses the entry.
        // Other negative values mean the data file is read as a single chunk described by its
        // trailer.
        const int64_t side_size = read_side_header(loc.side_path(), user_, info.mtime, false, &side);
        if (side_size == -2) return failed(R_MISSING_SUPPORT, entry, "side file");
        if (side_size >= 0) {
            std::vector<sum_buf> records;
            if (!read_side_records(side.get(), user_.size(), records)) return failed(R_MISSING_SUPPORT, entry);
            int64_t plain = 0;
            for (const sum_buf &r : records) {
                plain += r.len;
                chunks.push_back({record_chunk_offset(info, r), r.encrypted_len, r.compressed_len, true, r});
            }
            // Plain lengths must add up to the recorded size. Records of 700 and 300 bytes cover a
            // file of 1000; with the second one lost, the sum of 700 is refused instead of
            // importing a shortened file.
            if (plain != side_size) return failed(R_MISSING_SUPPORT, entry, "records do not cover the file");
            size = side_size;
        } else {
            if (!info.has_trailer) return failed(R_MISSING_SUPPORT, entry);
            size = info.trailer_size;
            // The single chunk fills the space between the chunk area and the trailer. A length
            // too large for 32 bits is capped instead of wrapping round, and chunk_shape_ok then
            // refuses the cap because it is odd. An empty file gets no chunk.
            const int64_t len = info.file_size - int64_t(k_trailer_len) - info.chunk_area;
            if (size > 0) chunks.push_back({info.chunk_area, int32_t(std::min<int64_t>(len, INT32_MAX)),
                                            info.trailer_clen, false, sum_buf{}});
        }
        std::string err;
        // Size, modification time and MD5 must all match for the entry to be skipped. A failed
        // lookup counts as no match, and the import goes on.
        if (std::optional<ItemRow> it = cat_.find_item(hc_.account->id, params_.db_store, item, err);
            it && !it->is_dir && it->size == size && it->mtime == info.mtime && it->md5 == info.md5) {
            EntryResult r;
            r.outcome = Outcome::in_sync;
            r.text = "in sync [" + entry + "] as [" + item + "]";
            return r;
        }

        VersionWriter writer;
        if (!writer.open(vdir_, err)) return failed(R_IO_ERROR, entry, err);
        std::vector<Piece> pieces;
        std::string cipher;
        // Without a side file the trailer sits at the end of the data file, and a chunk must not
        // reach into it.
        const int64_t chunk_end = info.file_size - (side_size >= 0 ? 0 : int64_t(k_trailer_len));
        for (const Chunk &c : chunks) {
            // The shape is checked first, so len is positive in the range test. Subtracting it
            // from chunk_end avoids adding to an offset taken from the file, which could overflow.
            if (!chunk_shape_ok(c.len, c.clen) || c.offset < info.chunk_area || c.offset > chunk_end - c.len)
                return failed(R_IO_ERROR, entry, "a chunk lies outside the data file");
            if (!read_exact(fd.get(), cipher, size_t(c.len), c.offset)) return failed(R_IO_ERROR, entry);
            if (c.has_record) {
                // The checksum covers the ciphertext, so damage is noticed without decrypting. A
                // single chunk without a record has no such sum to compare.
                char sum[k_sum_length];
                store_checksum2(cipher.data(), cipher.size(), sum);
                if (memcmp(sum, c.rec.compressed_sum2, k_sum_length) != 0)
                    return failed(R_IO_ERROR, entry, "a chunk does not match its record");
            }
            Piece p;
            if (!writer.append(reinterpret_cast<const unsigned char *>(cipher.data()), cipher.size(), p.data_offset,
                               err))
                return failed(R_IO_ERROR, entry, err);
            p.cipher_len = c.len;
            p.compressed_len = c.clen;
            if (c.has_record) encode_block_record(p.record, c.rec);
            pieces.push_back(std::move(p));
        }
        VersionRow row;
        // The first block record's version carries over as the stamp; files without records, empty
        // ones included, get the current time.
        row.stamp = chunks.empty() || !chunks.front().has_record ? now_us() : chunks.front().rec.version;
        row.size = size;
        row.mtime = info.mtime;
        // Keeps just the permission bits and marks a regular file: a stored mode of 04755 becomes
        // 0755, without set-user-id.
        row.mode = S_IFREG | (info.mode & 0777);
        row.md5 = info.md5;
        row.pieces = static_cast<int32_t>(pieces.size());
        row.chunk_bytes = writer.chunk_bytes();
        row.all_records = side_size >= 0;
        // The order protects against a crash: file data is synced before the transaction starts,
        // add_version comes before publish because publish needs the row's id, and the folder is
        // synced before the commit. A committed row thus refers to a file already published.
        bool ok = writer.finish(pieces, err) && sync_store_files(vdir_, err) && cat_.begin(err);
        const bool open = ok;
        ok = ok && cat_.add_version(hc_.account->id, params_.db_store, item, row, err) &&
             writer.publish(row.id, err) && sync_store_folder(vdir_, err) && cat_.commit(err);
        if (!ok) {
            // Rolls back only if begin succeeded; the writer is discarded in either case.
            if (open) cat_.rollback();
            writer.discard();
            return failed(R_IO_ERROR, entry, err);
        }
        EntryResult r;
        r.outcome = Outcome::ported;
        r.text = "ported [" + entry + "] as [" + item + "]";
        return r;
    }

    // --- Export: the current version of an item becomes a data file.

    EntryResult export_failed(const std::string &entry, const std::string &why) {
        // The reason stays at its default, so each failed export is counted under the I/O reason
        // whatever the text says.
        EntryResult r;
        r.text = "not ported [" + entry + "]: " + why;
        return r;
    }

    // Writes the item's current version as a data file, with a side file of block records if it is
    // large. An older store file at that place is first moved to a version slot or removed, and
    // undo covers failures after that point.
    EntryResult export_entry(const std::string &entry) {
        const std::string item_path = normalise_item_path(account_base_ + "/" + entry);
        if (item_path.empty()) return export_failed(entry, "invalid path");
        std::string err;
        std::optional<ItemRow> item = cat_.find_item(hc_.account->id, params_.db_store, item_path, err);
        if (!item || item->is_dir || item->trash || item->current == 0) return export_failed(entry, "not found");
        std::optional<VersionRow> v = cat_.find_version(item->current, err);
        std::vector<Piece> pieces;
        if (!v || !load_piece_list(vdir_, v->id, pieces, err)) return export_failed(entry, "its version is missing");
        if (!valid_md5(v->md5)) return export_failed(entry, "its version has no MD5");
        const bool large = v->size > k_store_small_max;
        // A small file has no side file, and its finish call takes a single compressed length, so
        // it can describe one chunk at most.
        if (!large && pieces.size() > 1) return export_failed(entry, "a small file of several chunks");

        // Leaves the leading slash in place: with a base of /docs, /docs/a/b.txt becomes /a/b.txt.
        // For the base / the whole path is kept, since cutting one character would remove that
        // slash.
        const std::string rel = account_base_ == "/" ? item_path : item_path.substr(account_base_.size());
        const std::string plain = plain_store_path(store_name_, rel, false);
        std::string framed;
        if (encrypt_carvane_file_path_no_auth(plain, framed, path_enc_) != 1 || framed.size() > k_enchead_max)
            return export_failed(entry, "the name is too long");
        const StoreLocation loc = location_for_backup(store_dir_, plain, framed, user_);

        const StoreFileInfo old = read_store_file(loc.data_path(), user_, true);
        // The file already in the store is compared by recorded source size and modification time,
        // which is why the time is set on the exported file at the end.
        if (old.header_ok && recorded_source_size(old, loc.side_path(), user_, true) == v->size &&
            old.stat_mtime == v->mtime) {
            EntryResult r;
            r.outcome = Outcome::in_sync;
            r.text = "in sync [" + entry + "] as [" + plain + "]";
            return r;
        }
        int moved = 0;
        // Runs unless the data file is simply absent. A file with a version count is moved to a
        // numbered slot; if it has none or the move yields 0, the data and side files are removed
        // to make room.
        if (old.status != StoreFileStatus::open_failed || old.err != ENOENT) {
            if (old.version_count != 0) moved = assign_version_number(loc);
            if (!moved) {
                unlink(loc.data_path().c_str());
                unlink(loc.side_path().c_str());
            }
        }
        // Removes the partly written files and, if the older one was moved to a slot, brings it
        // back. The unlinks come first so that the name is free for it.
        auto undo = [&](const std::string &why) {
            unlink(loc.data_path().c_str());
            unlink(loc.side_path().c_str());
            if (moved) restore_version_slot(loc, moved);
            return export_failed(entry, why);
        };
        make_store_dirs(loc.store_dir + "/" + loc.bucket);
        // The file stays private to the server's user while it is being written; the item's own
        // mode is applied at the end. A symbolic link at the final name is refused, not followed.
        unique_fd data(open(loc.data_path().c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        unique_fd side;
        if (large) side.reset(open(loc.side_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        // The error text is built before undo runs, so its unlinks cannot change errno first.
        if (!data || (large && !side)) return undo(strerror(errno));
        StoreFileWriter w;
        if (w.start(std::move(data), std::move(side), user_, v->mtime, v->size, framed) != StoreWriteError::none)
            return undo("the data file cannot be written");
        ChunkReader reader(vdir_);
        std::string cipher;
        int64_t plain_total = 0, enc_total = 0;
        int32_t last_clen = 0;
        for (const Piece &p : pieces) {
            if (!reader.read(v->id, p, cipher, err)) return undo(err);
            sum_buf rec;
            if (large) {
                if (!piece_record(p, rec)) return undo("a chunk without its block record");
                // Offsets are running totals of the pieces before this one. After a piece of 1000
                // plain and 304 coded bytes, the next record gets offset 1000 and encrypted offset
                // 304. Both totals grow only after the record has taken them.
                rec.offset = rec.file_relative_offset = plain_total;
                rec.encrypted_offset = enc_total;
                rec.encrypted_len = static_cast<int32_t>(cipher.size());
                rec.compressed_len = p.compressed_len;
                rec.version = v->stamp;
                store_checksum2(cipher.data(), cipher.size(), reinterpret_cast<char *>(rec.compressed_sum2));
                plain_total += rec.len;
            }
            enc_total += int64_t(cipher.size());
            last_clen = p.compressed_len;
            if (w.add_chunk(cipher.data(), cipher.size(), large ? &rec : nullptr) != StoreWriteError::none)
                return undo(strerror(w.saved_errno()));
        }
        // Checked before finish, so a version whose records have a gap is undone instead of left
        // in the store as a complete file.
        if (large && plain_total != v->size) return undo("the block records do not cover the file");
        if (w.finish(v->md5, last_clen, current_version_count(loc)) != StoreWriteError::none)
            return undo(strerror(w.saved_errno()));
        // The owner is the server's own effective user; mode and time come from the version. This
        // follows the last write, because writing would move the modification time again.
        struct stat st {};
        st.st_mode = v->mode;
        st.st_uid = geteuid();
        st.st_gid = getegid();
        st.st_atim.tv_sec = st.st_mtim.tv_sec = v->mtime;
        if (large) copy_attributes(w.side_fd(), st);
        copy_attributes(w.data_fd(), st);
        EntryResult r;
        r.outcome = Outcome::ported;
        r.text = "ported [" + entry + "] as [" + plain + "]";
        return r;
    }

    // --- Verification: each listed item as the catalogue and the files have it.

    [[noreturn]] void verify() {
        // No head comes first for this code: the list starts at once. Each line may draw several
        // texts, one per device, so the 0 marks where its answer ends.
        for (;;) {
            const int32_t n = ps_.get_int("verification line");
            if (n == 0) break;
            if (n < 0 || n > k_list_line_max) violation("verification line of " + std::to_string(n) + " bytes");
            const std::string line = ps_.get_bytes(size_t(n), "verification line");
            for (const std::string &m : verify_item(line))
                ps_.put(encode_handover_text(m));
            ps_.put_int(0);
            ps_.drain();
        }
        finish("verification done");
    }

    // Looks the path up across the account's devices and gives one line for each match. VERIFIED
    // means the piece list loaded and each piece could be read; the size and MD5 shown are the
    // catalogue's values.
    std::vector<std::string> verify_item(const std::string &line) {
        const std::string path = normalise_item_path(line);
        std::vector<std::pair<std::string, ItemRow>> found;
        std::string err;
        if (path.empty() || !cat_.items_at(hc_.account->id, path, found, err) || found.empty())
            return {"[NOT FOUND] [" + line + "]"};
        std::vector<std::string> out;
        for (const auto &[device, item] : found) {
            if (item.is_dir) {
                out.push_back("[FOLDER] [" + device + "] [" + path + "]");
                continue;
            }
            const std::string dir = versions_dir(hc_.cfg->root, hc_.account->id, device);
            std::optional<VersionRow> v = cat_.find_version(item.current, err);
            std::vector<Piece> pieces;
            std::string why;
            if (!v || !load_piece_list(dir, v->id, pieces, err)) why = "its version is missing";
            ChunkReader reader(dir);
            std::string cipher;
            // The loop ends at the first unreadable piece, as why is no longer empty.
            for (size_t i = 0; why.empty() && i < pieces.size(); ++i)
                if (!reader.read(v->id, pieces[i], cipher, err)) why = "stored data missing";
            if (why.empty())
                out.push_back("[VERIFIED] [" + device + "] [" + std::to_string(item.size) + "] [" + item.md5 + "] [" +
                              path + "]");
            else
                out.push_back("[DAMAGED] [" + device + "] [" + path + "] " + why);
        }
        return out;
    }

    // Members are initialised in the order declared here, so hc_ is ready before ps_ receives a
    // callback that uses it.
    HandoverContext &hc_;
    Catalogue &cat_;
    std::string user_;
    PeerStream ps_;
    Kind kind_ = Kind::export_;
    bool integrity_ = false;
    int32_t thumbnail_ = 0;
    HandoverParams params_;
    HandoverCounters counters_;
    // Set by prepare or drive_path when setup fails, then repeated in the answer to each listed
    // entry.
    std::string setup_error_;
    // The versions folder and account base serve both directions; store_parent_ is filled for an
    // import, store_dir_ and store_name_ for an export.
    std::string vdir_, account_base_, store_parent_, store_dir_, store_name_;
    AesKey path_enc_, path_dec_;
};

} // namespace

// Must agree with the switch in Handover::run: a code added here without a case there is served as
// an export.
bool is_handover_code(int op_code) {
    switch (op_code) {
    case 10:
    case 51:
    case 11:
    case 52:
    case 125:
    case 128:
    case 201:
    case 205:
    case 13:
        return true;
    default:
        return false;
    }
}

// Does not come back to the caller, since run ends the request through the context.
void run_handover(HandoverContext &hc) {
    Handover(hc).run();
}

} // namespace vomra::vomrad
