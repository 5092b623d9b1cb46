// The restore roles of one process: the local destination, the message pair
// between generator and receiver, the generator's pass, the receiver, the
// server's statistics and the directory pass.
#pragma once

#include <string>
#include <vector>

namespace vomra {

struct file_list;

// Runs generator and receiver over `flist`; returns the receiver's result
// as an exit code.
int run_restore_roles(int f_in, int f_out, file_list &flist, std::vector<std::string> &args);

} // namespace vomra
