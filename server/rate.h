// The server side of the transfer-rate measurements, run on the session's
// socket after the argument acceptance (no multiplexing):
//
//   upload    reads the client's records { int n (1..65536), n bytes } up to
//             the int -1, then sends the reply line
//   download  sends records of 65536 filler bytes for k_download_seconds
//             (at most k_download_bytes), then the int -1 and the reply line
//
// The reply line is the encrypted-line prefix and a line feed. A record
// length out of range is a protocol violation: the exchange stops there.
#pragma once

#include <cstdint>
#include <string>

namespace vomra::vomrad {

inline constexpr int k_download_seconds = 2;
inline constexpr int64_t k_download_bytes = int64_t(1) << 30;

struct RateResult {
    int64_t bytes = 0;
    int64_t records = 0;
    std::string violation; // "" : the exchange ran to its end
};

RateResult serve_upload_rate(int fd);
RateResult serve_download_rate(int fd);

} // namespace vomra::vomrad
