// The outgoing stream of a sender run, with the heavy work moved to worker
// threads.
//
// Deflating and encrypting a chunk costs several times more than everything
// else the sender does with it (reading, the checksums, the stream write), and
// a file's MD5 (gmdContext) is the next largest cost. The pipe queues, in
// stream order, the plain chunks to code, the plain data the MD5 takes, the
// bytes in between (headers, tokens, echoed block records) and calls: the
// work that must happen at that point of the stream on the caller's thread
// (a file's start and end, progress lines). Workers code chunks in any order
// and take the MD5 strictly in order, one worker at a time; the caller
// finishes everything in queue order as it completes. So the sender goes on
// reading, matching and checksumming, file after file, while earlier chunks
// are coded.
//
// While a pipe holds work, the workers alone touch gmdContext (a file's MD5
// starts and ends through calls), and nothing may be written to the stream
// or shown except through the pipe: drain() first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protect/cipher.h"
#include "util/ordered_pipe.h"
#include "util/raw_buffer.h"

namespace vomra {

// Where the coded chunks of one file go and the running totals they advance
// (see send_token). In a pipe, `failed` (when set) marks the file whose chunk
// could not be coded or written: nothing more of it is sent but its end.
struct LiteralSink {
    int f = -1;
    int64_t version = 0;
    int64_t file_length = 0;
    int64_t *encrypted_total = nullptr;
    int64_t *literal_total = nullptr;
    bool *failed = nullptr;
};

class ChunkPipe final : private OrderedPipe::Jobs {
  public:
    // A pipe onto the stream `f`. Null when no worker thread can be had (or
    // another pipe is open); the caller then does the work in line.
    static std::unique_ptr<ChunkPipe> open(const AesKey &key, int f);
    ChunkPipe(const ChunkPipe &) = delete;
    ChunkPipe &operator=(const ChunkPipe &) = delete;

    // The file the chunks pushed from now on belong to, and whether they
    // are deflated. Everything `sink` points to must live until the file's
    // last chunk is finished.
    void begin_file(const LiteralSink &sink, bool deflate);
    // Queues `len` bytes (at most 32768) of plain data at file position `pos`:
    // they enter the MD5 when `md5`, and go out as a coded chunk when `code`.
    // The bytes are copied. False once the current file's chunk failed.
    bool push(const char *plain, int32_t len, int64_t pos, bool md5, bool code);
    // Queues bytes to be written as they are, after everything queued before
    // (bytes of a file whose chunk failed are not sent either).
    bool push_raw(const std::string &bytes);
    // The current file's pushes are over: bytes pushed from now on belong
    // to no file.
    void end_file() { sink_ = LiteralSink{}; }

    // A call run on the caller's thread after everything queued before it.
    // At an MD5 step the MD5 context is started afresh (`start`) or finished
    // (`end`, its 16-byte digest then passed to the call) at this point of
    // the stream; otherwise the call gets null.
    enum class Md5Step { none, start, end };
    using Call = std::function<void(const unsigned char *md5)>;
    void push_call(Call call, Md5Step step = Md5Step::none);

    // Waits for everything queued and finishes it (nothing when called from
    // inside a call or a write the pipe is finishing).
    void drain() {
        if (!finishing_) pipe_.drain();
    }

  private:
    // Jobs in flight: a small file takes five or six (its header, its start
    // and end, a chunk, its counts), so the ring holds a few dozen files.
    static constexpr size_t k_pipe_slots = 64;
    enum class Kind { chunk, raw, call };
    struct Slot {
        Kind kind = Kind::chunk;
        RawBuffer plain; // plain data, or the raw bytes
        RawBuffer coded;
        int32_t len = 0;
        int64_t pos = 0;
        bool code = false, deflate = true;
        LiteralSink sink;
        int coded_len = 0, compressed_len = 0;
        Call call;
        Md5Step step = Md5Step::none;
        unsigned char md5[16] = {};
    };

    explicit ChunkPipe(int f);
    // Codes the chunk (any order, any worker).
    void parallel(size_t slot, size_t worker) override;
    // The MD5's part (in order).
    void ordered(size_t slot) override;
    // Writes the coded chunk or the raw bytes, or runs the call (in order,
    // caller's thread).
    bool finish(size_t slot) override;

    std::vector<AesKey> keys_; // one context per worker
    int f_;
    LiteralSink sink_;         // the current file's (caller's side)
    bool deflate_ = true;
    bool finishing_ = false;
    std::vector<Slot> slots_;
    OrderedPipe pipe_; // last: its workers stop before the slots go
};

} // namespace vomra
