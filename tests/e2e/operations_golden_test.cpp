// The management operations of the real client against vomrad, on an
// account that two backups filled: searches, point-in-time and snapshot
// searches, snapshots, the folder check, properties, versions, quota and
// size, server information, events and old-version cleaning, in text, XML
// (with and without "--web-res") and JSON where the operation has it. Each
// output is compared with a golden file under tests/e2e/operations
// (VOMRA_REGEN=1 rewrites them). Modification times are fixed and printed in
// UTC; times the server takes from its clock, snapshot names, event ids and
// the temporary folder's name are replaced by placeholders.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include "golden_client.h"
#include "run.h"
#include "vomrad_fixture.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The path leaves the tests/cli folder for its neighbour tests/e2e/operations.
const std::string k_golden = std::string(VOMRA_CLI_CASES) + "/../e2e/operations";
const char *const k_user = "opsuser";

// Sets the access and the modification time to the same second.
void set_time(const std::string &path, time_t t) {
    struct utimbuf b {t, t};
    utime(path.c_str(), &b);
}

// Turns what differs from run to run into placeholders while keeping the fixed 2020 dates
// comparable. The date pattern takes the years 2021 to 2099, so "2020/09/13 12:26:40" stays as it
// is and "2031/01/05 10:00:00" becomes "<now>". `src` must not be empty, or the replacing loop
// would not end.
std::string normalise(std::string text, const std::string &src) {
    for (size_t p; (p = text.find(src)) != std::string::npos;) text.replace(p, src.size(), "@SRC@");
    // Dates the server took from its clock (the fixed times are from 2020).
    text = std::regex_replace(text, std::regex(R"(20(2[1-9]|[3-9]\d)/\d\d/\d\d \d\d:\d\d:\d\d)"), "<now>");
    text = std::regex_replace(text, std::regex(R"(\d{4}-\d\d-\d\d-\d{6})"), "<snapshot>");
    // The word boundaries demand exactly 16 hexadecimal digits: a longer digest or a shorter
    // number is left alone.
    text = std::regex_replace(text, std::regex(R"(\b[0-9a-f]{16}\b)"), "<eventid>");
    text = std::regex_replace(text, std::regex(R"(\d\d-\d\d-\d{4} \d\d:\d\d)"), "<timeid>");
    // The event lists' own sessions end while the next one lists.
    text = std::regex_replace(text, std::regex(R"re([^\n]*(operation="events"|\| events \|)[^\n]*\n)re"), "");
    text = std::regex_replace(text, std::regex(R"(db_size=\"\d+)"), "db_size=\"<n>");
    text = std::regex_replace(text, std::regex(R"(check \(\d+ bytes\))"), "check (<n> bytes)");
    return text;
}

// Waits until `n` sessions have ended (and recorded their events).
void wait_for_ended_sessions(VomradServer &server, int n) {
    // The count covers the whole log since the server started, not what came after the last call,
    // so callers pass a running total: 1 after the first backup, 2 after the second. Comparing
    // with ">=" lets further sessions pass.
    EXPECT_TRUE(server.wait_for_log([n](const std::string &log) {
        int ended = 0;
        for (size_t at = 0; (at = log.find("\tend\tpid=", at)) != std::string::npos; ++at)
            ++ended;
        return ended >= n;
    }));
}

// Moves the versions, items and backup runs recorded so far `seconds` back,
// so that a point in time between them and the next run exists.
void age_recorded_runs(VomradServer &server, int seconds) {
    sqlite3 *db = nullptr;
    // A failed ASSERT returns from this function only; the caller goes on with its next statement.
    ASSERT_EQ(sqlite3_open((server.root() + "/vomrad.db").c_str(), &db), SQLITE_OK);
    // SQLite itself waits up to 20 seconds for a lock before it reports busy; the loop below comes
    // on top of that.
    sqlite3_busy_timeout(db, 20000);
    const std::string s = std::to_string(seconds);
    char *err = nullptr;
    // The three tables move by the same amount, so versions and items still fall within the run
    // that stored them. A run's start and end shift together, which keeps its duration.
    const std::string sql =
        "UPDATE versions SET saved = saved - " + s + "; UPDATE items SET saved = saved - " + s +
        "; UPDATE backup_runs SET started = started - " + s + ", ended = ended - " + s + ";";
    // The session that just ended may still hold the catalogue for a
    // moment (its closing write, the log's checkpoint).
    int rc = SQLITE_BUSY;
    // The low byte of a result code is its primary code, so extended busy codes are retried as
    // well. Starting from SQLITE_BUSY lets the first try run, without a pause; later tries wait a
    // tenth of a second, at most 99 times. Any other result, good or bad, ends the loop.
    for (int i = 0; i < 100 && (rc & 0xFF) == SQLITE_BUSY; ++i) {
        if (i) usleep(100000);
        // Frees the message of the try before; on the first round the pointer is null, which
        // sqlite3_free accepts.
        sqlite3_free(err);
        err = nullptr;
        rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    }
    EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(db);
}

