// The catalogue's searches over stored items and the account's history:
// backup runs, events, old-version cleaning and embedded-backup marks.
#include <cerrno>
#include <csignal>

#include "catalogue.h"
#include "catalogue_sql.h"

namespace vomra::vomrad {

using namespace sql;

namespace {

// For statements that return no rows: a step that yields a row counts as a failure here as well.
bool step_done(sqlite3 *db, sqlite3_stmt *s, std::string &err) {
    if (sqlite3_step(s) == SQLITE_DONE) return true;
    err = sqlite3_errmsg(db);
    return false;
}

bool process_alive(int64_t pid) {
    // Signal 0 delivers nothing and only tests whether the process can be signalled. EPERM means
    // it exists but belongs to another user, so it counts as alive. The test for a positive pid
    // comes first because kill takes 0 and negative numbers as process groups.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

// Streams the items to `fn` one at a time instead of collecting them. A null `device` means all
// devices of the account, and the order by path and then device puts the copies of one path next
// to each other. The select is still open while `fn` runs, so changes that `fn` makes to items may
// or may not show up in later rows.
bool Catalogue::for_each_item(int64_t account, const std::string *device, const std::string &base,
                              const std::function<bool(const ItemRow &)> &fn, std::string &err) {
    // The root covers every path, so no folder range is added or bound for it.
    const bool root = base == "/";
    std::string sql = std::string(k_item_columns) + "WHERE i.account_id = ?1";
    if (device) sql += " AND i.device = ?2";
    if (!root) sql += k_folder_range;
    sql += " ORDER BY i.path, i.device";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s) return false;
    bool ok = sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK;
    // ?2 is in the text only when a device was given. For a root search over all devices ?1 is the
    // only parameter, and binding a second would fail with SQLITE_RANGE.
    if (device) ok = ok && bind_text(s.get(), 2, *device);
    if (!root) ok = ok && bind_folder_range(s.get(), base);
    if (!ok) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        if (!fn(item_from(s.get()))) return true;
    // A false from `fn` has already returned true above, since stopping early is not an error.
    // Anything but SQLITE_DONE here means the scan broke off, although `fn` may have seen some
    // rows by then.
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Finds one exact path across all devices of the account. No match is a success with an empty
// `out`.
bool Catalogue::find_items(int64_t account, const std::string &path, std::vector<ItemRow> &out,
                           std::string &err) {
    out.clear();
    const std::string sql =
        std::string(k_item_columns) + "WHERE i.account_id = ?1 AND i.path = ?2 ORDER BY i.device";
    Stmt s = prepare(db_, sql.c_str(), err);
    // The path is bound as a blob, as move_items stores it. SQLite never treats a blob and a text
    // value as equal, so binding text would miss those rows.
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_blob(s.get(), 2, path)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return item_from(r); }, err))
        return false;
    return true;
}

// Lists an item's versions from the lowest number up. An item without versions, or an unknown id,
// gives an empty list and true.
bool Catalogue::versions_of(int64_t item_id, std::vector<VersionRow> &out, std::string &err) {
    out.clear();
    const std::string sql = std::string(k_version_columns) + "WHERE item_id = ?1 ORDER BY number";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s || sqlite3_bind_int64(s.get(), 1, item_id) != SQLITE_OK) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return version_from(r); }, err))
        return false;
    return true;
}

