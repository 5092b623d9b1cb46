// A scripted server for the operation handlers of ops/: the client end of a
// socket pair is the session (registered with the stream layer), the peer end
// is driven by the test, usually from a thread, with the element forms of the
// replies coded under the session's login pair. The report channels go to
// files (ReportCapture); the settings start from their defaults.
#pragma once

#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "ops/listfile.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report_capture.h"
#include "socket_pair.h"
#include "transfer/io.h"
#include "transfer/wire.h"

namespace vomra::test {

struct OpsPeer {
    ReportCapture cap; // first: it resets the settings
    SocketPair link;

    OpsPeer() {
        set_io_timeout(0);
        EXPECT_TRUE(derive_aes_keys("peer challenge", "peer challenge", &aes_key_login_enc, &aes_key_login_dec));
        // A script that waits for bytes the client never sends fails instead of hanging.
        timeval tv{10, 0};
        setsockopt(link.p, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        opt.files_from = "list";
    }
    ~OpsPeer() { set_list_reader_for_tests(nullptr); }

    int c() const { return link.c; }

    // --- What the client sent.
    int32_t get_int() {
        const std::string b = link.recv(4);
        return b.size() == 4 ? get_int32(reinterpret_cast<const unsigned char *>(b.data())) : -999;
    }
    int64_t get_longint() {
        const int32_t v = get_int();
        if (v != -1) return v;
        const std::string b = link.recv(8);
        return b.size() == 8 ? get_int64(reinterpret_cast<const unsigned char *>(b.data())) : -999;
    }
    std::string get_bytes(int32_t n) { return n > 0 ? link.recv(static_cast<size_t>(n)) : std::string(); }
    std::string get_plain() { return get_bytes(get_int()); }
    std::string get_framed() {
        std::string coded = get_plain(), plain;
        return decrypt_command_parameter(coded, plain, false, aes_key_login_dec) > 0 ? plain : "<undecryptable>";
    }
    // A coded chunk after its length int `n`.
    std::string get_chunk(int32_t n) {
        const int32_t clen = get_int();
        const std::string coded = get_bytes(n);
        std::vector<unsigned char> plain(1 << 20);
        const int len = decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()),
                                                static_cast<int>(coded.size()), plain.data(), clen,
                                                static_cast<int>(plain.size()), aes_key_login_dec);
        return len < 0 ? "<undecodable>" : std::string(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(len));
    }

    // --- Replies.
    void put(const std::string &bytes) { link.send(bytes); }
    void put_int(int32_t v) {
        std::string b;
        append_int32(b, v);
        put(b);
    }
    void put_plain(const std::string &t) {
        put_int(static_cast<int32_t>(t.size()));
        put(t);
    }
    void put_framed(const std::string &t) {
        std::string coded;
        ASSERT_GT(encrypt_params(t, coded, false, aes_key_login_enc), 0);
        put_plain(coded);
    }
    static std::string text_form(const std::string &t) {
        std::string coded;
        encrypt_params(t, coded, true, aes_key_login_enc);
        return coded;
    }
    void put_text_line(const std::string &t) { put(text_form(t) + "\n"); }
    void put_chunk(const std::string &t) {
        std::vector<unsigned char> coded(65536);
        int clen = 0;
        const int len = compress_encrypt_data(reinterpret_cast<const unsigned char *>(t.data()),
                                              static_cast<int>(t.size()), coded.data(), &clen, 65536,
                                              aes_key_login_enc, true);
        ASSERT_GT(len, 0);
        put_int(len);
        put_int(clen);
        put(std::string(reinterpret_cast<char *>(coded.data()), static_cast<size_t>(len)));
    }

    // Runs `script` as the server while `client` runs here.
    void run(const std::function<void()> &client, const std::function<void(OpsPeer &)> &script) {
        std::thread server([&] { script(*this); });
        client();
        server.join();
    }
};

// A list reader that hands out `list_text` with the state `list_state`.
inline ListStatus list_state = ListStatus::ok;
inline std::string list_text;
inline ListFile scripted_list(const std::string &) { return ListFile{list_state, list_text}; }
inline void use_list(ListStatus st, const std::string &text = "") {
    list_state = st;
    list_text = text;
    set_list_reader_for_tests(scripted_list);
}

} // namespace vomra::test
