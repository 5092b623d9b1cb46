// Transfer-rate measurement: the upload rate, measured by sending filler
// records and timing the server's reply (the "--trf-uprate" operation, and
// before every backup the estimate the bandwidth throttling applies its
// percentage to), and the download rate, measured on filler records the
// server sends ("--trf-downrate").
//
// Upload, client to server:   { int 29970, 29970 payload bytes } ... int -1
//              server replies: the line "bd3be0d7"
// Download, server to client: { int n (1..65536), n bytes } ... int -1, then
//                             the line "bd3be0d7"; another terminating int
//                             (0, below -1, above 65536) ends without a rate
//
// Rates are bytes divided by the whole seconds elapsed (no division when
// that is 0); the shown value uses B/s, kB/s, MB/s or GB/s by its size.
#pragma once

#include <cstdint>
#include <string>

#include "session/clientserver.h"

namespace vomra {

inline constexpr int32_t k_rate_payload_len = 29970;         // 30 copies of a 999-byte text
inline constexpr int k_rate_estimate_records = 10;           // records of the bandwidth estimate
inline constexpr int64_t k_rate_estimate_min_size = 1048576; // smaller backups are not measured
inline constexpr int k_rate_default_seconds = 30;            // "--trf-uprate" without "--trf-time"
inline constexpr int32_t k_rate_record_max = 65536;          // largest download record
inline constexpr const char *k_rate_reply = "bd3be0d7";

// The payload of one upload record: no zero bytes.
const std::string &rate_payload();

// Bytes per second of `bytes` over `elapsed_ms`: divided by the whole seconds
// elapsed, or `bytes` itself when less than a second passed.
double transfer_rate(int64_t bytes, int64_t elapsed_ms);

// The shown value and unit of a rate in bytes per second.
struct ShownRate {
    double value;
    const char *unit;
};
ShownRate shown_rate(double bytes_per_second);

// The upload measurement on the session's descriptors. With "--trf-uprate"
// it prints the rate and ends the process with status 0. Otherwise it is the
// estimate before a backup of `upload_data_size` bytes: it sets bw.bwrate
// (KiB/s; "--bwrate" when given) unless the reply is wrong, sets
// bw.next_read_s, and returns 0.
int calculate_transfer_uprate(int f_in, int f_out, int64_t upload_data_size);

// The download measurement: reads the server's records and prints the rate.
void calculate_transfer_downrate(int f_in);

// The operations "--trf-uprate" (prints the rate and ends with 0) and
// "--trf-downrate" (prints the rate and ends through the exit routine).
int measure_upload_rate(const OpenSession &session);
[[noreturn]] int measure_download_rate(const OpenSession &session);

} // namespace vomra
