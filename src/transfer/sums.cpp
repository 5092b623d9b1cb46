/*
 * Decodes and encodes block lists through one set of templates that work over either a byte buffer
 * or a stream. read_sums drives a list: it takes the seed, has read_head check the four header
 * ints, then calls read_record once per announced record. The source type supplies the hooks for
 * keep-alives and pauses, which do nothing for buffers. Buffer decoders hand truncation back as a
 * status and rewind, while the stream readers pass a failed header to bad_head, which ends the
 * run, and store the list's seed in the global checksum_seed.
 */
#include "transfer/sums.h"

#include <algorithm>
#include <string_view>

#include "transfer/io.h"
#include "transfer/wire_source.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// Records reserved ahead at most; beyond this the lists grow as records arrive.
constexpr size_t k_reserve_max = 1024;

// The list readers' sources: the byte buffer and the stream, with the
// stream's keep-alives, "--dlt" pauses and verbose line.
struct BufferIn : BufferSource {
    // Empty hooks let read_sums call them unconditionally, whichever source it was built for.
    void wait_for_list() {}
    void record_due(size_t) {}
    void pause_due(size_t) {}
    void head_read(const sum_struct &) {}
};

struct StreamIn : StreamSource {
    // Between the ints the server sends while it prepares a list.
    void wait_for_list() { maybe_send_keepalive(); }
    // Before record `i`: a keep-alive every 5 * allowed_lull records.
    void record_due(size_t i) {
        // With a lull of 60 the step is 300, so records 0, 300 and 600 trigger the call; a lull of
        // 0 turns it off and also avoids a modulo by zero.
        const int lull = io_allowed_lull();
        if (lull > 0 && i % (5 * size_t(lull)) == 0) maybe_send_keepalive();
    }
    // Before record `i` of a restore list: the "--dlt" pause.
    void pause_due(size_t i) {
        // Even indexes pause, so a list of five records sleeps before 0, 2 and 4.
        if (opt.fallback && i % 2 == 0) msleep(1);
    }
    void head_read(const sum_struct &s) {
        if (opt.verbose > 3)
            rprintf(FINFO, "count=%.0f n=%ld rem=%ld s2length=%d\n", double(s.count), long(s.blength),
                    long(s.remainder), int(s.s2length));
    }
};

// All four ints are stored before the check runs, so on a failed check `s` still holds the
// offending value for bad_head to print.
template <class In> int read_head(In &in, sum_struct &s) {
    if (!in.int32(s.count) || !in.int32(s.blength) || !in.int32(s.s2length) || !in.int32(s.remainder))
        return SUMS_TRUNCATED;
    return sum_head_error(s.count, s.blength, s.s2length, s.remainder);
}

// Reads one record (s2length already checked to be 0..16); `unavailable` is
// set, and nothing more read, when its offset says the server cannot provide
// the list.
template <class In>
bool read_record(In &in, sum_buf &b, int32_t s2length, bool check_unavailable, bool &unavailable) {
    b = sum_buf{};
    unavailable = false;
    // The offset has to be read and tested alone, because a record carrying the unavailable mark
    // has no further fields to read.
    if (!in.longint(b.offset)) return false;
    if (check_unavailable && b.offset == k_sums_unavailable) {
        unavailable = true;
        return true;
    }
    const size_t n = size_t(s2length);
    int32_t sum1 = 0;
    // The short-circuit chain fixes the wire order, with sum1 between the two strong checksums.
    // Just `n` bytes of each are filled; the rest keep the value from the reset above.
    if (!in.longint(b.file_relative_offset) || !in.longint(b.encrypted_offset) || !in.int32(b.len) ||
        !in.int32(b.compressed_len) || !in.int32(b.encrypted_len) || !in.longint(b.version) ||
        !in.bytes(b.compressed_sum2, n) || !in.int32(sum1) || !in.bytes(b.sum2, n))
        return false;
    b.sum1 = uint32_t(sum1);
    return true;
}

