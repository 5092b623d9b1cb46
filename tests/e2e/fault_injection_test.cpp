// The real client when the server or the machine fails under it: the server
// killed or the connection reset in the middle of a backup or a restore, a
// server that goes silent past the time-out, a destination that runs out of
// space, and the user's signals at each phase. Each case names the exit
// code; afterwards no temporary list is left, no file looks complete but
// holds other bytes, and a second run completes.
#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "client_fixture.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

const std::vector<std::pair<std::string, std::string>> &sample() {
    static const std::vector<std::pair<std::string, std::string>> files = {
        {"a.txt", "the first file\n"},
        {"b.bin", random_bytes(200000, 1)},
        {"d/c.bin", random_bytes(70000, 2)},
    };
    return files;
}

struct Faults : ClientFixture {
    std::string list_file, dest;

    explicit Faults(std::vector<std::string> server_args = {}) : ClientFixture(std::move(server_args)) {
        std::vector<std::string> rels;
        for (const auto &[rel, content] : sample()) {
            put(rel, content);
            rels.push_back(rel);
        }
        list_file = list(rels);
        dest = dir / "dest";
        fs::create_directories(dest);
    }

    // Runs the client in a thread; `pid` is set once it runs.
    struct Background {
        std::thread thread;
        RunResult result;
        std::atomic<pid_t> pid{0};
        void join() { thread.join(); }
    };
    void start(Background &bg, const std::function<RunResult(RunOptions)> &run) {
        bg.thread = std::thread([&bg, run] {
            RunOptions o;
            o.started = [&bg](pid_t p) { bg.pid = p; };
            bg.result = run(o);
        });
    }
    RunResult backup_with(RunOptions o) { return backup(list_file, {}, false, o); }
    RunResult restore_with(RunOptions o) {
        std::vector<std::string> args = {"--files-from=" + list_file, "alice@127.0.0.1::home/", dest};
        return client(args, false, o);
    }

    // The session process of the log line holding `needle`.
    pid_t session_pid(const std::string &needle) const {
        std::istringstream in(server.log());
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(needle) == std::string::npos) continue;
            const size_t tab = line.find('\t');
            return static_cast<pid_t>(std::atol(line.c_str() + tab + 1));
        }
        return -1;
    }
    // Starts a backup or restore in the background and waits until the
    // server holds before b.bin.
    bool start_held(Background &bg, bool restore) {
        start(bg, [this, restore](RunOptions o) { return restore ? restore_with(o) : backup_with(o); });
        return server.wait_for_log([](const std::string &l) { return l.find("holding before ") != std::string::npos; });
    }

    // Temporary lists the client left in its working folder. The version
    // stamp of a file whose upload did not end stays on purpose (the next
    // backup sends it along) unless `stamps` asks for those too.
    std::vector<std::string> temp_lists(bool stamps = false) const {
        std::vector<std::string> out;
        if (!fs::exists(work)) return out;
        for (const auto &e : fs::recursive_directory_iterator(work))
            if (e.is_regular_file() &&
                (stamps || e.path().string().find("/info_tempchk/") == std::string::npos))
                out.push_back(e.path().string());
        return out;
    }

    // Every file at the destination is a complete copy of its source (or,
    // with `all`, every source file is there); nothing else is.
    void expect_destination(const std::string &root, bool all) const {
        std::set<std::string> seen;
        if (fs::exists(root))
            for (const auto &e : fs::recursive_directory_iterator(root)) {
                if (!e.is_regular_file()) continue;
                const std::string rel = e.path().string().substr(root.size() + src.size() + 1);
                seen.insert(rel);
                bool known = false;
                for (const auto &[name, content] : sample())
                    if (name == rel) {
                        known = true;
                        EXPECT_EQ(read_file(e.path().string()) == content, true) << rel << " differs";
                    }
                EXPECT_TRUE(known) << "unexpected file " << e.path();
            }
        if (!all) return;
        for (const auto &[name, content] : sample())
            EXPECT_TRUE(seen.count(name)) << name << " missing";
    }

    // The server as it was before, without its fault: the interrupted run
    // again (and, after a backup, a restore) completes and leaves nothing.
    void rerun_completes(bool restore) {
        server.restart();
        const RunResult again = restore ? restore_with({}) : backup(list_file);
        EXPECT_EQ(again.status, 0) << again.err;
        if (!restore) {
            EXPECT_EQ(restore_with({}).status, 0);
        }
        expect_destination(dest, true);
        EXPECT_EQ(temp_lists(true), std::vector<std::string>{});
    }

    // A server whose knob applies in one direction; for a restore the files
    // are backed up first.
    static std::unique_ptr<Faults> with_fault(const std::string &knob, bool restore) {
        auto fx = std::make_unique<Faults>(
            std::vector<std::string>{"--fault", std::string(restore ? "restore-" : "backup-") + knob});
        if (restore) {
            EXPECT_EQ(fx->backup(fx->list_file).status, 0);
        }
        return fx;
    }
};

