// The account web API end to end: the real vomrautil against vomra-webd over
// TLS with a certificate of the test PKI (trusted through SSL_CERT_FILE or
// SSL_CERT_DIR only), vomra-webd reading the catalogue of a real vomrad; the
// account run that follows a lookup goes to that vomrad. A scripted TLS peer
// stands in for front ends that answer wrongly.
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

#include "connect_proxy.h"
#include "run.h"
#include "session/socket.h"
#include "session/tls.h"
#include "test_pki.h"
#include "tls_peer.h"
#include "util/unique_fd.h"
#include "vomrad_fixture.h"
#include "webd_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace fs = std::filesystem;
using namespace vomra::test;

namespace {

// The backup and the restore share this one device id through the option list they have in common.
const std::string k_device = "--device-id=DV261234567890QZX700000000000";
// Blanks, "&", "+", "%" and a non-ASCII letter all need the form encoding.
const std::string k_password = "pass word&1+%\xc3\xa9";
// Site writes it to the "key" file with a newline after it, and alice is configured with that
// file, so later runs for her must present the same text.
const std::string k_key = "alice's private key";

const std::string k_lookup_ok = "\n<tree message=\"SUCCESS\" cmdUtilityServer=\"storage.test\" "
                                "cmdUtilityServerIP=\"127.0.0.1\" webApiServer=\"web.test\" "
                                "webApiServerIP=\"127.0.0.9\"/>\n\n";
// Standard error of a lookup whose reply cannot be used. The run still ends with 0, so the text is
// what tells failure from success.
const std::string k_retrieve_failed = "Unable to retrieve server address. Try again.\n\n";
// Printed when the TLS handshake fails. A query wraps this whole text, newlines included, in the
// desc attribute of an error element.
const std::string k_handshake_failed = "\nUnable to continue,reason: connect() failed\n";
// The query counterpart of the failed lookup text, also used when the front end stays silent until
// the timeout.
const std::string k_query_failed = "\nFailed to retreive information. Try again.\n\n";
// A configuration prints this after the message of the lookup that failed, so the tests expect the
// two texts joined in that order.
const std::string k_config_failed = "\nUnable to reach the server; account configuration has failed\n\n";

// A reference to one shared PKI, so certificates taken in different tests come from the same CA.
const TestPki &pki() {
    return TestPki::shared();
}

// The value of attribute `name` in an element.
std::string attribute(const std::string &text, const std::string &name) {
    // The blank before the name and the equals sign after it keep similar names apart:
    // "webApiServer" does not match inside webApiServerIP="...". The first match in the text wins.
    // The name goes into the pattern unescaped, so it must hold no regular expression characters.
    std::smatch m;
    if (std::regex_search(text, m, std::regex(" " + name + "=\"([^\"]*)\""))) return m[1];
    // A marker instead of an empty string, so that a missing attribute and an empty one such as
    // subAccount="" give different results.
    return "<none>";
}

// A vomrad with accounts, a vomra-webd over its catalogue, and the client's
// files. Accounts: alice (no private key yet), team@corp whose sub-account is
// carol, and carol.
struct Site {
    // Must be declared before webd: members are built in this order, and webd's initializer calls
    // vomrad.root(). Destruction runs the other way, so the front end goes before the server whose
    // catalogue it reads.
    VomradServer vomrad;
    WebdServer webd;
    TempDir files;

    // The certificate is fixed when the front end is built, so a test that needs another one
    // builds a new Site. The accounts are added in the body, after the front end has been
    // constructed, so it has to find accounts that are newer than itself.
    explicit Site(const CertPair &cert = pki().server())
        : webd(vomrad.root(), cert,
               {"--vomrad-name=storage.test", "--web-name=web.test", "--web-address=127.0.0.9"}) {
        EXPECT_EQ(vomrad.add_account({.user = "alice", .password = k_password}).status, 0);
        // The sub-account is named here and gets its own account below with the same password,
        // which lets the "team-pw" file serve both.
        EXPECT_EQ(
            vomrad.add_account({.user = "team@corp", .password = "team pw", .sub_account = "carol"}).status,
            0);
        EXPECT_EQ(vomrad.add_account({.user = "carol", .password = "team pw"}).status, 0);
        // The account was added without the newline, so a login from this file depends on the
        // client leaving the line end out of the password.
        write_file(files / "pw", k_password + "\n");
        write_file(files / "key", k_key + "\n");
        write_file(files / "wrong-key", "not alice's key\n");
        write_file(files / "team-pw", "team pw\n");
    }

