// The remote argument list: settings from a real option parse in, the exact
// vector the server receives out; every failing check as a death test with
// its exact text and exit code; the local join of "--merge-file".
#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "cli/options.h"
#include "cli/remote_args.h"
#include "report_capture.h"
#include "run.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;
using vomra::test::read_file;
using vomra::test::TempDir;
using vomra::test::write_file;
using Args = std::vector<std::string>;

namespace {

// A valid device id under the default deployment markers (prefix "DV26",
// group "QZX7") and the device number it carries.
const std::string k_device = "DV261234567890QZX700000000000";
// Full form of the option as a user types it. The id is 29 characters long, and the length check
// in FailMessages turns down one character less or more.
const std::string k_device_arg = "--device-id=" + k_device;
// What the server receives in place of the full id: the digits between prefix and group, so DV26 +
// 1234567890 + QZX7... becomes 1234567890.
const std::string k_device_number = "--device-id=1234567890";

// ServerOp stands for runs that are neither upload nor download; prepare gives them isbackup 0,
// am_sender 0 and the shorter time-out.
enum class Role { Upload, Download, ServerOp };

// Parses `args` as the command line and sets the role and time-out as the
// client start does (900 s for uploads and downloads, else 700 s).
void prepare(Args args, Role role) {
    // The settings and the report state are globals that the previous row or test has changed, so
    // both start afresh before each parse.
    opt = Settings{};
    report = ReportState{};
    // The parser expects the program name in the first place, as in argv. The vector is passed by
    // value, so the table row it came from stays as written.
    args.insert(args.begin(), "vomrautil");
    // ASSERT_TRUE returns from this helper, not from the calling test, and needs the helper to
    // return void. A failed parse is therefore reported while the test goes on with its next
    // statement.
    ASSERT_TRUE(parse_arguments(args, true)) << err_buf;
    // A list option may leave an open descriptor behind. It is closed here so that long tables
    // don't pile them up; descriptors 0 to 2 are spared because the test itself still uses them.
    if (opt.filesfrom_fd > STDERR_FILENO) close(opt.filesfrom_fd);
    opt.filesfrom_fd = -1;
    // Upload gives 1, Download 2, ServerOp 0. These fields are set after the parse because
    // resetting opt above would wipe them.
    opt.isbackup = role == Role::Upload ? 1 : role == Role::Download ? 2 : 0;
    // Only an upload sends from this side. In the other two roles the server is the sending end,
    // which is why their expected vectors contain "--sender".
    opt.am_sender = role == Role::Upload ? 1 : 0;
    opt.io_timeout = role == Role::ServerOp ? 700 : 900;
}

// Runs the code under test on the current opt. The call may change opt, and a failed check ends
// the process inside server_options, so failing settings must go through EXPECT_EXIT.
Args remote_args() {
    Args v;
    server_options(v);
    return v;
}

// Brackets keep the argument borders visible: {"a b"} gives [a b] while {"a", "b"} gives [a][b].
// Comparing single strings also checks order and count at once.
std::string join(const Args &v) {
    std::string s;
    for (const std::string &a : v)
        s += "[" + a + "]";
    return s;
}

// A literal text as an anchored POSIX extended regular expression that
// matches the whole of standard error.
std::string escape_re(const std::string &text) {
    std::string re;
    // Each character special to the expression gets a backslash, so "(2)" becomes "\(2\)".
    // Newlines pass through unchanged and match themselves.
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
    }
    return re;
}
// Death tests search for a match anywhere in the output, so without the anchors an extra line
// before or after the message would go unnoticed.
std::string exactly(const std::string &text) {
    return "^" + escape_re(text) + "$";
}

// The usage text followed by the exit routine's closing line.
std::string usage_then_close(int code) {
    return "^" + escape_re(usage_text()) + "vomra error: [^\n]* \\(code " + std::to_string(code) +
           "\\) at [^\n]*\n$";
}

// The smallest settings that pass the checks for an upload: an empty list and a valid device id.
// The restore row uses the same arguments, so its differences come from the role alone.
const Args k_backup = {"--files-from=/dev/null", k_device_arg};

