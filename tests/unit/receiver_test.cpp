// The receiver of a restore against a fake server on a socket pair: whole
// files and deltas rebuilt byte for byte, what the client tells the server
// about the blocks it holds, every way a server answer can be refused (with
// its message, the bytes left on disk and the run going on with the next
// file), the protocol violations that end the run, the web options, restores
// to the backed-up location, and the read window.
#include <functional>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <memory>
#include <sys/ioctl.h>

#include "restore_peer.h"
#include "transfer/fileio.h"
#include "transfer/generator.h"
#include "transfer/receiver.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/ordered_pipe.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// Marks a folder as taking no new names (and losing none); false when the
// file system cannot.
bool set_immutable(const std::string &dir, bool on) {
    // O_DIRECTORY makes the open fail for anything that is not a folder. A read-only descriptor is
    // enough, because the attribute is changed through ioctl and not by writing to the folder.
    const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    // One bit of the flags just read is changed and the rest is written back, so the folder keeps
    // its other attributes. When the read failed, `ok` is already false and the short circuit
    // below skips the write, which would otherwise store a value built from 0. Linux lets only
    // privileged processes set this flag, so the tests that need it skip themselves when the call
    // returns false.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return ok;
}

// At 41 bytes this is far below the 32768 bytes of a chunk, so the good file travels as a single
// chunk.
const std::string k_good_text = "a small file that follows the broken one\n";

// The list of the failure cases: "a.bin" (broken answer), "b.txt" (good).
void two_entries(file_list &flist, int64_t a_length) {
    // The order of these two calls fixes the indexes used in the streams: "a.bin" is 0 and "b.txt"
    // is 1.
    add_entry(flist, "a.bin", S_IFREG | 0644, a_length);
    add_entry(flist, "b.txt", S_IFREG | 0644, int64_t(k_good_text.size()));
}

// The index 1 has to match the place of "b.txt" in the list. This answer follows directly on the
// broken one, so it decodes properly only when the receiver has consumed exactly the bytes of the
// refused answer. That makes the good file a check on the stream position as well.
std::string good_second_file(const AesKey &key) {
    return request_answer_head(1) + WholeFileAnswer(k_good_text, key).bytes(int64_t(k_good_text.size()));
}

// The token stream and the transfer checksum of an answer whose chunks
// changed on the way: the checksum covers what arrives.
void resend_changed_chunks(WholeFileAnswer &a) {
    // The checksum is computed over the ciphertexts in the order they are sent, with the answer's
    // own seed. Since it then agrees with the damaged bytes, a refusal has to come from decoding
    // the chunk. The announced lengths are left as they were, and fillers added to the tokens
    // earlier would be lost here.
    std::vector<std::string> ciphers;
    a.tokens.clear();
    for (const Chunk &c : a.chunks) {
        a.tokens += data_token(c.cipher);
        ciphers.push_back(c.cipher);
    }
    a.sum = transfer_sum(a.seed, ciphers);
}

} // namespace

// 70000 bytes split into two chunks of 32768 bytes and a last one of 4464.
TEST(Receiver, WholeFileOf70000BytesArrivesInThreeChunksWithFillers) {
    RestorePeer peer;
    opt.preserve_times = 1;
    file_list flist;
    add_entry(flist, "big.bin", S_IFREG | 0640, 70000, 1500000000);
    const std::string plain = noise(70000, 7);
    WholeFileAnswer answer(plain, peer.enc);
    ASSERT_EQ(answer.chunks.size(), 3u);
    // The filler chunk before the first chunk and between the second and third.
    answer.tokens = data_token(k_filler) + data_token(answer.chunks[0].cipher) +
                    data_token(answer.chunks[1].cipher) + data_token(k_filler) +
                    data_token(answer.chunks[2].cipher);
    // Only the tokens were rebuilt; the announced chunks and the transfer checksum are still those
    // of the three real chunks. The file is therefore accepted only if the receiver leaves the
    // fillers out of the chunk count, the checksum and the data.
    peer.serve(request_answer_head(0) + answer.bytes(70000) + end_of_phases());

    EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
    EXPECT_TRUE(same_bytes(read_file(peer.path("big.bin")), plain));
    const struct stat st = stat_of(peer.path("big.bin"));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtime, 1500000000);
    // A single entry in the folder also shows that the temporary file was renamed or removed.
    EXPECT_EQ(entries_of(peer.work.path), std::vector<std::string>{"big.bin"});
    // Without an old copy to compare there is no block report, not even the closing -2 that a
    // delta sends.
    EXPECT_EQ(peer.client_wrote(), "");
    // The count is of plain bytes: neither the ciphertext's length nor the two fillers enter into
    // it.
    EXPECT_EQ(stats.literal_data, 70000);
    EXPECT_EQ(stats.num_transferred_files, 1);
    EXPECT_EQ(peer.cap.err(), "");
}

