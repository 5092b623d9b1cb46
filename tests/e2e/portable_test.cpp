// The real vomrautil backing up into a portable store and restoring from it:
// bytes, times and modes come back; an independent python reader accepts the
// store; versions, deletion, damaged stores, a full drive and the listing for
// a database rebuild behave as documented.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The length of this name moves the header fields that the damage cases change, so they compute
// their offsets from it.
constexpr const char *k_user = "alice";
constexpr const char *k_key = "portable key 1";
// Goes to the python reader beside the user and key; the client is never given it as an option.
constexpr const char *k_path_suffix = "5B19E7D2C48A31ce07F6B9D4E2A7C358";

// Text-like bytes, so that chunks are deflated to a fraction.
std::string text_of(size_t n, unsigned seed) {
    static const char *words[] = {"store ", "chunk ", "version ", "of ", "the ", "file\n", "drive "};
    std::string s;
    // The same seed gives the same text again, so a test can recompute an expected content instead
    // of storing it.
    uint32_t x = seed;
    while (s.size() < n) {
        // A linear congruential step; the unsigned product wraps at 32 bits by definition. The
        // word is picked from the upper bits because the low bits of such a generator repeat after
        // few steps.
        x = x * 1103515245u + 12345u;
        s += words[(x >> 16) % 7];
    }
    // The last word may overshoot, so the text is cut to exactly n bytes; for n = 0 the loop never
    // runs and the result is empty.
    s.resize(n);
    return s;
}

// Access and modification time get the same value, down to the nanosecond, so that a restore which
// drops the fraction is noticed.
void set_mtime(const std::string &path, time_t seconds, long nanos) {
    const timespec t[2] = {{seconds, nanos}, {seconds, nanos}};
    utimensat(AT_FDCWD, path.c_str(), t, 0);
}

struct stat stat_of(const std::string &path) {
    // Zeroed first, so that a failed stat gives zeros rather than leftover memory.
    struct stat st {};
    stat(path.c_str(), &st);
    return st;
}

struct SourceFile {
    std::string name; // below src/
    std::string content;
    mode_t mode;
};

// A source tree, a drive with the store folder STORE, and runs of the
// client with the data key given locally.
struct Portable {
    // Has to stay the first member, as the paths in the next line are built from it.
    TempDir dir;
    std::string src = dir / "src", drive = dir / "drive", store = dir / "drive/STORE";
    std::vector<SourceFile> files;

    Portable() {
        fs::create_directories(src);
        fs::create_directories(drive);
        // The line end is not part of the key: the python reader gets k_key without it and must
        // still accept the store.
        write_file(dir / "key", std::string(k_key) + "\n");
    }

    // Creates or overwrites a source file and records what a restore must bring back. Calling it
    // again with a known name is how tests make a changed file for the next backup.
    void add(const std::string &name, const std::string &content, mode_t mode = 0644, time_t mtime = 1600000000) {
        const std::string path = src + "/" + name;
        fs::create_directories(fs::path(path).parent_path());
        write_file(path, content);
        chmod(path.c_str(), mode);
        // Comes after the write, which would set the time anew. Adding the number of files known
        // so far spreads the times: with the default, the first file gets 1600000000 and the
        // second 1600000001.
        set_mtime(path, mtime + static_cast<time_t>(files.size()), 123456789);
        // A known name is updated in place, so names() lists it once and expect_restored()
        // compares with the latest content.
        for (SourceFile &f : files)
            if (f.name == name) {
                f.content = content;
                f.mode = mode;
                return;
            }
        files.push_back({name, content, mode});
    }

