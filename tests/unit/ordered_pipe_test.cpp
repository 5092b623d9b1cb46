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
