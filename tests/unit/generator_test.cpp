// The generator of a restore against a fake server on a socket pair: the
// requests (index, item flags, delta wish) for every state of the local
// copy, the end-of-phase markers of both protocol generations, directories
// created, tweaked and given their attributes by the directory pass, items
// in the way, and the modes of new and kept items.
#include <functional>
#include <gtest/gtest.h>
#include <sys/time.h>

#include "report/itemlog.h"
#include "restore_peer.h"
#include "transfer/generator.h"
#include "util/exit.h"
#include "util/log.h"

using namespace vomra;
using namespace vomra::test;

namespace {

constexpr time_t k_mtime = 1500000000;

void make_local(const std::string &path, size_t size, mode_t mode, time_t mtime) {
    write_file(path, noise(size, 3));
    chmod(path.c_str(), mode);
    struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
    utimes(path.c_str(), tv);
}

std::string sys_error(const char *what, const std::string &name, int err) {
    return std::string("vomra: ") + what + " [" + current_dir() + "/" + name + "] failed: " + strerror(err) +
           " (" + std::to_string(err) + ")\n";
}

} // namespace

TEST(Generator, RequestsFollowTheLocalCopy) {
    struct Case {
        const char *name;
        int64_t length; // the entry's length
        mode_t entry_mode;
        std::function<void(RestorePeer &)> prepare; // local state and options
        int protocol;
        std::string wire;                              // what goes to the server before the end markers
        int presence;                                  // the entry's file_presence afterwards
        std::function<std::string(RestorePeer &)> out; // FINFO text
        std::function<std::string(RestorePeer &)> err; // FERROR text
    };
    auto none = [](RestorePeer &) { return std::string(); };
    auto local = [](size_t size, mode_t mode, time_t mtime) {
        return [=](RestorePeer &p) { make_local(p.path("f.bin"), size, mode, mtime); };
    };
    std::vector<Case> cases = {
        {"unchanged file", 40000, 0644, local(40000, 0644, k_mtime), 29, "", 0, none, none},
        {"time differs, larger than one block", 40000, 0644, local(40000, 0644, k_mtime - 10), 29,
         i32(0) + short16(0x8008) + i32(1), 1, none, none},
        {"time differs, exactly one block", 32768, 0644, local(32768, 0644, k_mtime - 10), 29,
         i32(0) + short16(0x8008) + i32(0), 0, none, none},
        {"--full-read asks for the whole file", 40000, 0644,
         [](RestorePeer &p) {
             make_local(p.path("f.bin"), 40000, 0644, k_mtime - 10);
             opt.full_read = 1;
         },
         29, i32(0) + short16(0x8008) + i32(0), 0, none, none},
        {"missing file", 40000, 0644, [](RestorePeer &) {}, 29, i32(0) + short16(0xA000) + i32(0), 0, none,
         none},
        {"size and permissions differ", 40000, 0644, local(39999, 0600, k_mtime), 29,
         i32(0) + short16(0x8014) + i32(1), 1, none, none},
        {"--metadata-receive asks for an unchanged file", 40000, 0644,
         [](RestorePeer &p) {
             make_local(p.path("f.bin"), 40000, 0644, k_mtime);
             opt.metadata_receive = 1;
         },
         29, i32(0) + short16(0x8000) + i32(1), 1, none, none},
        {"a dry run sends no delta wish", 40000, 0644,
         [](RestorePeer &) {
             opt.dry_run = 1;
             opt.do_xfers = 0;
         },
         29, i32(0) + short16(0xA000), 0, none, none},
        {"protocol 28 sends no flags", 40000, 0644, local(40000, 0644, k_mtime - 10), 28, i32(0) + i32(1), 1,
         none, none},
        {"--full-read --web-res: a local copy 20 bytes longer is unchanged", 40000, 0644,
         [](RestorePeer &p) {
             make_local(p.path("f.bin"), 40020, 0644, k_mtime);
             opt.full_read = 1;
             opt.web_res = 1;
         },
         29, "", 0, none, none},
        {"symlink entry", 0, S_IFLNK | 0777, [](RestorePeer &) {}, 29, "", 0,
         [](RestorePeer &) { return std::string("skipping non-regular file \"f.bin\"\n"); }, none},
        {"empty directory in the way", 40000, 0644,
         [](RestorePeer &p) { mkdir(p.path("f.bin").c_str(), 0755); }, 29, i32(0) + short16(0xA000) + i32(0),
         0, none, none},
        {"directory with content in the way", 40000, 0644,
         [](RestorePeer &p) {
             mkdir(p.path("f.bin").c_str(), 0755);
             write_file(p.path("f.bin/keep"), "x");
         },
         29, "", 0, none, [](RestorePeer &) { return sys_error("delete_file: rmdir", "f.bin", ENOTEMPTY); }},
        {"symlink in the way", 40000, 0644,
         [](RestorePeer &p) { EXPECT_EQ(symlink("/etc/hostname", p.path("f.bin").c_str()), 0); }, 29,
         i32(0) + short16(0xA000) + i32(0), 0, none, none},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        RestorePeer peer(c.protocol);
        opt.preserve_times = 1;
        c.prepare(peer);
        file_list flist;
        file_struct *f = add_entry(flist, "f.bin", (c.entry_mode & S_IFMT ? 0 : S_IFREG) | c.entry_mode,
                                   c.length, k_mtime);
        f->flags = 0; // as received: the generator marks what it asks for
        GeneratorPass pass;
        generate_files(peer.c, flist, std::nullopt, pass);
        EXPECT_EQ(hex(peer.client_wrote()), hex(c.wire + end_of_phases(c.protocol)));
        EXPECT_EQ(f->file_presence, c.presence);
        EXPECT_EQ((f->flags & FLAG_REQUESTED) != 0, !c.wire.empty()) << "the receiver matches answers by it";
        EXPECT_EQ(peer.cap.out(), c.out(peer));
        EXPECT_EQ(peer.cap.err(), c.err(peer));
    }
    // What stays in place after the "in the way" cases is checked by their bytes:
    // an emptied directory or a symlink is gone, a full directory stays.
}