// Each row is one complete command line and the complete vector it must produce. Adding, dropping
// or moving a single server argument makes the row fail.
TEST(RemoteArgs, VectorsForSettings) {
    // The text limit for the nick name as seen in the bucket creation row: 80 characters go in,
    // these 70 come out.
    const std::string nick70(70, 'n');
    struct Case {
        const char *what;
        // Arguments as typed, without the program name, which prepare puts in front.
        Args args;
        // Shows up in the vector as well: "--timeout=900" for Upload and Download, "--timeout=700"
        // for ServerOp.
        Role role;
        // Values may differ from what was typed: "--app-id=ab1" is sent as AB1, "--quota=12.4" as
        // 12, an empty "--offset=" as 0, and a 25-character server root is cut to 21.
        Args expected;
    } cases[] = {
        {"plain backup",
         k_backup,
         Role::Upload,
         {"--server", "--attrib", "--share", "--save-time", "-vtrR", "-B32768", "--timeout=900",
          "--nick-name=NA", k_device_number, "--inplace"}},
        {"restore with a local list",
         k_backup,
         Role::Download,
         {"--server", "--sender", "--attrib", "--share", "--save-time", "-vtrR", "-B32768", "--timeout=900",
          "--nick-name=NA", k_device_number, "--inplace", "--files-from=-", "--from0"}},
        {"--auth-list3 is sent as --auth-list2",
         {"--auth-list3", k_device_arg},
         Role::ServerOp,
         {"--server", "--sender", "--auth-list2", "--attrib", "--share", "--save-time", "-vnr", "-B32768",
          "--timeout=700", "--nick-name=NA", k_device_number, "--inplace"}},
        {"a listing without recursion gets r",
         {"--version-info", "-vv", k_device_arg},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--version-info", "--save-time", "-vvnr", "-B32768",
          "--timeout=700", "--nick-name=NA", k_device_number, "--inplace"}},
        {"search: bucket type, web ip, placeholders, paging",
         {"--search", "--bucket-type=d", "--web-ip=10.0.0.1", "--share-access=DUMMY",
          "--chk=", "--offset=", "--limit=25", "--prv-versions=", "--app-id=ab1"},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--search", "--save-time", "-v", "-B32768",
          "--timeout=700", "--offset=0", "--limit=25", "--nick-name=NA", "--app-id=AB1", "--bucket-type=D",
          "--share-access=SA:DUMMY", "--chk=NA", "--prv-versions=1", "--web-ip=10.0.0.1", "--inplace"}},
        {"bucket type X is sent as O, a web ip name is left out",
         {"--search", "--bucket-type=X", "--web-ip=host", "--share-access="},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--search", "--save-time", "-v", "-B32768",
          "--timeout=700", "--nick-name=NA", "--bucket-type=O", "--share-access=SA:NA", "--inplace"}},
        {"file index 0 is sent as -1",
         {"--search", "--file-index64=0", "--app-index64", k_device_arg},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--search", "--save-time", "-v", "-B32768",
          "--timeout=700", "--file-index64=-1", "--app-index64=1", "--nick-name=NA", k_device_number,
          "--inplace"}},
        {"bucket creation: location NA, texts cut to their limits",
         {"--create-bucket", "--nick-name=" + std::string(80, 'n'), "--os=linux", "--uid=u1",
          "--bucket-type=r", "--location=null", "--server-root=" + std::string(25, 's'),
          "--live=" + std::string(71, 'l')},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--create-bucket", "--save-time", "-v", "-B32768",
          "--timeout=700", "--nick-name=" + nick70, "--uid=u1", "--live=" + std::string(70, 'l'),
          "--server-root=" + std::string(21, 's'), "--bucket-type=R", "--inplace"}},
        {"backup log drops the device id",
         {"--backup-log", k_device_arg},
         Role::ServerOp,
         {"--server", "--sender", "--backup-log", "--attrib", "--share", "--save-time", "-v", "-B32768",
          "--timeout=700", "--nick-name=NA", "--inplace"}},
        {"item operation with the list on the client",
         {"--delete-items", "--files-from=/dev/null", "--no-relative", k_device_arg, "--home-path=/h",
          "--rowid=5", "--limit=3", "--fld-rowid=0", "--bwlimit=7", "--quota=12.4", "remote"},
         Role::ServerOp,
         {"--server",       "--sender",    "--delete-items", "--attrib",       "--share",       "--save-time",
          "-vntr",          "-B32768",     "--timeout=700",  "--quota=12",     "--limit=3",     "--rowid=5",
          "--fld-rowid=0",  "--bwlimit=7", "--home-path=/h", "--nick-name=NA", k_device_number, "--inplace",
          "--files-from=-", "--from0",     "--no-relative"}},
        {"folder creation and rename texts",
         {"--create-dir=a/b", "--old-path=o", "--new-path=n", "--timeid=1-1-2020 1:1", "--search-key=k",
          "--share-id=x", "--session-id=s", k_device_arg},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--save-time", "-v", "-B32768", "--timeout=700",
          "--nick-name=NA", k_device_number, "--session-id=s", "--timeid=1-1-2020 1:1", "--old-path=o",
          "--new-path=n", "--create-dir=a/b", "--search-key=k", "--share-id=x", "--inplace"}},
        {"size limits of a server-root size query",
         {"--get-size", "--server-root=" + std::string(21, 'r'), "--getsize-limit1=10", "--getsize-limit=20"},
         Role::ServerOp,
         {"--server", "--sender", "--attrib", "--share", "--get-size", "--save-time", "-v", "-B32768",
          "--timeout=700", "--nick-name=NA", "--server-root=" + std::string(21, 'r'), "--getsize-limit1=10",
          "--getsize-limit=20", "--inplace"}},
    };
    for (const Case &c : cases) {
        // Needed for every row, since building the vector can rewrite opt and the next row would
        // otherwise inherit those changes.
        prepare(c.args, c.role);
        EXPECT_EQ(join(remote_args()), join(c.expected)) << c.what;
    }
}

