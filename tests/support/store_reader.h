// Reads a file's stored content straight from vomrad's store: the pieces of
// its current version in file order, each ciphertext from the chunk file
// that holds it, decoded with the account's data key. Independent of the
// server's restore path, so a test can check what a backup really stored.
#pragma once

#include <optional>
#include <string>

namespace vomra::test {

struct StoredFile {
    std::string content;
    int versions = 0;
    std::string md5; // the MD5 text the client sent
};

// `key_text` is the account's data key text (the private key, or the user
// name for default encryption). Nothing when the item, its version or a
// chunk cannot be read or decoded; the reason goes to `err`.
std::optional<StoredFile> read_stored_file(const std::string &root, const std::string &user,
                                           const std::string &device, const std::string &path,
                                           const std::string &key_text, std::string &err);

} // namespace vomra::test
