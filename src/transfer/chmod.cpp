/*
 * Turns chmod-style text into pairs of AND and OR masks and applies them to file modes.
 * parse_chmod cuts the text at commas, parse_clause makes one rule of each piece, and tweak_mode
 * runs the rules in order, so a later rule sees what an earlier one left. The umask is read while
 * parsing, not while applying.
 */
#include "transfer/chmod.h"

#include <sys/stat.h>

namespace vomra {

ChmodRules chmod_modes;

namespace {

mode_t current_umask() {
    // umask() tells the old mask only by setting a new one, so the second call puts it back.
    mode_t m = umask(0);
    umask(m);
    return m;
}

// Parses one clause; false when it is invalid.
bool parse_clause(const std::string &clause, chmod_mode_struct &rule) {
    size_t i = 0;
    int where = 0;      // combined class multiplier of the who letters
    int topbits = 0;    // special bits of the who letters
    unsigned char flags = 0;
    for (; i < clause.size(); ++i) {
        char c = clause[i];
        if (c == 'D') {
            if (flags & CHMOD_FILES_ONLY) return false;
            flags |= CHMOD_DIRS_ONLY;
        } else if (c == 'F') {
            if (flags & CHMOD_DIRS_ONLY) return false;
            flags |= CHMOD_FILES_ONLY;
        } else if (c == 'u') {
            where |= 0100;
            topbits |= 04000;
        } else if (c == 'g') {
            where |= 010;
            topbits |= 02000;
        } else if (c == 'o') {
            where |= 1;
        } else if (c == 'a') {
            where |= 0111;
        } else {
            break;
        }
    }
    if (i >= clause.size()) return false;
    char op = clause[i++];
    if (op != '+' && op != '-' && op != '=') return false;

    int what = 0, special = 0;
    bool special_given = false;
    for (; i < clause.size(); ++i) {
        switch (clause[i]) {
        case 'r': what |= 4; break;
        case 'w': what |= 2; break;
        case 'x': what |= 1; break;
        case 'X':
            flags |= CHMOD_ADD_X;
            what |= 1;
            break;
        case 's':
            special |= topbits ? topbits : 04000;
            special_given = true;
            break;
        case 't':
            special |= 01000;
            special_given = true;
            break;
        default:
            return false; // includes a second operator
        }
    }

    int value;
    if (where) {
        // One octal digit times the class multiplier copies it into each class named: ug+rw is 6 *
        // 0110 = 0660.
        value = what * where;
    } else {
        where = 0111;
        // Without who letters all three classes are meant, less the umask bits: +w under umask 022
        // gives 0222 & ~022 = 0200.
        value = (what * 0111) & ~static_cast<int>(current_umask());
    }
    switch (op) {
    case '+':
        rule.ModeAND = 07777;
        rule.ModeOR = static_cast<unsigned short>(value + special);
        break;
    case '-':
        rule.ModeOR = 0;
        // value lies within 0777 and special above it, so subtracting clears just those bits: g-w
        // gives 07777 - 020 = 07757.
        rule.ModeAND = static_cast<unsigned short>(07777 - value - special);
        break;
    case '=':
        rule.ModeOR = static_cast<unsigned short>(value + special);
        // The named classes are cleared in full before ModeOR fills them: g=rx keeps 07707 and
        // sets 050. Setuid and setgid are cleared only when s or t was written, so u=rx leaves
        // 04000 alone.
        rule.ModeAND = static_cast<unsigned short>(07777 - 7 * where - (special_given ? topbits : 0));
        break;
    }
    rule.flags = flags;
    return true;
}

} // namespace

bool parse_chmod(const std::string &modestr, ChmodRules &rules) {
    if (modestr.empty()) return false;
    ChmodRules added;
    size_t start = 0;
    while (true) {
        size_t comma = modestr.find(',', start);
        std::string clause = modestr.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        chmod_mode_struct rule;
        // A trailing comma leaves an empty last clause, which fails the whole text.
        if (clause.empty() || !parse_clause(clause, rule)) return false;
        added.push_back(rule);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    rules.insert(rules.end(), added.begin(), added.end());
    return true;
}

mode_t tweak_mode(mode_t mode, const ChmodRules &rules) {
    const mode_t original = mode;
    const bool is_dir = S_ISDIR(original);
    mode_t perms = original & 07777;
    for (const chmod_mode_struct &r : rules) {
        if ((r.flags & CHMOD_DIRS_ONLY) && !is_dir) continue;
        if ((r.flags & CHMOD_FILES_ONLY) && is_dir) continue;
        perms &= r.ModeAND;
        // X looks at the original mode, not at perms: a=rX on a 0755 file has just cleared the x
        // bits, yet sets 0555; on a 0644 file it gives 0444.
        bool conditional_off = (r.flags & CHMOD_ADD_X) && !(original & 0111) &&
                               ((r.flags & CHMOD_FILES_ONLY) || !is_dir);
        if (conditional_off)
            perms |= r.ModeOR & ~0111;
        else
            perms |= r.ModeOR;
    }
    return (original & ~static_cast<mode_t>(07777)) | perms;
}

} // namespace vomra
