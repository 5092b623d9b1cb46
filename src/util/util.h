// Small shared helpers: path normalisation, directory creation, trimming,
// time texts and sleeping.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace vomra {

enum CleanFlags : int {
    CFN_COLLAPSE_DOT_DOT = 1, // remove ".." elements together with their parent
};

// Normalises a path: repeated "/" collapse, "." elements and a trailing "/"
// go, an empty result becomes "."; with CFN_COLLAPSE_DOT_DOT a ".." element
// removes the element before it (never above the start of the path).
std::string clean_fname(const std::string &name, int flags = 0);

// Creates every directory of `path` with `mode` (the last element too when
// the path ends in "/"); a leading "/" or "./" is skipped and existing
// directories are accepted. Returns 0, or -1 with errno set.
int create_directory_path(const std::string &path, mode_t mode = 0777);

// The lines of `text`: each ends at one of the characters of `ends` (not
// kept); a last line without an end counts when it is not empty.
std::vector<std::string> split_lines(std::string_view text, std::string_view ends = "\n");

// Strips spaces, tabs, line feeds, vertical tabs, form feeds and carriage
// returns at both ends.
std::string trim(const std::string &text);
bool is_trim_space(char c);

// Local time as "%Y/%m/%d %H:%M:%S".
std::string timestring(time_t t);

// A file name as messages show it: "[" + (current directory + "/" unless the
// name is absolute) + name + "]".
std::string full_fname(const std::string &name);

// Waits `ms` milliseconds, resuming after interruptions.
void msleep(int ms);

// The current working directory ("" when it cannot be read).
std::string current_dir();

// Skips a byte-order mark at the start of `fd`: EF BB BF, FE FF or 00 00 xx xx.
// Leaves the descriptor just past the mark, or at 0 when there is none.
void skip_bom_fd(int fd);

// Writes all `len` bytes to `fd`, resuming after interruptions and short
// writes. False with errno set when a write fails (EIO when it wrote
// nothing).
bool write_all(int fd, const void *data, size_t len);

} // namespace vomra
