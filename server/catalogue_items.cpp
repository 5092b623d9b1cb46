// The catalogue's item changes: trash, removal for good, attributes, moves,
// the checks a backup recorded and the lookups of the verification requests.
#include <ctime>
#include <set>

#include "catalogue.h"
#include "catalogue_sql.h"

namespace vomra::vomrad {

using namespace sql;

namespace {

// "the item at P and everything below it": P itself, and the paths that
// start with P + "/" (they sort from P + "/" up to P + "0", '0' following '/').
// The root names every item.
constexpr const char *k_tree_clause = " AND (?3 = X'2F' OR path = ?3 OR (path >= ?4 AND path < ?5))";

// Binds ?1 to ?5 for the statements that end in k_tree_clause; further parameters start at ?6. For
// "/a/b" the range runs from "/a/b/" up to but not including "/a/b0". So "/a/b/c" is inside, while
// "/a/b.txt" sorts before the range and "/a/bc" after it. Blobs compare byte by byte, which this
// range depends on.
bool bind_tree(sqlite3_stmt *s, int64_t account, const std::string &device, const std::string &path) {
    return bind_int64(s, 1, account) && bind_text(s, 2, device) && bind_blob(s, 3, path) &&
           bind_blob(s, 4, path + "/") && bind_blob(s, 5, path + "0");
}

// The folders above `path`, nearest last ("/a/b/c": "/a", "/a/b").
std::vector<std::string> ancestors(const std::string &path) {
    std::vector<std::string> out;
    // The search starts at 1 to skip the leading slash, so the root is never listed. "/a" has no
    // further slash and gives an empty list.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    return out;
}

} // namespace

// Moves a whole tree to the trash with one time stamp. Items already in the trash are passed over:
// they keep their earlier trash_time and are not counted in `changed`.
bool Catalogue::trash_tree(int64_t account, const std::string &device, const std::string &path, int64_t when,
                           int64_t &changed, std::string &err) {
    const std::string text = std::string("UPDATE items SET trash = 1, trash_time = ?6 "
                                         "WHERE account_id = ?1 AND device = ?2 AND trash = 0") +
                             k_tree_clause;
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s) return false;
    if (!bind_tree(s.get(), account, device, path) || !bind_int64(s.get(), 6, when) ||
        !run(db_, s.get(), err))
        return false;
    changed = sqlite3_changes(db_);
    return true;
}

// Brings back the tree and then the folders above it, and `changed` counts both. Everything below
// the path returns, including items trashed earlier on their own. The two steps open no
// transaction here, so the caller needs one if they must succeed or fail together.
bool Catalogue::untrash_tree(int64_t account, const std::string &device, const std::string &path,
                             int64_t &changed, std::string &err) {
    const std::string text = std::string("UPDATE items SET trash = 0, trash_time = 0 "
                                         "WHERE account_id = ?1 AND device = ?2 AND trash = 1") +
                             k_tree_clause;
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s || !bind_tree(s.get(), account, device, path) || !run(db_, s.get(), err)) return false;
    // The count has to be saved now, because the updates in untrash_above replace it.
    changed = sqlite3_changes(db_);
    // The item goes back to where it was: the folders above it come back too.
    int64_t above = 0;
    if (!untrash_above(account, device, path, above, err)) return false;
    changed += above;
    return true;
}

bool Catalogue::untrash_above(int64_t account, const std::string &device, const std::string &path,
                              int64_t &changed, std::string &err) {
    return untrash_above(account, device, std::vector<std::string>{path}, changed, err);
}

