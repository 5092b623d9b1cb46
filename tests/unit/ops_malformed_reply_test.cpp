// Malformed replies to the list, verification and device requests: a length
// no reply of its kind may have (checked before anything is allocated), a
// record that does not decode, a line longer than its bound, or a stream that
// ends inside a record. Each ends the run with its report and code; none
// aborts or hangs.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "ops/devices.h"
#include "ops/items.h"
#include "ops/verify.h"
#include "ops_peer.h"
#include "util/settings.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// The largest power of two that a signed 32-bit int holds, so it arrives as a positive length and
// only an upper bound can refuse it.
constexpr int32_t k_huge = 1 << 30;

struct MalformedCase {
    const char *name;
    std::function<void()> setup;             // settings and list before the request
    // A plain function pointer, so handlers that take a single descriptor are wrapped by one_fd
    // below.
    void (*handler)(int f_in, int f_out);    // the request, on the scripted session
    std::function<void(OpsPeer &)> reply;    // the reply bytes, put before the request runs
    bool cut;                                // the server closes after the reply bytes
    int code;                                // the exit code
    // A regular expression, hence the escaped parentheses. A leading ^ ties it to the start of the
    // error output, so no other report may come first.
    const char *report;                      // the start of what the run reports on stderr
};

// Instantiated with a handler, it yields a function of the two-descriptor type that MalformedCase
// holds; the second descriptor is ignored, as a session uses one socket for both directions.
template <void (*h)(int)> void one_fd(int f_in, int) { h(f_in); }

// The two ints that precede a chunk: first the number of coded bytes that follow, then the
// compressed length that decoding needs.
std::string chunk_header(int32_t n, int32_t clen) {
    std::string b;
    append_int32(b, n);
    append_int32(b, clen);
    return b;
}

