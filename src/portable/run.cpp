/*
 * Carries what a portable run shares: the result counters and space accounting in prun, the checks
 * for drive, free space and pause, the store path and folder helpers, and the chunk queue. Callers
 * take a job from next(), fill it and submit() it, or hand over a whole task or a bare action.
 * Coding and decoding run on the pipe's workers, while digests and completions follow in queue
 * order, so completions can write output and count results in sequence. Without threads, the same
 * calls do their work before they return. The queue must be opened before portable_queue() is
 * used.
 */
#include "portable/run.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "protect/pathcrypt.h"
#include "transfer/token.h"
#include "util/log.h"
#include "util/ordered_pipe.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

PortableRun prun;

namespace {

constexpr int k_pause_every = 20;
constexpr int k_pause_wait_ms = 5000;
constexpr int k_device_wait_ms = 5000;
constexpr size_t k_pause_read = 4;

int64_t statvfs_free(const std::string &path) {
    struct statvfs vfs {};
    // A result of -1 means unknown, and space_available() then lets the file go ahead.
    if (statvfs(path.c_str(), &vfs) < 0) return -1;
    return static_cast<int64_t>(vfs.f_bsize) * static_cast<int64_t>(vfs.f_bfree);
}

void real_sleep(int ms) {
    msleep(ms);
}

// Both pointers stay non-null, because their setters put the default back when given null, so
// callers need no test.
FreeSpaceProbe g_probe = statvfs_free;
PortableSleeper g_sleeper = real_sleep;

struct PauseState {
    int calls = 0;
    std::string start_dir;
};
PauseState pause_state;

// The number at the start of the pause file (relative names: here, then in
// the folder the run started in); nothing when it cannot be read.
bool read_pause_value(long &value) {
    // The setting must be present here; check_for_pause_request() tests it before calling.
    const std::string &name = *opt.bwfilefrom;
    int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && !name.empty() && name[0] != '/') {
        const std::string dir = !pause_state.start_dir.empty() ? pause_state.start_dir : opt.bw_client_path;
        if (!dir.empty()) fd = open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) return false;
    // One byte more than is read, for the terminator. Just the first four bytes of the file count:
    // "-1" and a newline gives -1, while "12345" gives 1234.
    char buf[k_pause_read + 1] = {};
    ssize_t n;
    while ((n = read(fd, buf, k_pause_read)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    char *end = nullptr;
    value = strtol(buf, &end, 10);
    // strtol leaves end at the start of the buffer when it finds no number, which tells such text
    // from a real 0.
    return end != buf;
}

} // namespace

// PR_QUEUED, PR_IGNORED and PR_STOP fall through to the default and change no counter. A queued
// file is counted when its completion calls this again with the final result.
void count_result(int result) {
    switch (result) {
    case PR_DONE:
        ++prun.done;
        break;
    case PR_IN_SYNC:
        ++prun.in_sync;
        break;
    case PR_FAILED:
        ++prun.failed;
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------- drive and space

int check_if_device_connected(const std::string &p, bool report) {
    // Walks up from the full path until something exists. For "/mnt/usb/a" it tries that, then
    // "/mnt/usb", then "/mnt"; the root itself is not tried, since it would exist even with the
    // drive gone.
    std::string path = clean_fname(p);
    int first_err = 0;
    while (path.size() > 1 && path != ".") {
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) return 1;
        const int err = errno;
        // The error kept for the message is that of the full path, not of a parent tried later.
        if (!first_err) first_err = err;
        // An error outside this list does not say that the path is absent, so it ends the walk as
        // connected.
        if (err != ENOTDIR && err != ENOENT && err != EBADF && err != EACCES && err != EFAULT) return 1;
        const size_t slash = path.rfind('/');
        if (slash == std::string::npos || slash == 0) break;
        path.resize(slash);
    }
    // Nothing of the path exists below the root: the drive is gone.
    if (report) rprintf(FERROR, "error: device is not connected [%s]\n", strerror(first_err ? first_err : ENOENT));
    return 0;
}

// Waits at most twice, 10 seconds together, for a drive that comes back. The first two checks are
// silent, so a lasting failure is reported once, by the last.
int device_reachable_after_waits(const std::string &p) {
    if (!check_if_device_connected(p, false)) {
        portable_sleep(k_device_wait_ms);
        if (!check_if_device_connected(p, false)) portable_sleep(k_device_wait_ms);
    }
    return check_if_device_connected(p, true);
}

int64_t measure_free_space(const std::string &path) {
    return g_probe(path);
}

bool space_available(int64_t needed) {
    // Tests against the last measurement to spare a probe per file. With 100 available, 60 used
    // and 20 in flight, a file of 30 needs 110 and forces a new measurement.
    if (needed + prun.size_used + prun.in_flight <= prun.disk_avail_size) return true;
    const int64_t avail = measure_free_space(prun.space_path);
    if (avail < 0) return true; // nothing to go by: a full drive shows in the writes
    prun.disk_avail_size = avail;
    // The new measurement already reflects finished files, so counting them again would be wrong.
    // Bytes in flight stay in the sum, as those files may not be written yet.
    prun.size_used = 0;
    return needed + prun.in_flight <= prun.disk_avail_size;
}

// Returns the previous probe so that a caller can put it back; null selects the statvfs one.
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe) {
    FreeSpaceProbe old = g_probe;
    g_probe = probe ? probe : statvfs_free;
    return old;
}

PortableSleeper set_portable_sleeper(PortableSleeper sleeper) {
    PortableSleeper old = g_sleeper;
    g_sleeper = sleeper ? sleeper : real_sleep;
    return old;
}

void portable_sleep(int milliseconds) {
    g_sleeper(milliseconds);
}

void check_for_pause_request() {
    if (!opt.bwfilefrom) return;
    // The counter is tested before it grows, so calls 1, 21, 41 and so on read the file.
    if (pause_state.calls++ % k_pause_every != 0) return;
    long value = 0;
    // Holds up the calling thread while the file says -1. Another value, or a file that can't be
    // read or has no number, lets the run go on.
    while (read_pause_value(value) && value == -1)
        portable_sleep(k_pause_wait_ms);
}

void set_pause_start_dir(const std::string &dir) {
    pause_state.start_dir = dir;
}

void reset_pause_requests() {
    pause_state.calls = 0;
}

// ---------------------------------------------------------------- names and files

bool frame_store_path(const std::string &plain, std::string &framed) {
    // A framed name longer than k_enchead_max counts as a failure, even if the encryption itself
    // worked.
    return encrypt_carvane_file_path_no_auth(plain, framed, prun.path_enc) == 1 && framed.size() <= k_enchead_max;
}

std::string framing_failure(const std::string &plain) {
    return "file path encryption has failed[" + plain + "]\n";
}

bool unframe_store_path(const std::string &framed, std::string &plain) {
    return decrypt_carvane_file_path_no_auth(framed, plain, prun.path_dec) > 0;
}

int make_store_dirs(const std::string &dir, bool again) {
    // Remembers folders made or found earlier, so that many files in one folder cost no repeated
    // mkdir. `again` bypasses this memory, which matters when a known folder has since been
    // removed. The set has no lock, so calls must not overlap.
    static std::unordered_set<std::string> known;
    std::vector<std::string> missing;
    std::string d = clean_fname(dir);
    while (d.size() > 1 && d != "." && (again || !known.count(d))) {
        missing.push_back(d);
        const size_t slash = d.rfind('/');
        d = slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : d.substr(0, slash);
    }
    const mode_t mode = 0777 & ~static_cast<mode_t>(opt.orig_umask);
    // The list was gathered from the deepest folder upwards, so it is walked backwards to make
    // parents first: for "a/b/c" with "a" known, "a/b" and then "a/b/c". A folder that already
    // exists is no error.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (mkdir(it->c_str(), mode) < 0 && errno != EEXIST) return -1;
        known.insert(*it);
    }
    return 0;
}

