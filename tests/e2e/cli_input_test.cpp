// Command-line intake run through the real binary: argument files, oversized
// and binary values, report redirection.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "run.h"

using namespace vomra::test;

namespace {

const std::string k_bin = VOMRAUTIL_BIN;
const std::string k_device = "DV261234567890QZX700000000000";
// A remote path on a loopback port where nothing listens: a run that passes
// every local check ends with "failed to connect" and code 10.
const std::string k_remote = "u@127.0.0.1::home/";
const std::string k_refused_port = "--port=1";
// Stops before the port and the reason, so the tests compare it with the start of the error text.
const std::string k_connect_failed = "vomra: failed to connect to 127.0.0.1";

// Runs the binary inside dir, so relative names such as list.d resolve there. KLQ_TEMP_DIR is
// cleared to keep a value from the tester's own environment out of the run.
RunResult run_in(const TempDir &dir, std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), k_bin);
    RunOptions o;
    o.cwd = dir.path;
    o.unset_env = {"KLQ_TEMP_DIR"};
    o.input = input;
    return run_program(args, o);
}

// An argument file whose arguments name an operation that is not built yet:
// the run reaches the mode dispatch and names the operation.
TEST(ArgumentFile, SizeLimits) {
    TempDir dir;
    struct Case {
        size_t size;
        bool accepted;
    } cases[] = {{0, false}, {1, true}, {20480, true}, {20481, false}};
    for (const Case &c : cases) {
        std::string text = "--search\n" + k_refused_port + "\n" + k_remote + "\n";
        // The full text is 37 bytes. Size 0 leaves nothing, size 1 leaves "-", and 20480 is
        // reached by adding 20443 spaces after the last line.
        text.resize(c.size < text.size() ? c.size : text.size());
        if (c.size > text.size()) text += std::string(c.size - text.size(), ' ');
        write_file(dir / "args.txt", text);
        RunResult r = run_in(dir, {"--utf8-cmd=" + dir.path + "/args.txt"});
        if (c.accepted) {
            // Checks no more than that the file was not refused: a file cut to one byte passes the
            // size limit but holds no usable command.
            EXPECT_EQ(r.out.find("Invalid parameters"), std::string::npos) << c.size;
        } else {
            EXPECT_EQ(r.status, 0) << c.size;
            EXPECT_EQ(r.out, "Invalid parameters : " + dir.path + "/args.txt\n") << c.size;
        }
    }
}

TEST(ArgumentFile, ByteOrderMarksAndFirstLine) {
    TempDir dir;
    const std::string body = "--search\n" + k_refused_port + "\n" + k_remote + "\n";
    write_file(dir / "plain.txt", body);
    RunResult plain = run_in(dir, {"--utf8-cmd=" + dir.path + "/plain.txt"});
    EXPECT_EQ(plain.status, 10);
    // rfind with position 0 can match at the start alone, so a result of 0 means the text begins
    // with the prefix.
    EXPECT_EQ(plain.err.rfind(k_connect_failed, 0), 0u) << plain.err;

    // The last mark begins with zero bytes, so its length is given; without it the string would
    // end up empty. The body stays the same single-byte text after each mark, so equal output
    // means the mark is skipped and the rest is read unchanged.
    for (std::string bom : {std::string("\xEF\xBB\xBF"), std::string("\xFE\xFF"), std::string("\0\0\xFE\xFF", 4)}) {
        write_file(dir / "bom.txt", bom + body);
        RunResult r = run_in(dir, {"--utf8-cmd=" + dir.path + "/bom.txt"});
        EXPECT_EQ(r.status, plain.status);
        EXPECT_EQ(r.err, plain.err);
    }

    // A first line naming the program itself is dropped, not taken as an argument.
    write_file(dir / "self.txt", k_bin + "\n" + body);
    RunResult self = run_in(dir, {"--utf8-cmd=" + dir.path + "/self.txt"});
    EXPECT_EQ(self.err, plain.err);
}

TEST(ArgumentFile, AtMostHundredEntriesAndRealCommandLineDropped) {
    TempDir dir;
    // 150 lines: the run must see only the first 99 arguments. Line 100 (the
    // 101st entry) would be an unknown option if it were read.
    std::string text = "--search\n" + k_refused_port + "\n";
    // Two lines before, 96 here and the remote path after make 99 arguments, 100 entries with the
    // program name. The remote path is therefore the last line that may be read.
    for (int i = 0; i < 96; ++i) text += "-v\n";
    text += k_remote + "\n";
    for (int i = 0; i < 51; ++i) text += "--bogus-option\n";
    write_file(dir / "many.txt", text);
    // The second option stands on the real command line, which the argument file replaces; were it
    // still parsed, its name would show up as an unknown option.
    RunResult r = run_in(dir, {"--utf8-cmd=" + dir.path + "/many.txt", "--also-unknown"});
    EXPECT_EQ(r.status, 10) << r.err;
    EXPECT_EQ(r.err.find("bogus"), std::string::npos);
    EXPECT_EQ(r.err.find("also-unknown"), std::string::npos);
}

