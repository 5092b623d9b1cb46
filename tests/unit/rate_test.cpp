// Transfer-rate measurement against a fake server on a socket pair, with the
// replaceable clock: the records sent, the reply check, the rate arithmetic
// and the lines of "--trf-uprate" and "--trf-downrate", and the estimate that
// the bandwidth throttling reads.
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "ops/rate.h"
#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/bwlimit.h"
#include "transfer/io.h"
#include "transfer/wire.h"
#include "util/clock.h"

using namespace vomra;
using namespace vomra::test;

namespace {

constexpr int64_t k_t0 = 1700000000LL * 1000000; // microseconds
std::atomic<int64_t> fake_now{k_t0};
std::atomic<int64_t> fake_step{0};

// Returns the fake time, then moves it on by the step.
int64_t fake_clock() {
    return fake_now.fetch_add(fake_step.load());
}

bool read_exact(int fd, void *buf, size_t n) {
    char *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

void write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = write(fd, bytes.data() + done, bytes.size() - done);
        if (r <= 0) return;
        done += size_t(r);
    }
}

std::string i32(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

struct Link : SocketPair {
    ReportCapture cap;
    Link() {
        set_io_timeout(0);
        bw = BwlimitState{};
        fake_now = k_t0;
        fake_step = 0;
        set_clock_for_tests(fake_clock);
    }
    ~Link() {
        set_clock_for_tests(nullptr);
        bw = BwlimitState{};
    }
};

// The server side of the upload measurement: counts the records up to the
// int -1, moves the clock on by `advance_us`, then sends `reply`. Returns the
// number of well-formed payload records (-1 for anything else), which it
// also reports on standard error before replying when `tell`.
int serve_upload(int p, const std::string &reply, int64_t advance_us, bool tell = false) {
    int records = 0;
    std::string payload(size_t(k_rate_payload_len), '\0');
    while (true) {
        unsigned char b[4];
        if (!read_exact(p, b, 4)) return -1;
        int32_t n = get_int32(b);
        if (n == -1) break;
        if (n != k_rate_payload_len || !read_exact(p, payload.data(), payload.size()) ||
            payload != rate_payload())
            return -1;
        ++records;
    }
    if (tell) fprintf(stderr, "records=%d\n", records);
    fake_now += advance_us;
    write_all(p, reply);
    return records;
}

// Runs the "--trf-uprate" measurement, which ends the process; the server
// side reports the records it saw on standard error.
void uprate_in_child(Link &l, const std::string &reply) {
    report.errfile_fp = nullptr;
    std::thread server([&] { serve_upload(l.p, reply, 0, true); });
    server.detach();
    calculate_transfer_uprate(l.c, l.c, 0);
}

} // namespace

TEST(Rate, PayloadAndArithmetic) {
    const std::string &payload = rate_payload();
    ASSERT_EQ(payload.size(), 29970u);
    EXPECT_EQ(payload.find('\0'), std::string::npos);
    for (size_t i = 999; i < payload.size(); i += 999)
        EXPECT_EQ(payload.compare(i, 999, payload, 0, 999), 0);

    EXPECT_EQ(transfer_rate(29970, 999), 29970.0); // under a second: not divided
    EXPECT_EQ(transfer_rate(29970, 2000), 14985.0);
    EXPECT_EQ(transfer_rate(29970, 2999), 14985.0); // whole seconds
    struct Case {
        double rate;
        const char *text;
    } cases[] = {{1500, "1.46kB/s"},    {1023, "1023.00B/s"},     {1024, "1.00kB/s"},
                 {1048576, "1.00MB/s"}, {1073741824, "1.00GB/s"}, {5.5 * 1073741824, "5.50GB/s"}};
    for (const Case &c : cases) {
        ShownRate s = shown_rate(c.rate);
        char text[64];
        snprintf(text, sizeof text, "%.2f%s", s.value, s.unit);
        EXPECT_STREQ(text, c.text);
    }
}

TEST(Rate, BandwidthEstimateBeforeABackup) {
    struct Case {
        bool bw_file;
        int64_t upload_size;
        int bwrate_input;
        int records;
        double bwrate;
    } cases[] = {
        {false, 100 << 20, 0, 0, 7},           // no percentage file: not measured, bwrate kept
        {true, 1048575, 0, 0, 7},              // too small to measure
        {true, 1048576, 0, 10, 146.337890625}, // 299700 bytes in 2.5 s (2 whole seconds) = 149850 B/s
        {true, 1048576, 50, 10, 50},           // "--bwrate" wins over the measurement
    };
    for (const Case &c : cases) {
        Link l;
        if (c.bw_file) opt.bwfilefrom = l.cap.dir / "percent";
        opt.bwrate_input = c.bwrate_input;
        bw.bwrate = 7;
        int seen = -2;
        std::thread server([&] { seen = serve_upload(l.p, "bd3be0d7\n", 2500000); });
        EXPECT_EQ(calculate_transfer_uprate(l.c, l.c, c.upload_size), 0);
        server.join();
        EXPECT_EQ(seen, c.records) << c.upload_size;
        EXPECT_DOUBLE_EQ(bw.bwrate, c.bwrate) << c.upload_size;
        EXPECT_EQ(bw.next_read_s, k_t0 / 1000000 + 4);
        EXPECT_EQ(l.cap.out(), "");
    }
}

