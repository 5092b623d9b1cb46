// Portable runs whose key comes from a login at vomrad, and the store
// hand-over through vomrad: a store imported into an account restores the
// same bytes from the server; account files exported into a store restore
// the same bytes from the store.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The ten digits of k_device_number stand inside this id, right behind its first four characters.
// "--device-id" takes the whole id and "--db-store" the digits, and the verification prints the
// digits when given the whole id, so the two constants have to change together.
constexpr const char *k_device = "DV261234567890QZX700000000000";
constexpr const char *k_device_number = "1234567890";

// One account at a server of its own, a source tree below src/ and a folder that can serve as the
// server's drive. Member order matters: drive is built from dir, and as members are destroyed in
// reverse order, the server goes before dir.
struct Account {
    TempDir dir;
    std::string drive = dir / "drive";
    std::unique_ptr<VomradServer> server;
    std::vector<std::pair<std::string, std::string>> files; // name below src/, content

    // Without a drive the folder is still created and just the "--drive-root" option is left out.
    // The check in here is an EXPECT because an ASSERT returns from its function, which a
    // constructor does not allow; a test therefore asks started() itself.
    explicit Account(bool with_drive = true) {
        fs::create_directories(drive);
        fs::create_directories(dir / "src");
        std::vector<std::string> extra;
        if (with_drive) extra = {"--drive-root", drive};
        server = std::make_unique<VomradServer>(extra);
        EXPECT_EQ(server->add_account({.user = "alice", .password = "pw 1", .private_key = "hand key 1"}).status, 0);
        // These two files must repeat the password and key given to add_account above, since run()
        // hands them to the client for its login.
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", "hand key 1\n");
    }
    // The chmod makes the mode exact, whatever the umask did when the file was created. A name
    // added twice would be listed twice, with the older content still expected, so use a new name
    // per call.
    void add(const std::string &name, const std::string &content, mode_t mode = 0644) {
        const std::string path = dir / ("src/" + name);
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, content);
        chmod(path.c_str(), mode);
        files.emplace_back(name, content);
    }
    std::string list(const std::string &name, const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        write_file(dir / name, text);
        return dir / name;
    }
    // With the prefix "/STORE/" the file "docs/small" becomes "/STORE/docs/small", so one set of
    // files serves source, store and account lists.
    std::vector<std::string> names(const std::string &prefix) const {
        std::vector<std::string> out;
        for (const auto &f : files)
            out.push_back(prefix + f.first);
        return out;
    }
    // The four variables are taken out of the environment so that settings of whoever runs the
    // tests cannot reach the client.
    RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--password-file=" + dir / "pw", "--pvt-key=" + dir / "key",
                                         "--port=" + std::to_string(server->port())};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path;
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
        o.timeout_seconds = 300;
        return run_program(argv, o);
    }
    // The files below `root` + `prefix` hold the source bytes and modes.
    void expect_files(const std::string &root, const std::string &prefix) {
        // A failed ASSERT in here leaves this function, not the calling test: a missing copy ends
        // the comparison and the test goes on.
        for (const auto &[name, content] : files) {
            const std::string copy = root + prefix + name;
            ASSERT_TRUE(fs::exists(copy)) << copy;
            // Comparing inside EXPECT_TRUE keeps up to 300000 bytes of content out of a failure
            // message.
            EXPECT_TRUE(read_file(copy) == content) << copy;
            struct stat a {}, b {};
            stat(copy.c_str(), &a);
            stat((dir / ("src/" + name)).c_str(), &b);
            EXPECT_EQ(a.st_mtime, b.st_mtime) << copy;
            EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << copy;
        }
    }
};