    std::string write_list(const std::string &name, const std::vector<std::string> &lines) {
        std::string text;
        for (const std::string &l : lines)
            text += l + "\n";
        write_file(dir / name, text);
        return dir / name;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const SourceFile &f : files)
            out.push_back(f.name);
        return out;
    }
    // Paths as seen from the drive's root, the form restore() needs; names() gives them as seen
    // from the source folder, the form backup() needs.
    std::vector<std::string> store_paths() const {
        std::vector<std::string> out;
        for (const SourceFile &f : files)
            out.push_back("/STORE/" + f.name);
        return out;
    }

    // Starts the client with the options shared by these tests, then the caller's. A test that
    // must leave one of them out, or run the client inside a mount namespace, builds its own
    // command line.
    RunResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--portable", "--def-local=local", "--pvt-key=" + dir / "key",
                                         "--add-progress"};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = dir.path;
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"};
        o.timeout_seconds = 300;
        return run_program(argv, o);
    }
    // Backs up all files added so far, changed or not. The list stays behind as dir/list, which a
    // later command line in the set-up error test uses again.
    RunResult backup(const std::vector<std::string> &extra = {}) {
        std::vector<std::string> a = extra;
        a.insert(a.end(), {"--portable-dest=" + store, "--files-from=" + write_list("list", names()), src,
                           std::string(k_user) + "@localhost::home" + store});
        return run(a);
    }
    // Here "--portable-dest" is the drive, not the store as in backup(), so entries start with
    // "/STORE/" and the copies land in dest/STORE/.
    RunResult restore(const std::string &dest, const std::vector<std::string> &entries,
                      const std::vector<std::string> &extra = {}) {
        std::vector<std::string> a = extra;
        a.insert(a.end(), {"--portable-dest=" + drive, "--files-from=" + write_list("rlist", entries),
                           std::string(k_user) + "@localhost::home" + store, dest});
        return run(a);
    }
    // The independent reader's verdict on the store.
    RunResult python_check(const std::vector<std::string> &listed) {
        // The script's arguments go by position: store, user, key, suffix, source folder, then the
        // names to look for.
        std::vector<std::string> argv = {"/usr/bin/python3", std::string(VOMRA_FIXTURES) + "/portable_store_check.py",
                                         store, k_user, k_key, k_path_suffix, src};
        argv.insert(argv.end(), listed.begin(), listed.end());
        RunOptions o;
        o.timeout_seconds = 300;
        return run_program(argv, o);
    }
    // Every source file below dest/STORE with its bytes, time and mode.
    void expect_restored(const std::string &dest) {
        // Time is compared with the source file, but content and mode with what add() recorded.
        // The wider mask 07777 also catches set-user-id, set-group-id and sticky bits that a
        // restore might add.
        for (const SourceFile &f : files) {
            const std::string copy = dest + "/STORE/" + f.name, orig = src + "/" + f.name;
            ASSERT_TRUE(fs::exists(copy)) << copy;
            EXPECT_TRUE(read_file(copy) == f.content) << f.name;
            const struct stat a = stat_of(copy), b = stat_of(orig);
            EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << f.name;
            EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << f.name;
            EXPECT_EQ(a.st_mode & 07777, f.mode) << f.name;
        }
    }
    // Counts data files, side files and kept versions alike, but no folders, so a store emptied by
    // deletion gives 0 even if folders remain.
    size_t store_file_count() const {
        size_t n = 0;
        for (const auto &e : fs::recursive_directory_iterator(store))
            if (e.is_regular_file()) ++n;
        return n;
    }
};

TEST(PortableStore, RoundTripKeepsBytesTimesAndModes) {
    Portable t;
    const struct {
        const char *name;
        size_t size;
        mode_t mode;
    } table[] = {
        {"docs/empty", 0, 0644},     {"docs/one", 1, 0600},        {"docs/b100", 100, 0640},
        {"docs/b32768", 32768, 0644}, {"docs/b32769", 32769, 0755}, {"sub dir/b70000 &<>'\"", 70000, 0644},
        {"sub dir/ten mib", 10 << 20, 0600},
    };
    // Odd seeds give text that deflates well and even seeds give bytes_of data, so the table mixes
    // both: "docs/b32768" has seed 4 and "docs/b32769" seed 5. The two sizes lie on both sides of
    // 32 KiB.
    unsigned seed = 1;
    for (const auto &c : table)
        t.add(c.name, seed % 2 ? text_of(c.size, seed) : bytes_of(c.size, seed), c.mode), ++seed;
    // The eighth file, with UTF-8 letters, a space and a percent sign in its name; the seven table
    // rows and this one make the 8 in the counts below.
    t.add("odd/\xC3\xA9t\xC3\xA9 100%.txt", text_of(5000, 99));

    RunResult first = t.backup();
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_TRUE(contains(first.out, "Number of files backed up 8.")) << first.out;
    EXPECT_EQ(first.err, "");
    // Checked before the client restores anything: a mistake made alike in writing and reading
    // would pass a round trip, but not a second reader.
    RunResult check = t.python_check(t.names());
    EXPECT_EQ(check.status, 0) << check.out << check.err;

    RunResult restored = t.restore(t.dir / "out", t.store_paths());
    ASSERT_EQ(restored.status, 0) << restored.err;
    EXPECT_TRUE(contains(restored.out, "Number of files restored 8.")) << restored.out;
    t.expect_restored(t.dir / "out");

    // A later run reads what the first one wrote: nothing changed, nothing
    // is written, and the restored copies are in sync.
    RunResult again = t.backup();
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(contains(again.out, "Number of files in sync 8.")) << again.out;
    EXPECT_TRUE(contains(again.out, "[FILE IN SYNC]")) << again.out;
    // Goes into the same folder as the first restore, so the copies already there are what it
    // finds in sync.
    RunResult again_restore = t.restore(t.dir / "out", t.store_paths());
    EXPECT_TRUE(contains(again_restore.out, "Number of files in sync 8.")) << again_restore.out;
    t.expect_restored(t.dir / "out");
}

