#include "util/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vomra {

Settings opt;

int checkforcancel() {
    if (!opt.CheckIfCancel) return 0;
    FILE *f = fopen(opt.CheckIfCancel->c_str(), "r");
    if (!f) return 0;
    // Pieces of at most two characters, a piece also ending after a line feed.
    char piece[3] = {0, 0, 0};
    char last[3] = {0, 0, 0};
    while (fgets(piece, sizeof piece, f)) memcpy(last, piece, sizeof last);
    fclose(f);
    return (last[0] >= '0' && last[0] <= '9') ? atoi(last) : 0;
}

int get_operation_id() {
    if (opt.index_no != -1) return 39;
    if (opt.file_index64) return 40;
    return -1;
}

} // namespace vomra
