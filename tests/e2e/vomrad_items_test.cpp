// The real client against vomrad on one item tree: delete, trash listings,
// move back, empty the trash and restore; a session killed in the middle of
// an item change; attributes and shares from lists shown in listings; a
// renamed file restored under its new name; devices and buckets in every
// output form; status, verification and link requests answered from what
// the backups stored.
#include <algorithm>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <set>

#include "catalogue.h"
#include "run.h"
#include "store.h"
#include "transfer/checksum.h"
#include "vomrad_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;
namespace vd = vomra::vomrad;

namespace {

// The digits between "DV26" and "QZX7" in the default --device-id of run(). Lookups in the
// catalogue and the versions folder go by this bare number, so the two must change together or
// item() finds nothing.
const std::string k_device_number = "1234567890";

// A running vomrad with the single account alice, and a scratch folder with her password file, key
// file and source tree. Tests drive the client through run() and its wrappers, then read the
// server's catalogue and versions folder directly, so that what the client printed is checked
// against what was stored. The direct reads pass account number 1, which relies on alice being the
// only account added here.
struct Account {
    VomradServer server;
    TempDir dir;
    // Absolute and without a trailing slash: tests build remote paths as "home" + src and local
    // ones as src + "/docs/...", and both joins depend on that form.
    std::string src;

    // `server_args` goes to the server as it is; the interruption test uses it to plant faults.
    // Checks here are EXPECT, not ASSERT, because gtest's fatal assertions return from the
    // function and cannot be used in a constructor. A failed start is therefore reported, but the
    // test body still runs.
    explicit Account(std::vector<std::string> server_args = {}) : server(std::move(server_args)) {
        EXPECT_TRUE(server.started());
        EXPECT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "my key 1"}).status, 0);
        // Both files end in a newline that the account's password and private key do not have, so
        // a login succeeds only if the line end is not counted as part of the secret.
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", "my key 1\n");
        src = dir / "src";
        fs::create_directories(src + "/docs/sub");
        // Each file holds its own relative path, so no two have the same content or checksum and a
        // restore that mixed them up would show. The length matters too: "docs/a.txt content\n" is
        // 10 + 1 + 7 + 1 = 19 bytes, the size the status test expects.
        for (const char *f : {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "docs/sub/d.txt"})
            write_file(src + "/" + f, std::string(f) + " content\n");
    }

    // Runs the client with the login options first and `args` last, so that source and destination
    // stay the final words of the command line. An empty `device` leaves --device-id out
    // altogether, which the account-wide requests use.
    RunResult run(std::vector<std::string> args, const std::string &device = "DV261234567890QZX700000000000") {
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--password-file=" + dir / "pw", "--pvt-key=" + dir / "key",
                                         "--port=" + std::to_string(server.port())};
        if (!device.empty()) argv.push_back("--device-id=" + device);
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        // Relative names in a list file resolve against this folder; the link test depends on it
        // for "elsewhere/e-copy.txt".
        o.cwd = dir.path;
        // Values set in the shell that runs the tests would otherwise reach the client and could
        // change how it logs in or connects.
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
        return run_program(argv, o);
    }
    // A list file of paths below the source folder (or of whole lines).
    std::string list(const std::string &name, const std::vector<std::string> &lines, bool below_src = true) {
        std::string text;
        for (const std::string &l : lines)
            text += (below_src ? src + "/" : std::string()) + l + "\n";
        // A name used twice overwrites the earlier list, so a list has to be used before its name
        // is taken again. backup() and item_op() use "backup.list" and "op.list" anew for each
        // call.
        write_file(dir / name, text);
        return "--files-from=" + dir / name;
    }
    // The source is "/" and the list holds absolute paths, so items are stored under their full
    // local path. That is why item("docs/a.txt") looks up src + "/docs/a.txt".
    RunResult backup(const std::vector<std::string> &files, std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {list("backup.list", files), "/", "alice@127.0.0.1::home/"});
        return run(extra);
    }
    // `op` is the whole option, value included where it has one, as in "--attrib-star=5". Pass
    // `below_src` as false to send "/" itself, which stands for the whole trash in --empty-trash;
    // with true it would become a path below the source folder.
    RunResult item_op(const std::string &op, const std::vector<std::string> &paths, bool below_src = true,
                      std::vector<std::string> extra = {}) {
        extra.insert(extra.end(), {op, list("op.list", paths, below_src), "alice@127.0.0.1::home/"});
        return run(extra);
    }
    // The files below `dest` (relative names, sorted).
    static std::vector<std::string> files_below(const std::string &dest) {
        std::vector<std::string> out;
        // A restore that wrote nothing gives an empty list, so the comparison fails with a
        // readable difference; the directory iterator would throw on a missing folder.
        if (!fs::exists(dest)) return out;
        for (const auto &e : fs::recursive_directory_iterator(dest))
            if (e.is_regular_file()) out.push_back(e.path().string().substr(dest.size()));
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared. Each keeps its leading slash, as in "/docs/b.txt", because only `dest` itself
        // is cut off.
        std::sort(out.begin(), out.end());
        return out;
    }
    // Makes client output comparable between runs by replacing the parts that vary: the scratch
    // path, timestamps and transfer totals.
    std::string shown(std::string text) const {
        // The path with its leading slash has to go first. The second loop looks for it without
        // the slash, and would match inside the full form and leave "/@SRC@" behind. Both loops
        // end because the replacement does not contain the text searched for.
        for (size_t p; (p = text.find(src)) != std::string::npos;) text.replace(p, src.size(), "@SRC@");
        for (size_t p; (p = text.find(src.substr(1))) != std::string::npos;) text.replace(p, src.size() - 1, "@SRC@");
        text = std::regex_replace(text, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)"), "<time>");
        return std::regex_replace(text, std::regex(R"(sent \d+ bytes  received \d+ bytes  [0-9.]+ bytes/sec)"),
                                  "sent <n> bytes  received <n> bytes  <r> bytes/sec");
    }

    // --- The store as the catalogue and the versions folder have it.
    std::optional<vd::ItemRow> item(const std::string &rel) const {
        // Each call opens the catalogue afresh and read-only while the server runs, so it sees
        // what the sessions so far have committed. Items in the trash are found as well, with
        // `trash` set to 1; an empty result means the row itself is gone.
        vd::Catalogue c;
        std::string err;
        EXPECT_TRUE(c.open_read_only(server.root(), err)) << err;
        return c.find_item(1, k_device_number, src + "/" + rel, err);
    }
    std::string vdir() const { return vd::versions_dir(server.root(), 1, k_device_number); }
    // Version ids of the rows, and of the chunk files on disk.
    std::set<int64_t> version_rows() const {
        // Collects ids by walking every item of the device from "/" down and then each item's
        // versions. Compared with chunk_files(), it shows errors both ways: a chunk file left
        // without a row, and a row whose chunk file is missing.
        vd::Catalogue c;
        std::string err;
        EXPECT_TRUE(c.open_read_only(server.root(), err)) << err;
        std::vector<vd::ItemRow> items;
        EXPECT_TRUE(c.items_under(1, k_device_number, "/", items, err)) << err;
        std::set<int64_t> ids;
        for (const vd::ItemRow &i : items) {
            std::vector<vd::VersionRow> versions;
            EXPECT_TRUE(c.versions_of(i.id, versions, err));
            for (const vd::VersionRow &v : versions)
                ids.insert(v.id);
        }
        return ids;
    }
    std::set<int64_t> chunk_files() const {
        std::set<int64_t> ids;
        // The file name without its extension is the version id in decimal, so "17.chunks" gives
        // 17. Files with other extensions are skipped; a .chunks file whose name does not start
        // with a number would make stoll throw and fail the test.
        for (const auto &e : fs::directory_iterator(vdir()))
            if (e.path().extension() == ".chunks") ids.insert(std::stoll(e.path().stem().string()));
        return ids;
    }
    // Counts the removals the catalogue still records: versions whose rows are gone but whose
    // files have not been freed yet. It is zero whenever no session was stopped between those two
    // steps.
    size_t pending_removals() const {
        vd::Catalogue c;
        std::string err;
        EXPECT_TRUE(c.open_read_only(server.root(), err)) << err;
        std::vector<vd::Removal> r;
        EXPECT_TRUE(c.removals(0, r, err)) << err;
        return r.size();
    }
};

