/*
 * Plays a scripted server to a client program and judges what the client leaves on disk after the
 * script was changed. build_scenario lays out a correct session as segments of tagged fields and
 * records the files it should produce. A field mutation edits that script, serialize turns it into
 * one byte stream per connection, and a raw mutation edits those bytes. run_script lets the Peer
 * serve the streams, runs the client in a fresh directory and passes its status, messages and
 * files to judge. run_seed draws its choices from one seed, so the input of a run can be repeated.
 */
#include "mutation_peer.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "transfer/checksum.h"
#include "transfer/flist_wire.h"
#include "transfer/wire.h"
#include "coded_chunks.h"
#include "vomrad_transfer_script.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vomra::test::mutate {

namespace {

constexpr int k_protocol = 29;
constexpr int64_t k_seed = 424242;
constexpr int32_t k_block = 32768;
constexpr const char *k_challenge = "mutation challenge 7f3a";
constexpr const char *k_data_key_text = "mutation data key";
constexpr const char *k_device = "DV261234567890QZX700000000000";
constexpr int32_t k_mtime = 1650000000;

// Derived on first use and then kept. Only the encrypting half is needed, since the peer sends and
// never decrypts. The text is the challenge sent in the opening, so names and text messages are
// coded under the pair of this login.
const AesKey &login_key() {
    static AesKey key;
    if (!key.loaded()) derive_aes_keys(k_challenge, k_challenge, &key, nullptr);
    return key;
}

// The key of file chunks. run_script hands the same constant to the client as --pvt-key, so both
// sides change together.
const AesKey &data_key() {
    static AesKey key;
    if (!key.loaded()) derive_aes_keys(k_data_key_text, k_data_key_text, &key, nullptr);
    return key;
}

// A field keeps its number and tag until serialize writes it, so a mutator can find it by tag
// without parsing bytes. The width takes effect only in append_field; until then value may lie
// outside the range of its kind.
Field u8(const std::string &tag, int64_t v) { return {FieldKind::u8, tag, v, {}}; }
Field u16(const std::string &tag, int64_t v) { return {FieldKind::u16, tag, v, {}}; }
Field i32(const std::string &tag, int64_t v) { return {FieldKind::i32, tag, v, {}}; }
Field i64(const std::string &tag, int64_t v) { return {FieldKind::i64, tag, v, {}}; }
Field bytes(const std::string &tag, std::string b) { return {FieldKind::bytes, tag, 0, std::move(b)}; }

// Length and text are separate fields, so a mutation can change one and leave the other, and the
// length then disagrees with the bytes behind it.
void put_text(Segment &seg, const std::string &tag, const std::string &text) {
    seg.fields.push_back(i32(tag + ".len", static_cast<int64_t>(text.size())));
    seg.fields.push_back(bytes(tag, text));
}

// Chooses the optional parts of an entry: dry_run adds a version count, a nonzero selector adds
// the attribute block. Restores use neither.
struct ListLayout {
    bool dry_run = false;
    int selector = 0;
};

// One received entry, field by field, as the list layout has it.
Segment entry_segment(const LocalEntry &e, EntryPrev &prev, const ListLayout &layout) {
    Segment seg{"entry", e.name, {}};
    const uint32_t mode = e.full_mode();
    const bool is_dir = e.dir;
    size_t l1 = 0;
    // The flags say what this entry shares with the one before it, and l1 is the length of the
    // shared name prefix. Entries must therefore be built in the order they are sent, with one
    // EntryPrev per list.
    unsigned flags = entry_flags_common(false, mode, e.mtime, 0, 0, e.name, prev, l1);
    // A zero flag byte ends the list, as list.end shows, so an entry without flags must still send
    // something else. A file borrows XMIT_TOP_DIR, which only has a meaning for directories; a
    // directory sends XMIT_EXTENDED_FLAGS and an empty second byte.
    if (!flags && !is_dir) flags |= XMIT_TOP_DIR;
    if (flags) {
        seg.fields.push_back(u8("entry.flags", flags));
    } else {
        seg.fields.push_back(u8("entry.flags", XMIT_EXTENDED_FLAGS));
        seg.fields.push_back(u8("entry.flags2", 0));
    }
    if (flags & XMIT_SAME_NAME) seg.fields.push_back(u8("entry.prefix", static_cast<int64_t>(l1)));
    // Only the part of the name behind the prefix is coded: with l1 = 3, d/b70000 sends 70000.
    const Chunk name = coded_chunk(e.name.substr(l1), login_key());
    seg.fields.push_back(i32("entry.name.len", static_cast<int64_t>(name.cipher.size())));
    seg.fields.push_back(i32("entry.name.clen", name.clen));
    seg.fields.push_back(bytes("entry.name", name.cipher));
    seg.fields.push_back(i64("entry.length", is_dir ? 0 : static_cast<int64_t>(e.content.size())));
    if (layout.dry_run) seg.fields.push_back(i32("entry.versions", 1));
    if (layout.selector) {
        seg.fields.push_back(i32("entry.thumb", 0));
        seg.fields.push_back(i32("entry.trash", 0));
        put_text(seg, "entry.ornt", "NA");
        put_text(seg, "entry.star", "0");
        put_text(seg, "entry.gen", "note");
        put_text(seg, "entry.live", "NA");
        put_text(seg, "entry.cloc", "NA");
        seg.fields.push_back(i32("entry.split", 0));
        seg.fields.push_back(i32("entry.isdir", is_dir ? 1 : 0));
        put_text(seg, "entry.shareid", "NA");
        put_text(seg, "entry.share", "NA");
        seg.fields.push_back(i64("entry.saved", 1700000000123456LL));
        put_text(seg, "entry.checksum", is_dir ? "NA" : str2md5(e.content.data(), e.content.size()));
    }
    if (!(flags & XMIT_SAME_TIME)) seg.fields.push_back(i32("entry.mtime", e.mtime));
    if (!(flags & XMIT_SAME_MODE)) seg.fields.push_back(i32("entry.mode", static_cast<int64_t>(mode)));
    // Updated even when the mode or time was left out above, so that the next entry is compared
    // with this one.
    prev.mode = mode;
    prev.modtime = e.mtime;
    prev.lastname = e.name;
    return seg;
}

// The remainder is the length of a short last block, or 0 when the size is a multiple of the block
// length: 70000 bytes give count 3 and remainder 4464, 32768 bytes give 1 and 0.
void add_sum_head(Segment &seg, int32_t count, int32_t remainder) {
    seg.fields.push_back(i32("head.count", count));
    seg.fields.push_back(i32("head.blength", k_block));
    seg.fields.push_back(i32("head.s2length", k_sum_length));
    seg.fields.push_back(i32("head.remainder", remainder));
}

// The answer to a whole-file request.
Segment whole_answer(int32_t ndx, const LocalEntry &e) {
    Segment seg{"answer", e.name, {}};
    seg.fields.push_back(i32("ans.ndx", ndx));
    seg.fields.push_back(u16("ans.flags", 0xA000));
    seg.fields.push_back(i64("ans.seed", k_seed));
    std::vector<Chunk> chunks;
    // All chunks are coded before the head is written, because the head needs their number and the
    // clen list precedes the first token. An empty file yields no chunks, which leaves the head,
    // the end token and the sum.
    for (size_t off = 0; off < e.content.size(); off += k_block)
        chunks.push_back(coded_chunk(e.content.substr(off, k_block), data_key()));
    add_sum_head(seg, static_cast<int32_t>(chunks.size()), static_cast<int32_t>(e.content.size() % k_block));
    for (const Chunk &c : chunks)
        seg.fields.push_back(i32("ans.clen", c.clen));
    std::vector<std::string> ciphers;
    for (const Chunk &c : chunks) {
        // Each tok.len has to stand directly before its chunk, as mutate_tokens takes the field
        // before a chunk for its length.
        seg.fields.push_back(i32("tok.len", static_cast<int64_t>(c.cipher.size())));
        seg.fields.push_back(bytes("chunk", c.cipher));
        ciphers.push_back(c.cipher);
    }
    seg.fields.push_back(i32("tok.end", 0));
    seg.fields.push_back(bytes("ans.sum", transfer_sum(k_seed, ciphers)));
    return seg;
}

// The answer to a delta request: the block list of `e` in blocks of 32768
// bytes, then the blocks the client does not hold.
Segment delta_answer(int32_t ndx, const LocalEntry &e, const std::vector<int32_t> &held) {
    Segment seg{"answer", e.name, {}};
    seg.fields.push_back(i32("ans.ndx", ndx));
    seg.fields.push_back(u16("ans.flags", 0x8008));
    seg.fields.push_back(i64("ans.seed", k_seed));
    // The block checksums are taken while the global checksum_seed holds the seed this answer
    // announces. The earlier value is put back after the last record, so the change doesn't
    // outlive this function.
    const int64_t saved_seed = checksum_seed;
    checksum_seed = k_seed;
    std::vector<Chunk> chunks;
    std::vector<std::string> pieces;
    for (size_t off = 0; off < e.content.size(); off += k_block) {
        pieces.push_back(e.content.substr(off, k_block));
        chunks.push_back(coded_chunk(pieces.back(), data_key()));
    }
    add_sum_head(seg, static_cast<int32_t>(chunks.size()), static_cast<int32_t>(e.content.size() % k_block));
    int64_t enc_off = 0;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const std::string &p = pieces[i];
        char sum2[k_sum_length], csum2[k_sum_length];
        get_checksum2(p.data(), static_cast<int32_t>(p.size()), sum2);
        get_checksum2(chunks[i].cipher.data(), static_cast<int32_t>(chunks[i].cipher.size()), csum2);
        seg.fields.push_back(i64("rec.offset", static_cast<int64_t>(i) * k_block));
        seg.fields.push_back(i64("rec.fro", static_cast<int64_t>(i) * k_block));
        // Running total of the cipher lengths, while rec.offset counts plain bytes. Each block
        // gets a record, held or not, so the total covers held blocks too.
        seg.fields.push_back(i64("rec.eo", enc_off));
        seg.fields.push_back(i32("rec.len", static_cast<int64_t>(p.size())));
        seg.fields.push_back(i32("rec.clen", chunks[i].clen));
        seg.fields.push_back(i32("rec.elen", static_cast<int64_t>(chunks[i].cipher.size())));
        seg.fields.push_back(i64("rec.version", 7));
        seg.fields.push_back(bytes("rec.csum2", std::string(csum2, k_sum_length)));
        seg.fields.push_back(
            i32("rec.sum1", static_cast<int32_t>(get_checksum1(p.data(), static_cast<int32_t>(p.size())))));
        seg.fields.push_back(bytes("rec.sum2", std::string(sum2, k_sum_length)));
        enc_off += static_cast<int64_t>(chunks[i].cipher.size());
    }
    checksum_seed = saved_seed;
    std::vector<std::string> ciphers;
    for (size_t i = 0; i < chunks.size(); ++i) {
        // A held block gets no token and no part in the transfer sum. The 100000 bytes of d/big
        // make four blocks; with 0 and 2 held, the tokens -2 and -4 go out with their chunks.
        if (std::find(held.begin(), held.end(), static_cast<int32_t>(i)) != held.end()) continue;
        seg.fields.push_back(i32("tok.block", -static_cast<int64_t>(i) - 1));
        seg.fields.push_back(i32("tok.len", static_cast<int64_t>(chunks[i].cipher.size())));
        seg.fields.push_back(bytes("chunk", chunks[i].cipher));
        ciphers.push_back(chunks[i].cipher);
    }
    seg.fields.push_back(i32("tok.end", 0));
    seg.fields.push_back(bytes("ans.sum", transfer_sum(k_seed, ciphers)));
    return seg;
}

