// vomrad as the people who run it meet it, driven by the real client: dry
// runs, permission changes, unusual names, the version in the report lines,
// busy and failing servers with the reasons the client prints, the rate
// measurements, links and special files, and the account commands.
#include <chrono>
#include <filesystem>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "catalogue.h"
#include "run.h"
#include "vomrad_fixture.h"
#include "vomrad_transfer_script.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The ten digits of k_device sit inside this id, right after "DV26", so the two constants have to
// be changed together or item() finds nothing.
constexpr const char *k_device_id = "DV261234567890QZX700000000000";
// The device number the client sends for it, under which the server keeps
// the device's items.
constexpr const char *k_device = "1234567890";

// A server with the account alice, a source folder and the client's files.
struct Service {
    VomradServer server;
    TempDir dir;
    std::string src;

    // Failures here are recorded with EXPECT because a constructor cannot use ASSERT, which
    // returns from the function. The tests therefore check server.started() themselves before they
    // go on.
    explicit Service(std::vector<std::string> server_args = {}) : server(std::move(server_args)) {
        EXPECT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "my key 1"}).status,
                  0);
        // Both files end in a newline that the account's password and key above do not have; the
        // texts before it must stay equal to those, or the client no longer logs in.
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", "my key 1\n");
        src = dir / "src";
        fs::create_directories(src);
    }

    // Writes the files (name below src, content) and the list naming them.
    void files(const std::vector<std::pair<std::string, std::string>> &content) {
        std::string list;
        for (const auto &[name, bytes] : content) {
            // A name may hold folders: for "sub/b.bin" the folder sub is made first, since
            // write_file gets only the final path.
            fs::create_directories(fs::path(src + "/" + name).parent_path());
            write_file(src + "/" + name, bytes);
            // The entries are absolute paths, one per line, which is why backup() names "/" as its
            // source. A name with a newline in it would break into two entries.
            list += src + "/" + name + "\n";
        }
        write_file(dir / "list", list);
    }

    // Runs the client with the login, device and port options first and the caller's arguments
    // after them. The password file is named anew in each call, so a test that rewrites it changes
    // the login of its later runs.
    RunResult run(std::vector<std::string> args, int timeout = 120) {
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--password-file=" + dir / "pw", "--pvt-key=" + dir / "key",
                                         std::string("--device-id=") + k_device_id,
                                         "--port=" + std::to_string(server.port())};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path;
        // Taken out of the environment so that values set in the shell that runs the tests cannot
        // reach the client and change its login or its route to the server.
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
        o.timeout_seconds = timeout;
        return run_program(argv, o);
    }
    // The extra options go in front of the list, source and destination. Since extra is a copy, it
    // can be extended in place.
    RunResult backup(std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {"--files-from=" + dir / "list", "/", "alice@127.0.0.1::home/"});
        return run(extra);
    }
    // Files come back under their full source path below dest: with dest "/r", the file src + "/a"
    // is expected at "/r" + src + "/a".
    RunResult restore(const std::string &dest) {
        return run({"--files-from=" + dir / "list", "alice@127.0.0.1::home/", dest});
    }
    // The last "backup:" (or "dry run:") summary of the log.
    std::string last_summary(const std::string &head = "backup: ") {
        std::string last;
        // Each match overwrites the one before, so the newest summary wins, and the result is
        // empty if there is none. The rfind at position 0 is a prefix test. Wait for the summary
        // to reach the log before calling this.
        for (const std::string &t : server.log_texts("operation"))
            if (t.rfind(head, 0) == 0) last = t;
        return last;
    }
    // Reads the catalogue under the server's root directly, without going through the client, and
    // opens it anew for each lookup. Paths are absolute, with the leading "/". An empty result
    // means that nothing is stored under that path.
    std::optional<vomra::vomrad::ItemRow> item(const std::string &path) {
        vomra::vomrad::Catalogue c;
        std::string err;
        EXPECT_TRUE(c.open(server.root(), err)) << err;
        return c.find_item(1, k_device, path, err);
    }
};

