/*
 * Decodes what the server sends during the opening: text lines are matched against fixed forms,
 * and acceptance ints are read with their refusal text. Buffer and stream share one template, so
 * both sources follow the same rules and differ only in where the bytes come from.
 */
#include "session/reply_lines.h"

#include <cstdio>

#include "transfer/wire_source.h"

namespace vomra {

namespace {

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

constexpr const char *k_auth_required = "@VOMRAD: AUTHREQD ";

template <class In> Acceptance read_acceptance_from(In &in, std::string &text, int32_t &announced) {
    text.clear();
    if (!in.int32(announced)) return Acceptance::truncated;
    if (announced <= 0) return Acceptance::accepted;
    if (announced > k_refusal_text_max) return Acceptance::too_long;
    // The length is at least 1 and within the limit here, so the cast and the allocation are
    // bounded.
    text.assign(static_cast<size_t>(announced), '\0');
    if (!in.bytes(text.data(), text.size())) {
        text.clear();
        return Acceptance::truncated;
    }
    if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
    return Acceptance::refused;
}

} // namespace

ReplyKind classify_reply_line(const std::string &line) {
    if (line == "au15swe") return ReplyKind::new_accounts;
    // Forms with a variable tail are matched by prefix, the others by the whole line, so "@VOMRAD:
    // OK" with anything after it counts as a message.
    if (starts_with(line, k_auth_required)) return ReplyKind::auth_required;
    if (starts_with(line, "@VOMRAD KEY TYPE")) return ReplyKind::key_type;
    if (line == "@VOMRAD: OK") return ReplyKind::ok;
    if (line == "@VOMRAD: EXIT") return ReplyKind::exit;
    if (starts_with(line, "@ERROR")) return ReplyKind::error;
    if (starts_with(line, "@RE-SE")) return ReplyKind::re_send;
    if (line == "connection established") return ReplyKind::connection_established;
    return ReplyKind::message;
}

std::string auth_challenge(const std::string &line) {
    const size_t n = std::char_traits<char>::length(k_auth_required);
    return line.size() > n ? line.substr(n) : std::string();
}

bool key_type_selects_default(const std::string &line) {
    const size_t colon = line.find(':');
    // In "@VOMRAD KEY TYPE: DEFAULT" the colon is at 16 and the comparison starts at 18. The test
    // also keeps compare from throwing on a position past the end.
    if (colon == std::string::npos || colon + 2 > line.size()) return false;
    return line.compare(colon + 2, 7, "DEFAULT") == 0;
}

bool parse_server_greeting(const std::string &line, int &version) {
    return sscanf(line.c_str(), "@VOMRAD: %d", &version) == 1;
}

Acceptance decode_acceptance(WireReader &r, std::string &text, int32_t &announced) {
    const size_t start = r.pos;
    BufferSource in{r};
    const Acceptance a = read_acceptance_from(in, text, announced);
    // Puts the reader back at the acceptance int, so the same bytes can be decoded again once more
    // have arrived.
    if (a == Acceptance::truncated) r.pos = start;
    return a;
}

Acceptance read_acceptance(int f, std::string &text, int32_t &announced) {
    StreamSource in{f};
    return read_acceptance_from(in, text, announced);
}

} // namespace vomra
