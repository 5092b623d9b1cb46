/*
 * Keeps the accounts, the files and folders of each device and the versions of each file in one
 * SQLite database under the root folder. An object is opened once, either by the writing path,
 * which creates the tables and adds lacking columns, or by the read-only path, which only checks
 * that accounts can be read; the other calls then share its connection db_. Most of them prepare a
 * statement, bind, step and turn rows into structs, returning false or nullopt on failure. Account
 * removal brackets its own transaction, while saving a version leaves that to the caller through
 * begin, commit and rollback.
 */
#include "catalogue.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue_sql.h"

namespace vomra::vomrad {

using namespace sql;

namespace {

constexpr int k_schema_version = 4;
// A statement that meets a lock held by another connection retries for up to 10 seconds before it
// fails with SQLITE_BUSY.
constexpr int k_busy_timeout_ms = 10000;

// IF NOT EXISTS leaves a table that is already there untouched, so a column added to this text
// reaches older catalogues only if the list in upgrade has it too. Paths are BLOB: SQLite compares
// them byte by byte and never finds a blob equal to a text value, so every path must be bound with
// bind_blob. items.current holds the versions.id of the newest version, 0 before there is one.
// AUTOINCREMENT keeps a deleted version's id from being given out again.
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
    def_proof_swapped TEXT NOT NULL,
    quota             INTEGER NOT NULL DEFAULT 0,
    used_bytes        INTEGER NOT NULL DEFAULT 0,
    used_updated      INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS items (
    id           INTEGER PRIMARY KEY,
    account_id   INTEGER NOT NULL REFERENCES accounts(id),
    device       TEXT NOT NULL,
    path         BLOB NOT NULL,
    is_dir       INTEGER NOT NULL,
    mode         INTEGER NOT NULL,
    mtime        INTEGER NOT NULL,
    size         INTEGER NOT NULL DEFAULT 0,
    current      INTEGER NOT NULL DEFAULT 0,
    trash        INTEGER NOT NULL DEFAULT 0,
    ornt         TEXT NOT NULL DEFAULT '',
    star         TEXT NOT NULL DEFAULT '',
    gen          TEXT NOT NULL DEFAULT '',
    share_id     TEXT NOT NULL DEFAULT '',
    share_access TEXT NOT NULL DEFAULT '',
    saved        INTEGER NOT NULL DEFAULT 0,
    trash_time   INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account_id, device, path)
);
-- Lookups of one path on every device and listings of a folder in path order.
CREATE INDEX IF NOT EXISTS items_by_path ON items (account_id, path, device);
CREATE TABLE IF NOT EXISTS versions (
    id          INTEGER PRIMARY KEY AUTOINCREMENT,
    item_id     INTEGER NOT NULL REFERENCES items(id),
    number      INTEGER NOT NULL,
    stamp       INTEGER NOT NULL,
    size        INTEGER NOT NULL,
    mtime       INTEGER NOT NULL,
    mode        INTEGER NOT NULL,
    md5         TEXT NOT NULL,
    saved       INTEGER NOT NULL,
    pieces      INTEGER NOT NULL,
    chunk_bytes INTEGER NOT NULL,
    all_records INTEGER NOT NULL,
    trash       INTEGER NOT NULL DEFAULT 0,
    run_id      INTEGER NOT NULL DEFAULT 0,
    UNIQUE (item_id, number)
);
)sql";