// These bytes are sent outside the multiplexed frames. The three acceptance ints must stay
// directly behind the OK line, because the raw mutation of the opening finds them by their
// distance from it.
Segment opening_segment() {
    Segment seg{"open", "", {}};
    seg.fields.push_back(bytes("open.greeting", "@VOMRAD: 29\n"));
    seg.fields.push_back(bytes("open.auth", std::string("@VOMRAD: AUTHREQD ") + k_challenge + "\n"));
    seg.fields.push_back(bytes("open.ok", "@VOMRAD: OK\n"));
    for (int i = 0; i < 3; ++i)
        seg.fields.push_back(i32("open.accept", 0));
    seg.fields.push_back(i64("open.seed", k_seed));
    return seg;
}

Segment stats_segment() {
    Segment seg{"stats", "", {}};
    for (int64_t v : {1000, 200000, 300000, 3, 4})
        seg.fields.push_back(i64("stats", v));
    return seg;
}

Segment phase_ends() {
    Segment seg{"phase-ends", "", {}};
    for (int i = 0; i < 3; ++i)
        seg.fields.push_back(i32("phase.end", -1));
    return seg;
}

// Values are cut to the width of their kind here, so a mutated value can wrap: 0x7FFFFFFF + 1 goes
// out as the smallest int32, and 256 in a u8 field as 0. A u16 goes low byte first, so 0xA000
// becomes the bytes 00 A0.
void append_field(std::string &out, const Field &f) {
    switch (f.kind) {
    case FieldKind::u8:
        out += static_cast<char>(f.value & 0xFF);
        break;
    case FieldKind::u16:
        out += static_cast<char>(f.value & 0xFF);
        out += static_cast<char>((f.value >> 8) & 0xFF);
        break;
    case FieldKind::i32:
        append_int32(out, static_cast<int32_t>(f.value));
        break;
    case FieldKind::i64:
        out += encode_longint(f.value);
        break;
    case FieldKind::bytes:
        out += f.bytes;
        break;
    }
}