    // vomrautil against this site; `env` is added to the site's client
    // environment (an empty value removes the variable).
    RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
        std::vector<std::string> argv{VOMRAUTIL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        RunOptions o;
        o.cwd = files.path;
        o.env = webd.client_env();
        // Values left in the environment of whoever runs the tests could supply a password, a
        // proxy or extra trusted certificates and change the results.
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY",    "KLQ_CONNECT_PROG",
                       "KLQ_TEMP_DIR", "SSL_CERT_DIR", "KLQ_WEB_FALLBACK_ADDRESS"};
        // Runs after the defaults are in place, so the caller's values win. A variable such as
        // KLQ_PASSWORD or SSL_CERT_DIR can then stand in both env and unset_env, and the tests
        // that pass one rely on the value in env taking effect.
        for (const auto &[k, v] : env) {
            if (v.empty()) {
                // Removing takes both steps: the erase drops the value the site would set, and
                // unset_env covers one inherited from the test process.
                o.env.erase(k);
                o.unset_env.push_back(k);
            } else {
                o.env[k] = v;
            }
        }
        return run_program(argv, o);
    }
    std::string pw() const { return "--password-file=" + files / "pw"; }
    // The port of vomrad, for runs that log in there. Lookups and queries go without it, since
    // they talk to the web port from the client environment.
    std::string port() const { return "--port=" + std::to_string(vomrad.port()); }
};

// Compares both streams in full, so an additional warning or blank line fails the test. The checks
// do not stop at the first failure, and a wrong status also shows what the client wrote to
// standard error.
void expect_run(const RunResult &r, int status, const std::string &out, const std::string &err,
                const std::string &what) {
    EXPECT_EQ(r.status, status) << what << "\n" << r.err;
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
}