TEST(ArgumentFile, MissingUnreadableAndDirectory) {
    TempDir dir;
    RunResult missing = run_in(dir, {"--utf8-cmd=" + dir.path + "/none"});
    EXPECT_EQ(missing.status, 0);
    EXPECT_EQ(missing.out, "invalid usage --utf8-cmd: path not found\n");
    // A directory exists, yet it has to give the same message as a missing path.
    RunResult directory = run_in(dir, {"--utf8-cmd=" + dir.path});
    EXPECT_EQ(directory.out, "invalid usage --utf8-cmd: path not found\n");
    // Root can open a file whatever its mode, so this part would fail for that user and is
    // skipped.
    if (geteuid() != 0) {
        write_file(dir / "locked.txt", "--search\n");
        chmod((dir / "locked.txt").c_str(), 0);
        RunResult locked = run_in(dir, {"--utf8-cmd=" + dir.path + "/locked.txt"});
        // The path exists here but cannot be opened, which has a message of its own.
        EXPECT_EQ(locked.out, "file not found : " + dir.path + "/locked.txt\n");
    }
}

TEST(ArgumentFile, EmptyOutFileValueInsideTheFile) {
    TempDir dir;
    write_file(dir / "args.txt", "--out-file=\n--search\n" + k_remote + "\n");
    RunResult r = run_in(dir, {"--utf8-cmd=" + dir.path + "/args.txt"});
    EXPECT_EQ(r.status, 0);
    // The exact match also rules out a connection error after the message: the run ends at the
    // empty value.
    EXPECT_EQ(r.err, "@ERROR: invalid path for --out-file parameter\n");
}

TEST(HostileInput, HugeAndBinaryValuesDoNotCrash) {
    TempDir dir;
    // At 100 KiB the value stays below the 128 KiB that Linux allows one argument with 4 KiB
    // pages, so the program still starts and has to handle it itself.
    const std::string huge(100 * 1024, 'x');
    // Status 10 marks values that pass the local checks and reach the refused port; status 1 marks
    // those refused locally. In the binary case the length 17 is the 13 characters of
    // "--search-key=" plus four raw bytes.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err_prefix;
    } cases[] = {
        {{"--search", k_refused_port, "--search-key=" + huge, k_remote}, 10, k_connect_failed},
        {{"--bogus" + huge, k_remote}, 1, "vomra: --bogus"},
        {{"--search", k_refused_port, std::string("--search-key=\x01\xff\xfe\x80", 17), k_remote}, 10,
         k_connect_failed},
        {{"--search", k_refused_port, k_remote + huge}, 10, k_connect_failed},
        {{"--files-from=" + huge, "--device-id=" + k_device, "src", "u@h::home/"}, 1, "vomra: failed to open"},
    };
    for (const Case &c : cases) {
        RunResult r = run_in(dir, c.args);
        EXPECT_EQ(r.status, c.status) << r.err.substr(0, 200);
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err.substr(0, 200);
        // The cap is 15360 bytes against 102400 in huge, so a message that repeated the whole
        // value would fail here.
        EXPECT_LE(r.err.size(), 3 * 5120u);
    }
}

TEST(HostileInput, ArgumentFileWithBinaryBytesAndLongLines) {
    TempDir dir;
    std::string text = "--search\n--search-key=" + std::string(8000, 'k') + "\n";
    // This line ends in "\r\n" while the others end in "\n", so both endings occur in one file.
    text += std::string("--search-criteria=\x01\x02\xff\r\n");
    text += k_refused_port + "\n" + k_remote + "\n";
    write_file(dir / "args.txt", text);
    RunResult r = run_in(dir, {"--utf8-cmd=" + dir.path + "/args.txt"});
    // Getting as far as the refused port means the lines behind the long and the binary one were
    // still read.
    EXPECT_EQ(r.status, 10) << r.err;
}

