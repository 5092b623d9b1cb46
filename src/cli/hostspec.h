// Remote path syntax:
//   [USER@]HOST::MODULE/PATH      daemon session on a port (default 443)
//   [USER@]HOST:PATH              remote shell
//   [ADDRESS]::PATH, [ADDRESS]:PATH   bracketed IPv6 host
//   vomra://HOST[:PORT]/PATH      URL form (prefix compared without case)
// A text whose host part contains "/" before the first ":" is local.
#pragma once

#include <optional>
#include <string>

namespace vomra {

struct HostSpec {
    std::string host; // with "USER@" when given; brackets removed
    int port = 0;     // daemon port; 0 for the remote-shell form
    std::string path; // the part after the host
};

// The host, port and path of a remote text, or nothing when it is local.
std::optional<HostSpec> check_for_hostspec(const std::string &text);

} // namespace vomra
