// File-list entries. One entry per file, directory or link of a transfer;
// both ends index the list by number.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/types.h>

namespace vomra {

// Entry flags.
enum FlistFlags : uint8_t {
    FLAG_TOP_DIR = 0x01,    // top-level directory of the transfer
    FLAG_MOUNT_POINT = 0x04, // not descended into
    FLAG_CONTENT_DIR = 0x08, // lies inside a top-level directory received with recursion
    FLAG_REQUESTED = 0x10,   // receiver: the generator asked the server for the file's data
    FLAG_ANSWERED = 0x20,    // receiver: the answer to that request came (or is known never to come)
    FLAG_MISSING_DIR = 0x40, // receiver: a directory that could not be created (its subtree is skipped)
};

struct file_struct {
    // Which member is used depends on the entry type: devices use `rdev`,
    // regular files `sum` when whole-file checksums are exchanged, symlinks `link`.
    dev_t rdev = 0;
    std::string sum;
    std::string link;

    int64_t length = 0;              // a removed entry: distance to the previous live entry
    std::string basename;            // empty: the entry was removed by cleaning
    std::string dirname;             // directory part ("" for none; "/" for a name directly under the root)
    std::string full_file_checksum;  // from the files-from line (sender)
    std::string complete_path_seek_id;
    std::string root;                // sender: the directory the name is relative to (absolute)
    int depth = 0;                   // receiver: directory elements of the name; a removed
                                     // entry: distance to the next live entry (lookup)
    time_t modtime = 0;
    uint32_t uid = 0, gid = 0;
    mode_t mode = 0;
    int file_presence = 0;
    int file_versions = 0;
    int thumb_exists = 0;
    int trash_flag = 0;
    int64_t localname = 0;           // version stamp of an earlier upload
    int64_t file_index = 0;
    int is_dir = 0;
    int64_t save_time = 0;
    int netpath = 0;
    uint8_t flags = 0;
};

// The entry's full name: dirname + "/" + basename (no second "/" when the
// dirname already ends in one), or the basename alone.
std::string f_name(const file_struct &file);

// An entry removed by cleaning keeps its place in the list without a name.
inline bool is_cleared(const file_struct &file) { return file.basename.empty(); }

// A thumbnail's name contains "_THINT", "_THSML", "_THTIN" or "_THVID" and
// its first occurrence ends the name.
bool is_thumbnail_name(const std::string &name);

} // namespace vomra
