// Writes the seed corpora of the fuzz targets whose inputs are made with the
// system's own encoders (chunks, names and texts under the keys the targets
// name): fuzz_restore_answer, fuzz_mplex_messages, fuzz_session_replies.
//   make_fuzz_seeds DIR      writes DIR/<target>/<seed>
// The seeds are starting points for the fuzzer, not known answers.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "transfer/token.h"
#include "transfer/checksum.h"
#include "transfer/sums.h"
#include "transfer/wire.h"
#include "coded_chunks.h"

using namespace vomra;
using vomra::test::Chunk;
using vomra::test::coded_chunk;
using vomra::test::transfer_sum;

namespace {

// Xorshift generator: the same seed gives the same bytes on each run, so the corpus can be rebuilt
// exactly. Xorshift never leaves a zero state, and the + 1 keeps seed 0 away from it, as x then
// starts at 1.
std::string bytes_of(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x & 0xFF);
    }
    return s;
}

std::string le64(int64_t v) {
    unsigned char b[8];
    put_int64(b, v);
    return std::string(reinterpret_cast<char *>(b), 8);
}

std::string i32(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

// Both mkdir results are ignored, because the directories exist from the second seed on. mkdir
// makes one level at a time, so the parent of dir must be there already. A seed whose file can't
// be opened is left out without a message.
void write_seed(const std::string &dir, const std::string &target, const std::string &name, const std::string &b) {
    const std::string d = dir + "/" + target;
    mkdir(dir.c_str(), 0755);
    mkdir(d.c_str(), 0755);
    FILE *f = fopen((d + "/" + name).c_str(), "wb");
    if (!f) return;
    fwrite(b.data(), 1, b.size(), f);
    fclose(f);
}

// A whole-file answer and a delta answer of the same bytes.
void restore_seeds(const std::string &dir) {
    AesKey key;
    // The encrypting half of the pair, through the third argument; fuzz_key derives the decrypting
    // half from the same text through the fourth. With another text here the target could not
    // decode the chunks.
    derive_aes_keys("restore fuzz key", "restore fuzz key", &key, nullptr);
    const int64_t seed = 77;
    checksum_seed = seed;
    // Small blocks keep the inputs short, so the fuzzer runs fast; the
    // checks do not depend on the block length.
    constexpr size_t block = 1024;
    // Size 0 gives an answer without chunks, 100 a single short block, and 2500 three blocks of
    // 1024, 1024 and 452 bytes, so head.remainder is 452.
    for (const size_t size : {size_t(0), size_t(100), size_t(2500)}) {
        const std::string plain = bytes_of(size, static_cast<uint32_t>(size));
        std::vector<Chunk> chunks;
        std::vector<std::string> pieces;
        for (size_t off = 0; off < size; off += block) {
            pieces.push_back(plain.substr(off, block));
            chunks.push_back(coded_chunk(pieces.back(), key));
        }
        sum_struct head;
        head.count = static_cast<int32_t>(chunks.size());
        head.blength = static_cast<int32_t>(block);
        head.s2length = 16;
        head.remainder = static_cast<int32_t>(size % block);
        std::string whole = encode_longint(seed);
        encode_sum_head(whole, &head);
        std::vector<std::string> ciphers;
        std::string tokens;
        // The target reads the data lengths of all chunks before the first token. They go straight
        // into whole, while the tokens are gathered apart and appended after the loop.
        for (const Chunk &c : chunks) {
            whole += i32(c.clen);
            encode_data_token(tokens, c.cipher.data(), c.cipher.size());
            ciphers.push_back(c.cipher);
        }
        whole += tokens + i32(0) + transfer_sum(seed, ciphers);
        write_seed(dir, "fuzz_restore_answer", "whole-" + std::to_string(size),
                   std::string(1, '\0') + le64(static_cast<int64_t>(size)) + whole);
        if (chunks.empty()) continue;

        sum_struct list = head;
        int64_t enc_off = 0;
        for (size_t i = 0; i < chunks.size(); ++i) {
            sum_buf b;
            b.offset = b.file_relative_offset = static_cast<int64_t>(i * block);
            b.encrypted_offset = enc_off;
            b.len = static_cast<int32_t>(pieces[i].size());
            b.compressed_len = chunks[i].clen;
            b.encrypted_len = static_cast<int32_t>(chunks[i].cipher.size());
            b.version = 5;
            b.sum1 = get_checksum1(pieces[i].data(), b.len);
            get_checksum2(pieces[i].data(), b.len, reinterpret_cast<char *>(b.sum2));
            enc_off += b.encrypted_len;
            list.sums.push_back(b);
        }
        std::string delta;
        encode_sums(delta, SumsKind::restore, seed, list);
        // Block 0 held by the client; the rest arrive after their tokens.
        std::vector<std::string> sent;
        // Block i is announced as -i - 1, which keeps it apart from the end token 0 and from
        // positive data lengths: blocks 1 and 2 of the 2500-byte file become -2 and -3. The
        // 100-byte file has only block 0, so its loop adds nothing.
        for (size_t i = 1; i < chunks.size(); ++i) {
            delta += i32(-static_cast<int32_t>(i) - 1);
            encode_data_token(delta, chunks[i].cipher.data(), chunks[i].cipher.size());
            sent.push_back(chunks[i].cipher);
        }
        delta += i32(0) + transfer_sum(seed, sent);
        // Selector 3 sets bit 0 (a delta) and bit 1 (block 0 held), which agrees with the token
        // loop starting at block 1.
        write_seed(dir, "fuzz_restore_answer", "delta-" + std::to_string(size),
                   std::string(1, '\3') + le64(static_cast<int64_t>(size)) + delta);
    }
}

std::string frame(int code, const std::string &payload) {
    unsigned char h[4];
    encode_msg_header(h, code, payload.size());
    return std::string(reinterpret_cast<char *>(h), 4) + payload;
}

void mplex_seeds(const std::string &dir) {
    AesKey key;
    derive_aes_keys("mplex fuzz challenge", "mplex fuzz challenge", &key, nullptr);
    // The target decrypts these messages with the same false flag. It does not decrypt copied
    // names, so those are framed as plain text below.
    auto text = [&](const std::string &t) {
        std::string coded;
        encrypt_params(t, coded, false, key);
        return coded;
    };
    write_seed(dir, "fuzz_mplex_messages", "data", frame(MSG_DATA, bytes_of(300, 1)) + frame(MSG_DATA, bytes_of(9000, 2)));
    write_seed(dir, "fuzz_mplex_messages", "texts",
               frame(MSG_INFO, text("FILE IN SYNC\n")) + frame(MSG_ERROR, text("ERROR: a: not found on the server\n")) +
                   frame(MSG_DATA, "abcd"));
    write_seed(dir, "fuzz_mplex_messages", "items",
               frame(MSG_SUCCESS, i32(3)) + frame(MSG_DELETED, text("docs/a.txt")) + frame(MSG_DELETED, text("docs/")) +
                   frame(MSG_COPIED, std::string("docs/b.txt")) + frame(MSG_COPIED, std::string("dir\0", 4)));
}

void session_seeds(const std::string &dir) {
    AesKey key;
    derive_aes_keys("7c1e9a40d3b58f2", "7c1e9a40d3b58f2", &key, nullptr);
    std::string prefixed;
    encrypt_params("@VOMRAD KEY TYPE: DEFAULT", prefixed, true, key);
    // The prefix before the coded line is eight characters long, and the target removes it with
    // substr(8) before decrypting.
    const std::string lines = "@VOMRAD: 29\nau15swe\n@RE-SEND\n@VOMRAD: AUTHREQD challenge text\nbd3be0d7" +
                              prefixed + "\n@VOMRAD KEY TYPE:\nconnection established\na message\n@VOMRAD: OK\n";
    const std::string nul(1, '\0');
    write_seed(dir, "fuzz_session_replies", "accepted", lines + nul + i32(0) + i32(0) + i32(0));
    // The 11 announces the refusal text behind it: "@ERROR: no\n" is 11 bytes long.
    write_seed(dir, "fuzz_session_replies", "refused", lines + nul + i32(0) + i32(11) + "@ERROR: no\n");
    write_seed(dir, "fuzz_session_replies", "too-long", "@VOMRAD: 28\n@ERROR: x\n" + nul + i32(0x7FFFFFFF));
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    // Must come first, because restore_seeds computes block and transfer checksums.
    set_checksum_protocol(29);
    restore_seeds(argv[1]);
    mplex_seeds(argv[1]);
    session_seeds(argv[1]);
    return 0;
}
