// Batch drivers with a fake session in place of start_client: each batch
// child appends what its session would see (the batch lines, the relative
// flags, the source argument, the password it started with) to a records
// file; the parent's own batch is recorded the same way after the driver
// returns. No server is involved.
#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/batch.h"
#include "protect/cipher.h"
#include "report_capture.h"
#include "session/authenticate.h"
#include "session/passpipe.h"
#include "transfer/io.h"
#include "transfer/wire.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/stats.h"

using namespace vomra;
namespace fs = std::filesystem;

namespace {

std::string g_records;                    // where the fake sessions write
int g_session_code = 0;                   // what a fake batch session returns
std::vector<std::string> g_restore_lists; // the lists the fake server sends
bool g_corrupt_list = false;              // the fake server sends a piece that does not decode
bool g_cut_list = false;                  // the fake server closes the connection before the end
bool g_stored_list = false;               // the fake server sends its pieces without deflate

std::string read_rest(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

void append_file(const std::string &path, const std::string &text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
}

// One session as its batch list shows it. Lines are sorted (directory order
// is the file system's); a batch of more than 12 lines is shown by count,
// first and last line.
std::string describe_session(const std::vector<std::string> &args, const char *who) {
    std::string content = opt.filesfrom_fd >= 0 ? read_rest(opt.filesfrom_fd) : "";
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < content.size()) {
        size_t nl = content.find('\n', start);
        if (nl == std::string::npos) nl = content.size();
        std::string line = content.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.replace(line.size() - 1, 1, "\\r");
        lines.push_back(line);
        start = nl + 1;
    }
    std::sort(lines.begin(), lines.end());
    std::string out = std::string(who) + " rel=" + std::to_string(opt.relative_paths) +
                      " implied=" + std::to_string(opt.implied_dirs) + " src=" + args[args.size() - 2] +
                      " n=" + std::to_string(lines.size());
    if (opt.split_restore) out += " dirflag=" + std::to_string(restore_dir_flag());
    out += "\n";
    if (lines.size() > 12) {
        out += "  " + lines.front() + " .. " + lines.back() + "\n";
    } else {
        for (const std::string &l : lines)
            out += "  " + l + "\n";
    }
    return out;
}

void put_int(std::string &out, int32_t v) {
    unsigned char b[4];
    put_int32(b, v);
    out.append(reinterpret_cast<char *>(b), 4);
}

// The server's side of a restore list session: every list as one coded
// piece, -1 between lists, 0 at the end.
std::string restore_list_stream() {
    std::string s;
    for (size_t i = 0; i < g_restore_lists.size(); ++i) {
        if (i) put_int(s, -1);
        const std::string &text = g_restore_lists[i];
        std::vector<unsigned char> coded(text.size() + k_coded_chunk_max);
        int clen = 0;
        int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(text.data()),
                                      static_cast<int>(text.size()), coded.data(), &clen,
                                      static_cast<int>(coded.size()), aes_key_login_enc, !g_stored_list);
        EXPECT_GT(n, 0);
        put_int(s, n);
        put_int(s, g_corrupt_list ? clen + 5000 : clen);
        s.append(reinterpret_cast<char *>(coded.data()), static_cast<size_t>(n));
    }
    if (!g_cut_list) put_int(s, 0);
    return s;
}

// The fake session of every batch child. In the list phase of a restore it
// plays the login's part of the key pipe and the server's part of the list
// exchange, then receives the lists for real.
int fake_session(std::vector<std::string> &args) {
    if (opt.split_restore == 1) {
        if (login.pass_pipe_w >= 0)
            write_pass_bytes(login.pass_pipe_w,
                             encode_pass_text_record("key") + encode_pass_text_record("pw"));
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 12;
        derive_aes_keys("list challenge", "list challenge", &aes_key_login_enc, &aes_key_login_dec);
        std::string stream = restore_list_stream();
        if (write(sv[1], stream.data(), stream.size()) != static_cast<ssize_t>(stream.size())) return 12;
        close(sv[1]);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);
        io_reset();
        io_set_sock_fds(sv[0], sv[0]);
        receive_restore_file_list(sv[0]);
    }
    append_file(g_records, describe_session(args, "child"));
    // The sender removes its batch list once the file list is sent.
    unlink_filelist(batch_list_name());
    return g_session_code;
}

