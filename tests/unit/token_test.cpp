// The token stream: literal runs of 0, 1, 32768, 32769 and 70000 bytes coded
// into the exact bytes an independent coder made (tests/fixtures/
// make_token_kat.py), tokens and their values, the receiving side, the
// backup-stream decoder on those bytes and on broken ones, and the version
// stamp files the sender leaves.
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "kat_fixture.h"
#include "protect/cipher.h"
#include "report_capture.h"
#include "transfer/checkfiles.h"
#include "transfer/checksum.h"
#include "transfer/chunk_pipe.h"
#include "transfer/io.h"
#include "transfer/token.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// The sample file of the fixture: 60000 bytes of text, then 10000 bytes of
// xorshift32 output (seed 31).
std::string sample_file() {
    const std::string text = "The quick brown fox jumps over the lazy dog. ";
    std::string s;
    while (s.size() < 60000)
        s += text;
    s.resize(60000);
    uint32_t x = 31;
    std::string tail;
    while (tail.size() < 10000) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        for (int i = 0; i < 4; ++i)
            tail.push_back(char(x >> (8 * i)));
    }
    tail.resize(10000);
    return s + tail;
}

std::string int_bytes(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

struct StreamCase {
    std::string name;
    int64_t seed, version, file_length, offset, run;
    int32_t token;
    bool deflate;
    int64_t enc0, lit0;
    std::string bytes, transfer_md4, md5;
};

std::vector<StreamCase> stream_cases() {
    std::vector<StreamCase> out;
    for (const auto &r : kat_records("stream", "token_kat.txt"))
        out.push_back({r[0], std::stoll(r[1]), std::stoll(r[2]), std::stoll(r[3]), std::stoll(r[4]),
                       std::stoll(r[5]), int32_t(std::stol(r[6])), r[7] == "1", std::stoll(r[8]),
                       std::stoll(r[9]), unhex(r[10]), r[11], r[12]});
    return out;
}

class Token : public testing::Test {
  protected:
    ReportCapture cap;
    void SetUp() override {
        io_reset();
        set_checksum_protocol(29);
        ASSERT_TRUE(derive_aes_keys("chunk-key", "chunk-key", &aes_key, nullptr));
        // The known answers are zlib's own coding.
        wire_deflater = Deflater::zlib;
    }
    void TearDown() override {
        wire_deflater = Deflater::fast;
        checksum_seed = 0;
        aes_key.clear();
        unlink_last_version_stamp();
        io_reset();
    }
    // A file the stream writes to, and what it holds afterwards.
    int open_out() { return open((cap.dir / "stream").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600); }
    std::string written() { return read_file(cap.dir / "stream"); }
    // A file holding `bytes`, opened for reading as a stream input.
    int input_of(const std::string &bytes) {
        write_file(cap.dir / "input", bytes);
        return open((cap.dir / "input").c_str(), O_RDONLY);
    }
    // Sends case `c` of `file` with send_token, in line or through a chunk
    // pipe, after seeding the checksums; returns the bytes written and sets
    // `lit` to the caller's running literal total afterwards.
    std::string send_case(const StreamCase &c, const std::string &file, bool piped, const std::string &name,
                          int64_t &lit) {
        checksum_seed = c.seed;
        sum_init(int32_t(c.seed));
        sum_init_sum_md5();
        int fd = open_out();
        int64_t enc = c.enc0;
        lit = c.lit0;
        sum_buf rec;
        auto map = [&](int64_t off, int32_t) { return file.data() + off; };
        std::unique_ptr<ChunkPipe> pipe;
        if (piped) {
            pipe = ChunkPipe::open(aes_key, fd);
            EXPECT_TRUE(pipe) << name;
            if (pipe) pipe->begin_file({fd, c.version, c.file_length, &enc, &lit}, c.deflate);
        }
        EXPECT_EQ(send_token(fd, c.token, map, c.offset, enc, c.run, c.version, &rec, lit, c.file_length, false,
                             !c.deflate, pipe.get()),
                  1)
            << name;
        if (pipe) pipe->drain();
        pipe.reset();
        close(fd);
        return written();
    }
};

} // namespace

