#include "transfer/receiver.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/keys.h"
#include "report/itemlog.h"
#include "report/progress.h"
#include "transfer/decode_pipe.h"
#include "transfer/fileio.h"
#include "transfer/flist.h"
#include "transfer/generator.h"
#include "transfer/io.h"
#include "transfer/match.h"
#include "transfer/restore_check.h"
#include "transfer/sender.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr int32_t k_no_blocks_held = -2;
constexpr int k_web_prefix_len = 20;
constexpr char k_web_eof[] = "WEB_EOF";
constexpr size_t k_temp_base_max = 200; // keeps ".BASE.XXXXXX" within a file-name component
constexpr int k_orgloc_candidates = 20;
constexpr mode_t k_perm_bits = 07777;
constexpr size_t k_copy_piece = 65536;

// Basis types of the item flags.
constexpr unsigned char k_basis_self = 0x80;
constexpr unsigned char k_basis_self_alt = 0x81;
constexpr unsigned char k_basis_backup = 0x82;
constexpr unsigned char k_basis_xname = 0x83;

constexpr const char *k_failed_verification = "%s: %s failed verification -- update %s.\n";
// Answers that do not belong to the requests (documented in receiver.h).
constexpr const char *k_not_requested = "invalid answer for %s: it was not requested [%s]\n";
constexpr const char *k_no_answer = "no answer for %s [%s]\n";

std::string orgloc_exclusions;

// The file being written for the current request.
struct Destination {
    std::string path; // what is written: a temporary name, or the destination itself
    int fd = -1;
    int fd_r = -1;         // the old copy (registered with the exit routine too)
    bool in_place = false; // no temporary name could be made beside the destination
    bool created = false;  // (in place) the destination did not exist before
    bool modified = false; // (in place) the destination has been written
};
Destination *cur_dest = nullptr;

// The decode pipe of a receiver run: opened when the first file large
// enough for it arrives and kept until recv_files ends, so that its threads
// and buffers are made once per run instead of once per file.
class RunPipe {
  public:
    RunPipe() { current_ = this; }
    ~RunPipe() { current_ = nullptr; }
    RunPipe(const RunPipe &) = delete;
    RunPipe &operator=(const RunPipe &) = delete;
    // The run's pipe; null outside a run or when no worker thread can be had
    // (the file is then decoded in line).
    static DecodePipe *get() {
        if (!current_) return nullptr;
        if (!current_->pipe_) current_->pipe_ = DecodePipe::open(aes_key);
        return current_->pipe_.get();
    }

  private:
    static inline RunPipe *current_ = nullptr;
    std::unique_ptr<DecodePipe> pipe_;
};

// Ends a file on the run's pipe on every way out of the file: its chunks
// handed over, its sink let go.
struct FileOnPipe {
    DecodePipe *pipe;
    ~FileOnPipe() {
        if (pipe) pipe->end_file();
    }
};

std::vector<unsigned char> &decode_buffer() {
    static std::vector<unsigned char> buf(k_coded_chunk_max);
    return buf;
}

std::string parent_of(const std::string &fname) {
    const size_t slash = fname.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? std::string("/") : fname.substr(0, slash);
}

// The destination is about to change: written in place, it must not outlive
// an early end of the run half rebuilt.
void note_write() {
    if (!cur_dest || !cur_dest->in_place || cur_dest->modified) return;
    cur_dest->modified = true;
    cleanup_set(cur_dest->path.c_str(), cur_dest->path.c_str(), nullptr, cur_dest->fd_r, cur_dest->fd);
}

[[noreturn]] void write_failed(const std::string &fname) {
    rsyserr(FERROR, errno, "write failed on %s", full_fname(fname).c_str());
    exit_cleanup(RERR_FILEIO);
}

int pwrite_all(int fd, const char *p, size_t n, int64_t pos) {
    while (n) {
        const ssize_t w = pwrite(fd, p, n, static_cast<off_t>(pos));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= static_cast<size_t>(w);
        pos += w;
    }
    return 0;
}

// Reads the rest of one file's tokens and its checksum without using them.
// A token above 65536 ends the file at once (no checksum follows).
void drop_tokens(int f_in) {
    for (;;) {
        const char *data = nullptr;
        const int32_t t = recv_token(f_in, &data);
        if (t == 0) break;
        if (t > k_token_data_max) return;
    }
    char sum[k_sum_length];
    read_buf(f_in, sum, sizeof sum);
}