// Lookup, configuration with a private key, validation, the two queries, and
// a backup and restore through the storage server the lookup named.
TEST(WebApi, AccountSetUpThenBackupToTheNamedServer) {
    Site s;
    RunResult lookup = s.run({"--getServerAddress", "alice", s.pw()});
    expect_run(lookup, 0, k_lookup_ok, "", "lookup");
    const std::string remote = "alice@" + attribute(lookup.out, "cmdUtilityServerIP") + "::home/";
    expect_run(s.run({"--server-address", "alice", "--password-file=" + s.files / "team-pw"}), 0, "",
               "\n<tree message=\"ERROR\" desc=\"invalid user name or password\"/>\n\n",
               "lookup, wrong password");

    // The state before configuration: keyType is DEFAULT and the counters are zero. The same query
    // is repeated later to see the type turn to PRIVATE and the counters grow.
    const std::string details_before =
        "\n<tree message=\"SUCCESS\" user=\"alice\" keyType=\"DEFAULT\" newAccount=\"no\" "
        "subAccount=\"\" files=\"0\" folders=\"0\" versions=\"0\" bytes=\"0\"/>\n\n";
    expect_run(s.run({"--getAccountDetails", "--user=alice", s.pw()}), 0, details_before, "", "details");

    // The configuration looks the account up and logs in to the vomrad it names.
    expect_run(s.run({"--config-account", "--enc-type=PRIVATE", "--pvt-key=" + s.files / "key",
                      "--user=alice", s.pw(), s.port()}),
               0, "", "", "configure");
    // The configure run prints nothing on success, so vomrad's own log is what shows that the key
    // arrived.
    std::vector<std::string> ops = s.vomrad.log_texts("operation");
    EXPECT_NE(std::find(ops.begin(), ops.end(), "private key configured for alice"), ops.end());

    expect_run(s.run({"--validate", "--user=alice", "--pvt-key=" + s.files / "key", s.pw(), s.port()}), 0, "",
               "", "validate");
    RunResult wrong =
        s.run({"--validate", "--user=alice", "--pvt-key=" + s.files / "wrong-key", s.pw(), s.port()});
    EXPECT_EQ(wrong.status, 5);
    // rfind with position 0 can match only at the start, so this is a prefix test. Whatever
    // follows the first line of the message is left open.
    EXPECT_EQ(wrong.err.rfind("@ERROR: auth failed: invalid private encryption key\n", 0), 0u) << wrong.err;

    // The password in its encoded form, made by the client's own encoder.
    RunResult enc = s.run({"--string-encode=" + k_password});
    // Fatal, unlike the checks around it, because the substr below assumes this prefix.
    ASSERT_EQ(enc.out.rfind("Encoded string=", 0), 0u) << enc.out;
    // The prefix has 15 characters and the output ends with a newline, so 16 characters are not
    // part of the value: an output of 40 characters holds an encoded password of 24.
    const std::string encoded = enc.out.substr(15, enc.out.size() - 16);
    // The password comes from the environment here instead of a file, and "--encode" goes with its
    // encoded form. A decoding error would show as a refused login without a keyType.
    RunResult details =
        s.run({"--getAccountDetails", "--user=alice", "--encode"}, {{"KLQ_PASSWORD", encoded}});
    EXPECT_EQ(attribute(details.out, "keyType"), "PRIVATE") << details.out << details.err;

    // Back up to the storage server the lookup named, restore, compare.
    const std::string src = s.files / "src";
    fs::create_directories(src);
    write_file(src + "/a.txt", "alpha\n");
    std::string big(100000, '\0');
    // i * 7 alone would repeat every 256 bytes. The slowly growing i / 251 shifts the pattern:
    // offset 0 holds 0, while offset 256 holds 1, since 1792 is a multiple of 256 and 256 / 251
    // adds 1. Data put back at the wrong offset is therefore likely to differ.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    write_file(src + "/big.bin", big);
    // The list holds absolute paths, which is why the backup below names "/" as its source.
    write_file(s.files / "list", src + "/a.txt\n" + src + "/big.bin\n");
    const std::vector<std::string> common{s.pw(), "--pvt-key=" + s.files / "key", k_device, s.port(),
                                          "--files-from=" + s.files / "list"};
    // Copies the common options and appends the operands, so the two transfers differ in nothing
    // but source and destination.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> a = common;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    RunResult backup = s.run(with({"/", remote}));
    EXPECT_EQ(backup.status, 0) << backup.err;
    RunResult restore = s.run(with({remote, s.files / "dest"}));
    EXPECT_EQ(restore.status, 0) << restore.err;
    EXPECT_EQ(read_file(s.files / "dest" + src + "/a.txt"), "alpha\n");
    EXPECT_EQ(read_file(s.files / "dest" + src + "/big.bin"), big);

    details = s.run({"--getAccountDetails", "--user=alice", s.pw()});
    EXPECT_EQ(attribute(details.out, "files"), "2") << details.out;
    EXPECT_EQ(attribute(details.out, "versions"), "2") << details.out;
    // The sizes before any compression or encryption: 6 bytes for "alpha" with its newline plus
    // 100000 for the big file, 100006 together.
    EXPECT_EQ(attribute(details.out, "bytes"), std::to_string(6 + big.size())) << details.out;

    expect_run(s.run({"--getSubAccounts", "--user=team@corp", "--password-file=" + s.files / "team-pw"}), 0,
               "\n<tree message=\"SUCCESS\" user=\"team@corp\" count=\"1\">\n"
               "<account user=\"carol\" keyType=\"DEFAULT\"/>\n</tree>\n\n",
               "", "sub-accounts");
    // A refusal from the front end is its reply, printed like any other.
    expect_run(s.run({"--getSubAccounts", "--user=carol", "--password-file=" + s.files / "pw"}), 0,
               "\n<tree message=\"ERROR\" desc=\"invalid user name or password\"/>\n\n", "",
               "sub-accounts, wrong password");

    // The front end's log names requests and users, never a password.
    const std::string log = s.webd.stderr_text();
    // Shows that the log has content. With an empty log the searches for secrets below would pass
    // without proving anything.
    EXPECT_NE(log.find("user=alice"), std::string::npos) << log;
    // A password could show up plain, with "+" for the blank as in a form or URL, as the query's
    // "pwd=" parameter, or in the client's encoded form, so each spelling is searched for.
    for (const std::string &secret :
         {std::string("pass word"), std::string("pass+word"), std::string("team pw"), std::string("team+pw"),
          std::string("pwd="), encoded})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
    s.vomrad.expect_healthy();
}