TEST(Generator, EntriesThatCannotBeRestoredFailTheRun) {
    // Only files and folders can be restored: any other type the server's
    // list names (a device, no type at all, a link) is reported and the run
    // does not end as a success.
    for (const mode_t mode : {mode_t(060660), mode_t(0), mode_t(S_IFLNK | 0777), mode_t(S_IFIFO | 0644)}) {
        SCOPED_TRACE(mode);
        RestorePeer peer;
        file_list flist;
        add_entry(flist, "odd", mode, 10, k_mtime);
        add_entry(flist, "plain.txt", S_IFREG | 0644, 10, k_mtime)->flags = 0;
        GeneratorPass pass;
        generate_files(peer.c, flist, std::nullopt, pass);
        EXPECT_EQ(peer.cap.out(), "skipping non-regular file \"odd\"\n");
        EXPECT_EQ(hex(peer.client_wrote()), hex(i32(1) + short16(0xA000) + i32(0) + end_of_phases()));
        EXPECT_EQ(flist.files[0]->flags & FLAG_REQUESTED, 0);
        EXPECT_EQ(map_exit_code(0), RERR_PARTIAL);
    }
}

TEST(Generator, DirectoriesAndTheDirectoryPass) {
    RestorePeer peer;
    opt.preserve_times = 1;
    opt.relative_paths = 0;
    opt.am_root = 0; // the owner-write tweak is what a user's run does
    mkdir(peer.path("e").c_str(), 0700);
    write_file(peer.path("x"), "a file where a folder is needed");
    file_list flist;
    add_entry(flist, "d", S_IFDIR | 0555, 0, 1400000000);
    add_entry(flist, "d/f.txt", S_IFREG | 0644, 10);
    add_entry(flist, "e", S_IFDIR | 0750, 0, 1400000100);
    add_entry(flist, "x/y", S_IFDIR | 0755);
    add_entry(flist, "x/y/z.txt", S_IFREG | 0644, 10);
    add_entry(flist, "z.txt", S_IFREG | 0644, 10);

    GeneratorPass pass;
    generate_files(peer.c, flist, std::nullopt, pass);
    EXPECT_EQ(hex(peer.client_wrote()),
              hex(i32(0) + short16(0x6000) +          // d: created
                  i32(1) + short16(0xA000) + i32(0) + // d/f.txt: requested
                  i32(2) + short16(0x0018) +          // e: time and permissions differ
                  i32(3) + short16(0x6000) +          // x/y: could not be created
                  i32(5) + short16(0xA000) + i32(0) + // z.txt (x/y/z.txt skipped)
                  end_of_phases()));
    EXPECT_EQ(peer.cap.err(), sys_error("recv_generator: mkdir", "x/y", ENOTDIR) +
                                  "*** Skipping everything below this failed directory ***\n");
    EXPECT_TRUE(flist.files[3]->flags & FLAG_MISSING_DIR);
    EXPECT_TRUE(pass.need_retouch_dir_perms);
    EXPECT_TRUE(pass.need_retouch_dir_times);
    EXPECT_TRUE(pass.dir_tweaking);
    EXPECT_TRUE(pass.itemizing);
    EXPECT_EQ(pass.code, FLOG);
    // The receiver can write into "d" until the directory pass.
    EXPECT_EQ(stat_of(peer.path("d")).st_mode & 07777, 0755u);
    EXPECT_EQ(stat_of(peer.path("e")).st_mode & 07777, 0700u); // an existing directory keeps its permissions
    EXPECT_EQ(stat_of(peer.path("e")).st_mtime, 1400000100);

    write_file(peer.path("d/f.txt"), "0123456789"); // what the receiver does
    set_file_folder_attributes(flist, pass);
    EXPECT_EQ(stat_of(peer.path("d")).st_mode & 07777, 0555u);
    EXPECT_EQ(stat_of(peer.path("d")).st_mtime, 1400000000);
    EXPECT_EQ(stat_of(peer.path("e")).st_mtime, 1400000100);
    EXPECT_EQ(peer.client_wrote(), "");
    chmod(peer.path("d").c_str(), 0755);
}

