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
// The keys themselves are never stored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

    bool has_private_key() const { return !pvt_proof.empty(); }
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

    // The account named `user`; nothing when there is none or on a database
    // error (then `err` is set).
    std::optional<Account> find_account(const std::string &user, std::string &err);

    // Inserts `a` (its id is filled in). False when the name exists or the
    // database fails, with the reason in `err`.
    bool add_account(Account &a, std::string &err);

    // Records the proofs of a private key for an account that has none and
    // turns its key type to PRIVATE.
    bool set_private_key_proofs(int64_t id, const std::string &proof, const std::string &swapped,
                                std::string &err);

  private:
    sqlite3 *db_ = nullptr;
};

// The folder of an account's stored items: DIR/store/<account id>.
std::string account_store_dir(const std::string &root, int64_t account_id);

} // namespace vomra::vomrad