bool can_open_rw(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Opens what the file is built in: a fresh temporary file beside the
// destination, or, when the directory takes no new names, the destination
// itself. `old` is the destination's status when it exists.
bool open_destination(const std::string &fname, mode_t mode, const struct stat *old, Destination &d) {
    const std::string dir = parent_of(fname);
    std::string base = dir.empty() ? fname : fname.substr(fname.rfind('/') + 1);
    if (base.size() > k_temp_base_max) base.resize(k_temp_base_max);
    std::string tmpl =
        (dir.empty() ? std::string() : (dir == "/" ? dir : dir + "/")) + "." + base + ".XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd >= 0) {
        d.path = tmpl;
        d.fd = fd;
        d.in_place = false;
        fchmod(fd, mode & k_perm_bits);
        if (opt.am_root && old && fchown(fd, old->st_uid, old->st_gid) < 0) {
            // Best effort: the restored file then belongs to this user.
        }
        return true;
    }
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
        errno = err;
        return false;
    }
    d.created = !exists(fname);
    const int fdw = open(fname.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode & k_perm_bits);
    if (fdw < 0) return false;
    d.path = fname;
    d.fd = fdw;
    d.in_place = true;
    return true;
}

// A copy of the old local copy that stays readable while the destination
// itself is rewritten. -1 when none can be made.
int snapshot_basis(int fd_r) {
    int fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::string tmpl = "/tmp/.vomra-basis.XXXXXX";
        fd = mkstemp(tmpl.data());
        if (fd < 0) return -1;
        unlink(tmpl.c_str());
    }
    std::vector<char> buf(k_copy_piece);
    int64_t pos = 0;
    for (;;) {
        const ssize_t n = pread(fd_r, buf.data(), buf.size(), static_cast<off_t>(pos));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        if (n == 0) return fd;
        if (pwrite_all(fd, buf.data(), static_cast<size_t>(n), pos) < 0) break;
        pos += n;
    }
    close(fd);
    return -1;
}

// Throws away what a failed file left; returns the word for the message:
// "discarded" (the destination is as it was), "removed" (the partly
// rewritten destination is gone), "emptied" (its folder keeps it, so it is
// cut to nothing) or "incomplete" (not even that was possible; reported).
const char *discard_destination(const Destination &d) {
    if (!d.in_place) {
        unlink(d.path.c_str());
        return "discarded";
    }
    if (!d.modified) {
        if (d.created) unlink(d.path.c_str());
        return "discarded";
    }
    if (unlink(d.path.c_str()) == 0) return "removed";
    if (truncate(d.path.c_str(), 0) == 0) return "emptied";
    rsyserr(FERROR, errno, "truncate %s failed", full_fname(d.path).c_str());
    return "incomplete";
}

void read_metadata(int f_in) {
    const int32_t splits = read_int(f_in);
    const int64_t size = read_longint(f_in);
    const int64_t mtime = read_longint(f_in);
    rprintf(FINFO, "SplitCount=%d\n", splits);
    rprintf(FINFO, "Size=%lld\nMdt_Long=%lld\nMdt=%s\n", static_cast<long long>(size),
            static_cast<long long>(mtime), timestring(static_cast<time_t>(mtime)).c_str());
    for (int32_t i = 0; i < splits; ++i) {
        const int32_t version = read_int(f_in);
        rprintf(FINFO, "SplitNumber=%d VersionNumber=%d\n", i + 1, version);
    }
}

// The answer header of a whole file: seed, block-list header and the
// compressed length of every coming chunk (kept as they arrive, so memory
// follows the bytes received, never the announced count).
void read_whole_file_header(int f_in, sum_struct &s, std::vector<int32_t> &lens) {
    read_whole_header(f_in, checksum_seed, s, lens);
    if (s.count > 0)
        s.flength = static_cast<int64_t>(s.count - (s.remainder ? 1 : 0)) * s.blength + s.remainder;
    if (opt.verbose > 3) {
        rprintf(FINFO, "recv flength = %lld  count = %d    blength = %d  remainder = %d  s2length = %d\n",
                static_cast<long long>(s.flength), s.count, s.blength, s.remainder, s.s2length);
        for (int32_t len : lens)
            rprintf(FINFO, "Compressed len read = %ld\n", static_cast<long>(len));
    }
}

