// Properties, versions, quota and folder sizes, the quota update, the server
// version, the database type and check, and the embedded-backup marks,
// answered from the catalogue and the store.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <map>
#include <sys/stat.h>

#include "ops.h"
#include "ops/reply.h"
#include "report/escape.h"
#include "store.h"
#include "transfer.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr const char *k_server_version = "2.0.0.1";
// Items counted between two "still counting" ints of a limited folder size.
constexpr int64_t k_count_tick = 10000;

void send_line(const OpContext &c, const std::string &text) {
    // The coding depends on the session's login_enc and can fail. The dereference on the send is
    // only valid because finish ends the request and does not return; many handlers below count on
    // the same thing.
    std::optional<std::string> l = reply_text_line(text, *c.login_enc);
    if (!l) c.finish(RERR_PROTOCOL, "a reply line cannot be coded");
    c.send(*l);
}

void send_framed(const OpContext &c, const std::string &text) {
    std::optional<std::string> rec = framed_string_record(text, *c.login_enc);
    if (!rec) c.finish(RERR_PROTOCOL, "a reply record cannot be coded");
    c.send(*rec);
}

std::string date(int64_t t) {
    return timestring(static_cast<time_t>(t));
}

std::string xml(const std::string &s) {
    return replace_items_for_xml(s);
}

// The items at `path` on the session's device (every device without one).
std::vector<ItemRow> items_at(const OpContext &c, const RemoteArgs &args, const std::string &path) {
    // The catalogue looks up by path alone, so one path can give a row for each device that holds
    // it. The session's device is applied here afterwards, and an empty result is an ordinary "not
    // found", not an error.
    std::vector<ItemRow> rows, out;
    std::string err;
    if (!c.catalogue->find_items(c.account->id, path, rows, err)) c.catalogue_failed(err);
    for (ItemRow &r : rows)
        if (args.transfer.device.empty() || r.device == args.transfer.device) out.push_back(std::move(r));
    return out;
}

// A null pointer stands for "every device" in the catalogue calls. Otherwise the result points
// into args, so args must outlive its use.
const std::string *device_of(const RemoteArgs &args) {
    return args.transfer.device.empty() ? nullptr : &args.transfer.device;
}

// What a folder holds: its files (outside the trash) and their sizes.
struct FolderFigures {
    // first_saved is the earliest nonzero save time met on the walk, with 0 meaning none. Unlike
    // the three counters it also takes in the base folder and items in the trash.
    int64_t files = 0, folders = 0, bytes = 0, first_saved = 0;
    bool limit_reached = false;
};

// Walks the items from base down and adds them up in one pass. A limit of 0 or less means no
// limit, and tick, when given, runs after every k_count_tick rows.
FolderFigures folder_figures(const OpContext &c, const std::string *device, const std::string &base, int64_t limit,
                             const std::function<void(int64_t)> &tick = nullptr) {
    FolderFigures f;
    int64_t seen = 0;
    std::string err;
    if (!c.catalogue->for_each_item(c.account->id, device, base,
                                    [&](const ItemRow &r) {
                                        // The test comes before the row is counted, so the flag is
                                        // set only when a further row exists. With a limit of 3,
                                        // exactly three rows finish normally and a fourth one sets
                                        // limit_reached and ends the walk.
                                        if (limit > 0 && seen >= limit) {
                                            f.limit_reached = true;
                                            return false;
                                        }
                                        // Each row visited counts here, including the base itself
                                        // and trashed items, so the limit bounds the work done and
                                        // not the number of files reported.
                                        if (++seen % k_count_tick == 0 && tick) tick(seen);
                                        if (r.saved && (!f.first_saved || r.saved < f.first_saved))
                                            f.first_saved = r.saved;
                                        // Base and trashed rows stop here, after the save time was
                                        // taken but before the totals. Returning true only moves
                                        // on to the next row.
                                        if (r.path == base || r.trash) return true;
                                        if (r.is_dir) {
                                            ++f.folders;
                                        } else {
                                            ++f.files;
                                            f.bytes += r.size;
                                        }
                                        return true;
                                    },
                                    err))
        c.catalogue_failed(err);
    return f;
}

} // namespace

