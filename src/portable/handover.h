// Handing a portable store over through the server ("--portable-to-server"),
// filling a store from the server ("--server-to-portable"), and the account
// verification ("--verify-account"). The client does none of the copying: it
// sends the parameters and the list, relays the server's messages and prints
// the counters. The exchange runs after "@VOMRAD: OK", before the argument
// lines; integers are those of transfer/wire.h.
//
// Client to server:
//   5 lines "%s\n": port destination, "--portable-dbpath" ("/"), "--server-root"
//                   ("NA"), "--db-store" ("NA"), port source
//   int             "--thumbnail" flag
//   int 11          then the 11 bytes "PMPORT_SIZE"
//   per list line   int n, n bytes
//   int 0           end of the list
// Server to client:
//   (with "--cancel" first: int 0, or int n and n bytes that end the run)
//   per list line   without "--integrity": messages (int n, n bytes), int 0;
//                   with it: int 0, or int n and n bytes that end the run
//   after the list  longint total, ported, in sync; for "--portable-to-server"
//                   seven more longints (the reasons below, in order); then
//                   int n and n bytes of a closing message
//
// Verification: per list line int n and n bytes, then the server's messages
// (int n, n bytes) up to an int 0; the list ends with int 0.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transfer/wire.h"

namespace vomra {

inline constexpr const char *k_handover_marker = "PMPORT_SIZE";
inline constexpr int32_t k_handover_marker_len = 11;
// Longest message text either side accepts.
inline constexpr int32_t k_handover_text_max = 65536;
inline constexpr size_t k_handover_reasons = 7;
// Why files were not ported, in the order of the counters.
inline constexpr const char *k_handover_reason_texts[k_handover_reasons] = {
    "File already exists",       "Transport endpoint is not connected", "File name is too long",
    "Missing supported files",   "No Such file or directory",           "Input Output error",
    "Invalid file for user"};

struct HandoverParams {
    std::string port_dest = "/";
    std::string dbpath = "/";
    std::string server_root = "NA";
    std::string db_store = "NA";
    std::string port_src = "/";
};

struct HandoverCounters {
    int64_t total = 0, ported = 0, in_sync = 0;
    int64_t reasons[k_handover_reasons] = {};
};

// The five parameter lines, the thumbnail flag and the marker.
std::string encode_handover_head(const HandoverParams &p, int thumbnail);
// A message record: int n, then the n bytes.
std::string encode_handover_text(const std::string &text);
// The counters after the list (the reasons only `to_server`).
std::string encode_handover_counters(const HandoverCounters &c, bool to_server);
bool decode_handover_counters(WireReader &r, HandoverCounters &c, bool to_server);

// The hand-over on an established connection; ends the process with 0.
[[noreturn]] void portable_data_generation(int f_in, int f_out);
// The account verification; ends the process with 0.
[[noreturn]] void verified_account_details(int f_in, int f_out);

} // namespace vomra