// The web API through the CONNECT proxy the session tests use; a proxy that
// refuses is tried around once for "--getServerAddress" and the queries.
TEST(WebApi, ThroughConnectProxy) {
    Site s;
    const int web = s.webd.port();
    {
        // Each proxy lives in its own block and is gone before the next one starts. Its port goes
        // to the client through the option or the environment.
        ConnectProxy p(web, "HTTP/1.0 200 Connection established", "", "localhost");
        expect_run(
            s.run({"--getServerAddress", "alice", s.pw(), "--proxy=127.0.0.1:" + std::to_string(p.port)}), 0,
            k_lookup_ok, "", "lookup through the proxy");
        // The client must hand the proxy the host name, not an address it resolved itself. The
        // test stops at the end of the request line, so headers after it are free.
        EXPECT_EQ(p.seen_request.rfind("CONNECT localhost:" + std::to_string(web) + " HTTP/1.0\r\n", 0), 0u)
            << p.seen_request;
    }
    {
        // "proxyuser:proxy pass" in base64, made with: printf 'proxyuser:proxy pass' | openssl base64
        ConnectProxy p(web, "HTTP/1.0 200 OK", "cHJveHl1c2VyOnByb3h5IHBhc3M=", "localhost");
        // The credentials contain a blank and end at the "@", so this also checks how the client
        // splits user, password, host and port.
        RunResult r = s.run({"--getAccountDetails", "--user=alice", s.pw()},
                            {{"KLQ_PROXY", "proxyuser:proxy pass@127.0.0.1:" + std::to_string(p.port)}});
        EXPECT_EQ(attribute(r.out, "user"), "alice") << r.out << r.err;
    }
    // The refusal is reported on standard error even when the direct attempt then succeeds, so it
    // is part of the expected text in all three cases below.
    const std::string refused = "bad response from proxy -- HTTP/1.0 407 Proxy Authentication Required\n";
    {
        ConnectProxy p(web, "HTTP/1.0 407 Proxy Authentication Required", "", "localhost");
        expect_run(
            s.run({"--getServerAddress", "alice", s.pw(), "--proxy=127.0.0.1:" + std::to_string(p.port)}), 0,
            k_lookup_ok, refused, "refusing proxy, then directly");
    }
    {
        ConnectProxy p(web, "HTTP/1.0 407 Proxy Authentication Required", "", "localhost");
        // The same lookup and the same refusal as above, but "--server-address" ends with the
        // failure where "--getServerAddress" goes on to connect directly.
        expect_run(
            s.run({"--server-address", "alice", s.pw(), "--proxy=127.0.0.1:" + std::to_string(p.port)}), 0,
            "", refused + "\nFailed to connect. Verify proxy details\n", "refusing proxy, no direct try");
    }
    {
        ConnectProxy p(web, "HTTP/1.0 407 Proxy Authentication Required", "", "localhost");
        RunResult r = s.run({"--getSubAccounts", "--user=team@corp", "--password-file=" + s.files / "team-pw",
                             "--proxy=127.0.0.1:" + std::to_string(p.port)});
        EXPECT_EQ(r.err, refused);
        EXPECT_EQ(attribute(r.out, "count"), "1") << r.out;
    }
}

