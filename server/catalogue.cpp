#include "catalogue.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vomra::vomrad {

namespace {

constexpr int k_schema_version = 1;
constexpr int k_busy_timeout_ms = 10000;

constexpr const char *k_schema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
    id                INTEGER PRIMARY KEY,
    user              TEXT NOT NULL UNIQUE,
    password          TEXT NOT NULL,
    key_type          TEXT NOT NULL CHECK (key_type IN ('DEFAULT', 'PRIVATE')),
    new_account       INTEGER NOT NULL DEFAULT 0,
    sub_account       TEXT NOT NULL DEFAULT '',
    pvt_proof         TEXT NOT NULL DEFAULT '',
    pvt_proof_swapped TEXT NOT NULL DEFAULT '',
    def_proof         TEXT NOT NULL,
    def_proof_swapped TEXT NOT NULL
);
)sql";

struct StmtDeleter {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

Stmt prepare(sqlite3 *db, const char *sql, std::string &err) {
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        err = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return nullptr;
    }
    return Stmt(s);
}

bool bind_text(sqlite3_stmt *s, int idx, const std::string &v) {
    return sqlite3_bind_text(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::string column_text(sqlite3_stmt *s, int col) {
    const unsigned char *p = sqlite3_column_text(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
}

} // namespace

Catalogue::~Catalogue() {
    if (db_) sqlite3_close(db_);
}

bool Catalogue::open(const std::string &root, std::string &err) {
    const std::string path = root + "/" + k_catalogue_name;
    // Create the file first so that it (and the journal SQLite derives from
    // it) is readable by the owner only.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    fchmod(fd, 0600);
    close(fd);
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        err = db_ ? sqlite3_errmsg(db_) : "cannot open the catalogue";
        return false;
    }
    sqlite3_busy_timeout(db_, k_busy_timeout_ms);
    char *msg = nullptr;
    if (sqlite3_exec(db_, k_schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : "cannot create the catalogue tables";
        sqlite3_free(msg);
        return false;
    }
    const std::string pragma = "PRAGMA user_version = " + std::to_string(k_schema_version);
    sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
    return true;
}

std::optional<Account> Catalogue::find_account(const std::string &user, std::string &err) {
    Stmt s = prepare(db_,
                     "SELECT id, user, password, key_type, new_account, sub_account, pvt_proof, "
                     "pvt_proof_swapped, def_proof, def_proof_swapped FROM accounts WHERE user = ?1",
                     err);
    if (!s || !bind_text(s.get(), 1, user)) return std::nullopt;
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    Account a;
    a.id = sqlite3_column_int64(s.get(), 0);
    a.user = column_text(s.get(), 1);
    a.password = column_text(s.get(), 2);
    a.key_type = column_text(s.get(), 3);
    a.new_account = sqlite3_column_int(s.get(), 4) != 0;
    a.sub_account = column_text(s.get(), 5);
    a.pvt_proof = column_text(s.get(), 6);
    a.pvt_proof_swapped = column_text(s.get(), 7);
    a.def_proof = column_text(s.get(), 8);
    a.def_proof_swapped = column_text(s.get(), 9);
    return a;
}

bool Catalogue::add_account(Account &a, std::string &err) {
    Stmt s = prepare(db_,
                     "INSERT INTO accounts (user, password, key_type, new_account, sub_account, pvt_proof, "
                     "pvt_proof_swapped, def_proof, def_proof_swapped) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                     err);
    if (!s) return false;
    bool ok = bind_text(s.get(), 1, a.user) && bind_text(s.get(), 2, a.password) &&
              bind_text(s.get(), 3, a.key_type) &&
              sqlite3_bind_int(s.get(), 4, a.new_account ? 1 : 0) == SQLITE_OK &&
              bind_text(s.get(), 5, a.sub_account) && bind_text(s.get(), 6, a.pvt_proof) &&
              bind_text(s.get(), 7, a.pvt_proof_swapped) && bind_text(s.get(), 8, a.def_proof) &&
              bind_text(s.get(), 9, a.def_proof_swapped);
    if (!ok) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_DONE) {
        err = (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) ? "the account exists already"
                                                                          : sqlite3_errmsg(db_);
        return false;
    }
    a.id = sqlite3_last_insert_rowid(db_);
    return true;
}

bool Catalogue::set_private_key_proofs(int64_t id, const std::string &proof, const std::string &swapped,
                                       std::string &err) {
    Stmt s = prepare(db_,
                     "UPDATE accounts SET pvt_proof = ?1, pvt_proof_swapped = ?2, key_type = 'PRIVATE' "
                     "WHERE id = ?3 AND pvt_proof = ''",
                     err);
    if (!s) return false;
    if (!bind_text(s.get(), 1, proof) || !bind_text(s.get(), 2, swapped) ||
        sqlite3_bind_int64(s.get(), 3, id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    if (sqlite3_changes(db_) != 1) {
        err = "the account has a private key already";
        return false;
    }
    return true;
}

std::string account_store_dir(const std::string &root, int64_t account_id) {
    return root + "/store/" + std::to_string(account_id);
}

} // namespace vomra::vomrad
