/*
 * Serves one client connection from the greeting to the exit of its process. run_session goes
 * through fixed stages: opening takes the greeting and module line, login checks the account, then
 * either the operation code alone selects a reply or read_arguments supplies the options, which
 * three zero ints accept. The stages share the global s, with the socket, keys, account and event
 * data. The stage decides how to refuse: fail_opening sends a plain line, while refuse_session
 * takes the place of the acceptance ints and cannot follow them. Regular endings pass through
 * end_session, which records the event before closing the socket.
 */
#include "session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <csignal>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "catalogue.h"
#include "handover.h"
#include "item_tree.h"
#include "login_check.h"
#include "operations.h"
#include "ops.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "rate.h"
#include "report/escape.h"
#include "server_args.h"
#include "session/authenticate.h"
#include "store.h"
#include "transfer.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// An argument line carries the text form of a framed ciphertext of at most
// k_framed_max bytes.
constexpr size_t k_arg_line_max = (k_framed_max * 8 + 5) / 6;
// Lines read while draining a refused argument list before giving up.
constexpr size_t k_max_arg_lines = 4 * k_max_args;
// Sent as hexadecimal text, so the client sees 32 characters.
constexpr size_t k_challenge_bytes = 16;
// Bytes read (and dropped) after the last reply, so that closing does not
// reset the connection before the peer has read that reply.
constexpr size_t k_linger_bytes = 1 << 20;
constexpr int k_linger_ms = 2000;

constexpr const char *k_err_protocol = "@ERROR: protocol violation";

// State of the one connection this process serves. Fields fill in stage by stage: the socket and
// configuration first, then protocol in opening, the keys and op_code in login, and account once
// the login has been checked.
struct Session {
    int fd = -1;
    const ServerConfig *cfg = nullptr;
    std::string peer;
    std::string challenge;
    AesKey login_enc, login_dec;
    bool re_send = false;
    int op_code = 0;
    int protocol = 0; // negotiated: the smaller of the two greetings' versions
    Catalogue catalogue;
    std::optional<Account> account;
    // The login carried no private-key proof (allowed for the quota
    // calculation only).
    bool without_key = false;
    // The line after "connection established" (ZFS snapshot date or list mode).
    std::string snapshot_line;
    // What the session did, for its event; the backup run it records.
    int64_t started = 0;
    // Stays "login" until a stage names the operation, so a session that ends earlier, such as a
    // configuration login, is recorded under this name.
    std::string operation = "login";
    // 0 while no backup run is open; record_session closes a run only for another value.
    int64_t run_id = 0;
};
// Not reset between uses, since end_session leaves through _exit. The challenge, for example, is
// built by appending and relies on starting empty.
Session s;

// A session's own log lines kept for its event, at most this many bytes.
constexpr size_t k_event_log_max = 4u << 20;

// Reports of the shared stream layer (a peer that closes early, a time-out,
// a failed write) go to the server log.
bool report_to_log(int code, const char *text, size_t len) {
    // Line breaks at both ends are cut from a copy, because the shared layer formats its text for
    // a terminal while log_event gets one plain text.
    std::string t(text, len);
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    while (!t.empty() && (t.front() == '\n' || t.front() == '\r'))
        t.erase(0, 1);
    const char *kind = (code == FERROR || code == FSOCKERR) ? "violation" : "report";
    // The closing line of the exit routine repeats the failure already logged.
    if (t.rfind("vomra error: ", 0) == 0 || t.rfind("vomra warning: ", 0) == 0) kind = "exit";
    log_event(kind, t);
    return true;
}

// Only logs. The caller still has to end the session or refuse the request afterwards.
void violation(const std::string &what) {
    log_event("violation", what);
}

// The monotonic clock keeps the closing deadline steady when the wall clock is set. 3 s and
// 250000000 ns give 3250.
int64_t monotonic_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Records the session as an event of its account, and ends its backup run.
void record_session(int code) {
    // Without an account there is nobody to attach an event to, so failed logins and refused
    // connections appear in the server log only.
    if (!s.account) return;
    std::string err;
    const int64_t now = static_cast<int64_t>(time(nullptr));
    // The run gets the same exit code as the session. A failure here is logged and the event is
    // still written.
    if (s.run_id && !s.catalogue.end_backup_run(s.run_id, now, code, err))
        log_event("error", "catalogue: " + err);
    EventRow e;
    e.operation = s.operation;
    e.started = s.started;
    e.ended = now;
    e.status = code;
    // Logged before log_captured is read, so that the event's own log includes its closing line.
    log_event("end", "event " + s.operation + " status=" + std::to_string(code));
    e.log = log_captured();
    if (!record_session_event(s.catalogue, s.account->id, e, err)) log_event("error", "event not recorded: " + err);
}