// The answer header that follows a request's item flags: the restore block
// list for a delta, else the whole-file header. False when the block list
// cannot be read.
bool read_answer_header(int f_in, int file_presence, sum_struct &s, std::vector<int32_t> &lens,
                        std::vector<int64_t> &offsets) {
    if (file_presence == 1) return receive_sums_for_restore(f_in, s, lens, offsets);
    read_whole_file_header(f_in, s, lens);
    return true;
}

// Reports a file the run could not restore: its destination is as it was.
void report_failed(const std::string &fname, int phase, const char *outcome) {
    report.io_error |= IOERR_GENERAL;
    if (phase == 0)
        rprintf(FINFO, k_failed_verification, "WARNING", fname.c_str(), outcome);
    else
        rprintf(FERROR, k_failed_verification, "ERROR", fname.c_str(), outcome);
}

// The basis named by the item flags; "" when there is none to use.
std::string basis_name(unsigned char type, const std::string &fname, const std::string &xname) {
    switch (type) {
    case k_basis_self:
    case k_basis_self_alt:
        return fname;
    case k_basis_backup:
        return ""; // this client makes no backup copies
    case k_basis_xname:
        // Only a plain name in the entry's own directory.
        if (xname.empty() || xname.find('/') != std::string::npos || xname == "." || xname == "..") return "";
        return parent_of(fname).empty() ? xname : parent_of(fname) + "/" + xname;
    default:
        rprintf(FERROR, rerr_name(1057), static_cast<int>(type));
        exit_cleanup(RERR_PROTOCOL);
    }
}

} // namespace

