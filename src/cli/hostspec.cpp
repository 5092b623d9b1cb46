/*
 * Splits a path argument into host, port and path, and thereby decides whether it is remote at
 * all: start_client() treats an empty result as a local path. The URL form is tried first, then a
 * bracketed host, then the first colon. A port of 0 sends the caller to the remote shell, any
 * other to a socket session.
 */
#include "cli/hostspec.h"

#include <strings.h>

#include "util/settings.h"

namespace vomra {

namespace {

constexpr int k_default_port = 443;

int daemon_port() { return opt.vomra_port ? opt.vomra_port : k_default_port; }

} // namespace

std::optional<HostSpec> check_for_hostspec(const std::string &text) {
    static const std::string url_prefix = "vomra://";
    if (text.size() >= url_prefix.size() && strncasecmp(text.c_str(), url_prefix.c_str(), url_prefix.size()) == 0) {
        std::string rest = text.substr(url_prefix.size());
        size_t slash = rest.find('/');
        std::string hostport = rest.substr(0, slash);
        HostSpec hs;
        hs.path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
        hs.port = daemon_port();
        size_t colon;
        if (!hostport.empty() && hostport[0] == '[') {
            size_t close = hostport.find(']');
            if (close == std::string::npos) return std::nullopt;
            hs.host = hostport.substr(1, close - 1);
            // Only a colon directly behind "]" introduces a port; those inside the address do not
            // count.
            colon = hostport.size() > close + 1 && hostport[close + 1] == ':' ? close + 1 : std::string::npos;
        } else {
            colon = hostport.rfind(':');
            hs.host = hostport.substr(0, colon);
        }
        if (colon != std::string::npos) {
            std::string p = hostport.substr(colon + 1);
            // Anything but one to five digits is ignored and daemon_port()'s value stays.
            if (!p.empty() && p.find_first_not_of("0123456789") == std::string::npos && p.size() <= 5)
                hs.port = std::stoi(p);
        }
        if (hs.host.empty()) return std::nullopt;
        return hs;
    }

    HostSpec hs;
    size_t after_host; // index of the first ":" after the host part
    if (size_t at = text.find('@'), open = text.find('[');
        open != std::string::npos && (open == 0 || (at != std::string::npos && open == at + 1))) {
        // [ADDRESS] or USER@[ADDRESS]
        size_t close = text.find(']', open);
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        // "user@[::1]::home/" gives host "user@::1" and, past the double colon, path "home/".
        hs.host = text.substr(0, open) + text.substr(open + 1, close - open - 1);
        after_host = close + 1;
    } else {
        after_host = text.find(':');
        if (after_host == std::string::npos) return std::nullopt;
        hs.host = text.substr(0, after_host);
        // A slash before the first colon means a local name, such as "./a:b".
        if (hs.host.find('/') != std::string::npos) return std::nullopt;
    }
    if (hs.host.empty() || hs.host.back() == '@') return std::nullopt;
    if (after_host + 1 < text.size() && text[after_host + 1] == ':') {
        hs.port = daemon_port();
        hs.path = text.substr(after_host + 2);
    } else {
        hs.port = 0;
        hs.path = text.substr(after_host + 1);
    }
    return hs;
}

} // namespace vomra
