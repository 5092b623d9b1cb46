// The server catalogue: a SQLite database DIR/vomrad.db (mode 0600) that holds
// the accounts. Later operations add their tables here. Every statement binds
// its values as parameters; no text from outside is ever part of SQL.
//
// An account keeps only what the login checks need:
//   user              the login name (exact match)
//   password          the password itself: the login proof is a hash of the
//                     password with a fresh challenge, so the server must hold it
//   key_type          "DEFAULT" or "PRIVATE": what "@VOMRAD KEY TYPE:" announces
//   new_account       1: the session sends the new-accounts line
//   sub_account       a name offered in the sub-account exchange ("" none)
//   pvt_proof         proof of the private key: generate_hash(user, key),
//   pvt_proof_swapped and generate_hash(key, user) for a re-send session;
//                     both "" when the account has no private key
//   def_proof         the same two proofs of the default key
//   def_proof_swapped
//   quota             the account's quota in bytes, as the account's quota
//                     report shows it (0: none set); set with "vomrad account
//                     quota"
// The keys themselves are never stored.
//
// Schema changes only add: a column added later is added to an existing
// catalogue with its default when the catalogue is opened.
//
// Stored items (one row per path of an account's device) and their versions
// are described with the store layout in store.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct sqlite3;

namespace vomra::vomrad {

inline constexpr const char *k_catalogue_name = "vomrad.db";
inline constexpr const char *k_key_type_default = "DEFAULT";
inline constexpr const char *k_key_type_private = "PRIVATE";

struct Account {
    int64_t id = 0;
    std::string user;
    std::string password;
    std::string key_type = k_key_type_default;
    bool new_account = false;
    std::string sub_account;
    std::string pvt_proof, pvt_proof_swapped;
    std::string def_proof, def_proof_swapped;
    int64_t quota = 0; // bytes; 0: none set

    bool has_private_key() const { return !pvt_proof.empty(); }
};

// An account with what it holds, for "vomrad account list".
struct AccountSummary {
    Account account;
    int64_t files = 0;        // file items, every device
    int64_t versions = 0;     // stored versions of them
    int64_t stored_bytes = 0; // ciphertext bytes in the account's chunk files
};

// A stored item: a folder or a file of one device of an account.
struct ItemRow {
    int64_t id = 0;
    std::string path; // "/a/b" (store.h, normalise_item_path)
    bool is_dir = false;
    uint32_t mode = 0;           // type and permission bits as the client listed them
    int64_t mtime = 0;           // seconds
    int64_t size = 0;            // bytes of the current version (0 for folders)
    int64_t current = 0;         // id of the current version, 0 when none
    int32_t versions = 0;        // versions stored
    int trash = 0;               // 1: in the trash (set by later operations)
    std::string ornt, star, gen; // item attributes (set by later operations)
    std::string share_id, share_access;
    int64_t saved = 0; // when the current version (or the folder) was stored, seconds
    std::string md5;   // MD5 text of the current version's content, as the client sent it
};

// One stored version of a file.
struct VersionRow {
    int64_t id = 0;
    int64_t item_id = 0;
    int32_t number = 0; // 1, 2, ... per item
    int64_t stamp = 0;  // the client's version stamp
    int64_t size = 0;
    int64_t mtime = 0;
    uint32_t mode = 0;
    std::string md5;          // MD5 text of the content, as the client sent it
    int64_t saved = 0;        // seconds
    int32_t pieces = 0;       // entries of its piece list
    int64_t chunk_bytes = 0;  // ciphertext bytes in its own chunk file
    bool all_records = false; // every piece carries a block record (a block list can be sent)
    int trash = 0;            // 1: in the trash (set by later operations)
};

// What an account keeps stored: its files and folders outside the trash,
// the versions of all its files, and the bytes of the current versions.
struct AccountUsage {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t versions = 0;
    int64_t bytes = 0;
};

// One open catalogue; closed on destruction.
class Catalogue {
  public:
    Catalogue() = default;
    ~Catalogue();
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;

    // Opens DIR/vomrad.db, creating it (mode 0600) and its tables when
    // missing. False with a reason in `err`.
    bool open(const std::string &root, std::string &err);

    // Opens an existing DIR/vomrad.db for reading only; nothing is created
    // or changed. False with a reason in `err`.
    bool open_read_only(const std::string &root, std::string &err);

    // The account named `user`; nothing when there is none or on a database
    // error (then `err` is set).
    std::optional<Account> find_account(const std::string &user, std::string &err);

    // Inserts `a` (its id is filled in). False when the name exists or the
    // database fails, with the reason in `err`.
    bool add_account(Account &a, std::string &err);

    // Every account with its counts, ordered by name.
    bool list_accounts(std::vector<AccountSummary> &out, std::string &err);
    // The number of accounts; nothing on a database error.
    std::optional<int64_t> count_accounts(std::string &err);
    // Replaces the password, the key type and the key proofs of account a.id.
    bool update_login(const Account &a, std::string &err);
    // Sets the quota (bytes, 0: none) of an account.
    bool set_quota(int64_t id, int64_t bytes, std::string &err);
    // Removes the account with its item and version rows (one transaction);
    // the caller removes its files.
    bool remove_account(int64_t id, std::string &err);

    // Records the proofs of a private key for an account that has none and
    // turns its key type to PRIVATE.
    bool set_private_key_proofs(int64_t id, const std::string &proof, const std::string &swapped,
                                std::string &err);

    // --- Stored items. `device` is the device number of the session.

    // The item at `path`; nothing when there is none or on a database error
    // (then `err` is set).
    std::optional<ItemRow> find_item(int64_t account, const std::string &device, const std::string &path,
                                     std::string &err);
    // The item at `path` in every device of the account, ordered by device.
    bool items_at(int64_t account, const std::string &path, std::vector<std::pair<std::string, ItemRow>> &out,
                  std::string &err);
    // The item at `base` (unless it is "/") and every item below it, ordered
    // by path (bytes).
    bool items_under(int64_t account, const std::string &device, const std::string &base,
                     std::vector<ItemRow> &out, std::string &err);
    // Records the folder `path` (inserted, or its mode and time updated).
    bool put_folder(int64_t account, const std::string &device, const std::string &path, uint32_t mode,
                    int64_t mtime, std::string &err);
    // Adds `v` as the newest version of the file `path` (the item is made or
    // updated): fills in v.id, v.item_id and v.number.
    bool add_version(int64_t account, const std::string &device, const std::string &path, VersionRow &v,
                     std::string &err);
    std::optional<VersionRow> find_version(int64_t id, std::string &err);
    // The number the next version of the item will get (1 for the first).
    std::optional<int32_t> next_version_number(int64_t item_id, std::string &err);

    // What the account `account` keeps stored (every device).
    bool account_usage(int64_t account, AccountUsage &out, std::string &err);

    // A transaction around several changes (begin waits for other writers).
    bool begin(std::string &err);
    bool commit(std::string &err);
    void rollback();

  private:
    // Adds the columns newer than the catalogue on disk.
    bool upgrade(std::string &err);
    sqlite3 *db_ = nullptr;
};

// The folder of an account's stored items: DIR/store/<account id>.
std::string account_store_dir(const std::string &root, int64_t account_id);

} // namespace vomra::vomrad
