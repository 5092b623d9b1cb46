// List-driven checks: the client reads a "--files-from" list, sends what the
// server needs about each listed item, and prints the server's verdicts.
//
//   --items-status3    up to 4000 paths ("/" put in front of a relative one),
//                      five per coded chunk, then int 0; reply: coded chunks
//                      of report lines, then a status int
//   --sync-check       "/path:mtime$size$count" entries (time and size of the
//                      local file unless --no-stat), five per coded chunk,
//                      then int 0; reply as above
//   --mdt-check,       entries with checksum, seek ids and the stored target,
//   --create-link      five per dedup record (a long framed ciphertext), then
//                      int 0; reply: dedup records of verdict lines, status
//   --checksum-check   each list line as a plain string, then int -1; reply:
//                      coded chunks, then a status int (-3: all links made)
//   --create-link with --debug-request
//                      per listed local file: plain server path, plain
//                      content checksum, mtime and size (long ints), two
//                      plain seek ids; then int -1; reply as for the checksum
//                      check
//   --verify-files2,3  framed paths; after every 1000 the verdicts of that
//                      batch are read (coded chunks up to int 0) before more
//                      are sent; then int -1 and the verdicts of the last
//                      partial batch
//   --integrity,       (before the argument lines) plain user names, then
//   --cancel           int -1; reply: one plain string
//   --fileindex-last   reply: int n and a framed string of n bytes
//
// The handlers return once the reply is read (the dispatcher ends the run
// with 0); decoding failures end the run through the exit routine.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

void process_item_status(int f_in, int f_out);
void process_sync_check_request(int f_in, int f_out);
void process_mdt_request(int f_in, int f_out);
void process_checksum_request(int f_in, int f_out);
void process_dedup_request_create_check_sum(int f_in, int f_out);
void verifyfiles2_input_files_list(int f_in, int f_out);
// The verdicts of one verification batch.
void display_verify_files_info(int f);
void send_integrity_user_list(int f_in, int f_out);
void process_app_fileindex_last_update_request(int f_in, int f_out);

// Lines of a verification list sent before their verdicts are read.
inline constexpr size_t k_verify_batch = 1000;
// Lines a status or check request sends at most.
inline constexpr size_t k_status_lines_max = 4000;

// A dedup entry of a listed local file.
struct dedup_struct {
    std::string file_path, file_chk;
    std::string full_path_seek_id, folder_seek_id, complete_seek_id;
    int64_t file_mdt = 0, file_size = 0;
};

// The seek ids of a server path: MD5 texts of its base name, of its folder
// with a "/" after it, and of the whole path.
void fill_seek_ids(const std::string &full_path, dedup_struct &d);

} // namespace vomra