// A session that writes its pid and then works for a long time.
int slow_session(std::vector<std::string> &) {
    append_file(g_records, std::to_string(getpid()));
    sleep(30);
    append_file(g_records, " finished");
    return 0;
}

// A session whose login is the real one: the first child's login writes the
// key records, and the password it started with shows who had to ask.
int login_session(std::vector<std::string> &) {
    const std::string known = login.FullPassword ? *login.FullPassword : "-";
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) < 0) return 12;
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    io_reset();
    io_set_sock_fds(sv[0], sv[0]);
    if (auth_client(sv[0], sv[0], "alice", "chal") != 1) return 12;
    append_file(g_records, "child started with pw=" + known +
                               " n=" + std::to_string(read_rest(opt.filesfrom_fd).size() / 8) + "\n");
    return 0;
}

struct Batch : ::testing::Test {
    test::ReportCapture cap;
    test::TempDir work;
    std::vector<std::string> args;

    void SetUp() override {
        opt = Settings{};
        // Appending writers, so that a report file emptied between cases
        // is written from its start again by the next death-test child.
        report.outfile_fp = freopen((cap.dir / "out").c_str(), "a", report.outfile_fp);
        report.errfile_fp = freopen((cap.dir / "err").c_str(), "a", report.errfile_fp);
        batch_reset();
        set_batch_session(fake_session);
        login = LoginState{};
        g_tpid = -1;
        stats = stats_struct{};
        report.am_starting_up = 0;
        g_records = work / "records";
        unlink(g_records.c_str());
        g_session_code = 0;
        g_restore_lists.clear();
        g_corrupt_list = false;
        g_cut_list = false;
        g_stored_list = false;
        opt.chkfile_from = work.path + "/";
        opt.files_from = work / "list";
        opt.isbackup = 1;
        opt.relative_paths = 1;
        fs::create_directories(work / "src");
        args = {"vomrautil", work / "src", "u@127.0.0.1::home/"};
    }
    void TearDown() override {
        cleanup_temp_files();
        batch_reset();
        set_batch_session(fake_session);
        exit_hooks.cleanup_temp_files = nullptr;
        g_tpid = -1;
        login = LoginState{};
    }

    void write_list(const std::vector<std::string> &entries, const std::string &eol = "\n") {
        std::string text;
        for (const std::string &e : entries)
            text += e + eol;
        test::write_file(work / "list", text);
    }
    void make_files(const std::string &dir, int n, const std::string &prefix = "f") {
        fs::create_directories(dir);
        for (int i = 0; i < n; ++i)
            test::write_file(dir + "/" + prefix + std::to_string(i), "x");
    }
    // Runs the upload driver and records the parent's own batch.
    std::string run_upload() {
        transfer_files_in_batch(args);
        if (g_tpid == -1) append_file(g_records, describe_session(args, "parent"));
        return test::read_file(g_records);
    }
    std::string run_restore() {
        restore_files_in_batch(args);
        if (g_tpid == -1) append_file(g_records, describe_session(args, "parent"));
        return test::read_file(g_records);
    }
    // Temporary lists left below the working directory.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        if (!fs::exists(work / "klq_temp")) return out;
        for (const auto &e : fs::recursive_directory_iterator(work / "klq_temp"))
            if (e.is_regular_file()) out.push_back(e.path().string());
        return out;
    }
};

std::vector<std::string> numbered(int n, const std::string &prefix = "f") {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
        char buf[32];
        snprintf(buf, sizeof buf, "%s%04d", prefix.c_str(), i);
        v.push_back(buf);
    }
    return v;
}

