// The server side of a backup (transfer.h gives the order of the exchange).
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "ops/rate.h"
#include "protect/cipher.h"
#include "store.h"
#include "transfer/checksum.h"
#include "transfer/flist.h"
#include "transfer/flist_wire.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "transfer_parts.h"
#include "util/errcode.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// Upload-rate records accepted before a backup (the client sends ten).
constexpr int k_rate_records_max = 10000;
// The user-name block: a coded chunk of at most 4196 bytes.
constexpr int32_t k_user_block_max = 4196;
constexpr int k_user_plain_max = 4096;
// Longest MD5 text accepted after a file.
constexpr int32_t k_md5_text_max = 64;
// Pieces of one version at most (about 32 GiB of content).
constexpr size_t k_pieces_max = 1u << 20;
// Versions stored together in one catalogue transaction.
constexpr size_t k_batch_versions = 256;
constexpr int64_t k_batch_bytes = 256ll << 20;
// Entries the request generator handles per turn.
constexpr int k_generate_per_turn = 256;

struct ListedFile {
    SentEntry e;
    std::string path; // item path; "" when the name cannot be stored
};

struct Request {
    int32_t ndx = 0;
    unsigned flags = 0;
    unsigned char basis = k_basis_self;
    size_t entry = 0;
    int64_t basis_version = 0;       // id of the stored version whose block list was sent
    std::vector<Piece> basis_pieces; // its pieces, when a block list was sent
    std::vector<sum_buf> basis_sums; // their records
};

struct PendingVersion {
    std::unique_ptr<VersionWriter> writer;
    std::string path, name;
    VersionRow row;
};

struct PendingFolder {
    std::string path;
    uint32_t mode = 0;
    int64_t mtime = 0;
};

// True when every transmitted field of `a` and `b` but the offset agree.
bool same_block(const sum_buf &a, const sum_buf &b) {
    return a.file_relative_offset == b.file_relative_offset && a.encrypted_offset == b.encrypted_offset &&
           a.version == b.version && a.len == b.len && a.compressed_len == b.compressed_len &&
           a.encrypted_len == b.encrypted_len && a.sum1 == b.sum1 &&
           memcmp(a.sum2, b.sum2, k_sum_length) == 0 &&
           memcmp(a.compressed_sum2, b.compressed_sum2, k_sum_length) == 0;
}

// The signed compressed length must fit a ciphertext of `n` bytes.
bool compressed_len_fits(int32_t clen, int32_t n) {
    if (clen > 0) return clen <= n && clen > n - 16;
    return clen >= -15;
}

// The checksum text and seek ids the client's list gave for a file, kept
// for the verification and link requests ("" for each "NA").
VersionChecks recorded_checks(const SentEntry &e) {
    auto given = [](const std::string &v) { return v == "NA" ? std::string() : v; };
    return VersionChecks{given(e.checksum), given(e.file_seek_id), given(e.folder_seek_id),
                         given(e.complete_path_seek_id)};
}

// What a non-regular, non-folder entry is, for the log.
const char *special_kind(uint32_t mode) {
    if (S_ISLNK(mode)) return "symbolic link";
    if (S_ISFIFO(mode)) return "named pipe";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "special file";
}

const char *wire_status_text(WireStatus st) {
    switch (st) {
    case WireStatus::bad_flags:
        return "unknown flag bits";
    case WireStatus::bad_prefix:
        return "a shared prefix longer than the previous name";
    case WireStatus::bad_coded_len:
        return "a coded name length out of range";
    case WireStatus::decrypt_failed:
        return "a name that does not decode";
    case WireStatus::overflow:
        return "a name of 4096 bytes or more";
    case WireStatus::text_too_long:
        return "a text too long";
    default:
        return "a malformed entry";
    }
}

class Backup {
  public:
    explicit Backup(TransferRun &run) : run_(run), ps_(*run.ps), cat_(*run.tc->catalogue) {}

    void run() {
        run_.before_end = [this] {
            if (current_) current_->discard();
            flush_pending(false);
        };
        receive_file_list();
        upload_rate();
        ps_.idle = [this] { generate(); };
        receive_files();
        ps_.idle = nullptr;
        flush_pending(true);
        // End of the run: the client has sent everything and it is stored.
        if (run_.protocol() >= 24) ps_.put_int(-1);
        run_.before_end = nullptr;
        log_event("operation", std::string(run_.t().dry_run ? "dry run: " : "backup: ") +
                                   std::to_string(stored_) + " stored, " + std::to_string(in_sync_) +
                                   " in sync, " + std::to_string(rejected_) + " refused, " +
                                   std::to_string(skipped_) + " skipped" +
                                   (run_.t().dry_run ? ", " + std::to_string(would_send_) + " would be sent"
                                                     : std::string()));
        ps_.drain();
        ps_.wait_close(5);
    }