TEST_F(Token, LiteralRunsGoOutAsTheIndependentlyCodedBytes) {
    const std::string file = sample_file();
    const auto cases = stream_cases();
    ASSERT_EQ(cases.size(), 6u);
    // In line, and through the worker threads of a chunk pipe: the same bytes.
    for (const bool piped : {false, true}) {
        for (const StreamCase &c : cases) {
            const std::string name = c.name + (piped ? " (piped)" : "");
            int64_t lit = 0;
            const std::string out = send_case(c, file, piped, name, lit);
            EXPECT_EQ(hex(out), hex(c.bytes)) << name;
            char sum[16];
            sum_end(sum);
            EXPECT_EQ(hex(sum, 16), c.transfer_md4) << name;
            sum_end_sum_md5(sum);
            EXPECT_EQ(hex(sum, 16), c.md5) << name;
            // Block records (files above 32768 bytes) advance the caller's running totals.
            EXPECT_EQ(lit, c.file_length > 32768 ? c.lit0 + c.run : c.lit0) << name;
        }
    }
}

TEST_F(Token, FastWireChunksInflateWithZlibAndTinyOnesKeepZlibsBytes) {
    wire_deflater = Deflater::fast;
    const std::string file = sample_file();
    AesKey dec;
    ASSERT_TRUE(derive_aes_keys("chunk-key", "chunk-key", nullptr, &dec));
    for (const bool piped : {false, true}) {
        for (const StreamCase &c : stream_cases()) {
            const std::string name = c.name + (piped ? " (piped)" : "");
            int64_t lit = 0;
            const std::string out = send_case(c, file, piped, name, lit);
            char sum[16];
            sum_end(sum);
            sum_end_sum_md5(sum);
            EXPECT_EQ(hex(sum, 16), c.md5) << name;
            // Stored chunks and runs under 256 bytes: zlib's bytes.
            if (!c.deflate || c.run < k_wire_zlib_below) {
                EXPECT_EQ(hex(out), hex(c.bytes)) << name;
                continue;
            }
            // Every chunk decrypts to a zlib stream that zlib's inflate turns
            // back into the run's bytes.
            WireReader r{reinterpret_cast<const unsigned char *>(out.data()), out.size()};
            std::string plain;
            BackupItem item;
            while (decode_backup_item(r, c.file_length, item) == ITEM_OK && item.kind == BackupItemKind::literal) {
                const int32_t clen = item.has_record ? item.record.compressed_len : item.compressed_len;
                ASSERT_GT(clen, 0) << name;
                std::vector<unsigned char> d(item.data.size()), back(k_coded_chunk_max);
                ASSERT_TRUE(dec.ecb(item.data.data(), d.data(), d.size())) << name;
                uLongf len = uLongf(back.size());
                ASSERT_EQ(uncompress(back.data(), &len, d.data(), uLong(clen)), Z_OK) << name;
                plain.append(reinterpret_cast<const char *>(back.data()), len);
            }
            EXPECT_EQ(plain, file.substr(size_t(c.offset), size_t(c.run))) << name;
        }
    }
}

