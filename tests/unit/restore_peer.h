// A fake storage server for the restore tests: a socket pair whose client
// end is the session's stream, a working folder the test runs in, file-list
// entries made by hand, and the server's side of a restore coded with the
// shared encoders (block lists, token stream, chunks under a known key).
#pragma once

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kat_fixture.h"
#include "protect/cipher.h"
#include "report_capture.h"
#include "session/authenticate.h"
#include "socket_pair.h"
#include "transfer/checksum.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/errcode.h"
#include "util/stats.h"
#include "util/util.h"

namespace vomra::test {

inline const std::string k_data_key = "restore test key";

inline std::string i32(int32_t v) {
    std::string s;
    append_int32(s, v);
    return s;
}

inline std::string short16(unsigned v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF)};
}

// Deterministic bytes that deflate only a little (xorshift32).
inline std::string noise(size_t n, uint32_t seed) {
    std::string s;
    uint32_t x = seed ? seed : 1;
    while (s.size() < n) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s.push_back(char(x & 0xFF));
    }
    return s;
}

// Byte-for-byte equality that reports sizes and the first differing offset
// instead of the bytes.
inline ::testing::AssertionResult same_bytes(const std::string &got, const std::string &want) {
    if (got == want) return ::testing::AssertionSuccess();
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return ::testing::AssertionFailure()
           << "got " << got.size() << " bytes, want " << want.size() << ", first difference at " << i;
}

inline struct stat stat_of(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

inline bool path_exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Files in the working folder other than the named ones (leftover temporary files).
inline std::vector<std::string> entries_of(const std::string &dir) {
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") out.push_back(n);
        }
        closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The session of one test: report capture, a working folder entered for the
// test, the stream over a socket pair (client end non-blocking), the data key.
struct RestorePeer {
    ReportCapture cap;
    TempDir work;
    std::string old_cwd;
    SocketPair sock;
    const int c = sock.c, p = sock.p;
    AesKey enc;
    std::thread feeder;

    explicit RestorePeer(int protocol = 29) {
        set_io_timeout(0);
        stream.protocol_version = protocol;
        set_checksum_protocol(protocol);
        stats = stats_struct{};
        opt.isbackup = 2;
        opt.inplace = 1;
        opt.verbose = 1;
        opt.orig_umask = 022;
        opt.log_before_transfer = 1; // as in every client run
        umask(0);
        login = LoginState{};
        login.encryption_key = k_data_key;
        EXPECT_TRUE(derive_aes_keys(k_data_key, k_data_key, &enc, nullptr));
        old_cwd = current_dir();
        EXPECT_EQ(chdir(work.path.c_str()), 0);
    }
    ~RestorePeer() {
        if (feeder.joinable()) feeder.join();
        EXPECT_EQ(chdir(old_cwd.c_str()), 0);
        checksum_seed = 0;
        umask(022);
    }
    RestorePeer(const RestorePeer &) = delete;
    RestorePeer &operator=(const RestorePeer &) = delete;

    // The server's bytes, written from a thread so that large answers do not
    // wait for the socket buffer. An optional early close follows them.
    void serve(std::string bytes, bool close_after = false) {
        feeder = std::thread([this, bytes = std::move(bytes), close_after] {
            size_t done = 0;
            while (done < bytes.size()) {
                ssize_t n = write(p, bytes.data() + done, bytes.size() - done);
                if (n <= 0) break;
                done += size_t(n);
            }
            if (close_after) shutdown(p, SHUT_WR);
        });
    }
    // What the client wrote to the server so far.
    std::string client_wrote() {
        io_flush(1);
        std::string all;
        char buf[65536];
        for (;;) {
            ssize_t n = recv(p, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(buf, size_t(n));
        }
        return all;
    }
    std::string path(const std::string &name) const { return work / name; }
};

// A file-list entry with the depth the receiving side gives it.
inline file_struct *add_entry(file_list &flist, const std::string &name, mode_t mode, int64_t length = 0,
                              time_t modtime = 1600000000) {
    auto f = std::make_unique<file_struct>();
    const size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        f->basename = name;
    } else {
        f->dirname = name.substr(0, slash);
        f->basename = name.substr(slash + 1);
    }
    f->mode = mode;
    f->length = length;
    f->modtime = modtime;
    f->depth = int(std::count(name.begin(), name.end(), '/')) + 1;
    return flist_add(flist, std::move(f));
}

// One coded chunk.
struct Chunk {
    std::string cipher;
    int32_t clen = 0;
};
inline Chunk code_chunk(const std::string &plain, const AesKey &key) {
    std::vector<unsigned char> out(k_coded_chunk_max);
    Chunk c;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(plain.data()), int(plain.size()),
                                  out.data(), &c.clen, int(out.size()), key, true);
    EXPECT_GT(n, 0);
    c.cipher.assign(reinterpret_cast<char *>(out.data()), size_t(n));
    return c;
}

