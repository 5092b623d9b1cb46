// Backups and restores with the real client against the real vomrad: what
// is stored (read straight from the store), what comes back, deltas in both
// directions, batches, and the faults a server can cause.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utime.h>

#include "run.h"
#include "store_reader.h"
#include "vomrad_fixture.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

const std::string k_device_arg = "--device-id=DV261234567890QZX700000000000";
// The number the store files this client under, cut from the id above; the two constants must be
// changed together.
const std::string k_device = "1234567890";
const std::string k_key = "transfer test key";

std::string random_bytes(size_t n, unsigned seed) {
    // The same seed gives the same bytes on every platform, since the output of mt19937 is fixed
    // by the C++ standard. Tests use this to regenerate expected content instead of keeping it.
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A server with one account, and a world-accessible folder for the client's
// files, so the client can also run as an unprivileged user.
struct Fixture {
    VomradServer server;
    TempDir dir;
    std::string src, work;

    explicit Fixture(std::vector<std::string> server_args = {}) : server(std::move(server_args)) {
        VomradAccount a;
        a.user = "alice";
        a.password = "pw 1";
        a.private_key = k_key;
        EXPECT_EQ(server.add_account(a).status, 0);
        // When the client runs as uid 65534 it has to pass through this folder to reach the
        // password file, the key file and the sources. The work folder gets 0777 below because it
        // is the client's current directory.
        chmod(dir.path.c_str(), 0755);
        src = dir / "src";
        work = dir / "work";
        fs::create_directories(src);
        fs::create_directories(work);
        chmod(work.c_str(), 0777);
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", k_key + "\n");
    }
    std::string path(const std::string &rel) const { return src + "/" + rel; }
    void put(const std::string &rel, const std::string &content) {
        fs::create_directories(fs::path(path(rel)).parent_path());
        write_file(path(rel), content);
    }
    // A files-from list of absolute names.
    std::string list(const std::vector<std::string> &rels, const std::string &name = "list") {
        // The names are absolute because src is. Pass another file name to keep an earlier list
        // from being overwritten, as the tests with "first" and "one" do.
        std::string text;
        for (const std::string &r : rels)
            text += path(r) + "\n";
        write_file(dir / name, text);
        return dir / name;
    }
    RunResult client(std::vector<std::string> args, bool as_nobody = false, RunOptions o = {}) {
        std::vector<std::string> argv;
        // setpriv changes the user and then executes the client, so it must come first in the
        // command line. Switching users needs root, so callers set as_nobody only when geteuid()
        // is 0.
        if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(VOMRAUTIL_BIN);
        argv.push_back("--port=" + std::to_string(server.port()));
        argv.push_back("--password-file=" + dir.path + "/pw");
        argv.push_back("--pvt-key=" + dir.path + "/key");
        argv.push_back(k_device_arg);
        argv.insert(argv.end(), args.begin(), args.end());
        o.cwd = work;
        for (const char *v : {"KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"})
            o.unset_env.push_back(v);
        // Kept when the test set it itself, which
        // LongListRunsInBatchesAndLaterChildrenSkipThePasswordSources needs.
        if (!o.env.count("KLQ_PASSWORD")) o.unset_env.push_back("KLQ_PASSWORD");
        o.env["TZ"] = "UTC";
        o.timeout_seconds = 300;
        return run_program(argv, o);
    }
    RunResult backup(const std::string &list_file, std::vector<std::string> extra = {},
                     bool as_nobody = false, RunOptions o = {}) {
        extra.push_back("--files-from=" + list_file);
        // With "/" as the source and absolute names in the list, a file is stored under its full
        // path, which is what stored() looks up.
        extra.push_back("/");
        extra.push_back("alice@127.0.0.1::home/");
        return client(extra, as_nobody, o);
    }
    RunResult restore(const std::string &list_file, const std::string &dest,
                      std::vector<std::string> extra = {}) {
        extra.push_back("--files-from=" + list_file);
        extra.push_back("alice@127.0.0.1::home/");
        // The full path is recreated below dest: with dest "/t/out", the file "/t/src/a" comes
        // back as "/t/out/t/src/a". The tests therefore read dest + path(rel).
        extra.push_back(dest);
        return client(extra);
    }
    std::string stored(const std::string &rel) {
        std::string err;
        // Reads the server's store directly with the account's key, so a backup is checked without
        // relying on the client's own restore.
        auto f = read_stored_file(server.root(), "alice", k_device, path(rel), k_key, err);
        EXPECT_TRUE(f.has_value()) << rel << ": " << err;
        return f ? f->content : std::string("<missing>");
    }
    // Counts matching entries, not occurrences. The needle "stored " needs its trailing blank: the
    // summary "backup: 0 stored, 2 in sync" has a comma there and must not be counted.
    int log_count(const std::string &needle) const {
        int n = 0;
        for (const std::string &t : server.log_texts("operation"))
            if (t.find(needle) != std::string::npos) ++n;
        return n;
    }
    std::string last_log(const std::string &needle) const {
        std::string found;
        for (const std::string &t : server.log_texts("operation"))
            if (t.find(needle) != std::string::npos) found = t;
        return found;
    }
};

// Bytes in "(N chunks, M new bytes)" of the server's last "stored" line for `name`.
long new_bytes(const std::string &line) {
    size_t p = line.find(" chunks, ");
    // Skips the nine characters of " chunks, ", and stol stops at the blank after the number, so
    // "(3 chunks, 40000 new bytes)" gives 40000. Without the marker the result is -1, which fails
    // the test's check for more than 0.
    return p == std::string::npos ? -1 : std::stol(line.substr(p + 9));
}

long long summary_sent(const std::string &out) {
    // Searches from the end because the summary comes last, and a file name printed earlier might
    // contain the same word.
    size_t p = out.rfind("sent ");
    return p == std::string::npos ? -1 : std::stoll(out.substr(p + 5));
}
long long summary_received(const std::string &out) {
    size_t p = out.rfind(" received ");
    return p == std::string::npos ? -1 : std::stoll(out.substr(p + 10));
}

struct TreeFile {
    std::string rel, content;
};

std::vector<TreeFile> sample_tree() {
    std::vector<TreeFile> t;
    // The sizes sit around the 32768-byte block: empty, far below, exactly one block, one byte
    // more, and 70000, which is two blocks and 4464 bytes. The size is also the seed, so f100
    // equals random_bytes(100, 100).
    for (size_t n : {0, 1, 100, 32768, 32769, 70000})
        t.push_back({"sizes/f" + std::to_string(n), random_bytes(n, n)});
    t.push_back({"big/ten.bin", random_bytes(10 << 20, 10)});
    t.push_back({"names/with space.txt", "space\n"});
    t.push_back({"names/ütf8 ñ é.txt", "utf8\n"});
    t.push_back({"names/a&b<c>d'e\"f.txt", "specials\n"});
    t.push_back({"nested/a/b/c/deep.txt", "deep\n"});
    return t;
}

TEST(Backup, StoresEveryFileExactly) {
    Fixture fx;
    std::vector<std::string> rels;
    for (const TreeFile &f : sample_tree()) {
        fx.put(f.rel, f.content);
        rels.push_back(f.rel);
    }
    // The target is relative to the folder that holds the link, so it resolves to the sample file
    // of 100 bytes.
    symlink("sizes/f100", fx.path("link").c_str());
    rels.push_back("link");
    fx.put("locked.txt", "secret");
    chmod(fx.path("locked.txt").c_str(), 0);
    rels.push_back("locked.txt");
    // Mode 0 does not stop root from reading, so under root the client is run as another user;
    // otherwise locked.txt would simply be stored.
    const bool root = geteuid() == 0;
    RunResult r = fx.backup(fx.list(rels), {}, root);
    // One unreadable file turns the whole run into a partial one, status 23, while every sample
    // file must still be stored.
    EXPECT_EQ(r.status, 23) << r.err;
    EXPECT_NE(r.err.find("SFERROR " + fx.path("locked.txt") + ", Reason: Permission denied\n"),
              std::string::npos)
        << r.err;
    for (const TreeFile &f : sample_tree()) {
        // Empty files are not held to the progress line, but their stored content is still
        // checked.
        if (!f.content.empty()) {
            EXPECT_NE(r.out.find("] [" + fx.path(f.rel) + "] \n"), std::string::npos) << f.rel;
        }
        EXPECT_EQ(fx.stored(f.rel), f.content) << f.rel;
    }
    EXPECT_NE(r.out.find("\nsent "), std::string::npos);
}

TEST(Backup, UnchangedRunSendsNoDataAndOneChangedByteSendsAboutOneChunk) {
    Fixture fx;
    std::string big = random_bytes(10 << 20, 7);
    fx.put("big.bin", big);
    fx.put("small.txt", "small\n");
    const std::string list = fx.list({"big.bin", "small.txt"});
    ASSERT_EQ(fx.backup(list).status, 0);

    RunResult again = fx.backup(list);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fx.last_log("backup:"), "backup: 0 stored, 2 in sync, 0 refused, 0 skipped");
    EXPECT_LT(summary_sent(again.out), 20000);

    // Flips one bit at offset 5242880, the first byte of block 160 when counted in blocks of
    // 32768. The size stays the same.
    big[5 << 20] ^= 0x01;
    fx.put("big.bin", big);
    // Same size: the server's quick check tells the change by the time, and
    // all three runs may fall within one second.
    struct utimbuf t {
        1700000000, 1700000000
    };
    utime(fx.path("big.bin").c_str(), &t);
    RunResult changed = fx.backup(list);
    EXPECT_EQ(changed.status, 0) << changed.err;
    const std::string line = fx.last_log("stored " + fx.path("big.bin"));
    EXPECT_NE(line.find("version 2"), std::string::npos) << line;
    EXPECT_GT(new_bytes(line), 0);
    // The limit is 65600 bytes, room for two blocks and a little overhead, against a file of
    // 10485760.
    EXPECT_LE(new_bytes(line), 2 * 32768 + 64) << line; // about one chunk, never the whole file
    EXPECT_LT(summary_sent(changed.out), 200000);
    EXPECT_EQ(fx.stored("big.bin"), big);
}

