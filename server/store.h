// The stored items of one account: a folder tree below DIR/store/<account id>.
// Paths from the client name items relative to that folder ("/docs/a" and
// "docs/a" are the same item). A path is refused when it is empty or only
// "/", holds a ".." element, a control character, an element longer than 255
// bytes, or is longer than 4095 bytes; the store never follows a symbolic
// link while walking a path.
#pragma once

#include <string>

namespace vomra::vomrad {

inline constexpr size_t k_store_path_max = 4095;
inline constexpr size_t k_store_name_max = 255;

// Result of a store change: ok, or the reason for the reply text.
struct StoreResult {
    bool ok = false;
    std::string reason; // "invalid path", "already exists", "not found", or a system error text
    std::string path;   // the normalised item path ("/a/b") when the path was valid
};

// The normalised form "/a/b" of a client path, or "" when it is refused.
std::string normalise_item_path(const std::string &path);

// Creates the folder `path` and any missing folders above it.
StoreResult store_create_dir(const std::string &account_dir, const std::string &path);

// Renames the item `old_path` to `new_path`; the new name's folder must exist
// and nothing may exist under the new name (nothing is ever replaced).
StoreResult store_rename(const std::string &account_dir, const std::string &old_path,
                         const std::string &new_path);

} // namespace vomra::vomrad
