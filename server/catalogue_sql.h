// Statement helpers and row readers shared by the catalogue's source files
// (catalogue.cpp, catalogue_history.cpp, catalogue_items.cpp,
// catalogue_devices.cpp); not used outside the catalogue. Every value
// reaches SQL as a bound parameter.
#pragma once

#include <cstring>
#include <memory>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <unordered_map>
#include <vector>

#include "catalogue.h"

namespace vomra::vomrad::sql {

inline constexpr const char *k_item_columns =
    "SELECT i.id, i.path, i.is_dir, i.mode, i.mtime, i.size, i.current, i.trash, i.ornt, i.star, i.gen, "
    "i.share_id, i.share_access, i.saved, "
    "(SELECT COUNT(*) FROM versions v WHERE v.item_id = i.id), "
    "COALESCE((SELECT v.md5 FROM versions v WHERE v.id = i.current), ''), i.device, i.trash_time, "
    "i.ctime, i.cdetails, i.cloc, i.linked FROM items i ";

inline constexpr const char *k_account_columns =
    "SELECT id, user, password, key_type, new_account, sub_account, pvt_proof, pvt_proof_swapped, def_proof, "
    "def_proof_swapped, quota, used_bytes, used_updated ";
inline constexpr int k_account_column_count = 13;

inline constexpr const char *k_version_columns =
    "SELECT id, item_id, number, stamp, size, mtime, mode, md5, saved, "
    "pieces, chunk_bytes, all_records, trash, run_id, "
    "chk, file_seek, folder_seek, path_seek FROM versions ";

// The item at a folder and every item below it, as a path range the index
// items_by_path (account_id, path, device) serves in path order: "/a" and
// everything from "/a/" up to "/a0" ('0' follows '/'). Names between "/a"
// and "/a/" ("/a.txt", "/a-b") lie in the range but are not below "/a", so
// the last term leaves them out. ?3 is the folder, ?4 the folder and "/",
// ?5 the folder and "0" (bind_folder_range); not for the root "/", whose
// range is every path.
inline constexpr const char *k_folder_range =
    " AND i.path >= ?3 AND i.path < ?5 AND (i.path = ?3 OR i.path >= ?4)";

// Prepared statements are kept per connection and text: parsing the SQL
// was the largest part of the catalogue's work per stored file. A statement
// given back is reset, loses its bindings and waits in its connection's pool
// for the next use of the same text; a text already in use (a nested call)
// gets a fresh statement. release_statements() finalizes a connection's pool
// before the connection closes; a statement given back after that is
// finalized at once. The pools are one for the process, shared by every
// thread (vomra-webd opens a catalogue per request thread) and guarded by
// statement_pools_lock(); they are never destroyed, so a catalogue with
// static storage may still give its statements back at exit.
using StatementPools = std::unordered_map<sqlite3 *, std::unordered_map<std::string, std::vector<sqlite3_stmt *>>>;
inline StatementPools &statement_pools() {
    static StatementPools *pools = new StatementPools;
    return *pools;
}
inline std::mutex &statement_pools_lock() {
    static std::mutex *lock = new std::mutex;
    return *lock;
}

inline void release_statements(sqlite3 *db) {
    std::lock_guard<std::mutex> hold(statement_pools_lock());
    StatementPools &pools = statement_pools();
    const auto it = pools.find(db);
    if (it == pools.end()) return;
    for (auto &[text, idle] : it->second)
        for (sqlite3_stmt *s : idle)
            sqlite3_finalize(s);
    pools.erase(it);
}

// `pool`: the statement goes back to its connection's pool under its text.
struct StmtDeleter {
    bool pool = false;
    void operator()(sqlite3_stmt *s) const {
        std::lock_guard<std::mutex> hold(statement_pools_lock());
        StatementPools &pools = statement_pools();
        const auto it = pool ? pools.find(sqlite3_db_handle(s)) : pools.end();
        if (it == pools.end()) {
            sqlite3_finalize(s);
            return;
        }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        it->second[sqlite3_sql(s)].push_back(s);
    }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

inline Stmt prepare(sqlite3 *db, const char *sql, std::string &err) {
    {
        std::lock_guard<std::mutex> hold(statement_pools_lock());
        std::vector<sqlite3_stmt *> &idle = statement_pools()[db][sql];
        if (!idle.empty()) {
            sqlite3_stmt *s = idle.back();
            idle.pop_back();
            return Stmt(s, StmtDeleter{true});
        }
    }
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        err = sqlite3_errmsg(db);
        sqlite3_finalize(s);
        return nullptr;
    }
    // Only a statement whose text is the whole of `sql` can be found again.
    const char *text = sqlite3_sql(s);
    return Stmt(s, StmtDeleter{text && strcmp(text, sql) == 0});
}

inline bool bind_text(sqlite3_stmt *s, int idx, const std::string &v) {
    return sqlite3_bind_text(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

inline bool bind_int64(sqlite3_stmt *s, int idx, int64_t v) {
    return sqlite3_bind_int64(s, idx, v) == SQLITE_OK;
}

inline std::string column_text(sqlite3_stmt *s, int col) {
    const unsigned char *p = sqlite3_column_text(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string(reinterpret_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
}

// Paths are kept as blobs so that they compare and match as bytes.
inline bool bind_blob(sqlite3_stmt *s, int idx, const std::string &v) {
    return sqlite3_bind_blob(s, idx, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

inline std::string column_blob(sqlite3_stmt *s, int col) {
    const void *p = sqlite3_column_blob(s, col);
    int n = sqlite3_column_bytes(s, col);
    return p ? std::string(static_cast<const char *>(p), static_cast<size_t>(n)) : std::string();
}

// Binds ?3, ?4 and ?5 of k_folder_range for the folder `base`.
inline bool bind_folder_range(sqlite3_stmt *s, const std::string &base) {
    return bind_blob(s, 3, base) && bind_blob(s, 4, base + "/") && bind_blob(s, 5, base + "0");
}

// Steps a statement that returns no rows; false (with the database's
// reason in `err`) when it fails.
inline bool run(sqlite3 *db, sqlite3_stmt *s, std::string &err) {
    if (sqlite3_step(s) == SQLITE_DONE) return true;
    err = sqlite3_errmsg(db);
    return false;
}

// Steps `s` to its end, appending read(s) for each row to `out`; false
// (with the database's reason in `err`) when a step fails.
template <class T, class Read>
inline bool collect_rows(sqlite3 *db, sqlite3_stmt *s, std::vector<T> &out, Read read, std::string &err) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        out.push_back(read(s));
    if (rc == SQLITE_DONE) return true;
    err = sqlite3_errmsg(db);
    return false;
}

// A row of k_item_columns.
inline ItemRow item_from(sqlite3_stmt *s) {
    ItemRow r;
    r.id = sqlite3_column_int64(s, 0);
    r.path = column_blob(s, 1);
    r.is_dir = sqlite3_column_int(s, 2) != 0;
    r.mode = static_cast<uint32_t>(sqlite3_column_int64(s, 3));
    r.mtime = sqlite3_column_int64(s, 4);
    r.size = sqlite3_column_int64(s, 5);
    r.current = sqlite3_column_int64(s, 6);
    r.trash = sqlite3_column_int(s, 7);
    r.ornt = column_text(s, 8);
    r.star = column_text(s, 9);
    r.gen = column_text(s, 10);
    r.share_id = column_text(s, 11);
    r.share_access = column_text(s, 12);
    r.saved = sqlite3_column_int64(s, 13);
    r.versions = sqlite3_column_int(s, 14);
    r.md5 = column_text(s, 15);
    r.device = column_text(s, 16);
    r.trash_time = sqlite3_column_int64(s, 17);
    r.ctime = column_text(s, 18);
    r.cdetails = column_text(s, 19);
    r.cloc = column_text(s, 20);
    r.linked = sqlite3_column_int(s, 21) != 0;
    return r;
}

// A row of k_account_columns.
inline Account account_from(sqlite3_stmt *s) {
    Account a;
    a.id = sqlite3_column_int64(s, 0);
    a.user = column_text(s, 1);
    a.password = column_text(s, 2);
    a.key_type = column_text(s, 3);
    a.new_account = sqlite3_column_int(s, 4) != 0;
    a.sub_account = column_text(s, 5);
    a.pvt_proof = column_text(s, 6);
    a.pvt_proof_swapped = column_text(s, 7);
    a.def_proof = column_text(s, 8);
    a.def_proof_swapped = column_text(s, 9);
    a.quota = sqlite3_column_int64(s, 10);
    a.used_bytes = sqlite3_column_int64(s, 11);
    a.used_updated = sqlite3_column_int64(s, 12);
    return a;
}

// A row of k_version_columns.
inline VersionRow version_from(sqlite3_stmt *s) {
    VersionRow v;
    v.id = sqlite3_column_int64(s, 0);
    v.item_id = sqlite3_column_int64(s, 1);
    v.number = sqlite3_column_int(s, 2);
    v.stamp = sqlite3_column_int64(s, 3);
    v.size = sqlite3_column_int64(s, 4);
    v.mtime = sqlite3_column_int64(s, 5);
    v.mode = static_cast<uint32_t>(sqlite3_column_int64(s, 6));
    v.md5 = column_text(s, 7);
    v.saved = sqlite3_column_int64(s, 8);
    v.pieces = sqlite3_column_int(s, 9);
    v.chunk_bytes = sqlite3_column_int64(s, 10);
    v.all_records = sqlite3_column_int(s, 11) != 0;
    v.trash = sqlite3_column_int(s, 12);
    v.run_id = sqlite3_column_int64(s, 13);
    v.checks.chk = column_text(s, 14);
    v.checks.file_seek = column_text(s, 15);
    v.checks.folder_seek = column_text(s, 16);
    v.checks.path_seek = column_text(s, 17);
    return v;
}

} // namespace vomra::vomrad::sql