// A listener that takes the connection and then says nothing.
struct SilentPeer {
    int listener = -1, port = 0;
    std::atomic<int> conn{-1};
    std::thread thread;
    SilentPeer() {
        listener = listen_loopback(port);
        EXPECT_GE(listener, 0);
        thread = std::thread([this] {
            const int fd = accept(listener, nullptr, nullptr);
            conn = fd;
            char buf[4096];
            while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
            }
        });
    }
    ~SilentPeer() {
        shutdown(listener, SHUT_RDWR);
        if (conn >= 0) shutdown(conn, SHUT_RDWR);
        thread.join();
        close(listener);
        if (conn >= 0) close(conn);
    }
};

bool mentions(const RunResult &r, const std::string &text) { return (r.out + r.err).find(text) != std::string::npos; }

} // namespace

TEST(Faults, ServerKilledInTheMiddle) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        auto fxp = Faults::with_fault("hold:b.bin", restore);
        Faults &fx = *fxp;
        Faults::Background bg;
        ASSERT_TRUE(fx.start_held(bg, restore));
        const pid_t session = fx.session_pid("holding before ");
        ASSERT_GT(session, 0);
        kill(session, SIGKILL);
        bg.join();
        // A backup may be writing when the connection goes (no text then).
        EXPECT_EQ(bg.result.status, 12) << bg.result.err;
        if (restore) {
            EXPECT_TRUE(mentions(bg.result, "connection unexpectedly closed")) << bg.result.err;
        }
        EXPECT_EQ(fx.temp_lists(), std::vector<std::string>{});
        fx.expect_destination(fx.dest, false);
        fx.rerun_completes(restore);
    }
}

TEST(Faults, ConnectionResetInTheMiddle) {
    for (const bool restore : {false, true}) {
        SCOPED_TRACE(restore ? "restore" : "backup");
        auto fxp = Faults::with_fault("reset-mid-file:b.bin", restore);
        Faults &fx = *fxp;
        const RunResult r = restore ? fx.restore_with({}) : fx.backup(fx.list_file);
        EXPECT_EQ(r.status, 12) << r.err;
        EXPECT_TRUE(mentions(r, "Connection reset by peer") || mentions(r, "connection unexpectedly closed") ||
                    mentions(r, "Broken pipe"))
            << r.err;
        EXPECT_EQ(fx.temp_lists(), std::vector<std::string>{});
        fx.expect_destination(fx.dest, false);
        fx.rerun_completes(restore);
    }
}

TEST(Faults, SilentPeerPastTheTimeOut) {
    // A peer that never greets, and vomrad holding before its first answer
    // of a dry run; the time-out of a dry run is the one given.
    {
        SilentPeer peer;
        TempDir dir;
        write_file(dir / "pw", "pw\n");
        RunOptions o;
        o.cwd = dir.path;
        o.timeout_seconds = 60;
        const RunResult r = run_program({VOMRAUTIL_BIN, "--port=" + std::to_string(peer.port),
                                         "--password-file=" + dir / "pw", "--timeout=2", "-n", k_device_arg,
                                         "alice@127.0.0.1::home/"},
                                        o);
        EXPECT_EQ(r.status, 30) << r.err;
        EXPECT_TRUE(mentions(r, "io timeout after ")) << r.err;
    }
    {
        Faults fx({"--fault", "restore-hold:b.bin"});
        ASSERT_EQ(fx.backup(fx.list_file).status, 0);
        const RunResult r =
            fx.client({"-n", "--timeout=2", "--files-from=" + fx.list_file, "alice@127.0.0.1::home/", fx.dest});
        EXPECT_EQ(r.status, 30) << r.err;
        EXPECT_TRUE(mentions(r, "io timeout after ")) << r.err;
        EXPECT_EQ(fx.temp_lists(), std::vector<std::string>{});
        fx.expect_destination(fx.dest, false);
    }
}

