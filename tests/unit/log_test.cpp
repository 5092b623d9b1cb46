// Report channels: routing, truncation, system-error texts and the error log.
#include <cstring>
#include <gtest/gtest.h>

#include "report_capture.h"
#include "run.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;

namespace {

using Capture = test::ReportCapture;

TEST(Log, ChannelsRouteToTheirStreams) {
    Capture c;
    rprintf(FINFO, "info %d\n", 1);
    rprintf(FCLIENT, "client\n");
    rprintf(FLOG, "dropped\n");
    rprintf(FNONE, "nothing\n");
    // Checked before the two error reports, so it shows that none of the four channels used above
    // raises the flag.
    EXPECT_EQ(report.log_got_error, 0);
    rprintf(FERROR, "error\n");
    rprintf(FSOCKERR, "sock\n");
    EXPECT_EQ(c.out(), "info 1\nclient\n");
    EXPECT_EQ(c.err(), "error\nsock\n");
    EXPECT_EQ(report.log_got_error, 1);
}

TEST(Log, LongReportsAreCutAt5119Bytes) {
    Capture c;
    std::string big(6000, 'a');
    rprintf(FINFO, "%s\n", big.c_str());
    std::string out = c.out();
    // The text and its newline make 6001 bytes; the 5119 that remain include the six of the marker
    // and newline, so at most 5113 bytes of text get through.
    ASSERT_EQ(out.size(), 5119u);
    EXPECT_EQ(out.substr(out.size() - 6), "[...]\n");
    EXPECT_EQ(out.substr(0, 10), "aaaaaaaaaa");

    Capture d;
    rprintf(FINFO, "%s", big.c_str()); // no final newline in the format
    std::string out2 = d.out();
    ASSERT_EQ(out2.size(), 5119u);
    EXPECT_EQ(out2.substr(out2.size() - 5), "[...]");

    Capture e;
    // Exactly at the limit: 5119 bytes must pass whole, with no marker.
    std::string fits(5119, 'b');
    rprintf(FINFO, "%s", fits.c_str());
    EXPECT_EQ(e.out(), fits);
}

TEST(Log, SystemErrorText) {
    Capture c;
    rsyserr(FERROR, ENOENT, "open %s", "[x]");
    EXPECT_EQ(c.err(), std::string("vomra: open [x]: ") + strerror(ENOENT) + " (2)\n");
}

TEST(Log, ErrorsAreAppendedToTheErrorLog) {
    Capture c;
    // Set after the capture is built, because building it resets the settings.
    opt.errlog_from = c.dir / "errlog";
    rprintf(FERROR, "first\n");
    rprintf(FINFO, "not logged\n");
    rsyserr(FERROR, EACCES, "second");
    rputs(FERROR, "third\n");
    EXPECT_EQ(test::read_file(c.dir / "errlog"), c.err());
    // rfind with position 0 is a prefix test: both reports must stand at the start, in the order
    // they were made.
    EXPECT_EQ(c.err().rfind("first\nvomra: second: ", 0), 0u);
}

TEST(Log, RoleWord) {
    opt = Settings{};
    report = ReportState{};
    EXPECT_STREQ(who_am_i(), "client");
    opt.am_server = 1;
    EXPECT_STREQ(who_am_i(), "server");
    report.am_starting_up = 0;
    EXPECT_STREQ(who_am_i(), "receiver");
    report.am_generator = 1;
    EXPECT_STREQ(who_am_i(), "generator");
    // am_generator is still 1 here, so this also shows that the sender role wins over the
    // generator role.
    opt.am_sender = 1;
    EXPECT_STREQ(who_am_i(), "sender");
    // opt and report are global, so the defaults are put back for whatever runs next.
    opt = Settings{};
    report = ReportState{};
}

TEST(LogDeath, NegativeLengthEndsWithCode13) {
    EXPECT_EXIT(rwrite(FINFO, "x", -1), ::testing::ExitedWithCode(13), "");
}

} // namespace
