// vomrad's item tree on a catalogue of its own: the rules of the trash
// (what goes with an item, what comes back with it), removal for good, the
// refusals of each change, the stages a test may stop at, and the sweep of
// recorded removals that keeps chunk files a linked version still names.
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "catalogue.h"
#include "item_tree.h"
#include "run.h"
#include "store.h"

using namespace vomra::vomrad;
using vomra::test::TempDir;
using vomra::test::write_file;

namespace {

// A new catalogue in a temporary folder, with one account and a small tree on device "dev":
// folders /a, /a/b, /a/b/c and /d, files /a/x, /a/b/c/y and /d/z. dir is declared before cat, so
// the catalogue is destroyed before the folder it lives in.
struct Tree {
    TempDir dir;
    Catalogue cat;
    int64_t account = 0;
    Tree() {
        std::string err;
        // EXPECT and not ASSERT: a fatal assertion returns from its function with a value, which a
        // constructor cannot do.
        EXPECT_TRUE(cat.open(dir.path, err)) << err;
        Account a;
        a.user = "u";
        a.password = "p";
        EXPECT_TRUE(cat.add_account(a, err)) << err;
        account = a.id;
        for (const char *f : {"/a", "/a/b", "/a/b/c", "/d"})
            EXPECT_TRUE(cat.put_folder(account, "dev", f, S_IFDIR | 0755, 1, err)) << err;
        for (const char *f : {"/a/x", "/a/b/c/y", "/d/z"}) file(f);
    }
    // Stores path as a backup would: a version row plus its chunk file and piece list. Called
    // again for a path in the trash, it takes that item out but leaves the folders above it there.
    int64_t file(const std::string &path) {
        std::string err;
        VersionRow v;
        v.size = 3;
        v.md5 = "m-" + path;
        v.pieces = 1;
        EXPECT_TRUE(cat.add_version(account, "dev", path, v, err)) << err;
        // Must follow add_version, which sets the id that names both files.
        write_file(chunk_file_path(vdir(), v.id), "chunk");
        std::vector<Piece> pieces(1);
        // Decoding refuses a piece of 15 bytes, so the length has to be a whole block even though
        // the chunk file holds just 5 bytes. The tests ask whether these files exist, not what is
        // in them.
        pieces[0].cipher_len = 16;
        write_file(piece_file_path(vdir(), v.id), encode_piece_list(pieces));
        return v.id;
    }
    // The tree works on this fixture's own catalogue, so its changes show at once through cat and
    // trash().
    ItemTree tree() { return ItemTree(cat, dir.path, account, "dev"); }
    std::string vdir() {
        const std::string d = versions_dir(dir.path, account, "dev");
        // Does no harm when repeated: create_directories does not fail on a folder that exists.
        std::filesystem::create_directories(d);
        return d;
    }
    int trash(const std::string &path) {
        std::string err;
        std::optional<ItemRow> r = cat.find_item(account, "dev", path, err);
        return r ? r->trash : -1; // -1: gone
    }
};

// Keeps the order of the result, so a comparison also checks the order in which items are
// reported.
std::vector<std::string> paths(const TreeResult &r) {
    std::vector<std::string> out;
    for (const ItemRow &i : r.items)
        out.push_back(i.path);
    return out;
}

TEST(VomradItemTree, TrashAndMoveBack) {
    Tree t;
    ItemTree tree = t.tree();
    // The root can be emptied of trash, as a later test does, but cannot be put into the trash
    // itself.
    EXPECT_EQ(tree.delete_to_trash("/", 5).reason, "invalid path");
    EXPECT_EQ(tree.delete_to_trash("/nope", 5).reason, "not found");
    TreeResult r = tree.delete_to_trash("a/b", 5);
    ASSERT_TRUE(r.ok) << r.reason;
    // Three rows change, yet the result lists just the item that was named, with the leading slash
    // the call left out.
    EXPECT_EQ(paths(r), std::vector<std::string>{"/a/b"});
    for (const char *p : {"/a/b", "/a/b/c", "/a/b/c/y"})
        EXPECT_EQ(t.trash(p), 1) << p;
    EXPECT_EQ(t.trash("/a"), 0);
    EXPECT_EQ(tree.delete_to_trash("/a/b/c", 6).reason, "in the trash already");
    // Part of this subtree is in the trash already: /a/b went in at 5, while /a and /a/x go in now
    // at 7.
    ASSERT_TRUE(tree.delete_to_trash("/a", 7).ok);
    std::string err;
    EXPECT_EQ(t.cat.find_item(t.account, "dev", "/a/b", err)->trash_time, 5) << "the earlier time stays";
    EXPECT_EQ(t.cat.find_item(t.account, "dev", "/a/x", err)->trash_time, 7);

    // Moving back a deep item brings the folders above it back, not their
    // other contents.
    r = tree.move_back("/[IN TRASH]/a/b/c");
    ASSERT_TRUE(r.ok) << r.reason;
    for (const char *p : {"/a", "/a/b", "/a/b/c", "/a/b/c/y"})
        EXPECT_EQ(t.trash(p), 0) << p;
    EXPECT_EQ(t.trash("/a/x"), 1);
    // The trash marker in front of a path is taken off with or without a leading slash. A path
    // without the marker works too, as the next two calls get as far as looking the item up.
    EXPECT_TRUE(tree.move_back("[IN TRASH]/a/x").ok);
    EXPECT_EQ(tree.move_back("/a/x").reason, "not in the trash");
    EXPECT_EQ(tree.move_back("/gone").reason, "not found");
}

TEST(VomradItemTree, RemovalForGoodAndItsRefusals) {
    Tree t;
    ItemTree tree = t.tree();
    EXPECT_EQ(tree.empty_trash("/").reason, "nothing in the trash");
    EXPECT_EQ(tree.empty_trash("/nope").reason, "not found");
    std::string err;
    // The id is read now because the row that holds it is gone after empty_trash, and the file
    // names checked below need it.
    const int64_t y = t.cat.find_item(t.account, "dev", "/a/b/c/y", err)->current;
    ASSERT_TRUE(tree.delete_to_trash("/a/b", 1).ok);
    EXPECT_FALSE(tree.delete_to_trash("/a/b/c", 1).ok);
    // Gives empty_trash("/a") something in the trash that it has to leave alone.
    ASSERT_TRUE(tree.delete_to_trash("/d/z", 1).ok);
    // Only the outermost items in the trash are reported; all below go.
    TreeResult r = tree.empty_trash("/a");
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(paths(r), std::vector<std::string>{"/a/b"});
    for (const char *p : {"/a/b", "/a/b/c", "/a/b/c/y"})
        EXPECT_EQ(t.trash(p), -1) << p;
    EXPECT_EQ(t.trash("/d/z"), 1) << "outside the named folder";
    EXPECT_TRUE(std::filesystem::exists(chunk_file_path(t.vdir(), y))) << "freed only by the sweep";
    // Emptying the trash removes the rows and records the removals; the files go in this later
    // step. The result counts versions, not files: y is the one version removed, although a chunk
    // file and a piece list are deleted for it.
    EXPECT_EQ(sweep_removals(t.cat, t.dir.path, t.account, err), 1) << err;
    EXPECT_FALSE(std::filesystem::exists(chunk_file_path(t.vdir(), y)));
    EXPECT_FALSE(std::filesystem::exists(piece_file_path(t.vdir(), y)));

    EXPECT_EQ(tree.delete_empty_folders("/a/x").reason, "not a folder");
    // Makes the missing folder /d/e on the way to /d/e/f.
    ASSERT_TRUE(tree.create_folder("/d/e/f", 1).ok);
    r = tree.delete_empty_folders("/");
    ASSERT_TRUE(r.ok) << r.reason;
    // /d/e holds nothing but the empty /d/e/f, so one call takes both. An item in the trash still
    // counts as content, which keeps /d.
    EXPECT_EQ(paths(r), (std::vector<std::string>{"/d/e", "/d/e/f"})) << "/d holds z (in the trash)";
    // With nothing left to do the call is refused; it does not succeed with an empty list.
    EXPECT_EQ(tree.delete_empty_folders("/").reason, "no empty folders");
}

// A file stored anew below a deleted folder is outside the trash: emptying
// the trash keeps it and the folders that hold it, and removes the rest.
TEST(VomradItemTree, AnItemStoredAnewBelowADeletedFolderStays) {
    Tree t;
    ItemTree tree = t.tree();
    ASSERT_TRUE(tree.delete_to_trash("/a", 1).ok);
    t.file("/a/b/c/y"); // a new version: out of the trash, its folders not
    ASSERT_EQ(t.trash("/a/b"), 1);
    TreeResult r = tree.empty_trash("/");
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_EQ(paths(r), std::vector<std::string>{"/a/x"});
    EXPECT_EQ(t.trash("/a/b/c/y"), 0);
    for (const char *p : {"/a", "/a/b", "/a/b/c"})
        EXPECT_EQ(t.trash(p), 1) << p << " holds y: kept";
    EXPECT_EQ(t.trash("/a/x"), -1);
    // The three folders are still marked as trash, but y keeps them in place, so there is nothing
    // that could be removed.
    EXPECT_EQ(tree.empty_trash("/").reason, "nothing in the trash");

    // A backup's new version brings the folders that hold it back.
    std::string err;
    int64_t changed = 0;
    ASSERT_TRUE(t.cat.untrash_above(t.account, "dev", "/a/b/c/y", changed, err)) << err;
    // /a, /a/b and /a/b/c change. y was outside the trash already and is not counted.
    EXPECT_EQ(changed, 3);
    EXPECT_EQ(t.trash("/a"), 0);
}

TEST(VomradItemTree, FolderRenameAndAttributeRefusals) {
    Tree t;
    ItemTree tree = t.tree();
    // The calls run while this table is filled, from top to bottom, before the first check. So a
    // refused change must leave the tree as it was, or the later rows and the steps after the loop
    // would see another tree. "/a/" counts as the same path as "/a".
    struct Case {
        const char *what;
        TreeResult r;
        const char *reason;
    } cases[] = {
        {"folder exists", tree.create_folder("/a/b", 1), "already exists"},
        {"below a file", tree.create_folder("/a/x/n", 1), "a path element is not a folder"},
        {"control byte", tree.create_folder("/a/\x01", 1), "invalid path"},
        {"rename onto itself", tree.rename("/a", "/a/"), "the new path is the old path"},
        {"rename into a file", tree.rename("/d", "/a/x/d"), "the new folder does not exist"},
        {"attribute of a missing item", tree.set_text("/none", ItemText::star, "1"), "not found"},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(c.r.ok) << c.what;
        EXPECT_EQ(c.r.reason, c.reason) << c.what;
    }
    ASSERT_TRUE(tree.delete_to_trash("/d", 1).ok);
    EXPECT_EQ(tree.create_folder("/d/new", 1).reason, "a folder above it is in the trash");
    EXPECT_EQ(tree.set_text("/d/z", ItemText::ornt, "90").reason, "in the trash");
    // A folder in the trash is no destination, and the reason given is the one for a folder that
    // does not exist.
    EXPECT_EQ(tree.rename("/a", "/d/a").reason, "the new folder does not exist");
    // A rename takes along what lies below: y is found under /q afterwards, and /a/x is gone.
    ASSERT_TRUE(tree.rename("/a", "/q").ok);
    std::string err;
    EXPECT_TRUE(t.cat.find_item(t.account, "dev", "/q/b/c/y", err));
    EXPECT_FALSE(t.cat.find_item(t.account, "dev", "/a/x", err));
}

TEST(VomradItemTree, StagesOfAChange) {
    Tree t;
    ItemTree tree = t.tree();
    std::vector<std::string> seen;
    // Called twice for a change that goes through, once before the commit and once after it, with
    // the path the caller named.
    tree.checkpoint = [&](TreeStage s, const std::string &path) {
        seen.push_back((s == TreeStage::before_commit ? "before " : "after ") + path);
    };
    ASSERT_TRUE(tree.delete_to_trash("/d/z", 1).ok);
    EXPECT_FALSE(tree.delete_to_trash("/d/z", 1).ok);
    ASSERT_TRUE(tree.empty_trash("/").ok);
    // Two changes went through, which makes four entries; the refused second deletion adds none.
    // Emptying the trash reports "/" as it was asked, not the /d/z it removed.
    EXPECT_EQ(seen, (std::vector<std::string>{"before /d/z", "after /d/z", "before /", "after /"}));
}

TEST(VomradItemTree, LinkedVersionsKeepTheChunksTheyName) {
    Tree t;
    ItemTree tree = t.tree();
    std::string err;
    const std::optional<ItemRow> z = t.cat.find_item(t.account, "dev", "/d/z", err);
    // A copy of the version, kept because its row goes later in the test while target->id is still
    // needed to name the chunk file.
    const std::optional<VersionRow> target = t.cat.find_version(z->current, err);
    ASSERT_TRUE(target);
    TreeResult r = tree.link("/d/link", *target, 9);
    ASSERT_TRUE(r.ok) << r.reason;
    EXPECT_TRUE(r.items.at(0).linked);
    // The same content again is not a new version.
    EXPECT_TRUE(tree.link("/d/link", *target, 9).ok);
    // The count stays 1, so linking the same content twice succeeds without changing the item's
    // history.
    EXPECT_EQ(t.cat.find_item(t.account, "dev", "/d/link", err)->versions, 1);
    EXPECT_EQ(tree.link("/a", *target, 9).reason, "a folder has this name");

    ASSERT_TRUE(tree.delete_to_trash("/d/z", 1).ok);
    ASSERT_TRUE(tree.empty_trash("/d/z").ok);
    // The removal stays on record when it cannot be carried out yet. That is why the next sweep
    // counts 2: this one and the link's own version.
    EXPECT_EQ(sweep_removals(t.cat, t.dir.path, t.account, err), 0) << "the link still names it";
    EXPECT_TRUE(std::filesystem::exists(chunk_file_path(t.vdir(), target->id)));
    ASSERT_TRUE(tree.delete_to_trash("/d/link", 1).ok);
    ASSERT_TRUE(tree.empty_trash("/").ok);
    // The link's own piece list and the target's chunks both go now.
    EXPECT_EQ(sweep_removals(t.cat, t.dir.path, t.account, err), 2) << err;
    EXPECT_FALSE(std::filesystem::exists(chunk_file_path(t.vdir(), target->id)));
    std::vector<Removal> left;
    // A removal that was carried out must leave the record, or later sweeps would go over it
    // again.
    ASSERT_TRUE(t.cat.removals(0, left, err));
    EXPECT_TRUE(left.empty());
}

} // namespace