// Answers what the item looked like at `when`: of the versions saved at or before it, the one with
// the highest number wins. With versions 1, 2 and 3 saved at 100, 200 and 300, a `when` of 250
// gives version 2. If version 2 is in the trash and `with_trash` is false, it gives version 1. A
// time before 100 gives nullopt with `err` untouched.
std::optional<VersionRow> Catalogue::version_at(int64_t item_id, int64_t when, bool with_trash,
                                                std::string &err) {
    const std::string sql = std::string(k_version_columns) + "WHERE item_id = ?1 AND saved <= ?2" +
                            (with_trash ? "" : " AND trash = 0") + " ORDER BY number DESC LIMIT 1";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s || sqlite3_bind_int64(s.get(), 1, item_id) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, when) != SQLITE_OK) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return version_from(s.get());
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Opens a run and returns its id, which the caller keeps for end_backup_run. The versions rows
// refer to the same id through run_id, and that is how backup_runs finds what a run stored.
std::optional<int64_t> Catalogue::begin_backup_run(int64_t account, const std::string &device,
                                                   int64_t started, std::string &err) {
    Stmt s = prepare(db_, "INSERT INTO backup_runs (account_id, device, started) VALUES (?1, ?2, ?3)", err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device) ||
        sqlite3_bind_int64(s.get(), 3, started) != SQLITE_OK || !step_done(db_, s.get(), err)) {
        // Fills `err` only when it is still empty, so the message step_done left there is not
        // replaced. The functions below that test err.empty() do it for the same reason.
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    return sqlite3_last_insert_rowid(db_);
}

// `ended` must be above 0, because backup_runs takes that as the sign of a finished run and leaves
// out the others.
bool Catalogue::end_backup_run(int64_t run_id, int64_t ended, int status, std::string &err) {
    Stmt s = prepare(db_, "UPDATE backup_runs SET ended = ?1, status = ?2 WHERE id = ?3", err);
    return s && sqlite3_bind_int64(s.get(), 1, ended) == SQLITE_OK &&
           sqlite3_bind_int(s.get(), 2, status) == SQLITE_OK &&
           sqlite3_bind_int64(s.get(), 3, run_id) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Lists finished runs whose start lies between `from` and `to`, both ends included; the end time
// does not matter for the range. Files and bytes are not stored with the run but counted from the
// versions that still carry its id, so removing a version lowers the totals of the run that made
// it. A run with no versions left is still listed, with 0 files and 0 bytes.
bool Catalogue::backup_runs(int64_t account, const std::string *device, int64_t from, int64_t to,
                            std::vector<BackupRunRow> &out, std::string &err) {
    out.clear();
    std::string sql = "SELECT r.id, r.device, r.started, r.ended, r.status, "
                      "(SELECT COUNT(*) FROM versions v WHERE v.run_id = r.id), "
                      "(SELECT COALESCE(SUM(v.size), 0) FROM versions v WHERE v.run_id = r.id) "
                      "FROM backup_runs r WHERE r.account_id = ?1 AND r.ended > 0 AND r.started >= ?2 "
                      "AND r.started <= ?3";
    if (device) sql += " AND r.device = ?4";
    sql += " ORDER BY r.id";
    Stmt s = prepare(db_, sql.c_str(), err);
    if (!s) return false;
    bool ok = sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK &&
              sqlite3_bind_int64(s.get(), 2, from) == SQLITE_OK &&
              sqlite3_bind_int64(s.get(), 3, to) == SQLITE_OK;
    // ?4 exists only in the text built for a device, so it is bound under the same condition.
    if (device) ok = ok && bind_text(s.get(), 4, *device);
    if (!ok) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        BackupRunRow r;
        r.id = sqlite3_column_int64(s.get(), 0);
        r.device = column_text(s.get(), 1);
        r.started = sqlite3_column_int64(s.get(), 2);
        r.ended = sqlite3_column_int64(s.get(), 3);
        r.status = sqlite3_column_int(s.get(), 4);
        r.files = sqlite3_column_int64(s.get(), 5);
        r.bytes = sqlite3_column_int64(s.get(), 6);
        out.push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Stores the event and writes its new row id into `e` on success only. That id is separate from
// event_id, the text that find_event searches by.
bool Catalogue::add_event(int64_t account, EventRow &e, std::string &err) {
    Stmt s = prepare(db_,
                     "INSERT INTO events (account_id, event_id, operation, started, ended, status, log) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     err);
    // The log is bound as a blob, so its bytes are kept as they are, zero bytes included.
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, e.event_id) ||
        !bind_text(s.get(), 3, e.operation) || sqlite3_bind_int64(s.get(), 4, e.started) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 5, e.ended) != SQLITE_OK ||
        sqlite3_bind_int(s.get(), 6, e.status) != SQLITE_OK || !bind_blob(s.get(), 7, e.log) ||
        !step_done(db_, s.get(), err)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    e.id = sqlite3_last_insert_rowid(db_);
    return true;
}

// Lists events by start time, both ends included, with the row id settling equal times. The log is
// not selected, so the log field of these rows stays as EventRow creates it; use find_event to get
// it.
bool Catalogue::events_between(int64_t account, int64_t from, int64_t to, std::vector<EventRow> &out,
                               std::string &err) {
    out.clear();
    Stmt s = prepare(db_,
                     "SELECT id, event_id, operation, started, ended, status FROM events "
                     "WHERE account_id = ?1 AND started >= ?2 AND started <= ?3 ORDER BY started, id",
                     err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, from) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 3, to) != SQLITE_OK) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        EventRow e;
        e.id = sqlite3_column_int64(s.get(), 0);
        e.event_id = column_text(s.get(), 1);
        e.operation = column_text(s.get(), 2);
        e.started = sqlite3_column_int64(s.get(), 3);
        e.ended = sqlite3_column_int64(s.get(), 4);
        e.status = sqlite3_column_int(s.get(), 5);
        out.push_back(std::move(e));
    }
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Reads one event together with its log. An unknown event_id gives nullopt and leaves `err` alone,
// so pass an empty `err` to tell that from a failure.
std::optional<EventRow> Catalogue::find_event(int64_t account, const std::string &event_id,
                                              std::string &err) {
    Stmt s = prepare(db_,
                     "SELECT id, event_id, operation, started, ended, status, log FROM events "
                     "WHERE account_id = ?1 AND event_id = ?2",
                     err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, event_id)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW) {
        if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    EventRow e;
    e.id = sqlite3_column_int64(s.get(), 0);
    e.event_id = column_text(s.get(), 1);
    e.operation = column_text(s.get(), 2);
    e.started = sqlite3_column_int64(s.get(), 3);
    e.ended = sqlite3_column_int64(s.get(), 4);
    e.status = sqlite3_column_int(s.get(), 5);
    e.log = column_blob(s.get(), 6);
    return e;
}

