// Batch drivers: a long files-from list is backed up or restored in batches of
// 1000 entries, one child process per full batch.
#pragma once

#include <string>
#include <vector>

namespace vomra {

int transfer_files_in_batch(std::vector<std::string> &args);
int restore_files_in_batch(std::vector<std::string> &args);

} // namespace vomra
