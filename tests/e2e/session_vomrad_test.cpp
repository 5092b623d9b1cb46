// The real client against the real vomrad: login with password and key
// files, the one-line operations, the argument vectors the server receives,
// refusals, and sessions through an HTTP proxy tunnel and a connect program.
#include <filesystem>
#include <gtest/gtest.h>

#include "connect_proxy.h"
#include "run.h"
#include "vomrad_fixture.h"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The server sees only the digits between "DV26" and "QZX7" of this id, here 1234567890. The
// listing case in ArgumentVectorsTheServerReceives cuts 000042 out of another id in the same way.
const std::string k_device = "--device-id=DV261234567890QZX700000000000";
const std::string k_remote = "alice@127.0.0.1::home/";

// An account with a private key, and the client's files for it.
struct Session {
    VomradServer server;
    TempDir files;
    explicit Session(std::vector<std::string> server_args = {}, std::string key = "my private key")
        : server(std::move(server_args)) {
        VomradAccount a;
        a.password = "pw 123";
        a.private_key = key;
        EXPECT_EQ(server.add_account(a).status, 0);
        write_file(files / "pw", "pw 123\n");
        // The key file begins with a UTF-8 byte order mark and ends with a newline, neither of
        // which belongs to the account's key. A login with it succeeds only if the client strips
        // both.
        write_file(files / "key", "\xEF\xBB\xBF" + key + "\n");
        write_file(files / "list", "a.txt\n");
    }
    RunResult run(std::vector<std::string> args, RunOptions o = {}) {
        std::vector<std::string> argv{VOMRAUTIL_BIN, "--port=" + std::to_string(server.port()),
                                      "--password-file=" + files.path + "/pw", "--pvt-key=" + files.path + "/key"};
        // The test's options come after the defaults, and LoginRefusals relies on that: its second
        // "--password-file" or "--pvt-key" has to win over the one given above.
        argv.insert(argv.end(), args.begin(), args.end());
        o.cwd = files.path;
        // SessionThroughConnectProgram also sets one of these names in o.env, so it depends on
        // run_program() applying env after unset_env.
        for (const char *v : {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG", "KLQ_TEMP_DIR"}) o.unset_env.push_back(v);
        o.timeout_seconds = 60;
        return run_program(argv, o);
    }
};

bool has_dir_named(const std::string &root, const std::string &name) {
    // Looks at every depth and compares only the last path component, so a test should pick a name
    // that occurs nowhere else in the store.
    for (const auto &e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && e.path().filename() == name) return true;
    return false;
}

TEST(ClientServer, CreateDirAndRenameWithPasswordAndKeyFiles) {
    Session s;
    RunResult made = s.run({"--create-dir=/docs/new", k_device, k_remote});
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "folder created: /docs/new\n");
    EXPECT_TRUE(has_dir_named(s.server.root(), "new"));

    // The ampersand checks escaping: the folder is "x&y", and the XML attribute must hold
    // "x&amp;y".
    RunResult xml = s.run({"--create-dir=/docs/x&y", "--xml-output", "--web-res", k_device, k_remote});
    EXPECT_EQ(xml.out, "<tree>\n<item op_status=\"success\" fname=\"/docs/x&amp;y\"/>\n</tree>\n");

    RunResult renamed = s.run({"--old-path=/docs/new", "--new-path=/docs/renamed", k_device, k_remote});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "item renamed: /docs/new to /docs/renamed\n");
    EXPECT_TRUE(has_dir_named(s.server.root(), "renamed"));
    // The old name must be gone as well, which tells a rename from a copy.
    EXPECT_FALSE(has_dir_named(s.server.root(), "new"));

    RunResult again = s.run({"--create-dir=/docs/renamed", k_device, k_remote});
    // A refused operation still ends with status 0 and is visible only on standard error, unlike a
    // refused login, which gives 5.
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err.rfind("@ERROR: unable to create folder /docs/renamed", 0), 0u) << again.err;
}

TEST(ClientServer, LoginRefusals) {
    Session s;
    write_file(s.files / "badpw", "wrong\n");
    write_file(s.files / "badkey", "not the key\n");
    struct Case {
        std::vector<std::string> args;
        std::string err_prefix;
    } cases[] = {
        {{"--password-file=" + s.files.path + "/badpw", "--create-dir=/d", k_device, k_remote},
         "@ERROR: auth failed: invalid user name or password\n"},
        {{"--pvt-key=" + s.files.path + "/badkey", "--create-dir=/d", k_device, k_remote},
         "@ERROR: auth failed: invalid private encryption key\n"},
        {{"--create-dir=/d", k_device, "bob@127.0.0.1::home/"}, "@ERROR: auth failed: invalid user name or password\n"},
    };
    for (const Case &c : cases) {
        RunResult r = s.run(c.args);
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_EQ(r.out, "");
        // The server's own message has to come first. The client's closing line, checked next, may
        // stand anywhere after it. An unknown user gets the same text as a wrong password.
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("vomra error: error starting client-server protocol (code 5)"), std::string::npos);
    }
}

