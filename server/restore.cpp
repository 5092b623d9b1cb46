// The server side of a restore, of its list phase and of the listings
// (transfer.h gives the order of the exchange).
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sys/stat.h>

#include "item_changes.h"
#include "item_tree.h"
#include "ops.h"
#include "protect/cipher.h"
#include "store.h"
#include "transfer/checksum.h"
#include "transfer/flist.h"
#include "transfer/flist_wire.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "transfer_parts.h"
#include "util/errcode.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// Filter rules at most, and their longest text.
constexpr int k_filter_rules_max = 1000;
// A rule's length is tested against this before its text is read, so a bad length never sizes a
// buffer.
constexpr int32_t k_filter_rule_max = 4096;
// The only rule acted on: a listing limited to the first level.
constexpr const char *k_top_level_rule = "- /*/*";
constexpr const char *k_top_level_pattern = "/*/*";
// A forwarded files-from chunk: at most 2048 plain bytes, coded in 4196.
constexpr int32_t k_names_coded_max = 65536;
constexpr int k_names_plain_max = 65536;
// Plain bytes of one restore-list chunk.
constexpr size_t k_list_piece = 16384;
// A token above every data length: the client ends the file at once.
constexpr int32_t k_abort_token = k_token_data_max + 1;
// Stands in where the catalogue gives no usable folder mode: for the root, for implied folders it
// does not hold, and in wire_entry when the stored mode is not a folder's.
constexpr uint32_t k_default_dir_mode = S_IFDIR | 0755;
constexpr uint32_t k_default_file_mode = S_IFREG | 0644;
constexpr const char *k_none = "NA";

// One line of the file list. `name` is what the client sees, while item.path stays the catalogue's
// path and serves lookups, faults and logs. With "--timeid", as_of_timeid replaces some fields of
// `item` with those of an older version.
struct OutEntry {
    std::string name;
    ItemRow item;
    bool is_dir = false;
    // Set for a folder that was itself named; items found below it, implied folders and plain
    // files have it false.
    bool top = false;
};

// A request kept from read_requests until answer_requests. `ndx` is a position in entries_, so
// that vector must not change in between. `flags`, `basis` and `xname` are echoed to the client;
// the last two are filled just when their flag bit is set.
struct FileRequest {
    int32_t ndx = 0;
    unsigned flags = 0;
    unsigned char basis = k_basis_self;
    std::string xname;
    bool delta = false;
};

// Gives at least 1, so a step that takes under a millisecond is still reported as 1 ms.
int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since);
    return std::max<int64_t>(1, ms.count());
}

// `path` relative to `base` ("" for the base itself).
std::string relative_to(const std::string &base, const std::string &path) {
    // `path` must be `base` or lie below it, as the prefix is not compared. Under "/" one
    // character goes, so "/a/b" gives "a/b"; under "/a" the base and its slash go (2 + 1
    // characters), which gives "b".
    if (base == "/") return path.substr(1);
    if (path == base) return "";
    return path.substr(base.size() + 1);
}

// One read transaction for a whole restore session: every lookup sees one
// state of the catalogue, and SQLite takes and drops its locks once instead of
// for every statement. It ends before the session does, an early end
// included, so that the session's own event can be written.
class ReadTransaction {
  public:
    ReadTransaction(TransferRun &run, Catalogue &cat) : run_(run), cat_(cat) {
        std::string err;
        // Without it every lookup takes its own locks: slower, not wrong.
        if (!cat_.begin_read(err)) {
            log_event("error", "catalogue: " + err);
            return;
        }
        // Set only after begin_read succeeded; a failed start installs no hook, and end() then has
        // nothing to roll back.
        open_ = true;
        run_.before_end = [this] { end(); };
    }
    ~ReadTransaction() {
        end();
        // The hook captures `this`, an object on the stack of Restore::run, so it must not outlive
        // it.
        run_.before_end = nullptr;
    }
    // A copy would roll back the same transaction a second time, while the hook would still point
    // at the first object.
    ReadTransaction(const ReadTransaction &) = delete;
    ReadTransaction &operator=(const ReadTransaction &) = delete;

  private:
    // Reached from the hook, the destructor or both; clearing open_ makes the second call do
    // nothing.
    void end() {
        if (open_) cat_.rollback(); // nothing was written: this only ends it
        open_ = false;
    }
    TransferRun &run_;
    Catalogue &cat_;
    bool open_ = false;
};

// One restore session, run once. run() fills names_, then entries_, then requests_, each built
// from the one before or checked against it. The client speaks of files by their position in
// entries_, so the order sent is the order kept.
class Restore {
  public:
    explicit Restore(TransferRun &run) : run_(run), ps_(*run.ps), cat_(*run.tc->catalogue) {}

