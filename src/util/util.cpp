/*
 * Path, directory, time and descriptor helpers that share no state of their own. The path helpers
 * work on text alone, except that full_fname asks current_dir for the prefix of a relative name
 * and create_directory_path calls mkdir. The descriptor helpers work at the file's current offset
 * and leave the descriptor open for the caller. Failure is told through the return value, with
 * errno kept where a system call set it.
 */
#include "util/util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vomra {

// Splits the name at slashes and uses `parts` as a stack, so a collapsed ".." simply pops its
// parent. With the flag, "/a/../../b" gives "/b", while the relative "a/../../b" gives "../b": its
// second ".." has nothing left to remove and is kept.
std::string clean_fname(const std::string &name, int flags) {
    const bool absolute = !name.empty() && name[0] == '/';
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < name.size()) {
        size_t j = name.find('/', i);
        if (j == std::string::npos) j = name.size();
        std::string elem = name.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == ".." && (flags & CFN_COLLAPSE_DOT_DOT)) {
            // A ".." already kept is no parent to remove, otherwise "../.." would shrink to ".".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue; // nothing above the root
        }
        parts.push_back(std::move(elem));
    }
    std::string out;
    if (absolute) out.push_back('/');
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k) out.push_back('/');
        out.append(parts[k]);
    }
    if (out.empty()) out.push_back('.');
    return out;
}

// Cuts the path at each slash from left to right, so a parent exists before its child is made.
// "a/b/c" makes "a" and "a/b"; "a/b/c/" makes "a/b/c" as well.
int create_directory_path(const std::string &path, mode_t mode) {
    size_t start = 0;
    if (path.compare(0, 2, "./") == 0)
        start = 2;
    else if (!path.empty() && path[0] == '/')
        start = 1;
    for (size_t pos = path.find('/', start); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        // The second slash of a pair as in "a//b" ends no new element.
        if (pos == 0 || path[pos - 1] == '/') continue;
        std::string prefix = path.substr(0, pos);
        if (mkdir(prefix.c_str(), mode) < 0 && errno != EEXIST) return -1;
    }
    return 0;
}

bool is_trim_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trim(const std::string &text) {
    size_t b = 0, e = text.size();
    while (b < e && is_trim_space(text[b])) ++b;
    while (e > b && is_trim_space(text[e - 1])) --e;
    return text.substr(b, e - b);
}

std::string timestring(time_t t) {
    struct tm tm {};
    localtime_r(&t, &tm);
    char buf[64];
    strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
    return buf;
}

std::string current_dir() {
    char buf[4096];
    return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

std::string full_fname(const std::string &name) {
    std::string out = "[";
    if (name.empty() || name[0] != '/') {
        std::string cwd = current_dir();
        out += cwd;
        // In the root directory the slash is already there; a second would show "[//name]".
        if (cwd != "/") out += '/';
    }
    out += name;
    out += ']';
    return out;
}

void msleep(int ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // On interruption nanosleep stores the time left in `ts`, so the next round sleeps only the
    // remainder.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

void skip_bom_fd(int fd) {
    unsigned char b[2];
    ssize_t n = read(fd, b, 2);
    if (n == 2 && b[0] == 0xEF && b[1] == 0xBB) {
        unsigned char c;
        if (read(fd, &c, 1) == 1) return;
    } else if (n == 2 && b[0] == 0xFE && b[1] == 0xFF) {
        return;
    } else if (n == 2 && b[0] == 0x00 && b[1] == 0x00) {
        unsigned char c[2];
        if (read(fd, c, 2) == 2) return;
    }
    // The bytes read as a probe belong to the content when no mark matched, so the offset goes
    // back to the start.
    lseek(fd, 0, SEEK_SET);
}

std::vector<std::string> split_lines(std::string_view text, std::string_view ends) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find_first_of(ends, start);
        if (end == std::string_view::npos) end = text.size();
        lines.emplace_back(text.substr(start, end - start));
        // Steps over one end character only: "a\n\nb" yields "a", "" and "b", and "a\n" yields
        // just "a".
        start = end + 1;
    }
    return lines;
}

bool write_all(int fd, const void *data, size_t len) {
    const char *p = static_cast<const char *>(data);
    while (len) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so one is supplied for the caller's message.
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace vomra