// Tables of the account's history (catalogue_history.cpp): backup runs, one
// event per session, the old-version cleaning, the embedded-backup marks.
constexpr const char *k_history_schema = R"sql(
CREATE TABLE IF NOT EXISTS backup_runs (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device     TEXT NOT NULL,
    started    INTEGER NOT NULL,
    ended      INTEGER NOT NULL DEFAULT 0,
    status     INTEGER NOT NULL DEFAULT -1
);
CREATE TABLE IF NOT EXISTS events (
    id         INTEGER PRIMARY KEY AUTOINCREMENT,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    event_id   TEXT NOT NULL UNIQUE,
    operation  TEXT NOT NULL,
    started    INTEGER NOT NULL,
    ended      INTEGER NOT NULL,
    status     INTEGER NOT NULL,
    log        BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS events_by_time ON events (account_id, started);
CREATE TABLE IF NOT EXISTS clean_state (
    account_id       INTEGER PRIMARY KEY REFERENCES accounts(id),
    pid              INTEGER NOT NULL DEFAULT 0,
    stop_requested   INTEGER NOT NULL DEFAULT 0,
    started          INTEGER NOT NULL DEFAULT 0,
    ended            INTEGER NOT NULL DEFAULT 0,
    result           TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS released_chunks (
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device     TEXT NOT NULL,
    version_id INTEGER NOT NULL,
    PRIMARY KEY (account_id, device, version_id)
);
CREATE TABLE IF NOT EXISTS emb_delete_marks (
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device     TEXT NOT NULL,
    marked     INTEGER NOT NULL,
    PRIMARY KEY (account_id, device)
);
CREATE INDEX IF NOT EXISTS versions_by_run ON versions (run_id);
)sql";

int64_t now_seconds_utc() {
    return static_cast<int64_t>(time(nullptr));
}

} // namespace

Catalogue::~Catalogue() {
    if (!db_) return;
    // Statements have to go first: sqlite3_close refuses with SQLITE_BUSY, and leaves the
    // connection open, while a prepared statement still exists on it.
    sql::release_statements(db_);
    sqlite3_close(db_);
}