// Building the vector also has side effects on opt. Code that reads these fields afterwards sees
// the new values, so the changes are pinned here along with the vectors.
TEST(RemoteArgs, SettingsChangedForTheRestOfTheProcess) {
    prepare({"--auth-list3", k_device_arg}, Role::ServerOp);
    remote_args();
    // The typed option was "--auth-list3", yet the field holds 21 after the call, in step with the
    // "--auth-list2" that goes to the server.
    EXPECT_EQ(opt.auth_list, 21);

    prepare({"--backup-log", k_device_arg}, Role::Download);
    remote_args();
    EXPECT_EQ(opt.defaultkey, 5);
    // The id is removed from the settings themselves, not just left out of the vector, so later
    // steps of the run find none either.
    EXPECT_FALSE(opt.device_id.has_value());

    // A listing on a newer protocol carries "--list-only" after the switches.
    prepare({"--auth-list", k_device_arg}, Role::ServerOp);
    // The bit is added to whatever the parse has put into list_only; a plain assignment would lose
    // the listing mode set by the option.
    opt.list_only |= 2;
    Args v = remote_args();
    // Guards the two index reads below. In the test body itself ASSERT_GE ends the test, so a
    // short vector is reported rather than read past its end.
    ASSERT_GE(v.size(), 8u);
    // Place 6 follows from the order in the tables: "--server", "--sender", the list option,
    // "--attrib", "--share" and "--save-time" take places 0 to 5. A new argument in front moves
    // both checks.
    EXPECT_EQ(v[6], "-vnr");
    EXPECT_EQ(v[7], "--list-only");
}

// Both calls work on the same opt on purpose. Another prepare between them would reset index_no
// and the state left by the first call.
TEST(RemoteArgs, FileIndexAlternatesBetweenSessions) {
    prepare({"--search"}, Role::ServerOp);
    Args first = remote_args();
    EXPECT_EQ(opt.index_no, 0);
    EXPECT_EQ(get_operation_id(), 39);
    // The first vector must be free of the argument; together with the count of 1 below this shows
    // that the second call alone adds it.
    EXPECT_EQ(std::count(first.begin(), first.end(), "--file-index=-1"), 0);

    // The second session of the process is a file-index search: it needs a
    // device id, and sends "--file-index=-1".
    opt.device_id = k_device;
    Args second = remote_args();
    // index_no has gone from 0 after the first call to -1 after the second, the same value that is
    // sent.
    EXPECT_EQ(opt.index_no, -1);
    EXPECT_EQ(std::count(second.begin(), second.end(), "--file-index=-1"), 1);
}