int receive_data_for_restore(int f_in, int f_out, sum_struct &s, const std::string &fname_r, int fd_r,
                             int64_t size_r, const std::string &fname, int fd, int64_t total_size,
                             int nProgress, int file_presence, const std::string &display_buf,
                             const std::vector<int32_t> &compressed_len_large,
                             const std::vector<int64_t> &) {
    const bool have_old = fd_r >= 0;
    if (!have_old && file_presence) {
        // A delta was asked for but there is no old copy to build on.
        write_int(f_out, k_no_blocks_held);
        drop_tokens(f_in);
        return 0;
    }
    if (fd < 0) {
        drop_tokens(f_in);
        return 0;
    }
    const char *name = display_buf.c_str();
    bool failed = false; // the file's data were refused; the rest is read and dropped
    // Says why the file is refused; only the first reason is told.
    auto refuse = [&](const AnswerRefusal &r) {
        if (!failed) rprintf(FERROR, "%s", describe_refusal(r, display_buf, who_am_i()).c_str());
        failed = true;
    };
    sum_init(static_cast<int32_t>(checksum_seed));

    RestoreLedger ledger;
    map_struct mapbuf;
    int64_t held = 0;
    if (have_old) {
        if (AnswerRefusal r = ledger.start_delta(s, total_size)) refuse(r);
        if (size_r > 0) {
            const int32_t window = map_window_size(s.blength);
            if (opt.verbose > 1)
                rprintf(FINFO, "size_r = %.0f  read_size = %.0f  s->blength = %ld\n",
                        static_cast<double>(size_r), static_cast<double>(window),
                        static_cast<long>(s.blength));
            mapbuf = map_file(fd_r, size_r, window, s.blength);
            if (opt.verbose > 2)
                rprintf(FINFO, "recv mapped %s of size %.0f\n", fname_r.c_str(), static_cast<double>(size_r));
        }
        // Blocks of the old copy are used only when the list carries strong
        // checksums to match them by: a weak checksum alone cannot vouch for
        // the bytes placed.
        if (!failed && size_r > 0 && s.count > 0 && s.s2length > 0) {
            note_write();
            build_hash_table(s);
            std::vector<int32_t> held_blocks;
            if (!hash_search_for_restore(f_out, s, mapbuf, size_r, fd, total_size, held, display_buf, nProgress,
                                         &held_blocks)) {
                // Blocks taken from an old copy that could not be read completely.
                rsyserr(FERROR, mapbuf.status, "read errors mapping %s", fname_r.c_str());
                failed = true;
            }
            for (int32_t i : held_blocks)
                ledger.hold(i);
        }
        write_int(f_out, k_no_blocks_held);
    } else {
        ledger.start_whole(compressed_len_large, total_size);
    }

    const bool buffered = !have_old && total_size > k_delta_min_length;
    bool prefix_due = opt.full_read && opt.web_res;
    int64_t pos = 0, received = 0;
    int64_t written_end = 0; // the furthest byte written below

    auto put = [&](const char *p, size_t n) {
        note_write();
        const int r = buffered ? write_file(fd, p, n) : pwrite_all(fd, p, n, pos);
        if (r < 0) write_failed(fname);
        pos += static_cast<int64_t>(n);
        received += static_cast<int64_t>(n);
        written_end = std::max(written_end, pos);
    };
    auto progress = [&] {
        if (opt.do_progress && !opt.web_res)
            show_progress(held + received, total_size, name, nProgress, nullptr, "NA");
    };
    // A decoded chunk (or the decoder's error) lands at `at` (-1: after the
    // previous one) once it passed its check. False when it was refused.
    auto land = [&](const unsigned char *plain, int n, int64_t at, const ChunkCheck &check,
                    ChunkVerdict verdict) {
        if (failed) return false;
        AnswerRefusal r = refusal_for(verdict, check, n, ledger.delta());
        if (!r) r = ledger.landing(check, n);
        if (r) {
            refuse(r);
            return false;
        }
        if (at >= 0) pos = at;
        if (opt.verbose > 3) rprintf(FINFO, "data recv %d at %.0f\n", n, static_cast<double>(pos));
        if (prefix_due) {
            char prefix[k_web_prefix_len + 1];
            snprintf(prefix, sizeof prefix, "%020lld", static_cast<long long>(total_size));
            put(prefix, k_web_prefix_len);
            prefix_due = false;
        }
        stats.literal_data += n;
        put(reinterpret_cast<const char *>(plain), static_cast<size_t>(n));
        return true;
    };

    // Files of a few chunks gain nothing from worker threads; the per-chunk
    // trace lines of a high verbosity keep their order only in line.
    DecodePipe *pipe = nullptr;
    if (total_size > 2 * k_chunk_max && opt.verbose <= 2 && !failed) pipe = RunPipe::get();
    if (pipe)
        pipe->begin_file([&](const DecodePipe::Chunk &c) {
            progress();
            return land(c.plain, c.len, c.pos, c.check, c.verdict);
        });
    const FileOnPipe on_pipe{pipe};
    // Before anything is said about the stream, the chunks queued land; false
    // when one of them was refused (the file has failed already).
    auto settle = [&] {
        if (pipe) pipe->drain();
        return !failed;
    };
    // A refusal found while reading the stream comes after what the chunks
    // before it had to say, and after their progress lines.
    auto refuse_in_stream = [&](const AnswerRefusal &r, bool chunk_arrived) {
        if (settle() && pipe && chunk_arrived) progress();
        refuse(r);
    };

    for (;;) {
        const char *data = nullptr;
        const int32_t t = recv_token(f_in, &data);
        if (t == 0) break;
        if (t > k_token_data_max) {
            // The server ends this file here; nothing more of it follows.
            settle();
            if (buffered) flush_write_file(fd);
            unmap_file(mapbuf);
            return 0;
        }
        if (t < 0) {
            if (failed) continue;
            if (AnswerRefusal r = ledger.block_token(token_block_index(t))) refuse_in_stream(r, false);
            continue;
        }
        if (is_filler_chunk(data, t) || failed) continue;
        if (!pipe) progress();

        int32_t clen = 0;
        int64_t at = -1;
        ChunkCheck check;
        if (AnswerRefusal r = ledger.chunk(clen, at, check)) {
            refuse_in_stream(r, true);
            continue;
        }
        if (have_old && opt.verbose > 4)
            rprintf(FINFO, "UNMATCHED BLOCK NO %ld  offset %.0f  enc len %ld\n", static_cast<long>(check.item),
                    static_cast<double>(at), static_cast<long>(t));
        if (pipe) {
            pipe->push(data, t, clen, at, check);
            continue;
        }
        sum_update(data, static_cast<size_t>(t));
        if (opt.verbose > 2) rprintf(FINFO, "received buffer length = %ld\t", static_cast<long>(t));
        std::vector<unsigned char> &out = decode_buffer();
        const int n = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(data), t, out.data(),
                                              clen, k_coded_chunk_max, aes_key);
        land(out.data(), n, at, check, check_chunk(out.data(), n, check));
    }
    settle();

    if (buffered && flush_write_file(fd) < 0) write_failed(fname);
    if (opt.do_progress && !opt.web_res)
        end_progress(total_size, name, nProgress, "NA", 0, nullptr, 0, nullptr);
    if (opt.split_res && cur_dest && !exists(cur_dest->path)) write_failed(fname);

    char local_sum[k_sum_length], server_sum[k_sum_length];
    sum_end(local_sum);
    unmap_file(mapbuf);
    read_buf(f_in, server_sum, sizeof server_sum);
    if (opt.verbose > 2) rprintf(FINFO, "got file_sum\n");
    if (!failed)
        if (AnswerRefusal r = ledger.finish()) refuse(r);
    if (failed || memcmp(local_sum, server_sum, sizeof local_sum) != 0) return 0;

    // Accepted: the file ends with the last byte placed.
    const int64_t placed = held + received;
    // A fresh temporary file written up to the last byte placed has that
    // length already.
    const bool fresh = !have_old && cur_dest && !cur_dest->in_place;
    if (!(fresh && written_end == placed) && ftruncate(fd, static_cast<off_t>(placed)) < 0)
        write_failed(fname);
    if (opt.web_eof && opt.web_res && opt.full_read &&
        pwrite_all(fd, k_web_eof, sizeof k_web_eof - 1, placed) < 0)
        write_failed(fname);
    return 1;
}