TEST_F(Token, PipedLongStreamEqualsTheInlineOne) {
    // Many runs of mixed sizes with tokens between them: workers finish chunks
    // out of order, yet the bytes, the transfer checksum and the MD5 must be
    // those of coding in line.
    std::string file;
    uint32_t x = 7;
    while (file.size() < 3000000) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        file += (x & 1) ? "text text text " : std::string(reinterpret_cast<const char *>(&x), 4);
    }
    const auto map = [&](int64_t off, int32_t) { return file.data() + off; };
    const auto run = [&](bool piped, std::string &md5) {
        checksum_seed = 5;
        sum_init(5);
        sum_init_sum_md5();
        int fd = open_out();
        int64_t enc = 0, lit = 0;
        std::unique_ptr<ChunkPipe> pipe;
        if (piped) pipe = ChunkPipe::open(aes_key, fd);
        EXPECT_EQ(piped, pipe != nullptr);
        if (pipe) pipe->begin_file({fd, 3, int64_t(file.size()), &enc, &lit}, true);
        int64_t pos = 0;
        for (int32_t i = 0; pos < int64_t(file.size()); ++i) {
            const int64_t n = std::min<int64_t>((i * 7919) % 90000 + 1, int64_t(file.size()) - pos);
            const int32_t token = pos + n == int64_t(file.size()) ? -1 : (i % 3 ? -2 : i);
            EXPECT_EQ(send_token(fd, token, map, pos, enc, n, 3, nullptr, lit, int64_t(file.size()), false,
                                 false, pipe.get()),
                      1);
            pos += n;
        }
        if (pipe) pipe->drain();
        // The MD5 is read while the pipe still exists.
        char sum[16];
        sum_end_sum_md5(sum);
        md5 = hex(sum, 16);
        pipe.reset();
        close(fd);
        sum_end(sum);
        return written() + hex(sum, 16);
    };
    std::string md5_inline, md5_piped;
    const std::string inline_bytes = run(false, md5_inline);
    const std::string piped_bytes = run(true, md5_piped);
    EXPECT_GT(inline_bytes.size(), 100000u);
    EXPECT_TRUE(inline_bytes == piped_bytes);
    EXPECT_EQ(md5_inline, md5_piped);
}

TEST_F(Token, PipedMd5StaysInOrderWhileRawBytesPassThrough) {
    // The block search's pattern: small MD5-only pieces between tokens that
    // need no worker. A slot must not be reused while the MD5 worker may
    // still read it, or the MD5 takes the wrong bytes.
    std::string file(1 << 20, '\0');
    uint32_t x = 11;
    for (char &c : file) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x);
    }
    sum_init_sum_md5();
    sum_update_sum_md5(file.data(), file.size());
    char expected[16];
    sum_end_sum_md5(expected);
    for (int round = 0; round < 20; ++round) {
        int fd = open_out();
        int64_t enc = 0, lit = 0;
        std::unique_ptr<ChunkPipe> pipe = ChunkPipe::open(aes_key, fd);
        ASSERT_TRUE(pipe);
        pipe->begin_file({fd, 1, int64_t(file.size()), &enc, &lit}, true);
        sum_init_sum_md5();
        for (size_t pos = 0; pos < file.size(); pos += 700) {
            const int32_t n = int32_t(std::min<size_t>(700, file.size() - pos));
            pipe->push(file.data() + pos, n, int64_t(pos), true, false);
            pipe->push_raw(int_bytes(int32_t(pos)));
            pipe->push_raw(int_bytes(-1));
        }
        pipe->drain();
        char sum[16];
        sum_end_sum_md5(sum);
        pipe.reset();
        close(fd);
        ASSERT_EQ(hex(sum, 16), hex(expected, 16)) << "round " << round;
    }
}

TEST_F(Token, PipedStreamKeepsItsOrderAndStopsAFileAtAChunkThatCannotBeCoded) {
    const std::string file = sample_file();
    int fd = open_out();
    int64_t enc = 0, lit = 0;
    bool failed = false;
    // A pipe whose workers hold a key that cannot encrypt: every chunk fails.
    AesKey dec;
    ASSERT_TRUE(derive_aes_keys("chunk-key", "chunk-key", nullptr, &dec));
    std::vector<std::string> calls;
    {
        std::unique_ptr<ChunkPipe> pipe = ChunkPipe::open(dec, fd);
        ASSERT_TRUE(pipe);
        EXPECT_FALSE(ChunkPipe::open(aes_key, fd)) << "one pipe at a time";
        EXPECT_TRUE(pipe->push_raw("before"));
        pipe->begin_file({fd, 1, 70000, &enc, &lit, &failed}, true);
        pipe->push(file.data(), 1000, 0, true, true);
        pipe->push_raw("after"); // the failed file's own bytes
        pipe->push_call([&](const unsigned char *) { calls.push_back(failed ? "failed" : "ok"); });
        pipe->drain();
        EXPECT_TRUE(failed);
        // The rest of the file is refused at once and never sent.
        EXPECT_FALSE(pipe->push(file.data() + 1000, 1000, 1000, true, true));
        EXPECT_FALSE(pipe->push_raw("more"));
        pipe->end_file();
        // The calls and the files after it go on.
        pipe->push_call([&](const unsigned char *) { calls.push_back("end"); });
        EXPECT_TRUE(pipe->push_raw("next"));
        pipe->drain();
    }
    close(fd);
    EXPECT_EQ(cap.err(), "error in compression\n");
    EXPECT_EQ(written(), "beforenext"); // nothing of the file after its failed chunk
    EXPECT_EQ(calls, (std::vector<std::string>{"failed", "end"}));
    EXPECT_TRUE(ChunkPipe::open(aes_key, fd)) << "free again once closed";
}

