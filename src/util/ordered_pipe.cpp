#include "util/ordered_pipe.h"

#include <csignal>
#include <ctime>
#include <pthread.h>
#include <system_error>

#include "util/exit.h"

namespace vomra {

namespace {

// The pipe of this process, for the exit routine (at most one at a time).
std::atomic<OrderedPipe *> active_pipe{nullptr};

} // namespace

size_t OrderedPipe::worker_count() {
    return std::thread::hardware_concurrency() >= 2 ? 2 : 1;
}

OrderedPipe::OrderedPipe(Jobs &jobs, bool ordered_after_parallel, size_t slots)
    : jobs_(jobs), ordered_after_parallel_(ordered_after_parallel), slots_(slots) {}

bool OrderedPipe::start() {
    OrderedPipe *none = nullptr;
    if (!active_pipe.compare_exchange_strong(none, this)) return false;
    active_ = true;
    exit_hooks.stop_workers = &OrderedPipe::stop_for_exit;
    // The workers take no signals: they stay with the thread that handles them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    bool ok = true;
    try {
        for (size_t w = 0; w < worker_count(); ++w)
            workers_.emplace_back([this, w] { work(w); });
    } catch (const std::system_error &) {
        ok = false; // the destructor stops any that started
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return ok;
}

OrderedPipe::~OrderedPipe() {
    {
        std::lock_guard<std::mutex> lk(mu_);
        quit_ = true;
    }
    work_cv_.notify_all();
    for (std::thread &t : workers_)
        if (t.joinable()) t.join();
    if (active_) active_pipe.store(nullptr);
}

void OrderedPipe::skip_idle_slots() {
    while (next_parallel_ < submitted_ && !slots_[next_parallel_ % slots_.size()].parallel)
        ++next_parallel_;
    if (ordered_running_) return; // the run in progress moves this cursor when it ends
    while (next_ordered_ < submitted_ && !slots_[next_ordered_ % slots_.size()].ordered)
        ++next_ordered_;
}

bool OrderedPipe::ordered_ready(uint64_t n) const {
    if (!ordered_after_parallel_) return true;
    const Slot &slot = slots_[n % slots_.size()];
    return !slot.parallel || slot.parallel_done;
}

bool OrderedPipe::slot_complete(uint64_t n) const {
    // A slot is free for reuse only once both cursors are past it: a worker
    // may still read any slot a cursor has not passed.
    if (n >= next_ordered_ || n >= next_parallel_) return false;
    const Slot &slot = slots_[n % slots_.size()];
    return !slot.parallel || slot.parallel_done;
}

void OrderedPipe::work(size_t worker) {
    std::unique_lock<std::mutex> lk(mu_);
    // After skip_idle_slots each cursor stands on a job that needs its part,
    // or at the end of the queue.
    auto ordered_waiting = [this] {
        return !ordered_running_ && next_ordered_ < submitted_ && ordered_ready(next_ordered_);
    };
    auto parallel_waiting = [this] { return next_parallel_ < submitted_; };
    for (;;) {
        ++idle_;
        work_cv_.wait(lk, [&] {
            skip_idle_slots();
            return quit_ || ordered_waiting() || parallel_waiting();
        });
        --idle_;
        if (quit_) return;
        // The exit routine sets stopping_ and then waits while busy_: either
        // it sees this worker inside a job, or this worker sees it stopping.
        busy_.fetch_add(1);
        if (stopping_.load()) {
            busy_.fetch_sub(1);
            return;
        }
        if (ordered_waiting()) {
            const uint64_t from = next_ordered_;
            uint64_t to = from + 1;
            while (to < submitted_ && ordered_ready(to))
                ++to;
            ordered_running_ = true;
            lk.unlock();
            for (uint64_t n = from; n < to; ++n)
                if (slots_[n % slots_.size()].ordered) jobs_.ordered(n % slots_.size());
            // Out of the libraries before taking the lock: the exit routine
            // may have interrupted its holder.
            busy_.fetch_sub(1);
            lk.lock();
            next_ordered_ = to;
            ordered_running_ = false;
        } else {
            const uint64_t n = next_parallel_++;
            lk.unlock();
            jobs_.parallel(n % slots_.size(), worker);
            busy_.fetch_sub(1);
            lk.lock();
            slots_[n % slots_.size()].parallel_done = true;
        }
        // The caller is woken only once the job it waits for is complete, and
        // this worker takes the next job itself; another one is woken only
        // when there is more than that (a wake-up is a system call).
        skip_idle_slots();
        if (caller_waiting_ && slot_complete(waiting_for_)) done_cv_.notify_one();
        if ((ordered_waiting() && parallel_waiting()) || next_parallel_ + 1 < submitted_)
            work_cv_.notify_one();
    }
}

bool OrderedPipe::finish_oldest() {
    uint64_t ready = taken_ + 1;
    {
        std::unique_lock<std::mutex> lk(mu_);
        skip_idle_slots();
        if (!slot_complete(taken_)) {
            // Jobs queued without a wake-up are handed out before waiting.
            if (unwoken_ > 0 && idle_ > 0) work_cv_.notify_one();
            unwoken_ = 0;
            waiting_for_ = taken_;
            caller_waiting_ = true;
            done_cv_.wait(lk, [this] {
                skip_idle_slots();
                return slot_complete(taken_);
            });
            caller_waiting_ = false;
        }
        // The jobs complete behind it are finished in the same turn: one
        // wait per run of jobs rather than one per job.
        while (ready < submitted_ && slot_complete(ready))
            ++ready;
    }
    while (taken_ < ready) {
        const size_t slot = taken_ % slots_.size();
        ++taken_;
        if (!failed_ && !jobs_.finish(slot)) failed_ = true;
    }
    return !failed_;
}

size_t OrderedPipe::next_slot() {
    if (submitted_ - taken_ == slots_.size()) finish_oldest();
    return submitted_ % slots_.size();
}

void OrderedPipe::submit(bool parallel, bool ordered) {
    Slot &slot = slots_[submitted_ % slots_.size()];
    bool wake = false;
    {
        std::lock_guard<std::mutex> lk(mu_);
        slot.parallel = parallel;
        slot.ordered = ordered;
        slot.parallel_done = false;
        ++submitted_;
        // A job with neither part needs no worker. Idle workers are woken for
        // a few jobs at once (a wake-up is a system call on either side);
        // the caller wakes them anyway before it waits for a job.
        if (parallel || ordered) ++unwoken_;
        if (unwoken_ >= k_wake_batch && idle_ > 0) {
            wake = true;
            unwoken_ = 0;
        }
    }
    if (wake) work_cv_.notify_one();
}

bool OrderedPipe::drain() {
    while (taken_ < submitted_)
        finish_oldest();
    return !failed_;
}

void OrderedPipe::stop_for_exit() {
    OrderedPipe *pipe = active_pipe.load();
    if (!pipe) return;
    pipe->stopping_.store(true);
    // A job takes milliseconds; give up after two seconds rather than hang.
    const timespec pause{0, 1000000};
    for (int i = 0; i < 2000 && pipe->busy_.load() > 0; ++i)
        nanosleep(&pause, nullptr);
}

} // namespace vomra
