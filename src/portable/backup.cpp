// Backing up one file into the store: the checks and the version move run
// at once; the chunks are coded on the chunk queue's workers and written,
// and the file completed, in queue order.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unordered_set>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "portable/portable.h"
#include "portable/run.h"
#include "protect/cipher.h"
#include "report/progress.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// The source is read through a window of this size.
constexpr size_t k_read_window = 327680;
constexpr int k_create_retries = 2;
constexpr int k_create_retry_ms = 30;

// Data files being written: a list that names a file twice waits for the
// first copy before it looks at the store's copy again.
std::unordered_set<std::string> busy_paths;

int64_t version_stamp() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    char text[48];
    snprintf(text, sizeof text, "%ld%06ld", static_cast<long>(tv.tv_sec), static_cast<long>(tv.tv_usec));
    return strtoll(text, nullptr, 10);
}

bool no_space_error(int err) {
    return err == ENOSPC || err == EDQUOT;
}

// A file on its way through the queue.
struct BackupFile {
    std::string local, display, dest;
    StoreLocation loc;
    struct stat st {};
    bool large = false;
    int moved_slot = 0; // the slot the previous data file went to (0: none)
    int versions = 1;   // the count written into ":PMVER"
    StoreFileWriter writer;
    Md5Stream md5;
    int64_t enc_total = 0, lit_total = 0, done_bytes = 0;
    int32_t last_clen = 0;
    bool failed = false;
    std::string failure; // the report line of the failure
    bool no_space = false;
    bool complete_with_last = false; // the last chunk's job completes the file
    bool written = false;            // a worker wrote the whole data file
    std::string md5_text;            // its MD5, then
    int open_err = 0;                // the data file could not be created (errno)
    std::string user, framed;        // what a worker needs of the run
    bool deflate = true;
};

void print_item_fields(const BackupFile &f) {
    set_portable_item_fields(f.versions, f.loc.bucket, prun.store_name, f.loc.name);
}

// A failed file leaves nothing new behind and gets its newest version back.
void roll_back(BackupFile &f) {
    unlink(f.loc.data_path().c_str());
    unlink(f.loc.side_path().c_str());
    if (f.moved_slot) restore_version_slot(f.loc, f.moved_slot);
}

const char *write_message(StoreWriteError e) {
    switch (e) {
    case StoreWriteError::seek:
        return "seek failed on file [%s]\n";
    case StoreWriteError::crc:
        return "crc dump failed on file [%s]\n";
    default:
        return "error in file write for [%s]\n";
    }
}

void note_write_error(BackupFile &f, StoreWriteError e) {
    if (f.failed) return;
    f.failed = true;
    f.no_space = no_space_error(f.writer.saved_errno());
    char line[8192];
    snprintf(line, sizeof line, write_message(e), f.loc.data_path().c_str());
    f.failure = line;
}

// The last step of a file, in queue order: complete both files, set their
// attributes and count the result.
void complete_file(BackupFile &f) {
    prun.in_flight -= f.st.st_size;
    busy_paths.erase(f.loc.data_path());
    if (prun.stopped_no_space) {
        // The run stops: what was still on its way is not kept.
        roll_back(f);
        return;
    }
    const std::string md5 = f.written ? f.md5_text : f.md5.hex();
    if (f.open_err && (opt.unc_path || opt.map_drive)) {
        roll_back(f);
        rprintf(FERROR, "failed to open data file [T] [%s] with error %s\n", f.loc.data_path().c_str(),
                strerror(f.open_err));
        exit_at_once(RERR_SYNTAX);
    }
    if (!f.failed && !f.written) {
        if (f.done_bytes != f.st.st_size) {
            f.failed = true;
            f.failure = "SFERROR [" + f.local + "], Reason: the file changed while it was read\n";
        } else if (StoreWriteError e = f.writer.finish(md5, f.last_clen, f.versions); e != StoreWriteError::none) {
            note_write_error(f, e);
        }
    }
    if (f.failed) {
        roll_back(f);
        if (f.no_space) {
            prun.stopped_no_space = true;
            if (device_reachable_after_waits(prun.p))
                rprintf(FERROR, "unable to backup [%s]. reason: not enough free space on device.\n", f.local.c_str());
            return;
        }
        rputs(FERROR, f.failure);
        count_result(PR_FAILED);
        return;
    }
    if (!f.written) {
        if (f.large) copy_attributes(f.writer.side_fd(), f.st);
        copy_attributes(f.writer.data_fd(), f.st);
    }
    prun.size_used += f.writer.data_size() + f.writer.side_size();
    print_item_fields(f);
    end_progress(f.st.st_size, f.display.c_str(), PROG_FULL_CHECKSUM, md5.c_str(), 0, nullptr, 0, nullptr);
    count_result(PR_DONE);
}

// Creates the data file (read too: its check block is taken from what was
// written), making its folders when the first try fails. Safe on a worker.
unique_fd create_data_file(const std::string &path) {
    for (int attempt = 0;; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || attempt == k_create_retries) return unique_fd(fd);
        const int err = errno;
        create_directory_path(path.substr(0, path.rfind('/') + 1), 0777 & ~static_cast<mode_t>(opt.orig_umask));
        portable_sleep(k_create_retry_ms);
        errno = err;
    }
}

