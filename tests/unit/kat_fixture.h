// Reads the known-answer records of tests/fixtures/protect_kat.txt (made by
// tests/fixtures/make_protect_kat.py) or another fixture of the same form
// (token_kat.txt, made by make_token_kat.py), all made with independent tools.
#pragma once

#include <fstream>
#include <string>
#include <vector>

namespace vomra::test {

// The records of one kind, each split at "|" (the kind itself dropped).
inline std::vector<std::vector<std::string>> kat_records(const std::string &kind,
                                                         const std::string &file = "protect_kat.txt") {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(std::string(VOMRA_FIXTURES) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        size_t start = 0;
        for (;;) {
            size_t bar = line.find('|', start);
            f.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        if (f[0] == kind) out.emplace_back(f.begin() + 1, f.end());
    }
    return out;
}

inline std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string hex(const void *p, size_t n) {
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<const unsigned char *>(p)[i];
        out.push_back(d[c >> 4]);
        out.push_back(d[c & 15]);
    }
    return out;
}
inline std::string hex(const std::string &s) {
    return hex(s.data(), s.size());
}

inline std::string fixture_path(const std::string &name) {
    return std::string(VOMRA_FIXTURES) + "/" + name;
}

} // namespace vomra::test