TEST(RemoteArgs, DeviceNumber) {
    // The usual form: prefix, digits, group and padding. Only the digits are returned.
    EXPECT_EQ(device_number(k_device), "1234567890");
    // The group follows the prefix directly, so there is nothing between them and the number is
    // empty.
    EXPECT_EQ(device_number("DV26QZX70000000000000000000000"), "");
    // The group may also stand at the very end: 4 + 21 + 4 characters make up the 29, with no
    // padding.
    EXPECT_EQ(device_number("DV26123456789012345678901QZX7"), "123456789012345678901");
    // Without the group the rest of the id is the number; a short id has none.
    EXPECT_EQ(device_number("DV261234567890123456789012345"), "1234567890123456789012345");
    // Three characters can't even hold the four-character prefix; the result is an empty string,
    // not a failure.
    EXPECT_EQ(device_number("DV2"), "");
}

TEST(RemoteArgs, DeviceMarkersComeFromTheDeployment) {
    // The last argument 1 replaces a value already present. Both variables have to be in place
    // before the vector is built, as the id is judged by these markers.
    setenv("KLQ_DEVICE_PREFIX", "AB12", 1);
    setenv("KLQ_DEVICE_GROUP", "WXYZ", 1);
    // 4 + 2 + 4 characters plus 19 zeros again give 29, so the id passes the length check and the
    // test depends on the markers alone.
    prepare({"--files-from=/dev/null", "--device-id=AB1277WXYZ" + std::string(19, '0')}, Role::Upload);
    Args v = remote_args();
    // Removed before the check so that later tests in this process get the default markers again.
    unsetenv("KLQ_DEVICE_PREFIX");
    unsetenv("KLQ_DEVICE_GROUP");
    EXPECT_EQ(std::count(v.begin(), v.end(), "--device-id=77"), 1) << join(v);
}

TEST(RemoteArgs, IpAddressAndNumberTables) {
    struct IpCase {
        const char *text;
        // Expected return value, 1 for accepted. The test is on characters and length, not on
        // address structure: 16 digits without a dot pass, 17 fail, and so does the valid IPv6
        // form "::1".
        int valid;
    } ip[] = {
        {"", 1},
        {"10.0.0.1", 1},
        {"255.255.255.255", 1},
        {"1234567890123456", 1},
        {"12345678901234567", 0},
        {"10.0.0.1 ", 0},
        {"host", 0},
        {"::1", 0},
        {"-1.0.0.0", 0},
        {"1.2.3.4/8", 0},
    };
    for (const IpCase &c : ip)
        EXPECT_EQ(isValidIpAddress(c.text), c.valid) << "[" << c.text << "]";

    struct NumCase {
        const char *text;
        // An empty text counts as a number, so a caller that needs a digit must test for emptiness
        // itself. Signs, blanks and decimal points are refused.
        int number;
    } num[] = {
        {"", 1},   {"0", 1},  {"0123456789", 1}, {"12a", 0}, {"-1", 0},
        {"+1", 0}, {" 1", 0}, {"1.5", 0},        {"x", 0},
    };
    for (const NumCase &c : num)
        EXPECT_EQ(isnumber_str(c.text), c.number) << "[" << c.text << "]";
}

