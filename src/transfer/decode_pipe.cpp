/*
 * Decodes queued chunks on workers and hands them to one sink at a time. push() copies the coded
 * bytes into a slot, parallel() decodes and checks them, ordered() adds the coded bytes to the
 * checksum, and finish() calls the sink. The sink and the refusal flag belong to the pipe, not to
 * a slot, so two files never overlap in it.
 */
#include "transfer/decode_pipe.h"

#include <cstring>

#include "transfer/checksum.h"

namespace vomra {

std::unique_ptr<DecodePipe> DecodePipe::open(const AesKey &key) {
    std::unique_ptr<DecodePipe> pipe(new DecodePipe());
    if (!copy_keys(key, OrderedPipe::worker_count(), pipe->keys_) || !pipe->pipe_.start()) return nullptr;
    return pipe;
}

DecodePipe::DecodePipe() : slots_(OrderedPipe::k_slots), pipe_(*this) {}

void DecodePipe::begin_file(Sink sink) {
    // Drain before the swap, or chunks of the old file would reach the new sink; refused_ is reset
    // afterwards because draining can still set it.
    end_file();
    sink_ = std::move(sink);
    refused_ = false;
}

bool DecodePipe::drain() {
    pipe_.drain();
    return !refused_;
}

void DecodePipe::end_file() {
    pipe_.drain();
    sink_ = nullptr;
}

void DecodePipe::parallel(size_t n, size_t worker) {
    Slot &slot = slots_[n];
    slot.plain.reserve(size_t(k_coded_chunk_max));
    // A negative length from a failed decode is kept and travels on to the check and the sink.
    slot.plain_len = decrypt_decompress_data(slot.coded.data(), slot.len, slot.plain.data(), slot.compressed_len,
                                             k_coded_chunk_max, keys_[worker]);
    slot.verdict = check_chunk(slot.plain.data(), slot.plain_len, slot.check);
}

void DecodePipe::ordered(size_t n) {
    const Slot &slot = slots_[n];
    sum_update(slot.coded.chars(), size_t(slot.len));
}

bool DecodePipe::finish(size_t n) {
    // After a refusal the rest of the file is dropped here, not by failing
    // the pipe: the next file goes through the same pipe.
    if (refused_ || !sink_) return true;
    const Slot &slot = slots_[n];
    // The chunk points into the slot, which is reused, so a sink must copy what it wants to keep.
    if (!sink_({slot.plain.data(), slot.plain_len, slot.pos, slot.check, slot.verdict})) refused_ = true;
    return true;
}

bool DecodePipe::push(const char *coded, int32_t len, int32_t compressed_len, int64_t pos,
                      const ChunkCheck &check) {
    Slot &slot = slots_[pipe_.next_slot()];
    slot.coded.reserve(size_t(len));
    memcpy(slot.coded.data(), coded, size_t(len));
    slot.len = len;
    slot.compressed_len = compressed_len;
    slot.pos = pos;
    slot.check = check;
    pipe_.submit(true, true);
    return !refused_;
}

} // namespace vomra