// Restores only the folders above the paths, not the paths themselves. Collecting them in a set
// updates a shared folder once: "/a/b/c" and "/a/b/d" need just "/a" and "/a/b".
bool Catalogue::untrash_above(int64_t account, const std::string &device, const std::vector<std::string> &paths,
                              int64_t &changed, std::string &err) {
    changed = 0;
    std::set<std::string> folders;
    for (const std::string &path : paths)
        for (std::string &a : ancestors(path))
            folders.insert(std::move(a));
    // Items directly under the root have no folder above them that could be in the trash, so this
    // is a success with `changed` at 0.
    if (folders.empty()) return true;
    Stmt up = prepare(db_,
                      "UPDATE items SET trash = 0, trash_time = 0 "
                      "WHERE account_id = ?1 AND device = ?2 AND path = ?3 AND trash = 1",
                      err);
    if (!up) return false;
    for (const std::string &a : folders) {
        // A statement that has been stepped must be reset before SQLite accepts new bindings for
        // it.
        sqlite3_reset(up.get());
        if (!bind_int64(up.get(), 1, account) || !bind_text(up.get(), 2, device) ||
            !bind_blob(up.get(), 3, a) || !run(db_, up.get(), err))
            return false;
        changed += sqlite3_changes(db_);
    }
    return true;
}

// Removes items and their versions from the catalogue while noting each version id, so that the
// files can be removed afterwards. The caller then works through removals and calls forget_removal
// for each one that is done; if it is interrupted, the remaining rows still say what is left. No
// transaction is opened here, so the caller needs one to keep a failure half way from leaving some
// items removed.
bool Catalogue::remove_items(int64_t account, const std::string &device, const std::vector<int64_t> &item_ids,
                             const std::vector<int64_t> &also_free, std::string &err) {
    Stmt record = prepare(db_,
                          "INSERT OR IGNORE INTO removed_versions (version_id, account_id, device) "
                          "VALUES (?1, ?2, ?3)",
                          err);
    Stmt of_item = prepare(db_, "SELECT id FROM versions WHERE item_id = ?1", err);
    Stmt drop_versions = prepare(db_, "DELETE FROM versions WHERE item_id = ?1", err);
    Stmt drop_item = prepare(db_, "DELETE FROM items WHERE id = ?1 AND account_id = ?2", err);
    if (!record || !of_item || !drop_versions || !drop_item) return false;
    // Records one version for later file removal. OR IGNORE accepts an id that was noted before,
    // for instance one that is in `also_free` and also belongs to a listed item.
    auto note = [&](int64_t version_id) {
        sqlite3_reset(record.get());
        return bind_int64(record.get(), 1, version_id) && bind_int64(record.get(), 2, account) &&
               bind_text(record.get(), 3, device) && run(db_, record.get(), err);
    };
    // These versions are only noted; their rows in the versions table are not deleted here.
    for (int64_t id : also_free)
        if (!note(id)) return false;
    for (int64_t item : item_ids) {
        // The ids are collected and noted before the delete below, because afterwards nothing
        // links the versions to the item.
        std::vector<int64_t> versions;
        sqlite3_reset(of_item.get());
        if (!bind_int64(of_item.get(), 1, item)) {
            err = sqlite3_errmsg(db_);
            return false;
        }
        if (!collect_rows(
                db_, of_item.get(), versions, [](sqlite3_stmt *r) { return sqlite3_column_int64(r, 0); },
                err))
            return false;
        for (int64_t v : versions)
            if (!note(v)) return false;
        sqlite3_reset(drop_versions.get());
        sqlite3_reset(drop_item.get());
        // The versions go first and the item they point to last.
        if (!bind_int64(drop_versions.get(), 1, item) || !run(db_, drop_versions.get(), err) ||
            !bind_int64(drop_item.get(), 1, item) || !bind_int64(drop_item.get(), 2, account) ||
            !run(db_, drop_item.get(), err))
            return false;
    }
    return true;
}

// Account 0 stands for all accounts, so one call can pick up everything that is left over. Each
// Removal carries its own account and device, because the version row that led to them is gone.
bool Catalogue::removals(int64_t account, std::vector<Removal> &out, std::string &err) {
    out.clear();
    Stmt s = prepare(db_,
                     "SELECT version_id, account_id, device FROM removed_versions "
                     "WHERE ?1 = 0 OR account_id = ?1 ORDER BY version_id",
                     err);
    if (!s || !bind_int64(s.get(), 1, account)) return false;
    if (!collect_rows(
            db_, s.get(), out,
            [](sqlite3_stmt *r) {
                return Removal{sqlite3_column_int64(r, 0), sqlite3_column_int64(r, 1), column_text(r, 2)};
            },
            err))
        return false;
    return true;
}

