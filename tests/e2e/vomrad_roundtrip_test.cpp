// The real client against vomrad: a backup, a second backup with nothing
// changed, a changed file, the listings, a restore into an empty folder and
// one onto an older copy; the restored bytes equal the source.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

struct RoundTrip {
    VomradServer server;
    TempDir dir;
    std::string src;

    RoundTrip() {
        EXPECT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "my key 1"}).status,
                  0);
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", "my key 1\n");
        src = dir / "src";
        fs::create_directories(src + "/docs/sub dir");
        write_file(src + "/docs/empty", "");
        write_file(src + "/docs/one", "1");
        write_file(src + "/docs/b32768", bytes_of(32768, 1));
        write_file(src + "/docs/b32769", bytes_of(32769, 2));
        write_file(src + "/docs/sub dir/b70000 &<>'\"", bytes_of(70000, 3));
        write_file(src + "/docs/sub dir/big", bytes_of(3 << 20, 4));
        std::string list;
        for (const auto &e : fs::recursive_directory_iterator(src))
            if (e.is_regular_file()) list += e.path().string() + "\n";
        write_file(dir / "list", list);
    }

    RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {
            VOMRAUTIL_BIN, "--password-file=" + dir / "pw", "--pvt-key=" + dir / "key",
            "--device-id=DV261234567890QZX700000000000", "--port=" + std::to_string(server.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path;
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
        return run_program(argv, o);
    }
    RunResult backup() { return run({"--files-from=" + dir / "list", "/", "alice@127.0.0.1::home/"}); }
    RunResult restore(const std::string &dest) {
        return run({"--files-from=" + dir / "list", "alice@127.0.0.1::home/", dest});
    }
    // The restored copy of the source below `dest`.
    bool same_tree(const std::string &dest) {
        for (const auto &e : fs::recursive_directory_iterator(src)) {
            if (!e.is_regular_file()) continue;
            const std::string copy = dest + e.path().string();
            if (!fs::exists(copy) || read_file(copy) != read_file(e.path().string())) {
                const std::string a = read_file(copy), b = read_file(e.path().string());
                size_t at = 0;
                while (at < a.size() && at < b.size() && a[at] == b[at])
                    ++at;
                ADD_FAILURE() << copy << " differs from byte " << at << " (sizes " << a.size() << ", "
                              << b.size() << ")";
                return false;
            }
        }
        return true;
    }
};

TEST(VomradWithClient, BackupListRestoreRoundTrip) {
    RoundTrip t;
    ASSERT_TRUE(t.server.started());
    RunResult first = t.backup();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(t.server.wait_for_log([](const std::string &l) {
        return l.find("backup: 6 stored, 0 in sync, 0 refused") != std::string::npos;
    }));

    // Nothing changed: every file is reported in sync and nothing is stored.
    RunResult again = t.backup();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(t.server.wait_for_log([](const std::string &l) {
        return l.find("backup: 0 stored, 6 in sync, 0 refused") != std::string::npos;
    }));

    // The listing names every stored item.
    RunResult list = t.run({"--auth-list", "alice@127.0.0.1::home" + t.src + "/docs/"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("[F] [      70000] [  1] ["), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(t.src + "/docs/sub dir/big\n"), std::string::npos) << list.out;

    // An empty folder gets the tree back byte for byte.
    RunResult restored = t.restore(t.dir / "restore");
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(t.same_tree(t.dir / "restore"));

    // One byte changed in the middle of the big file: a new version made of
    // about one new chunk.
    const std::string big = t.src + "/docs/sub dir/big";
    fs::create_directories(t.dir / "older" + t.src);
    fs::copy(t.src + "/docs", t.dir / "older" + t.src + "/docs", fs::copy_options::recursive);
    std::string content = read_file(big);
    content[content.size() / 2] ^= 0x5A;
    write_file(big, content);
    // Size and time decide what changed: the new content gets a later time,
    // the older copy an old one, so that neither looks current.
    fs::last_write_time(big, fs::last_write_time(big) + std::chrono::seconds(60));
    for (const auto &e : fs::recursive_directory_iterator(t.dir / "older"))
        if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type{});
    RunResult changed = t.backup();
    ASSERT_EQ(changed.status, 0) << changed.err;
    EXPECT_TRUE(t.server.wait_for_log(
        [](const std::string &l) { return l.find("big version 2 (96 chunks, ") != std::string::npos; }));
    const std::string log = t.server.log();
    const size_t at = log.find("big version 2 (96 chunks, ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoll(log.substr(at + 26)), 40000) << log.substr(at, 80); // one chunk of new bytes

    // The older copy is brought up to date from the new version.
    RunResult delta = t.restore(t.dir / "older");
    ASSERT_EQ(delta.status, 0) << delta.err;
    EXPECT_TRUE(t.same_tree(t.dir / "older"));
    EXPECT_EQ(t.server.stderr_text(), "");
    EXPECT_TRUE(t.server.log_texts("violation").empty());
}

} // namespace
