// vomrad's management operations given malformed requests by the scripted
// client: every length is checked before anything is read, the session ends
// with the violation in the log, and the server goes on serving.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "protect/cipher.h"
#include "report_capture.h"
#include "transfer/io.h"
#include "transfer/wire.h"
#include "vomrad_client.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vomra;
using namespace vomra::test;

namespace {

std::string ints(std::initializer_list<int32_t> v) {
    std::string b;
    for (int32_t x : v)
        append_int32(b, x);
    return b;
}

// A cleaning list of `lines` lengths of `n` bytes, each line but the last
// with its bytes.
std::string cleaning_list(int lines, int32_t n) {
    std::string b;
    for (int i = 0; i < lines; ++i) {
        append_int32(b, n);
        if (i + 1 < lines) b += std::string(size_t(n), 'p');
    }
    return b;
}

TEST(VomradOperations, MalformedRequestsAreViolations) {
    ReportCapture capture;
    Initialize_generate_hash_for_send_msg();
    VomradServer server;
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    struct Case {
        std::string op;      // the selecting option ("" : the integrity list before the arguments)
        std::string bytes;   // the request
        std::string violation;
        int valkey = 0; // with `op` "": the key-validation code of the login (0: operation code 33)
    } cases[] = {
        {"--attrib-ornt2", ints({100000}), "attribute record: a framed string of 100000 bytes"},
        {"--share-id2", ints({0}), "share-id record: a framed string of 0 bytes"},
        {"--attrib-ornt3", ints({16}) + std::string(16, 'x') + ints({-7}), "orientation record: a framed string of -7 bytes"},
        {"--items-status3", ints({70000, 1}), "item status: a coded chunk of 70000 bytes"},
        {"--sync-check", ints({20, 5}), "sync check: a coded chunk of 20 bytes"},
        {"--verify-files2", ints({-5}), "verify list: a framed string of -5 bytes"},
        {"--checksum-check", ints({9000}), "checksum check: a string of 9000 bytes"},
        {"--create-link", ints({5}) + "xxxxx", "link request: unknown form"},
        {"--mdt-check", ints({-4}), "link request: a record of -4 bytes"},
        {"--create-bucket", ints({100000}), "bucket creation: a framed string of 100000 bytes"},
        {"--link-bucket", ints({-1}), "bucket link: a framed string of -1 bytes"},
        {"", ints({9000}), "integrity list: a string of 9000 bytes"},
        {"--attrib-ornt2", "", "vomra: connection unexpectedly closed"},
        // 8192 lines of 8192 bytes fill the request; the length of one more
        // line passes it.
        {"", cleaning_list(8193, 8192), "clean-versions: a request of more than 67108864 bytes", 56},
    };
    for (const Case &c : cases) {
        const size_t before = server.log_texts("violation").size();
        ScriptedClient cl(server.port());
        if (c.op.empty()) {
            const int code = c.valkey ? 0 : 33;
            EXPECT_EQ(cl.full_login({.password = "pw", .defaultkey = code, .valkey = c.valkey}).back(),
                      "@VOMRAD: OK");
        } else {
            EXPECT_EQ(cl.full_login({.password = "pw"}).back(), "@VOMRAD: OK");
            cl.send_args({"--server", "--sender", "--device-id=1234567890", c.op, ".", "pelmora/"});
            const bool bucket = c.op == "--create-bucket" || c.op == "--link-bucket";
            EXPECT_EQ(cl.acceptance(bucket ? 2 : 3), "") << c.op;
        }
        cl.raw(c.bytes);
        shutdown(cl.fd(), SHUT_WR);
        EXPECT_EQ(read_to_eof(cl.fd()), "") << c.op;
        const auto v = server.log_texts("violation");
        ASSERT_GT(v.size(), before) << c.violation;
        EXPECT_EQ(v[before].rfind(c.violation, 0), 0u) << v[before];
    }
    ScriptedClient still(server.port());
    EXPECT_EQ(still.full_login({.password = "pw"}).back(), "@VOMRAD: OK");
    server.expect_healthy();
}

} // namespace
