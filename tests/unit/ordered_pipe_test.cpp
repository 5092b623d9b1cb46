// The ordered part of a job that waits for its parallel part sees what the
// parallel part produced, in queue order, while the parallel parts run in
// any order.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/ordered_pipe.h"

using namespace vomra;

namespace {

struct Squares : OrderedPipe::Jobs {
    std::vector<int> in = std::vector<int>(OrderedPipe::k_slots), out = std::vector<int>(OrderedPipe::k_slots);
    std::vector<int> digest, finished;
    std::atomic<int> stale{0};

    void parallel(size_t slot, size_t) override {
        // Uneven work, so that later jobs often finish first.
        if (in[slot] % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        out[slot] = in[slot] * in[slot];
    }
    void ordered(size_t slot) override {
        if (out[slot] != in[slot] * in[slot]) ++stale;
        digest.push_back(out[slot]);
    }
    bool finish(size_t slot) override {
        finished.push_back(out[slot]);
        return true;
    }
};

TEST(OrderedPipe, OrderedPartAfterParallelPartSeesItsResult) {
    Squares jobs;
    OrderedPipe pipe(jobs, true);
    if (!pipe.start()) GTEST_SKIP() << "no worker threads";
    std::vector<int> want;
    for (int i = 1; i <= 500; ++i) {
        const size_t slot = pipe.next_slot();
        jobs.in[slot] = i;
        jobs.out[slot] = -1;
        pipe.submit(true, true);
        want.push_back(i * i);
    }
    ASSERT_TRUE(pipe.drain());
    EXPECT_EQ(jobs.stale.load(), 0);
    EXPECT_EQ(jobs.digest, want);
    EXPECT_EQ(jobs.finished, want);
}

} // namespace

namespace {

// Records the order in which the parts of jobs of every kind run.
struct Mixed : OrderedPipe::Jobs {
    std::vector<int> id = std::vector<int>(OrderedPipe::k_slots);
    std::vector<int> ordered_seen, finished;
    void parallel(size_t, size_t) override {}
    void ordered(size_t slot) override { ordered_seen.push_back(id[slot]); }
    bool finish(size_t slot) override {
        finished.push_back(id[slot]);
        return true;
    }
};

} // namespace

// Idle workers are woken for a few jobs at once; a caller that waits with
// fewer queued (a drain, or a full ring) still gets every job done, in order.
TEST(OrderedPipe, FewJobsQueuedAreDoneWhenTheCallerWaits) {
    Mixed jobs;
    OrderedPipe pipe(jobs);
    if (!pipe.start()) GTEST_SKIP() << "no worker threads";
    std::vector<int> want_finished, want_ordered;
    int next = 0;
    for (int group = 0; group < 40; ++group) {
        // 0 to 4 jobs, of every kind: none, parallel, ordered, both.
        for (int j = 0; j < group % 5; ++j) {
            const size_t slot = pipe.next_slot();
            const int kind = (group + j) % 4;
            jobs.id[slot] = next;
            pipe.submit(kind & 1, kind & 2);
            want_finished.push_back(next);
            if (kind & 2) want_ordered.push_back(next);
            ++next;
        }
        // Let the workers go idle before the caller waits.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(pipe.drain());
        ASSERT_EQ(jobs.finished, want_finished) << "group " << group;
    }
    EXPECT_EQ(jobs.ordered_seen, want_ordered);
}
