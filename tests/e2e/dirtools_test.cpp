// The directory tools run as a user would: "--getDirSize" and "--getDirList"
// over small trees (odd names, links, empty and unreadable folders,
// exclusions, split counts), compared with golden files under
// tests/e2e/dirtools (VOMRA_REGEN=1 rewrites them); the pid lock; and a tree
// of tens of thousands of entries whose split listing is checked against
// find(1) by an independent reader (check_listing.py).
//
// Directory order is the file system's, so a golden file shows the entries
// of all output files sorted, with each file's entry count; the test checks
// that every file is exactly the head, its entries and the tail.
//
// Under root the tools run as the user "nobody" (setpriv), so that folders
// without read or search permission stay closed to them.
#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"
#include "util/util.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

const std::string k_golden = std::string(VOMRA_CLI_CASES) + "/../e2e/dirtools";
const std::string k_tail = "{\"name\":\"\",\"size\":\"\"}]}]}";
constexpr time_t k_mtime = 1600000000;

std::string replace_all(std::string s, const std::string &from, const std::string &to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
        s.replace(p, from.size(), to);
    return s;
}

void set_mtime(const std::string &path) {
    const struct timespec t[2] = {{k_mtime, 0}, {k_mtime, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Builds a tree below `root`: entries ending in "/" are folders, "name->target"
// is a symbolic link, anything else a file holding its own name's length in
// bytes. Folders are listed before their contents. Every time is k_mtime.
void make_tree(const std::string &root, const std::vector<std::string> &entries) {
    fs::create_directories(root);
    for (const std::string &e : entries) {
        const std::string path = root + "/" + e;
        if (e.back() == '/') {
            fs::create_directory(path);
        } else if (size_t arrow = e.find("->"); arrow != std::string::npos) {
            ASSERT_EQ(symlink(e.substr(arrow + 2).c_str(), (root + "/" + e.substr(0, arrow)).c_str()), 0);
        } else {
            write_file(path, std::string(e.size(), 'x'));
            set_mtime(path);
        }
    }
    // Folders last, deepest first: creating entries changed their times.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->back() == '/') set_mtime(root + "/" + *it);
    set_mtime(root);
}

const std::vector<std::string> k_basic = {"a.txt",     "q\"uote.txt", "sub/",
                                          "sub/b.bin", "sub/deep/",   "sub/deep/c",
                                          "empty/",    "link->a.txt", "dirlink->sub"};

const std::vector<std::string> k_odd = {"with space.txt",
                                        "caf\xc3\xa9.txt",
                                        "\xe6\x97\xa5\xe6\x9c\xac/",
                                        "\xe6\x97\xa5\xe6\x9c\xac/\xf0\x9f\x98\x80",
                                        "line\nfeed",
                                        "tab\there",
                                        "ctl\x01\x1f\x7f",
                                        "back\\slash",
                                        "q\"uote",
                                        "brace},{\"name\":\"x",
                                        "bad\xff",
                                        "cut\xc3",
                                        "over\xc0\xaf",
                                        "sur\xed\xa0\x80",
                                        "d\\\"x\xfe/",
                                        "d\\\"x\xfe/f"};

const std::vector<std::string> k_locked = {"ok.txt", "closed/", "closed/inner.txt", "nosearch/",
                                           "nosearch/inner.txt"};

std::vector<std::string> numbered(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i)
        out.push_back("f" + std::to_string(i));
    return out;
}

struct ToolCase {
    const char *name; // golden file
    const char *tool;
    std::vector<std::string> tree;
    std::vector<std::string> params; // request lines besides the pid, folder, output and error lines
    std::string exclude = {};        // exclusion file ("" = none)
    bool bom = false;                // the request file starts with a UTF-8 byte-order mark
};

const std::vector<ToolCase> &cases() {
    static const std::vector<ToolCase> all = {
        {"list-flat", "--getDirList", k_basic, {}},
        {"list-include-dir-mtime", "--getDirList", k_basic, {"--include-dir", "--includeModDateTime"}},
        {"list-recursive", "--getDirList", k_basic, {"--recursive"}},
        {"list-recursive-all-split-2",
         "--getDirList",
         k_basic,
         {"--recursive", "--include-dir", "--includeModDateTime", "--split-count=2"}},
        {"list-empty-folder", "--getDirList", {}, {"--recursive", "--include-dir"}},
        {"list-five-split-2", "--getDirList", numbered(5), {"--split-count=2"}},
        {"list-four-split-2", "--getDirList", numbered(4), {"--split-count=2"}},
        {"list-odd-names", "--getDirList", k_odd, {"--recursive", "--include-dir"}},
        {"list-unreadable", "--getDirList", k_locked, {"--recursive", "--include-dir"}},
        {"list-excluded",
         "--getDirList",
         k_basic,
         {"--recursive", "--include-dir"},
         "PARTIAL_EXCLUDE_STRING\n/sub$\nFULL_EXCLUDE_STRING\n/a\\.txt$\n"},
        {"list-request-with-bom", "--getDirList", k_basic, {"--recursive"}, "", true},
        {"size-basic", "--getDirSize", k_basic, {}},
        {"size-odd-names", "--getDirSize", k_odd, {}},
        {"size-unreadable", "--getDirSize", k_locked, {}},
        // The size tool takes a line that contains a marker.
        {"size-excluded",
         "--getDirSize",
         k_basic,
         {},
         "# PARTIAL_EXCLUDE_STRING\n/sub$\nFULL_EXCLUDE_STRING:\nq\"\n"},
    };
    return all;
}

// Runs the real vomrautil; under root as "nobody".
RunResult run_tool(std::vector<std::string> args, const std::string &cwd) {
    std::vector<std::string> argv;
    if (geteuid() == 0) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    argv.push_back(VOMRAUTIL_BIN);
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = cwd;
    o.env["TZ"] = "UTC";
    return run_program(argv, o);
}

// A folder that the tools can write in whoever they run as.
struct ToolDir : TempDir {
    ToolDir() {
        chmod(path.c_str(), 0755);
        fs::create_directory(path + "/out");
        chmod((path + "/out").c_str(), 0777);
    }
    ~ToolDir() {
        // Opens again what a test closed, so that the folder can be removed.
        for (const char *d : {"/tree/closed", "/tree/nosearch"})
            chmod((path + d).c_str(), 0755);
    }
};

std::vector<std::string> sorted_lines(const std::string &text) {
    std::vector<std::string> lines = vomra::split_lines(text);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Splits one output file into its entries after checking that it is the head,
// entries ending in "}," and the tail. A quote inside a name is always
// escaped, so `},{"name":"` only occurs between entries.
std::vector<std::string> entries_of(const std::string &file, const std::string &text,
                                    const std::string &head) {
    EXPECT_EQ(text.substr(0, head.size()), head) << file;
    EXPECT_GE(text.size(), head.size() + k_tail.size()) << file;
    if (text.size() < head.size() + k_tail.size()) return {};
    EXPECT_EQ(text.substr(text.size() - k_tail.size()), k_tail) << file;
    std::string body = text.substr(head.size(), text.size() - head.size() - k_tail.size());
    std::vector<std::string> out;
    const std::string sep = "},{\"name\":\"";
    while (!body.empty()) {
        size_t p = body.find(sep);
        if (p == std::string::npos) {
            EXPECT_TRUE(body.size() >= 2 && body.compare(body.size() - 2, 2, "},") == 0)
                << file << ": " << body;
            out.push_back(body);
            break;
        }
        out.push_back(body.substr(0, p + 2));
        body.erase(0, p + 2);
    }
    return out;
}

void regen_or_compare(const std::string &name, const std::string &actual) {
    const std::string file = k_golden + "/" + name;
    if (getenv("VOMRA_REGEN")) {
        write_file(file, actual);
        return;
    }
    EXPECT_EQ(actual, read_file(file)) << name;
}

class DirTools : public ::testing::TestWithParam<ToolCase> {};

TEST_P(DirTools, MatchesGoldenFile) {
    const ToolCase &c = GetParam();
    ToolDir tmp;
    const std::string tree = tmp / "tree", out = tmp / "out";
    make_tree(tree, c.tree);
    std::string request = c.bom ? "\xef\xbb\xbf" : "";
    for (const std::string &p : c.params)
        request += p + "\n";
    request += "--pid-path=" + out + "/pid\n--dir-name=" + tree + "\n--output-file=" + out +
               "/list\n--error-file=" + out + "/errors\n";
    if (!c.exclude.empty()) {
        write_file(tmp / "exclude", c.exclude);
        request += "--exclude-file=" + tmp.path + "/exclude\n--excluded-list=" + out + "/excluded\n";
    }
    write_file(tmp / "request", request);
    if (c.tree == k_locked) {
        chmod((tree + "/closed").c_str(), 0);
        chmod((tree + "/nosearch").c_str(), 0644);
    }

    RunResult r = run_tool({c.tool, tmp / "request"}, tmp.path);
    auto norm = [&](std::string text) {
        text = replace_all(text, tmp.path, "@TMP@");
        return std::regex_replace(text, std::regex(R"(\[\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4}\])"),
                                  "[@TIME@]");
    };
    std::string actual =
        "exit " + std::to_string(r.status) + "\n--- stdout\n" + norm(r.out) + "--- stderr\n" + norm(r.err);

    if (std::string(c.tool) == "--getDirList") {
        EXPECT_FALSE(fs::exists(out + "/list")) << "an unfinished output file is left";
        const std::string head = "{\"folderData\":[{\"folderPath\":\"" + tree + "\"},{\"folderList\":[";
        std::vector<std::string> all;
        for (int i = 1; fs::exists(out + "/list_" + std::to_string(i)); ++i) {
            const std::string file = "list_" + std::to_string(i);
            std::vector<std::string> entries = entries_of(file, read_file(out + "/" + file), head);
            actual += "--- " + file + ": " + std::to_string(entries.size()) + " entries\n";
            all.insert(all.end(), entries.begin(), entries.end());
        }
        std::sort(all.begin(), all.end());
        actual += "--- entries, sorted\n";
        for (const std::string &e : all)
            actual += norm(e) + "\n";
        for (const char *f : {"errors", "excluded"}) {
            if (!fs::exists(out + "/" + f)) continue;
            actual += std::string("--- ") + f + ", sorted\n";
            for (const std::string &line : sorted_lines(norm(read_file(out + "/" + f))))
                actual += line + "\n";
        }
    }
    regen_or_compare(std::string(c.name), actual);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirTools, ::testing::ValuesIn(cases()), [](const auto &info) {
    std::string n = info.param.name;
    for (char &ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

// Every listing of odd names is JSON whose names read back to the exact bytes
// on disk, checked by a reader that shares nothing with the writer.
TEST(DirTools, OddNamesReadBackToTheirBytes) {
    ToolDir tmp;
    make_tree(tmp / "tree", k_odd);
    write_file(tmp / "request",
               "--recursive\n--include-dir\n--includeModDateTime\n--split-count=3\n--pid-path=" + tmp.path +
                   "/out/pid\n--dir-name=" + tmp.path + "/tree\n--output-file=" + tmp.path +
                   "/out/list\n--error-file=" + tmp.path + "/out/errors\n");
    ASSERT_EQ(run_tool({"--getDirList", tmp / "request"}, tmp.path).status, 0);
    RunResult check = run_program(
        {"/usr/bin/python3", k_golden + "/check_listing.py", tmp / "out/list", tmp / "tree", "3"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A second run while the first holds the pid file fails at once; once the
// lock is free the same request runs.
TEST(DirTools, SecondRunFailsWhileThePidFileIsLocked) {
    ToolDir tmp;
    make_tree(tmp / "tree", {"a"});
    const std::string pid = tmp / "out/pid";
    write_file(tmp / "request", "--pid-path=" + pid + "\n--dir-name=" + tmp.path + "/tree\n");
    int fd = open(pid.c_str(), O_WRONLY | O_CREAT, 0666);
    ASSERT_GE(fd, 0);
    fchmod(fd, 0666);
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    RunResult held = run_tool({"--getDirSize", tmp / "request"}, tmp.path);
    EXPECT_EQ(held.status, 1);
    EXPECT_EQ(held.out, "");
    EXPECT_EQ(held.err, "unable to lock the pid file[" + pid + "]\n");
    close(fd);
    RunResult freed = run_tool({"--getDirSize", tmp / "request"}, tmp.path);
    EXPECT_EQ(freed.status, 0) << freed.err;
    EXPECT_EQ(freed.out, "1\n");
}

// Tens of thousands of entries in files of 1000: the union of the files is
// find's list of entries, and every file parses as JSON.
TEST(DirTools, LargeTreeSplitListingEqualsFind) {
    ToolDir tmp;
    const std::string tree = tmp / "tree";
    fs::create_directories(tree);
    for (int d = 0; d < 30; ++d) {
        const std::string dir = tree + "/d" + std::to_string(d) + (d % 3 ? "" : " \xc3\xa9\xff");
        fs::create_directory(dir);
        for (int f = 0; f < 999; ++f) {
            int fd = open((dir + "/file-" + std::to_string(f) + (f % 100 ? "" : "\n\"q\"")).c_str(),
                          O_WRONLY | O_CREAT, 0644);
            ASSERT_GE(fd, 0);
            if (f % 7 == 0) {
                ASSERT_EQ(write(fd, "0123456789", f % 10), f % 10);
            }
            close(fd);
        }
    }
    write_file(tmp / "request",
               "--recursive\n--include-dir\n--includeModDateTime\n--split-count=1000\n--pid-path=" +
                   tmp.path + "/out/pid\n--dir-name=" + tree + "\n--output-file=" + tmp.path +
                   "/out/list\n--error-file=" + tmp.path + "/out/errors\n");
    RunResult r = run_tool({"--getDirList", tmp / "request"}, tmp.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(tmp / "out/errors"), "");
    RunResult check =
        run_program({"/usr/bin/python3", k_golden + "/check_listing.py", tmp / "out/list", tree, "1000"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out, "listing ok: 30000 entries in 31 files\n");
}

} // namespace
