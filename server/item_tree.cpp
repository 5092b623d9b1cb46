/*
 * Changes the catalogue's item tree for one account and device, and removes the stored files that
 * such changes set free. The public changes normalise their path, then do their checks and updates
 * in one callback under in_transaction; the callback commits as its last changing step, and a
 * result that is not ok is rolled back. Removal has two stages: remove_for_good takes the rows out
 * of the catalogue, and sweep_removals later unlinks the files, once no version row and no linked
 * item needs them. Linked items hold no data of their own, so their piece lists decide which chunk
 * files must stay.
 */
#include "item_tree.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "store.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr uint32_t k_folder_mode = S_IFDIR | 0755;

// The folders above `path`, outermost first ("/a/b/c": "/a", "/a/b").
std::vector<std::string> folders_above(const std::string &path) {
    // The search starts at index 1 to pass over the leading slash, so "/" itself is not listed and
    // "/a" gives an empty list.
    std::vector<std::string> out;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        out.push_back(path.substr(0, slash));
    return out;
}

std::string parent_of(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

bool is_below(const std::string &path, const std::string &folder) {
    // Comparing with the slash added keeps "/ab" from counting as below "/a". A folder is not
    // below itself either.
    return folder == "/" ? path != "/" : path.compare(0, folder.size() + 1, folder + "/") == 0;
}

// "/", or the normalised path; "" when refused.
std::string tree_path(const std::string &path) {
    // Slashes alone stand for the whole device and are caught before normalising. An empty string
    // is not treated that way and goes on to normalise_item_path.
    if (!path.empty() && path.find_first_not_of('/') == std::string::npos) return "/";
    return normalise_item_path(path);
}

// Removes a file; a missing one counts as removed.
bool remove_file(const std::string &path) { return unlink(path.c_str()) == 0 || errno == ENOENT; }

} // namespace

std::string folder_path(const std::string &path) {
    // The bytes are read as unsigned, so those of multi-byte characters (0x80 and up) pass; as
    // signed values they would be below 0x20 and be refused.
    for (unsigned char c : path)
        if (c < 0x20 || c == 0x7F) return "";
    return normalise_item_path(path);
}

ItemTree::ItemTree(Catalogue &cat, std::string root, int64_t account, std::string device)
    : cat_(cat), root_(std::move(root)), account_(account), device_(std::move(device)) {}

// An empty reason is a signal to in_transaction, which then fills in the catalogue's error text.
TreeResult ItemTree::failed(const std::string &reason, const std::string &path) {
    TreeResult r;
    r.reason = reason;
    r.path = path;
    return r;
}

// No row can mean "not there" or "lookup failed"; only `err` tells them apart, so callers test it
// before they report "not found".
std::optional<ItemRow> ItemTree::find(const std::string &path, std::string &err) {
    return cat_.find_item(account_, device_, path, err);
}

// Called as the last changing step inside an in_transaction callback. On false the callback
// returns a result that is not ok, and in_transaction rolls back.
bool ItemTree::commit(const std::string &path, std::string &err) {
    if (checkpoint) checkpoint(TreeStage::before_commit, path);
    if (!cat_.commit(err)) return false;
    if (checkpoint) checkpoint(TreeStage::after_commit, path);
    return true;
}

// Runs `change` inside a transaction; the catalogue's reason when any step
// fails. `change` returns a result that is not ok to refuse (rolled back).
template <typename Change> TreeResult in_transaction(Catalogue &cat, const std::string &path, Change change) {
    std::string err;
    if (!cat.begin(err)) return TreeResult{false, "the catalogue cannot be changed: " + err, path, {}};
    // The callback has to end the transaction itself when it succeeds, because nothing is
    // committed here. A callback that returned ok without doing so would leave the transaction
    // open.
    TreeResult r = change(err);
    if (!r.ok) {
        cat.rollback();
        if (r.reason.empty()) r.reason = "the catalogue cannot be changed: " + err;
    }
    r.path = path;
    return r;
}

TreeResult ItemTree::delete_to_trash(const std::string &path, int64_t now) {
    const std::string norm = normalise_item_path(path);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(norm, err);
        if (!item) return failed(err.empty() ? "not found" : "");
        if (item->trash) return failed("in the trash already");
        int64_t changed = 0;
        // `changed` covers the whole subtree and goes to the log only; the caller gets the one row
        // that was named, as it was before the change.
        if (!cat_.trash_tree(account_, device_, norm, now, changed, err) || !commit(norm, err)) return r;
        log_event("operation", "trash " + norm + ": " + std::to_string(changed) + " items");
        r.ok = true;
        r.items.push_back(*item);
        return r;
    });
}

