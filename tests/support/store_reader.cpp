/*
 * Decodes one stored file by walking the catalogue from account to item to current version, then
 * loading that version's piece list. Each piece is read from its chunk file at its recorded
 * offset, decrypted and decompressed, and appended in list order. A step that fails ends the walk
 * with an empty optional, so partial content is not returned.
 */
#include "store_reader.h"

#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "catalogue.h"
#include "protect/cipher.h"
#include "store.h"

namespace vomra::test {

std::optional<StoredFile> read_stored_file(const std::string &root, const std::string &user,
                                           const std::string &device, const std::string &path,
                                           const std::string &key_text, std::string &err) {
    using namespace vomra::vomrad;
    Catalogue cat;
    if (!cat.open(root, err)) return std::nullopt;
    std::optional<Account> account = cat.find_account(user, err);
    if (!account) return err += " (no account)", std::nullopt;
    std::optional<ItemRow> item = cat.find_item(account->id, device, path, err);
    // A `current` of 0 counts as having no version. Appending keeps what `err` already holds, and
    // the comma expression then yields the empty optional.
    if (!item || !item->current) return err += " (no item or version)", std::nullopt;
    std::optional<VersionRow> version = cat.find_version(item->current, err);
    if (!version) return std::nullopt;
    const std::string dir = versions_dir(root, account->id, device);
    std::vector<Piece> pieces;
    if (!load_piece_list(dir, version->id, pieces, err)) return std::nullopt;

    AesKey key;
    derive_aes_keys(key_text, key_text, nullptr, &key);
    StoredFile out;
    out.versions = item->versions;
    out.md5 = version->md5;
    for (const Piece &p : pieces) {
        // A piece can live in another version's chunk file: for version 7, a source of 3 reads
        // version 3's file and a source of 0 reads version 7's own.
        const int64_t holder = p.source ? p.source : version->id;
        int fd = open(chunk_file_path(dir, holder).c_str(), O_RDONLY);
        if (fd < 0) return err = "chunk file missing", std::nullopt;
        std::vector<unsigned char> cipher(static_cast<size_t>(p.cipher_len));
        const ssize_t got = pread(fd, cipher.data(), cipher.size(), p.data_offset);
        close(fd);
        if (got != static_cast<ssize_t>(cipher.size())) return err = "chunk file short", std::nullopt;
        // Output limit for one piece, passed to the decoder as the buffer size.
        std::vector<unsigned char> plain(65536);
        const int n = decrypt_decompress_data(cipher.data(), p.cipher_len, plain.data(), p.compressed_len,
                                              static_cast<int>(plain.size()), key);
        if (n < 0) return err = "chunk does not decode", std::nullopt;
        out.content.append(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(n));
    }
    return out;
}

} // namespace vomra::test
