// The outgoing stream of one file, with the heavy work moved to worker threads.
//
// Deflating and encrypting a chunk costs several times more than everything
// else the sender does with it (reading, the checksums, the stream write), and
// the file's MD5 (gmdContext) is the next largest cost. The pipe queues, in
// stream order, the plain chunks to code, the plain data the MD5 takes, and
// the bytes in between (tokens, echoed block records). Workers code chunks in
// any order and take the MD5 strictly in order, one worker at a time; the
// caller writes everything out in queue order as it completes. So the sender
// goes on reading, matching and checksumming while earlier chunks are coded.
//
// While a pipe exists the workers alone touch gmdContext; the caller ends the
// file with drain() before reading the digest. Nothing may be written to the
// stream except through the pipe between the first push and drain().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protect/cipher.h"
#include "util/ordered_pipe.h"

namespace vomra {

// Where the coded chunks of one file go and the running totals they advance
// (see send_token).
struct LiteralSink {
    int f = -1;
    int64_t version = 0;
    int64_t file_length = 0;
    int64_t *encrypted_total = nullptr;
    int64_t *literal_total = nullptr;
};

class ChunkPipe : private OrderedPipe::Jobs {
  public:
    // Null when no worker thread can be had (or another pipe is open); the
    // caller then does the work in line.
    static std::unique_ptr<ChunkPipe> open(const AesKey &key, bool deflate, const LiteralSink &sink);
    ChunkPipe(const ChunkPipe &) = delete;
    ChunkPipe &operator=(const ChunkPipe &) = delete;

    // Queues `len` bytes (at most 32768) of plain data at file position `pos`:
    // they enter the MD5 when `md5`, and go out as a coded chunk when `code`.
    // The bytes are copied. False once a chunk could not be coded or written.
    bool push(const char *plain, int32_t len, int64_t pos, bool md5, bool code);
    // Queues bytes to be written as they are, after everything queued before.
    bool push_raw(const std::string &bytes);
    // Waits for everything queued and writes it out. False once a chunk could
    // not be coded or written.
    bool drain() { return pipe_.drain(); }

  private:
    struct Slot {
        std::vector<char> plain; // plain data, or the raw bytes
        std::vector<unsigned char> coded;
        int32_t len = 0;
        int64_t pos = 0;
        bool code = false, raw = false;
        int coded_len = 0, compressed_len = 0;
    };

    ChunkPipe(bool deflate, const LiteralSink &sink);
    // Codes the chunk (any order, any worker).
    void parallel(size_t slot, size_t worker) override;
    // Takes the plain data into the MD5 (in order).
    void ordered(size_t slot) override;
    // Writes the coded chunk or the raw bytes (in order, caller's thread).
    bool finish(size_t slot) override;

    std::vector<AesKey> keys_; // one context per worker
    bool deflate_;
    LiteralSink sink_;
    std::vector<Slot> slots_;
    OrderedPipe pipe_; // last: its workers stop before the slots go
};

} // namespace vomra
