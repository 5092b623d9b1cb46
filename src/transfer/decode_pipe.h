// The incoming coded chunks of one restored file, decoded on worker threads.
//
// Decrypting and inflating a chunk is most of what a restore costs the
// client, the transfer checksum over the coded bytes the next largest part.
// The pipe queues the coded chunks in stream order; workers decode them in
// any order and take the transfer checksum (sum_update) strictly in order;
// the caller's sink gets the decoded chunks in queue order as they complete,
// so the file is written exactly as if decoded in line.
//
// While a pipe exists the workers alone touch the transfer checksum; the
// caller ends the file with drain() before reading it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "protect/cipher.h"
#include "util/ordered_pipe.h"

namespace vomra {

class DecodePipe : private OrderedPipe::Jobs {
  public:
    // A decoded chunk: `len` plain bytes, or the decoder's error (< 0); `pos`
    // is the place given with it (-1: right after the previous chunk).
    struct Chunk {
        const unsigned char *plain;
        int len;
        int64_t pos;
    };
    // Called on the caller's thread in queue order; false drops the chunks
    // queued after this one.
    using Sink = std::function<bool(const Chunk &)>;

    // Null when no worker thread can be had (or another pipe is open); the
    // caller then decodes in line.
    static std::unique_ptr<DecodePipe> open(const AesKey &key, Sink sink);
    DecodePipe(const DecodePipe &) = delete;
    DecodePipe &operator=(const DecodePipe &) = delete;

    // Queues `len` coded bytes whose deflate stream is `compressed_len` bytes
    // long (as for decrypt_decompress_data). The bytes are copied. False once
    // the sink refused a chunk.
    bool push(const char *coded, int32_t len, int32_t compressed_len, int64_t pos);
    // Waits for every queued chunk and hands it to the sink.
    bool drain() { return pipe_.drain(); }

  private:
    struct Slot {
        std::vector<char> coded;
        std::vector<unsigned char> plain;
        int32_t len = 0, compressed_len = 0;
        int64_t pos = -1;
        int plain_len = 0;
    };

    explicit DecodePipe(Sink sink);
    void parallel(size_t slot, size_t worker) override; // decodes
    void ordered(size_t slot) override;                 // transfer checksum of the coded bytes
    bool finish(size_t slot) override;                  // the sink

    std::vector<AesKey> keys_; // one context per worker
    Sink sink_;
    std::vector<Slot> slots_;
    OrderedPipe pipe_; // last: its workers stop before the slots go
};

} // namespace vomra