TEST(PortableStore, VersionsAreKeptUpToTheLimitListedRestoredAndDeleted) {
    Portable t;
    // Thirteen backups of a small and a large file, each with new content.
    auto content = [](int round, bool large) { return text_of(large ? 40000 : 300, unsigned(round * 7 + large)); };
    // The seeds round * 7 and round * 7 + 1 never meet between rounds (7 and 8, then 14 and 15),
    // so each backup sees new content. Thirteen rounds leave twelve older contents, of which ten
    // are kept: 10 files for "small", 20 for "large" with side files, and 3 current ones, 33 in
    // all.
    for (int round = 1; round <= 13; ++round) {
        // The step of 100 seconds per round gives both files a later time in each round, on top of
        // the small offset that add() puts in.
        t.add("small", content(round, false), 0644, 1600000000 + round * 100);
        t.add("large", content(round, true), 0644, 1600000000 + round * 100);
        RunResult r = t.backup();
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(contains(r.out, "Number of files backed up 2.")) << round << r.out;
    }
    // Ten older versions of each (the large one with its side files) and
    // the current data files.
    EXPECT_EQ(t.store_file_count(), 10u + 20u + 3u);

    RunResult listing = t.run({"--version-info", "--portable-dest=" + t.drive,
                               std::string(k_user) + "@localhost::home/STORE/large"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    for (int place = 1; place <= 10; ++place) {
        char tail[16];
        // The place is padded to three columns, so 1 reads "[  1]" and 10 reads "[ 10]"; the check
        // for "[ 11]" below relies on the same layout.
        snprintf(tail, sizeof tail, "[%3d]\n", place);
        EXPECT_TRUE(contains(listing.out, std::string("[          40000] ") + tail)) << listing.out;
    }
    EXPECT_FALSE(contains(listing.out, "[ 11]"));

    // Version 1 is the oldest kept (the third backup), 10 the newest older
    // one, 0 the current file; 11 does not exist.
    const struct {
        const char *suffix;
        int round;
    } wanted[] = {{"_PMVER1", 3}, {"_PMVER10", 12}, {"_PMVER0", 13}};
    // The limit of ten dropped rounds 1 and 2, so suffix n from 1 to 10 holds round n + 2: 1 gives
    // 3 and 10 gives 12.
    for (const auto &w : wanted) {
        // A folder per suffix, because the restored file loses the suffix and all versions would
        // otherwise land on the same name.
        const std::string dest = t.dir / ("v" + std::string(w.suffix));
        RunResult r = t.restore(dest, {"/STORE/small" + std::string(w.suffix), "/STORE/large" + std::string(w.suffix)});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(dest + "/STORE/small") == content(w.round, false)) << w.suffix;
        EXPECT_TRUE(read_file(dest + "/STORE/large") == content(w.round, true)) << w.suffix;
    }
    RunResult eleven = t.restore(t.dir / "v11", {"/STORE/small_PMVER11"});
    EXPECT_TRUE(contains(eleven.err, "IOERROR [/STORE/small_PMVER11], Reason: Path not Found\n")) << eleven.err;
    EXPECT_FALSE(fs::exists(t.dir / "v11/STORE/small"));

    // Without versions a change replaces the current file only.
    t.add("small", content(14, false), 0644, 1600009999);
    ASSERT_EQ(t.backup({"--no-versions"}).status, 0);
    // Still 33 files: "small" was replaced without leaving an eleventh version or pushing out an
    // old one, and "large" did not change.
    EXPECT_EQ(t.store_file_count(), 10u + 20u + 3u);

    // Deleting removes the data file with every version.
    RunResult del = t.run({"--delete-items", "--portable-dest=" + t.drive,
                           "--files-from=" + t.write_list("dlist", {"/STORE/large", "/STORE/small"}),
                           std::string(k_user) + "@localhost::home/STORE/"});
    ASSERT_EQ(del.status, 0) << del.err;
    EXPECT_TRUE(contains(del.out, "\n[deleted] [/STORE/large]\n")) << del.out;
    EXPECT_EQ(t.store_file_count(), 0u);
}

// Damage done to a copy of a good store, and what a restore must say.
struct Damage {
    const char *what;
    const char *file; // the source file whose store files are damaged
    // The second path is the first with "_.chk" added. For "small" no such file exists, so its
    // cases may touch the data file alone.
    std::function<void(const std::string &data, const std::string &side)> apply;
    const char *message; // expected on standard error
    // Set when the restore is to ask by the data file's own name instead of the source name; the
    // count of failed files is then not checked.
    bool mask_name = false;
};

// Flips one bit, so the byte always changes and the file keeps its length. The position must lie
// inside the file.
void flip_byte(const std::string &path, size_t at) {
    std::string b = read_file(path);
    b[at] = static_cast<char>(b[at] ^ 0x20);
    write_file(path, b);
}

// The data files of a store.
std::set<std::string> data_files(const std::string &store) {
    // Side files carry "_.chk" in their names and older versions sit in folders ending in ".ver";
    // both are left out, which leaves one path per backed-up file.
    std::set<std::string> out;
    for (const auto &e : fs::recursive_directory_iterator(store))
        if (e.is_regular_file() && e.path().string().find("_.chk") == std::string::npos &&
            e.path().string().find(".ver/") == std::string::npos)
            out.insert(e.path().string());
    return out;
}

// The data file of a given size range (names are not known to the test).
std::string data_file_of_size(const std::string &store, uintmax_t min_size, uintmax_t max_size) {
    // Returns the first match, and the order of the walk is not fixed, so the range must fit a
    // single file. Versions are not left out here. With no match the result is empty, which
    // callers check before use.
    for (const auto &e : fs::recursive_directory_iterator(store))
        if (e.is_regular_file() && e.path().string().find("_.chk") == std::string::npos &&
            e.file_size() >= min_size && e.file_size() <= max_size)
            return e.path().string();
    return "";
}

TEST(PortableStore, DamagedStoresNeverYieldAFileThatLooksComplete) {
    Portable t;
    t.add("big", bytes_of(3 << 20, 5));
    t.add("small", text_of(2000, 6));
    ASSERT_EQ(t.backup().status, 0);
    const std::string big = data_file_of_size(t.store, 3 << 20, 4 << 20);
    const std::string small = data_file_of_size(t.store, 100, 3000);
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(small.empty());
    // Fields in the data and side files are found at the length of the user name plus a fixed
    // number; for "alice" u is 5, so u + 60 is byte 65.
    const size_t u = strlen(k_user);
    const Damage cases[] = {
        {"flipped chunk byte", "big", [](const std::string &d, const std::string &) { flip_byte(d, 700000); },
         "decryption failed for file "},
        {"flipped byte of a small chunk", "small",
         [](const std::string &d, const std::string &) { flip_byte(d, fs::file_size(d) - 40); },
         "] failed. reason: invalid file for user \n"},
        {"truncated data file", "big",
         [](const std::string &d, const std::string &) { fs::resize_file(d, fs::file_size(d) - 100); },
         "] failed. reason: invalid file for user \n"},
        {"wrong MD5 in the header", "big",
         [u](const std::string &d, const std::string &) {
             // Whatever stands there, the new digit differs: "0" becomes "1" and anything else
             // becomes "0".
             std::string b = read_file(d);
             b[u + 60] = b[u + 60] == '0' ? '1' : '0'; // still a valid MD5 text, of other bytes
             write_file(d, b);
         },
         "] failed. reason: invalid file for user \n"},
        {"truncated side file", "big",
         [](const std::string &, const std::string &s) { fs::resize_file(s, fs::file_size(s) - 182); },
         "_.chk] failed. reason: invalid file for user \n"},
        {"side record whose chunk offset passes the largest file offset", "big",
         [u](const std::string &, const std::string &s) {
             // The first record's third number (the offset in the chunk area).
             std::string b = read_file(s);
             // A side file has a header of u + 50 bytes, then records of 182 bytes, each opening
             // with a text field of 150 bytes filled up with zeros. The case above that cuts 182
             // bytes therefore takes away one whole record.
             const size_t at = u + 50;
             std::string text = b.substr(at, 150);
             text.resize(text.find('\0'));
             // Numbers in the text are parted by single spaces, so the third one lies between the
             // second and third space.
             const size_t p1 = text.find(' '), p2 = text.find(' ', p1 + 1), p3 = text.find(' ', p2 + 1);
             // The largest signed 64-bit value: adding anything to it overflows, so a reader has
             // to check the offset before computing with it.
             text.replace(p2 + 1, p3 - p2 - 1, "9223372036854775807");
             // The new number may be longer than the old one. The text must stay below 150 bytes
             // to keep a closing zero, and the refill below restores the field's width so that
             // nothing after it moves.
             ASSERT_LT(text.size(), 150u);
             b.replace(at, 150, text + std::string(150 - text.size(), '\0'));
             write_file(s, b);
         },
         "decryption failed for file "},
        {"side file grown to 1.5 TB of zeros (sparse), its header naming that size", "big",
         [u](const std::string &, const std::string &s) {
             // 182 * 8241758241 is 1499999999862, and with the header of 55 bytes for "alice" the
             // size is 1499999999917. It is a whole number of records, so the length alone does
             // not look broken.
             const int64_t size = int64_t(u) + 50 + 182 * int64_t(8241758241);
             // Growing a file this way stores no data for the new part, but a file system with a
             // lower size limit refuses it, hence the message.
             ASSERT_EQ(truncate(s.c_str(), off_t(size)), 0) << "no sparse file of 1.5 TB here";
             char field[32];
             // Twenty digits with leading zeros fill the header field from u + 30 up to u + 50,
             // where the records start. It is written in place because read_file and write_file
             // would carry the whole 1.5 TB through memory.
             snprintf(field, sizeof field, "%020lld", static_cast<long long>(size));
             const int fd = open(s.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(pwrite(fd, field, 20, off_t(u + 30)), 20);
             close(fd);
         },
         "_.chk] failed. reason: invalid file for user \n"},
        {"undecryptable path", "small",
         [u](const std::string &d, const std::string &) {
             std::string b = read_file(d);
             b.replace(u + 276, 2, "zz"); // the framed length is no number
             write_file(d, b);
         },
         "decryption has failed for ", true},
    };
    for (const Damage &c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so that damage from one case cannot cause the message expected
        // in the next.
        const std::string copy = t.dir / "damaged";
        fs::remove_all(copy);
        fs::copy(t.drive, copy, fs::copy_options::recursive);
        // Drops the drive's path and keeps the rest, so the file found in the good store is
        // addressed at the same place in the copy.
        const std::string data = copy + big.substr(t.drive.size());
        const std::string data_small = copy + small.substr(t.drive.size());
        const std::string target_data = std::string(c.file) == "big" ? data : data_small;
        c.apply(target_data, target_data + "_.chk");
        // An older copy of the file stands where the restore goes.
        const std::string dest = t.dir / "dest";
        fs::remove_all(dest);
        fs::create_directories(dest + "/STORE");
        write_file(dest + "/STORE/" + c.file, "older copy");
        // With mask_name the list holds the data file's path below the copy, otherwise the source
        // name below "/STORE/".
        std::vector<std::string> argv = {"--portable-dest=" + copy,
                                         "--files-from=" + t.write_list("dl", {c.mask_name
                                                                                   ? target_data.substr(copy.size())
                                                                                   : "/STORE/" + std::string(c.file)}),
                                         std::string(k_user) + "@localhost::home" + copy + "/STORE", dest};
        if (c.mask_name) argv.insert(argv.begin(), "--mask-name");
        RunResult r = t.run(argv);
        // A file that cannot be restored does not fail the run; the error text and the count carry
        // the news.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        if (!c.mask_name) {
            EXPECT_TRUE(contains(r.out, "Number of files failed to restore 1.")) << r.out;
        }
        EXPECT_EQ(read_file(dest + "/STORE/" + c.file), "older copy");
        // The older copy must be the one regular file below dest, so a half-written file under any
        // name is found.
        size_t left = 0;
        for (const auto &e : fs::recursive_directory_iterator(dest))
            left += e.is_regular_file();
        EXPECT_EQ(left, 1u) << "a temporary file was left behind";
    }
}

// A tmpfs drive of 1 MiB in a mount namespace of its own: the backup stops
// with the no-space code, and what it wrote before stays restorable.
TEST(PortableStore, FullDriveStopsTheRunAndLeavesTheStoreReadable) {
    // A trial mount first, since the namespace and the mount need rights that a test machine may
    // not give. The mount vanishes with the namespace when the shell ends.
    if (run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", "mount -t tmpfs -o size=1m tmpfs /mnt"}).status != 0)
        GTEST_SKIP() << "no mount namespace with tmpfs here";
    Portable t;
    t.add("fits", text_of(20000, 1));
    t.add("too big", bytes_of(3 << 20, 2));
    t.add("after", text_of(100, 3));
    // Filling the drive while writing: the free space allows the file, the
    // side file and headers do not fit.
    t.add("nearly", bytes_of(1040000, 4));
    // The order is part of the test: "fits" is stored, "too big" (3145728 bytes on a drive of
    // 1048576) stops the run, and "after" is not reached, so the count is 1 although "after" would
    // have fitted.
    const std::string list1 = t.write_list("l1", {"fits", "too big", "after"});
    const std::string list2 = t.write_list("l2", {"nearly", "after"});
    // The command is spelled out as text because the mount is visible only inside the namespace,
    // so the client must be started by the same shell that mounts the drive.
    const std::string base = std::string(VOMRAUTIL_BIN) + " --portable --def-local=local --pvt-key=" + t.dir / "key" +
                             " --add-progress --portable-dest=" + t.drive + "/STORE ";
    const std::string remote = std::string(" ") + k_user + "@localhost::home" + t.drive + "/STORE";
    // Removing the store after the first run gives "nearly" the whole drive. The third run puts
    // "fits" back into what the stopped second run left, and the reader then checks it. Exit codes
    // are echoed because the shell can return just one, and 99 is kept for a failed mount. The
    // last line counts hidden files left on the drive.
    const std::string script =
        "set -u; mount -t tmpfs -o size=1m tmpfs '" + t.drive + "' || exit 99\n" +
        base + "--files-from='" + list1 + "' '" + t.src + "'" + remote + "; echo \"rc1=$?\"\n" +
        "rm -rf '" + t.drive + "/STORE'\n" +
        base + "--files-from='" + list2 + "' '" + t.src + "'" + remote + "; echo \"rc2=$?\"\n" +
        base + "--files-from='" + list1 + "' '" + t.src + "'" + remote + " >/dev/null 2>&1\n" +
        "/usr/bin/python3 '" + VOMRA_FIXTURES + "/portable_store_check.py' '" + t.store + "' " + k_user + " '" +
        k_key + "' " + k_path_suffix + " '" + t.src + "' fits && echo store-ok\n" +
        "find '" + t.drive + "' -type f -name '.*' | wc -l | sed 's/^/stray=/'\n";
    RunOptions o;
    o.timeout_seconds = 300;
    RunResult r = run_program({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script}, o);
    ASSERT_NE(r.status, 99) << r.err;
    const std::string no_space = "reason: not enough free space on device.\n";
    EXPECT_TRUE(contains(r.out, "rc1=148")) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "unable to backup [" + t.src + "/too big]. " + no_space)) << r.err;
    EXPECT_TRUE(contains(r.out, "Number of files backed up 1.")) << r.out;
    EXPECT_TRUE(contains(r.out, "rc2=148")) << r.out;
    EXPECT_TRUE(contains(r.err, "unable to backup [" + t.src + "/nearly]. " + no_space)) << r.err;
    EXPECT_TRUE(contains(r.out, "store-ok")) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "stray=0")) << r.out;
}

