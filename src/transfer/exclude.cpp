/*
 * Keeps an ordered list of include and exclude patterns, tests names against it and sends it to
 * the other side. parse_rule splits a rule into pattern and flags, check_filter lets the first
 * match decide, and filter_rule_text joins the parts again for send_filter_list.
 */
#include "transfer/exclude.h"

#include <fnmatch.h>

#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

filter_rule_list filter_list;

namespace {

// The pattern that limits a listing without recursion to the top level.
constexpr const char *k_top_level_only = "/*/*";

bool matches(const filter_rule &rule, const std::string &name) {
    const std::string &pat = rule.pattern;
    if (!pat.empty() && pat[0] == '/') {
        std::string bare = name;
        while (!bare.empty() && bare[0] == '/')
            bare.erase(0, 1);
        return fnmatch(pat.c_str() + 1, bare.c_str(), FNM_PATHNAME) == 0;
    }
    if (pat.find('/') != std::string::npos) {
        if (fnmatch(pat.c_str(), name.c_str(), FNM_PATHNAME) == 0) return true;
        for (size_t s = name.find('/'); s != std::string::npos; s = name.find('/', s + 1))
            if (fnmatch(pat.c_str(), name.c_str() + s + 1, FNM_PATHNAME) == 0) return true;
        return false;
    }
    size_t slash = name.rfind('/');
    const char *last = name.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return fnmatch(pat.c_str(), last, 0) == 0;
}

} // namespace

bool parse_rule(filter_rule_list &listp, const std::string &pattern, unsigned mflags, unsigned xflags) {
    std::string pat = pattern;
    if (!(xflags & XFLG_NO_PREFIXES) && pat.size() >= 2 && (pat[0] == '+' || pat[0] == '-') &&
        pat[1] == ' ') {
        // A written prefix overrides the include flag passed in; with nothing after it the rule is
        // invalid, whereas an empty pattern without a prefix is accepted and adds nothing.
        if (pat[0] == '+')
            mflags |= MATCHFLG_INCLUDE;
        else
            mflags &= ~static_cast<unsigned>(MATCHFLG_INCLUDE);
        pat.erase(0, 2);
        if (pat.empty()) return false;
    }
    if (pat.empty()) return true;
    // The slash becomes a flag because matches() would otherwise take "dir/" for a path pattern. A
    // lone "/" stays as it is.
    if (pat.size() > 1 && pat.back() == '/') {
        pat.pop_back();
        mflags |= MATCHFLG_DIRECTORY;
    }
    listp.push_back({pat, mflags});
    return true;
}

int check_filter(const filter_rule_list &listp, const std::string &name, bool name_is_dir) {
    // Order matters: "+ *.c" before "- *" gives 1 for "x.c" and -1 for "x.h"; reversed, both give
    // -1.
    for (const filter_rule &rule : listp) {
        if ((rule.mflags & MATCHFLG_DIRECTORY) && !name_is_dir) continue;
        if (matches(rule, name)) return (rule.mflags & MATCHFLG_INCLUDE) ? 1 : -1;
    }
    return 0;
}

bool is_excluded(const std::string &name, bool name_is_dir, int filter_level) {
    if (filter_level < 2) return false; // the client holds no server rules
    return check_filter(filter_list, name, name_is_dir) < 0;
}

bool filter_rule_text(const filter_rule &rule, int protocol, std::string &text) {
    const bool include = (rule.mflags & MATCHFLG_INCLUDE) != 0;
    const bool sides = (rule.mflags & (MATCHFLG_SENDER_SIDE | MATCHFLG_RECEIVER_SIDE)) != 0;
    text.clear();
    if (protocol >= 29) {
        text += include ? '+' : '-';
        if (rule.mflags & MATCHFLG_SENDER_SIDE) text += 's';
        if (rule.mflags & MATCHFLG_RECEIVER_SIDE) text += 'r';
        text += ' ';
    } else {
        if (sides) return false;
        // An exclude pattern that itself reads "- x" goes out as "- - x", so that stripping one
        // prefix gives it back; a plain "*.o" goes out bare.
        const bool looks_prefixed = rule.pattern.size() >= 2 &&
                                    (rule.pattern[0] == '+' || rule.pattern[0] == '-') &&
                                    rule.pattern[1] == ' ';
        if (include)
            text = "+ ";
        else if (looks_prefixed)
            text = "- ";
    }
    text += rule.pattern;
    if (rule.mflags & MATCHFLG_DIRECTORY) text += '/';
    return true;
}

void send_filter_list(int f_out) {
    if (opt.am_sender) return;
    if (opt.list_only == 1 && !opt.recurse) {
        bool present = false;
        for (const filter_rule &rule : filter_list)
            present = present || (rule.pattern == k_top_level_only && !(rule.mflags & MATCHFLG_INCLUDE));
        // Appended last, so rules already in the list win, and the check above keeps a second call
        // from adding it twice.
        if (!present) parse_rule(filter_list, k_top_level_only, 0, XFLG_NO_PREFIXES);
    }
    for (const filter_rule &rule : filter_list) {
        std::string text;
        if (!filter_rule_text(rule, stream.protocol_version, text)) {
            rprintf(FERROR, "%s", rerr_name(MSG_FILTER_TOO_MODERN));
            exit_cleanup(RERR_SYNTAX);
        }
        // Each rule is its length and then its bytes, without a terminator. A length of 0 ends the
        // list, which is why empty patterns must never be stored.
        write_int(f_out, static_cast<int32_t>(text.size()));
        write_buf(f_out, text.data(), text.size());
    }
    write_int(f_out, 0);
}

} // namespace vomra
