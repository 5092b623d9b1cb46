#include "transfer/match.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "report/progress.h"
#include "transfer/chunk_pipe.h"
#include "transfer/io.h"
#include "transfer/token.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra {

MatchCounters match_counters;
bool updating_basis_file = false;

namespace {

constexpr int32_t k_table_size = 65537;
constexpr int16_t k_found_in_place = 0x01;

std::vector<int32_t> hash_table;

// The rolling checksum of the current window, kept as its two halves.
struct Rolling {
    uint32_t s1 = 0, s2 = 0;
    uint32_t value() const { return (s1 & 0xFFFF) | (s2 << 16); }
    void set(uint32_t sum) {
        s1 = sum & 0xFFFF;
        s2 = sum >> 16;
    }
    // The byte `out` leaves the front of a `k`-byte window; `in` enters at the
    // back when `more`, else the window shrinks by one.
    void roll(int32_t k, signed char out, bool more, signed char in) {
        s1 -= uint32_t(int32_t(out));
        s2 -= uint32_t(k) * uint32_t(int32_t(out));
        if (more) {
            s1 += uint32_t(int32_t(in));
            s2 += s1;
        }
    }
};

uint32_t bucket_of(uint32_t sum) {
    return sum % static_cast<uint32_t>(hash_table.size());
}

// What a file's chunks advance as they go out; in a pipe it lives until the
// file's end has been sent.
struct FileTotals {
    int64_t encrypted_total = 0, literal_total = 0;
    bool failed = false; // a chunk could not be coded or written
};

// One file of the backup matcher.
struct Sender {
    int f;
    sum_struct &s;
    map_struct &buf;
    int64_t len;
    const SendFileInfo &info;
    int mode; // progress line kind
    int64_t last_match = 0;
    int64_t data_transfer = 0;
    std::shared_ptr<FileTotals> totals = std::make_shared<FileTotals>();
    int64_t md5_fed = 0;
    bool hash_search = false;
    bool reached_end = false; // the end token was sent
    // The sender run's pipe: codes literal chunks and takes the MD5 on worker
    // threads; the file's progress lines and end go through it too.
    ChunkPipe *pipe = nullptr;

    Sender(int f_, sum_struct &s_, map_struct &buf_, int64_t len_, const SendFileInfo &info_)
        : f(f_), s(s_), buf(buf_), len(len_), info(info_), mode(1) {}

    // Feeds the whole-file MD5 up to `pos`, in pieces of at most 32768 bytes.
    void md5_feed_to(int64_t pos) {
        while (md5_fed < pos) {
            int32_t n = static_cast<int32_t>(std::min<int64_t>(k_literal_chunk, pos - md5_fed));
            const char *piece = map_ptr(buf, md5_fed, n);
            if (pipe)
                pipe->push(piece, n, md5_fed, true, false);
            else
                sum_update_sum_md5(piece, static_cast<size_t>(n));
            md5_fed += n;
        }
    }
    // Feeds the next piece when the position has reached what was fed.
    void md5_feed_next(int64_t pos) {
        if (pos >= md5_fed && md5_fed < len) md5_feed_to(std::min<int64_t>(md5_fed + k_literal_chunk, len));
    }

    // Sends the literal data before `offset` and the token `i` (a block, -1
    // for the end, -2 for none).
    int matched(int64_t offset, int32_t i) {
        const int64_t n = offset - last_match;
        if (opt.verbose > 2 && i >= 0)
            rprintf(FINFO, "match at %.0f last_match=%.0f j=%d len=%ld n=%ld\n", static_cast<double>(offset),
                    static_cast<double>(last_match), i, static_cast<long>(s.sums[i].len),
                    static_cast<long>(n));
        FileMapper mapper = [this](int64_t off, int32_t l) { return map_ptr(buf, off, l); };
        sum_buf record;
        const int ok = send_token(f, i, mapper, last_match, totals->encrypted_total, n, info.version, &record,
                                  totals->literal_total, len, hash_search, info.no_deflate, pipe);
        data_transfer += n;
        const int32_t block_len = i >= 0 ? s.sums[size_t(i)].len : 0;
        last_match = offset + block_len;
        if (i == k_token_end) {
            reached_end = true;
            return ok;
        }
        // The matched block's count and the progress line update (only a
        // mapped file shows them on the way), in stream order. The counts are
        // read only by progress lines and once the pipe is drained: without
        // progress lines they are taken here, not through a call per block.
        const bool lines = opt.do_progress && !opt.web_res;
        const bool show = lines && info.mapped;
        if (!pipe || !lines) {
            note_block(block_len, show, last_match, len, info.fname, mode);
        } else if (block_len || show) {
            pipe->push_call([block_len, show, at = last_match, total = len, name = info.fname,
                             kind = mode](const unsigned char *) { note_block(block_len, show, at, total, name, kind); });
        }
        return ok;
    }