  private:
    // --- The file list.

    void receive_file_list() {
        EntryPrev prev;
        const SentLayout layout{run_.protocol(), run_.t().split_fields};
        auto flist = flist_new(0, "server");
        while (true) {
            SentEntry e;
            WireDiag diag;
            WireStatus st = WireStatus::ok;
            ps_.decode("file list", [&](WireReader &r) {
                EntryPrev saved = prev;
                st = decode_sent_entry(r, e, prev, layout, *run_.tc->login_dec, diag);
                if (st != WireStatus::truncated) return true;
                prev = saved;
                return false;
            });
            if (st == WireStatus::end) break;
            if (st != WireStatus::ok) run_.violation(std::string("file list: ") + wire_status_text(st));
            if (files_.size() >= k_flist_entries_max) run_.violation("file list: too many entries");
            auto f = std::make_unique<file_struct>();
            split_entry_name(e.name, *f);
            f->mode = e.mode;
            f->modtime = e.modtime;
            f->length = e.length;
            f->file_index = static_cast<int64_t>(files_.size());
            flist_add(*flist, std::move(f));
            ListedFile lf;
            lf.path = item_path_of(run_.base, e.name);
            lf.e = std::move(e);
            files_.push_back(std::move(lf));
        }
        const int32_t io_error = ps_.get_int("io-error flags");
        // Sorted as the client sorts its copy, so that the indexes agree.
        clean_flist(*flist, run_.t().relative ? 1 : 0, 1, run_.protocol());
        flist_ = std::move(flist);
        for (const file_struct *f : flist_->files)
            if (!is_cleared(*f) && S_ISREG(f->mode)) total_size_ += f->length;
        log_event("operation", "backup file list: " + std::to_string(files_.size()) + " entries" +
                                   (io_error ? ", client io errors " + std::to_string(io_error) : ""));
    }

    // The upload-rate records, up to the int -1, then the reply line.
    void upload_rate() {
        for (int records = 0;; ++records) {
            const int32_t n = ps_.get_int("upload-rate record");
            if (n == -1) break;
            if (n <= 0 || n > k_rate_record_max || records >= k_rate_records_max)
                run_.violation("upload-rate record of " + std::to_string(n) + " bytes");
            ps_.need(static_cast<size_t>(n), "upload-rate record");
            ps_.consume(static_cast<size_t>(n));
        }
        const std::string reply = std::string(k_rate_reply) + "\n";
        ps_.put(reply.data(), reply.size());
    }

    // --- Requests (run while the stream waits for the client).

    void generate() {
        // The turn's catalogue lookups share one read transaction: its locks
        // are taken once, not for every entry.
        std::string err;
        if (!reading_ && next_ < flist_->count()) reading_ = cat_.begin_read(err);
        const int phases = run_.protocol() >= 29 ? 3 : 2;
        for (int n = 0; n < k_generate_per_turn && ps_.pending() < k_send_window; ++n) {
            if (next_ < flist_->count()) {
                generate_entry(next_++);
            } else if (phase_ends_sent_ < phases) {
                ps_.put_int(-1);
                ++phase_ends_sent_;
            } else {
                break;
            }
        }
        end_read();
    }

    // Ends generate()'s read transaction (nothing was written in it).
    void end_read() {
        if (!reading_) return;
        cat_.rollback();
        reading_ = false;
    }

