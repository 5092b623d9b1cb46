// The backup matcher over a socket pair: what goes out for empty files,
// files without a stored version, unchanged and changed files, and a file
// that cannot be read to its end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "protect/cipher.h"
#include "report_capture.h"
#include "run.h"
#include "transfer/checksum.h"
#include "transfer/fileio.h"
#include "transfer/io.h"
#include "transfer/match.h"
#include "transfer/token.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// Used both for the block lists and for the file mapping, so block numbers and offsets in the
// tests are multiples of the same size.
constexpr int32_t k_block = 32768;

// What the server receives for one file.
struct Received {
    std::vector<BackupItem> items;
    std::string plain;         // literal data, decoded
    int64_t literal_bytes = 0; // plain bytes sent as literal data
    std::vector<int32_t> blocks;
    std::string digest, md5;
};

// The block list of `content` as a server would hold it.
sum_struct block_list(const std::string &content) {
    sum_struct s;
    s.blength = k_block;
    s.s2length = 16;
    for (int64_t off = 0; off < static_cast<int64_t>(content.size()); off += k_block) {
        sum_buf b;
        b.offset = off;
        // The last block may be short: content of 10 * 32768 + 123 bytes gives ten full blocks and
        // one of 123.
        b.len = static_cast<int32_t>(std::min<int64_t>(k_block, static_cast<int64_t>(content.size()) - off));
        b.sum1 = get_checksum1(content.data() + off, b.len);
        get_checksum2(content.data() + off, b.len, reinterpret_cast<char *>(b.sum2));
        s.sums.push_back(b);
        s.flength += b.len;
    }
    s.count = static_cast<int32_t>(s.sums.size());
    // 0 when the content is an exact multiple of the block size, in which case the last block is a
    // full one.
    s.remainder = static_cast<int32_t>(content.size() % k_block);
    return s;
}

Received send_one(const std::string &content, sum_struct s, bool truncate_file = false) {
    test::ReportCapture cap;
    opt.do_progress = 0;
    test::TempDir dir;
    test::write_file(dir / "f", content);
    int fd = open((dir / "f").c_str(), O_RDONLY);
    // The descriptor is already open and the full size is still passed to map_file and match_sums
    // below, so the second half of the file is announced but cannot be read.
    if (truncate_file) test::write_file(dir / "f", content.substr(0, content.size() / 2));
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    io_reset();
    io_set_sock_fds(sv[0], sv[0]);
    // The sender codes with the global aes_key; the matching decryption key stays local and serves
    // only to decode the captured stream.
    AesKey dec;
    derive_aes_keys("data key", "data key", &aes_key, &dec);
    // A fixed seed keeps the digests of separate calls comparable, which the test of unread data
    // relies on.
    checksum_seed = 0;

    std::string wire;
    // The stream has to be drained while match_sums runs: the socket buffer is finite, and nothing
    // else empties it. The thread alone touches `wire` until the join below.
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) wire.append(buf, static_cast<size_t>(n));
    });
    map_struct m = map_file(fd, static_cast<int64_t>(content.size()), map_window_size(k_block), k_block);
    SendFileInfo info;
    info.fname = "f";
    info.initial_checksum = info.seek_id = "NA";
    info.mapped = !content.empty();
    EXPECT_EQ(match_sums(sv[0], s, m, static_cast<int64_t>(content.size()), info), 1);
    // Flush first, then shut down the sending side: the reader's loop ends only at the end of the
    // stream, and bytes still buffered at that point would be missing from `wire`.
    io_flush(1);
    shutdown(sv[0], SHUT_WR);
    reader.join();
    close(sv[0]);
    close(sv[1]);
    close(fd);
    io_reset();

    Received r;
    WireReader in(wire.data(), wire.size());
    while (true) {
        BackupItem item;
        EXPECT_EQ(decode_backup_item(in, static_cast<int64_t>(content.size()), item), ITEM_OK);
        if (item.kind == BackupItemKind::literal) {
            unsigned char plain[65536];
            // The compressed length comes from the item's record when it has one, otherwise from
            // the item itself.
            int clen = item.has_record ? item.record.compressed_len : item.compressed_len;
            int n = decrypt_decompress_data(item.data.data(), static_cast<int>(item.data.size()), plain, clen,
                                            sizeof plain, dec);
            EXPECT_GT(n, 0);
            r.plain.append(reinterpret_cast<char *>(plain), static_cast<size_t>(n));
            r.literal_bytes += n;
        } else if (item.kind == BackupItemKind::match) {
            r.blocks.push_back(item.block);
            // A match carries no data, so its bytes are copied from `content` at the offset and
            // length in the record. r.plain equals the content only if literal runs and matches
            // cover the file in order, without gap or overlap.
            r.plain.append(content.substr(static_cast<size_t>(item.record.offset), static_cast<size_t>(item.record.len)));
        }
        r.items.push_back(std::move(item));
        if (r.items.back().kind == BackupItemKind::end) break;
    }
    // After the end item come a 16-byte digest, an int length and the MD5 text of that length, and
    // then nothing more.
    char digest[16];
    EXPECT_TRUE(in.get_bytes(digest, 16));
    r.digest.assign(digest, 16);
    int32_t md5_len = -1;
    EXPECT_TRUE(in.get_int(md5_len));
    r.md5.resize(static_cast<size_t>(md5_len));
    EXPECT_TRUE(in.get_bytes(r.md5.data(), r.md5.size()));
    EXPECT_EQ(in.remaining(), 0u);
    return r;
}

