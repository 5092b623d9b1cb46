// Checksum lists of local files and the names of local check files.
#pragma once

namespace vomra {

// "--create-chk": prints a checksum line for every file of the files-from list.
void create_check_sum();

} // namespace vomra
