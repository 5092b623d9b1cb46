// Throttling from the percentage file, run on a fake clock: a pause advances
// the clock by exactly its length.
#include <gtest/gtest.h>
#include <vector>

#include "run.h"
#include "transfer/bwlimit.h"
#include "util/clock.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// Drives sleep_for_bwlimit with time under the tests' control. Constructing a FakeTime clears the
// shared clock, pause list, opt and bw, then hooks in the fake clock and sleeper, so a test must
// set its rate and options after it. The calls under test then leave their result in pauses,
// bw.pending and opt.bwlimit.
int64_t fake_now = 1'000'000'000'000;
std::vector<int64_t> pauses;

struct FakeTime {
    test::TempDir dir;
    FakeTime() {
        fake_now = 1'000'000'000'000;
        pauses.clear();
        set_clock_for_tests([] { return fake_now; });
        set_bwlimit_sleeper([](int64_t us) {
            pauses.push_back(us);
            fake_now += us;
        });
        opt = Settings{};
        bw = BwlimitState{};
    }
    ~FakeTime() {
        set_clock_for_tests(nullptr);
        set_bwlimit_sleeper(nullptr);
        opt = Settings{};
        bw = BwlimitState{};
    }
    void percentage(const std::string &text) {
        test::write_file(dir / "bw", text);
        opt.bwfilefrom = dir / "bw";
    }
};

TEST(Bwlimit, LimitFromPercentageFile) {
    // The share is held between 1 and the full rate: 0.05% of 10 is 0.005 and becomes 1, 150% of
    // 1000 stays 1000. Zero, plain text and a missing file count as 100%.
    struct Case {
        const char *file; // nullptr: missing file
        double bwrate;
        int bwlimit;
    } cases[] = {{"50", 1000, 500}, {"0.05", 10, 1}, {"150", 1000, 1000}, {"0", 1000, 1000},
                 {"abc", 1000, 1000}, {nullptr, 1000, 1000}, {"25\n", 400, 100}};
    for (const Case &c : cases) {
        FakeTime t;
        if (c.file)
            t.percentage(c.file);
        else
            opt.bwfilefrom = t.dir / "missing";
        bw.bwrate = c.bwrate;
        sleep_for_bwlimit(1);
        EXPECT_EQ(opt.bwlimit, c.bwlimit) << (c.file ? c.file : "missing");
    }
}

TEST(Bwlimit, PausesAreSleptFrom100msAndCarriedBelow) {
    FakeTime t;
    t.percentage("10");
    bw.bwrate = 1000; // limit 100 KiB/s
    sleep_for_bwlimit(20000);
    // 976 is 1000000 / 1024 without its fraction, so 20000 bytes at 100 KiB/s give 20000 * 976 /
    // 100 = 195200 us.
    EXPECT_EQ(pauses, (std::vector<int64_t>{195200}));
    EXPECT_EQ(bw.pending, 0);

    // Built while t still lives, this empties the shared state again, so no bytes or pauses carry
    // over from the first half.
    FakeTime u;
    u.percentage("10");
    bw.bwrate = 1000;
    sleep_for_bwlimit(5000); // 48800 us: carried
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(bw.pending, 5000);
    sleep_for_bwlimit(5000); // the file is not read again within 4 s; together 97600 us, still carried
    EXPECT_TRUE(pauses.empty());
    sleep_for_bwlimit(1000);
    // One pause covers all three calls: 11000 * 976 / 100 = 107360 us, now past 100 ms.
    EXPECT_EQ(pauses, (std::vector<int64_t>{107360}));
}

TEST(Bwlimit, ElapsedTimePaysForPendingBytes) {
    FakeTime t;
    t.percentage("10");
    bw.bwrate = 1000;
    sleep_for_bwlimit(5000);
    fake_now += 1'000'000; // a second later the pending bytes are paid for
    sleep_for_bwlimit(5000);
    EXPECT_TRUE(pauses.empty());
    // 10000 bytes need 97600 us, less than the second that passed, so the new bytes are covered
    // too.
    EXPECT_EQ(bw.pending, 0);
}

TEST(Bwlimit, NegativePercentagePausesThenCountsAs100) {
    FakeTime t;
    t.percentage("-1");
    bw.bwrate = 1000;
    opt.io_timeout = 6; // waits at most 3 s
    sleep_for_bwlimit(1);
    EXPECT_EQ(pauses.size(), 4u);
    for (int64_t p : pauses) EXPECT_EQ(p, 1000000);
    EXPECT_EQ(opt.bwlimit, 1000);
}

TEST(Bwlimit, WriteLimitAloneNeverPauses) {
    FakeTime t;
    opt.bwlimit = 10;
    opt.bwlimit_writemax = 1280;
    // 128000 bytes at 10 KiB/s would take over 12 s if this limit were slept for.
    for (int i = 0; i < 100; ++i) sleep_for_bwlimit(1280);
    EXPECT_TRUE(pauses.empty());
    EXPECT_EQ(opt.bwlimit, 10);
}

} // namespace