TEST_F(Token, PipedCallsTakeTheMd5OfTheirPlaceInTheStream) {
    // Calls run in queue order on the caller's thread; an MD5 end step gets
    // the digest of exactly the data pushed since the start step, while
    // later files' data is already queued.
    const std::string file = sample_file();
    const auto md5_of = [](const char *p, size_t n) {
        sum_init_sum_md5();
        sum_update_sum_md5(p, n);
        char sum[16];
        sum_end_sum_md5(sum);
        return hex(sum, 16);
    };
    const std::string first = md5_of(file.data(), 40000), second = md5_of(file.data() + 40000, 3000);
    int fd = open_out();
    int64_t enc = 0, lit = 0;
    std::vector<std::string> seen;
    {
        std::unique_ptr<ChunkPipe> pipe = ChunkPipe::open(aes_key, fd);
        ASSERT_TRUE(pipe);
        const auto note = [&](const char *what) {
            return [&seen, what](const unsigned char *md5) {
                seen.push_back(std::string(what) + (md5 ? " " + hex(reinterpret_cast<const char *>(md5), 16) : ""));
            };
        };
        for (int round = 0; round < 3; ++round) {
            pipe->push_call(note("start"), ChunkPipe::Md5Step::start);
            pipe->begin_file({fd, 1, 40000, &enc, &lit}, true);
            pipe->push(file.data(), 32768, 0, true, true);
            pipe->push(file.data() + 32768, 40000 - 32768, 32768, true, true);
            pipe->end_file();
            pipe->push_call(note("end"), ChunkPipe::Md5Step::end);
            pipe->push_call(note("start"), ChunkPipe::Md5Step::start);
            pipe->push(file.data() + 40000, 3000, 0, true, false);
            pipe->push_call(note("end"), ChunkPipe::Md5Step::end);
        }
        pipe->drain();
    }
    close(fd);
    std::vector<std::string> expected;
    for (int round = 0; round < 3; ++round)
        expected.insert(expected.end(), {"start", "end " + first, "start", "end " + second});
    EXPECT_EQ(seen, expected);
}

