// The list itself: growth, ordering, cleaning, lookup, and the files-from
// line forms. Building and sending live in flist_send.cpp, receiving in
// flist_recv.cpp.
#include "transfer/flist.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "transfer/io.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

file_list *the_file_list = nullptr;
int checksum_len = 16;
int64_t upload_data_size = 0;
FlistContext flist_ctx;
int64_t nTotalFiles = 0;

namespace {

bool is_dir_entry(const file_struct &f) {
    return S_ISDIR(f.mode);
}

// The components of an entry's name in walk order. Dirname components are
// directories; the basename is a file unless the entry is a directory, and a
// directory entry "." stands for its directory (it adds no component).
class Components {
  public:
    // Holds views into the entry's strings, so the entry must outlive the walk and keep its names
    // unchanged.
    explicit Components(const file_struct &f)
        : dir_(f.dirname), base_(f.basename), base_is_file_(!is_dir_entry(f)),
          skip_base_(is_dir_entry(f) && f.basename == ".") {}

    // Stage 0 hands out the dirname's components, stage 1 the basename, stage 2 nothing more. A
    // dirname "a//./b" with the file "c" gives "a", "b" and then "c", and only "c" is flagged as a
    // file.
    bool next(std::string_view &comp, bool &is_file) {
        while (stage_ == 0) {
            if (pos_ >= dir_.size()) {
                stage_ = 1;
                break;
            }
            size_t end = dir_.find('/', pos_);
            if (end == std::string_view::npos) end = dir_.size();
            std::string_view s = dir_.substr(pos_, end - pos_);
            pos_ = end + 1;
            if (s.empty() || s == ".") continue;
            comp = s;
            is_file = false;
            return true;
        }
        if (stage_ == 1) {
            stage_ = 2;
            if (!skip_base_) {
                comp = base_;
                is_file = base_is_file_;
                return true;
            }
        }
        return false;
    }

  private:
    std::string_view dir_, base_;
    bool base_is_file_, skip_base_;
    size_t pos_ = 0;
    int stage_ = 0;
};

// Bytes compare as unsigned, so 0x80 and above sort after ASCII whatever the platform's char is.
// When one text begins the other, the shorter comes first.
int compare_bytes(std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]), cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size()) return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Walks both names in step until a component differs. The file "a/z" precedes "a/b/c": "a" is
// equal, then "z" is a file and "b" a directory. For the same reason a file and a directory of one
// name never compare equal here, which clean_flist has to allow for.
int cmp_walk_order(const file_struct &a, const file_struct &b) {
    Components ca(a), cb(b);
    while (true) {
        std::string_view sa, sb;
        bool fa = false, fb = false;
        bool ha = ca.next(sa, fa), hb = cb.next(sb, fb);
        if (!ha) return hb ? -1 : 0; // a directory precedes what it holds
        if (!hb) return 1;
        if (fa != fb) return fa ? -1 : 1; // files before sub-directories
        if (int c = compare_bytes(sa, sb)) return c;
    }
}

// Byte order of dirname "/" basename without building the text.
int cmp_full_names(const file_struct &a, const file_struct &b) {
    // The separator is its own piece, left empty when the dirname is empty or already ends in "/",
    // so no slash is doubled or invented.
    auto pieces = [](const file_struct &f, std::string_view(&p)[3]) {
        p[0] = f.dirname;
        p[1] = (!f.dirname.empty() && f.dirname.back() != '/') ? std::string_view("/") : std::string_view();
        p[2] = f.basename;
    };
    std::string_view pa[3], pb[3];
    pieces(a, pa);
    pieces(b, pb);
    size_t ai = 0, ap = 0, bi = 0, bp = 0;
    while (true) {
        // Steps over used-up and empty pieces, so the byte read below always exists.
        while (ai < 3 && ap == pa[ai].size())
            ++ai, ap = 0;
        while (bi < 3 && bp == pb[bi].size())
            ++bi, bp = 0;
        if (ai == 3) return bi == 3 ? 0 : -1;
        if (bi == 3) return 1;
        unsigned char x = static_cast<unsigned char>(pa[ai][ap++]),
                      y = static_cast<unsigned char>(pb[bi][bp++]);
        if (x != y) return x < y ? -1 : 1;
    }
}

// A negative value, the default of the public functions, selects the protocol of the current
// stream.
int resolve_protocol(int protocol) {
    return protocol < 0 ? stream.protocol_version : protocol;
}

// Turns an unusable distance into 1, so that a skip over removed records always advances and the
// scans in search_range come to an end.
int step(int64_t distance) {
    return distance >= 1 && distance <= INT32_MAX ? static_cast<int>(distance) : 1;
}