void copy_attributes(int fd, const struct stat &st) {
    const timespec times[2] = {st.st_atim, st.st_mtim};
    // A new file is this user's already; only another owner is given back
    // (which takes the right to do so: not reported when it fails).
    if ((st.st_uid != geteuid() || st.st_gid != getegid()) && fchown(fd, st.st_uid, st.st_gid) < 0) {
    }
    // The mask drops the set-user-ID, set-group-ID and sticky bits.
    if (fchmod(fd, st.st_mode & 0777) < 0) {
        // Not reported in portable runs.
    }
    // Must come after the last write to the file, which would change the modification time again.
    // A later restore compares that time and the size to decide that a target is in sync.
    futimens(fd, times);
}

// ---------------------------------------------------------------- chunk queue

struct ChunkQueue::Impl final : OrderedPipe::Jobs {
    // A slot holds one of three things: a chunk `job` with `done`, a `task` with `action` as its
    // completion, or an `action` alone.
    struct Slot {
        ChunkJob job;
        std::function<void(ChunkJob &)> done;
        std::function<void()> action;
        std::function<void(const AesKey &)> task; // a whole job of its own (parallel part)
    };

    // Decoding digests the decoded bytes: the ordered part follows the parallel one.
    Impl(Mode m, const AesKey &key) : mode(m), slots(OrderedPipe::k_slots), pipe(*this, m == Mode::decode) {
        // Threads need a key copy for each worker and a started pipe. If either fails, the partial
        // copies are dropped and a single key serves the calls made inline.
        threaded = copy_keys(key, OrderedPipe::worker_count(), keys) && pipe.start();
        if (!threaded) {
            keys.clear();
            keys.emplace_back();
            keys.back().copy_from(key);
        }
    }

