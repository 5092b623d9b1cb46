/*
 * Serves the sending side of a transfer: it reads file requests from the peer and answers each
 * with a header and the data that match_sums produces. Requests come in phases, each ended by an
 * index of -1. When a chunk pipe is in use, headers, data and end-of-file work queue in it, so
 * anything written directly must first drain it to keep the stream in order. The version stamp,
 * the statistics and the checksum seed carry state from one request to the next.
 */
#include "transfer/sender.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/keys.h"
#include "report/escape.h"
#include "report/itemlog.h"
#include "report/progress.h"
#include "transfer/fileio.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/chunk_pipe.h"
#include "transfer/match.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/clock.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr int k_keepalive_flags = ITEM_IS_NEW;
constexpr int k_old_protocol_flags = ITEM_TRANSFER | 0x10000;
constexpr unsigned char k_basis_self = 0x80;
constexpr int64_t k_skip_file_seed = -999;
constexpr uint8_t k_flag_sent = 0x02;
constexpr size_t k_xname_max = 4096;

// Text of 32 characters or more is cut to 32; anything shorter, including an empty string, gives
// "NA".
std::string cut_or_na(const std::string &text) { return text.size() >= 32 ? text.substr(0, 32) : "NA"; }

// The name shown for a file: its root directory, "/" and its full name.
std::string display_name(const file_struct &file) {
    // Without a root the full name stands alone. The slash is added only when missing, so roots
    // "/data" and "/data/" give the same name.
    if (file.root.empty()) return f_name(file);
    std::string name = file.root;
    if (name.back() != '/') name += '/';
    return name + f_name(file);
}

// How the per-file messages name a file: "[name]", or with "--seekid"
// "[name$$$seek id$$$checksum]".
std::string shown_name(const std::string &name, const file_struct &file) {
    if (!opt.seekid) return full_fname(name);
    return full_fname_seekid(name, file.complete_path_seek_id, file.full_file_checksum);
}

// The last entry reported as in sync at an end of phase ("--sync").
void report_in_sync(file_list &flist) {
    if (flist.files.empty()) return;
    const file_struct &file = *flist.files.back();
    const std::string name = display_name(file);
    const double len = static_cast<double>(file.length);
    char line[k_report_max];
    if (opt.xml_output) {
        snprintf(line, sizeof line,
                 "<item offset=\"%.0f\" size=\"%.0f\" tottrf_sz=\"%.0f\" tot_sz=\"%.0f\" cum_size=\"%lld\" per=\"%d%%\" "
                 "rate_trf=\"%.2f%s\" remain_time=\"%d:%d:%d\" trf_type=\"FILE IN SYNC\" fname=\"%s\"/>\n",
                 len, len, static_cast<double>(stats.total_trfsize + syncfilesize()),
                 static_cast<double>(stats.total_size), static_cast<long long>(cuminctrfsize()), 100, 0.00, "kB/s", 0,
                 0, 0, replace_items_for_xml(name).c_str());
    } else {
        snprintf(line, sizeof line,
                 "[%15.0f] [%15.0f] [%15.0f] [%15.0f] [%lld] [%3d%%] [%7.2f%s] [%4d:%02d:%02d] [FILE IN SYNC] [%s]\n",
                 len, len, static_cast<double>(stats.total_trfsize + syncfilesize()),
                 static_cast<double>(stats.total_size), static_cast<long long>(cuminctrfsize()), 100, 0.00, "kB/s", 0,
                 0, 0, name.c_str());
    }
    // The XML-escaped name is passed here in both output forms, although the plain line above
    // holds the raw one.
    show_progress(0, file.length, replace_items_for_xml(name).c_str(), 1, line, "NA");
    // Cleared once reported, so the next phase end prints a line only if more in-sync bytes were
    // added meanwhile.
    set_syncfilesize(0);
}

// The format must take two ints and then the role as a string, in that order.
[[noreturn]] void protocol_failure(const char *format, int a, int b) {
    rprintf(FERROR, format, a, b, who_am_i());
    exit_cleanup(RERR_PROTOCOL);
}

} // namespace