TEST(Backup, LongListRunsInBatchesAndLaterChildrenSkipThePasswordSources) {
    Fixture fx;
    std::vector<std::string> rels;
    for (int i = 0; i < 2500; ++i) {
        std::string rel = "many/f" + std::to_string(i);
        fx.put(rel, "file " + std::to_string(i) + "\n");
        rels.push_back(rel);
    }
    RunOptions o;
    o.env["KLQ_PASSWORD"] = "not used"; // a password file read while it is set is reported once
    RunResult r = fx.backup(fx.list(rels), {}, false, o);
    size_t reports = 0;
    for (size_t p = 0; (p = r.err.find("KLQ_PASSWORD environment variable ignored", p)) != std::string::npos;
         ++p)
        ++reports;
    EXPECT_EQ(reports, 1u) << r.err.substr(0, 500);
    // One summary is logged per session, so the 2500 names went over in three. Together with the
    // single report above, this shows that the later two did not read the password file again.
    EXPECT_EQ(fx.log_count("backup:"), 3);
    EXPECT_EQ(fx.log_count("stored "), 2500);
    EXPECT_EQ(fx.stored("many/f0"), "file 0\n");
    EXPECT_EQ(fx.stored("many/f2499"), "file 2499\n");
}

TEST(Backup, FileGoneOrUnreadableBetweenListAndRequestIsReportedAndTheRestStored) {
    // The server holds before requesting b.txt; the file changes meanwhile.
    struct Case {
        bool vanish;
        int status;
        std::string err_line; // after the file's name
    } cases[] = {
        {true, 23, ", Reason: Path not Found\n"}, // an error report outweighs the vanished bit
        {false, 23, ", Reason: Permission denied\n"},
    };
    for (const Case &c : cases) {
        Fixture fx({"--fault", "hold:b.txt"});
        fx.put("a.txt", "first\n");
        fx.put("b.txt", "second\n");
        fx.put("c.txt", "third\n");
        const std::string list = fx.list({"a.txt", "b.txt", "c.txt"});
        // A permission change binds only a user other than root.
        const bool nobody = !c.vanish && geteuid() == 0;
        RunResult r;
        // The backup blocks while the server holds, so it runs on its own thread. Its result r may
        // be read only after the join.
        std::thread client([&] { r = fx.backup(list, {}, nobody); });
        // By the time the server holds, the list has been made and b.txt has not yet been
        // requested. Changing the file earlier would test a different situation.
        const bool held = fx.server.wait_for_log(
            [](const std::string &l) { return l.find("holding before ") != std::string::npos; });
        if (c.vanish)
            unlink(fx.path("b.txt").c_str());
        else
            chmod(fx.path("b.txt").c_str(), 0);
        // Written even if the hold was not seen, so that the client can finish. The assertion on
        // held comes after the join for a related reason: returning with a thread that can still
        // be joined would terminate the program.
        write_file(fx.server.root() + "/release", "");
        client.join();
        ASSERT_TRUE(held);
        EXPECT_EQ(r.status, c.status) << r.err;
        const std::string kind = c.vanish ? "IOERROR " : "SFERROR ";
        EXPECT_NE(r.err.find(kind + fx.path("b.txt") + c.err_line), std::string::npos) << r.err;
        EXPECT_EQ(fx.stored("a.txt"), "first\n");
        EXPECT_EQ(fx.stored("c.txt"), "third\n");
        std::string err;
        // A file that failed must leave no entry in the store, not even an empty or partial one.
        EXPECT_FALSE(read_stored_file(fx.server.root(), "alice", k_device, fx.path("b.txt"), k_key, err));
    }
}

