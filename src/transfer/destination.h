// Where a receiving client puts what it receives: the local destination
// argument decides the directory the receiver works in and, for a single
// file, the name it is written under.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vomra {

// Prepares the local destination `name` (nullptr: none given) for a file
// list of `count` entries whose single entry is a directory when
// `single_entry_is_dir`. Changes into the directory the receiver works in
// and returns the local name for a single-file destination, or nothing when
// the entries keep their own names. With "--restore-orgloc" it only changes
// to "/". Listings and runs without a destination do nothing.
//
//   destination                      action
//   cannot be examined               "ERROR: cannot stat destination %s", code 3
//   existing directory               enter it ("push_dir#1 %s failed", code 3)
//   existing non-directory and
//     more than one entry            message 1027, code 3
//     a single directory entry       message 1028, code 3
//     a name ending in "/"           message 1029, code 1
//     otherwise                      enter its parent ("push_dir#3 %s failed",
//                                    code 3); the last component is the name
//   missing and more than one entry,
//     or a name ending in "/"        make it (one retry after 10 ms; "mkdir
//                                    %s failed", code 11) and enter it
//                                    ("push_dir#2 %s failed", code 3); a dry
//                                    run makes and enters nothing
//   missing otherwise                as an existing non-directory
std::optional<std::string> get_local_name(size_t count, bool single_entry_is_dir, const std::string *name);

} // namespace vomra
