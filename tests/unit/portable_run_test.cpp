// The drive, free-space and pause tests of a portable run.
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "portable/run.h"
#include "util/settings.h"

#include "run.h"

using namespace vomra;

namespace {

int g_sleeps = 0;
std::string g_pause_file;

// The second sleep rewrites the file, which ends the pause; without that the check would keep
// sleeping, as the file would go on reading -1.
void counting_sleeper(int ms) {
    EXPECT_EQ(ms, 5000);
    if (++g_sleeps == 2) vomra::test::write_file(g_pause_file, "100");
}

TEST(PortableRun, PauseFileHoldsTheRunWhileItReadsMinusOne) {
    vomra::test::TempDir dir;
    g_pause_file = dir / "bw";
    vomra::test::write_file(g_pause_file, "-1\n");
    opt.bwfilefrom = g_pause_file;
    PortableSleeper old = set_portable_sleeper(counting_sleeper);
    // Makes the next check count as the first one, which reads the file.
    reset_pause_requests();
    g_sleeps = 0;
    check_for_pause_request(); // the first call reads the file
    EXPECT_EQ(g_sleeps, 2);
    vomra::test::write_file(g_pause_file, "-1");
    // The file holds -1 again, so a call that read it would sleep and raise the count above 2.
    for (int i = 1; i < 20; ++i)
        check_for_pause_request(); // the next nineteen do not
    EXPECT_EQ(g_sleeps, 2);
    set_portable_sleeper(old);
    opt.bwfilefrom.reset();
}

TEST(PortableRun, DriveIsReachableWhileAnyFolderOfItsPathExists) {
    vomra::test::TempDir dir;
    // None of the three folders exists, but the temporary directory above them does, and that is
    // enough.
    EXPECT_EQ(check_if_device_connected(dir / "not/yet/made", false), 1);
    EXPECT_EQ(check_if_device_connected("/no-such-drive-" + std::to_string(getpid()) + "/STORE", false), 0);
}

int64_t tiny_drive(const std::string &) {
    return 1000;
}

TEST(PortableRun, SpaceIsMeasuredAgainWhenShort) {
    FreeSpaceProbe old = set_free_space_probe(tiny_drive);
    prun.disk_avail_size = 1 << 20;
    prun.size_used = 1 << 19;
    prun.in_flight = 0;
    EXPECT_TRUE(space_available(1000));
    EXPECT_EQ(prun.size_used, 1 << 19); // nothing measured while it fits
    // 1048576 bytes do not fit in the remaining 524288, so the probe runs: 1000 bytes available,
    // usage back to 0. The next request for exactly 1000 then fits, so the limit is inclusive.
    EXPECT_FALSE(space_available(1 << 20));
    EXPECT_EQ(prun.disk_avail_size, 1000);
    EXPECT_EQ(prun.size_used, 0);
    EXPECT_TRUE(space_available(1000));
    set_free_space_probe(old);
}

} // namespace