void discard_receive_data(int f_in, int f_out, int64_t length, int file_presence) {
    sum_struct none;
    const std::vector<int32_t> no_lens;
    const std::vector<int64_t> no_offsets;
    receive_data_for_restore(f_in, f_out, none, "", -1, 0, "", -1, length, 0, file_presence, "", no_lens,
                             no_offsets);
}

int recv_files(int f_in, int f_out, file_list &flist, const std::optional<std::string> &local_name) {
    const std::string &key_text = content_key_text();
    derive_aes_keys(key_text, key_text, nullptr, &aes_key);
    const RunPipe run_pipe;
    updating_basis_file = false;
    if (opt.verbose > 2) rprintf(FINFO, "recv_files(%d) starting\n", flist.count());
    stats.num_sync_files = flist.count();
    show_progress(0, 0, nullptr, PROG_FULL, nullptr, "NA");

    const int max_phase = stream.protocol_version >= 29 ? 2 : 1;
    int phase = 0;
    // The generator asked in index order and the server answers in that
    // order: a request before the one answered now is left without answer.
    int next_request = 0;
    auto settle_requests_before = [&](int upto) {
        for (; next_request < upto; ++next_request) {
            file_struct &f = *flist.files[static_cast<size_t>(next_request)];
            if (!(f.flags & FLAG_REQUESTED) || (f.flags & FLAG_ANSWERED)) continue;
            f.flags |= FLAG_ANSWERED;
            const std::string n = local_name ? *local_name : local_fname(f);
            rprintf(FERROR, k_no_answer, n.c_str(), who_am_i());
            report_failed(n, phase, "discarded");
        }
    };
    for (;;) {
        const int32_t ndx = read_int(f_in);
        if (ndx == -1) {
            if (++phase > max_phase) {
                settle_requests_before(flist.count());
                if (opt.verbose > 2) rprintf(FINFO, "recv_files finished\n");
                return 0;
            }
            if (opt.verbose > 2) rprintf(FINFO, "recv_files phase=%d\n", phase);
            send_msg(MSG_DONE, "", 0);
            continue;
        }

        unsigned char basis_type = k_basis_self;
        std::string xname;
        const int iflags = read_item_attrs(f_in, -1, ndx, basis_type, xname);
        if (iflags == ITEM_IS_NEW && ndx == flist.count()) continue; // keep-alive
        if (ndx < 0 || ndx >= flist.count() || is_cleared(*flist.files[static_cast<size_t>(ndx)])) {
            rprintf(FERROR, "Invalid file index: %d (count=%d) [%s]\n", ndx, flist.count(), who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        file_struct &file = *flist.files[static_cast<size_t>(ndx)];
        if (S_ISREG(file.mode)) stats.num_sync_files--;
        std::string fname = local_name ? *local_name : local_fname(file);
        if (opt.verbose > 2) rprintf(FINFO, "recv_files(%s)\n", fname.c_str());
        if (!(iflags & ITEM_TRANSFER)) continue;
        if (!S_ISREG(file.mode)) {
            rprintf(FERROR, "received request to transfer non-regular file: %d [%s]\n", ndx, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        if (phase == 2) {
            rprintf(FERROR, rerr_name(1003), who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        if (!(file.flags & FLAG_REQUESTED) || (file.flags & FLAG_ANSWERED)) {
            // Nothing of it is written: the file it names is not waiting for it.
            rprintf(FERROR, k_not_requested, fname.c_str(), who_am_i());
            report.io_error |= IOERR_GENERAL;
            if (opt.do_xfers) {
                if (opt.metadata_receive) read_metadata(f_in);
                sum_struct s;
                std::vector<int32_t> lens;
                std::vector<int64_t> offsets;
                read_answer_header(f_in, file.file_presence, s, lens, offsets);
                discard_receive_data(f_in, f_out, file.length, file.file_presence);
            }
            continue;
        }
        settle_requests_before(ndx);
        file.flags |= FLAG_ANSWERED;

        std::string display = fname;
        bool print_error = true, excluded = false;
        if (opt.res_org_loc && opt.comp_name) {
            std::string target;
            OrgLocationRestore(fname, *opt.comp_name, "", target, print_error, false, display);
            fname = target;
            excluded = is_exclude_file_for_orgloc_restore(fname);
        }
        stats.num_transferred_files++;
        stats.total_transferred_size = add_saturated(stats.total_transferred_size, file.length);
        stats.current_file_index = ndx;
        if (!opt.do_xfers) {
            log_item(FCLIENT, file, stats, iflags, "");
            continue;
        }

        const std::string basis = basis_name(basis_type, fname, xname);
        const stats_struct initial_stats = stats;

        // The old local copy.
        bool drop = excluded;
        int fd_r = -1;
        int64_t size_r = 0;
        struct stat st {};
        bool have_st = false;
        bool basis_absent = false; // the destination itself, not there
        if (!basis.empty()) {
            fd_r = open(basis.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            basis_absent = fd_r < 0 && errno == ENOENT && basis == fname;
        }
        if (fd_r >= 0) {
            if (fstat(fd_r, &st) < 0) {
                rsyserr(FERROR, errno, "fstat %s failed", full_fname(basis).c_str());
                drop = true;
            } else if (basis == fname && S_ISDIR(st.st_mode)) {
                rprintf(FERROR, rerr_name(1127), full_fname(fname).c_str());
                drop = true;
            } else if (S_ISREG(st.st_mode)) {
                have_st = true;
                size_r = st.st_size;
            }
            if (!have_st) {
                close(fd_r);
                fd_r = -1;
            }
        }
        const mode_t mode = have_st ? dest_mode(file.mode, st.st_mode, true) : dest_mode(file.mode, 0, false);
        if (opt.metadata_receive) read_metadata(f_in);

        // The answer header.
        sum_struct s;
        std::vector<int32_t> lens;
        std::vector<int64_t> offsets;
        if (file.file_presence != 1) {
            if (fd_r >= 0) close(fd_r);
            fd_r = -1;
            size_r = 0;
        }
        if (!read_answer_header(f_in, file.file_presence, s, lens, offsets)) {
            rprintf(FERROR, "%s", rerr_name(MSG_RECEIVE_SUMS_FAILED));
            if (fd_r >= 0) close(fd_r);
            return 1;
        }
        if (drop) {
            if (fd_r >= 0) close(fd_r);
            discard_receive_data(f_in, f_out, file.length, file.file_presence);
            continue;
        }

        Destination dest;
        struct stat dst_st;
        // No second look for a destination that was not there a moment ago.
        const bool dst_exists =
            !basis_absent && lstat(fname.c_str(), &dst_st) == 0 && S_ISREG(dst_st.st_mode);
        if (!open_destination(fname, mode, dst_exists ? &dst_st : nullptr, dest)) {
            const int err = errno;
            if (print_error)
                rsyserr(FERROR, err, "open %s failed", full_fname(opt.res_org_loc ? display : fname).c_str());
            if (fd_r >= 0) close(fd_r);
            discard_receive_data(f_in, f_out, file.length, file.file_presence);
            continue;
        }
        if (dest.in_place && fd_r >= 0 && basis == fname) {
            // The old copy is rewritten while it is read: read a copy of it instead.
            const int copy = snapshot_basis(fd_r);
            close(fd_r);
            fd_r = copy;
            if (fd_r < 0) size_r = 0;
        }
        dest.fd_r = fd_r;
        cur_dest = &dest;
        if (!dest.in_place) cleanup_set(dest.path.c_str(), fname.c_str(), &file, fd_r, dest.fd);

        const int nProgress = fd_r >= 0 ? PROG_INCREMENTAL : PROG_FULL;
        const int ok =
            receive_data_for_restore(f_in, f_out, s, basis, fd_r, size_r, fname, dest.fd, file.length,
                                     nProgress, file.file_presence, display, lens, offsets);
        log_item(opt.log_before_transfer ? FLOG : FINFO, file, initial_stats, iflags, "");
        if (fd_r >= 0) close(fd_r);
        cur_dest = nullptr;

        if (ok) {
            if (close(dest.fd) < 0) {
                rsyserr(FERROR, errno, "close failed on %s", full_fname(fname).c_str());
                exit_cleanup(RERR_FILEIO);
            }
            // Still removed by an early end until it has its name.
            if (!dest.in_place) cleanup_set(dest.path.c_str(), fname.c_str(), &file, -1, -1);
            if (!finish_transfer(fname, dest.path, nullptr, file, true, false))
                report.io_error |= IOERR_GENERAL;
            cleanup_disable();
            continue;
        }
        flush_write_file(dest.fd); // nothing of this file may reach the next one
        close(dest.fd);
        const char *outcome = discard_destination(dest);
        cleanup_disable();
        report_failed(fname, phase, outcome);
    }
}

// --- Restore to the backed-up location.

int create_directory_orgloc_restore(const std::string &fname) {
    const std::string parent = parent_of(fname);
    if (parent.empty() || parent == "/") return 0;
    return create_directory_path(parent + "/", 0777 & ~static_cast<mode_t>(opt.orig_umask));
}

std::string get_fname_for_org_location_restore(const std::string &orgfname) {
    const size_t slash = orgfname.rfind('/');
    const size_t base_start = slash == std::string::npos ? 0 : slash + 1;
    const size_t dot = orgfname.rfind('.');
    const bool has_ext = dot != std::string::npos && dot > base_start;
    auto candidate = [&](int n) {
        if (!has_ext) return orgfname + ".restore." + std::to_string(n);
        return orgfname.substr(0, dot) + ".restore." + std::to_string(n) + orgfname.substr(dot);
    };
    for (int n = 1; n <= k_orgloc_candidates; ++n) {
        const std::string name = candidate(n);
        if (!exists(name) || can_open_rw(name)) return name;
    }
    return candidate(k_orgloc_candidates);
}

int OrgLocationRestore(const std::string &sFileName, const std::string &, const std::string &,
                       std::string &sRstFile, bool &bPrintError, bool generator_call,
                       std::string &display_buf) {
    sRstFile = clean_fname("/" + sFileName, CFN_COLLAPSE_DOT_DOT);
    display_buf = sFileName;
    if (!opt.dry_run && create_directory_orgloc_restore(sRstFile) < 0) {
        const int err = errno;
        bPrintError = false;
        if (!generator_call && err != EEXIST)
            rprintf(FERROR, "permission denied for path [%s]\n", sRstFile.c_str());
    }
    if (exists(sRstFile) && !can_open_rw(sRstFile)) sRstFile = get_fname_for_org_location_restore(sRstFile);
    return 1;
}

void set_orgloc_exclusions(const std::string &folders) {
    orgloc_exclusions = folders;
}

bool is_exclude_file_for_orgloc_restore(const std::string &filepath) {
    size_t start = 0;
    while (start <= orgloc_exclusions.size()) {
        size_t end = orgloc_exclusions.find(':', start);
        if (end == std::string::npos) end = orgloc_exclusions.size();
        const std::string item = orgloc_exclusions.substr(start, end - start);
        start = end + 1;
        if (item.empty()) continue;
        const std::string folder = clean_fname(item, CFN_COLLAPSE_DOT_DOT);
        if (filepath == folder) return true;
        const std::string prefix = folder == "/" ? folder : folder + "/";
        if (filepath.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

} // namespace vomra