// A "DD-MM-YYYY HH:MM" (UTC) of `t`.
std::string timeid_of(time_t t) {
    // The text takes 16 characters and the closing zero, so 32 bytes are ample. For 1600000000 it
    // is "13-09-2020 12:26"; the seconds are cut off.
    char b[32];
    struct tm tm {};
    gmtime_r(&t, &tm);
    strftime(b, sizeof b, "%d-%m-%Y %H:%M", &tm);
    return b;
}

// The oldest snapshot of a ZFS snapshot list (it names them newest first).
std::string oldest_snapshot(const std::string &list) {
    std::smatch m;
    std::string oldest;
    // Each hit overwrites the one before, so the last name in the list remains; without a hit the
    // result is empty, which callers must check. The raw string needs its own delimiter because
    // the pattern contains a bracket followed by a quote. The body copies the match before the
    // step replaces `rest`, into which the match points.
    for (std::string rest = list; std::regex_search(rest, m, std::regex(R"re(snapshot="([^"]+)")re"));
         rest = m.suffix())
        oldest = m[1];
    return oldest;
}

// One server and one store serve the tests of this suite, so their order matters. The golden test
// comes first, while the store holds just the two backups. The test that cleans old versions comes
// last, because the others expect version 1 of a.txt to be there. A new test that changes the
// store belongs after those that read it.
class Operations : public ::testing::Test {
  protected:
    // The steps build on each other: account, quota, source tree, first backup, ageing, changed
    // file, second backup. Each backup is followed by a wait for its session's end, so neither the
    // ageing nor a test meets a run that is still being recorded.
    static void SetUpTestSuite() {
        // vomrad reads "--timeid" and names snapshots in its local time.
        setenv("TZ", "UTC", 1);
        server = new VomradServer();
        dir = new TempDir();
        VomradAccount a;
        a.user = k_user;
        a.password = "pw";
        a.private_key = "ops key";
        ASSERT_EQ(server->add_account(a).status, 0);
        // The quota is set with vomrad's own command on the root of the server already running; it
        // gives the quota reports a fixed limit.
        const RunResult quota =
            run_program({VOMRAD_BIN, "account", "quota", "--root", server->root(), "--user", k_user, "--size", "1M"});
        ASSERT_EQ(quota.status, 0) << quota.err;
        write_file(*dir / "pw", "pw\n");
        write_file(*dir / "key", "ops key\n");
        src = *dir / "src";
        fs::create_directories(src + "/docs/sub");
        write_file(src + "/docs/a.txt", "alpha\n");
        write_file(src + "/docs/b&<x>.txt", "special\n");
        write_file(src + "/docs/sub/c.bin", std::string(40000, 'c'));
        // The same eight bytes as "b&<x>.txt" give the duplicate searches a pair of equal files,
        // and the name brings spaces into the listings.
        write_file(src + "/docs/sub/copy of b", "special\n");
        std::string list;
        for (const char *rel : {"docs/a.txt", "docs/b&<x>.txt", "docs/sub/c.bin", "docs/sub/copy of b"}) {
            set_time(src + "/" + rel, 1600000000);
            list += src + "/" + rel + "\n";
        }
        // Folder times are set after the files exist, because creating an entry would change them
        // again.
        for (const char *d : {"/docs/sub", "/docs"})
            set_time(src + d, 1600000000);
        write_file(*dir / "list", list);
        RunResult first = backup();
        ASSERT_EQ(first.status, 0) << first.err;
        wait_for_sessions(1);
        // The first run's versions and run are moved one hour back, so that
        // a point in time between the two runs exists.
        age_first_run(3600);
        // The text grows from 6 to 22 bytes and its time moves on by 86400 seconds, exactly one
        // day. Size and date therefore both tell version 2 from version 1.
        write_file(src + "/docs/a.txt", "alpha, second version\n");
        set_time(src + "/docs/a.txt", 1600086400);
        RunResult second = backup();
        ASSERT_EQ(second.status, 0) << second.err;
        wait_for_sessions(2);
    }
    static void TearDownTestSuite() {
        delete server;
        delete dir;
    }
    static void wait_for_sessions(int n) { wait_for_ended_sessions(*server, n); }
    static void age_first_run(int seconds) { age_recorded_runs(*server, seconds); }
    // The list is read anew by each run and names the same four files, so the second run meets
    // three unchanged files and one changed one.
    static RunResult backup() { return client({"--files-from=" + dir->path + "/list", "/", remote("/")}); }
    // `path` must start with "/", as it follows the module name directly.
    static std::string remote(const std::string &path) { return std::string(k_user) + "@127.0.0.1::home" + path; }
    static RunResult client(const std::vector<std::string> &args) { return run_client(server->port(), dir->path, args); }
    // Puts exit status, standard output and standard error into one text, so a change in any of
    // them shows up as a difference from the golden file. Source positions in the error text are
    // neutralised first, so that moving code does not alter it.
    static std::string outcome(const RunResult &r) {
        return "status " + std::to_string(r.status) + "\n--- stdout\n" + normalise(r.out, src) + "--- stderr\n" +
               normalise(normalize_source_positions(r.err), src);
    }
    static void check_golden(const std::string &name, const RunResult &r) {
        expect_golden(k_golden + "/" + name, outcome(r));
    }
    // Despite its name this breaks the time down in UTC, which agrees with the TZ set for the
    // server in the suite's setup.
    static struct tm local_tm() {
        const time_t now = time(nullptr);
        struct tm tm {};
        gmtime_r(&now, &tm);
        return tm;
    }
    static std::string timeid(time_t t) { return timeid_of(t); }
    static VomradServer *server;
    static TempDir *dir;
    static std::string src;
};
VomradServer *Operations::server = nullptr;
TempDir *Operations::dir = nullptr;
std::string Operations::src;

using Forms = std::vector<std::pair<std::string, std::vector<std::string>>>;
// These tables stand at namespace scope because the operations point to them instead of holding
// copies.
const Forms k_text_xml = {{"text", {}}, {"xml", {"--xml-output"}}, {"xmlweb", {"--xml-output", "--web-res"}}};
const Forms k_all_forms = {{"text", {}},
                           {"xml", {"--xml-output"}},
                           {"xmlweb", {"--xml-output", "--web-res"}},
                           {"json", {"--json-output"}}};

TEST_F(Operations, MatchGoldenFiles) {
    // `args` must not be empty: the arguments of the output form are inserted after its first
    // element.
    struct Op {
        std::string name;
        std::vector<std::string> args;
        const Forms *forms;
    };
    const std::string docs = src + "/docs";
    // tm_mon counts from 0 and tm_year from 1900, hence the two additions: September is 8 in the
    // structure and 9 in the option.
    const std::string month = "--event-month=" + std::to_string(local_tm().tm_mon + 1);
    const std::string year = "--event-year=" + std::to_string(local_tm().tm_year + 1900);
    // The first run was moved one hour back, so now minus 1800 seconds falls between the two runs,
    // while 01-01-2020 lies before both. Names without a match, such as "/no/such/folder/", pin
    // down what an empty result looks like in each form. The operation's name and the form's name
    // make up the golden file's name, as in "search.json".
    const std::vector<Op> ops = {
        // First: the events are then those of the two backups.
        {"events", {month, year, remote("/")}, &k_text_xml},
        {"search", {"--search", remote(docs + "/")}, &k_all_forms},
        {"search-key", {"--search", "--search-key=*.TXT", "--file", remote("/")}, &k_all_forms},
        {"search-level-order", {"--search", "--level", "--dorder", remote(docs + "/")}, &k_all_forms},
        {"search-not-found", {"--search", remote("/no/such/folder/")}, &k_all_forms},
        {"timeid-between-runs", {"--search", "--timeid=" + timeid(time(nullptr) - 1800), remote(docs + "/")},
         &k_text_xml},
        {"timeid-before-runs", {"--search", "--timeid=01-01-2020 00:00", remote(docs + "/")}, &k_text_xml},
        {"version-info", {"--version-info", remote(docs + "/a.txt")}, &k_text_xml},
        {"version-info-missing", {"--version-info", remote(docs + "/none")}, &k_text_xml},
        {"properties-file", {"--properties", remote(docs + "/sub/c.bin")}, &k_text_xml},
        {"properties-folder", {"--properties", remote(docs)}, &k_text_xml},
        {"file-status", {"--file-status", remote(docs + "/a.txt")}, &k_text_xml},
        {"file-status-missing", {"--file-status", remote(docs + "/none")}, &k_text_xml},
        {"get-size", {"--get-size", remote(docs + "/")}, &k_text_xml},
        {"snap-shot",
         {"--snap-shot", "--snapshot-sdate=1000000000000000", "--snapshot-edate=9000000000000000", remote("/")},
         &k_text_xml},
        {"snap-shot-none",
         {"--snap-shot", "--snapshot-sdate=1000000000000000", "--snapshot-edate=1000000000000001", remote("/")},
         &k_text_xml},
        {"snap-shot2",
         {"--snap-shot2", "--snapshot-sdate=1000000000000000", "--snapshot-edate=9000000000000000", remote("/")},
         &k_text_xml},
        {"snap-shot-folder-size",
         {"--snap-shot", "--folder-size", "--snapshot-sdate=1000000000000000", "--snapshot-edate=9000000000000000",
          remote(docs + "/")},
         &k_text_xml},
        {"dedup-search", {"--search", "--dedup-search", remote("/")}, &k_all_forms},
        {"dedup-search2", {"--search", "--dedup-search2", remote("/")}, &k_text_xml},
        {"zfs-snapshot-list", {"--zfs-snapshot-authlist", remote("/")}, &k_text_xml},
        {"calc-quota", {"--calc-quota", remote("/")}, &k_text_xml},
        {"get-quota", {"--get-quota", remote("/")}, &k_text_xml},
        {"getacc-details", {"--getacc-details", remote("/")}, &k_text_xml},
        {"val-key", {"--val-key", remote("/")}, &k_text_xml},
        {"update-quota", {"--update-quota", remote("/")}, &k_text_xml},
        {"server-version", {"--server-version", remote("/")}, &k_text_xml},
        {"db-type2", {"--db-type2", remote("/")}, &k_text_xml},
        {"corrupt-db", {"--corrupt-db", remote("/")}, &k_text_xml},
        {"emb-deletestatus", {"--emb-deletestatus", remote("/")}, &k_text_xml},
        {"emb-deleteindicator", {"--emb-deleteindicator", remote("/")}, &k_text_xml},
    };
    // The four lines are a stored folder, a folder that was not backed up, a line that is no path,
    // and an empty line, so the golden file shows how each kind is answered.
    write_file(*dir / "enum", docs + "/\n" + src + "/nope/\nnot a folder\n\n");
    for (const Op &op : ops) {
        for (const auto &[form, form_args] : *op.forms) {
            std::vector<std::string> args = op.args;
            // With "--search" and the XML form this gives "--search", "--xml-output" and then the
            // remote path, which stays last.
            args.insert(args.begin() + 1, form_args.begin(), form_args.end());
            check_golden(op.name + "." + form, client(args));
        }
    }
    for (const auto &[form, form_args] : k_text_xml) {
        std::vector<std::string> args = {"--enum-search", "--files-from=" + dir->path + "/enum", remote("/")};
        args.insert(args.begin(), form_args.begin(), form_args.end());
        check_golden("enum-search." + form, client(args));
    }
    server->expect_healthy();
}

// A search finds what was backed up and its JSON form is one JSON array; the
// versions carry the sources' dates; the quota's used bytes are the bytes the
// store holds.
TEST_F(Operations, ReportsMatchTheStore) {
    RunResult json = client({"--search", "--json-output", remote(src + "/docs/")});
    ASSERT_EQ(json.status, 0) << json.err;
    RunOptions parse;
    // The client's output becomes the standard input of the Python script.
    parse.input = json.out;
    // An independent parser judges the JSON: json.load raises an error, and the script ends with a
    // non-zero status, if the text is not exactly one JSON document. Objects without "fname" are
    // skipped, and sorting makes the check independent of the listing's order.
    RunResult parsed = run_program({"/usr/bin/python3", "-c",
                                    "import json, sys\n"
                                    "a = json.load(sys.stdin)\n"
                                    "print(sorted(x['fname'].rsplit('/', 1)[1] for x in a if 'fname' in x))"},
                                   parse);
    EXPECT_EQ(parsed.status, 0) << parsed.err << json.out;
    EXPECT_EQ(parsed.out, "['a.txt', 'b&<x>.txt', 'c.bin', 'copy of b', 'sub']\n");

    RunResult versions = client({"--version-info", "--xml-output", remote(src + "/docs/a.txt")});
    ASSERT_EQ(versions.status, 0) << versions.err;
    // Version 1 is "alpha" with its line feed, 6 bytes, dated 1600000000, which is 2020/09/13
    // 12:26:40 in UTC.
    EXPECT_NE(versions.out.find("<item mod_time=\"2020/09/13 12:26:40\" size=\"6\" file_ver=\"1\""),
              std::string::npos)
        << versions.out;
    // Version 2 has 22 bytes and the date one day later, as the suite's setup wrote it.
    EXPECT_NE(versions.out.find("<item mod_time=\"2020/09/14 12:26:40\" size=\"22\" file_ver=\"2\""),
              std::string::npos)
        << versions.out;

    // The expected size is read from the source file itself, so changing the file in the setup
    // needs no change here.
    struct stat st {};
    ASSERT_EQ(stat((src + "/docs/sub/c.bin").c_str(), &st), 0);
    RunResult props = client({"--file-status", "--xml-output", remote(src + "/docs/sub/c.bin")});
    EXPECT_NE(props.out.find("size=\"" + std::to_string(st.st_size) + "\" file_ver=\"1\" mod_time=\"2020/09/13 "
                                                                        "12:26:40\""),
              std::string::npos)
        << props.out;

    int64_t stored = 0;
    // Adds up the real sizes of the chunk files below a "versions" folder. Other files under the
    // server's root, such as its database, do not count as used bytes.
    for (const auto &e : fs::recursive_directory_iterator(server->root()))
        if (e.is_regular_file() && e.path().string().find("/versions/") != std::string::npos &&
            e.path().extension() == ".chunks")
            stored += static_cast<int64_t>(e.file_size());
    // The quota calculation logs in without the private-key proof: the
    // client does not send one for it.
    RunOptions no_key;
    // This run does not go through the client helper, so it sets up for itself the time zone, the
    // port and the password file. Clearing the KLQ variables keeps settings of the developer's
    // machine out of the run.
    no_key.env["TZ"] = "UTC";
    no_key.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
    RunResult quota = run_program({VOMRAUTIL_BIN, "--port=" + std::to_string(server->port()),
                                   "--password-file=" + dir->path + "/pw", "--calc-quota", remote("/")},
                                  no_key);
    ASSERT_EQ(quota.status, 0) << quota.err;
    std::smatch used;
    // The dot does not match a line feed, so the group ends with the line. The match points into
    // `quota.out`, which has to stay unchanged while `used` is read.
    ASSERT_TRUE(std::regex_search(quota.out, used, std::regex("used: +(.*)"))) << quota.out;
    // The exact byte count must appear within the line; whatever else the line says is not
    // compared.
    EXPECT_NE(used[1].str().find(std::to_string(stored) + " bytes"), std::string::npos)
        << quota.out << " stored " << stored;
}

// The event of a session lists under its month and downloads as the log
// lines vomrad kept for it.
TEST_F(Operations, EventDownloadEqualsTheLog) {
    time_t now = time(nullptr);
    struct tm tm {};
    gmtime_r(&now, &tm);
    const std::string month = std::to_string(tm.tm_mon + 1), year = std::to_string(tm.tm_year + 1900);
    RunResult list = client({"--event-month=" + month, "--event-year=" + year, "--xml-output", remote("/")});
    ASSERT_EQ(list.status, 0) << list.err;
    std::smatch m;
    // "[^>]*" cannot leave the XML element, so the id belongs to the same event as the word
    // "backup". With several backups listed, the first one in the output is taken.
    ASSERT_TRUE(std::regex_search(list.out, m, std::regex(R"re(operation="backup" [^>]*eventid="([0-9a-f]{16})")re")))
        << list.out;
    const std::string id = m[1];
    RunResult got = client({"--event-month=" + month, "--event-year=" + year, "--eventid=" + id,
                            "--save-event=" + dir->path + "/events", remote("/")});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out, "[" + id + "] downloaded successfully\nEnd of operation\n");
    // The downloaded event is a file named after its id inside the folder given with
    // "--save-event".
    const std::string saved = read_file(dir->path + "/events/" + id);
    EXPECT_NE(saved.find("\tlogin\tok user=opsuser"), std::string::npos) << saved;
    EXPECT_NE(saved.find("backup: 4 stored"), std::string::npos) << saved;
    // Every saved line is a line of vomrad's log.
    const std::string log = server->log();
    // The check goes one way, from the saved lines to the log, because the log also holds the
    // lines of other sessions. If the last line has no line feed, substr cuts the length to what
    // is left and `at` is set to the end, which stops the loop.
    for (size_t at = 0; at < saved.size();) {
        const size_t lf = saved.find('\n', at);
        const std::string l = saved.substr(at, lf - at);
        EXPECT_NE(log.find(l), std::string::npos) << l;
        at = lf == std::string::npos ? saved.size() : lf + 1;
    }
}

// A search in a snapshot and a restore at a point in time bring back the
// first version; "--clean-versions" removes it from the store.
TEST_F(Operations, OlderVersionsBackAndCleaned) {
    RunResult zfs = client({"--zfs-snapshot-authlist", remote("/")});
    ASSERT_EQ(zfs.status, 0) << zfs.err;
    const std::string oldest = oldest_snapshot(zfs.out);
    ASSERT_FALSE(oldest.empty()) << zfs.out;
    // Of the files in the tree only the first a.txt has 6 bytes, so that size together with
    // version 1 shows that the search looked into the old snapshot.
    RunResult in_snapshot =
        client({"--search", "--xml-output", "--zfs-snapshot", "--date=" + oldest, remote(src + "/docs/")});
    ASSERT_EQ(in_snapshot.status, 0) << in_snapshot.err;
    EXPECT_NE(in_snapshot.out.find("size=\"6\" file_ver=\"1\""), std::string::npos) << in_snapshot.out;

    write_file(dir->path + "/one", src + "/docs/a.txt\n");
    // Half an hour ago the first run, moved one hour back, had ended and the second had not begun.
    // The restore therefore has to bring the first text, though the source now holds the second.
    // Files come back under "back" with their full absolute path.
    RunResult restored = client({"--files-from=" + dir->path + "/one", "--timeid=" + timeid(time(nullptr) - 1800),
                                 remote("/"), dir->path + "/back"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(read_file(dir->path + "/back" + src + "/docs/a.txt"), "alpha\n");

    // With "--check-size" the run only reports. It has to come before the real cleaning, which
    // then finds the same single version and thereby shows that nothing was removed yet. The 16
    // bytes are the store's figure for a version whose text has 6 bytes, so it is not the source's
    // size.
    RunResult size = client({"--clean-versions", "--check-size", "--files-from=" + dir->path + "/one", "/",
                             remote("/")});
    EXPECT_EQ(size.out, "old versions of the listed files: 1 version(s) of 1 file(s), 16 bytes\nEnd of operation\n");
    RunResult clean = client({"--clean-versions", "--files-from=" + dir->path + "/one", "/", remote("/")});
    ASSERT_EQ(clean.status, 0) << clean.err;
    EXPECT_EQ(clean.out, "removed 1 version(s) of 1 file(s), 16 bytes freed\nEnd of operation\n");
    // Removing version 1 does not renumber the rest: the newer version is still listed as 2.
    RunResult versions = client({"--version-info", "--xml-output", remote(src + "/docs/a.txt")});
    EXPECT_EQ(versions.out.find("file_ver=\"1\""), std::string::npos) << versions.out;
    EXPECT_NE(versions.out.find("file_ver=\"2\""), std::string::npos) << versions.out;
    server->expect_healthy();
}

// The names a search printed in XML, in order.
std::vector<std::string> listed_names(const std::string &out) {
    // Takes the last part of each path, so "/x/docs/a1.txt" gives "a1.txt". A name that ends in a
    // slash does not match and is left out. The order of the output is kept, as the paging test
    // compares it.
    std::vector<std::string> names;
    std::smatch m;
    for (std::string rest = out; std::regex_search(rest, m, std::regex(R"re(fname="[^"]*/([^"/]+)")re"));
         rest = m.suffix())
        names.push_back(m[1]);
    return names;
}

// The second backup run added "a0.txt", which sorts first: a page of a
// search at a point in time before that run, or in the first run's snapshot,
// counts only the items that existed then, so it comes out full.
TEST(OperationsPointInTime, PagesCountOnlyTheItemsOfThatTime) {
    // Set again before the server starts, because this test does not use the fixture above and may
    // be run alone.
    setenv("TZ", "UTC", 1);
    VomradServer server;
    TempDir dir;
    VomradAccount a;
    a.user = k_user;
    a.password = "pw";
    a.private_key = "ops key";
    ASSERT_EQ(server.add_account(a).status, 0);
    write_file(dir / "pw", "pw\n");
    write_file(dir / "key", "ops key\n");
    const std::string docs = dir / "src/docs";
    fs::create_directories(docs);
    std::string list;
    // Each file holds its own name, so no two contents are equal. Modification times are not fixed
    // here, as only names are compared.
    for (const char *name : {"a1.txt", "a2.txt", "a3.txt"}) {
        write_file(docs + "/" + name, name);
        list += docs + "/" + name + "\n";
    }
    const auto client = [&](const std::vector<std::string> &args) {
        return run_client(server.port(), dir.path, args);
    };
    const std::string remote_docs = std::string(k_user) + "@127.0.0.1::home" + docs + "/";
    // The list file is rewritten from `list` at each call, so appending a name to that string is
    // enough to add the file to the next run.
    const auto backup = [&] {
        write_file(dir / "list", list);
        return client({"--files-from=" + dir.path + "/list", "/", std::string(k_user) + "@127.0.0.1::home/"});
    };
    RunResult first = backup();
    ASSERT_EQ(first.status, 0) << first.err;
    wait_for_ended_sessions(server, 1);
    // This must happen between the two runs: after the first session has ended, so that its
    // records exist, and before the second, so that "a0.txt" keeps its present time.
    age_recorded_runs(server, 3600);
    write_file(docs + "/a0.txt", "a0");
    list += docs + "/a0.txt\n";
    RunResult second = backup();
    ASSERT_EQ(second.status, 0) << second.err;
    wait_for_ended_sessions(server, 2);

    RunResult zfs = client({"--zfs-snapshot-authlist", std::string(k_user) + "@127.0.0.1::home/"});
    ASSERT_EQ(zfs.status, 0) << zfs.err;
    const std::string oldest = oldest_snapshot(zfs.out);
    ASSERT_FALSE(oldest.empty()) << zfs.out;
    // Now minus 1800 seconds is about half an hour after the first run's shifted time and half an
    // hour before the second run.
    const std::string timeid = timeid_of(time(nullptr) - 1800);

    using Names = std::vector<std::string>;
    struct Case {
        std::string what;
        std::vector<std::string> args;
        Names names;
    };
    // The offset counts items, not pages: now, "--offset=1 --limit=2" skips a0.txt and gives
    // a1.txt and a2.txt. At the earlier time a0.txt does not exist, so the same page is a2.txt and
    // a3.txt. If a0.txt were counted first and dropped afterwards, the first page with limit 2
    // would hold a1.txt alone.
    const std::vector<Case> cases = {
        {"now, every item", {}, {"a0.txt", "a1.txt", "a2.txt", "a3.txt"}},
        {"now, a page", {"--offset=1", "--limit=2"}, {"a1.txt", "a2.txt"}},
        {"point in time", {"--timeid=" + timeid}, {"a1.txt", "a2.txt", "a3.txt"}},
        {"point in time, first page", {"--timeid=" + timeid, "--limit=2"}, {"a1.txt", "a2.txt"}},
        {"point in time, second page",
         {"--timeid=" + timeid, "--offset=1", "--limit=2"},
         {"a2.txt", "a3.txt"}},
        {"snapshot, first page", {"--zfs-snapshot", "--date=" + oldest, "--limit=2"}, {"a1.txt", "a2.txt"}},
        {"snapshot, second page",
         {"--zfs-snapshot", "--date=" + oldest, "--offset=1", "--limit=2"},
         {"a2.txt", "a3.txt"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--search", "--xml-output"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(remote_docs);
        RunResult r = client(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Comparing the whole vectors catches a wrong order and surplus names as well as missing
        // ones.
        EXPECT_EQ(listed_names(r.out), c.names) << r.out;
    }
    server.expect_healthy();
}

} // namespace