    static void note_block(int32_t block_len, bool show, int64_t at, int64_t total, const std::string &name,
                           int kind) {
        if (block_len) {
            stats.matched_data += block_len;
            add_cuminctrfsize(block_len);
        }
        if (show) show_progress(at, total, name.c_str(), kind, nullptr, nullptr);
    }

    // The candidate rules of both matchers.
    bool candidate(int32_t i, uint32_t sum, int32_t k, int64_t offset) const {
        const sum_buf &b = s.sums[static_cast<size_t>(i)];
        if (b.sum1 != sum || b.len != k) return false;
        if (updating_basis_file && b.offset < offset && !(b.flags & k_found_in_place)) return false;
        return true;
    }

    bool strong_equal(int32_t i, const char *sum2) const {
        return memcmp(sum2, s.sums[static_cast<size_t>(i)].sum2, static_cast<size_t>(s.s2length)) == 0;
    }

    // Echoes the stored record of block `i`, placed at `offset` of the new file.
    void echo_record(int32_t i, int64_t offset) {
        sum_buf rec = s.sums[static_cast<size_t>(i)];
        rec.offset = offset;
        if (pipe) {
            std::string bytes;
            encode_block_record(bytes, rec);
            pipe->push_raw(bytes);
        } else {
            write_chk(f, rec);
        }
    }

    bool search() {
        build_hash_table(s);
        if (opt.verbose > 2) {
            rprintf(FINFO, "built hash table\n");
            rprintf(FINFO, "hash search b=%ld len=%.0f\n", static_cast<long>(s.blength),
                    static_cast<double>(len));
        }
        int32_t k = static_cast<int32_t>(std::min<int64_t>(s.blength, len));
        Rolling roll;
        roll.set(get_checksum1(map_ptr(buf, 0, k), k));
        if (opt.verbose > 3) {
            rprintf(FINFO, "sum=%.8x k=%ld\n", roll.value(), static_cast<long>(k));
            rprintf(FINFO, "hash search s->blength=%ld len=%.0f count=%.0f\n", static_cast<long>(s.blength),
                    static_cast<double>(len), static_cast<double>(s.count));
        }
        const int64_t end = len + 1 - s.sums.back().len;
        int32_t want_i = 0;
        int64_t offset = 0;
        char sum2[k_sum_length];
        while (offset < end && k > 0) {
            md5_feed_next(offset);
            const uint32_t sum = roll.value();
            if (opt.verbose > 4)
                rprintf(FINFO, "offset=%.0f sum=%04x%04x\n", static_cast<double>(offset), roll.s2 & 0xFFFF,
                        roll.s1 & 0xFFFF);
            int32_t i = hash_table[bucket_of(sum)];
            if (i >= 0) {
                match_counters.hash_hits++;
                bool have_sum2 = false;
                for (; i >= 0; i = s.sums[static_cast<size_t>(i)].chain) {
                    if (!candidate(i, sum, k, offset)) continue;
                    if (!have_sum2) {
                        get_checksum2(map_ptr(buf, offset, k), k, sum2);
                        have_sum2 = true;
                        if (opt.verbose > 3)
                            rprintf(FINFO, "potential match at %.0f i=%ld sum=%08x\n",
                                    static_cast<double>(offset), static_cast<long>(i), sum);
                    }
                    if (!strong_equal(i, sum2)) {
                        match_counters.false_alarms++;
                        continue;
                    }
                    i = preferred_block(i, sum, sum2, offset, want_i);
                    // The block's bytes are in the read window now: the MD5
                    // takes them here, so it never needs an earlier window.
                    md5_feed_to(offset + s.sums[static_cast<size_t>(i)].len);
                    if (!matched(offset, i)) return false;
                    echo_record(i, offset);
                    offset += s.sums[static_cast<size_t>(i)].len;
                    want_i = i + 1;
                    match_counters.matches++;
                    break;
                }
                if (i >= 0) {
                    // Recompute the window at the block's end.
                    if (offset >= end) break;
                    k = static_cast<int32_t>(std::min<int64_t>(s.blength, len - offset));
                    roll.set(get_checksum1(map_ptr(buf, offset, k), k));
                    continue;
                }
            }
            // Bound the pending literal run.
            if (offset - last_match >= s.blength + k_literal_chunk && end - offset > k_literal_chunk)
                if (!matched(offset - s.blength, k_token_none)) return false;
            // Roll one byte on.
            const bool more = offset + k < len;
            const signed char out = *map_ptr(buf, offset, 1);
            const signed char in = more ? *map_ptr(buf, offset + k, 1) : 0;
            roll.roll(k, out, more, in);
            if (!more) --k;
            ++offset;
        }
        md5_feed_to(len);
        if (!matched(len, k_token_end)) return false;
        if (opt.verbose > 2) rprintf(FINFO, "done hash search\n");
        return true;
    }

