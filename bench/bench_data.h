// Test data shared by the benchmarks: text-like bytes (a small vocabulary,
// compresses like documents and logs) or random bytes (does not compress).
#pragma once

#include <cstring>
#include <random>
#include <vector>

inline std::vector<unsigned char> make_data(bool text, size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> v;
    v.reserve(n);
    if (text) {
        static const char *words[] = {"backup ", "restore ", "the ",    "file ",   "version ",    "of ",
                                      "a ",      "chunk\n",  "server ", "client ", "2024-05-01 ", "ok "};
        while (v.size() < n) {
            const char *w = words[rng() % 12];
            v.insert(v.end(), w, w + strlen(w));
        }
        v.resize(n);
    } else {
        for (size_t i = 0; i < n; ++i)
            v.push_back(static_cast<unsigned char>(rng()));
    }
    return v;
}
