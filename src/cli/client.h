// Client start: turns the path arguments into a session and a role.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vomra {

// Runs the session for the path arguments (program name first). Returns the
// run's exit code, or -1 when the session could not start.
int start_client(std::vector<std::string> &args);

// Plays this client's role on an open stream: reads from `f_in`, writes to
// `f_out`; `pid` is the remote-shell child (-1 for none) and `args` the
// remaining local path arguments. Returns the run's exit code.
int client_run(int f_in, int f_out, pid_t pid, std::vector<std::string> &args);

} // namespace vomra