// Runs the set-up in a fixed order: file, connection settings, base tables, lacking columns,
// device tables, history tables, version number. A failure at any step returns false with db_
// still set if SQLite gave a handle, and the destructor closes it. The steps can be repeated on a
// complete catalogue without changing its rows.
bool Catalogue::open(const std::string &root, std::string &err) {
    const std::string path = root + "/" + k_catalogue_name;
    file_ = path;
    // Create the file first so that it (and the journal SQLite derives from
    // it) is readable by the owner only.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        err = path + ": " + strerror(errno);
        return false;
    }
    // The mode given to open counts only when the file is created; this also narrows a file that
    // existed with wider permissions.
    fchmod(fd, 0600);
    close(fd);
    // SQLITE_OPEN_CREATE is not needed, since the file exists by now and SQLite takes an empty
    // file as an empty database. Both opens refuse a symbolic link in place of the file.
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        // SQLite normally returns a handle even when the open fails, and the message is read from
        // it; the handle is null only when memory for it ran out.
        err = db_ ? sqlite3_errmsg(db_) : "cannot open the catalogue";
        return false;
    }
    sqlite3_busy_timeout(db_, k_busy_timeout_ms);
    // Readers of one session never wait for the writer of another.
    sqlite3_exec(db_, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
    // SQLite keeps this setting per connection, not in the file, so each writing connection must
    // turn it on for the REFERENCES clauses to be enforced. WAL mode, in contrast, is stored in
    // the database.
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
    char *msg = nullptr;
    if (sqlite3_exec(db_, k_schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : "cannot create the catalogue tables";
        sqlite3_free(msg);
        return false;
    }
    // Must run between the two schemas: the history schema builds an index on versions.run_id, a
    // column that an older versions table has only after upgrade has added it.
    if (!upgrade(err) || !create_device_tables(err)) return false;
    if (sqlite3_exec(db_, k_history_schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : "cannot create the catalogue tables";
        sqlite3_free(msg);
        return false;
    }
    const std::string pragma = "PRAGMA user_version = " + std::to_string(k_schema_version);
    sqlite3_exec(db_, pragma.c_str(), nullptr, nullptr, nullptr);
    return true;
}

// Finds out what is lacking by asking for each column instead of comparing version numbers, so it
// can run at every open and picks up where an interrupted run stopped. The tables must exist
// already. Columns such as items.ctime or versions.chk are not in k_schema, so even a new
// catalogue gets them here.
bool Catalogue::upgrade(std::string &err) {
    // Catalogues made before a column existed get it with its default; each
    // step only adds, so an older vomrad still reads the tables it knows.
    struct Column {
        const char *table, *name, *definition;
    };
    // SQLite adds a NOT NULL column only with a default that is not null, so each new entry needs
    // one; existing rows then read as that default.
    static const Column added[] = {
        {"accounts", "quota", "INTEGER NOT NULL DEFAULT 0"},
        {"accounts", "used_bytes", "INTEGER NOT NULL DEFAULT 0"},
        {"accounts", "used_updated", "INTEGER NOT NULL DEFAULT 0"},
        {"items", "trash_time", "INTEGER NOT NULL DEFAULT 0"},
        {"versions", "run_id", "INTEGER NOT NULL DEFAULT 0"},
        {"items", "ctime", "TEXT NOT NULL DEFAULT ''"},
        {"items", "cdetails", "TEXT NOT NULL DEFAULT ''"},
        {"items", "cloc", "TEXT NOT NULL DEFAULT ''"},
        {"items", "linked", "INTEGER NOT NULL DEFAULT 0"},
        {"versions", "chk", "TEXT NOT NULL DEFAULT ''"},
        {"versions", "file_seek", "TEXT NOT NULL DEFAULT ''"},
        {"versions", "folder_seek", "TEXT NOT NULL DEFAULT ''"},
        {"versions", "path_seek", "TEXT NOT NULL DEFAULT ''"},
    };
    for (const Column &c : added) {
        // LIMIT 0 reads no rows: the query succeeds if the column exists and fails while being
        // compiled if it does not. With items.linked lacking, the probe fails and the ALTER below
        // adds it.
        const std::string probe = std::string("SELECT ") + c.name + " FROM " + c.table + " LIMIT 0";
        if (sqlite3_exec(db_, probe.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK) continue;
        const std::string alter =
            std::string("ALTER TABLE ") + c.table + " ADD COLUMN " + c.name + " " + c.definition;
        char *msg = nullptr;
        if (sqlite3_exec(db_, alter.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            err = msg ? msg : sqlite3_errmsg(db_);
            sqlite3_free(msg);
            return false;
        }
    }
    return true;
}

// Neither creates the file nor runs a schema step, so a catalogue is seen with just the tables and
// columns it has.
bool Catalogue::open_read_only(const std::string &root, std::string &err) {
    const std::string path = root + "/" + k_catalogue_name;
    file_ = path;
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, nullptr) !=
        SQLITE_OK) {
        err = path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open the catalogue");
        return false;
    }
    sqlite3_busy_timeout(db_, k_busy_timeout_ms);
    // A file that is not a catalogue fails here rather than at the first request.
    Stmt s = prepare(db_, "SELECT COUNT(*) FROM accounts", err);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        err = path + ": " + err;
        return false;
    }
    return true;
}

std::optional<Account> Catalogue::find_account(const std::string &user, std::string &err) {
    const std::string sql = std::string(k_account_columns) + "FROM accounts WHERE user = ?1";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s || !bind_text(s.get(), 1, user)) return std::nullopt;
    int rc = sqlite3_step(s.get());
    // An unknown user gives nullopt with err untouched, while a failed step sets err. A caller
    // that must tell the two apart passes err in empty.
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) {
        err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return account_from(s.get());
}