// Moves a file's time on, so that a changed content is told apart from the
// stored one by its time as well.
void touch_later(const std::string &path, int seconds) {
    // The step counts from the file's present time, so repeated calls on an untouched file add up,
    // while writing the file in between starts again from the time of that write.
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(seconds));
}

TEST(VomradService, DryRunNamesTheFilesItWouldSendAndStoresNothing) {
    Service t;
    ASSERT_TRUE(t.server.started());
    t.files({{"a.txt", "alpha"}, {"sub/b.bin", test_bytes(70000, 1)}});

    RunResult dry = t.backup({"-n"});
    ASSERT_EQ(dry.status, 0) << dry.err;
    // One line per file, named as the list's entries go out (no leading "/").
    EXPECT_TRUE(contains(dry.out, "\n" + t.src.substr(1) + "/a.txt\n")) << dry.out;
    EXPECT_TRUE(contains(dry.out, "\n" + t.src.substr(1) + "/sub/b.bin\n")) << dry.out;
    // The client can be done before its summary is in the log, so the test waits for the line
    // before last_summary() looks for it.
    ASSERT_TRUE(t.server.wait_for_log([](const std::string &l) { return contains(l, "dry run: "); }));
    EXPECT_EQ(t.last_summary("dry run: "), "dry run: 0 stored, 0 in sync, 0 refused, 0 skipped, 2 would be sent");
    EXPECT_FALSE(t.item(t.src + "/a.txt"));
    EXPECT_FALSE(t.item(t.src + "/sub")); // not even the folders

    // After a real backup, a dry run names only what changed.
    ASSERT_EQ(t.backup().status, 0);
    // The text grows from 5 to 7 bytes, so the size alone shows the change and the time needs no
    // help. The untouched sub/b.bin is the one file in sync.
    write_file(t.src + "/a.txt", "alpha 2");
    RunResult again = t.backup({"-n"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(t.server.wait_for_log([](const std::string &l) {
        return contains(l, "dry run: 0 stored, 1 in sync, 0 refused, 0 skipped, 1 would be sent");
    })) << t.server.log();
    ASSERT_TRUE(t.item(t.src + "/a.txt"));
    // 5 is the length of "alpha". Had the dry run stored the new text, this would be 7.
    EXPECT_EQ(t.item(t.src + "/a.txt")->size, 5); // still the stored version
    t.server.expect_healthy();
}

TEST(VomradService, AModeOnlyChangeIsStoredAndRestored) {
    Service t;
    ASSERT_TRUE(t.server.started());
    // Sized to span several chunks: with chunks of 32768 bytes, 100000 bytes make three full ones
    // and a fourth of 1696, the 4 chunks expected in the log below.
    const std::string big = test_bytes(100000, 2);
    t.files({{"run.sh", "#!/bin/sh\necho hi\n"}, {"big", big}});
    // Set explicitly so that the starting mode does not depend on the umask of whoever runs the
    // tests.
    for (const char *f : {"run.sh", "big"})
        fs::permissions(t.src + "/" + f, fs::perms(0755));
    ASSERT_EQ(t.backup().status, 0);

    for (const char *f : {"run.sh", "big"})
        fs::permissions(t.src + "/" + f, fs::perms(0700)); // same size, same time
    RunResult changed = t.backup();
    ASSERT_EQ(changed.status, 0) << changed.err;
    ASSERT_TRUE(t.server.wait_for_log(
        [](const std::string &l) { return contains(l, "backup: 2 stored, 0 in sync"); }))
        << t.server.log();
    // The unchanged content of the large file is not sent again.
    EXPECT_TRUE(contains(t.server.log(), "/big version 2 (4 chunks, 0 new bytes)")) << t.server.log();

    RunResult restored = t.restore(t.dir / "restore");
    ASSERT_EQ(restored.status, 0) << restored.err;
    for (const char *f : {"run.sh", "big"}) {
        const std::string copy = t.dir / "restore" + t.src + "/" + f;
        EXPECT_EQ(read_file(copy), read_file(t.src + "/" + f)) << f;
        struct stat st {};
        ASSERT_EQ(stat(copy.c_str(), &st), 0) << copy;
        // The mask drops the file type bits from st_mode and keeps the permission bits along with
        // setuid, setgid and sticky, so an extra special bit would fail the check too.
        EXPECT_EQ(st.st_mode & 07777, 0700u) << f;
    }
    t.server.expect_healthy();
}

TEST(VomradService, NamesWithTabsAndControlBytesAreStoredAndRestored) {
    Service t;
    ASSERT_TRUE(t.server.started());
    // The literal is split after \x07 because a hex escape takes in every hex digit that follows:
    // "\x07and" would swallow the "a" and become a different byte.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"tab\there", "one"}, {"bell\x07" "and\x01" "soh", "two"}, {"del\x7f", test_bytes(40000, 3)},
        {"dir\twith tab/inner", "three"}};
    t.files(files);
    RunResult b = t.backup();
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_FALSE(contains(b.err, "invalid name")) << b.err;
    // Four is the number of files; the folder with the tab in its name is stored on the way but
    // does not count.
    ASSERT_TRUE(t.server.wait_for_log([](const std::string &l) { return contains(l, "backup: 4 stored"); }))
        << t.server.log();
    // The log stays one event per line: the bytes are escaped there.
    EXPECT_TRUE(contains(t.server.log(), "/tab\\x09here version 1")) << t.server.log();

    RunResult r = t.restore(t.dir / "restore");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto &[name, content] : files)
        EXPECT_EQ(read_file(t.dir / "restore" + t.src + "/" + name), content) << name;
    t.server.expect_healthy();
}

