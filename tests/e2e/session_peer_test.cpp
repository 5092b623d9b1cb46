// The session opening against a scripted peer: server behaviour that vomrad
// does not produce on its own (other greeting versions, "@RE-SEND", an OK
// line with a trailing blank, garbage, over-long lines, closing at each step),
// and the password typed on a terminal.
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "../unit/kat_fixture.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "run.h"
#include "session/authenticate.h"
#include "transfer/wire.h"
#include "util/deploy.h"

using namespace vomra;
using namespace vomra::test;

namespace {

// message_line() strips this prefix with a fixed substr(8), so its length and that 8 must change
// together. The "undecryptable line" case sends it before text that cannot be decoded, which gets
// the client past the prefix test and into decryption.
const std::string k_prefix = "bd3be0d7";

// One connection's server side, driven by a test script.
struct Peer {
    // Set from accept() and closed by ScriptedServer once the script returns. Peer itself does not
    // close it, so a script ends the connection simply by returning.
    int fd = -1;
    bool closed = false;

    // Reads one byte at a time so that nothing after the newline is consumed: binary integers
    // follow text lines on the same descriptor, and a buffered read would swallow them. The
    // newline is dropped. On end of stream or a read error it returns false, with the partial line
    // left in out.
    bool line(std::string &out) {
        out.clear();
        char c;
        while (true) {
            ssize_t n = read(fd, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') return true;
            out += c;
        }
    }
    // Drops the success flag, so an empty line and a closed connection both come back as "".
    // Scripts that call it without using the result are only waiting for the client to speak
    // before they answer.
    std::string line() {
        std::string l;
        line(l);
        return l;
    }
    void send(const std::string &s) { (void)!write(fd, s.data(), s.size()); }
    // Gives -999 when four bytes do not arrive. login_answer() then takes a length of -999 as
    // unusable and returns an empty text, so a client that hangs up early shows as a failed
    // comparison and not as a blocked script.
    int32_t read_int() {
        const std::string b = read_up_to(fd, 4);
        return b.size() == 4 ? get_int32(reinterpret_cast<const unsigned char *>(b.data())) : -999;
    }
    std::string read_bytes(size_t n) { return read_up_to(fd, n); }
    void send_int(int32_t v) {
        unsigned char b[4];
        put_int32(b, v);
        send(std::string(reinterpret_cast<char *>(b), 4));
    }
    // A prefixed line under the message pair, decrypted.
    std::string message_line() {
        std::string l = line();
        // A line without the prefix is returned inside a marker text, so the comparison in the
        // test prints what really arrived.
        if (l.rfind(k_prefix, 0) != 0) return "<not prefixed: " + l + ">";
        std::string coded = l.substr(8), plain;
        // This key is a global, unlike the login key, which is derived from the challenge.
        // opening() runs Initialize_generate_hash_for_send_msg() before its first call of this
        // method, and a new script that calls it should keep that order.
        decrypt_command_parameter(coded, plain, true, aes_key_decode_send_buf);
        return plain;
    }
    // The standard login answer after the challenge: its text.
    std::string login_answer(const std::string &challenge, int *code) {
        *code = read_int();
        int32_t n = read_int();
        // The length comes from the wire and sizes the read that follows, so it is bounded first.
        // After this early return the rest of the answer is still unread, and later reads on the
        // connection would be out of step.
        if (n <= 0 || n > 100000) return "";
        std::string coded = read_bytes(static_cast<size_t>(n));
        AesKey dec;
        // The challenge fills both key inputs and only the last output is requested. arguments()
        // derives the same key, so a script must pass both methods the challenge that it sent.
        derive_aes_keys(challenge, challenge, nullptr, &dec);
        std::string plain(coded.size(), '\0');
        dec.ecb(reinterpret_cast<const unsigned char *>(coded.data()), reinterpret_cast<unsigned char *>(plain.data()),
                coded.size());
        // Has to be consumed even though its value is not used: otherwise these four bytes would
        // become the start of the first argument line.
        read_int(); // sub-account int
        // Cuts the text at the first NUL, which drops whatever fills up the last cipher block.
        // Without a NUL, find() gives npos and the whole text is kept.
        return plain.substr(0, plain.find('\0'));
    }
    // Argument lines until the empty line, decrypted with the login pair.
    std::vector<std::string> arguments(const std::string &challenge) {
        AesKey dec;
        derive_aes_keys(challenge, challenge, nullptr, &dec);
        std::vector<std::string> args;
        std::string l;
        // Each line is decrypted separately. A closed connection ends the loop just as the empty
        // line does, so a short list may mean that the client left early.
        while (line(l) && !l.empty()) {
            std::string plain;
            decrypt_command_parameter(l, plain, true, dec);
            args.push_back(plain);
        }
        return args;
    }
};

// Listens on a free loopback port; the script runs on the first connection.
struct ScriptedServer {
    int listener = -1;
    int port = 0;
    std::thread thread;
    // The socket is already listening when the constructor returns, so port is valid and a client
    // may connect before the thread reaches accept().
    ScriptedServer(std::function<void(Peer &)> script) {
        listener = listen_loopback(port);
        EXPECT_GE(listener, 0);
        // The script is captured by value because the constructor's parameter is gone while the
        // thread still runs. Capturing this means the object must stay where it is until the
        // destructor has joined.
        thread = std::thread([this, script] {
            Peer p;
            p.fd = accept(listener, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before any client has connected;
            // the script is then not run.
            if (p.fd < 0) return;
            script(p);
            close(p.fd);
        });
    }
    ~ScriptedServer() {
        // Wakes a thread still blocked in accept(). Closing the descriptor alone does not do that
        // on Linux, and the join below would then hang whenever the client failed to connect.
        shutdown(listener, SHUT_RDWR);
        close(listener);
        thread.join();
    }
};

RunResult run_client(const ScriptedServer &s, std::vector<std::string> args) {
    TempDir dir;
    write_file(dir / "pw", "secret\n");
    std::vector<std::string> argv{VOMRAUTIL_BIN, "--port=" + std::to_string(s.port), "--password-file=" + dir.path + "/pw",
                              "--device-id=DV261234567890QZX700000000000"};
    // The caller's options follow the common ones. The password written above, without its
    // newline, is the "secret" that the expected proofs are computed from.
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions o;
    o.cwd = dir.path;
    // Removed so that the outcome does not depend on the environment of whoever runs the tests.
    o.unset_env = {"KLQ_PASSWORD", "KLQ_PROXY", "KLQ_CONNECT_PROG"};
    o.timeout_seconds = 30;
    return run_program(argv, o);
}

// Filled in by opening() on the server thread. It has to outlive the ScriptedServer, which is why
// the tests declare it first: the server is then destroyed, and its thread joined, before this
// object goes away.
struct Observed {
    std::string greeting, module, answer;
    int code = 0;
    std::vector<std::string> args;
};

// A complete opening up to the acceptance ints, then a refusal so the client ends.
std::function<void(Peer &)> opening(Observed &seen, const std::string &version, const std::vector<std::string> &extra,
                                    const std::string &challenge = "chal42") {
    // Only seen is held by reference. The other arguments are copied, since the returned function
    // runs after the call to opening() has ended.
    return [&seen, version, extra, challenge](Peer &p) {
        Initialize_generate_hash_for_send_msg();
        seen.greeting = p.message_line();
        p.send(version + "\n");
        seen.module = p.message_line();
        // These lines land between the module name and the login request, where the client is
        // reading replies in a loop. This is how a test feeds it message text, "@RE-SEND" or near
        // misses of protocol lines.
        for (const std::string &l : extra) p.send(l + "\n");
        p.send("@VOMRAD: AUTHREQD " + challenge + "\n");
        seen.answer = p.login_answer(challenge, &seen.code);
        p.send("@VOMRAD: OK\n");
        seen.args = p.arguments(challenge);
        std::string refusal = "refused by script";
        // A nonzero length followed by that many bytes is the refusal: here 17, then "refused by
        // script". The client prints the text to standard error and exits with 5.
        p.send_int(static_cast<int32_t>(refusal.size()));
        p.send(refusal);
    };
}

TEST(SessionOpening, GreetingModuleLoginAndArguments) {
    Observed seen;
    // Of the three extra lines, the first is absent from the expected output and the second is
    // printed. The third has a trailing blank, so it is not taken as the OK line: it is printed
    // too, and the exchange goes on to the login.
    ScriptedServer s(opening(seen, "@VOMRAD: 29", {"au15swe", "a message of the day", "@VOMRAD: OK "}));
    RunResult r = run_client(s, {"--auth-list3", "alice@127.0.0.1::home/docs/"});
    EXPECT_EQ(seen.greeting.rfind("@VOMRAD: 29[alice:", 0), 0u) << seen.greeting;
    EXPECT_EQ(seen.greeting.substr(seen.greeting.size() - 3), ":-1");
    // The user typed "home", but "pelmora" goes out as the module and also replaces "home" at the
    // front of the path argument checked below.
    EXPECT_EQ(seen.module, "pelmora");
    EXPECT_EQ(seen.code, 48); // "--auth-list3" keeps its operation code; its argument becomes "--auth-list2"
    // The two adjacent blanks enclose an empty field. This run has no "--pvt-key";
    // ResendSwapsKeyProofs shows the same place filled.
    EXPECT_EQ(seen.answer, "alice " + generate_hash("secret", "chal42") + "  " + deploy::value(deploy::client_id) +
                               " dedupstream " + generate_hash("alice", "alice"));
    ASSERT_GE(seen.args.size(), 3u);
    EXPECT_EQ(seen.args[0], "--server");
    EXPECT_EQ(seen.args[1], "--sender");
    EXPECT_NE(std::find(seen.args.begin(), seen.args.end(), "--auth-list2"), seen.args.end());
    EXPECT_NE(std::find(seen.args.begin(), seen.args.end(), "--list-only"), seen.args.end());
    EXPECT_EQ(seen.args[seen.args.size() - 2], ".");
    EXPECT_EQ(seen.args.back(), "pelmora/docs/");
    EXPECT_EQ(r.out, "a message of the day\n@VOMRAD: OK \n");
    EXPECT_EQ(r.err.rfind("refused by script\n", 0), 0u) << r.err;
    EXPECT_EQ(r.status, 5);
}

TEST(SessionOpening, OlderServerLowersTheVersionNewerDoesNot) {
    Observed old_seen, new_seen;
    {
        // With 27 settled the version is not above 28, so "--list-only" must be absent. The second
        // run announces 31 and must still ask for it.
        ScriptedServer s(opening(old_seen, "@VOMRAD: 27", {}));
        run_client(s, {"--auth-list", "alice@127.0.0.1::home/"});
    }
    {
        ScriptedServer s(opening(new_seen, "@VOMRAD: 31", {}));
        run_client(s, {"--auth-list", "alice@127.0.0.1::home/"});
    }
    // A listing run on a version above 28 asks for the list-only form.
    EXPECT_EQ(std::find(old_seen.args.begin(), old_seen.args.end(), "--list-only"), old_seen.args.end());
    EXPECT_NE(std::find(new_seen.args.begin(), new_seen.args.end(), "--list-only"), new_seen.args.end());
}

// The login proofs follow the version the greeting settled: with 26 or older
// a digest input of a multiple of 64 bytes is not padded. Known answers from
// tests/fixtures/make_protect_kat.py (openssl and a small RFC 1320 routine).
TEST(SessionOpening, LoginProofsFollowTheGreetingsVersion) {
    const auto records = kat_records("proof");
    // Without a fixed count, an empty fixture would let the loop pass without checking anything.
    ASSERT_EQ(records.size(), 4u);
    for (const auto &r : records) {
        ASSERT_EQ(r[1], "secret"); // the password run_client gives
        Observed seen;
        {
            ScriptedServer s(opening(seen, "@VOMRAD: " + r[0], {}, r[2]));
            run_client(s, {"--auth-list", "alice@127.0.0.1::home/"});
        }
        // "alice " takes six characters, so the search from index 6 finds the blank behind the
        // proof. The comparison covers the user and the password proof and leaves out the later
        // fields.
        EXPECT_EQ(seen.answer.substr(0, seen.answer.find(' ', 6)), "alice " + r[3]) << r[0] << " " << r[2];
    }
}

// Runs the client with standard input from /dev/null and a terminal of its
// own as its controlling terminal, without any other password source; types
// `typed` on the terminal once it prompts. True when it prompted.
bool run_client_on_terminal(const ScriptedServer &s, std::vector<std::string> args, const std::string &typed) {
    TempDir dir;
    std::vector<std::string> argv{VOMRAUTIL_BIN, "--port=" + std::to_string(s.port),
                                  "--device-id=DV261234567890QZX700000000000"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e)
        if (std::string(*e).rfind("KLQ_", 0) != 0) env.push_back(*e);
    std::vector<char *> argp, envp;
    // These pointers refer into argv and env, so neither may change before execve(). They are
    // built before the fork because the server thread is running: a child forked from a process
    // with several threads should not allocate memory.
    for (std::string &a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return false;
    const std::string terminal = ptsname(master);
    pid_t pid = fork();
    if (pid == 0) {
        // Must come before the open below. A new session has no controlling terminal, and on Linux
        // the first terminal its leader opens without O_NOCTTY becomes one.
        setsid();
        int t = open(terminal.c_str(), O_RDWR); // becomes the controlling terminal
        int null = open("/dev/null", O_RDWR);
        if (t < 0 || null < 0 || chdir(dir.path.c_str()) != 0) _exit(126);
        dup2(null, 0);
        dup2(null, 1);
        // Standard error goes to the terminal as well, so the parent sees the prompt whether the
        // client writes it there or opens the terminal itself.
        dup2(t, 2);
        execve(argp[0], argp.data(), envp.data());
        _exit(127);
    }
    std::string seen;
    bool prompted = false;
    int status = 0;
    // At most 600 rounds of up to 50 ms each, so a client that hangs is given up after about 30
    // seconds.
    for (int waited = 0; waited < 30000; waited += 50) {
        pollfd pfd{master, POLLIN, 0};
        if (poll(&pfd, 1, 50) > 0 && (pfd.revents & POLLIN)) {
            char buf[256];
            ssize_t n = read(master, buf, sizeof buf);
            // Output is collected because the prompt may arrive split over several reads. The
            // prompted flag is needed for the same reason: the prompt stays in seen, and the
            // password must be typed once.
            if (n > 0) seen.append(buf, static_cast<size_t>(n));
        }
        if (!prompted && seen.find("Password: ") != std::string::npos) {
            prompted = true;
            const std::string line = typed + "\n";
            (void)!write(master, line.data(), line.size());
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // Marks the child as reaped, so the code after the loop does not signal a process
            // number that may have been reused.
            pid = -1;
            break;
        }
    }
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    close(master);
    return prompted;
}

TEST(SessionOpening, PasswordPromptOnTheTerminalWhenInputIsRedirected) {
    // run_client_on_terminal() returns false both when it gets no terminal and when no prompt
    // appears. Probing first keeps a machine without pseudo-terminals from being reported as a
    // client failure.
    const int probe = posix_openpt(O_RDWR | O_NOCTTY);
    if (probe < 0) GTEST_SKIP() << "no pseudo-terminal on this machine";
    close(probe);
    Observed seen;
    bool prompted;
    {
        ScriptedServer s(opening(seen, "@VOMRAD: 29", {}));
        prompted = run_client_on_terminal(s, {"--auth-list", "alice@127.0.0.1::home/"}, "typed words");
    }
    EXPECT_TRUE(prompted);
    EXPECT_EQ(seen.answer.substr(0, seen.answer.find(' ', 6)), "alice " + generate_hash("typed words", "chal42"));
}

TEST(SessionOpening, ResendSwapsKeyProofs) {
    Observed seen;
    ScriptedServer s(opening(seen, "@VOMRAD: 29", {"@RE-SEND whatever"}));
    run_client(s, {"--pvt-key=my private key", "--auth-list", "alice@127.0.0.1::home/"});
    // The key proof hashes the key text with the user name, while the password proof uses the
    // challenge. The option's value is used as the key itself here.
    EXPECT_EQ(seen.answer, "alice " + generate_hash("secret", "chal42") + " " + generate_hash("my private key", "alice") +
                               " " + deploy::value(deploy::client_id) + " dedupstream " +
                               generate_hash("alice", "alice"));
}

TEST(SessionOpening, ServerRepliesEndTheRun) {
    struct Case {
        const char *name;
        std::function<void(Peer &)> script;
        int status;
        // Standard error is compared by its beginning, since more may follow. In the over-long
        // case, 26 is the 20 characters up to and including the opening quote plus the 6 of
        // "[...]" and its newline, which leaves 5093 of the 6000 letters.
        std::string out, err_prefix;
    } cases[] = {
        {"closes before greeting", [](Peer &p) { p.line(); }, 5, "", "vomra: did not see server greeting\n"},
        {"garbage greeting", [](Peer &p) { p.line(); p.send("HELLO there\n"); }, 5, "",
         "vomra: server sent \"HELLO there\" rather than greeting\n"},
        {"empty greeting", [](Peer &p) { p.line(); p.send("\n"); }, 5, "",
         "vomra: server sent \"\" rather than greeting\n"},
        // The report is cut at 5119 bytes.
        {"over-long greeting", [](Peer &p) { p.line(); p.send(std::string(6000, 'g') + "\n"); }, 5, "",
         "vomra: server sent \"" + std::string(5119 - 26, 'g') + "[...]\n"},
        {"closes in the reply loop", [](Peer &p) { p.line(); p.send("@VOMRAD: 29\n"); p.line(); p.send("motd\n"); }, 5,
         "motd\n", "vomra: didn't get server startup line\n"},
        {"error line", [](Peer &p) { p.line(); p.send("@VOMRAD: 29\n"); p.line(); p.send("@ERROR: no such account\n"); },
         5, "", "@ERROR: no such account\n"},
        {"exit line", [](Peer &p) { p.line(); p.send("@VOMRAD: 29\n"); p.line(); p.send("@VOMRAD: EXIT\n"); }, 0, "",
         ""},
        {"undecryptable line",
         [](Peer &p) { p.line(); p.send("@VOMRAD: 29\n"); p.line(); p.send(k_prefix + "!!!!\n"); }, 113, "",
         "Decryption failed  start_inband_exchange "},
        {"closes during acceptance",
         [](Peer &p) {
             p.line();
             p.send("@VOMRAD: 29\n");
             p.line();
             p.send("@VOMRAD: AUTHREQD c\n");
             int code;
             p.login_answer("c", &code);
             p.send("@VOMRAD: OK\n");
             // Reading all the arguments first means the client has finished sending, so the close
             // meets it while it waits for the acceptance integers.
             p.arguments("c");
         },
         113, "", "vomra: connection unexpectedly closed"},
    };
    for (const Case &c : cases) {
        ScriptedServer s(c.script);
        RunResult r = run_client(s, {"--auth-list", "alice@127.0.0.1::home/"});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << c.name << ": " << r.err.substr(0, 300);
    }
}

} // namespace
