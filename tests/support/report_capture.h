// Points the report channels at temporary files for one test: FINFO and
// FCLIENT to "out", FERROR to "err". Resets the settings and report state.
#pragma once

#include <string>

#include "run.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra::test {

struct ReportCapture {
    TempDir dir;
    ReportCapture() {
        opt = Settings{};
        report = ReportState{};
        report.am_starting_up = 0;
        opt.stdout_format = "%n%L";
        report.outfile_fp = fopen((dir / "out").c_str(), "w");
        report.errfile_fp = fopen((dir / "err").c_str(), "w");
    }
    ~ReportCapture() { close_redirect_logs(); }
    ReportCapture(const ReportCapture &) = delete;
    ReportCapture &operator=(const ReportCapture &) = delete;
    std::string out() {
        fflush(report.outfile_fp);
        return read_file(dir / "out");
    }
    std::string err() {
        fflush(report.errfile_fp);
        return read_file(dir / "err");
    }
};

} // namespace vomra::test