// Stores the total and the time it was worked out in one statement, so the two always belong
// together. The total is the caller's figure and replaces the old one; nothing is added up here.
bool Catalogue::set_used(int64_t account, int64_t bytes, int64_t when, std::string &err) {
    Stmt s = prepare(db_, "UPDATE accounts SET used_bytes = ?1, used_updated = ?2 WHERE id = ?3", err);
    return s && sqlite3_bind_int64(s.get(), 1, bytes) == SQLITE_OK &&
           sqlite3_bind_int64(s.get(), 2, when) == SQLITE_OK &&
           sqlite3_bind_int64(s.get(), 3, account) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Deletes a version unless some item has it as its current one. The test sits inside the DELETE,
// so no other change can come between checking and deleting. Unlike remove_items, it adds no row
// to removed_versions.
bool Catalogue::remove_version(int64_t id, std::string &err) {
    Stmt s = prepare(db_,
                     "DELETE FROM versions WHERE id = ?1 AND NOT EXISTS "
                     "(SELECT 1 FROM items i WHERE i.current = ?1)",
                     err);
    if (!s || sqlite3_bind_int64(s.get(), 1, id) != SQLITE_OK || !step_done(db_, s.get(), err)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    // The DELETE also succeeds when it matches nothing, so the row count is the only sign that the
    // version was kept or did not exist.
    if (sqlite3_changes(db_) != 1) {
        err = "the version is current or gone";
        return false;
    }
    return true;
}

// OR IGNORE skips a row that would break a uniqueness rule of the table and still reports success.
bool Catalogue::add_released_chunks(int64_t account, const std::string &device, int64_t version_id,
                                    std::string &err) {
    Stmt s = prepare(
        db_, "INSERT OR IGNORE INTO released_chunks (account_id, device, version_id) VALUES (?1, ?2, ?3)",
        err);
    return s && sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK && bind_text(s.get(), 2, device) &&
           sqlite3_bind_int64(s.get(), 3, version_id) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Returns the version ids noted by add_released_chunks and not yet dropped. No order is asked for,
// so callers must not rely on one.
bool Catalogue::released_chunks(int64_t account, const std::string &device, std::vector<int64_t> &out,
                                std::string &err) {
    out.clear();
    Stmt s =
        prepare(db_, "SELECT version_id FROM released_chunks WHERE account_id = ?1 AND device = ?2", err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return false;
    }
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return sqlite3_column_int64(r, 0); }, err))
        return false;
    return true;
}