    void generate_entry(int ndx) {
        const file_struct &f = *flist_->files[static_cast<size_t>(ndx)];
        if (is_cleared(f)) return;
        const ListedFile &lf = files_[static_cast<size_t>(f.file_index)];
        if (S_ISDIR(lf.e.mode)) {
            if (!lf.path.empty() && lf.path != "/" && !run_.t().dry_run)
                folders_.push_back({lf.path, lf.e.mode, lf.e.modtime});
            return;
        }
        if (!S_ISREG(lf.e.mode)) {
            // Only files and folders are stored: links, pipes, sockets and
            // devices are counted and named in the log.
            ++skipped_;
            log_event("report", std::string("skipped ") + special_kind(lf.e.mode) + " " +
                                    (lf.path.empty() ? lf.e.name : lf.path) + ": only files and folders are stored");
            return;
        }
        if (lf.path.empty()) {
            run_.text(MSG_ERROR, "ERROR: " + lf.e.name + " cannot be stored: invalid name\n");
            log_event("report", "refused name " + lf.e.name);
            return;
        }
        std::string err;
        std::optional<ItemRow> item = cat_.find_item(run_.account(), run_.device(), lf.path, err);
        if (!err.empty()) run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
        // An item in the trash is stored anew: its new version takes it out.
        const bool stored = item && !item->is_dir && item->current && !item->trash;
        // Size, time and permission bits decide: a file whose mode alone
        // changed gets a new version too, so that a restore brings back the
        // permissions the user left it with.
        if (stored && item->size == lf.e.length && item->mtime == lf.e.modtime &&
            (item->mode & 07777) == (lf.e.mode & 07777)) {
            // Held already: the client shows the text as the file's line.
            in_sync_pending_ += lf.e.length;
            run_.text(MSG_INFO, in_sync_text({run_.args->xml_output, run_.t().add_progress, lf.e.name,
                                              lf.e.length, transferred_, total_size_}));
            run_.text(MSG_INFO, sync_size_text(in_sync_pending_));
            transferred_ += lf.e.length;
            ++in_sync_;
            return;
        }

        Request req;
        req.ndx = ndx;
        req.entry = static_cast<size_t>(f.file_index);
        req.flags = k_item_transfer;
        if (!stored) {
            req.flags |= k_item_new;
        } else {
            if (item->size != lf.e.length) req.flags |= k_item_size;
            if (item->mtime != lf.e.modtime) req.flags |= k_item_time;
            if ((item->mode & 07777) != (lf.e.mode & 07777)) req.flags |= k_item_perms;
        }
        if (run_.protocol() >= 29) {
            req.flags |= k_item_basis_type;
            req.basis = k_basis_stored_version;
        }
        if (run_.t().dry_run) {
            // A dry run only names the files a backup would send: the request
            // carries no block list, and no data follows.
            request(req, ndx, lf);
            return;
        }
        sum_struct s;
        s.blength = k_store_block_length;
        s.s2length = k_sum_length;
        // The client shows this number as the version of the upload: the
        // number the new version will be stored under.
        s.version = 1;
        if (stored) {
            std::optional<VersionRow> v = cat_.find_version(item->current, err);
            if (!v) run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
            const std::optional<int32_t> next = cat_.next_version_number(item->id, err);
            if (!next) run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
            s.version = *next;
            if (v->all_records && v->pieces > 0) {
                if (!load_piece_list(run_.vdir, v->id, req.basis_pieces, err)) {
                    log_event("error", err);
                    req.basis_pieces.clear(); // the client sends the whole file
                }
                for (const Piece &p : req.basis_pieces) {
                    sum_buf b;
                    if (!piece_record(p, b)) {
                        req.basis_pieces.clear();
                        req.basis_sums.clear();
                        break;
                    }
                    req.basis_sums.push_back(b);
                }
                req.basis_version = v->id;
            }
        }
        for (const sum_buf &b : req.basis_sums) {
            s.sums.push_back(b);
            s.flength += b.len;
        }
        s.count = static_cast<int32_t>(s.sums.size());
        if (!s.sums.empty() && s.sums.back().len < s.blength) s.remainder = s.sums.back().len;

        request(req, ndx, lf);
        // The sender reads (and drops) ints up to a -1 before each block list;
        // the list is ready, so the -1 comes at once.
        std::string list;
        append_int32(list, -1);
        if (run_.fault(Fault::bad_header, lf.path)) {
            list += encode_longint(run_.seed);
            append_int32(list, s.version);
            sum_struct bad = s;
            bad.s2length = k_sum_length + 1;
            encode_sum_head(list, &bad);
        } else {
            encode_sums(list, SumsKind::backup, run_.seed, s);
        }
        ps_.put(list);
        requests_.push_back(std::move(req));
    }