TEST(Rate, EstimateWithAWrongReplyKeepsTheRate) {
    for (const char *reply : {"bd3be0d8\n", "bd3be0d7x\n", "\n"}) {
        Link l;
        opt.bwfilefrom = l.cap.dir / "percent";
        bw.bwrate = 7;
        std::thread server([&] { serve_upload(l.p, reply, 0); });
        EXPECT_EQ(calculate_transfer_uprate(l.c, l.c, 2 << 20), 0);
        server.join();
        EXPECT_EQ(bw.bwrate, 7);
        EXPECT_EQ(l.cap.out(), "Unable to calculate upload rate\n");
    }
}

TEST(RateDeath, UploadRateOperation) {
    struct Case {
        int trf_time, bwrate_input, xml_output, web_res;
        int64_t step_us;
        const char *reply, *records, *out;
    } cases[] = {
        // One clock reading per second: three records fit the 3-second measurement; 89910 bytes in
        // 4 seconds, plus a half: 33716.25 B/s.
        {3, 0, 0, 0, 1000000, "bd3be0d7\n", "^records=3\n",
         "upload transfer rate =   32.93kB/s bwrate = 33 \n"},
        {3, 0, 1, 1, 1000000, "bd3be0d7\n", "^records=3\n",
         "<tree>\n<item trf_type=\"upload\" trf_rate=\"32.93kB/s\" bwrate=\"33\" />\n</tree>\n"},
        {3, 0, 1, 0, 1000000, "bd3be0d7\n", "^records=3\n",
         "<item trf_type=\"upload\" trf_rate=\"32.93kB/s\" bwrate=\"33\" />\n"},
        // Without "--trf-time" the measurement lasts 30 seconds.
        {0, 0, 0, 0, 1000000, "bd3be0d7\n", "^records=30\n", nullptr},
        // "--bwrate" sends exactly one record.
        {3, 9, 0, 0, 1000000, "bd3be0d7\n", "^records=1\n", nullptr},
        // A clock that goes back ends the measurement.
        {3, 0, 0, 0, -100000000, "bd3be0d7\n", "^records=1\n", nullptr},
        {3, 0, 0, 0, 1000000, "nope\n", "^records=3\n", "Unable to calculate upload rate\n"},
    };
    for (const Case &c : cases) {
        Link l;
        opt.trf_uprate = 1;
        opt.trf_time = c.trf_time;
        opt.bwrate_input = c.bwrate_input;
        opt.xml_output = c.xml_output;
        opt.web_res = c.web_res;
        fake_step = c.step_us;
        EXPECT_EXIT(uprate_in_child(l, c.reply), ::testing::ExitedWithCode(0), c.records) << c.records;
        if (c.out) {
            EXPECT_EQ(l.cap.out(), c.out);
        }
    }
}

TEST(Rate, DownloadRateOperation) {
    const std::string k1000(1000, 'd');
    const std::string ok = "bd3be0d7\n";
    struct Case {
        std::string bytes;
        int64_t step_us; // the clock moves on by this at each reading
        int xml_output, web_res;
        const char *out;
    } cases[] = {
        // 3000 bytes in under a second, times 4.
        {i32(1000) + k1000 + i32(1000) + k1000 + i32(1000) + k1000 + i32(-1) + ok, 0, 0, 0,
         "download transfer rate =   11.72kB/s\n"},
        {i32(1000) + k1000 + i32(1000) + k1000 + i32(1000) + k1000 + i32(-1) + ok, 0, 1, 1,
         "<tree>\n<item trf_type=\"download\" trf_rate=\"11.72kB/s\"/>\n</tree>\n"},
        {i32(1000) + k1000 + i32(-1) + ok, 0, 1, 0, "<item trf_type=\"download\" trf_rate=\"3.91kB/s\"/>\n"},
        // 65536 bytes in 2.5 s (2 whole seconds), times 4.
        {i32(65536) + std::string(65536, 'e') + i32(-1) + ok, 2500000, 0, 0,
         "download transfer rate =  128.00kB/s\n"},
        {i32(1000) + k1000 + i32(0), 0, 0, 0, ""},
        {i32(1000) + k1000 + i32(-5), 0, 0, 0, ""},
        {i32(65537), 0, 0, 0, ""},
        {i32(1000) + k1000 + i32(-1) + "bd3be0d7 \n", 0, 0, 0, "unable to calculate download rate\n"},
    };
    for (const Case &c : cases) {
        Link l;
        opt.xml_output = c.xml_output;
        opt.web_res = c.web_res;
        fake_step = c.step_us;
        std::thread server([&] { write_all(l.p, c.bytes); });
        calculate_transfer_downrate(l.c);
        server.join();
        EXPECT_EQ(l.cap.out(), c.out);
    }
}