// Binary search for `key` between lo and hi. Removed records met on the way
// are skipped with the distances they hold (depth forward, length backward),
// which are updated to the distance found.
int search_range(std::vector<file_struct *> &files, int lo, int hi, const file_struct &key, int protocol) {
    if (lo < 0) lo = 0;
    if (hi >= static_cast<int>(files.size())) hi = static_cast<int>(files.size()) - 1;
    while (lo <= hi) {
        const int mid = lo + (hi - lo) / 2;
        int mid_up = mid;
        // A removed record has no name to compare, so the nearest live entry above mid takes its
        // place. Stored distances can only lead to an entry that was live when they were written;
        // if it has been removed since, the scan goes on from there.
        if (is_cleared(*files[mid])) {
            mid_up = mid + step(files[mid]->depth);
            while (mid_up <= hi && is_cleared(*files[mid_up]))
                mid_up += step(files[mid_up]->depth);
            // The distance is stored so that the next search jumps the gap at once. With records 5
            // to 7 removed and 8 live, record 5 gets depth 3.
            if (mid_up <= hi) {
                files[mid]->depth = mid_up - mid;
            } else {
                // Nothing live above mid: go on below it.
                int below = mid - step(files[mid]->length);
                while (below >= lo && is_cleared(*files[below]))
                    below -= step(files[below]->length);
                if (below >= lo) files[mid]->length = mid - below;
                // Everything from mid up to the old hi is removed, so the search can continue at
                // the live entry below, or end when below has passed lo.
                hi = below;
                continue;
            }
        }
        // When the key is smaller, hi drops below mid and not just below mid_up, because the
        // records between them are removed.
        int diff = f_name_cmp_proto(*files[mid_up], key, protocol);
        if (diff == 0) return mid_up;
        if (diff < 0)
            lo = mid_up + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

bool all_digits(const std::string &s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal digits that fit a signed 64-bit value.
bool parse_digits(const std::string &s, int64_t &v) {
    // INT64_MAX has 19 digits. A text of at most 19 digits always fits an unsigned 64-bit value,
    // so the comparison below catches those above INT64_MAX. Signs and spaces fail all_digits,
    // though strtoull would take them.
    if (!all_digits(s) || s.size() > 19) return false;
    errno = 0;
    unsigned long long u = strtoull(s.c_str(), nullptr, 10);
    if (errno || u > static_cast<unsigned long long>(INT64_MAX)) return false;
    v = static_cast<int64_t>(u);
    return true;
}

bool parse_digits32(const std::string &s, int32_t &v) {
    int64_t w;
    if (!parse_digits(s, w) || w > INT32_MAX) return false;
    v = static_cast<int32_t>(w);
    return true;
}

// A real number truncated towards zero, as the list writes times and sizes;
// text that is no number reads as 0. Values that do not fit 64 bits refuse
// the line.
bool parse_real(const std::string &s, int64_t &v) {
    // "12.9" gives 12 and "-1.5" gives -1. The upper limit becomes 2^63 as a double, hence >=:
    // casting that value to int64_t would be undefined.
    double d = strtod(s.c_str(), nullptr);
    if (!std::isfinite(d) || d >= 9223372036854775807.0 || d <= -9223372036854775808.0) return false;
    v = static_cast<int64_t>(d);
    return true;
}

// Splits `rest` from its right end into `n` fields introduced by "$"; the
// remainder (left of the first field) stays in `rest`.
bool take_right_fields(std::string &rest, std::string *fields, int n) {
    // With n = 2, "abc$1$2" leaves "abc" in rest and "1", "2" in fields. On failure rest may
    // already be shortened, so the callers pass copies.
    for (int k = n - 1; k >= 0; --k) {
        size_t d = rest.rfind('$');
        if (d == std::string::npos) return false;
        fields[k] = rest.substr(d + 1);
        rest.resize(d);
    }
    return true;
}

} // namespace

// ---------------------------------------------------------------- list

void init_flist() {
    // Depends on the stream's protocol version, so that has to be settled before this runs.
    checksum_len = stream.protocol_version < 21 ? 2 : 16;
}

std::unique_ptr<file_list> flist_new(int, const char *) {
    auto flist = std::make_unique<file_list>();
    return flist;
}

void flist_expand(file_list &flist) {
    // Growth happens only when the recorded capacity is used up. Both arrays are reserved to the
    // same size, so the two appends in flist_add need no reallocation of their own.
    if (flist.files.size() < flist.malloced) return;
    const size_t old = flist.malloced;
    size_t want;
    if (old < k_flist_start)
        want = k_flist_start;
    else if (old < k_flist_linear)
        want = std::min(old * 2, k_flist_linear);
    else
        want = old + k_flist_linear;
    if (want > flist.files.max_size()) out_of_memory("flist_expand");
    // Kept only to tell below whether the array moved; it is compared and never read through.
    const void *before = flist.files.data();
    flist.files.reserve(want);
    flist.file_pool.reserve(want);
    flist.malloced = want;
    if (opt.verbose >= 2 && old) {
        rprintf(FINFO, "[%s] expand file_list to %.0f bytes, did%s move\n", who_am_i(),
                static_cast<double>(want) * sizeof(file_struct *),
                before == flist.files.data() ? " not" : "");
    }
}

file_struct *flist_add(file_list &flist, std::unique_ptr<file_struct> file) {
    flist_expand(flist);
    // Taken before the move, which leaves `file` empty. The pool owns the entry from then on, and
    // `files` carries the plain pointer.
    file_struct *raw = file.get();
    flist.file_pool.push_back(std::move(file));
    flist.files.push_back(raw);
    return raw;
}

void set_the_file_list(file_list *flist) {
    the_file_list = flist;
    // The count is a snapshot: entries appended later show up in the stream only after another
    // call.
    stream.file_count = flist ? flist->count() : 0;
}

// The record keeps its slot, so the indexes of all other entries stay as they are. Depth and
// length 1 point search_range to the direct neighbours until it learns larger distances.
void clear_file(file_struct &file) {
    file = file_struct{};
    file.depth = 1;
    file.length = 1;
}

// ---------------------------------------------------------------- ordering

int f_name_cmp_proto(const file_struct &a, const file_struct &b, int protocol) {
    const bool ca = is_cleared(a), cb = is_cleared(b);
    // Two removed records compare equal, so code that looks for duplicates has to skip them first,
    // as clean_flist does.
    if (ca || cb) return ca == cb ? 0 : (ca ? -1 : 1);
    return protocol >= 29 ? cmp_walk_order(a, b) : cmp_full_names(a, b);
}

int f_name_cmp(const file_struct &a, const file_struct &b) {
    return f_name_cmp_proto(a, b, stream.protocol_version);
}

bool file_compare(const file_struct *a, const file_struct *b) {
    return f_name_cmp(*a, *b) < 0;
}

// Sorts, merges duplicates, strips slashes and then sets the bounds. Merging relies on sorted
// order, and the bounds come last because merging can remove entries at either end. Dropped
// entries stay in place as removed records, so no index shifts after the sort.
void clean_flist(file_list &flist, int strip_root, int no_dups, int protocol) {
    protocol = resolve_protocol(protocol);
    std::vector<file_struct *> &files = flist.files;
    // A stable sort: both ends sort the same arrival order the same way, so
    // equal names keep their indexes on both sides.
    std::stable_sort(files.begin(), files.end(), [protocol](const file_struct *a, const file_struct *b) {
        return f_name_cmp_proto(*a, *b, protocol) < 0;
    });

    if (no_dups) {
        int prev = -1;
        for (int i = 0; i < static_cast<int>(files.size()); ++i) {
            if (is_cleared(*files[i])) continue;
            int other = -1;
            // `prev` is the entry kept last. Equal names are neighbours after the sort, so this
            // one comparison finds duplicates, except for a file and a directory under protocol
            // 29.
            if (prev >= 0 && f_name_cmp_proto(*files[prev], *files[i], protocol) == 0) {
                other = prev;
            } else if (protocol >= 29 && is_dir_entry(*files[i])) {
                // A directory also replaces an earlier non-directory of its name.
                file_struct as_file;
                // Since files sort before sub-directories, a file "x" can stand well ahead of a
                // directory "x", with a directory "a" between them. The key therefore poses as a
                // regular file and is looked up among the entries before i.
                as_file.dirname = files[i]->dirname;
                as_file.basename = files[i]->basename;
                as_file.mode = S_IFREG;
                other = search_range(files, 0, i - 1, as_file, protocol);
            }
            if (other < 0) {
                prev = i;
                continue;
            }
            const bool other_dir = is_dir_entry(*files[other]), this_dir = is_dir_entry(*files[i]);
            // A directory at 7 replaces a file at 3, so 3 is dropped; between two entries of one
            // kind the earlier one stays.
            const int keep = (other_dir != this_dir && this_dir) ? i : other;
            const int drop = keep == i ? other : i;
            if (opt.verbose > 1) {
                rprintf(FINFO, "removing duplicate name %s from file list (%d)\n",
                        f_name(*files[drop]).c_str(), drop);
            }
            // The marks of the dropped entry must be carried over before clear_file wipes them.
            files[keep]->flags |= files[drop]->flags & (FLAG_TOP_DIR | FLAG_CONTENT_DIR);
            clear_file(*files[drop]);
            prev = keep;
        }
    }

    if (strip_root) {
        for (file_struct *f : files) {
            if (is_cleared(*f)) continue;
            size_t n = f->dirname.find_first_not_of('/');
            // "//srv/a" becomes "srv/a", and a dirname of slashes only becomes empty.
            f->dirname.erase(0, n == std::string::npos ? f->dirname.size() : n);
        }
    }

    // With no live entry, low runs past high, and searches over this range then find nothing.
    flist.low = 0;
    flist.high = static_cast<int>(files.size()) - 1;
    while (flist.low <= flist.high && is_cleared(*files[flist.low]))
        ++flist.low;
    while (flist.high >= flist.low && is_cleared(*files[flist.high]))
        --flist.high;
}

int flist_find(file_list &flist, const file_struct &file, int protocol) {
    protocol = resolve_protocol(protocol);
    int ndx = search_range(flist.files, flist.low, flist.high, file, protocol);
    // Before protocol 29 the order ignores the entry type, so a file could match a directory of
    // the same name. From 29 on the comparison itself tells them apart.
    if (ndx >= 0 && protocol < 29 && is_dir_entry(*flist.files[ndx]) != is_dir_entry(file)) return -1;
    return ndx;
}

// ---------------------------------------------------------------- helpers

void start_filelist_progress(const char *kind) {
    rprintf(FCLIENT, "%s ... ", kind);
    const int64_t expected = nTotalFiles;
    if ((expected > 1000 && opt.verbose >= 2) || (opt.do_progress && expected <= 1000))
        rprintf(FCLIENT, "\n");
    rflush(FCLIENT);
}

// Reports on a link itself unless follow_dirlinks is set and it leads to a directory. A dangling
// link, or one to a file, keeps the link's own data and still returns 0.
int link_stat(const char *path, struct stat *st, int follow_dirlinks) {
    if (lstat(path, st) < 0) return -1;
    if (follow_dirlinks && S_ISLNK(st->st_mode)) {
        struct stat target;
        if (stat(path, &target) == 0 && S_ISDIR(target.st_mode)) *st = target;
    }
    return 0;
}

// "/a/./b/../c" becomes "a/c", and with keep_first_dot "/x/./y" becomes "x/./y". The work is
// purely textual; no link is looked up on disk.
std::string sanitize_path(const std::string &path, bool keep_first_dot) {
    std::vector<std::string_view> parts;
    bool dot_kept = false;
    std::string_view p(path);
    size_t i = 0;
    // After the last element i is one past the size, which ends the loop; a final slash only
    // yields an empty element that is skipped.
    while (i <= p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty()) continue;
        if (elem == ".") {
            if (keep_first_dot && !dot_kept) {
                dot_kept = true;
                parts.push_back(elem);
            }
            continue;
        }
        if (elem == "..") {
            // With nothing left to remove the ".." is simply dropped, which keeps the result from
            // climbing above its start.
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(elem);
    }
    std::string out;
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out.append(parts[k]);
    }
    return out.empty() ? std::string(".") : out;
}

// The text keeps its length: "C:\dir\f" becomes "C//dir/f".
void change_win_filelist(std::string &fname, size_t index) {
    for (size_t i = index; i < fname.size(); ++i) {
        if (fname[i] == ':' && i + 1 < fname.size() && fname[i + 1] == '\\') {
            fname[i] = '/';
            fname[i + 1] = '/';
            ++i;
        } else if (fname[i] == '\\') {
            fname[i] = '/';
        }
    }
}

// Opens and closes the file for each text. Without a files-from list, or when the file cannot be
// opened, the text is silently dropped.
void write_db_log(const std::string &text) {
    if (!opt.files_from) return;
    std::string name = *opt.files_from + "_dbg";
    FILE *fp = fopen(name.c_str(), "a");
    if (!fp) return;
    fprintf(fp, "%s\n", text.c_str());
    fclose(fp);
}

// ---------------------------------------------------------------- files-from line forms

int get_chk_info_from_file_list(std::string &line, ChkInfo &info, ChkTarget *target) {
    // All parsing runs on copies, and line, info and target are assigned together at the end, so a
    // refused line leaves all three untouched.
    std::string work = line;
    ChkTarget t;
    if (target) {
        size_t m = work.find(k_chk_target_marker);
        if (m == std::string::npos) return 0;
        std::string tail = work.substr(m + std::char_traits<char>::length(k_chk_target_marker));
        work.resize(m);
        std::string f[3];
        // The fields are cut from the right, so the target itself may contain "$"; version,
        // repository and link may not.
        if (!take_right_fields(tail, f, 3)) return 0;
        t.target = tail;
        t.repository = f[1];
        if (t.target.empty() || t.repository.empty() || (f[2] != "0" && f[2] != "1")) return 0;
        t.link = f[2][0] - '0';
        // parse_digits takes no sign, so a leading "-" is cut off and the value negated
        // afterwards.
        if (!f[0].empty() && f[0][0] == '-') {
            if (!parse_digits(f[0].substr(1), t.version)) return 0;
            t.version = -t.version;
        } else if (!parse_digits(f[0], t.version)) {
            return 0;
        }
        // Link 0 is accepted only with the repository "NA" and a version above 0.
        if (t.link == 0 && (t.repository != "NA" || t.version <= 0)) return 0;
    }
    // The last colon divides the line, so the path may hold colons of its own: "C:/a.txt:9f$..."
    // gives the path "C:/a.txt" and the checksum "9f".
    size_t colon = work.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string path = work.substr(0, colon), rest = work.substr(colon + 1);
    std::string f[5]; // mtime, size, file seek id, folder seek id, complete-path seek id
    if (!take_right_fields(rest, f, 5)) return 0;
    if (rest.empty()) return 0;
    for (const std::string &s : f)
        if (s.empty()) return 0;
    // With either option on, both the folder and the complete-path seek id must be 32 characters
    // long; the file seek id only has to be non-empty.
    if ((opt.seekid || opt.mdt_list) && (f[3].size() != 32 || f[4].size() != 32)) return 0;
    if (path.empty() || path.back() == '/') return 0;
    ChkInfo ci;
    if (!parse_real(f[0], ci.mtime) || !parse_real(f[1], ci.size)) return 0;
    ci.checksum = rest;
    ci.file_seek_id = f[2];
    ci.folder_seek_id = f[3];
    ci.complete_path_seek_id = f[4];
    info = ci;
    if (target) *target = t;
    line = path;
    return 1;
}

int get_mdt_size_from_file_list(std::string &line, MdtInfo &info) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string path = line.substr(0, colon), rest = line.substr(colon + 1);
    std::string f[3]; // main size, split count, session id
    if (!take_right_fields(rest, f, 3)) return 0;
    // The path has to contain "_config.xml" somewhere, and the time must be exactly 10 digits.
    // "vm_config.xml:1700000000$500$3$42" gives size 500, split count 3 and session 42.
    if (path.find("_config.xml") == std::string::npos || rest.size() != 10) return 0;
    MdtInfo mi;
    if (!parse_digits(rest, mi.mtime) || !parse_digits(f[0], mi.main_size) ||
        !parse_digits32(f[1], mi.split_count) || !parse_digits(f[2], mi.session_id))
        return 0;
    info = mi;
    line = path;
    return 1;
}