std::string frame(int code, const std::string &payload) {
    unsigned char h[4];
    encode_msg_header(h, code, payload.size());
    return std::string(reinterpret_cast<char *>(h), 4) + payload;
}

// A text message as the server sends one: encrypted with the login pair.
std::string text_message(int code, const std::string &text) {
    std::string coded;
    encrypt_params(text, coded, false, login_key());
    return frame(code, coded);
}

// The multiplexed stream cut into frames of the seed's sizes.
std::vector<std::string> frames_of(const std::string &payload, uint64_t frame_seed) {
    Rng rng(frame_seed);
    std::vector<std::string> frames;
    for (size_t pos = 0; pos < payload.size();) {
        // About a fifth of the frames are tiny (1 to 64 bytes), some are large (8192 to 68191) and
        // the rest have 1 to 4092 bytes. A size of at least 1 keeps the loop moving. The borders
        // fall anywhere, so a number or chunk may be split over two frames.
        size_t n = rng.chance(20) ? 1 + rng.below(64) : rng.chance(10) ? 8192 + rng.below(60000) : 1 + rng.below(4092);
        n = std::min(n, payload.size() - pos);
        frames.push_back(frame(MSG_DATA, payload.substr(pos, n)));
        pos += n;
    }
    return frames;
}

bool is_numeric(const Field &f) { return f.kind != FieldKind::bytes; }

// Draws a neighbour of the old value, the old value with one bit flipped, a fixed boundary value
// or a random number. A fixed value can equal v, so a draw may leave the field as it was.
int64_t interesting(FieldKind k, int64_t v, Rng &rng) {
    static const int64_t common[] = {0,     1,      -1,     -2,     2,      15,         16,         -15,
                                     -16,   255,    256,    4095,   4096,   32767,      32768,      32769,
                                     32784, 65535,  65536,  65537,  100000, 0x7FFFFFFF, -0x7FFFFFFF - 1,
                                     0x7FFFFF00};
    switch (rng.below(6)) {
    case 0:
        return v + 1;
    case 1:
        return v - 1;
    case 2:
        // The bit lies within the width of the field, because append_field would drop a higher
        // one. For i64 only bits 0 to 62 are drawn, so the sign stays.
        return v ^ (int64_t(1) << rng.below(k == FieldKind::i64 ? 63 : k == FieldKind::u8 ? 8 : k == FieldKind::u16 ? 16 : 32));
    case 3:
        if (k == FieldKind::i64) {
            static const int64_t big[] = {INT64_MAX, INT64_MIN, int64_t(1) << 32, -9999, int64_t(1) << 62};
            return big[rng.below(5)];
        }
        [[fallthrough]];
    case 4:
        return common[rng.below(sizeof common / sizeof common[0])];
    default:
        // The shift leaves 63 random bits for an i64 and 31 for the narrower kinds, so the number
        // is not negative here.
        return static_cast<int64_t>(rng.next() >> (k == FieldKind::i64 ? 1 : 33));
    }
}

// A change in these segments can rename, add or hide files. The mutators report it as
// list_changed, and judge then no longer ties a content to its name.
bool is_list_segment(const Segment &s) { return s.tag == "entry" || s.tag == "list-end"; }

// The indexes of segments with `tag` ("" any but the openings).
std::vector<size_t> segments_with(const Script &s, const std::string &tag) {
    std::vector<size_t> out;
    for (size_t i = 0; i < s.segments.size(); ++i)
        if (s.segments[i].tag != "open" && (tag.empty() || s.segments[i].tag == tag)) out.push_back(i);
    return out;
}

// Positions in a script; they hold only until a segment or field is inserted or removed.
struct FieldRef {
    size_t seg, field;
};
std::vector<FieldRef> fields_where(const Script &s, const std::function<bool(const Field &)> &pred,
                                   bool with_opening) {
    std::vector<FieldRef> out;
    for (size_t i = 0; i < s.segments.size(); ++i)
        for (size_t j = 0; j < s.segments[i].fields.size() && (with_opening || s.segments[i].tag != "open"); ++j)
            if (pred(s.segments[i].fields[j])) out.push_back({i, j});
    return out;
}

// --- Field-level mutations.

Applied mutate_value(Script &s, Rng &rng) {
    // The opening is mutated now and then; the answers and the list mostly.
    auto refs = fields_where(s, is_numeric, rng.chance(10));
    // Without a candidate there is no range to draw from. The script stays as it is and the run
    // goes on under the name "nothing".
    if (refs.empty()) return {"nothing"};
    const FieldRef r = refs[rng.below(refs.size())];
    Field &f = s.segments[r.seg].fields[r.field];
    const int64_t before = f.value;
    f.value = interesting(f.kind, f.value, rng);
    return {"value " + f.tag + " of " + s.segments[r.seg].tag + " " + s.segments[r.seg].name + ": " +
                std::to_string(before) + " -> " + std::to_string(f.value),
            is_list_segment(s.segments[r.seg])};
}

Applied mutate_bytes(Script &s, Rng &rng) {
    auto refs = fields_where(s, [](const Field &f) { return f.kind == FieldKind::bytes && !f.bytes.empty(); },
                             rng.chance(10));
    if (refs.empty()) return {"nothing"};
    const FieldRef r = refs[rng.below(refs.size())];
    Segment &seg = s.segments[r.seg];
    Field &f = seg.fields[r.field];
    std::string what;
    switch (rng.below(4)) {
    case 0: {
        const size_t at = rng.below(f.bytes.size());
        f.bytes[at] = static_cast<char>(f.bytes[at] ^ (1 << rng.below(8)));
        what = "bit flip";
        break;
    }
    case 1:
        // Leaves 0 to size - 1 bytes. Neither this cut nor the lengthening below adjusts the
        // length field in front, so the client takes the start of the next field from a length
        // that no longer fits.
        f.bytes.resize(rng.below(f.bytes.size()));
        what = "cut";
        break;
    case 2:
        f.bytes += std::string(1 + rng.below(40), static_cast<char>(rng.next()));
        what = "lengthened";
        break;
    default: {
        // Another field's bytes of the same kind (a chunk of another block or
        // file, another name, another checksum).
        auto same = fields_where(s, [&](const Field &g) { return g.kind == FieldKind::bytes && g.tag == f.tag; },
                                 true);
        // The list contains f itself, so it is never empty, and a field may be replaced by its own
        // bytes.
        const FieldRef o = same[rng.below(same.size())];
        f.bytes = s.segments[o.seg].fields[o.field].bytes;
        what = "replaced by " + s.segments[o.seg].name + "'s";
        break;
    }
    }
    Applied a{"bytes " + f.tag + " of " + seg.tag + " " + seg.name + ": " + what, is_list_segment(seg)};
    // A whole-file answer has no checksum per block, so once the transfer sum is recomputed no
    // checksum contradicts the foreign chunk. A delta answer, recognised by its tok.block, is
    // excluded because its records hold rec.sum1 and rec.sum2 for each block.
    a.undetectable = what.rfind("replaced", 0) == 0 && f.tag == "chunk" && !find_field(seg, "tok.block") &&
                     s.recompute_sums;
    return a;
}