// Call this only after the version's files are gone, since this row is the last record that they
// were still to be removed.
bool Catalogue::forget_removal(int64_t version_id, std::string &err) {
    Stmt s = prepare(db_, "DELETE FROM removed_versions WHERE version_id = ?1", err);
    return s && bind_int64(s.get(), 1, version_id) && run(db_, s.get(), err);
}

// Returns every version of the device's linked items, not just the current ones, and includes
// items in the trash. set_linked is what sets the flag tested here.
bool Catalogue::linked_version_ids(int64_t account, const std::string &device, std::vector<int64_t> &out,
                                   std::string &err) {
    out.clear();
    Stmt s = prepare(db_,
                     "SELECT v.id FROM versions v JOIN items i ON v.item_id = i.id "
                     "WHERE i.account_id = ?1 AND i.device = ?2 AND i.linked = 1",
                     err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, device)) return false;
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return sqlite3_column_int64(r, 0); }, err))
        return false;
    return true;
}

bool Catalogue::set_item_text(int64_t item_id, ItemText which, const std::string &value, std::string &err) {
    const char *text = nullptr;
    // A column name cannot be a bound parameter, so each choice has its own fixed statement. A new
    // ItemText value needs its own case, otherwise `text` stays null and there is no statement to
    // prepare.
    switch (which) {
    case ItemText::ornt:
        text = "UPDATE items SET ornt = ?1 WHERE id = ?2";
        break;
    case ItemText::star:
        text = "UPDATE items SET star = ?1 WHERE id = ?2";
        break;
    case ItemText::gen:
        text = "UPDATE items SET gen = ?1 WHERE id = ?2";
        break;
    case ItemText::share_id:
        text = "UPDATE items SET share_id = ?1 WHERE id = ?2";
        break;
    case ItemText::share_access:
        text = "UPDATE items SET share_access = ?1 WHERE id = ?2";
        break;
    }
    Stmt s = prepare(db_, text, err);
    return s && bind_text(s.get(), 1, value) && bind_int64(s.get(), 2, item_id) && run(db_, s.get(), err);
}

// The three texts are written by one statement, so a reader never finds a new value next to an old
// one. All three are replaced, including with empty strings.
bool Catalogue::set_orientation_record(int64_t item_id, const std::string &ctime, const std::string &cdetails,
                                       const std::string &cloc, std::string &err) {
    Stmt s = prepare(db_, "UPDATE items SET ctime = ?1, cdetails = ?2, cloc = ?3 WHERE id = ?4", err);
    return s && bind_text(s.get(), 1, ctime) && bind_text(s.get(), 2, cdetails) &&
           bind_text(s.get(), 3, cloc) && bind_int64(s.get(), 4, item_id) && run(db_, s.get(), err);
}

// Marks the item so that linked_version_ids reports its versions. Setting the mark again changes
// nothing.
bool Catalogue::set_linked(int64_t item_id, std::string &err) {
    Stmt s = prepare(db_, "UPDATE items SET linked = 1 WHERE id = ?1", err);
    return s && bind_int64(s.get(), 1, item_id) && run(db_, s.get(), err);
}