int get_session_id_from_file_list(std::string &line, int32_t &split_number, int64_t &session_id) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string path = line.substr(0, colon);
    int64_t sid;
    if (!parse_digits(line.substr(colon + 1), sid)) return 0;
    // The split number is read but stays in the path: "disk_7:42" gives number 7 and session 42,
    // and the line becomes "disk_7".
    size_t us = path.rfind('_');
    int32_t number;
    if (us == std::string::npos || !parse_digits32(path.substr(us + 1), number)) return 0;
    split_number = number;
    session_id = sid;
    line = path;
    return 1;
}

int get_mdt_size_info_from_file_list_sync_check(std::string &line, SyncCheckInfo &info) {
    size_t colon = line.rfind(':');
    if (colon == std::string::npos) return 0;
    std::string path = line.substr(0, colon), rest = line.substr(colon + 1);
    std::string f[2]; // size, count
    if (!take_right_fields(rest, f, 2)) return 0;
    if (rest.size() != 10) return 0;
    SyncCheckInfo si;
    int32_t count;
    if (!parse_digits(rest, si.mtime) || !parse_digits(f[0], si.size) || !parse_digits32(f[1], count) ||
        count > 10000)
        return 0;
    si.count = count;
    // Exactly one leading space is removed; further ones count as part of the name.
    if (!path.empty() && path[0] == ' ') path.erase(0, 1);
    info = si;
    line = path;
    return 1;
}

} // namespace vomra