// Checks that end with a message on FERROR and exit code 0.
TEST(RemoteArgsDeathTest, FailMessages) {
    // As long as k_device but with a foreign prefix, so it gets past the length check and reaches
    // the marker check.
    const std::string unmarked = "XX261234567890QZX700000000000";
    // The create-bucket rows add one parameter at a time, nick name, os, uid, then bucket type,
    // and so fix the order of the checks. They also show that a blank "--os= " and "--uid=null"
    // count as missing.
    struct Case {
        Args args;
        Role role;
        // Plain text; exactly() does the escaping. Stops, blanks and newlines matter, because
        // several checks differ in nothing else: a wrong length gives "Invalid device id." while
        // wrong markers on upload give no stop.
        const char *message;
    } cases[] = {
        {{"--files-from=/dev/null", "--device-id=" + k_device.substr(1)},
         Role::Upload,
         "\nInvalid device id.\n"},
        {{"--files-from=/dev/null", "--device-id=" + k_device + "0"}, Role::Upload, "\nInvalid device id.\n"},
        {{"--files-from=/dev/null", "--device-id=" + unmarked}, Role::Upload, "\nInvalid device id\n\n"},
        {{"--files-from=/dev/null"},
         Role::Upload,
         "\nInvalid command  \"--device-id\" parameter is missing.\n\n"},
        {{"--search", "--server-root=short"}, Role::ServerOp, "\nInvalid server root.\n"},
        {{"--create-bucket", "--link-bucket"}, Role::ServerOp, "\nInvalid command\n\n"},
        {{"--search", "--bucket-type=D", k_device_arg},
         Role::ServerOp,
         "\nInvalid command  \"--device-id\" parameter should not be passed with \"--bucket-type\".\n\n"},
        {{"--search", "--file-index64=12"}, Role::ServerOp, "\nInvalid command for file index search\n\n"},
        {{"--search", "--file-index64=12", "--device-id=" + unmarked},
         Role::ServerOp,
         "\nInvalid device id.\n\n"},
        {{"--search", "--dedup-search"},
         Role::ServerOp,
         "\nInvalid command  \"--device-id\" parameter is missing.\n\n"},
        {{"--search", "--dedup-search2", "--device-id=" + unmarked},
         Role::ServerOp,
         "\nInvalid device id.\n\n"},
        {{"--device-update"}, Role::ServerOp, "\nInvalid command  \"--device-id\" parameter is missing.\n\n"},
        {{"--device-update", "--device-id=" + unmarked}, Role::ServerOp, "\nInvalid device id.\n\n"},
        {{"--get-size", "--backup-log", k_device_arg},
         Role::ServerOp,
         "\nInvalid command  \"--device-id\" parameter is missing.\n\n"},
        {{"--create-dir=d", "--device-id=" + unmarked}, Role::ServerOp, "\nInvalid device id\n\n"},
        {{"--search", "--create-dir=d", "--device-id=" + unmarked},
         Role::ServerOp,
         "\nInvalid device id \n\n"},
        {{"--search", "--search-criteria="},
         Role::ServerOp,
         "\nInvalid command  \"--device-id\" parameter is missing.\n\n"},
        {{"--search", "--search-criteria=", k_device_arg}, Role::ServerOp, "\nInvalid search criteria.\n\n"},
        {{"--files-from=/dev/null", "--trash", k_device_arg},
         Role::Upload,
         "\nInvalid command for upload.\n\n"},
        {{"--create-bucket"}, Role::ServerOp, "\nInvalid command. \"--nick-name\" parameter is missing.\n\n"},
        {{"--create-bucket", "--nick-name=n", "--os= "},
         Role::ServerOp,
         "\nInvalid command. \"--os\" parameter is missing.\n\n"},
        {{"--create-bucket", "--nick-name=n", "--os=l", "--uid=null"},
         Role::ServerOp,
         "\nInvalid command. \"--uid\" parameter is missing.\n\n"},
        {{"--create-bucket", "--nick-name=n", "--os=l", "--uid=u", "--bucket-type="},
         Role::ServerOp,
         "\nInvalid command. \"--bucket-type\" parameter is missing.\n\n"},
        {{"--nick-update", "--search"},
         Role::ServerOp,
         "\nInvalid command. \"--device-id\" is missing. \n\n"},
        {{"--nick-update", "--search", "--device-id=" + unmarked},
         Role::ServerOp,
         "\nInvalid device id \n\n"},
        {{"--nick-update", "--search", k_device_arg},
         Role::ServerOp,
         "\nInvalid command. \"--nick-name\" is missing.\n\n"},
        {{"--update-uid", "--search", k_device_arg},
         Role::ServerOp,
         "\nInvalid command. \"--uid\" is missing.\n\n"},
        {{"--update-uid", "--search", k_device_arg, "--uid=u"},
         Role::ServerOp,
         "\nInvalid command. \"--uid-old\" is missing.\n\n"},
        {{"--update-uid", "--search", k_device_arg, "--uid=u", "--uid-old=o"},
         Role::ServerOp,
         "\nInvalid command. \"--nick-name\" is missing.\n\n"},
        {{"--search", "--bucket-type=desktop"},
         Role::ServerOp,
         "\nInvalid input. \"--bucket-type\" parameter is too long.\n\n"},
        {{"--search", "--snapshot-sdate=2024-01-01"}, Role::ServerOp, "--snap-shot parameter is missing\n"},
        {{"--server-version"}, Role::Download, "\nInvalid command \"--device-id\" parameter is missing.\n\n"},
        {{"--server-version", "--device-id=" + unmarked}, Role::Download, "\nInvalid device id\n\n"},
        {{"--search", "--app-id="}, Role::ServerOp, "Invalid app id.\n"},
    };
    for (const Case &c : cases) {
        // Runs in the parent, before the death test starts its child, so the child begins with the
        // row's settings.
        prepare(c.args, c.role);
        // As the status is 0 even for a refused command, the message is what tells a failure from
        // a success. A call that returns normally fails the test too, since EXPECT_EXIT demands an
        // exit.
        EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(0), exactly(c.message)) << join(c.args);
    }
}

