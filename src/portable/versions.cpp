// Version slots of data files, the version listing and deletion.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "portable/portable.h"
#include "portable/run.h"
#include "report/escape.h"
#include "transfer/io.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_version_text_max = 45056;

// lstat does not follow links, so a dangling link counts as present. Any error, not just a missing
// file, counts as absent.
bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// Without a version folder for its bucket a data file has no versions: one
// test instead of one per slot.
SlotTest slot_test(const StoreLocation &loc) {
    // The folder is tested once, when the test is made; a version folder created later is not
    // noticed. The returned function refers to `loc`, which must outlive it.
    const bool any = exists(loc.version_dir());
    return [&loc, any](int slot) { return any && version_slot_exists(loc, slot); };
}

// Results are ignored on purpose of the callers' needs: an empty slot or a version without a side
// file is no error here.
void remove_slot(const StoreLocation &loc, int slot) {
    unlink(loc.version_path(slot).c_str());
    unlink(loc.side_version_path(slot).c_str());
}

// The data file of a listed entry: with "--mask-name" the entry names it
// below `p`; otherwise it is the plain store path. False (reported) when no
// name can be made.
bool entry_location(const std::string &p, const std::string &entry, StoreLocation &loc) {
    if (opt.mask_name) {
        const std::string path = clean_fname(p + "/" + entry);
        const size_t slash = path.rfind('/');
        // When there is no slash this takes the whole path, and the test two lines below then
        // rejects it.
        const std::string bucket_dir = path.substr(0, slash);
        const size_t b = bucket_dir.rfind('/');
        if (slash == std::string::npos || b == std::string::npos) return false;
        // The last two components are bucket and name: `p` "/data/store" with the entry "B/N"
        // gives the store folder "/data/store". No path is framed in this branch.
        loc.store_dir = bucket_dir.substr(0, b);
        loc.bucket = bucket_dir.substr(b + 1);
        loc.name = path.substr(slash + 1);
        loc.user = prun.user;
        return true;
    }
    std::string framed;
    if (!frame_store_path(entry, framed)) {
        rputs(FERROR, framing_failure(entry));
        return false;
    }
    loc = location_for_lookup(p, entry, framed, prun.user);
    return true;
}

} // namespace

// The data file alone decides whether a slot is used; a side file left there by itself does not
// count.
bool version_slot_exists(const StoreLocation &loc, int slot) {
    return exists(loc.version_path(slot));
}

// Moves the current data file and its side file into the next slot and returns that slot, or 0 on
// failure, including when there is no current data file. The free slot must be found first,
// because it determines which old one is dropped.
int assign_version_number(const StoreLocation &loc) {
    const int f = lowest_free_slot(slot_test(loc));
    remove_slot(loc, slot_to_drop(f));
    if (make_store_dirs(loc.version_dir()) < 0) return 0;
    if (rename(loc.data_path().c_str(), loc.version_path(f).c_str()) < 0) return 0;
    // ENOENT is accepted because a small source has no side file.
    if (rename(loc.side_path().c_str(), loc.side_version_path(f).c_str()) < 0 && errno != ENOENT) {
        // A data file never stays in a slot without its side file.
        rename(loc.version_path(f).c_str(), loc.data_path().c_str());
        return 0;
    }
    return f;
}

bool restore_version_slot(const StoreLocation &loc, int slot) {
    // A move, not a copy: the slot is free afterwards, and rename replaces a data file already at
    // the target.
    if (rename(loc.version_path(slot).c_str(), loc.data_path().c_str()) < 0) return false;
    if (rename(loc.side_version_path(slot).c_str(), loc.side_path().c_str()) < 0 && errno != ENOENT) return false;
    return true;
}

int current_version_count(const StoreLocation &loc) {
    return version_count(slot_test(loc));
}

// `k` counts used slots from 1 at the oldest. With 12..20 and 1 used, `k` = 1 gives slot 12 and
// `k` = 10 gives slot 1. The result is 0 when there are fewer than `k` versions or `k` is below 1.
int assign_version_number_restore(const StoreLocation &loc, int k) {
    int seen = 0;
    for (int slot : version_walk(slot_test(loc))) {
        if (!version_slot_exists(loc, slot)) continue;
        if (++seen == k) return slot;
    }
    return 0;
}

