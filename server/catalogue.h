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
//   used_bytes        the bytes the account's stored files took on the disk
//   used_updated      when the last quota update measured them ("--update-quota";
//                     0: never)
// The keys themselves are never stored.
//
// Schema changes only add: a column added later is added to an existing
// catalogue with its default when the catalogue is opened.
//
// Stored items (one row per path of an account's device) and their versions
// are described with the store layout in store.h.
#pragma once

#include <cstdint>
#include <functional>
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
    int64_t used_bytes = 0, used_updated = 0;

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
    int trash = 0;               // 1: in the trash
    std::string ornt, star, gen; // item attributes: orientation, star, description
    std::string share_id, share_access;
    int64_t saved = 0; // when the current version (or the folder) was stored, seconds
    std::string md5;   // MD5 text of the current version's content, as the client sent it
    std::string device;
    int64_t trash_time = 0;            // when it went to the trash, seconds (0: not in the trash)
    std::string ctime, cdetails, cloc; // the orientation record: time, details, location
    bool linked = false; // a version of it was made as a link: its pieces may name other items' chunk files
};

// What a backup recorded about a version beyond its content: the checksum
// text and the three seek ids of the client's list ("" when none came).
struct VersionChecks {
    std::string chk, file_seek, folder_seek, path_seek;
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
    int trash = 0;            // 1: in the trash
    int64_t run_id = 0;       // the backup run that stored it (0: before runs were kept)
    VersionChecks checks;
};

// What an account keeps stored: its files and folders outside the trash,
// the versions of all its files, and the bytes of the current versions.
struct AccountUsage {
    int64_t files = 0;
    int64_t folders = 0;
    int64_t versions = 0;
    int64_t bytes = 0;
    int64_t stored_bytes = 0; // ciphertext bytes of every version's own chunks
};

// A backup run: one session that stored files on a device; the snapshots
// the operations list.
struct BackupRunRow {
    int64_t id = 0;
    std::string device;
    int64_t started = 0, ended = 0; // seconds; ended 0 while it runs
    int status = -1;                // the session's exit code (-1 while it runs)
    int64_t files = 0, bytes = 0;   // versions it stored and their sizes
};

// One session of an account: what it did, when, how it ended, and its log.
struct EventRow {
    int64_t id = 0;
    std::string event_id;  // 16 hexadecimal digits, unique
    std::string operation; // "backup", "restore", "--search", ...
    int64_t started = 0, ended = 0;
    int status = 0;
    std::string log; // the session's log lines (vlog.h layout)
};

// The old-version cleaning of an account: the run in progress (pid not 0)
// and the result of the last one.
struct CleanState {
    int64_t pid = 0;
    bool stop_requested = false;
    int64_t started = 0, ended = 0;
    std::string result;
};

// A bucket of an account: where one device's backups (or several linked
// devices') are kept, named by its server root ("D", "R" or "O" and 20 digits).
struct BucketRow {
    int64_t id = 0;
    std::string server_root;
    std::string bucket_type; // "D" desktop, "R" mobile, "O" other
    int64_t created = 0;     // seconds
    int in_trash = 0;
};

// A device of an account: its device number (as sessions name it in
// "--device-id") and what it told the server about itself.
struct DeviceRow {
    int64_t id = 0;
    std::string device;
    int64_t bucket_id = 0;
    std::string nick_name, os, location, ip, uid;
};

// One line of the device list: a bucket with one of its devices, or a bucket
// no device uses (no device).
struct DeviceListing {
    BucketRow bucket;
    std::optional<DeviceRow> device;
};

// A version whose rows are gone and whose files wait to be removed (see
// remove_items).
struct Removal {
    int64_t version_id = 0;
    int64_t account = 0;
    std::string device;
};