TreeResult ItemTree::move_back(const std::string &path) {
    std::string named = path;
    // The path may start with the trash prefix, whole or without its first character. Either form
    // is cut off, because the catalogue keeps a trashed item under its own path.
    const std::string prefix = k_trash_prefix;
    if (named.compare(0, prefix.size(), prefix) == 0)
        named.erase(0, prefix.size());
    else if (named.compare(0, prefix.size() - 1, prefix.substr(1)) == 0)
        named.erase(0, prefix.size() - 1);
    const std::string norm = normalise_item_path(named);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(norm, err);
        if (!item) return failed(err.empty() ? "not found" : "");
        if (!item->trash) return failed("not in the trash");
        int64_t changed = 0;
        if (!cat_.untrash_tree(account_, device_, norm, changed, err) || !commit(norm, err)) return r;
        log_event("operation", "move back " + norm + ": " + std::to_string(changed) + " items");
        r.ok = true;
        r.items.push_back(*item);
        return r;
    });
}

// Must run inside a transaction, which it commits itself. The versions are collected first, since
// they are looked up through the items that are about to go.
bool ItemTree::remove_for_good(const std::vector<ItemRow> &rows, const std::string &path, std::string &err) {
    std::vector<int64_t> ids;
    // Has to be complete before any piece list is read: a source that is removed in the same call
    // needs no second mention.
    std::set<int64_t> removed_versions;
    std::vector<VersionRow> linked_versions;
    for (const ItemRow &r : rows) {
        ids.push_back(r.id);
        std::vector<VersionRow> versions;
        if (!cat_.versions_of(r.id, versions, err)) return false;
        for (const VersionRow &v : versions) {
            removed_versions.insert(v.id);
            if (r.linked) linked_versions.push_back(v);
        }
    }
    // A linked item's pieces name other versions' chunk files: those become
    // free once nothing else names them (the sweep decides).
    std::set<int64_t> named;
    const std::string vdir = versions_dir(root_, account_, device_);
    for (const VersionRow &v : linked_versions) {
        std::vector<Piece> pieces;
        if (!load_piece_list(vdir, v.id, pieces, err)) {
            // An unreadable piece list does not stop the removal. `err` is cleared so that a later
            // failure is not reported with this reason.
            log_event("error", "removal of " + path + ": " + err);
            err.clear();
            continue;
        }
        // Source 0 means the version's own file. If linked version 9 has pieces from 0, 4 and 5,
        // and 5 is being removed too, only 4 is added.
        for (const Piece &p : pieces)
            if (p.source != 0 && !removed_versions.count(p.source)) named.insert(p.source);
    }
    if (!cat_.remove_items(account_, device_, ids, std::vector<int64_t>(named.begin(), named.end()), err))
        return false;
    return commit(path, err);
}

TreeResult ItemTree::empty_trash(const std::string &path) {
    const std::string norm = tree_path(path);
    if (norm.empty()) return failed("invalid path");
    TreeResult r = in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::vector<ItemRow> rows;
        if (!cat_.items_under(account_, device_, norm, rows, err)) return r;
        // In path order the named item comes before what lies below it, so a different first row
        // means that the item itself does not exist.
        if (norm != "/" && (rows.empty() || rows.front().path != norm)) return failed("not found");
        // Only items in the trash go, and never a folder that still holds an
        // item outside it (a file stored anew below a deleted folder).
        std::set<std::string> holds_live;
        // Marks the folders above each live item. With "/a" and "/a/b" in the trash and "/a/c"
        // live, "/a" is marked and stays, while "/a/b" is removed.
        for (const ItemRow &row : rows)
            if (!row.trash)
                for (const std::string &a : folders_above(row.path))
                    holds_live.insert(a);
        // Rows come in path order, so a folder comes before what it holds;
        // what lies below a removed folder is reported with it.
        std::vector<ItemRow> removed;
        std::set<std::string> gone;
        for (const ItemRow &row : rows) {
            if (!row.trash || holds_live.count(row.path)) continue;
            const std::vector<std::string> above = folders_above(row.path);
            const bool under = std::any_of(above.begin(), above.end(), [&](const std::string &a) { return gone.count(a); });
            // Only the topmost removed row is reported: if "/a" and "/a/b" both go, the caller
            // sees "/a", while `removed` holds both.
            if (!under) r.items.push_back(row);
            gone.insert(row.path);
            removed.push_back(row);
        }
        if (removed.empty()) return failed("nothing in the trash");
        if (!remove_for_good(removed, norm, err)) return failed("");
        log_event("operation", "empty trash " + norm + ": " + std::to_string(removed.size()) + " items removed");
        r.ok = true;
        return r;
    });
    return r;
}

