// Local check files and checksum lists: stamp-file names (their MD5s made by
// tests/fixtures/make_token_kat.py), temporary-list names that stay below
// "klq_temp", the stamp content and its safe writing and reading, removal
// and renaming, list-line splitting, and the "--create-chk" lines for real
// files with every setting that changes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kat_fixture.h"
#include "report_capture.h"
#include "transfer/checkfiles.h"
#include "util/util.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// Checks stamp files, temporary lists and "--create-chk" output against real files in a capture
// folder. The fixture points opt.chkfile_from at that folder and sets a fixed identity, since both
// go into the names being made. Tests usually let create_directory_local_chk_file make the folders
// and hand back the name, then write, read, rename or remove at that name and look at the disk.
// The list tests add a ChecksumListRun, which works from inside the capture folder and returns the
// lines printed by one run. Expected hashes and lines come from the records in token_kat.txt.
class CheckFiles : public testing::Test {
  public:
    ReportCapture cap;
    std::string temp;
    void SetUp() override {
        temp = cap.dir.path + "/";
        opt.chkfile_from = temp;
        opt.relative_paths = 1;
        set_local_chk_identity(ChkIdentity{"alice", "", "/"});
    }
    void TearDown() override { set_local_chk_identity(ChkIdentity{}); }
    // Uses lstat, so a symbolic link counts as present by itself, even when its target is gone.
    bool exists(const std::string &path) {
        struct stat st {};
        return lstat(path.c_str(), &st) == 0;
    }
};

// Runs "--create-chk" over `lines` in the capture folder and returns what it printed.
struct ChecksumListRun {
    CheckFiles &t;
    // Set by its initializer before the constructor body changes folder, so it holds the folder to
    // go back to.
    std::string cwd = current_dir();
    explicit ChecksumListRun(CheckFiles &test) : t(test) {
        EXPECT_EQ(chdir(t.cap.dir.path.c_str()), 0);
        opt.create_chk = 1;
        opt.server_root = "root";
    }
    // Runs at the end of the test body, before the fixture and its capture folder are destroyed,
    // so the process has left the folder by then.
    ~ChecksumListRun() { EXPECT_EQ(chdir(cwd.c_str()), 0); }
    std::string run(const std::string &lines) {
        write_file(t.cap.dir / "list.txt", lines);
        opt.files_from = t.cap.dir / "list.txt";
        // The captured output keeps growing over several runs; cutting at the old length returns
        // just what this run printed.
        const size_t before = t.cap.out().size();
        create_check_sum();
        return t.cap.out().substr(before);
    }
};

// Sets access and modification time alike, with no fraction of a second. It returns void because
// ASSERT_EQ needs that; a failure leaves only this helper, and the calling test goes on.
void set_mtime(const std::string &path, time_t when) {
    struct timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

} // namespace

TEST_F(CheckFiles, StampNamesHashTheCheckPath) {
    auto recs = kat_records("stamp", "token_kat.txt");
    // Fixes the number of records, so that an empty or shortened fixture fails here and doesn't
    // let the loop pass without checking anything.
    ASSERT_EQ(recs.size(), 5u);
    for (const auto &r : recs) {
        // Fields 4 to 6 make up the identity, field 7 is the expected check path and field 8 the
        // expected file name. Comparing the path first shows whether a wrong name comes from the
        // path or from what is done with it afterwards.
        const ChkIdentity id{r[4], r[5], r[6]};
        EXPECT_EQ(chk_check_path(r[1], r[2] == "1", r[3], id), r[7]) << r[1];
        EXPECT_EQ(chk_file_name(r[0], r[1], CHK_VERSION_STAMP, r[2] == "1", r[3], id), r[8]) << r[1];
    }
}

