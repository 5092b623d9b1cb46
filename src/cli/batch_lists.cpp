// The temporary lists of the batch drivers: their names, making and removing
// them, writing entries to them, and reading the files-from list.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/batch.h"
#include "cli/batch_internal.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

using namespace batch_detail;

namespace {

// Longest list line kept; the rest of a longer line is dropped (the session
// cuts its lines shorter still).
constexpr size_t k_list_line_max = 8192;
constexpr size_t k_read_buffer = 65536;
constexpr const char *k_temp_folder = "klq_temp";

// Gives a prefix that names can be appended to directly: it starts and ends with "/". The folder
// in opt.chkfile_from wins over the current directory, and a value of "tmp" becomes "/tmp/".
std::string work_dir() {
    std::string dir = opt.chkfile_from.value_or("");
    if (dir.empty()) dir = current_dir();
    if (dir.empty() || dir[0] != '/') dir = "/" + dir;
    if (dir.back() != '/') dir += '/';
    return dir;
}

// Creates the first free "<base>_NNNNN"; the number, or -1.
int create_numbered(const std::string &base, int &fd, std::string &name) {
    for (int i = 0; i < k_temp_list_names; ++i) {
        std::string candidate = base + suffix_of(i);
        // O_EXCL makes the open fail on a name that is already taken, so an existing list is never
        // opened and overwritten here.
        int f = open(candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f >= 0) {
            fd = f;
            name = candidate;
            return i;
        }
        // Only a taken name is a reason to try the next number; another error would most likely
        // repeat for every candidate.
        if (errno != EEXIST) break;
    }
    rprintf(FINFO, "%s", rerr_name(MSG_TEMP_FILE_FAILED));
    return -1;
}

// Entries written to the current list wait here and go out in large
// writes; the list is complete whenever it is closed or rewound.
std::string list_pending;
constexpr size_t k_list_write = 65536;

void flush_list_text() {
    if (list_pending.empty()) return;
    const bool ok = write_all(opt.filesfrom_fd, list_pending.data(), list_pending.size());
    // Emptied before the result is looked at, so that a flush during the ending does not try the
    // same failed write again.
    list_pending.clear();
    if (!ok) {
        rprintf(FINFO, "error in writing file list %s\n", strerror(errno));
        stop_run(0);
    }
}

} // namespace