// The transfer checksum the server sends after the chunks of a file.
inline std::string transfer_sum(int64_t seed, const std::vector<std::string> &ciphers) {
    sum_init(int32_t(seed));
    for (const std::string &c : ciphers)
        sum_update(c.data(), c.size());
    char out[16];
    sum_end(out);
    return std::string(out, 16);
}

inline std::string data_token(const std::string &cipher) {
    std::string out;
    encode_data_token(out, cipher.data(), cipher.size());
    return out;
}

inline const std::string k_filler = std::string(k_filler_chunk, k_filler_chunk_len);

// The server's answer for a whole file: header, chunks of at most 32768
// plain bytes, end token, checksum. Hooks let a test break it.
struct WholeFileAnswer {
    int64_t seed = 77;
    std::vector<Chunk> chunks;
    std::vector<int32_t> announced; // compressed lengths in the header
    std::string tokens;             // the token stream without the end token
    std::string sum;

    WholeFileAnswer(const std::string &plain, const AesKey &key, int64_t seed_ = 77) : seed(seed_) {
        std::vector<std::string> ciphers;
        for (size_t off = 0; off < plain.size(); off += 32768) {
            chunks.push_back(code_chunk(plain.substr(off, 32768), key));
            announced.push_back(chunks.back().clen);
            ciphers.push_back(chunks.back().cipher);
            tokens += data_token(chunks.back().cipher);
        }
        sum = transfer_sum(seed, ciphers);
    }
    std::string bytes(int64_t length) const {
        sum_struct head;
        head.count = int32_t(announced.size());
        head.blength = 32768;
        head.s2length = 16;
        head.remainder = int32_t(length % 32768);
        std::string out = encode_longint(seed);
        encode_sum_head(out, &head);
        for (int32_t l : announced)
            out += i32(l);
        return out + tokens + i32(0) + sum;
    }
};

// A restore block list of `plain` in blocks of `blength`, with the coded
// chunk of every block, as the server stores it.
struct StoredFile {
    int64_t seed = 4242;
    sum_struct list;
    std::vector<Chunk> chunks;

    StoredFile(const std::string &plain, int32_t blength, const AesKey &key, int64_t seed_ = 4242)
        : seed(seed_) {
        const int64_t saved_seed = checksum_seed;
        checksum_seed = seed;
        list.blength = blength;
        list.s2length = 16;
        list.remainder = int32_t(plain.size() % size_t(blength));
        int64_t enc_off = 0;
        for (size_t off = 0; off < plain.size(); off += size_t(blength)) {
            const std::string piece = plain.substr(off, size_t(blength));
            chunks.push_back(code_chunk(piece, key));
            sum_buf b;
            b.offset = int64_t(off);
            b.file_relative_offset = int64_t(off);
            b.encrypted_offset = enc_off;
            b.len = int32_t(piece.size());
            b.compressed_len = chunks.back().clen;
            b.encrypted_len = int32_t(chunks.back().cipher.size());
            b.version = 5;
            b.sum1 = get_checksum1(piece.data(), int32_t(piece.size()));
            get_checksum2(piece.data(), int32_t(piece.size()), reinterpret_cast<char *>(b.sum2));
            enc_off += b.encrypted_len;
            list.sums.push_back(b);
        }
        list.count = int32_t(list.sums.size());
        checksum_seed = saved_seed;
    }
    std::string block_list() const {
        std::string out;
        encode_sums(out, SumsKind::restore, seed, list);
        return out;
    }
    // The tokens and chunks of the blocks `missing`, the end token and the checksum.
    std::string send_blocks(const std::vector<int32_t> &missing) const {
        std::string out;
        std::vector<std::string> ciphers;
        for (int32_t i : missing) {
            out += i32(-(i + 1)) + data_token(chunks[size_t(i)].cipher);
            ciphers.push_back(chunks[size_t(i)].cipher);
        }
        return out + i32(0) + transfer_sum(seed, ciphers);
    }
};

// Index and item flags of a transfer.
inline std::string request_answer_head(int32_t ndx, unsigned flags = 0x8000, int protocol = 29) {
    return i32(ndx) + (protocol >= 29 ? short16(flags) : std::string());
}

inline std::string end_of_phases(int protocol = 29) {
    return protocol >= 29 ? i32(-1) + i32(-1) + i32(-1) : i32(-1) + i32(-1);
}

} // namespace vomra::test