// Checks that end with the usage text and code 1 (listing runs report their
// failures as code 1137, whose exit status is 1137 mod 256 = 113).
TEST(RemoteArgsDeathTest, UsageFailures) {
    // Neighbouring rows often differ in one value, such as "--limit=32001" and "--limit=0", or
    // "--getsize-limit=000" and "1x": digits alone aren't enough if the number is zero.
    struct Case {
        Args args;
        // What the parent process sees: the low eight bits, so 1137 - 4 * 256 = 113.
        int status;
        // The full value as printed in the closing line, which isn't cut to eight bits and is
        // therefore kept apart from status.
        int code;
    } cases[] = {
        {{"--auth-list4", "--split-backup"}, 113, 1137},
        {{"--auth-list", "--rowid=1", k_device_arg}, 113, 1137},
        {{"--auth-list4", "--fld-rowid=1", "--rowid=0", "--limit=32001", k_device_arg}, 113, 1137},
        {{"--auth-list4", "--fld-rowid=1", "--rowid=0", "--limit=0", k_device_arg}, 113, 1137},
        {{"--auth-list4", "--fld-rowid=1", "--rowid=2", "--limit=5", k_device_arg}, 113, 1137},
        {{"--auth-list4", "--rowid=2", "--limit=5", k_device_arg}, 113, 1137},
        {{"--auth-list4", "--fld-rowid=0", "--rowid=2", "--limit=5", "--trash", k_device_arg}, 113, 1137},
        {{"--search", "--pragma"}, 1, 1},
        {{"--search", "--file-index64=12a"}, 1, 1},
        {{"--search", "--app-index64"}, 1, 1},
        {{"--search", "--offset=12a"}, 1, 1},
        {{"--search", "--fld-rowid=1", "--limit=2"}, 1, 1},
        {{"--search", "--rowid=1", "--limit=2", "--fld-rowid=x"}, 1, 1},
        {{"--files-from=/dev/null", "--share-access=DUMMY", k_device_arg}, 1, 1},
        {{"--files-from=/dev/null", "--chk=DUMMY", k_device_arg}, 1, 1},
        {{"--search", "--getsize-limit1=5"}, 1, 1},
        {{"--get-size", "--server-root=" + std::string(21, 'r'), "--getsize-limit1="}, 1, 1},
        {{"--get-size", "--getsize-limit=5", k_device_arg}, 1, 1},
        {{"--get-size", "--server-root=" + std::string(21, 'r'), "--getsize-limit=000"}, 1, 1},
        {{"--get-size", "--server-root=" + std::string(21, 'r'), "--getsize-limit=1x"}, 1, 1},
        {{"--get-size", "--server-root=" + std::string(21, 'r'), "--getsize-limit1=1x"}, 1, 1},
        {{"--search", "--getsize-limit=5"}, 1, 1},
        {{"--search", "--search-key="}, 1, 1},
        {{"--search", "--share-id="}, 1, 1},
    };
    for (const Case &c : cases) {
        // All rows run as ServerOp, including those with "--files-from", so the role plays no part
        // in which check fires.
        prepare(c.args, Role::ServerOp);
        EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(c.status), usage_then_close(c.code))
            << join(c.args);
    }
}

TEST(RemoteArgsDeathTest, ChecksWithTheirOwnCodes) {
    prepare({"--search", "--merge-file"}, Role::ServerOp);
    // Written by hand because the closing line varies. The anchors also prove that no usage text
    // appears here, unlike in the table above.
    EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(1),
                "^\nInvalid command  \"--split-count\" parameter is missing\\.\n\nvomra error: [^\n]*\n$");

    // The role matters here: the refusal is tested with a download, where isbackup is 2.
    prepare({"--files-from=/dev/null", "--create-link", k_device_arg}, Role::Download);
    EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(1),
                "^\nInvalid command for \"--create link\" \n\nvomra error: [^\n]*\n$");
}