TEST_F(Batch, RelativeWalkerCutsTheListIntoBatchesOfAThousand) {
    // Entries that do not exist are written like files.
    struct Case {
        int entries;
        std::string expected;
        bool parent_runs;
    } cases[] = {
        {2500,
         "child rel=1 implied=1 src=SRC n=1000\n  /f0000\\r .. /f0999\\r\n"
         "child rel=1 implied=1 src=SRC n=1000\n  /f1000\\r .. /f1999\\r\n"
         "parent rel=1 implied=1 src=SRC n=500\n  /f2000\\r .. /f2499\\r\n",
         true},
        {1000, "child rel=1 implied=1 src=SRC n=1000\n  /f0000\\r .. /f0999\\r\n", false},
        {3, "parent rel=1 implied=1 src=SRC n=3\n  /f0000\\r\n  /f0001\\r\n  /f0002\\r\n", true},
    };
    for (const Case &c : cases) {
        TearDown();
        SetUp();
        write_list(numbered(c.entries));
        std::string expected = c.expected;
        for (size_t p; (p = expected.find("SRC")) != std::string::npos;)
            expected.replace(p, 3, work / "src");
        EXPECT_EQ(run_upload(), expected) << c.entries;
        EXPECT_EQ(g_tpid == -1, c.parent_runs) << c.entries;
        EXPECT_EQ(nTotalFiles, c.entries);
    }
}

TEST_F(Batch, DirectoriesAndRecursion) {
    make_files(work / "src/d", 2);
    make_files(work / "src/d/sub", 2, "s");
    write_list({"d", "./d//f0"});
    const std::string all = "parent rel=1 implied=1 src=" + work / "src" +
                            " n=5\n  /d/f0\\r\n  /d/f0\\r\n  /d/f1\\r\n  /d/sub/s0\\r\n  /d/sub/s1\\r\n";
    EXPECT_EQ(run_upload(), all);
    TearDown();
    SetUp();
    opt.no_recursive = 1;
    write_list({"d"});
    EXPECT_EQ(run_upload(), "parent rel=1 implied=1 src=" + work / "src" + " n=2\n  /d/f0\\r\n  /d/f1\\r\n");
}

// Lines of a batch list end at a line feed or a carriage return: an item
// whose name holds one is refused with a report, never split into the
// names of other files.
TEST_F(Batch, NamesWithLineBreaksAreRefused) {
    make_files(work / "src/d", 1);
    make_files(work / "src/d/bad\nsub", 1);
    for (const char *name : {"bad\nname", "cr\rname", "name"})
        test::write_file(work / "src/d/" + name, "x");
    write_list({"d"});
    EXPECT_EQ(run_upload(), "parent rel=1 implied=1 src=" + work / "src" + " n=2\n  /d/f0\\r\n  /d/name\\r\n");
    std::vector<std::string> reports;
    std::string err = cap.err();
    for (size_t p = 0, nl; (nl = err.find('\n', p)) != std::string::npos; p = nl + 1)
        reports.push_back(err.substr(p, nl - p));
    std::sort(reports.begin(), reports.end());
    const std::string d = work / "src/d/";
    EXPECT_EQ(reports, (std::vector<std::string>{"IOERROR [" + d + "bad\\nname], : name holds a line break",
                                                 "IOERROR [" + d + "bad\\nsub], : name holds a line break",
                                                 "IOERROR [" + d + "cr\\rname], : name holds a line break"}));
}

// Without relative paths the files of the list come first, then one batch
// per listed directory with its lines relative to it.
TEST_F(Batch, NonRelativeWalkerGroups) {
    opt.relative_paths = 0;
    opt.implied_dirs = 0;
    make_files(work / "src/one", 5);
    make_files(work / "src/two", 5, "t");
    std::vector<std::string> list = numbered(5);
    list.insert(list.begin() + 2, "one");
    list.push_back("two");
    for (const std::string &f : numbered(5, "g"))
        list.push_back(f);
    write_list(list);
    const std::string src = work / "src";
    EXPECT_EQ(run_upload(), "child rel=0 implied=0 src=" + src +
                                " n=10\n"
                                "  /f0000\\r\n  /f0001\\r\n  /f0002\\r\n  /f0003\\r\n  /f0004\\r\n"
                                "  /g0000\\r\n  /g0001\\r\n  /g0002\\r\n  /g0003\\r\n  /g0004\\r\n"
                                "child rel=1 implied=1 src=" +
                                src +
                                "/one/ n=5\n"
                                "  f0\\r\n  f1\\r\n  f2\\r\n  f3\\r\n  f4\\r\n"
                                "parent rel=1 implied=1 src=" +
                                src +
                                "/two/ n=5\n"
                                "  t0\\r\n  t1\\r\n  t2\\r\n  t3\\r\n  t4\\r\n");
    EXPECT_EQ(nTotalFiles, 2005);
}