TEST(FilesFrom, UnreadableListAndByteOrderMark) {
    TempDir dir;
    std::filesystem::create_directory(dir / "list.d");
    RunResult r = run_in(dir, {"--files-from=list.d", "--device-id=" + k_device, "src", k_remote, k_refused_port});
    // A directory opens but is not a list; the batch driver finds out when
    // it reads it, and reports it as the calling application expects.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "@ERROR: failed, reason:unable to read --files-from file\n");
    // The literal is split because a hex escape takes in all hex digits that follow: unsplit, the
    // "a" of "a.txt" would become part of "\xBF".
    write_file(dir / "list.txt", "\xEF\xBB\xBF" "a.txt\n");
    RunResult ok = run_in(dir, {"--files-from=list.txt", "--device-id=" + k_device, "src", k_remote, k_refused_port});
    // The list with the mark passes the local reading, and the run goes on to the connection.
    EXPECT_EQ(ok.status, 10) << ok.err;
    EXPECT_EQ(ok.err.rfind(k_connect_failed, 0), 0u) << ok.err;
}

TEST(Reports, OutputErrorAndErrlogFiles) {
    TempDir dir;
    // All three reports go to files, so both output channels have to stay empty although the run
    // fails.
    RunResult r = run_in(dir, {"--o=" + dir.path + "/out.txt", "--e=" + dir.path + "/err.txt",
                               "--errlog-from=" + dir.path + "/errlog.txt", "--search", k_refused_port, k_remote});
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    std::string err = read_file(dir / "err.txt");
    EXPECT_EQ(err.rfind(k_connect_failed, 0), 0u) << err;
    EXPECT_NE(err.find("vomra error: error in socket IO (code 10)"), std::string::npos);
    // The error log receives the same text as the error file, not a share of it.
    EXPECT_EQ(read_file(dir / "errlog.txt"), err);

    RunResult v = run_in(dir, {"--o=" + dir.path + "/version.txt", "--client-version"});
    EXPECT_EQ(v.out, "");
    // Compared up to the date alone, so a new release date does not break the test.
    EXPECT_EQ(read_file(dir / "version.txt").rfind("vomrautil version 2.0.0.1 release date ", 0), 0u);
}

TEST(TempDir, KlqTempDirIsCreated) {
    TempDir dir;
    RunOptions o;
    o.cwd = dir.path;
    o.env["KLQ_TEMP_DIR"] = dir.path + "/t/u";
    // Calls run_program directly because run_in would clear the variable under test.
    RunResult r = run_program({k_bin, "--search", k_refused_port, k_remote}, o);
    EXPECT_EQ(r.status, 10);
    // Neither "t" nor "t/u" exists beforehand, so both levels must be created, even though the
    // session itself fails.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "t/u"));
}

TEST(TempOption, DirectoryIsCreated) {
    TempDir dir;
    RunResult r = run_in(dir, {"--temp=" + dir.path + "/tmp/a", "--search", k_refused_port, k_remote});
    // The same two-level creation, asked for by option instead of by the environment.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tmp/a"));
    EXPECT_EQ(r.status, 10);
}

TEST(StringEncode, OutFileAndArgumentFileGiveTheSameTextAsTheDisplay) {
    TempDir dir;
    RunResult shown = run_in(dir, {"--string-encode=pass word"});
    ASSERT_EQ(shown.status, 0);
    ASSERT_EQ(shown.out.rfind("Encoded string=", 0), 0u) << shown.out;
    // "Encoded string=" has 15 characters and the output ends in a newline, so 16 are taken off:
    // 30 characters of output leave 14. The assertion above stops the test first if the label is
    // missing.
    const std::string encoded = shown.out.substr(15, shown.out.size() - 16);

    RunResult to_file = run_in(dir, {"--string-encode=pass word", "--out-file=" + dir.path + "/a/b/enc.txt"});
    EXPECT_EQ(to_file.status, 0);
    EXPECT_EQ(to_file.out, "");
    // The file holds the bare encoded text, without the label and newline of the display, and its
    // missing folders are created.
    EXPECT_EQ(read_file(dir / "a/b/enc.txt"), encoded);

    // Inside an argument file the option is read by the option table.
    write_file(dir / "args.txt", "--string-encode=pass word\n");
    RunResult from_args = run_in(dir, {"--utf8-cmd=" + dir.path + "/args.txt"});
    EXPECT_EQ(from_args.status, 0);
    EXPECT_EQ(from_args.out, shown.out);

    write_file(dir / "args2.txt", "--psd-enc=pass word\n");
    RunResult no_user = run_in(dir, {"--utf8-cmd=" + dir.path + "/args2.txt"});
    // Without "--user" this option is refused, while "--string-encode" above needs no user.
    EXPECT_EQ(no_user.out, "\ninvalid usage --psd-enc:\n");
    write_file(dir / "args3.txt", "--psd-enc=pass word\n--user=Bob\n");
    RunResult with_user = run_in(dir, {"--utf8-cmd=" + dir.path + "/args3.txt"});
    // Compared with a run from the command line, so the test has no encoded text written into it.
    EXPECT_EQ(with_user.out, run_in(dir, {"--psd-enc=pass word", "--user=Bob"}).out);
}

} // namespace
