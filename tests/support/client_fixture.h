// The real client against a real vomrad for end-to-end tests of transfers:
// a server with one account (password "pw 1", private key k_key), a source
// folder for the client's files and a working folder it runs in, both
// world-accessible so that the client can also run as an unprivileged user.
#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "run.h"
#include "store_reader.h"
#include "vomrad_fixture.h"

namespace vomra::test {

inline const std::string k_device_arg = "--device-id=DV261234567890QZX700000000000";
// The ten digits that follow DV26 in k_device_arg. stored() looks files up under this value while
// the client is given the long form, so the two constants have to change together.
inline const std::string k_device = "1234567890";
inline const std::string k_key = "transfer test key";

// The same n and seed give the same bytes on each run, since the standard fixes the output of
// mt19937. Each byte is the low eight bits of one 32-bit draw.
inline std::string random_bytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// A server with one account, and a world-accessible folder for the client's
// files, so the client can also run as an unprivileged user.
struct ClientFixture {
    VomradServer server;
    TempDir dir;
    std::string src, work;

    explicit ClientFixture(std::vector<std::string> server_args = {}) : server(std::move(server_args)) {
        VomradAccount a;
        a.user = "alice";
        a.password = "pw 1";
        a.private_key = k_key;
        // An EXPECT, as the ASSERT macros return from the function and cannot be used in a
        // constructor. On failure the test is marked failed but setup goes on.
        EXPECT_EQ(server.add_account(a).status, 0);
        // TempDir makes its folder with mkdtemp, which gives mode 0700; without this another user
        // could not pass through it to reach src and work.
        chmod(dir.path.c_str(), 0755);
        src = dir / "src";
        work = dir / "work";
        std::filesystem::create_directories(src);
        std::filesystem::create_directories(work);
        // Set by chmod because the mode of a newly created folder is cut down by the umask.
        chmod(work.c_str(), 0777);
        write_file(dir / "pw", "pw 1\n");
        write_file(dir / "key", k_key + "\n");
    }
    std::string path(const std::string &rel) const { return src + "/" + rel; }
    void put(const std::string &rel, const std::string &content) {
        // Makes the parent folders first, so rel may be nested, as in "a/b/c.txt".
        std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
        write_file(path(rel), content);
    }
    // A files-from list of absolute names.
    std::string list(const std::vector<std::string> &rels, const std::string &name = "list") {
        std::string text;
        for (const std::string &r : rels)
            text += path(r) + "\n";
        // A second list in the same test needs its own name, or it replaces the first.
        write_file(dir / name, text);
        return dir / name;
    }
    // Both backup() and restore() end here. The options are a copy in which cwd, TZ and the
    // timeout are overwritten, so a caller's values for those three have no effect.
    RunResult client(std::vector<std::string> args, bool as_nobody = false, RunOptions o = {}) {
        std::vector<std::string> argv;
        // Changing ids needs root, so as_nobody works only when the tests run as root. The
        // supplementary groups are cleared too, or the client would keep access through them.
        if (as_nobody) argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        argv.push_back(VOMRAUTIL_BIN);
        argv.push_back("--port=" + std::to_string(server.port()));
        argv.push_back("--password-file=" + dir.path + "/pw");
        argv.push_back("--pvt-key=" + dir.path + "/key");
        argv.push_back(k_device_arg);
        argv.insert(argv.end(), args.begin(), args.end());
        o.cwd = work;
        // Only inherited values are removed: child_environment() adds o.env afterwards, so a test
        // can still set one of these itself.
        for (const char *v : {"KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"})
            o.unset_env.push_back(v);
        if (!o.env.count("KLQ_PASSWORD")) o.unset_env.push_back("KLQ_PASSWORD");
        o.env["TZ"] = "UTC";
        o.timeout_seconds = 300;
        return run_program(argv, o);
    }
    // The list holds absolute names, hence the source "/". stored() relies on this when it looks a
    // file up by its full path.
    RunResult backup(const std::string &list_file, std::vector<std::string> extra = {},
                     bool as_nobody = false, RunOptions o = {}) {
        extra.push_back("--files-from=" + list_file);
        extra.push_back("/");
        extra.push_back("alice@127.0.0.1::home/");
        return client(extra, as_nobody, o);
    }
    // A relative dest is resolved against work, the folder the client runs in.
    RunResult restore(const std::string &list_file, const std::string &dest,
                      std::vector<std::string> extra = {}) {
        extra.push_back("--files-from=" + list_file);
        extra.push_back("alice@127.0.0.1::home/");
        extra.push_back(dest);
        return client(extra);
    }
    // Reads the server's storage directly, without the client. A file that cannot be read records
    // a failure and yields "<missing>", so the optional is not dereferenced while empty.
    std::string stored(const std::string &rel) {
        std::string err;
        auto f = read_stored_file(server.root(), "alice", k_device, path(rel), k_key, err);
        EXPECT_TRUE(f.has_value()) << rel << ": " << err;
        return f ? f->content : std::string("<missing>");
    }
    // Counts entries, not occurrences: an entry that holds needle twice adds one.
    int log_count(const std::string &needle) const {
        int n = 0;
        for (const std::string &t : server.log_texts("operation"))
            if (t.find(needle) != std::string::npos) ++n;
        return n;
    }
    // Later matches overwrite earlier ones, so the last in the order of log_texts() wins; the
    // result is empty when none matches.
    std::string last_log(const std::string &needle) const {
        std::string found;
        for (const std::string &t : server.log_texts("operation"))
            if (t.find(needle) != std::string::npos) found = t;
        return found;
    }
};

} // namespace vomra::test