Applied mutate_segments(Script &s, Rng &rng) {
    // "answer" stands twice and is drawn in two of six cases. A listing has no answers, so the
    // draw then ends as "nothing".
    const char *tags[] = {"entry", "answer", "answer", "phase-ends", "stats", "list-end"};
    const std::string tag = tags[rng.below(6)];
    auto idx = segments_with(s, tag);
    if (idx.empty()) return {"nothing"};
    const size_t a = idx[rng.below(idx.size())];
    const bool list = tag == "entry" || tag == "list-end";
    // Put together before the switch, because after a drop or swap index a holds another segment.
    // The swap message uses just that: s.segments[a] then names the partner.
    const std::string name = tag + " " + s.segments[a].name;
    switch (rng.below(4)) {
    case 0:
        s.segments.erase(s.segments.begin() + static_cast<long>(a));
        return {"dropped " + name, list};
    case 1:
        s.segments.insert(s.segments.begin() + static_cast<long>(a), s.segments[a]);
        return {"repeated " + name, list};
    case 2: {
        const size_t b = idx[rng.below(idx.size())];
        std::swap(s.segments[a], s.segments[b]);
        return {"swapped " + name + " with " + s.segments[a].name, list};
    }
    default: {
        // The answer (or entry) carries another one's index or name.
        if (tag == "answer" && idx.size() > 1) {
            const size_t b = idx[rng.below(idx.size())];
            // The answer keeps its content and takes another's index, so one file's bytes arrive
            // under another file's number. b may equal a, which changes nothing.
            find_field(s.segments[a], "ans.ndx")->value = find_field(s.segments[b], "ans.ndx")->value;
            return {"answer " + s.segments[a].name + " carries the index of " + s.segments[b].name};
        }
        s.segments.erase(s.segments.begin() + static_cast<long>(a));
        return {"dropped " + name, list};
    }
    }
}

// Tokens and chunks inside the answers: relabelled, swapped, dropped, repeated.
Applied mutate_tokens(Script &s, Rng &rng) {
    auto answers = segments_with(s, "answer");
    if (answers.empty()) return {"nothing"};
    Segment &seg = s.segments[answers[rng.below(answers.size())]];
    // The index arithmetic below depends on the order within an answer: tok.block (delta only),
    // tok.len, chunk. A case that lacks the fields it needs falls through to the next one.
    std::vector<size_t> chunks, blocks;
    for (size_t j = 0; j < seg.fields.size(); ++j) {
        if (seg.fields[j].tag == "chunk") chunks.push_back(j);
        if (seg.fields[j].tag == "tok.block") blocks.push_back(j);
    }
    switch (rng.below(4)) {
    case 0:
        if (!blocks.empty()) {
            Field &t = seg.fields[blocks[rng.below(blocks.size())]];
            const int64_t before = t.value;
            // Draws block 0 to 5, written as -1 to -6. The delta file has four blocks, so 4 and 5
            // lie beyond its block list.
            t.value = -static_cast<int64_t>(rng.below(6)) - 1;
            return {"block token of " + seg.name + " " + std::to_string(before) + " -> " + std::to_string(t.value)};
        }
        [[fallthrough]];
    case 1:
        if (chunks.size() > 1) {
            const size_t a = chunks[rng.below(chunks.size())], b = chunks[rng.below(chunks.size())];
            std::swap(seg.fields[a].bytes, seg.fields[b].bytes);
            std::swap(seg.fields[a - 1].value, seg.fields[b - 1].value); // their data lengths go with them
            Applied swapped{"chunks of " + seg.name + " swapped"};
            // Without block tokens this is a whole-file answer, where only the transfer sum
            // depends on the order of the chunks, and that sum is made to fit.
            swapped.undetectable = blocks.empty() && s.recompute_sums;
            return swapped;
        }
        [[fallthrough]];
    case 2:
        if (!chunks.empty()) {
            const size_t c = chunks[rng.below(chunks.size())];
            // Finds the start of the group that belongs to the chunk. With tok.block at 40,
            // tok.len at 41 and the chunk at 42, first is 40 and fields 40 to 42 go together.
            // Leaving a token behind would make the client read the next field as its data.
            const size_t first = (c >= 2 && seg.fields[c - 2].tag == "tok.block") ? c - 2 : c - 1;
            seg.fields.erase(seg.fields.begin() + static_cast<long>(first), seg.fields.begin() + static_cast<long>(c) + 1);
            return {"a chunk of " + seg.name + " dropped"};
        }
        return {"nothing"};
    default:
        if (!chunks.empty()) {
            const size_t c = chunks[rng.below(chunks.size())];
            const size_t first = (c >= 2 && seg.fields[c - 2].tag == "tok.block") ? c - 2 : c - 1;
            // Copied out first, because vector::insert must not be given a range of the vector it
            // inserts into. The copy lands directly behind the chunk.
            std::vector<Field> pair(seg.fields.begin() + static_cast<long>(first),
                                    seg.fields.begin() + static_cast<long>(c) + 1);
            seg.fields.insert(seg.fields.begin() + static_cast<long>(c) + 1, pair.begin(), pair.end());
            return {"a chunk of " + seg.name + " repeated"};
        }
        return {"nothing"};
    }
}

// --- Raw mutations of the serialized stream.