// Reads the flags, then the basis byte and the name only if their flag bits are set;
// encode_ndx_and_attrs writes in the same order, and both must change together.
int read_item_attrs(int f_in, int f_out, int ndx, unsigned char &basis_type, std::string &xname) {
    basis_type = k_basis_self;
    xname.clear();
    // Older protocols send no flags, so nothing is read and the item counts as a transfer.
    if (stream.protocol_version < 29) return k_old_protocol_flags;
    const int iflags = static_cast<int>(read_shortint(f_in));
    if (iflags & ITEM_BASIS_TYPE_FOLLOWS) basis_type = read_byte(f_in);
    if (iflags & ITEM_XNAME_FOLLOWS) read_vstring(f_in, xname, k_xname_max);
    // Passing f_out as -1 suppresses the echo; send_files does so because it must drain its pipe
    // before writing one.
    if (!(iflags & ITEM_TRANSFER) && f_out >= 0) write_ndx_and_attrs(f_out, ndx, iflags, basis_type, xname);
    return iflags;
}

namespace {

// The item's index and attributes as write_ndx_and_attrs sends them.
std::string encode_ndx_and_attrs(int ndx, int iflags, unsigned char basis_type, const std::string &xname) {
    std::string out;
    append_int32(out, ndx);
    if (stream.protocol_version < 29) return out;
    append_shortint(out, static_cast<unsigned>(iflags));
    if (iflags & ITEM_BASIS_TYPE_FOLLOWS) out += char(basis_type);
    if (iflags & ITEM_XNAME_FOLLOWS) out += vstring_prefix(xname.size()) + xname;
    return out;
}

// The user-name block: the user name coded with the login key.
std::string user_block() {
    // The block goes out as the coded length, the coded bytes and then the compressed length. A
    // result of 0 or less from the coder ends the run, so no partial block is sent.
    unsigned char coded[4196];
    int compressed_len = 0;
    const std::string &user = login.usrname;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(user.data()), static_cast<int>(user.size()),
                                  coded, &compressed_len, sizeof coded, aes_key_login_enc, true);
    if (n <= 0) {
        rprintf(FERROR, "%s", rerr_name(MSG_ERROR_IN_COMPRESSION));
        exit_cleanup(RERR_OK);
    }
    std::string out;
    append_int32(out, n);
    out.append(reinterpret_cast<const char *>(coded), size_t(n));
    append_int32(out, compressed_len);
    return out;
}

} // namespace

void write_ndx_and_attrs(int f_out, int ndx, int iflags, unsigned char basis_type, const std::string &xname) {
    const std::string bytes = encode_ndx_and_attrs(ndx, iflags, basis_type, xname);
    write_buf(f_out, bytes.data(), bytes.size());
}

void handshaking_at_client(int f) {
    const std::string block = user_block();
    write_buf(f, block.data(), block.size());
}

int64_t get_timebased_index() {
    const int64_t us = now_us();
    // Seconds move up by nine digits and microseconds fill the lowest six, so later times give
    // larger numbers: second 1700000000 with 5 microseconds gives 1700000000000000005.
    return us / 1000000 * 1000000000 + us % 1000000;
}

namespace {

// The chunk pipe of the running send_files, for the stream's barrier.
ChunkPipe *run_pipe = nullptr;

// The barrier is registered as a plain function without an object, hence the file-level pointer;
// with no pipe open this does nothing.
void drain_run_pipe() {
    if (run_pipe) run_pipe->drain();
}

// The sender run's chunk pipe, opened for the first file sent: files are
// read and matched while earlier ones are coded, and everything they write
// or show goes through the pipe in order. Anything else written or shown
// waits for what it holds (drain()); so does the stream before it waits for
// the server or shows a server message.
class RunPipe {
  public:
    explicit RunPipe(int f_out) : f_out_(f_out) {}
    RunPipe(const RunPipe &) = delete;
    RunPipe &operator=(const RunPipe &) = delete;
    // The barrier and the pointer are cleared before the member pipe_ is destroyed, so the stream
    // cannot call into a pipe that is gone.
    ~RunPipe() {
        if (!pipe_) return;
        io_set_output_barrier(nullptr);
        run_pipe = nullptr;
    }
    // Null when the work is done in line: at high verbosity the trace
    // lines show each step as it happens, and without worker threads.
    ChunkPipe *get() {
        // tried_ limits this to one attempt: if open() gives nothing, later files are handled in
        // line without trying again.
        if (!pipe_ && !tried_ && opt.verbose <= 2) {
            tried_ = true;
            pipe_ = ChunkPipe::open(aes_key, f_out_);
            if (pipe_) {
                run_pipe = pipe_.get();
                io_set_output_barrier(drain_run_pipe);
            }
        }
        return pipe_.get();
    }
    void drain() {
        if (pipe_) pipe_->drain();
    }