TEST(Faults, DestinationRunsOutOfSpace) {
    // A small file system of its own for the destination (a tmpfs in a
    // private mount namespace); then it grows and the run is repeated.
    Faults fx;
    ASSERT_EQ(fx.backup(fx.list_file).status, 0);
    const std::string out = fx.dir / "out";
    fs::create_directories(out);
    std::string client = std::string(VOMRAUTIL_BIN) + " --port=" + std::to_string(fx.server.port()) +
                         " --password-file=" + fx.dir.path + "/pw --pvt-key=" + fx.dir.path + "/key " + k_device_arg +
                         " --files-from=" + fx.list_file + " alice@127.0.0.1::home/ " + fx.dest;
    const std::string script = "mount -t tmpfs -o size=120k vomra-full " + fx.dest + " || exit 97\n" + "cd " +
                               fx.work + "\n" + client + " > " + out + "/out1 2> " + out + "/err1; echo $? > " + out +
                               "/status1\n" + "cp -a " + fx.dest + " " + out + "/dest1\n" +
                               "mount -o remount,size=20m " + fx.dest + "\n" + client + " > " + out + "/out2 2> " +
                               out + "/err2; echo $? > " + out + "/status2\n" + "cp -a " + fx.dest + " " + out +
                               "/dest2\n";
    std::vector<std::string> argv = {"/usr/bin/unshare", "--mount"};
    if (geteuid() != 0) argv.push_back("--map-root-user");
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    RunOptions o;
    o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
    o.timeout_seconds = 300;
    const RunResult r = run_program(argv, o);
    if (r.status == 97 || !fs::exists(out + "/status1")) GTEST_SKIP() << "no file system of its own here: " << r.err;
    EXPECT_EQ(read_file(out + "/status1"), "11\n") << read_file(out + "/err1");
    EXPECT_NE(read_file(out + "/err1").find("No space left on device"), std::string::npos) << read_file(out + "/err1");
    fx.expect_destination(out + "/dest1", false);
    EXPECT_EQ(fx.temp_lists(), std::vector<std::string>{});
    EXPECT_EQ(read_file(out + "/status2"), "0\n") << read_file(out + "/err2");
    fx.expect_destination(out + "/dest2", true);
}

TEST(Faults, SignalsAtEachPhase) {
    // What each signal ends the run with: interrupt and terminate 20, user
    // signal 1 19, user signal 2 the summary and 0.
    const std::pair<int, int> signals[] = {{SIGINT, 20}, {SIGTERM, 20}, {SIGUSR1, 19}, {SIGUSR2, 0}};
    for (const auto &[sig, code] : signals) {
        SCOPED_TRACE(strsignal(sig));
        // Waiting for the server's greeting.
        {
            SilentPeer peer;
            TempDir dir;
            write_file(dir / "pw", "pw\n");
            RunOptions o;
            o.cwd = dir.path;
            std::atomic<pid_t> pid{0};
            o.started = [&pid](pid_t p) { pid = p; };
            RunResult r;
            std::thread t([&] {
                r = run_program({VOMRAUTIL_BIN, "--port=" + std::to_string(peer.port), "--password-file=" + dir / "pw",
                                 "-n", k_device_arg, "alice@127.0.0.1::home/"},
                                o);
            });
            for (int i = 0; i < 1000 && peer.conn < 0; ++i)
                usleep(10000);
            kill(pid, sig);
            t.join();
            EXPECT_EQ(r.status, code) << "greeting: " << r.err;
        }
        // In the middle of a backup and of a restore.
        for (const bool restore : {false, true}) {
            SCOPED_TRACE(restore ? "restore" : "backup");
            auto fxp = Faults::with_fault("hold:b.bin", restore);
            Faults &fx = *fxp;
            Faults::Background bg;
            ASSERT_TRUE(fx.start_held(bg, restore));
            kill(bg.pid, sig);
            bg.join();
            EXPECT_EQ(bg.result.status, code) << bg.result.err;
            EXPECT_EQ(fx.temp_lists(), std::vector<std::string>{});
            fx.expect_destination(fx.dest, false);
            fx.rerun_completes(restore);
        }
    }
}