// Takes one version off the list that released_chunks returns. Deleting a row that is not there
// also counts as success, so a repeated call does no harm.
bool Catalogue::drop_released_chunks(int64_t account, const std::string &device, int64_t version_id,
                                     std::string &err) {
    Stmt s = prepare(
        db_, "DELETE FROM released_chunks WHERE account_id = ?1 AND device = ?2 AND version_id = ?3", err);
    return s && sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK && bind_text(s.get(), 2, device) &&
           sqlite3_bind_int64(s.get(), 3, version_id) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Gives the state of the account's cleaning run. An account that has no row yet gets a default
// CleanState, so nullopt means only that the read failed. A dead process has its pid cleared in
// the returned copy alone; the row keeps the old pid until start_clean or finish_clean writes it.
std::optional<CleanState> Catalogue::clean_state(int64_t account, std::string &err) {
    Stmt s = prepare(
        db_, "SELECT pid, stop_requested, started, ended, result FROM clean_state WHERE account_id = ?1",
        err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    CleanState c;
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        c.pid = sqlite3_column_int64(s.get(), 0);
        c.stop_requested = sqlite3_column_int(s.get(), 1) != 0;
        c.started = sqlite3_column_int64(s.get(), 2);
        c.ended = sqlite3_column_int64(s.get(), 3);
        c.result = column_text(s.get(), 4);
    } else if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    // A run whose process is gone (killed) is not running any more.
    if (c.pid && !process_alive(c.pid)) c.pid = 0;
    return c;
}

// Claims the account's single cleaning slot for `pid`. The check and the write share one
// transaction so that they stand or fall together, and every early exit after begin has to roll
// back.
bool Catalogue::start_clean(int64_t account, int64_t pid, int64_t when, std::string &err) {
    if (!begin(err)) return false;
    std::optional<CleanState> c = clean_state(account, err);
    if (!c) {
        rollback();
        return false;
    }
    // A live run of another process refuses the claim, and `err` stays as it was, which tells this
    // case from a database failure. The same pid may claim again, and a dead one was already
    // cleared by clean_state.
    if (c->pid && c->pid != pid) {
        rollback();
        return false;
    }
    // The first run of an account inserts its row and later runs reuse it. The reset of
    // stop_requested keeps a stop meant for an earlier run from ending this one. The update leaves
    // `result` alone, so the last outcome stays readable until finish_clean replaces it.
    Stmt s = prepare(db_,
                     "INSERT INTO clean_state (account_id, pid, stop_requested, started, ended) "
                     "VALUES (?1, ?2, 0, ?3, 0) ON CONFLICT (account_id) DO UPDATE SET pid = ?2, "
                     "stop_requested = 0, started = ?3, ended = 0",
                     err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, pid) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 3, when) != SQLITE_OK || !step_done(db_, s.get(), err)) {
        // The message is taken before the rollback, which is itself a call on the connection and
        // could replace it.
        if (err.empty()) err = sqlite3_errmsg(db_);
        rollback();
        return false;
    }
    return commit(err);
}

