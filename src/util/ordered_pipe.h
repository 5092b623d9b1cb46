// Worker threads for a stream of jobs whose results must go out in order.
//
// The caller queues jobs into a ring of slots. A job may have a parallel part,
// done by whichever worker claims it and in any order, and an ordered part (a
// running checksum over the stream), done strictly in queue order by one
// worker at a time, in runs. The caller finishes jobs in queue order once
// their parts are done. So the caller goes on reading while earlier jobs are
// worked on, and what it writes comes out exactly as if done in line.
//
// The slots' contents belong to the `Jobs` object: between submit() and the
// job's finish the workers may read and write the slot, the caller must not.
// At most one pipe runs in a process; the exit routine lets its workers
// finish what they hold and start nothing more.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vomra {

class OrderedPipe {
  public:
    class Jobs {
      public:
        virtual void parallel(size_t slot, size_t worker) = 0;
        virtual void ordered(size_t slot) = 0;
        // On the caller's thread, in queue order. False ends the stream: the
        // jobs queued after it are dropped unfinished.
        virtual bool finish(size_t slot) = 0;

      protected:
        ~Jobs() = default;
    };

    // Jobs in flight by default: enough to keep the workers busy while the
    // caller reads, when every job is a chunk.
    static constexpr size_t k_slots = 16;
    // Two workers: one on the parallel part while the other takes the ordered
    // part or a parallel one as well. More would only compete with the caller
    // and the peer for the processors.
    static size_t worker_count();

    // With `ordered_after_parallel` a job's ordered part waits for its
    // parallel part: the running checksum is then taken over what the
    // parallel part produced. `slots` jobs at most are in flight.
    explicit OrderedPipe(Jobs &jobs, bool ordered_after_parallel = false, size_t slots = k_slots);
    ~OrderedPipe(); // stops the workers; jobs not finished are dropped
    OrderedPipe(const OrderedPipe &) = delete;
    OrderedPipe &operator=(const OrderedPipe &) = delete;

    // Starts worker_count() workers. False when another pipe runs or no
    // thread could be had; the caller then does the work in line.
    bool start();

    // The slot the next job goes into; when all are in use the oldest job is
    // finished first.
    size_t next_slot();
    // Queues the job filled into next_slot(), with the parts it needs.
    void submit(bool parallel, bool ordered);
    // Waits for every queued job and finishes it.
    bool drain();
    // A finish returned false; nothing more goes out.
    bool failed() const { return failed_; }
    size_t slot_count() const { return slots_.size(); }

  private:
    struct Slot {
        bool parallel = false, ordered = false;
        bool parallel_done = false; // guarded by mu_
    };

    void work(size_t worker);
    bool finish_oldest();
    // With mu_ held: moves the cursors over slots that need nothing from them.
    void skip_idle_slots();
    bool slot_complete(uint64_t n) const; // with mu_ held
    bool ordered_ready(uint64_t n) const; // with mu_ held
    static void stop_for_exit();

    Jobs &jobs_;
    const bool ordered_after_parallel_;
    std::vector<Slot> slots_;
    bool active_ = false; // this pipe holds the process's place
    // Sequence numbers: job n lives in slot n % size. The caller owns
    // `taken_` (the oldest job not finished) and `failed_`.
    uint64_t taken_ = 0;
    bool failed_ = false;
    // Guarded by mu_: jobs queued; the next job whose parallel part no worker
    // has claimed yet; the next job of the ordered part, and whether a worker
    // is on a run of it.
    uint64_t submitted_ = 0, next_parallel_ = 0, next_ordered_ = 0;
    bool ordered_running_ = false;
    bool quit_ = false;
    // Guarded by mu_: workers waiting for a job; jobs queued since idle
    // workers were last woken; the job the caller waits for, if it waits.
    size_t idle_ = 0;
    uint64_t unwoken_ = 0;
    uint64_t waiting_for_ = 0;
    bool caller_waiting_ = false;
    static constexpr uint64_t k_wake_batch = 4;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    // For the exit routine: workers inside a job / must start no more.
    std::atomic<int> busy_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

} // namespace vomra
