// Progress lines: header, sampling and rate limiting, rate and time
// arithmetic, and the exact bytes of every text row and item line.
#include <gtest/gtest.h>

#include <string>

#include "report/progress.h"
#include "report_capture.h"
#include "util/settings.h"
#include "util/stats.h"

using namespace vomra;

namespace {

// Time in microseconds as the progress code sees it. It moves only when a test sets it, so rates
// and remaining times come out the same on every run.
int64_t g_now_us = 0;
int64_t fake_clock() {
    return g_now_us;
}
// A whole number of seconds, so offsets below one millisecond added to it keep their position
// within the millisecond.
constexpr int64_t k_t0_us = 1700000000LL * 1000000;
void at_ms(int64_t ms) {
    g_now_us = k_t0_us + ms * 1000;
}

// A run with captured output, a fake clock at 0 ms and a backup whose header
// was already handled.
struct ProgressRun {
    test::ReportCapture cap;
    // Clears the progress state before installing the clock, so samples, finished-file sums and a
    // started measurement from an earlier run can't enter the arithmetic. The total of 20480 is
    // what the default rows show in their total column.
    ProgressRun() {
        reset_progress_state();
        stats = stats_struct{};
        stats.total_size = 20480;
        set_progress_clock(fake_clock);
        at_ms(0);
        opt.isbackup = 1;
        // The value 2 means the header is done: with 1 the first call would print it, or swallow
        // an item line of a restore, and the rows compared below would no longer match.
        opt.prog_cap_display = 2;
    }
    // Runs before the capture member is destroyed, so the fake clock and the statistics are gone
    // before the next run is built.
    ~ProgressRun() {
        set_progress_clock(nullptr);
        reset_progress_state();
        stats = stats_struct{};
    }
    std::string out() { return cap.out(); }
};

int count_lines(const std::string &text) {
    int n = 0;
    // The comparison adds 1 for a newline and 0 otherwise, so a last line without a newline is not
    // counted.
    for (char c : text)
        n += c == '\n';
    return n;
}

const std::string k_rule84(84, '=');
const std::string k_rule107(107, '=');
// The narrow header goes with rows that show no transfer type; the wide one below has one more
// column and is expected as soon as uploadType or add_prog_no_split is set.
const std::string k_header84 =
    k_rule84 + "\n" +
    "| FILE SIZE | TRANSFERED SIZE | TOTAL SIZE | PERCENTAGE | TRANSFER RATE | FILENAME |\n" + k_rule84 +
    "\n";
const std::string k_header107 = k_rule107 + "\n" +
                                "| FILE SIZE | TRANSFERED SIZE | TOTAL SIZE | PERCENTAGE | TRANSFER RATE | "
                                "UPLOAD/DOWNLOAD TYPE | FILENAME |\n" +
                                k_rule107 + "\n";

TEST(ProgressHeader, PrintedOnceForBackupAndRestore) {
    // In these rows only the value 1 asks for a header. XML output prints none but still moves the
    // value to 2, whereas a run that is neither backup nor restore (isbackup 0) leaves it at 1 for
    // later.
    struct Case {
        int xml, type, add, isbackup, cap;
        std::string header;
        int cap_after;
    } cases[] = {
        {0, 0, 0, 1, 1, k_header84, 2},  {0, 1, 0, 1, 1, k_header107, 2}, {0, 0, 1, 2, 1, k_header107, 2},
        {0, 1, 1, 1, 1, k_header107, 2}, {1, 0, 0, 1, 1, "", 2},          {1, 1, 1, 2, 1, "", 2},
        {0, 0, 0, 1, 0, "", 0},          {0, 0, 0, 1, 2, "", 2},          {0, 0, 0, 0, 1, "", 1},
    };
    for (const Case &c : cases) {
        ProgressRun run;
        opt.xml_output = c.xml;
        opt.uploadType = c.type;
        opt.add_prog_no_split = c.add;
        opt.isbackup = c.isbackup;
        opt.prog_cap_display = c.cap;
        // Two identical calls show that the header appears once. Offset 0 of an empty file prints
        // no row, so the header is all the output there can be.
        show_progress(0, 0, "f", PROG_FULL, nullptr, nullptr);
        show_progress(0, 0, "f", PROG_FULL, nullptr, nullptr);
        EXPECT_EQ(run.out(), c.header) << c.xml << c.type << c.add << c.isbackup << c.cap;
        EXPECT_EQ(opt.prog_cap_display, c.cap_after);
    }
}

TEST(ProgressHeader, RestoreHeaderCallPrintsNothingElseAndKeepsTheMeasurement) {
    ProgressRun run;
    opt.isbackup = 2;
    opt.prog_cap_display = 0;
    show_progress(0, 4096, "f", PROG_FULL, nullptr, nullptr); // measurement starts at 0 ms
    opt.prog_cap_display = 1;
    at_ms(2000);
    // In a restore, the call that finds the value 1 spends itself on the header and prints no row.
    // It must not restart the clock: the next call reports 4096 bytes over 2000 ms, 2.00 kB/s,
    // while a restart at 2000 ms would give a far higher rate.
    end_progress(4096, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr); // header only
    EXPECT_EQ(run.out(), k_header84);
    end_progress(4096, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr); // over the 2000 ms since the start
    EXPECT_EQ(run.out(),
              k_header84 +
                  "[           4096] [           4096] [          20480] [100%] [   2.00kB/s] [f]\n");
}

TEST(ProgressHeader, XmlRestoreFirstUpdatePrintsNothingBackupPrints) {
    // 1024 of 4096 bytes is 25%. The rate is 0.00 because the first sample has no earlier one to
    // be measured against.
    const std::string line = "<item size=\"4096\" tottrf_sz=\"1024\" tot_sz=\"20480\" per=\"25%\" "
                             "rate_trf=\"0.00kB/s\" fname=\"f\"/>\n";
    for (int isbackup : {1, 2}) {
        ProgressRun run;
        opt.xml_output = 1;
        opt.isbackup = isbackup;
        opt.prog_cap_display = 1;
        show_progress(1024, 4096, "f", PROG_FULL, nullptr, nullptr);
        EXPECT_EQ(run.out(), isbackup == 1 ? line : "") << isbackup;
        // 4000 ms is the shortest gap after which a run that is not portable prints again. The
        // restore, whose first update was swallowed, therefore has one line by now and the backup
        // two.
        at_ms(4000);
        show_progress(1024, 4096, "f", PROG_FULL, nullptr, nullptr);
        EXPECT_EQ(count_lines(run.out()), isbackup == 1 ? 2 : 1) << isbackup;
    }
}

// Final lines of a 10240-byte file finished 5000 ms after its measurement
// started (2.00 kB/s, 0:00:05), run total 20480, matched bytes 4096.
TEST(ProgressLines, EveryFormExactly) {
    // Sizes in text rows are right-aligned in 15 characters inside the brackets, so a changed
    // width breaks each comparison that uses these pieces.
    const std::string F = "[          10240]";
    const std::string TS = "[          20480]";
    // Used when add_prog_no_split is set: it adds offset, cum_size and remain_time to the short
    // form. On a final line the time is the 5 seconds the transfer took, written without padding
    // as 0:0:5, where the text row has 0:00:05.
    const std::string LONG = "<item offset=\"10240\" size=\"10240\" tottrf_sz=\"10240\" tot_sz=\"20480\" "
                             "cum_size=\"4096\" per=\"100%\" rate_trf=\"2.00kB/s\" remain_time=\"0:0:5\"";
    const std::string SHORT =
        "<item size=\"10240\" tottrf_sz=\"10240\" tot_sz=\"20480\" per=\"100%\" rate_trf=\"2.00kB/s\"";
    // Item lines escape the ampersand of the name; text rows show the name as it was passed.
    const std::string N = "dir/a&amp;b.txt";
    // These attributes follow the portable and enc settings. In the table below they appear where
    // both are 1, and also for kind 0 with add 1 and portable 1 even when enc is 0.
    const std::string STORE = " folder_id=\"fold&lt;1&gt;\" mpc=\"pc&apos;1\" enc_name=\"ENC==\"";
    const std::string CHKS =
        " chk=\"c0ffee\" fname=\"" + N + "\" checksum_changed=\"1\" initial_checksum=\"1n1t\"";
    // Closes the item lines of kinds 0 and 1 when the run is not portable. Portable lines carry
    // file_ver instead and end without version or seek id.
    const std::string VS = " version=\"7\" complete_seekid=\"s33k\"/>\n";

    // Kinds 0 and 1 are the full and incremental transfers with checksum fields, 2 and 3 the same
    // without them. The expected strings fix every byte, including uneven spacing such as "  /> "
    // or "enc_name = ", so they must not be tidied unless the output changes with them.
    struct Case {
        int kind, xml, add, type, portable, enc;
        std::string expected;
    } cases[] = {
        // Text rows (T1..T9); store settings change nothing.
        {0, 0, 1, 0, 0, 1,
         F + " " + F + " " + F + " " + TS +
             " [4096] [100%] [   2.00kB/s] [   0:00:05] [FULL] [c0ffee] [dir/a&b.txt] "
             "checksum_changed[1] initial_checksum[1n1t] \n"},
        {0, 0, 1, 1, 1, 1,
         F + " " + F + " " + F + " " + TS +
             " [4096] [100%] [   2.00kB/s] [   0:00:05] [FULL] [c0ffee] [dir/a&b.txt] "
             "checksum_changed[1] initial_checksum[1n1t] \n"},
        {0, 0, 0, 1, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [FULL] [dir/a&b.txt] \n"},
        {0, 0, 0, 0, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [dir/a&b.txt] \n"},
        {1, 0, 1, 0, 0, 1,
         F + " " + F + " " + F + " " + TS +
             " [4096] [100%] [   2.00kB/s] [   0:00:05] [INCREMENTAL] [c0ffee] [dir/a&b.txt] "
             "checksum_changed[1] "
             "initial_checksum[1n1t] version[7] complete_path_seek_id[s33k]\n"},
        {1, 0, 0, 1, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [INCREMENTAL] [dir/a&b.txt]\n"},
        {1, 0, 0, 0, 1, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [dir/a&b.txt]\n"},
        {2, 0, 1, 0, 0, 1,
         F + " " + F + " " + F + " " + TS +
             " [4096] [100%] [   2.00kB/s] [   0:00:05] [FULL] [dir/a&b.txt]\n"},
        {3, 0, 1, 1, 0, 1,
         F + " " + F + " " + F + " " + TS +
             " [4096] [100%] [   2.00kB/s] [   0:00:05] [INCREMENTAL] [dir/a&b.txt]\n"},
        {2, 0, 0, 1, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [FULL] [dir/a&b.txt]\n"},
        {3, 0, 0, 1, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [INCREMENTAL] [dir/a&b.txt]\n"},
        {2, 0, 0, 0, 0, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [dir/a&b.txt]\n"},
        {3, 0, 0, 0, 1, 1, F + " " + F + " " + TS + " [100%] [   2.00kB/s] [dir/a&b.txt]\n"},
        // Item lines, kind 0 (X1..X8).
        {0, 1, 1, 0, 0, 1, LONG + " trf_type=\"FULL\"" + CHKS + VS},
        {0, 1, 1, 1, 0, 1, LONG + " trf_type=\"FULL\"" + CHKS + VS},
        {0, 1, 1, 0, 1, 0, LONG + " trf_type=\"FULL\" file_ver=\"3\"" + STORE + CHKS + " />\n"},
        {0, 1, 1, 0, 1, 1, LONG + " trf_type=\"FULL\" file_ver=\"3\"" + STORE + CHKS + " />\n"},
        {0, 1, 0, 1, 0, 1, SHORT + " trf_type=\"FULL\" fname=\"" + N + "\"" + VS},
        {0, 1, 0, 1, 1, 0, SHORT + " trf_type=\"FULL\" file_ver=\"3\" fname=\"" + N + "\"/>\n"},
        {0, 1, 0, 1, 1, 1, SHORT + " trf_type=\"FULL\" file_ver=\"3\"" + STORE + " fname=\"" + N + "\"/>\n"},
        {0, 1, 0, 0, 0, 1, SHORT + " fname=\"" + N + "\"" + VS},
        {0, 1, 0, 0, 1, 0, SHORT + " file_ver=\"3\" fname=\"" + N + "\"/>\n"},
        {0, 1, 0, 0, 1, 1, SHORT + " file_ver=\"3\"" + STORE + " fname=\"" + N + "\"/>\n"},
        // Kind 1 (X9..X14, X6..X8).
        {1, 1, 1, 0, 0, 1, LONG + " trf_type=\"INCREMENTAL\"" + CHKS + VS},
        {1, 1, 1, 0, 1, 0, LONG + " trf_type=\"INCREMENTAL\" file_ver=\"3\"" + CHKS + " />\n"},
        {1, 1, 1, 0, 1, 1, LONG + " trf_type=\"INCREMENTAL\" file_ver=\"3\"" + STORE + CHKS + "/>\n"},
        {1, 1, 0, 1, 0, 1, SHORT + " trf_type=\"INCREMENTAL\" fname=\"" + N + "\"" + VS},
        {1, 1, 0, 1, 1, 0, SHORT + " trf_type=\"INCREMENTAL\" file_ver=\"3\" fname=\"" + N + "\"  /> \n"},
        {1, 1, 0, 1, 1, 1,
         SHORT +
             " trf_type=\"INCREMENTAL\" file_ver=\"3\" folder_id=\"fold&lt;1&gt;\" mpc=\"pc&apos;1\" "
             "enc_name = \"ENC==\" fname=\"" +
             N + "\" />\n"},
        {1, 1, 0, 0, 0, 1, SHORT + " fname=\"" + N + "\"" + VS},
        {1, 1, 0, 0, 1, 0, SHORT + " file_ver=\"3\" fname=\"" + N + "\"/>\n"},
        {1, 1, 0, 0, 1, 1, SHORT + " file_ver=\"3\"" + STORE + " fname=\"" + N + "\"/>\n"},
        // Kinds 2 and 3 (X15..X19); store settings change nothing.
        {2, 1, 1, 0, 1, 1, LONG + " trf_type=\"FULL\" fname=\"" + N + "\"/>\n"},
        {3, 1, 1, 1, 0, 1, LONG + " trf_type=\"INCREMENTAL\" fname=\"" + N + "\"/>\n"},
        {2, 1, 0, 1, 0, 1, SHORT + " trf_type=\"FULL\" fname=\"" + N + "\"/>\n"},
        {3, 1, 0, 1, 1, 1, SHORT + " trf_type=\"INCREMENTAL\" fname=\"" + N + "\"/>\n"},
        {2, 1, 0, 0, 1, 1, SHORT + " fname=\"" + N + "\"/>\n"},
        {3, 1, 0, 0, 0, 1, SHORT + " fname=\"" + N + "\"/>\n"},
        // Other kinds print nothing.
        {4, 0, 0, 0, 0, 1, ""},
        {-1, 1, 1, 0, 0, 1, ""},
    };
    for (const Case &c : cases) {
        ProgressRun run;
        opt.xml_output = c.xml;
        opt.add_prog_no_split = c.add;
        opt.uploadType = c.type;
        opt.portable = c.portable;
        opt.enc_opt = c.enc;
        // Supplies the matched bytes, which appear as [4096] in the long text rows and as cum_size
        // in the long item lines.
        add_cuminctrfsize(4096);
        // The item fields are not arguments of the progress calls but state kept beside them, so
        // they have to be set before the line is printed. The 3 becomes file_ver; the angle
        // brackets and the apostrophe test escaping.
        set_portable_item_fields(3, "fold<1>", "pc'1", "ENC==");
        show_progress(0, 10240, "dir/a&b.txt", c.kind, nullptr, "c0ffee"); // starts the measurement silently
        at_ms(5000);
        // 10240 bytes are 10 kB, and 10 kB over 5000 ms give the 2.00 kB/s of the table. The 1 is
        // the checksum_changed flag and the 7 the version.
        end_progress(10240, "dir/a&b.txt", c.kind, "c0ffee", 1, "1n1t", 7, "s33k");
        EXPECT_EQ(run.out(), c.expected)
            << "kind " << c.kind << " xml " << c.xml << " add " << c.add << " type " << c.type << " portable "
            << c.portable << " enc " << c.enc;
    }
}

TEST(ProgressLines, IntermediateChecksumLineShowsNoInitialChecksumAndNoSeekId) {
    ProgressRun run;
    opt.xml_output = 1;
    opt.add_prog_no_split = 1;
    show_progress(0, 16384, "f", PROG_FULL_CHECKSUM, nullptr, nullptr);
    at_ms(4000);
    // Half of the file after 4000 ms: 8192 bytes give 2.00 kB/s, and the 8192 bytes left take 8192
    // / 2 / 1000 = 4.1, cut to 4 seconds. Such an update has no initial checksum, version or seek
    // id to pass, so NA and 0 stand in their places.
    show_progress(8192, 16384, "f", PROG_FULL_CHECKSUM, nullptr, "c0ffee");
    EXPECT_EQ(run.out(),
              "<item offset=\"8192\" size=\"16384\" tottrf_sz=\"8192\" tot_sz=\"20480\" cum_size=\"0\" "
              "per=\"50%\" rate_trf=\"2.00kB/s\" remain_time=\"0:0:4\" trf_type=\"FULL\" chk=\"c0ffee\" "
              "fname=\"f\" checksum_changed=\"0\" initial_checksum=\"NA\" version=\"0\" "
              "complete_seekid=\"NA\"/>\n");
}

TEST(ProgressLines, NamesInItemLinesAreEscapedAndPrefixedWithHomePath) {
    for (int xml : {0, 1}) {
        ProgressRun run;
        opt.xml_output = xml;
        // Item lines put this path before the name and escape both; the text row leaves it out.
        // The name ends in text that is already escaped, which is escaped once more to &amp;amp;
        // so that a reader of the XML gets back the exact name.
        opt.home_path = "/h&m/";
        show_progress(0, 1024, "a&b<c>'d\"e&amp;", PROG_FULL, nullptr, nullptr);
        at_ms(1000);
        end_progress(1024, "a&b<c>'d\"e&amp;", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        if (xml)
            EXPECT_EQ(run.out(),
                      "<item size=\"1024\" tottrf_sz=\"1024\" tot_sz=\"20480\" per=\"100%\" "
                      "rate_trf=\"1.00kB/s\" fname=\"/h&amp;m/a&amp;b&lt;c&gt;&apos;d&quot;e&amp;amp;\"/>\n");
        else
            EXPECT_EQ(run.out(), "[           1024] [           1024] [          20480] [100%] [   1.00kB/s] "
                                 "[a&b<c>'d\"e&amp;]\n");
    }
}

TEST(ProgressLines, LongItemLineIsPrintedWhole) {
    ProgressRun run;
    opt.xml_output = 1;
    opt.portable = 1;
    // The two long fields alone make 6000 characters, so a line cut to a fixed buffer would lose
    // its end.
    set_portable_item_fields(1, std::string(3000, 'F'), std::string(3000, 'M'), "E");
    end_progress(10, "f", PROG_FULL_CHECKSUM, nullptr, 0, nullptr, 0, nullptr);
    const std::string out = run.out();
    EXPECT_GT(out.size(), 6000u);
    // The last 25 characters run from enc_name to the newline, which shows that the attributes
    // after the long fields are there and the line is closed.
    EXPECT_EQ(out.substr(out.size() - 25), "enc_name=\"E\" fname=\"f\"/>\n");
    EXPECT_EQ(count_lines(out), 1);
}

TEST(ProgressEdges, ZeroLengthFileGivesOnlyAFinalLineAt100) {
    ProgressRun run;
    show_progress(0, 0, "empty", PROG_FULL, nullptr, nullptr);
    // Enough time has passed for an update, so it is the empty file and not the rate limit that
    // keeps this call silent. The final line then shows 100%, although there is no size to divide
    // by, and a rate of 0.00.
    at_ms(4000);
    show_progress(0, 0, "empty", PROG_FULL, nullptr, nullptr);
    at_ms(5000);
    end_progress(0, "empty", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(run.out(),
              "[              0] [              0] [          20480] [100%] [   0.00kB/s] [empty]\n");
}

TEST(ProgressEdges, HundredPercentOptionKeepsOnlyFinalLines) {
    for (int only_final : {0, 1}) {
        ProgressRun run;
        // With the option on, the two updates in between disappear, and the final line must be the
        // same as without it.
        opt.percent_dispaly_100 = only_final;
        // Raised to the file size so that the transferred column can reach 40960.
        stats.total_size = 40960;
        show_progress(0, 40960, "f", PROG_FULL, nullptr, nullptr);
        at_ms(4000);
        show_progress(8192, 40960, "f", PROG_FULL, nullptr, nullptr);
        at_ms(8000);
        show_progress(16384, 40960, "f", PROG_FULL, nullptr, nullptr);
        at_ms(12000);
        // 40 kB over 12 seconds give 3.33 kB/s: the final line averages over the whole transfer,
        // whereas the updates before it had 8 kB in 4 seconds and 16 kB in 8 seconds, both 2.00.
        end_progress(40960, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        const std::string final_line =
            "[          40960] [          40960] [          40960] [100%] [   3.33kB/s] [f]\n";
        if (only_final) {
            EXPECT_EQ(run.out(), final_line);
        } else {
            EXPECT_EQ(run.out(),
                      "[          40960] [           8192] [          40960] [ 20%] [   2.00kB/s] [f]\n"
                      "[          40960] [          16384] [          40960] [ 40%] [   2.00kB/s] [f]\n" +
                          final_line);
        }
    }
}

TEST(ProgressEdges, VeryShortTransferCountsAsOneMillisecond) {
    // 1024 bytes are 1 kB, so 1 ms gives 1000.00 kB/s and 2 ms give 500.00. Elapsed times of 0 and
    // 999 microseconds count as 1 ms, which also avoids a division by zero. The last case lasts
    // 800 microseconds but crosses a millisecond boundary and gives the same rate.
    struct Case {
        bool started;
        int64_t start_us, end_us;
        const char *rate;
    } cases[] = {
        {true, 0, 0, "1000.00kB/s"},    {false, 0, 0, "1000.00kB/s"},
        {true, 0, 999, "1000.00kB/s"},  {true, 0, 1000, "1000.00kB/s"},
        {true, 0, 2000, " 500.00kB/s"}, {true, 999600, 1000400, "1000.00kB/s"},
    };
    for (const Case &c : cases) {
        ProgressRun run;
        opt.add_prog_no_split = 1;
        g_now_us = k_t0_us + c.start_us;
        // Without this call the final call is the first to see the file, so start and end fall on
        // the same instant.
        if (c.started) show_progress(0, 1024, "f", PROG_FULL, nullptr, nullptr);
        g_now_us = k_t0_us + c.end_us;
        end_progress(1024, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        EXPECT_EQ(run.out(),
                  std::string("[           1024] [           1024] [           1024] [          20480] [0] "
                              "[100%] [") +
                      c.rate + "] [   0:00:00] [FULL] [f]\n")
            << c.started << " " << c.start_us << " " << c.end_us;
    }
}

TEST(ProgressEdges, RateUnits) {
    // Each transfer lasts 1000 ms, so the rate is simply the size per second. The unit changes
    // only above 1024 of the smaller one: 1024 kB/s stays, 2048 kB/s becomes 2.00 MB/s.
    struct Case {
        int64_t bytes;
        const char *rate;
    } cases[] = {
        {1048576, "1024.00kB/s"},      // 1024 kB/s stays in kB/s
        {2097152, "   2.00MB/s"},      // 2048 kB/s
        {1073741824, "1024.00MB/s"},   // 1048576 kB/s stays in MB/s
        {2147483648LL, "   2.00GB/s"}, // 2097152 kB/s
        {1536, "   1.50kB/s"},
    };
    for (const Case &c : cases) {
        ProgressRun run;
        show_progress(0, c.bytes, "f", PROG_FULL, nullptr, nullptr);
        at_ms(1000);
        end_progress(c.bytes, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        const std::string out = run.out();
        // Only the end of the row is compared, because these sizes exceed the run total of 20480
        // and the size columns are not the point here.
        EXPECT_NE(out.find(std::string("[100%] [") + c.rate + "] [f]\n"), std::string::npos) << out;
    }
}

TEST(ProgressSampling, UpdatesAreRateLimited) {
    // The cases sit on both sides of the limit: 4000 ms between updates normally and 8000 ms for a
    // portable run, with the exact limit already enough to print.
    struct Case {
        int portable;
        int64_t gap_ms;
        bool printed;
    } cases[] = {{0, 3999, false}, {0, 4000, true}, {1, 7999, false}, {1, 8000, true}, {0, 60000, true}};
    for (const Case &c : cases) {
        ProgressRun run;
        opt.portable = c.portable;
        // The offset lies inside the file on purpose; at 0 or at the end nothing would be printed,
        // and the count of 1 would fail.
        show_progress(1000, 100000, "f", PROG_FULL, nullptr, nullptr); // first sample prints at once
        EXPECT_EQ(count_lines(run.out()), 1);
        at_ms(c.gap_ms);
        show_progress(5000, 100000, "f", PROG_FULL, nullptr, nullptr);
        EXPECT_EQ(count_lines(run.out()), c.printed ? 2 : 1) << c.portable << " " << c.gap_ms;
    }
}

TEST(ProgressSampling, NothingAtStartOrEndOfFile) {
    ProgressRun run;
    show_progress(0, 4096, "f", PROG_FULL, nullptr, nullptr); // offset 0 of a non-empty file
    // Waits out the rate limit, so only the position at the end can suppress the second call. The
    // line for a complete file is left to end_progress.
    at_ms(4000);
    show_progress(4096, 4096, "f", PROG_FULL, nullptr, nullptr); // offset at the end
    EXPECT_EQ(run.out(), "");
}

TEST(ProgressSampling, RateIsAveragedOverTheFiveSampleRing) {
    ProgressRun run;
    opt.add_prog_no_split = 1;
    stats.total_size = 10485760;
    // The first six offsets advance by 40960 bytes every 4 seconds, 10 kB/s; the jump at the end
    // makes the averaging visible. Measured from the very start, the last rate would be 25.00
    // instead of 32.50 kB/s.
    const int64_t offsets[] = {0, 40960, 81920, 122880, 163840, 204800, 614400};
    for (int i = 0; i < 7; ++i) {
        at_ms(4000 * i);
        show_progress(offsets[i], 10485760, "big", PROG_FULL, nullptr, nullptr);
    }
    // The seventh update measures from the sample of 8000 ms:
    // (614400 - 81920) bytes over 16000 ms = 32.5 kB/s, 9871360 bytes left.
    const std::string out = run.out();
    // Searching back from before the closing newline finds the end of the line before, so the
    // substring is the last line with its newline.
    const std::string last = out.substr(out.rfind('\n', out.size() - 2) + 1);
    // 614400 of 10485760 bytes is 5.86%, cut to 5%. The remaining time is 9871360 / 32.5 / 1000 =
    // 303.7, cut to 303 seconds, or 0:05:03.
    EXPECT_EQ(last, "[         614400] [       10485760] [         614400] [       10485760] [0] [  5%] "
                    "[  32.50kB/s] [   0:05:03] [FULL] [big]\n");
    // Seven calls give six lines because the first one is at offset 0.
    EXPECT_EQ(count_lines(out), 6);
}

TEST(ProgressSampling, NextFileContinuesARecentMeasurement) {
    // Starting at 1500 ms, the second file is still measured from 0 ms: 4 kB over 2000 ms, 2.00
    // kB/s. One millisecond later it is measured from its own start: 4 kB over 499 ms, 8.02 kB/s.
    struct Case {
        int64_t next_start_ms;
        const char *rate;
    } cases[] = {{1500, "   2.00kB/s"}, {1501, "   8.02kB/s"}};
    for (const Case &c : cases) {
        ProgressRun run;
        show_progress(0, 8192, "one", PROG_FULL, nullptr, nullptr);
        at_ms(1000);
        end_progress(8192, "one", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        at_ms(c.next_start_ms);
        show_progress(0, 4096, "two", PROG_FULL, nullptr, nullptr);
        at_ms(2000);
        end_progress(4096, "two", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
        const std::string out = run.out();
        EXPECT_NE(out.find(std::string("[") + c.rate + "] [two]\n"), std::string::npos) << out;
    }
}

TEST(ProgressTotals, FinishedFilesAddUpAndTheShownTotalIsCapped) {
    ProgressRun run;
    // A value that none of the transfers here would produce, so any write to this counter would be
    // noticed.
    stats.total_written = 999999;
    end_progress(10240, "one", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(stats.total_written, 999999); // wire bytes are not touched
    EXPECT_LE(stats.total_trfsize, stats.total_size);
    // Sum of the finished files, which becomes the base for the next one.
    EXPECT_EQ(progress_transferred_size(), 10240);
    show_progress(0, 8192, "two", PROG_FULL, nullptr, nullptr);
    at_ms(4000);
    show_progress(4096, 8192, "two", PROG_FULL, nullptr, nullptr);
    // During a file the total is the finished sum plus the current offset, 10240 + 4096 = 14336.
    // The percentage in the row below refers to the file alone, 4096 of 8192.
    EXPECT_EQ(stats.total_trfsize, 4096 + 10240);
    const std::string out = run.out();
    EXPECT_NE(out.find("[           8192] [          14336] [          20480] [ 50%]"), std::string::npos)
        << out;
}

TEST(ProgressTotals, InSyncSizeGoesOnceIntoTheNextLongChecksumLine) {
    for (int sync : {0, 1}) {
        ProgressRun run;
        opt.add_prog_no_split = 1;
        opt.sync_display = sync;
        // Pending size of files already in sync. With sync_display on it is added to the
        // transferred column, 10240 + 100 = 10340; with it off it is left out.
        set_syncfilesize(100);
        end_progress(10240, "f", PROG_FULL_CHECKSUM, nullptr, 0, nullptr, 0, nullptr);
        // Without the extra size the column reads 10240 like the size columns before it, so the
        // search includes the total that follows to pick out the right one.
        EXPECT_NE(run.out().find(sync ? "[          10340]" : "[          10240] [          20480]"),
                  std::string::npos)
            << run.out();
        // The pending size is used up in both cases, so it can't be added a second time by a later
        // line.
        EXPECT_EQ(syncfilesize(), 0);
    }
}

TEST(ProgressSync, ReadyLineOfABackupIsPrintedUnchanged) {
    for (int isbackup : {1, 2}) {
        ProgressRun run;
        opt.isbackup = isbackup;
        // When a ready text is passed, it is printed as it stands and no row is built, which is
        // why the name may be null. A restore drops it.
        show_progress(0, 0, nullptr, PROG_INCREMENTAL_CHECKSUM, "[ready] FILE IN SYNC 100%\n", "NA");
        EXPECT_EQ(run.out(), isbackup == 1 ? "[ready] FILE IN SYNC 100%\n" : "") << isbackup;
    }
}

TEST(ProgressSync, ServerProcessPrintsNoProgress) {
    ProgressRun run;
    opt.am_server = 1;
    // The report capture covers what goes through the report code; this one also catches anything
    // written straight to stderr.
    testing::internal::CaptureStderr();
    // An offset inside the file on the first sample, which prints at once in a run that is not a
    // server, so the silence comes from am_server.
    show_progress(1000, 4096, "f", PROG_FULL, nullptr, nullptr);
    end_progress(4096, "f", PROG_FULL, nullptr, 0, nullptr, 0, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(run.out(), "");
}

TEST(ProgressSync, InSyncLineOfThePortableStore) {
    // The transferred size of 5000 comes from stats.total_transferred_size and not from the file,
    // while offset and size are both the full 10240. Nothing was sent, so rate and time are zero.
    const std::string LONG =
        "<item offset=\"10240\" size=\"10240\" tottrf_sz=\"5000\" tot_sz=\"20480\" cum_size=\"0\" "
        "per=\"100%\" rate_trf=\"0.00kB/s\" remain_time=\"0:0:0\"";
    const std::string SHORT =
        "<item size=\"10240\" tottrf_sz=\"5000\" tot_sz=\"20480\" per=\"100%\" rate_trf=\"0.00kB/s\"";
    // Appears only when enc is 1 and the run is a backup; a restore with the same setting leaves
    // it out. Unlike the piece of the same name in the table test, it has no leading blank, so the
    // separators stand in the cases.
    const std::string STORE = "folder_id=\"st&lt;1&gt;\" mpc=\"pc\" enc_name=\"ENC\"";
    const std::string N = "fname=\"d/a&amp;b\"/>\n";
    // The type "FILE IN SYNC" is shown when add or type is 1. Short item lines with enc 1 have two
    // blanks before the next attribute, which the comparison keeps. With isbackup 0 nothing is
    // printed.
    struct Case {
        int xml, add, type, enc, isbackup;
        std::string expected;
    } cases[] = {
        {0, 1, 0, 1, 1,
         "[          10240] [          10240] [           5000] [          20480] [0] [100%] [   0.00kB/s] "
         "[   0:00:00] [FILE IN SYNC] [d/a&b]\n"},
        {0, 0, 1, 1, 1,
         "[          10240] [           5000] [          20480] [100%] [   0.00kB/s] [FILE IN SYNC] "
         "[d/a&b]\n"},
        {0, 0, 0, 1, 2,
         "[          10240] [           5000] [          20480] [100%] [   0.00kB/s] [d/a&b]\n"},
        {1, 1, 0, 1, 1, LONG + " trf_type=\"FILE IN SYNC\" " + STORE + " " + N},
        {1, 1, 1, 1, 2, LONG + " trf_type=\"FILE IN SYNC\" " + N},
        {1, 1, 0, 0, 1, LONG + " trf_type=\"FILE IN SYNC\" " + N},
        {1, 0, 1, 0, 1, SHORT + " trf_type=\"FILE IN SYNC\" " + N},
        {1, 0, 0, 0, 2, SHORT + " " + N},
        {1, 0, 1, 1, 1, SHORT + " trf_type=\"FILE IN SYNC\"  " + STORE + " " + N},
        {1, 0, 0, 1, 1, SHORT + "  " + STORE + " " + N},
        {1, 0, 0, 1, 2, SHORT + "  " + N},
        {1, 0, 0, 1, 0, ""},
    };
    for (const Case &c : cases) {
        ProgressRun run;
        opt.xml_output = c.xml;
        opt.add_prog_no_split = c.add;
        opt.uploadType = c.type;
        opt.enc_opt = c.enc;
        opt.isbackup = c.isbackup;
        stats.total_transferred_size = 5000;
        // The version 2 is set but expected in none of these lines; only the three store names are
        // used.
        set_portable_item_fields(2, "st<1>", "pc", "ENC");
        sync_display_for_client("d/a&b", 10240);
        EXPECT_EQ(run.out(), c.expected) << c.xml << c.add << c.type << c.enc << c.isbackup;
    }
}

} // namespace
