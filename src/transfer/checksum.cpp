/*
 * Computes the weak and strong block checksums, the streamed MD4 sums of transfer and content, and
 * plain MD5 digests. Streamed MD4 input is buffered so that mdfour_update gets whole 64-byte
 * pieces, and what is left goes to mdfour_tail when the digest ends. The sum_* functions work on
 * process-wide contexts, one per family, so each digest needs its init, updates and end in that
 * order, and two digests of one family must not overlap. The file digests share one read loop and
 * differ in seed, context and how they report a file that cannot be opened.
 */
#include "transfer/checksum.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include <openssl/evp.h>

#include "util/errcode.h"
#include "util/exit.h"

namespace vomra {

int64_t checksum_seed = 0;

namespace {

// Read when an MD4 digest begins and again when its tail is fed, so a change between the two would
// apply two protocol versions to one digest.
int g_protocol = 29;

// An MD4 digest fed in arbitrary pieces: bytes are gathered into whole 64-byte
// pieces, and the rest goes into the finishing call by the protocol's rules.
struct Md4Stream {
    Md4State md;
    unsigned char residue[k_md4_block];
    // Number of bytes waiting in residue. It stays below k_md4_block between calls, because a
    // filled piece is passed on at once.
    size_t n = 0;
};

// Shifts the value as unsigned, so a negative seed keeps its bit pattern. 0x61D88190 is stored as
// 90 81 D8 61.
void put_le32(unsigned char *p, int32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(uint32_t(v) >> (8 * i));
}

void stream_begin(Md4Stream &s) {
    mdfour_begin(&s.md, g_protocol);
    s.n = 0;
}

void stream_update(Md4Stream &s, const unsigned char *p, size_t len) {
    if (len == 0) return;
    if (s.n) {
        // Tops up the waiting piece first to keep the byte order. With n = 60 and len = 100, 4
        // bytes complete the piece, 64 of the other 96 go straight from the caller's buffer, and
        // 32 wait in residue.
        size_t take = std::min(len, k_md4_block - s.n);
        memcpy(s.residue + s.n, p, take);
        s.n += take;
        p += take;
        len -= take;
        // Still short of a full piece: going on would digest stale bytes behind the new ones.
        if (s.n < k_md4_block) return;
        mdfour_update(&s.md, s.residue, k_md4_block);
        s.n = 0;
    }
    const size_t whole = len / k_md4_block * k_md4_block;
    if (whole) mdfour_update(&s.md, p, whole);
    if (len > whole) {
        memcpy(s.residue, p + whole, len - whole);
        s.n = len - whole;
    }
}

void stream_end(Md4Stream &s, unsigned char *out) {
    // Called for an empty rest too, which leaves the treatment of that case to mdfour_tail and the
    // protocol version.
    mdfour_tail(&s.md, s.residue, s.n, g_protocol);
    s.n = 0;
    mdfour_result(&s.md, out);
}

void stream_begin_seeded(Md4Stream &s, int32_t seed) {
    // The seed goes in front of the data here and is fed even when 0, whereas get_checksum2_seeded
    // appends it and skips a zero.
    stream_begin(s);
    unsigned char b[4];
    put_le32(b, seed);
    stream_update(s, b, 4);
}

Md4Stream md;     // transfer context
Md4Stream md_sum; // content context

// The MD5 context of the whole-file checksum.
struct Md5Context {
    EVP_MD_CTX *ctx = nullptr;
    ~Md5Context() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
};
Md5Context gmdContext;

constexpr size_t k_read_piece = 32768;

// Reads up to `limit` bytes of `fname` (all of it when limit < 0) and hands
// them on in pieces of at most 32768 bytes. False when the file cannot be
// opened; a read error ends the data early.
template <typename Fn> bool read_pieces(const std::string &fname, int64_t limit, Fn &&fn) {
    int fd = open(fname.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::unique_ptr<unsigned char[]> buf(new unsigned char[k_read_piece]);
    // Without a limit the count is practically endless, and the loop ends at the end of the file.
    uint64_t left = limit < 0 ? UINT64_MAX : uint64_t(limit);
    while (left > 0) {
        size_t want = size_t(std::min<uint64_t>(left, k_read_piece));
        ssize_t got = read(fd, buf.get(), want);
        // A signal interrupted the read before any data came, so it is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        fn(buf.get(), size_t(got));
        left -= uint64_t(got);
    }
    close(fd);
    return true;
}

// Writes 2 * n + 1 characters, so a 16-byte digest needs room for 33.
void to_hex(char *out, const unsigned char *bytes, size_t n) {
    static const char k_hex[] = "0123456789abcdef";
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = k_hex[bytes[i] >> 4];
        out[2 * i + 1] = k_hex[bytes[i] & 15];
    }
    out[2 * n] = '\0';
}

} // namespace

void set_checksum_protocol(int protocol_version) {
    g_protocol = protocol_version;
}
int checksum_protocol() {
    return g_protocol;
}

// The limits themselves pass: a remainder equal to blength is accepted, as is a header of four
// zeros.
int sum_head_error(int64_t count, int64_t blength, int64_t s2length, int64_t remainder) {
    if (count < 0) return MSG_INVALID_CHK_COUNT;
    if (blength < 0 || blength > k_max_block_length) return MSG_INVALID_BLOCK_LENGTH;
    if (s2length < 0 || s2length > k_sum_length) return MSG_INVALID_CHK_LENGTH;
    if (remainder < 0 || remainder > blength) return MSG_INVALID_REMAINDER;
    return 0;
}

uint32_t get_checksum1(const char *buf, int32_t len) {
    // Plain char is signed or unsigned depending on the platform; the explicit type makes byte
    // 0xFF count as -1 everywhere, as in roll_checksum1.
    const auto *p = reinterpret_cast<const signed char *>(buf);
    uint32_t s1 = 0, s2 = 0;
    int32_t i = 0;
    // Four bytes per step: s2 gains s1 four times plus the weighted new bytes.
    for (; i + 4 <= len; i += 4) {
        const uint32_t x0 = uint32_t(int32_t(p[i])), x1 = uint32_t(int32_t(p[i + 1]));
        const uint32_t x2 = uint32_t(int32_t(p[i + 2])), x3 = uint32_t(int32_t(p[i + 3]));
        // Must come before s1 is updated, since 4 * s1 means the sum before these four bytes. For
        // bytes 1 to 5, this step gives s2 = 4 + 6 + 6 + 4 = 20 and s1 = 10; the loop below then
        // makes s1 = 15 and s2 = 35, so the result is 0x0023000F.
        s2 += 4 * s1 + 4 * x0 + 3 * x1 + 2 * x2 + x3;
        s1 += x0 + x1 + x2 + x3;
    }
    for (; i < len; ++i) {
        s1 += uint32_t(int32_t(p[i]));
        s2 += s1;
    }
    return (s1 & 0xFFFF) | (s2 << 16);
}

void get_checksum2(const char *buf, int32_t len, char *sum) {
    get_checksum2_seeded(buf, len, static_cast<int32_t>(checksum_seed), sum);
}

void get_checksum2_seeded(const char *buf, int32_t len, int32_t seed, char *sum) {
    const auto *p = reinterpret_cast<const unsigned char *>(buf);
    const size_t n = len > 0 ? size_t(len) : 0;
    Md4State m;
    mdfour_begin(&m, g_protocol);
    // The block itself is fed in place; only its last partial piece and the
    // seed are gathered on the stack.
    const size_t whole = n / k_md4_block * k_md4_block;
    if (whole) mdfour_update(&m, p, whole);
    // Holds at most 63 rest bytes and 4 seed bytes, hence one full piece and up to 3 more. For len
    // = 126 with a seed, 62 + 4 = 66 bytes gather here: 64 go to mdfour_update and 2 to
    // mdfour_tail.
    unsigned char tail[k_md4_block + 4];
    size_t t = n - whole;
    if (t) memcpy(tail, p + whole, t);
    if (seed != 0) {
        put_le32(tail + t, seed);
        t += 4;
    }
    size_t off = 0;
    if (t >= k_md4_block) {
        mdfour_update(&m, tail, k_md4_block);
        off = k_md4_block;
    }
    mdfour_tail(&m, tail + off, t - off, g_protocol);
    mdfour_result(&m, reinterpret_cast<unsigned char *>(sum));
}

void file_checksum(const std::string &fname, char *sum, int64_t size) {
    Md4Stream s;
    stream_begin(s);
    // A negative size is turned into 0, because read_pieces would take it as a request for the
    // whole file.
    if (!read_pieces(fname, size < 0 ? 0 : size,
                     [&](const unsigned char *p, size_t n) { stream_update(s, p, n); })) {
        memset(sum, 0, k_sum_length);
        return;
    }
    stream_end(s, reinterpret_cast<unsigned char *>(sum));
}

// Restarts the shared transfer context and drops whatever an unfinished digest left in it.
void sum_init(int32_t seed) {
    stream_begin_seeded(md, seed);
}
void sum_update(const char *p, size_t len) {
    stream_update(md, reinterpret_cast<const unsigned char *>(p), len);
}
void sum_end(char *sum) {
    stream_end(md, reinterpret_cast<unsigned char *>(sum));
}

// Uses a context apart from that of sum_init, so a content digest can run between the steps of a
// transfer digest.
void sum_init_sum(int32_t seed) {
    stream_begin_seeded(md_sum, seed);
}
void sum_update_sum(const char *p, size_t len) {
    stream_update(md_sum, reinterpret_cast<const unsigned char *>(p), len);
}
void sum_end_sum(char *sum) {
    stream_end(md_sum, reinterpret_cast<unsigned char *>(sum));
}

int create_file_checksum(const std::string &fname, char *sum, int64_t size) {
    // Stays set after the return, even when the file cannot be opened, so later get_checksum2
    // calls use this seed until it is set again.
    checksum_seed = k_content_checksum_seed;
    sum_init_sum(k_content_checksum_seed);
    if (!read_pieces(fname, size < 0 ? 0 : size, [](const unsigned char *p, size_t n) {
            sum_update_sum(reinterpret_cast<const char *>(p), n);
        })) {
        fputs("\n Unable to open", stdout);
        return -1;
    }
    unsigned char digest[k_sum_length];
    sum_end_sum(reinterpret_cast<char *>(digest));
    Convert_checksum(sum, digest);
    return 0;
}

void sum_init_sum_md5() {
    // The context is allocated once and reset for each further digest.
    if (!gmdContext.ctx && !(gmdContext.ctx = EVP_MD_CTX_new())) out_of_memory("sum_init_sum_md5");
    if (EVP_DigestInit_ex(gmdContext.ctx, EVP_md5(), nullptr) != 1) out_of_memory("sum_init_sum_md5");
}

void sum_update_sum_md5(const char *p, size_t len) {
    if (gmdContext.ctx && len) EVP_DigestUpdate(gmdContext.ctx, p, len);
}

// Writes 16 raw bytes, not text; they are all zero when no context exists or finishing fails.
void sum_end_sum_md5(char *sum) {
    unsigned int n = 0;
    if (!gmdContext.ctx ||
        EVP_DigestFinal_ex(gmdContext.ctx, reinterpret_cast<unsigned char *>(sum), &n) != 1)
        memset(sum, 0, 16);
}

// A null ctx_ marks a stream without a digest, after a failed setup or a move: update then ignores
// its data and hex returns "".
Md5Stream::Md5Stream() {
    ctx_ = EVP_MD_CTX_new();
    if (ctx_ && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) {
        EVP_MD_CTX_free(ctx_);
        ctx_ = nullptr;
    }
}

Md5Stream::~Md5Stream() {
    if (ctx_) EVP_MD_CTX_free(ctx_);
}

Md5Stream::Md5Stream(Md5Stream &&other) noexcept : ctx_(other.ctx_) {
    // Ownership moves with the pointer; otherwise both destructors would free the same context.
    other.ctx_ = nullptr;
}

Md5Stream &Md5Stream::operator=(Md5Stream &&other) noexcept {
    // Without this test, assigning a stream to itself would free its context and lose the digest.
    if (this != &other) {
        if (ctx_) EVP_MD_CTX_free(ctx_);
        ctx_ = other.ctx_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void Md5Stream::update(const void *p, size_t len) {
    if (ctx_ && len) EVP_DigestUpdate(ctx_, p, len);
}

// Ends the stream: the context is not started again, so a further digest needs a new Md5Stream,
// which may be move-assigned to this one.
std::string Md5Stream::hex() {
    unsigned char digest[16];
    unsigned int n = 0;
    if (!ctx_ || EVP_DigestFinal_ex(ctx_, digest, &n) != 1) return "";
    char text[33];
    to_hex(text, digest, 16);
    return text;
}

// Works on its own context and so leaves a running sum_*_md5 digest alone. Success is 1 here, but
// 0 in create_file_checksum.
int md5_file(const std::string &filename, char *sum) {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
        if (ctx) EVP_MD_CTX_free(ctx);
        printf("%s can't allocate memory.\n", filename.c_str());
        return -1;
    }
    if (!read_pieces(filename, -1, [&](const unsigned char *p, size_t n) { EVP_DigestUpdate(ctx, p, n); })) {
        EVP_MD_CTX_free(ctx);
        printf("%s can't be opened.\n", filename.c_str());
        return -1;
    }
    unsigned char digest[16];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    to_hex(sum, digest, 16);
    return 1;
}

std::string str2md5(const char *str, size_t length) {
    unsigned char digest[16];
    unsigned int n = 0;
    // A failed digest yields an empty string, so the result is not certain to have 32 characters.
    if (EVP_Digest(str, length, digest, &n, EVP_md5(), nullptr) != 1) return {};
    char hex[33];
    to_hex(hex, digest, 16);
    return hex;
}

// The two buffers must not overlap, as text is written before all the digest bytes have been read.
void Convert_checksum(char *checksum, const unsigned char *file_check) {
    to_hex(checksum, file_check, 16);
}

} // namespace vomra
