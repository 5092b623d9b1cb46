/*
 * Turns the command line of vomrad into either a running server or one account command. Once an
 * empty command line and the help are dealt with, vomrad_main goes by the first argument:
 * "account" leads through parse_account_args to run_account_command, anything else through
 * parse_server_args to serve. Both parsers build a table of OptionRule entries whose callbacks
 * write straight into the caller's ServerConfig or AccountRequest, and parse_with walks the
 * arguments against that table. Required options are checked after the walk, so options may come
 * in any order. A failed parse can leave its target partly filled; vomrad_main then drops it and
 * returns the usage code.
 */
#include "vomrad.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>

#include "daemon.h"

namespace vomra::vomrad {

namespace {

// One option of a command line: its name, whether it takes a value, and what
// to do with it (false with a message for a bad value).
struct OptionRule {
    // Held without the leading dashes, because parse_with cuts them off before it compares.
    const char *name;
    bool takes_value;
    // Runs once for each time the option is given, in command-line order; an option that takes no
    // value gets an empty string. The closures refer to the parser's locals and to its target, so
    // a rule must not outlive the call that built it.
    std::function<bool(const std::string &value, std::string &err)> apply;
};

// Accepts "--name=value" and "--name value" alike and stops at the first argument that no rule
// knows or that its rule refuses; settings applied before that point stay applied. `err` has to
// come in empty, since text left in it would hide the general message for a bad value.
bool parse_with(const std::vector<std::string> &args, const std::vector<OptionRule> &rules,
                std::string &err) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Values are consumed together with their option further down, so whatever stands here
        // without two dashes belongs to no option. An empty argument and "-x" end here too.
        if (a.compare(0, 2, "--") != 0) {
            err = "unexpected argument \"" + a + "\"";
            return false;
        }
        // Only the first '=' separates name and value: in "--motd=a=b" it is at index 6, so the
        // name is the 4 characters "motd" and the value is "a=b".
        size_t eq = a.find('=');
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const OptionRule *rule = nullptr;
        for (const OptionRule &r : rules)
            if (name == r.name) rule = &r;
        // A bare "--" also ends here: its name is empty, and no rule has an empty name.
        if (!rule) {
            err = "unknown option --" + name;
            return false;
        }
        std::string value;
        if (rule->takes_value) {
            if (eq != std::string::npos) {
                // "--root=" yields an empty value rather than an error; refusing it is left to the
                // rule.
                value = a.substr(eq + 1);
            } else if (i + 1 < args.size()) {
                // The next argument is taken whatever it looks like, so a value may itself begin
                // with dashes. Advancing i keeps the loop from reading the value again as an
                // option.
                value = args[++i];
            } else {
                err = "--" + name + " needs a value";
                return false;
            }
        } else if (eq != std::string::npos) {
            // Without this check "--re-send=no" would quietly switch the setting on.
            err = "--" + name + " takes no value";
            return false;
        }
        if (!rule->apply(value, err)) {
            // A callback may set a message of its own; this general one fills in when it only
            // returned false.
            if (err.empty()) err = "invalid value for --" + name;
            return false;
        }
    }
    return true;
}