    // Prefers the block stored at this very position (in-place updates), else
    // the block after the previous match, so runs stay consecutive.
    int32_t preferred_block(int32_t i, uint32_t sum, const char *sum2, int64_t offset, int32_t want_i) {
        if (updating_basis_file && s.sums[static_cast<size_t>(i)].offset != offset) {
            for (int32_t j = s.sums[static_cast<size_t>(i)].chain; j >= 0;
                 j = s.sums[static_cast<size_t>(j)].chain) {
                sum_buf &b = s.sums[static_cast<size_t>(j)];
                if (b.offset == offset && b.sum1 == sum && b.len == s.sums[static_cast<size_t>(i)].len &&
                    strong_equal(j, sum2)) {
                    b.flags |= k_found_in_place;
                    return j;
                }
            }
        }
        if (want_i != i && want_i < s.count) {
            const sum_buf &w = s.sums[static_cast<size_t>(want_i)];
            if (w.sum1 == sum && w.len == s.sums[static_cast<size_t>(i)].len && strong_equal(want_i, sum2) &&
                (!updating_basis_file || w.offset >= offset || (w.flags & k_found_in_place)))
                return want_i;
        }
        return i;
    }

    bool whole_file() {
        for (int64_t j = k_literal_chunk; j < len; j += k_literal_chunk)
            if (!matched(j, k_token_none)) return false;
        return matched(len, k_token_end) != 0;
    }
};

} // namespace

void build_hash_table(sum_struct &s) {
    size_t tablesize = k_table_size;
    const int64_t wanted = static_cast<int64_t>(s.count) / 8 * 10 + 11;
    if (wanted >= 65536) tablesize = static_cast<size_t>(wanted);
    hash_table.assign(tablesize, -1);
    for (int32_t i = s.count - 1; i >= 0; --i) {
        sum_buf &b = s.sums[static_cast<size_t>(i)];
        const uint32_t bucket = bucket_of(b.sum1);
        b.chain = hash_table[bucket];
        hash_table[bucket] = i;
    }
}

