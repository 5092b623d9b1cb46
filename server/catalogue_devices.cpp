// The catalogue's devices and buckets, and the table of removals that an
// item removal leaves for its files.
//
//   buckets           one per server root of an account
//   devices           one per device number of an account, in one bucket
//   removed_versions  versions whose rows are gone and whose chunk and piece
//                     files are still to be removed (see remove_items)
#include "catalogue.h"
#include "catalogue_sql.h"

namespace vomra::vomrad {

using namespace sql;

namespace {

// IF NOT EXISTS lets this script run again on a database that already has the tables. The unique
// keys work per account, so two accounts may use the same server root or device number, but one
// account may not use either twice. removed_versions has no REFERENCES because its rows must
// outlive the versions they name. Its primary key is what lets remove_items record the same
// version twice without a second row.
constexpr const char *k_device_schema = R"sql(
CREATE TABLE IF NOT EXISTS buckets (
    id          INTEGER PRIMARY KEY,
    account_id  INTEGER NOT NULL REFERENCES accounts(id),
    server_root TEXT NOT NULL,
    bucket_type TEXT NOT NULL,
    created     INTEGER NOT NULL,
    in_trash    INTEGER NOT NULL DEFAULT 0,
    UNIQUE (account_id, server_root)
);
CREATE TABLE IF NOT EXISTS devices (
    id         INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL REFERENCES accounts(id),
    device     TEXT NOT NULL,
    bucket_id  INTEGER NOT NULL REFERENCES buckets(id),
    nick_name  TEXT NOT NULL DEFAULT '',
    os         TEXT NOT NULL DEFAULT '',
    location   TEXT NOT NULL DEFAULT '',
    ip         TEXT NOT NULL DEFAULT '',
    uid        TEXT NOT NULL DEFAULT '',
    UNIQUE (account_id, device)
);
CREATE TABLE IF NOT EXISTS removed_versions (
    version_id INTEGER PRIMARY KEY,
    account_id INTEGER NOT NULL,
    device     TEXT NOT NULL
);
)sql";

// bucket_from reads these columns by position, so their order must change in both places and in
// list_devices. The trailing space lets a WHERE clause be appended.
constexpr const char *k_bucket_columns =
    "SELECT id, server_root, bucket_type, created, in_trash FROM buckets ";
// The order here is tied to device_from in the same way, and again to the second half of the
// select in list_devices.
constexpr const char *k_device_columns =
    "SELECT id, device, bucket_id, nick_name, os, location, ip, uid FROM devices ";

// `first` is the index of the bucket's id in the row, with the other four columns following it. It
// lets a joined row hold a bucket next to something else.
BucketRow bucket_from(sqlite3_stmt *s, int first) {
    BucketRow b;
    b.id = sqlite3_column_int64(s, first);
    b.server_root = column_text(s, first + 1);
    b.bucket_type = column_text(s, first + 2);
    b.created = sqlite3_column_int64(s, first + 3);
    b.in_trash = sqlite3_column_int(s, first + 4);
    return b;
}

// Reads eight columns from `first` on. list_devices passes 5, so the id comes from column 5 and
// the uid from column 12.
DeviceRow device_from(sqlite3_stmt *s, int first) {
    DeviceRow d;
    d.id = sqlite3_column_int64(s, first);
    d.device = column_text(s, first + 1);
    d.bucket_id = sqlite3_column_int64(s, first + 2);
    d.nick_name = column_text(s, first + 3);
    d.os = column_text(s, first + 4);
    d.location = column_text(s, first + 5);
    d.ip = column_text(s, first + 6);
    d.uid = column_text(s, first + 7);
    return d;
}

// An insert that fails on a taken unique key says so in `err`.
bool insert(sqlite3 *db, sqlite3_stmt *s, const char *taken, std::string &err) {
    if (sqlite3_step(s) == SQLITE_DONE) return true;
    // The extended code separates a taken unique key from other constraint failures, such as a
    // missing bucket, which keep SQLite's own message. It has to be read before another call on
    // this connection replaces it.
    err = sqlite3_extended_errcode(db) == SQLITE_CONSTRAINT_UNIQUE ? taken : sqlite3_errmsg(db);
    return false;
}

} // namespace

// sqlite3_exec runs the statements in turn and stops at the first that fails. Tables created
// before that point stay unless the caller has a transaction open.
bool Catalogue::create_device_tables(std::string &err) {
    char *msg = nullptr;
    if (sqlite3_exec(db_, k_device_schema, nullptr, nullptr, &msg) != SQLITE_OK) {
        err = msg ? msg : "cannot create the device tables";
        // SQLite allocated the message, so SQLite must free it, and only after it has been copied
        // into `err`. Freeing a null pointer does nothing.
        sqlite3_free(msg);
        return false;
    }
    return true;
}

// Any id already in `b` is ignored: SQLite picks one, and `b` changes only when the insert worked.
// The || chain stops at the first failed bind, so a half-bound row is not inserted.
bool Catalogue::add_bucket(int64_t account, BucketRow &b, std::string &err) {
    Stmt s = prepare(db_,
                     "INSERT INTO buckets (account_id, server_root, bucket_type, created, in_trash) "
                     "VALUES (?1, ?2, ?3, ?4, ?5)",
                     err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, b.server_root) ||
        !bind_text(s.get(), 3, b.bucket_type) || !bind_int64(s.get(), 4, b.created) ||
        !bind_int64(s.get(), 5, b.in_trash) || !insert(db_, s.get(), "the server root exists already", err))
        return false;
    // The last rowid belongs to the connection, so it must be read before another insert runs on
    // it.
    b.id = sqlite3_last_insert_rowid(db_);
    return true;
}

