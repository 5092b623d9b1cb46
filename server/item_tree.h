// The item tree of one account's device, as backups, restores, listings and
// the item changes all see it: the item rows of the catalogue and the version
// files of the store. Every change here is one catalogue transaction.
//
// Trash. Deleting an item puts it and everything below it into the trash
// (trash flag and trash time): it leaves restores and plain listings and shows
// in trash listings. Moving it back takes it, everything below it and the
// folders above it out of the trash. A backup of a path in the trash takes
// that item out of the trash with its new version.
//
// Removal for good (emptying the trash, deleting empty folders) removes the
// item rows and their version rows and frees the stored files of the removed
// versions. The files are removed only after the commit, from a list of
// removals that the same transaction records in the catalogue:
//
//   1. begin; record the removed version ids; delete the version and item
//      rows; commit
//   2. remove each recorded version's chunk and piece files (a missing file
//      counts as removed), then forget the record
//
// A stop between 1 and 2, or inside 2, leaves records whose files are still
// there; every later session of the account runs step 2 for them first
// (sweep_removals). A stop before the commit changes nothing. So a version
// row always has its files, and freed files never come back into use
// (version ids are never reused).
//
// Links. A link makes a file item whose new version is the content of a
// stored version: its piece list names the chunk files of that version
// (and of the versions those pieces name), and no chunk is stored again. Such
// an item is marked linked; step 2 keeps every chunk file a version of a
// linked item still names, and removing a linked item records the chunk files
// its versions named, so that they are freed once nothing names them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"

namespace vomra::vomrad {

// The prefix trash listings put before the names of items in the trash.
inline constexpr const char *k_trash_prefix = "/[IN TRASH]";

// What one change did: ok, or the reason it was refused; the items it acted on.
struct TreeResult {
    bool ok = false;
    std::string reason;          // "not found", "invalid path", ... (for the client's line)
    std::string path;            // the normalised path the change named ("" when invalid)
    std::vector<ItemRow> items;  // the items reported: deleted, moved back, removed or changed
};

// Points of an item change at which a test may stop the process.
enum class TreeStage { before_commit, after_commit };

class ItemTree {
  public:
    // `root` is the server folder (for the versions folder of the device).
    ItemTree(Catalogue &cat, std::string root, int64_t account, std::string device);

    // Called at each stage with the path of the change; may end the process.
    std::function<void(TreeStage, const std::string &path)> checkpoint;

    TreeResult delete_to_trash(const std::string &path, int64_t now);
    // `path` may carry the trash prefix.
    TreeResult move_back(const std::string &path);
    // Removes for good the items in the trash at or below `path` ("/": all).
    TreeResult empty_trash(const std::string &path);
    // Removes for good every folder at or below `path` that holds no file.
    TreeResult delete_empty_folders(const std::string &path);
    // Makes the folder `path` and the missing folders above it.
    TreeResult create_folder(const std::string &path, int64_t now);
    // Moves the item `from` and everything below it to `to`.
    TreeResult rename(const std::string &from, const std::string &to);
    // Sets one text of the item; the orientation record.
    TreeResult set_text(const std::string &path, ItemText which, const std::string &value);
    TreeResult set_orientation(const std::string &path, const std::string &ctime, const std::string &cdetails,
                               const std::string &cloc);
    // Makes `path` a file whose new version has the content of `target`
    // (a version of this device), with the modification time `mtime`.
    TreeResult link(const std::string &path, const VersionRow &target, int64_t mtime);

    // The item at `path` outside or inside the trash, when there is one.
    std::optional<ItemRow> find(const std::string &path, std::string &err);

  private:
    TreeResult failed(const std::string &reason, const std::string &path = "");
    // Commits with the checkpoints around it; false (rolled back) on failure.
    bool commit(const std::string &path, std::string &err);
    bool remove_for_good(const std::vector<ItemRow> &rows, const std::string &path, std::string &err);

    Catalogue &cat_;
    std::string root_;
    int64_t account_;
    std::string device_;
};

// Removes the files of the recorded removals of `account` (every account
// when 0) whose version no row names and no linked version's piece names, and
// forgets the records. Returns the number of versions whose files were
// removed; -1 when the catalogue cannot be read (then `err` is set).
int64_t sweep_removals(Catalogue &cat, const std::string &root, int64_t account, std::string &err);

// The normalised path of a folder made or renamed by a one-line request: as
// normalise_item_path, but without control bytes (the name comes back in a
// one-line reply). "" when refused.
std::string folder_path(const std::string &path);

} // namespace vomra::vomrad