void display_version_info(const std::string &stored, const std::string &user) {
    std::string framed;
    StoreLocation loc;
    if (!frame_store_path(stored, framed)) {
        rputs(FERROR, framing_failure(stored));
        return;
    }
    loc = location_for_lookup(prun.p, stored, framed, user);
    // The current data file must exist, even though only its versions are listed.
    if (!exists(loc.data_path())) {
        rprintf(FERROR, "ERROR [%s], Reason: Path not found\n", stored.c_str());
        return;
    }
    std::string text;
    const std::vector<int> walk = version_walk(slot_test(loc));
    for (size_t place = 0; place < walk.size(); ++place) {
        const int slot = walk[place];
        const StoreFileInfo info = read_store_file(loc.version_path(slot), user, false);
        // A slot skipped here still uses up its number, since the number shown is the place in the
        // walk.
        if (info.status == StoreFileStatus::open_failed || !info.header_ok) continue;
        int64_t size = -1;
        // A small source carries its size in the trailer; as soon as a side file exists, the size
        // comes from that file's header instead. A negative size drops the version from the list.
        if (info.has_trailer && !exists(loc.side_version_path(slot)))
            size = info.trailer_size;
        else
            size = read_side_header(loc.side_version_path(slot), user, info.mtime, false);
        if (size < 0) continue;
        char line[512];
        const std::string when = timestring(static_cast<time_t>(info.mtime));
        if (opt.xml_output)
            snprintf(line, sizeof line, "<item mod_time=\"%s\" size=\"%.0f\" ver=\"%ld\"/>\n", when.c_str(),
                     static_cast<double>(size), static_cast<long>(place + 1));
        else
            snprintf(line, sizeof line, "[%20s] [%15.0f] [%3ld]\n", when.c_str(), static_cast<double>(size),
                     static_cast<long>(place + 1));
        // A line that would bring the text to the limit is left out whole, so the output never
        // ends in half a line.
        if (text.size() + strlen(line) < k_version_text_max) text += line;
    }
    if (text.empty())
        rprintf(FERROR, "No version found\n");
    else
        rputs(FINFO, text);
}

// Deletes each listed file together with its versions and reports every entry on its own, so one
// bad entry does not stop the rest of the list.
void delete_files_for_portable(const std::string &p) {
    std::string entry;
    ListReader list(opt.filesfrom_fd);
    while (list.next(entry) > 0) {
        // The marker is a list keyword and not a path.
        if (entry == k_flat_list_marker) continue;
        if (entry == "/") {
            if (opt.xml_output)
                rprintf(FINFO, "<item op=\"delete operation has failed. reason: invalid file path\" fname=\"%s\"/>\n",
                        replace_items_for_xml(entry).c_str());
            else
                rprintf(FINFO, "delete operation has failed. reason: invalid file path [%s]\n", entry.c_str());
            continue;
        }
        StoreLocation loc;
        if (!entry_location(p, entry, loc)) continue;
        // Noted before anything is removed. Versions without a current file still count as a find,
        // so such an entry is reported as deleted.
        const bool present = exists(loc.data_path());
        bool any_version = false;
        // The walk is computed in full before the first removal, so freeing slots does not change
        // its order.
        for (int slot : version_walk(slot_test(loc))) {
            // Used slots form one run from the start of the walk, so the first free one ends it.
            if (!version_slot_exists(loc, slot)) break;
            remove_slot(loc, slot);
            any_version = true;
        }
        if (!present && !any_version) {
            if (opt.xml_output)
                rprintf(FINFO, "<item op=\"delete operation has failed. reason: file not found\" fname=\"%s\"/>\n",
                        replace_items_for_xml(entry).c_str());
            else
                rprintf(FINFO, "delete operation has failed. reason: file not found [%s]\n", entry.c_str());
            continue;
        }
        unlink(loc.data_path().c_str());
        unlink(loc.side_path().c_str());
        if (opt.xml_output)
            rprintf(FINFO, "<item op=\"deleted\" fname=\"%s\"/>\n", replace_items_for_xml(entry).c_str());
        else
            rprintf(FINFO, "\n[deleted] [%s]\n", entry.c_str());
    }
}

} // namespace vomra