// Ends the session: the write side is closed, what the peer still sends is
// read and dropped (at most k_linger_bytes, for at most k_linger_ms), and the
// process ends.
[[noreturn]] void end_session(int code) {
    // Must come first: it needs the account that the next line clears, and the log that is closed
    // further down. With the account cleared, a second pass would record nothing.
    record_session(code);
    s.account.reset();
    // Closing only the write side tells the peer that no more replies come, while its remaining
    // data can still be read below.
    shutdown(s.fd, SHUT_WR);
    char buf[4096];
    size_t dropped = 0;
    // One deadline covers the whole drain, so a peer that keeps sending small pieces cannot extend
    // it. The byte limit equals 256 full buffers: 1048576 / 4096.
    const int64_t deadline = monotonic_ms() + k_linger_ms;
    while (dropped < k_linger_bytes) {
        const int64_t left = deadline - monotonic_ms();
        // The socket is non-blocking, so poll does the waiting, each time with what is left of the
        // deadline. Time-out, failure and an interrupted wait all stop the drain.
        pollfd p{s.fd, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        ssize_t n = read(s.fd, buf, sizeof buf);
        // Nothing was read in these cases, so the loop tries again without counting bytes; the
        // deadline still bounds it.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        dropped += static_cast<size_t>(n);
    }
    close(s.fd);
    log_close();
    // _exit skips exit handlers and static destructors, which is why the log is closed by hand
    // before it.
    _exit(code);
}

// The line break is the only end mark the peer gets, so the text must not contain one itself.
void send_line(const std::string &text) {
    std::string line = text + "\n";
    write_buf(s.fd, line.data(), line.size());
}

// A status line of the opening, encrypted with the message pair when the
// server is set to do so.
void send_status(const std::string &text) {
    // The setting covers status lines only. Error lines from fail_opening go through send_line and
    // stay plain in both modes.
    if (!s.cfg->encrypt_status_lines) {
        send_line(text);
        return;
    }
    std::string coded;
    // A status line that cannot be encrypted ends the session instead of going out in plain form.
    if (encrypt_params(text, coded, true, aes_key_encode_send_buf) <= 0) {
        log_event("error", "cannot encrypt a status line");
        end_session(RERR_PROTOCOL);
    }
    send_line(k_line_prefix + coded);
}

// For refusals before the argument list is accepted. The reply is a plain line, and the session
// ends with the protocol error code whatever the reason was.
[[noreturn]] void fail_opening(const std::string &reply) {
    send_line(reply);
    end_session(RERR_PROTOCOL);
}

// Tells the two ways a line can be malformed apart, so that the log can name the right one.
enum class LineStatus { Ok, TooLong, ZeroByte };

// read_line gives only success or failure, so the cause is taken from what it left in `line`: a
// full buffer means too long, a shorter one means a zero byte stopped it.
LineStatus get_line(std::string &line, size_t max) {
    if (read_line(s.fd, line, max)) return LineStatus::Ok;
    return line.size() >= max ? LineStatus::TooLong : LineStatus::ZeroByte;
}

// Reads one opening line; a line that is too long or holds a zero byte is a
// violation that ends the session.
std::string get_opening_line(const char *what) {
    std::string line;
    // Only the Ok case returns. The others break out to the common refusal after logging their own
    // reason.
    switch (get_line(line, k_opening_line_max)) {
    case LineStatus::Ok:
        return line;
    case LineStatus::TooLong:
        violation(std::string(what) + ": line longer than 5119 bytes");
        break;
    case LineStatus::ZeroByte:
        violation(std::string(what) + ": zero byte in the line");
        break;
    }
    fail_opening(k_err_protocol);
}

// Decrypts a prefixed line (message pair); nothing for a line without the
// prefix or one that does not decrypt.
std::optional<std::string> decode_prefixed(const std::string &line) {
    const size_t plen = strlen(k_line_prefix);
    // The prefix is checked before any decryption. Callers get the same empty result for a missing
    // prefix and a failed decryption, and log both as one violation.
    if (line.compare(0, plen, k_line_prefix) != 0) return std::nullopt;
    std::string coded = line.substr(plen), plain;
    if (decrypt_command_parameter(coded, plain, true, aes_key_decode_send_buf) <= 0) return std::nullopt;
    return plain;
}

// The parsed greeting. User, host and opid are the client's own statements and go to the log; the
// account is looked up from the login answer instead.
struct ClientGreeting {
    int version = 0;
    std::string user, host, opid;
};

// "@VOMRAD: VERSION[USER:HOST:OPID" (no closing bracket).
std::optional<ClientGreeting> parse_client_greeting(const std::string &text) {
    const std::string head = "@VOMRAD: ";
    if (text.compare(0, head.size(), head) != 0) return std::nullopt;
    size_t i = head.size(), start = i;
    if (i < text.size() && text[i] == '-') ++i;
    // At most nine characters are taken, a minus sign included, so the largest version is
    // 999999999 and atoi cannot overflow an int. A tenth digit then fails the "[" test below.
    while (i < text.size() && i - start < 9 && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == start || i >= text.size() || text[i] != '[') return std::nullopt;
    ClientGreeting g;
    g.version = atoi(text.substr(start, i - start).c_str());
    std::string rest = text.substr(i + 1);
    // Split from the right, so that a user name may contain colons: "a:b:h:12" has its last two at
    // 5 and 3, which gives user "a:b", host "h" and opid "12".
    size_t c2 = rest.rfind(':');
    if (c2 == std::string::npos) return std::nullopt;
    // A colon at index 0 needs its own case: 0 - 1 would wrap round to npos, and rfind would
    // search the whole text and find the same colon again.
    size_t c1 = c2 ? rest.rfind(':', c2 - 1) : std::string::npos;
    if (c1 == std::string::npos) return std::nullopt;
    g.user = rest.substr(0, c1);
    g.host = rest.substr(c1 + 1, c2 - c1 - 1);
    g.opid = rest.substr(c2 + 1);
    // The opid may carry one minus sign and must then be 1 to 9 digits. It is checked through a
    // view, so the stored text keeps its sign.
    std::string_view op = g.opid;
    if (!op.empty() && op.front() == '-') op.remove_prefix(1);
    if (op.empty() || op.size() > 9 || op.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    return g;
}

// Two client lines with one reply between them. Both must carry the prefix and decrypt, so a
// client with another message key stops at the first line.
void opening() {
    std::string line = get_opening_line("client greeting");
    std::optional<std::string> text = decode_prefixed(line);
    if (!text) {
        violation("client greeting: not an encrypted line");
        fail_opening("@ERROR: invalid greeting");
    }
    std::optional<ClientGreeting> g = parse_client_greeting(*text);
    if (!g) {
        violation("client greeting: not a greeting");
        fail_opening("@ERROR: invalid greeting");
    }
    log_event("greeting", "version=" + std::to_string(g->version) + " user=" + g->user + " host=" + g->host +
                              " opid=" + g->opid);
    send_line("@VOMRAD: " + std::to_string(s.cfg->announce_version));
    // A client at 31 and a server at 30 work at 30. The result is not judged here; read_arguments
    // compares it with the minimum, and only for transfers.
    s.protocol = std::min(g->version, s.cfg->announce_version);

    line = get_opening_line("module line");
    std::optional<std::string> module = decode_prefixed(line);
    if (!module) {
        violation("module line: not an encrypted line");
        fail_opening(k_err_protocol);
    }
    // The module name must match exactly. An unknown one is logged as an error rather than a
    // violation, since the line itself was well formed.
    if (*module != k_module_name) {
        log_event("error", "unknown module " + *module);
        fail_opening("@ERROR: Unknown module");
    }
}

// Reads the int length and the bytes of an encrypted login answer and
// decrypts them.
std::string read_encrypted_answer() {
    int32_t n = read_int(s.fd);
    // The length comes from the peer and is checked before anything is read for it. Ciphertext
    // comes in whole AES blocks of 16 bytes: a length of 40 leaves 8 over and is refused.
    if (n <= 0 || n > k_login_answer_max || n % k_aes_block != 0) {
        violation("login answer: length " + std::to_string(n));
        fail_opening(k_err_protocol);
    }
    std::string bytes = read_sbuf(s.fd, static_cast<size_t>(n));
    std::optional<std::string> text = decrypt_login_answer(bytes, s.login_dec);
    if (!text) {
        violation("login answer: cannot be decrypted");
        fail_opening(k_err_protocol);
    }
    return *text;
}

// Tells two empty results apart: with an error text the catalogue could not be read and the
// session ends here; without one the user is unknown, and the caller's check words the refusal.
std::optional<Account> find_account(const std::string &user) {
    std::string err;
    std::optional<Account> a = s.catalogue.find_account(user, err);
    if (!a && !err.empty()) {
        log_event("error", "catalogue: " + err);
        fail_opening("@ERROR: the server cannot read its catalogue");
    }
    return a;
}

// The log gets the internal reason, the client only the reply text chosen by the check.
[[noreturn]] void login_failed(const std::string &user, const LoginFailure &f) {
    log_event("login", "failed user=" + user + " code=" + std::to_string(s.op_code) + " reason=" + f.reason);
    fail_opening(f.reply);
}

// Reads one answer, or two when the client asks for a sub-account and the account has one. On
// return s.account is set, and for a sub-account it is the sub-account's and not the first one.
void login_standard() {
    std::string text = read_encrypted_answer();
    // The sub-account flag follows the answer at once, before any reply.
    int32_t flag = read_int(s.fd);
    if (flag != 0 && flag != 1) {
        violation("sub-account flag " + std::to_string(flag));
        fail_opening(k_err_protocol);
    }
    std::optional<StandardAnswer> a = parse_standard_answer(text);
    if (!a) {
        violation("login answer: not the standard form");
        // A client that sent flag 1 expects a length int before any reply line. Zero stands for no
        // sub-account and keeps the two sides in step ahead of the error.
        if (flag == 1) write_int(s.fd, 0);
        fail_opening(k_err_protocol);
    }
    std::optional<Account> acc = find_account(a->user);
    const bool key_optional = key_proof_optional(s.op_code);
    // An unknown user is passed on as a null account. The code below dereferences acc, so it
    // relies on the check reporting a failure for null.
    std::optional<LoginFailure> f =
        check_standard_answer(*a, acc ? &*acc : nullptr, s.challenge, s.re_send, key_optional);
    if (f) {
        if (flag == 1) write_int(s.fd, 0);
        login_failed(a->user, *f);
    }
    if (flag == 1) {
        if (acc->sub_account.empty()) {
            write_int(s.fd, 0);
        } else {
            write_int(s.fd, static_cast<int32_t>(acc->sub_account.size()));
            write_buf(s.fd, acc->sub_account.data(), acc->sub_account.size());
            // The answer comes once more, for the sub-account.
            s.op_code = read_int(s.fd);
            // The new code replaces the first one for the rest of the session, so it must again
            // belong to the standard form.
            if (answer_form(s.op_code) != AnswerForm::Standard) {
                violation("sub-account answer: code " + std::to_string(s.op_code));
                fail_opening(k_err_protocol);
            }
            std::optional<StandardAnswer> b = parse_standard_answer(read_encrypted_answer());
            if (!b) {
                violation("sub-account answer: not the standard form");
                fail_opening(k_err_protocol);
            }
            // The second answer must name the sub-account stored with the first account; otherwise
            // a client could continue under a different user than the one announced to it.
            if (b->user != acc->sub_account) {
                violation("sub-account answer: for another user");
                fail_opening(k_err_protocol);
            }
            acc = find_account(b->user);
            f = check_standard_answer(*b, acc ? &*acc : nullptr, s.challenge, s.re_send, key_optional);
            if (f) login_failed(b->user, *f);
            // From here on the admin mark and the key proof are read from the sub-account's
            // answer, matching the account now in acc.
            a = b;
        }
    }
    s.account = std::move(acc);
    // Read through s.account, because acc has been moved from. Accounts without a private key are
    // not marked, as there is no proof to miss; run_session later limits marked sessions to the
    // quota calculation.
    s.without_key = s.account->has_private_key() && a->key_proof.empty();
    log_event("login", "ok user=" + s.account->user + " code=" + std::to_string(s.op_code) +
                           (a->admin ? " admin" : "") + (s.without_key ? " without key proof" : ""));
}

// Needs s.account. The extra line for a new account goes out before the key type line.
void key_status_lines() {
    if (s.account->new_account) send_status("au15swe");
    send_status(std::string("@VOMRAD KEY TYPE: ") + s.account->key_type);
}

// Ends the session itself: a configuration login reads no argument list. It checks the account,
// may store a first private key, and reports the key type.
[[noreturn]] void login_configuration() {
    std::string text = read_encrypted_answer();
    std::optional<ConfigAnswer> a = parse_config_answer(text);
    if (!a) {
        violation("login answer: not the configuration form");
        fail_opening(k_err_protocol);
    }
    std::optional<Account> acc = find_account(a->user);
    // Filled by check_config_answer; it stays empty when the client sends no key, and the step
    // that stores one is then skipped.
    std::string key;
    if (std::optional<LoginFailure> f = check_config_answer(*a, acc ? &*acc : nullptr, key))
        login_failed(a->user, *f);
    s.account = std::move(acc);
    // All three conditions are needed: an account that already has a private key keeps it,
    // whatever key the client sends. The length limits are tested only when a key would be stored,
    // so 3 characters are refused there and 4 pass.
    if (is_configure_code(s.op_code) && !key.empty() && !s.account->has_private_key()) {
        if (key.size() < 4 || key.size() > 255)
            fail_opening("@ERROR: the private encryption key must be 4 to 255 characters");
        std::string err;
        // The catalogue receives two hashes made from the user name and the key in both orders,
        // not the key.
        if (!s.catalogue.set_private_key_proofs(s.account->id, generate_hash(s.account->user, key),
                                                generate_hash(key, s.account->user), err)) {
            log_event("error", "catalogue: " + err);
            fail_opening("@ERROR: the account cannot be configured");
        }
        // The account in memory was read before the change, so it is brought up to date here;
        // key_status_lines would otherwise report the old type.
        s.account->key_type = k_key_type_private;
        log_event("operation", "private key configured for " + s.account->user);
    }
    log_event("login",
              "ok user=" + s.account->user + " code=" + std::to_string(s.op_code) + " configuration");
    key_status_lines();
    send_status("@VOMRAD: OK");
    end_session(RERR_OK);
}

// What the management operations take from the session.
OpContext op_context() {
    // The pointers lead into s and stay valid until the process ends. s.account must be set before
    // the call, as it is dereferenced.
    OpContext c;
    c.cfg = s.cfg;
    c.catalogue = &s.catalogue;
    c.account = &*s.account;
    // Key-validation answers are read as a line and not decrypted with the login pair, so such
    // sessions leave both pointers as OpContext sets them.
    if (answer_form(s.op_code) != AnswerForm::KeyValidation) {
        c.login_enc = &s.login_enc;
        c.login_dec = &s.login_dec;
    }
    c.fd = s.fd;
    c.op_code = s.op_code;
    c.snapshot_line = s.snapshot_line;
    // An empty text ends the session without a log line of its own. With a text, the code decides
    // whether it is logged as a report or a violation.
    c.end = [](int code, const std::string &what) {
        if (!what.empty()) log_event(code == RERR_OK ? "report" : "violation", what);
        end_session(code);
    };
    return c;
}

// The operations that name their snapshot after "connection established":
// a ZFS snapshot backup or search (code above 1000) sends its date, the
// snapshot list "C" or "Z".
bool takes_snapshot_line(int code) {
    return code >= 1000 || code == k_zfs_snapshot_list_code;
}

void read_snapshot_line() {
    // Sent first, because the client's next line answers it.
    send_status("connection established");
    std::string line = get_opening_line("snapshot line");
    std::string plain;
    // This line carries no prefix, so it is decrypted directly and not through decode_prefixed.
    if (decrypt_command_parameter(line, plain, true, aes_key_decode_send_buf) <= 0) {
        violation("snapshot line: cannot be decrypted");
        fail_opening(k_err_protocol);
    }
    s.snapshot_line = plain;
    log_event("operation", "snapshot line " + plain);
}

// Handles the codes that send a plain answer line instead of an encrypted one. It does not return
// to login: each code ends in its own operation or in the refusal at the bottom.
[[noreturn]] void login_key_validation() {
    std::string line = get_opening_line("key-validation answer");
    std::optional<KeyValidationAnswer> a = parse_key_validation_answer(line);
    if (!a) {
        violation("key-validation answer: not its form");
        fail_opening(k_err_protocol);
    }
    std::optional<Account> acc = find_account(a->user);
    if (std::optional<LoginFailure> f = check_key_validation_answer(*a, acc ? &*acc : nullptr, s.challenge))
        login_failed(a->user, *f);
    log_event("login", "ok user=" + acc->user + " code=" + std::to_string(s.op_code) + " key validation");
    // A copy, since acc is still used below, while end_session and op_context look at s.account.
    s.account = acc;
    std::string err;
    switch (s.op_code) {
    case 1: // "--val-key"
        s.operation = "--val-key";
        send_status("account verified: " + acc->user + " (key type " + acc->key_type + ")");
        send_status("@VOMRAD: EXIT");
        end_session(RERR_OK);
    case 12: { // "--getacc-details"
        s.operation = "--getacc-details";
        std::vector<std::string> lines = account_detail_lines(s.catalogue, *acc, err);
        // An account has at least one detail line when the catalogue can be read, so an empty list
        // is treated as a read failure.
        if (lines.empty()) {
            log_event("error", "catalogue: " + err);
            fail_opening("@ERROR: the server cannot read its catalogue");
        }
        for (const std::string &l : lines)
            send_status(l);
        send_status("@VOMRAD: EXIT");
        end_session(RERR_OK);
    }
    default:
        // The "OK" line goes out before the context is built, so the service starts on a
        // connection whose status lines are complete.
        if (is_clean_versions_code(s.op_code)) {
            s.operation = "--clean-versions";
            send_status("@VOMRAD: OK");
            OpContext c = op_context();
            serve_clean_versions(c);
        }
        break;
    }
    if (is_handover_code(s.op_code)) {
        s.account = std::move(acc);
        key_status_lines();
        send_status("@VOMRAD: OK");
        // The members are filled by position, so their order here must follow the declaration of
        // HandoverContext. The account pointer is taken after the move above and leads into s.
        HandoverContext hc{s.fd, s.cfg, &s.catalogue, &*s.account, s.op_code, [](int code) { end_session(code); }};
        run_handover(hc);
    }
    // Clearing the account keeps record_session from writing an event for an operation that was
    // not carried out.
    s.account.reset();
    log_event("not-implemented", "key-validation operation " + std::to_string(s.op_code));
    fail_opening("@ERROR: operation not supported by this server yet");
}

// Sends the challenge, reads the operation code and lets its form pick the answer to expect. Only
// the standard form returns to run_session.
void login() {
    unsigned char raw[k_challenge_bytes];
    // RAND_bytes reports success only with 1; other results end the login, so no challenge is
    // built from an unfilled buffer.
    if (RAND_bytes(raw, sizeof raw) != 1) {
        log_event("error", "no random bytes for the challenge");
        fail_opening("@ERROR: the server cannot start a login");
    }
    static const char *hex = "0123456789abcdef";
    // High half first, then low half: the byte 0xa7 adds "a7".
    for (unsigned char c : raw) {
        s.challenge += hex[c >> 4];
        s.challenge += hex[c & 15];
    }
    // The pair is ready before the client answers, because read_encrypted_answer decrypts with
    // login_dec and the argument lines use it later as well.
    if (!derive_aes_keys(s.challenge, s.challenge, &s.login_enc, &s.login_dec)) {
        log_event("error", "cannot derive the login pair");
        fail_opening("@ERROR: the server cannot start a login");
    }
    send_line("@VOMRAD: AUTHREQD " + s.challenge);

    s.op_code = read_int(s.fd);
    switch (answer_form(s.op_code)) {
    // No break is needed here or in the next case, since both functions end the session.
    case AnswerForm::Configuration:
        login_configuration();
    case AnswerForm::KeyValidation:
        login_key_validation();
    case AnswerForm::Standard:
        login_standard();
        break;
    }
}

// Refuses the session in place of the argument acceptance: a positive
// length, then "@ERROR: " + `reason` encrypted with the login pair behind the
// line prefix (the client prints it). The session ends with `code`.
[[noreturn]] void refuse_session(const std::string &reason, int code) {
    log_event("refused", reason);
    std::string coded;
    std::string text = "@ERROR: " + reason;
    // Without ciphertext there is nothing the client could read at this point, so the session ends
    // with no reply.
    if (encrypt_params(text, coded, true, s.login_enc) <= 0) end_session(RERR_PROTOCOL);
    std::string payload = k_line_prefix + coded;
    // The length makes the payload readable without a line break. Being positive, it cannot be
    // mistaken for the zero that accepts.
    write_int(s.fd, static_cast<int32_t>(payload.size()));
    write_buf(s.fd, payload.data(), payload.size());
    end_session(code);
}

// For lists that cannot be read or parsed, and for transfers at too old a protocol.
[[noreturn]] void refuse_arguments(const std::string &reason) {
    refuse_session("argument list refused: " + reason, RERR_PROTOCOL);
}

// Reads the encrypted argument lines up to the empty line.
RemoteArgs read_arguments() {
    std::vector<std::string> argv;
    std::string refused; // first reason to refuse; the lines are still read to the end
    for (size_t count = 0;; ++count) {
        // Counts lines and not accepted arguments, so lines read after a refusal are limited as
        // well: after 4000 lines without the empty one the session ends with no reply.
        if (count == k_max_arg_lines) {
            violation("argument lines: more than " + std::to_string(k_max_arg_lines));
            end_session(RERR_PROTOCOL);
        }
        std::string line;
        LineStatus st = get_line(line, k_arg_line_max);
        // A broken line leaves no known point to continue from, so the session ends at once
        // instead of draining the list.
        if (st != LineStatus::Ok) {
            violation(st == LineStatus::TooLong
                          ? "argument line longer than " + std::to_string(k_arg_line_max) + " bytes"
                          : std::string("argument line: zero byte in the line"));
            end_session(RERR_PROTOCOL);
        }
        if (line.empty()) break;
        // The remaining lines are read but not decrypted, so the first reason stands and the
        // refusal goes out after the client has finished its list.
        if (!refused.empty()) continue;
        std::string plain;
        if (decrypt_command_parameter(line, plain, true, s.login_dec) <= 0) {
            violation("argument line " + std::to_string(count + 1) + ": cannot be decrypted");
            refused = "argument " + std::to_string(count + 1) + " cannot be decrypted";
            continue;
        }
        // Reached on the 1001st argument that decrypts; the list is refused before it could grow
        // past the limit that parse_remote_args checks too.
        if (argv.size() == k_max_args) {
            violation("argument lines: more than " + std::to_string(k_max_args) + " arguments");
            refused = "too many arguments";
            continue;
        }
        argv.push_back(std::move(plain));
    }
    if (!refused.empty()) refuse_arguments(refused);
    log_event("argv", encode_json_string_array(argv));
    std::string err;
    std::optional<RemoteArgs> r = parse_remote_args(argv, err);
    if (!r) {
        violation("argument list: " + err);
        refuse_arguments(err);
    }
    // Comes after parsing, because only then is it known that the list asks for a transfer. Other
    // operations pass with an older protocol.
    if (r->op == ServerOp::Transfer && s.protocol < k_min_transfer_protocol) {
        log_event("error", "transfer refused: protocol " + std::to_string(s.protocol));
        refuse_arguments("protocol " + std::to_string(s.protocol) + " is too old for a transfer");
    }
    return *r;
}

// The fault knobs of item changes: the session is killed at the named stage.
void item_change_fault(TreeStage stage, const std::string &path) {
    // Remembers which knobs have fired; the resize sets the list up on the first call and changes
    // nothing later.
    static std::vector<bool> used;
    const std::vector<FaultKnob> &knobs = s.cfg->faults;
    used.resize(knobs.size(), false);
    const Fault kind = stage == TreeStage::before_commit ? Fault::stop_before_commit : Fault::stop_after_commit;
    for (size_t i = 0; i < knobs.size(); ++i) {
        if (used[i] || knobs[i].kind != kind || !fault_names(knobs[i], path)) continue;
        used[i] = true;
        // Logged before the kill, since SIGKILL cannot be caught and nothing after it runs: no
        // event is recorded and no run is ended.
        log_event("operation", std::string("fault: killed ") +
                                   (stage == TreeStage::before_commit ? "before" : "after") + " the commit for " + path);
        kill(getpid(), SIGKILL);
    }
}

// `args` is null for the integrity list, which runs without an argument list, so its service must
// not read it. s.account must be set.
OpSession op_session(const RemoteArgs *args) {
    OpSession o;
    o.fd = s.fd;
    o.cfg = s.cfg;
    o.catalogue = &s.catalogue;
    o.account = &*s.account;
    o.login_enc = &s.login_enc;
    o.login_dec = &s.login_dec;
    o.args = args;
    o.peer = s.peer;
    // Does not return to the operation: it logs and then ends the session with the protocol code.
    o.violation = [](const std::string &what) {
        violation(what);
        end_session(RERR_PROTOCOL);
    };
    o.checkpoint = item_change_fault;
    return o;
}

// Bound to the logged-in account and the device of the list, so callers pass only the paths.
ItemTree item_tree(const RemoteArgs &args) {
    ItemTree t(s.catalogue, s.cfg->root, s.account->id, args.transfer.device);
    t.checkpoint = item_change_fault;
    return t;
}

// Relies on parse_remote_args having refused the option without a value, because create_dir is
// dereferenced without a test.
[[noreturn]] void do_create_dir(const RemoteArgs &args) {
    const TreeResult r = item_tree(args).create_folder(*args.create_dir, static_cast<int64_t>(time(nullptr)));
    std::string reply = create_dir_reply(r.ok, args.xml_output, r.path, r.reason);
    log_event("operation", "create-dir " + (r.path.empty() ? std::string("(invalid path)") : r.path) + ": " +
                               (r.ok ? "done" : r.reason));
    std::string coded;
    // The reply goes out as one encrypted line without the line prefix, unlike a status line.
    if (encrypt_params(reply, coded, true, s.login_enc) <= 0) {
        log_event("error", "cannot encrypt the create-dir reply");
        end_session(RERR_PROTOCOL);
    }
    send_line(coded);
    // The exit code is OK even when the folder was not created; the failure is told in the reply
    // text.
    end_session(RERR_OK);
}

[[noreturn]] void do_rename(const RemoteArgs &args) {
    std::string reply;
    // The parser selects a rename when either path option is present, so a missing partner is
    // first noticed here and answered like a failed rename.
    if (!args.old_path || !args.new_path) {
        reply = rename_reply(false, args.xml_output, "", "", "--old-path and --new-path are both required");
        log_event("operation", "rename: a path is missing");
    } else {
        const TreeResult r = item_tree(args).rename(*args.old_path, *args.new_path);
        // The target is worked out again for the reply and the log, as the result carries only the
        // old path. An empty text is logged as an invalid path.
        const std::string to = folder_path(*args.new_path);
        reply = rename_reply(r.ok, args.xml_output, r.path, to, r.reason);
        log_event("operation", "rename " + (r.path.empty() ? std::string("(invalid path)") : r.path) +
                                   " to " + (to.empty() ? std::string("(invalid path)") : to) + ": " +
                                   (r.ok ? "done" : r.reason));
    }
    send_line(reply);
    end_session(RERR_OK);
}

// Must not return, so run_transfer has to leave through tc.end, which records the event on its way
// out.
[[noreturn]] void do_transfer(const RemoteArgs &args) {
    log_event("operation",
              std::string(args.sender ? "transfer (server sends)" : "transfer (server receives)") +
                  " protocol=" + std::to_string(s.protocol));
    TransferContext tc;
    tc.cfg = s.cfg;
    tc.catalogue = &s.catalogue;
    tc.account = &*s.account;
    tc.login_enc = &s.login_enc;
    tc.login_dec = &s.login_dec;
    tc.protocol = s.protocol;
    tc.fd = s.fd;
    tc.end = [](int code, const std::string &what) {
        if (!what.empty()) log_event(code == RERR_OK ? "report" : "violation", what);
        end_session(code);
    };
    run_transfer(tc, args);
}

// The operations of kind Other this server carries out (the management
// operations of ops.h and operations.h besides).
bool offered(const RemoteArgs &args) {
    std::string name;
    // Mirrors the branches of run_operation and has to change with them. An operation accepted
    // only here would get its three zero ints and then a closed connection. The remainder drops
    // the thousands: 1002 is looked up as 2.
    return args.op_name == "--trf-uprate" || args.op_name == "--trf-downrate" ||
           serves_operation(args, s.op_code % 1000, name) || operation_handler(args.op_name) != nullptr;
}

[[noreturn]] void run_operation(const RemoteArgs &args) {
    std::string name;
    // Management operations are tried first, so one of them wins over a handler registered under
    // the same option.
    if (serves_operation(args, s.op_code % 1000, name)) {
        OpContext c = op_context();
        run_management_operation(c, args);
    }
    if (args.op_name == "--trf-uprate") {
        const RateResult r = serve_upload_rate(s.fd);
        // Only the upload test reads measured data from the peer, so only its result is checked
        // for a violation.
        if (!r.violation.empty()) {
            violation(r.violation);
            end_session(RERR_PROTOCOL);
        }
        log_event("operation", "upload rate: " + std::to_string(r.bytes) + " bytes in " +
                                   std::to_string(r.records) + " records");
        end_session(RERR_OK);
    }
    if (args.op_name == "--trf-downrate") {
        const RateResult r = serve_download_rate(s.fd);
        log_event("operation", "download rate: " + std::to_string(r.bytes) + " bytes in " +
                                   std::to_string(r.records) + " records");
        end_session(RERR_OK);
    }
    if (OpHandler handler = operation_handler(args.op_name)) {
        OpSession o = op_session(&args);
        // A handler that returns has succeeded; on a violation it leaves through the session's
        // violation call instead.
        handler(o);
        end_session(RERR_OK);
    }
    log_event("not-implemented", args.op_name);
    end_session(RERR_OK);
}

// The name a session's event carries.
std::string session_operation(const RemoteArgs &args) {
    std::string name;
    // The management name has priority over the option name, matching the order in which
    // run_session serves the request.
    if (serves_operation(args, s.op_code % 1000, name)) return name;
    if (args.op != ServerOp::Transfer) return args.op_name;
    // Without "--sender" the server receives, which is a backup. When it sends, a selector,
    // "--list-only" or a dry run moves no files and is named a listing.
    if (!args.sender) return args.transfer.dry_run ? "dry run" : "backup";
    return args.transfer.selector || args.transfer.list_only || args.transfer.dry_run ? "listing" : "restore";
}

// A backup that may store versions is a run: snapshots list runs, and every
// version it stores names it.
void begin_backup_run(const RemoteArgs &args) {
    std::string err;
    std::optional<int64_t> id =
        s.catalogue.begin_backup_run(s.account->id, args.transfer.device, static_cast<int64_t>(time(nullptr)), err);
    // Happens before the acceptance ints, so the client can still be told through refuse_session.
    if (!id) {
        log_event("error", "catalogue: " + err);
        refuse_session("the server cannot record the backup", RERR_FILEIO);
    }
    // From here on end_session closes the run with its exit code, also when a later check refuses
    // the backup.
    s.run_id = *id;
    s.catalogue.set_backup_run(*id);
}

// A backup needs a store it can write: refused at once (with the system's
// reason) when the account's versions folder cannot be written or its file
// system is full, before the client sends anything.
void check_store(const RemoteArgs &args) {
    // Receives the system's error number, which supplies the text for both the log and the client.
    int e = 0;
    if (store_writable(versions_dir(s.cfg->root, s.account->id, args.transfer.device), e)) return;
    log_event("error", std::string("store not writable: ") + strerror(e));
    refuse_session(std::string("the server cannot store files: ") + strerror(e), RERR_FILEIO);
}

} // namespace

// A failure has one text form, with or without XML. When the reply exceeds the limit the path is
// dropped, while the reason stays because the client has no other source for it.
std::string create_dir_reply(bool ok, bool xml, const std::string &path, const std::string &reason) {
    std::string reply;
    if (ok)
        reply = xml ? "<item op_status=\"success\" fname=\"" + replace_items_for_xml(path) + "\"/>"
                    : "folder created: " + path;
    else
        reply = "@ERROR: unable to create folder" + (path.empty() ? std::string() : " " + path) +
                ", reason: " + reason;
    if (reply.size() > k_reply_text_max)
        reply = ok ? (xml ? "<item op_status=\"success\"/>" : "folder created")
                   : "@ERROR: unable to create folder, reason: " + reason;
    return reply;
}

// Follows create_dir_reply. Only the success forms show the new path; a failure names the old one,
// or no path when old_path is empty because it was invalid.
std::string rename_reply(bool ok, bool xml, const std::string &old_path, const std::string &new_path,
                         const std::string &reason) {
    std::string reply;
    if (ok)
        reply = xml ? "<item op_status=\"success\" old_path=\"" + replace_items_for_xml(old_path) +
                          "\" new_path=\"" + replace_items_for_xml(new_path) + "\"/>"
                    : "item renamed: " + old_path + " to " + new_path;
    else
        reply = "@ERROR: unable to rename" + (old_path.empty() ? std::string() : " " + old_path) +
                ", reason: " + reason;
    if (reply.size() > k_reply_text_max)
        reply = ok ? (xml ? "<item op_status=\"success\"/>" : "item renamed")
                   : "@ERROR: unable to rename, reason: " + reason;
    return reply;
}

// Ends the process without a login. No account is set and the catalogue is not opened, so the
// refusal leaves no event.
void refuse_connection(int fd, const ServerConfig &cfg, const std::string &reason) {
    s.fd = fd;
    s.cfg = &cfg;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    io_reset();
    io_set_sock_fds(fd, fd);
    set_io_timeout(cfg.session_timeout);
    // The client sends its greeting and module line without waiting, and
    // reads the greeting and then the status lines: both lines can go out
    // at once.
    send_line("@VOMRAD: " + std::to_string(cfg.announce_version));
    send_line("@ERROR: " + reason);
    end_session(RERR_OK);
}

void run_session(int fd, const ServerConfig &cfg, const std::string &peer) {
    s.fd = fd;
    s.cfg = &cfg;
    s.peer = peer;
    opt.am_server = 1;
    // Installed before the first read or write, so that a failure during the opening already
    // reaches the server log.
    set_peer_log_hook(report_to_log);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The stream layer is cleared before it gets the socket and time-out; resetting it later could
    // discard both.
    io_reset();
    io_set_sock_fds(fd, fd);
    set_io_timeout(cfg.session_timeout);
    // Starts before the "session" line is logged, so that the recorded event contains the peer.
    log_capture_start(k_event_log_max);
    s.started = static_cast<int64_t>(time(nullptr));
    log_event("session", "peer=" + peer);

    opening();
    std::string err;
    // Opened only after a valid greeting, and before the login, which looks up accounts in it.
    if (!s.catalogue.open(cfg.root, err)) {
        log_event("error", "catalogue: " + err);
        send_line("@ERROR: the server cannot open its catalogue; try again later");
        end_session(RERR_FILEIO);
    }
    for (const std::string &m : cfg.motd)
        send_status(m);
    if (cfg.re_send) {
        send_status("@RE-SEND");
        // Set before login, because check_standard_answer takes it into account.
        s.re_send = true;
    }
    // The two configured replies end the session before a challenge is sent; the error comes first
    // when both are set.
    if (cfg.error_reply) fail_opening("@ERROR: " + *cfg.error_reply);
    if (cfg.exit_reply) {
        send_status("@VOMRAD: EXIT");
        end_session(RERR_OK);
    }
    // Returns only after a standard login, so s.account is set for the rest of the function.
    login();
    // Removals a stopped session left half done are finished first.
    if (sweep_removals(s.catalogue, cfg.root, s.account->id, err) < 0) log_event("error", "sweep: " + err);
    key_status_lines();
    if (takes_snapshot_line(s.op_code)) read_snapshot_line();
    // The thousands mark a ZFS snapshot request and are cut off: 1029 and 29 select the same
    // operation.
    const int code = s.op_code % 1000;
    if (code == 29) {
        // "--get-quota": the status lines are the report.
        s.operation = "--get-quota";
        std::string qerr;
        std::vector<std::string> lines = account_quota_lines(s.catalogue, *s.account, qerr);
        if (lines.empty()) {
            log_event("error", "catalogue: " + qerr);
            fail_opening("@ERROR: the server cannot read its catalogue");
        }
        for (const std::string &l : lines)
            send_status(l);
        send_status("@VOMRAD: OK");
        log_event("operation", "account quota");
        end_session(RERR_OK);
    }
    // These codes are answered without an argument list, so the branch comes before
    // read_arguments.
    if (code == 6 || code == 39) {
        s.operation = "events";
        send_status("@VOMRAD: OK");
        OpContext c = op_context();
        serve_event_request(c);
    }
    if (is_integrity_code(code)) {
        send_status("@VOMRAD: OK");
        OpSession o = op_session(nullptr);
        serve_integrity_list(o, code);
        end_session(RERR_OK);
    }
    send_status("@VOMRAD: OK");

    RemoteArgs args = read_arguments();
    s.operation = session_operation(args);
    // Decided before any zero int is sent, because the refusal's length takes the place of the
    // first one.
    if (args.op == ServerOp::Other && !offered(args)) {
        log_event("not-implemented", args.op_name);
        refuse_session("this server does not offer " + args.op_name + " yet", RERR_OK);
    }
    if (s.without_key && args.op_name != "--calc-quota" && args.op_name != "--quota-fromfile")
        refuse_session("a private encryption key is required for " + s.operation, RERR_OK);
    if (args.op == ServerOp::Bucket) {
        // The bucket requests come between the second and the third int.
        write_int(fd, 0);
        write_int(fd, 0);
        log_event("operation", args.op_name);
        OpSession o = op_session(&args);
        serve_bucket_request(o);
        end_session(RERR_OK);
    }
    std::string served_name;
    // Some management requests arrive with an argument list that parses as a transfer. They are
    // recognised here so that the transfer checks and the backup run do not apply to them.
    const bool served = serves_operation(args, code, served_name);
    if (args.op == ServerOp::Transfer && !served && s.op_code >= 1000)
        refuse_session("this server does not offer transfers of a ZFS snapshot yet", RERR_OK);
    // Only a real backup opens a run: the server receives and it is not a dry run. The store check
    // follows under the same condition, and its refusal closes this run with the file error code.
    if (args.op == ServerOp::Transfer && !served && !args.sender && !args.transfer.dry_run) begin_backup_run(args);
    if (args.op == ServerOp::Transfer && !served && !args.sender && !args.transfer.dry_run) check_store(args);
    // The three zeros accept the arguments. After them the client expects the operation's own
    // data, so refuse_session can no longer be used.
    write_int(fd, 0);
    write_int(fd, 0);
    write_int(fd, 0);
    // Comes before the switch, because a management request may carry the Transfer kind and would
    // otherwise reach do_transfer.
    if (served) run_operation(args);
    // Each case ends the session, so the missing breaks do not let one operation run into the
    // next.
    switch (args.op) {
    case ServerOp::PvtKeyValidate:
        log_event("operation", "pvtkey-validate: the login checked the key");
        end_session(RERR_OK);
    case ServerOp::CreateDir:
        do_create_dir(args);
    case ServerOp::Rename:
        do_rename(args);
    case ServerOp::Other:
        run_operation(args);
    case ServerOp::Bucket:
        end_session(RERR_OK);
    case ServerOp::Portable:
        log_event("operation", "portable run: the login gave the key");
        end_session(RERR_OK);
    case ServerOp::Transfer:
        do_transfer(args);
    }
    end_session(RERR_OK);
}

} // namespace vomra::vomrad