    void run() {
        const auto start = std::chrono::steady_clock::now();
        if (run_.t().split_restore == 2) {
            // The value is checked and then dropped, but the read must stay: without it the filter
            // list would start four bytes too early.
            const int32_t flag = ps_.get_int("directory flag");
            if (flag != 0 && flag != 1) run_.violation("directory flag " + std::to_string(flag));
        }
        read_filter_list();
        if (run_.t().files_from_stream) read_names();
        // Item changes write in transactions of their own.
        if (item_change_requested(run_.t())) return run_item_changes(run_, names_);
        // Lives to the end of run(), so when it opened, the versions looked up while answering
        // come from the same state the list was built from.
        ReadTransaction reading(run_, cat_);
        // A listing names items by their full path; a dry run without a
        // list of names is one too.
        listing_ =
            run_.t().list_only || run_.t().selector != 0 || (run_.t().dry_run && !run_.t().files_from_stream);
        if (run_.t().split_restore == 1) {
            // The list phase: an empty file list, then the restore list.
            send_file_list({});
            send_restore_list();
            log_event("operation", "restore list of " + std::to_string(names_.size()) + " names");
            ps_.drain();
            ps_.wait_close(run_.tc->cfg->session_timeout);
            return;
        }
        std::vector<OutEntry> entries = listing_ ? listing_entries() : restore_entries();
        // Done before sorting and sending, because it can remove entries and change the sizes and
        // times that go into the list.
        if (!listing_) as_of_timeid(entries);
        sort_entries(entries);
        // Counted from the top of run(), so waiting for the client's filter rules and names is
        // included.
        build_ms_ = elapsed_ms(start);
        const auto sent = std::chrono::steady_clock::now();
        send_file_list(entries);
        xfer_ms_ = elapsed_ms(sent);
        entries_ = std::move(entries);
        log_event("operation", std::string(listing_ ? "listing of " : "restore of ") + run_.base + ": " +
                                   std::to_string(entries_.size()) + " entries");
        if (entries_.empty()) {
            // Nothing to ask for: the client reads the statistics and ends.
            send_stats();
            ps_.drain();
            ps_.wait_close(run_.tc->cfg->session_timeout);
            return;
        }
        if (run_.t().selector != 0) {
            // A listing with a selector reads the statistics and ends.
            send_stats();
            ps_.drain();
            ps_.wait_close(run_.tc->cfg->session_timeout);
            return;
        }
        // Any other run goes through the generator's requests, dry runs included.
        if (!read_requests()) return;
        // read_requests has taken everything up to the last phase end, so the next input while
        // answering is the held-block numbers that answer() reads.
        answer_requests();
        // One -1 for each phase end that read_requests counted: three from protocol 29 on, two
        // before.
        const int phases = run_.protocol() >= 29 ? 3 : 2;
        for (int i = 0; i < phases; ++i)
            ps_.put_int(-1);
        send_stats();
        // A client that closes without this last value is accepted; one that sends a value other
        // than -1 is not.
        if (run_.protocol() >= 24 && ps_.wait_for(4, "closing -1")) {
            const int32_t last = ps_.get_int("closing -1");
            if (last != -1) run_.violation("closing value " + std::to_string(last));
        }
        log_event("operation", "restore: " + std::to_string(answered_) + " files sent, " +
                                   std::to_string(failed_) + " failed");
        // Waits five seconds at most here, not the session time-out, since the exchange is
        // complete.
        ps_.wait_close(5);
    }

  private:
    // --- What the client sends before the list.

    void read_filter_list() {
        // `n` counts the rules already read. After 1000 of them a zero length still ends the list,
        // but a further rule is refused.
        for (int n = 0;; ++n) {
            const int32_t len = ps_.get_int("filter list");
            if (len == 0) return;
            if (len < 0 || len > k_filter_rule_max || n >= k_filter_rules_max)
                run_.violation("filter rule of " + std::to_string(len) + " bytes");
            const std::string rule = ps_.get_bytes(static_cast<size_t>(len), "filter list");
            // Both spellings set the same flag, which listing_entries alone looks at; a restore is
            // not limited by it.
            if (rule == k_top_level_rule || rule == k_top_level_pattern)
                top_level_only_ = true;
            else
                log_event("report", "filter rule not applied: " + rule);
        }
    }

