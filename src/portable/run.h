// The state of one portable run and the pieces the backup, restore, version
// and deletion flows share: the drive and free-space tests, pause requests,
// the path key, and the queue that codes and writes chunks on worker threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <sys/stat.h>

#include "portable/store_file.h"
#include "protect/cipher.h"
#include "transfer/checksum.h"
#include "util/raw_buffer.h"

namespace vomra {

// Result of one file.
enum PortableResult : int {
    PR_IGNORED = -1,
    PR_FAILED = 0,
    PR_DONE = 1,
    PR_IN_SYNC = 2,
    PR_STOP = 3,
};

struct PortableRun {
    std::string user;       // usrname
    std::string p;          // portable_dest_path, cleaned (P)
    std::string store_name; // m: the last component of P (backups)
    bool flat = false;      // the list began with "LIST_OF_FILES"
    AesKey path_enc, path_dec;

    int done = 0, in_sync = 0, failed = 0;
    bool stopped_no_space = false;
    bool stopped_device = false;
    int64_t size_used = 0;       // bytes written since free space was last measured
    int64_t disk_avail_size = 0; // free bytes at that time
    int64_t in_flight = 0;       // bytes queued but not yet written
    std::string space_path;      // where free space is measured
};
extern PortableRun prun;

// Counts a file's result (done, in sync, failed; -1 and 3 count nothing).
void count_result(int result);

// --- Drive, space and pauses.

// 1 when the drive holding `p` is reachable: `p` is walked up one component
// at a time until a prefix exists, or until an error other than not-a-folder,
// not-found, bad-descriptor, permission-denied or bad-address. With
// `report` an unreachable drive prints "error: device is not connected".
int check_if_device_connected(const std::string &p, bool report);
// The backup's test: two tries five seconds apart, then a reporting test.
int device_reachable_after_waits(const std::string &p);

// Free bytes (block size times free blocks) of the file system of `path`;
// -1 when it cannot be measured.
int64_t measure_free_space(const std::string &path);
// True when `needed` more bytes fit: measures again when the known free
// space is short (and restarts the written-bytes count).
bool space_available(int64_t needed);

// Tests replace the measurement and the waits (nullptr restores them).
using FreeSpaceProbe = int64_t (*)(const std::string &path);
FreeSpaceProbe set_free_space_probe(FreeSpaceProbe probe);
using PortableSleeper = void (*)(int milliseconds);
PortableSleeper set_portable_sleeper(PortableSleeper sleeper);
void portable_sleep(int milliseconds);

// With "--bw-file": on every twentieth call the file is read (up to 4
// bytes, a decimal number); while it holds -1 the run waits 5 seconds and
// reads it again.
void check_for_pause_request();
// Where relative "--bw-file" names are also looked for (the folder the run
// started in).
void set_pause_start_dir(const std::string &dir);
void reset_pause_requests();

// --- Names.

// The framed path ciphertext of `plain` under the path key; false when it
// cannot be made (empty, or too long for the four-digit length).
bool frame_store_path(const std::string &plain, std::string &framed);
// The report line of a path that cannot be framed.
std::string framing_failure(const std::string &plain);
// The plain path of a framed ciphertext; false when it does not decrypt.
bool unframe_store_path(const std::string &framed, std::string &plain);

// Creates the folder `dir` and the folders above it (the user's file
// creation mask applies). Folders made or found earlier in the run are not
// asked for again, unless `again` (a folder known to exist has gone). 0, or
// -1 with errno.
int make_store_dirs(const std::string &dir, bool again = false);

// Sets the permission bits, owner and group and modification time of `fd`
// from `st` (errors are not reported: the run goes on without them).
void copy_attributes(int fd, const struct stat &st);

// --- The chunk queue: chunks of any number of files are coded or decoded on
// worker threads while the caller reads on; what each file's chunks produce
// is handed back on the caller's thread in queue order, and so are the
// actions queued between them, so that every report line keeps its place.

struct ChunkJob {
    // In: the plain chunk (coding) or the ciphertext (decoding).
    RawBuffer in;
    int32_t len = 0;
    int32_t compressed_len = 0; // decoding: the chunk's compressed length
    bool large = false;         // coding: fill a block record
    int64_t pos = 0;            // file position of the plain chunk
    int64_t version = 0;
    sum_buf record;             // coding: filled; decoding: the stored record to check
    bool check_record = false;  // decoding: the ciphertext must match record.compressed_sum2
    bool deflate = true;        // coding: deflate before encrypting
    Md5Stream *digest = nullptr; // takes the plain bytes (coding: the input, decoding: the
                                 // output), in queue order
    // Out.
    RawBuffer out;
    int out_len = 0; // coded length, or plain length, or a negative error
    int out_clen = 0;
};

class ChunkQueue {
  public:
    enum class Mode { code, decode };
    // `key` is the data key (encrypting or decrypting); with `deflate` the
    // coding deflates.
    ChunkQueue(Mode mode, const AesKey &key);
    ~ChunkQueue();
    ChunkQueue(const ChunkQueue &) = delete;
    ChunkQueue &operator=(const ChunkQueue &) = delete;

    // The job to fill next (its buffers are kept from earlier chunks; `in`
    // must hold `len` bytes), then submit() queues it. `done` runs on the
    // caller's thread, in queue order, with the worked job.
    ChunkJob &next();
    void submit(std::function<void(ChunkJob &)> done);
    // Queues an action that runs in queue order.
    void later(std::function<void()> action);
    // Queues a whole job: `work` runs on a worker thread with that worker's
    // data key, then `done` on the caller's thread in queue order. `work`
    // touches only what the task owns (no report, no run state).
    void submit_task(std::function<void(const AesKey &)> work, std::function<void()> done);
    // An action that runs in queue order before the next job queued (or at
    // the end): it takes no slot of its own.
    void before_next(std::function<void()> action);
    // Runs everything queued.
    void drain();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The run's queue: opened once the data key is loaded, drained and closed
// before the summary.
void open_portable_queue(ChunkQueue::Mode mode, const AesKey &key);
ChunkQueue &portable_queue();
void close_portable_queue();

} // namespace vomra
