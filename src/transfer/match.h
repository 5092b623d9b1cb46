// The block matcher. In a backup it finds the blocks of the server's stored
// version in the local file and sends everything else as literal data; in a
// restore it finds the blocks of the server's version in an old local copy
// and reports each one held, so that the server sends only the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transfer/checksum.h"
#include "transfer/fileio.h"

namespace vomra {

class ChunkPipe;

// Per-file and total counters of the matcher.
struct MatchCounters {
    int32_t hash_hits = 0, false_alarms = 0, matches = 0;
    int32_t total_hash_hits = 0, total_false_alarms = 0, total_matches = 0;
};
extern MatchCounters match_counters;

// The server builds the new version in place over the stored one: a block
// may be taken from before the current position only when it is there already.
extern bool updating_basis_file;

// Fills the bucket table for `s` and links each record into its bucket's
// chain (ascending order within a chain).
void build_hash_table(sum_struct &s);

// What the backup matcher needs to know about the file it sends.
struct SendFileInfo {
    std::string fname;             // name shown in progress lines
    int64_t version = 0;           // version stamp of this upload
    std::string initial_checksum;  // checksum from the files-from line, or "NA"
    std::string seek_id;           // complete-path seek id, or "NA"
    bool no_deflate = false;       // send chunks stored, without deflate
    bool mapped = false;           // a file with content was mapped (updates are shown on the way)
};

// Called with the outcome once a file's end has been sent (1: sent whole).
using FileDone = std::function<void(int ok)>;

// Sends one file (`len` bytes, read through `buf`) against the block list
// `s`: the token stream, the end token, the 16-byte transfer checksum and the
// file's MD5 text. Returns 1, or 0 after a failure (the file then ends with
// the end token, a checksum the server rejects and an empty MD5 text). With
// `pipe` (the sender run's), everything goes through it and the file's end is
// sent when the pipe gets there: the result is then 1, and `done` (called
// only then) tells the outcome.
int match_sums(int f, sum_struct &s, map_struct &buf, int64_t len, const SendFileInfo &info,
               ChunkPipe *pipe = nullptr, FileDone done = nullptr);

// Searches the old local copy `buf` (`len` bytes) for the blocks of `s`
// (hash table built by the caller): writes the index of every block found
// (never the last block of the list) to `f_out` and, when `fd` is open, puts
// the block's bytes at its stored offset of the new file. Each block is
// reported at most once. `display_offset` grows by each block reported;
// `held` (when given) receives the index of each block reported.
// Returns 1, or 0 when the old copy could not be read completely.
int hash_search_for_restore(int f_out, sum_struct &s, map_struct &buf, int64_t len, int fd, int64_t total_size,
                            int64_t &display_offset, const std::string &fname, int nProgress,
                            std::vector<int32_t> *held = nullptr);

// "total: matches=..." at verbosity above 1.
void match_report();

} // namespace vomra
