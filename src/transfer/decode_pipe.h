// The incoming coded chunks of restored files, decoded on worker threads.
//
// Decrypting and inflating a chunk is most of what a restore costs the
// client, the transfer checksum over the coded bytes the next largest part.
// The pipe queues the coded chunks in stream order; workers decode them in
// any order and take the transfer checksum (sum_update) strictly in order;
// the file's sink gets the decoded chunks in queue order as they complete,
// so the file is written exactly as if decoded in line. Each chunk carries
// what it must decode to (transfer/restore_check.h); the workers check it
// while they decode, so the sink gets a verdict with the bytes.
//
// One pipe serves a whole run, one file after the other: begin_file() gives
// the file's sink, end_file() waits for the file's chunks and lets the sink
// go. While chunks of a file are queued the workers alone touch the transfer
// checksum; the caller drains before reading it or starting another file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "protect/cipher.h"
#include "transfer/restore_check.h"
#include "util/ordered_pipe.h"
#include "util/raw_buffer.h"

namespace vomra {

class DecodePipe final : private OrderedPipe::Jobs {
  public:
    // A decoded chunk: `len` plain bytes, or the decoder's error (< 0); `pos`
    // is the place given with it (-1: right after the previous chunk);
    // `verdict` the outcome of its check.
    struct Chunk {
        const unsigned char *plain;
        int len;
        int64_t pos;
        const ChunkCheck &check;
        ChunkVerdict verdict;
    };
    // Called on the caller's thread in queue order; false drops the rest of
    // the file's chunks (they never reach the sink).
    using Sink = std::function<bool(const Chunk &)>;

    // Null when no worker thread can be had (or another pipe is open); the
    // caller then decodes in line.
    static std::unique_ptr<DecodePipe> open(const AesKey &key);
    DecodePipe(const DecodePipe &) = delete;
    DecodePipe &operator=(const DecodePipe &) = delete;

    // Starts a file whose chunks go to `sink`; the previous file's chunks
    // are all handed over first.
    void begin_file(Sink sink);
    // Queues `len` coded bytes whose deflate stream is `compressed_len` bytes
    // long (as for decrypt_decompress_data), to be checked against `check`.
    // The bytes are copied. False once the sink refused a chunk of the file.
    bool push(const char *coded, int32_t len, int32_t compressed_len, int64_t pos, const ChunkCheck &check);
    // Waits for every queued chunk and hands it to the sink; false when the
    // sink refused a chunk of the file.
    bool drain();
    // Drains and lets go of the file's sink.
    void end_file();

  private:
    struct Slot {
        RawBuffer coded;
        RawBuffer plain;
        int32_t len = 0, compressed_len = 0;
        int64_t pos = -1;
        int plain_len = 0;
        ChunkCheck check;
        ChunkVerdict verdict = ChunkVerdict::ok;
    };

    DecodePipe();
    void parallel(size_t slot, size_t worker) override; // decodes and checks
    void ordered(size_t slot) override;                 // transfer checksum of the coded bytes
    bool finish(size_t slot) override;                  // the sink, until it refuses a chunk

    std::vector<AesKey> keys_; // one context per worker
    Sink sink_;                // the current file's
    bool refused_ = false;     // the sink refused a chunk of the current file
    std::vector<Slot> slots_;
    OrderedPipe pipe_; // last: its workers stop before the slots go
};

} // namespace vomra
