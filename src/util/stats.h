// Transfer statistics of this process.
#pragma once

#include <cstdint>
#include <ctime>

namespace vomra {

struct stats_struct {
    int64_t total_size = 0;             // total size of the files in the file list
    int64_t total_transferred_size = 0; // size of the files actually transferred
    int64_t total_written = 0;          // bytes written to the peer
    int64_t total_trfsize = 0;          // cumulative transferred size in progress lines
    int64_t total_read = 0;             // bytes read from the peer
    int64_t literal_data = 0;           // literal (unmatched) data bytes
    int64_t matched_data = 0;           // bytes matched against the basis file
    int64_t flist_buildtime = 0;        // file-list build time, ms
    int64_t flist_xfertime = 0;         // file-list transfer time, ms
    int32_t flist_size = 0;
    int32_t num_files = 0;
    int32_t num_directories = 0;
    int32_t num_sync_files = 0;
    int32_t num_transferred_files = 0;
    int32_t current_file_index = 0;
};

extern stats_struct stats;
extern int64_t total_read, total_written; // copied from stats at the end of a run
extern time_t starttime, endtime;

} // namespace vomra
