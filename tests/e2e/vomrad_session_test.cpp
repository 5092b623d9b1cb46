// vomrad sessions driven by the scripted client (support/vomrad_client.h),
// with hand-made answers for the malformed cases.
#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "catalogue.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report_capture.h"
#include "session/authenticate.h"
#include "transfer/io.h"
#include "util/deploy.h"
#include "util/settings.h"
#include "vomrad_client.h"
#include "vomrad_fixture.h"

// Cases are written with designated initializers that leave the other
// members at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace vomra;
using namespace vomra::test;

namespace {

// Stands in front of the encrypted text on each line that the malformed-input test builds by hand.
// Some of those lines carry valid text after it and others a payload that cannot be decrypted, so
// the same constant serves the good and the bad ones.
const std::string k_prefix = k_line_prefix_text;
// Uses the same device number that stored_item() looks up and that the rename test writes into the
// catalogue. Change one of them and the lookups search a different device from the one the session
// acted on.
const std::string k_device = "--device-id=1234567890";

using Client = ScriptedClient;

// Gives each test its own running server and empty set of accounts, because gtest constructs a new
// fixture object per TEST_F. Tests therefore refer to their first account by the fixed number 1. A
// test that needs other server settings starts a second VomradServer locally and leaves this one
// idle.
class VomradSession : public ::testing::Test {
  protected:
    void SetUp() override {
        Initialize_generate_hash_for_send_msg();
        // A fatal assertion in SetUp makes gtest skip the test body, so a server that fails to
        // start gives one clear failure here and not a chain of connection errors.
        ASSERT_TRUE(server.started());
    }
    // A full login of `l`; returns the status lines after the answer.
    std::vector<std::string> login(Client &c, const Login &l, bool re_send = false) {
        // The order is fixed by the protocol: the server sends its challenge only after the
        // greeting, and the answer is computed from that challenge. Reading up to the challenge
        // also consumes the lines before it, so the returned list starts after the answer.
        c.open(l.user);
        c.lines_to_challenge();
        c.login(l, re_send);
        // The list ends with the line that settles the login: "@VOMRAD: OK", "@VOMRAD: EXIT" or an
        // "@ERROR" text. Callers rely on this when they look at back() to tell the outcomes apart.
        return c.lines_to_ok();
    }
    void expect_healthy() const { server.expect_healthy(); }

