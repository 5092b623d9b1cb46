// A server program run for a test: started with its standard error in a
// file, ready once it has printed "listening on ADDR:PORT" (both vomrad and
// vomra-webd print that line only after their socket listens), stopped with
// SIGTERM.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vomra::test {

// Starts `argv`; returns the announced port, or 0 after adding a test
// failure (the program is then stopped). `pid` receives the process id.
int start_listening_server(const std::vector<std::string> &argv, const std::string &err_path, pid_t &pid);

// Sends SIGTERM and waits (SIGKILL after 30 s); returns the exit status (128
// + signal when killed), or -1 when it was not running. `pid` becomes -1.
int stop_server(pid_t &pid);

} // namespace vomra::test
