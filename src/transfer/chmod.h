// Permission rules of "--chmod": symbolic clauses that change the permission
// bits recorded in file-list entries.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vomra {

struct chmod_mode_struct {
    unsigned short ModeAND = 0; // permission bits kept
    unsigned short ModeOR = 0;  // permission bits set
    unsigned char flags = 0;    // CHMOD_*
};

enum ChmodFlags : unsigned char { CHMOD_ADD_X = 0x01, CHMOD_DIRS_ONLY = 0x02, CHMOD_FILES_ONLY = 0x04 };

using ChmodRules = std::vector<chmod_mode_struct>;

// The rules of every "--chmod" given, in order.
extern ChmodRules chmod_modes;

// Parses a comma-separated rule text and appends its rules to `rules`.
// Returns false (adding nothing) when the text is invalid.
bool parse_chmod(const std::string &modestr, ChmodRules &rules);

// `mode` with its permission bits changed by the rules; file-type bits stay.
mode_t tweak_mode(mode_t mode, const ChmodRules &rules);

} // namespace vomra