    // Declared ahead of the server, so it is constructed first and destroyed last; the capture is
    // in place for the server's whole lifetime.
    ReportCapture capture;
    VomradServer server;
};

using Lines = std::vector<std::string>;

// Runs each login on a connection of its own against three accounts with different key set-ups,
// then compares the log entries by index. Adding or moving a case shifts those indexes, so the
// checks after the loop must be adjusted with it.
TEST_F(VomradSession, LoginChecksAndStatusLines) {
    ASSERT_EQ(
        server.add_account({.user = "alice", .password = "pass word 1", .private_key = "my key 1"}).status,
        0);
    // Marked as a new account, which is why bob's expected lines begin with "au15swe" ahead of the
    // key type, while alice's do not.
    ASSERT_EQ(server.add_account({.user = "bob", .password = "bobpw", .new_account = true}).status, 0);
    // An account of type DEFAULT that also holds a private key and names a default key of its own.
    // The client proves the key "carolkey" correctly, so the refusal can come only from the
    // default key that differs.
    ASSERT_EQ(server
                  .add_account({.user = "carol",
                                .password = "cpw",
                                .private_key = "carolkey",
                                .key_type = "DEFAULT",
                                .default_key = "main-acct"})
                  .status,
              0);
    // `expected` is the complete list of status lines in order, so an additional line fails the
    // case as much as a missing one does.
    struct Case {
        const char *what;
        Login login;
        Lines expected;
    } cases[] = {
        {"password and private key",
         {.user = "alice", .password = "pass word 1", .key = "my key 1"},
         {"@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}},
        {"administrator",
         {.user = "alice", .password = "pass word 1", .key = "my key 1", .admin = true},
         {"@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}},
        {"wrong password",
         {.user = "alice", .password = "pass word 2", .key = "my key 1"},
         {"@ERROR: auth failed: invalid user name or password"}},
        {"wrong private key",
         {.user = "alice", .password = "pass word 1", .key = "my key 2"},
         {"@ERROR: auth failed: invalid private encryption key"}},
        {"no private key",
         {.user = "alice", .password = "pass word 1"},
         {"@ERROR: auth failed: private encryption key required"}},
        {"unknown user",
         {.user = "mallory", .password = "pass word 1"},
         {"@ERROR: auth failed: invalid user name or password"}},
        {"new account, default key",
         {.user = "bob", .password = "bobpw"},
         {"au15swe", "@VOMRAD KEY TYPE: DEFAULT", "@VOMRAD: OK"}},
        {"private key sent to a default-key account",
         {.user = "bob", .password = "bobpw", .key = "some key"},
         {"@ERROR: auth failed: the account has no private encryption key"}},
        // carol's default key is not her user name: the client's default key
        // (its user name) does not match.
        {"wrong default key",
         {.user = "carol", .password = "cpw", .key = "carolkey"},
         {"@ERROR: auth failed: invalid default key"}},
    };
    for (const Case &c : cases) {
        Client cl(server.port());
        EXPECT_EQ(login(cl, c.login), c.expected) << c.what;
        // rfind(text, 0) == 0 is a starts-with test. After a refusal nothing more may arrive: an
        // empty result means the server closed the connection directly after the error line.
        // Accepted sessions stay open at this point, so they are not read to the end.
        if (c.expected.back().rfind("@ERROR", 0) == 0) {
            EXPECT_EQ(read_to_eof(cl.fd()), "") << c.what;
        }
    }
    auto logins = server.log_texts("login");
    // Must be fatal, because the lines below index the vector. The connections run one after
    // another, so entry i belongs to cases[i].
    ASSERT_EQ(logins.size(), std::size(cases));
    EXPECT_EQ(logins[0], "ok user=alice code=0");
    EXPECT_EQ(logins[1], "ok user=alice code=0 admin");
    // The log is more specific than the answer on the wire. A client sees the same "invalid user
    // name or password" for a wrong password and for an unknown user, but here the reason is
    // recorded as the wrong password.
    EXPECT_EQ(logins[2], "failed user=alice code=0 reason=wrong password");
    EXPECT_EQ(logins[3], "failed user=alice code=0 reason=wrong private key");
    // Neither the password nor a key ever reaches the log.
    const std::string log = server.log();
    // Common fragments are searched where possible: "pass word" matches both the right password
    // "pass word 1" and the wrong "pass word 2", and "my key" matches both of alice's key texts.
    for (const char *secret : {"pass word", "my key", "bobpw", "carolkey"})
        EXPECT_EQ(log.find(secret), std::string::npos);
    expect_healthy();
}

// Assembles the login answer field by field, without the scripted client's login(), so that a
// single field can be altered while the rest stays valid. The first case sends correct fields and
// shows that the assembly itself is accepted; without it the two refusals would prove little.
TEST_F(VomradSession, HandMadeAnswersWithBadFields) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    // Taken from the deployment settings and not written out, so the accepted case follows
    // whatever identifier the build is configured with.
    const std::string cid = deploy::value(deploy::client_id);
    struct Case {
        const char *what;
        std::string client_id, marker;
        const char *expected;
    } cases[] = {
        {"the client identifier", cid, "", "@VOMRAD KEY TYPE: DEFAULT"},
        {"another client identifier", "00000000-0000-0000-0000-000000000000", "",
         "@ERROR: auth failed: unknown client"},
        {"another administrator marker", cid, "abcdef12345",
         "@ERROR: auth failed: invalid administrator marker"},
    };
    for (const Case &c : cases) {
        Client cl(server.port());
        cl.open();
        cl.lines_to_challenge();
        const std::string &ch = cl.challenge;
        // Fields are separated by single spaces, and the two spaces after the password hash
        // enclose an empty field that must stay. The administrator marker sits between "dedup" and
        // "stream": an empty marker gives "dedupstream", the altered one "dedupabcdef12345stream".
        std::string text = "alice " + generate_hash("pw", ch) + "  " + c.client_id + " dedup" + c.marker +
                           "stream " + generate_hash("alice", "alice");
        std::string coded;
        // The record is encrypted under the challenge of this very connection, so it has to be
        // rebuilt for each session and cannot be prepared outside the loop.
        encrypt_login_data(text, ch, coded, ch);
        // Zero announces the standard answer, which is a length followed by that many encrypted
        // bytes. A one here would announce the key-validation answer, a text line, as the
        // malformed-input cases show.
        write_int(cl.fd(), 0);
        write_int(cl.fd(), static_cast<int32_t>(coded.size()));
        write_buf(cl.fd(), coded.data(), coded.size());
        // The sub-account flag, zero for a first answer that stands by itself. It belongs to the
        // answer: the server waits for it before it judges the login, so leaving it out would
        // stall the session.
        write_int(cl.fd(), 0);
        // Compares just the first status line, enough to tell acceptance from refusal: an accepted
        // login starts with its key type.
        EXPECT_EQ(cl.line(), c.expected) << c.what;
    }
    expect_healthy();
}

// Uses a server of its own, since "--re-send" is a start-up setting. The same credentials are sent
// twice, first in the swapped order the server asks for and then unswapped, so the order of the
// proofs is the one difference between success and refusal.
TEST_F(VomradSession, ReSendSwapsTheKeyProofs) {
    VomradServer resend({"--re-send"});
    ASSERT_TRUE(resend.started());
    ASSERT_EQ(resend.add_account({.user = "alice", .password = "pw", .private_key = "the key"}).status, 0);
    const Login l{.user = "alice", .password = "pw", .key = "the key"};
    {
        Client c(resend.port());
        c.open();
        // The request comes ahead of the challenge, so a client knows the order wanted before it
        // has to compute its answer.
        EXPECT_EQ(c.lines_to_challenge().front(), "@RE-SEND");
        c.login(l, true);
        EXPECT_EQ(c.lines_to_ok(), (Lines{"@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}));
    }
    {
        // A client that ignores "@RE-SEND" sends the unswapped proofs.
        Client c(resend.port());
        c.open();
        c.lines_to_challenge();
        c.login(l, false);
        // The refusal names the private key, which shows that the unswapped proofs are still read
        // as a login and fail on the key check, not as a malformed answer.
        EXPECT_EQ(c.lines_to_ok(), (Lines{"@ERROR: auth failed: invalid private encryption key"}));
    }
}

// An account can name a second account, and the client then answers again for that one. The blocks
// cover an account with a sub-account, one without, and a first answer that is refused. Both
// accounts of the first pair share password and key, because the same credentials go into both
// answers.
TEST_F(VomradSession, SubAccountExchange) {
    // The key is sent with both answers, so both accounts hold it.
    ASSERT_EQ(
        server
            .add_account(
                {.user = "alice@corp", .password = "pw", .private_key = "bobs key", .sub_account = "bob"})
            .status,
        0);
    ASSERT_EQ(server.add_account({.user = "bob", .password = "pw", .private_key = "bobs key"}).status, 0);
    ASSERT_EQ(server.add_account({.user = "carol@corp", .password = "pw"}).status, 0);
    {
        // The server names "bob"; the client answers once more for bob.
        Client c(server.port());
        EXPECT_EQ(login(c, {.user = "alice@corp", .password = "pw", .key = "bobs key"}),
                  (Lines{"@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}));
        // The client code runs inside the test process and keeps its user name in the global
        // vomra::login, where the name sent by the server replaces the first one. The qualifier is
        // required: plain `login` here would find the fixture's member function.
        EXPECT_EQ(vomra::login.usrname, "bob");
    }
    {
        // No sub-account: int 0, the first answer stands.
        Client c(server.port());
        EXPECT_EQ(login(c, {.user = "carol@corp", .password = "pw"}),
                  (Lines{"@VOMRAD KEY TYPE: DEFAULT", "@VOMRAD: OK"}));
        EXPECT_EQ(vomra::login.usrname, "carol@corp");
    }
    {
        // A wrong password is refused before a sub-account is named.
        Client c(server.port());
        EXPECT_EQ(login(c, {.user = "alice@corp", .password = "wrong", .key = "bobs key"}),
                  (Lines{"@ERROR: auth failed: invalid user name or password"}));
        // The name is still the one the client started with, so the server disclosed no
        // sub-account to a login that failed.
        EXPECT_EQ(vomra::login.usrname, "alice@corp");
    }
    auto logins = server.log_texts("login");
    // One entry per connection, although the first session sent two answers. That entry carries
    // the name of the sub-account the session ended up with, not "alice@corp".
    ASSERT_EQ(logins.size(), 3u);
    EXPECT_EQ(logins[0], "ok user=bob code=0");
    expect_healthy();
}

// Runs account queries, configuration and logins against one account. The cases leave out the
// user, and the replies show that the default is alice. They depend on their order: the
// "--config-account" case changes the account, and the two cases after it expect the changed
// state.
TEST_F(VomradSession, KeyValidationAndConfigurationAnswers) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw", .new_account = true}).status, 0);
    struct Case {
        const char *what;
        Login login;
        Lines expected;
    } cases[] = {
        {"--val-key", {.password = "pw", .valkey = 1}, {"account verified: alice (key type DEFAULT)", "@VOMRAD: EXIT"}},
        {"--getacc-details",
         {.password = "pw", .valkey = 12},
         {"user: alice", "key type: DEFAULT", "new account: yes", "quota: none", "used: 0 bytes",
          "files: 0, folders: 0, versions: 0, size of the current versions: 0 bytes", "last backup: none",
          "@VOMRAD: EXIT"}},
        {"--val-key, wrong password",
         {.password = "px", .valkey = 1},
         {"@ERROR: auth failed: invalid user name or password"}},
        {"--validate",
         {.password = "pw", .config_acc = 32},
         {"au15swe", "@VOMRAD KEY TYPE: DEFAULT", "@VOMRAD: OK"}},
        {"--validate, wrong password",
         {.password = "p", .config_acc = 32},
         {"@ERROR: auth failed: invalid user name or password"}},
        // Configuring with a key gives the account that private key.
        {"--config-account with a key",
         {.password = "pw", .key = "new key", .config_acc = 28},
         {"au15swe", "@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}},
        {"--validate, other key",
         {.password = "pw", .key = "old key", .config_acc = 32},
         {"@ERROR: auth failed: invalid private encryption key"}},
        {"standard login with the configured key",
         {.password = "pw", .key = "new key"},
         {"au15swe", "@VOMRAD KEY TYPE: PRIVATE", "@VOMRAD: OK"}},
    };
    // Table order matters. Up to "--validate, wrong password" the account is of type DEFAULT; the
    // next case stores "new key". From then on "old key" is refused as an invalid private key and
    // "new key" logs in as PRIVATE. Run earlier, those last two cases would meet an account
    // without a key.
    for (const Case &c : cases) {
        Client cl(server.port());
        EXPECT_EQ(login(cl, c.login), c.expected) << c.what;
        // Sessions that end at their status lines close the connection.
        if (c.expected.back() != "@VOMRAD: OK" || c.login.config_acc) {
            // A configuration session ends even though its last line is "@VOMRAD: OK", hence the
            // second half of the condition. The standard login stays open for its arguments, and
            // reading it to the end would block.
            EXPECT_EQ(read_to_eof(cl.fd()), "") << c.what;
        }
    }
    // The configured key travels to the server and is stored there, but its text must not turn up
    // in the log.
    EXPECT_EQ(server.log().find("new key"), std::string::npos);
    expect_healthy();
}

// Sends argument lists through encryption and expects the log to give back exactly the same
// strings. The last vector is the demanding one: spaces, quotes, a backslash, a tab and non-ASCII
// bytes must survive both the transport and the log's own quoting.
TEST_F(VomradSession, LogsTheDecodedArgumentVector) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    const std::vector<std::vector<std::string>> vectors = {
        {"--server", "--attrib", "--share", "--save-time", "-vtrR", "-B32768", "--timeout=900",
         "--nick-name=NA", "--device-id=1234567890", "--inplace", ".", "pelmora/"},
        {"--server", "--sender", "--auth-list2", "-vnr", "--list-only", "-B32768", k_device, "--inplace",
         "--files-from=-", "--from0", "."},
        {"--server", "--files-from", "/list on server", "--from0",
         "--search-criteria=a \"quoted\"\\ name\ttab", ".", "pelmora/d\xC3\xA9j\xC3\xA0 vu"},
    };
    for (const auto &v : vectors) {
        Client c(server.port());
        login(c, {.password = "pw"});
        c.send_args(v);
        // An empty string means the list was accepted; a refusal would be returned here as its
        // "@ERROR" line.
        EXPECT_EQ(c.acceptance(), "");
        // Each starts a transfer, which ends when the client goes.
        shutdown(c.fd(), SHUT_WR);
        read_to_eof(c.fd());
    }
    // Compares the whole nested vector, so the number of sessions and their order are checked
    // together with the contents.
    EXPECT_EQ(server.logged_argvs(), vectors);
    expect_healthy();
}

// Each list breaks one rule of the argument syntax and must be refused with its own reason. The
// option names in the last two cases are valid and lack just their value.
TEST_F(VomradSession, RefusesArgumentListsItCannotParse) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    struct Case {
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {{"--sender", "."}, "the argument list does not start with --server"},
        {{"--server", "--sender"}, "no \".\" entry"},
        {{"--server", ".", "a", "b"}, "more than one path after \".\""},
        {{"--server", "stray", "."}, "argument 2 is not an option"},
        {{"--server", "--Bad_Name", "."}, "argument 2 is not an option"},
        {{"--server", "--files-from", "."}, "--files-from without a list name"},
        {{"--server", "--create-dir", "."}, "--create-dir without a value"},
    };
    for (const Case &c : cases) {
        Client cl(server.port());
        login(cl, {.password = "pw"});
        cl.send_args(c.args);
        // Positions in the reasons count from 1 with "--server" as the first: in {"--server",
        // "stray", "."} the offending entry has vector index 1 and is reported as argument 2.
        EXPECT_EQ(cl.acceptance(), std::string("@ERROR: argument list refused: ") + c.reason);
        EXPECT_EQ(read_to_eof(cl.fd()), "");
    }
    {
        // A line that is not a ciphertext under the login pair.
        Client cl(server.port());
        login(cl, {.password = "pw"});
        std::string coded;
        // A correctly encrypted first line is needed so that the error is pinned to the second
        // one. The message must then say argument 2, which shows that decryption is tracked line
        // by line.
        encrypt_params("--server", coded, true, aes_key_login_enc);
        cl.line_out(coded);
        cl.line_out("!!!not base64!!!");
        cl.line_out("");
        EXPECT_EQ(cl.acceptance(), "@ERROR: argument list refused: argument 2 cannot be decrypted");
    }
    auto violations = server.log_texts("violation");
    // One violation per refused list, plus one for the hand-sent lines above, which are not part
    // of the table.
    EXPECT_EQ(violations.size(), std::size(cases) + 1);
    expect_healthy();
}

// The item at `path` of the first account's device 1234567890 in the
// catalogue, as backups, restores and listings see it.
std::optional<vomrad::ItemRow> stored_item(const std::string &root, const std::string &path) {
    vomrad::Catalogue c;
    std::string err;
    // EXPECT and not ASSERT, because gtest's fatal assertions return without a value and do not
    // compile in a function that returns one. On failure the function goes on to the lookup, with
    // the error text already reported.
    EXPECT_TRUE(c.open_read_only(root, err)) << err;
    return c.find_item(1, "1234567890", path, err);
}

// Creates folders through sessions and then looks them up in the catalogue. The second case relies
// on the first: "docs//new/" is reduced to "/docs/new", which exists by then.
TEST_F(VomradSession, CreateDirActsOnTheItemTree) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    struct Case {
        std::string value;
        bool xml;
        std::string reply;
    } cases[] = {
        {"/docs/new", false, "folder created: /docs/new"},
        {"docs//new/", false, "@ERROR: unable to create folder /docs/new, reason: already exists"},
        {"/a/b/c", true, "<item op_status=\"success\" fname=\"/a/b/c\"/>"},
        {"/x&<y>\"", true, "<item op_status=\"success\" fname=\"/x&amp;&lt;y&gt;&quot;\"/>"},
        {"/../escape", false, "@ERROR: unable to create folder, reason: invalid path"},
        {"/", false, "@ERROR: unable to create folder, reason: invalid path"},
        {"/bad\nname", false, "@ERROR: unable to create folder, reason: invalid path"},
        {"/" + std::string(256, 'n'), false, "@ERROR: unable to create folder, reason: invalid path"},
    };
    for (const Case &c : cases) {
        Client cl(server.port());
        login(cl, {.password = "pw"});
        std::vector<std::string> args = {"--server", "--sender", "-vr", k_device, "--create-dir=" + c.value,
                                         ".",        "pelmora/"};
        // Inserted after index 0 because a list that does not start with "--server" is refused
        // before any operation runs.
        if (c.xml) args.insert(args.begin() + 1, "--xml-output");
        cl.send_args(args);
        // Holds for the invalid paths too. The argument list itself is well formed, so the session
        // is accepted and the path is judged later, in the reply.
        EXPECT_EQ(cl.acceptance(), "");
        // This reply is read with login_line(), whereas the rename test reads its reply with
        // plain_line(); keep the difference when moving cases between the two.
        EXPECT_EQ(cl.login_line(), c.reply) << c.value;
        EXPECT_EQ(read_to_eof(cl.fd()), "");
    }
    // Folders and the folders above them are items of the device.
    for (const char *d : {"/docs", "/docs/new", "/a", "/a/b", "/a/b/c", "/x&<y>\""}) {
        std::optional<vomrad::ItemRow> item = stored_item(server.root(), d);
        ASSERT_TRUE(item) << d;
        EXPECT_TRUE(item->is_dir) << d;
    }
    // "/../escape" must be rejected outright. Had the ".." been resolved at the root, the folder
    // would have been created under this name.
    EXPECT_FALSE(stored_item(server.root(), "/escape"));
    expect_healthy();
}

// Prepares a small item tree directly in the catalogue, renames through sessions and checks the
// tree afterwards. The cases share that tree, and each later one assumes the effect of the first
// two.
TEST_F(VomradSession, RenameActsOnTheItemTree) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    {
        // The block limits the lifetime of the writable catalogue handle, so it is gone before the
        // first session works on the same catalogue.
        vomrad::Catalogue c;
        std::string err;
        ASSERT_TRUE(c.open(server.root(), err)) << err;
        for (const char *d : {"/a", "/taken", "/trashed"})
            ASSERT_TRUE(c.put_folder(1, "1234567890", d, S_IFDIR | 0755, 1, err)) << err;
        vomrad::VersionRow v;
        // The size serves as a mark: the final check looks for 7 at the new path to show that it
        // is this file's version that moved.
        v.size = 7;
        v.mode = S_IFREG | 0644;
        ASSERT_TRUE(c.add_version(1, "1234567890", "/a/file", v, err)) << err;
        int64_t changed = 0;
        // Puts one folder in the trash, so the cases can show that a trashed item can be neither
        // renamed nor used as the target's parent, the latter being answered as if the folder did
        // not exist.
        ASSERT_TRUE(c.trash_tree(1, "1234567890", "/trashed", 5, changed, err)) << err;
    }
    struct Case {
        std::vector<std::string> paths;
        bool xml;
        std::string reply;
    } cases[] = {
        {{"--old-path=/a", "--new-path=/b"}, false, "item renamed: /a to /b"},
        {{"--old-path=/b/file", "--new-path=/b/renamed"},
         true,
         "<item op_status=\"success\" old_path=\"/b/file\" new_path=\"/b/renamed\"/>"},
        {{"--old-path=/a", "--new-path=/c"}, false, "@ERROR: unable to rename /a, reason: not found"},
        {{"--old-path=/b", "--new-path=/taken"},
         false,
         "@ERROR: unable to rename /b, reason: already exists"},
        {{"--old-path=/b", "--new-path=/missing/b"},
         false,
         "@ERROR: unable to rename /b, reason: the new folder does not exist"},
        {{"--old-path=/b", "--new-path=/trashed/b"},
         false,
         "@ERROR: unable to rename /b, reason: the new folder does not exist"},
        {{"--old-path=/trashed", "--new-path=/back"}, false, "@ERROR: unable to rename /trashed, reason: in the trash"},
        {{"--old-path=/b", "--new-path=/b/inner"},
         false,
         "@ERROR: unable to rename /b, reason: the new path lies inside the old path"},
        {{"--old-path=/b", "--new-path=/../b"},
         false,
         "@ERROR: unable to rename /b, reason: invalid new path"},
        {{"--old-path=/b"},
         false,
         "@ERROR: unable to rename, reason: --old-path and --new-path are both required"},
    };
    // Follow the tree while reading the table: "/a" becomes "/b", then "/b/file" becomes
    // "/b/renamed". That is why "/a" is not found in the third case. The refused renames leave
    // "/b" in place, so the cases after them can go on using it.
    for (const Case &c : cases) {
        Client cl(server.port());
        login(cl, {.password = "pw"});
        std::vector<std::string> args = {"--server", "--sender", k_device};
        if (c.xml) args.push_back("--xml-output");
        args.insert(args.end(), c.paths.begin(), c.paths.end());
        args.insert(args.end(), {".", "pelmora/"});
        cl.send_args(args);
        // Accepted even when "--new-path" is missing. The parser does not link the two options;
        // their pairing is checked by the operation, which reports it in the reply.
        EXPECT_EQ(cl.acceptance(), "");
        EXPECT_EQ(cl.plain_line(), c.reply) << c.paths[0];
        EXPECT_EQ(read_to_eof(cl.fd()), "");
    }
    // The file moved with its folder and kept its version.
    std::optional<vomrad::ItemRow> moved = stored_item(server.root(), "/b/renamed");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, 7);
    EXPECT_EQ(moved->versions, 1);
    EXPECT_FALSE(stored_item(server.root(), "/a"));
    EXPECT_FALSE(stored_item(server.root(), "/a/file"));
    // Still present because the rename onto it was refused; an overwrite would have shown up as a
    // success reply above.
    EXPECT_TRUE(stored_item(server.root(), "/taken"));
    expect_healthy();
}

// Starts one server per case and compares what a client sees before it logs in. The settings are
// given both as "--name value" and as "--name=value", and a repeated "--motd" yields one line per
// use, in the order given.
TEST_F(VomradSession, TestSettingsProduceTheirReplies) {
    struct Case {
        std::vector<std::string> settings;
        std::string greeting;
        Lines before_challenge; // lines up to and including the challenge or ending line
    } cases[] = {
        {{"--announce-version", "27"}, "@VOMRAD: 27", {"@VOMRAD: AUTHREQD "}},
        {{"--announce-version=31"}, "@VOMRAD: 31", {"@VOMRAD: AUTHREQD "}},
        {{"--error-reply", "maintenance until noon"}, "@VOMRAD: 29", {"@ERROR: maintenance until noon"}},
        {{"--exit-reply"}, "@VOMRAD: 29", {"@VOMRAD: EXIT"}},
        {{"--motd", "hello", "--motd=second line", "--re-send"},
         "@VOMRAD: 29",
         {"hello", "second line", "@RE-SEND", "@VOMRAD: AUTHREQD "}},
        // Encrypted status lines decrypt to the same texts.
        {{"--encrypt-status-lines", "--motd", "m", "--re-send"},
         "@VOMRAD: 29",
         {"m", "@RE-SEND", "@VOMRAD: AUTHREQD "}},
    };
    for (const Case &c : cases) {
        VomradServer s(c.settings);
        ASSERT_TRUE(s.started());
        Client cl(s.port());
        EXPECT_EQ(cl.open(), c.greeting);
        Lines got = cl.lines_to_challenge();
        // The emptiness test protects back(). A challenge differs from session to session, so its
        // length is checked and the line is then cut to its fixed start; after that the whole list
        // can be compared with the table.
        if (!got.empty() && got.back().rfind("@VOMRAD: AUTHREQD ", 0) == 0) {
            EXPECT_EQ(cl.challenge.size(), 32u);
            got.back() = "@VOMRAD: AUTHREQD ";
        } else {
            // With "--error-reply" and "--exit-reply" the session ends at that line, so there is
            // no challenge and the connection must already be closing.
            EXPECT_EQ(read_to_eof(cl.fd()), "");
        }
        EXPECT_EQ(got, c.before_challenge) << c.settings[0];
        EXPECT_EQ(s.stderr_text(), "");
    }
}

// Login answers are bound to the challenge, so a repeated challenge would let an old answer fit a
// new session. The test samples five sessions of one server.
TEST_F(VomradSession, EveryChallengeIsFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 5; ++i) {
        Client c(server.port());
        c.open();
        c.lines_to_challenge();
        // insert() reports false in `second` when the value is already in the set, so a repeat
        // fails at the session that received it.
        EXPECT_TRUE(seen.insert(c.challenge).second);
    }
}

// The settings test covers encrypted lines ahead of the challenge; this one covers the status
// lines after the answer, which must decrypt to the same texts an unencrypted session gives.
TEST_F(VomradSession, EncryptedStatusLinesAfterLogin) {
    VomradServer s({"--encrypt-status-lines"});
    ASSERT_TRUE(s.started());
    ASSERT_EQ(s.add_account({.user = "alice", .password = "pw", .new_account = true}).status, 0);
    Client c(s.port());
    c.open();
    c.lines_to_challenge();
    c.login({.password = "pw"}, false);
    // Each line is prefixed on the wire; line() decrypts it.
    EXPECT_EQ(c.lines_to_ok(), (Lines{"au15swe", "@VOMRAD KEY TYPE: DEFAULT", "@VOMRAD: OK"}));
}

// Malformed input at every stage of the opening: the server logs a violation,
// answers where a reply is due, ends that session, and goes on serving.
TEST_F(VomradSession, ViolationsAreLoggedAndNeverCrashTheServer) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    // A valid greeting and a valid module line, used to bring a session to the stage under test
    // before the malformed bytes follow.
    const std::string greeting = k_prefix + message_encrypt("@VOMRAD: 29[alice:H:-1") + "\n";
    const std::string module = k_prefix + message_encrypt("pelmora") + "\n";
    // Builds the four wire bytes of an integer as a string, so that cases can be put together with
    // +. The explicit length is needed because the bytes may be zero: le32(0) would otherwise be
    // an empty string.
    auto le32 = [](int32_t v) {
        unsigned char b[4];
        put_int32(b, v);
        return std::string(reinterpret_cast<char *>(b), 4);
    };
    // The bytes to send once the stage's preceding lines went out, what the
    // server answers after its stage lines, and the logged violation.
    enum Stage { Connect, Greeted, Challenged };
    // An empty `violation` means that nothing may be logged, as for an unknown module, which is a
    // proper request with a negative answer. The `bytes` may contain zero bytes; the case with
    // "bd3b\0e0d7\n" passes length 10 for that reason, since a plain literal would stop after
    // four.
    struct Case {
        Stage stage;
        std::string bytes;
        bool close_after; // half-close the connection after the bytes
        std::string reply;
        std::string violation; // start of the violation text
    } cases[] = {
        {Connect, "", true, "", "vomra: connection unexpectedly closed (0 bytes received so far)"},
        {Connect, "hello\n", false, "@ERROR: invalid greeting\n", "client greeting: not an encrypted line"},
        {Connect, k_prefix + "!!!!\n", false, "@ERROR: invalid greeting\n",
         "client greeting: not an encrypted line"},
        {Connect, k_prefix + message_encrypt("HELLO 29[a:b:1") + "\n", false, "@ERROR: invalid greeting\n",
         "client greeting: not a greeting"},
        {Connect, k_prefix + message_encrypt("@VOMRAD: 29[a:b:x") + "\n", false, "@ERROR: invalid greeting\n",
         "client greeting: not a greeting"},
        // A frame whose length field claims more bytes than it holds.
        {Connect, k_prefix + rs_carvanebase64("9999:0-abcdefghijklmnop", 23) + "\n", false,
         "@ERROR: invalid greeting\n", "client greeting: not an encrypted line"},
        {Connect, std::string(6000, 'A') + "\n", false, "@ERROR: protocol violation\n",
         "client greeting: line longer than 5119 bytes"},
        {Connect, std::string("bd3b\0e0d7\n", 10), false, "@ERROR: protocol violation\n",
         "client greeting: zero byte in the line"},
        {Connect, greeting.substr(0, 10), true, "",
         "vomra: connection unexpectedly closed (10 bytes received so far)"},
        {Greeted, "", true, "@VOMRAD: 29\n", "vomra: connection unexpectedly closed"},
        {Greeted, "garbage\n", false, "@VOMRAD: 29\n@ERROR: protocol violation\n",
         "module line: not an encrypted line"},
        {Greeted, k_prefix + message_encrypt("other") + "\n", false, "@VOMRAD: 29\n@ERROR: Unknown module\n",
         ""},
        {Challenged, "", true, "", "vomra: connection unexpectedly closed"},
        {Challenged, le32(0) + le32(-5), false, "@ERROR: protocol violation\n", "login answer: length -5"},
        {Challenged, le32(0) + le32(17), false, "@ERROR: protocol violation\n", "login answer: length 17"},
        {Challenged, le32(0) + le32(1 << 20), false, "@ERROR: protocol violation\n",
         "login answer: length 1048576"},
        {Challenged, le32(0) + le32(32) + "0123456789", true, "", "vomra: connection unexpectedly closed"},
        {Challenged, le32(0) + le32(32) + std::string(32, 'x') + le32(0), false,
         "@ERROR: protocol violation\n", "login answer: not the standard form"},
        {Challenged, le32(0) + le32(32) + std::string(32, 'x') + le32(7), false,
         "@ERROR: protocol violation\n", "sub-account flag 7"},
        {Challenged, le32(1) + std::string(6000, 'k') + "\n", false, "@ERROR: protocol violation\n",
         "key-validation answer: line longer than 5119 bytes"},
        {Challenged, le32(1) + "alice nodedup\n", false, "@ERROR: protocol violation\n",
         "key-validation answer: not its form"},
    };
    for (const Case &c : cases) {
        // The log accumulates over the cases, so the count before the session is also the index of
        // the first entry that the session adds.
        const size_t violations_before = server.log_texts("violation").size();
        int fd = connect_to(server.port());
        ASSERT_GE(fd, 0);
        std::string pre_reply;
        // The stages are declared in protocol order, which makes >= mean "at least this far":
        // Greeted sends the greeting, Challenged sends the greeting and the module line.
        if (c.stage >= Greeted) {
            ASSERT_EQ(write(fd, greeting.data(), greeting.size()), static_cast<ssize_t>(greeting.size()));
        }
        if (c.stage >= Challenged) {
            ASSERT_EQ(write(fd, module.data(), module.size()), static_cast<ssize_t>(module.size()));
            // Up to the end of the challenge line.
            while (std::count(pre_reply.begin(), pre_reply.end(), '\n') < 2) {
                char ch;
                ASSERT_EQ(read(fd, &ch, 1), 1);
                pre_reply += ch;
            }
            EXPECT_EQ(pre_reply.rfind("@VOMRAD: 29\n@VOMRAD: AUTHREQD ", 0), 0u);
        }
        if (!c.bytes.empty()) {
            ASSERT_EQ(write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
        }
        // Shuts down the sending direction alone, so the server meets an early end of input while
        // its reply can still be received.
        if (c.close_after) shutdown(fd, SHUT_WR);
        // Checks two things at once: the exact bytes of the answer, and that the server closes the
        // connection by itself, since the read returns only at the end of the stream.
        EXPECT_EQ(read_to_eof(fd), c.reply) << c.violation;
        close(fd);
        auto violations = server.log_texts("violation");
        if (c.violation.empty()) {
            EXPECT_EQ(violations.size(), violations_before) << "unexpected violation for " << c.bytes;
        } else {
            // Fatal because the next check indexes the entry that is expected to be new. The text
            // is compared by its start, which leaves room for details that follow.
            ASSERT_GT(violations.size(), violations_before) << c.violation;
            EXPECT_EQ(violations[violations_before].rfind(c.violation, 0), 0u)
                << violations[violations_before];
        }
    }
    // Still serving.
    Client c(server.port());
    // An ordinary login on the same server after the whole table shows that no malformed session
    // affected the ones that come later.
    EXPECT_EQ(login(c, {.password = "pw"}).back(), "@VOMRAD: OK");
    expect_healthy();
}

// Breaks the line format after a successful login and one good argument line. Unlike a list that
// cannot be parsed, which is refused with a reason, these sessions end without any reply; the
// cause appears in the log alone.
TEST_F(VomradSession, ViolationsDuringTheArgumentLines) {
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw"}).status, 0);
    struct Case {
        std::string bytes; // after the login, instead of the argument lines
        bool close_after;
        std::string violation;
    } cases[] = {
        {std::string(11000, 'A') + "\n", false, "argument line longer than 10923 bytes"},
        {std::string("abc\0\n", 5), false, "argument line: zero byte in the line"},
        {"", true, "vomra: connection unexpectedly closed"},
    };
    for (const Case &c : cases) {
        const size_t before = server.log_texts("violation").size();
        Client cl(server.port());
        login(cl, {.password = "pw"});
        std::string coded;
        // A valid first argument puts the server in the middle of the list, so the bytes that
        // follow are read as the next argument line.
        encrypt_params("--server", coded, true, aes_key_login_enc);
        cl.line_out(coded);
        cl.raw(c.bytes);
        if (c.close_after) shutdown(cl.fd(), SHUT_WR);
        EXPECT_EQ(read_to_eof(cl.fd()), "");
        auto v = server.log_texts("violation");
        ASSERT_GT(v.size(), before) << c.violation;
        EXPECT_EQ(v[before].rfind(c.violation, 0), 0u) << v[before];
    }
    expect_healthy();
}

// Stops the server while a session waits for its login answer. The stop must return 0, the client
// must see a plain end of stream with no further text, and the log must record both the server's
// stop and the end of the session.
TEST_F(VomradSession, StopsCleanlyWithASessionOpen) {
    Client c(server.port());
    c.open();
    c.lines_to_challenge();
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(read_to_eof(c.fd()), "");
    auto stopped = server.log_texts("stopped");
    EXPECT_EQ(stopped.size(), 1u);
    auto ends = server.log_texts("end");
    ASSERT_EQ(ends.size(), 1u);
    // 15 is SIGTERM: the open session was ended by that signal and did not finish by itself.
    EXPECT_NE(ends[0].find("signal=15"), std::string::npos) << ends[0];
}

} // namespace

namespace {

// Connects and sends nothing. With a timeout of one second the server has to give up on its own,
// so read_to_eof() returns without the test closing or shutting down anything; a server that
// waited forever would hang here.
TEST_F(VomradSession, SilentPeerTimesOut) {
    VomradServer s({"--timeout", "1"});
    ASSERT_TRUE(s.started());
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    EXPECT_EQ(read_to_eof(fd), "");
    close(fd);
    auto v = s.log_texts("violation");
    ASSERT_EQ(v.size(), 1u);
    // Compared by its start, since the rest of the message may vary.
    EXPECT_EQ(v[0].rfind("io timeout after", 0), 0u) << v[0];
}

// Allows a single session and no waiting, then opens a second connection while the first is held.
// `first` must stay in scope until the end, because its destruction could free the slot.
TEST_F(VomradSession, SessionsBeyondTheLimitAreRefusedWithAReason) {
    VomradServer s({"--max-sessions", "1", "--session-wait", "0"});
    ASSERT_TRUE(s.started());
    Client first(s.port());
    first.open();
    first.lines_to_challenge(); // the first session is being served
    // A bare connection that sends nothing. The refused session still gets the server's greeting
    // without having sent its own, so the reason arrives where a client looks for its first status
    // line.
    int fd = connect_to(s.port());
    ASSERT_GE(fd, 0);
    // The greeting, then the reason as the first status line.
    EXPECT_EQ(read_to_eof(fd), "@VOMRAD: 29\n@ERROR: the server is busy: all 1 sessions are in use; try again later\n");
    close(fd);
    auto refused = s.log_texts("refused");
    ASSERT_EQ(refused.size(), 1u);
    // The entry starts with the peer's address, whose port is chosen by the system and so cannot
    // be compared.
    EXPECT_EQ(refused[0].rfind("127.0.0.1:", 0), 0u) << refused[0];
    EXPECT_NE(refused[0].find(": the server is busy"), std::string::npos) << refused[0];
}

// One run of the program with its expected exit status. An empty `err` matches whatever is
// written, because each string starts with the empty string; the successful case is thus judged by
// its status.
struct CommandCase {
    std::vector<std::string> args;
    int status;
    std::string err; // start of standard error
};

TEST(VomradCommandLine, UsageAndAccounts) {
    TempDir dir;
    const std::string root = dir / "root";
    write_file(dir / "pw", "secret pw\n");
    // Starts with a UTF-8 byte-order mark and ends in a space and CRLF, as an editor might save
    // it. The file has to be accepted as a private key in this form.
    write_file(dir / "key", "\xEF\xBB\xBFthe private key \r\n");
    // Three characters, one below the minimum of four that the expected message states.
    write_file(dir / "short", "abc\n");
    // Contains line ends and nothing else, so the file exists but yields no password; the expected
    // error is the same as for a file that is absent.
    write_file(dir / "empty", "\n\n");
    const std::string bin = VOMRAD_BIN;
    RunResult help = run_program({bin, "--help"});
    EXPECT_EQ(help.status, 0);
    for (const char *knob : {"--announce-version", "--re-send", "--error-reply", "--exit-reply", "--motd",
                             "--encrypt-status-lines", "--fault", "close-mid-file", "account add"})
        EXPECT_NE(help.out.find(knob), std::string::npos) << knob;

    const std::vector<std::string> add = {bin, "account", "add", "--root", root};
    // Copies the common "account add" arguments and appends the case's own, leaving `add`
    // unchanged for the next use.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> v = add;
        v.insert(v.end(), extra.begin(), extra.end());
        return v;
    };
    // Status 1 stands for wrong usage, 2 for unusable password or key files and 3 for an account
    // that exists. The order matters at the end: alice is created by the last case but one and
    // refused as a duplicate by the last. The failing attempts before them must not leave an
    // account behind, or the creation would return 3.
    const CommandCase cases[] = {
        {{bin}, 1, "vomrad: no arguments"},
        {{bin, "--port", "0"}, 1, "vomrad: --root is required"},
        {{bin, "--root", root}, 1, "vomrad: --port is required"},
        {{bin, "--root", root, "--port", "65536"}, 1, "vomrad: invalid value for --port"},
        {{bin, "--root", root, "--port", "-1"}, 1, "vomrad: invalid value for --port"},
        {{bin, "--root", root, "--port", "0", "--bogus"}, 1, "vomrad: unknown option --bogus"},
        {{bin, "--root", root, "--port", "0", "--re-send=1"}, 1, "vomrad: --re-send takes no value"},
        {{bin, "--root", root, "--port"}, 1, "vomrad: --port needs a value"},
        {{bin, "--root", root, "--port", "0", "--motd", "a\nb"}, 1, "vomrad: invalid value for --motd"},
        {{bin, "account", "rename"}, 1, "vomrad: the account commands are add, list, remove, passwd and quota"},
        {{bin, "account", "remove"}, 1, "vomrad: --root is required"},
        {with({"--password-file", dir / "pw"}), 1, "vomrad: --user is required"},
        {with({"--user", "a b", "--password-file", dir / "pw"}), 1, "vomrad: --user: 1 to 255 bytes"},
        {with({"--user", std::string(256, 'u'), "--password-file", dir / "pw"}), 1,
         "vomrad: --user: 1 to 255 bytes"},
        {with({"--user", "alice", "--password-file", dir / "none"}), 2, "vomrad: no password in"},
        {with({"--user", "alice", "--password-file", dir / "empty"}), 2, "vomrad: no password in"},
        {with({"--user", "alice", "--password-file", dir / "pw", "--key-type", "OTHER"}), 1,
         "vomrad: invalid value for --key-type"},
        {with({"--user", "alice", "--password-file", dir / "pw", "--key-type", "PRIVATE"}), 1,
         "vomrad: --key-type PRIVATE needs --private-key-file"},
        {with({"--user", "alice", "--password-file", dir / "pw", "--private-key-file", dir / "short"}), 2,
         "Unable to proceed; private encryption key must be between 4 and 256 characters"},
        {with({"--user", "alice", "--password-file", dir / "pw", "--private-key-file", dir / "nokey"}), 2,
         "vomrad: no private key file"},
        {with({"--user", "alice", "--password-file", dir / "pw", "--private-key-file", dir / "key"}), 0, ""},
        {with({"--user", "alice", "--password-file", dir / "pw"}), 3, "vomrad: account alice exists already"},
    };
    for (const CommandCase &c : cases) {
        RunResult r = run_program(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << "\n" << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    }
    // The catalogue is the owner's only and holds no key.
    struct stat st {};
    ASSERT_EQ(stat((root + "/vomrad.db").c_str(), &st), 0);
    // Masking with 0777 drops the file-type bits from st_mode, so just the permissions are
    // compared: read and write for the owner, nothing for the others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Searches the raw file for the key's readable middle part, which is present in the key file
    // whatever is done with the mark and line end around it.
    EXPECT_EQ(read_file(root + "/vomrad.db").find("the private key"), std::string::npos);
}

} // namespace

namespace {

// The real client against the server: one folder made, renamed, and a wrong
// private key refused.
TEST(VomradWithClient, CreateDirRenameAndWrongKey) {
    VomradServer server;
    ASSERT_TRUE(server.started());
    ASSERT_EQ(server.add_account({.user = "alice", .password = "pw 1", .private_key = "key 1234"}).status, 0);
    TempDir dir;
    write_file(dir / "pw", "pw 1\n");
    write_file(dir / "key", "key 1234\n");
    // Runs the client program with the shared connection options, then the operation, then the
    // remote path. In the accepted runs `key` is the path of the key file, in the refused one the
    // text "other key". In "--password-file=" + dir / "pw" the / binds tighter than the +, so the
    // path is complete before it is appended.
    auto run = [&](std::vector<std::string> op, const std::string &key) {
        std::vector<std::string> argv = {VOMRAUTIL_BIN, "--password-file=" + dir / "pw", "--pvt-key=" + key,
                                         "--device-id=DV261234567890QZX700000000000",
                                         "--port=" + std::to_string(server.port())};
        argv.insert(argv.end(), op.begin(), op.end());
        argv.push_back("alice@127.0.0.1::home/");
        RunOptions o;
        // Removed so that settings in the developer's or build machine's environment cannot supply
        // a password or redirect the connection.
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
        return run_program(argv, o);
    };
    RunResult made = run({"--create-dir=/docs/new"}, dir / "key");
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "folder created: /docs/new\n");
    // Depends on the folder made by the run before, and uses a new process and a new session, so
    // the folder must have been stored.
    RunResult renamed = run({"--old-path=/docs/new", "--new-path=/docs/renamed"}, dir / "key");
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(renamed.out, "item renamed: /docs/new to /docs/renamed\n");
    vomrad::Catalogue c;
    std::string err;
    ASSERT_TRUE(c.open_read_only(server.root(), err)) << err;
    // The long device identifier given to the client reaches the server as its ten digits
    // "1234567890", and the item is stored under that short form. The logged argument vector
    // confirms it further down.
    std::optional<vomrad::ItemRow> renamed_dir = c.find_item(1, "1234567890", "/docs/renamed", err);
    ASSERT_TRUE(renamed_dir);
    EXPECT_TRUE(renamed_dir->is_dir);
    RunResult refused = run({"--create-dir=/x"}, "other key");
    // A refused login must show in the exit status as well as in the error text, so that scripts
    // calling the client can detect it.
    EXPECT_EQ(refused.status, 5);
    EXPECT_EQ(refused.err.rfind("@ERROR: auth failed: invalid private encryption key\n", 0), 0u)
        << refused.err;
    auto argvs = server.logged_argvs();
    // Three runs but two argument vectors: the refused client was turned away at login and did not
    // get as far as sending its arguments.
    ASSERT_EQ(argvs.size(), 2u);
    EXPECT_EQ(argvs[0].front(), "--server");
    EXPECT_NE(std::find(argvs[0].begin(), argvs[0].end(), "--create-dir=/docs/new"), argvs[0].end());
    EXPECT_NE(std::find(argvs[0].begin(), argvs[0].end(), "--device-id=1234567890"), argvs[0].end());
    EXPECT_EQ(server.stderr_text(), "");
}

} // namespace
