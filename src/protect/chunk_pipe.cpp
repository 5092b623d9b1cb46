#include "protect/chunk_pipe.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <system_error>

#include "protect/token.h"
#include "transfer/io.h"
#include "util/exit.h"

namespace vomra {

namespace {

// Enough chunks in flight to keep the workers busy while the caller reads and
// checksums; about 1.5 MiB of buffers.
constexpr size_t k_slots = 16;

// Two workers: one codes while the other takes the MD5 or codes as well. More
// would only compete with the caller and the peer for the processors.
size_t worker_count() {
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

// The pipe of this process, for the exit routine (at most one at a time).
std::atomic<ChunkPipe *> active_pipe{nullptr};

} // namespace

std::unique_ptr<ChunkPipe> ChunkPipe::open(const AesKey &key, bool deflate, const LiteralSink &sink) {
    ChunkPipe *none = nullptr;
    std::unique_ptr<ChunkPipe> pipe(new ChunkPipe(deflate, sink));
    if (!active_pipe.compare_exchange_strong(none, pipe.get())) return nullptr;
    if (!pipe->start_workers(key)) return nullptr; // the destructor stops any that started
    exit_hooks.stop_workers = &ChunkPipe::stop_for_exit;
    return pipe;
}

ChunkPipe::ChunkPipe(bool deflate, const LiteralSink &sink)
    : deflate_(deflate), sink_(sink), slots_(k_slots) {}

bool ChunkPipe::start_workers(const AesKey &key) {
    const size_t n = worker_count();
    keys_.resize(n);
    for (AesKey &k : keys_)
        if (!k.copy_from(key)) return false;
    // The workers take no signals: they stay with the thread that handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    try {
        for (size_t w = 0; w < n; ++w)
            workers_.emplace_back([this, w] { work(w); });
    } catch (const std::system_error &) {
        ok = false;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

ChunkPipe::~ChunkPipe() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        quit_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    ChunkPipe *self = this;
    active_pipe.compare_exchange_strong(self, nullptr);
}

void ChunkPipe::skip_idle_slots() {
    while (next_code_ < submitted_ && !slots_[next_code_ % slots_.size()].code)
        ++next_code_;
    if (md5_running_) return; // the run in progress moves this cursor when it ends
    while (next_md5_ < submitted_ && !slots_[next_md5_ % slots_.size()].md5)
        ++next_md5_;
}

bool ChunkPipe::slot_complete(uint64_t n) const {
    // A slot is free for reuse only once both cursors are past it: a worker
    // may still read any slot a cursor has not passed.
    if (n >= next_md5_ || n >= next_code_) return false;
    const Slot &slot = slots_[n % slots_.size()];
    return !slot.code || slot.coded_done;
}

void ChunkPipe::work(size_t worker) {
    std::unique_lock<std::mutex> lk(mu_);
    // After skip_idle_slots each cursor stands on a slot that needs its work,
    // or at the end of the queue. The MD5 is taken in order by one worker at
    // a time, in runs; chunks are coded by whichever worker claims them.
    auto md5_waiting = [this] { return !md5_running_ && next_md5_ < submitted_; };
    auto code_waiting = [this] { return next_code_ < submitted_; };
    for (;;) {
        work_cv_.wait(lk, [&] {
            skip_idle_slots();
            return quit_ || md5_waiting() || code_waiting();
        });
        if (quit_) return;
        // The exit routine sets stopping_ and then waits while busy_: either
        // it sees this worker inside a slot, or this worker sees it stopping.
        busy_.fetch_add(1);
        if (stopping_.load()) {
            busy_.fetch_sub(1);
            return;
        }
        if (md5_waiting()) {
            const uint64_t from = next_md5_, to = submitted_;
            md5_running_ = true;
            lk.unlock();
            for (uint64_t n = from; n < to; ++n) {
                const Slot &slot = slots_[n % slots_.size()];
                if (slot.md5) sum_update_sum_md5(slot.plain.data(), size_t(slot.len));
            }
            // Out of the libraries before taking the lock: the exit routine
            // may have interrupted its holder.
            busy_.fetch_sub(1);
            lk.lock();
            next_md5_ = to;
            md5_running_ = false;
        } else {
            Slot &slot = slots_[next_code_ % slots_.size()];
            ++next_code_;
            lk.unlock();
            code(slot, worker);
            busy_.fetch_sub(1);
            lk.lock();
            slot.coded_done = true;
        }
        done_cv_.notify_one();
        // This worker takes the next job itself; another one is woken only
        // when there is more than that (a wake-up is a system call).
        skip_idle_slots();
        if ((md5_waiting() && code_waiting()) || next_code_ + 1 < submitted_) work_cv_.notify_one();
    }
}

void ChunkPipe::code(Slot &slot, size_t worker) {
    if (slot.coded.size() < size_t(k_coded_chunk_max)) slot.coded.resize(size_t(k_coded_chunk_max));
    slot.compressed_len = 0;
    slot.coded_len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(slot.plain.data()),
                                           slot.len, slot.coded.data(), &slot.compressed_len,
                                           k_coded_chunk_max, keys_[worker], deflate_);
}

bool ChunkPipe::finish_oldest() {
    {
        std::unique_lock<std::mutex> lk(mu_);
        done_cv_.wait(lk, [this] {
            skip_idle_slots();
            return slot_complete(taken_);
        });
    }
    Slot &slot = slots_[taken_ % slots_.size()];
    ++taken_;
    // After a chunk that could not be coded nothing more goes out: the file
    // is over for the caller.
    if (failed_) return false;
    if (slot.raw) {
        write_buf(sink_.f, slot.plain.data(), size_t(slot.len));
    } else if (slot.code &&
               !write_coded_chunk(sink_, slot.plain.data(), slot.len, slot.pos, slot.coded.data(),
                                  slot.coded_len, slot.compressed_len, nullptr)) {
        failed_ = true;
    }
    return !failed_;
}

ChunkPipe::Slot &ChunkPipe::next_slot() {
    if (submitted_ - taken_ == slots_.size()) finish_oldest();
    return slots_[submitted_ % slots_.size()];
}

void ChunkPipe::submit() {
    Slot &slot = slots_[submitted_ % slots_.size()];
    {
        std::lock_guard<std::mutex> lk(mu_);
        slot.coded_done = false;
        ++submitted_;
    }
    // Raw bytes need no worker.
    if (slot.md5 || slot.code) work_cv_.notify_one();
}

bool ChunkPipe::push(const char *plain, int32_t len, int64_t pos, bool md5, bool code) {
    Slot &slot = next_slot();
    if (slot.plain.size() < size_t(len)) slot.plain.resize(size_t(len));
    memcpy(slot.plain.data(), plain, size_t(len));
    slot.len = len;
    slot.pos = pos;
    slot.md5 = md5;
    slot.code = code;
    slot.raw = false;
    submit();
    return !failed_;
}

bool ChunkPipe::push_raw(const std::string &bytes) {
    Slot &slot = next_slot();
    // The buffer keeps its size: growing it again for a chunk would clear it.
    if (slot.plain.size() < bytes.size()) slot.plain.resize(bytes.size());
    memcpy(slot.plain.data(), bytes.data(), bytes.size());
    slot.len = int32_t(bytes.size());
    slot.pos = 0;
    slot.md5 = slot.code = false;
    slot.raw = true;
    submit();
    return !failed_;
}

bool ChunkPipe::drain() {
    while (taken_ < submitted_)
        finish_oldest();
    return !failed_;
}

void ChunkPipe::stop_for_exit() {
    ChunkPipe *pipe = active_pipe.load();
    if (!pipe) return;
    pipe->stopping_.store(true);
    // A slot takes milliseconds; give up after two seconds rather than hang.
    const timespec pause{0, 1000000};
    for (int i = 0; i < 2000 && pipe->busy_.load() > 0; ++i)
        nanosleep(&pause, nullptr);
}

} // namespace vomra
