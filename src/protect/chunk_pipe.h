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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protect/cipher.h"
#include "transfer/checksum.h"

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

class ChunkPipe {
  public:
    // Null when no worker thread can be had (or another pipe is open); the
    // caller then does the work in line.
    static std::unique_ptr<ChunkPipe> open(const AesKey &key, bool deflate, const LiteralSink &sink);
    ~ChunkPipe();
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
    bool drain();

  private:
    struct Slot {
        std::vector<char> plain; // plain data, or the raw bytes
        std::vector<unsigned char> coded;
        int32_t len = 0;
        int64_t pos = 0;
        bool md5 = false, code = false, raw = false;
        bool coded_done = false; // guarded by mu_
        int coded_len = 0, compressed_len = 0;
    };

    ChunkPipe(bool deflate, const LiteralSink &sink);
    bool start_workers(const AesKey &key);
    void work(size_t worker);
    void code(Slot &slot, size_t worker);
    Slot &next_slot();
    void submit();
    bool finish_oldest();
    // With mu_ held: moves the cursors over slots that need nothing from them.
    void skip_idle_slots();
    bool slot_complete(uint64_t n) const; // with mu_ held
    static void stop_for_exit();

    std::vector<AesKey> keys_; // one context per worker
    bool deflate_;
    LiteralSink sink_;
    std::vector<Slot> slots_;
    // Sequence numbers: slot of number n is slots_[n % size]. The caller owns
    // `taken_` (the oldest slot still in use) and `failed_`.
    uint64_t taken_ = 0;
    bool failed_ = false;
    // Guarded by mu_: slots queued; the next slot whose coding no worker has
    // claimed yet; the next slot the MD5 takes, and whether a worker is on it.
    uint64_t submitted_ = 0, next_code_ = 0, next_md5_ = 0;
    bool md5_running_ = false;
    bool quit_ = false;
    std::mutex mu_;
    std::condition_variable work_cv_, done_cv_;
    // For the exit routine: workers inside a slot / must start no more.
    std::atomic<int> busy_{0};
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

} // namespace vomra