// Gives a size in the largest fitting unit with the exact count behind it: 1000 becomes "1000
// bytes" and 1536 becomes "1.50 KiB (1536 bytes)".
std::string bytes_text(int64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double v = static_cast<double>(bytes);
    // Starting at -1 makes the first division land on index 0, KiB. Values below 1024 have already
    // returned, so the loop runs at least once and the index is valid; the bound of 3 keeps larger
    // values in TiB.
    int u = -1;
    while (v >= 1024 && u < 3) {
        v /= 1024;
        ++u;
    }
    char b[64];
    snprintf(b, sizeof b, "%.2f %s (%lld bytes)", v, units[u], static_cast<long long>(bytes));
    return b;
}

std::string server_version_text() {
    return std::string("vomrad ") + k_server_version + " protocol " + std::to_string(k_default_protocol) + "\n";
}

// Adds up file sizes on disk, without asking the catalogue. There is no error result: a directory
// that cannot be opened adds nothing, so an account without a versions directory measures 0.
int64_t stored_file_bytes(const std::string &root, int64_t account) {
    // DIR/versions/<account>/<device>/<version>.chunks
    int64_t total = 0;
    const std::string top = account_versions_dir(root, account);
    DIR *d = opendir(top.c_str());
    if (!d) return 0;
    while (dirent *e = readdir(d)) {
        // Leaves out "." and "..", which would otherwise lead the walk back into this directory or
        // up into its parent, along with other dot names.
        if (e->d_name[0] == '.') continue;
        const std::string sub = top + "/" + e->d_name;
        // Doubles as the test for a directory: opendir fails on a plain file lying beside the
        // device folders, and the entry is passed over.
        DIR *dd = opendir(sub.c_str());
        if (!dd) continue;
        while (dirent *f = readdir(dd)) {
            const std::string name = f->d_name;
            // ".chunks" is 7 characters, so at least 8 are needed for a name with something before
            // the suffix. Checking the length first also keeps size() - 7 from wrapping below
            // zero.
            if (name.size() < 8 || name.compare(name.size() - 7, 7, ".chunks") != 0) continue;
            if (name.compare(0, 4, "tmp-") == 0) continue;
            struct stat st {};
            // lstat does not follow symbolic links, so a link fails the regular-file test and its
            // target is not counted. st_size is the file's length, not the disk blocks it
            // occupies.
            if (lstat((sub + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
        }
        closedir(dd);
    }
    closedir(d);
    return total;
}

// An empty result means failure, with the reason left to err, since success gives at least four
// lines. The "account:" line must stay first because account_detail_lines drops it by position.
std::vector<std::string> account_quota_lines(Catalogue &cat, const Account &a, std::string &err) {
    AccountUsage u;
    if (!cat.account_usage(a.id, u, err)) return {};
    std::vector<std::string> lines = {
        "account: " + a.user,
        "quota: " + (a.quota > 0 ? bytes_text(a.quota) : std::string("none")),
        "used: " + bytes_text(u.stored_bytes),
    };
    // An account can hold more than its quota, for instance 150 bytes against 100. The difference
    // is held at 0 so that no negative amount is shown.
    if (a.quota > 0) lines.push_back("available: " + bytes_text(std::max<int64_t>(0, a.quota - u.stored_bytes)));
    lines.push_back("files: " + std::to_string(u.files) + ", folders: " + std::to_string(u.folders) +
                    ", versions: " + std::to_string(u.versions) + ", size of the current versions: " +
                    bytes_text(u.bytes));
    return lines;
}

std::vector<std::string> account_detail_lines(Catalogue &cat, const Account &a, std::string &err) {
    std::vector<std::string> lines = {"user: " + a.user, std::string("key type: ") + a.key_type,
                                      std::string("new account: ") + (a.new_account ? "yes" : "no")};
    std::vector<std::string> q = account_quota_lines(cat, a, err);
    if (q.empty()) return {};
    // Skips the first quota line, "account: ...", because the "user: ..." line above already names
    // the account.
    lines.insert(lines.end(), q.begin() + 1, q.end());
    std::vector<BackupRunRow> runs;
    // A null device and the range from 0 to INT64_MAX ask for all runs of the account. The last
    // element is then taken as the latest, which relies on the catalogue listing runs oldest
    // first.
    if (!cat.backup_runs(a.id, nullptr, 0, INT64_MAX, runs, err)) return {};
    lines.push_back("last backup: " + (runs.empty() ? std::string("none") : date(runs.back().ended)));
    return lines;
}

// Properties (codes 24, 38) and file status (30), reply:
//   not found   int -1, text line (with "--file-status" in XML a quoted
//               status text, as the client adds no quotes)
//   folder      int mode, longint first stored, longint files below it,
//               [file status: framed string, its path], longint bytes
//   file        int mode, longint first stored, longint last stored,
//               longint modification time, [file status: int version,
//               framed string, its path], longint size
// The client's creation and access times are the times the server first
// and last stored the item: the backup carries neither.
void serve_properties(const OpContext &c, const RemoteArgs &args) {
    const bool status = has_option(args, "file-status");
    const std::string path = base_of_remote_path(args.remote_path);
    std::vector<ItemRow> rows = path.empty() || path == "/" ? std::vector<ItemRow>{} : items_at(c, args, path);
    // The root is not looked up in the catalogue but made up here as a folder with mode 0755. Its
    // save time stays 0, which is why the folder branch below takes the first stored time from the
    // figures instead.
    if (path == "/") {
        ItemRow root;
        root.path = "/";
        root.is_dir = true;
        root.mode = S_IFDIR | 0755;
        rows.push_back(root);
    }
    if (rows.empty()) {
        // A missing item is a normal answer, so the request ends with RERR_OK. That finish must
        // not return, as the next statement takes the first row.
        write_int(c.fd, -1);
        send_line(c, status && args.xml_output ? std::string("\"file does not exist\"")
                                               : "@ERROR: no such file or folder: " + (path.empty() ? args.remote_path : path));
        log_event("operation", "properties " + path + ": not found");
        c.finish(RERR_OK);
    }
    // Without a session device, several devices may hold this path; the first row returned is the
    // one described.
    const ItemRow &r = rows.front();
    std::string err;
    if (r.is_dir) {
        const FolderFigures f = folder_figures(c, device_of(args), r.path, 0);
        // Keeps only the permission bits and puts the type bits back from is_dir, so the mode sent
        // agrees with the branch taken. A stored 0644 goes out as 0100644 for a file and as 040644
        // for a folder.
        write_int(c.fd, static_cast<int32_t>((r.mode & 07777) | S_IFDIR));
        write_longint(c.fd, r.path == "/" ? f.first_saved : r.saved);
        write_longint(c.fd, f.files);
        if (status) send_framed(c, r.path);
        write_longint(c.fd, f.bytes);
    } else {
        std::vector<VersionRow> vs;
        if (!c.catalogue->versions_of(r.id, vs, err)) c.catalogue_failed(err);
        // Relies on versions_of listing the oldest version first. With no version rows, the item's
        // own save time serves for both the first and the last time.
        const int64_t first = vs.empty() ? r.saved : vs.front().saved;
        write_int(c.fd, static_cast<int32_t>((r.mode & 07777) | S_IFREG));
        write_longint(c.fd, first);
        write_longint(c.fd, r.saved);
        write_longint(c.fd, r.mtime);
        if (status) {
            // A current of 0 means there is no current version and no lookup is made. The number
            // is then sent as 0, since the client reads a fixed sequence of fields and none can be
            // left out.
            std::optional<VersionRow> cur = r.current ? c.catalogue->find_version(r.current, err) : std::nullopt;
            write_int(c.fd, cur ? cur->number : 0);
            send_framed(c, r.path);
        }
        write_longint(c.fd, r.size);
    }
    log_event("operation", std::string(status ? "file status " : "properties ") + r.path);
    c.finish(RERR_OK);
}

// Versions of a file (codes 22, 50), reply: framed strings of version lines
// ("TIME]REST", oldest first), then int 0; a path that is not a stored file:
// int -2 and a text line. "--version-info2" also lists versions in the trash.
//   text   "[MTIME padded to 19] [SIZE] [NUMBER] [STORED]"
//   XML    "MTIME]size=... file_ver=... save_time=... chk=..."
void serve_version_info(const OpContext &c, const RemoteArgs &args) {
    // The remainder drops the thousands, which serve_search uses to tell a search in a snapshot,
    // so 50 and 1050 are treated alike here.
    const bool with_trash = c.op_code % 1000 == 50;
    const std::string path = base_of_remote_path(args.remote_path);
    std::vector<ItemRow> rows = path.empty() ? std::vector<ItemRow>{} : items_at(c, args, path);
    const ItemRow *file = nullptr;
    // Folders and files without a current version are passed over. There is no break, so if
    // several devices hold the path, the last matching row is used.
    for (const ItemRow &r : rows)
        if (!r.is_dir && r.current) file = &r;
    if (!file) {
        write_int(c.fd, -2);
        send_line(c, (rows.empty() ? "@ERROR: no such file: " : "@ERROR: not a file: ") +
                         (path.empty() ? args.remote_path : path));
        log_event("operation", "version info " + path + ": not a stored file");
        c.finish(RERR_OK);
    }
    std::vector<VersionRow> vs;
    std::string err;
    if (!c.catalogue->versions_of(file->id, vs, err)) c.catalogue_failed(err);
    // Gathers lines into larger records: add hands back a filled text when there is one to send,
    // and finish hands back what remains. Both must go through flush, or versions would be missing
    // from the reply.
    ChunkPacker packer(static_cast<size_t>(k_chunk_max));
    int shown = 0;
    auto flush = [&](const std::string &text) {
        if (!text.empty()) send_framed(c, text);
    };
    for (const VersionRow &v : vs) {
        // Code 22 leaves out trashed versions, so a file can be found and still give an empty
        // list, answered by the closing int 0 alone.
        if (v.trash && !with_trash) continue;
        char b[256];
        std::string line;
        if (args.xml_output) {
            line = std::to_string(v.mtime) + "]size=\"" + std::to_string(v.size) + "\" file_ver=\"" +
                   std::to_string(v.number) + "\" save_time=\"" + date(v.saved) + "\" chk=\"" + xml(v.md5) + "\"";
            if (with_trash) line += " in_trash=\"" + std::to_string(v.trash) + "\"";
            if (v.id == file->current) line += " current=\"1\"";
        } else {
            // The padded number keeps the columns in place when the client writes its date over
            // it: 1700000000 has 10 digits and gets 9 spaces. The blank trash mark is likewise as
            // wide as "[trash]".
            snprintf(b, sizeof b, "[%-19lld] [%11lld] [%3d] [%s]%s%s", static_cast<long long>(v.mtime),
                     static_cast<long long>(v.size), v.number, date(v.saved).c_str(),
                     with_trash ? (v.trash ? " [trash]" : " [     ]") : "", v.id == file->current ? " current" : "");
            line = b;
        }
        if (std::optional<std::string> full = packer.add(line)) flush(*full);
        ++shown;
    }
    // The remainder has to go out before the int 0, which ends the list for the client.
    flush(packer.finish());
    write_int(c.fd, 0);
    log_event("operation", "version info " + file->path + ": " + std::to_string(shown) + " versions");
    c.finish(RERR_OK);
}

// Quota (codes 4, 53; 31, 42 measure the store's files) and folder size
// (23, 37), reply: framed strings, each a report text ending in a line
// feed; int -1 and a text line for a message; int 0 ends. With
// "--getsize-limit" the count first sends int -3 every 10000 items and
// then int 0.
void serve_quota(const OpContext &c, const RemoteArgs &args) {
    const bool xml_out = args.xml_output;
    std::string err;
    if (has_option(args, "get-size")) {
        const std::string base = base_of_remote_path(args.remote_path);
        const std::optional<std::string> limit_text = option_value(args, "getsize-limit");
        // The presence of the option, not its value, switches on the progress ints. A value of 0
        // or one that is not a number gives a limit of 0: the count then runs to the end, but the
        // ints are still sent.
        const bool limited = limit_text.has_value();
        const int64_t limit = limited ? strtoll(limit_text->c_str(), nullptr, 10) : 0;
        if (base.empty() || (base != "/" && items_at(c, args, base).empty())) {
            // The client that gave a limit first reads progress ints up to a 0, so this 0 is
            // needed even when no counting took place; the -1 and the message follow it.
            if (limited) write_int(c.fd, 0);
            write_int(c.fd, -1);
            send_line(c, "@ERROR: folder not found: " + (base.empty() ? args.remote_path : base));
            write_int(c.fd, 0);
            c.finish(RERR_OK);
        }
        const FolderFigures f =
            folder_figures(c, device_of(args), base, limit, [&](int64_t) { if (limited) write_int(c.fd, -3); });
        if (limited) write_int(c.fd, 0);
        std::string text;
        if (xml_out)
            text = "<item fname=\"" + xml(base) + "\" size=\"" + std::to_string(f.bytes) + "\" files=\"" +
                   std::to_string(f.files) + "\" folders=\"" + std::to_string(f.folders) + "\"" +
                   (f.limit_reached ? " limit_reached=\"1\"" : "") + "/>\n";
        else
            text = base + ": " + std::to_string(f.bytes) + " bytes in " + std::to_string(f.files) + " file(s) and " +
                   std::to_string(f.folders) + " folder(s)" + (f.limit_reached ? " (count limit reached)" : "") +
                   "\n";
        send_framed(c, text);
        write_int(c.fd, 0);
        log_event("operation", "folder size " + base + ": " + std::to_string(f.bytes) + " bytes");
        c.finish(RERR_OK);
    }
    const int code = c.op_code % 1000;
    // Two independent choices come from the code: 31 and 42 measure the files on disk, 53 and 42
    // add a line per device. Code 42 therefore does both, and code 4 does neither unless
    // "quota-fromfile" is given.
    const bool from_files = code == 31 || code == 42 || has_option(args, "quota-fromfile");
    const bool per_device = code == 53 || code == 42;
    AccountUsage u;
    // Needed even when the used size is measured on disk, because the file, folder and version
    // counts come only from here.
    if (!c.catalogue->account_usage(c.account->id, u, err)) c.catalogue_failed(err);
    const int64_t used = from_files ? stored_file_bytes(c.cfg->root, c.account->id) : u.stored_bytes;
    const int64_t quota = c.account->quota;
    std::string text;
    if (xml_out) {
        text = "<item quota=\"" + std::to_string(quota) + "\" used=\"" + std::to_string(used) + "\" available=\"" +
               (quota > 0 ? std::to_string(std::max<int64_t>(0, quota - used)) : std::string("unlimited")) +
               "\" files=\"" + std::to_string(u.files) + "\" folders=\"" + std::to_string(u.folders) +
               "\" versions=\"" + std::to_string(u.versions) + "\" data_size=\"" + std::to_string(u.bytes) + "\"/>\n";
    } else {
        text = "quota:     " + (quota > 0 ? bytes_text(quota) : std::string("none")) + "\nused:      " +
               bytes_text(used) + (from_files ? " (measured on the store)" : "") + "\n";
        if (quota > 0) text += "available: " + bytes_text(std::max<int64_t>(0, quota - used)) + "\n";
        text += "files:     " + std::to_string(u.files) + " (" + std::to_string(u.versions) + " versions, " +
                bytes_text(u.bytes) + " current)\nfolders:   " + std::to_string(u.folders) + "\n";
    }
    send_framed(c, text);
    if (per_device) {
        struct Dev {
            int64_t files = 0, bytes = 0;
        };
        // The map gathers the totals by device name and so also sorts the lines sent. A device
        // holding only folders or trashed files gets no entry and no line.
        std::map<std::string, Dev> devs;
        // The null device covers the whole account, even in a session that named a device.
        if (!c.catalogue->for_each_item(c.account->id, nullptr, "/",
                                        [&](const ItemRow &r) {
                                            if (!r.is_dir && !r.trash) {
                                                devs[r.device].files++;
                                                devs[r.device].bytes += r.size;
                                            }
                                            return true;
                                        },
                                        err))
            c.catalogue_failed(err);
        for (const auto &[dev, d] : devs)
            send_framed(c, xml_out ? "<item device=\"" + xml(dev) + "\" files=\"" + std::to_string(d.files) +
                                         "\" data_size=\"" + std::to_string(d.bytes) + "\"/>\n"
                                   : "device " + dev + ": " + std::to_string(d.files) + " files, " +
                                         bytes_text(d.bytes) + "\n");
    }
    write_int(c.fd, 0);
    log_event("operation", "quota: used " + std::to_string(used) + " bytes");
    c.finish(RERR_OK);
}

// Quota update (code 64) and its status, reply: one plain string.
void serve_update_quota(const OpContext &c, const RemoteArgs &args) {
    std::string err, text;
    const int64_t quota = c.account->quota;
    const std::string of = quota > 0 ? " of " + bytes_text(quota) : std::string(" (no quota set)");
    if (has_option(args, "update-quota-status")) {
        // Reads the account again by name, so that the answer shows the figures the catalogue
        // holds now and not those loaded with the session.
        std::optional<Account> a = c.catalogue->find_account(c.account->user, err);
        // An empty result has two causes: a failed query, which fills err, and a missing row,
        // which leaves it empty and needs a message of its own.
        if (!a) c.catalogue_failed(err.empty() ? "the account vanished" : err);
        text = a->used_updated ? "quota last updated " + date(a->used_updated) + ": used " + bytes_text(a->used_bytes) + of + "\n"
                               : std::string("the quota has not been updated yet\n");
    } else {
        // Measures the store first and then saves the sum with the current time. That time is what
        // the status branch above tests: 0 there means no update has been made yet.
        const int64_t used = stored_file_bytes(c.cfg->root, c.account->id);
        if (!c.catalogue->set_used(c.account->id, used, static_cast<int64_t>(time(nullptr)), err))
            c.catalogue_failed(err);
        text = "quota updated: used " + bytes_text(used) + of + "\n";
    }
    c.send(plain_string_record(text));
    // Drops the closing line feed for the log; every text built above ends in one.
    log_event("operation", "update quota: " + text.substr(0, text.size() - 1));
    c.finish(RERR_OK);
}

// Server version (code 7), reply: a plain string.
void serve_server_version(const OpContext &c) {
    c.send(plain_string_record(server_version_text()));
    log_event("operation", "server version");
    c.finish(RERR_OK);
}

// Database type (--db-type2), reply: int 1 and a plain string, the bytes of
// the catalogue with its write-ahead log; int 0 when it cannot be measured.
void serve_db_type(const OpContext &c) {
    struct stat st {};
    if (stat(c.catalogue->file().c_str(), &st) != 0) {
        write_int(c.fd, 0);
        c.finish(RERR_OK, "db type: " + std::string(strerror(errno)));
    }
    // Copied out before the next stat call, which reuses st.
    int64_t bytes = st.st_size;
    // The log file may be absent, which is no error and adds nothing. A database of 4096000 bytes
    // with a log of 32768 is reported as 4128768.
    if (stat((c.catalogue->file() + "-wal").c_str(), &st) == 0) bytes += st.st_size;
    write_int(c.fd, 1);
    c.send(plain_string_record(std::to_string(bytes)));
    log_event("operation", "db type: " + std::to_string(bytes) + " bytes");
    c.finish(RERR_OK);
}

// Corrupt-database check (code 80; "--pragma": SQLite's full integrity
// check, else its quick check), reply: two framed strings, what was checked
// and the finding.
void serve_corrupt_db(const OpContext &c, const RemoteArgs &args) {
    const bool full = has_option(args, "pragma");
    const char *check = full ? "integrity_check" : "quick_check";
    std::vector<std::string> problems;
    std::string err;
    // This is the check failing to run, not a damaged database: the client gets int 0 in place of
    // the two strings. Problems that were found arrive in the list and are reported below.
    if (!c.catalogue->integrity_check(full, problems, err)) {
        write_int(c.fd, 0);
        c.finish(RERR_OK, "corrupt-db: " + err);
    }
    struct stat st {};
    const int64_t size = stat(c.catalogue->file().c_str(), &st) == 0 ? st.st_size : 0;
    const bool xml_out = args.xml_output;
    send_framed(c, xml_out ? "<item check=\"" + std::string(check) + "\" db_size=\"" + std::to_string(size) + "\"/>"
                           : std::string("catalogue ") + check + " (" + std::to_string(size) + " bytes)");
    std::string finding;
    if (problems.empty()) {
        finding = xml_out ? "<item status=\"DB_OK\" errno=\"0\" msg=\"ok\"/>" : "catalogue status: ok";
    } else {
        std::string first = problems.front();
        // Only the first problem is sent, cut to 1000 bytes. The cut comes before the XML
        // escaping, so it cannot split an escaped character.
        if (first.size() > 1000) first.resize(1000);
        // In the XML form, errno carries the number of problems found, not a system error number.
        finding = xml_out ? "<item status=\"DB_CORRUPTED\" errno=\"" + std::to_string(problems.size()) + "\" msg=\"" +
                                xml(first) + "\"/>"
                          : "catalogue status: corrupted (" + std::to_string(problems.size()) + " problem(s)): " + first;
    }
    send_framed(c, finding);
    log_event("operation", std::string("corrupt-db ") + check + ": " +
                               (problems.empty() ? std::string("ok") : std::to_string(problems.size()) + " problems"));
    c.finish(RERR_OK);
}

// Embedded-backup deletion: the indicator marks the device's embedded backup
// for deletion, the status tells whether it is marked; reply: one int (1:
// marked / done, 0: not marked).
void serve_emb_delete(const OpContext &c, const RemoteArgs &args, bool indicator) {
    // A session without a device uses "-" as its key. Marking and status both go through this
    // line, so a mark set without a device is found again by a status request without one.
    const std::string device = args.transfer.device.empty() ? "-" : args.transfer.device;
    std::string err;
    if (indicator) {
        if (!c.catalogue->mark_emb_delete(c.account->id, device, static_cast<int64_t>(time(nullptr)), err))
            c.catalogue_failed(err);
        write_int(c.fd, 1);
        log_event("operation", "embedded backup of device " + device + " marked for deletion");
        c.finish(RERR_OK);
    }
    std::optional<bool> marked = c.catalogue->emb_delete_marked(c.account->id, device, err);
    // Tests whether there is an answer at all, not whether the mark is set: an empty optional is a
    // catalogue failure, while one holding false is a valid "not marked" and is sent as 0.
    if (!marked) c.catalogue_failed(err);
    write_int(c.fd, *marked ? 1 : 0);
    log_event("operation", "embedded backup deletion status of " + device + ": " + (*marked ? "marked" : "not marked"));
    c.finish(RERR_OK);
}

} // namespace vomra::vomrad