// The id alone selects the row; the account is not compared. An unknown id gives nullopt with
// `err` left as it was, while a failed step gives nullopt with a message.
std::optional<BucketRow> Catalogue::find_bucket(int64_t bucket_id, std::string &err) {
    const std::string text = std::string(k_bucket_columns) + "WHERE id = ?1";
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s || !bind_int64(s.get(), 1, bucket_id)) return std::nullopt;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return bucket_from(s.get(), 0);
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Works as add_bucket does, with the bucket_id supplied by the caller, so the bucket has to be
// added first to have an id.
bool Catalogue::add_device(int64_t account, DeviceRow &d, std::string &err) {
    Stmt s = prepare(db_,
                     "INSERT INTO devices (account_id, device, bucket_id, nick_name, os, location, ip, uid) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                     err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, d.device) ||
        !bind_int64(s.get(), 3, d.bucket_id) || !bind_text(s.get(), 4, d.nick_name) ||
        !bind_text(s.get(), 5, d.os) || !bind_text(s.get(), 6, d.location) || !bind_text(s.get(), 7, d.ip) ||
        !bind_text(s.get(), 8, d.uid) || !insert(db_, s.get(), "the device exists already", err))
        return false;
    d.id = sqlite3_last_insert_rowid(db_);
    return true;
}

// The device number is unique only within an account, so both are needed to find at most one row.
// As in find_bucket, only `err` tells a missing device from a failure.
std::optional<DeviceRow> Catalogue::find_device(int64_t account, const std::string &device,
                                                std::string &err) {
    const std::string text = std::string(k_device_columns) + "WHERE account_id = ?1 AND device = ?2";
    Stmt s = prepare(db_, text.c_str(), err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_text(s.get(), 2, device)) return std::nullopt;
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return device_from(s.get(), 0);
    if (rc != SQLITE_DONE) err = sqlite3_errmsg(db_);
    return std::nullopt;
}

// Overwrites every column except the account and the device number, which stay fixed. Start from a
// row that find_device returned, or fields left blank will replace the stored values.
bool Catalogue::update_device(const DeviceRow &d, std::string &err) {
    Stmt s = prepare(
        db_,
        "UPDATE devices SET bucket_id = ?1, nick_name = ?2, os = ?3, location = ?4, ip = ?5, uid = ?6 "
        "WHERE id = ?7",
        err);
    return s && bind_int64(s.get(), 1, d.bucket_id) && bind_text(s.get(), 2, d.nick_name) &&
           bind_text(s.get(), 3, d.os) && bind_text(s.get(), 4, d.location) && bind_text(s.get(), 5, d.ip) &&
           bind_text(s.get(), 6, d.uid) && bind_int64(s.get(), 7, d.id) && run(db_, s.get(), err);
}

// Gives one listing per bucket and device pair: a bucket with two devices appears twice, and one
// with none appears once without a device. Binding 1 to ?2 makes the trash test true for all
// buckets.
bool Catalogue::list_devices(int64_t account, bool with_trash, std::vector<DeviceListing> &out,
                             std::string &err) {
    out.clear();
    Stmt s = prepare(db_,
                     "SELECT b.id, b.server_root, b.bucket_type, b.created, b.in_trash, "
                     "d.id, d.device, d.bucket_id, d.nick_name, d.os, d.location, d.ip, d.uid "
                     "FROM buckets b LEFT JOIN devices d ON d.bucket_id = b.id "
                     "WHERE b.account_id = ?1 AND (?2 = 1 OR b.in_trash = 0) ORDER BY b.created, b.id, d.id",
                     err);
    if (!s || !bind_int64(s.get(), 1, account) || !bind_int64(s.get(), 2, with_trash ? 1 : 0)) return false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        DeviceListing l;
        l.bucket = bucket_from(s.get(), 0);
        // The left join fills the device columns with NULL for an empty bucket. The id is tested
        // because a real row always has one, whereas reading the NULL would give a device with id
        // 0.
        if (sqlite3_column_type(s.get(), 5) != SQLITE_NULL) l.device = device_from(s.get(), 5);
        out.push_back(std::move(l));
    }
    if (rc != SQLITE_DONE) {
        err = sqlite3_errmsg(db_);
        return false;
    }
    return true;
}

// Reads the items rather than the devices table, so a device with items but no device row is
// included and a registered device without items is not. Trashed items count too.
bool Catalogue::stored_devices(int64_t account, std::vector<std::string> &out, std::string &err) {
    out.clear();
    Stmt s = prepare(db_, "SELECT DISTINCT device FROM items WHERE account_id = ?1 ORDER BY device", err);
    if (!s || !bind_int64(s.get(), 1, account)) return false;
    if (!collect_rows(
            db_, s.get(), out, [](sqlite3_stmt *r) { return column_text(r, 0); }, err))
        return false;
    return true;
}

} // namespace vomra::vomrad