TEST(VomradService, ReportLinesShowTheVersionTheServerStores) {
    Service t;
    ASSERT_TRUE(t.server.started());
    t.files({{"small", "v1"}, {"large", test_bytes(50000, 4)}});
    // Each pass backs up first and edits afterwards, so pass N must report version N. The text of
    // small goes v1, v2, v3, while large keeps its content and gets its new versions from a later
    // time alone.
    for (int version = 1; version <= 3; ++version) {
        RunResult b = t.backup({"--xml-output"});
        ASSERT_EQ(b.status, 0) << b.err;
        for (const char *f : {"small", "large"}) {
            EXPECT_TRUE(contains(b.out, "fname=\"" + t.src + "/" + f + "\" version=\"" + std::to_string(version) +
                                            "\""))
                << f << " " << version << "\n"
                << b.out;
            // The space after the number ends the match there, so that version 1 could not be
            // taken for 10 or more if the loop were made longer.
            ASSERT_TRUE(t.server.wait_for_log([&](const std::string &l) {
                return contains(l, "stored " + t.src + "/" + f + " version " + std::to_string(version) + " ");
            })) << t.server.log();
        }
        // The write has to come before touch_later, as writing sets the time back to now. The
        // growing step keeps each new time clearly after the stored one.
        write_file(t.src + "/small", "v" + std::to_string(version + 1));
        touch_later(t.src + "/small", 10 * version);
        touch_later(t.src + "/large", 10 * version);
    }
    t.server.expect_healthy();
}