TreeResult ItemTree::delete_empty_folders(const std::string &path) {
    const std::string norm = tree_path(path);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::vector<ItemRow> rows;
        if (!cat_.items_under(account_, device_, norm, rows, err)) return r;
        if (norm != "/" && (rows.empty() || rows.front().path != norm)) return failed("not found");
        if (norm != "/" && !rows.front().is_dir) return failed("not a folder");
        std::vector<std::string> files;
        // The trash mark is not looked at, so a file in the trash still keeps the folders above it
        // from counting as empty.
        for (const ItemRow &row : rows)
            if (!row.is_dir) files.push_back(row.path);
        std::sort(files.begin(), files.end());
        std::vector<ItemRow> empty;
        for (const ItemRow &row : rows) {
            if (!row.is_dir) continue;
            // In sorted order the files below a folder stand together, so the first one not less
            // than "/a/" decides for "/a". With "/a-b/x" and "/a/b/f" stored, that is "/a/b/f", so
            // "/a" stays; for "/a/c" the search reaches the end, so it is empty.
            auto at = std::lower_bound(files.begin(), files.end(), row.path + "/");
            // Folders that hold nothing but empty folders qualify too, so a whole chain goes in
            // one call, and each of its folders is reported.
            if (at == files.end() || !is_below(*at, row.path)) empty.push_back(row);
        }
        if (empty.empty()) return failed("no empty folders");
        if (!remove_for_good(empty, norm, err)) return failed("");
        log_event("operation", "empty folders " + norm + ": " + std::to_string(empty.size()) + " removed");
        r.ok = true;
        r.items = std::move(empty);
        return r;
    });
}

TreeResult ItemTree::create_folder(const std::string &path, int64_t now) {
    const std::string norm = folder_path(path);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(norm, err);
        // An item in the trash still occupies its path, so it blocks the new folder as well.
        if (item) return failed("already exists");
        if (!err.empty()) return r;
        for (const std::string &above : folders_above(norm)) {
            std::optional<ItemRow> a = find(above, err);
            if (!err.empty()) return r;
            if (a && !a->is_dir) return failed("a path element is not a folder");
            if (a && a->trash) return failed("a folder above it is in the trash");
            // Missing folders above are created on the way, outermost first. If a later step
            // fails, the rollback takes them away again.
            if (!a && !cat_.put_folder(account_, device_, above, k_folder_mode, now, err)) return r;
        }
        if (!cat_.put_folder(account_, device_, norm, k_folder_mode, now, err) || !commit(norm, err)) return r;
        r.ok = true;
        return r;
    });
}

TreeResult ItemTree::rename(const std::string &from, const std::string &to) {
    const std::string f = folder_path(from), t = folder_path(to);
    if (f.empty()) return failed("invalid path");
    if (t.empty()) return failed("invalid new path", f);
    if (f == t) return failed("the new path is the old path", f);
    // Moving "/a" to "/a/b" would place the folder inside itself.
    if (is_below(t, f)) return failed("the new path lies inside the old path", f);
    return in_transaction(cat_, f, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(f, err);
        if (!item) return failed(err.empty() ? "not found" : "");
        if (item->trash) return failed("in the trash");
        if (find(t, err)) return failed("already exists");
        const std::string parent = parent_of(t);
        if (parent != "/") {
            // Unlike create_folder, a rename does not create the folder it moves into; that folder
            // must exist and be outside the trash.
            std::optional<ItemRow> p = find(parent, err);
            if (!p || !p->is_dir || p->trash) return failed(err.empty() ? "the new folder does not exist" : "");
        }
        // A failed lookup of the new path also yields no row, so `err` is tested before anything
        // moves.
        if (!err.empty() || !cat_.move_items(account_, device_, f, t, err) || !commit(f, err)) return r;
        r.ok = true;
        r.items.push_back(*item);
        return r;
    });
}