// The item texts set_item_text can change.
enum class ItemText { ornt, star, gen, share_id, share_access };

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
    // Removes the account with its item, version and history rows (one transaction);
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
    // Records the folder `path` (inserted, or its mode and time updated; a
    // folder in the trash comes out of it: something is stored in it again).
    bool put_folder(int64_t account, const std::string &device, const std::string &path, uint32_t mode,
                    int64_t mtime, std::string &err);
    // Adds `v` as the newest version of the file `path` (the item is made or
    // updated, and taken out of the trash): fills in v.id, v.item_id and
    // v.number.
    bool add_version(int64_t account, const std::string &device, const std::string &path, VersionRow &v,
                     std::string &err);
    std::optional<VersionRow> find_version(int64_t id, std::string &err);
    // The number the next version of the item will get (1 for the first).
    std::optional<int32_t> next_version_number(int64_t item_id, std::string &err);

    // What the account `account` keeps stored (every device).
    bool account_usage(int64_t account, AccountUsage &out, std::string &err);

    // --- Searches and reports over the stored items (catalogue_history.cpp).

    // Calls `fn` for the item at `base` (unless it is "/") and every item
    // below it, ordered by path, on `device` or, when it is null, on every
    // device of the account. `fn` returns false to stop.
    bool for_each_item(int64_t account, const std::string *device, const std::string &base,
                       const std::function<bool(const ItemRow &)> &fn, std::string &err);
    // The items at `path` on every device of the account.
    bool find_items(int64_t account, const std::string &path, std::vector<ItemRow> &out, std::string &err);
    // The versions of an item, oldest first.
    bool versions_of(int64_t item_id, std::vector<VersionRow> &out, std::string &err);
    // The version of an item that was current at `when` (the newest one
    // stored then); with `with_trash` false, versions in the trash are left
    // out. Nothing when there was none (`err` set on a database error).
    std::optional<VersionRow> version_at(int64_t item_id, int64_t when, bool with_trash, std::string &err);

    // --- Backup runs.
    std::optional<int64_t> begin_backup_run(int64_t account, const std::string &device, int64_t started,
                                            std::string &err);
    bool end_backup_run(int64_t run_id, int64_t ended, int status, std::string &err);
    // Versions added from now on belong to this run.
    void set_backup_run(int64_t run_id) { run_id_ = run_id; }
    // The finished runs of the account (on `device`, or every device when it
    // is null) that started in [from, to], oldest first, with their counts.
    bool backup_runs(int64_t account, const std::string *device, int64_t from, int64_t to,
                     std::vector<BackupRunRow> &out, std::string &err);

    // --- Events.
    bool add_event(int64_t account, EventRow &e, std::string &err);
    // The events that started in [from, to], oldest first, without their logs.
    bool events_between(int64_t account, int64_t from, int64_t to, std::vector<EventRow> &out, std::string &err);
    std::optional<EventRow> find_event(int64_t account, const std::string &event_id, std::string &err);

    // --- Quota.
    bool set_used(int64_t account, int64_t bytes, int64_t when, std::string &err);

    // --- Removing old versions.
    // Removes the row of version `id` (never the current version of its item:
    // false with a reason then).
    bool remove_version(int64_t id, std::string &err);
    // Chunk files of removed versions that other versions still referred to
    // when their version was removed; they are freed once no version does.
    bool add_released_chunks(int64_t account, const std::string &device, int64_t version_id, std::string &err);
    bool released_chunks(int64_t account, const std::string &device, std::vector<int64_t> &out, std::string &err);
    bool drop_released_chunks(int64_t account, const std::string &device, int64_t version_id, std::string &err);
    std::optional<CleanState> clean_state(int64_t account, std::string &err);
    // Marks a cleaning as running in process `pid`; false (without `err`)
    // when another live process runs one.
    bool start_clean(int64_t account, int64_t pid, int64_t when, std::string &err);
    bool finish_clean(int64_t account, int64_t when, const std::string &result, std::string &err);
    // Asks the running cleaning to stop; false when none runs.
    bool request_clean_stop(int64_t account, std::string &err);
    bool clean_stop_requested(int64_t account);

    // --- Embedded-backup deletion marks.
    bool mark_emb_delete(int64_t account, const std::string &device, int64_t when, std::string &err);
    std::optional<bool> emb_delete_marked(int64_t account, const std::string &device, std::string &err);

    // --- The database itself.
    // SQLite's own check of the catalogue ("integrity_check" with `full`,
    // else "quick_check"); its findings in `problems` (empty: sound).
    bool integrity_check(bool full, std::vector<std::string> &problems, std::string &err);
    // The file's path (DIR/vomrad.db).
    const std::string &file() const { return file_; }

    // --- Item changes (catalogue_items.cpp). `device` is the session's device
    // number; paths are normalised item paths. The changes that touch several
    // rows run inside the caller's transaction (begin/commit).

    // Puts the item at `path` and everything below it into the trash with
    // the time `when` (items already there keep their time); `changed`
    // counts the rows moved.
    bool trash_tree(int64_t account, const std::string &device, const std::string &path, int64_t when,
                    int64_t &changed, std::string &err);
    // Takes the item at `path`, everything below it and the folders above it
    // out of the trash.
    bool untrash_tree(int64_t account, const std::string &device, const std::string &path, int64_t &changed,
                      std::string &err);
    // Takes the folders above `path` out of the trash (a backup that stores
    // an item anew brings back the folders that hold it); `changed` counts them.
    bool untrash_above(int64_t account, const std::string &device, const std::string &path, int64_t &changed,
                       std::string &err);
    // The same for every one of `paths`, each folder once.
    bool untrash_above(int64_t account, const std::string &device, const std::vector<std::string> &paths,
                       int64_t &changed, std::string &err);
    // Removes the items `item_ids` with their versions for good. The ids of
    // the removed versions and `also_free` (chunk files the removed versions
    // named in other versions) are recorded as removals in the same
    // transaction; their files are removed after the commit (take_removals).
    bool remove_items(int64_t account, const std::string &device, const std::vector<int64_t> &item_ids,
                      const std::vector<int64_t> &also_free, std::string &err);
    // The removals recorded for an account (all accounts when 0) and the
    // removal of one record once its files are gone.
    bool removals(int64_t account, std::vector<Removal> &out, std::string &err);
    bool forget_removal(int64_t version_id, std::string &err);
    // The ids of the versions of linked items of a device.
    bool linked_version_ids(int64_t account, const std::string &device, std::vector<int64_t> &out,
                            std::string &err);
    bool set_item_text(int64_t item_id, ItemText which, const std::string &value, std::string &err);
    bool set_orientation_record(int64_t item_id, const std::string &ctime, const std::string &cdetails,
                                const std::string &cloc, std::string &err);
    bool set_linked(int64_t item_id, std::string &err);
    // Gives the item at `from` and everything below it the path under `to`.
    bool move_items(int64_t account, const std::string &device, const std::string &from, const std::string &to,
                    std::string &err);
    bool set_version_checks(int64_t version_id, const VersionChecks &c, std::string &err);
    std::optional<VersionRow> find_version_number(int64_t item_id, int32_t number, std::string &err);
    // The current version of a file outside the trash whose recorded checksum
    // or MD5 text is `chk` and whose size is `size`; the oldest such item.
    std::optional<VersionRow> find_version_by_check(int64_t account, const std::string &device,
                                                    const std::string &chk, int64_t size, std::string &err);
    std::optional<ItemRow> find_item_by_id(int64_t item_id, std::string &err);
    // The highest item index (row id) of a device; 0 when it holds nothing.
    std::optional<int64_t> last_item_id(int64_t account, const std::string &device, std::string &err);

    // --- Devices and buckets (catalogue_devices.cpp).

    // Inserts `b` (its id is filled in); false when the server root is taken.
    bool add_bucket(int64_t account, BucketRow &b, std::string &err);
    std::optional<BucketRow> find_bucket(int64_t bucket_id, std::string &err);
    // Inserts `d` (its id is filled in); false when the device is known.
    bool add_device(int64_t account, DeviceRow &d, std::string &err);
    std::optional<DeviceRow> find_device(int64_t account, const std::string &device, std::string &err);
    // Writes every field of the device `d.id`.
    bool update_device(const DeviceRow &d, std::string &err);
    // Every bucket with its devices, by creation; buckets in the trash only
    // with `with_trash`.
    bool list_devices(int64_t account, bool with_trash, std::vector<DeviceListing> &out, std::string &err);
    // The device numbers that hold stored items.
    bool stored_devices(int64_t account, std::vector<std::string> &out, std::string &err);

    // A transaction around several changes (begin waits for other writers).
    bool begin(std::string &err);
    bool commit(std::string &err);
    void rollback();
    // A transaction around several reads (one state of the catalogue, its
    // locks taken once); rollback() ends it.
    bool begin_read(std::string &err);

  private:
    // Runs a statement without rows; its error in `err`.
    bool execute(const char *sql, std::string &err);
    // Adds the columns newer than the catalogue on disk.
    bool upgrade(std::string &err);
    // Creates the tables of the devices and the removals when missing.
    bool create_device_tables(std::string &err);
    sqlite3 *db_ = nullptr;
    std::string file_;
    int64_t run_id_ = 0;
};

// DIR/store/<account id>: the folder tree older servers kept for folders made
// with "--create-dir"; removed with the account when it is still there.
std::string account_store_dir(const std::string &root, int64_t account_id);

} // namespace vomra::vomrad
