/*
 * Moves each queued item through a ring of slots. The push methods fill the next slot on the
 * caller's thread and submit it, parallel() codes it, ordered() feeds the MD5, and finish() writes
 * it or runs its call. A slot carries its own copy of the sink, so items of several files can be
 * in flight together, and a failure travels through the sink's failed flag.
 */
#include "transfer/chunk_pipe.h"

#include <cstring>

#include "transfer/checksum.h"
#include "transfer/io.h"
#include "transfer/token.h"

namespace vomra {

namespace {

// The file `sink` belongs to had a chunk that could not be coded or written.
bool file_failed(const LiteralSink &sink) { return sink.failed && *sink.failed; }

} // namespace

std::unique_ptr<ChunkPipe> ChunkPipe::open(const AesKey &key, int f) {
    std::unique_ptr<ChunkPipe> pipe(new ChunkPipe(f));
    // The keys must be in place before start(), because a worker picks its context by its own
    // number.
    if (!copy_keys(key, OrderedPipe::worker_count(), pipe->keys_) || !pipe->pipe_.start()) return nullptr;
    return pipe;
}

// The ring gets the same size as slots_, since its slot numbers index that vector.
ChunkPipe::ChunkPipe(int f) : f_(f), slots_(k_pipe_slots), pipe_(*this, false, k_pipe_slots) {}

void ChunkPipe::begin_file(const LiteralSink &sink, bool deflate) {
    sink_ = sink;
    deflate_ = deflate;
}

void ChunkPipe::parallel(size_t n, size_t worker) {
    Slot &slot = slots_[n];
    slot.coded.reserve(size_t(k_coded_chunk_max));
    // Slots are reused, so the length left by an earlier chunk is reset first.
    slot.compressed_len = 0;
    slot.coded_len = compress_encrypt_data(slot.plain.data(),
                                           slot.len, slot.coded.data(), &slot.compressed_len,
                                           k_coded_chunk_max, keys_[worker], slot.deflate,
                                           wire_chunk_deflater(slot.len));
}

void ChunkPipe::ordered(size_t n) {
    Slot &slot = slots_[n];
    if (slot.kind == Kind::chunk)
        sum_update_sum_md5(slot.plain.chars(), size_t(slot.len));
    else if (slot.step == Md5Step::start)
        sum_init_sum_md5();
    else if (slot.step == Md5Step::end)
        sum_end_sum_md5(reinterpret_cast<char *>(slot.md5));
}

bool ChunkPipe::finish(size_t n) {
    Slot &slot = slots_[n];
    // While this is set drain() returns at once; a call that drains would otherwise wait for
    // itself.
    finishing_ = true;
    switch (slot.kind) {
    case Kind::raw:
        if (!file_failed(slot.sink)) write_buf(f_, slot.plain.chars(), size_t(slot.len));
        break;
    case Kind::call: {
        // Moved out so that whatever the call captured is released when it returns, not when the
        // slot is next used.
        Call call = std::move(slot.call);
        slot.call = nullptr;
        call(slot.step == Md5Step::end ? slot.md5 : nullptr);
        break;
    }
    case Kind::chunk:
        // After a chunk of a file that could not be coded or written, the
        // rest of that file is not sent: the file's end reports it.
        if (!slot.code || file_failed(slot.sink)) break;
        if (!write_coded_chunk(slot.sink, slot.plain.chars(), slot.len, slot.pos, slot.coded.data(), slot.coded_len,
                               slot.compressed_len, nullptr) &&
            slot.sink.failed)
            *slot.sink.failed = true;
        break;
    }
    finishing_ = false;
    // A failed chunk is noted for its file alone; the pipe goes on, so later files are still sent.
    return true;
}

bool ChunkPipe::push(const char *plain, int32_t len, int64_t pos, bool md5, bool code) {
    Slot &slot = slots_[pipe_.next_slot()];
    slot.plain.reserve(size_t(len));
    memcpy(slot.plain.data(), plain, size_t(len));
    slot.kind = Kind::chunk;
    slot.len = len;
    slot.pos = pos;
    slot.code = code;
    slot.deflate = deflate_;
    slot.sink = sink_;
    pipe_.submit(code, md5);
    // This reports failures known so far; the chunk just queued may still be waiting to be coded.
    return !file_failed(sink_);
}

bool ChunkPipe::push_raw(const std::string &bytes) {
    Slot &slot = slots_[pipe_.next_slot()];
    slot.plain.reserve(bytes.size());
    memcpy(slot.plain.data(), bytes.data(), bytes.size());
    slot.kind = Kind::raw;
    slot.len = int32_t(bytes.size());
    // After end_file() this sink has no failed flag, so the bytes are written whatever became of
    // the file before.
    slot.sink = sink_;
    pipe_.submit(false, false);
    return !file_failed(sink_);
}

// Takes no sink: finish() runs the call even when the current file has failed, so the file's end
// is still handled.
void ChunkPipe::push_call(Call call, Md5Step step) {
    Slot &slot = slots_[pipe_.next_slot()];
    slot.kind = Kind::call;
    slot.call = std::move(call);
    slot.step = step;
    pipe_.submit(false, step != Md5Step::none);
}

} // namespace vomra