namespace {

// What a file's end needs once its chunks have gone out.
struct FileEnd {
    int f;
    int64_t len;
    SendFileInfo info;
    int mode;
    int version;
    bool search; // matched against stored blocks (else sent whole)
    bool reached_end;
    bool ok;
    bool unread; // some data could not be read
    int64_t data_transfer;
    int32_t hash_hits, false_alarms, matches; // the file's own
    std::shared_ptr<FileTotals> totals;
    FileDone done;
};

// The end of a file's stream: its MD5 text and last progress line (when the
// end token went out), then the 16-byte transfer checksum and the MD5 text,
// or after a failure the end that keeps the stream in step.
int end_file(const FileEnd &e, const unsigned char *md5) {
    std::string md5_text;
    if (e.reached_end) {
        char hex[33];
        Convert_checksum(hex, md5);
        md5_text = hex;
        // Every file gets its final line, an empty one too (with size 0, as
        // nothing was mapped).
        if (opt.do_progress && !opt.web_res) {
            const bool changed = e.info.initial_checksum != "NA" && e.info.initial_checksum != md5_text;
            end_progress(e.info.mapped ? e.len : 0, e.info.fname.c_str(), e.mode, md5_text.c_str(), changed ? 1 : 0,
                         e.info.initial_checksum.c_str(), e.version, e.info.seek_id.c_str());
        }
    }
    const bool ok = e.ok && !e.totals->failed;
    if (!ok) {
        rprintf(FERROR, "%s", rerr_name(e.search ? 1053 : 1054));
        // The end token, a checksum the server rejects, and an empty MD5 text,
        // so that the stream stays in step.
        write_int(e.f, 0);
        const char zeros[16] = {};
        write_buf(e.f, zeros, sizeof zeros);
        write_int(e.f, 0);
        return 0;
    }
    char digest[16];
    sum_end(digest);
    if (e.unread) digest[0] = static_cast<char>(digest[0] + 1); // the server must reject unread data
    if (opt.verbose > 2) rprintf(FINFO, "sending file_sum\n");
    write_buf(e.f, digest, sizeof digest);
    write_int(e.f, static_cast<int32_t>(md5_text.size()));
    write_buf(e.f, md5_text.data(), md5_text.size());
    stats.literal_data += e.data_transfer;
    // The run's totals count the files that went out whole.
    if (opt.verbose > 2)
        rprintf(FINFO, "false_alarms=%d hash_hits=%d matches=%d\n", e.false_alarms, e.hash_hits, e.matches);
    match_counters.total_hash_hits += e.hash_hits;
    match_counters.total_false_alarms += e.false_alarms;
    match_counters.total_matches += e.matches;
    return 1;
}

} // namespace

int match_sums(int f, sum_struct &s, map_struct &buf, int64_t len, const SendFileInfo &info, ChunkPipe *pipe,
               FileDone done) {
    match_counters.hash_hits = match_counters.false_alarms = match_counters.matches = 0;
    Sender snd(f, s, buf, len, info);
    snd.pipe = pipe;
    if (pipe) {
        // The transfer checksum and the MD5 start where the file's data does.
        pipe->begin_file({f, info.version, len, &snd.totals->encrypted_total, &snd.totals->literal_total,
                          &snd.totals->failed},
                         !info.no_deflate);
        pipe->push_call([seed = int32_t(checksum_seed)](const unsigned char *) { sum_init(seed); },
                        ChunkPipe::Md5Step::start);
    } else {
        sum_init(static_cast<int32_t>(checksum_seed));
        sum_init_sum_md5();
    }

    bool ok;
    const bool search = !(len == 0 || s.count == 0 || s.sums.empty());
    if (!search) {
        snd.mode = 0;
        if (s.s2length == 1) {
            snd.mode = 1;
            s.s2length = 0;
        }
        ok = snd.whole_file();
    } else {
        snd.hash_search = true;
        ok = snd.search();
    }
    FileEnd end{f,
                len,
                info,
                snd.mode,
                static_cast<int>(s.version),
                search,
                snd.reached_end,
                ok != 0,
                buf.status != 0,
                snd.data_transfer,
                match_counters.hash_hits,
                match_counters.false_alarms,
                match_counters.matches,
                snd.totals,
                std::move(done)};
    if (pipe) {
        pipe->end_file();
        pipe->push_call([end = std::move(end)](const unsigned char *md5) {
            const int sent = end_file(end, md5);
            if (end.done) end.done(sent);
        }, snd.reached_end ? ChunkPipe::Md5Step::end : ChunkPipe::Md5Step::none);
        return 1;
    }
    unsigned char md5[16] = {};
    if (snd.reached_end) sum_end_sum_md5(reinterpret_cast<char *>(md5));
    return end_file(end, md5);
}