Mutation raw_mutation(Rng &rng) {
    // Only stores the change; it runs later on the serialized bytes, with a generator passed in at
    // that time. All cases but the opening set list_changed, because the damage may fall on the
    // file list as well as on an answer. Messages and the opening are each drawn in two of ten
    // cases.
    Mutation m;
    switch (rng.below(10)) {
    case 0:
        m.applied = {"raw: bits flipped", true};
        m.raw = [](Wire &w, Rng &r) {
            const size_t n = 1 + r.below(8);
            for (size_t i = 0; i < n && !w.framed.empty(); ++i) {
                const size_t at = r.below(w.framed.size());
                w.framed[at] = static_cast<char>(w.framed[at] ^ (1 << r.below(8)));
            }
        };
        break;
    case 1:
        m.applied = {"raw: cut", true};
        m.raw = [](Wire &w, Rng &r) { w.framed.resize(r.below(w.framed.size() + 1)); };
        break;
    case 2:
        m.applied = {"raw: bytes inserted", true};
        m.raw = [](Wire &w, Rng &r) {
            std::string extra(1 + r.below(64), '\0');
            for (char &c : extra)
                c = static_cast<char>(r.next());
            w.framed.insert(r.below(w.framed.size() + 1), extra);
        };
        break;
    case 3:
        m.applied = {"raw: range removed", true};
        m.raw = [](Wire &w, Rng &r) {
            if (w.framed.empty()) return;
            const size_t at = r.below(w.framed.size());
            w.framed.erase(at, 1 + r.below(std::min<size_t>(4096, w.framed.size() - at)));
        };
        break;
    case 4:
        m.applied = {"raw: range repeated", true};
        m.raw = [](Wire &w, Rng &r) {
            if (w.framed.empty()) return;
            const size_t at = r.below(w.framed.size());
            const std::string piece = w.framed.substr(at, 1 + r.below(4096));
            w.framed.insert(at, piece);
        };
        break;
    case 5:
    case 6: {
        // Whole messages: dropped, repeated, swapped, or a message inserted.
        m.applied = {"raw: messages", true};
        m.raw = [](Wire &w, Rng &r) {
            std::vector<std::string> frames;
            // Splits the stream back into its frames; len counts the payload without the four
            // header bytes. substr shortens a last frame whose payload is incomplete, and pos then
            // passes the end and stops the loop.
            for (size_t pos = 0; pos + 4 <= w.framed.size();) {
                int code;
                size_t len;
                decode_msg_header(reinterpret_cast<const unsigned char *>(w.framed.data() + pos), code, len);
                frames.push_back(w.framed.substr(pos, 4 + len));
                pos += 4 + len;
            }
            if (frames.empty()) return;
            const size_t a = r.below(frames.size()), b = r.below(frames.size());
            static const int codes[] = {MSG_INFO, MSG_ERROR, MSG_SUCCESS, MSG_DELETED, MSG_COPIED, MSG_LOG, 55};
            switch (r.below(5)) {
            case 0:
                frames.erase(frames.begin() + static_cast<long>(a));
                break;
            case 1:
                frames.insert(frames.begin() + static_cast<long>(a), frames[a]);
                break;
            case 2:
                std::swap(frames[a], frames[b]);
                break;
            case 3:
                frames.insert(frames.begin() + static_cast<long>(a),
                              text_message(r.chance(50) ? MSG_INFO : MSG_ERROR, "server says something\n"));
                break;
            default: {
                std::string junk(r.below(6000), 'x');
                // Puts 0 to 5999 unencrypted bytes under a named code or under 55. The message
                // lands on a frame border, which can still be the middle of an entry or a chunk.
                frames.insert(frames.begin() + static_cast<long>(a), frame(codes[r.below(7)], junk));
                break;
            }
            }
            w.framed.clear();
            for (const std::string &f : frames)
                w.framed += f;
        };
        break;
    }
    case 7:
        m.applied = {"raw: message header", true};
        m.raw = [](Wire &w, Rng &r) {
            // The header of the first message: another length or code.
            if (w.framed.size() < 4) return;
            unsigned char *h = reinterpret_cast<unsigned char *>(w.framed.data());
            if (r.chance(50))
                h[r.below(3)] = static_cast<unsigned char>(r.next());
            else
                h[3] = static_cast<unsigned char>(r.next());
        };
        break;
    default:
        // The file list stays as built, so list_changed is false and judge keeps matching each
        // name with its own content, even when the client gives up during the opening.
        m.applied = {"raw: opening", false};
        m.raw = [](Wire &w, Rng &r) {
            static const char *lines[] = {"@VOMRAD KEY TYPE:",
                                          "@VOMRAD KEY TYPE: DEFAULT",
                                          "@VOMRAD KEY TYPE",
                                          "@ERROR: the server refuses",
                                          "bd3be0d7garbage",
                                          "bd3be0d7",
                                          "@RE-SEND",
                                          "au15swe",
                                          "connection established",
                                          "",
                                          "@VOMRAD: EXIT"};
            // An earlier field mutation may have altered or removed the OK line. The two cases
            // that need its position then do nothing.
            const size_t ok = w.opening.find("@VOMRAD: OK\n");
            switch (r.below(4)) {
            case 0: // a line before the OK line
                if (ok != std::string::npos) w.opening.insert(ok, std::string(lines[r.below(11)]) + "\n");
                break;
            case 1: { // an acceptance int that announces a long text
                if (ok == std::string::npos) break;
                // The OK line is 12 bytes long and each int 4, so the candidates lie at ok + 12,
                // ok + 16 and ok + 20. Only the number is overwritten; no text of the announced
                // length is added.
                const size_t at = ok + 12 + 4 * r.below(3);
                if (at + 4 > w.opening.size()) break;
                static const int32_t n[] = {0x7FFFFFFF, 5119, 5120, 100000, -5, 3};
                put_int32(reinterpret_cast<unsigned char *>(w.opening.data() + at), n[r.below(6)]);
                break;
            }
            case 2: // the greeting's version
                // The version starts at offset 9, behind "@VOMRAD: ". A draw below 10 has one
                // digit and makes the line one byte shorter.
                w.opening.replace(9, 2, std::to_string(r.below(60)));
                break;
            default: // the opening cut
                w.opening.resize(r.below(w.opening.size() + 1));
                // serve_connection sends the opening and the frames back to back. If the frames
                // stayed, their bytes would take the place of the missing opening; without them
                // the client meets the end of the stream.
                w.framed.clear();
                break;
            }
        };
        break;
    }
    return m;
}

std::string make_work_dir() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal. The return makes a string of it before the array goes away.
    char tmpl[] = "/tmp/vomra-mutate-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    return tmpl;
}

void remove_tree(const std::string &path) {
    struct stat st;
    // lstat looks at a symbolic link itself, so a link left by a run is unlinked and its target is
    // not entered.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // A run may leave a directory with a mode that forbids listing or emptying it. Its
        // contents must go first, as rmdir only removes empty directories.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") remove_tree(path + "/" + n);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Regular files below `dir`, by name relative to it.
void files_below(const std::string &dir, const std::string &rel, std::map<std::string, std::string> &out,
                 std::vector<std::string> &others) {
    // Names grow from rel, so they can be compared directly with the names of the scenario. A
    // directory that can't be opened adds nothing. lstat keeps links from being followed; they go
    // to others.
    DIR *d = opendir(dir.c_str());
    if (!d) return;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        const std::string path = dir + "/" + n, name = rel.empty() ? n : rel + "/" + n;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            files_below(path, name, out, others);
        else if (S_ISREG(st.st_mode))
            out[name] = read_file(path);
        else
            others.push_back(name);
    }
    closedir(d);
}

bool is_temp_name(const std::string &name) {
    const size_t slash = name.rfind('/');
    const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    // Matches a dot file whose last six characters follow another dot, such as ".a.txt.Ab12Cd": 13
    // characters with a dot at index 6. More than 8 characters are needed, so at least one stands
    // between the two dots.
    return base.size() > 8 && base[0] == '.' && base[base.size() - 7] == '.';
}

