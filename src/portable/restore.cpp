// Restoring one file from the store. The data file and its side file are
// tested at once; the chunks are decoded on the chunk queue's workers and
// written, in queue order, into a temporary file beside the target. The
// target is replaced only when the restored bytes have the recorded size
// and the MD5 the data file's header gives: a damaged store never leaves a
// file that looks complete but is wrong.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "portable/portable.h"
#include "portable/run.h"
#include "report/progress.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_temp_base_max = 200;
// Restored bytes are written in pieces of about this size.
constexpr size_t k_write_piece = 1 << 20;

struct RestoreFile {
    std::string target, temp, display, data_path;
    StoreLocation loc;
    int64_t size = 0; // recorded source size
    std::string md5;  // from the header
    struct stat data_st {};
    unique_fd out;
    std::string buf;
    Md5Stream md5_done;
    int64_t done_bytes = 0;
    bool failed = false;
    std::string failure;
    bool written = false; // a worker restored the whole file
    StoreFileInfo info;   // for a worker: the data file as read
    unique_fd data_fd;
    std::string user;
};

void fail(RestoreFile &f, const std::string &line) {
    if (f.failed) return;
    f.failed = true;
    f.failure = line;
}

bool flush_out(RestoreFile &f) {
    const char *p = f.buf.data();
    size_t n = f.buf.size();
    while (n) {
        const ssize_t w = write(f.out.get(), p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            fail(f, "error in file write for [" + f.target + "]\n");
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    f.buf.clear();
    return true;
}

// A file whose bytes are all written and checked takes the data file's
// attributes and replaces the target; a failed one leaves no temporary file.
// True when the target was replaced.
bool put_in_place(RestoreFile &f) {
    if (!f.failed) {
        copy_attributes(f.out.get(), f.data_st);
        if (rename(f.temp.c_str(), f.target.c_str()) < 0)
            fail(f, "open [" + f.target + "] failed : " + strerror(errno) + "\n");
    }
    f.out.reset();
    if (f.failed) unlink(f.temp.c_str());
    return !f.failed;
}

// The last step of a file, in queue order: the restored bytes must be
// complete and match the header's MD5 before they replace the target.
void complete_file(RestoreFile &f) {
    prun.in_flight -= f.size;
    if (f.written) {
        prun.size_used += f.size;
        end_progress(f.size, f.display.c_str(), PROG_FULL, "NA", 0, nullptr, 0, nullptr);
        count_result(PR_DONE);
        return;
    }
    if (!f.failed) flush_out(f);
    if (!f.failed && f.done_bytes != f.size)
        fail(f, "restore failed for file [" + f.display + "]. reason: invalid supported files.\n");
    if (!f.failed && f.md5_done.hex() != f.md5)
        fail(f, "[" + f.data_path + "] failed. reason: invalid file for user \n");
    if (!put_in_place(f)) {
        rputs(FERROR, f.failure);
        count_result(PR_FAILED);
        return;
    }
    prun.size_used += f.size;
    end_progress(f.size, f.display.c_str(), PROG_FULL, "NA", 0, nullptr, 0, nullptr);
    count_result(PR_DONE);
}

// A temporary file beside the target, or -1 (errno set).
int open_temp_beside(const std::string &target, std::string &temp) {
    const size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.size() > k_temp_base_max) base.resize(k_temp_base_max);
    temp = dir + "." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) temp.clear();
    return fd;
}

// The message of a target that cannot be created.
std::string open_failure(const std::string &target, int err) {
    if (opt.res_org_loc && opt.comp_name) return "open [" + target + "] failed : " + strerror(err) + "\n";
    return "restore failed for file [" + target + "]. reason: open failed.\n";
}

// A small file, whole, on a worker: the data file's checks, the decoding,
// the digest, and the temporary file renamed into place. Only `f` is
// touched; the caller's completion reports and counts.
void restore_small_file(RestoreFile &f, const AesKey &key) {
    const StoreFileInfo &info = f.info;
    if (info.status != StoreFileStatus::ok || f.md5.empty() || !check_block_matches(f.data_fd.get(), info, f.user.size())) {
        fail(f, "[" + f.data_path + "] failed. reason: invalid file for user \n");
        return;
    }
    thread_local std::vector<unsigned char> plain(static_cast<size_t>(k_coded_chunk_max));
    int n = 0;
    if (f.size > 0) {
        const int64_t len = info.file_size - int64_t(k_trailer_len) - info.chunk_area;
        std::string coded;
        if (len <= 0 || len > k_coded_chunk_max || !read_store_bytes(f.data_fd.get(), info, coded, info.chunk_area, size_t(len))) {
            fail(f, "decryption failed for file " + f.display + " : data error : -3\n");
            return;
        }
        n = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), int(len), plain.data(),
                                    info.trailer_clen, k_coded_chunk_max, key);
        if (n < 0) {
            fail(f, "decryption failed for file " + f.display + " : data error : " + std::to_string(n) + "\n");
            return;
        }
    }
    if (n != f.size) {
        fail(f, "restore failed for file [" + f.display + "]. reason: invalid supported files.\n");
        return;
    }
    f.md5_done.update(plain.data(), size_t(n));
    if (f.md5_done.hex() != f.md5) {
        fail(f, "[" + f.data_path + "] failed. reason: invalid file for user \n");
        return;
    }
    const int out = open_temp_beside(f.target, f.temp);
    if (out < 0) {
        fail(f, open_failure(f.target, errno));
        return;
    }
    f.out.reset(out);
    f.buf.assign(reinterpret_cast<const char *>(plain.data()), size_t(n));
    flush_out(f);
    f.written = put_in_place(f);
}