TEST(Backup, ServerFaultsEndTheRunAndKeepWhatWasStored) {
    struct Case {
        std::string fault;
        int status;
        std::string err_part;
    } cases[] = {
        {"bad-index:b.txt", 2, "Invalid file index: "},
        {"backup-bad-header:b.txt", 2, "invalid chk length 17"},
        {"backup-close-mid-file:b.txt", 12, "vomra: connection unexpectedly closed"},
    };
    for (const Case &c : cases) {
        Fixture fx({"--fault", c.fault});
        fx.put("a.txt", "first file\n");
        fx.put("b.txt", random_bytes(100000, 3));
        // This list holds only a.txt, so the fault tied to b.txt does not strike yet and a first
        // version is in the store.
        ASSERT_EQ(fx.backup(fx.list({"a.txt"}, "first")).status, 0) << c.fault;
        // The content grows from 11 to 20 bytes, so the change shows in the size even if both
        // writes fall within the same second.
        fx.put("a.txt", "first file, changed\n");
        RunResult r = fx.backup(fx.list({"a.txt", "b.txt"}));
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.err;
        EXPECT_NE(r.err.find(c.err_part), std::string::npos) << c.fault << ": " << r.err;
        // What was stored before is intact; the failed run added nothing half-made.
        const std::string a = fx.stored("a.txt");
        // Either version is accepted, because the failing run may or may not have finished a.txt
        // before the fault on b.txt. A mixture of the two is not.
        EXPECT_TRUE(a == "first file\n" || a == "first file, changed\n") << c.fault << ": " << a;
    }
}

