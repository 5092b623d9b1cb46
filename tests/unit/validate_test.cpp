/*
 * Runs validate_args on short command lines and checks what it returns, the last operation it
 * reports, the fields it sets in opt and the arguments it rewrites. Most tests go through check,
 * which starts each run from a fresh opt, so a test may read opt afterwards and see only the
 * effects of its own command line.
 */
#include <gtest/gtest.h>

#include "cli/validate.h"
#include "util/errcode.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// A result of 0 means the combination is accepted, otherwise it is the code of the argument
// refused; last_flag is 0 when no operation was recorded.
struct Outcome {
    int result;
    int last_flag;
};

// Takes the list by value because it puts the program name in front, as in argv; rewrites made by
// validate_args are therefore lost to the caller.
Outcome check(std::vector<std::string> args) {
    opt = Settings{};
    args.insert(args.begin(), "vomrautil");
    int last = 0;
    int r = validate_args(args, last);
    return {r, last};
}

// Order matters: "-n" with "--search" is refused under the code of whichever comes first. When two
// operations may be combined, last_flag follows the later one, as with "--delete-items" and
// "--moveto-original".
TEST(ValidateArgs, CombinationTable) {
    struct Case {
        std::vector<std::string> args;
        int result;
        int last_flag;
    } cases[] = {
        {{"--auth-list", "--search"}, RERR_OP_AUTH_LIST, RERR_OP_AUTH_LIST},
        {{"--delete-items", "--moveto-original"}, 0, RERR_OP_MOVETO_ORIGINAL},
        {{"--moveto-original", "--deletefrom-trash", "--delete-items"}, 0, RERR_OP_DELETE_ITEMS},
        {{"-n", "--search"}, RERR_OP_DRY_RUN, 0},
        {{"--backup-log", "-n"}, 0, 0},
        {{"-n", "--backup-log"}, 0, 0},
        {{"-n", "--server-version"}, 0, RERR_OP_SERVER_VERSION},
        {{"--search", "-n"}, RERR_OP_SEARCH, RERR_OP_SEARCH},
        {{"--version-info", "--properties"}, RERR_OP_VERSION_INFO, RERR_OP_VERSION_INFO},
        {{"--event-month=1", "--event-year=2020", "--eventid=3", "--save-event=/x"}, 0, RERR_OP_SAVE_EVENT},
        {{"--rename", "--old-path=a", "--new-path=b"}, 0, RERR_OP_RENAME},
        {{"--search", "--old-path=a"}, RERR_OP_SEARCH, RERR_OP_SEARCH},
        {{"--config-account", "--user=u", "--enc-type=DEFAULT"}, 0, RERR_OP_CONFIG_ACCOUNT},
        {{"--search", "--user=u"}, RERR_OP_SEARCH, RERR_OP_SEARCH},
        {{"--attrib-ornt=1", "--attrib-star=2", "--attrib-desc=3"}, 0, RERR_OP_ATTRIB},
        {{"--server-to-portable", "--server-to-portable"}, 0, 0},
        {{"--portable-to-server", "--search"}, RERR_OP_PORTABLE_TO_SERVER, RERR_OP_PORTABLE_TO_SERVER},
        {{"--mpc"}, RERR_OP_MPC, 0},
        {{"--mpc=3"}, 0, 0},
        {{"--nick-update", "--search"}, RERR_OP_NICK_UPDATE, RERR_OP_NICK_UPDATE},
        {{"--get-size2", "--search"}, RERR_OP_GET_SIZE, RERR_OP_GET_SIZE},
        {{"--search2", "--auth-list"}, 0, RERR_OP_AUTH_LIST}, // "--search" is an exact match
        {{"--trf-uprate", "--trf-downrate"}, RERR_OP_TRF_UPRATE, RERR_OP_TRF_UPRATE},
    };
    for (const Case &c : cases) {
        Outcome o = check(c.args);
        EXPECT_EQ(o.result, c.result) << c.args[0] << " " << c.args.back();
        EXPECT_EQ(o.last_flag, c.last_flag) << c.args[0] << " " << c.args.back();
    }
}

TEST(ValidateArgs, SideEffects) {
    check({"--version-info"});
    EXPECT_EQ(opt.dry_run, 1);
    check({"--make-current=5"});
    EXPECT_EQ(opt.dry_run, 1);
    EXPECT_EQ(opt.ismake_current, 1);
    check({"-n"});
    EXPECT_EQ(opt.dry_run, 1);
}

TEST(ValidateArgs, BareValueOptionsAreRewritten) {
    // Calls validate_args directly, since check would hide the changes made in place. Bare options
    // gain "=DUMMY", and "--chk-cancel" turns into "--chk=DUMMY"; those with a value stay.
    std::vector<std::string> args{"vomrautil", "--share-access", "--chk-cancel", "file", "--chk=x", "--share-access=y"};
    int last = 0;
    opt = Settings{};
    EXPECT_EQ(validate_args(args, last), 0);
    EXPECT_EQ(args, (std::vector<std::string>{"vomrautil", "--share-access=DUMMY", "--chk=DUMMY", "file", "--chk=x",
                                              "--share-access=y"}));
}

TEST(ValidateArgsDeath, UsageFailures) {
    // Each of these ends the process, so EXPECT_EXIT runs it in a child.
    for (const char *arg : {"--bwlimit", "--bw-file", "--attrib-ornt", "--attrib-starx"}) {
        EXPECT_EXIT(check({arg}), ::testing::ExitedWithCode(1), "Options\n") << arg;
    }
}

} // namespace