// A decimal number within [lo, hi].
bool parse_number(const std::string &text, long lo, long hi, int &out) {
    // Digits only, so signs and blanks are refused. The limit of 9 characters keeps the value at
    // 999999999 or less, which fits an int: std::stol cannot throw and the cast below cannot
    // overflow. Leading zeros count towards the 9 characters.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long v = std::stol(text);
    // `out` is written only on success, so a refused number leaves the earlier or default setting
    // in place.
    if (v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// Reports on stderr and hands back the exit code, so that callers can report and return in one
// statement.
int usage_error(const std::string &err) {
    fprintf(stderr, "vomrad: %s\nTry \"vomrad --help\".\n", err.c_str());
    return k_exit_usage;
}

} // namespace

// Reads KIND[:FILE] with an optional direction in front of the kind. For example
// "restore-close-mid-file:/a/b" is cut at the colon, loses "restore-" and gives
// Fault::close_mid_file, FaultScope::restore and the file "/a/b". `out` may be partly written when
// the result is false, so callers must drop it then.
bool parse_fault(const std::string &text, FaultKnob &out) {
    static const std::pair<const char *, Fault> kinds[] = {
        {"wrong-checksum", Fault::wrong_checksum}, {"corrupt-chunk", Fault::corrupt_chunk},
        {"bad-position", Fault::bad_position},     {"extra-chunk", Fault::extra_chunk},
        {"bad-index", Fault::bad_index},           {"bad-header", Fault::bad_header},
        {"close-mid-file", Fault::close_mid_file}, {"reset-mid-file", Fault::reset_mid_file},
        {"hold", Fault::hold},                     {"disk-full", Fault::disk_full},
        {"stop-before-commit", Fault::stop_before_commit}, {"stop-after-commit", Fault::stop_after_commit},
    };
    // The first colon separates, so a file name may contain further colons. Without a colon,
    // substr with npos takes the whole text as the kind.
    const size_t colon = text.find(':');
    std::string kind = text.substr(0, colon);
    // Stays in force unless one of the prefixes below is found.
    out.scope = FaultScope::both;
    for (const auto &[prefix, scope] :
         {std::pair{"backup-", FaultScope::backup}, std::pair{"restore-", FaultScope::restore}})
        if (kind.rfind(prefix, 0) == 0) {
            // From here on `kind` is the bare name that the table lists. A second prefix does not
            // get through: "backup-restore-hold" becomes "restore-hold", which is not among the
            // four names that accept a direction.
            kind.erase(0, strlen(prefix));
            out.scope = scope;
            if (kind != "bad-header" && kind != "close-mid-file" && kind != "reset-mid-file" && kind != "hold")
                return false;
        }
    for (const auto &[name, k] : kinds)
        if (kind == name) {
            // The names in the table differ from one another, so the first match is the only one.
            out.kind = k;
            out.file = colon == std::string::npos ? std::string() : text.substr(colon + 1);
            // A colon promises a file name: "hold" is accepted and applies without one, while
            // "hold:" is refused.
            return colon == std::string::npos || !out.file.empty();
        }
    return false;
}

// The text is written by hand and not derived from the rule tables. Whoever changes an option, a
// default, a fault kind or an exit code has to change it here as well.
std::string help_text() {
    // The raw string begins right after the parenthesis, so the output has no empty first line. A
    // closing parenthesis followed directly by a double quote would end the literal early and must
    // not occur in the text.
    return R"(vomrad: the storage server of vomrautil backups.

Usage:
  vomrad --root DIR --port N [options]
  vomrad account add    --root DIR --user NAME --password-file FILE [key options]
  vomrad account list   --root DIR
  vomrad account passwd --root DIR --user NAME [--password-file FILE] [key options]
  vomrad account quota  --root DIR --user NAME --size SIZE
  vomrad account remove --root DIR --user NAME [--with-data]
  vomrad --help

Serving (one process per connection; stops cleanly on SIGTERM or SIGINT):
  --root DIR               server folder: catalogue vomrad.db, log vomrad.log,
                           backed-up versions below versions/ (created when
                           missing)
  --port N                 TCP port; 0 takes a free port. Once the socket listens
                           the line "listening on ADDR:PORT" is printed on stdout
  --listen ADDR            address to bind (default 127.0.0.1)
  --timeout SECS           how long a session waits for its peer (default 60)
  --max-sessions N         sessions served at once (default 64)
  --session-wait SECS      how long a connection beyond --max-sessions waits for
                           a session to end (default 5); then it is refused with
                           "@ERROR: the server is busy ..."
  --drive-root DIR         the folder where drives are attached: the store
                           paths that store hand-overs name are taken below it
                           (without it hand-overs are refused)

Accounts (the server keeps each account's password: the login proof is a hash
of the password with a fresh challenge; of the keys it keeps only proofs):
  add                      a new account; its name must be new
  list                     every account: key type, quota, files, versions and
                           bytes stored
  passwd                   changes the password, the keys or the key type of an
                           account. Files stored before keep the key they were
                           coded with: restoring them needs that key
  quota                    sets the quota that the account's quota report shows
                           (--size: bytes, or with K, M, G or T; 0 or "none"
                           removes it). vomrad does not refuse uploads over it
  remove                   removes an account; one that holds backed-up files
                           only with --with-data, which removes them too
Account options:
  --root DIR               server folder (as above)
  --user NAME              login name: 1 to 255 bytes, no blanks or control
                           characters
  --password-file FILE     the password: first line of FILE (1 to 255 bytes)
  --private-key-file FILE  the account's private encryption key (4 to 255
                           characters; only its proofs are stored)
  --key-type TYPE          DEFAULT or PRIVATE, as "@VOMRAD KEY TYPE:" announces
                           it (default: PRIVATE with a private key, else DEFAULT)
  --default-key-file FILE  the default key: first line of FILE (default: the
                           user name); only its proofs are stored
  --new-account            (add) the session sends "au15swe" (a new account)
  --sub-account NAME       (add) name offered in the sub-account exchange; it
                           must be an account of its own with the same password

What is stored: file contents only as the coded chunks the client sent (the
server cannot decode them); paths, sizes, times and permission bits in the
clear in the catalogue, and paths in the log. Regular files and folders are
stored; symbolic links, pipes, sockets and devices are skipped and logged.

Log (DIR/vomrad.log): one line per event, "TIME<TAB>PID<TAB>KIND<TAB>TEXT";
control bytes in TEXT are written as \xHH. KIND "argv" carries the session's
decoded argument vector as a JSON array of strings; KIND "violation" a protocol
violation the server detected; KIND "refused" a connection or session the
server could not serve, with the reason; KIND "end" how each session ended
(status 0: served to its end).

Test settings (replies a client must be able to handle):
  --announce-version N     protocol version in the server greeting (default 29)
  --re-send                send "@RE-SEND" before the login challenge
  --error-reply TEXT       send "@ERROR: TEXT" instead of the login challenge
  --exit-reply             send "@VOMRAD: EXIT" instead of the login challenge
  --motd TEXT              send TEXT as a message line before the challenge
                           (may be given several times)
  --encrypt-status-lines   send the status lines encrypted with the message
                           key, behind the line prefix
  --fault KIND[:FILE]      make one fault in a transfer, for the client's fault
                           tests (may be given several times). FILE is an item
                           path ("/a/b") or a base name; without it the first
                           file the fault can apply to. KIND is one of:
                             wrong-checksum  restore: a wrong transfer checksum
                             corrupt-chunk   restore: one chunk's ciphertext is
                                             damaged
                             bad-position    restore of a delta: a positioning
                                             token outside the block list
                             extra-chunk     restore of a whole file: one chunk
                                             beyond the announced count
                             bad-index       backup: a request for an index
                                             outside the file list
                             bad-header      backup or restore: a block-list
                                             header with a strong-checksum
                                             length of 17
                             close-mid-file  backup or restore: the connection
                                             is closed inside that file
                             reset-mid-file  backup or restore: the connection
                                             is reset inside that file
                             hold            backup: before requesting the
                                             file, restore: before answering
                                             for it, wait until ROOT/release
                                             exists, then remove it
                             disk-full       backup: storing the file fails as
                                             on a full disk
                             stop-before-commit  an item change (delete, move
                                             back, empty trash, empty folders,
                                             link): the session is killed
                                             before its catalogue change is
                                             committed
                             stop-after-commit   the same after the commit,
                                             before freed chunks are removed
                           bad-header, close-mid-file, reset-mid-file and hold
                           apply to both directions; "backup-" or "restore-" in
                           front of the kind limits them to one
                           (restore-close-mid-file)

Exit codes:
  0   done
  1   usage error: unknown option, missing or invalid value
  2   a password or key file is missing, empty or unusable
  3   account add: the account exists already
  4   the account named does not exist
  5   account remove: the account holds backed-up files (see --with-data)
  10  the address cannot be bound
  11  the server folder, its log or its catalogue cannot be used
)";
}