Outcome judge(const Built &b, const RunResult &r, const std::string &work, bool list_changed,
              bool undetectable) {
    Outcome o;
    o.result = r;
    auto has = [&](const char *text) { return r.err.find(text) != std::string::npos; };
    if (r.timed_out) {
        o.problem = Problem::hang;
        return o;
    }
    // Tested before the exit status, because a sanitizer may end the program with an abort of its
    // own, which would otherwise count as an escaped exception.
    if (has("Sanitizer") || has("runtime error:")) {
        o.problem = Problem::crash;
        o.detail = "sanitizer report";
        return o;
    }
    // A status of 128 plus a number stands for death by that signal. 134 is SIGABRT, the usual end
    // of an uncaught exception; 139 is reported below as signal 11.
    if (has("terminate called") || r.status == 128 + SIGABRT) {
        o.problem = Problem::escape;
        return o;
    }
    if (r.status >= 128) {
        o.problem = Problem::crash;
        o.detail = "signal " + std::to_string(r.status - 128);
        return o;
    }
    // Nothing outside the destination but what the run was given, and the
    // folders of the temporary lists with no list left in them.
    std::vector<std::string> odd;
    DIR *d = opendir(work.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
        const std::string n = e->d_name;
        if (n == "." || n == ".." || n == "dest" || n == "pw" || n == "list") continue;
        std::map<std::string, std::string> lists;
        if (n == "klq_temp") files_below(work + "/" + n, n, lists, odd);
        if (n == "klq_temp" && lists.empty()) continue;
        // A file in klq_temp counts as leftover, any other extra name as outside. With several
        // extra names, the one read last is reported.
        o.problem = n == "klq_temp" ? Problem::leftover : Problem::outside;
        o.detail = lists.empty() ? n : lists.begin()->first;
    }
    if (d) closedir(d);
    if (o.problem != Problem::none) return o;

    std::map<std::string, std::string> found;
    files_below(work + "/dest", "", found, odd);
    std::vector<const std::string *> contents;
    for (const auto &[n, c] : b.files.after)
        contents.push_back(&c);
    // Tells whether a content belongs to any file of the scenario, whatever its name. Empty
    // content passes even where no file is empty.
    auto some_content = [&](const std::string &c) {
        if (c.empty()) return true;
        for (const std::string *x : contents)
            if (*x == c) return true;
        return false;
    };
    for (const auto &[name, content] : found) {
        if (is_temp_name(name)) {
            o.problem = Problem::leftover;
            o.detail = name;
            return o;
        }
        const auto after = b.files.after.find(name);
        const auto before = b.files.before.find(name);
        const bool known = after != b.files.after.end() || before != b.files.before.end();
        // A file must hold its complete new or its complete old content. A d/big with the new
        // block 1 but the old block 3 is neither. A missing file is not noticed in this loop.
        const bool as_new = after != b.files.after.end() && after->second == content;
        const bool as_old = before != b.files.before.end() && before->second == content;
        if (as_new || as_old) continue;
        // With a changed list the server may name any of its files anything.
        if (list_changed && some_content(content)) continue;
        // An unknown name with an unchanged list can't come from the script, so it counts as left
        // behind by the client. Otherwise the content is wrong for its name, and the undetectable
        // flag decides whether the client or the server is blamed.
        o.problem = known || list_changed ? (undetectable ? Problem::server_lie : Problem::wrong_file)
                                          : Problem::leftover;
        o.detail = name + " (" + std::to_string(content.size()) + " bytes)";
        return o;
    }
    // A run that says nothing about failing restored everything.
    if (r.status == 0 && r.err.empty() && !list_changed) {
        for (const auto &[name, content] : b.files.after) {
            const auto f = found.find(name);
            if (f == found.end() || f->second != content) {
                o.problem = Problem::silent_loss;
                o.detail = name;
                return o;
            }
        }
    }
    return o;
}

} // namespace

const char *scenario_name(Scenario s) {
    switch (s) {
    case Scenario::whole:
        return "restore";
    case Scenario::delta:
        return "delta restore";
    case Scenario::listing:
        return "listing";
    case Scenario::selector:
        return "selector listing";
    }
    return "";
}

const char *problem_name(Problem p) {
    switch (p) {
    case Problem::none:
        return "none";
    case Problem::crash:
        return "crash";
    case Problem::hang:
        return "hang";
    case Problem::escape:
        return "escape";
    case Problem::wrong_file:
        return "wrong file";
    case Problem::silent_loss:
        return "silent loss";
    case Problem::leftover:
        return "leftover";
    case Problem::outside:
        return "outside";
    case Problem::server_lie:
        return "undetectable server lie";
    }
    return "";
}

// Returns the first match or null; an empty name matches each segment with the tag. The pointer
// leads into s.segments and must not be used after a segment is inserted or removed.
Segment *find_segment(Script &s, const std::string &tag, const std::string &name) {
    for (Segment &seg : s.segments)
        if (seg.tag == tag && (name.empty() || seg.name == name)) return &seg;
    return nullptr;
}

// nth counts from 0 and goes down only on a matching tag, because && skips the decrement
// otherwise: nth = 1 with "stats" gives the second number of the stats segment.
Field *find_field(Segment &seg, const std::string &tag, size_t nth) {
    for (Field &f : seg.fields)
        if (f.tag == tag && nth-- == 0) return &f;
    return nullptr;
}