    // Sends the index and item flags of a request.
    void request(const Request &req, int ndx, const ListedFile &lf) {
        if (run_.fault(Fault::hold, lf.path)) run_.hold_until_released(lf.path);
        int32_t wire_ndx = ndx;
        if (run_.fault(Fault::bad_index, lf.path)) wire_ndx = flist_->count() + 7;
        ps_.put_int(wire_ndx);
        if (run_.protocol() >= 29) {
            ps_.put_shortint(req.flags);
            if (req.flags & k_item_basis_type) ps_.put_byte(req.basis);
        }
        transferred_ += lf.e.length;
        in_sync_pending_ = 0; // the client's line for this file takes the in-sync size
        if (run_.t().dry_run) requests_.push_back(req);
    }

    // --- The client's data.

    void receive_files() {
        const int phases = run_.protocol() >= 29 ? 3 : 2;
        int client_ends = 0;
        bool user_block_due = true;
        while (true) {
            const int32_t ndx = ps_.get_int("index");
            if (ndx == -1) {
                if (client_ends >= phase_ends_sent_)
                    run_.violation("end of phase before the server ended it");
                user_block_due = true;
                if (++client_ends == phases) break;
                continue;
            }
            if (ndx == flist_->count() && run_.protocol() >= 29) {
                // The sender's keep-alive (it may send one while it reads a long block list).
                const unsigned flags = ps_.get_shortint("keep-alive");
                if (flags != k_item_new) run_.violation("keep-alive with flags " + std::to_string(flags));
                continue;
            }
            while (!requests_.empty() && requests_.front().ndx != ndx) {
                const ListedFile &lf = files_[requests_.front().entry];
                log_event("report", "not sent by the client: " + lf.e.name);
                requests_.pop_front();
            }
            if (requests_.empty()) run_.violation("index " + std::to_string(ndx) + " was not requested");
            Request req = std::move(requests_.front());
            requests_.pop_front();
            receive_file(req, user_block_due);
        }
        if (!requests_.empty())
            log_event("report", std::to_string(requests_.size()) + " requested files not sent by the client");
    }