// Every callback returns whether its value is acceptable, and parse_with turns false into the
// error message. For options that hold a single value the last one given wins, while "--motd" and
// "--fault" add an entry each time.
bool parse_server_args(const std::vector<std::string> &args, ServerConfig &cfg, std::string &err) {
    // Needed because the port number alone cannot tell: 0 is a valid choice and asks for a free
    // port.
    bool port_given = false;
    // The callbacks capture `cfg` and `port_given` by reference; both outlive the table, which is
    // used only within this call.
    std::vector<OptionRule> rules = {
        {"root", true,
         [&](const std::string &v, std::string &) {
             // The value is stored before it is judged. That does no harm, because a refusal ends
             // the whole parse.
             cfg.root = v;
             return !v.empty();
         }},
        {"port", true,
         [&](const std::string &v, std::string &) {
             // Assigns and returns the same result, so the flag becomes true only for a number
             // from 0 to 65535.
             return port_given = parse_number(v, 0, 65535, cfg.port);
         }},
        {"listen", true,
         [&](const std::string &v, std::string &) {
             cfg.listen = v;
             return !v.empty();
         }},
        {"timeout", true,
         [&](const std::string &v, std::string &) { return parse_number(v, 1, 86400, cfg.session_timeout); }},
        {"max-sessions", true,
         [&](const std::string &v, std::string &) { return parse_number(v, 1, 1024, cfg.max_sessions); }},
        {"session-wait", true,
         [&](const std::string &v, std::string &) { return parse_number(v, 0, 600, cfg.session_wait); }},
        {"drive-root", true,
         [&](const std::string &v, std::string &) {
             cfg.drive_root = v;
             // The folder must be an absolute path. The emptiness test comes first and guards the
             // look at the first character.
             return !v.empty() && v[0] == '/';
         }},
        {"announce-version", true,
         [&](const std::string &v, std::string &) { return parse_number(v, 0, 999, cfg.announce_version); }},
        {"re-send", false, [&](const std::string &, std::string &) { return cfg.re_send = true; }},
        {"error-reply", true,
         [&](const std::string &v, std::string &) {
             // The text is sent as a single line of the protocol; a carriage return or line feed
             // inside it would end that line early, hence the test below.
             cfg.error_reply = v;
             return v.find_first_of("\r\n") == std::string::npos;
         }},
        {"exit-reply", false, [&](const std::string &, std::string &) { return cfg.exit_reply = true; }},
        {"motd", true,
         [&](const std::string &v, std::string &) {
             // Each use adds one message, and the order of the command line is kept.
             cfg.motd.push_back(v);
             return v.find_first_of("\r\n") == std::string::npos && v.size() < 4096;
         }},
        {"encrypt-status-lines", false,
         [&](const std::string &, std::string &) { return cfg.encrypt_status_lines = true; }},
        {"fault", true,
         [&](const std::string &v, std::string &) {
             // A fresh knob for each use, so that nothing from an earlier "--fault" carries over
             // and a half-filled one is never added to the list.
             FaultKnob k{};
             if (!parse_fault(v, k)) return false;
             cfg.faults.push_back(k);
             return true;
         }},
    };
    if (!parse_with(args, rules, err)) return false;
    // Reached with an empty root only when the option was not given, since its rule has already
    // refused an empty value.
    if (cfg.root.empty()) {
        err = "--root is required";
        return false;
    }
    if (!port_given) {
        err = "--port is required";
        return false;
    }
    return true;
}