bool Catalogue::list_accounts(std::vector<AccountSummary> &out, std::string &err) {
    out.clear();
    // The totals are subqueries per account rather than joins, so an account with no items still
    // gets a row with zeros, and a file with three versions counts as one file. Items in the trash
    // are counted too.
    const std::string sql =
        std::string(k_account_columns) +
        ", (SELECT COUNT(*) FROM items i WHERE i.account_id = accounts.id AND i.is_dir = 0), "
        "(SELECT COUNT(*) FROM versions v JOIN items i ON v.item_id = i.id WHERE i.account_id = "
        "accounts.id), "
        "(SELECT COALESCE(SUM(v.chunk_bytes), 0) FROM versions v JOIN items i ON v.item_id = i.id "
        "WHERE i.account_id = accounts.id) FROM accounts ORDER BY user";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        AccountSummary a;
        a.account = account_from(s.get());
        // The three totals follow directly after the shared account columns, so their indexes
        // start at k_account_column_count. Changing the order in the query means changing it here.
        a.files = sqlite3_column_int64(s.get(), k_account_column_count);
        a.versions = sqlite3_column_int64(s.get(), k_account_column_count + 1);
        a.stored_bytes = sqlite3_column_int64(s.get(), k_account_column_count + 2);
        out.push_back(std::move(a));
    }
    // The loop ends both at the last row and on an error; only SQLITE_DONE means the list is
    // complete. After an error, out may hold the rows read so far.
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Replaces the password, key type and all four proofs together, so the caller must pass a fully
// filled Account; a field left empty overwrites the stored one. The user name, quota and other
// columns stay. An id that matches no row also returns true.
bool Catalogue::update_login(const Account &a, std::string &err) {
    Stmt s =
        prepare(db_,
                "UPDATE accounts SET password = ?1, key_type = ?2, pvt_proof = ?3, pvt_proof_swapped = ?4, "
                "def_proof = ?5, def_proof_swapped = ?6 WHERE id = ?7",
                err);
    if (!s) return false;
    if (!bind_text(s.get(), 1, a.password) || !bind_text(s.get(), 2, a.key_type) ||
        !bind_text(s.get(), 3, a.pvt_proof) || !bind_text(s.get(), 4, a.pvt_proof_swapped) ||
        !bind_text(s.get(), 5, a.def_proof) || !bind_text(s.get(), 6, a.def_proof_swapped) ||
        sqlite3_bind_int64(s.get(), 7, a.id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// True means that the statement ran; an id that matches no account changes nothing and still
// returns true.
bool Catalogue::set_quota(int64_t id, int64_t bytes, std::string &err) {
    Stmt s = prepare(db_, "UPDATE accounts SET quota = ?1 WHERE id = ?2", err);
    if (!s) return false;
    if (sqlite3_bind_int64(s.get(), 1, bytes) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Deletes the account and all rows listed here in one transaction, so a failure at any step leaves
// the account whole. It starts that transaction itself and so must not be called inside another,
// as SQLite does not nest BEGIN. Only rows are removed; the folder named by account_store_dir is
// not touched.
bool Catalogue::remove_account(int64_t id, std::string &err) {
    if (!begin(err)) return false;
    // The order matters. Versions are found through their items and refer to them, so they go
    // first; the accounts row goes last because the other tables refer to it. A new table that
    // refers to accounts needs its step before the last one.
    static const char *const steps[] = {
        "DELETE FROM versions WHERE item_id IN (SELECT id FROM items WHERE account_id = ?1)",
        "DELETE FROM items WHERE account_id = ?1",
        "DELETE FROM backup_runs WHERE account_id = ?1",
        "DELETE FROM events WHERE account_id = ?1",
        "DELETE FROM clean_state WHERE account_id = ?1",
        "DELETE FROM released_chunks WHERE account_id = ?1",
        "DELETE FROM emb_delete_marks WHERE account_id = ?1",
        "DELETE FROM devices WHERE account_id = ?1",
        "DELETE FROM buckets WHERE account_id = ?1",
        "DELETE FROM removed_versions WHERE account_id = ?1",
        "DELETE FROM accounts WHERE id = ?1",
    };
    for (const char *sql : steps) {
        Stmt s = prepare(db_, sql, err);
        if (!s || sqlite3_bind_int64(s.get(), 1, id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
            // The message is taken before the rollback, which would replace the connection's last
            // error. If prepare failed, err is already filled and is kept.
            if (err.empty()) err = sqlite3_errmsg(db_);
            rollback();
            return false;
        }
    }
    return commit(err);
}

// nullopt stands for a failed query, so that it cannot be mistaken for a count of 0.
std::optional<int64_t> Catalogue::count_accounts(std::string &err) {
    Stmt s = prepare(db_, "SELECT COUNT(*) FROM accounts", err);
    if (!s || sqlite3_step(s.get()) != SQLITE_ROW) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return sqlite3_column_int64(s.get(), 0);
}

// Inserts the account and writes the new row's id back into a. Quota and usage are not taken from
// a; they start at the column defaults.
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
        // The user name is the column here that can break a UNIQUE rule, so that code means the
        // name is taken. Others, such as a key_type outside the CHECK list, report SQLite's own
        // text.
        err = (sqlite3_extended_errcode(db_) == SQLITE_CONSTRAINT_UNIQUE) ? "the account exists already"
                                                                          : sqlite3_errmsg(db_);
        return false;
    }
    a.id = sqlite3_last_insert_rowid(db_);
    return true;
}

bool Catalogue::set_private_key_proofs(int64_t id, const std::string &proof, const std::string &swapped,
                                       std::string &err) {
    // The test for a stored proof sits in the UPDATE itself, so of two sessions setting a key at
    // once only one can match the row. The key type changes in the same statement and cannot
    // disagree with the proofs.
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
    // A WHERE that matches no row is still a successful step, so the number of changed rows is
    // what tells whether the proofs were stored.
    if (sqlite3_changes(db_) != 1) {
        err = "the account has a private key already";
        return false;
    }
    return true;
}

// The three conditions are the table's UNIQUE key, so at most one row matches. No match gives
// nullopt without setting err; a failure gives nullopt with a message.
std::optional<ItemRow> Catalogue::find_item(int64_t account, const std::string &device,
                                            const std::string &path, std::string &err) {
    const std::string sql =
        std::string(k_item_columns) + "WHERE i.account_id = ?1 AND i.device = ?2 AND i.path = ?3";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device) ||
        !bind_blob(s.get(), 3, path)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return item_from(s.get());
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Collects the names of the devices that have this path, then loads each item with find_item. A
// path held by devices "a" and "b" gives two pairs in that order; a path nobody has gives an empty
// list and true. These are separate queries, so begin_read around the call keeps them on one state
// of the data.
bool Catalogue::items_at(int64_t account, const std::string &path,
                         std::vector<std::pair<std::string, ItemRow>> &out, std::string &err) {
    out.clear();
    std::vector<std::string> devices;
    {
        Stmt s =
            prepare(db_, "SELECT device FROM items WHERE account_id = ?1 AND path = ?2 ORDER BY device", err);
        if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_blob(s.get(), 2, path)) {
            if (err.empty()) err = sqlite3_errmsg(db_);
            return false;
        }
        if (!collect_rows(
                db_, s.get(), devices, [](sqlite3_stmt *r) { return column_text(r, 0); }, err))
            return false;
    }
    for (const std::string &d : devices) {
        std::optional<ItemRow> item = find_item(account, d, path, err);
        if (!item) return false;
        out.emplace_back(d, *item);
    }
    return true;
}

// Lists the items in byte order of their paths, because path is a blob: "/a" comes before "/a/b",
// but "/a-b" falls between them, since '-' sorts before '/'. A caller cannot assume that a
// folder's contents follow it without a gap.
bool Catalogue::items_under(int64_t account, const std::string &device, const std::string &base,
                            std::vector<ItemRow> &out, std::string &err) {
    out.clear();
    // For "/" the range condition is left out and the whole device is listed. The same flag must
    // decide the binding below, as the range parameters exist only when the condition is in the
    // text.
    const bool root = base == "/";
    const std::string sql = std::string(k_item_columns) + "WHERE i.account_id = ?1 AND i.device = ?2" +
                            (root ? "" : k_folder_range) + " ORDER BY i.path";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s) return false;
    bool ok = sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK && bind_text(s.get(), 2, device);
    if (!root) ok = ok && bind_folder_range(s.get(), base);
    if (!ok) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return item_from(r); }, err))
        return false;
    return true;
}

