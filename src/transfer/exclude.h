// Filter rules and the filter list exchange. Before the file list, a client
// that receives (restore or listing) tells the server which names to leave
// out; a backup sends no list at all. This client offers no include or
// exclude options: the one rule it ever makes limits a listing without
// recursion to the top level ("/*/*").
//
// Wire form of the list: per rule an int length and the rule text, then an
// int 0.
//   protocol >= 29   "- " (exclude) or "+ " (include), side modifiers "s"/"r"
//                    after the sign when given, then the pattern
//   protocol <= 28   the bare pattern for an exclude ("- " in front when the
//                    pattern itself begins with "- " or "+ "), "+ " and the
//                    pattern for an include; side modifiers cannot travel
//   A directory-only rule ends in "/", counted in the length.
#pragma once

#include <string>
#include <vector>

namespace vomra {

enum MatchFlags : unsigned {
    MATCHFLG_INCLUDE = 0x01,       // an include rule (else exclude)
    MATCHFLG_DIRECTORY = 0x02,     // matches directories only (pattern given with a trailing "/")
    MATCHFLG_SENDER_SIDE = 0x04,   // applies on the sending side only
    MATCHFLG_RECEIVER_SIDE = 0x08, // applies on the receiving side only
};

enum ParseFlags : unsigned {
    XFLG_NO_PREFIXES = 0x01, // the text is a bare pattern: no "+ "/"- " prefix is read
};

struct filter_rule {
    std::string pattern; // without a trailing "/" (see MATCHFLG_DIRECTORY)
    unsigned mflags = 0;
};

// Rules in order of creation.
using filter_rule_list = std::vector<filter_rule>;

// The rules this client sends to the server.
extern filter_rule_list filter_list;

// Adds the rule given by `pattern`: unless XFLG_NO_PREFIXES, a leading "+ "
// or "- " chooses include or exclude; a trailing "/" makes the rule
// directory-only. An empty pattern adds nothing. Returns false for a text
// that is no rule (an empty pattern after its prefix).
bool parse_rule(filter_rule_list &listp, const std::string &pattern, unsigned mflags, unsigned xflags);

// -1 excluded, 1 included, 0 when no rule matched. `name` is relative to
// the transfer root. A pattern with a leading "/" is anchored at the root; a
// pattern holding "/" is matched against the whole name (or, unanchored,
// against every tail of it that starts after a "/"); any other pattern
// against the last element. "*" and "?" do not cross "/".
int check_filter(const filter_rule_list &listp, const std::string &name, bool name_is_dir);

// True when `name` is excluded at `filter_level` (0 none, 1 server rules —
// the client holds none —, 2 all rules).
bool is_excluded(const std::string &name, bool name_is_dir, int filter_level);

// The text of one rule as the given protocol carries it; false when the
// protocol cannot carry it.
bool filter_rule_text(const filter_rule &rule, int protocol, std::string &text);

// Sends the client's rule list (nothing in the sender role). A rule the
// protocol cannot carry ends the run with code 1.
void send_filter_list(int f_out);

} // namespace vomra