// The same four files the Account constructor writes. Backing them up gives one version each,
// which the integrity check later counts as 4.
const std::vector<std::string> k_tree = {"docs/a.txt", "docs/b.txt", "docs/sub/c.txt", "docs/sub/d.txt"};

// Every step works on the state the one before it left, so the order matters: a.txt and docs/sub
// go to the trash, docs/sub comes back, emptying the trash then removes a.txt alone, and the
// restore finds the other three files. The last part puts items in the trash again to see what a
// new backup takes out.
TEST(ItemTree, DeleteTrashMoveBackEmptyAndRestore) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    // Read now because the row disappears when the trash is emptied, while the id is still needed
    // to look for the version's files.
    const int64_t a_version = t.item("docs/a.txt")->current;

    RunResult del = t.item_op("--delete-items", {"docs/a.txt", "docs/sub"});
    EXPECT_EQ(del.status, 0) << del.err;
    // The count is of the items listed, not of everything that moved: docs/sub takes c.txt and
    // d.txt with it, yet the total is 2. A folder is marked by the slash after its closing
    // bracket.
    EXPECT_EQ(t.shown(del.out), "receiving file list ... \n"
                                "=========================\n"
                                "| OPERATION | FILE NAME |\n"
                                "=========================\n"
                                "[deleted] [@SRC@/docs/a.txt]\n"
                                "[deleted] [@SRC@/docs/sub]/\n"
                                "\n"
                                "Number of items deleted : 2\n"
                                "End of operation\n");
    EXPECT_EQ(del.err, "");
    EXPECT_EQ(t.item("docs/sub/c.txt")->trash, 1) << "what a folder holds goes with it";
    EXPECT_GT(t.item("docs/a.txt")->trash_time, 0);

    // Plain listings leave the trash out; trash listings show only it.
    RunResult plain = t.run({"--auth-list", "alice@127.0.0.1::home" + t.src + "/docs/"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(t.shown(plain.out).find("a.txt"), std::string::npos) << plain.out;
    EXPECT_NE(t.shown(plain.out).find("] @SRC@/docs/b.txt\n"), std::string::npos) << plain.out;
    RunResult trash = t.run({"--auth-list", "--trash", "--xml-output", "alice@127.0.0.1::home" + t.src + "/docs/"});
    EXPECT_EQ(trash.status, 0) << trash.err;
    const std::string tr = t.shown(trash.out);
    // Only a.txt and docs/sub were named in the delete, but the two files inside the folder must
    // be listed too.
    for (const char *n : {"docs/a.txt", "docs/sub", "docs/sub/c.txt", "docs/sub/d.txt"})
        EXPECT_NE(tr.find(std::string("fname=\"@SRC@/") + n + "\""), std::string::npos) << n << "\n" << tr;
    EXPECT_EQ(tr.find("b.txt"), std::string::npos) << tr;
    EXPECT_NE(tr.find("in_trash=\"1\""), std::string::npos) << tr;
    // A dry run of a restore from the trash; it prints the would-be paths with an "[IN TRASH]"
    // prefix and writes nothing.
    RunResult dry = t.run({"-n", "--trash", "alice@127.0.0.1::home" + t.src + "/docs/"});
    EXPECT_NE(t.shown(dry.out).find("] /[IN TRASH]@SRC@/docs/a.txt\n"), std::string::npos) << dry.out;

    // Deleting again is refused item by item.
    RunResult again = t.item_op("--delete-items", {"docs/a.txt"});
    EXPECT_EQ(again.status, 23);
    // rfind with position 0 can match only at the very start, so this is a "starts with" test and
    // ignores what follows the first error line.
    EXPECT_EQ(t.shown(again.err).rfind("ERROR: @SRC@/docs/a.txt: in the trash already\n", 0), 0u) << again.err;
    EXPECT_NE(again.out.find("No items found\n"), std::string::npos) << again.out;

    RunResult back = t.item_op("--moveto-original", {"docs/sub"}, true, {"--xml-output", "--web-res"});
    EXPECT_EQ(back.status, 0) << back.err;
    // With --web-res the XML is wrapped in a <tree> element and has no "receiving file list" line.
    // Without it the XML form looks different, as the partly done delete below shows.
    EXPECT_EQ(t.shown(back.out), "<tree>\n"
                                 "<item op=\"moved successfully\" fname=\"@SRC@/docs/sub/\"/>\n"
                                 "\n"
                                 "<item tot_items_moved=\"1\"/>\n"
                                 "<item op_end=\"End of operation\"/>\n"
                                 "</tree>\n");
    EXPECT_EQ(t.item("docs/sub/d.txt")->trash, 0);

    // "/" covers the whole trash. One removal is expected because docs/sub was moved back just
    // before, which leaves a.txt as the only item there.
    RunResult empty = t.item_op("--empty-trash", {"/"}, false);
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_NE(t.shown(empty.out).find("[deleted] [@SRC@/docs/a.txt]\n\nNumber of items deleted : 1\n"),
              std::string::npos)
        << empty.out;
    EXPECT_FALSE(t.item("docs/a.txt"));
    // The removed version's stored files are gone; every row keeps its files.
    EXPECT_FALSE(fs::exists(vd::chunk_file_path(t.vdir(), a_version)));
    EXPECT_FALSE(fs::exists(vd::piece_file_path(t.vdir(), a_version)));
    EXPECT_EQ(t.version_rows(), t.chunk_files());
    EXPECT_EQ(t.pending_removals(), 0u);

    // A restore of the account gets exactly the tree that is left.
    RunResult restore = t.run({t.list("restore.list", {"docs"}), "alice@127.0.0.1::home/", t.dir / "out"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    // The division binds tighter than the plus, so this is the path of "out" followed by the
    // absolute source path: restored files land below the destination under their full original
    // path.
    EXPECT_EQ(Account::files_below(t.dir / "out" + t.src),
              (std::vector<std::string>{"/docs/b.txt", "/docs/sub/c.txt", "/docs/sub/d.txt"}));
    for (const char *f : {"docs/b.txt", "docs/sub/c.txt", "docs/sub/d.txt"})
        EXPECT_EQ(read_file(t.dir / "out" + t.src + "/" + f), read_file(t.src + "/" + f)) << f;

    // A backup of a file in the trash takes it out with a new version.
    ASSERT_EQ(t.item_op("--delete-items", {"docs/b.txt"}).status, 0);
    // The file on disk has not changed since the first backup, yet being in the trash is enough
    // for it to be stored again; hence two versions below, one from each backup.
    ASSERT_EQ(t.backup({"docs/b.txt"}).status, 0);
    EXPECT_EQ(t.item("docs/b.txt")->trash, 0);
    EXPECT_EQ(t.item("docs/b.txt")->versions, 2);

    // ... and the folders that hold it, not the files beside it.
    ASSERT_EQ(t.item_op("--delete-items", {"docs/sub"}).status, 0);
    ASSERT_EQ(t.item("docs/sub")->trash, 1);
    // Only c.txt is sent. Its folder must leave the trash with it, or the file would sit below a
    // deleted folder, while d.txt beside it stays deleted.
    ASSERT_EQ(t.backup({"docs/sub/c.txt"}).status, 0);
    EXPECT_EQ(t.item("docs/sub/c.txt")->trash, 0);
    EXPECT_EQ(t.item("docs/sub")->trash, 0);
    EXPECT_EQ(t.item("docs/sub/d.txt")->trash, 1);
    t.server.expect_healthy();
}

// A delete that acts on some of the listed items reports those in the XML
// form, refuses the others by name and ends as a failure (23), never as a
// clean end.
TEST(ItemTree, PartlyDoneDeleteReportsEachItemAndFails) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    // One item that exists and one that does not, in the same request: the first must be carried
    // out although the second is refused, and the total counts just the first.
    RunResult r = t.item_op("--delete-items", {"docs/a.txt", "docs/none"}, true, {"--xml-output"});
    EXPECT_EQ(r.status, 23);
    EXPECT_EQ(t.shown(r.out), "receiving file list ... \n"
                              "<item op=\"deleted\" fname=\"@SRC@/docs/a.txt\"/>\n"
                              "\n"
                              "<item tot_items_deleted=\"1\"/>\n"
                              "<item op_end=\"End of operation\"/>\n"
                              "\n");
    EXPECT_EQ(t.shown(r.err), "ERROR: @SRC@/docs/none: not found\n");
    EXPECT_EQ(t.item("docs/a.txt")->trash, 1);
    EXPECT_EQ(t.item("docs/b.txt")->trash, 0);

    // Nothing to act on: every item refused, "No items found", 23.
    RunResult none = t.item_op("--moveto-original", {"docs/b.txt"}, true, {"--xml-output"});
    EXPECT_EQ(none.status, 23);
    EXPECT_NE(none.out.find("<item op_status=\"No items found\"/>\n"), std::string::npos) << none.out;
    EXPECT_EQ(none.out.find("moved successfully"), std::string::npos) << none.out;
    EXPECT_EQ(t.shown(none.err), "ERROR: @SRC@/docs/b.txt: not in the trash\n");
    t.server.expect_healthy();
}

// A file backed up again below a deleted folder (a backup based inside that
// folder sends no entry for it) brings the folder back: emptying the trash
// afterwards removes only what is still deleted.
TEST(ItemTree, FileStoredAnewBelowADeletedFolderSurvivesEmptyingTheTrash) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    // Deleting the top folder puts everything below it in the trash as well, including b.txt and
    // docs/sub, which the later checks expect to be removed for good.
    ASSERT_EQ(t.item_op("--delete-items", {"docs"}).status, 0);
    write_file(t.src + "/docs/a.txt", "a changed\n");
    // The name is relative to the source folder docs/ given on the next command line, and the
    // destination ends in the same folder. The item's stored path is thus the same as before, but
    // the session sends only "a.txt" and nothing for docs itself.
    write_file(t.dir / "rel", "a.txt\n");
    RunResult again = t.run({"--files-from=" + t.dir / "rel", t.src + "/docs/", "alice@127.0.0.1::home" + t.src + "/docs/"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(t.item("docs/a.txt")->trash, 0);
    EXPECT_EQ(t.item("docs")->trash, 0);
    // If docs were still marked as deleted here, emptying the trash would take the new version of
    // a.txt along with it.
    ASSERT_EQ(t.item_op("--empty-trash", {"/"}, false).status, 0);
    EXPECT_FALSE(t.item("docs/b.txt"));
    EXPECT_FALSE(t.item("docs/sub"));
    RunResult restore = t.run({t.list("r.list", {"docs"}), "alice@127.0.0.1::home/", t.dir / "out"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(Account::files_below(t.dir / "out" + t.src), std::vector<std::string>{"/docs/a.txt"});
    EXPECT_EQ(read_file(t.dir / "out" + t.src + "/docs/a.txt"), "a changed\n");
    EXPECT_EQ(t.version_rows(), t.chunk_files());
    t.server.expect_healthy();
}

// A folder counts as empty when no file lies anywhere below it, even if it holds other folders.
// docs is kept because of a.txt; everything under docs/e1 goes.
TEST(ItemTree, DeleteEmptyFoldersRemovesOnlyFoldersWithoutFiles) {
    Account t;
    ASSERT_EQ(t.backup({"docs/a.txt"}).status, 0);
    // Two requests make four folders, since missing parents are created too: e1, e1/e2 and
    // e1/e2/e3 from the first, e1/e4 from the second. This is the 4 in the total below.
    for (const char *d : {"/e1/e2/e3", "/e1/e4"})
        ASSERT_EQ(t.run({std::string("--create-dir=") + t.src + "/docs" + d, "alice@127.0.0.1::home/"}).status, 0);
    RunResult r = t.item_op("--delete-emptyfolders", {"docs"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = t.shown(r.out);
    for (const char *d : {"e1", "e1/e2", "e1/e2/e3", "e1/e4"})
        EXPECT_NE(out.find(std::string("[deleted] [@SRC@/docs/") + d + "]/\n"), std::string::npos) << d << out;
    EXPECT_NE(out.find("Number of items deleted : 4\n"), std::string::npos) << out;
    EXPECT_TRUE(t.item("docs/a.txt"));
    EXPECT_TRUE(t.item("docs"));
    // The row itself is gone: empty folders are removed at once and do not pass through the trash.
    EXPECT_FALSE(t.item("docs/e1"));
    RunResult none = t.item_op("--delete-emptyfolders", {"docs"});
    EXPECT_EQ(none.status, 23);
    EXPECT_NE(none.err.find(": no empty folders\n"), std::string::npos) << none.err;
}

// A session killed between the steps of an item change: nothing half done
// stays, and the stored files always match the rows once the next session
// has run.
TEST(ItemTree, InterruptedChangesLeaveCatalogueAndChunksConsistent) {
    // Each fault names the moment a session is killed and the item it applies to. The y.txt fault
    // strikes twice, on its delete and on its removal from the trash. The "/" fault strikes only
    // when the request names "/" itself, so the delete of z.txt in between runs through.
    Account t({"--fault", "stop-before-commit:x.txt", "--fault", "stop-after-commit:y.txt", "--fault",
               "stop-before-commit:/"});
    for (const char *f : {"docs/x.txt", "docs/y.txt", "docs/z.txt"})
        write_file(t.src + "/" + f, std::string(f) + " data\n");
    // Only these three are backed up, not the tree the constructor wrote, so the version and chunk
    // sets compared at the end cover nothing else.
    ASSERT_EQ(t.backup({"docs/x.txt", "docs/y.txt", "docs/z.txt"}).status, 0);
    const int64_t y_version = t.item("docs/y.txt")->current;
    // Counts the crash entries over the whole error log each time instead of looking at the one
    // text handed to the waiting predicate, so `n` is the total since the server started. Signal 9
    // is SIGKILL, which leaves a session no chance to clean up.
    auto crashed = [&](size_t n) {
        size_t count = 0;
        for (const std::string &e : t.server.log_texts("error"))
            count += e.find("crashed with signal 9") != std::string::npos;
        return count == n;
    };

    // Killed before the commit: x is not in the trash.
    RunResult r = t.item_op("--delete-items", {"docs/x.txt"});
    // Status 12 is what the client returns when the connection breaks off in mid-session.
    EXPECT_EQ(r.status, 12);
    EXPECT_NE(r.err.find("connection unexpectedly closed"), std::string::npos) << r.err;
    // The client can notice the broken connection before the server has logged the crash, so the
    // test waits for the entry.
    EXPECT_TRUE(t.server.wait_for_log([&](const std::string &) { return crashed(1); }));
    EXPECT_EQ(t.item("docs/x.txt")->trash, 0);

    // Killed after the commit of the trash change: y is in the trash.
    EXPECT_EQ(t.item_op("--delete-items", {"docs/y.txt"}).status, 12);
    EXPECT_EQ(t.item("docs/y.txt")->trash, 1);

    // Killed after the commit of its removal, before its chunks were freed:
    // the rows are gone, the files are still there and recorded as removals.
    EXPECT_EQ(t.item_op("--empty-trash", {"docs/y.txt"}).status, 12);
    EXPECT_FALSE(t.item("docs/y.txt"));
    EXPECT_TRUE(fs::exists(vd::chunk_file_path(t.vdir(), y_version)));
    EXPECT_EQ(t.pending_removals(), 1u);

    // The next session of the account finishes the removal first.
    ASSERT_EQ(t.item_op("--delete-items", {"docs/z.txt"}).status, 0);
    EXPECT_FALSE(fs::exists(vd::chunk_file_path(t.vdir(), y_version)));
    EXPECT_FALSE(fs::exists(vd::piece_file_path(t.vdir(), y_version)));
    EXPECT_EQ(t.pending_removals(), 0u);

    // Emptying the whole trash killed before its commit: z stays in the trash
    // with its files.
    EXPECT_EQ(t.item_op("--empty-trash", {"/"}, false).status, 12);
    EXPECT_EQ(t.item("docs/z.txt")->trash, 1);
    // Four crashes by now: the delete of x.txt, the delete of y.txt, the removal of y.txt and this
    // one. The exact count also shows that the delete of z.txt did not crash.
    EXPECT_TRUE(t.server.wait_for_log([&](const std::string &) { return crashed(4); }));
    EXPECT_EQ(t.version_rows(), t.chunk_files());

    // What is left restores.
    RunResult restore = t.run({t.list("restore.list", {"docs/x.txt"}), "alice@127.0.0.1::home/", t.dir / "out"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(read_file(t.dir / "out" + t.src + "/docs/x.txt"), "docs/x.txt data\n");
    // The other tests end with expect_healthy(); here the log holds four crash entries by design,
    // so only the server's stderr is checked.
    EXPECT_EQ(t.server.stderr_text(), "");
}

// Sets attributes and share ids through the different request forms, then reads them all back in a
// single listing, with the catalogue consulted for values checked beyond that.
TEST(ItemTree, AttributesAndSharesFromListsShowInListings) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    const std::string a = t.src + "/docs/a.txt", b = t.src + "/docs/b.txt", c = t.src + "/docs/sub/c.txt";
    // These lists hold tagged lines such as "--F=path", so the source folder must not be put in
    // front of them; the paths inside are written out in full.
    auto tagged = [&](const std::string &name, const std::vector<std::string> &lines) {
        return t.list(name, lines, false);
    };
    // Tags work in upper and lower case, and path and value may come in either order: a.txt is
    // named before its 90, while 180 comes before b.txt. The listing checks below confirm which
    // value went to which file. The unknown /nope gets an error of its own, but the exit status
    // stays 0.
    RunResult ornt = t.run({"--attrib-ornt2", tagged("o2", {"--F=" + a, "--A=90", "--a=180", "--f=" + b, "--F=/nope",
                                                            "--A=1"}),
                            "alice@127.0.0.1::home/"});
    EXPECT_EQ(ornt.status, 0) << ornt.err;
    EXPECT_EQ(t.shown(ornt.out), "orientation set: @SRC@/docs/a.txt\norientation set: @SRC@/docs/b.txt\n");
    EXPECT_EQ(ornt.err, "@ERROR: failed to set orientation of /nope, reason: not found\n");

    RunResult share = t.run({"--share-id2", "--share-access=view", tagged("s2", {"--F=" + a, "--A=S-a"}),
                             "--xml-output", "--web-res", "alice@127.0.0.1::home/"});
    EXPECT_EQ(share.status, 0) << share.err;
    EXPECT_EQ(t.shown(share.out),
              "<tree>\n<item op_status=\"success\" fname=\"@SRC@/docs/a.txt\" share_id=\"S-a\"/>\n</tree>\n");

    // The empty --T= is deliberate: a time left blank is stored as "NA", which the last check of
    // this test reads from the catalogue.
    RunResult o3 = t.run({"--attrib-ornt3", tagged("o3", {"--F=" + c, "--T=", "--D=camera", "--L=Paris"}),
                          "alice@127.0.0.1::home/"});
    EXPECT_EQ(o3.status, 0) << o3.err;
    EXPECT_EQ(t.shown(o3.out), "orientation information set: @SRC@/docs/sub/c.txt\n");

    // A single item can be named in the destination path itself, with no list; `c` starts with a
    // slash, so it follows "home" directly.
    RunResult one = t.run({"--share-id=S-c", "alice@127.0.0.1::home" + c});
    EXPECT_EQ(t.shown(one.out), "share id S-c set: @SRC@/docs/sub/c.txt\n") << one.err;
    RunResult star = t.item_op("--attrib-star=5", {"docs/b.txt"});
    EXPECT_EQ(t.shown(star.out), "receiving file list ... \nstar set: @SRC@/docs/b.txt\n\nsent <n> bytes  received <n> bytes  <r> bytes/sec\n")
        << star.err;
    // The ampersand is there to test escaping: the XML listing must show it as "&amp;".
    EXPECT_EQ(t.item_op("--attrib-desc=holiday & sea", {"docs/b.txt"}).status, 0);

    RunResult list = t.run({"--auth-list", "--xml-output", "--web-res", "alice@127.0.0.1::home" + t.src + "/docs/"});
    EXPECT_EQ(list.status, 0) << list.err;
    const std::string l = t.shown(list.out);
    // Returns the whole output line that describes one item, so that an attribute found in it is
    // known to belong to that file. If the item is on the first line, rfind gives npos, and adding
    // 1 wraps to 0, the start of the text. A name that is not listed gives an empty string, so the
    // checks on it fail.
    auto line_of = [&](const std::string &name) {
        const size_t at = l.find("fname=\"@SRC@/" + name + "\"");
        const size_t start = l.rfind('\n', at) + 1;
        return at == std::string::npos ? std::string() : l.substr(start, l.find('\n', at) - start);
    };
    const std::string la = line_of("docs/a.txt"), lb = line_of("docs/b.txt"), lc = line_of("docs/sub/c.txt");
    EXPECT_NE(la.find("share_id=\"S-a\""), std::string::npos) << la;
    EXPECT_NE(la.find("share_access=\"view\""), std::string::npos) << la;
    EXPECT_NE(la.find("attrib_ornt=\"90\""), std::string::npos) << la;
    EXPECT_NE(lb.find("attrib_ornt=\"180\" attrib_star=\"5\" attrib_desc=\"holiday &amp; sea\""), std::string::npos)
        << lb;
    EXPECT_NE(lc.find("share_id=\"S-c\""), std::string::npos) << lc;
    EXPECT_NE(lc.find("c_loc=\"Paris\""), std::string::npos) << lc;
    EXPECT_EQ(t.item("docs/sub/c.txt")->cdetails, "camera");
    EXPECT_EQ(t.item("docs/sub/c.txt")->ctime, "NA");
    t.server.expect_healthy();
}

// The new name is in another folder, so this is a move as well as a rename. The local files are
// not touched: renamed.txt exists only on the server.
TEST(ItemTree, RenamedFileRestoresUnderItsNewName) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    const std::string from = t.src + "/docs/sub/c.txt", to = t.src + "/docs/renamed.txt";
    RunResult r = t.run({"--old-path=" + from, "--new-path=" + to, "alice@127.0.0.1::home/"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(t.shown(r.out), "item renamed: @SRC@/docs/sub/c.txt to @SRC@/docs/renamed.txt\n");
    RunResult restore = t.run({t.list("r.list", {"docs/renamed.txt"}), "alice@127.0.0.1::home/", t.dir / "out"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    // The content still spells out the old path, since the constructor wrote it into the file;
    // this proves that the restored data is that of the renamed item.
    EXPECT_EQ(read_file(t.dir / "out" + to), "docs/sub/c.txt content\n");
    // A second destination folder keeps this attempt apart from the restore that succeeded.
    RunResult old_name = t.run({t.list("o.list", {"docs/sub/c.txt"}), "alice@127.0.0.1::home/", t.dir / "out2"});
    EXPECT_EQ(old_name.status, 23);
    EXPECT_NE(old_name.err.find("c.txt: not found on the server"), std::string::npos) << old_name.err;
    t.server.expect_healthy();
}

// Registers one device, links a second to it and adds a third from stored items, then compares the
// text, XML and JSON listings of the same three devices.
TEST(ItemTree, DevicesAndBucketsInEveryForm) {
    Account t;
    ASSERT_EQ(t.backup({"docs/a.txt"}).status, 0);
    // Empty although a backup has just been stored under the default device number: storing items
    // does not by itself put a device on this list. The --devicelist-recreate request further down
    // adds it.
    RunResult none = t.run({"--list-device", "alice@127.0.0.1::home/"}, "");
    EXPECT_EQ(none.out, "no devices in this account\n");

    // The type is given as a small "d", but the new id starts with "D" and the listing shows "D".
    // The ampersand in the name has to come back escaped.
    RunResult created = t.run({"--create-bucket", "--nick-name=Home & PC", "--os=Linux", "--uid=U-1",
                               "--bucket-type=d", "--location=Desk", "alice@127.0.0.1::home/"},
                              "");
    ASSERT_EQ(created.status, 0) << created.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(created.out, m,
                                 std::regex("<item status=\"success\" device_id=\"(D\\d{20})\" server_root=\"(D\\d{20})\" "
                                            "nick_name=\"Home &amp; PC\" uid=\"U-1\"/>\n")))
        << created.out;
    // Copied out as strings at once, because the match object points into `created.out` and is
    // used again for the next reply.
    const std::string device = m[1], root = m[2];
    // The id from the reply is framed as in the default --device-id, with "DV26" before it and
    // "QZX7" after it, so the following requests act on the new device.
    const std::string device_id = "DV26" + device + "QZX7";

    // A link with --nick-update too is a link.
    RunResult linked = t.run({"--link-bucket", "--nick-update", "--nick-name=Phone", "--os=Android", "--uid=U-2",
                              "--bucket-type=R", "alice@127.0.0.1::home/"},
                             device_id);
    ASSERT_EQ(linked.status, 0) << linked.err;
    // The linked device gets an id of its own, starting with "R" for its type, but the server_root
    // must be that of the first device: both share one bucket.
    ASSERT_TRUE(std::regex_match(linked.out, m,
                                 std::regex("<item status=\"success\" device_id=\"(R\\d{20})\" server_root=\"" + root +
                                            "\" nick_name=\"Phone\"/>\n")))
        << linked.out;
    const std::string phone = m[1];

    RunResult nick = t.run({"--nick-update", "--nick-name=Desk <top>", "alice@127.0.0.1::home/"}, device_id);
    EXPECT_EQ(nick.out, "<item status=\"success\" nick_name=\"Desk &lt;top&gt;\" desc=\"nick name has been set "
                        "successfully\"/>\n")
        << nick.err;
    // Must leave the stored id alone: the next request gives the old id as U-1 and succeeds only
    // if this one changed nothing.
    RunResult wrong_uid = t.run({"--update-uid", "--uid=U-9", "--uid-old=nope", "--nick-name=Desk", "alice@127.0.0.1::home/"},
                                device_id);
    EXPECT_EQ(wrong_uid.err, "@ERROR: unique id update failed, reason: the old unique id does not match\n");
    // Also replaces the nick name "Desk <top>" set above; the listings below therefore show
    // "Desk".
    RunResult uid = t.run({"--update-uid", "--uid=U-9", "--uid-old=U-1", "--nick-name=Desk", "alice@127.0.0.1::home/"},
                          device_id);
    EXPECT_EQ(uid.out, "<item status=\"success\" uid=\"U-9\" nick_name=\"Desk\" desc=\"Unique-id has been set "
                       "successfully\"/>\n")
        << uid.err;
    RunResult details = t.run({"--device-update", "alice@127.0.0.1::home/"}, device_id);
    EXPECT_EQ(details.out, "<tree message=\"SUCCESS\" desc=\"Device details updated\"/>\n") << details.err;
    RunResult rebuilt = t.run({"--devicelist-recreate", t.list("l", {"x"}), "alice@127.0.0.1::home/"}, "");
    // The one device with stored items is the default number used by the first backup. The two
    // made by request hold no items, so they are not counted.
    EXPECT_EQ(rebuilt.out, "device list rebuilt: 1 devices with stored items, 1 added\n") << rebuilt.err;

    RunResult text = t.run({"--list-device", "alice@127.0.0.1::home/"}, "");
    const std::string text_out = t.shown(text.out);
    // One line for each device: Desk, Phone and the one just added from stored items, which has no
    // name and shows "NA".
    EXPECT_EQ(std::count(text_out.begin(), text_out.end(), '\n'), 3) << text_out;
    EXPECT_NE(text_out.find("<item server_root=\"" + root + "\" device_id=\"" + device +
                            "\" nick_name=\"Desk\" os=\"Linux\" loc=\"Desk\" ip=\"127.0.0.1\" bucket_ctime=\"<time>\" "
                            "bucket_type=\"D\" uid=\"U-9\" in_trash=\"NA\"/>\n"),
              std::string::npos)
        << text_out;
    EXPECT_NE(text_out.find("device_id=\"" + phone + "\" nick_name=\"Phone\" os=\"Android\""), std::string::npos);
    EXPECT_NE(text_out.find("device_id=\"" + k_device_number + "\" nick_name=\"NA\""), std::string::npos);

    // With --all the trash state is given as "0" where the plain listing shows "NA". The five
    // lines are the opening tag, three devices and the closing tag; "</tree>\n" is 8 characters
    // long, hence the substr.
    RunResult xml = t.run({"--list-device", "--all", "--xml-output", "--web-res", "alice@127.0.0.1::home/"}, "");
    EXPECT_EQ(xml.out.rfind("<tree>\n<item server_root=", 0), 0u) << xml.out;
    EXPECT_EQ(xml.out.substr(xml.out.size() - 8), "</tree>\n");
    EXPECT_EQ(std::count(xml.out.begin(), xml.out.end(), '\n'), 5);
    EXPECT_NE(xml.out.find("in_trash=\"0\""), std::string::npos);

    RunResult json = t.run({"--list-device", "--json-output", "--uid=U-9", "alice@127.0.0.1::home/"}, "");
    write_file(t.dir / "devices.json", json.out);
    // An independent parser reads the output. It decodes one object after another instead of a
    // single document, so it also accepts objects that simply follow each other. The --uid filter
    // leaves one device, and the last key is checked because Python dictionaries keep the order of
    // the text.
    RunResult parsed = run_program(
        {"/usr/bin/python3", "-c",
         "import json,sys\n"
         "text=open(sys.argv[1]).read(); d=json.JSONDecoder(); i=0; objs=[]\n"
         "while i < len(text):\n"
         "    if text[i].isspace(): i+=1; continue\n"
         "    o,i=d.raw_decode(text,i); objs.append(o)\n"
         "print(len(objs), objs[0]['nick_name'], objs[0]['uid'], objs[0]['bucket_type'], list(objs[0])[-1])\n",
         t.dir / "devices.json"});
    EXPECT_EQ(parsed.out, "1 Desk U-9 D in_trash\n") << parsed.err << json.out;
    // A filter that matches nothing has its own message, unlike the one for an account without
    // devices.
    RunResult nomatch = t.run({"--list-device", "--uid=other", "alice@127.0.0.1::home/"}, "");
    EXPECT_EQ(nomatch.out, "No devices found\n");
    t.server.expect_healthy();
}

// Checks requests that are answered from stored sizes, checksums and versions, then makes links to
// stored versions in several ways and removes the link target to see that the linked content
// survives.
TEST(ItemTree, StatusVerificationAndLinksFromWhatIsStored) {
    Account t;
    ASSERT_EQ(t.backup(k_tree).status, 0);
    const std::string a = t.src + "/docs/a.txt";
    RunResult status = t.run({"--items-status3", "--xml-output", t.list("s", {"docs/a.txt", "docs/none"}),
                              "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(status.out),
              "<item fname=\"@SRC@/docs/a.txt\" status=\"available\" restype=\"F\" size=\"19\" file_ver=\"1\" "
              "mod_time=\"<time>\" in_trash=\"0\"/>\n<item fname=\"@SRC@/docs/none\" status=\"not found\"/>\n")
        << status.err;

    write_file(t.dir / "sync", a + ":1111111111$1$1\n");
    RunResult sync = t.run({"--sync-check", "--files-from=" + t.dir / "sync", "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(sync.out).rfind("[IN SYNC] @SRC@/docs/a.txt (stored mtime ", 0), 0u) << sync.out << sync.err;
    write_file(a, "changed\n");
    // The list is the same as before and only the local file has changed, from 19 bytes to 8, so
    // the new answer comes from comparing the local file with the stored one.
    sync = t.run({"--sync-check", "--files-from=" + t.dir / "sync", "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(sync.out).rfind("[OUT OF SYNC] @SRC@/docs/a.txt", 0), 0u) << sync.out;

    RunResult verify = t.run({"--verify-files2", t.list("v", {"docs/b.txt", "docs/gone"}), "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(verify.out), "[verified] @SRC@/docs/b.txt\n[not found] @SRC@/docs/gone\n") << verify.err;
    const std::string b_md5 = t.item("docs/b.txt")->md5;
    // c.txt is paired with the checksum of b.txt on purpose. The two files differ in content, so
    // this line must be reported as different while the first is verified.
    RunResult verify3 = t.run({"--verify-files3", t.list("v3", {"docs/b.txt:" + b_md5, "docs/sub/c.txt:" + b_md5}),
                               "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(verify3.out), "[verified] @SRC@/docs/b.txt\n[checksum differs] @SRC@/docs/sub/c.txt\n");

    RunResult last = t.run({"--fileindex-last", "alice@127.0.0.1::home/"});
    std::vector<vd::ItemRow> all;
    std::string err;
    vd::Catalogue cat;
    ASSERT_TRUE(cat.open_read_only(t.server.root(), err)) << err;
    ASSERT_TRUE(cat.items_under(1, k_device_number, "/", all, err)) << err;
    // The expected index is worked out from the catalogue, folders included. Looking at one device
    // is enough because this test stores everything under the default one.
    int64_t highest = 0;
    for (const vd::ItemRow &i : all)
        highest = std::max(highest, i.id);
    EXPECT_EQ(last.out, "last file index: " + std::to_string(highest) + "\n") << last.err;
    // Four versions are one for each file of k_tree; folders add none. bob is refused because the
    // login is alice's, and the refusal does not stop the check of alice.
    RunResult integrity = t.run({"--integrity", t.list("users", {"alice", "bob"}, false), "alice@127.0.0.1::home/"}, "");
    EXPECT_EQ(integrity.out, "integrity check of alice: 4 versions checked, 0 damaged\n"
                             "integrity check of bob: not permitted for this login\n")
        << integrity.err;

    // A metadata check and a link for a new file with b.txt's content; the
    // MD5 text is the one the backup recorded (independent: md5sum).
    write_file(t.src + "/docs/copy.txt", "docs/b.txt content\n");
    RunResult md5 = run_program({"/usr/bin/md5sum", t.src + "/docs/copy.txt"});
    // md5sum prints the 32 hex digits first and the file name after them.
    const std::string sum = md5.out.substr(0, 32);
    ASSERT_EQ(sum, b_md5);
    const std::string ids = "$" + std::string(32, '0') + "$" + std::string(32, '0') + "$" + std::string(32, '0');
    // Split into two literals because a hex escape takes in every hex digit that follows: written
    // together, "\x9F20" would be read as one escape, too large for a char.
    const std::string marker = "27\xCE\xB1/\xC3\x9F" "20";
    // Builds a list line for copy.txt in which only the checksum and the target vary. The 19 is
    // the size of "docs/b.txt content\n".
    auto entry = [&](const std::string &chk, const std::string &target) {
        return t.src + "/docs/copy.txt:" + chk + "$1$19" + ids + marker + target + "$1$NA$0";
    };
    const std::string target = t.src + "/docs/b.txt";
    // Three lines for three outcomes: a matching checksum, a wrong one for the same target, and a
    // matching one for a target that is not stored.
    write_file(t.dir / "mdt", entry(sum, target) + "\n" + entry(std::string(32, 'f'), target) + "\n" +
                                  entry(sum, t.src + "/docs/none") + "\n");
    RunResult check = t.run({"--mdt-check", "--files-from=" + t.dir / "mdt", "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(check.out), "METADATA OK [@SRC@/docs/copy.txt] -> @SRC@/docs/b.txt (version 1)\n");
    EXPECT_EQ(t.shown(check.err), "INVALID CHECKSUM [@SRC@/docs/copy.txt] -> @SRC@/docs/b.txt (version 1): the checksum "
                                  "or size differs from the stored version\n"
                                  "DEDUP FAILED [@SRC@/docs/copy.txt] -> @SRC@/docs/none: the target is not stored\n");
    // The check only reports; even the entry found to be in order must not create an item.
    EXPECT_FALSE(t.item("docs/copy.txt"));
    // Uses the same three-line list, so just the first entry may become a link.
    RunResult link = t.run({"--create-link", "--files-from=" + t.dir / "mdt", "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(link.out), "LINK CREATED [@SRC@/docs/copy.txt] -> @SRC@/docs/b.txt (version 1)\n");
    ASSERT_TRUE(t.item("docs/copy.txt"));
    EXPECT_TRUE(t.item("docs/copy.txt")->linked);

    // The checksum check links from a list line of the same form.
    write_file(t.dir / "chk", entry(sum, target).replace(0, (t.src + "/docs/copy.txt").size(), t.src + "/docs/copy2.txt") +
                                  "\n");
    // Here copy2.txt takes the place of copy.txt at the start of the line. No such file exists
    // locally, so the link is made from the list line alone.
    RunResult chk = t.run({"--checksum-check", "--files-from=" + t.dir / "chk", "alice@127.0.0.1::home/"});
    EXPECT_EQ(t.shown(chk.out), "LINK CREATED [@SRC@/docs/copy2.txt] -> @SRC@/docs/b.txt (version 1)\n\n"
                                "All links created sucessfully\n")
        << chk.err;

    // A link from local content checksums finds the version whose backup
    // recorded that checksum (a backup with --send-chk).
    write_file(t.src + "/docs/e.txt", "e content\n");
    // Room for 32 hex digits and the closing zero. The 10 passed below is the length of "e
    // content\n", which the list line gives as well.
    char content_sum[33];
    ASSERT_EQ(vomra::create_file_checksum(t.src + "/docs/e.txt", content_sum, 10), 0);
    write_file(t.dir / "send", t.src + "/docs/e.txt:" + content_sum + "$1$10" + ids + "\n");
    ASSERT_EQ(t.run({"--send-chk", "--files-from=" + t.dir / "send", "/", "alice@127.0.0.1::home/"}).status, 0);
    EXPECT_EQ(t.item("docs/e.txt")->md5.size(), 32u);
    fs::create_directories(t.dir / "elsewhere");
    write_file(t.dir / "elsewhere/e-copy.txt", "e content\n");
    write_file(t.dir / "dedup", "elsewhere/e-copy.txt\n");
    // No target is named here: the client reads the local file and the server finds e.txt by its
    // checksum. The name is relative to the folder run() starts the client in, and is stored below
    // /backups, as the destination says.
    RunResult dedup = t.run({"--create-link", "--debug-request", "--files-from=" + t.dir / "dedup",
                             "alice@127.0.0.1::home/backups/"});
    EXPECT_EQ(t.shown(dedup.out), "LINK CREATED [/backups/elsewhere/e-copy.txt] -> @SRC@/docs/e.txt (version 1)\n\n"
                                  "All links created sucessfully\n"
                                  "All links created sucessfully\n\n")
        << dedup.err;
    // A request without entries makes no link and claims none; nor does one
    // whose only entry is refused.
    write_file(t.dir / "empty", "");
    RunResult no_entries = t.run({"--create-link", "--debug-request", "--files-from=" + t.dir / "empty",
                                  "alice@127.0.0.1::home/backups/"});
    EXPECT_EQ(no_entries.status, 0) << no_entries.err;
    EXPECT_EQ(no_entries.out, "");
    write_file(t.dir / "dedup-bad", "elsewhere/none.txt\n");
    // The file does not exist locally, so the client cannot read it, and the closing success
    // message must not appear.
    RunResult refused = t.run({"--create-link", "--debug-request", "--files-from=" + t.dir / "dedup-bad",
                               "alice@127.0.0.1::home/backups/"});
    EXPECT_EQ(refused.out.find("All links created"), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("File stat failed for  elsewhere/none.txt"), std::string::npos) << refused.out;

    // Restores of the links give the linked content; removing the target
    // keeps the chunks the links still use.
    ASSERT_EQ(t.item_op("--delete-items", {"docs/b.txt"}).status, 0);
    ASSERT_EQ(t.item_op("--empty-trash", {"/"}, false).status, 0);
    // b.txt is gone from the server by now, so the content can only come from the chunks that the
    // links kept in use.
    RunResult restore = t.run({t.list("r", {"docs/copy.txt", "docs/copy2.txt"}), "alice@127.0.0.1::home/", t.dir / "out"});
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(read_file(t.dir / "out" + t.src + "/docs/copy.txt"), "docs/b.txt content\n");
    EXPECT_EQ(read_file(t.dir / "out" + t.src + "/docs/copy2.txt"), "docs/b.txt content\n");
    // This list is relative to home/backups/, so the file lands directly below the destination and
    // not under the source folder's path, as in the restore above.
    RunResult linked_e = t.run({t.list("re", {"elsewhere/e-copy.txt"}, false), "alice@127.0.0.1::home/backups/",
                                t.dir / "out3"});
    EXPECT_EQ(linked_e.status, 0) << linked_e.err;
    EXPECT_EQ(read_file(t.dir / "out3/elsewhere/e-copy.txt"), "e content\n");
    // Once the links go too, every chunk file left belongs to a row.
    ASSERT_EQ(t.item_op("--delete-items", {"docs/copy.txt", "docs/copy2.txt"}).status, 0);
    ASSERT_EQ(t.item_op("--empty-trash", {"/"}, false).status, 0);
    EXPECT_EQ(t.version_rows(), t.chunk_files());
    t.server.expect_healthy();
}

} // namespace
