/*
 * Moves records over a raw descriptor in one direction and tallies bytes and records into a
 * RateResult; both directions finish with the same reply line. An upload can also stop early on a
 * bad record length, and then no reply line goes out.
 */
#include "rate.h"

#include <chrono>
#include <string>
#include <vector>

#include "ops/rate.h"
#include "transfer/io.h"

namespace vomra::vomrad {

namespace {

void send_reply_line(int fd) {
    const std::string line = std::string(k_rate_reply) + "\n";
    write_buf(fd, line.data(), line.size());
}

} // namespace

RateResult serve_upload_rate(int fd) {
    RateResult r;
    std::vector<char> buf(static_cast<size_t>(k_rate_record_max));
    while (true) {
        const int32_t n = read_int(fd);
        if (n == -1) break;
        // Tested before the read because buf holds k_rate_record_max bytes; a length of 0 is
        // refused too.
        if (n <= 0 || n > k_rate_record_max) {
            r.violation = "upload-rate record of " + std::to_string(n) + " bytes";
            return r;
        }
        read_buf(fd, buf.data(), static_cast<size_t>(n));
        r.bytes += n;
        ++r.records;
    }
    send_reply_line(fd);
    return r;
}

RateResult serve_download_rate(int fd) {
    RateResult r;
    const std::string filler(static_cast<size_t>(k_rate_record_max), 'v');
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(k_download_seconds);
    // Both limits are looked at between records, so a slow write can run past the deadline.
    while (std::chrono::steady_clock::now() < until && r.bytes < k_download_bytes) {
        write_int(fd, k_rate_record_max);
        write_buf(fd, filler.data(), filler.size());
        r.bytes += k_rate_record_max;
        ++r.records;
    }
    write_int(fd, -1);
    send_reply_line(fd);
    return r;
}

} // namespace vomra::vomrad