// The new file is 70536 bytes long: blocks 0 and 1 of 32768 bytes and block 2 of 5000. The
// client's report is a run of block indexes closed by -2, and the server's side then sends each
// block it lists in `missing`, so the two lists of a row must complement each other or the rebuild
// fails.
TEST(Receiver, DeltaRestoreReportsHeldBlocksAndPlacesTheOthers) {
    const std::string b0 = noise(32768, 1), b1 = noise(32768, 2), b2 = noise(5000, 3);
    struct Case {
        const char *name;
        std::string old_copy;
        // These are block indexes counted from 0. The stream is prepared before the receiver runs,
        // so they are chosen by hand to fit the report expected in `held`.
        std::vector<int32_t> missing; // what the server sends
        std::string held;             // what the client tells the server
        // The value replaces the one in the stored list before the list is written to the stream;
        // rows that leave it out use the full 16 bytes.
        int32_t s2length = 16;        // strong checksum bytes of the block list
    } cases[] = {
        // The old copy holds every block but the last and is longer than the new file.
        {"last block changed", b0 + b1 + noise(10000, 9), {2}, i32(0) + i32(1) + i32(-2)},
        // The last block of the list is never reported, even when it is held.
        {"identical copy", b0 + b1 + b2, {2}, i32(0) + i32(1) + i32(-2)},
        // Only the middle block is held, at another place of the old copy.
        {"one block elsewhere", noise(1000, 4) + b1, {0, 2}, i32(1) + i32(-2)},
        {"nothing held", noise(40000, 5), {0, 1, 2}, i32(-2)},
        // Without strong checksums nothing vouches for the old copy's blocks.
        {"a list without strong checksums", b0 + b1 + b2, {0, 1, 2}, i32(-2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer;
        opt.preserve_times = 1;
        const std::string plain = b0 + b1 + b2;
        write_file(peer.path("doc.bin"), c.old_copy);
        // The mode differs from the 0644 of the list entry, so that the check below can tell which
        // of the two the rebuilt file received.
        chmod(peer.path("doc.bin").c_str(), 0600);
        file_list flist;
        // `file_presence` set to 1 makes the receiver expect a block list after the answer head.
        // With 0 it would read the same bytes as the start of a whole-file answer.
        add_entry(flist, "doc.bin", S_IFREG | 0644, int64_t(plain.size()), 1500000001)->file_presence = 1;
        StoredFile stored(plain, 32768, peer.enc);
        stored.list.s2length = c.s2length;
        peer.serve(request_answer_head(0) + stored.block_list() + stored.send_blocks(c.missing) +
                   end_of_phases());

        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        EXPECT_TRUE(same_bytes(read_file(peer.path("doc.bin")), plain));
        // Both sides are turned into hex because the report is binary, and a mismatch could not be
        // read otherwise.
        EXPECT_EQ(hex(peer.client_wrote()), hex(c.held));
        const struct stat st = stat_of(peer.path("doc.bin"));
        EXPECT_EQ(st.st_mode & 07777, 0600u); // an existing file keeps its permissions
        EXPECT_EQ(st.st_mtime, 1500000001);
        // Blocks copied from the old file do not count as literal data. For "one block elsewhere"
        // the sum is 32768 + 5000 = 37768, although the finished file has 70536 bytes.
        int64_t sent = 0;
        for (int32_t i : c.missing)
            sent += stored.list.sums[size_t(i)].len;
        EXPECT_EQ(stats.literal_data, sent);
        EXPECT_EQ(entries_of(peer.work.path), std::vector<std::string>{"doc.bin"});
        EXPECT_EQ(peer.cap.err(), "");
    }
}

// Each row spoils one thing in the answer for "a.bin" and lets a good answer for "b.txt" follow.
// The old copy, if there was one, must survive unchanged, and without one no file may appear.
// Running every row at both sizes holds the in-line decoder and the worker threads to the same
// messages.
TEST(Receiver, RefusedAnswersLeaveNoFileLookingCompleteAndTheRunGoesOn) {
    // A file of two chunks is decoded in line; one of five on worker threads.
    for (const size_t size : {size_t(40000), size_t(150000)}) {
        SCOPED_TRACE(size);
        const std::string plain = noise(size, 11);
        const std::string length = std::to_string(size);
        // The old copy holds the first block of the file.
        const std::string old_copy = plain.substr(0, 32768) + noise(100, 13);
        // Rounding up gives 2 chunks for 40000 bytes, the last of 7232, and 5 chunks for 150000
        // bytes, the last of 18928.
        const size_t chunks = (size + 32767) / 32768;
        struct Case {
            const char *name;
            bool with_old_copy;
            // The answer is a function and not a ready string because it is encrypted with the key
            // of the peer, which is created anew for each row.
            std::function<std::string(RestorePeer &)> answer; // after the index and flags
            std::string err;
            std::string held; // what the client tells the server
        };
        // Every row expects this same line on the information side. `err` holds only the more
        // precise reason, which is empty where the receiver gives none.
        const std::string discarded = "WARNING: a.bin failed verification -- update discarded.\n";
        // Chunk sizes of the answers below: the key and the bytes are fixed.
        AesKey key;
        // Some expected messages quote the length of a ciphertext, and the table is filled before
        // any peer exists. The key is therefore derived here and the first two chunks are coded
        // once just to learn their lengths.
        ASSERT_TRUE(derive_aes_keys(k_data_key, k_data_key, &key, nullptr));
        const std::string first_cipher = std::to_string(code_chunk(plain.substr(0, 32768), key).cipher.size());
        const std::string second_cipher =
            std::to_string(code_chunk(plain.substr(32768, 32768), key).cipher.size());
        // The old copy holds block 0, so a proper delta sends {1} for the 40000-byte file and {1,
        // 2, 3, 4} for the 150000-byte one.
        std::vector<int32_t> after_first; // every block but the held one
        for (size_t i = 1; i < chunks; ++i)
            after_first.push_back(int32_t(i));
        std::vector<Case> cases = {
            {"wrong checksum", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 // One flipped bit in the first checksum byte is enough for a refusal. The row
                 // after this one flips a bit in the sixteenth byte, so a comparison that stopped
                 // short of the full length would be noticed.
                 a.sum[0] = char(a.sum[0] ^ 1);
                 return a.bytes(int64_t(size));
             },
             "", ""},
            {"wrong checksum over an old copy", true,
             [&](RestorePeer &p) {
                 // Although an old copy exists, this is a whole-file answer, so `file_presence`
                 // stays 0 and no block report is expected. The row checks that the old bytes are
                 // not replaced before the checksum has been compared.
                 WholeFileAnswer a(plain, p.enc);
                 a.sum[15] = char(a.sum[15] ^ 0x80);
                 return a.bytes(int64_t(size));
             },
             "", ""},
            {"corrupt chunk", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 // The ciphertext of the last chunk but one changes on the way;
                 // the checksum covers what arrives.
                 std::string &bad = a.chunks[chunks - 2].cipher;
                 // The index chunks - 2 picks chunk 0 of the small file and chunk 3 of the large
                 // one, so at least one intact chunk still follows the damaged one and has to be
                 // read past.
                 bad[0] = char(bad[0] ^ 0x55);
                 resend_changed_chunks(a);
                 return a.bytes(int64_t(size));
             },
             "decryption failed for file a.bin : data error : -3\n", ""},
            {"chunk beyond the announced count", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 // The data still holds every chunk, but one fewer is announced. Messages count
                 // chunks from 1: for 40000 bytes the text is "invalid data chunk 2 for a.bin: 1
                 // were announced".
                 a.announced.pop_back();
                 return a.bytes(int64_t(size));
             },
             "invalid data chunk " + std::to_string(chunks) + " for a.bin: " + std::to_string(chunks - 1) +
                 " were announced [receiver]\n",
             ""},
            {"token above 65536 ends the file", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 std::string head = a.bytes(int64_t(size));
                 // The cut takes off the tokens, the 4-byte 0 that closes them and the 16-byte
                 // checksum, leaving the header alone. One good chunk and the oversized token are
                 // put in their place. Nothing follows that token for this file, so the receiver
                 // must go straight on to the next index without waiting for a checksum.
                 return head.substr(0, head.size() - a.tokens.size() - 4 - 16) +
                        data_token(a.chunks[0].cipher) + i32(65537);
             },
             "", ""},
            {"positioning token outside the block list", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // A positioning token is the block index plus one, negated. For two blocks the
                 // value here is -6, which names block 5. The chunk, the closing 0 and a matching
                 // checksum still follow, so the receiver has to read them although the file is
                 // already refused.
                 return s.block_list() + i32(-int32_t(chunks + 3 + 1)) + data_token(s.chunks[1].cipher) +
                        i32(0) + transfer_sum(s.seed, {s.chunks[1].cipher});
             },
             "invalid block token " + std::to_string(chunks + 3) + " for a.bin: the block list has " +
                 std::to_string(chunks) + " blocks [receiver]\n",
             i32(0) + i32(-2)},
            {"chunk without a positioning token", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // In a delta a chunk carries no place of its own; the token before it says where
                 // it goes. Here the first token is already data, so there is no offset at which
                 // it could be written.
                 return s.block_list() + data_token(s.chunks[1].cipher) + i32(0) +
                        transfer_sum(s.seed, {s.chunks[1].cipher});
             },
             "invalid data chunk for a.bin: no block named before it [receiver]\n", i32(0) + i32(-2)},
            {"block stored before the start of the file", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // The block list is checked before the old copy is searched. That is why the
                 // expected report is the closing -2 alone, even though the old copy does hold
                 // block 0.
                 s.list.sums[1].offset = -32768;
                 return s.block_list() + s.send_blocks({1});
             },
             "invalid block offset -32768 for a.bin [receiver]\n", i32(-2)},
            // The compressed length of a chunk decides how much of it is data:
            // a deflated chunk announced as stored decodes to its ciphertext.
            {"deflated chunk announced as stored", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 // An announced length of 0 marks a chunk as stored, so its whole decrypted length
                 // counts as file data. The message then quotes the length of the first
                 // ciphertext.
                 a.announced[0] = 0;
                 return a.bytes(int64_t(size));
             },
             "invalid data chunk 1 for a.bin: " + first_cipher + " bytes [receiver]\n", ""},
            {"deflated chunk announced as stored with fill", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 // A negative length also means stored, with that many bytes of fill to take off
                 // the end. The message quotes 15 bytes fewer than the ciphertext has.
                 a.announced[0] = -15;
                 return a.bytes(int64_t(size));
             },
             "invalid data chunk 1 for a.bin: " + std::to_string(std::stoi(first_cipher) - 15) +
                 " bytes [receiver]\n",
             ""},
            {"block record announcing a stored chunk", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // In a delta the compressed length stands in the block's record. Block 1 is
                 // expected to give 7232 bytes in the small file and 32768 in the large one, and
                 // the message sets that against the ciphertext's length. The list itself is
                 // acceptable, so block 0 is still reported as held.
                 s.list.sums[1].compressed_len = 0;
                 return s.block_list() + s.send_blocks(after_first);
             },
             "invalid data chunk for a.bin: " + second_cipher + " bytes for block 1 of " +
                 std::to_string(std::min<size_t>(32768, size - 32768)) + " bytes [receiver]\n",
             i32(0) + i32(-2)},
            // The blocks of a delta must tile the file, and every block the
            // client does not hold must arrive once, where its token says.
            {"a block length no chunk can carry", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // The count and the records still describe blocks of 32768 bytes; the general
                 // block length alone is raised to 1048576. The list is refused as a whole, so no
                 // held block is reported.
                 s.list.blength = 1 << 20;
                 return s.block_list() + s.send_blocks(after_first);
             },
             "invalid block length 1048576 for a.bin [receiver]\n", i32(-2)},
            {"block 0 moved by one byte", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // With block 0 starting at 1, byte 0 would belong to no block and byte 32768 to
                 // two. The shift is caught while the list is checked, before anything is compared
                 // with the old copy.
                 s.list.sums[0].offset = 1;
                 return s.block_list() + s.send_blocks(after_first);
             },
             "invalid block offset 1 for a.bin [receiver]\n", i32(-2)},
            {"the chunk of block 1 named as the held block 0", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 std::string bytes = s.send_blocks(after_first);
                 const std::string first_token = i32(-2);
                 // The token -2 names block 1 and -1 names block 0. The client has just reported
                 // block 0 as held, so data for it contradicts the report and is refused by its
                 // index, whatever the chunk contains.
                 bytes.replace(bytes.find(first_token), 4, i32(-1));
                 return s.block_list() + bytes;
             },
             "invalid block token 0 for a.bin: the client holds that block [receiver]\n", i32(0) + i32(-2)},
            {"a block sent twice", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 std::vector<int32_t> twice = after_first;
                 // The list becomes {1, 1} for the small file. Both copies carry the right bytes,
                 // so the refusal rests on the bookkeeping of arrived blocks and not on the
                 // contents.
                 twice.insert(twice.begin(), 1);
                 return s.block_list() + s.send_blocks(twice);
             },
             "invalid block token 1 for a.bin: the block was sent already [receiver]\n", i32(0) + i32(-2)},
            {"a block never sent", true,
             [&](RestorePeer &p) {
                 StoredFile s(plain, 32768, p.enc);
                 // For the small file this leaves no block to send at all; for the large one it
                 // leaves {2, 3, 4}. Each token that does arrive is acceptable, so the gap can
                 // show only once the closing 0 has been read.
                 std::vector<int32_t> without_1(after_first.begin() + 1, after_first.end());
                 return s.block_list() + s.send_blocks(without_1);
             },
             "incomplete answer for a.bin: block 1 never arrived [receiver]\n", i32(0) + i32(-2)},
            {"a chunk short of the whole file", false,
             [&](RestorePeer &p) {
                 WholeFileAnswer a(plain, p.enc);
                 a.announced.pop_back();
                 // The last token is its 4-byte length and the ciphertext, and it must be cut off
                 // before `pop_back` drops the chunk whose size is needed here.
                 a.tokens = a.tokens.substr(0, a.tokens.size() - 4 - a.chunks.back().cipher.size());
                 a.chunks.pop_back();
                 std::vector<std::string> ciphers;
                 for (const Chunk &c : a.chunks)
                     ciphers.push_back(c.cipher);
                 // The announced count and the checksum are both made to agree with the shortened
                 // data. What remains wrong is the length: 32768 of 40000 bytes, or 131072 of
                 // 150000.
                 a.sum = transfer_sum(a.seed, ciphers);
                 return a.bytes(int64_t(size));
             },
             "incomplete answer for a.bin: " + std::to_string((chunks - 1) * 32768) + " of " + length +
                 " bytes arrived [receiver]\n",
             ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            RestorePeer peer;
            file_list flist;
            two_entries(flist, int64_t(size));
            if (c.with_old_copy) write_file(peer.path("a.bin"), old_copy);
            const std::string answer = c.answer(peer);
            // Whole-file answers start with the seed 77; block lists with 4242.
            flist.files[0]->file_presence = answer.compare(0, 4, i32(4242)) == 0 ? 1 : 0;
            // The good answer comes last but one in the stream, so it is reached only if the
            // refused file did not end the run.
            peer.serve(request_answer_head(0) + answer + good_second_file(peer.enc) + end_of_phases());

            EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
            EXPECT_EQ(peer.cap.err(), c.err);
            EXPECT_EQ(peer.cap.out(), discarded);
            if (c.with_old_copy)
                EXPECT_TRUE(same_bytes(read_file(peer.path("a.bin")), old_copy));
            else
                EXPECT_FALSE(path_exists(peer.path("a.bin")));
            EXPECT_TRUE(same_bytes(read_file(peer.path("b.txt")), k_good_text));
            std::vector<std::string> expected_files{"b.txt"};
            if (c.with_old_copy) expected_files.insert(expected_files.begin(), "a.bin");
            // Listing the whole folder also catches a temporary file left behind by the refused
            // answer.
            EXPECT_EQ(entries_of(peer.work.path), expected_files);
            EXPECT_EQ(hex(peer.client_wrote()), hex(c.held));
            // `recv_files` returns 0 even though a file was dropped. The failure is remembered
            // elsewhere, and `map_exit_code` turns the 0 into the code for a partial transfer.
            EXPECT_EQ(map_exit_code(0), RERR_PARTIAL);
        }
    }
}