// Inserts the folder or refreshes the row already at that path, taking it out of the trash. The
// saved time is set only on insert, so a later call keeps the first one. A row that was a file
// becomes a folder under the same id.
bool Catalogue::put_folder(int64_t account, const std::string &device, const std::string &path, uint32_t mode,
                           int64_t mtime, std::string &err) {
    Stmt s =
        prepare(db_,
                "INSERT INTO items (account_id, device, path, is_dir, mode, mtime, saved) "
                "VALUES (?1, ?2, ?3, 1, ?4, ?5, ?6) "
                "ON CONFLICT (account_id, device, path) DO UPDATE SET is_dir = 1, mode = ?4, mtime = ?5, "
                "trash = 0, trash_time = 0",
                err);
    if (!s) return false;
    if (sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device) ||
        !bind_blob(s.get(), 3, path) || sqlite3_bind_int64(s.get(), 4, mode) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 5, mtime) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 6, now_seconds_utc()) != SQLITE_OK ||
        sqlite3_step(s.get()) != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Works in three writes: make sure the item row exists, insert the version, then point the item at
// it. It opens no transaction, so the caller should hold one from begin, or a failure midway
// leaves the earlier writes in place. On success v carries its item_id, number, saved time, id and
// run_id.
bool Catalogue::add_version(int64_t account, const std::string &device, const std::string &path,
                            VersionRow &v, std::string &err) {
    {
        // An existing row is left alone here and gets its new values only in the last step, once
        // the version is stored. The row must exist first because the version refers to its id.
        Stmt s = prepare(db_,
                         "INSERT INTO items (account_id, device, path, is_dir, mode, mtime) "
                         "VALUES (?1, ?2, ?3, 0, ?4, ?5) "
                         "ON CONFLICT (account_id, device, path) DO NOTHING",
                         err);
        if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device) ||
            !bind_blob(s.get(), 3, path) || sqlite3_bind_int64(s.get(), 4, v.mode) != SQLITE_OK ||
            sqlite3_bind_int64(s.get(), 5, v.mtime) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
            if (err.empty()) err = sqlite3_errmsg(db_);
            return false;
        }
    }
    // The id is looked up rather than taken from sqlite3_last_insert_rowid, which would be that of
    // some earlier insert when the row existed and nothing was inserted.
    std::optional<ItemRow> item = find_item(account, device, path, err);
    if (!item) {
        if (err.empty()) err = "the item vanished";
        return false;
    }
    v.item_id = item->id;
    std::optional<int32_t> number = next_version_number(v.item_id, err);
    if (!number) return false;
    v.number = *number;
    // A caller may give its own saved time; only 0 is replaced by the current time.
    if (v.saved == 0) v.saved = now_seconds_utc();
    {
        Stmt s = prepare(
            db_,
            "INSERT INTO versions (item_id, number, stamp, size, mtime, mode, md5, saved, pieces, "
            "chunk_bytes, all_records, run_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
            err);
        if (!s) return false;
        sqlite3_stmt *q = s.get();
        bool ok =
            sqlite3_bind_int64(q, 1, v.item_id) == SQLITE_OK &&
            sqlite3_bind_int(q, 2, v.number) == SQLITE_OK && sqlite3_bind_int64(q, 3, v.stamp) == SQLITE_OK &&
            sqlite3_bind_int64(q, 4, v.size) == SQLITE_OK && sqlite3_bind_int64(q, 5, v.mtime) == SQLITE_OK &&
            sqlite3_bind_int64(q, 6, v.mode) == SQLITE_OK && bind_text(q, 7, v.md5) &&
            sqlite3_bind_int64(q, 8, v.saved) == SQLITE_OK && sqlite3_bind_int(q, 9, v.pieces) == SQLITE_OK &&
            sqlite3_bind_int64(q, 10, v.chunk_bytes) == SQLITE_OK &&
            sqlite3_bind_int(q, 11, v.all_records ? 1 : 0) == SQLITE_OK &&
            sqlite3_bind_int64(q, 12, run_id_) == SQLITE_OK;
        if (!ok || sqlite3_step(q) != SQLITE_DONE) {
            err = sqlite3_errmsg(db_);
            return false;
        }
        v.id = sqlite3_last_insert_rowid(db_);
        // The run comes from this object's run_id_; whatever the caller had in v.run_id is
        // overwritten.
        v.run_id = run_id_;
    }
    // Makes the new version the current one by storing its id, not its number, and copies its
    // size, mode and times to the item. This also brings a trashed item back and turns a folder
    // row into a file.
    Stmt s =
        prepare(db_,
                "UPDATE items SET is_dir = 0, mode = ?1, mtime = ?2, size = ?3, current = ?4, saved = ?5, "
                "trash = 0, trash_time = 0 WHERE id = ?6",
                err);
    if (!s || sqlite3_bind_int64(s.get(), 1, v.mode) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, v.mtime) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 3, v.size) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 4, v.id) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 5, v.saved) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 6, v.item_id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_DONE) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// One more than the highest stored number: with versions 1, 2 and 5 the result is 6, and with none
