// Pieces the batch drivers share (batch.cpp: the children and the key pipe;
// batch_lists.cpp: the temporary lists and their reading; batch_upload.cpp
// and batch_restore.cpp: the two drivers). Only the batch driver's files
// include this header; everything else uses cli/batch.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "cli/batch.h"
#include "cli/client.h"

namespace vomra::batch_detail {

struct BatchState {
    int64_t backedup_files = 0;     // nTotalFiles when the last child was forked
    std::string files_from_tmp;     // upload batch list
    std::string files_from_tmp_res; // restore batch list
    std::string list_base;          // base name of the restore list files
    std::string tmpname_buf;        // suffixes of the restore list files, "\n" between them
    int dir_flag_for_restore = 0;
    int pass_pipe[2] = {-1, -1};
    int restore_list_fd = -1;                // the restore list file being walked
    bool list_empty = true;                  // nothing written to the current batch list yet
    int restore_lists_made = 0;              // restore batch lists made by the walkers
    bool partial_child = false;              // a batch child ended with 23
    pid_t running_child = -1;                // the batch child being waited for
    std::vector<std::string> received_lists; // list files a list session has not handed over yet
    std::string portable_remote;             // remote part of a portable download's source
    BatchSession session = start_client;
};
extern BatchState st;

// --- batch.cpp: ends of the run, the key pipe and the batch children.

// Documented plain endings of the drivers: the temporary lists go and the
// code is not mapped (these runs end with 0 even after a report on FERROR,
// because the calling application reads the text).
[[noreturn]] void stop_run(int code);

void make_key_pipe();
void close_key_pipe();

// Forks a batch child (g_tpid becomes its pid in the parent).
pid_t fork_batch_child();
// One session over `list` ("" keeps the files-from list as it is).
[[noreturn]] void run_batch_child(std::vector<std::string> &args, int dir_flag, const std::string &list,
                                  bool hands_keys);
// Waits for a batch child; its exit code (15/16 for a death by signal).
int wait_batch_child(pid_t pid);
// A child that ended with 0 or 23 lets the run go on; 23 is kept for the
// run's own ending. Any other ending stops the run with the child's code.
void check_batch_child(int code);
// A child for the full upload batch list, or for the full restore batch list.
void need_to_fork_client(std::vector<std::string> &args, int dir_flag);
void need_to_fork_client_for_restore(std::vector<std::string> &args, int dir_flag);

// --- batch_lists.cpp: temporary lists, their names and their reading.

void close_current_list();
// Removes `name`, or the same name below the working directory for
// temporary files when `name` itself does not exist.
void remove_list(const std::string &name);
// "_NNNNN" for `number`.
std::string suffix_of(int number);
// The suffixes of the restore list files, or nothing when the text is not
// a list of "_NNNNN" joined by "\n".
std::optional<std::vector<std::string>> parse_suffixes(const std::string &text);
// Appends `text` to the current batch list; a failed write ends the run.
void write_list_text(const std::string &text);
void rewind_batch_list();
// Only a local list that can be read twice is cut into batches.
bool list_can_be_batched();

// Reads a file line by line through a fixed buffer.
class LineReader {
  public:
    explicit LineReader(int fd);
    // 1: a line (without its "\n"); 0: the end; -1: a read error (errno).
    int next(std::string &line);

  private:
    int fd_;
    std::vector<char> buf_;
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

// The files-from list cannot be read: reported, and the run ends with 0.
[[noreturn]] void unreadable_list();
// Opens the files-from list for a walk (after its byte-order mark).
int open_list_for_walk();
// The next entry of the files-from list: the line up to its first carriage
// return, "." and ".." elements removed. Blank lines are passed over at the
// end of the list; a blank line with entries after it ends the run.
bool next_entry(LineReader &reader, std::string &entry);

// --- batch_upload.cpp

// A portable download (its source carries a remote part the walkers set aside).
bool portable_download();
// Puts the remote part of a portable download back in front of args[si].
void put_back_remote_part(std::vector<std::string> &args, size_t si);

// --- batch_restore.cpp

void close_restore_list();

} // namespace vomra::batch_detail