TEST(PortableWithLogin, BackupAndRestoreInBatchesOfAThousand) {
    Account a;
    ASSERT_TRUE(a.server->started());
    // 1005 small files and "big" make 1006 entries, which split into 1000 and 6, the two counts
    // looked for below.
    for (int i = 0; i < 1005; ++i)
        a.add("many/f" + std::to_string(i), "file " + std::to_string(i) + "\n");
    a.add("big", bytes_of(100000, 1), 0600);
    const std::string store = a.drive + "/STORE";
    RunResult b = a.run({"--portable", "--portable-dest=" + store, "--files-from=" + a.list("list", a.names("")),
                         a.dir / "src", "alice@127.0.0.1::home" + store});
    ASSERT_EQ(b.status, 0) << b.err;
    // One child made the first thousand, the parent the rest.
    EXPECT_TRUE(contains(b.out, "Number of files backed up 1000.")) << b.out;
    EXPECT_TRUE(contains(b.out, "Number of files backed up 6.")) << b.out;
    // The backup named the store itself as "--portable-dest"; a restore names the drive and lists
    // paths from there, so the copies land in out/STORE/.
    RunResult r = a.run({"--portable", "--portable-dest=" + a.drive,
                         "--files-from=" + a.list("rlist", a.names("/STORE/")), "alice@127.0.0.1::home" + store,
                         a.dir / "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    a.expect_files(a.dir / "out", "/STORE/");
    a.server->expect_healthy();
}

TEST(PortableHandOver, StoreToServerAndServerToStore) {
    Account a;
    ASSERT_TRUE(a.server->started());
    a.add("docs/small", "small file\n", 0640);
    a.add("docs/empty", "");
    a.add("docs/b32769", bytes_of(32769, 2), 0755);
    a.add("docs/sub/big", bytes_of(300000, 3));
    const std::string store = a.drive + "/STORE";
    ASSERT_EQ(a.run({"--portable", "--portable-dest=" + store, "--files-from=" + a.list("list", a.names("")),
                     a.dir / "src", "alice@127.0.0.1::home" + store})
                  .status,
              0);

    // Store to server: every listed store path becomes an item below
    // /imported; a name the store does not hold is counted with its reason.
    std::vector<std::string> entries = a.names("/STORE/");
    // Four entries exist and this fifth does not, giving the expected counts of 4 ported and 1
    // failed.
    entries.push_back("/STORE/docs/missing");
    const std::vector<std::string> to_server = {"--portable-to-server", std::string("--db-store=") + k_device_number,
                                                "--files-from=" + a.list("p2s", entries), "/",
                                                "alice@127.0.0.1::home/imported"};
    RunResult p2s = a.run(to_server);
    ASSERT_EQ(p2s.status, 0) << p2s.err;
    EXPECT_TRUE(contains(p2s.out, "ported [/STORE/docs/sub/big] as [/imported/docs/sub/big]\n")) << p2s.out;
    EXPECT_TRUE(contains(p2s.out, "Number of files ported [4]\n")) << p2s.out;
    EXPECT_TRUE(contains(p2s.out, "Number of files failed to port [1]\n")) << p2s.out;
    EXPECT_TRUE(contains(p2s.out, "Number of files \"No Such file or directory\"  [1]\n")) << p2s.out;
    EXPECT_TRUE(contains(p2s.out, "Number of files \"Invalid file for user\"  [0]\n")) << p2s.out;
    EXPECT_TRUE(contains(p2s.out, "End of operation\n")) << p2s.out;
    // The four items are at the server by now, so the same command counts them as in sync instead
    // of porting them.
    RunResult again = a.run(to_server);
    EXPECT_TRUE(contains(again.out, "Number of files in sync [4]\n")) << again.out;

    // A normal restore from the server gives the same bytes.
    RunResult restored = a.run({std::string("--device-id=") + k_device,
                                "--files-from=" + a.list("slist", a.names("/imported/")), "alice@127.0.0.1::home/",
                                a.dir / "from_server"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    a.expect_files(a.dir / "from_server", "/imported/");

    // Server to store: the items become a new store, which a portable
    // restore reads back.
    RunResult s2p = a.run({"--server-to-portable", std::string("--db-store=") + k_device_number,
                           "--files-from=" + a.list("s2p", a.names("/imported/")), "alice@127.0.0.1::home/", "/EXP"});
    ASSERT_EQ(s2p.status, 0) << s2p.err;
    EXPECT_TRUE(contains(s2p.out, "Number of files ported [4]\n")) << s2p.out;
    EXPECT_FALSE(contains(s2p.out, "\"No Such file or directory\"")) << s2p.out;
    RunResult back = a.run({"--portable", "--portable-dest=" + a.drive,
                            "--files-from=" + a.list("xlist", a.names("/EXP/imported/")),
                            "alice@127.0.0.1::home" + a.drive + "/EXP", a.dir / "from_store"});
    ASSERT_EQ(back.status, 0) << back.err;
    a.expect_files(a.dir / "from_store", "/EXP/imported/");

    // The verification answers from the catalogue.
    RunResult verify = a.run({std::string("--device-id=") + k_device, "--verify-account",
                              "--files-from=" + a.list("vlist", {"/imported/docs/b32769", "/nothing/here"}), "/",
                              "alice@127.0.0.1::home/"});
    ASSERT_EQ(verify.status, 0) << verify.err;
    EXPECT_TRUE(contains(verify.out, std::string("[VERIFIED] [") + k_device_number + "] [32769] [")) << verify.out;
    EXPECT_TRUE(contains(verify.out, "[NOT FOUND] [/nothing/here]\n")) << verify.out;
    EXPECT_TRUE(contains(verify.out, "End of operation\n")) << verify.out;
    a.server->expect_healthy();
}

TEST(PortableHandOver, RefusesWhatLiesOutsideTheDrive) {
    struct Case {
        const char *what;
        bool with_drive;
        const char *local;
        const char *reason;
    } cases[] = {
        {"no drive attached", false, "/", "Transport endpoint is not connected"},
        {"a path above the drive", true, "/../..", "Transport endpoint is not connected"},
    };
    // A fresh Account per case, because the drive is settled by the server's start options.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Account a(c.with_drive);
        ASSERT_TRUE(a.server->started());
        RunResult r = a.run({"--portable-to-server", std::string("--db-store=") + k_device_number,
                             "--files-from=" + a.list("l", {"/STORE/x"}), c.local, "alice@127.0.0.1::home/in"});
        // A refusal does not change the exit status; it is told per entry and in the count for its
        // reason.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, std::string("not ported [/STORE/x]: ") + c.reason)) << r.out;
        EXPECT_TRUE(contains(r.out, "Number of files \"" + std::string(c.reason) + "\"")) << r.out;
        a.server->expect_healthy();
    }
}

} // namespace