Built build_scenario(Scenario sc) {
    // Set before any segment is built, since the answers contain checksums computed on the way.
    set_checksum_protocol(k_protocol);
    Built b;
    b.script.scenario = sc;
    std::vector<LocalEntry> entries;
    const std::string big = test_bytes(100000, 11);
    switch (sc) {
    case Scenario::whole:
        // The files cover no block, a single byte, exactly one block, and three blocks (70000 = 2
        // * 32768 + 4464).
        entries = {{.name = "d", .dir = true, .mtime = k_mtime},
                   {.name = "d/empty", .content = "", .mtime = k_mtime},
                   {.name = "d/one", .content = "1", .mtime = k_mtime},
                   {.name = "d/b32768", .content = test_bytes(32768, 1), .mtime = k_mtime},
                   {.name = "d/b70000", .content = test_bytes(70000, 2), .mtime = k_mtime},
                   {.name = "d/sub", .dir = true, .mtime = k_mtime},
                   {.name = "d/sub/t.txt", .content = std::string(5000, 't'), .mtime = k_mtime}};
        break;
    case Scenario::delta:
        entries = {{.name = "d", .dir = true, .mtime = k_mtime},
                   {.name = "d/big", .content = big, .mtime = k_mtime},
                   {.name = "d/new.bin", .content = test_bytes(40000, 3), .mtime = k_mtime},
                   {.name = "d/same.txt", .content = "kept as it is\n", .mtime = k_mtime},
                   {.name = "d/z.txt", .content = "last\n", .mtime = k_mtime}};
        // The old copy holds blocks 0 and 2 where they belong; 1 and 3 differ.
        b.files.before["d/big"] = big.substr(0, 32768) + test_bytes(32768, 12) + big.substr(65536, 32768) +
                                  test_bytes(1000, 13);
        b.files.before["d/same.txt"] = "kept as it is\n";
        // The old d/big differs in time and also in size, 99304 bytes against 100000, so it gets
        // an answer below. d/same.txt agrees in both and gets none.
        b.files.mtimes["d/big"] = k_mtime - 100;
        b.files.mtimes["d/same.txt"] = k_mtime;
        b.files.dirs = {"d"};
        break;
    case Scenario::listing:
    case Scenario::selector:
        entries = {{.name = "d/a.txt", .content = "listed\n", .mtime = k_mtime},
                   {.name = "d/b.bin", .content = test_bytes(5000, 4), .mtime = k_mtime},
                   {.name = "d/c", .dir = true, .mtime = k_mtime}};
        break;
    }
    const bool listing = sc == Scenario::listing || sc == Scenario::selector;
    const ListLayout layout{listing, sc == Scenario::selector ? 21 : 0};

    // The position in this order is the index that the answers carry, directories included. The
    // list and the answers must both be built from it.
    const std::vector<std::string> order = sorted_names(entries, k_protocol);
    // Holds pointers into entries, which must not change from here on.
    std::map<std::string, const LocalEntry *> by_name;
    for (const LocalEntry &e : entries)
        by_name[e.name] = &e;

    if (!listing) {
        // The list phase: an empty file list, then the restore list, one name a line.
        b.script.segments.push_back(opening_segment());
        // A restore takes two connections. This empty list and the restore list belong to the
        // first; serialize begins the second at the next opening segment.
        b.script.segments.push_back(Segment{"list-end", "", {u8("list.end", 0), i32("io.error", 0)}});
        std::string names;
        for (const std::string &n : order)
            if (!by_name[n]->dir) names += n + "\n";
        const Chunk list = coded_chunk(names, login_key());
        b.script.segments.push_back(Segment{"restore-list",
                                            "",
                                            {i32("rl.len", static_cast<int64_t>(list.cipher.size())),
                                             i32("rl.clen", list.clen), bytes("rl.data", list.cipher),
                                             i32("rl.end", 0)}});
    }
    b.script.segments.push_back(opening_segment());
    EntryPrev prev;
    for (const std::string &n : order)
        b.script.segments.push_back(entry_segment(*by_name[n], prev, layout));
    Segment end{"list-end", "", {u8("list.end", 0), i32("io.error", 0)}};
    b.script.segments.push_back(end);
    if (!listing) {
        // The generator asks, in list order, for every file not already up
        // to date; a file with an older local copy above 32768 bytes by delta.
        for (size_t i = 0; i < order.size(); ++i) {
            const LocalEntry &e = *by_name[order[i]];
            if (e.dir) continue;
            // Also recorded for a file that gets no answer, because judge expects it in the
            // destination all the same.
            b.files.after[e.name] = e.content;
            const auto old = b.files.before.find(e.name);
            if (old != b.files.before.end() && old->second.size() == e.content.size() &&
                b.files.mtimes[e.name] == e.mtime)
                continue;
            // The {0, 2} must agree with the blocks that the old d/big has in common with the new
            // one, since the client can only take them from its own copy.
            if (old != b.files.before.end() && e.content.size() > static_cast<size_t>(k_block))
                b.script.segments.push_back(delta_answer(static_cast<int32_t>(i), e, {0, 2}));
            else
                b.script.segments.push_back(whole_answer(static_cast<int32_t>(i), e));
        }
    }
    // A selector listing goes from the end of the list straight to the statistics.
    if (sc != Scenario::selector) b.script.segments.push_back(phase_ends());
    b.script.segments.push_back(stats_segment());

    switch (sc) {
    case Scenario::whole:
    case Scenario::delta:
        // LIST and DEST are placeholders; run_script puts the paths of its work directory in their
        // place.
        b.args = {"--files-from=LIST", "alice@127.0.0.1::home/", "DEST"};
        break;
    case Scenario::listing:
        b.args = {"-n", "alice@127.0.0.1::home/d/"};
        break;
    case Scenario::selector:
        b.args = {"--auth-list", "alice@127.0.0.1::home/d/"};
        break;
    }
    return b;
}

std::vector<Wire> serialize(const Script &s, uint64_t frame_seed) {
    std::vector<Wire> wires;
    std::vector<std::string> payloads;
    for (const Segment &seg : s.segments) {
        // Each opening starts a new connection, and wires.empty() covers a script that begins
        // without one. Opening bytes stay unframed; the other segments are joined into one
        // payload, so frame borders ignore segment borders.
        if (seg.tag == "open" || wires.empty()) {
            wires.emplace_back();
            payloads.emplace_back();
        }
        std::string &out = seg.tag == "open" ? wires.back().opening : payloads.back();
        std::vector<std::string> ciphers;
        int64_t seed = 0;
        for (const Field &f : seg.fields) {
            if (f.tag == "ans.seed") seed = f.value;
            if (f.tag == "chunk") ciphers.push_back(f.bytes);
            // Replaces the stored sum by one over the chunks as they now stand, under the seed the
            // answer now carries. Fields are read in order, so the seed and the chunks must
            // precede ans.sum. A mutated ans.sum is overwritten as well.
            if (f.tag == "ans.sum" && s.recompute_sums) {
                out += transfer_sum(seed, ciphers);
                continue;
            }
            append_field(out, f);
        }
    }
    for (size_t i = 0; i < wires.size(); ++i)
        for (const std::string &f : frames_of(payloads[i], frame_seed + i))
            wires[i].framed += f;
    return wires;
}

Mutation pick_mutation(Script &s, Rng &rng) {
    Mutation m;
    // Four of ten draws are raw, two each go to values and tokens, and one each to bytes and
    // segments. A field mutation edits s at once; a raw one leaves s alone and comes back as a
    // function in m.raw.
    const size_t kind = rng.below(10);
    if (kind >= 6) return raw_mutation(rng);
    switch (kind) {
    case 0:
    case 1:
        m.applied = mutate_value(s, rng);
        break;
    case 2:
        m.applied = mutate_bytes(s, rng);
        break;
    case 3:
        m.applied = mutate_segments(s, rng);
        break;
    default:
        m.applied = mutate_tokens(s, rng);
        break;
    }
    if (s.recompute_sums) m.applied.name += " (checksums made to fit)";
    return m;
}

// --- The peer.