// Writes one decoded chunk of the file, in queue order.
void take_chunk(RestoreFile &f, const ChunkJob &done, bool last, bool short_read) {
    if (f.failed) return;
    if (short_read || done.out_len < 0) {
        fail(f, "decryption failed for file " + f.display + " : data error : " +
                    std::to_string(short_read ? -3 : done.out_len) + "\n");
        return;
    }
    f.buf.append(reinterpret_cast<const char *>(done.out.data()), size_t(done.out_len));
    f.done_bytes += done.out_len;
    if (f.buf.size() >= k_write_piece && !flush_out(f)) return;
    if (!last) show_progress(f.done_bytes, f.size, f.display.c_str(), PROG_FULL, nullptr, "NA");
}

// Queues the file's chunks: `records` for a large file, the one chunk of
// the chunk area for a small one. The last chunk's job completes the file,
// or a job of its own when the chunks did not all go out.
void queue_chunks(const std::shared_ptr<RestoreFile> &f, int data_fd, const StoreFileInfo &info,
                  const std::vector<sum_buf> &records, bool large) {
    struct Piece {
        int64_t offset;
        int32_t len, clen;
        const sum_buf *rec;
    };
    std::vector<Piece> pieces;
    if (large) {
        for (const sum_buf &r : records) {
            if (r.encrypted_len <= 0) {
                // A record without ciphertext: the file cannot be whole.
                fail(*f, "restore failed for file [" + f->display + "]. reason: invalid supported files.\n");
                continue;
            }
            pieces.push_back({record_chunk_offset(info, r), r.encrypted_len, r.compressed_len, &r});
        }
    } else if (f->size > 0) {
        const int64_t len = info.file_size - int64_t(k_trailer_len) - info.chunk_area;
        pieces.push_back({info.chunk_area, static_cast<int32_t>(std::min<int64_t>(len, INT32_MAX)),
                          info.trailer_clen, nullptr});
    }
    const int64_t chunk_end = info.file_size - (large ? 0 : int64_t(k_trailer_len));
    bool last_queued = false;
    for (size_t i = 0; i < pieces.size() && !f->failed; ++i) {
        const Piece &pc = pieces[i];
        if (pc.len > k_coded_chunk_max || pc.offset < info.chunk_area || pc.offset > chunk_end - pc.len) {
            fail(*f, "decryption failed for file " + f->display + " : data error : -3\n");
            break;
        }
        ChunkJob &j = portable_queue().next();
        j.in.reserve(size_t(k_coded_chunk_max));
        ssize_t got;
        if (pc.offset + pc.len <= int64_t(info.start.size())) {
            memcpy(j.in.data(), info.start.data() + pc.offset, size_t(pc.len));
            got = pc.len;
        } else {
            got = pread(data_fd, j.in.data(), size_t(pc.len), static_cast<off_t>(pc.offset));
        }
        j.len = got < 0 ? 0 : static_cast<int32_t>(got);
        j.compressed_len = pc.clen;
        if (pc.rec) {
            j.record = *pc.rec;
            j.check_record = true;
        }
        j.digest = &f->md5_done;
        const bool last = i + 1 == pieces.size();
        const bool short_read = got != pc.len;
        portable_queue().submit([f, last, short_read](ChunkJob &done) {
            take_chunk(*f, done, last, short_read);
            if (last) complete_file(*f);
        });
        last_queued = last;
        if (!last) check_for_pause_request();
    }
    if (!last_queued) portable_queue().later([f] { complete_file(*f); });
}

void queue_failure(const std::string &line) {
    portable_queue().later([line] {
        rputs(FERROR, line);
        count_result(PR_FAILED);
    });
}

} // namespace