int hash_search_for_restore(int f_out, sum_struct &s, map_struct &buf, int64_t len, int fd,
                            int64_t total_size, int64_t &display_offset, const std::string &fname,
                            int nProgress, std::vector<int32_t> *held) {
    if (s.count <= 0 || s.sums.empty()) return buf.status ? 0 : 1;
    const int64_t limit = std::min<int64_t>(s.flength, len);
    int32_t k = static_cast<int32_t>(std::min<int64_t>(s.blength, limit));
    if (k <= 0) return buf.status ? 0 : 1;
    Rolling roll;
    roll.set(get_checksum1(map_ptr(buf, 0, k), k));
    int64_t offset = 0, last_match = 0;
    char sum2[k_sum_length];
    const int32_t last = s.count - 1;
    while (offset < limit && k > 0) {
        const uint32_t sum = roll.value();
        int32_t prev = -1;
        int32_t i = hash_table[bucket_of(sum)];
        bool have_sum2 = false, found = false;
        if (i >= 0) match_counters.hash_hits++;
        for (; i >= 0; prev = i, i = s.sums[static_cast<size_t>(i)].chain) {
            const sum_buf &b = s.sums[static_cast<size_t>(i)];
            if (b.sum1 != sum || b.len != k) continue;
            if (updating_basis_file && b.offset < offset && !(b.flags & k_found_in_place)) continue;
            if (!have_sum2) {
                get_checksum2(map_ptr(buf, offset, k), k, sum2);
                have_sum2 = true;
            }
            if (memcmp(sum2, b.sum2, static_cast<size_t>(s.s2length)) != 0) {
                match_counters.false_alarms++;
                continue;
            }
            found = true;
            break;
        }
        if (found) {
            sum_buf &b = s.sums[static_cast<size_t>(i)];
            if (i != last) {
                if (opt.fallback) msleep(1);
                write_int(f_out, i);
                if (held) held->push_back(i);
                if (fd >= 0) {
                    const char *data = map_ptr(buf, offset, b.len);
                    if (lseek(fd, b.offset, SEEK_SET) != b.offset ||
                        write(fd, data, static_cast<size_t>(b.len)) != static_cast<ssize_t>(b.len)) {
                        rsyserr(FERROR, errno, "write failed");
                        exit_cleanup(RERR_FILEIO);
                    }
                }
                if (opt.do_progress && !opt.web_res)
                    show_progress(display_offset, total_size, fname.c_str(), nProgress, nullptr, "NA");
                display_offset += b.len;
                if (opt.verbose > 4)
                    rprintf(FINFO, "MATCHED BLOCK No %ld   offset  %.0f  enc len %ld\n", static_cast<long>(i),
                            static_cast<double>(b.offset), static_cast<long>(b.encrypted_len));
            }
            // Out of its chain: each block is reported at most once.
            if (prev >= 0)
                s.sums[static_cast<size_t>(prev)].chain = b.chain;
            else
                hash_table[bucket_of(sum)] = b.chain;
            match_counters.matches++;
            offset += b.len;
            last_match = offset;
            k = static_cast<int32_t>(std::min<int64_t>(s.blength, limit - offset));
            if (k <= 0) break;
            roll.set(get_checksum1(map_ptr(buf, offset, k), k));
            continue;
        }
        if (offset - last_match >= s.blength + k_literal_chunk && limit - offset > k_literal_chunk)
            last_match = offset;
        const bool more = offset + k < limit;
        const signed char out = *map_ptr(buf, offset, 1);
        const signed char in = more ? *map_ptr(buf, offset + k, 1) : 0;
        roll.roll(k, out, more, in);
        if (!more) --k;
        ++offset;
    }
    return buf.status ? 0 : 1;
}

void match_report() {
    if (opt.verbose > 1)
        rprintf(FINFO, "total: matches=%d  hash_hits=%d  false_alarms=%d data=%.0f\n",
                match_counters.total_matches, match_counters.total_hash_hits,
                match_counters.total_false_alarms, static_cast<double>(stats.literal_data));
}

} // namespace vomra