// COALESCE makes it 1. If the highest version was deleted, its number is given out again, so use
// the id as a lasting reference. UNIQUE (item_id, number) rejects the second of two writers that
// got the same number.
std::optional<int32_t> Catalogue::next_version_number(int64_t item_id, std::string &err) {
    Stmt s = prepare(db_, "SELECT COALESCE(MAX(number), 0) + 1 FROM versions WHERE item_id = ?1", err);
    if (!s || sqlite3_bind_int64(s.get(), 1, item_id) != SQLITE_OK || sqlite3_step(s.get()) != SQLITE_ROW) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return sqlite3_column_int(s.get(), 0);
}

// As in find_item, an id that is not there gives nullopt without setting err.
std::optional<VersionRow> Catalogue::find_version(int64_t id, std::string &err) {
    const std::string sql = std::string(k_version_columns) + "WHERE id = ?1";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s || sqlite3_bind_int64(s.get(), 1, id) != SQLITE_OK) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return version_from(s.get());
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Files, folders and bytes leave out the trash, while versions and stored bytes include it. For a
// trashed file of size 100 with two versions of 40 and 30 chunk bytes, it adds 0 files and 0
// bytes, but 2 versions and 70 stored bytes.
bool Catalogue::account_usage(int64_t account, AccountUsage &out, std::string &err) {
    Stmt items =
        prepare(db_,
                "SELECT COALESCE(SUM(is_dir = 0 AND trash = 0), 0), "
                "COALESCE(SUM(is_dir = 1 AND trash = 0), 0), "
                "COALESCE(SUM(CASE WHEN is_dir = 0 AND trash = 0 THEN size ELSE 0 END), 0), "
                "(SELECT COUNT(*) FROM versions v JOIN items i ON v.item_id = i.id "
                "WHERE i.account_id = ?1), "
                "(SELECT COALESCE(SUM(v.chunk_bytes), 0) FROM versions v JOIN items i ON v.item_id = i.id "
                "WHERE i.account_id = ?1) "
                "FROM items WHERE account_id = ?1",
                err);
    if (!items || sqlite3_bind_int64(items.get(), 1, account) != SQLITE_OK ||
        sqlite3_step(items.get()) != SQLITE_ROW) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    out.files = sqlite3_column_int64(items.get(), 0);
    out.folders = sqlite3_column_int64(items.get(), 1);
    out.bytes = sqlite3_column_int64(items.get(), 2);
    out.versions = sqlite3_column_int64(items.get(), 3);
    out.stored_bytes = sqlite3_column_int64(items.get(), 4);
    return true;
}