int restore_portable_files(const StoreLocation &loc_in, const std::string &target, const std::string &dest,
                           const std::string &listed, int version, const std::string &display, int64_t *size_out) {
    (void)dest;
    StoreLocation loc = loc_in;
    std::string data_path = loc.data_path();
    std::string side_path = loc.side_path();
    // A version request, or a missing current file: a slot of the version tree.
    int slot = 0;
    if (version > k_versions_kept) {
        queue_failure("IOERROR [" + listed + "], Reason: Path not Found\n");
        return PR_QUEUED;
    }
    if (version > 0) {
        slot = assign_version_number_restore(loc, version);
        if (!slot) {
            queue_failure("IOERROR [" + listed + "], Reason: Path not Found\n");
            return PR_QUEUED;
        }
    }
    if (slot) {
        data_path = loc.version_path(slot);
        side_path = loc.side_version_path(slot);
    }
    unique_fd data_fd;
    StoreFileInfo info = read_store_file(data_path, prun.user, false, &data_fd);
    if (!slot && info.status == StoreFileStatus::open_failed && info.err == ENOENT) {
        // No current file: its newest version stands in.
        const int newest = newest_slot([&loc](int s) { return version_slot_exists(loc, s); });
        if (version_slot_exists(loc, newest)) {
            data_path = loc.version_path(newest);
            side_path = loc.side_version_path(newest);
            info = read_store_file(data_path, prun.user, false, &data_fd);
        }
    }
    if (size_out) *size_out = info.file_size;
    if (info.status == StoreFileStatus::open_failed || !info.regular) {
        // The entry names nothing in the store: reported, not counted.
        const std::string line = info.status == StoreFileStatus::open_failed
                                     ? "IOERROR [" + data_path + "], : " + strerror(info.err) + "\n"
                                     : "skipping \"" + data_path + "\". reason: not a file.\n";
        portable_queue().later([line] { rputs(FERROR, line); });
        return PR_IGNORED;
    }
    if (!info.header_ok) {
        if (is_side_file_name(listed)) return PR_IGNORED;
        queue_failure("[" + data_path + "] failed. reason: invalid file for user \n");
        return PR_QUEUED;
    }
    auto f = std::make_shared<RestoreFile>();
    f->target = target;
    f->display = display;
    f->data_path = data_path;
    f->loc = loc;
    f->md5 = info.md5;
    f->data_st = info.st;

    // A small file ends in its trailer; any other needs its side file.
    unique_fd side_fd;
    const int64_t side_size =
        info.has_trailer ? -1 : read_side_header(side_path, prun.user, info.mtime, false, &side_fd);
    const bool large = side_size != -1;
    std::vector<sum_buf> records;
    if (large) {
        if (side_size < 0 || !read_side_records(side_fd.get(), prun.user.size(), records)) {
            queue_failure("[" + side_path + "] failed. reason: invalid file for user \n");
            return PR_QUEUED;
        }
        f->size = side_size;
    } else {
        if (!info.has_trailer) {
            queue_failure("restore failed for file [" + display + "]. reason: invalid supported files.\n");
            return PR_QUEUED;
        }
        f->size = info.trailer_size;
    }

    struct stat tst {};
    if (lstat(target.c_str(), &tst) == 0 && S_ISREG(tst.st_mode) && tst.st_size == f->size &&
        tst.st_mtime == info.st.st_mtime) {
        portable_queue().later([f] {
            sync_display_for_client(f->display.c_str(), f->size);
            count_result(PR_IN_SYNC);
        });
        return PR_QUEUED;
    }
    if (!space_available(f->size) && !opt.res_org_loc) {
        portable_queue().drain();
        if (check_if_device_connected(prun.space_path, true))
            rprintf(FERROR, "unable to backup [%s]. reason: not enough free space on device.\n", target.c_str());
        return PR_STOP;
    }
    prun.in_flight += f->size;
    if (!large) {
        f->user = prun.user;
        f->data_fd = std::move(data_fd);
        f->info = std::move(info);
        portable_queue().submit_task([f](const AesKey &key) { restore_small_file(*f, key); },
                                     [f] { complete_file(*f); });
        return PR_QUEUED;
    }
    if (info.status != StoreFileStatus::ok || f->md5.empty() || !check_block_matches(data_fd.get(), info, prun.user.size())) {
        prun.in_flight -= f->size;
        queue_failure("[" + data_path + "] failed. reason: invalid file for user \n");
        return PR_QUEUED;
    }
    const int out = open_temp_beside(target, f->temp);
    if (out < 0) {
        prun.in_flight -= f->size;
        queue_failure(open_failure(target, errno));
        return PR_QUEUED;
    }
    f->out.reset(out);
    queue_chunks(f, data_fd.get(), info, records, large);
    return PR_QUEUED;
}

} // namespace vomra
