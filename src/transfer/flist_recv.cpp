// Receiving the server's file list (restore and listings): the received
// entry encoding over the stream, name safety, the deletion scope, the
// listing hand-off, sorting and cleaning.
#include <algorithm>

#include "protect/cipher.h"
#include "transfer/chmod.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/listing.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

namespace {

// Values carried from one entry to the next within a single list. Since the instance has file
// scope, only one list can be received at a time.
struct ReceiveState {
    EntryPrev prev;
    bool in_del_hier = false;
    std::string del_hier_name; // the top-level directory that opened the scope
};
ReceiveState rs;

// The entry bytes do not say which optional fields they hold, so the layout has to agree with what
// the server writes. A wrong selector or dry_run value would make each later field be read from
// the wrong place.
RecvLayout receive_layout() {
    RecvLayout layout;
    layout.protocol = stream.protocol_version;
    layout.dry_run = opt.dry_run != 0;
    layout.selector = listing_selector();
    layout.all_search = opt.all_search != 0;
    return layout;
}

// Turns a decoder status into a message and ends the process. The cases have no break because
// exit_cleanup and overflow_exit are relied on not to return. The name printed is the previous
// entry's, as the failing one may not have been decoded.
[[noreturn]] void refuse_entry(WireStatus st, const WireDiag &diag) {
    switch (st) {
    case WireStatus::decrypt_failed:
        rprintf(FERROR, rerr_name(MSG_DECRYPTION_FAILED), "", diag.error);
        exit_cleanup(RERR_OK);
    case WireStatus::overflow:
    case WireStatus::bad_coded_len:
    case WireStatus::bad_prefix:
        rprintf(FERROR, "overflow: flags=0x%x l1=%d l2=%d lastname=%s\n", diag.flags, diag.l1, diag.l2,
                diag.lastname.c_str());
        overflow_exit("receive_file_entry");
    case WireStatus::text_too_long:
        rprintf(FERROR, "overflow: %s length %d lastname=%s\n", diag.field, diag.text_len,
                diag.lastname.c_str());
        overflow_exit("receive_file_entry");
    case WireStatus::bad_flags:
        rprintf(FERROR, "invalid file list flags 0x%x [%s]\n", diag.flags, who_am_i());
        exit_cleanup(RERR_STREAMIO);
    default:
        rprintf(FERROR, "invalid file list entry [%s]\n", who_am_i());
        exit_cleanup(RERR_STREAMIO);
    }
}

// A name from the server made safe for the local file system: cleaned, every
// ".." resolved against its parent, and none left that climbs above the start.
std::string safe_received_name(const std::string &raw) {
    std::string name = clean_fname(raw, CFN_COLLAPSE_DOT_DOT);
    // Strips leading ".." elements one at a time: "../../a" becomes "../a", then "a". A bare ".."
    // is emptied and comes back as ".", so the result is never empty.
    while (name == ".." || name.compare(0, 3, "../") == 0)
        name.erase(0, name == ".." ? 2 : 3);
    return name.empty() ? std::string(".") : name;
}

// Counts the path elements, leaving out empty ones and ".": "/a//b" and "a/./b" both give 2, and
// an empty string gives 0.
int dir_depth(const std::string &dirname) {
    int n = 0;
    size_t i = 0;
    while (i < dirname.size()) {
        size_t j = dirname.find('/', i);
        if (j == std::string::npos) j = dirname.size();
        if (j > i && !(j - i == 1 && dirname[i] == '.')) ++n;
        i = j + 1;
    }
    return n;
}

// The slash after the prefix is what keeps siblings apart: with scope "docs", "docs/a" is inside
// but "docs2/a" is not. The scope directory's own name does not count as inside.
bool inside_scope(const std::string &name, const std::string &scope) {
    if (scope.empty() || scope == "." || scope == "/") return true;
    return name.size() > scope.size() && name.compare(0, scope.size(), scope) == 0 &&
           name[scope.size()] == '/';
}

void output_flist(const file_list &flist) {
    for (int i = 0; i < flist.count(); ++i) {
        const file_struct &f = *flist.files[i];
        rprintf(FINFO, "[%s] i=%d %s %s%s%s%s mode=0%o len=%.0f%s%s flags=%x\n", who_am_i(), i,
                std::to_string(f.depth).c_str(), f.dirname.c_str(), f.dirname.empty() ? "" : "/",
                f.basename.c_str(), S_ISDIR(f.mode) ? "/" : "", static_cast<unsigned>(f.mode),
                static_cast<double>(f.length), "", "", static_cast<unsigned>(f.flags));
    }
}

} // namespace

// Makes the next entry decode against an empty predecessor with no deletion scope open.
void reset_receive_state() {
    rs = ReceiveState{};
}