namespace batch_detail {

// The flush has to come before the close, or the waiting entries would end up in the next list.
// Standard input is not closed.
void close_current_list() {
    flush_list_text();
    if (opt.filesfrom_fd > STDIN_FILENO) close(opt.filesfrom_fd);
    opt.filesfrom_fd = -1;
}

void remove_list(const std::string &name) {
    // unlink fails on an empty name with ENOENT, and the second attempt would then aim at the
    // working directory itself.
    if (name.empty()) return;
    if (unlink(name.c_str()) < 0 && errno == ENOENT) unlink((work_dir() + name).c_str());
}

std::string suffix_of(int number) {
    char buf[16];
    // 7 becomes "_00007": six characters, the length parse_suffixes insists on.
    snprintf(buf, sizeof buf, "_%05d", number);
    return buf;
}

std::optional<std::vector<std::string>> parse_suffixes(const std::string &text) {
    std::vector<std::string> out;
    if (text.empty() || text.size() > k_suffix_text_max) return std::nullopt;
    size_t start = 0;
    // With "<=" a trailing "\n" still yields one last, empty piece, so "_00001\n" is refused as a
    // whole.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string s = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // The length and digit tests come first, so stoi sees exactly five digits and can neither
        // throw nor overflow: "_00012" gives 12.
        if (s.size() != 6 || s[0] != '_' || s.find_first_not_of("0123456789", 1) != std::string::npos ||
            std::stoi(s.substr(1)) >= k_temp_list_names)
            return std::nullopt;
        out.push_back(s);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

void write_list_text(const std::string &text) {
    list_pending += text;
    if (list_pending.size() >= k_list_write) flush_list_text();
    // Text that still waits in list_pending counts as written.
    st.list_empty = false;
}

void rewind_batch_list() {
    // Without the flush, the waiting entries would later be written over the start of the list.
    flush_list_text();
    if (opt.filesfrom_fd >= 0) lseek(opt.filesfrom_fd, 0, SEEK_SET);
}

bool list_can_be_batched() {
    return opt.files_from && *opt.files_from != "-" && !opt.filesfrom_host;
}

// The descriptor stays the caller's to close. The reader reads ahead, so a second walk needs an
// lseek and a new LineReader.
LineReader::LineReader(int fd) : fd_(fd), buf_(k_read_buffer) {}

int LineReader::next(std::string &line) {
    line.clear();
    bool any = false;
    while (true) {
        if (pos_ == len_) {
            // A last line without "\n" still counts: "a\nb" gives "a", then "b", then the end,
            // while "a\n" gives "a" and the end.
            if (eof_) return any ? 1 : 0;
            ssize_t n = read(fd_, buf_.data(), buf_.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return -1;
            if (n == 0) {
                eof_ = true;
                continue;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(n);
        }
        const char *start = buf_.data() + pos_;
        const char *nl = static_cast<const char *>(memchr(start, '\n', len_ - pos_));
        size_t take = nl ? static_cast<size_t>(nl - start) : len_ - pos_;
        // With 8000 characters already held and 500 more in the buffer, 192 are kept. pos_ still
        // moves past all 500, so the dropped rest does not turn up as a line of its own.
        size_t room = k_list_line_max > line.size() ? k_list_line_max - line.size() : 0;
        line.append(start, std::min(take, room));
        any = true;
        pos_ += take;
        if (nl) {
            ++pos_;
            return 1;
        }
    }
}

[[noreturn]] void unreadable_list() {
    if (opt.xml_output)
        rprintf(FINFO, "<item op_status=\"failed\" desc=\"unable to read --files-from file\"/>\n");
    else
        rprintf(FINFO, "@ERROR: failed, reason:unable to read --files-from file\n");
    stop_run(0);
}

int open_list_for_walk() {
    int fd = open(opt.files_from->c_str(), O_RDONLY | O_CLOEXEC);
    // unreadable_list does not return, so callers get a usable descriptor and need no check.
    if (fd < 0) unreadable_list();
    skip_bom_fd(fd);
    return fd;
}

bool next_entry(LineReader &reader, std::string &entry) {
    std::string line;
    int got = reader.next(line);
    if (got < 0) unreadable_list();
    if (got == 0) return false;
    std::string e = line.substr(0, line.find('\r'));
    // A blank line is no entry, wherever it stands (the line feed that ends
    // the last line starts no line of its own).
    if (trim(e).empty()) {
        rprintf(FERROR, "invalid entry found in --files-from file\n");
        stop_run(0);
    }
    entry = remove_the_dots_reference(e);
    return true;
}

} // namespace batch_detail

// Works on the text alone: ".." is dropped and does not cancel the element before it, so
// "/a/../b//c/" becomes "/a/b/c/". A relative path made only of dots comes out empty.
std::string remove_the_dots_reference(const std::string &path) {
    std::string out = !path.empty() && path[0] == '/' ? "/" : "";
    size_t start = 0;
    bool first = true;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        std::string elem = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!elem.empty() && elem != "." && elem != "..") {
            if (!first) out += '/';
            out += elem;
            first = false;
        }
        if (end == std::string::npos) break;
        start = end + 1;
    }
    // The test of `first` keeps "/" from becoming "//".
    if (!first && !path.empty() && path.back() == '/') out += '/';
    return out;
}

std::string temp_list_base(const std::string &files_from) {
    std::string name = remove_the_dots_reference(files_from);
    while (!name.empty() && name[0] == '/')
        name.erase(0, 1);
    // Without relative paths only the last element names the list: "lists/day.txt" becomes
    // "day.txt".
    if (opt.relative_paths <= 0)
        name = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    const std::string base = work_dir() + k_temp_folder + "/" + name;
    // The open in create_numbered makes files but no directories, so the path is prepared here.
    create_directory_path(base, 0700);
    if (opt.verbose > 3) rprintf(FINFO, "chkfilename = %s\n", base.c_str());
    return base;
}

// Returns the descriptor, which the caller must store in opt.filesfrom_fd. On -1 both `tmp_name`
// and the current list are as before.
int OpenTempFileName(const std::string &list_name, std::string &tmp_name) {
    int fd;
    std::string name;
    if (create_numbered(list_name, fd, name) < 0) return -1;
    // The current list is given up only when its successor exists, so that
    // a run that cannot batch still has its list.
    close_current_list();
    tmp_name = name;
    return fd;
}

// Returns the number behind the suffix, not the descriptor. st.list_base must be set first.
int get_tmp_file_list(int &fd, std::string &name) {
    return create_numbered(st.list_base, fd, name);
}

void unlink_filelist(const std::string &name) {
    close_current_list();
    remove_list(name);
}

} // namespace vomra
