// Local directory tools: directory size and JSON directory listing.
#pragma once

#include <string>

namespace vomra {

// Runs the tool named by `tool` ("--getDirSize" or "--getDirList") on its
// request file; returns the exit code.
int perform_request(const std::string &tool, const std::string &request_file);

// Prints the help of a tool.
void display_help(const std::string &tool);

} // namespace vomra