namespace {

// Holds the process's one worker pipe, so that the receiver finds none and
// decodes every chunk in line.
struct PipeTaken final : OrderedPipe::Jobs {
    // Nothing in this struct hands the pipe a job, so the three callbacks below have no work to
    // do. The object has to exist while the receiver runs, because the pipe is held for as long as
    // it lives.
    OrderedPipe pipe{*this};
    // A failed start would mean that the pipe was already in use, and the comparison that relies
    // on this object would then prove nothing.
    PipeTaken() { EXPECT_TRUE(pipe.start()); }
    void parallel(size_t, size_t) override {}
    void ordered(size_t) override {}
    bool finish(size_t) override { return true; }
};

} // namespace

// The same list is restored twice, once with the decode pipe free and once with it occupied. The
// first outcome is compared with literal texts and names, the second with the first.
TEST(Receiver, OneDecodePipeServesTheRunFileAfterFile) {
    // Large files share one decode pipe for the run: a chunk refused in one
    // of them, or its wrong checksum, drops only that file, and the files
    // after it (small ones decoded in line, large ones on the same pipe)
    // come out whole. Everything said and written is what decoding every
    // chunk in line gives.
    struct File {
        std::string name;
        size_t size;
        enum { good, corrupt_chunk, wrong_sum } answer;
    };
    // The sizes cover the chunk borders as well: 98305 bytes make three full chunks and a fourth
    // of one byte, and 131072 make exactly four full ones. Each refused file has a good one right
    // after it, so anything left in the pipe from the refused one would show there.
    const std::vector<File> files = {
        {"a.bin", 150000, File::good},
        {"b.bin", 200000, File::corrupt_chunk},
        {"c.txt", 100, File::good},
        {"d.bin", 120000, File::good},
        {"e.bin", 170000, File::wrong_sum},
        {"f.bin", 98305, File::good},
        {"g.bin", 40000, File::corrupt_chunk},
        {"h.bin", 131072, File::good},
    };
    // These are the results that must not depend on where the chunks are decoded. They are taken
    // as plain values, since the peer they come from is gone when `run` returns.
    struct Outcome {
        std::string out, err, wrote;
        std::vector<std::string> entries;
        int64_t literal = 0;
    };
    auto run = [&](bool in_line) {
        // Declared before the peer, the holder is destroyed after it, so the pipe stays occupied
        // for the whole restore. With `in_line` false the pointer is empty and the receiver can
        // start the pipe itself.
        std::unique_ptr<PipeTaken> taken;
        if (in_line) taken = std::make_unique<PipeTaken>();
        RestorePeer peer;
        file_list flist;
        std::string stream;
        for (size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            add_entry(flist, f.name, S_IFREG | 0644, int64_t(f.size));
            // The seed 20 + i gives every file its own contents. The check further down makes the
            // same bytes again from the same seed, so bytes of one file written into another would
            // be found.
            WholeFileAnswer a(noise(f.size, uint32_t(20 + i)), peer.enc);
            if (f.answer == File::corrupt_chunk) {
                // The second chunk changes on the way.
                std::string &bad = a.chunks[1].cipher;
                // A byte in the middle of the ciphertext is changed. In "g.bin", which has two
                // chunks, this is the last chunk; in "b.bin" five more follow and may already be
                // in the pipe when the error is found.
                bad[bad.size() / 2] = char(bad[bad.size() / 2] ^ 0x21);
                resend_changed_chunks(a);
            } else if (f.answer == File::wrong_sum) {
                // Here every chunk decodes, and the refusal comes from the comparison at the end
                // of the file. This explains why "e.bin" gives a warning below but no line on the
                // error side.
                a.sum[3] = char(a.sum[3] ^ 4);
            }
            stream += request_answer_head(int32_t(i)) + a.bytes(int64_t(f.size));
        }
        peer.serve(stream + end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        // The outcome is collected right after the run, while the peer that holds the captured
        // reports and the work folder still exists.
        Outcome o{peer.cap.out(), peer.cap.err(), hex(peer.client_wrote()), entries_of(peer.work.path),
                  stats.literal_data};
        for (size_t i = 0; i < files.size(); ++i) {
            const File &f = files[i];
            if (f.answer == File::good) {
                EXPECT_TRUE(same_bytes(read_file(peer.path(f.name)), noise(f.size, uint32_t(20 + i))))
                    << f.name;
            } else {
                EXPECT_FALSE(path_exists(peer.path(f.name))) << f.name;
            }
        }
        return o;
    };
    const Outcome piped = run(false);
    // The messages must come in the order of the files although chunks are decoded on several
    // threads.
    EXPECT_EQ(piped.err, "decryption failed for file b.bin : data error : -3\n"
                         "decryption failed for file g.bin : data error : -3\n");
    EXPECT_EQ(piped.out, "WARNING: b.bin failed verification -- update discarded.\n"
                         "WARNING: e.bin failed verification -- update discarded.\n"
                         "WARNING: g.bin failed verification -- update discarded.\n");
    EXPECT_EQ(piped.entries, (std::vector<std::string>{"a.bin", "c.txt", "d.bin", "f.bin", "h.bin"}));
    const Outcome in_line = run(true);
    EXPECT_EQ(in_line.out, piped.out);
    EXPECT_EQ(in_line.err, piped.err);
    EXPECT_EQ(in_line.wrote, piped.wrote);
    EXPECT_EQ(in_line.entries, piped.entries);
    // The amount of literal data is compared too, so both ways must count the chunks of refused
    // files alike.
    EXPECT_EQ(in_line.literal, piped.literal);
}

TEST(Receiver, SwappedBlocksOfEqualLengthFailTheirStrongChecksums) {
    // Blocks 1 and 2 are the same length: only their strong checksums tell
    // their chunks apart.
    RestorePeer peer;
    // 100000 bytes give blocks 0 to 2 of 32768 bytes and block 3 of 1696. The old copy holds block
    // 0, which leaves the two equal blocks and the short one to be sent.
    const std::string plain = noise(100000, 31);
    write_file(peer.path("a.bin"), plain.substr(0, 32768) + noise(10, 1));
    file_list flist;
    add_entry(flist, "a.bin", S_IFREG | 0644, int64_t(plain.size()))->file_presence = 1;
    StoredFile s(plain, 32768, peer.enc);
    // The tokens -2, -3 and -4 name blocks 1, 2 and 3, but the first two are followed by each
    // other's chunks. The transfer checksum is computed over the chunks in the order sent, so it
    // agrees and cannot reveal the exchange.
    const std::string tokens = i32(-2) + data_token(s.chunks[2].cipher) + i32(-3) + data_token(s.chunks[1].cipher) +
                               i32(-4) + data_token(s.chunks[3].cipher) + i32(0) +
                               transfer_sum(s.seed, {s.chunks[2].cipher, s.chunks[1].cipher, s.chunks[3].cipher});
    peer.serve(request_answer_head(0) + s.block_list() + tokens + end_of_phases());
    EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
    EXPECT_EQ(peer.cap.err(), "invalid data chunk for a.bin: block 1 does not match its checksum [receiver]\n");
    EXPECT_EQ(peer.cap.out(), "WARNING: a.bin failed verification -- update discarded.\n");
    // The 32768 + 10 bytes of the old copy are still there. A finished rebuild would have 100000.
    EXPECT_EQ(read_file(peer.path("a.bin")).size(), 32778u);
    EXPECT_EQ(map_exit_code(0), RERR_PARTIAL);
}

// Two files are requested and a third is listed as up to date. The rows vary the indexes of the
// answers, while every answer is well formed in itself, so what is tested is the matching of index
// to request alone.
TEST(Receiver, AnswersAreMatchedToTheRequests) {
    const std::string a = "content of a\n", b = "content of b, longer\n", old_c = "c as it was\n";
    struct Case {
        const char *name;
        // `err` and `out` are kept apart because the place of a message matters: a missing answer
        // noticed when a later one arrives gives a WARNING on `out`, and one noticed when the
        // phases have ended gives an ERROR on `err`.
        std::function<std::string(const AesKey &)> stream;
        std::string err, out;
        std::string a_after, b_after; // "" : missing
    };
    auto answer = [](int32_t ndx, const std::string &plain, const AesKey &key) {
        return request_answer_head(ndx) + WholeFileAnswer(plain, key).bytes(int64_t(plain.size()));
    };
    // An answer with an unexpected index is refused, but its body still has to be read to the end.
    // In the second row the end of the phases follows it directly, and in the fourth the answers
    // for "a.txt" and "b.txt" do.
    const std::vector<Case> cases = {
        {"all answered in order",
         [&](const AesKey &k) { return answer(0, a, k) + answer(1, b, k) + end_of_phases(); }, "", "", a, b},
        {"another file's index instead of the next request",
         [&](const AesKey &k) { return answer(0, a, k) + answer(0, b, k) + end_of_phases(); },
         "invalid answer for a.txt: it was not requested [receiver]\nno answer for b.txt [receiver]\n"
         "ERROR: b.txt failed verification -- update discarded.\n",
         "", a, ""},
        {"an answer skipped",
         [&](const AesKey &k) { return answer(1, b, k) + end_of_phases(); }, "no answer for a.txt [receiver]\n",
         "WARNING: a.txt failed verification -- update discarded.\n", "", b},
        {"an answer for a file that was not asked for",
         [&](const AesKey &k) { return answer(2, b, k) + answer(0, a, k) + answer(1, b, k) + end_of_phases(); },
         "invalid answer for c.txt: it was not requested [receiver]\n", "", a, b},
        {"no answers at all", [&](const AesKey &) { return end_of_phases(); },
         "no answer for a.txt [receiver]\nERROR: a.txt failed verification -- update discarded.\n"
         "no answer for b.txt [receiver]\nERROR: b.txt failed verification -- update discarded.\n",
         "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer;
        write_file(peer.path("c.txt"), old_c);
        file_list flist;
        add_entry(flist, "a.txt", S_IFREG | 0644, int64_t(a.size()));
        add_entry(flist, "b.txt", S_IFREG | 0644, int64_t(b.size()));
        // The length is that of `b` because the fourth row sends that text under index 2. The
        // answer fits the entry, so the cleared request flag is the sole reason to refuse it.
        add_entry(flist, "c.txt", S_IFREG | 0644, int64_t(b.size()))->flags &= ~FLAG_REQUESTED; // up to date
        peer.serve(c.stream(peer.enc));
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        EXPECT_EQ(peer.cap.err(), c.err);
        EXPECT_EQ(peer.cap.out(), c.out);
        EXPECT_EQ(path_exists(peer.path("a.txt")) ? read_file(peer.path("a.txt")) : "", c.a_after);
        EXPECT_EQ(path_exists(peer.path("b.txt")) ? read_file(peer.path("b.txt")) : "", c.b_after);
        // "c.txt" keeps its old contents in every row, including the one that delivers data for
        // it.
        EXPECT_EQ(read_file(peer.path("c.txt")), old_c);
        // In this table each row with a fault has a text in `err`, so an empty one stands for a
        // complete run with exit code 0.
        EXPECT_EQ(map_exit_code(0), c.err.empty() ? 0 : RERR_PARTIAL);
    }
}

// Both entries claim INT64_MAX bytes and receive 40000. Adding anything to such a length would
// overflow a signed integer, which is undefined in C++, so the receiver's sums have to be arranged
// to avoid it.
TEST(Receiver, LengthsNearTheLimitAreRefusedNotOverflowed) {
    // A list can claim any length; what arrives must come to it.
    RestorePeer peer;
    const std::string plain = noise(40000, 5);
    write_file(peer.path("delta.bin"), plain);
    file_list flist;
    add_entry(flist, "delta.bin", S_IFREG | 0644, INT64_MAX)->file_presence = 1;
    add_entry(flist, "whole.bin", S_IFREG | 0644, INT64_MAX);
    StoredFile stored(plain, 32768, peer.enc);
    // The blocks for "delta.bin" are sent although its list is refused, so the receiver must read
    // past them to reach the answer for "whole.bin".
    peer.serve(request_answer_head(0) + stored.block_list() + stored.send_blocks({0, 1}) + request_answer_head(1) +
               WholeFileAnswer(plain, peer.enc).bytes(INT64_MAX) + end_of_phases());
    EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
    EXPECT_EQ(peer.cap.err(),
              "invalid block list for delta.bin: its blocks cover 40000 of 9223372036854775807 bytes [receiver]\n"
              "incomplete answer for whole.bin: 40000 of 9223372036854775807 bytes arrived [receiver]\n");
    EXPECT_EQ(read_file(peer.path("delta.bin")), plain);
    EXPECT_FALSE(path_exists(peer.path("whole.bin")));
    // Two lengths of INT64_MAX cannot be added in an int64_t. The expected total stays at the
    // maximum and does not wrap to a negative number.
    EXPECT_EQ(stats.total_transferred_size, INT64_MAX);
    // The list of "delta.bin" is refused before the old copy is searched, so the -2 stands alone
    // even though that copy holds the very same bytes. The whole file adds nothing to the report.
    EXPECT_EQ(hex(peer.client_wrote()), hex(i32(-2)));
}

// The same wrong checksum gives a WARNING on the information side during the first phase; in the
// next phase the line starts with ERROR and goes to the error side.
TEST(Receiver, FailureInALaterPhaseIsAnError) {
    RestorePeer peer;
    file_list flist;
    two_entries(flist, 40000);
    // "b.txt" is no longer requested, so its absence from the stream causes no message that would
    // disturb the comparison.
    flist.files[1]->flags &= ~FLAG_REQUESTED;
    WholeFileAnswer a(noise(40000, 3), peer.enc);
    a.sum[0] = char(a.sum[0] ^ 1);
    // The first -1 ends the first phase before any answer has come. That must not yet count as a
    // missing answer for "a.bin", since the answer follows in the second phase. The two remaining
    // -1 end that phase and the last one.
    peer.serve(i32(-1) + request_answer_head(0) + a.bytes(40000) + i32(-1) + i32(-1));
    EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
    EXPECT_EQ(peer.cap.err(), "ERROR: a.bin failed verification -- update discarded.\n");
    EXPECT_EQ(peer.cap.out(), "");
}

// A temporary file cannot be created beside the destination here, so the receiver has to write
// into the existing file. From the first byte written the old copy cannot be brought back, which
// decides what a failure leaves behind.
TEST(Receiver, FolderThatTakesNoNewNamesIsWrittenInPlace) {
    const std::string b0 = noise(32768, 1), b1 = noise(32768, 2), b2 = noise(5000, 3);
    const std::string plain = b0 + b1 + b2;
    // The old copy holds the first two blocks in the other order.
    const std::string old_copy = noise(100, 8) + b1 + b0;
    struct Case {
        const char *name;
        bool delta, break_sum, unannounced_chunk;
        std::string out;      // FINFO text
        std::string err;      // FERROR text
        // An empty text means that the file still exists with no bytes in it. This is the result
        // once writing has begun and the file then fails: a mixture of old and new blocks must not
        // pass for a complete file.
        std::string expected; // the destination afterwards
        // The indexes come in the order in which the blocks are found in the old copy, here 1
        // before 0.
        std::string held;     // what the client tells the server
    } cases[] = {
        {"delta rebuilt in place", true, false, false, "", "", plain, i32(1) + i32(0) + i32(-2)},
        {"delta that fails after blocks were placed", true, true, false,
         "WARNING: ro/a.bin failed verification -- update emptied.\n", "", "", i32(1) + i32(0) + i32(-2)},
        {"whole file refused before anything was written", false, false, true,
         "WARNING: ro/a.bin failed verification -- update discarded.\n",
         "invalid data chunk 1 for ro/a.bin: 0 were announced [receiver]\n", old_copy, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer;
        mkdir(peer.path("ro").c_str(), 0755);
        write_file(peer.path("ro/a.bin"), old_copy);
        // The old copy has to be written first, because an immutable folder accepts no new names.
        // The flag on the folder does not stop the contents of files already in it from being
        // changed.
        if (!set_immutable(peer.path("ro"), true)) GTEST_SKIP() << "the file system has no immutable folders";
        file_list flist;
        add_entry(flist, "ro/a.bin", S_IFREG | 0644, int64_t(plain.size()))->file_presence = c.delta ? 1 : 0;
        std::string answer;
        if (c.delta) {
            StoredFile stored(plain, 32768, peer.enc);
            answer = stored.block_list() + stored.send_blocks({2});
            // The last byte of the answer belongs to the transfer checksum at its end. The
            // mismatch is found after the blocks have been placed, so the file can only be
            // emptied.
            if (c.break_sum) answer[answer.size() - 1] = char(answer.back() ^ 1);
        } else {
            WholeFileAnswer a(plain, peer.enc);
            // With no chunk announced, the first one is refused on arrival. Nothing has been
            // written by then, and the old copy remains whole.
            if (c.unannounced_chunk) a.announced.clear();
            answer = a.bytes(int64_t(plain.size()));
        }
        peer.serve(request_answer_head(0) + answer + end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        // The flag is lifted before the checks, so that the work folder can be cleaned up whatever
        // they find.
        set_immutable(peer.path("ro"), false);
        EXPECT_EQ(peer.cap.out(), c.out);
        EXPECT_EQ(peer.cap.err(), c.err);
        EXPECT_TRUE(same_bytes(read_file(peer.path("ro/a.bin")), c.expected));
        EXPECT_EQ(entries_of(peer.path("ro")), std::vector<std::string>{"a.bin"});
        EXPECT_EQ(hex(peer.client_wrote()), hex(c.held));
    }
}

// These faults leave the receiver unable to tell where the next answer begins or what the server
// means, so the process ends instead of dropping one file.
TEST(ReceiverDeath, ProtocolViolationsEndTheRun) {
    struct Case {
        const char *name;
        std::string stream;
        int code;
        // The text is used as a regular expression, which is why brackets, parentheses and dots
        // are escaped.
        const char *message;
    } cases[] = {
        {"transfer request in phase 2", i32(-1) + i32(-1) + request_answer_head(0), RERR_PROTOCOL,
         "got transfer request in phase 2 \\[receiver\\]"},
        {"unknown basis type", i32(0) + short16(0x8800) + std::string(1, char(0x84)), RERR_PROTOCOL,
         "invalid basis_dir index: 132\\."},
        {"index outside the list", request_answer_head(7), RERR_PROTOCOL,
         "Invalid file index: 7 \\(count=2\\) \\[receiver\\]"},
        {"transfer of a directory", request_answer_head(1), RERR_PROTOCOL,
         "received request to transfer non-regular file: 1 \\[receiver\\]"},
        {"header that fails its checks",
         request_answer_head(0) + i32(77) + i32(1) + i32(32768) + i32(17) + i32(0), RERR_PROTOCOL,
         "invalid chk length 17 \\[receiver\\]"},
    };
    // In the list built below, index 0 is a regular file and index 1 a directory. The rows rely on
    // that: 7 lies outside the count of 2, and 1 names something that has no contents to transfer.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer;
        file_list flist;
        add_entry(flist, "a.bin", S_IFREG | 0644, 100);
        add_entry(flist, "d", S_IFDIR | 0755);
        // The statement runs in a child process, whose exit code and standard error are what the
        // macro examines. Clearing `errfile_fp` there sends the message to standard error and not
        // into the peer's capture.
        EXPECT_EXIT(
            {
                report.errfile_fp = nullptr;
                peer.serve(c.stream);
                recv_files(peer.c, peer.c, flist, std::nullopt);
            },
            ::testing::ExitedWithCode(c.code), c.message);
    }
}

TEST(ReceiverDeath, ServerClosingMidFileLeavesNoFileLookingComplete) {
    // In a folder that takes new names the old copy stays and no temporary
    // file is left; in one that does not, the half-rewritten file is emptied.
    for (const bool immutable_folder : {false, true}) {
        SCOPED_TRACE(immutable_folder ? "written in place" : "temporary file");
        RestorePeer peer;
        const std::string old_copy = "the copy the user had\n";
        // The file lies in a folder of its own, so the flag can be set there and the peer's work
        // folder stays writable.
        mkdir(peer.path("d").c_str(), 0755);
        write_file(peer.path("d/a.bin"), old_copy);
        if (immutable_folder && !set_immutable(peer.path("d"), true))
            GTEST_SKIP() << "no immutable folders here";
        file_list flist;
        // More chunks than the decoder keeps in flight, so that some are
        // written before the stream ends.
        const int64_t size = 20 * 32768 + 1000;
        add_entry(flist, "d/a.bin", S_IFREG | 0644, size);
        WholeFileAnswer a(noise(size_t(size), 21), peer.enc);
        // The size is 656360 bytes, which makes 21 chunks: 20 full ones and a last one of 1000
        // bytes.
        const std::string whole = request_answer_head(0) + a.bytes(size);
        // Everything up to the middle of the last chunk but one.
        const size_t last = a.chunks.size() - 1;
        // Counted from the end, the cut removes the 16-byte checksum, the closing 0, the last
        // chunk with its 4-byte length, and half of the chunk before it. 19 chunks are left whole,
        // and the stream breaks off in the middle of the twentieth.
        const std::string cut = whole.substr(0, whole.size() - 16 - 4 - a.chunks[last].cipher.size() - 4 -
                                                    a.chunks[last - 1].cipher.size() / 2);
        // The child process ends inside `recv_files`, so the cleanup has to happen on the way out.
        // Its work on the disk remains visible, and the parent looks at it below.
        EXPECT_EXIT(
            {
                report.errfile_fp = nullptr;
                peer.serve(cut, true);
                recv_files(peer.c, peer.c, flist, std::nullopt);
            },
            ::testing::ExitedWithCode(RERR_STREAMIO), "connection unexpectedly closed");
        // This comes before the checks for the sake of the cleanup. In the round without the flag
        // the call changes nothing.
        set_immutable(peer.path("d"), false);
        // Written in place, the old bytes are already partly gone, so the file is emptied. With a
        // temporary file the destination has not been touched yet.
        EXPECT_TRUE(same_bytes(read_file(peer.path("d/a.bin")), immutable_folder ? "" : old_copy));
        EXPECT_EQ(entries_of(peer.path("d")), std::vector<std::string>{"a.bin"});
    }
}

// The text has 21 bytes, and the first two rows expect that number, padded with zeros, in front of
// it. The prefix needs `full_read` and `web_res` together, and "WEB_EOF" needs `web_eof` as well;
// the last two rows each leave out one of the first two and get the plain bytes.
TEST(Receiver, WebOptionsShapeTheRestoredBytes) {
    const std::string plain = "web restored content\n";
    struct Case {
        int full_read, web_res, web_eof;
        std::string expected;
    } cases[] = {
        {1, 1, 0, "00000000000000000021" + plain},
        {1, 1, 1, "00000000000000000021" + plain + "WEB_EOF"},
        {1, 0, 1, plain},
        {0, 1, 1, plain},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        RestorePeer peer;
        opt.full_read = c.full_read;
        opt.web_res = c.web_res;
        opt.web_eof = c.web_eof;
        file_list flist;
        add_entry(flist, "w.txt", S_IFREG | 0644, int64_t(plain.size()));
        peer.serve(request_answer_head(0) + WholeFileAnswer(plain, peer.enc).bytes(int64_t(plain.size())) +
                   end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        EXPECT_TRUE(same_bytes(read_file(peer.path("w.txt")), c.expected));
        EXPECT_EQ(peer.cap.err(), "");
    }
}

// The metadata stands between the answer head and the file's own answer. If it were not read in
// full, the receiver would take the rest of it for the header of the file.
TEST(Receiver, MetadataPrecedesTheAnswer) {
    RestorePeer peer;
    opt.metadata_receive = 1;
    const std::string plain = "split file\n";
    file_list flist;
    add_entry(flist, "m.txt", S_IFREG | 0644, int64_t(plain.size()));
    // In order these are the number of splits, the total size, the modification time and one
    // version number for each split. The size differs on purpose from the 11 bytes of the list
    // entry, which shows that the printed value comes from the metadata.
    const std::string meta =
        i32(2) + encode_longint(123456789012LL) + encode_longint(1600000000) + i32(7) + i32(8);
    peer.serve(request_answer_head(0) + meta + WholeFileAnswer(plain, peer.enc).bytes(int64_t(plain.size())) +
               end_of_phases());
    EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
    char date[64];
    struct tm tm {};
    const time_t t = 1600000000;
    // The report gives the time in the local zone. Building the expected text with localtime_r
    // keeps the test independent of the zone of the machine it runs on.
    localtime_r(&t, &tm);
    strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
    EXPECT_EQ(peer.cap.out(), std::string("SplitCount=2\nSize=123456789012\nMdt_Long=1600000000\nMdt=") +
                                  date + "\nSplitNumber=1 VersionNumber=7\nSplitNumber=2 VersionNumber=8\n");
    EXPECT_TRUE(same_bytes(read_file(peer.path("m.txt")), plain));
}

// Each block makes its own peer, so the options, lists and captures of one stream do not reach the
// next.
TEST(Receiver, StreamShapes) {
    // Keep-alives and reports without the transfer bit are passed over; each
    // end of phase but the last queues a done message for the generator.
    {
        RestorePeer peer;
        int ms[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, ms), 0);
        // The done messages for the generator leave through this descriptor, and the other end of
        // the pair lets the test read them.
        set_msg_fd_out(ms[0]);
        file_list flist;
        add_entry(flist, "a.bin", S_IFREG | 0644, 10)->flags &= ~FLAG_REQUESTED; // up to date
        // Index 1 is one past the end of a list with a single entry. Together with its flags it is
        // taken as a keep-alive and not refused as an index outside the list. The second record
        // names the real entry 0 but asks for no transfer, so no file data follows it.
        peer.serve(i32(1) + short16(0x2000) + i32(0) + short16(0x0008) + end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        // The done messages are only queued during the run, so they have to be pushed out before
        // they can be read.
        io_flush(1);
        char buf[64];
        // The expected eight bytes are two messages of four bytes each: three phases end, and the
        // last end sends none.
        EXPECT_EQ(hex(buf, size_t(recv(ms[1], buf, sizeof buf, MSG_DONTWAIT))), "0000005d0000005d");
        EXPECT_EQ(peer.client_wrote(), "");
        EXPECT_FALSE(path_exists(peer.path("a.bin")));
        EXPECT_EQ(stats.num_sync_files, 0);
        // The descriptor is taken back before it is closed, so that later output cannot go to an
        // unrelated file that receives the same number.
        set_msg_fd_out(-1);
        close(ms[0]);
        close(ms[1]);
    }
    // Protocol 28: no flags on the wire, two ends of phase.
    {
        RestorePeer peer(28);
        const std::string plain = "old protocol\n";
        file_list flist;
        add_entry(flist, "p.txt", S_IFREG | 0644, int64_t(plain.size()));
        // The answer begins with the bare index, where newer protocols use `request_answer_head`.
        // Flags read from this stream would swallow the first bytes of the header.
        peer.serve(i32(0) + WholeFileAnswer(plain, peer.enc).bytes(int64_t(plain.size())) +
                   end_of_phases(28));
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        EXPECT_TRUE(same_bytes(read_file(peer.path("p.txt")), plain));
    }
    // A dry run names the item and reads nothing more for it.
    {
        RestorePeer peer;
        opt.dry_run = 1;
        opt.do_xfers = 0;
        file_list flist;
        add_entry(flist, "d/n.txt", S_IFREG | 0644, 5);
        // The next thing after the answer head is the end of the phases. A receiver that tried to
        // read a file here would take those numbers for its header.
        peer.serve(request_answer_head(0) + end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        EXPECT_EQ(peer.cap.out(), "d/n.txt\n");
        EXPECT_FALSE(path_exists(peer.path("d")));
    }
    // A single named destination receives the one entry under its own name.
    {
        RestorePeer peer;
        const std::string plain = "renamed\n";
        file_list flist;
        add_entry(flist, "orig.txt", S_IFREG | 0644, int64_t(plain.size()));
        peer.serve(request_answer_head(0) + WholeFileAnswer(plain, peer.enc).bytes(int64_t(plain.size())) +
                   end_of_phases());
        // The last argument takes the place of the name in the list, so "orig.txt" must not appear
        // in the folder.
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::string("given.txt")), 0);
        EXPECT_EQ(entries_of(peer.work.path), std::vector<std::string>{"given.txt"});
    }
}

TEST(Receiver, RestoreToTheBackedUpLocation) {
    struct Case {
        const char *name;
        // It runs after the peer is set up and before the restore, and receives the path of the
        // "data" folder, which does not exist yet.
        std::function<void(const std::string &data)> prepare; // the folder of the original location
        const char *written;                                  // name the file lands under
    } cases[] = {
        {"missing folders are made", [](const std::string &) {}, "a.txt"},
        {"a target that cannot be written",
         [](const std::string &d) { create_directory_path(d + "/a.txt/"); }, "a.restore.1.txt"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer;
        opt.res_org_loc = 1;
        opt.comp_name = "pc";
        const std::string data = peer.path("data");
        // In the first row this does nothing, and the receiver has to create "data" itself. In the
        // second row "a.txt" becomes a folder, so no file can be written under that name and the
        // restored one takes the alternative name.
        c.prepare(data);
        const std::string plain = "back where it came from\n";
        file_list flist;
        // The stored name is the absolute original path without its leading "/".
        add_entry(flist, data.substr(1) + "/a.txt", S_IFREG | 0644, int64_t(plain.size()));
        peer.serve(request_answer_head(0) + WholeFileAnswer(plain, peer.enc).bytes(int64_t(plain.size())) +
                   end_of_phases());
        EXPECT_EQ(recv_files(peer.c, peer.c, flist, std::nullopt), 0);
        // The file is expected under its absolute path and not below the destination by its listed
        // name.
        EXPECT_TRUE(same_bytes(read_file(data + "/" + c.written), plain));
        EXPECT_EQ(peer.cap.err(), "");
    }
}

// The test calls the naming and path functions directly, without a server, to reach cases that a
// single restore would not show.
TEST(Receiver, AlternativeNamesForTheBackedUpLocation) {
    TempDir dir;
    const std::string d = dir.path;
    create_directory_path(d + "/data/a.txt/");           // exists, cannot be written
    create_directory_path(d + "/data/b.restore.1.txt/"); // first candidate unusable too
    write_file(d + "/data/b.restore.2.txt", "usable");   // an earlier restore's copy
    create_directory_path(d + "/data/b.txt/");
    // All twenty candidates for "c.txt" are folders. The search ends there and returns number 20
    // although it cannot be written either, so the function always has a name to give and the
    // later write has to report the failure.
    for (int n = 1; n <= 20; ++n)
        create_directory_path(d + "/data/c.restore." + std::to_string(n) + ".txt/");
    create_directory_path(d + "/dir.d/");
    // The number goes before the extension. A dot in a folder's name, as in "dir.d/file", and the
    // leading dot of ".hidden" do not start an extension, so the suffix is put at the end. "noext"
    // does not exist and still gets a new name: the function does not ask whether the name passed
    // in is usable.
    struct Case {
        std::string in, out;
    } cases[] = {
        {d + "/data/a.txt", d + "/data/a.restore.1.txt"},
        {d + "/data/b.txt", d + "/data/b.restore.2.txt"},
        {d + "/data/c.txt", d + "/data/c.restore.20.txt"},
        {d + "/data/noext", d + "/data/noext.restore.1"},
        {d + "/dir.d/file", d + "/dir.d/file.restore.1"},
        {d + "/data/.hidden", d + "/data/.hidden.restore.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(get_fname_for_org_location_restore(c.in), c.out);

    ReportCapture cap;
    std::string target, display;
    bool print_error = true;
    // The listed name lacks its leading "/" and contains "." and ".." parts. The target comes out
    // absolute and resolved, the display text keeps the listed form, and the destination
    // "/ignored" has no part in either.
    EXPECT_EQ(OrgLocationRestore(d.substr(1) + "/./new/../new/x.txt", "pc", "/ignored", target, print_error,
                                 false, display),
              1);
    EXPECT_EQ(target, d + "/new/x.txt");
    EXPECT_EQ(display, d.substr(1) + "/./new/../new/x.txt");
    EXPECT_TRUE(print_error);
    // The parent folder has been made by the call itself, so the file can be created right away.
    EXPECT_TRUE(path_exists(d + "/new"));

    // A parent that cannot be made: errors are no longer shown for the file.
    write_file(d + "/plain", "");
    // The flag is both input and output. It is set again here so that the false expected below can
    // only come from this call.
    print_error = true;
    // "plain" is an ordinary file, so no folder "sub" can be made beneath it. The failure is
    // reported once, and the cleared flag keeps further messages about this file from being shown.
    OrgLocationRestore(d.substr(1) + "/plain/sub/x.txt", "pc", "", target, print_error, false, display);
    EXPECT_FALSE(print_error);
    EXPECT_EQ(cap.err(), "permission denied for path [" + d + "/plain/sub/x.txt]\n");

    // The list is separated by "::", and the second entry ends in a slash. A path matches when it
    // is the folder itself or lies below it; sharing the first letters is not enough, so
    // "/database" and "/var/keeper" do not match.
    set_orgloc_exclusions("/var/keep::" + d + "/data/");
    EXPECT_TRUE(is_exclude_file_for_orgloc_restore(d + "/data/a.txt"));
    EXPECT_TRUE(is_exclude_file_for_orgloc_restore(d + "/data"));
    EXPECT_FALSE(is_exclude_file_for_orgloc_restore(d + "/database"));
    EXPECT_FALSE(is_exclude_file_for_orgloc_restore("/var/keeper"));
    // The exclusions outlive this test's local objects, so they are cleared for the tests that
    // follow.
    set_orgloc_exclusions("");
}

// The window is a buffer over part of the file: `p_offset` and `p_len` say which bytes it holds,
// and `p_fd_offset` how far the descriptor has been read. Checking these fields shows whether a
// request caused a read.
TEST(FileIo, ReadWindow) {
    TempDir dir;
    const std::string content = noise(300000, 17);
    write_file(dir / "f", content);
    const int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);

    map_struct m = map_file(fd, 300000, 262144, 32768);
    EXPECT_EQ(m.def_window_size, 262144);
    // A length of 0 asks for nothing and gives a null pointer, which is not an error.
    EXPECT_EQ(map_ptr(m, 0, 0), nullptr);
    // A window at 262000 is cut at the end of the file: 38000 bytes.
    const char *p = map_ptr(m, 262000, 100);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::string(p, 100), content.substr(262000, 100));
    EXPECT_EQ(m.p_offset, 262000);
    EXPECT_EQ(m.p_len, 38000);
    EXPECT_EQ(m.p_fd_offset, 300000);
    // Inside the window: no read.
    EXPECT_EQ(std::string(map_ptr(m, 299900, 100), 100), content.substr(299900, 100));
    // 299900 to 299999 lies within 262000 to 299999, so the window has not moved.
    EXPECT_EQ(m.p_offset, 262000);
    EXPECT_EQ(unmap_file(m), 0);

    // A window overlapping the end of the previous one keeps those bytes and
    // reads only the rest.
    m = map_file(fd, 300000, 100000, 0);
    // The first window covers 0 to 99999. The request at 60000 reaches up to 110000, so a new
    // window from 60000 to 159999 is needed. The 40000 bytes up to 100000 are already in memory,
    // and the descriptor moves on from 100000 to 160000.
    map_ptr(m, 0, 10);
    EXPECT_EQ(m.p_fd_offset, 100000);
    p = map_ptr(m, 60000, 50000);
    EXPECT_EQ(std::string(p, 50000), content.substr(60000, 50000));
    EXPECT_EQ(m.p_offset, 60000);
    EXPECT_EQ(m.p_len, 100000);
    EXPECT_EQ(m.p_fd_offset, 160000);
    EXPECT_EQ(unmap_file(m), 0);

    // A file shorter than recorded: the missing bytes read as zeros and the
    // end of file is kept as the window's error.
    m = map_file(fd, 300100, 262144, 0);
    // The file really ends at 300000, so of the 150 bytes asked for 50 exist and 100 are filled
    // in. The caller gets a usable pointer all the same and learns of the shortfall from the value
    // that `unmap_file` returns.
    p = map_ptr(m, 299950, 150);
    EXPECT_EQ(std::string(p, 50), content.substr(299950));
    EXPECT_EQ(std::string(p + 50, 100), std::string(100, '\0'));
    EXPECT_EQ(unmap_file(m), 61);

    // The receiver's window: three blocks, at least 262144 bytes, whole blocks.
    EXPECT_EQ(map_window_size(32768), 262144);
    // Three blocks come to 300000 bytes, which is above the minimum and already a whole number of
    // blocks.
    EXPECT_EQ(map_window_size(100000), 300000);
    // Three blocks would be 3000 bytes, so the minimum of 262144 applies and is rounded up to 263
    // blocks of 1000.
    EXPECT_EQ(map_window_size(1000), 263000);
    close(fd);
}

TEST(FileIoDeath, NegativeLengthEndsTheRun) {
    ReportCapture cap;
    // The descriptor -1 cannot be read. The expected message names the length, so the check has to
    // come before any access to the file.
    map_struct m = map_file(-1, 10, 10, 0);
    EXPECT_EXIT(
        {
            report.errfile_fp = nullptr;
            map_ptr(m, 0, -5);
        },
        ::testing::ExitedWithCode(RERR_FILEIO), "invalid len passed to map_ptr: -5");
}
