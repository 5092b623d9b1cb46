// Local directory tools that run without a server: "--getDirSize" prints the
// total size of the regular files below a folder, "--getDirList" writes a
// JSON listing of a folder into output files of at most a given number of
// entries. Both read their parameters from a request file, skip items that
// match the regular expressions of an exclusion file, and hold an exclusive
// lock on a pid file while they run.
//
// Request file: one "--name=value" parameter or flag per line ("\n" and
// "\r" line ends). A parameter is recognised by its name appearing in the
// text before the first "="; the flags must make up the whole line.
//
//   --pid-path=FILE        both   pid file to lock (required)
//   --dir-name=DIR         both   folder to measure or list (required)
//   --exclude-file=FILE    both   exclusion patterns (an unreadable file is ignored)
//   --output-file=PATH     list   base path of the output files (required)
//   --error-file=FILE      list   receives the per-entry error lines (required)
//   --split-count=N        list   entries per output file (default 10000)
//   --excluded-list=FILE   list   receives one line per excluded item
//   --recursive            list   descend into subfolders
//   --include-dir          list   list folders as entries too
//   --includeModDateTime   list   add each entry's modification time
//
// Exclusion file: a line "PARTIAL_EXCLUDE_STRING" makes the next line the
// partial pattern, "FULL_EXCLUDE_STRING" the full-path pattern (for the size
// tool a line containing the marker is enough). Patterns are POSIX extended
// regular expressions matched anywhere in an entry's full path; an empty one
// excludes nothing. At most 10 lines (size tool: 32) of at most 127
// characters; a longer file is refused.
//
// Output files (listing): each is one JSON document
//   {"folderData":[{"folderPath":"DIR"},{"folderList":[ENTRY},ENTRY},...{"name":"","size":""}]}]}
// where an entry is {"name":..,"size":..[,"type":"F"|"D"][,"mtime":..] and
// every value is a string. A file is written at the output path and, once
// finished, renamed to OUTPUT_1, OUTPUT_2, ...; a file is finished as soon
// as it holds the split count of entries, so a listing whose entry count is
// a multiple of it ends with a file that has none.
#pragma once

#include <string>

namespace vomra {

// Runs the tool named by `tool` ("--getDirSize" or "--getDirList") on its
// request file; returns the exit code (0, or 1 after a failure that stopped
// the run, with its message on the error channel). The pid lock is released
// on return.
int perform_request(const std::string &tool, const std::string &request_file);

// Prints the help of a tool on the output channel.
void display_help(const std::string &tool);

} // namespace vomra