  private:
    int f_out_;
    std::unique_ptr<ChunkPipe> pipe_;
    bool tried_ = false;
};

} // namespace

void send_files(file_list &flist, int f_out, int f_in) {
    const std::string &key_text = content_key_text();
    // The content key must be in place before the first get(), which opens the pipe with it.
    derive_aes_keys(key_text, key_text, &aes_key, nullptr);
    int64_t version_stamp = now_us(); // seconds * 1000000 + microseconds
    if (opt.verbose > 2) rprintf(FINFO, "send_files starting\n");

    RunPipe queue(f_out);
    // The phase number is raised before the test, so protocol 29 and above end at the third -1,
    // older ones at the second.
    const int max_phase = stream.protocol_version >= 29 ? 2 : 1;
    int phase = 0;
    // The user block goes out at most once per phase, with the first file header of that phase.
    bool user_block_due = true;
    while (true) {
        const int32_t ndx = read_int(f_in);
        if (ndx == -1) {
            queue.drain();
            if (++phase > max_phase) {
                unlink_last_version_stamp();
                if (opt.verbose > 2) rprintf(FINFO, "send files finished\n");
                match_report();
                write_int(f_out, -1);
                return;
            }
            // The stamp also moves at a phase end, so no two headers share one: two files get T+1
            // and T+2, the phase end takes T+3 and the next file gets T+4.
            version_stamp++;
            if (opt.verbose > 2) rprintf(FINFO, "send_files phase=%d\n", phase);
            write_int(f_out, -1);
            user_block_due = true;
            if (opt.sync_display && syncfilesize() > 0) report_in_sync(flist);
            continue;
        }

        unsigned char basis_type;
        std::string xname;
        const int iflags = read_item_attrs(f_in, -1, ndx, basis_type, xname);
        if (stream.protocol_version >= 29 && !(iflags & ITEM_TRANSFER)) {
            // Echoed at once, after what is queued.
            queue.drain();
            write_ndx_and_attrs(f_out, ndx, iflags, basis_type, xname);
        }
        // Must stand before the range check: a keep-alive carries the index just past the last
        // file, which that check would refuse.
        if (iflags == k_keepalive_flags && ndx == flist.count()) continue;
        if (ndx < 0 || ndx >= flist.count()) {
            queue.drain();
            protocol_failure("Invalid file index: %d (count=%d) [%s]\n", ndx, flist.count());
        }
        // Keep-alive flags with the index of a real file are a protocol error.
        if (iflags == k_keepalive_flags) {
            queue.drain();
            rprintf(FERROR, "Invalid itemized flag word: %x [%s]\n", iflags, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        file_struct &file = *flist.files[static_cast<size_t>(ndx)];
        if ((iflags & ITEM_TRANSFER) && !S_ISREG(file.mode)) {
            queue.drain();
            rprintf(FERROR, "received request to transfer non-regular file: %d [%s]\n", ndx, who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        const std::string fname = display_name(file);
        if (opt.verbose > 2) rprintf(FINFO, "send_files(%d, %s)\n", ndx, fname.c_str());
        if (!(iflags & ITEM_TRANSFER)) continue;
        // The last phase of protocol 29 and above carries no transfers, so a request for data here
        // ends the run.
        if (phase == 2) {
            queue.drain();
            rprintf(FERROR, rerr_name(1003), who_am_i());
            exit_cleanup(RERR_PROTOCOL);
        }
        updating_basis_file = opt.inplace && (stream.protocol_version < 29 || basis_type == k_basis_self);
        stats.total_transferred_size += file.length;
        stats.num_transferred_files++;
        stats.current_file_index = ndx;

        // A dry run echoes the header and reads no block list, so the requester must not send one.
        if (!opt.do_xfers) {
            queue.drain();
            log_item(FCLIENT, file, stats, iflags, "");
            write_ndx_and_attrs(f_out, ndx, iflags, basis_type, xname);
            continue;
        }
        // Copied after the counters above were raised, so the copy includes this file. The
        // end-of-file log line may run when later files have already changed the shared
        // statistics.
        const stats_struct initial_stats = stats;
        // Read before the file is opened, so that a file that cannot be opened still has its whole
        // request consumed; left unread, the list would be taken for the next file index.
        sum_struct s = receive_sums(f_in);
        // The seed is tested only after the request has been read in full; the request is then
        // dropped with nothing sent, and the loop goes on with the next index.
        if (checksum_seed == k_skip_file_seed) continue;

        int fd = open(fname.c_str(), O_RDONLY);
        if (fd < 0) {
            // Saved at once, because draining the pipe can change errno.
            const int err = errno;
            queue.drain();
            // A file deleted since it was listed is recorded separately from other open errors; in
            // both cases the loop goes on with the next request.
            if (err == ENOENT) {
                report.io_error |= IOERR_VANISHED;
                rprintf(FERROR, rerr_name(MSG_PATH_NOT_FOUND), shown_name(fname, file).c_str());
            } else {
                report.io_error |= IOERR_GENERAL;
                rprintf(FERROR, "SFERROR %s, Reason: %s\n", shown_name(fname, file).c_str(), strerror(err));
            }
            continue;
        }
        struct stat st;
        if (fstat(fd, &st) < 0) {
            const int err = errno;
            queue.drain();
            report.io_error |= IOERR_GENERAL;
            if (opt.seekid)
                rsyserr(FERROR, err, "fstat failed [%s$$$%s$$$%s]]", fname.c_str(),
                        file.complete_path_seek_id.c_str(), file.full_file_checksum.c_str());
            else
                rsyserr(FERROR, err, "fstat failed");
            close(fd);
            return;
        }
        SendFileInfo info;
        info.fname = fname;
        info.no_deflate = skip_deflate_for_file(fname, st.st_size);
        info.initial_checksum = cut_or_na(file.full_file_checksum);
        info.seek_id = cut_or_na(file.complete_path_seek_id);
        map_struct mbuf;
        // An empty file is not mapped: only its descriptor is stored, and it still passes through
        // match_sums and unmap_file.
        if (st.st_size > 0) {
            mbuf = map_file(fd, st.st_size, map_window_size(s.blength), s.blength);
            info.mapped = true;
            if (opt.verbose > 2)
                rprintf(FINFO, "send_files mapped %s of size %.0f\n", fname.c_str(), static_cast<double>(st.st_size));
        } else {
            mbuf.fd = fd;
        }

        ChunkPipe *pipe = queue.get();
        // Built as one string in wire order: index and attributes, version stamp, user block when
        // due, checksum seed. In the pipe it stays behind the data of earlier files and ahead of
        // its own.
        std::string header = encode_ndx_and_attrs(ndx, iflags, basis_type, xname);
        header += encode_longint(++version_stamp);
        if (user_block_due && !opt.backup_log) header += user_block();
        user_block_due = false;
        header += encode_longint(checksum_seed);
        if (pipe)
            pipe->push_raw(header);
        else
            write_buf(f_out, header.data(), header.size());
        if (opt.verbose > 2) rprintf(FINFO, "calling match_sums %s\n", fname.c_str());
        // Name and stamp are copied for the queued call, since version_stamp moves on with the
        // next file while the call may still be waiting.
        if (version_stamp > 0 && opt.chkfile_from) {
            const std::string name = f_name(file);
            const int64_t stamp = version_stamp;
            if (pipe)
                pipe->push_call([name, stamp](const unsigned char *) { write_sums(name, stamp); });
            else
                write_sums(name, stamp);
        }
        info.version = version_stamp;

        // After the file's end: its line, and a read error found on the way.
        auto read_error = std::make_shared<int>(0);
        // The error sits behind a shared pointer because unmap_file supplies it only after this
        // function object is built. The file entry is held by reference, so flist must outlive the
        // queued calls.
        FileDone done = [&file, initial_stats, iflags, fname, read_error](int ok) {
            if (ok) {
                log_item(opt.log_before_transfer ? FLOG : FINFO, file, initial_stats, iflags, "");
                if (opt.verbose > 2) rprintf(FINFO, "sender finished %s\n", fname.c_str());
                file.flags |= k_flag_sent;
            }
            // Checked apart from ok, so a file that was logged as sent can still report a read
            // error.
            if (!*read_error) return;
            const std::string app = opt.app_id.value_or("");
            if (app != "MAC" && app != "WIN") {
                report.io_error |= IOERR_GENERAL;
                rsyserr(FERROR, *read_error, "read errors mapping %s", shown_name(fname, file).c_str());
            }
        };
        // Through the pipe, which holds copies of the data, the file is done
        // with here and its end comes when the pipe gets there.
        const int ok = match_sums(f_out, s, mbuf, st.st_size, info, pipe, done);
        *read_error = unmap_file(mbuf);
        close(fd);
        // With a pipe, done was handed to match_sums and runs from the queue; calling it here too
        // would log the file twice.
        if (!pipe) done(ok);
    }
}

} // namespace vomra
