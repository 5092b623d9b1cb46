// The operation tables of a session: which row the settings pick (the first
// that holds, in table order), the reply of a row without a handler, and the
// way on to the transfer when no row holds. Rows without handlers touch no
// descriptor, so the session here has none.
#include <functional>
#include <gtest/gtest.h>

#include "ops/dispatch.h"
#include "ops/search.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;

namespace {

struct Case {
    const char *what;
    int (*table)(const OpenSession &);
    std::function<void()> set;
    int code;          // exit status
    const char *regex; // standard error
};

std::string pending(const char *name) {
    return std::string("^vomrautil: ") + name + " is not available in this build\n";
}

TEST(DispatchDeath, FirstRowThatHoldsDecides) {
    const Case cases[] = {
        {"quota ends after the login", run_before_arguments, [] { opt.getacc_quota = 1, opt.integrity_check = 1; },
         0, "^$"},
        {"key validation ends first", dispatch_operation, [] { opt.pvt_key_validate = 1, opt.search_items = 1; }, 0,
         "^$"},
        {"snapshot without its end date", dispatch_operation,
         [] { opt.snap_shot = 1, opt.snapshot_sdate = "1"; }, 0, "^wrong edate value\\.\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(
            {
                opt = Settings{};
                report.errfile_fp = nullptr;
                c.set();
                c.table(OpenSession{});
            },
            ::testing::ExitedWithCode(c.code), c.code == 4 ? pending(c.regex) : c.regex)
            << c.what;
    }
}

TEST(Dispatch, SnapshotDatesInOrderPass) {
    opt = Settings{};
    opt.snap_shot = 1;
    opt.snapshot_sdate = "1";
    opt.snapshot_edate = "1000000000000000";
    EXPECT_EQ(check_snapshot_dates(OpenSession{}), 0);
}

TEST(Dispatch, NoRowLeavesTheSessionToTheTransfer) {
    opt = Settings{};
    opt.verify_files = 1; // only 2 and 3 are an operation of their own
    opt.items_status = 64;
    opt.version_info = 1; // the version info of a portable store is read elsewhere
    opt.portable = 1;
    EXPECT_EQ(run_before_arguments(OpenSession{}), 0);
    EXPECT_EQ(run_between_acceptances(OpenSession{}), 0);
    EXPECT_EQ(dispatch_operation(OpenSession{}), 0);
}

} // namespace