template <class In>
int read_sums(In &in, SumsKind kind, bool sender_role, sum_struct &s, int64_t &seed, RestoreArrays *arrays) {
    s = sum_struct{};
    if (arrays) *arrays = RestoreArrays{};
    const bool backup = kind == SumsKind::backup;
    if (sender_role) {
        // The leading ints carry no data that is kept; each one other than -1 gives the stream a
        // chance to send a keep-alive while the list is being prepared.
        int32_t v;
        do {
            if (!in.int32(v)) return SUMS_TRUNCATED;
            if (v != -1) in.wait_for_list();
        } while (v != -1);
    }
    if (!in.longint(seed)) return SUMS_TRUNCATED;
    if (backup && !in.int32(s.version)) return SUMS_TRUNCATED;
    if (int r = read_head(in, s)) return r;
    in.head_read(s);

    // s.count is overwritten at the end, so the announced number is held here to drive the loop. A
    // list of 12201610 records is kept whole; one of 12201611 keeps 12201601 and drops the last
    // 10, which still have to be read to stay in step with the stream.
    const int32_t announced = s.count;
    const int32_t keep = announced > k_sums_drop_above ? k_sums_keep_max : announced;
    // An announced count of 2000000000 reserves room for 1024 records here, not for two billion.
    s.sums.reserve(std::min<size_t>(size_t(keep), k_reserve_max));
    if (arrays) {
        arrays->compressed_len.reserve(std::min<size_t>(size_t(announced), k_reserve_max));
        arrays->offset.reserve(std::min<size_t>(size_t(announced), k_reserve_max));
    }
    int64_t flength = 0;
    for (int32_t i = 0; i < announced; ++i) {
        if (backup)
            in.record_due(size_t(i));
        else
            in.pause_due(size_t(i));
        sum_buf b;
        bool unavailable = false;
        // On this return `s` is half filled: s.count is still the announced number while s.sums
        // holds just the records read so far.
        if (!read_record(in, b, s.s2length, backup, unavailable)) return SUMS_TRUNCATED;
        if (unavailable) {
            // Records stored before the mark are discarded too, so the caller sees an empty list;
            // the header's block length and version stay set.
            s.sums.clear();
            s.count = 0;
            s.flength = 0;
            return SUMS_UNAVAILABLE;
        }
        // Filled before the keep test, so these arrays can be longer than s.sums; index i means
        // the same record in both.
        if (arrays) {
            arrays->compressed_len.push_back(b.compressed_len);
            arrays->offset.push_back(b.offset);
        }
        if (i < keep) {
            // The length sums kept records alone: lengths 700, 700 and 100 give 1500.
            flength += b.len;
            s.sums.push_back(b);
        }
    }
    s.count = int32_t(s.sums.size());
    s.flength = flength;
    return SUMS_OK;
}

// The answer has a header but no records: s.sums stays empty and s.count equals the number of
// lengths read on success.
template <class In>
int read_whole(In &in, int64_t &seed, sum_struct &s, std::vector<int32_t> &compressed_len) {
    s = sum_struct{};
    compressed_len.clear();
    if (!in.longint(seed)) return SUMS_TRUNCATED;
    if (int r = read_head(in, s)) return r;
    compressed_len.reserve(std::min<size_t>(size_t(s.count), k_reserve_max));
    for (int32_t i = 0; i < s.count; ++i) {
        int32_t len;
        if (!in.int32(len)) return SUMS_TRUNCATED;
        compressed_len.push_back(len);
    }
    return SUMS_OK;
}

// The text from rerr_name serves as the format string, so each cast here must match the conversion
// in that message.
[[noreturn]] void bad_head(int key, const sum_struct &s) {
    switch (key) {
    case MSG_INVALID_CHK_COUNT:
        rprintf(FERROR, rerr_name(key), long(s.count), who_am_i());
        break;
    case MSG_INVALID_BLOCK_LENGTH:
        rprintf(FERROR, rerr_name(key), long(s.blength), who_am_i());
        break;
    case MSG_INVALID_CHK_LENGTH:
        rprintf(FERROR, rerr_name(key), int(s.s2length), who_am_i());
        break;
    default:
        rprintf(FERROR, rerr_name(MSG_INVALID_REMAINDER), long(s.remainder), who_am_i());
        break;
    }
    exit_cleanup(RERR_PROTOCOL);
}

void put_sum2(std::string &out, const unsigned char *sum, int32_t s2length) {
    // The clamp keeps the copy within the k_sum_length bytes of a checksum; a negative length
    // appends nothing.
    out.append(reinterpret_cast<const char *>(sum), size_t(std::clamp<int32_t>(s2length, 0, k_sum_length)));
}

} // namespace

void encode_sum_head(std::string &out, const sum_struct *s) {
    // A null `s` still produces a full header of four zero ints, so the reader's position stays
    // right.
    append_int32(out, s ? s->count : 0);
    append_int32(out, s ? s->blength : 0);
    append_int32(out, s ? s->s2length : 0);
    append_int32(out, s ? s->remainder : 0);
}