TEST(VomradService, LinksAndSpecialFilesAreCountedAndLoggedAsSkipped) {
    Service t;
    ASSERT_TRUE(t.server.started());
    t.files({{"real", "content"}});
    fs::create_symlink(t.src + "/real", t.src + "/link");
    ASSERT_EQ(mkfifo((t.src + "/pipe").c_str(), 0600), 0);
    // Replaces the list that files() wrote, which names only the regular file, so that the link
    // and the pipe are offered to the server as well.
    write_file(t.dir / "list", t.src + "/real\n" + t.src + "/link\n" + t.src + "/pipe\n");
    RunResult b = t.backup();
    ASSERT_TRUE(t.server.wait_for_log([](const std::string &l) { return contains(l, "backup: 1 stored"); }))
        << b.out << b.err << t.server.log();
    // The client lists them; the server names each in its log and counts them.
    const std::string log = t.server.log();
    for (const auto &[kind, name] : {std::pair{"symbolic link", "link"}, std::pair{"named pipe", "pipe"}})
        EXPECT_TRUE(contains(log, std::string("skipped ") + kind + " " + t.src + "/" + name +
                                      ": only files and folders are stored"))
            << log;
    EXPECT_EQ(t.last_summary(), "backup: 1 stored, 0 in sync, 0 refused, 2 skipped");
    EXPECT_FALSE(t.item(t.src + "/link"));
    EXPECT_FALSE(t.item(t.src + "/pipe"));
    t.server.expect_healthy();
}