// Frees the slot by setting the pid to 0 and drops a stop request that is still pending. The row
// itself remains, holding the end time and the result.
bool Catalogue::finish_clean(int64_t account, int64_t when, const std::string &result, std::string &err) {
    Stmt s = prepare(db_,
                     "UPDATE clean_state SET pid = 0, stop_requested = 0, ended = ?1, result = ?2 "
                     "WHERE account_id = ?3",
                     err);
    return s && sqlite3_bind_int64(s.get(), 1, when) == SQLITE_OK && bind_text(s.get(), 2, result) &&
           sqlite3_bind_int64(s.get(), 3, account) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Only sets a flag; the running process has to notice it through clean_stop_requested. False
// covers both a failure and no live run to stop.
bool Catalogue::request_clean_stop(int64_t account, std::string &err) {
    std::optional<CleanState> c = clean_state(account, err);
    if (!c || !c->pid) return false;
    // The pid is matched again because the run may have ended, or another may have started, since
    // clean_state read it. In that case no row changes and the call returns false instead of
    // stopping the wrong run.
    Stmt s =
        prepare(db_, "UPDATE clean_state SET stop_requested = 1 WHERE account_id = ?1 AND pid = ?2", err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK ||
        sqlite3_bind_int64(s.get(), 2, c->pid) != SQLITE_OK || !step_done(db_, s.get(), err))
        return false;
    return sqlite3_changes(db_) == 1;
}

// Meant to be asked repeatedly during a run. A failed read counts as no request, and its message
// is dropped.
bool Catalogue::clean_stop_requested(int64_t account) {
    std::string err;
    std::optional<CleanState> c = clean_state(account, err);
    return c && c->stop_requested;
}

// Keeps one mark per account and device: marking again only moves its time to `when`.
bool Catalogue::mark_emb_delete(int64_t account, const std::string &device, int64_t when, std::string &err) {
    Stmt s = prepare(db_,
                     "INSERT INTO emb_delete_marks (account_id, device, marked) VALUES (?1, ?2, ?3) "
                     "ON CONFLICT (account_id, device) DO UPDATE SET marked = ?3",
                     err);
    return s && sqlite3_bind_int64(s.get(), 1, account) == SQLITE_OK && bind_text(s.get(), 2, device) &&
           sqlite3_bind_int64(s.get(), 3, when) == SQLITE_OK && step_done(db_, s.get(), err);
}

// Has three answers: true for a mark, false for none, and nullopt when the lookup failed. Test the
// optional itself before its value, since a nullopt is not the same as false.
std::optional<bool> Catalogue::emb_delete_marked(int64_t account, const std::string &device,
                                                 std::string &err) {
    Stmt s = prepare(db_, "SELECT 1 FROM emb_delete_marks WHERE account_id = ?1 AND device = ?2", err);
    if (!s || sqlite3_bind_int64(s.get(), 1, account) != SQLITE_OK || !bind_text(s.get(), 2, device)) {
        if (err.empty()) err = sqlite3_errmsg(db_);
        return std::nullopt;
    }
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    err = sqlite3_errmsg(db_);
    return std::nullopt;
}

bool Catalogue::integrity_check(bool full, std::vector<std::string> &problems, std::string &err) {
    problems.clear();
    Stmt s = prepare(db_, full ? "PRAGMA integrity_check" : "PRAGMA quick_check", err);
    if (!s) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        std::string line = column_text(s.get(), 0);
        // A sound database answers with the single row "ok", which is not a finding.
        if (line != "ok") problems.push_back(std::move(line));
    }
    if (rc != SQLITE_DONE) {
        // A database too damaged to check is a finding of the check.
        problems.push_back(sqlite3_errmsg(db_));
    }
    return true;
}

} // namespace vomra::vomrad
