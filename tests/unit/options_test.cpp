// Option parsing in-process: the operation code chosen, the derived settings,
// and the failures that end the run (as death tests).
#include <cstring>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <unistd.h>

#include "cli/options.h"
#include "run.h"
#include "transfer/chmod.h"
#include "util/log.h"
#include "util/settings.h"

using namespace vomra;

namespace {

// Every run starts from clean globals, because opt, report and chmod_modes outlive a test and a
// flag left by one case would change the next. The list is taken by value, so the program name put
// in front as element 0 never reaches the caller.
bool parse(std::vector<std::string> args) {
    opt = Settings{};
    report = ReportState{};
    chmod_modes.clear();
    args.insert(args.begin(), "vomrautil");
    return parse_arguments(args, true);
}

// Rows with two options pin how they combine. "--search" alone gives 27 and "--zfs-snapshot" alone
// 1000, yet both together give 1027, while "--default-key" turns the 7 of "--server-version" into
// 2.
TEST(OperationCode, SelectionTable) {
    struct Case {
        std::vector<std::string> args;
        int defaultkey;
    } cases[] = {
        {{"--search", "r"}, 27},
        {{"--search", "--zfs-snapshot", "r"}, 1027},
        {{"--zfs-snapshot-authlist", "r"}, 82},
        {{"--zfs-snapshot", "r"}, 1000},
        {{"--calc-quota2", "r"}, 53},
        {{"--server-version", "r"}, 7},
        {{"--default-key", "--server-version", "r"}, 2},
        {{"--event-month=3", "r"}, 6},
        {{"--event-month2=3", "r"}, 6},  // the raw scan, not the parser, sets the "2" form's flag
        {{"--auth-list4", "r"}, 79},
        {{"--properties2", "r"}, 38},
        {{"--corrupt-db", "r"}, 80},
        {{"--web-block", "r"}, 8},
        {{"--web-block", "--backup-log2", "r"}, 44},
        {{"--backup-log2", "r"}, 36},
        {{"--snap-shot2", "r"}, 72},
        {{"--remove-key", "r"}, 55},
        {{"--devicelist-recreate", "--files-from=/dev/null", "r"}, 67},
        {{"--integrity2", "--cancel2", "--files-from=/dev/null", "r"}, 69},
        {{"--integrity", "--files-from=/dev/null", "r"}, 33},
        {{"r"}, 0},
    };
    for (const Case &c : cases) {
        // A failed parse stops the whole table, since the code read on the next line would then
        // mean nothing; err_buf tells why it failed.
        ASSERT_TRUE(parse(c.args)) << c.args[0] << ": " << err_buf;
        EXPECT_EQ(opt.defaultkey, c.defaultkey) << c.args[0];
    }
}

// Modifiers move the code of "--clean-versions": 56 alone, 58 with "--trash", 60 with "--trash"
// and "--no-db", 59 with "--no-db" but no "--trash". /dev/null serves as a list that opens but is
// empty.
TEST(OperationCode, ValkeyForStoreHandOverAndCleaning) {
    struct Case {
        std::vector<std::string> args;
        int valkey;
    } cases[] = {
        // "--portable" itself may not be combined with a hand-over (the run
        // ends with the usage text), so the store is named by its folder only.
        {{"--server-to-portable", "--files-from=/dev/null", "--db-store=x", "--portable-dest=/p", "a", "r"}, 52},
        {{"--portable-to-server", "--files-from=/dev/null", "--db-store=x", "a", "r"}, 51},
        {{"--clean-versions", "--files-from=/dev/null", "a", "r"}, 56},
        {{"--clean-versions", "--trash", "--files-from=/dev/null", "a", "r"}, 58},
        {{"--clean-versions", "--trash", "--no-db", "--files-from=/dev/null", "a", "r"}, 60},
        {{"--clean-versions", "--no-db", "--check-size", "--status", "--files-from=/dev/null", "a", "r"}, 59},
        {{"--stop-clean-versions", "r"}, 57},
        {{"--verify-account", "--files-from=/dev/null", "a", "r"}, 13},
        {{"--getacc-details", "r"}, 12},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(parse(c.args)) << c.args[0] << ": " << err_buf;
        // The second argument is printed too, because several rows share their first one. Every
        // row therefore needs at least two arguments.
        EXPECT_EQ(opt.valkey, c.valkey) << c.args[0] << " " << c.args[1];
    }
}

// Most values checked here were never named on the command line: they follow from another option,
// as list_only and block_size follow from "--auth-list".
TEST(Parse, ForcedAndDerivedSettings) {
    ASSERT_TRUE(parse({"--auth-list", "r"}));
    EXPECT_EQ(opt.block_size, 32768);
    EXPECT_EQ(opt.inplace, 1);
    EXPECT_EQ(opt.verbose, 1);
    EXPECT_EQ(opt.do_progress, 1);
    EXPECT_EQ(opt.recurse, 2);
    EXPECT_EQ(opt.dry_run, 1);
    EXPECT_EQ(opt.list_only, 1);
    EXPECT_EQ(opt.do_xfers, 0);
    EXPECT_EQ(opt.relative_paths, 0);
    EXPECT_EQ(opt.stdout_format, "%n%L");

    ASSERT_TRUE(parse({"-vvv", "--files-from=/dev/null", "--bwlimit=3", "a", "r"}));
    EXPECT_EQ(opt.verbose, 3);
    EXPECT_EQ(opt.relative_paths, 1);
    EXPECT_EQ(opt.preserve_times, 1);
    EXPECT_EQ(opt.xfer_dirs, 1);
    // A limit of 3 times the factor 128 used below would be 384, so the expected 512 shows a lower
    // bound on this value.
    EXPECT_EQ(opt.bwlimit_writemax, 512);

    ASSERT_TRUE(parse({"--bwlimit=100", "--bw-file=/nonexistent", "r"}));
    // Works out to 32768, which makes bwlimit_writemax 4194304 on the next line. The bandwidth
    // file does not exist, and the parse still succeeds.
    EXPECT_EQ(opt.bwlimit, 100 * 32768 / 100);
    EXPECT_EQ(opt.bwlimit_writemax, opt.bwlimit * 128);
    ASSERT_TRUE(parse({"--abort=2", "--bw-file=/nonexistent", "r"}));
    // "--abort" replaces the limit with 10 and leaves bwfilefrom unset, although "--bw-file" was
    // given.
    EXPECT_EQ(opt.bwlimit, 10);
    EXPECT_FALSE(opt.bwfilefrom);
}

TEST(Parse, LastValueEntryWinsAndTextsKeepOrder) {
    ASSERT_TRUE(parse({"--relative", "--no-R", "--event-month=2", "--event-month2=5", "r"}));
    EXPECT_EQ(opt.relative_paths, 0);
    // Both month options write the same fields, so the later 5 replaces the 2, in the text as well
    // as in the number.
    EXPECT_EQ(*opt.event_month, "5");
    EXPECT_EQ(opt.nevent_month, 5);
}

TEST(Parse, LeavesOnlyPathArguments) {
    std::vector<std::string> args{"prog", "-v", "a", "--search-key=x", "b"};
    // Calls parse_arguments directly, because parse() works on its own copy and the shortened list
    // would be lost. Element 0 must survive, and the paths keep their order.
    opt = Settings{};
    ASSERT_TRUE(parse_arguments(args, true));
    EXPECT_EQ(args, (std::vector<std::string>{"prog", "a", "b"}));
}

TEST(Parse, PortableDestinationIsNormalised) {
    ASSERT_TRUE(parse({"--portable", "--portable-dest=/a/./b/../c//", "--version-info", "r"}));
    // "." vanishes, "b/.." cancels out, and the doubled slash at the end shrinks to one, which is
    // kept.
    EXPECT_EQ(*opt.portable_dest_path, "/a/c/");
}

TEST(Parse, FailuresLeaveTheirMessage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus", "r"}, "--bogus: unknown option\n"},
        {{"--port=x1", "r"}, "--port=x1: invalid numeric value\n"},
        {{"--chmod=Fz+x", "r"}, "Invalid argument passed to --chmod (Fz+x)\n"},
        {{"--files-from=/nonexistent/list", "a", "r"},
         "failed to open files-from file \"/nonexistent/list\": No such file or directory\n"},
        {{"--files-from=host:-", "a", "r"}, "Invalid --files-from remote filename\n"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(parse(c.args));
        // Compared in full, newline included, so text left over from the case before would fail
        // the test.
        EXPECT_EQ(err_buf, c.message);
    }
    // With two colons the value splits into a host and a file name, whereas "-" behind a single
    // colon was refused above.
    EXPECT_TRUE(parse({"--files-from=host::list", "a", "r"}));
    EXPECT_EQ(*opt.filesfrom_host, "host");
    EXPECT_EQ(*opt.files_from, "list");
}

TEST(Parse, FilesFromSkipsByteOrderMark) {
    test::TempDir dir;
    // The literal is split because a, b and c are hex digits: written in one piece, the escape
    // \xBF would swallow them.
    test::write_file(dir / "list", "\xEF\xBB\xBF" "abc\n");
    ASSERT_TRUE(parse({"--files-from=" + dir.path + "/list", "a", "r"}));
    char buf[8] = {};
    // The file holds 7 bytes, but the descriptor already stands behind the 3 bytes of the mark.
    // The zeros in buf end the text for the comparison that follows.
    ASSERT_EQ(read(opt.filesfrom_fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "abc\n");
    close(opt.filesfrom_fd);
}

using ParseDeath = ::testing::Test;

// Each parse runs in a child process, so its exit cannot end the test program. Many refusals exit
// with 0, which leaves the message as the only sign of what happened; the last row expects nothing
// at all on stderr.
TEST(ParseDeath, CombinationFailures) {
    struct Case {
        std::vector<std::string> args;
        int code;
        const char *stderr_regex;
    } cases[] = {
        {{"--delete-items", "r"}, 1, "^--files-from parameter is missing\\.try again\\.\n"},
        {{"--event-month=13", "r"}, 0, "^@ERROR: invalid month\n$"},
        {{"--event-year=2010", "r"}, 0, "^@ERROR: invalid year\n$"},
        {{"--timeid=32-12-2020 23:59", "r"}, 1, "^invalid entry for timeid\n"},
        {{"--list-device", "--zfs-snapshot-authlist", "r"}, 1, "Invalid command usage for --zfs-snapshot-authlist"},
        {{"--date=x", "r"}, 1, "^\nInvalid command usage for --zfs-snapshot\n"},
        {{"--clean-versions", "--trash", "--status", "--files-from=/dev/null", "a", "r"}, 0,
         "^Invalid command usage for --clean-versions\n$"},
        {{"--trash", "--create-dir=x", "r"}, 0, "^Invalid command for create directory\n$"},
        {{"--save-event=", "r"}, 0, "^@ERROR: invalid path for --save-event parameter\n$"},
        {{"--portable-dest=", "r"}, 0, "^@ERROR: invalid path for --portable-dest parameter\n$"},
        {{"--server-to-portable", "--portable", "--db-store=x", "--portable-dest=/p", "--files-from=/dev/null", "a", "r"},
         0, "^$"},
    };
    for (const Case &c : cases) {
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(c.code), c.stderr_regex) << c.args[0];
    }
    // The nearest accepted values: day 31 against the refused 32, month 12 against 13, year 2011
    // against 2010.
    EXPECT_TRUE(parse({"--timeid=31-12-2020 23:59", "r"}));
    EXPECT_TRUE(parse({"--event-month=12", "--event-year=2011", "r"}));
}

TEST(CancelFile, NumberOfLastPiece) {
    test::TempDir dir;
    struct Case {
        std::string content;
        int result;
    } cases[] = {{"3", 3}, {"3\n", 3}, {"", 0}, {"x", 0}, {"1\n3\n", 3}, {"7", 7}};
    opt = Settings{};
    // No file name is set yet. The result 0 also covers a missing file, an empty one and one
    // without a number.
    EXPECT_EQ(checkforcancel(), 0);
    opt.CheckIfCancel = dir / "cancel";
    EXPECT_EQ(checkforcancel(), 0); // missing file
    for (const Case &c : cases) {
        test::write_file(dir / "cancel", c.content);
        EXPECT_EQ(checkforcancel(), c.result) << c.content;
    }
}

TEST(OperationId, DependsOnFileIndex) {
    opt = Settings{};
    EXPECT_EQ(get_operation_id(), -1);
    opt.file_index64 = "5";
    // The index text "5" gives 5 * 8 = 40, and setting index_no to 0 below lowers that by one.
    EXPECT_EQ(get_operation_id(), 40);
    opt.index_no = 0;
    EXPECT_EQ(get_operation_id(), 39);
}

TEST(OptionTable, EntriesAreUniqueAndComplete) {
    const std::vector<OptionRow> &rows = option_table();
    // Adding or removing an option means changing this count.
    EXPECT_EQ(rows.size(), 264u);
    std::set<std::string> names;
    for (const OptionRow &r : rows) EXPECT_TRUE(names.insert(r.long_name).second) << r.long_name;
}

TEST(Help, DescriptionsStartAtColumn42) {
    std::string text = usage_text();
    size_t start = text.find("Options\n");
    size_t end = text.find("\n\nGeneral Syntax for important features:\n");
    // Both marks must be found before their positions are used in the arithmetic below. The 8
    // there is the length of "Options\n".
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    std::istringstream lines(text.substr(start + 8, end - start - 8));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("\t\t\t", 0) == 0) continue; // continuation of a long description
        ++count;
        // Has to stop the test on a short line, because the next checks read index 42, counted
        // from 0.
        ASSERT_GT(line.size(), 42u) << line;
        EXPECT_EQ(line[41], ' ') << line;
        EXPECT_NE(line[42], ' ') << line;
        // Three starts are allowed: a long option alone, the "(-h" line, or a short option
        // followed by a comma and a blank.
        EXPECT_TRUE(line.rfind("     --", 0) == 0 || line.rfind("     (-h", 0) == 0 ||
                    (line[0] == ' ' && line[1] == '-' && line[3] == ',' && line[4] == ' '))
            << line;
    }
    EXPECT_EQ(count, 64);
    // The last match must begin exactly its own length before the end, so nothing may follow the
    // note.
    EXPECT_EQ(text.rfind("Note: KLQ_TEMP_DIR environment variable sets temporary directory\n \n"),
              text.size() - strlen("Note: KLQ_TEMP_DIR environment variable sets temporary directory\n \n"));
}

} // namespace
