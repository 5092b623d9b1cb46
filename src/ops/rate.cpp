/*
 * Measures transfer rates with filler records and either prints them or stores an estimate for the
 * bandwidth limit. For the upload it sends records, closes them with -1 and stops the clock when
 * the reply line has come. For the download it counts what arrives up to the terminator. Both
 * directions turn bytes and milliseconds into a rate with transfer_rate, and the printing goes
 * through shown_rate. The estimate is left in the shared bw state.
 */
#include "ops/rate.h"

#include <vector>

#include "transfer/bwlimit.h"
#include "transfer/io.h"
#include "util/clock.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

namespace {

constexpr size_t k_filler_text_len = 999;
constexpr int k_filler_copies = 30;
constexpr size_t k_reply_line_max = 4095;

// Reads the server's reply line; true when it is exactly the reply text.
bool read_rate_reply(int f_in) {
    std::string line;
    return read_line_or_eof(f_in, line, k_reply_line_max) >= 0 && line == k_rate_reply;
}

void print_upload_rate(double rate) {
    const ShownRate shown = shown_rate(rate);
    // Divided by 1024 only above that value: a rate of 3072 is shown as 3.00kB/s with bwrate 3, a
    // rate of 500 as 500.00B/s with bwrate 500.
    const double bwrate_figure = rate > 1024 ? rate / 1024 : rate;
    if (opt.xml_output) {
        if (opt.web_res) rprintf(FINFO, "<tree>\n");
        rprintf(FINFO, "<item trf_type=\"upload\" trf_rate=\"%.2f%s\" bwrate=\"%.0f\" />\n", shown.value,
                shown.unit, bwrate_figure);
        if (opt.web_res) rprintf(FINFO, "</tree>\n");
    } else {
        rprintf(FINFO, "upload transfer rate = %7.2f%s bwrate = %.0f \n", shown.value, shown.unit,
                bwrate_figure);
    }
}

void print_download_rate(double rate) {
    const ShownRate shown = shown_rate(rate);
    if (opt.xml_output) {
        if (opt.web_res) rprintf(FINFO, "<tree>\n");
        rprintf(FINFO, "<item trf_type=\"download\" trf_rate=\"%.2f%s\"/>\n", shown.value, shown.unit);
        if (opt.web_res) rprintf(FINFO, "</tree>\n");
    } else {
        rprintf(FINFO, "download transfer rate = %7.2f%s\n", shown.value, shown.unit);
    }
}

int64_t now_ms() {
    return now_us() / 1000;
}

} // namespace

const std::string &rate_payload() {
    // Built once, at the first call. The 52-character phrase is repeated 20 times to 1040
    // characters and cut to 999; 30 copies make 29970 bytes. That must stay equal to
    // k_rate_payload_len, which is sent as the record length.
    static const std::string payload = [] {
        const std::string phrase = "vomrautil upload rate measurement filler 0123456789 ";
        std::string text;
        while (text.size() < k_filler_text_len)
            text += phrase;
        text.resize(k_filler_text_len);
        std::string all;
        for (int i = 0; i < k_filler_copies; ++i)
            all += text;
        return all;
    }();
    return payload;
}

double transfer_rate(int64_t bytes, int64_t elapsed_ms) {
    // Fractions of a second are dropped: 299700 bytes in 2999 ms count as 2 seconds and give
    // 149850. Below 1000 ms the division is skipped, which also avoids dividing by 0.
    const int64_t seconds = elapsed_ms / 1000;
    return seconds > 0 ? double(bytes) / double(seconds) : double(bytes);
}

ShownRate shown_rate(double r) {
    // Tested from the largest unit down, so the first match is the right one: 1536 gives 1.5 kB/s.
    if (r >= 1073741824.0) return {r / 1073741824.0, "GB/s"};
    if (r >= 1048576.0) return {r / 1048576.0, "MB/s"};
    if (r >= 1024.0) return {r / 1024.0, "kB/s"};
    return {r, "B/s"};
}

