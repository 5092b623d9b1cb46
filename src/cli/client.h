// Client start: turns the path arguments into a session and a role.
#pragma once

#include <string>
#include <vector>

namespace vomra {

// Runs the session for the path arguments (program name first). Returns the
// run's exit code, or -1 when the session could not start.
int start_client(std::vector<std::string> &args);

} // namespace vomra