TEST(Restore, RoundTripIntoAnEmptyFolderWithTimesAndModes) {
    Fixture fx;
    std::vector<std::string> rels;
    for (const TreeFile &f : sample_tree()) {
        fx.put(f.rel, f.content);
        rels.push_back(f.rel);
    }
    chmod(fx.path("sizes/f100").c_str(), 0600);
    struct utimbuf t {
        1500000000, 1500000000
    };
    // Set before the backup, so the old time has to travel to the store and back. A restore that
    // merely wrote the file now would show the current time.
    utime(fx.path("sizes/f1").c_str(), &t);
    const std::string list = fx.list(rels);
    ASSERT_EQ(fx.backup(list).status, 0);

    const std::string dest = fx.dir / "restored";
    fs::create_directories(dest);
    RunResult r = fx.restore(list, dest);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const TreeFile &f : sample_tree())
        EXPECT_EQ(read_file(dest + fx.path(f.rel)), f.content) << f.rel;
    struct stat st;
    ASSERT_EQ(stat((dest + fx.path("sizes/f1")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1500000000);
    ASSERT_EQ(stat((dest + fx.path("sizes/f100")).c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // A missing destination folder is created.
    const std::string missing = fx.dir / "not_there_yet";
    RunResult m = fx.restore(fx.list({"sizes/f100"}, "one"), missing);
    EXPECT_EQ(m.status, 0) << m.err;
    EXPECT_EQ(read_file(missing + fx.path("sizes/f100")), random_bytes(100, 100));
}

TEST(Restore, OntoAnOlderCopyOnlyTheMissingBlocksCome) {
    Fixture fx;
    const std::string big = random_bytes(10 << 20, 11);
    fx.put("big.bin", big);
    const std::string list = fx.list({"big.bin"});
    ASSERT_EQ(fx.backup(list).status, 0);

    const std::string dest = fx.dir / "older";
    std::string older = big;
    // Changes 1031 bytes spread over a stretch of 100000 that starts at offset 4194304. In blocks
    // of 32768 that touches four, or 131072 bytes, well below the 400000 allowed at the end.
    for (size_t i = 4 << 20; i < (4 << 20) + 100000; i += 97)
        older[i] ^= 0x5A; // about 1% changed
    fs::create_directories(fs::path(dest + fx.path("big.bin")).parent_path());
    write_file(dest + fx.path("big.bin"), older);
    struct utimbuf t {
        1000000000, 1000000000
    };
    // The sizes are equal, so an old time is what marks this copy as different from the stored
    // one.
    utime((dest + fx.path("big.bin")).c_str(), &t);
    RunResult r = fx.restore(list, dest);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dest + fx.path("big.bin")), big);
    EXPECT_LT(summary_received(r.out), 400000) << r.out; // the held blocks did not travel
}

TEST(Restore, DestinationRulesAndBackedUpLocation) {
    Fixture fx;
    fx.put("one.txt", "one\n");
    fx.put("two.txt", "two\n");
    const std::string list = fx.list({"one.txt", "two.txt"});
    ASSERT_EQ(fx.backup(list).status, 0);

    write_file(fx.dir / "plainfile", "x");
    RunResult r = fx.restore(list, fx.dir / "plainfile");
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("ERROR: destination must be a directory when copying more than 1 file"),
              std::string::npos)
        << r.err;

    // Back to where the files came from; a place that cannot be written gets a ".restore.N" name.
    write_file(fx.path("one.txt"), "changed locally\n");
    fs::remove(fx.path("two.txt"));
    // A folder with something in it now stands where two.txt belongs, so the file cannot be put
    // there. It must arrive as "two.restore.1.txt", with the number ahead of the extension, and
    // the folder must stay as it was.
    fs::create_directory(fx.path("two.txt"));
    write_file(fx.path("two.txt") + "/inside", "keep me");
    RunResult org = fx.restore(list, "/", {"--restore-orgloc", "--comp-name=HOST"});
    EXPECT_EQ(org.status, 0) << org.err;
    // A local change does not protect a file: going back to the original location overwrites it
    // with the stored content.
    EXPECT_EQ(read_file(fx.path("one.txt")), "one\n");
    EXPECT_EQ(read_file(fx.path("two.restore.1.txt")), "two\n");
    EXPECT_EQ(read_file(fx.path("two.txt") + "/inside"), "keep me");
}

