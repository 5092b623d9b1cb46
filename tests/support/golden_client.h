// The real client run against a test's vomrad, and golden files of what it
// printed. Used by end-to-end sources only (they define VOMRAUTIL_BIN).
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "run.h"

namespace vomra::test {

// vomrautil with the account files "pw" and "key" of `dir`, the test device
// and `port`, run in `dir` with times printed in UTC.
inline RunResult run_client(int port, const std::string &dir, const std::vector<std::string> &args) {
    std::vector<std::string> argv{VOMRAUTIL_BIN, "--port=" + std::to_string(port), "--password-file=" + dir + "/pw",
                                  "--pvt-key=" + dir + "/key", "--device-id=DV261234567890QZX700000000000"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir;
    o.env["TZ"] = "UTC";
    o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
    return run_program(argv, o);
}

// Expects `actual` to equal the golden file `path`; with VOMRA_REGEN set the
// file is rewritten instead.
inline void expect_golden(const std::string &path, const std::string &actual) {
    if (getenv("VOMRA_REGEN")) {
        write_file(path, actual);
        return;
    }
    EXPECT_EQ(actual, read_file(path)) << path;
}

} // namespace vomra::test