namespace {

void serve_connection(int fd, const Wire &wire) {
    // The client's bytes are read (and dropped) while the answers go out,
    // so that neither side waits for the other.
    std::thread reader([fd] {
        char buf[65536];
        while (read(fd, buf, sizeof buf) > 0) {
        }
    });
    const std::string all = wire.opening + wire.framed;
    size_t done = 0;
    // send may take only a part, so the loop goes on from done. A client that has gone away gives
    // an error, which ends the sending.
    while (done < all.size()) {
        const ssize_t n = send(fd, all.data() + done, all.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR); // the client sees the end of the stream, never a reset
    // Waits until the client closes its side, as the reader still uses fd. Closing with unread
    // bytes would make TCP send a reset, and the client could lose answers it has not read yet.
    reader.join();
    close(fd);
}

} // namespace

// Delete only after the thread was joined: destroying a running std::thread ends the program, and
// the thread polls stop[0] until then.
struct Peer::Worker {
    std::thread thread;
    int stop[2] = {-1, -1}; // written when the client ended without connecting
    Worker() {
        if (pipe2(stop, O_CLOEXEC) != 0) abort();
    }
    ~Worker() {
        close(stop[0]);
        close(stop[1]);
    }
};

Peer::Peer() {
    signal(SIGPIPE, SIG_IGN);
    listener_ = listen_loopback(port_);
    if (listener_ < 0) abort();
}

Peer::~Peer() {
    // The worker polls listener_ and must have ended before it is closed.
    wait();
    close(listener_);
}

void Peer::serve(std::vector<Wire> sessions) {
    // Ends the worker of the previous run, so that only one thread accepts connections. The
    // listener has been open since the constructor, so a client may connect before the new thread
    // reaches poll.
    wait();
    worker_ = new Worker;
    worker_->thread = std::thread([this, stop = worker_->stop[0], sessions = std::move(sessions)] {
        for (const Wire &wire : sessions) {
            // Waits without a time limit for a connection or the stop byte, which ends the thread
            // when the client makes fewer connections than there are sessions. If both are ready,
            // the connection is served first.
            pollfd p[2] = {{listener_, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) <= 0 || !(p[0].revents & POLLIN)) return;
            const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            serve_connection(fd, wire);
        }
    });
}



void Peer::wait() {
    if (!worker_) return;
    const char c = 0;
    // To be called after the client has ended: an earlier byte could stop the worker before the
    // next session. When all sessions were served nobody reads the byte, and it vanishes with the
    // pipe.
    if (write(worker_->stop[1], &c, 1) != 1) abort();
    worker_->thread.join();
    delete worker_;
    worker_ = nullptr;
}

Outcome run_script(Peer &peer, const Built &built, const Script &script, const RunSettings &settings,
                   const Applied &applied, const std::function<void(std::vector<Wire> &)> &raw,
                   uint64_t frame_seed) {
    const std::string work = make_work_dir();
    write_file(work + "/pw", "mutation password\n");
    std::string list;
    for (const auto &[name, content] : built.files.after)
        list += name + "\n";
    write_file(work + "/list", list);
    const std::string dest = work + "/dest";
    mkdir(dest.c_str(), 0755);
    for (const std::string &dir : built.files.dirs)
        mkdir((dest + "/" + dir).c_str(), 0755);
    for (const auto &[name, content] : built.files.before) {
        write_file(dest + "/" + name, content);
        const auto t = built.files.mtimes.find(name);
        if (t != built.files.mtimes.end()) {
            // Set after writing, which gives the file the current time. Otherwise d/same.txt would
            // look out of date and the client would ask for a file the script has no answer for.
            struct timeval tv[2] = {{t->second, 0}, {t->second, 0}};
            utimes((dest + "/" + name).c_str(), tv);
        }
    }
    std::vector<Wire> wires = serialize(script, frame_seed);
    if (raw) raw(wires);
    // The sessions must be handed over before the client starts, because run_program returns only
    // when the client has ended.
    peer.serve(std::move(wires));

    std::vector<std::string> argv = {settings.client, "--port=" + std::to_string(peer.port()),
                                     "--password-file=" + work + "/pw", std::string("--pvt-key=") + k_data_key_text,
                                     std::string("--device-id=") + k_device};
    for (const std::string &a : built.args)
        argv.push_back(a == "DEST" ? dest : a == "--files-from=LIST" ? "--files-from=" + work + "/list" : a);
    RunOptions o;
    o.cwd = work;
    // Keeps the caller's environment from steering the client, so that a run depends on its
    // arguments and the script.
    o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
    o.timeout_seconds = settings.timeout_seconds;
    RunResult r = run_program(argv, o);
    peer.wait();
    Outcome out = judge(built, r, work, applied.list_changed, applied.undetectable);
    out.mutation = applied.name;
    if (settings.keep)
        fprintf(stderr, "kept %s\n", work.c_str());
    else
        remove_tree(work);
    return out;
}

Outcome run_seed(Peer &peer, uint64_t seed, const RunSettings &settings) {
    // The draws come in a fixed order. An added or removed draw shifts all later ones, and a known
    // seed then gives another run.
    Rng rng(seed);
    static const Scenario scenarios[] = {Scenario::whole, Scenario::whole, Scenario::delta, Scenario::delta,
                                         Scenario::listing, Scenario::selector};
    Built built = build_scenario(scenarios[rng.below(6)]);
    // Only this copy is mutated. built keeps the files judge compares with.
    Script script = built.script;
    // Half of the field mutations come from a hostile server that makes its
    // transfer checksums fit what it sends.
    script.recompute_sums = rng.chance(50);
    // recompute_sums must be set before this call, because the mutators read it to decide whether
    // a change is undetectable.
    Mutation m = pick_mutation(script, rng);
    // Now and then a second mutation on top of the first.
    Mutation second;
    // A raw first mutation stands alone. The flags are joined with "or", so the whole run is
    // judged by the milder rules as soon as one of the two mutations calls for them.
    if (!m.raw && rng.chance(20)) {
        second = pick_mutation(script, rng);
        m.applied.name += "; " + second.applied.name;
        m.applied.list_changed = m.applied.list_changed || second.applied.list_changed;
        m.applied.undetectable = m.applied.undetectable || second.applied.undetectable;
    }
    const uint64_t raw_seed = rng.next();
    auto raw = [&](std::vector<Wire> &wires) {
        // Made from a number drawn earlier, so the raw changes don't depend on how many draws the
        // rest takes. For a listing both choices below lead to its single connection.
        Rng r(raw_seed);
        // Mostly the transfer session, now and then a restore's list phase.
        Wire &w = wires[r.chance(80) ? wires.size() - 1 : 0];
        if (m.raw) m.raw(w, r);
        if (second.raw) second.raw(w, r);
    };
    m.applied.name = std::string(scenario_name(built.script.scenario)) + ": " + m.applied.name;
    return run_script(peer, built, script, settings, m.applied, raw, rng.next());
}

} // namespace vomra::test::mutate
