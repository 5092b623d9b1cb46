/*
 * Calls the path, text, time, host and argument helpers directly and compares their results with
 * fixed values, mostly held in tables. The tests touch state that the whole process shares: the
 * global opt, environment variables and the current directory. Tests that change opt put
 * Settings{} back at the end, and the one that changes directory returns, so a new test should do
 * likewise or later ones may see its values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/argfile.h"
#include "cli/hostspec.h"
#include "run.h"
#include "util/deploy.h"
#include "util/settings.h"
#include "util/util.h"

using namespace vomra;

namespace {

// The flag decides whether ".." is folded: "/a/../b" stays as it is with 0 and becomes "/b" with
// CFN_COLLAPSE_DOT_DOT. A leading ".." is kept in a relative path but dropped at the root, and a
// path folded to nothing becomes ".".
TEST(CleanFname, Table) {
    struct Case {
        const char *in;
        int flags;
        const char *out;
    } cases[] = {
        {"a//b", 0, "a/b"},       {"./a/./b/", 0, "a/b"},   {"", 0, "."},          {".", 0, "."},
        {"/", 0, "/"},            {"//", 0, "/"},           {"/a/../b", 0, "/a/../b"},
        {"/a/../b", CFN_COLLAPSE_DOT_DOT, "/b"},            {"a/b/../../c", CFN_COLLAPSE_DOT_DOT, "c"},
        {"../a", CFN_COLLAPSE_DOT_DOT, "../a"},             {"/../a", CFN_COLLAPSE_DOT_DOT, "/a"},
        {"a/..", CFN_COLLAPSE_DOT_DOT, "."},
    };
    for (const Case &c : cases) EXPECT_EQ(clean_fname(c.in, c.flags), c.out) << c.in;
}

TEST(Trim, StripsAllWhiteSpaceKinds) {
    EXPECT_EQ(trim(" \t\n\v\f\rabc d\r\n"), "abc d");
    EXPECT_EQ(trim(" \t "), "");
}

TEST(SplitLines, EndsAndALastLineWithoutEnd) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(split_lines(""), Lines{});
    EXPECT_EQ(split_lines("a\n\nb"), (Lines{"a", "", "b"}));
    EXPECT_EQ(split_lines("a\n"), Lines{"a"});
    // Each character of the second argument ends a line by itself, so "\r\n" leaves an empty line
    // between "a" and "b". By default the "\r" stays in the line.
    EXPECT_EQ(split_lines("a\r\nb\rc", "\r\n"), (Lines{"a", "", "b", "c"}));
    EXPECT_EQ(split_lines("a\r\n"), Lines{"a\r"});
}

TEST(FullFname, AddsCurrentDirectory) {
    std::string cwd = current_dir();
    EXPECT_EQ(full_fname("/x/y"), "[/x/y]");
    EXPECT_EQ(full_fname("y"), "[" + cwd + "/y]");
    // The root already ends in "/", so joining must not give "//y".
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(full_fname("y"), "[/y]");
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(CreateDirectoryPath, MakesEveryPrefixBeforeASlash) {
    test::TempDir dir;
    ASSERT_EQ(create_directory_path(dir / "a/b/c"), 0);
    struct stat st;
    EXPECT_EQ(stat((dir / "a/b").c_str(), &st), 0);
    // Without a closing slash the last name is left uncreated.
    EXPECT_NE(stat((dir / "a/b/c").c_str(), &st), 0);
    ASSERT_EQ(create_directory_path(dir / "a/b/c/"), 0);
    EXPECT_EQ(stat((dir / "a/b/c").c_str(), &st), 0);
    test::write_file(dir / "file", "x");
    EXPECT_EQ(create_directory_path(dir / "file/sub/"), -1);
}

TEST(Timestring, Format) {
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the new TZ; the expected texts hold for UTC.
    tzset();
    EXPECT_EQ(timestring(0), "1970/01/01 00:00:00");
    EXPECT_EQ(timestring(1700000000), "2023/11/14 22:13:20");
}

// "::" or the scheme without a port gives 443, a single colon gives 0, and a slash before the
// first colon makes the text local.
TEST(HostSpec, Table) {
    struct Case {
        const char *text;
        bool remote;
        const char *host;
        int port;
        const char *path;
    } cases[] = {
        {"user@host::home/docs", true, "user@host", 443, "home/docs"},
        {"host::path", true, "host", 443, "path"},
        {"a:b/c", true, "a", 0, "b/c"},
        {"a/b:c", false, "", 0, ""},
        {"plain/path", false, "", 0, ""},
        {"[::1]::home/x", true, "::1", 443, "home/x"},
        {"u@[fe80::1]:x", true, "u@fe80::1", 0, "x"},
        {"VOMRA://host:8080/mod/p", true, "host", 8080, "mod/p"},
        {"vomra://host/mod", true, "host", 443, "mod"},
        {":path", false, "", 0, ""},
    };
    opt = Settings{};
    for (const Case &c : cases) {
        auto hs = check_for_hostspec(c.text);
        ASSERT_EQ(hs.has_value(), c.remote) << c.text;
        if (!hs) continue;
        EXPECT_EQ(hs->host, c.host) << c.text;
        EXPECT_EQ(hs->port, c.port) << c.text;
        EXPECT_EQ(hs->path, c.path) << c.text;
    }
    opt.vomra_port = 8443;
    EXPECT_EQ(check_for_hostspec("host::path")->port, 8443);
    opt = Settings{};
}

TEST(ArgumentText, EntriesFromLines) {
    opt = Settings{};
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    } cases[] = {
        {"--search\nr", {"/bin/vomrautil", "--search", "r"}},
        {"/bin/vomrautil\n--search", {"/bin/vomrautil", "--search"}},
        {"vomrautil\n\n  \n  -v  \r\n", {"/bin/vomrautil", "-v"}},
        {"", {"/bin/vomrautil"}},
    };
    for (const Case &c : cases) EXPECT_EQ(split_argument_text(c.text, "/bin/vomrautil"), c.entries);
    std::string many;
    for (int i = 0; i < 150; ++i) many += "-v\n";
    // 150 lines and the program name would make 151 entries; the list stops at 100.
    EXPECT_EQ(split_argument_text(many, "/bin/vomrautil").size(), 100u);
    EXPECT_EQ(split_argument_text("--x=" + std::string(5000, 'a'), "p")[1].size(), 4095u);
    // Called for what it sets in opt; the returned list is ignored.
    split_argument_text("--encode\n--event-year2=2020", "p");
    EXPECT_EQ(opt.decode_input_param, 1);
    EXPECT_EQ(opt.command_event2_call, 1);
    opt = Settings{};
}

TEST(Deploy, DefaultsAndEnvironment) {
    unsetenv("KLQ_DEVICE_PREFIX");
    unsetenv("KLQ_DEVICE_GROUP");
    EXPECT_EQ(deploy::value(deploy::greeting_keyword).size(), 15u);
    EXPECT_TRUE(deploy::device_id_marked("DV261234567890QZX700000000000"));
    EXPECT_FALSE(deploy::device_id_marked("XX261234567890QZX700000000000"));
    // The prefix matches, but "QZX7" is absent, so the id is refused.
    EXPECT_FALSE(deploy::device_id_marked("DV2612345678900000000000"));
    setenv("KLQ_DEVICE_PREFIX", "AB", 1);
    EXPECT_TRUE(deploy::device_id_marked("AB-QZX7"));
    unsetenv("KLQ_DEVICE_PREFIX");
}

} // namespace
