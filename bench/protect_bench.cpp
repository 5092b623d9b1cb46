// Micro benchmarks of chunk coding and the checksums.
//
// The coding benchmarks time our routine and the bare library floor on the
// same chunk in the same run, alternating, and report the speed ratio
// ours/floor as the counter "ratio" (1.0: as fast as the floor). The floor of
// coding is one deflate call on a reused z_stream after deflateReset plus one
// EVP AES-256-ECB call over the padded chunk; decoding likewise with inflate.
#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <zlib.h>

#include "protect/cipher.h"
#include "transfer/checksum.h"
#include "transfer/mdfour.h"

using namespace vomra;

namespace {

// Times the library's chunk coder against a plain sequence of zlib and OpenSSL calls, and measures
// the checksum and digest functions on their own. Floor holds the plain sequence with its contexts
// set up once; ratio_loop runs both sides in turn on the same input and turns the summed times
// into counters. The encode and decode benchmarks compare results after the loop, so a wrong coder
// shows up as an error instead of a good ratio. Fixed seeds for make_data give every run the same
// bytes.
constexpr int k_chunk = 32768;
const unsigned char k_key[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};


// The bare library calls, set up once.
struct Floor {
    z_stream def{}, inf{};
    EVP_CIPHER_CTX *enc = EVP_CIPHER_CTX_new(), *dec = EVP_CIPHER_CTX_new();
    Floor() {
        deflateInit(&def, Z_DEFAULT_COMPRESSION);
        inflateInit(&inf);
        EVP_EncryptInit_ex(enc, EVP_aes_256_ecb(), nullptr, k_key, nullptr);
        // With padding off, an update call on whole 16-byte blocks yields its full output and
        // needs no final call. ECB carries nothing over from block to block, so one context serves
        // every chunk.
        EVP_CIPHER_CTX_set_padding(enc, 0);
        EVP_DecryptInit_ex(dec, EVP_aes_256_ecb(), nullptr, k_key, nullptr);
        EVP_CIPHER_CTX_set_padding(dec, 0);
    }
    ~Floor() {
        deflateEnd(&def);
        inflateEnd(&inf);
        EVP_CIPHER_CTX_free(enc);
        EVP_CIPHER_CTX_free(dec);
    }
    // Writes the coded chunk to `out`, which must hold 65536 bytes, and returns the ciphertext
    // length; `*clen` gets the length before padding. Without deflate, `in` is encrypted directly,
    // so `n` must be a multiple of 16 there.
    int encode(const unsigned char *in, int n, unsigned char *out, bool deflate_on, int *clen) {
        int len = n;
        const unsigned char *src = in;
        if (deflate_on) {
            deflateReset(&def);
            def.next_in = const_cast<unsigned char *>(in);
            def.avail_in = uInt(n);
            def.next_out = out;
            def.avail_out = 65536;
            deflate(&def, Z_FINISH);
            len = int(def.total_out);
            src = out;
        }
        *clen = len;
        // Rounds up to the AES block: 100 becomes 112, and 32768 stays as it is.
        int padded = (len + 15) & ~15;
        if (deflate_on) {
            // Bytes past the deflate output may be left from the previous pass; zeroing them keeps
            // the ciphertext the same each time.
            memset(out + len, 0, size_t(padded - len));
        }
        int outl = 0;
        // After deflate `src` equals `out`, so this encrypts in place, which EVP allows when both
        // pointers are the same.
        EVP_EncryptUpdate(enc, out, &outl, src, padded);
        return outl;
    }
    // Decrypts into `scratch`, then inflates into `out`, and returns the plain length. A positive
    // `clen` is the deflated length without padding.
    int decode(const unsigned char *in, int n, unsigned char *scratch, unsigned char *out, int clen) {
        int outl = 0;
        EVP_DecryptUpdate(dec, scratch, &outl, in, n);
        // Zero or less marks a stored chunk with -clen bytes of padding: with n 32 and clen -5, 27
        // bytes are copied.
        if (clen <= 0) {
            memcpy(out, scratch, size_t(n + clen));
            return n + clen;
        }
        inflateReset(&inf);
        inf.next_in = scratch;
        inf.avail_in = uInt(clen);
        inf.next_out = out;
        inf.avail_out = 65536;
        inflate(&inf, Z_FINISH);
        return int(inf.total_out);
    }
};

using Clock = std::chrono::steady_clock;

// Runs `ours` and `floor` alternately and reports both speeds and their ratio.
template <typename Ours, typename FloorFn>
void ratio_loop(benchmark::State &state, size_t bytes, Ours &&ours, FloorFn &&floor) {
    // The framework's time per iteration covers both sides together, so each side is summed
    // separately here.
    Clock::duration t_ours{}, t_floor{};
    for (auto _ : state) {
        auto a = Clock::now();
        ours();
        auto b = Clock::now();
        floor();
        auto c = Clock::now();
        t_ours += b - a;
        t_floor += c - b;
    }
    const double n = double(state.iterations()) * double(bytes);
    const double s_ours = std::chrono::duration<double>(t_ours).count();
    const double s_floor = std::chrono::duration<double>(t_floor).count();
    state.counters["ours_MBps"] = n / s_ours / 1e6;
    state.counters["floor_MBps"] = n / s_floor / 1e6;
    // Speed is the inverse of time: 2 s for ours against 1 s for the floor gives 0.5, half as
    // fast.
    state.counters["ratio"] = s_floor / s_ours;
}

// Range 0 picks text (1) or random data (0), range 1 turns deflate on (1) or off (0);
// BM_ChunkDecode reads its arguments the same way.
void BM_ChunkEncode(benchmark::State &state) {
    const bool text = state.range(0) == 1, deflate_on = state.range(1) == 1;
    auto data = make_data(text, k_chunk, 42);
    AesKey key;
    key.set_encrypt_key(k_key);
    Floor fl;
    std::vector<unsigned char> out(65536), out2(65536);
    int clen = 0, clen2 = 0, n = 0, n2 = 0;
    ratio_loop(
        state, k_chunk,
        [&] {
            n = compress_encrypt_data(data.data(), k_chunk, out.data(), &clen, 65536, key, deflate_on);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            n2 = fl.encode(data.data(), k_chunk, out2.data(), deflate_on, &clen2);
            benchmark::DoNotOptimize(out2.data());
        });
    // Requires identical ciphertext, so ours has to produce the same deflate stream, padding and
    // key use as the floor.
    if (n != n2 || memcmp(out.data(), out2.data(), size_t(n)) != 0)
        state.SkipWithError("ours and floor differ");
    state.counters["coded_bytes"] = n;
    state.SetLabel(std::string(text ? "text" : "random") + (deflate_on ? " deflate" : " stored"));
}
BENCHMARK(BM_ChunkEncode)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0});