TreeResult ItemTree::set_text(const std::string &path, ItemText which, const std::string &value) {
    const std::string norm = normalise_item_path(path);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(norm, err);
        if (!item) return failed(err.empty() ? "not found" : "");
        if (item->trash) return failed("in the trash");
        if (!cat_.set_item_text(item->id, which, value, err) || !commit(norm, err)) return r;
        r.ok = true;
        // The row was read before the update, so it does not show the new text.
        r.items.push_back(*item);
        return r;
    });
}

TreeResult ItemTree::set_orientation(const std::string &path, const std::string &ctime, const std::string &cdetails,
                                     const std::string &cloc) {
    const std::string norm = normalise_item_path(path);
    if (norm.empty()) return failed("invalid path");
    return in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        std::optional<ItemRow> item = find(norm, err);
        if (!item) return failed(err.empty() ? "not found" : "");
        if (item->trash) return failed("in the trash");
        if (!cat_.set_orientation_record(item->id, ctime, cdetails, cloc, err) || !commit(norm, err)) return r;
        r.ok = true;
        r.items.push_back(*item);
        return r;
    });
}

// Stores the target's content under another path without copying data: the new version gets a
// piece list that points into existing chunk files. The list is written and synced before the
// transaction starts, and gets its final name inside it, once the version id is known.
TreeResult ItemTree::link(const std::string &path, const VersionRow &target, int64_t mtime) {
    const std::string norm = normalise_item_path(path);
    if (norm.empty()) return failed("invalid path");
    const std::string vdir = versions_dir(root_, account_, device_);
    std::string err;
    std::vector<Piece> pieces;
    if (target.pieces > 0 && !load_piece_list(vdir, target.id, pieces, err)) {
        log_event("error", "link " + norm + ": " + err);
        return failed("the stored version cannot be read", norm);
    }
    // Every piece names the version that holds its bytes.
    for (Piece &p : pieces)
        if (p.source == 0) p.source = target.id;
    VersionWriter writer;
    if (!writer.open(vdir, err) || !writer.finish(pieces, err) || !sync_store_files(vdir, err)) {
        log_event("error", "link " + norm + ": " + err);
        writer.discard();
        return failed("the server cannot store the link", norm);
    }
    TreeResult r = in_transaction(cat_, norm, [&](std::string &err) {
        TreeResult r;
        // The target may have been removed since it was looked up.
        if (!cat_.find_version(target.id, err)) return failed(err.empty() ? "the target is no longer stored" : "");
        std::optional<ItemRow> item = find(norm, err);
        if (!err.empty()) return r;
        if (item && item->is_dir) return failed("a folder has this name");
        // An item in the trash does not match here even with equal content; it goes on and gets a
        // new version.
        if (item && !item->trash && item->current && item->md5 == target.md5 && item->size == target.size) {
            cat_.rollback(); // the same content is stored there already: nothing changes
            r.ok = true;
            r.items.push_back(*item);
            return r;
        }
        for (const std::string &above : folders_above(norm)) {
            std::optional<ItemRow> a = find(above, err);
            if (!err.empty()) return r;
            if (a && !a->is_dir) return failed("a path element is not a folder");
            // A folder above that is in the trash is put again like a missing one, where
            // create_folder would refuse.
            if ((!a || a->trash) && !cat_.put_folder(account_, device_, above, k_folder_mode, mtime, err)) return r;
        }
        VersionRow v;
        v.size = target.size;
        v.mtime = mtime;
        v.mode = target.mode;
        v.md5 = target.md5;
        v.pieces = static_cast<int32_t>(pieces.size());
        v.all_records = target.all_records;
        // The order matters. add_version supplies the ids that the next calls use; set_linked
        // makes removals and sweeps read this piece list, without which the target's chunks could
        // be freed; and the piece file is published and synced before the commit, so that a
        // committed version does not lack its list.
        if (!cat_.add_version(account_, device_, norm, v, err) || !cat_.set_version_checks(v.id, target.checks, err) ||
            !cat_.set_linked(v.item_id, err) || !writer.publish(v.id, err) || !sync_store_folder(vdir, err) ||
            !commit(norm, err))
            return r;
        std::optional<ItemRow> made = find(norm, err);
        r.ok = true;
        if (made) r.items.push_back(*made);
        return r;
    });
    if (!r.ok) writer.discard();
    return r;
}

namespace {

// Forgets removal records inside transactions of up to k_batch records.
class ForgetBatch {
  public:
    explicit ForgetBatch(Catalogue &cat) : cat_(cat) {}
    // A copy would believe that it owns the same open transaction and end it a second time.
    ForgetBatch(const ForgetBatch &) = delete;
    ForgetBatch &operator=(const ForgetBatch &) = delete;
    // Leaving the sweep early rolls back the open batch; its records remain for the next sweep.
    ~ForgetBatch() { abandon(); }