int calculate_transfer_uprate(int f_in, int f_out, int64_t upload_data_size) {
    const int64_t start_s = now_seconds();
    const std::string &payload = rate_payload();
    int64_t sent = 0;
    int64_t first_ms = 0;
    auto send_record = [&] {
        // The clock starts just before the first record, which is the moment when nothing has been
        // sent yet.
        if (sent == 0) first_ms = now_ms();
        write_int(f_out, k_rate_payload_len);
        write_buf(f_out, payload.data(), payload.size());
        sent += int64_t(payload.size());
    };

    if (opt.trf_uprate) {
        const int64_t measure = opt.trf_time > 0 ? opt.trf_time : k_rate_default_seconds;
        const int64_t end = start_s + measure;
        int64_t now = start_s;
        do {
            send_record();
            now = now_seconds();
        } while (now <= end && end - now <= measure && opt.bwrate_input <= 0);
        write_int(f_out, -1);
        bw.next_read_s = now + measure;
    } else {
        bw.next_read_s = start_s + k_bw_reread_seconds;
        if (!opt.bwfilefrom || upload_data_size < k_rate_estimate_min_size) {
            // Without records the server still gets the terminator, and its reply line is still
            // read, so that the stream is in step for the backup. bw.bwrate keeps its value.
            write_int(f_out, -1);
            if (!read_rate_reply(f_in)) rprintf(FINFO, "Unable to calculate upload rate\n");
            return 0;
        }
        for (int i = 0; i < k_rate_estimate_records; ++i)
            send_record();
        write_int(f_out, -1);
    }

    // Waiting for the reply puts the server's handling of the records into the measured time, not
    // just the local writes.
    if (!read_rate_reply(f_in)) {
        rprintf(FINFO, "Unable to calculate upload rate\n");
        if (opt.trf_uprate) exit_cleanup(RERR_OK);
        return 0;
    }
    double rate = transfer_rate(sent, now_ms() - first_ms);
    if (opt.trf_uprate) {
        // The printed figure is one and a half times the measured one: 200000 becomes 300000.
        rate += rate / 2;
        print_upload_rate(rate);
        exit_cleanup(RERR_OK);
    }
    // Stored in units of 1024 bytes: the ten records, 299700 bytes, answered within a second give
    // about 292.7. A bwrate_input of 1 or more replaces the measurement.
    bw.bwrate = opt.bwrate_input >= 1 ? double(opt.bwrate_input) : rate / 1024;
    return 0;
}

void calculate_transfer_downrate(int f_in) {
    const int64_t start_ms = now_ms();
    std::vector<char> buf(static_cast<size_t>(k_rate_record_max));
    int64_t bytes = 0;
    int32_t n;
    // The upper bound keeps read_buf inside the buffer. The n that fails the test is kept as the
    // terminator.
    while ((n = read_int(f_in)) > 0 && n <= k_rate_record_max) {
        read_buf(f_in, buf.data(), size_t(n));
        bytes += n;
    }
    // The reply line follows only -1, so after another terminator nothing more is read.
    if (n != -1) return;
    if (!read_rate_reply(f_in)) {
        rprintf(FINFO, "unable to calculate download rate\n");
        return;
    }
    // The measured rate is multiplied by 4 before printing: 1000000 bytes in 2 seconds are shown
    // as 1.91MB/s.
    print_download_rate(transfer_rate(bytes, now_ms() - start_ms) * 4);
}

int measure_upload_rate(const OpenSession &session) {
    // The size 0 has no effect with trf_uprate set, as that branch does not look at it.
    return calculate_transfer_uprate(session.f_in, session.f_out, 0);
}

int measure_download_rate(const OpenSession &session) {
    calculate_transfer_downrate(session.f_in);
    exit_cleanup(RERR_OK);
}

} // namespace vomra