TEST(Generator, ProtocolTwentyEightReportsChangedDirectoriesLocally) {
    RestorePeer peer(28);
    opt.preserve_times = 1;
    mkdir(peer.path("e").c_str(), 0755);
    file_list flist;
    add_entry(flist, "e", S_IFDIR | 0755, 0, 1400000100);
    GeneratorPass pass;
    generate_files(peer.c, flist, std::nullopt, pass);
    EXPECT_FALSE(pass.itemizing);
    EXPECT_EQ(pass.code, FINFO);
    EXPECT_EQ(peer.cap.out(), "e/\n");
    EXPECT_EQ(hex(peer.client_wrote()), hex(end_of_phases(28)));
    EXPECT_EQ(stat_of(peer.path("e")).st_mtime, 1400000100);
}

TEST(Generator, RestoreToTheBackedUpLocationAsksForTheAlternativeName) {
    RestorePeer peer;
    opt.res_org_loc = 1;
    opt.comp_name = "pc";
    const std::string data = peer.path("data");
    create_directory_path(data + "/a.txt/"); // the original place cannot take a file
    file_list flist;
    add_entry(flist, data.substr(1) + "/a.txt", S_IFREG | 0644, 40000);
    add_entry(flist, data.substr(1) + "/new/b.txt", S_IFREG | 0644, 40000);
    GeneratorPass pass;
    generate_files(peer.c, flist, std::nullopt, pass);
    EXPECT_EQ(hex(peer.client_wrote()),
              hex(i32(0) + short16(0xA000) + i32(0) + i32(1) + short16(0xA000) + i32(0) + end_of_phases()));
    EXPECT_TRUE(path_exists(data + "/new")); // folders of the original location are made
    EXPECT_FALSE(path_exists(data + "/a.restore.1.txt"));
    EXPECT_EQ(peer.cap.err(), "");
}

TEST(Generator, ModesOfNewAndKeptItems) {
    ReportCapture cap;
    opt.orig_umask = 022;
    struct Case {
        mode_t entry, local;
        bool exists, preserve_exec;
        mode_t expected;
    } cases[] = {
        {S_IFREG | 0644, 0, false, false, S_IFREG | 0644},
        {S_IFREG | 0666, 0, false, false, S_IFREG | 0644},
        {S_IFDIR | 0777, 0, false, false, S_IFDIR | 0755},
        {S_IFREG | 04755, 0, false, false, S_IFREG | 04755},
        {S_IFREG | 0644, S_IFREG | 0600, true, false, S_IFREG | 0600},
        {S_IFDIR | 0755, S_IFDIR | 0700, true, false, S_IFDIR | 0700},
        {S_IFREG | 0755, S_IFREG | 0644, true, false, S_IFREG | 0644},
        {S_IFREG | 0755, S_IFREG | 0640, true, true, S_IFREG | 0750},
        {S_IFREG | 0644, S_IFREG | 0755, true, true, S_IFREG | 0644},
        {S_IFREG | 0755, S_IFREG | 0700, true, true, S_IFREG | 0700},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dest_mode(c.entry, c.local, c.exists, c.preserve_exec), c.expected)
            << std::oct << c.entry << " " << c.local;
}

// A time that cannot be set (an item another user owns and lets us write)
// becomes the time of the restore, and the run reports nothing for it.
TEST(Generator, TimeThatCannotBeSetBecomesTheRestoreTime) {
    if (geteuid() != 0) GTEST_SKIP() << "needs a file of another owner";
    ReportCapture cap;
    opt.preserve_times = 1;
    chmod(cap.dir.path.c_str(), 0755);
    const std::string path = cap.dir / "shared.txt";
    make_local(path, 10, 0666, k_mtime);
    file_struct entry;
    entry.basename = "shared.txt";
    entry.mode = S_IFREG | 0644;
    entry.modtime = 1000000000;
    const time_t before = time(nullptr);
    EXPECT_EXIT(
        {
            if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
            set_file_attrs(path, entry, nullptr, 0);
            rflush(FERROR);
            _exit(report.log_got_error ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(cap.err(), "");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_GE(st.st_mtime, before);
}