// The command word is settled first because it decides which options exist. An option of another
// command is therefore reported as unknown: "list --size 5" fails with "unknown option --size".
bool parse_account_args(const std::vector<std::string> &args, AccountRequest &req, std::string &err) {
    static const std::pair<const char *, AccountCommand> commands[] = {
        {"add", AccountCommand::add},       {"list", AccountCommand::list},   {"remove", AccountCommand::remove},
        {"passwd", AccountCommand::passwd}, {"quota", AccountCommand::quota},
    };
    bool known = false;
    // With no arguments at all nothing matches, so a bare "vomrad account" gets the message that
    // names the commands.
    for (const auto &[word, cmd] : commands)
        if (!args.empty() && args[0] == word) {
            req.command = cmd;
            known = true;
        }
    if (!known) {
        err = "the account commands are add, list, remove, passwd and quota";
        return false;
    }
    const AccountCommand cmd = req.command;
    // Makes a callback that stores a non-empty value in the given field. It captures a reference
    // to the request's own string, not to something local to this lambda, so it stays valid after
    // the lambda has returned.
    auto text = [](std::string &dst) {
        return [&dst](const std::string &v, std::string &) {
            dst = v;
            return !v.empty();
        };
    };
    // "--root" is the one option that all the commands share; the rest is added command by
    // command.
    std::vector<OptionRule> rules = {{"root", true, text(req.root)}};
    if (cmd != AccountCommand::list) rules.push_back({"user", true, text(req.user)});
    if (cmd == AccountCommand::add || cmd == AccountCommand::passwd) {
        rules.push_back({"password-file", true, text(req.password_file)});
        rules.push_back({"private-key-file", true, text(req.private_key_file)});
        rules.push_back({"default-key-file", true, text(req.default_key_file)});
        rules.push_back({"key-type", true, [&](const std::string &v, std::string &) {
                             // Compared exactly, so "private" in lower case is refused.
                             req.key_type = v;
                             return v == "DEFAULT" || v == "PRIVATE";
                         }});
    }
    if (cmd == AccountCommand::add) {
        rules.push_back({"sub-account", true, text(req.sub_account)});
        rules.push_back(
            {"new-account", false, [&](const std::string &, std::string &) { return req.new_account = true; }});
    }
    if (cmd == AccountCommand::remove)
        rules.push_back(
            {"with-data", false, [&](const std::string &, std::string &) { return req.with_data = true; }});
    if (cmd == AccountCommand::quota)
        rules.push_back({"size", true, [&](const std::string &v, std::string &) {
                             std::optional<int64_t> q = parse_quota(v);
                             // The field is changed only for a valid size; otherwise it keeps the
                             // -1 that stands for "not given".
                             if (q) req.quota = *q;
                             return q.has_value();
                         }});
    // Skips the command word. An empty `args` has already been turned away above, so begin() + 1
    // is in range.
    if (!parse_with({args.begin() + 1, args.end()}, rules, err)) return false;
    // Pairs each option that the command cannot do without with whether it was given. The loop
    // below reports the first gap in this order, so a missing "--root" is named before a missing
    // "--user".
    std::vector<std::pair<const char *, bool>> required = {{"--root", !req.root.empty()}};
    if (cmd != AccountCommand::list) required.push_back({"--user", !req.user.empty()});
    // Only "add" insists on a password file; "passwd" can be used to change the keys or the key
    // type alone.
    if (cmd == AccountCommand::add) required.push_back({"--password-file", !req.password_file.empty()});
    // 0 counts as given, because that is the size that removes a quota.
    if (cmd == AccountCommand::quota) required.push_back({"--size", req.quota >= 0});
    for (const auto &[name, given] : required)
        if (!given) {
            err = std::string(name) + " is required";
            return false;
        }
    return true;
}

// The program name is left out of `args`, so args[0] is the first real argument in all the tests
// below.
int vomrad_main(int argc, char **argv) {
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    if (args.empty()) return usage_error("no arguments");
    // Help is recognised only as the sole argument. Next to others, "--help" reaches the option
    // parser and is reported as unknown.
    if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
        fputs(help_text().c_str(), stdout);
        return k_exit_ok;
    }
    std::string err;
    // The word counts only in first place; after an option it would be an unexpected argument of
    // the serving command line.
    if (args[0] == "account") {
        AccountRequest req;
        if (!parse_account_args({args.begin() + 1, args.end()}, req, err)) return usage_error(err);
        return run_account_command(req);
    }
    ServerConfig cfg;
    if (!parse_server_args(args, cfg, err)) return usage_error(err);
    // From here on the exit code is whatever the server run returns.
    return serve(cfg);
}

} // namespace vomra::vomrad