// A front end whose certificate cannot be verified is refused at the
// handshake, whatever the request; the test CA is trusted through either of
// the TLS library's variables and nothing else.
TEST(WebApi, UnverifiedFrontEndsAreRefused) {
    struct Case {
        const char *what;
        // What the front end presents. The last case presents the good certificate and takes the
        // trust away from the client instead.
        CertPair cert;
        // Goes to Site::run, where the empty SSL_CERT_FILE means that the variable is removed.
        std::map<std::string, std::string> env;
    } cases[] = {
        {"validity ended", pki().expired(), {}},
        {"certificate for another host name", pki().other_name(), {}},
        {"self-signed certificate", pki().self_signed(), {}},
        {"issuer not trusted", pki().server(), {{"SSL_CERT_FILE", ""}}},
    };
    for (const Case &c : cases) {
        Site s(c.cert);
        expect_run(s.run({"--getServerAddress", "alice", s.pw()}, c.env), 0, "", k_handshake_failed, c.what);
        expect_run(s.run({"--getSubAccounts", "--user=alice", s.pw()}, c.env), 0, "",
                   "\n<tree message=\"ERROR\" desc=\"" + k_handshake_failed + "\"/>\n\n", c.what);
        // The lookup comes first in a configuration, so its handshake error is printed before the
        // configuration's own message.
        expect_run(s.run({"--config-account", "--enc-type=DEFAULT", "--user=alice", s.pw(), s.port()}, c.env),
                   0, "", k_handshake_failed + k_config_failed, c.what);
        EXPECT_EQ(s.webd.stderr_text(), "") << c.what << ": no request reached the front end";
        // An empty list shows that the failed lookup also kept the client from starting the
        // account run on vomrad.
        EXPECT_TRUE(s.vomrad.logged_argvs().empty()) << c.what;
    }
    Site s;
    // The file variable has to go, or the site's default trust would make this pass whatever the
    // directory holds.
    expect_run(s.run({"--getServerAddress", "alice", s.pw()},
                     {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", pki().ca_dir()}}),
               0, k_lookup_ok, "", "trusted through SSL_CERT_DIR");
}

// Front ends that answer wrongly, played by a scripted TLS peer: the client
// prints the documented failure and ends with 0, never crashes or hangs.
// The first rows also check the requests byte for byte.
TEST(WebApi, MalformedOrHostileReplies) {
    TempDir files;
    write_file(files / "pw", "secret pw\n");
    const std::string user = "--user=bob&co";
    // "&" becomes %26 so that it cannot end the field, and the blank becomes "+". That makes 36
    // bytes, the Content-Length of the lookup; the line end sent after the body is not counted.
    const std::string body = "username=bob%26co&password=secret+pw";
    auto lookup_request = [&](const std::string &host) {
        return "POST /cgi-bin/get_vomra_server_ip.pl HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body + "\r\n";
    };
    // The query carries the same two values in the request line and has no body, hence no
    // Content-Length.
    const std::string query_request =
        "POST http:///klq/getSubAccounts?uid=bob%26co&pwd=secret+pw HTTP/1.1\r\n"
        "Host: localhost\r\nConnection: Close\r\n\r\n";
    // The client does not pass this on as it is. It prints the attributes under other names and in
    // another order: cmdUtilServerDNS, third here, comes out as cmdUtilityServer right after the
    // message.
    const std::string ok_reply =
        "<tree message=\"SUCCESS\" webApiServerDNS=\"w.test\" cmdUtilServerIP=\"10.9.9.9\" "
        "cmdUtilServerDNS=\"c.test\" webApiServerIP=\"10.9.9.8\" />";
    const std::string ok_out =
        "\n<tree message=\"SUCCESS\" cmdUtilityServer=\"c.test\" cmdUtilityServerIP=\"10.9.9.9\" "
        "webApiServer=\"w.test\" webApiServerIP=\"10.9.9.8\"/>\n\n";
    const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n";
    enum Kind { lookup, query, configure };
    // How the peer sends the reply: in one write, one write per byte, not at all with an immediate
    // close, or not at all while the connection stays open.
    enum Delivery { whole, byte_by_byte, close_at_once, stay_silent };
    struct Case {
        const char *what;
        Kind kind;
        std::string reply;
        Delivery delivery;
        // The exact expected output streams. There is no status field because every row must end
        // with 0, failures included.
        std::string out, err;
        std::string request;                    // expected request text ("" : not checked)
        // The key "timeout" is an exception: the loop below turns it into a "--timeout" option
        // instead of a variable.
        std::map<std::string, std::string> env; // added client environment
    } cases[] = {
        {"lookup", lookup, http + ok_reply, whole, ok_out, "", lookup_request("localhost"), {}},
        {"query",
         query,
         http + "<tree message=\"SUCCESS\">\n<account user=\"x\"/>\n</tree>\n",
         whole,
         "\n<tree message=\"SUCCESS\">\n<account user=\"x\"/>\n</tree>\n\n",
         "",
         query_request,
         {}},
        {"unresolvable host: the fallback address",
         lookup,
         http + ok_reply,
         whole,
         ok_out,
         "",
         lookup_request("127.0.0.1"),
         {{"KLQ_WEB_HOST", "web..invalid"}, {"KLQ_WEB_FALLBACK_ADDRESS", "127.0.0.1"}}},
        {"reply in one-byte records", lookup, http + ok_reply, byte_by_byte, ok_out, "", "", {}},
        {"attributes before webApiServerDNS are missed",
         lookup,
         http + "<tree cmdUtilServerIP=\"1.2.3.4\" webApiServerDNS=\"w\" cmdUtilServerDNS=\"c\" "
                "webApiServerIP=\"a\" />",
         whole,
         "",
         k_retrieve_failed,
         "",
         {}},
        {"a value ends at a blank",
         lookup,
         http + "<tree webApiServerDNS=\"web host\" cmdUtilServerIP=\"1.2.3.4\" cmdUtilServerDNS=\"c\" "
                "webApiServerIP=\"a\" />",
         whole,
         "\n<tree message=\"SUCCESS\" cmdUtilityServer=\"c\" cmdUtilityServerIP=\"1.2.3.4\" "
         "webApiServer=\"web "
         "webApiServerIP=\"a\"/>\n\n",
         "",
         "",
         {}},
        {"refusal with a description",
         lookup,
         http + "<tree message=\"FAILURE\" desc=\"account locked\"/>",
         whole,
         "",
         "\n<tree message=\"ERROR\" desc=\"account locked\"/>\n\n",
         "",
         {}},
        {"refusal without a description",
         lookup,
         http + "<tree message=\"FAILURE\"/>",
         whole,
         "",
         k_retrieve_failed,
         "",
         {}},
        {"binary garbage",
         lookup,
         std::string("HTTP/1.1 500 \x01\x02\r\n\r\n\xff\xfe") + '\0' + "\x80<tre",
         whole,
         "",
         k_retrieve_failed,
         "",
         {}},
        {"closed without a reply", lookup, "", close_at_once, "", k_retrieve_failed, "", {}},
        {"two megabytes without an answer",
         lookup,
         std::string(2 << 20, 'x'),
         whole,
         "",
         k_retrieve_failed,
         "",
         {}},
        {"a storage server that is no host name",
         configure,
         http + "<tree webApiServerDNS=\"w\" cmdUtilServerIP=\"x::pelmora/../y\" cmdUtilServerDNS=\"c\" "
                "webApiServerIP=\"a\" />",
         whole,
         "",
         k_retrieve_failed + k_config_failed,
         "",
         {}},
        {"query element never closed",
         query,
         http + "<tree message=\"SUCCESS\"><account user=\"a\"/><account",
         whole,
         "\n<tree message=\"SUCCESS\"><account user=\"a\"/>\n\n",
         "",
         "",
         {}},
        {"query without an element", query, http + "<html>busy</html>", whole, "", k_query_failed, "", {}},
        {"query element without an end",
         query,
         http + "<tree message=\"SUCCESS\"",
         whole,
         "",
         k_query_failed,
         "",
         {}},
        {"silent front end", query, "", stay_silent, "", k_query_failed, "", {{"timeout", "1"}}},
    };
    for (const Case &c : cases) {
        // Filled in by the peer's handler, so it may be read only after peer.join().
        std::string request;
        TlsPeer peer(pki().server().cert, pki().server().key, [&](SSL *ssl) {
            // The request is read before the delivery is chosen, so even the peer that closes at
            // once has taken the client's request first.
            request = tls_read_up_to(ssl, 4096);
            if (c.delivery == close_at_once) return;
            if (c.delivery == stay_silent) {
                // Blocks for one more byte or the end of the connection. Returning here would
                // close the connection and turn the silent peer into one that closes at once.
                tls_read_up_to(ssl, 1); // until the client gives up
            } else if (c.delivery == byte_by_byte) {
                // Separate writes put each byte in a TLS record of its own, so the client has to
                // assemble its reply over many reads.
                for (char ch : c.reply)
                    tls_write(ssl, std::string(1, ch));
            } else {
                tls_write(ssl, c.reply);
            }
        });
        std::vector<std::string> argv{VOMRAUTIL_BIN, "--password-file=" + files / "pw"};
        if (c.kind == lookup) argv.insert(argv.end(), {"--getServerAddress", "bob&co"});
        if (c.kind == query) argv.insert(argv.end(), {"--getSubAccounts", user});
        // This test runs no vomrad. The configure row must already fail at the lookup, so the port
        // is not meant to be reached.
        if (c.kind == configure)
            argv.insert(argv.end(), {"--config-account", "--enc-type=DEFAULT", user, "--port=1"});
        RunOptions o;
        o.env = pki().trust_env();
        // The name the peer's certificate is checked against. The fallback row replaces it with a
        // name that cannot be resolved.
        o.env["KLQ_WEB_HOST"] = "localhost";
        o.env["KLQ_WEB_PORT"] = std::to_string(peer.port());
        for (const auto &[k, v] : c.env)
            if (k == "timeout")
                argv.push_back("--timeout=" + v);
            else
                o.env[k] = v;
        o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "SSL_CERT_DIR"};
        // Generous next to the one second timeout of the silent row, so a run that reaches this
        // limit counts as hanging.
        o.timeout_seconds = 30;
        RunResult r = run_program(argv, o);
        // Has to come before the comparison, since the handler may still be at work when the
        // client has ended.
        peer.join();
        expect_run(r, 0, c.out, c.err, c.what);
        if (!c.request.empty()) {
            std::string expected = c.request;
            // The client sends its request as a block of 4096 bytes, the text followed by zero
            // bytes, so the expected text is padded to match. A request without the padding would
            // fail here.
            expected.resize(4096, '\0');
            EXPECT_EQ(request, expected) << c.what;
        }
    }
}

// vomra-webd answers requests it does not serve with an error element and
// stays up; it refuses to start without a usable catalogue or certificate.
TEST(WebApi, FrontEndRefusesWhatItDoesNotServe) {
    Site s;
    // The reply, read until it ends with `body` (the front end may go on
    // waiting for the rest of a refused request) or the connection ends.
    auto exchange = [&](const std::string &request, const std::string &body) {
        vomra::TlsContext ctx = vomra::make_tls_client_context(pki().ca());
        vomra::unique_fd fd = vomra::open_socket_out("127.0.0.1", s.webd.port(), "", 0);
        // The connection goes to the address, but the certificate is checked for "localhost". The
        // connection, the socket and the context are released in the reverse order of their
        // creation.
        vomra::TlsConnection ssl = vomra::tls_connect(ctx.get(), fd.get(), "localhost");
        // This text matches none of the expected statuses, so a failed handshake shows up as a
        // failed case with a readable reason.
        if (!ssl) return std::string("no handshake");
        vomra::tls_write_all(ssl.get(), request.data(), request.size());
        std::string reply;
        // The length is tested first because the subtraction would wrap around on a shorter reply.
        // The body must not be empty, or the loop would end before reading anything.
        while (reply.size() < body.size() ||
               reply.compare(reply.size() - body.size(), body.size(), body) != 0) {
            // One byte at a time, so the loop stops right at the end of the body. Asking for more
            // could block on a connection the front end keeps open.
            std::string piece = tls_read_up_to(ssl.get(), 1);
            if (piece.empty()) break;
            reply += piece;
        }
        return reply;
    };
    struct Case {
        std::string request, status, body;
    } cases[] = {
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 ",
         "<tree message=\"ERROR\" desc=\"the request cannot be served\"/>\n"},
        {"GET /klq/getSubAccounts?uid=alice HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 404 ",
         "<tree message=\"ERROR\" desc=\"unknown request\"/>\n"},
        {"POST /cgi-bin/get_vomra_server_ip.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: 13\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\n\r\nusername=alice",
         "HTTP/1.1 400 ", "<tree desc=\"user name and password are required\" message=\"FAILURE\"/>\n"},
        {"POST /cgi-bin/get_vomra_server_ip.pl HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
         "100000\r\n\r\n" +
             std::string(100000, 'x'),
         "HTTP/1.1 413 ", "<tree message=\"ERROR\" desc=\"the request cannot be served\"/>\n"},
    };
    for (const Case &c : cases) {
        std::string reply = exchange(c.request, c.body);
        // Status at the start, body at the end; the headers between them are not checked.
        EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.request << "\n" << reply;
        EXPECT_TRUE(reply.size() >= c.body.size() &&
                    reply.compare(reply.size() - c.body.size(), c.body.size(), c.body) == 0)
            << c.request << "\n"
            << reply;
    }
    // A complete lookup after the refused requests shows that none of them stopped or jammed the
    // front end.
    expect_run(s.run({"--getServerAddress", "alice", s.pw()}), 0, k_lookup_ok, "", "still serving");
    EXPECT_EQ(s.webd.stop(), 0);
    // Sanitizer reports carry this word. Reading the log after the stop includes errors reported
    // during shutdown, such as leaks.
    EXPECT_EQ(s.webd.stderr_text().find("Sanitizer"), std::string::npos) << s.webd.stderr_text();

    // A directory without a catalogue, for the first start below.
    TempDir empty;
    struct Start {
        std::vector<std::string> args;
        // 1 for options that are missing or malformed, 11 for a catalogue or certificate that
        // cannot be used. The second row gets 11 by passing a certificate file as the key.
        int status;
        // A prefix, because two of the messages go on with details that are not fixed here.
        std::string err_prefix;
    } starts[] = {
        {{"--root", empty.path, "--port", "0", "--cert", pki().server().cert, "--key", pki().server().key},
         11,
         "vomra-webd: cannot read the catalogue: "},
        {{"--root", s.vomrad.root(), "--port", "0", "--cert", pki().server().cert, "--key",
          pki().other_name().cert},
         11,
         "vomra-webd: cannot use the certificate "},
        {{"--root", s.vomrad.root(), "--port", "0"}, 1, "vomra-webd: --cert and --key are required\n"},
        {{"--root", s.vomrad.root(), "--port", "0", "--cert", "c", "--key", "k", "--vomrad-address", "a b"},
         1,
         "vomra-webd: --vomrad-address must be a host name or address\n"},
    };
    for (const Start &st : starts) {
        std::vector<std::string> argv{VOMRA_WEBD_BIN};
        argv.insert(argv.end(), st.args.begin(), st.args.end());
        // Runs the program directly instead of through WebdServer, since these starts are expected
        // to end by themselves.
        RunResult r = run_program(argv);
        EXPECT_EQ(r.status, st.status) << r.err;
        EXPECT_EQ(r.err.rfind(st.err_prefix, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