TEST(PortableStore, ListingForADatabaseRebuild) {
    Portable t;
    // The "&" in the name has to come out as "&amp;" in the listing.
    t.add("docs/a & b", text_of(100, 1));
    t.add("docs/large", bytes_of(50000, 2));
    ASSERT_EQ(t.backup().status, 0);
    // A second backup with a change leaves a version, which is never listed.
    t.add("docs/large", bytes_of(50001, 4), 0644, 1700000000);
    // Stored names are not known to the test, so the new data file is found as the one missing
    // from this set. It must be taken after the change to "docs/large" and before the next file is
    // backed up.
    const std::set<std::string> before = data_files(t.store);
    t.add("docs/interrupted", text_of(10, 3));
    ASSERT_EQ(t.backup().status, 0);
    // An interrupted backup: a data file whose version field reads 000.
    std::string interrupted;
    for (const std::string &f : data_files(t.store))
        if (!before.count(f)) interrupted = f;
    ASSERT_FALSE(interrupted.empty());
    std::string b = read_file(interrupted);
    const size_t at = b.find(":PMVER");
    ASSERT_NE(at, std::string::npos);
    // ":PMVER" has six characters, so the three version digits start at at + 6; three digits
    // replace three, and nothing behind them moves.
    b.replace(at + 6, 3, "000");
    write_file(interrupted, b);

    RunOptions o;
    o.timeout_seconds = 120;
    // The listing is asked for once from the drive and once from the store folder itself. The mpc
    // field differs, "STORE" against "/", while fname stays the same.
    for (const auto &[where, mpc] : {std::pair{t.drive, std::string("STORE")}, std::pair{t.store, std::string("/")}}) {
        // Started without run(), as the listing is given neither "--portable" nor a key file.
        RunResult r = run_program(
            {VOMRAUTIL_BIN, "--carvanedb-recreate", "--user=alice", "--portable-dest=" + where, "alice@x::home/"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "End of database\n"));
        // Two items remain of what lies in the store: "docs/a & b" and the current "docs/large".
        // The older version and the interrupted file must not add to them.
        size_t lines = 0;
        for (size_t p = r.out.find("<item "); p != std::string::npos; p = r.out.find("<item ", p + 1))
            ++lines;
        EXPECT_EQ(lines, 2u) << r.out;
        EXPECT_TRUE(contains(r.out, "<item size=\"100\" mod_time=\"")) << r.out;
        EXPECT_TRUE(contains(r.out, "file_ver=\"1\" folder_id=\"3985E31D")) << r.out;
        EXPECT_TRUE(contains(r.out, "mpc=\"" + mpc + "\" enc_name=\"")) << r.out;
        EXPECT_TRUE(contains(r.out, "fname=\"/docs/a &amp; b\"/>\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "<item size=\"50001\" mod_time=\"")) << r.out;
        // "docs/large" was backed up twice and so carries version 2, while "docs/a & b" stays at
        // 1.
        EXPECT_TRUE(contains(r.out, "file_ver=\"2\"")) << r.out;
    }
}