    void parallel(size_t n, size_t worker) override {
        if (slots[n].task)
            slots[n].task(keys[worker]);
        else
            work(slots[n].job, keys[worker]);
    }

    void ordered(size_t n) override { digest(slots[n].job); }

    // Coding digests the plain input, decoding the plain output.
    void digest(ChunkJob &j) {
        if (!j.digest) return;
        if (mode == Mode::code)
            j.digest->update(j.in.data(), size_t(j.len));
        else if (j.out_len > 0)
            j.digest->update(j.out.data(), size_t(j.out_len));
    }

    // Runs a slot's completion. The callback is moved out of the slot first, so whatever it
    // captured, such as a file's shared state, is released when it returns and not when the slot
    // is next used.
    bool finish(size_t n) override {
        Slot &s = slots[n];
        s.task = nullptr;
        if (s.action) {
            std::function<void()> a = std::move(s.action);
            s.action = nullptr;
            a();
        } else if (s.done) {
            std::function<void(ChunkJob &)> d = std::move(s.done);
            s.done = nullptr;
            d(s.job);
        }
        // A file's failure is its own: the queue goes on.
        return true;
    }

    void work(ChunkJob &j, const AesKey &key) {
        j.out.reserve(size_t(k_coded_chunk_max));
        const unsigned char *in = j.in.data();
        if (mode == Mode::code) {
            j.out_clen = 0;
            j.out_len = compress_encrypt_data(in, j.len, j.out.data(), &j.out_clen, k_coded_chunk_max, key, j.deflate,
                                              Deflater::fast);
            // A record is filled just for a chunk of a large file that was coded successfully.
            if (j.out_len > 0 && j.large) {
                int64_t enc_total = 0, lit_total = 0;
                fill_info(j.in.chars(), j.out.data(), j.len, j.out_clen, j.out_len, enc_total, j.record, j.pos,
                          lit_total, j.version);
            }
            return;
        }
        // The checksum covers the stored, still encrypted bytes, so a damaged chunk is rejected
        // before decoding. The negative out_len also keeps digest() from adding anything.
        if (j.check_record) {
            char sum[k_sum_length];
            store_checksum2(j.in.chars(), size_t(j.len), sum);
            if (memcmp(sum, j.record.compressed_sum2, k_sum_length) != 0) {
                j.out_len = -3; // Z_DATA_ERROR: the stored bytes are not the ones recorded
                return;
            }
        }
        j.out_len = decrypt_decompress_data(in, j.len, j.out.data(), j.compressed_len, k_coded_chunk_max, key);
    }

    // Wraps `f` so that the waiting before_next() actions run first.
    template <typename F> auto with_pending(F f) {
        std::vector<std::function<void()>> before;
        // The swap empties `pending`, so an action is attached to one job. After before_next(A),
        // before_next(B) and submit(C), the completion runs A, B, then C.
        before.swap(pending);
        return [before = std::move(before), f = std::move(f)](auto &...args) {
            for (const auto &b : before)
                b();
            f(args...);
        };
    }