TEST_F(Token, TheMatcherFeedsTheMd5ItselfDuringABlockSearch) {
    const std::string file = sample_file();
    sum_init_sum_md5();
    int fd = open_out();
    int64_t enc = 0, lit = 0;
    auto map = [&](int64_t off, int32_t) { return file.data() + off; };
    ASSERT_EQ(send_token(fd, -2, map, 0, enc, 100, 1, nullptr, lit, 70000, true, false), 1);
    close(fd);
    char sum[16];
    sum_end_sum_md5(sum);
    EXPECT_EQ(hex(sum, 16), "d41d8cd98f00b204e9800998ecf8427e"); // nothing was added
    // Without a record buffer a large file still gets its record (56 to 80 bytes).
    const std::string out = written();
    WireReader r(out.data(), out.size());
    BackupItem item;
    ASSERT_EQ(decode_backup_item(r, 70000, item), ITEM_OK);
    EXPECT_TRUE(item.has_record);
    EXPECT_EQ(item.record.len, 100);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(TokenValues, SenderTokensAndTheirMeaning) {
    struct Case {
        int32_t token;
        std::string bytes;
    } sent[] = {{-1, std::string(4, '\0')},
                {0, "\xFF\xFF\xFF\xFF"},
                {5, "\xFA\xFF\xFF\xFF"},
                {-2, ""},
                {INT32_MAX, std::string("\0\0\0\x80", 4)}};
    for (const Case &c : sent) {
        std::string out;
        encode_token(out, c.token);
        EXPECT_EQ(hex(out), hex(c.bytes)) << c.token;
    }
    struct Meaning {
        int32_t value;
        TokenKind kind;
    } meanings[] = {{0, TokenKind::end},          {1, TokenKind::data},          {65536, TokenKind::data},
                    {65537, TokenKind::other},    {INT32_MAX, TokenKind::other}, {-1, TokenKind::block},
                    {INT32_MIN, TokenKind::block}};
    for (const Meaning &m : meanings)
        EXPECT_EQ(classify_token(m.value), m.kind) << m.value;
    EXPECT_EQ(token_block_index(-1), 0);
    EXPECT_EQ(token_block_index(-6), 5);
    EXPECT_EQ(token_block_index(INT32_MIN), INT32_MAX);
}

TEST_F(Token, ReceiverReadsDataLengthsUpTo65536AndReturnsEverythingElse) {
    const std::string big(65536, 'z');
    int fd = input_of(int_bytes(1) + "x" + int_bytes(65536) + big + int_bytes(65537) + int_bytes(-6) +
                      int_bytes(18) + k_filler_chunk + int_bytes(0));
    const char *data = nullptr;
    EXPECT_EQ(recv_token(fd, &data), 1);
    EXPECT_EQ(std::string(data, 1), "x");
    EXPECT_EQ(recv_token(fd, &data), 65536);
    EXPECT_EQ(std::string(data, 65536), big);
    EXPECT_EQ(recv_token(fd, &data), 65537); // a token: no data read for it
    EXPECT_EQ(recv_token(fd, &data), -6);
    std::vector<unsigned char> own;
    EXPECT_EQ(recv_token(fd, own), 18);
    EXPECT_TRUE(is_filler_chunk(own.data(), int32_t(own.size())));
    EXPECT_FALSE(is_filler_chunk("504b413d-afad-4726", 18));
    EXPECT_FALSE(is_filler_chunk(k_filler_chunk, 17));
    EXPECT_EQ(recv_token(fd, own), 0);
    close(fd);
}

TEST(TokenDecode, BackupStreamItemsOfTheIndependentBytes) {
    for (const StreamCase &c : stream_cases()) {
        WireReader r(c.bytes.data(), c.bytes.size());
        BackupItem item;
        int64_t enc = c.enc0;
        int64_t n = 0;
        while (r.remaining() && decode_backup_item(r, c.file_length, item) == ITEM_OK &&
               item.kind == BackupItemKind::literal) {
            const int64_t len = std::min<int64_t>(32768, c.run - 32768 * n);
            EXPECT_EQ(item.has_record, c.file_length > 32768) << c.name;
            if (item.has_record) {
                EXPECT_EQ(item.record.offset, c.offset + 32768 * n) << c.name;
                EXPECT_EQ(item.record.file_relative_offset, c.lit0 + 32768 * n) << c.name;
                EXPECT_EQ(item.record.encrypted_offset, enc) << c.name;
                EXPECT_EQ(item.record.len, len) << c.name;
                EXPECT_EQ(item.record.encrypted_len, int32_t(item.data.size())) << c.name;
                EXPECT_EQ(item.record.version, c.version) << c.name;
                EXPECT_EQ(item.record.compressed_len > 0, c.deflate) << c.name;
            } else {
                EXPECT_GT(item.compressed_len, 0) << c.name;
            }
            enc += int64_t(item.data.size());
            ++n;
        }
        EXPECT_EQ(n, (c.run + 32767) / 32768) << c.name;
        if (c.token == -1) {
            EXPECT_EQ(item.kind, BackupItemKind::end) << c.name;
            EXPECT_EQ(r.remaining(), 0u) << c.name;
        } else if (c.token >= 0) {
            // The matcher writes the echoed record after the block token.
            int32_t bad = 0;
            EXPECT_EQ(decode_backup_item(r, c.file_length, item, &bad), ITEM_TRUNCATED) << c.name;
            EXPECT_EQ(r.remaining(), 4u) << c.name;
        }
    }
    // The second chunk of a 32769-byte run in a large file starts at literal offset 32768.
    const StreamCase c = stream_cases()[3];
    ASSERT_EQ(c.name, "large-32769");
    WireReader r(c.bytes.data(), c.bytes.size());
    BackupItem first, second;
    ASSERT_EQ(decode_backup_item(r, c.file_length, first), ITEM_OK);
    ASSERT_EQ(decode_backup_item(r, c.file_length, second), ITEM_OK);
    EXPECT_EQ(second.record.file_relative_offset, 32768);
    EXPECT_EQ(second.record.len, 1);
    EXPECT_EQ(r.remaining(), 0u);
}

TEST(TokenDecode, BrokenBackupStreams) {
    const StreamCase c = stream_cases()[4]; // large-70000
    WireReader whole(c.bytes.data(), c.bytes.size());
    BackupItem item;
    ASSERT_EQ(decode_backup_item(whole, c.file_length, item), ITEM_OK);
    const size_t first_len = whole.pos;
    // Every cut inside the first item: truncated, nothing taken.
    for (size_t cut = 0; cut < first_len; cut += (cut < 64 ? 1 : 97)) {
        WireReader r(c.bytes.data(), cut);
        EXPECT_EQ(decode_backup_item(r, c.file_length, item), ITEM_TRUNCATED) << cut;
        EXPECT_EQ(r.pos, 0u) << cut;
    }
    // A data length above 65536 is no part of a backup stream.
    const std::string bad = int_bytes(65537) + std::string(65537, 'x');
    WireReader r(bad.data(), bad.size());
    int32_t value = 0;
    EXPECT_EQ(decode_backup_item(r, 100, item, &value), ITEM_BAD_TOKEN);
    EXPECT_EQ(value, 65537);
    // The lowest block token names the highest block index and carries a record.
    std::string match = int_bytes(INT32_MIN);
    sum_buf rec;
    rec.offset = 3;
    encode_block_record(match, rec);
    WireReader m(match.data(), match.size());
    ASSERT_EQ(decode_backup_item(m, 10, item), ITEM_OK);
    EXPECT_EQ(item.kind, BackupItemKind::match);
    EXPECT_EQ(item.block, INT32_MAX);
    EXPECT_EQ(item.record.offset, 3);
}

TEST_F(Token, BackupStreamFromTheConnection) {
    const StreamCase c = stream_cases()[4];
    int fd = input_of(c.bytes + int_bytes(70000));
    WireReader r(c.bytes.data(), c.bytes.size());
    BackupItem from_stream, from_buffer;
    do {
        ASSERT_EQ(read_backup_item(fd, c.file_length, from_stream), ITEM_OK);
        ASSERT_EQ(decode_backup_item(r, c.file_length, from_buffer), ITEM_OK);
        EXPECT_EQ(from_stream.data, from_buffer.data);
        EXPECT_EQ(from_stream.record.encrypted_offset, from_buffer.record.encrypted_offset);
    } while (from_stream.kind != BackupItemKind::end);
    int32_t value = 0;
    EXPECT_EQ(read_backup_item(fd, c.file_length, from_stream, &value), ITEM_BAD_TOKEN);
    EXPECT_EQ(value, 70000);
    close(fd);
}

TEST(TokenRecord, FieldsInTheSendersOrder) {
    // offset 2^33 and -1 need the long form; the rest are plain ints.
    const std::string bytes = std::string("\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x02\x00\x00\x00", 12) +
                              std::string(12, '\xFF') + int_bytes(5) + int_bytes(100) + int_bytes(-11) +
                              int_bytes(16) + std::string("\x80\xFF\x80\xFF", 4) + int_bytes(7) +
                              std::string(16, '\xAA') + std::string(16, '\xBB');
    WireReader r(bytes.data(), bytes.size());
    sum_buf b;
    ASSERT_TRUE(decode_block_record(r, b));
    EXPECT_EQ(r.remaining(), 0u);
    EXPECT_EQ(b.offset, int64_t(1) << 33);
    EXPECT_EQ(b.file_relative_offset, -1);
    EXPECT_EQ(b.encrypted_offset, 5);
    EXPECT_EQ(b.len, 100);
    EXPECT_EQ(b.compressed_len, -11);
    EXPECT_EQ(b.encrypted_len, 16);
    EXPECT_EQ(b.sum1, 0xFF80FF80u);
    EXPECT_EQ(b.version, 7);
    EXPECT_EQ(hex(b.sum2, 16), std::string(32, 'a'));
    EXPECT_EQ(hex(b.compressed_sum2, 16), std::string(32, 'b'));
    std::string again;
    encode_block_record(again, b);
    EXPECT_EQ(hex(again), hex(bytes));
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        WireReader part(bytes.data(), cut);
        EXPECT_FALSE(decode_block_record(part, b)) << cut;
        EXPECT_EQ(part.pos, 0u);
    }
}