TEST(PortableStore, RestoreByStoredNameAndSetUpErrors) {
    Portable t;
    t.add("docs/a", text_of(3000, 1));
    ASSERT_EQ(t.backup().status, 0);
    // By the data file's own name: the path stored inside names the target,
    // less the "--skip-path" text.
    const std::string data = data_file_of_size(t.store, 1, 1 << 20);
    ASSERT_FALSE(data.empty());
    // The list entry is the data file's path from the drive's root. The path kept inside is
    // "/STORE/docs/a", and without "/STORE" the copy lands at m/docs/a.
    RunResult masked = t.restore(t.dir / "m", {data.substr(t.drive.size())}, {"--mask-name", "--skip-path=/STORE"});
    ASSERT_EQ(masked.status, 0) << masked.err;
    EXPECT_TRUE(read_file(t.dir / "m/docs/a") == t.files[0].content);

    const std::string remote = std::string(k_user) + "@localhost::home" + t.store;
    // Two of the cases reuse dir/list, written by the backup above, so that call has to come
    // first.
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool add_progress;
        const char *err;
        int status;
    } cases[] = {
        {"a backup without --add-progress",
         {"--portable-dest=" + t.store, "--files-from=" + t.dir / "list", t.src, remote},
         false,
         "Invalid command for --def-local\n",
         23}, // through the exit routine, which turns 0 after an error report into 23
        {"a missing source",
         {"--portable-dest=" + t.store, "--files-from=" + t.dir / "list", t.dir / "nothing", remote},
         true,
         "invalid source path for operation [",
         0},
        {"a store path that names nothing",
         {"--portable-dest=" + t.drive, "--files-from=" + t.write_list("n", {"/STORE/none"}), remote, t.dir / "o"},
         true,
         "IOERROR [",
         0},
    };
    for (const auto &c : cases) {
        // Built by hand because run() always adds "--add-progress", which the first case must do
        // without.
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--portable", "--def-local=local", "--pvt-key=" + t.dir / "key"};
        if (c.add_progress) argv.push_back("--add-progress");
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, c.status) << c.what << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.what << ": " << r.err;
    }
}

} // namespace