TEST(ClientServer, ServerErrorAndExitReplies) {
    {
        Session s({"--error-reply", "maintenance window"});
        RunResult r = s.run({"--create-dir=/d", k_device, k_remote});
        EXPECT_EQ(r.status, 5);
        EXPECT_EQ(r.err.rfind("@ERROR: maintenance window\n", 0), 0u) << r.err;
    }
    {
        Session s({"--exit-reply"});
        RunResult r = s.run({"--create-dir=/d", k_device, k_remote});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
}

TEST(ClientServer, ArgumentVectorsTheServerReceives) {
    Session s;
    fs::create_directories(s.files / "src");
    struct Case {
        std::vector<std::string> args;
        // The whole vector is compared, so the order of the options counts as much as their
        // presence.
        std::vector<std::string> expected;
    } cases[] = {
        // A backup (the batch driver is bypassed with "--add-progress").
        {{"--add-progress", "--files-from=list", k_device, "src", k_remote},
         {"--server", "--add-progress", "--attrib", "--share", "--save-time", "-vtrR", "-B32768", "--timeout=900",
          "--nick-name=NA", "--device-id=1234567890", "--inplace", ".", "pelmora/"}},
        // A restore: the server sends, and the list travels over the stream.
        {{"--add-progress", "--files-from=list", k_device, "alice@127.0.0.1::home/docs", s.files.path + "/dest"},
         {"--server", "--sender", "--add-progress", "--attrib", "--share", "--save-time", "-vtrR", "-B32768",
          "--timeout=900", "--nick-name=NA", "--device-id=1234567890", "--inplace", "--files-from=-", "--from0", ".",
          "pelmora/docs"}},
        // A listing: "--auth-list3" travels as "--auth-list2"; the device number is cut out of the id.
        {{"--auth-list3", "--device-id=DV26000042QZX7999999999999999", "alice@127.0.0.1::home/docs/"},
         {"--server", "--sender", "--auth-list2", "--attrib", "--share", "--save-time", "-vnr", "--list-only",
          "-B32768", "--timeout=700", "--nick-name=NA", "--device-id=000042", "--inplace", ".", "pelmora/docs/"}},
    };
    for (const Case &c : cases) {
        // The result of the run is ignored on purpose, because only the arguments logged by the
        // server matter here.
        s.run(c.args);
        // One server handles all the cases and its log grows with each, so the last entry belongs
        // to the run just made. The check for an empty log must come first, as back() on an empty
        // vector is undefined.
        auto argvs = s.server.logged_argvs();
        ASSERT_FALSE(argvs.empty());
        EXPECT_EQ(argvs.back(), c.expected) << c.args[0];
    }
}

TEST(ClientServer, SessionThroughProxyTunnel) {
    Session s;
    // "proxyuser:proxy pass" in base64, made with: printf 'proxyuser:proxy pass' | openssl base64
    const std::string basic = "cHJveHl1c2VyOnByb3h5IHBhc3M=";
    {
        ConnectProxy p(s.server.port(), "HTTP/1.0 200 Connection established", basic);
        RunOptions o;
        o.env["KLQ_PROXY"] = "proxyuser:proxy pass@127.0.0.1:" + std::to_string(p.port);
        o.unset_env = {};
        std::vector<std::string> args{"--create-dir=/via/proxy", k_device, k_remote};
        // The command line is put together here instead of through Session::run(), which would add
        // KLQ_PROXY to the variables to be removed.
        std::vector<std::string> argv{VOMRAUTIL_BIN, "--port=" + std::to_string(s.server.port()),
                                      "--password-file=" + s.files.path + "/pw", "--pvt-key=" + s.files.path + "/key"};
        argv.insert(argv.end(), args.begin(), args.end());
        o.cwd = s.files.path;
        RunResult r = run_program(argv, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "folder created: /via/proxy\n");
    }
    {
        ConnectProxy p(s.server.port(), "HTTP/1.0 200 OK", "");
        RunResult r = s.run({"--proxy=127.0.0.1:" + std::to_string(p.port), "--create-dir=/no/credentials", k_device,
                             k_remote});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "folder created: /no/credentials\n");
        // Without credentials in the option the header must be left out altogether, not sent
        // empty.
        EXPECT_EQ(p.seen_request.find("Proxy-Authorization"), std::string::npos);
    }
    {
        ConnectProxy p(s.server.port(), "HTTP/1.0 407 Proxy Authentication Required", "");
        RunResult r = s.run({"--proxy=127.0.0.1:" + std::to_string(p.port), "--create-dir=/refused", k_device,
                             k_remote});
        // A refusal by the proxy has its own status, 10, which sets it apart from the 5 of a
        // refused login.
        EXPECT_EQ(r.status, 10) << r.err;
        EXPECT_NE(r.err.find("bad response from proxy -- HTTP/1.0 407 Proxy Authentication Required"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ClientServer, SessionThroughConnectProgram) {
    Session s;
    RunOptions o;
    // Descriptor 3 is the connection to the server. The background cat copies from it to the
    // client and the other one copies the client's output into it. bash is named explicitly
    // because /dev/tcp is a feature of that shell.
    o.env["KLQ_CONNECT_PROG"] = "exec bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(s.server.port()) +
                                "; cat <&3 & cat >&3'";
    RunResult r = s.run({"--create-dir=/via/program", k_device, k_remote}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "folder created: /via/program\n");

    RunOptions bad;
    // Exits at once without relaying a byte. Only a nonzero status is required, so the exact code
    // remains open.
    bad.env["KLQ_CONNECT_PROG"] = "exit 3";
    RunResult failed = s.run({"--create-dir=/never", k_device, k_remote}, bad);
    EXPECT_NE(failed.status, 0);
}

} // namespace