// For statements without parameters or results. The message is allocated by SQLite, so it is
// copied into err and then freed with sqlite3_free.
bool Catalogue::execute(const char *sql, std::string &err) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : sqlite3_errmsg(db_);
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// IMMEDIATE takes the write lock at once, so waiting for another writer happens here, within the
// busy timeout. A plain BEGIN that reads first and writes later can fail with SQLITE_BUSY if
// another connection has written in between.
bool Catalogue::begin(std::string &err) {
    return execute("BEGIN IMMEDIATE", err);
}

// Takes no write lock; the first read fixes the state that later reads see until commit or
// rollback. Writers should use begin instead.
bool Catalogue::begin_read(std::string &err) {
    return execute("BEGIN", err);
}

bool Catalogue::commit(std::string &err) {
    if (execute("COMMIT", err)) return true;
    // A failed COMMIT can leave the transaction open, and the next BEGIN would then fail. The
    // rollback does not touch err, so the reason for the failure is kept.
    rollback();
    return false;
}

void Catalogue::rollback() {
    // The result is ignored: with no transaction open, SQLite only reports an error and changes
    // nothing.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Only builds the path and creates nothing: root "/data" and account 7 give "/data/store/7".
std::string account_store_dir(const std::string &root, int64_t account_id) {
    return root + "/store/" + std::to_string(account_id);
}

} // namespace vomra::vomrad
