#include "transfer/chunk_pipe.h"

#include <cstring>

#include "transfer/checksum.h"
#include "transfer/io.h"
#include "transfer/token.h"

namespace vomra {

std::unique_ptr<ChunkPipe> ChunkPipe::open(const AesKey &key, bool deflate, const LiteralSink &sink) {
    std::unique_ptr<ChunkPipe> pipe(new ChunkPipe(deflate, sink));
    if (!copy_keys(key, OrderedPipe::worker_count(), pipe->keys_) || !pipe->pipe_.start()) return nullptr;
    return pipe;
}

ChunkPipe::ChunkPipe(bool deflate, const LiteralSink &sink)
    : deflate_(deflate), sink_(sink), slots_(OrderedPipe::k_slots), pipe_(*this) {}

void ChunkPipe::parallel(size_t n, size_t worker) {
    Slot &slot = slots_[n];
    if (slot.coded.size() < size_t(k_coded_chunk_max)) slot.coded.resize(size_t(k_coded_chunk_max));
    slot.compressed_len = 0;
    slot.coded_len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(slot.plain.data()),
                                           slot.len, slot.coded.data(), &slot.compressed_len,
                                           k_coded_chunk_max, keys_[worker], deflate_,
                                           wire_chunk_deflater(slot.len));
}

void ChunkPipe::ordered(size_t n) {
    const Slot &slot = slots_[n];
    sum_update_sum_md5(slot.plain.data(), size_t(slot.len));
}

bool ChunkPipe::finish(size_t n) {
    const Slot &slot = slots_[n];
    if (slot.raw) {
        write_buf(sink_.f, slot.plain.data(), size_t(slot.len));
        return true;
    }
    // After a chunk that could not be coded nothing more goes out: the file
    // is over for the caller.
    return !slot.code || write_coded_chunk(sink_, slot.plain.data(), slot.len, slot.pos, slot.coded.data(),
                                           slot.coded_len, slot.compressed_len, nullptr);
}

bool ChunkPipe::push(const char *plain, int32_t len, int64_t pos, bool md5, bool code) {
    Slot &slot = slots_[pipe_.next_slot()];
    if (slot.plain.size() < size_t(len)) slot.plain.resize(size_t(len));
    memcpy(slot.plain.data(), plain, size_t(len));
    slot.len = len;
    slot.pos = pos;
    slot.code = code;
    slot.raw = false;
    pipe_.submit(code, md5);
    return !pipe_.failed();
}

bool ChunkPipe::push_raw(const std::string &bytes) {
    Slot &slot = slots_[pipe_.next_slot()];
    // The buffer keeps its size: growing it again for a chunk would clear it.
    if (slot.plain.size() < bytes.size()) slot.plain.resize(bytes.size());
    memcpy(slot.plain.data(), bytes.data(), bytes.size());
    slot.len = int32_t(bytes.size());
    slot.pos = 0;
    slot.code = false;
    slot.raw = true;
    pipe_.submit(false, false);
    return !pipe_.failed();
}

} // namespace vomra