const MalformedCase k_cases[] = {
    {"device list: server root of 2^30 bytes", [] {}, one_fd<read_all_deviceid>,
     [](OpsPeer &p) { p.put_int(k_huge); }, false, 23, "^Decryption failed read_all_deviceid "},
    {"device list: device id with a negative length", [] {}, one_fd<read_all_deviceid>,
     [](OpsPeer &p) {
         // A well-formed first record takes the handler past the server root, so the negative
         // length is met at the device id.
         p.put_framed("D00000000000000000001");
         p.put_int(-7);
     },
     false, 23, "^Decryption failed read_all_deviceid "},
    {"device list: the stream ends inside a record", [] {}, one_fd<read_all_deviceid>,
     [](OpsPeer &p) {
         p.put_framed("D00000000000000000001");
         // 40 bytes are promised but only 5 follow; with `cut` set, the handler meets the end of
         // the stream in the middle of the record.
         p.put_int(40);
         p.put("short");
     },
     true, 12, "connection unexpectedly closed"},
    {"device list: closing text line beyond its bound", [] {}, one_fd<read_all_deviceid>,
     [](OpsPeer &p) {
         p.put_int(-1);
         // No newline among the 6000 bytes and the stream stays open, so a reader without a bound
         // would wait forever.
         p.put(std::string(6000, 'A'));
     },
     false, 23, "^Decryption failed read_all_deviceid "},
    {"bucket link: server root path of 2^30 bytes", [] { opt.link_bucket = 1; },
     one_fd<process_create_bucket_request>,
     [](OpsPeer &p) {
         // The -1 passes the first length field, so that the oversized length is met in the
         // second.
         p.put_int(-1);
         p.put_int(k_huge);
     },
     false, 23, "^decrypt_command_parameter error process_create_bucket_request "},
    {"bucket creation: error text of 2^30 bytes", [] { opt.create_bucket = 1; },
     one_fd<process_create_bucket_request>, [](OpsPeer &p) { p.put_int(k_huge); }, false, 23,
     "^decrypt_command_parameter error process_create_bucket_request "},
    {"nick name: error text of 2^30 bytes", [] { opt.nick_name = "n"; }, one_fd<process_nick_name_update_request>,
     [](OpsPeer &p) { p.put_int(k_huge); }, false, 23, "^error in decryption devices "},
    {"device list rebuild: report of 2^30 bytes", [] {}, one_fd<process_recreate_device_list>,
     [](OpsPeer &p) { p.put_int(k_huge); }, false, 12,
     "^@ERROR: malformed reply from the server \\(process_recreate_device_list\\)"},
    {"item status: chunk of 2^30 bytes", [] { use_list(ListStatus::ok, "/a\n"); }, process_item_status,
     [](OpsPeer &p) { p.put(chunk_header(k_huge, 10)); }, false, 23, "^\ndecompression failed"},
    {"item status: -3 with an error string of 2^30 bytes", [] { use_list(ListStatus::ok, "/a\n"); },
     process_item_status,
     [](OpsPeer &p) {
         // The status -3 announces an error string, whose length is the value under test; the
         // chunk case above tests the first int instead.
         p.put_int(-3);
         p.put_int(k_huge);
     },
     false, 12, "^@ERROR: malformed reply from the server \\(process_item_status\\)"},
    {"item status: the stream ends inside a chunk", [] { use_list(ListStatus::ok, "/a\n"); }, process_item_status,
     [](OpsPeer &p) { p.put(chunk_header(64, 10) + "0123456789"); }, true, 12, "connection unexpectedly closed"},
    {"sync check: -3 with a negative length", [] { use_list(ListStatus::ok, ""); }, process_sync_check_request,
     [](OpsPeer &p) {
         p.put_int(-3);
         // Together with the huge length in the item status case, this covers both sides of the
         // permitted range for an error string after -3.
         p.put_int(-100);
     },
     false, 12, "^@ERROR: malformed reply from the server \\(process_sync_check_request\\)"},
    {"metadata check: verdict record of 2^30 bytes", [] { use_list(ListStatus::ok, ""); }, process_mdt_request,
     [](OpsPeer &p) { p.put_int(k_huge); }, false, 12,
     "^@ERROR: malformed reply from the server \\(process_mdt_request\\)"},
    {"checksum check: chunk of 2^30 bytes", [] { use_list(ListStatus::ok, "x\n"); }, process_checksum_request,
     [](OpsPeer &p) { p.put(chunk_header(k_huge, 10)); }, false, 23, "^\ndecompression failed"},
    {"checksum check: chunk that does not decode", [] { use_list(ListStatus::ok, "x\n"); }, process_checksum_request,
     [](OpsPeer &p) { p.put(chunk_header(32, 20) + std::string(32, 'z')); }, false, 23, "^\ndecompression failed"},
    {"verification: chunk of 2^30 bytes", [] {
         opt.verify_files = 2;
         use_list(ListStatus::ok, "/a\n");
     },
     verifyfiles2_input_files_list, [](OpsPeer &p) { p.put(chunk_header(k_huge, 10)); }, false, 23,
     "^\ndecompression failed"},
    {"verification: error line beyond its bound", [] {
         opt.verify_files = 2;
         use_list(ListStatus::ok, "/a\n");
     },
     verifyfiles2_input_files_list,
     [](OpsPeer &p) {
         p.put_int(-1);
         // Unlike the closing line of the device list, this line does end with a newline, but only
         // after 6000 bytes, so its length alone is the reason to refuse it.
         p.put(std::string(6000, 'A') + "\n");
     },
     false, 23, "^Decryption failed display_verify_files_info "},
    {"integrity list: report of 2^30 bytes", [] {
         opt.integrity_check = 33;
         use_list(ListStatus::ok, "alice\n");
     },
     send_integrity_user_list, [](OpsPeer &p) { p.put_int(k_huge); }, false, 12,
     "^@ERROR: malformed reply from the server \\(send_integrity_user_list\\)"},
    {"attribute list: verdict line beyond its bound", [] { use_list(ListStatus::ok, "--F=/a\n--A=1\n"); },
     process_ornt_set_requests, [](OpsPeer &p) { p.put(std::string(6000, 'A') + "\n"); }, false, 23,
     "^Decryption failed  process_ornt_set_requests "},
    {"orientation records: the stream ends before the verdict",
     [] { use_list(ListStatus::ok, "--F=/a\n--T=1\n--D=2\n--L=3\n"); }, process_ornt3_set_requests,
     [](OpsPeer &) {}, true, 12, "connection unexpectedly closed"},
};

// EXPECT_EXIT runs its block in a child process, so a handler that ends the run does not end the
// test, and options set by one case do not reach the next.
TEST(MalformedRepliesDeath, EachEndsWithItsReportAndCode) {
    for (const MalformedCase &c : k_cases) {
        EXPECT_EXIT(
            {
                OpsPeer peer;
                report.errfile_fp = nullptr;
                c.setup();
                c.reply(peer);
                if (c.cut) shutdown(peer.link.p, SHUT_WR);
                c.handler(peer.c(), peer.c());
                exit(99); // a handler that returned took the reply as good
            },
            ::testing::ExitedWithCode(c.code), c.report)
            << c.name;
    }
}

// A details reply whose message cannot be read is a failure, never the
// success line.
TEST(MalformedReplies, DeviceDetailsMessageOfWrongLength) {
    // One length above the bound and one below zero; both must lead to the same failure line.
    for (int32_t n : {k_huge, -5}) {
        OpsPeer peer;
        peer.put_int(1);
        peer.put_int(n);
        // This handler returns instead of ending the process, so it is called directly, without a
        // child process.
        set_device_details(peer.c());
        EXPECT_EQ(peer.cap.out(), "Failed to update device details") << n;
    }
}

} // namespace