    // The forwarded files-from list: coded chunks whose plain text holds the
    // names, each ended by a zero byte; an empty name ends the list.
    void read_names() {
        std::string text;
        std::vector<unsigned char> plain(static_cast<size_t>(k_names_plain_max));
        // Start of the first name not yet complete. A name may be split over chunks, so `text`
        // keeps growing and the search resumes here.
        size_t scanned = 0;
        while (true) {
            const int32_t n = ps_.get_int("files-from list");
            const int32_t clen = ps_.get_int("files-from list");
            // The coded length must be a positive number of whole 16-byte blocks; `clen` goes to
            // the decoder as sent.
            if (n <= 0 || n > k_names_coded_max || n % 16 != 0)
                run_.violation("files-from chunk of " + std::to_string(n) + " bytes");
            const std::string coded = ps_.get_bytes(static_cast<size_t>(n), "files-from list");
            const int len =
                decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n,
                                        plain.data(), clen, k_names_plain_max, *run_.tc->login_dec);
            if (len < 0) run_.violation("files-from chunk does not decode");
            text.append(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(len));
            // Limits the text of all chunks together, so a long run of small chunks is stopped
            // too.
            if (text.size() > k_files_from_max) run_.violation("files-from list too long");
            size_t zero;
            // For the chunks "a\0b" and "\0\0": the first yields "a" and leaves scanned at 2; the
            // second completes "b" with the zero at 3 and moves scanned to 4, where the next zero
            // is an empty name and ends the list.
            while ((zero = text.find('\0', scanned)) != std::string::npos) {
                if (zero == scanned) return; // the empty name: the end of the list
                names_.push_back(text.substr(scanned, zero - scanned));
                scanned = zero + 1;
            }
        }
    }

    // --- Building the list.

    bool find(const std::string &path, ItemRow &out) {
        // The root is made up here and not looked up, so a base of "/" is found even when the
        // catalogue holds no items.
        if (path == "/") {
            out = ItemRow{};
            out.path = "/";
            out.is_dir = true;
            out.mode = k_default_dir_mode;
            return true;
        }
        std::string err;
        std::optional<ItemRow> item = cat_.find_item(run_.account(), run_.device(), path, err);
        // A failed lookup ends the session, whereas an absent item returns false and leaves the
        // choice to the caller: report it, invent a folder, or pass the name on.
        if (!err.empty()) run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
        if (!item) return false;
        out = std::move(*item);
        return true;
    }

    // The row of `path` itself is filtered out, so callers can shorten the rest with relative_to
    // and not get an empty name.
    std::vector<ItemRow> below(const std::string &path) {
        std::vector<ItemRow> rows;
        std::string err;
        if (!cat_.items_under(run_.account(), run_.device(), path, rows, err))
            run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
        std::vector<ItemRow> out;
        for (ItemRow &r : rows)
            if (r.path != path) out.push_back(std::move(r));
        return out;
    }

    void missing(const std::string &what) {
        // send_file_list writes this value behind the list, so the client learns of it only if
        // missing() runs while the list is still being built. The other names are still processed.
        io_error_ |= 1;
        run_.text(MSG_ERROR, "ERROR: " + what + ": not found on the server\n");
        log_event("report", "not found: " + what);
    }

    void add(std::vector<OutEntry> &out, const std::string &name, const ItemRow &item, bool top) {
        // The first entry with a name wins. An empty name, the base itself, gets no entry. Without
        // relative names "a/x" and "b/x" both become "x", so the second is dropped here; a file
        // named on its own and again through its folder is also listed once.
        if (name.empty() || !seen_.insert(name).second) return;
        OutEntry e;
        e.name = name;
        e.item = item;
        e.is_dir = item.is_dir;
        e.top = top && item.is_dir;
        out.push_back(std::move(e));
    }

    // The folders above `rel` (a name relative to the base), as entries.
    void add_implied_dirs(std::vector<OutEntry> &out, const std::string &rel) {
        // For "a/b/c" this visits "a" and then "a/b"; the full name is left to add_tree.
        for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string dir = rel.substr(0, slash);
            if (seen_.count(dir)) continue; // listed already: add would drop it
            ItemRow item;
            // A parent that is absent, or stored as something other than a folder, still gets an
            // entry with the default mode, so that the names below it have a folder in the list.
            if (!find(item_path_of(run_.base, dir), item) || !item.is_dir) {
                item = ItemRow{};
                item.is_dir = true;
                item.mode = k_default_dir_mode;
            }
            add(out, dir, item, false);
        }
    }

    // An item and, for a folder with recursion, everything below it, named
    // from `name` on.
    void add_tree(std::vector<OutEntry> &out, const ItemRow &item, const std::string &name) {
        add(out, name, item, true);
        if (!item.is_dir || !run_.t().recurse) return;
        for (const ItemRow &r : below(item.path)) {
            // The trash test applies to what lies below; the named item itself was added as it is.
            if (r.trash) continue;
            const std::string rel = relative_to(item.path, r.path);
            // `name` is empty when the root is restored; its items then keep their relative names
            // without a leading slash.
            add(out, name.empty() ? rel : name + "/" + rel, r, false);
        }
    }

    std::vector<OutEntry> restore_entries() {
        std::vector<OutEntry> out;
        std::vector<std::string> lines = names_;
        if (!run_.t().files_from_stream) {
            // No list: the remote path itself, or its contents when it ends in "/".
            const std::string &rp = run_.args->remote_path;
            if (run_.base == "/" || rp.empty() || rp.back() == '/') {
                // Contents only: the base gets no entry of its own. Without recursion a row is
                // kept if its relative name has no slash, that is, if it sits directly in the
                // base.
                for (const ItemRow &r : below(run_.base))
                    if (!r.trash &&
                        (run_.t().recurse || relative_to(run_.base, r.path).find('/') == std::string::npos))
                        add(out, relative_to(run_.base, r.path), r, false);
                return out;
            }
            // One empty name sends the remote path itself through the same loop as a list; if it
            // is not found, missing() reports the remote path in its place.
            lines = {""};
        }
        for (const std::string &line : lines) {
            const std::string path = item_path_of(run_.base, line);
            ItemRow item;
            if (path.empty() || !find(path, item)) {
                missing(line.empty() ? run_.args->remote_path : line);
                continue;
            }
            // With base "/a" and item "/a/b/c", relative names give "b" (unless implied folders
            // are off) and "b/c"; otherwise the item is listed as just "c".
            if (run_.t().relative) {
                const std::string rel = relative_to(run_.base, path);
                if (!run_.t().no_implied_dirs) add_implied_dirs(out, rel);
                add_tree(out, item, rel);
            } else {
                add_tree(out, item, path == "/" ? std::string() : base_name(path));
            }
        }
        return out;
    }

    // A restore with "--timeid" gets each file as it was stored at the end of
    // that minute; files not stored by then are left out.
    void as_of_timeid(std::vector<OutEntry> &entries) {
        const std::optional<std::string> t = option_value(*run_.args, "timeid");
        if (!t) return;
        const std::optional<int64_t> when = timeid_end(*t);
        if (!when) run_.fatal("invalid --timeid " + *t);
        std::vector<OutEntry> kept;
        for (OutEntry &e : entries) {
            // Folders, and files without current content, pass through unchanged.
            if (!e.is_dir && e.item.current) {
                std::string err;
                std::optional<VersionRow> v = cat_.version_at(e.item.id, *when, false, err);
                if (!err.empty()) run_.fatal("the catalogue cannot be read: " + err, RERR_FILEIO);
                if (!v) {
                    log_event("report", "not stored at " + *t + ": " + e.item.path);
                    continue;
                }
                // This decides which content is sent: answer() looks the version up by
                // item.current. Size, time and mode are changed with it so that the list agrees
                // with the data that follows.
                e.item.current = v->id;
                e.item.size = v->size;
                e.item.mtime = v->mtime;
                e.item.mode = v->mode;
            }
            kept.push_back(std::move(e));
        }
        entries = std::move(kept);
    }

    // A listing names items by their full path, with the trash prefix for
    // trashed items when no selector asks for the trash flag.
    std::vector<OutEntry> listing_entries() {
        std::vector<OutEntry> out;
        ItemRow base;
        if (!find(run_.base, base)) {
            missing(run_.base);
            return out;
        }
        // A folder lists what is below it; a file lists itself. In the second case relative_to
        // gives "", which has no slash and so passes the first-level test.
        std::vector<ItemRow> rows = base.is_dir ? below(run_.base) : std::vector<ItemRow>{base};
        for (const ItemRow &r : rows) {
            const std::string rel = relative_to(run_.base, r.path);
            // Without recursion (or with the client's top-level rule) only
            // the first level below the listed folder.
            if ((top_level_only_ || !run_.t().recurse) && rel.find('/') != std::string::npos) continue;
            // "--trash" lists the trash, "--all" everything, else what is outside it.
            if (r.trash ? !run_.t().trash && !run_.t().all : run_.t().trash) continue;
            std::string name = r.path;
            // Only the shown name changes; item.path keeps the plain catalogue path, which later
            // lookups and logs use.
            if (r.trash && run_.t().selector == 0) name = k_trash_prefix + name;
            add(out, name, r, false);
        }
        return out;
    }

    // Sorts as the client will (the list arrives in its own order and unique,
    // so the client's sort keeps every index).
    void sort_entries(std::vector<OutEntry> &entries) {
        // clean_flist works on file_struct, so a light copy is sorted, holding just the name, the
        // type and the position in `entries`. The positions then carry the order back: entries
        // "b", "a" come out with file_index 1, 0.
        file_list flist;
        for (size_t i = 0; i < entries.size(); ++i) {
            auto f = std::make_unique<file_struct>();
            split_entry_name(entries[i].name, *f);
            f->mode = entries[i].is_dir ? S_IFDIR : S_IFREG;
            f->file_index = static_cast<int64_t>(i);
            flist_add(flist, std::move(f));
        }
        clean_flist(flist, 0, 1, run_.protocol());
        std::vector<OutEntry> sorted;
        sorted.reserve(entries.size());
        // Entries that clean_flist cleared are left out altogether, because the client's request
        // numbers count the entries sent. Each position occurs once, so moving the entry out is
        // fine.
        for (const file_struct *f : flist.files)
            if (!is_cleared(*f)) sorted.push_back(std::move(entries[static_cast<size_t>(f->file_index)]));
        entries = std::move(sorted);
    }

    RecvEntry wire_entry(const OutEntry &o) const {
        RecvEntry e;
        const ItemRow &it = o.item;
        e.name = o.name;
        e.top_dir = o.top;
        e.mode = it.mode;
        // The type bits must agree with is_dir. A mode that disagrees is replaced whole,
        // permissions included: a file stored with mode 0 goes out as a regular file with 0644.
        if (o.is_dir && !S_ISDIR(e.mode)) e.mode = k_default_dir_mode;
        if (!o.is_dir && !S_ISREG(e.mode)) e.mode = k_default_file_mode;
        e.modtime = static_cast<int32_t>(it.mtime);
        e.length = o.is_dir ? 0 : it.size;
        e.file_versions = it.versions;
        e.trash_flag = it.trash;
        e.is_dir = o.is_dir ? 1 : 0;
        e.save_time = it.saved;
        ListingFields &l = e.listing;
        l.ornt = it.ornt;
        l.star = it.star;
        l.gen = it.gen;
        l.live_image = k_none;
        // Empty texts in the listing fields are sent as "NA", not as empty fields.
        l.c_loc = it.cloc.empty() ? k_none : it.cloc;
        l.row_id = std::to_string(it.id);
        l.share_id = it.share_id.empty() ? k_none : it.share_id;
        l.share_access = it.share_access.empty() ? k_none : it.share_access;
        l.checksum = it.md5.empty() ? k_none : it.md5;
        return e;
    }

    void send_file_list(const std::vector<OutEntry> &entries) {
        RecvLayout layout;
        layout.protocol = run_.protocol();
        layout.dry_run = run_.t().dry_run;
        layout.selector = run_.t().selector;
        layout.all_search = run_.t().all;
        // Carries state from one entry to the next and into the end marker, so entries must be
        // encoded in exactly the order they are sent.
        EntryPrev prev;
        for (const OutEntry &o : entries) {
            std::string bytes;
            if (encode_received_entry(bytes, wire_entry(o), prev, layout, *run_.tc->login_enc) !=
                WireStatus::ok) {
                run_.fatal("a name cannot be coded: " + o.name);
            }
            ps_.put(bytes);
            if (!o.is_dir) total_size_ += o.item.size;
            // Above the window this waits until half of it is left, which bounds the memory a long
            // list takes. The push after it does not wait; it lets the client start on the list
            // while the rest is being coded.
            if (ps_.pending() > k_send_window) ps_.drain(k_send_window / 2);
            ps_.push(k_push_at);
        }
        std::string end;
        encode_list_end(end, prev);
        ps_.put(end);
        // Follows the end marker for an empty list too, so the list phase sends it as well.
        ps_.put_int(io_error_);
    }

    // --- The list phase.

    // Lines of the restore list files. With relative names: one file of
    // names relative to the remote path, every folder replaced by the files
    // below it. Without: a "FILE:" group of the named files, then one
    // "FOLDER:/path" group per named folder with the files below it,
    // relative to that folder.
    void send_restore_list() {
        // lists[0] gathers the plain names, and in relative mode the folders' files too; otherwise
        // each named folder appends a list of its own behind it.
        std::vector<std::string> lists(1);
        if (!run_.t().relative) lists[0] = "FILE:\n";
        for (const std::string &line : names_) {
            const std::string path = item_path_of(run_.base, line);
            ItemRow item;
            if (path.empty() || !find(path, item) || !item.is_dir) {
                // Files, and names the transfer phase will report as missing.
                lists[0] += line + "\n";
                continue;
            }
            std::vector<std::string> files;
            for (const ItemRow &r : below(path))
                if (!r.is_dir && !r.trash) files.push_back(relative_to(path, r.path));
            if (run_.t().relative) {
                const std::string rel = relative_to(run_.base, path);
                // An empty folder has no file to stand for it, so its own name is listed, or "."
                // when it is the base.
                if (files.empty()) lists[0] += (rel.empty() ? std::string(".") : rel) + "\n";
                for (const std::string &f : files)
                    lists[0] += (rel.empty() ? f : rel + "/" + f) + "\n";
            } else {
                // For base "/a" and a folder "b" holding "x", this group is "FOLDER:/b" and "x" on
                // two lines, where relative mode writes the single line "b/x".
                std::string group = "FOLDER:/" + relative_to(run_.base, path) + "\n";
                for (const std::string &f : files)
                    group += f + "\n";
                lists.push_back(std::move(group));
            }
        }
        for (size_t i = 0; i < lists.size(); ++i) {
            // Chunk lengths are positive, as anything else is fatal below, so -1 can separate two
            // lists and 0 can end the last one.
            if (i) ps_.put_int(-1);
            // Pieces are cut by size alone, even inside a name: 40000 bytes go out as 16384, 16384
            // and 7232. An empty list sends no chunk, just its marker.
            for (size_t pos = 0; pos < lists[i].size(); pos += k_list_piece) {
                const size_t n = std::min(k_list_piece, lists[i].size() - pos);
                std::vector<unsigned char> coded(k_coded_chunk_max);
                int clen = 0;
                const int len = compress_encrypt_data(
                    reinterpret_cast<const unsigned char *>(lists[i].data() + pos), static_cast<int>(n),
                    coded.data(), &clen, k_coded_chunk_max, *run_.tc->login_enc, true);
                if (len <= 0) run_.fatal("the restore list cannot be coded");
                ps_.put_int(len);
                ps_.put_int(clen);
                ps_.put(coded.data(), static_cast<size_t>(len));
            }
        }
        ps_.put_int(0);
    }

    // --- Requests and answers.

    // Reads the generator's requests up to its phase ends; false when the
    // client ended after the list without asking for anything.
    bool read_requests() {
        const int phases = run_.protocol() >= 29 ? 3 : 2;
        const int32_t count = static_cast<int32_t>(entries_.size());
        int ends = 0;
        bool any = false;
        while (ends < phases) {
            // Only before the first request may the client leave quietly; once it has sent one, a
            // close makes get_int fail the session.
            if (!any && !ps_.wait_for(4, "requests")) return false;
            const int32_t ndx = ps_.get_int("request");
            any = true;
            if (ndx == -1) {
                ++ends;
                continue;
            }
            // From protocol 29 the index just past the list is a keep-alive. With 5 entries, 5 is
            // a keep-alive and 6 a violation; before protocol 29, 5 is a violation as well.
            if (ndx == count && run_.protocol() >= 29) {
                const unsigned flags = ps_.get_shortint("keep-alive");
                if (flags != k_item_new) run_.violation("keep-alive with flags " + std::to_string(flags));
                continue;
            }
            if (ndx < 0 || ndx >= count) run_.violation("request for index " + std::to_string(ndx));
            FileRequest req;
            req.ndx = ndx;
            // Before protocol 29 no flags are on the wire, so an index by itself asks for the
            // file.
            req.flags = k_item_transfer;
            if (run_.protocol() >= 29) {
                req.flags = ps_.get_shortint("item flags");
                if (req.flags & k_item_basis_type) req.basis = ps_.get_byte("basis type");
                if (req.flags & k_item_xname) {
                    size_t len = ps_.get_byte("alternative name");
                    // Lengths up to 127 take one byte. The high bit announces a second: 0x81 0x05
                    // is 1 * 256 + 5 = 261.
                    if (len & 0x80) len = (len & 0x7F) * 256 + ps_.get_byte("alternative name");
                    if (len > k_xname_max) run_.violation("alternative name too long");
                    req.xname = ps_.get_bytes(len, "alternative name");
                }
            }
            // Tested after the optional fields were read, since these are sent for reports too and
            // would otherwise be taken for the next index. No delta flag is read for a report.
            if (!(req.flags & k_item_transfer)) continue; // a report of the client's own
            if (ends > 0) run_.violation("request after the end of phase 1");
            const OutEntry &o = entries_[static_cast<size_t>(ndx)];
            // An entry whose item.current is 0 has no version for answer() to look up, so it is
            // refused here, in a dry run too.
            if (o.is_dir || !o.item.current)
                run_.violation("request for " + o.name + ", which has no content");
            if (!run_.t().dry_run) {
                const int32_t delta = ps_.get_int("delta flag");
                if (delta != 0 && delta != 1) run_.violation("delta flag " + std::to_string(delta));
                req.delta = delta == 1;
            }
            // A file may be asked for more than once, but the queue stays bounded by the list: 10
            // entries allow 36 requests.
            if (requests_.size() >= entries_.size() * 2 + 16) run_.violation("too many requests");
            requests_.push_back(std::move(req));
        }
        return true;
    }

    void answer_requests() {
        ChunkReader reader(run_.vdir);
        for (const FileRequest &req : requests_) {
            const OutEntry &o = entries_[static_cast<size_t>(req.ndx)];
            if (run_.fault(Fault::hold, o.item.path)) run_.hold_until_released(o.item.path);
            // Answers go out in the order the requests came, each opened by repeating the index
            // and, from protocol 29, the fields read with it. In a dry run this echo is the whole
            // answer.
            ps_.put_int(req.ndx);
            if (run_.protocol() >= 29) {
                ps_.put_shortint(req.flags);
                if (req.flags & k_item_basis_type) ps_.put_byte(req.basis);
                if (req.flags & k_item_xname) {
                    ps_.put(encode_vstring_len(req.xname.size()));
                    ps_.put(req.xname);
                }
            }
            if (run_.t().dry_run) continue;
            answer(o, req, reader);
            // Counts aborted files too, so failed_ is a part of this number and not an addition to
            // it.
            ++answered_;
        }
    }

    // Ends the file's answer early: the client stops reading it and reports it.
    void abort_file(const OutEntry &o, const std::string &why) {
        log_event("error", "restore of " + o.item.path + ": " + why);
        run_.text(MSG_ERROR, "ERROR: " + o.name + " cannot be sent: " + why + "\n");
        // Takes the place of a chunk length, so it may be sent only after the header and, for a
        // delta, after the held-block numbers were read. No checksum follows it.
        ps_.put_int(k_abort_token);
        ++failed_;
    }

    // Sends one file: the header with sums or chunk lengths, then the chunks, a 0 and the
    // checksum. For a delta, the client's list of held blocks is read between header and chunks.
    void answer(const OutEntry &o, const FileRequest &req, ChunkReader &reader) {
        std::string err;
        std::optional<VersionRow> v = cat_.find_version(o.item.current, err);
        std::vector<Piece> pieces;
        // A failure is not reported at once: the header still goes out and the held blocks are
        // still read, so that both sides stay in step until abort_file.
        bool loaded = v && load_piece_list(run_.vdir, v->id, pieces, err);
        std::vector<sum_buf> sums;
        if (loaded && req.delta) {
            for (const Piece &p : pieces) {
                sum_buf b;
                // Stopping at the first piece without a record leaves sums shorter than pieces,
                // which is what aborts the file further down.
                if (!piece_record(p, b)) break;
                sums.push_back(b);
            }
        }
        const bool bad_header = run_.fault(Fault::bad_header, o.item.path);
        const bool close_mid = run_.fault(Fault::close_mid_file, o.item.path);
        // If both faults are set for a path, closing wins over resetting.
        const bool reset_mid = !close_mid && run_.fault(Fault::reset_mid_file, o.item.path);
        sum_struct s;
        s.blength = k_store_block_length;
        s.s2length = k_sum_length;
        s.count = static_cast<int32_t>(req.delta ? sums.size() : pieces.size());
        if (req.delta) {
            s.sums = sums;
            for (const sum_buf &b : sums)
                s.flength += b.len;
            // `remainder` is set only when the last block is short; a full last block leaves it as
            // it was.
            if (!sums.empty() && sums.back().len < s.blength) s.remainder = sums.back().len;
        }
        std::string head;
        if (bad_header) {
            head += encode_longint(run_.seed);
            sum_struct bad = s;
            bad.s2length = k_sum_length + 1;
            encode_sum_head(head, &bad);
        } else if (req.delta) {
            encode_sums(head, SumsKind::restore, run_.seed, s);
        } else {
            head += encode_longint(run_.seed);
            encode_sum_head(head, &s);
            for (const Piece &p : pieces)
                append_int32(head, p.compressed_len);
        }
        ps_.put(head);
        if (bad_header) {
            ps_.drain();
            log_event("operation", "fault: bad block-list header for " + o.item.path);
            run_.end(RERR_OK, "");
        }

        std::vector<bool> held(pieces.size(), false);
        if (req.delta) {
            // The blocks the client holds, up to -2.
            for (size_t n = 0;; ++n) {
                const int32_t i = ps_.get_int("held block");
                if (i == -2) break;
                // Besides the range, the count is limited: with 3 sums at most 3 numbers may come
                // before the -2, so repeats cannot go on for ever. Without sums only the -2 is
                // accepted.
                if (i < 0 || static_cast<size_t>(i) >= sums.size() || n >= sums.size())
                    run_.violation("held block " + std::to_string(i) + " of " + o.name);
                held[static_cast<size_t>(i)] = true;
            }
        }
        if (!loaded) return abort_file(o, err.empty() ? "its version is missing" : err);
        if (req.delta && sums.size() != pieces.size()) return abort_file(o, "its version has no block list");

        // Starts the checksum of this file from the session's seed. It covers the coded chunks
        // that are sent; blocks the client holds are skipped before they reach it.
        sum_init(static_cast<int32_t>(run_.seed));
        const bool corrupt = run_.fault(Fault::corrupt_chunk, o.item.path);
        const bool bad_position = req.delta && run_.fault(Fault::bad_position, o.item.path);
        std::string cipher;
        size_t sent = 0;
        for (size_t i = 0; i < pieces.size(); ++i) {
            if (held[i]) continue;
            if (!reader.read(v->id, pieces[i], cipher, err)) return abort_file(o, err);
            // The drop comes once half the pieces are sent: with 10 pieces, before the sixth.
            if ((close_mid || reset_mid) && sent * 2 >= pieces.size()) run_.drop_connection(o.item.path, reset_mid);
            // Names the block the next chunk belongs to. Block 0 is -1 and block 3 is -4, so a
            // position cannot be confused with the 0 that ends the file or with a chunk length.
            if (req.delta) ps_.put_int(-static_cast<int32_t>(i) - 1);
            if (bad_position && sent == 0) {
                // One past the last block: with 4 pieces the valid positions are -1 to -4, and
                // this sends -5.
                ps_.put_int(-static_cast<int32_t>(pieces.size()) - 1);
                log_event("operation", "fault: positioning token outside the block list for " + o.item.path);
            }
            // Taken before the damage below, so the checksum describes the intact chunk and the
            // client's own will differ.
            sum_update(cipher.data(), cipher.size());
            if (corrupt && sent == pieces.size() / 2) {
                for (char &c : cipher)
                    c = static_cast<char>(~c);
                log_event("operation", "fault: damaged chunk for " + o.item.path);
            }
            ps_.put_int(static_cast<int32_t>(cipher.size()));
            ps_.put(cipher);
            ++sent;
            if (ps_.pending() > k_send_window) ps_.drain(k_send_window / 2);
            ps_.push(k_push_at);
        }
        // Catches files in which the halfway test was not met, such as one with a single piece or
        // with most blocks held.
        if (close_mid || reset_mid) run_.drop_connection(o.item.path, reset_mid);
        if (!req.delta && !pieces.empty() && run_.fault(Fault::extra_chunk, o.item.path)) {
            // Without a delta all pieces were sent, so `cipher` still holds the last chunk; it is
            // sent again, outside the checksum.
            ps_.put_int(static_cast<int32_t>(cipher.size()));
            ps_.put(cipher);
            log_event("operation", "fault: chunk beyond the announced count for " + o.item.path);
        }
        ps_.put_int(0);
        char digest[k_sum_length];
        sum_end(digest);
        if (run_.fault(Fault::wrong_checksum, o.item.path)) {
            digest[0] = static_cast<char>(digest[0] ^ 0x5A);
            log_event("operation", "fault: wrong transfer checksum for " + o.item.path);
        }
        ps_.put(digest, k_sum_length);
        ps_.push(k_push_at);
    }

    void send_stats() {
        ps_.put_longint(ps_.bytes_in());
        // Bytes still queued are counted as sent, including the figure queued just above; the
        // figures that follow are not.
        ps_.put_longint(ps_.bytes_out() + static_cast<int64_t>(ps_.pending()));
        ps_.put_longint(total_size_);
        if (run_.protocol() >= 29) {
            ps_.put_longint(build_ms_);
            ps_.put_longint(xfer_ms_);
        }
    }

    TransferRun &run_;
    PeerStream &ps_;
    Catalogue &cat_;
    bool listing_ = false;
    bool top_level_only_ = false;
    std::vector<std::string> names_;
    // Names given an entry so far, shared by all calls of add() while the list is built.
    std::set<std::string> seen_;
    std::vector<OutEntry> entries_;
    std::vector<FileRequest> requests_;
    // Becomes 1 as soon as a name was not found; sent behind the file list.
    int32_t io_error_ = 0;
    int64_t total_size_ = 0, build_ms_ = 1, xfer_ms_ = 1;
    size_t answered_ = 0, failed_ = 0;
};

} // namespace

void run_restore(TransferRun &run) {
    Restore(run).run();
}

} // namespace vomra::vomrad
