/*
 * Builds the full name of a file-list entry and tells thumbnail names by their ending.
 */
#include "util/file_struct.h"

namespace vomra {

std::string f_name(const file_struct &file) {
    if (file.dirname.empty()) return file.basename;
    if (file.dirname.back() == '/') return file.dirname + file.basename;
    return file.dirname + "/" + file.basename;
}

bool is_thumbnail_name(const std::string &name) {
    for (const char *mark : {"_THINT", "_THSML", "_THTIN", "_THVID"}) {
        size_t pos = name.find(mark);
        // Each mark is six bytes; "a_THINT_THINT" fails, since 1 + 6 is not 13.
        if (pos != std::string::npos && pos + 6 == name.size()) return true;
    }
    return false;
}

} // namespace vomra