TEST_F(Batch, NonRelativeWalkerEdgeCases) {
    opt.relative_paths = 0;
    opt.implied_dirs = 0;
    const std::string src = work / "src";
    make_files(work / "src/one", 3);

    // A full first pass forks at 1000 and needs no rounding; the only
    // directory is left to the parent.
    std::vector<std::string> list = numbered(1000);
    list.push_back("one");
    write_list(list);
    EXPECT_EQ(run_upload(), "child rel=0 implied=0 src=" + src + " n=1000\n  /f0000\\r .. /f0999\\r\n" +
                                "parent rel=1 implied=1 src=" + src +
                                "/one/ n=3\n  f0\\r\n  f1\\r\n  f2\\r\n");

    // "--add-progress": directories contribute nothing and nothing forks.
    TearDown();
    SetUp();
    opt.relative_paths = 0;
    opt.add_prog_no_split = 1;
    list = numbered(1200);
    list.push_back("one");
    write_list(list);
    EXPECT_EQ(run_upload(), "parent rel=0 implied=1 src=" + src + " n=1200\n  /f0000\\r .. /f1199\\r\n");

    // Only directories, the last one empty: no parent batch.
    TearDown();
    SetUp();
    opt.relative_paths = 0;
    fs::create_directories(work / "src/empty");
    write_list({"one", "empty"});
    EXPECT_EQ(run_upload(), "child rel=1 implied=1 src=" + src + "/one/ n=3\n  f0\\r\n  f1\\r\n  f2\\r\n");
    EXPECT_NE(g_tpid, -1);

    // A portable upload starts every first-pass list with its marker line.
    TearDown();
    SetUp();
    opt.relative_paths = 0;
    opt.portable = 1;
    write_list({"a"});
    EXPECT_EQ(run_upload(), "parent rel=0 implied=1 src=" + src + " n=2\n  /a\\r\n  LIST_OF_FILES\n");
}

TEST_F(Batch, SourceBaseOfTheRoot) {
    make_files(work / "src", 1);
    args[1] = "/";
    write_list({work / "src/f0"}, "\r\n");
    EXPECT_EQ(run_upload(), "parent rel=1 implied=1 src=/ n=1\n  " + work / "src/f0" + "\\r\n");
}

TEST_F(Batch, ListsThatStopTheRun) {
    struct Case {
        std::string list;
        int xml;
        std::string out, err;
    } cases[] = {
        {"a\n\nb\n", 0, "", "invalid entry found in --files-from file\n"},
        {"a\n \r\nb\n", 0, "", "invalid entry found in --files-from file\n"},
        // Blank lines at the end are no entries either.
        {"a\nb\n\n", 0, "", "invalid entry found in --files-from file\n"},
        {"a\nb\r\n \r\n", 0, "", "invalid entry found in --files-from file\n"},
        {"", 0, "@ERROR: failed, reason:unable to read --files-from file\n", ""},
        {"", 1, "<item op_status=\"failed\" desc=\"unable to read --files-from file\"/>\n", ""},
    };
    for (const Case &c : cases) {
        std::string list = work / "list";
        if (c.out.empty())
            test::write_file(list, c.list);
        else
            unlink(list.c_str());
        opt.xml_output = c.xml;
        EXPECT_EXIT(transfer_files_in_batch(args), ::testing::ExitedWithCode(0), "") << c.list;
        EXPECT_EQ(cap.out(), c.out);
        EXPECT_EQ(cap.err(), c.err);
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        truncate((cap.dir / "out").c_str(), 0);
        truncate((cap.dir / "err").c_str(), 0);
    }
    // The line feed that ends the last line starts no line of its own.
    test::write_file(work / "list", "a\nb\n");
    EXPECT_EQ(run_upload(), "parent rel=1 implied=1 src=" + work / "src" + " n=2\n  /a\\r\n  /b\\r\n");
}

