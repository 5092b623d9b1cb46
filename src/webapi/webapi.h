// Account web API: server address lookup, account configuration and
// validation, and account queries.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vomra {

// Looks up the storage server of the account named by the argument after
// args[index] and prints it; ends the process.
[[noreturn]] void get_server_address(const std::vector<std::string> &args, size_t index, bool get_form);

// Configures (config_acc 28/70) or validates (32/71) an account. Returns 0
// when the run is complete, else the run continues into a session.
int config_account(std::vector<std::string> &args, int config_acc, int retry);

// Sub-account (1) or account-detail (2) queries; ends the process.
[[noreturn]] void execute_web_calls_for_user(std::vector<std::string> &args, int web_api_call);

} // namespace vomra