    bool forget(int64_t version_id, std::string &err) {
        // The transaction starts with the first record, so a sweep that forgets nothing opens
        // none.
        if (!open_ && !cat_.begin(err)) return false;
        open_ = true;
        if (!cat_.forget_removal(version_id, err)) {
            abandon();
            return false;
        }
        // The 512th record commits the batch. With 513 records, one commit happens here and the
        // last record waits for finish().
        return ++count_ < k_batch || finish(err);
    }
    // Commits the open batch; false (rolled back) when it cannot.
    bool finish(std::string &err) {
        count_ = 0;
        if (!open_) return true;
        // Cleared before the commit, so that the destructor does not roll back a transaction that
        // has already ended.
        open_ = false;
        if (cat_.commit(err)) return true;
        cat_.rollback();
        return false;
    }
    void abandon() {
        if (open_) cat_.rollback();
        open_ = false;
        count_ = 0;
    }

  private:
    static constexpr size_t k_batch = 512;
    Catalogue &cat_;
    bool open_ = false;
    size_t count_ = 0;
};

} // namespace

// Returns the number of versions whose files were removed, or -1 with `err` set. It opens its own
// transactions, so it is called after the removals are committed, not from inside an
// in_transaction callback.
int64_t sweep_removals(Catalogue &cat, const std::string &root, int64_t account, std::string &err) {
    std::vector<Removal> all;
    if (!cat.removals(account, all, err)) return -1;
    int64_t freed = 0;
    // The records are forgotten in batches, one commit per batch rather than
    // per version. A stop inside a batch leaves records whose files are gone
    // already; the next sweep finds them missing, which counts as removed.
    ForgetBatch batch{cat};
    // The chunk files the versions of linked items name, per device.
    std::map<std::pair<int64_t, std::string>, std::optional<std::set<int64_t>>> named;
    for (const Removal &r : all) {
        const std::string vdir = versions_dir(root, r.account, r.device);
        auto key = std::make_pair(r.account, r.device);
        // The piece lists are read once per account and device, however many removal records that
        // device has.
        if (!named.count(key)) {
            std::set<int64_t> sources;
            std::vector<int64_t> linked;
            bool known = cat.linked_version_ids(r.account, r.device, linked, err);
            for (int64_t v : linked) {
                std::vector<Piece> pieces;
                std::string perr;
                // A piece list that cannot be read may name anything: nothing
                // of this device is freed until it can be read.
                if (!known || !load_piece_list(vdir, v, pieces, perr)) {
                    known = false;
                    log_event("error", "sweep: " + (perr.empty() ? err : perr));
                    break;
                }
                for (const Piece &p : pieces)
                    sources.insert(p.source);
            }
            named[key] = known ? std::optional<std::set<int64_t>>(sources) : std::nullopt;
            // Trouble with one device only leaves that device out, so its error must not carry
            // over to the others.
            err.clear();
        }
        const std::optional<std::set<int64_t>> &in_use = named[key];
        // The record is kept, so a later sweep tries this version again.
        if (!in_use) continue;
        std::string ferr;
        // A separate error string keeps a failed lookup from passing as "no such version", which
        // would let the files of a stored version be removed.
        const bool row = cat.find_version(r.version_id, ferr).has_value();
        if (!ferr.empty()) {
            err = ferr;
            batch.abandon();
            return -1;
        }
        if (!row && !in_use->count(r.version_id)) {
            // If the second file cannot be removed, the record stays; the next sweep finds the
            // first one missing, which remove_file accepts, and tries the second again.
            if (!remove_file(chunk_file_path(vdir, r.version_id)) || !remove_file(piece_file_path(vdir, r.version_id))) {
                log_event("error", "sweep: cannot remove the files of version " + std::to_string(r.version_id));
                continue;
            }
            ++freed;
        }
        // Comes after the files are gone, since forgetting first could leave files that no record
        // leads to. The record is also dropped when a linked item still names the version:
        // remove_for_good hands the version to remove_items again when that item goes.
        if (!batch.forget(r.version_id, err)) return -1;
    }
    // Commits the last, partly filled batch. If that fails the result is -1, although files may
    // have been removed already.
    return batch.finish(err) ? freed : -1;
}

} // namespace vomra::vomrad