    void receive_user_block() {
        const int32_t n = ps_.get_int("user-name block");
        if (n < 16 || n > k_user_block_max || n % 16 != 0)
            run_.violation("user-name block of " + std::to_string(n) + " bytes");
        const std::string coded = ps_.get_bytes(static_cast<size_t>(n), "user-name block");
        const int32_t clen = ps_.get_int("user-name block");
        unsigned char plain[k_user_plain_max];
        const int len = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n,
                                                plain, clen, sizeof plain, *run_.tc->login_dec);
        if (len < 0) run_.violation("user-name block does not decode");
        const std::string user(reinterpret_cast<char *>(plain), static_cast<size_t>(len));
        if (user != run_.tc->account->user) run_.violation("user-name block names another user");
    }

    void receive_file(const Request &req, bool &user_block_due) {
        const ListedFile &lf = files_[req.entry];
        if (run_.protocol() >= 29) {
            const unsigned flags = ps_.get_shortint("item flags");
            unsigned char basis = k_basis_self;
            if (flags & k_item_basis_type) basis = ps_.get_byte("basis type");
            if (flags & k_item_xname) {
                size_t len = ps_.get_byte("alternative name");
                if (len & 0x80) len = (len & 0x7F) * 256 + ps_.get_byte("alternative name");
                if (len > k_xname_max) run_.violation("alternative name too long");
                ps_.get_bytes(len, "alternative name");
            }
            if (flags != req.flags || basis != req.basis)
                run_.violation("item flags differ from the request");
        }
        if (run_.t().dry_run) {
            ++would_send_;
            return;
        }

        const int64_t stamp = ps_.get_longint("version stamp");
        if (user_block_due && !run_.t().backup_log) receive_user_block();
        user_block_due = false;
        const int64_t seed = ps_.get_longint("checksum seed");
        if (seed != run_.seed) run_.violation("checksum seed differs");

        auto writer = std::make_unique<VersionWriter>();
        current_ = writer.get();
        std::string err;
        if (!writer->open(run_.vdir, err)) store_failed(writer->error_number(), err);
        const bool disk_full = run_.fault(Fault::disk_full, lf.path);
        sum_init(static_cast<int32_t>(run_.seed));
        std::vector<Piece> pieces;
        std::string refused; // first reason to refuse the version (the stream stays in step)
        // Input that breaks the layout's rules is a violation; the rest of the
        // file is still read so that the stream stays in step.
        auto malformed = [&](const std::string &what) {
            log_event("violation", what + " in " + lf.e.name);
            if (refused.empty()) refused = what;
        };
        int64_t position = 0, literal_total = 0, cipher_total = 0;
        bool all_records = true;
        const bool close_mid = run_.fault(Fault::close_mid_file, lf.path);
        const bool reset_mid = !close_mid && run_.fault(Fault::reset_mid_file, lf.path);
        while (true) {
            BackupItem item;
            int32_t bad = 0;
            int st = ITEM_OK;
            std::string record;
            ps_.decode("file data", [&](WireReader &r) {
                const size_t start = r.pos;
                st = decode_backup_item(r, lf.e.length, item, &bad);
                if (st == ITEM_TRUNCATED) return false;
                if (st == ITEM_OK && item.has_record) {
                    const size_t head = 4 + (item.kind == BackupItemKind::literal ? item.data.size() : 0);
                    record.assign(reinterpret_cast<const char *>(r.data) + start + head,
                                  r.pos - start - head);
                }
                return true;
            });
            if (st == ITEM_BAD_TOKEN)
                run_.violation("token " + std::to_string(bad) + " in the data of " + lf.e.name);
            if (item.kind == BackupItemKind::end) break;
            if (close_mid || reset_mid) run_.drop_connection(lf.e.name, reset_mid);
            if (pieces.size() >= k_pieces_max) run_.violation("too many chunks in " + lf.e.name);
            if (item.kind == BackupItemKind::literal) {
                const int32_t n = static_cast<int32_t>(item.data.size());
                const int32_t clen = item.has_record ? item.record.compressed_len : item.compressed_len;
                if (n % 16 != 0 || !compressed_len_fits(clen, n)) malformed("a chunk with wrong lengths");
                if (item.has_record) {
                    const sum_buf &b = item.record;
                    if (b.encrypted_len != n || b.file_relative_offset != literal_total ||
                        b.encrypted_offset != cipher_total || b.version != stamp || b.offset != position ||
                        b.len <= 0 || b.len > k_chunk_max)
                        malformed("a block record that does not fit its chunk");
                    position += b.len;
                    literal_total += b.len;
                } else {
                    all_records = false;
                }
                cipher_total += n;
                sum_update(reinterpret_cast<const char *>(item.data.data()), item.data.size());
                Piece p;
                if (disk_full) {
                    writer->discard();
                    store_failed(ENOSPC, "fault: storing " + lf.path + " fails as on a full disk");
                }
                if (!writer->append(item.data.data(), item.data.size(), p.data_offset, err))
                    store_failed(writer->error_number(), err);
                p.cipher_len = n;
                p.compressed_len = clen;
                p.record = std::move(record);
                pieces.push_back(std::move(p));
            } else {
                const int32_t i = item.block;
                if (i < 0 || static_cast<size_t>(i) >= req.basis_sums.size()) {
                    malformed("block " + std::to_string(i) + " outside the block list");
                    continue;
                }
                const sum_buf &b = req.basis_sums[static_cast<size_t>(i)];
                if (!same_block(item.record, b) || (all_records && item.record.offset != position))
                    malformed("matched block " + std::to_string(i) + " that does not echo the stored record");
                position += b.len;
                Piece p = req.basis_pieces[static_cast<size_t>(i)];
                if (p.source == 0) p.source = req.basis_version;
                p.record = std::move(record);
                pieces.push_back(std::move(p));
            }
        }
        const std::string digest = ps_.get_bytes(k_sum_length, "transfer checksum");
        const int32_t md5_len = ps_.get_int("MD5 text");
        if (md5_len < 0 || md5_len > k_md5_text_max)
            run_.violation("MD5 text of " + std::to_string(md5_len) + " bytes");
        const std::string md5 = ps_.get_bytes(static_cast<size_t>(md5_len), "MD5 text");
        char ours[k_sum_length];
        sum_end(ours);
        if (md5_len == 0 && refused.empty()) refused = "the client could not send it";
        if (memcmp(ours, digest.data(), k_sum_length) != 0 && refused.empty())
            refused = "transfer checksum mismatch";
        current_ = nullptr; // nothing more is read for this file: it is kept or dropped below
        if (!refused.empty()) {
            writer->discard();
            ++rejected_;
            log_event("report", "refused " + lf.e.name + ": " + refused);
            run_.text(MSG_ERROR, "ERROR: " + lf.e.name +
                                     " failed verification -- the new version was not stored (" + refused +
                                     ")\n");
            return;
        }
        if (!writer->finish(pieces, err)) {
            const int e = writer->error_number();
            writer->discard();
            store_failed(e, err);
        }
        PendingVersion pv;
        pv.path = lf.path;
        pv.name = lf.e.name;
        pv.row.stamp = stamp;
        pv.row.size = all_records && !pieces.empty() ? position : lf.e.length;
        pv.row.mtime = lf.e.modtime;
        pv.row.mode = lf.e.mode;
        pv.row.md5 = md5;
        pv.row.checks = recorded_checks(lf.e);
        pv.row.pieces = static_cast<int32_t>(pieces.size());
        pv.row.chunk_bytes = writer->chunk_bytes();
        pv.row.all_records = all_records;
        pending_bytes_ += writer->chunk_bytes();
        pv.writer = std::move(writer);
        pending_.push_back(std::move(pv));
        if (pending_.size() >= k_batch_versions || pending_bytes_ >= k_batch_bytes) flush_pending(true);
    }

    // Ends the session on a failure to store: the client is told the
    // system's reason, the log gets the whole text, the session's status
    // says the store failed.
    [[noreturn]] void store_failed(int error_number, const std::string &detail) {
        log_event("error", detail);
        run_.fatal(std::string("the server cannot store files: ") +
                       (error_number ? strerror(error_number) : "unknown error"),
                   RERR_FILEIO);
    }

    // Stores the received versions and the listed folders: files to the disk,
    // rows into the catalogue, renames, one commit. `tell` reports a failure
    // to the client (not while the session is ending).
    void flush_pending(bool tell) {
        end_read(); // a session ended during the lookups stores what it received
        if (pending_.empty() && folders_.empty()) return;
        std::string err;
        bool ok = pending_.empty() || sync_store_files(run_.vdir, err);
        ok = ok && cat_.begin(err);
        bool open = ok;
        // A stored folder or file comes out of the trash, and the folders that
        // hold it with it: emptying the trash must not take it along.
        std::vector<std::string> stored_paths;
        stored_paths.reserve(folders_.size() + pending_.size());
        for (const PendingFolder &f : folders_) {
            ok = ok && cat_.put_folder(run_.account(), run_.device(), f.path, f.mode, f.mtime, err);
            stored_paths.push_back(f.path);
        }
        for (PendingVersion &v : pending_) {
            ok = ok && cat_.add_version(run_.account(), run_.device(), v.path, v.row, err);
            ok = ok && cat_.set_version_checks(v.row.id, v.row.checks, err);
            ok = ok && v.writer->publish(v.row.id, err);
            stored_paths.push_back(v.path);
        }
        int64_t untrashed = 0;
        ok = ok && cat_.untrash_above(run_.account(), run_.device(), stored_paths, untrashed, err);
        ok = ok && (pending_.empty() || sync_store_folder(run_.vdir, err));
        ok = ok && cat_.commit(err);
        if (!ok) {
            if (open) cat_.rollback();
            log_event("error", "storing failed: " + err);
            for (PendingVersion &v : pending_) {
                v.writer->discard();
                ++rejected_;
                if (tell) run_.text(MSG_ERROR, "ERROR: " + v.name + " could not be stored on the server\n");
            }
        } else {
            std::vector<std::string> stored;
            stored.reserve(pending_.size());
            for (const PendingVersion &v : pending_)
                stored.push_back("stored " + v.path + " version " + std::to_string(v.row.number) + " (" +
                                 std::to_string(v.row.pieces) + " chunks, " +
                                 std::to_string(v.row.chunk_bytes) + " new bytes)");
            log_events("operation", stored);
            stored_ += pending_.size();
        }
        pending_.clear();
        folders_.clear();
        pending_bytes_ = 0;
    }

    TransferRun &run_;
    PeerStream &ps_;
    Catalogue &cat_;
    std::vector<ListedFile> files_;
    std::unique_ptr<file_list> flist_;
    int64_t total_size_ = 0, transferred_ = 0, in_sync_pending_ = 0;
    int next_ = 0;
    int phase_ends_sent_ = 0;
    std::deque<Request> requests_;
    std::vector<PendingVersion> pending_;
    std::vector<PendingFolder> folders_;
    int64_t pending_bytes_ = 0;
    VersionWriter *current_ = nullptr; // the version being received
    bool reading_ = false;             // generate()'s read transaction is open
    size_t stored_ = 0, in_sync_ = 0, rejected_ = 0, skipped_ = 0, would_send_ = 0;
};

} // namespace

void run_backup(TransferRun &run) {
    Backup(run).run();
}

} // namespace vomra::vomrad
