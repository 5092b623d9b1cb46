// Listing of a portable store for a database rebuild: one line per valid
// data file, with its plain path read and decrypted from inside the file.
// Needs only the user name and the path key.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

// The cancel-file test of the run ("--chk-cancel"); 3 asks to cancel.
using CancelTest = int (*)();

// Walks `folder` (P, or a store folder) and prints the line of every valid
// data file for `user`. 1 when the folder was walked to its end, 0 when it
// or an entry's status could not be read. `cancel` is asked every thousand
// entries when a cancel file is set; a cancel ends the run with code 1.
int generate_list_for_db_recreate(const std::string &folder, const std::string &user, CancelTest cancel);

// Tests the data file `path` for `user`: 1 with its recorded size, version
// count and plain path for a valid data file, 0 otherwise. A stored path
// that does not decrypt ends the run ("decryption has failed", code 0).
int get_carvane_dbrecreate_details(const std::string &path, const std::string &side_path, int64_t &size,
                                   const std::string &user, int &version, std::string &plain);

} // namespace vomra
