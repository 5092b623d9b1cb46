/*
 * Follows one server answer from its header to its end token and turns each departure from what
 * was announced into an AnswerRefusal. A start call selects delta or whole-file mode by setting
 * one of two pointers, which steers the later calls. Blocks are marked held or arrived, decoded
 * chunks are judged by check_chunk, and landing() counts their bytes. The counter placed_ ties
 * this together: it takes in held and received bytes alike, and finish() compares it with the
 * file's length.
 */
#include "transfer/restore_check.h"

#include <cstdio>
#include <cstring>

namespace vomra {

namespace {

// hold() and block_token() act only on blocks that are still due, and only a new start call makes
// a block due again.
enum BlockState : uint8_t { k_due = 0, k_held = 1, k_arrived = 2 };

AnswerRefusal refuse(AnswerFault f, int64_t item, int64_t value = 0, int64_t expected = 0) {
    return AnswerRefusal{f, item, value, expected};
}

} // namespace

std::string describe_refusal(const AnswerRefusal &r, const std::string &name, const char *role) {
    char buf[1024];
    const char *n = name.c_str();
    const long item = static_cast<long>(r.item);
    const long value = static_cast<long>(r.value);
    const long expected = static_cast<long>(r.expected);
    switch (r.fault) {
    case AnswerFault::none:
        return "";
    case AnswerFault::list_offset:
        snprintf(buf, sizeof buf, "invalid block offset %.0f for %s [%s]\n", static_cast<double>(r.value), n, role);
        break;
    case AnswerFault::list_length:
        snprintf(buf, sizeof buf, "invalid block length %ld for %s [%s]\n", value, n, role);
        break;
    case AnswerFault::list_total:
        snprintf(buf, sizeof buf, "invalid block list for %s: its blocks cover %lld of %lld bytes [%s]\n", n,
                 static_cast<long long>(r.value), static_cast<long long>(r.expected), role);
        break;
    case AnswerFault::block_outside:
        snprintf(buf, sizeof buf, "invalid block token %ld for %s: the block list has %ld blocks [%s]\n", item, n,
                 expected, role);
        break;
    case AnswerFault::block_held:
        snprintf(buf, sizeof buf, "invalid block token %ld for %s: the client holds that block [%s]\n", item, n,
                 role);
        break;
    case AnswerFault::block_repeated:
        snprintf(buf, sizeof buf, "invalid block token %ld for %s: the block was sent already [%s]\n", item, n,
                 role);
        break;
    case AnswerFault::chunk_without_block:
        snprintf(buf, sizeof buf, "invalid data chunk for %s: no block named before it [%s]\n", n, role);
        break;
    case AnswerFault::chunk_unannounced:
        snprintf(buf, sizeof buf, "invalid data chunk %ld for %s: %ld were announced [%s]\n", item, n, expected,
                 role);
        break;
    case AnswerFault::chunk_undecodable:
        snprintf(buf, sizeof buf, "decryption failed for file %s : data error : %ld\n", n, value);
        break;
    case AnswerFault::chunk_length:
        // A positive expected length marks a delta chunk, where item is a block; refusal_for
        // passes 0 for a whole file, where item is a chunk number.
        if (r.expected > 0)
            snprintf(buf, sizeof buf, "invalid data chunk for %s: %ld bytes for block %ld of %ld bytes [%s]\n", n,
                     value, item, expected, role);
        else
            snprintf(buf, sizeof buf, "invalid data chunk %ld for %s: %ld bytes [%s]\n", item, n, value, role);
        break;
    case AnswerFault::chunk_sum:
        snprintf(buf, sizeof buf, "invalid data chunk for %s: block %ld does not match its checksum [%s]\n", n,
                 item, role);
        break;
    case AnswerFault::beyond_length:
        snprintf(buf, sizeof buf, "invalid data chunk %ld for %s: it goes past the file's %lld bytes [%s]\n", item,
                 n, static_cast<long long>(r.expected), role);
        break;
    case AnswerFault::block_missing:
        snprintf(buf, sizeof buf, "incomplete answer for %s: block %ld never arrived [%s]\n", n, item, role);
        break;
    case AnswerFault::chunks_missing:
        snprintf(buf, sizeof buf, "incomplete answer for %s: %ld of %ld announced chunks arrived [%s]\n", n, value,
                 expected, role);
        break;
    case AnswerFault::short_file:
        snprintf(buf, sizeof buf, "incomplete answer for %s: %lld of %lld bytes arrived [%s]\n", n,
                 static_cast<long long>(r.value), static_cast<long long>(r.expected), role);
        break;
    }
    return buf;
}

ChunkVerdict check_chunk(const unsigned char *plain, int n, const ChunkCheck &c) {
    if (n < 0) return ChunkVerdict::undecodable;
    // Tested before the checksum, which runs over n bytes. A delta chunk has equal bounds, so a
    // 700-byte block accepts 700 and nothing else.
    if (n < c.min_len || n > c.max_len) return ChunkVerdict::bad_length;
    if (c.s2length > 0) {
        char sum[k_sum_length];
        get_checksum2(reinterpret_cast<const char *>(plain), n, sum);
        // Only the first s2length bytes count, as the list may carry shortened checksums; s2length
        // must not exceed k_sum_length.
        if (memcmp(sum, c.sum2, static_cast<size_t>(c.s2length)) != 0) return ChunkVerdict::bad_sum;
    }
    return ChunkVerdict::ok;
}

AnswerRefusal refusal_for(ChunkVerdict v, const ChunkCheck &c, int n, bool delta) {
    switch (v) {
    case ChunkVerdict::ok:
        return {};
    case ChunkVerdict::undecodable:
        return refuse(AnswerFault::chunk_undecodable, c.item, n);
    case ChunkVerdict::bad_length:
        return refuse(AnswerFault::chunk_length, c.item, n, delta ? c.max_len : 0);
    case ChunkVerdict::bad_sum:
        return refuse(AnswerFault::chunk_sum, c.item);
    }
    return {};
}

void RestoreLedger::start_whole(const std::vector<int32_t> &compressed_len, int64_t length) {
    *this = RestoreLedger{};
    // Only the address is kept, so the caller's vector must outlive the ledger's use of it.
    lens_ = &compressed_len;
    length_ = length;
}

// Walks the records with a running end position. Lengths 700, 700 and 100 need offsets 0, 700 and
// 1400 and a file of 1500 bytes. An empty list passes only for a length of 0.
AnswerRefusal RestoreLedger::start_delta(const sum_struct &s, int64_t length) {
    *this = RestoreLedger{};
    sums_ = &s;
    length_ = length;
    state_.assign(s.sums.size(), k_due);
    // The block length sizes the reading of the old copy; no record may be
    // longer than a chunk can carry, so neither may it.
    if (!s.sums.empty() && (s.blength < 1 || s.blength > k_restore_block_max))
        return refuse(AnswerFault::list_length, -1, s.blength);
    int64_t at = 0;
    for (size_t i = 0; i < s.sums.size(); ++i) {
        const sum_buf &b = s.sums[i];
        if (b.len < 1 || b.len > k_restore_block_max)
            return refuse(AnswerFault::list_length, static_cast<int64_t>(i), b.len);
        if (b.offset != at) return refuse(AnswerFault::list_offset, static_cast<int64_t>(i), b.offset, at);
        at += b.len; // at most 12201601 records of 65536 bytes: far inside int64
    }
    if (at != length) return refuse(AnswerFault::list_total, -1, at, length);
    return {};
}

void RestoreLedger::hold(int32_t i) {
    // Calls for a whole file, an unknown block or one no longer due are ignored, so a block
    // reported twice is counted once.
    if (!sums_ || i < 0 || static_cast<size_t>(i) >= state_.size() || state_[static_cast<size_t>(i)] != k_due)
        return;
    state_[static_cast<size_t>(i)] = k_held;
    // Held bytes never pass through landing(), so they are counted here; otherwise finish() would
    // find the file short.
    placed_ += sums_->sums[static_cast<size_t>(i)].len;
}

AnswerRefusal RestoreLedger::block_token(int64_t b) {
    if (!sums_) return {}; // a whole file has no blocks to name: the token means nothing
    // The sign is tested first, because the cast would turn a negative number into a huge one.
    if (b < 0 || static_cast<uint64_t>(b) >= state_.size())
        return refuse(AnswerFault::block_outside, b, 0, static_cast<int64_t>(state_.size()));
    switch (state_[static_cast<size_t>(b)]) {
    case k_held:
        return refuse(AnswerFault::block_held, b);
    case k_arrived:
        return refuse(AnswerFault::block_repeated, b);
    default:
        break;
    }
    // A second token before any chunk replaces the first; the block named first stays due and must
    // be named again.
    pending_ = b;
    return {};
}

AnswerRefusal RestoreLedger::chunk(int32_t &compressed_len, int64_t &at, ChunkCheck &check) {
    check = ChunkCheck{};
    if (sums_) {
        if (pending_ < 0) return refuse(AnswerFault::chunk_without_block, -1);
        const size_t i = static_cast<size_t>(pending_);
        const sum_buf &b = sums_->sums[i];
        // Marked on arrival, before the chunk is decoded, so a repeated token is refused even
        // while the decoding is still to come.
        state_[i] = k_arrived;
        // Each chunk uses up its token, so two chunks in a row without a new token are refused.
        pending_ = -1;
        compressed_len = b.compressed_len;
        at = b.offset;
        check.item = static_cast<int64_t>(i);
        check.min_len = check.max_len = b.len;
        check.s2length = sums_->s2length;
        memcpy(check.sum2, b.sum2, sizeof check.sum2);
        return {};
    }
    if (!lens_ || next_chunk_ >= lens_->size())
        return refuse(AnswerFault::chunk_unannounced, static_cast<int64_t>(next_chunk_) + 1, 0,
                      lens_ ? static_cast<int64_t>(lens_->size()) : 0);
    // The index moves on here, so the item number set below counts from 1: the first chunk reads
    // entry 0 and is reported as 1.
    compressed_len = (*lens_)[next_chunk_++];
    at = -1;
    check.item = static_cast<int64_t>(next_chunk_);
    return {};
}

AnswerRefusal RestoreLedger::landing(const ChunkCheck &check, int n) {
    if (n < 0) return refuse(AnswerFault::chunk_undecodable, check.item, n);
    // Subtracting instead of adding n to placed_ avoids overflow. With a length of 50000 and 32768
    // bytes placed, 17232 more bytes fit and 17233 are refused.
    if (length_ < placed_ || n > length_ - placed_)
        return refuse(AnswerFault::beyond_length, check.item, n, length_);
    placed_ += n;
    return {};
}

AnswerRefusal RestoreLedger::finish() const {
    if (sums_) {
        // A block named by a token whose chunk never came is still due, so it is caught here as
        // well.
        for (size_t i = 0; i < state_.size(); ++i)
            if (state_[i] == k_due) return refuse(AnswerFault::block_missing, static_cast<int64_t>(i));
    } else if (lens_ && next_chunk_ < lens_->size()) {
        return refuse(AnswerFault::chunks_missing, -1, static_cast<int64_t>(next_chunk_),
                      static_cast<int64_t>(lens_->size()));
    }
    // Catches what the counts above cannot: a chunk that arrived but never went through landing(),
    // or whole-file chunks that decode to fewer bytes than the file has.
    if (placed_ != length_) return refuse(AnswerFault::short_file, -1, placed_, length_);
    return {};
}

} // namespace vomra