    Mode mode;
    std::vector<std::function<void()>> pending; // before_next() actions not yet attached
    size_t current = 0; // the slot next() handed out
    std::vector<AesKey> keys;
    std::vector<Slot> slots;
    OrderedPipe pipe; // last: its workers stop before the slots go
    bool threaded = false;
};

ChunkQueue::ChunkQueue(Mode mode, const AesKey &key) : impl_(std::make_unique<Impl>(mode, key)) {}

ChunkQueue::~ChunkQueue() {
    // Runs while impl_ still exists, since the outstanding completions use its slots.
    drain();
}

ChunkJob &ChunkQueue::next() {
    // submit() works on `current`, so the job must be filled and submitted before next() is called
    // again. Without threads, slot 0 serves every chunk, as its job is finished when submit()
    // returns.
    impl_->current = impl_->threaded ? impl_->pipe.next_slot() : 0;
    Impl::Slot &s = impl_->slots[impl_->current];
    // The slot's buffers stay for the next chunk that uses it.
    ChunkJob &j = s.job;
    j.len = j.compressed_len = 0;
    j.large = j.check_record = false;
    j.deflate = true;
    j.pos = j.version = 0;
    j.record = sum_buf{};
    j.digest = nullptr;
    j.out_len = j.out_clen = 0;
    // Leftovers would be run in place of the chunk: parallel() prefers a task, and finish()
    // prefers an action.
    s.done = nullptr;
    s.action = nullptr;
    s.task = nullptr;
    return j;
}

void ChunkQueue::submit(std::function<void(ChunkJob &)> done_in) {
    std::function<void(ChunkJob &)> done = impl_->with_pending(std::move(done_in));
    Impl::Slot &s = impl_->slots[impl_->current];
    if (!impl_->threaded) {
        impl_->work(s.job, impl_->keys[0]);
        impl_->digest(s.job);
        done(s.job);
        return;
    }
    s.done = std::move(done);
    // The ordered part is asked for just when the job has a digest to feed.
    impl_->pipe.submit(true, s.job.digest != nullptr);
}

void ChunkQueue::submit_task(std::function<void(const AesKey &)> work, std::function<void()> done_in) {
    std::function<void()> done = impl_->with_pending(std::move(done_in));
    if (!impl_->threaded) {
        work(impl_->keys[0]);
        done();
        return;
    }
    Impl::Slot &s = impl_->slots[impl_->pipe.next_slot()];
    s.task = std::move(work);
    s.action = std::move(done);
    s.done = nullptr;
    // The task does its own digest, so the pointer a former chunk left in the slot is cleared.
    s.job.digest = nullptr;
    impl_->pipe.submit(true, false);
}

void ChunkQueue::before_next(std::function<void()> action) {
    impl_->pending.push_back(std::move(action));
}

void ChunkQueue::later(std::function<void()> action_in) {
    std::function<void()> action = impl_->with_pending(std::move(action_in));
    if (!impl_->threaded) {
        action();
        return;
    }
    // The action takes a slot of its own, so a message or count comes after the completions of
    // files queued earlier.
    Impl::Slot &s = impl_->slots[impl_->pipe.next_slot()];
    s.action = std::move(action);
    s.done = nullptr;
    s.task = nullptr;
    s.job.digest = nullptr;
    impl_->pipe.submit(false, false);
}

void ChunkQueue::drain() {
    if (impl_->threaded) impl_->pipe.drain();
    // Actions that no later job picked up still run, after everything already queued.
    for (const auto &b : impl_->pending)
        b();
    impl_->pending.clear();
}

namespace {
std::unique_ptr<ChunkQueue> g_queue;
} // namespace

void open_portable_queue(ChunkQueue::Mode mode, const AesKey &key) {
    g_queue = std::make_unique<ChunkQueue>(mode, key);
}

ChunkQueue &portable_queue() {
    return *g_queue;
}

void close_portable_queue() {
    // Drained before the reset, because reset() clears g_queue before destroying the queue, and a
    // completion that calls portable_queue() would then find null.
    if (g_queue) g_queue->drain();
    g_queue.reset();
}

} // namespace vomra
