// Listings of a stored tree: "-n" without a selector and with each
// "--auth-list" selector, in text, XML and JSON forms, compared with golden
// files under tests/e2e/listings (VOMRA_REGEN=1 rewrites them). Times are
// fixed and printed in UTC; the server's store times, the summary's byte
// counts and the temporary folder's name are replaced by placeholders.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <utime.h>

#include "golden_client.h"
#include "run.h"
#include "vomrad_fixture.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// VOMRA_CLI_CASES is the tests/cli folder, so going one level up from it reaches
// tests/e2e/listings.
const std::string k_golden = std::string(VOMRA_CLI_CASES) + "/../e2e/listings";

// The full path is replaced before the form without its leading slash; the other way round, a full
// path would come out as "/@SRC@". Each search restarts at the beginning and the loop ends because
// the placeholder does not contain the path. `src` must be a non-empty absolute path, as an empty
// one would match forever.
std::string normalise(std::string text, const std::string &src) {
    for (size_t p; (p = text.find(src)) != std::string::npos;) text.replace(p, src.size(), "@SRC@");
    const std::string bare = src.substr(1); // names without their leading "/"
    for (size_t p; (p = text.find(bare)) != std::string::npos;) text.replace(p, bare.size(), "@SRC@");
    // Group 1 puts back whatever punctuation the output form has between the name and the date.
    // Modification times do not match, so they stay part of the comparison.
    text = std::regex_replace(text, std::regex(R"(save_time(\W+)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "save_time$1<saved>");
    text = std::regex_replace(text, std::regex(R"(sent \d+ bytes  received \d+ bytes  [0-9.]+ bytes/sec)"),
                              "sent <n> bytes  received <n> bytes  <r> bytes/sec");
    return text;
}

class Listings : public ::testing::Test {
  protected:
    // The backup comes last because it needs the account and the finished list. A failed ASSERT
    // leaves this function at once.
    static void SetUpTestSuite() {
        server = new VomradServer();
        dir = new TempDir();
        VomradAccount a;
        a.user = "lister";
        a.password = "pw";
        a.private_key = "listing key";
        ASSERT_EQ(server->add_account(a).status, 0);
        write_file(*dir / "pw", "pw\n");
        write_file(*dir / "key", "listing key\n");
        const std::string src = *dir / "src";
        fs::create_directories(src + "/docs/sub");
        write_file(src + "/docs/a.txt", "alpha\n");
        // This name holds characters that XML or JSON must escape, so the golden files pin down
        // the escaping too.
        write_file(src + "/docs/b&<x>'\"y.txt", "special\n");
        write_file(src + "/docs/sub/c.bin", std::string(40000, 'c'));
        std::string list;
        for (const char *rel : {"docs/a.txt", "docs/b&<x>'\"y.txt", "docs/sub/c.bin"}) {
            struct utimbuf t {1600000000, 1600000000};
            utime((src + "/" + rel).c_str(), &t);
            list += src + "/" + rel + "\n";
        }
        // Folders get their times after the files are written, since creating an entry changes the
        // time of the folder that holds it.
        for (const char *d : {"/docs/sub", "/docs"}) {
            struct utimbuf t {1600000000, 1600000000};
            utime((src + d).c_str(), &t);
        }
        write_file(*dir / "list", list);
        RunResult r = client({"--files-from=" + dir->path + "/list", "/", "lister@127.0.0.1::home/"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    static RunResult client(const std::vector<std::string> &args) { return run_client(server->port(), dir->path, args); }
    static VomradServer *server;
    static TempDir *dir;
};
VomradServer *Listings::server = nullptr;
TempDir *Listings::dir = nullptr;

// Five selectors times three forms give fifteen golden files, named like "auth-list.xml".
TEST_F(Listings, MatchGoldenFiles) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> selectors = {
        {"dry-run", {"-n"}},
        {"auth-list", {"--auth-list"}},
        {"auth-list2", {"--auth-list2", "--attrib"}},
        {"auth-list3", {"--auth-list3"}},
        {"auth-list4", {"--auth-list4", "--fld-rowid=0", "--rowid=0", "--limit=100"}},
    };
    const std::vector<std::pair<std::string, std::vector<std::string>>> forms = {
        {"text", {}}, {"xml", {"--xml-output", "--web-res"}}, {"json", {"--json-output"}}};
    const std::string src = dir->path + "/src";
    for (const auto &[sel, sel_args] : selectors) {
        for (const auto &[form, form_args] : forms) {
            std::vector<std::string> args = sel_args;
            args.insert(args.end(), form_args.begin(), form_args.end());
            // The backup stored absolute names below "/", so the remote path is "::home" followed
            // directly by the absolute source path.
            args.push_back("lister@127.0.0.1::home" + src + "/docs/");
            RunResult r = client(args);
            // The exit status is part of the compared text, so a run that prints the right listing
            // but fails still differs.
            const std::string actual =
                "status " + std::to_string(r.status) + "\n--- stdout\n" + normalise(r.out, src) + "--- stderr\n" +
                normalise(normalize_source_positions(r.err), src);
            expect_golden(k_golden + "/" + sel + "." + form, actual);
        }
    }
}

} // namespace
