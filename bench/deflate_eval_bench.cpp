// Evaluation of libdeflate as the deflater behind compress_encrypt_data.
//
// For 32 KiB chunks of text-like and random data it times zlib's deflate on a
// reused stream (what compress_encrypt_data does) against libdeflate's
// zlib-wrapped compressor at several levels, and reports
//   speed     libdeflate speed / zlib speed
//   size      libdeflate output / zlib output (below 1: smaller)
// It also checks that plain zlib inflates libdeflate's output back exactly and
// reports zlib's inflate speed on it relative to zlib's own stream.
#include <benchmark/benchmark.h>

#include "bench_data.h"

#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <libdeflate.h>
#include <zlib.h>

namespace {

constexpr int k_chunk = 32768;


using Clock = std::chrono::steady_clock;

// Inflates `in` with zlib; returns the plain length (-1 on error).
int zlib_inflate(z_stream &inf, const unsigned char *in, size_t n, unsigned char *out) {
    inflateReset(&inf);
    inf.next_in = const_cast<unsigned char *>(in);
    inf.avail_in = uInt(n);
    inf.next_out = out;
    inf.avail_out = 65536;
    return inflate(&inf, Z_FINISH) == Z_STREAM_END ? int(inf.total_out) : -1;
}

void BM_DeflateEval(benchmark::State &state) {
    const bool text = state.range(0) == 1;
    const int level = int(state.range(1));
    auto data = make_data(text, k_chunk, 42);
    z_stream def{}, inf{};
    deflateInit(&def, Z_DEFAULT_COMPRESSION);
    inflateInit(&inf);
    libdeflate_compressor *ld = libdeflate_alloc_compressor(level);
    std::vector<unsigned char> zout(65536), lout(65536), plain(65536);
    size_t zlen = 0, llen = 0;
    Clock::duration tz{}, tl{};
    for (auto _ : state) {
        auto a = Clock::now();
        deflateReset(&def);
        def.next_in = data.data();
        def.avail_in = k_chunk;
        def.next_out = zout.data();
        def.avail_out = 65536;
        deflate(&def, Z_FINISH);
        zlen = def.total_out;
        auto b = Clock::now();
        llen = libdeflate_zlib_compress(ld, data.data(), k_chunk, lout.data(), 65536);
        auto c = Clock::now();
        benchmark::DoNotOptimize(zout.data());
        benchmark::DoNotOptimize(lout.data());
        tz += b - a;
        tl += c - b;
    }
    // zlib must inflate libdeflate's stream back exactly.
    if (zlib_inflate(inf, lout.data(), llen, plain.data()) != k_chunk ||
        memcmp(plain.data(), data.data(), k_chunk))
        state.SkipWithError("zlib does not inflate libdeflate's output exactly");
    // zlib inflate speed on both streams.
    Clock::duration iz{}, il{};
    for (int i = 0; i < 200; ++i) {
        auto a = Clock::now();
        zlib_inflate(inf, zout.data(), zlen, plain.data());
        auto b = Clock::now();
        zlib_inflate(inf, lout.data(), llen, plain.data());
        auto c = Clock::now();
        iz += b - a;
        il += c - b;
    }
    const double sz = std::chrono::duration<double>(tz).count(),
                 sl = std::chrono::duration<double>(tl).count();
    const double n = double(state.iterations()) * k_chunk;
    state.counters["zlib_MBps"] = n / sz / 1e6;
    state.counters["libdeflate_MBps"] = n / sl / 1e6;
    state.counters["speed"] = sz / sl;
    state.counters["zlib_bytes"] = double(zlen);
    state.counters["libdeflate_bytes"] = double(llen);
    state.counters["size"] = double(llen) / double(zlen);
    state.counters["inflate_speed"] =
        std::chrono::duration<double>(iz).count() / std::chrono::duration<double>(il).count();
    state.SetLabel(std::string(text ? "text" : "random") + " libdeflate level " + std::to_string(level));
    libdeflate_free_compressor(ld);
    deflateEnd(&def);
    inflateEnd(&inf);
}
BENCHMARK(BM_DeflateEval)->ArgsProduct({{1, 0}, {1, 6, 7, 8, 9}});

} // namespace

BENCHMARK_MAIN();