TEST_F(CheckFiles, TemporaryListNamesStayBelowTheirFolder) {
    // Without the relative flag just the last element is kept; with it the folders stay, but a
    // leading "/", leading ".." elements, "." and doubled slashes drop out. When no element is
    // left, as for "/" or "..", the name is empty.
    struct Case {
        const char *fname;
        bool relative;
        const char *name;
    } cases[] = {
        {"lists/a.lst", false, "/t/klq_temp/a.lst"},
        {"lists/a.lst", true, "/t/klq_temp/lists/a.lst"},
        {"/home/u/files.txt", true, "/t/klq_temp/home/u/files.txt"},
        {"../../etc/passwd", true, "/t/klq_temp/etc/passwd"},
        {"a/./b//c", true, "/t/klq_temp/a/b/c"},
        {"/", true, ""},
        {"..", false, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(chk_file_name("/t/", c.fname, CHK_TEMP_LIST, c.relative, "/", ChkIdentity{}), c.name)
            << c.fname;
    // An empty check folder also gives an empty name, not one relative to the current folder.
    EXPECT_EQ(chk_file_name("", "a", CHK_TEMP_LIST, false, "/", ChkIdentity{}), "");
}

TEST_F(CheckFiles, FoldersAreMadeForTheOwnerOnly) {
    opt.verbose = 4;
    std::string name;
    // Three levels are missing here, klq_temp, lists and day, and one call makes them all.
    ASSERT_TRUE(create_directory_local_chk_file("lists/day/a.lst", name, CHK_TEMP_LIST));
    EXPECT_EQ(name, temp + "klq_temp/lists/day/a.lst");
    EXPECT_EQ(cap.out(), "chkfilename = " + name + "\n");
    struct stat st {};
    ASSERT_EQ(stat((temp + "klq_temp/lists/day").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_FALSE(exists(name)); // only its folders
    // A link in place of a folder is not followed.
    ASSERT_EQ(symlink("/tmp", (temp + "klq_temp/lists/day/x").c_str()), 0);
    // The link x leads to a folder that exists, so the refusal comes from x being a link, not from
    // a missing target.
    EXPECT_FALSE(create_directory_local_chk_file("lists/day/x/b.lst", name, CHK_TEMP_LIST));
    // With no check folder set there is nowhere to put a stamp, and the call reports failure.
    opt.chkfile_from.reset();
    EXPECT_FALSE(create_directory_local_chk_file("a", name, CHK_VERSION_STAMP));
}

TEST(VersionStamp, ContentIsAPositiveDecimalNumber) {
    EXPECT_EQ(encode_version_stamp(1700000000123456), "1700000000123456");
    // Leading blanks and a plus sign are accepted and text after the digits is ignored, so "12abc"
    // gives 12. Zero is refused: read_local_chk_file returns 0 for "no stamp", so it can't also be
    // a value. INT64_MAX is the largest number taken; the twenty nines overflow and fail.
    struct Case {
        const char *text;
        bool ok;
        int64_t value;
    } cases[] = {
        {"1700000000123456", true, 1700000000123456},
        {"  42\n", true, 42},
        {"+5", true, 5},
        {"12abc", true, 12},
        {"9223372036854775807", true, INT64_MAX},
        {"0", false, 0},
        {"-5", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"99999999999999999999", false, 0},
        {"- 5", false, 0},
    };
    for (const Case &c : cases) {
        int64_t v = 0;
        EXPECT_EQ(decode_version_stamp(c.text, v), c.ok) << c.text;
        // The value is compared only on success; what a failed decode leaves in v is not fixed
        // here.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

TEST_F(CheckFiles, StampFilesAreWrittenAndReadSafely) {
    std::string name;
    ASSERT_TRUE(create_directory_local_chk_file("docs/a.txt", name, CHK_VERSION_STAMP));
    // A link planted at the name is replaced, never written through.
    write_file(cap.dir / "victim", "keep");
    ASSERT_EQ(symlink((cap.dir / "victim").c_str(), name.c_str()), 0);
    EXPECT_EQ(read_local_chk_file("docs/a.txt", 1), 0);
    ASSERT_TRUE(write_local_chk_file(name, 77));
    EXPECT_EQ(read_file(cap.dir / "victim"), "keep");
    EXPECT_EQ(read_file(name), "77");

    EXPECT_EQ(read_local_chk_file("docs/a.txt", 1), 77); // read only
    EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 77); // read and removed
    EXPECT_FALSE(exists(name));
    // The call before took the stamp away, so a second taking read finds none and returns 0.
    EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 0);

    // Made anew at a free name; a file or a hard link already there is
    // replaced, not written into.
    ASSERT_TRUE(write_local_chk_file(name, 5));
    EXPECT_EQ(read_file(name), "5");
    ASSERT_TRUE(write_local_chk_file(name, 6));
    EXPECT_EQ(read_file(name), "6");
    ASSERT_EQ(unlink(name.c_str()), 0);
    // A hard link shares its content with victim, so writing into the existing file would change
    // "keep" as well. Only a new file put at the name leaves victim alone.
    ASSERT_EQ(link((cap.dir / "victim").c_str(), name.c_str()), 0);
    ASSERT_TRUE(write_local_chk_file(name, 7));
    EXPECT_EQ(read_file(cap.dir / "victim"), "keep");
    EXPECT_EQ(read_file(name), "7");
    ASSERT_EQ(unlink(name.c_str()), 0);

    // A stamp that is no positive number counts as none and is cleared away.
    write_file(name, "-1");
    EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 0);
    EXPECT_FALSE(exists(name));
}

// While the file list is built the stamp folder is listed once: stamps that
// were there are read and taken away as before; none is looked for by name.
TEST_F(CheckFiles, StampFolderScanFindsTheStampsThatWereThere) {
    std::string a, b;
    ASSERT_TRUE(create_directory_local_chk_file("docs/a.txt", a, CHK_VERSION_STAMP));
    ASSERT_TRUE(create_directory_local_chk_file("docs/b.txt", b, CHK_VERSION_STAMP));
    {
        // An empty folder: nothing is found, even what appears meanwhile.
        const StampFolderScan scan;
        ASSERT_TRUE(write_local_chk_file(a, 11));
        // The stamp is on disk, but the scan listed the folder before it was written, so the read
        // returns 0 and leaves the file where it is.
        EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 0);
        EXPECT_TRUE(exists(a));
    }
    ASSERT_TRUE(write_local_chk_file(b, 22));
    {
        // Built after both writes, so this listing holds a and b. The braces matter: they end one
        // scan before the next begins and before the lookup by name at the end.
        const StampFolderScan scan;
        EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 11);
        EXPECT_EQ(read_local_chk_file("docs/b.txt", 2), 22);
        EXPECT_EQ(read_local_chk_file("docs/c.txt", 2), 0);
    }
    EXPECT_FALSE(exists(a));
    EXPECT_FALSE(exists(b));
    // Without a scan a stamp is looked for by name again.
    ASSERT_TRUE(write_local_chk_file(a, 33));
    EXPECT_EQ(read_local_chk_file("docs/a.txt", 2), 33);
}

TEST_F(CheckFiles, RemovalTakesEmptyFoldersUpToTheCheckFolders) {
    std::string name;
    ASSERT_TRUE(create_directory_local_chk_file("a/b/list", name, CHK_TEMP_LIST));
    write_file(name, "x");
    // Removes the list, then b, then a, each being empty by then, and stops at klq_temp, which
    // stays although it is empty too.
    unlink_local_chk_file(name, 1);
    EXPECT_FALSE(exists(temp + "klq_temp/a"));
    EXPECT_TRUE(exists(temp + "klq_temp"));

    // delete_dir 0: a failed unlink stops at once; 1: the folders still go.
    ASSERT_TRUE(create_directory_local_chk_file("a/b/list", name, CHK_TEMP_LIST));
    // The list was never written this time, so the unlink fails; with 0 that ends the call and
    // leaves a/b standing.
    unlink_local_chk_file(name, 0);
    EXPECT_TRUE(exists(temp + "klq_temp/a/b"));
    unlink_local_chk_file(name, 1);
    EXPECT_FALSE(exists(temp + "klq_temp/a"));

    // Folders that still hold something stay.
    ASSERT_TRUE(create_directory_local_chk_file("a/b/list", name, CHK_TEMP_LIST));
    write_file(temp + "klq_temp/a/other", "y");
    // b is empty and goes; a still holds "other", so the climb ends there.
    unlink_local_chk_file(name, 1);
    EXPECT_FALSE(exists(temp + "klq_temp/a/b"));
    EXPECT_TRUE(exists(temp + "klq_temp/a/other"));

    ASSERT_TRUE(create_directory_local_chk_file("docs/a.txt", name, CHK_VERSION_STAMP));
    write_file(name, "5");
    unlink_local_chk_file(name, 1);
    EXPECT_FALSE(exists(name));
    // The stamp folder is kept in the same way as klq_temp, even with its last stamp gone.
    EXPECT_TRUE(exists(temp + "klq_temp/info_tempchk"));
}

TEST_F(CheckFiles, RenameMovesTheStampOrItsFolder) {
    std::string old_name, new_name;
    ASSERT_TRUE(create_directory_local_chk_file("/docs/a.txt", old_name, CHK_VERSION_STAMP));
    write_file(old_name, "123");
    // Raised only after the stamp name was made, and lowered again after the rename, because the
    // output compared below must hold the rename message alone.
    opt.verbose = 4;
    // A rename names stamps by the whole path, whatever "--relative" says.
    opt.relative_paths = 0;
    EXPECT_EQ(rename_local_chk_file_folder("/docs/a.txt", "/docs/b.txt"), 0);
    opt.relative_paths = 1;
    opt.verbose = 0;
    // Reading with 2 also removes the renamed stamp, so neither name has a stamp file when the
    // folder case starts.
    EXPECT_EQ(read_local_chk_file("/docs/b.txt", 2), 123);
    EXPECT_FALSE(exists(old_name));
    ASSERT_TRUE(create_localchk_filename("/docs/b.txt", new_name, CHK_VERSION_STAMP));
    EXPECT_EQ(cap.out(), "old_local_file_path = " + old_name + "\n new_local_file_path = " + new_name + "\n");

    // Without a stamp file, a folder of the name without "_chk" moves.
    const std::string old_folder = old_name.substr(0, old_name.size() - 4);
    ASSERT_EQ(mkdir(old_folder.c_str(), 0700), 0);
    EXPECT_EQ(rename_local_chk_file_folder("/docs/a.txt", "/docs/b.txt"), 0);
    EXPECT_TRUE(exists(new_name.substr(0, new_name.size() - 4)));
    // The folder has moved by now and no stamp file exists under the old name, so there is nothing
    // left to rename.
    EXPECT_EQ(rename_local_chk_file_folder("/docs/a.txt", "/docs/b.txt"), -1);
}

TEST(ChecksumList, ListLinesSplitAtTheLastColonAndDollar) {
    // The last colon ends the path, so "C:/x:y.txt:1$2" keeps both earlier colons. The dollar must
    // come after that colon, which is why "a$b:12" fails. Time and size must be digits to the end:
    // the blank after "1$5 " is refused, unlike trailing text in a stamp. An empty path fails too.
    struct Case {
        const char *line;
        bool ok;
        const char *path;
        int64_t mtime, size;
    } cases[] = {
        {"docs/a.txt:1600000000$42", true, "docs/a.txt", 1600000000, 42},
        {"C:/x:y.txt:1$2", true, "C:/x:y.txt", 1, 2},
        {"a$b.txt:7$0", true, "a$b.txt", 7, 0},
        {"a.txt", false, "", 0, 0},
        {"a.txt:12", false, "", 0, 0},
        {"a$b:12", false, "", 0, 0},
        {"a.txt:x$5", false, "", 0, 0},
        {"a.txt:1$", false, "", 0, 0},
        {"a.txt:1$5 ", false, "", 0, 0},
        {":1$2", false, "", 0, 0},
    };
    for (const Case &c : cases) {
        int64_t mtime = 0, size = 0;
        std::string path;
        EXPECT_EQ(get_mdt_size_info_from_file_list(c.line, mtime, size, path), c.ok) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(path, c.path);
        EXPECT_EQ(mtime, c.mtime);
        EXPECT_EQ(size, c.size);
    }
}

TEST(ChecksumList, LinesCarryTheSeekIdsOfTheServerPath) {
    auto recs = kat_records("chkline", "token_kat.txt");
    ASSERT_EQ(recs.size(), 3u);
    const std::string dest = "dest";
    for (const auto &r : recs) {
        // rfind with position 0 tests for a prefix: a record whose server path lies below
        // /root/dest/ was made with a destination, so the same one is passed in.
        const bool with_dest = r[4].rfind("/root/dest/", 0) == 0;
        EXPECT_EQ(format_chk_sum_line(r[0], r[1], std::stoll(r[2]), std::stoll(r[3]), "root",
                                      with_dest ? &dest : nullptr),
                  r[5] + "\n");
    }
    // The path gets its leading "/" and loses repeated slashes and dot elements.
    EXPECT_EQ(format_chk_sum_line("docs//./a.txt", "NA", 1600000000, 42, "root", nullptr), recs[0][5] + "\n");
}

TEST_F(CheckFiles, ChecksumListOfRealFiles) {
    ChecksumListRun list(*this);
    auto recs = kat_records("chkline", "token_kat.txt");
    const std::string b_line = recs[1][5] + "\n"; // a/b.txt: "hello\n" at 1500000000, with --dest-path=dest
    const std::string empty_line = recs[2][5] + "\n"; // empty.txt at 1700000000
    // Swaps the 32 hex digits of the MD5 for "NA" and leaves the rest of the line as it is, which
    // is the line expected when the content is not read.
    const std::string b_na = std::string(b_line).replace(b_line.find(recs[1][1]), 32, "NA");
    ASSERT_EQ(mkdir((cap.dir / "a").c_str(), 0700), 0);
    write_file(cap.dir / "a/b.txt", "hello\n");
    // Must follow the write, which would set the time to now; the expected line holds 1500000000.
    set_mtime(cap.dir / "a/b.txt", 1500000000);
    write_file(cap.dir / "empty.txt", "");
    set_mtime(cap.dir / "empty.txt", 1700000000);

    // Runs before chDestination is set, because the record for empty.txt has no destination in it.
    EXPECT_EQ(list.run("empty.txt\n"), empty_line);
    opt.chDestination = "dest";
    EXPECT_EQ(list.run("a/b.txt\n"), b_line);
    EXPECT_EQ(list.run("./a//b.txt\n"), b_line);
    // b.txt has 6 bytes. A size limit of 6 still allows the checksum and 5 does not; a lower limit
    // of 5 allows it and 6 does not, so the size must be above the lower limit but may equal the
    // upper one. "junk" acts as no limit.
    struct Limits {
        const char *size_limit, *lower_limit;
        int no_checksum;
        bool content;
    } limits[] = {
        {"5", nullptr, 0, false}, {"6", nullptr, 0, true},      {nullptr, "6", 0, false},
        {nullptr, "5", 0, true},  {nullptr, nullptr, 1, false}, {"junk", nullptr, 0, true},
    };
    for (const Limits &l : limits) {
        opt.size_limit = l.size_limit ? OptText(l.size_limit) : std::nullopt;
        opt.lower_limit = l.lower_limit ? OptText(l.lower_limit) : std::nullopt;
        opt.no_checksum = l.no_checksum;
        EXPECT_EQ(list.run("a/b.txt\n"), l.content ? b_line : b_na)
            << (l.size_limit ? l.size_limit : "-") << " " << (l.lower_limit ? l.lower_limit : "-");
    }
    opt.size_limit.reset();
    opt.lower_limit.reset();
    opt.no_checksum = 0;
    // "--no-stat" takes time and size from the line even for a file at hand.
    opt.no_stat = 1;
    // Time and size in the line equal the real ones, so the result differs from b_line only in the
    // checksum, which becomes "NA".
    EXPECT_EQ(list.run("a/b.txt:1500000000$6\n"), b_na);
    opt.no_stat = 0;
    EXPECT_EQ(cap.err(), "");
}

TEST_F(CheckFiles, FoldersInTheChecksumList) {
    ChecksumListRun list(*this);
    ASSERT_EQ(mkdir((cap.dir / "a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((cap.dir / "a/sub").c_str(), 0700), 0);
    for (const char *f : {"a/z.txt", "a/b.txt", "a/sub/d"})
        write_file(cap.dir / f, "x");
    ASSERT_EQ(symlink("b.txt", (cap.dir / "a/link").c_str()), 0);

    // Without debug_request a folder in the list is an error: it prints no line, and its files are
    // not listed.
    EXPECT_EQ(list.run("a\n"), "");
    EXPECT_EQ(cap.err(), "IOERROR [Not a proper file] a \n");

    opt.debug_request = 1;
    std::string out = list.run("a\n");
    std::vector<std::string> paths;
    // Each line ends in a newline, so the step past the last one lands on out.size() and ends the
    // loop. The path is cut at the first colon, which works because none of these names contains
    // one.
    for (size_t at = 0; at < out.size(); at = out.find('\n', at) + 1)
        paths.push_back(out.substr(at, out.find(':', at) - at));
    // Entries come out in name order, with d listed where its folder sub falls between link and
    // z.txt; the folder gets no line of its own.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/b.txt", "/a/link", "/a/sub/d", "/a/z.txt"}));
    // The link is listed, not followed: its content checksum is not taken.
    EXPECT_NE(out.find("/a/link:NA$"), std::string::npos);
}

TEST_F(CheckFiles, ChecksumListFileProblems) {
    ChecksumListRun list(*this);
    // Calls create_check_sum directly, because run() would write a list file and point files_from
    // at it.
    opt.files_from = cap.dir / "none.txt";
    create_check_sum();
    write_file(cap.dir / "empty.lst", "");
    opt.files_from = cap.dir / "empty.lst";
    create_check_sum();
    // The two messages stand in call order, which shows that a missing list and an empty one are
    // told apart.
    EXPECT_EQ(cap.err(), "--files-from file is missing\n--files-from file is empty\n");
    EXPECT_EQ(cap.out(), "");
}
