// The local destination of a receiving client: one case per row of the
// destination rules, with the directory the run ends up in.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report_capture.h"
#include "transfer/destination.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

using namespace vomra;
namespace fs = std::filesystem;

namespace {

// Each test works inside its own temporary folder because get_local_name changes the directory of
// the whole process. The rows use relative names, so they depend on the folders and files made
// here.
struct Destination : ::testing::Test {
    test::ReportCapture cap;
    test::TempDir dir;
    std::string home;
    void SetUp() override {
        home = current_dir();
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        fs::create_directories("d");
        fs::create_directories("sub");
        test::write_file("f", "x");
        test::write_file("sub/f", "x");
        // The folder modes expected below follow from this value: 0777 without the bits of 022 is
        // 0755.
        opt.orig_umask = 022;
    }
    // The process goes back to its starting directory while dir still exists, since the fixture's
    // members are destroyed only after this call.
    void TearDown() override { ASSERT_EQ(chdir(home.c_str()), 0); }
};

// The returned name and the final directory are one result in two parts. For "sub/f" with one
// entry the run moves into sub and gets back "f"; for a directory it moves in and gets no name, so
// entries keep their own names.
TEST_F(Destination, Rows) {
    struct Case {
        const char *what;
        const char *name; // nullptr: no destination
        size_t count;
        bool single_dir;
        int dry_run, list_only;
        std::optional<std::string> local; // the name returned
        const char *cwd;                  // relative to the test folder ("/" for the root)
        const char *made;                 // a folder the rule creates
    } cases[] = {
        {"existing directory", "d", 5, false, 0, 0, std::nullopt, "d", nullptr},
        {"existing directory with slash", "d/", 1, false, 0, 0, std::nullopt, "d", nullptr},
        {"existing file, single entry", "sub/f", 1, false, 0, 0, "f", "sub", nullptr},
        {"existing file without a folder", "f", 1, false, 0, 0, "f", "", nullptr},
        {"missing, several entries", "new", 2, false, 0, 0, std::nullopt, "new", "new"},
        {"missing, name ending in /", "new2/", 1, false, 0, 0, std::nullopt, "new2", "new2"},
        {"missing, single entry", "sub/new3", 1, false, 0, 0, "new3", "sub", nullptr},
        {"missing directly under the root", "/vomra-no-such-name", 1, false, 0, 0, "vomra-no-such-name", "/",
         nullptr},
        {"dry run makes nothing", "new4/", 3, false, 1, 0, std::nullopt, "", nullptr},
        {"listing", "new5/", 3, false, 0, 1, std::nullopt, "", nullptr},
        {"no destination", nullptr, 3, false, 0, 0, std::nullopt, "", nullptr},
    };
    for (const Case &c : cases) {
        // The previous row may have left the process in "d", "new" or the root, and a relative
        // name would then resolve against the wrong folder.
        ASSERT_EQ(chdir(dir.path.c_str()), 0);
        opt.dry_run = c.dry_run;
        opt.list_only = c.list_only;
        std::string name = c.name ? c.name : "";
        EXPECT_EQ(get_local_name(c.count, c.single_dir, c.name ? &name : nullptr), c.local) << c.what;
        // An empty cwd stands for the test folder itself, "/" is taken literally, and other values
        // are joined to the test folder.
        std::string cwd = std::string(c.cwd) == "/" ? "/" : c.cwd[0] ? dir / c.cwd : dir.path;
        EXPECT_EQ(current_dir(), cwd) << c.what;
        if (c.made) {
            struct stat st {};
            ASSERT_EQ(stat((dir / c.made).c_str(), &st), 0) << c.what;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << c.what;
        }
    }
    // The first two names end in a slash and would be created in a normal run, but a dry run and a
    // listing must leave the disk alone. The third is a single entry's new name: it is only
    // returned, and nothing is created for it.
    EXPECT_FALSE(fs::exists(dir / "new4"));
    EXPECT_FALSE(fs::exists(dir / "new5"));
    EXPECT_FALSE(fs::exists(dir / "sub/new3"));
    EXPECT_EQ(cap.err(), "");
}

// The same file "f" fails in different ways depending on what is copied: two entries need a
// directory, a single directory cannot replace a file, and a trailing slash claims a directory
// that is not there. For "a/b/c/" the missing parents are not created, so mkdir fails.
TEST_F(Destination, Failures) {
    struct Case {
        const char *name;
        size_t count;
        bool single_dir;
        int code;
        std::string message;
    } cases[] = {
        {"f", 2, false, RERR_FILESELECT,
         "ERROR: destination must be a directory when copying more than 1 file\n"},
        {"f", 1, true, RERR_FILESELECT, "ERROR: cannot overwrite non-directory with a directory\n"},
        {"f/", 1, false, RERR_SYNTAX, "ERROR: destination path is not a directory\n"},
        {"f/x", 1, false, RERR_FILESELECT,
         "vomra: ERROR: cannot stat destination [" + dir / "f/x" + "]: Not a directory (20)\n"},
        {"a/b/c/", 1, false, RERR_FILEIO,
         "vomra: mkdir [" + dir / "a/b/c" + "] failed: No such file or directory (2)\n"},
    };
    // Appending, so that the file emptied between cases fills from its start.
    report.errfile_fp = freopen((cap.dir / "err").c_str(), "a", report.errfile_fp);
    for (const Case &c : cases) {
        std::string name = c.name;
        // The pattern is empty because the message goes to the capture file and not to standard
        // error. The child process writes it there, and the parent reads it after the exit.
        EXPECT_EXIT(get_local_name(c.count, c.single_dir, &name), ::testing::ExitedWithCode(c.code), "")
            << c.name;
        // The message, then the exit routine's closing line.
        std::string err = cap.err();
        EXPECT_EQ(err.substr(0, c.message.size()), c.message) << c.name;
        EXPECT_NE(err.find("vomra error: "), std::string::npos) << err;
        truncate((cap.dir / "err").c_str(), 0);
    }
}

// The folder "d" exists in the test folder and would normally be entered, as in the first row of
// Rows. With res_org_loc set the run ends at the root instead and no local name is returned.
TEST_F(Destination, RestoreToTheBackedUpLocationStartsAtTheRoot) {
    opt.res_org_loc = 1;
    opt.verbose = 3;
    std::string name = "d";
    EXPECT_EQ(get_local_name(2, false, &name), std::nullopt);
    EXPECT_EQ(current_dir(), "/");
    EXPECT_EQ(cap.out(), "get_local_name count=2 d\n");
}

} // namespace
