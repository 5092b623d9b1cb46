#include "transfer/decode_pipe.h"

#include <cstring>

#include "transfer/checksum.h"

namespace vomra {

std::unique_ptr<DecodePipe> DecodePipe::open(const AesKey &key, Sink sink) {
    std::unique_ptr<DecodePipe> pipe(new DecodePipe(std::move(sink)));
    if (!copy_keys(key, OrderedPipe::worker_count(), pipe->keys_) || !pipe->pipe_.start()) return nullptr;
    return pipe;
}

DecodePipe::DecodePipe(Sink sink) : sink_(std::move(sink)), slots_(OrderedPipe::k_slots), pipe_(*this) {}

void DecodePipe::parallel(size_t n, size_t worker) {
    Slot &slot = slots_[n];
    if (slot.plain.size() < size_t(k_coded_chunk_max)) slot.plain.resize(size_t(k_coded_chunk_max));
    slot.plain_len =
        decrypt_decompress_data(reinterpret_cast<const unsigned char *>(slot.coded.data()), slot.len,
                                slot.plain.data(), slot.compressed_len, k_coded_chunk_max, keys_[worker]);
}

void DecodePipe::ordered(size_t n) {
    const Slot &slot = slots_[n];
    sum_update(slot.coded.data(), size_t(slot.len));
}

bool DecodePipe::finish(size_t n) {
    const Slot &slot = slots_[n];
    return sink_({slot.plain.data(), slot.plain_len, slot.pos});
}

bool DecodePipe::push(const char *coded, int32_t len, int32_t compressed_len, int64_t pos) {
    Slot &slot = slots_[pipe_.next_slot()];
    if (slot.coded.size() < size_t(len)) slot.coded.resize(size_t(len));
    memcpy(slot.coded.data(), coded, size_t(len));
    slot.len = len;
    slot.compressed_len = compressed_len;
    slot.pos = pos;
    pipe_.submit(true, true);
    return !pipe_.failed();
}

} // namespace vomra