// Moves items by rewriting the front of their paths; ids stay the same, so versions remain
// attached. All rows are read before the first update, because changing paths during a scan over
// them could make it skip or repeat rows. A failure leaves the earlier rows moved unless the
// caller rolls back.
bool Catalogue::move_items(int64_t account, const std::string &device, const std::string &from,
                           const std::string &to, std::string &err) {
    std::vector<ItemRow> rows;
    if (!items_under(account, device, from, rows, err)) return false;
    Stmt s = prepare(db_, "UPDATE items SET path = ?1 WHERE id = ?2", err);
    if (!s) return false;
    for (const ItemRow &r : rows) {
        sqlite3_reset(s.get());
        // Keeps what follows `from` and puts `to` before it: moving "/a/b" to "/x" turns
        // "/a/b/c.txt" into "/x/c.txt". Both must be written without a closing slash, or the join
        // gets one too many or too few.
        if (!bind_blob(s.get(), 1, to + r.path.substr(from.size())) || !bind_int64(s.get(), 2, r.id) ||
            !run(db_, s.get(), err))
            return false;
    }
    return true;
}

// Replaces all four values at once, so an empty field in `c` clears the stored one. The chk stored
// here is what find_version_by_check compares with.
bool Catalogue::set_version_checks(int64_t version_id, const VersionChecks &c, std::string &err) {
    Stmt s = prepare(
        db_, "UPDATE versions SET chk = ?1, file_seek = ?2, folder_seek = ?3, path_seek = ?4 WHERE id = ?5",
        err);
    return s && bind_text(s.get(), 1, c.chk) && bind_text(s.get(), 2, c.file_seek) &&
           bind_text(s.get(), 3, c.folder_seek) && bind_text(s.get(), 4, c.path_seek) &&
           bind_int64(s.get(), 5, version_id) && run(db_, s.get(), err);
}

// Looks up a version by its number within the item, which is not its row id. A missing number
// gives nullopt and no message.
std::optional<VersionRow> Catalogue::find_version_number(int64_t item_id, int32_t number, std::string &err) {
    const std::string text = std::string(k_version_columns) + "WHERE item_id = ?1 AND number = ?2";
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s || !bind_int64(s.get(), 1, item_id) || !bind_int64(s.get(), 2, number)) return std::nullopt;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return version_from(s.get());
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Finds content the device already holds. Only the current version of a file outside the trash can
// match, and its size must agree as well as its check. The one `chk` string is tried against both
// the chk and the md5 column. Several files may match; the lowest item id wins, so the answer is
// repeatable.
std::optional<VersionRow> Catalogue::find_version_by_check(int64_t account, const std::string &device,
                                                           const std::string &chk, int64_t size,
                                                           std::string &err) {
    Stmt s = prepare(db_,
                     "SELECT v.id FROM items i JOIN versions v ON v.id = i.current "
                     "WHERE i.account_id = ?1 AND i.device = ?2 AND i.trash = 0 AND i.is_dir = 0 "
                     "AND v.size = ?3 AND (v.chk = ?4 OR v.md5 = ?4) ORDER BY i.id LIMIT 1",
                     err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, device) ||
        !bind_int64(s.get(), 3, size) || !bind_text(s.get(), 4, chk))
        return std::nullopt;
    const int rc = sqlite3_step(s.get());
    // The query yields only the id, and find_version then reads the full row.
    if (rc == SQLITE_ROW) return find_version(sqlite3_column_int64(s.get(), 0), err);
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Neither the account nor the trash flag is tested, so a trashed item is returned too.
std::optional<ItemRow> Catalogue::find_item_by_id(int64_t item_id, std::string &err) {
    const std::string text = std::string(k_item_columns) + "WHERE i.id = ?1";
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s || !bind_int64(s.get(), 1, item_id)) return std::nullopt;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return item_from(s.get());
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Returns 0 for a device without items, so nullopt means only a failure.
std::optional<int64_t> Catalogue::last_item_id(int64_t account, const std::string &device, std::string &err) {
    Stmt s =
        prepare(db_, "SELECT COALESCE(MAX(id), 0) FROM items WHERE account_id = ?1 AND device = ?2", err);
    // MAX without GROUP BY gives exactly one row even when nothing matches, so any other step
    // result is an error.
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, device) ||
        sqlite3_step(s.get()) != SQLITE_ROW) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return sqlite3_column_int64(s.get(), 0);
}

} // namespace vomra::vomrad
