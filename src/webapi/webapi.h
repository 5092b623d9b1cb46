// Account web API: the server-address lookup, the preparation of account
// configuration and validation runs, and the two account queries. Each is
// one HTTPS request to the web front end (webapi/https.h).
//
// Requests, as the front end expects them (the request buffer is always
// written whole: the text, then zero bytes up to 4096):
//   lookup   "POST /cgi-bin/get_vomra_server_ip.pl HTTP/1.1\r\nHost: HOST\r\n"
//            "Content-Length: N\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
//            "username=USER&password=PASSWORD\r\n"
//   queries  "POST http:///klq/getSubAccounts?uid=USER&pwd=PASSWORD HTTP/1.1\r\nHost: HOST\r\n"
//            "Connection: Close\r\n\r\n"   (or /klq/getAccountDetails)
// USER and PASSWORD are form-encoded (url_encode). Replies: webapi/reply.h.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vomra {

// What this layer needs from the command layer above it.
struct WebApiHooks {
    // Prints the help text on the error channel and ends with code 1.
    void (*usage_failure)() = nullptr;
};
extern WebApiHooks webapi_hooks;

// "--getServerAddress USER" / "--server-address USER": looks up the storage
// server of the account named by args[index + 1] and prints it; ends the
// program with code 0. `retry_direct` allows one direct try after a failed
// proxy tunnel.
[[noreturn]] void get_server_address(const std::vector<std::string> &args, size_t index, bool retry_direct);

// Prepares a configuration (config_acc 28/70) or validation (32/71) run:
// checks "--enc-type", looks up the account's servers with "--user" (or
// takes "--wb-sr"), and loads the private key a configuration sets. Returns
// 1 when the run goes on into a session with the storage server, 0 when it
// stops (the reason was printed).
int config_account(std::vector<std::string> &args, int config_acc, int retry);

// The storage server the lookup named (host only, "" before a lookup), in
// the form a remote path takes (an IPv6 address in brackets).
std::string account_server_host();

// Sub-account (1) or account-detail (2) query for "--user"; prints the
// reply and ends the program with code 0.
[[noreturn]] void execute_web_calls_for_user(std::vector<std::string> &args, int web_api_call);

} // namespace vomra