// A source of at most 32768 bytes, whole, on a worker: read, digest, code,
// and write its data file in one piece. Only `f` is touched; the caller's
// completion reports and counts.
void write_small_file(BackupFile &f, const AesKey &key) {
    const int64_t size = f.st.st_size;
    unique_fd src(open(f.local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) {
        const int err = errno;
        f.failed = true;
        f.failure = err == ENOENT ? "IOERROR " + f.local + ", Reason: Path not Found\n"
                                  : "SFERROR [" + f.local + "], Reason: " + strerror(err) + "\n";
        return;
    }
    thread_local std::vector<char> plain(static_cast<size_t>(k_store_small_max) + 1);
    thread_local std::vector<unsigned char> coded(static_cast<size_t>(k_coded_chunk_max));
    size_t got = 0;
    while (got < plain.size()) {
        const ssize_t n = read(src.get(), plain.data() + got, plain.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            f.failed = true;
            f.failure = "SFERROR [" + f.local + "], Reason: " + strerror(errno) + "\n";
            return;
        }
        if (n == 0) break;
        got += size_t(n);
    }
    if (int64_t(got) != size) {
        f.failed = true;
        f.failure = "SFERROR [" + f.local + "], Reason: the file changed while it was read\n";
        return;
    }
    f.md5.update(plain.data(), got);
    f.md5_text = f.md5.hex();
    int coded_len = 0;
    if (got > 0) {
        coded_len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(plain.data()), int(got),
                                          coded.data(), &f.last_clen, k_coded_chunk_max, key, f.deflate,
                                          Deflater::fast);
        if (coded_len <= 0) {
            f.failed = true;
            f.failure = "error in compression\n";
            return;
        }
    }
    unique_fd data = create_data_file(f.loc.data_path());
    if (!data) {
        f.open_err = errno;
        f.failed = true;
        f.failure = "failed to open data file [" + f.loc.data_path() + "] with error " + strerror(f.open_err) + "\n";
        return;
    }
    StoreWriteError e = f.writer.start(std::move(data), unique_fd(), f.user, static_cast<int64_t>(f.st.st_mtime), size,
                                       f.framed);
    if (e == StoreWriteError::none && coded_len > 0) e = f.writer.add_chunk(coded.data(), size_t(coded_len), nullptr);
    if (e == StoreWriteError::none) e = f.writer.finish(f.md5_text, f.last_clen, f.versions);
    if (e != StoreWriteError::none) {
        note_write_error(f, e);
        return;
    }
    copy_attributes(f.writer.data_fd(), f.st);
    f.done_bytes = size;
    f.written = true;
}

// Writes one coded chunk of the file, in queue order.
void take_chunk(BackupFile &f, ChunkJob &done, bool last_known) {
    if (f.failed || prun.stopped_no_space) return;
    if (done.out_len <= 0) {
        f.failed = true;
        f.failure = "error in compression\n";
        return;
    }
    sum_buf *rec = nullptr;
    if (f.large) {
        done.record.file_relative_offset = f.lit_total;
        done.record.encrypted_offset = f.enc_total;
        rec = &done.record;
    }
    f.lit_total += done.len;
    f.enc_total += done.out_len;
    f.last_clen = done.out_clen;
    if (StoreWriteError e = f.writer.add_chunk(done.out.data(), size_t(done.out_len), rec); e != StoreWriteError::none) {
        note_write_error(f, e);
        return;
    }
    f.done_bytes += done.len;
    if (!last_known) {
        print_item_fields(f);
        show_progress(f.done_bytes, f.st.st_size, f.display.c_str(), PROG_FULL_CHECKSUM, nullptr, "NA");
    }
}

// Reads the source and queues its chunks. The file is completed by its last
// chunk's job when the source ended where its size said, else by a job of
// its own after it.
void queue_chunks(std::shared_ptr<BackupFile> f, int src_fd) {
    const bool deflate = !skip_deflate_for_file(f->local, f->st.st_size);
    const int64_t stamp = version_stamp();
    // One window for every file of the run.
    static std::vector<char> window(k_read_window);
    int64_t pos = 0;
    bool clean = true;
    while (!f->failed) {
        ssize_t n = read(src_fd, window.data(), window.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            portable_queue().later([f, err] {
                if (f->failed) return;
                f->failed = true;
                f->failure = "SFERROR [" + f->local + "], Reason: " + strerror(err) + "\n";
            });
            clean = false;
            break;
        }
        if (n == 0) break;
        for (ssize_t at = 0; at < n; at += k_chunk_max) {
            const int32_t len = static_cast<int32_t>(std::min<ssize_t>(k_chunk_max, n - at));
            ChunkJob &j = portable_queue().next();
            j.in.reserve(size_t(k_chunk_max));
            memcpy(j.in.data(), window.data() + at, size_t(len));
            j.len = len;
            j.pos = pos;
            j.large = f->large;
            j.version = stamp;
            j.deflate = deflate;
            j.digest = &f->md5;
            pos += len;
            const bool last_known = pos >= f->st.st_size;
            portable_queue().submit([f, last_known](ChunkJob &done) {
                take_chunk(*f, done, last_known);
                if (last_known && f->complete_with_last) complete_file(*f);
            });
            if (!last_known) check_for_pause_request();
        }
        if (pos > f->st.st_size) break; // it grew: the completion reports it
    }
    // No job of the file has run since its last chunk was queued.
    if (clean && pos == f->st.st_size && pos > 0)
        f->complete_with_last = true;
    else
        portable_queue().later([f] { complete_file(*f); });
}

} // namespace

