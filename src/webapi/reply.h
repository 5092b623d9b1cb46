// Reading the web front end's replies. The client does not parse HTTP: it
// looks for the reply element in the bytes that arrive (status line and
// headers included) and takes what it needs from there.
//
// Server-address lookup, success (attribute values are quoted, each ends at
// the next white space; only attributes from webApiServerDNS= on count):
//   <tree message="SUCCESS" webApiServerDNS="W" cmdUtilServerIP="C"
//         cmdUtilServerDNS="N" webApiServerIP="A" />
// Server-address lookup, refusal:
//   <tree desc="TEXT" message="FAILURE"/>
// Account queries: a "<tree" element, either closed by "</tree>" or
// self-closing ("/>").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vomra {

inline constexpr std::string_view k_lookup_found_marker = "webApiServerDNS=";
inline constexpr std::string_view k_lookup_failure_marker = "FAILURE";
inline constexpr std::string_view k_query_marker = "<tree";

// The four attribute values of a lookup reply as received (quotes kept).
struct ServerAddressReply {
    std::string web_api_dns;  // webApiServerDNS
    std::string cmd_util_ip;  // cmdUtilServerIP
    std::string cmd_util_dns; // cmdUtilServerDNS
    std::string web_api_ip;   // webApiServerIP
};

// The value behind `name` (which ends in "="), searched from `from` on, up
// to the next white space or the end of `text`; nothing when `name` is not
// there.
std::optional<std::string> attribute_value(std::string_view text, std::string_view name, size_t from);

// The four values, all searched from the position of "webApiServerDNS="
// on; nothing when that marker or any of the values is missing.
std::optional<ServerAddressReply> parse_server_address(std::string_view reply);

// The text of a refusal from "desc=" up to "message=" (or the end of the
// element when no "message=" follows), trimmed; nothing without "desc=".
std::optional<std::string> failure_description(std::string_view reply);

// A value without one pair of surrounding double quotes, trimmed first.
std::string strip_quotes(const std::string &value);

// True when `host` can stand as the host of a remote path: a host name or
// IPv4 address (letters, digits, ".", "-", "_") or an IPv6 address (hex
// digits, ":" and "."), at most 255 characters.
bool usable_server_host(const std::string &host);

// True once a lookup reply holds its answer: a marker and the end of its
// element (">") after it.
bool lookup_reply_complete(std::string_view reply);

// True once a query reply holds a whole "<tree" element.
bool query_reply_complete(std::string_view reply);

// What a successful query prints: the reply (from "<tree" on) up to its
// last "tree>", else up to its last "/>", framed as "\n%stree>\n\n" or
// "\n%s/>\n\n". Nothing when it has neither.
std::optional<std::string> query_result_text(std::string_view reply);

} // namespace vomra