TEST(VomradService, RateMeasurementsAreServed) {
    Service t;
    ASSERT_TRUE(t.server.started());
    RunResult up = t.run({"--trf-uprate", "--trf-time=1", "alice@127.0.0.1::home/"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_TRUE(contains(up.out, "upload transfer rate = ")) << up.out << up.err;
    EXPECT_TRUE(contains(up.out, " bwrate = ")) << up.out;
    RunResult down = t.run({"--trf-downrate", "--xml-output", "alice@127.0.0.1::home/"});
    EXPECT_EQ(down.status, 0) << down.err;
    EXPECT_TRUE(contains(down.out, "<item trf_type=\"download\" trf_rate=\"")) << down.out << down.err;
    // The server counted what the client sent: whole 29970-byte records.
    std::vector<std::string> ops = t.server.log_texts("operation");
    bool up_logged = false, down_logged = false;
    for (const std::string &op : ops) {
        // The prefix "upload rate: " is 13 characters long, so the number starts at 13; stoll
        // stops at the first character after the digits. For "download rate: " below the offset is
        // 15.
        if (op.rfind("upload rate: ", 0) == 0) {
            const long long bytes = std::stoll(op.substr(13));
            EXPECT_GT(bytes, 0);
            // A remainder would mean that a partial record was counted: two records give 59940,
            // which passes, while 60000 leaves 60.
            EXPECT_EQ(bytes % 29970, 0) << op;
            up_logged = true;
        }
        if (op.rfind("download rate: ", 0) == 0) down_logged = std::stoll(op.substr(15)) > 0;
    }
    EXPECT_TRUE(up_logged && down_logged) << t.server.log();
    t.server.expect_healthy();
}

TEST(VomradService, OperationsTheServerDoesNotOfferAreRefusedWithAReason) {
    Service t;
    ASSERT_TRUE(t.server.started());
    t.files({{"a.txt", "alpha"}});
    RunResult r = t.run({"--zfs-snapshot", "--date=2026-01-01-000000", "--files-from=" + t.dir / "list",
                         "alice@127.0.0.1::home/", t.dir / "dest"});
    EXPECT_TRUE(contains(r.err, "@ERROR: this server does not offer transfers of a ZFS snapshot yet"))
        << r.out << r.err;
    EXPECT_NE(r.status, 0);
    t.server.expect_healthy();
}

// Runs the client in the background.
struct Background {
    std::thread thread;
    RunResult result;
    template <class F> explicit Background(F f) : thread([this, f] { result = f(); }) {}
    // Covers a test that leaves early through a failed ASSERT without calling wait(): destroying a
    // thread that is still joinable would end the whole test program.
    ~Background() {
        if (thread.joinable()) thread.join();
    }
    // The result may be read only after the join, when the thread has finished writing it. Call
    // this once at most, since joining a second time throws.
    RunResult wait() {
        thread.join();
        return result;
    }
};

TEST(VomradService, ABusyServerLetsAConnectionWaitThenRefusesItWithAReason) {
    // The only slot is held by a backup that waits before requesting "held"
    // until the test creates ROOT/release.
    auto hold = [](Service &t) {
        // Kept on the heap because the thread writes its result through the object's own address,
        // which must stay the same until the thread is joined.
        return std::make_unique<Background>([&t] { return t.backup(); });
    };
    auto create_dir = [](Service &t, const std::string &path) {
        return t.run({"--create-dir=" + path, "alice@127.0.0.1::home/"});
    };
    auto release = [](Service &t) { write_file(t.server.root() + "/release", ""); };
    auto holding = [](const std::string &l) { return contains(l, "holding before"); };

    // The slot stays busy: the next connection waits, then is told why.
    {
        Service t({"--max-sessions", "1", "--session-wait", "1", "--fault", "hold:held"});
        ASSERT_TRUE(t.server.started());
        t.files({{"held", "x"}});
        // Declared after t and so destroyed before it: the background client is joined while its
        // server still exists, even when an ASSERT below returns early.
        auto first = hold(t);
        // The second connection may start only when the backup is known to hold the slot;
        // otherwise it could take the slot itself and no one would be refused.
        ASSERT_TRUE(t.server.wait_for_log(holding));
        RunResult busy = create_dir(t, "/busy");
        EXPECT_EQ(busy.status, 5) << busy.err;
        EXPECT_TRUE(contains(busy.err, "@ERROR: the server is busy: all 1 sessions are in use; try again later"))
            << busy.out << busy.err;
        // Has to come before first->wait(), because the held backup cannot finish until the
        // release file exists.
        release(t);
        EXPECT_EQ(first->wait().status, 0);
        EXPECT_EQ(t.server.log_texts("refused").size(), 1u) << t.server.log();
        t.server.expect_healthy();
    }
    // A connection that arrives while the slot is busy gets it once the
    // session there has ended.
    {
        Service t({"--max-sessions", "1", "--session-wait", "60", "--fault", "hold:held"});
        ASSERT_TRUE(t.server.started());
        t.files({{"held", "x"}});
        auto first = hold(t);
        ASSERT_TRUE(t.server.wait_for_log(holding));
        Background waiting([&] { return create_dir(t, "/served"); });
        // Releasing before the second connection has been logged as waiting could free the slot
        // too early, and the test would pass without anyone having queued.
        ASSERT_TRUE(t.server.wait_for_log([](const std::string &l) { return contains(l, "\twaiting\t"); }));
        release(t);
        EXPECT_EQ(first->wait().status, 0);
        RunResult served = waiting.wait();
        EXPECT_EQ(served.status, 0) << served.err;
        EXPECT_TRUE(contains(served.out, "folder created: /served")) << served.out << served.err;
        EXPECT_TRUE(t.server.log_texts("refused").empty()) << t.server.log();
        t.server.expect_healthy();
    }
}

TEST(VomradService, BatchesWithOneSessionSlotDoNotTripOverTheSessionThatIsEnding) {
    Service t({"--max-sessions", "1"});
    ASSERT_TRUE(t.server.started());
    // Two batches each way: the second batch's session starts while the
    // first one's is still ending on the server.
    constexpr int k_files = 1100;
    std::vector<std::pair<std::string, std::string>> files;
    // The content is tied to the name, so that mixed-up files show: f/3 holds "21" and f/4 holds
    // "28".
    for (int i = 0; i < k_files; ++i)
        files.push_back({"f/" + std::to_string(i), std::to_string(i * 7)});
    t.files(files);
    RunResult b = t.backup();
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string dest = t.dir / "restore";
    RunResult r = t.restore(dest);
    ASSERT_EQ(r.status, 0) << r.err;
    // ASSERT stops at the first wrong file instead of reporting up to 1100 failures.
    for (int i = 0; i < k_files; ++i)
        ASSERT_EQ(read_file(dest + t.src + "/f/" + std::to_string(i)), std::to_string(i * 7)) << i;
    // Two backup sessions and two restore sessions make four. Fewer would mean that the client did
    // not split the list, and then the overlap of sessions was not tested; raise k_files in that
    // case.
    EXPECT_GE(t.server.log_texts("end").size(), 4u) << t.server.log(); // two batches each way
    EXPECT_TRUE(t.server.log_texts("refused").empty()) << t.server.log();
    t.server.expect_healthy();
}

// A file system mounted for one test, taken away with it. Mounting needs the
// privilege to; without it the cases that need one are skipped.
struct TestMount {
    std::string path;
    bool mounted = false;
    TestMount(const std::string &p, const char *type, const char *source, unsigned long flags, const char *data)
        : path(p) {
        fs::create_directories(p);
        // A failed mount is only noted here; the test reads mounted and decides whether to skip
        // the case.
        mounted = mount(source, p.c_str(), type, flags, data) == 0;
    }
    // Changes this one mount to read-only and leaves the file system beneath it writable. It works
    // on a bind mount that exists already, because the kernel does not apply the read-only flag
    // while a bind mount is being made.
    bool remount_read_only() {
        return mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
    }
    ~TestMount() {
        // Detaching succeeds even if the running server still has files open in there; a plain
        // unmount would fail as busy.
        if (mounted) umount2(path.c_str(), MNT_DETACH);
    }
};

TEST(VomradService, AStoreThatCannotTakeFilesIsReportedWithTheSystemsReason) {
    enum class Setup { fault_knob, tiny_file_system, full_file_system, read_only };
    struct Case {
        const char *what;
        Setup setup;
        const char *reason;
        bool refused_at_start; // before the client sends its list
    } cases[] = {
        {"disk-full fault while storing", Setup::fault_knob, "No space left on device", false},
        {"file system filled by the backup", Setup::tiny_file_system, "No space left on device", false},
        {"file system full before the backup", Setup::full_file_system, "No space left on device", true},
        {"read-only store", Setup::read_only, "Read-only file system", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args;
        // The fault has to be passed when the server starts, whereas the other setups change the
        // versions folder below, once the server is up.
        if (c.setup == Setup::fault_knob) args = {"--fault", "disk-full"};
        Service t(args);
        ASSERT_TRUE(t.server.started());
        t.files({{"big", test_bytes(1 << 20, 5)}});
        const std::string versions = t.server.root() + "/versions";
        // Declared after t, so the mount is gone before the server and its folders are taken down
        // at the end of each case.
        std::optional<TestMount> m;
        // The limit of 256k is 262144 bytes, a quarter of the 1048576-byte file, so the backup
        // runs out of space partway even when the file system starts empty.
        if (c.setup == Setup::tiny_file_system || c.setup == Setup::full_file_system)
            m.emplace(versions, "tmpfs", "tmpfs", 0, "size=256k,mode=0700");
        // Binding the folder onto itself turns it into a mount point of its own, which can then be
        // made read-only without touching the rest of the store.
        if (c.setup == Setup::read_only) m.emplace(versions, nullptr, versions.c_str(), MS_BIND, nullptr);
        // The fault case has no mount, so m is empty and the case runs without any privilege.
        if (m && !m->mounted) {
            std::cout << "[ SKIPPED  ] " << c.what << ": no privilege to mount\n";
            continue;
        }
        if (c.setup == Setup::full_file_system) {
            // Fill it to the last block.
            FILE *f = fopen((versions + "/filler").c_str(), "w");
            ASSERT_TRUE(f);
            const std::string block(4096, 'f');
            // The flush after each block hands it to the kernel at once; without it stdio would
            // buffer the data and the full file system would be noticed late. The loop ends at the
            // first write or flush that fails.
            while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
            }
            fclose(f);
        }
        if (c.setup == Setup::read_only) {
            ASSERT_TRUE(m->remount_read_only());
        }

        RunResult b = t.backup();
        EXPECT_NE(b.status, 0);
        EXPECT_TRUE(contains(b.err, std::string("@ERROR: the server cannot store files: ") + c.reason))
            << b.out << b.err;
        // The session's status and reason are checked in a copy of the log, which may be taken
        // only after the end event has been written.
        ASSERT_TRUE(t.server.wait_for_log([](const std::string &l) { return contains(l, "\tend\t"); }));
        // The log has the real status of the session and the whole reason.
        const std::string log = t.server.log();
        EXPECT_TRUE(contains(log, "status=11")) << log;
        EXPECT_TRUE(contains(log, c.reason)) << log;
        // Compares both ways: the refused event must be there when the store is unusable from the
        // start, and must be absent when it fails only during the transfer.
        EXPECT_EQ(contains(log, "\trefused\t"), c.refused_at_start) << log;
        EXPECT_FALSE(t.item(t.src + "/big")) << "nothing is stored";
        t.server.expect_healthy();
    }
}

// --- The account commands.

RunResult vomrad(const std::vector<std::string> &args) {
    std::vector<std::string> argv = {VOMRAD_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

TEST(VomradAccounts, CommandsReportClearlyWithDistinctExitCodes) {
    Service t;
    ASSERT_TRUE(t.server.started());
    const std::string root = t.server.root();
    write_file(t.dir / "pw2", "pw 2\n");
    write_file(t.dir / "empty", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *out_has, *err_has;
    } cases[] = {
        {{"account", "add", "--root", root, "--user", "alice", "--password-file", t.dir / "pw2"}, 3, "",
         "account alice exists already"},
        {{"account", "add", "--root", root, "--user", "bob", "--password-file", t.dir / "empty"}, 2, "",
         "no password in"},
        {{"account", "add", "--root", root, "--user", "bob", "--password-file", t.dir / "pw2"}, 0,
         "account bob added", ""},
        {{"account", "quota", "--root", root, "--user", "bob", "--size", "50G"}, 0,
         "account bob: quota 53687091200 bytes", ""},
        {{"account", "quota", "--root", root, "--user", "bob", "--size", "lots"}, 1, "", "invalid value for --size"},
        {{"account", "quota", "--root", root, "--user", "carol", "--size", "1"}, 4, "", "no account carol"},
        {{"account", "list", "--root", root}, 0, "bob                      DEFAULT       53687091200", ""},
        {{"account", "passwd", "--root", root, "--user", "bob"}, 1, "", "account passwd needs"},
        {{"account", "remove", "--root", root, "--user", "bob"}, 0, "account bob removed", ""},
        {{"account", "remove", "--root", root, "--user", "bob"}, 4, "", "no account bob"},
        {{"account", "rename", "--root", root}, 1, "", "the account commands are add, list, remove, passwd and quota"},
        {{"account", "list", "--root", t.dir / "nowhere"}, 11, "", "no server folder"},
    };
    // The order of the cases matters, as each works on what the earlier ones left: bob is added,
    // gets a quota, is listed with it and is removed, so that the second removal finds no account
    // and returns 4. His quota of 50G is 50 * 1073741824 = 53687091200 bytes.
    for (const Case &c : cases) {
        RunResult r = vomrad(c.args);
        // Rebuilds the command as one line, so that a failure shows which case it belongs to.
        std::string line;
        for (const std::string &a : c.args) {
            line += a + " ";
        }
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.out_has)) << line << "\n" << r.out;
        EXPECT_TRUE(contains(r.err, c.err_has)) << line << "\n" << r.err;
    }
    // The quota is the account's column, in bytes.
    vomra::vomrad::Catalogue cat;
    std::string err;
    ASSERT_TRUE(cat.open(root, err));
    EXPECT_EQ(cat.find_account("alice", err)->quota, 0);
    // The suffix K counts 1024 bytes, so 1024K is 1048576. The catalogue opened above stays open
    // and has to show the change made by the other process.
    ASSERT_EQ(vomrad({"account", "quota", "--root", root, "--user", "alice", "--size", "1024K"}).status, 0);
    EXPECT_EQ(cat.find_account("alice", err)->quota, 1048576);
    // The help documents every code.
    RunResult help = vomrad({"--help"});
    for (const char *code : {"  3   account add", "  4   the account", "  5   account remove", "  11  the server"})
        EXPECT_TRUE(contains(help.out, code)) << code;
}

TEST(VomradAccounts, PasswdChangesTheLoginAndRemoveTakesTheStoredFilesOnlyWhenAsked) {
    Service t;
    ASSERT_TRUE(t.server.started());
    const std::string root = t.server.root();
    t.files({{"a", "alpha"}});
    ASSERT_EQ(t.backup().status, 0);
    ASSERT_TRUE(fs::exists(root + "/versions/1"));

    write_file(t.dir / "newpw", "a new password\n");
    RunResult p = vomrad({"account", "passwd", "--root", root, "--user", "alice", "--password-file", t.dir / "newpw"});
    ASSERT_EQ(p.status, 0) << p.err;
    // The pw file still holds the old password at this point, so the login has to fail; rewriting
    // the file on the next line lets the later runs in again.
    EXPECT_NE(t.run({"--create-dir=/x", "alice@127.0.0.1::home/"}).status, 0); // the old password
    write_file(t.dir / "pw", "a new password\n");
    RunResult ok = t.run({"--create-dir=/x", "alice@127.0.0.1::home/"});
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_TRUE(contains(ok.out, "folder created: /x"));

    // A header, then one row per account: name, key type, quota, files,
    // versions, stored bytes.
    RunResult list = vomrad({"account", "list", "--root", root});
    std::istringstream rows(list.out);
    std::vector<std::vector<std::string>> table;
    for (std::string line; std::getline(rows, line);) {
        std::istringstream cells(line);
        // Cells are split at white space, so the column widths do not matter, but a value
        // containing a space would shift the cells after it.
        table.emplace_back(std::istream_iterator<std::string>(cells), std::istream_iterator<std::string>());
    }
    ASSERT_EQ(table.size(), 2u) << list.out;
    EXPECT_EQ(table[0], (std::vector<std::string>{"USER", "KEY", "QUOTA", "FILES", "VERSIONS", "STORED-BYTES"}));
    // The last cell, the stored bytes, is left out of the comparison. The FILES count stays at 1
    // although the folder /x was created above.
    EXPECT_EQ(std::vector<std::string>(table[1].begin(), table[1].end() - 1),
              (std::vector<std::string>{"alice", "PRIVATE", "none", "1", "1"}));

    RunResult keep = vomrad({"account", "remove", "--root", root, "--user", "alice"});
    EXPECT_EQ(keep.status, 5);
    EXPECT_TRUE(contains(keep.err, "holds 1 backed-up files; add --with-data")) << keep.err;
    // The refused removal must leave the data in place; only the run with --with-data below may
    // delete it.
    EXPECT_TRUE(fs::exists(root + "/versions/1"));
    RunResult gone = vomrad({"account", "remove", "--root", root, "--user", "alice", "--with-data"});
    EXPECT_EQ(gone.status, 0) << gone.err;
    EXPECT_FALSE(fs::exists(root + "/versions/1"));
    EXPECT_FALSE(fs::exists(root + "/store/1"));
    EXPECT_FALSE(t.item(t.src + "/a"));
    t.server.expect_healthy();
}

TEST(VomradAccounts, AServerWithoutAccountsSaysHowToAddOne) {
    // Uses the bare server because Service would add alice, and the note is expected only while
    // there are no accounts.
    VomradServer server;
    ASSERT_TRUE(server.started());
    std::vector<std::string> notes = server.log_texts("note");
    ASSERT_EQ(notes.size(), 1u) << server.log();
    EXPECT_TRUE(contains(notes[0], "no accounts yet; add one with \"vomrad account add --root " + server.root()))
        << notes[0];
    server.expect_healthy();
}

} // namespace