int create_portable_files(const std::string &local, const StoreLocation &loc, const std::string &dest,
                          const struct stat &st, const std::string &display, const std::string &framed) {
    auto f = std::make_shared<BackupFile>();
    f->local = local;
    f->display = display;
    f->dest = dest;
    f->loc = loc;
    f->st = st;
    f->large = st.st_size > k_store_small_max;
    const std::string data_path = loc.data_path();
    if (busy_paths.count(data_path)) portable_queue().drain();

    // A file already in the store with the same size and time needs nothing.
    const StoreFileInfo old = read_store_file(data_path, prun.user, true);
    if (old.header_ok) {
        const int64_t recorded = recorded_source_size(old, loc.side_path(), prun.user, true);
        if (recorded == st.st_size && old.stat_mtime == static_cast<int64_t>(st.st_mtime)) {
            f->versions = old.version_count > 0 ? old.version_count : 1;
            portable_queue().later([f] {
                print_item_fields(*f);
                sync_display_for_client(f->display.c_str(), f->st.st_size);
                count_result(PR_IN_SYNC);
            });
            return PR_QUEUED;
        }
    }

    // A large source must open, and any new copy fit, before the store's
    // copy is touched: a copy that is replaced is freed first, one that
    // becomes a version is not. (A small source is opened by its worker; a
    // failure there puts the store's copy back.)
    unique_fd src;
    if (f->large) src.reset(open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (f->large && !src) {
        const int err = errno;
        const std::string line = err == ENOENT ? "IOERROR " + local + ", Reason: Path not Found\n"
                                               : "SFERROR [" + local + "], Reason: " + strerror(err) + "\n";
        portable_queue().later([line] {
            rputs(FERROR, line);
            count_result(PR_FAILED);
        });
        return PR_QUEUED;
    }
    const bool old_exists = old.status != StoreFileStatus::open_failed || old.err != ENOENT;
    const bool keep_version = old_exists && old.version_count != 0 && !opt.no_version;
    int64_t needed = st.st_size + (st.st_size <= k_store_small_max ? st.st_size / 100 : 0);
    if (old_exists && !keep_version) needed -= old.file_size;
    if (!space_available(needed)) {
        portable_queue().drain();
        if (device_reachable_after_waits(prun.p))
            rprintf(FERROR, "unable to backup [%s]. reason: not enough free space on device.\n", local.c_str());
        return PR_STOP;
    }
    if (old_exists) {
        if (keep_version) f->moved_slot = assign_version_number(loc);
        if (!f->moved_slot) {
            unlink(data_path.c_str());
            unlink(loc.side_path().c_str());
        }
    }
    f->versions = current_version_count(loc);

    if (!f->large) {
        f->user = prun.user;
        f->framed = framed;
        f->deflate = !skip_deflate_for_file(local, st.st_size);
        prun.in_flight += st.st_size;
        busy_paths.insert(data_path);
        portable_queue().submit_task([f](const AesKey &key) { write_small_file(*f, key); },
                                     [f] { complete_file(*f); });
        return PR_QUEUED;
    }
    unique_fd data = create_data_file(data_path);
    if (!data) {
        const int err = errno;
        if (f->moved_slot) restore_version_slot(loc, f->moved_slot);
        if (opt.unc_path || opt.map_drive) {
            portable_queue().drain();
            rprintf(FERROR, "failed to open data file [T] [%s] with error %s\n", data_path.c_str(), strerror(err));
            exit_at_once(RERR_SYNTAX);
        }
        const std::string line =
            "failed to open data file [" + data_path + "] with error " + strerror(err) + "\n";
        portable_queue().later([line] {
            rputs(FERROR, line);
            count_result(PR_FAILED);
        });
        return PR_QUEUED;
    }
    unique_fd side;
    if (f->large) {
        side.reset(open(loc.side_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!side) {
            const std::string line = "failed to open support file [" + loc.side_path() + "]\n";
            unlink(data_path.c_str());
            if (f->moved_slot) restore_version_slot(loc, f->moved_slot);
            portable_queue().later([line] {
                rputs(FERROR, line);
                count_result(PR_FAILED);
            });
            return PR_QUEUED;
        }
    }
    if (StoreWriteError e = f->writer.start(std::move(data), std::move(side), prun.user,
                                            static_cast<int64_t>(st.st_mtime), st.st_size, framed);
        e != StoreWriteError::none)
        note_write_error(*f, e);
    prun.in_flight += st.st_size;
    busy_paths.insert(data_path);
    queue_chunks(f, src.get());
    return PR_QUEUED;
}

} // namespace vomra
