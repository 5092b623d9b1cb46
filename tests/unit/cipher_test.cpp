/*
 * Checks key derivation and the coding of chunks, which optionally deflates plain bytes and then
 * encrypts them, against recorded answers, zlib itself and round trips. compress_encrypt_data
 * returns the ciphertext length and sets clen, which decrypt_decompress_data needs along with the
 * ciphertext. Above 0, clen is the length of the deflate stream; at 0 or below the chunk is stored
 * and -clen counts its fill bytes. Failures come back as negative codes. Random input comes from
 * generators with fixed seeds, so a failure repeats. Tests that change the global opt set it back
 * themselves.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <algorithm>
#include <zlib.h>

#include "kat_fixture.h"
#include "key_pair.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "util/deploy.h"
#include "util/settings.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// The pointer is good only while the string lives and keeps its size, so callers pass named
// strings.
const unsigned char *u8(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}


// Repeated words deflate well, unlike random_bytes. The last word is cut so that the length is
// exactly n.
std::string text_like(size_t n, std::mt19937 &rng) {
    static const char *words[] = {"backup ", "restore ", "the ",    "file ", "version ",
                                  "of ",     "a ",       "chunk\n", "42 "};
    std::string s;
    while (s.size() < n)
        s += words[rng() % 9];
    s.resize(n);
    return s;
}

// Deflate can't shrink such data, which the tests with too small a room rely on.
std::string random_bytes(size_t n, std::mt19937 &rng) {
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

} // namespace

// A row holds the two inputs of generate_key, then the salt, key and IV expected from them.
TEST(KeyDerivation, MatchesIndependentDerivation) {
    auto recs = kat_records("derive");
    ASSERT_GE(recs.size(), 7u);
    for (const auto &r : recs) {
        config conf;
        ASSERT_EQ(generate_key(conf, r[0], r[1]), 1);
        EXPECT_EQ(hex(conf.salt, 8), r[2]) << r[0];
        // The 8 salt bytes are followed by a zero, so the array has at least 9 elements.
        EXPECT_EQ(conf.salt[8], 0);
        ASSERT_TRUE(conf.cipher);
        EXPECT_EQ(conf.cipher->keylen, 32u);
        EXPECT_EQ(conf.cipher->ivlen, 16u);
        EXPECT_EQ(hex(conf.cipher->key.data(), 32), r[3]) << r[0] << " / " << r[1];
        EXPECT_EQ(hex(conf.cipher->iv.data(), 16), r[4]);
        // The cleanup drops the cipher and empties the keyword, so the key and IV have to be
        // compared before it.
        cleanup_config(conf);
        EXPECT_FALSE(conf.cipher);
        EXPECT_TRUE(conf.keyword.empty());
    }
}

TEST(KeyDerivation, CipherNames) {
    // cipher_type rewrites its argument to the full cipher name, so n is set afresh before each
    // call.
    std::string n = "aes-256";
    EXPECT_EQ(cipher_type(n), EVP_aes_256_cbc());
    EXPECT_EQ(n, "aes-256-cbc");
    n = "null";
    EXPECT_EQ(cipher_type(n), EVP_enc_null());
    n = "blowfish";
    // Only the rewritten name is checked here, not the cipher returned.
    cipher_type(n);
    EXPECT_EQ(n, "bf-cbc");
    n = "no-such-cipher";
    EXPECT_EQ(cipher_type(n), nullptr);
    config conf;
    EXPECT_EQ(conf_cipher(conf, "no-such-cipher", "x"), 0);
}

TEST(KeyDerivation, MessagePairComesFromTheGreetingKeyword) {
    // This has to come before the loop, which uses the send-buffer keys in both directions.
    Initialize_generate_hash_for_send_msg();
    for (const auto &r : kat_records("frame")) {
        // Only frames recorded under the deployed greeting keyword can match the message keys; the
        // other rows are skipped.
        if (r[0] != deploy::value(deploy::greeting_keyword)) continue;
        std::string out;
        // The returned length is that of the bytes in r[2], while the text written to out is
        // compared with r[3].
        EXPECT_EQ(encrypt_params(unhex(r[1]), out, true, aes_key_encode_send_buf), int(unhex(r[2]).size()));
        EXPECT_EQ(out, r[3]);
        std::string plain;
        EXPECT_GT(decrypt_command_parameter(out, plain, true, aes_key_decode_send_buf), 0);
        EXPECT_EQ(plain, unhex(r[1]));
    }
}

// A row holds the key phrase, "1" for deflate, the plain bytes, the ciphertext and the expected
// clen.
TEST(ChunkCoding, MatchesIndependentCoding) {
    auto recs = kat_records("chunk");
    ASSERT_GE(recs.size(), 8u);
    for (const auto &r : recs) {
        Pair k = pair_for(r[0]);
        const bool deflate = r[1] == "1";
        const std::string plain = unhex(r[2]), expect = unhex(r[3]);
        std::vector<unsigned char> out(k_coded_chunk_max);
        // Starts at an odd value so that a call which fails to set it is noticed.
        int clen = 12345;
        int n = compress_encrypt_data(u8(plain), int(plain.size()), out.data(), &clen, k_coded_chunk_max,
                                      k.enc, deflate);
        ASSERT_EQ(n, int(expect.size())) << r[2];
        EXPECT_EQ(hex(out.data(), size_t(n)), r[3]);
        EXPECT_EQ(clen, std::stoi(r[4]));

        std::vector<unsigned char> back(k_coded_chunk_max);
        // Decodes the recorded ciphertext, so the decoder is checked against the record and not
        // just against this encoder.
        int m = decrypt_decompress_data(u8(expect), int(expect.size()), back.data(), clen, k_coded_chunk_max,
                                        k.dec);
        ASSERT_EQ(m, int(plain.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), size_t(m)), plain);
    }
}

// The fast deflater writes other deflate bytes than zlib: its chunks are
// checked by decrypting them with the key the records above prove and
// inflating the stream with zlib itself.
TEST(ChunkCoding, FastDeflaterWritesStreamsZlibReads) {
    std::mt19937 rng(3);
    std::vector<std::string> plains;
    for (const auto &r : kat_records("chunk"))
        if (r[1] == "1") plains.push_back(unhex(r[2]));
    // Random bytes and a single repeated byte are the two extremes for a deflater, both at 32768
    // bytes.
    plains.push_back(random_bytes(32768, rng));
    plains.push_back(std::string(32768, 'z'));
    Pair k = pair_for("fast");
    for (const std::string &plain : plains) {
        std::vector<unsigned char> out(k_coded_chunk_max), dec(k_coded_chunk_max), back(k_coded_chunk_max);
        int clen = 0;
        const int n = compress_encrypt_data(u8(plain), int(plain.size()), out.data(), &clen, k_coded_chunk_max,
                                            k.enc, true, Deflater::fast);
        ASSERT_GT(n, 0) << plain.size();
        ASSERT_GT(clen, 0);
        // Undoes only the encryption, block by block, which leaves the raw deflate stream for zlib
        // to judge.
        ASSERT_TRUE(k.dec.ecb(out.data(), dec.data(), size_t(n)));
        // The stream ends at clen and zeros fill up the last block: with a clen of 20 and an n of
        // 32, bytes 20 to 31 must be 0.
        EXPECT_TRUE(std::all_of(dec.begin() + clen, dec.begin() + n, [](unsigned char c) { return c == 0; }));
        // uncompress reads len as the room available and replaces it with the plain length.
        uLongf len = uLongf(back.size());
        ASSERT_EQ(uncompress(back.data(), &len, dec.data(), uLong(clen)), Z_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), len), plain);
    }
    std::string noise = random_bytes(32768, rng);
    std::vector<unsigned char> out(k_coded_chunk_max);
    int clen = 0;
    // Noise doesn't shrink to 16384 bytes, so the fast deflater must report the full room just as
    // the zlib one does.
    EXPECT_EQ(compress_encrypt_data(u8(noise), 32768, out.data(), &clen, 16384, k.enc, true, Deflater::fast),
              Z_BUF_ERROR);
}

// Streams of every shape python's zlib writes (stored, fixed and dynamic
// codes, several blocks, an empty stream, bytes after the end) decode to
// their plain bytes, in a room that just fits them and not in one byte less.
TEST(ChunkCoding, InflatesStreamsOfEveryShape) {
    // A row holds the key phrase, the plain bytes, the ciphertext and the stream length passed as
    // clen.
    const auto recs = kat_records("inflate");
    ASSERT_GE(recs.size(), 10u);
    for (const auto &r : recs) {
        Pair k = pair_for(r[0]);
        const std::string plain = unhex(r[1]), ct = unhex(r[2]);
        const int clen = std::stoi(r[3]);
        std::vector<unsigned char> back(k_coded_chunk_max);
        const int m =
            decrypt_decompress_data(u8(ct), int(ct.size()), back.data(), clen, k_coded_chunk_max, k.dec);
        ASSERT_EQ(m, int(plain.size())) << r[1].substr(0, 32);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data()), size_t(m)), plain);
        EXPECT_EQ(
            decrypt_decompress_data(u8(ct), int(ct.size()), back.data(), clen, int(plain.size()), k.dec),
            int(plain.size()));
        // An empty plain text has no smaller room to try: its capacity would be -1.
        if (!plain.empty()) {
            EXPECT_EQ(decrypt_decompress_data(u8(ct), int(ct.size()), back.data(), clen,
                                              int(plain.size()) - 1, k.dec),
                      Z_BUF_ERROR);
        }
    }
}

namespace {

// What zlib's own inflate makes of `len` stream bytes in a room of
// `capacity`: the plain length, or the error as the decoder reports it (the
// stream not ended: Z_BUF_ERROR when the room is full, else Z_DATA_ERROR).
int zlib_verdict(const unsigned char *stream, size_t len, int capacity, std::vector<unsigned char> &out) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return Z_MEM_ERROR;
    // One byte more than the room, so that a capacity of 0 still gives a real pointer; zlib
    // rejects a null next_out. avail_out below keeps inflate to the true capacity.
    out.assign(size_t(capacity) + 1, 0);
    z.next_in = const_cast<unsigned char *>(stream);
    z.avail_in = uInt(len);
    z.next_out = out.data();
    z.avail_out = uInt(capacity);
    int rc = inflate(&z, Z_FINISH);
    const uLong made = z.total_out;
    const uInt room = z.avail_out;
    inflateEnd(&z);
    if (rc == Z_STREAM_END) return int(made);
    // No preset dictionary is supplied, so a stream that asks for one counts as bad data.
    if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR) return rc;
    // When the input and the room run out together, the full room wins: a cut stream that has just
    // filled its room gives Z_BUF_ERROR.
    return room == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
}

} // namespace

// Damaged, cut and oversized streams, of zlib's and of the fast deflater's
// making, give exactly what zlib's inflate gives: the same error, or the same
// bytes where the damage still leaves a valid stream.
TEST(ChunkCoding, DamagedStreamsGiveZlibsVerdict) {
    // This one key decrypts all the inflate records, whatever phrase r[0] holds, so they have to
    // be made under it.
    Pair k = pair_for("inflate-key");
    std::vector<std::string> streams;
    for (const auto &r : kat_records("inflate")) {
        const std::string ct = unhex(r[2]);
        std::string stream(ct.size(), '\0');
        ASSERT_TRUE(k.dec.ecb(u8(ct), reinterpret_cast<unsigned char *>(stream.data()), ct.size()));
        // Decryption gives whole blocks; cutting to the recorded length removes what follows the
        // stream.
        stream.resize(size_t(std::stoi(r[3])));
        streams.push_back(stream);
    }
    std::mt19937 rng(77);
    for (const std::string &plain : {text_like(30000, rng), random_bytes(2000, rng) + text_like(9000, rng)}) {
        std::vector<unsigned char> out(k_coded_chunk_max), dec(k_coded_chunk_max);
        int clen = 0;
        const int n = compress_encrypt_data(u8(plain), int(plain.size()), out.data(), &clen,
                                            k_coded_chunk_max, k.enc, true, Deflater::fast);
        ASSERT_GT(n, 0);
        ASSERT_TRUE(k.dec.ecb(out.data(), dec.data(), size_t(n)));
        streams.emplace_back(reinterpret_cast<char *>(dec.data()), size_t(clen));
    }

    int cases = 0, errors = 0;
    std::vector<unsigned char> got(k_coded_chunk_max), want, ct(k_coded_chunk_max);
    // Encrypts the given stream bytes directly, bypassing the deflater, so the decoder meets
    // exactly the damage made here. The first len bytes are used, and len is passed on as clen.
    auto check = [&](std::string stream, size_t len, int capacity, const std::string &what) {
        const int expect = zlib_verdict(u8(stream), len, capacity, want);
        std::string padded = stream.substr(0, len);
        // Encryption needs whole blocks: a len of 17 gives (17 + 15) / 16 * 16 = 32 bytes.
        padded.resize((len + 15) / 16 * 16, '\0');
        if (padded.empty()) padded.assign(16, '\0');
        ASSERT_TRUE(k.enc.ecb(u8(padded), ct.data(), padded.size()));
        const int r =
            decrypt_decompress_data(ct.data(), int(padded.size()), got.data(), int(len), capacity, k.dec);
        ++cases;
        if (r < 0) ++errors;
        // An ASSERT inside a lambda leaves only the lambda, so the test goes on with the next case
        // after a failure.
        ASSERT_EQ(r, expect) << what << " len " << len << " capacity " << capacity;
        if (r > 0) {
            ASSERT_EQ(memcmp(got.data(), want.data(), size_t(r)), 0) << what;
        }
    };
    for (size_t i = 0; i < streams.size(); ++i) {
        const std::string &s = streams[i];
        const std::string what = "stream " + std::to_string(i);
        std::vector<unsigned char> plain;
        // The undamaged stream must decode; its plain length is the measure for the rooms tried
        // below.
        const int full = zlib_verdict(u8(s), s.size(), k_coded_chunk_max, plain);
        ASSERT_GE(full, 0) << what;
        // Cut short, and in rooms around the plain length.
        for (size_t len = 1; len < s.size(); len += 1 + s.size() / 40)
            check(s, len, k_coded_chunk_max, what + " cut");
        // For an empty plain text full - 1 is -1, which the test on the next line skips.
        for (int capacity : {0, 1, full / 2, full - 1, full, full + 1})
            if (capacity >= 0) check(s, s.size(), capacity, what + " room");
        // Single bytes changed, and a byte added at the end.
        for (int j = 0; j < 60; ++j) {
            std::string bad = s;
            // The value XORed in is 1 to 255, so the byte really changes.
            bad[rng() % bad.size()] ^= static_cast<char>(1 + rng() % 255);
            check(bad, bad.size(), k_coded_chunk_max, what + " changed");
            // In the exact room, damage that makes the output longer runs into the end of the room
            // instead of decoding on.
            check(bad, bad.size(), full, what + " changed, exact room");
        }
        // Inflate stops at the end of the stream, so the added byte must not change the result.
        check(s + "x", s.size() + 1, k_coded_chunk_max, what + " one more byte");
    }
    EXPECT_GT(errors, cases / 2); // the damage was seen as such
}

// A stored chunk is filled up to whole 16-byte blocks and clen is minus the fill: 5 bytes give 16
// and -11, 17 bytes give 32 and -15, and 32 bytes need no fill and give 0.
TEST(ChunkCoding, SignedCompressedLength) {
    Pair k = pair_for("edge");
    struct Case {
        size_t len;
        bool deflate;
        int cipher_len; // -1: only check sign
        int clen;       // for deflate: 1 means "above 0"
    } cases[] = {{5, false, 16, -11},  {32, false, 32, 0}, {1, false, 16, -15}, {15, false, 16, -1},
                 {17, false, 32, -15}, {5, true, -1, 1},   {32768, true, -1, 1}};
    std::mt19937 rng(1);
    for (const auto &c : cases) {
        std::string plain = random_bytes(c.len, rng);
        std::vector<unsigned char> out(k_coded_chunk_max), back(k_coded_chunk_max);
        int clen = 0;
        int n = compress_encrypt_data(u8(plain), int(c.len), out.data(), &clen, k_coded_chunk_max, k.enc,
                                      c.deflate);
        ASSERT_GT(n, 0);
        EXPECT_EQ(n % 16, 0);
        if (c.cipher_len >= 0) {
            EXPECT_EQ(n, c.cipher_len) << c.len;
        }
        if (c.deflate) {
            EXPECT_GT(clen, 0);
        } else {
            EXPECT_EQ(clen, c.clen) << c.len;
        }
        EXPECT_EQ(decrypt_decompress_data(out.data(), n, back.data(), clen, k_coded_chunk_max, k.dec),
                  int(c.len));
        EXPECT_EQ(memcmp(back.data(), plain.data(), c.len), 0);
    }
}

TEST(ChunkCoding, RoundTripsRandomChunks) {
    Pair k = pair_for("round-trip");
    std::mt19937 rng(2024);
    // Lengths on both sides of the 16-byte block, and the full 32768 with its neighbour; the
    // random ones below fill the range between.
    std::vector<size_t> lens = {1, 15, 16, 17, 255, 4096, 32767, 32768};
    for (int i = 0; i < 40; ++i)
        lens.push_back(1 + rng() % 32768);
    std::vector<unsigned char> out(k_coded_chunk_max), back(k_coded_chunk_max);
    for (size_t len : lens) {
        // Kind 0 is text that deflates well, kind 1 is random bytes; both go through with and
        // without deflate.
        for (int kind = 0; kind < 2; ++kind) {
            std::string plain = kind ? random_bytes(len, rng) : text_like(len, rng);
            for (bool deflate : {false, true}) {
                int clen = 0;
                int n = compress_encrypt_data(u8(plain), int(len), out.data(), &clen, k_coded_chunk_max,
                                              k.enc, deflate);
                ASSERT_GT(n, 0) << len;
                int m = decrypt_decompress_data(out.data(), n, back.data(), clen, k_coded_chunk_max, k.dec);
                ASSERT_EQ(m, int(len)) << len << " deflate " << deflate;
                ASSERT_EQ(memcmp(back.data(), plain.data(), len), 0);
            }
        }
    }
    int clen = 7;
    // Encoding nothing is an error, while decoding nothing with a clen of 0 succeeds with 0 bytes.
    EXPECT_EQ(compress_encrypt_data(out.data(), 0, out.data(), &clen, k_coded_chunk_max, k.enc, true), -1);
    EXPECT_EQ(decrypt_decompress_data(out.data(), 0, back.data(), 0, k_coded_chunk_max, k.dec), 0);
}

TEST(ChunkCoding, WebResThrottleGivesTheSameResult) {
    Pair k = pair_for("throttle");
    std::mt19937 rng(5);
    std::string plain = random_bytes(20000, rng);
    std::vector<unsigned char> out(k_coded_chunk_max), back(k_coded_chunk_max);
    int clen = 0;
    int n = compress_encrypt_data(u8(plain), int(plain.size()), out.data(), &clen, k_coded_chunk_max, k.enc,
                                  false);
    // Set only around the decoding, and cleared before the ASSERT, so a failure can't leave it on
    // for later tests.
    opt.web_res = 1;
    int m = decrypt_decompress_data(out.data(), n, back.data(), clen, k_coded_chunk_max, k.dec);
    opt.web_res = 0;
    ASSERT_EQ(m, int(plain.size()));
    EXPECT_EQ(memcmp(back.data(), plain.data(), plain.size()), 0);
}

TEST(ChunkCoding, RefusesWhatDoesNotFit) {
    Pair k = pair_for("fit");
    std::mt19937 rng(9);
    std::string noise = random_bytes(32768, rng);
    std::vector<unsigned char> out(k_coded_chunk_max);
    int clen = 0;
    // Random data deflates to more than 16384 bytes: refused, never cut.
    EXPECT_EQ(compress_encrypt_data(u8(noise), 32768, out.data(), &clen, 16384, k.enc, true), Z_BUF_ERROR);
    // A stored chunk needs its full 32768 bytes, so a room one byte smaller is refused as well.
    EXPECT_EQ(compress_encrypt_data(u8(noise), 32768, out.data(), &clen, 32767, k.enc, false), Z_BUF_ERROR);
    // A 65536-byte stored chunk fits the room exactly.
    std::string big = random_bytes(65536, rng);
    ASSERT_EQ(compress_encrypt_data(u8(big), 65536, out.data(), &clen, 65536, k.enc, false), 65536);
    std::vector<unsigned char> back(65536);
    EXPECT_EQ(decrypt_decompress_data(out.data(), 65536, back.data(), clen, 65536, k.dec), 65536);
    // Keys of the wrong direction or not loaded.
    AesKey none;
    EXPECT_EQ(compress_encrypt_data(u8(noise), 16, out.data(), &clen, 65536, none, false), -1);
    EXPECT_EQ(compress_encrypt_data(u8(noise), 16, out.data(), &clen, 65536, k.dec, false), -1);
    // For decoding with an encryption key only a negative result is required, not a particular
    // code.
    EXPECT_LT(decrypt_decompress_data(out.data(), 16, back.data(), 0, 65536, k.enc), 0);
}

TEST(ChunkCoding, MalformedInputIsRefused) {
    Pair k = pair_for("malformed");
    Pair other = pair_for("another key");
    std::mt19937 rng(3);
    const std::string text = text_like(10000, rng);
    std::vector<unsigned char> ct(k_coded_chunk_max);
    int clen = 0;
    const int n =
        compress_encrypt_data(u8(text), int(text.size()), ct.data(), &clen, k_coded_chunk_max, k.enc, true);
    // More than two blocks, so that the row which drops the last block still has ciphertext to
    // decode.
    ASSERT_GT(n, 32);
    std::vector<unsigned char> corrupt(ct.begin(), ct.begin() + n);
    // Blocks are decrypted independently, so this change garbles one 16-byte block in the middle
    // and leaves the rest of the stream intact.
    corrupt[n / 2] ^= 0x55;
    // One block over the limit and still a multiple of 16, so the size alone is what gets refused.
    std::vector<unsigned char> big(k_coded_chunk_max + 16);

    // The fill rows use a negative clen: at most 15 fill bytes make sense, since 16 would be a
    // whole block too many, so -16 is the first value refused.
    struct Case {
        const char *what;
        const unsigned char *in;
        int in_len, clen, capacity;
        const AesKey *key;
        // The error codes are negative, so 1 can't be mistaken for one. It marks rows where
        // garbled data may be noticed in different ways.
        int expect; // 1: any negative result
    } cases[] = {
        {"truncated ciphertext", ct.data(), n - 16, clen, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"length past the decrypted text", ct.data(), n, n + 1, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"corrupt deflate stream", corrupt.data(), n, clen, k_coded_chunk_max, &k.dec, 1},
        {"wrong key", ct.data(), n, clen, k_coded_chunk_max, &other.dec, 1},
        {"cut deflate stream", ct.data(), n, clen / 2, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"output too small", ct.data(), n, clen, 100, &k.dec, Z_BUF_ERROR},
        {"fill of a whole block", ct.data(), 32, -16, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"fill beyond a block", ct.data(), 32, -1000, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"fill without blocks", ct.data(), 15, -5, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
        {"stored longer than room", ct.data(), 64, 0, 48, &k.dec, Z_BUF_ERROR},
        {"ciphertext over 65536", big.data(), k_coded_chunk_max + 16, 0, k_coded_chunk_max, &k.dec,
         Z_BUF_ERROR},
        {"negative length", ct.data(), -16, 0, k_coded_chunk_max, &k.dec, Z_DATA_ERROR},
    };
    std::vector<unsigned char> out(k_coded_chunk_max);
    for (const auto &c : cases) {
        int r = decrypt_decompress_data(c.in, c.in_len, out.data(), c.clen, c.capacity, *c.key);
        if (c.expect == 1) {
            EXPECT_LT(r, 0) << c.what;
        } else {
            EXPECT_EQ(r, c.expect) << c.what;
        }
    }
    // The shared inflate stream is usable again after failures.
    EXPECT_EQ(decrypt_decompress_data(ct.data(), n, out.data(), clen, k_coded_chunk_max, k.dec),
              int(text.size()));
}

// Deflate is skipped only if new_accounts is set, the size is above 32768 and the last extension
// is a listed one in either case. Parts of listed extensions don't count: ".jpeg" and ".ts" match,
// ".jpe" and ".t" don't.
TEST(ChunkCoding, ChoiceOfDeflate) {
    struct Case {
        const char *name;
        int64_t size;
        int new_accounts;
        bool skip;
    } cases[] = {
        {"movie.mp4", 40000, 1, true},  {"MOVIE.MP4", 40000, 1, true},      {"movie.mp4", 32768, 1, false},
        {"movie.mp4", 40000, 0, false}, {"archive.tar.gz", 40000, 1, true}, {"noext", 40000, 1, false},
        {"photo.jpeg", 50000, 1, true}, {"photo.jpe", 50000, 1, false},     {"doc.txt", 50000, 1, false},
        {"song.MP3", 50000, 1, true},   {"a.ts", 50000, 1, true},           {"a.t", 50000, 1, false},
    };
    for (const auto &c : cases) {
        opt.new_accounts = c.new_accounts;
        EXPECT_EQ(skip_deflate_for_file(c.name, c.size), c.skip) << c.name << " " << c.size;
    }
    opt.new_accounts = 1;
    EXPECT_EQ(get_file_extension("archive.tar.gz"), ".gz");
    EXPECT_EQ(get_file_extension("noext"), "");
    // An empty extension must give 0, or names without a dot, like "noext", would pass as
    // compressed.
    EXPECT_EQ(is_compressed_extension(""), 0); // probe "::"
    EXPECT_EQ(is_compressed_extension(".m2ts"), 1);
    opt.new_accounts = 0;
}
