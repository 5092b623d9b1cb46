// vomrad's reading of the remote argument vector and of item paths.
#include <gtest/gtest.h>

#include "server_args.h"
#include "store.h"

using namespace vomra::vomrad;

namespace {

// Each vector must come out as one operation plus the name of the option that chose it; a plain
// transfer has an empty name. The place in the vector does not decide: --create-dir=/x stands
// before --search and still loses to it. A rename is named after --new-path when --old-path is
// absent.
TEST(VomradArgs, OperationAndValues) {
    struct Case {
        std::vector<std::string> argv;
        ServerOp op;
        const char *op_name;
    } cases[] = {
        {{"--server", "-vtrR", "-B32768", "--timeout=900", "--inplace", "."}, ServerOp::Transfer, ""},
        {{"--server", "--sender", "--create-dir=/a b", ".", "pelmora/"}, ServerOp::CreateDir, "--create-dir"},
        {{"--server", "--sender", "--old-path=/a", "--new-path=/b", "."}, ServerOp::Rename, "--old-path"},
        {{"--server", "--new-path=/b", "."}, ServerOp::Rename, "--new-path"},
        // The client's dispatch order decides: a search comes before create-dir.
        {{"--server", "--create-dir=/x", "--search", "."}, ServerOp::Other, "--search"},
        {{"--server", "--pvtkey-validate=1", "--create-dir=/x", "."},
         ServerOp::PvtKeyValidate,
         "--pvtkey-validate"},
        {{"--server", "--nick-update", "--create-dir=/x", "."}, ServerOp::Bucket, "--nick-update"},
        {{"--server", "--files-from", "/srv/list", "--from0", "."}, ServerOp::Transfer, ""},
    };
    for (const Case &c : cases) {
        std::string err;
        auto r = parse_remote_args(c.argv, err);
        // Stops before r is dereferenced below, and prints the parser's own reason for the
        // refusal.
        ASSERT_TRUE(r.has_value()) << err;
        EXPECT_EQ(r->op, c.op) << c.op_name;
        EXPECT_EQ(r->op_name, c.op_name);
        // The vector is handed back word for word, including the options that chose nothing.
        EXPECT_EQ(r->argv, c.argv);
    }
    std::string err;
    auto r = parse_remote_args(
        {"--server", "--sender", "--xml-output", "--web-res", "--create-dir=/a=b", ".", "p/"}, err);
    ASSERT_TRUE(r.has_value());
    // The value is what follows the first equals sign, so a later one stays part of it.
    EXPECT_EQ(r->create_dir, "/a=b");
    EXPECT_TRUE(r->sender && r->xml_output && r->web_res);
    EXPECT_EQ(r->remote_path, "p/");
}

// Arguments are counted from 1 with --server as the first, so the entry after it is "argument 2".
// The digit in -v1 is refused although -B32768 passes in the test above. The long argument exceeds
// k_max_arg_len by the four bytes of "--x=".
TEST(VomradArgs, RefusedVectors) {
    struct Case {
        std::vector<std::string> argv;
        const char *err;
    } cases[] = {
        {{}, "empty argument list"},
        {{"--sender", "--server", "."}, "the argument list does not start with --server"},
        {{"--server"}, "no \".\" entry"},
        {{"--server", ".", "a", "b"}, "more than one path after \".\""},
        {{"--server", "x", "."}, "argument 2 is not an option"},
        {{"--server", "-", "."}, "argument 2 is not an option"},
        {{"--server", "-v1", "."}, "argument 2 is not an option"},
        {{"--server", "--=x", "."}, "argument 2 is not an option"},
        {{"--server", "---x", "."}, "argument 2 is not an option"},
        {{"--server", "--files-from", "."}, "--files-from without a list name"},
        {{"--server", "--create-dir", "."}, "--create-dir without a value"},
        {{"--server", "--x=" + std::string(k_max_arg_len, 'a'), "."}, "argument 2 is too long"},
        {std::vector<std::string>(k_max_args + 1, "--server"), "too many arguments"},
    };
    for (const Case &c : cases) {
        std::string err;
        EXPECT_FALSE(parse_remote_args(c.argv, err).has_value()) << c.err;
        EXPECT_EQ(err, c.err);
    }
}

// An empty result means there is no item path, and the root gives it too. ".." is refused, not
// resolved: "/a/../b" does not become "/b". A name may have 255 bytes, not 256. The explicit
// length 4 keeps the zero byte, at which a plain literal would end.
TEST(VomradStore, ItemPaths) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"/a/b", "/a/b"},
        {"a//b/./", "/a/b"},
        {"/a b/\xC3\xA9", "/a b/\xC3\xA9"},
        {"", ""},
        {"/", ""},
        {"/./.", ""},
        {"/a/../b", ""},
        {"..", ""},
        {"/a\tb", "/a\tb"}, // control bytes are part of a name
        {"/a\x7f/\x01\n", "/a\x7f/\x01\n"},
        {std::string("/a\0b", 4), ""},
        {"/" + std::string(255, 'n'), "/" + std::string(255, 'n')},
        {"/" + std::string(256, 'n'), ""},
        {std::string(4096, 'a'), ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(normalise_item_path(c.in), c.out) << c.in;
}

} // namespace