// Reads one entry, appends it to the list and returns it, or returns null at the end marker. Any
// other status ends the process, so callers need not handle errors. `listing` is replaced as a
// whole for each entry and left alone at the end of the list.
file_struct *receive_file_entry(file_list &flist, int f, ListingFields &listing) {
    RecvEntry e;
    WireDiag diag;
    WireStatus st = read_received_entry(f, e, rs.prev, receive_layout(), aes_key_login_dec, diag);
    if (st == WireStatus::end) {
        reset_receive_state();
        return nullptr;
    }
    if (st != WireStatus::ok) refuse_entry(st, diag);

    auto file = std::make_unique<file_struct>();
    const std::string name = safe_received_name(e.name);
    // The root would otherwise split into an empty basename, so it is stored as "." inside "/".
    if (name == "/") {
        file->dirname = "/";
        file->basename = ".";
    } else if (size_t slash = name.rfind('/'); slash == std::string::npos) {
        file->basename = name;
    } else {
        // "/etc" splits into "/" and "etc", while "a/b" splits into "a" and "b".
        file->dirname = slash == 0 ? std::string("/") : name.substr(0, slash);
        file->basename = name.substr(slash + 1);
    }
    file->mode = e.mode;
    // The mode change comes before is_dir is taken, so the code below sees the final mode.
    // Symbolic links keep the mode they came with.
    if (!chmod_modes.empty() && !S_ISLNK(file->mode)) file->mode = tweak_mode(file->mode, chmod_modes);
    file->modtime = e.modtime;
    file->length = e.length;
    file->file_versions = e.file_versions;
    file->thumb_exists = e.thumb_exists;
    file->trash_flag = e.trash_flag;
    file->is_dir = e.is_dir;
    file->save_time = e.save_time;
    const bool is_dir = S_ISDIR(file->mode);
    // "a/b/c" has dirname "a/b", so its depth is 2 + 1 = 3. A directory named "." stands for its
    // parent and adds no level: the plain "." gets 0 + 1 - 1 = 0.
    file->depth = dir_depth(file->dirname) + 1 - ((is_dir && file->basename == ".") ? 1 : 0);

    // A top-level directory received with recursion opens a deletion scope
    // that lasts until an entry outside it arrives.
    std::string full = f_name(*file);
    // The scope is closed before this entry is looked at, so a directory that follows the subtree
    // does not get FLAG_CONTENT_DIR by mistake.
    if (rs.in_del_hier && !inside_scope(full, rs.del_hier_name)) rs.in_del_hier = false;
    if (is_dir && e.top_dir) {
        file->flags |= FLAG_TOP_DIR;
        if (opt.recurse) {
            // For "src/." the scope must be "src"; names such as "src/x" would not lie under
            // "src/.".
            if (file->basename == ".") full = file->dirname.empty() ? "." : file->dirname;
            rs.in_del_hier = true;
            rs.del_hier_name = full;
            file->flags |= FLAG_CONTENT_DIR;
        }
    } else if (is_dir && rs.in_del_hier) {
        file->flags |= FLAG_CONTENT_DIR;
    }

    listing = std::move(e.listing);
    return flist_add(flist, std::move(file));
}

// Receives the whole list, passing each entry to the listing code as it arrives, then cleans the
// list and reads the error word that follows it. The caller owns the result.
std::unique_ptr<file_list> recv_file_list(int f) {
    if (opt.split_restore != 1) rprintf(FLOG, "receiving file list\n");
    if (opt.verbose && opt.xfer_dirs && !opt.am_server && !opt.web_res)
        start_filelist_progress("receiving file list");

    const int64_t start_read = stats.total_read;
    std::unique_ptr<file_list> flist = flist_new(0, "recv_file_list");
    flist->files.reserve(k_flist_recv_start);
    flist->file_pool.reserve(k_flist_recv_start);
    flist->malloced = k_flist_recv_start;

    listing_begin();
    ListingFields fields;
    while (file_struct *file = receive_file_entry(*flist, f, fields)) {
        // These totals cover entries as received, whereas num_files is counted after cleaning. The
        // size sum saturates, so huge lengths from the server cannot wrap it.
        if (S_ISDIR(file->mode))
            stats.num_directories++;
        else if (S_ISREG(file->mode))
            stats.total_size = add_saturated(stats.total_size, file->length);
        // Runs before clean_flist, so the listing sees entries in arrival order, including those
        // that cleaning may later drop.
        listing_entry(*file, fields);
        if (opt.verbose > 2) rprintf(FINFO, "recv_file_name(%s)\n", f_name(*file).c_str());
    }
    listing_end();
    reset_receive_state();

    if (opt.verbose > 2) rprintf(FINFO, "received %d names\n", flist->count());
    clean_flist(*flist, opt.relative_paths > 0, 1);

    // Only the known bits may follow the list: anything else means the list
    // ended where the server did not end it.
    const int32_t io_error = read_int(f);
    if (io_error & ~(IOERR_GENERAL | IOERR_VANISHED | IOERR_DEL_LIMIT)) {
        rprintf(FERROR, "invalid io-error flags 0x%x after the file list [%s]\n", static_cast<unsigned>(io_error),
                who_am_i());
        exit_cleanup(RERR_STREAMIO);
    }
    // Adds the server's error bits to the local ones without clearing errors already recorded.
    report.io_error |= io_error;

    // Taken after the error word is read, so the size covers the end marker and that word too.
    stats.flist_size = static_cast<int32_t>(stats.total_read - start_read);
    stats.num_files = flist->count();
    if (opt.verbose > 3) output_flist(*flist);
    return flist;
}

} // namespace vomra
