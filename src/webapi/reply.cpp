/*
 * Finds answers in a web reply by plain text search, without parsing HTTP or XML. The completeness
 * checks tell from the bytes gathered so far when an answer is whole; the extracting functions
 * then search the text again for what they return. Nothing is kept between calls. Lookup values
 * keep their quotes, so strip_quotes has to run before usable_server_host, which refuses a quote.
 */
#include "webapi/reply.h"

#include "util/util.h"

namespace vomra {

namespace {

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool is_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_hex(char c) {
    return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9');
}

constexpr size_t k_host_max = 255;

} // namespace

std::optional<std::string> attribute_value(std::string_view text, std::string_view name, size_t from) {
    if (from > text.size()) return std::nullopt;
    size_t at = text.find(name, from);
    if (at == std::string_view::npos) return std::nullopt;
    size_t begin = at + name.size();
    size_t end = begin;
    while (end < text.size() && !is_white(text[end]))
        ++end;
    return std::string(text.substr(begin, end - begin));
}

std::optional<ServerAddressReply> parse_server_address(std::string_view reply) {
    size_t from = reply.find(k_lookup_found_marker);
    if (from == std::string_view::npos) return std::nullopt;
    // The marker is this attribute's own name, so the search matches at from itself; the other
    // three may follow in any order.
    std::optional<std::string> web_dns = attribute_value(reply, "webApiServerDNS=", from);
    std::optional<std::string> cmd_ip = attribute_value(reply, "cmdUtilServerIP=", from);
    std::optional<std::string> cmd_dns = attribute_value(reply, "cmdUtilServerDNS=", from);
    std::optional<std::string> web_ip = attribute_value(reply, "webApiServerIP=", from);
    if (!web_dns || !cmd_ip || !cmd_dns || !web_ip) return std::nullopt;
    return ServerAddressReply{*web_dns, *cmd_ip, *cmd_dns, *web_ip};
}

std::optional<std::string> failure_description(std::string_view reply) {
    size_t d = reply.find("desc=");
    if (d == std::string_view::npos) return std::nullopt;
    // For desc="TEXT" message="FAILURE" the result is desc="TEXT"; the name stays in because the
    // caller prints it as a whole attribute.
    size_t end = reply.find("message=", d);
    if (end == std::string_view::npos) end = reply.find("/>", d);
    if (end == std::string_view::npos) end = reply.size();
    return trim(std::string(reply.substr(d, end - d)));
}

std::string strip_quotes(const std::string &value) {
    std::string v = trim(value);
    // The size test keeps a lone quote, which is both front and back, from counting as a pair.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') return v.substr(1, v.size() - 2);
    return v;
}

bool usable_server_host(const std::string &host) {
    if (host.empty() || host.size() > k_host_max) return false;
    // One pass judges both forms: "fe80::1" fails as a name but passes as IPv6, while "host:80"
    // fails both, on ":" and on "o".
    bool name = true, ipv6 = host.find(':') != std::string::npos;
    for (char c : host) {
        if (!is_alnum(c) && c != '.' && c != '-' && c != '_') name = false;
        if (!is_hex(c) && c != ':' && c != '.') ipv6 = false;
    }
    return name || ipv6;
}

bool lookup_reply_complete(std::string_view reply) {
    for (std::string_view marker : {k_lookup_found_marker, k_lookup_failure_marker}) {
        size_t at = reply.find(marker);
        if (at != std::string_view::npos && reply.find('>', at) != std::string_view::npos) return true;
    }
    return false;
}

bool query_reply_complete(std::string_view reply) {
    size_t at = reply.find(k_query_marker);
    if (at == std::string_view::npos) return false;
    size_t close = reply.find('>', at);
    if (close == std::string_view::npos) return false;
    // close - 1 is in range because the ">" found lies behind the five characters of the marker.
    if (reply[close - 1] == '/') return true;
    return reply.find("</tree>", close) != std::string_view::npos;
}

std::optional<std::string> query_result_text(std::string_view reply) {
    // Tried first, since the last "/>" may belong to a child element and would cut off the closing
    // tag.
    size_t end = reply.rfind("tree>");
    if (end != std::string_view::npos) return "\n" + std::string(reply.substr(0, end)) + "tree>\n\n";
    end = reply.rfind("/>");
    if (end != std::string_view::npos) return "\n" + std::string(reply.substr(0, end)) + "/>\n\n";
    return std::nullopt;
}

} // namespace vomra