std::string text_like(size_t n, unsigned seed) {
    // The same seed gives the same text on each run, so block counts and sizes in the tests are
    // repeatable.
    std::mt19937 rng(seed);
    static const char *words[] = {"backup ", "restore ", "block ", "delta\n", "file ", "2026 "};
    std::string s;
    while (s.size() < n) s += words[rng() % 6];
    s.resize(n);
    return s;
}

TEST(Matcher, EmptyFileSendsOnlyTheEnd) {
    Received r = send_one("", sum_struct{});
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].kind, BackupItemKind::end);
    EXPECT_EQ(r.md5, "d41d8cd98f00b204e9800998ecf8427e"); // MD5 of the empty input
}

TEST(Matcher, NoStoredVersionSendsLiteralRunsOf32768) {
    const std::string content = text_like(70000, 1);
    Received r = send_one(content, sum_struct{});
    ASSERT_EQ(r.items.size(), 4u); // chunks of 32768, 32768, 4464, then the end
    EXPECT_EQ(r.items[0].record.offset, 0);
    EXPECT_EQ(r.items[1].record.offset, 32768);
    EXPECT_EQ(r.items[2].record.offset, 65536);
    EXPECT_EQ(r.items[2].record.len, 70000 - 65536);
    EXPECT_EQ(r.plain, content);
    EXPECT_EQ(r.literal_bytes, 70000);
    EXPECT_EQ(r.md5, str2md5(content.data(), content.size()));
}

TEST(Matcher, UnchangedFileSendsOnlyMatchTokens) {
    const std::string content = text_like(10 * k_block + 123, 2);
    Received r = send_one(content, block_list(content));
    EXPECT_EQ(r.literal_bytes, 0);
    std::vector<int32_t> all;
    // Ten full blocks and the 123-byte tail make eleven, numbered 0 to 10, and each must be
    // matched once and in order.
    for (int32_t i = 0; i <= 10; ++i) all.push_back(i);
    EXPECT_EQ(r.blocks, all);
    EXPECT_EQ(r.plain, content);
}

TEST(Matcher, OneChangedByteSendsAboutOneBlockOfLiteralData) {
    const std::string stored = text_like(20 * k_block, 3);
    std::string changed = stored;
    // Flipping one bit at byte 500 of block 10 spoils that block alone, so 19 of the 20 blocks
    // match and at most one block's length goes out as literal data.
    changed[10 * k_block + 500] ^= 0x20;
    Received r = send_one(changed, block_list(stored));
    EXPECT_EQ(r.plain, changed);
    EXPECT_LE(r.literal_bytes, k_block);
    EXPECT_EQ(r.blocks.size(), 19u);
    EXPECT_EQ(r.md5, str2md5(changed.data(), changed.size()));
}

TEST(Matcher, InsertedBytesShiftTheRestWhichStillMatches) {
    const std::string stored = text_like(8 * k_block, 4);
    std::string changed = stored;
    // The 13 bytes land inside block 3. Blocks 0 to 2 still match in place and 4 to 7 match 13
    // bytes later, at offsets that are no longer multiples of the block size; only block 3 and the
    // insertion need literal data.
    changed.insert(3 * k_block + 7, "inserted text");
    Received r = send_one(changed, block_list(stored));
    EXPECT_EQ(r.plain, changed);
    EXPECT_LE(r.literal_bytes, k_block + 13);
    EXPECT_GE(r.blocks.size(), 7u);
}

TEST(Matcher, LiteralRunsStayBoundedWithoutMatches) {
    std::mt19937 rng(5);
    std::string content(6 * k_block, '\0');
    for (char &c : content) c = static_cast<char>(rng());
    std::string other = content;
    // XOR with a nonzero value changes every byte, so each stored block differs from the block at
    // the same place.
    for (char &c : other) c ^= 0x55; // no block of `other` appears in `content`
    Received r = send_one(content, block_list(other));
    EXPECT_EQ(r.plain, content);
    for (const BackupItem &item : r.items) {
        if (item.kind == BackupItemKind::literal) {
            // With nothing to match, a run could grow to the whole file; the limit also keeps a
            // decoded run within the 65536-byte buffer of send_one.
            EXPECT_LE(item.record.len, k_block);
        }
    }
}

TEST(Matcher, UnreadDataChangesTheChecksum) {
    const std::string content = text_like(3 * k_block, 6);
    Received good = send_one(content, sum_struct{});
    Received cut = send_one(content, sum_struct{}, true);
    // Only the first digest byte is compared, so the difference has to show in that byte.
    EXPECT_NE(good.digest[0], cut.digest[0]);
}

} // namespace