TEST_F(Batch, TemporaryListNames) {
    struct Case {
        int relative;
        std::string files_from, base;
    } cases[] = {
        {1, "/data/lists/l.txt", "klq_temp/data/lists/l.txt"},
        {0, "/data/lists/l.txt", "klq_temp/l.txt"},
        {1, "../../etc/l", "klq_temp/etc/l"},
    };
    for (const Case &c : cases) {
        opt.relative_paths = c.relative;
        EXPECT_EQ(temp_list_base(c.files_from), work / c.base);
    }
    struct stat sb {};
    ASSERT_EQ(stat((work / "klq_temp/data/lists").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);

    // The first free number, created exclusively, mode 0600.
    const std::string base = work / "klq_temp/l.txt";
    test::write_file(base + "_00000", "");
    std::string name;
    int fd = OpenTempFileName(base, name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(name, base + "_00001");
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0600u);
    close(fd);
    for (int i = 2; i < k_temp_list_names; ++i) {
        char n[16];
        snprintf(n, sizeof n, "_%05d", i);
        test::write_file(base + n, "");
    }
    EXPECT_EQ(OpenTempFileName(base, name), -1);
    EXPECT_EQ(cap.out(), "temporary file creation has failed.\n");

    // unlink_filelist falls back to the name below the working directory.
    test::write_file(work / "rel_name", "");
    unlink_filelist("rel_name");
    EXPECT_FALSE(fs::exists(work / "rel_name"));
}

// Every way the parent's run ends removes its lists; a batch child's ending
// removes nothing.
TEST_F(Batch, ListsAreRemovedOnEveryEnding) {
    write_list(numbered(1500));
    transfer_files_in_batch(args);
    ASSERT_EQ(g_tpid, -1);
    ASSERT_EQ(leftovers().size(), 1u) << "the parent's batch list";
    EXPECT_EXIT(exit_cleanup(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    TearDown();
    SetUp();
    write_list(numbered(1500));
    transfer_files_in_batch(args);
    EXPECT_EXIT(sig_int(SIGINT), ::testing::ExitedWithCode(RERR_SIGNAL), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});

    // A failing child stops the run with its code.
    TearDown();
    SetUp();
    g_session_code = RERR_SOCKETIO;
    write_list(numbered(2500));
    EXPECT_EXIT(transfer_files_in_batch(args), ::testing::ExitedWithCode(RERR_SOCKETIO), "");
    EXPECT_EQ(test::read_file(g_records),
              "child rel=1 implied=1 src=" + work / "src" + " n=1000\n  /f0000\\r .. /f0999\\r\n");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A signal that ends the parent while a batch child works ends the child too.
TEST_F(Batch, SignalWhileAChildWorks) {
    set_batch_session(slow_session);
    write_list(numbered(1000));
    EXPECT_EXIT(
        {
            signal(SIGALRM, sig_int);
            alarm(1);
            transfer_files_in_batch(args);
        },
        ::testing::ExitedWithCode(RERR_SIGNAL), "");
    const pid_t child = std::stoi(test::read_file(g_records));
    // Running, as opposed to gone or a zombie nobody has collected yet.
    auto running = [child] {
        std::string stat = test::read_file("/proc/" + std::to_string(child) + "/stat");
        size_t close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 300 && running(); ++i)
        usleep(10000);
    EXPECT_FALSE(running());
    EXPECT_EQ(test::read_file(g_records).find("finished"), std::string::npos);
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Batch, ChildEndingWithPartialLetsTheRunGoOnAndKeepsTheCode) {
    g_session_code = RERR_PARTIAL;
    write_list(numbered(2500));
    EXPECT_NE(run_upload().find("parent"), std::string::npos);
    // The parent's own session still starts without an io error of its own.
    EXPECT_EQ(report.io_error, 0);
    EXPECT_EXIT(exit_cleanup(0), ::testing::ExitedWithCode(RERR_PARTIAL), "");
}

// The first child's real login hands keys and password to the parent; the
// second child starts with them and asks no source.
TEST_F(Batch, KeyPipeRoundTripThroughTheLogin) {
    set_batch_session(login_session);
    setenv("KLQ_PASSWORD", "pw", 1);
    opt.pvtkeyfile = "private key";
    write_list(numbered(2500));
    transfer_files_in_batch(args);
    unsetenv("KLQ_PASSWORD");
    EXPECT_EQ(test::read_file(g_records),
              "child started with pw=- n=1000\nchild started with pw=pw n=1000\n");
    EXPECT_EQ(login.FullPassword, std::optional<std::string>("pw"));
    EXPECT_EQ(login.encryption_key, "private key");
    EXPECT_EQ(login.defkey, "alice");
    EXPECT_EQ(g_tpid, -1);
}

TEST_F(Batch, KeyRecordsFromThePipe) {
    struct Case {
        std::string bytes;
        int pvt;
        int result;
        std::string password, defkey, key, suffix, message;
    } cases[] = {
        {"", 0, 0, "", "", "", "", ""},
        {std::string("00005defk\0"
                     "00003pw\0",
                     18),
         0, 1, "pw", "defk", "", "", ""},
        {std::string("00004key\0"
                     "00002d\0"
                     "00002\0\0",
                     23),
         1, 1, "", "d", "key", "", ""},
        {std::string("00002d\0"
                     "00003pw\0"
                     "00006_00000",
                     26),
         0, 1, "pw", "d", "", "_00000", ""},
        {"00000", 0, 0, "", "", "", "", ""},
        {"0001", 0, -1, "", "", "", "", "No data available"},
        {"00009abc", 0, -1, "", "", "", "", "No data available"},
        {"0x003abc", 0, -1, "", "", "", "", "Protocol error"},
        {std::string("00002d\0", 7), 0, -1, "", "", "", "", "No data available"},
        {"05000" + std::string(4999, 'k') + std::string(1, '\0') + std::string("00003pw\0", 8), 0, -1, "", "",
         "", "", "Message too long"},
    };
    for (const Case &c : cases) {
        login = LoginState{};
        opt.pvtkeyfile.reset();
        if (c.pvt) opt.pvtkeyfile = "k";
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        ASSERT_EQ(write(p[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        std::string suffix;
        EXPECT_EQ(read_key_records(p[0], &suffix), c.result) << c.bytes;
        close(p[0]);
        close(p[1]);
        EXPECT_EQ(suffix, c.suffix);
        if (c.result == 1) {
            EXPECT_EQ(*login.FullPassword, c.password);
            EXPECT_EQ(login.defkey, c.defkey);
            EXPECT_EQ(login.encryption_key, c.key);
        } else {
            EXPECT_FALSE(login.FullPassword);
        }
        std::string out = cap.out();
        EXPECT_EQ(out, c.message.empty() ? "" : "Error in getting password from child : " + c.message + "\n");
        truncate((cap.dir / "out").c_str(), 0);
    }
}

TEST_F(Batch, RemoveTheDotsReference) {
    struct Case {
        const char *in, *out;
    } cases[] = {{"a/./b/../c", "a/b/c"}, {"/../x", "/x"}, {"..", ""},
                 {"./d/", "d/"},          {"a//b", "a/b"}, {"/", "/"}};
    for (const Case &c : cases)
        EXPECT_EQ(remove_the_dots_reference(c.in), c.out) << c.in;
}

// --- Restore.

struct Restore : Batch {
    void SetUp() override {
        Batch::SetUp();
        opt.isbackup = 2;
        opt.device_id = "DV261234567890QZX700000000000";
        args = {"vomrautil", "u@127.0.0.1::home/base/", work / "dest"};
        write_list({"/base/x"});
    }
};

TEST_F(Restore, FolderAndFileGroupsWithoutRelativePaths) {
    opt.relative_paths = 0;
    std::string big = "FILE:\n";
    for (const std::string &f : numbered(1002))
        big += "/a/" + f + "\n";
    g_restore_lists = {big, "FOLDER:/docs\nx.txt\nsub/y.txt\n"};
    EXPECT_EQ(
        run_restore(),
        "child rel=0 implied=1 src=u@127.0.0.1::home/base/ n=1000 dirflag=0\n  /a/f0000 .. /a/f0999\n"
        "child rel=0 implied=1 src=u@127.0.0.1::home/base/ n=2 dirflag=0\n  /a/f1000\n  /a/f1001\n"
        "parent rel=1 implied=1 src=u@127.0.0.1::home/base/docs/ n=2 dirflag=1\n  sub/y.txt\n  x.txt\n");
    EXPECT_EQ(opt.split_restore, 2);
    EXPECT_EQ(opt.dry_run, 0);
    EXPECT_EQ(login.FullPassword, std::optional<std::string>("pw"));
    // The first list file is gone already; the last one and the parent's
    // batch list stay until the run ends.
    EXPECT_EQ(leftovers().size(), 2u);
    EXPECT_EXIT(exit_cleanup(0), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Restore, RelativePathsReadTheListAsItIs) {
    g_restore_lists = {"/a/1\n/a/2\r\n\n/a/3\n"};
    EXPECT_EQ(run_restore(), "parent rel=1 implied=1 src=u@127.0.0.1::home/base/ n=3 dirflag=0\n"
                             "  /a/1\n  /a/2\n  /a/3\n");
}

// A piece may code more than 65536 bytes: it only has to decode into the
// room for one piece.
TEST_F(Restore, ListPiecesLargerThanAChunk) {
    std::string list;
    for (int i = 0; i < 300; ++i)
        list += "/a/" + std::string(340, 'x') + std::to_string(1000 + i) + "\n";
    ASSERT_GT(list.size(), 100000u);
    g_restore_lists = {list};
    g_stored_list = true;
    EXPECT_EQ(run_restore(), "parent rel=1 implied=1 src=u@127.0.0.1::home/base/ n=300 dirflag=0\n  /a/" +
                                 std::string(340, 'x') + "1000 .. /a/" + std::string(340, 'x') + "1299\n");
    EXPECT_EQ(cap.err(), "");
}

// The list session said why it failed; the run then ends with 0 as for a
// list that cannot be read.
TEST_F(Restore, FailedListSessionEndsTheRun) {
    g_restore_lists = {"/a/1\n"};
    g_corrupt_list = true;
    for (int relative : {1, 0}) {
        opt.relative_paths = relative;
        EXPECT_EXIT(restore_files_in_batch(args), ::testing::ExitedWithCode(0), "");
        EXPECT_EQ(cap.err().rfind("decryption failed for listing\n", 0), 0u) << cap.err();
        EXPECT_EQ(cap.out(), "@ERROR: failed, reason:unable to read --files-from file\n") << relative;
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        truncate((cap.dir / "out").c_str(), 0);
        truncate((cap.dir / "err").c_str(), 0);
    }
}

// The list files a list session received go with it when the server
// closes before the end of the lists.
TEST_F(Restore, ServerClosesDuringTheLists) {
    g_restore_lists = {"/a/1\n", "/b/1\n"};
    g_cut_list = true;
    EXPECT_EXIT(restore_files_in_batch(args), ::testing::ExitedWithCode(RERR_STREAMIO), "");
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Restore, DownloadNeedsADeviceIdOrBackupLog) {
    opt.device_id.reset();
    EXPECT_EXIT(restore_files_in_batch(args), ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(cap.err(), "\nInvalid command for download\n\n");
}

} // namespace