TEST(Restore, ServerFaultsLeaveNoFileLookingComplete) {
    struct Case {
        std::string fault;
        // True when an older copy is placed at the destination first, so that the server can refer
        // to blocks the client already holds. A bad position can only occur in such a reference.
        bool delta;
        int status;
        std::string err_part;
    } cases[] = {
        {"wrong-checksum:b.bin", false, 23, "failed verification"},
        {"corrupt-chunk:b.bin", false, 23, "failed verification"},
        {"extra-chunk:b.bin", false, 23, ""},
        {"bad-position:b.bin", true, 23, ""},
        {"restore-close-mid-file:b.bin", false, 12, "vomra: connection unexpectedly closed"},
    };
    for (const Case &c : cases) {
        Fixture fx({"--fault", c.fault});
        const std::string b = random_bytes(200000, 5);
        fx.put("a.txt", "intact\n");
        fx.put("b.bin", b);
        const std::string list = fx.list({"a.txt", "b.bin"});
        ASSERT_EQ(fx.backup(list).status, 0) << c.fault;
        const std::string dest = fx.dir / "dest";
        const std::string target = dest + fx.path("b.bin");
        if (c.delta) {
            std::string older = b;
            // One changed byte in the fifth of seven blocks makes the copy differ while its size
            // stays equal; the old time set below keeps it from passing as up to date.
            older[150000] ^= 1;
            fs::create_directories(fs::path(target).parent_path());
            write_file(target, older);
            struct utimbuf t {
                1000000000, 1000000000
            };
            utime(target.c_str(), &t);
        }
        fs::create_directories(dest);
        RunResult r = fx.restore(list, dest);
        EXPECT_EQ(r.status, c.status) << c.fault << ": " << r.err;
        // An empty err_part means that only the status is fixed for that fault, not the wording.
        if (!c.err_part.empty()) {
            EXPECT_NE((r.out + r.err).find(c.err_part), std::string::npos)
                << c.fault << ": " << r.out << r.err;
        }
        // Never a file that looks complete but is wrong: either the right
        // content, the old local copy untouched, or no file.
        if (fs::exists(target)) {
            const std::string now = read_file(target);
            std::string older = b;
            older[150000] ^= 1;
            // A shorter file counts as visibly incomplete and is accepted. What fails is a file of
            // full size whose bytes match neither the original nor the older copy that was placed
            // there.
            EXPECT_TRUE(now == b || (c.delta && now == older) || now.size() < b.size()) << c.fault;
        }
        // A dropped connection may also cost a.txt, so its content is required only for the faults
        // after which the run goes on to its end.
        if (c.status != 12) {
            EXPECT_EQ(read_file(dest + fx.path("a.txt")), "intact\n") << c.fault;
        }
    }
}

} // namespace