void BM_ChunkDecode(benchmark::State &state) {
    const bool text = state.range(0) == 1, deflate_on = state.range(1) == 1;
    auto data = make_data(text, k_chunk, 43);
    AesKey ekey, dkey;
    ekey.set_encrypt_key(k_key);
    dkey.set_decrypt_key(k_key);
    std::vector<unsigned char> coded(65536), out(65536), out2(65536), scratch(65536);
    int clen = 0;
    const int n = compress_encrypt_data(data.data(), k_chunk, coded.data(), &clen, 65536, ekey, deflate_on);
    Floor fl;
    int m = 0, m2 = 0;
    ratio_loop(
        state, k_chunk,
        [&] {
            m = decrypt_decompress_data(coded.data(), n, out.data(), clen, 65536, dkey);
            benchmark::DoNotOptimize(out.data());
        },
        [&] {
            m2 = fl.decode(coded.data(), n, scratch.data(), out2.data(), clen);
            benchmark::DoNotOptimize(out2.data());
        });
    if (m != k_chunk || m2 != k_chunk || memcmp(out.data(), data.data(), k_chunk) != 0)
        state.SkipWithError("decode mismatch");
    state.SetLabel(std::string(text ? "text" : "random") + (deflate_on ? " deflate" : " stored"));
}
BENCHMARK(BM_ChunkDecode)->Args({1, 1})->Args({0, 1})->Args({1, 0})->Args({0, 0});

void BM_Checksum1Rolled(benchmark::State &state) {
    const int32_t window = int32_t(state.range(0));
    auto data = make_data(false, 1 << 20, 44);
    const char *p = reinterpret_cast<const char *>(data.data());
    // The first window plus one roll per remaining byte covers the buffer: 32768 + 1015808 =
    // 1048576, the size reported below. The last roll reads p[1048575], the final byte.
    const size_t steps = data.size() - size_t(window);
    for (auto _ : state) {
        uint32_t s = get_checksum1(p, window);
        for (size_t i = 0; i < steps; ++i)
            s = roll_checksum1(s, window, static_cast<signed char>(p[i]),
                               static_cast<signed char>(p[i + size_t(window)]));
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Checksum1Rolled)->Arg(32768);

void BM_Checksum1Block(benchmark::State &state) {
    auto data = make_data(false, k_chunk, 45);
    for (auto _ : state)
        benchmark::DoNotOptimize(get_checksum1(reinterpret_cast<const char *>(data.data()), k_chunk));
    state.SetBytesProcessed(int64_t(state.iterations()) * k_chunk);
}
BENCHMARK(BM_Checksum1Block);

void BM_Checksum2(benchmark::State &state) {
    auto data = make_data(false, k_chunk, 46);
    // The seed is shared state, hence the reset to 0 after the loop: benchmarks that run later do
    // not inherit it.
    checksum_seed = state.range(0);
    char sum[16];
    for (auto _ : state) {
        get_checksum2(reinterpret_cast<const char *>(data.data()), k_chunk, sum);
        benchmark::DoNotOptimize(sum);
    }
    checksum_seed = 0;
    state.SetBytesProcessed(int64_t(state.iterations()) * k_chunk);
}
BENCHMARK(BM_Checksum2)->Arg(0)->Arg(0x61D88190);

void BM_Md4(benchmark::State &state) {
    auto data = make_data(false, 1 << 20, 47);
    unsigned char out[16];
    for (auto _ : state) {
        mdfour(out, data.data(), data.size());
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Md4);

void BM_Md5(benchmark::State &state) {
    auto data = make_data(false, 1 << 20, 48);
    char out[16];
    for (auto _ : state) {
        sum_init_sum_md5();
        // 1 MiB splits into exactly 32 chunks, so a full k_chunk can be read at each step without
        // a short tail.
        for (size_t at = 0; at < data.size(); at += k_chunk)
            sum_update_sum_md5(reinterpret_cast<const char *>(data.data()) + at, k_chunk);
        sum_end_sum_md5(out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}
BENCHMARK(BM_Md5);

} // namespace

BENCHMARK_MAIN();