int decode_sum_head(WireReader &r, sum_struct &s) {
    const size_t start = r.pos;
    BufferIn in{{r}};
    int result = read_head(in, s);
    // Truncation rewinds so the caller can retry once more bytes have arrived. A failed check
    // leaves the reader behind the header.
    if (result == SUMS_TRUNCATED) r.pos = start;
    return result;
}

void encode_sum_record(std::string &out, const sum_buf &b, int32_t s2length) {
    out += encode_longint(b.offset);
    out += encode_longint(b.file_relative_offset);
    out += encode_longint(b.encrypted_offset);
    append_int32(out, b.len);
    append_int32(out, b.compressed_len);
    append_int32(out, b.encrypted_len);
    out += encode_longint(b.version);
    put_sum2(out, b.compressed_sum2, s2length);
    append_int32(out, int32_t(b.sum1));
    put_sum2(out, b.sum2, s2length);
}

bool decode_sum_record(WireReader &r, sum_buf &b, int32_t s2length) {
    // read_record relies on its caller for this range, since it reads that many bytes into
    // fixed-size checksum arrays.
    if (s2length < 0 || s2length > k_sum_length) return false;
    const size_t start = r.pos;
    BufferIn in{{r}};
    bool unavailable = false;
    // The unavailable test is off, so an offset of -9999 decodes here as an ordinary value.
    if (read_record(in, b, s2length, false, unavailable)) return true;
    r.pos = start;
    return false;
}

void encode_sums(std::string &out, SumsKind kind, int64_t seed, const sum_struct &s) {
    out += encode_longint(seed);
    if (kind == SumsKind::backup) append_int32(out, s.version);
    // The header announces s.count but the loop writes s.sums, so the two must agree or the reader
    // loses its place.
    encode_sum_head(out, &s);
    for (const sum_buf &b : s.sums)
        encode_sum_record(out, b, s.s2length);
}

int decode_sums(WireReader &r, SumsKind kind, bool sender_role, sum_struct &s, int64_t &seed,
                RestoreArrays *arrays) {
    const size_t start = r.pos;
    BufferIn in{{r}};
    int result = read_sums(in, kind, sender_role, s, seed, arrays);
    // The rewind goes back to before the skipped ints and the seed, so a retry decodes the whole
    // list afresh.
    if (result == SUMS_TRUNCATED) r.pos = start;
    return result;
}

int decode_whole_header(WireReader &r, int64_t &seed, sum_struct &s, std::vector<int32_t> &compressed_len) {
    const size_t start = r.pos;
    BufferIn in{{r}};
    int result = read_whole(in, seed, s, compressed_len);
    if (result == SUMS_TRUNCATED) r.pos = start;
    return result;
}

void read_whole_header(int f, int64_t &seed, sum_struct &s, std::vector<int32_t> &compressed_len) {
    StreamIn in{{f}};
    if (int key = read_whole(in, seed, s, compressed_len)) bad_head(key, s);
}

void read_sum_head(int f, sum_struct &s) {
    StreamIn in{{f}};
    if (int key = read_head(in, s)) bad_head(key, s);
}

void write_sum_head(int f, const sum_struct *s) {
    std::string out;
    encode_sum_head(out, s);
    write_buf(f, out.data(), out.size());
}

sum_struct receive_sums(int f) {
    StreamIn in{{f}};
    sum_struct s;
    int64_t seed = 0;
    // The role word decides whether the ints before the seed are expected; a wrong answer would
    // shift each later field.
    const bool sender_role = std::string_view(who_am_i()) == "sender";
    int r = read_sums(in, SumsKind::backup, sender_role, s, seed, nullptr);
    // Set before the result is examined, so the global holds this list's seed even when the list
    // is unavailable.
    checksum_seed = seed;
    if (r == SUMS_UNAVAILABLE) {
        rprintf(FERROR, "%s", rerr_name(MSG_RECEIVE_SUMS_FAILED));
        return s;
    }
    if (r != SUMS_OK) bad_head(r, s);
    return s;
}

bool receive_sums_for_restore(int f, sum_struct &s, std::vector<int32_t> &compressed_len,
                              std::vector<int64_t> &offset_large) {
    StreamIn in{{f}};
    RestoreArrays arrays;
    int64_t seed = 0;
    int r = read_sums(in, SumsKind::restore, false, s, seed, &arrays);
    checksum_seed = seed;
    // A restore list is read without the unavailable rule, so that status cannot arrive here.
    if (r != SUMS_OK) bad_head(r, s);
    // The moves replace whatever the caller's vectors held, and they now include entries for
    // dropped records.
    compressed_len = std::move(arrays.compressed_len);
    offset_large = std::move(arrays.offset);
    return true;
}

} // namespace vomra