TEST_F(Token, FailuresWhileSending) {
    int64_t enc = 0, lit = 0;
    sum_buf rec;
    EXPECT_EQ(fill_info(nullptr, nullptr, 10, 10, 16, enc, rec, 0, lit, 1), 0);
    EXPECT_EQ(enc, 0);
    EXPECT_EQ(lit, 0);
    const std::string data(100, 'd');
    auto map = [&](int64_t off, int32_t) { return data.data() + off; };
    int fd = open_out();
    // A chunk that cannot be mapped ends the run silently.
    EXPECT_EQ(send_token(
                  fd, -1, [](int64_t, int32_t) -> const char * { return nullptr; }, 0, enc, 10, 1, &rec, lit,
                  100, false, false),
              0);
    EXPECT_EQ(cap.err(), "");
    // A chunk that cannot be coded is reported and nothing of it is sent.
    aes_key.clear();
    EXPECT_EQ(send_token(fd, -1, map, 0, enc, 100, 1, &rec, lit, 100, false, false), 0);
    close(fd);
    EXPECT_EQ(cap.err(), "error in compression\n");
    EXPECT_EQ(written(), "");
}

TEST_F(Token, VersionStampFilesLiveWhileTheirFileIsSent) {
    opt.chkfile_from = cap.dir.path + "/";
    opt.relative_paths = 1;
    set_local_chk_identity(ChkIdentity{"alice", "", "/"});
    // The name of docs/a.txt's stamp (check path /alice/docs/a.txt), from the fixture.
    std::string a;
    for (const auto &r : kat_records("stamp", "token_kat.txt"))
        if (r[1] == "docs/a.txt" && r[2] == "1" && r[3] == "/")
            a = cap.dir.path + r[8].substr(std::string("/tmp/t").size());
    ASSERT_FALSE(a.empty());

    EXPECT_EQ(write_sums("docs/a.txt", 0), 0);
    EXPECT_EQ(write_sums("docs/a.txt", 1700000000123456), 1);
    EXPECT_EQ(read_file(a), "1700000000123456");
    struct stat st {};
    ASSERT_EQ(stat((cap.dir / "klq_temp/info_tempchk").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The next file's stamp replaces it.
    EXPECT_EQ(write_sums("docs/b.txt", 1700000000123457), 1);
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    // The file list of a later run reads the stamp back and removes it.
    EXPECT_EQ(read_local_chk_file("docs/b.txt", 2), 1700000000123457);
    EXPECT_EQ(read_local_chk_file("docs/b.txt", 2), 0);

    // A stamp folder that went away during the run is made again.
    std::filesystem::remove_all(cap.dir / "klq_temp");
    EXPECT_EQ(write_sums("docs/a.txt", 9), 1);
    EXPECT_EQ(read_file(a), "9");
    unlink_last_version_stamp();
    EXPECT_NE(access(a.c_str(), F_OK), 0);
    EXPECT_EQ(stat((cap.dir / "klq_temp/info_tempchk").c_str(), &st), 0);

    opt.chkfile_from.reset();
    EXPECT_EQ(write_sums("docs/a.txt", 10), 0);
}