// Counterpart of the local join below: with a part count but no "--destination-file" the call
// returns normally and the option travels to the server.
TEST(RemoteArgs, MergeWithoutDestinationIsSentToTheServer) {
    prepare({"--search", "--merge-file", "--split-count=3"}, Role::ServerOp);
    Args v = remote_args();
    EXPECT_EQ(std::count(v.begin(), v.end(), "--merge-file"), 1) << join(v);
}

TEST(RemoteArgsDeathTest, MergeJoinsThePartsLocallyAndEnds) {
    TempDir dir;
    const std::string dest = dir / "joined.bin";
    // 8192 + 17 = 8209 bytes, so a copy in blocks of 8192 needs a second, short block. The second
    // part then has to follow without a gap.
    std::string part0(8192 + 17, 'a'), part1 = "tail";
    // The pattern repeats every 26 bytes, which doesn't divide 8192: byte 8192 is 'c', as 8192 %
    // 26 = 2. A block written twice or out of place therefore changes the content.
    for (size_t i = 0; i < part0.size(); ++i)
        part0[i] = static_cast<char>('a' + i % 26);
    // Parts are found by name: the destination, an underscore and a four-digit number counted from
    // 0.
    write_file(dest + "_0000", part0);
    write_file(dest + "_0001", part1);
    // 20000 bytes against the 8213 of the joined parts; without truncation the rest of the old
    // content would stay at the end.
    write_file(dest, std::string(20000, 'z')); // longer than the join: must not survive behind it

    prepare({"--search", "--merge-file", "--split-count=2", "--destination-file=" + dest}, Role::ServerOp);
    // The join takes place in the child process, which must end quietly with 0 instead of going on
    // to contact the server.
    EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(0), "^$");
    // Files outlive the child, so the parent can check its work here, which it couldn't do with
    // changes to opt.
    EXPECT_EQ(read_file(dest), part0 + part1);

    // A missing part is reported; the run still ends with 0.
    prepare({"--search", "--merge-file", "--split-count=3", "--destination-file=" + dest}, Role::ServerOp);
    // The message names part _0002, which shows that the first two parts were still there after
    // the earlier join. With status 0 the text is the one sign of the failure.
    EXPECT_EXIT(remote_args(), ::testing::ExitedWithCode(0),
                "^vomra: open \\[" + escape_re(dest) + "_0002\\]: No such file or directory \\(2\\)\n$");
}

TEST(RemoteArgs, CopyFileSplitFile) {
    // copy_file_split_file returns its result instead of ending the process, so it is called
    // directly and its messages are collected in the test itself.
    test::ReportCapture cap;
    TempDir dir;
    const std::string dest = dir / "d";

    write_file(dest, "keep");
    // A count of 0 returns success before the destination is emptied.
    EXPECT_EQ(copy_file_split_file(dest, 0), 0);
    EXPECT_EQ(read_file(dest), "keep"); // nothing to join: left as it is

    // The same destination with a count of 1 needs _0000, which doesn't exist; the failure comes
    // back as -1 along with a message naming the part.
    EXPECT_EQ(copy_file_split_file(dest, 1), -1);
    EXPECT_EQ(cap.err(), "vomra: open [" + dest + "_0000]: No such file or directory (2)\n");

    // Here the directory is absent, so the destination itself can't be opened. The message names
    // it rather than a part, which shows that it is opened first.
    EXPECT_EQ(copy_file_split_file(dir / "missing/d", 1), -1);
    // Searched for instead of compared, so the check also holds if the capture still contains the
    // message of the call before.
    EXPECT_NE(cap.err().find("vomra: open [" + dir.path + "/missing/d]: No such file or directory (2)\n"),
              std::string::npos);

    const std::string fresh = dir / "fresh";
    write_file(fresh + "_0000", "one");
    // An empty part in the middle must not be taken for the end of the parts; "three" still has to
    // follow "one".
    write_file(fresh + "_0001", "");
    write_file(fresh + "_0002", "three");
    // The destination doesn't exist yet, so this also covers its creation.
    EXPECT_EQ(copy_file_split_file(fresh, 3), 0);
    EXPECT_EQ(read_file(fresh), "onethree");
}

} // namespace
