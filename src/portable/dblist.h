// Listing of a portable store for a database rebuild.
#pragma once

#include <string>

namespace vomra {

void generate_list_for_db_recreate(const std::string &store_path, const std::string &user);

} // namespace vomra
