// The batch drivers run through the real binary against a loopback port
// where nothing listens (or against vomrad, for the endings a server causes):
// how many sessions start, which code the run ends with, and that no
// temporary list is left behind on any of these endings.
#include <filesystem>
#include <gtest/gtest.h>

#include "run.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vomra::test;
namespace fs = std::filesystem;

namespace {

const std::string k_bin = VOMRAUTIL_BIN;
const std::string k_device = "--device-id=DV261234567890QZX700000000000";
const std::string k_refused = "vomra: failed to connect to 127.0.0.1: Connection refused (111)\n";

struct Client {
    TempDir dir;
    RunResult run(std::vector<std::string> args) {
        args.insert(args.begin(), k_bin);
        RunOptions o;
        o.cwd = dir.path;
        o.env["KLQ_TEMP_DIR"] = dir / "tmp";
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
        return run_program(args, o);
    }
    void list(int n, const std::string &extra = "") {
        std::string text;
        for (int i = 0; i < n; ++i)
            text += "f" + std::to_string(i) + "\n";
        write_file(dir / "list", text + extra);
    }
    size_t leftovers() {
        size_t n = 0;
        if (fs::exists(dir / "tmp"))
            for (const auto &e : fs::recursive_directory_iterator(dir / "tmp"))
                n += e.is_regular_file();
        return n;
    }
    static size_t count(const std::string &text, const std::string &what) {
        size_t n = 0;
        for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; p += what.size())
            ++n;
        return n;
    }
};

TEST(BatchCli, UploadSessions) {
    struct Case {
        int entries;
        const char *who_fails; // the batch whose session fails to connect
    } cases[] = {{1500, "batch.cpp("}, {10, "clientserver.cpp("}};
    for (const Case &c : cases) {
        Client r;
        fs::create_directories(r.dir / "src");
        r.list(c.entries);
        RunResult res = r.run(
            {"--files-from=" + r.dir / "list", k_device, "--port=1", r.dir / "src", "u@127.0.0.1::home/"});
        EXPECT_EQ(res.status, 10) << res.err;
        // One session tried to connect: a child for 1500 entries (and the
        // run stopped with its code), the parent itself for 10.
        EXPECT_EQ(Client::count(res.err, k_refused), 1u) << res.err;
        EXPECT_NE(res.err.find(c.who_fails), std::string::npos) << res.err;
        EXPECT_EQ(r.leftovers(), 0u);
    }
}

TEST(BatchCli, RestoreListSessionFails) {
    Client r;
    r.list(3);
    RunResult res = r.run(
        {"--files-from=" + r.dir / "list", k_device, "--port=1", "u@127.0.0.1::home/x", r.dir / "dest"});
    EXPECT_EQ(res.status, 10) << res.err;
    EXPECT_EQ(Client::count(res.err, k_refused), 1u) << res.err;
    EXPECT_EQ(r.leftovers(), 0u);
}

TEST(BatchCli, BlankLineInTheList) {
    Client r;
    fs::create_directories(r.dir / "src");
    write_file(r.dir / "list", "a\n\nb\n");
    RunResult res =
        r.run({"--files-from=" + r.dir / "list", k_device, "--port=1", r.dir / "src", "u@127.0.0.1::home/"});
    EXPECT_EQ(res.status, 0);
    EXPECT_EQ(res.err, "invalid entry found in --files-from file\n");
    EXPECT_EQ(res.out, "");
    EXPECT_EQ(r.leftovers(), 0u);
}

// A session that ends with a plain exit of status 0 still removes the lists.
TEST(BatchCli, PlainEndingsOfTheSessionRemoveTheLists) {
    struct Case {
        std::vector<std::string> server_args, client_args;
        std::string err;
    } cases[] = {
        {{"--exit-reply"}, {}, ""},                                      // "@VOMRAD: EXIT"
        {{}, {"--trash"}, "\nInvalid command for upload.\n\n"},          // a failed argument check
    };
    for (const Case &c : cases) {
        VomradServer server(c.server_args);
        ASSERT_TRUE(server.started());
        ASSERT_EQ(server.add_account({.user = "u", .password = "pw"}).status, 0);
        Client r;
        fs::create_directories(r.dir / "src");
        r.list(3);
        write_file(r.dir / "pw", "pw\n");
        std::vector<std::string> args = {"--files-from=" + r.dir / "list", k_device,
                                         "--port=" + std::to_string(server.port()), "--password-file=" + r.dir / "pw"};
        args.insert(args.end(), c.client_args.begin(), c.client_args.end());
        args.push_back(r.dir / "src");
        args.push_back("u@127.0.0.1::home/");
        RunResult res = r.run(args);
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(res.err, c.err);
        EXPECT_EQ(r.leftovers(), 0u) << c.err;
    }
}

} // namespace
