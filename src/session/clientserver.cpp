/*
 * Opens a client session: connects, trades greetings, settles the protocol version, logs in and
 * delivers the argument list. start_inband_exchange drives this in a fixed order, with a loop over
 * the server's reply lines that calls auth_client on a challenge, then the arguments, then three
 * acceptance ints. Lines before the arguments use the message key pair, while the arguments use
 * the login pair. Results are left in the shared `session`, `login` and `stream`, where
 * setup_protocol finds whether a greeting has already brought the server's version.
 */
#include "session/clientserver.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "session/authenticate.h"
#include "session/reply_lines.h"
#include "session/socket.h"
#include "transfer/checkfiles.h"
#include "transfer/checksum.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

SessionState session;

namespace {

constexpr int k_default_port = 443;
constexpr int k_min_protocol = 20;
constexpr int k_max_protocol = 29;
// Longest "--def-local" user text taken as the data key.
constexpr size_t k_def_local_key_max = 4095;

// rfind with position 0 tries only the start of the string, so nothing further along is searched.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Sends `text` encrypted with the message pair, after the line prefix.
void send_message_pair_line(int f_out, const std::string &text, bool prefixed, int line) {
    // `line` is the caller's line number for the error text. A failed encryption ends the process,
    // so callers need no result to check.
    std::string coded;
    if (encrypt_params(text, coded, true, aes_key_encode_send_buf) <= 0) {
        rprintf(FERROR, "%s %s %d\n", "Error in encyption", "clientserver", line);
        exit_cleanup(RERR_OK);
    }
    io_printf(f_out, "%s%s\n", prefixed ? k_encrypted_line_prefix : "", coded.c_str());
}

// Decrypts the text form of a framed ciphertext; false when it does not decrypt.
bool decrypt_text_form(std::string coded, const AesKey &key, std::string &plain) {
    return decrypt_command_parameter(coded, plain, true, key) > 0;
}

// An error text after the acceptance ints: int n, then n bytes, possibly
// encrypted with the login pair behind the line prefix. Returns true when
// the int announced no text. A text longer than any server message is
// refused before anything is read for it.
bool read_acceptance_int(int f_in) {
    std::string text;
    int32_t n = 0;
    const Acceptance a = read_acceptance(f_in, text, n);
    if (a == Acceptance::accepted) return true;
    // The text stays unread in the stream, so nothing more can be parsed from it; false makes the
    // caller give up.
    if (a == Acceptance::too_long) {
        rprintf(FERROR, "vomra: the server announced a refusal text of %d bytes (at most %d) [%s]\n", n,
                k_refusal_text_max, who_am_i());
        return false;
    }
    if (starts_with(text, k_encrypted_line_prefix)) {
        std::string plain;
        // The 8 has to equal the length of k_encrypted_line_prefix, here and in the reply loop.
        if (!decrypt_text_form(text.substr(8), aes_key_login_dec, plain)) {
            rprintf(FERROR, "error in decryption %s %d\n", "clientserver", __LINE__);
            exit_cleanup(RERR_OK);
        }
        text = plain;
    }
    rprintf(FERROR, "%s\n", text.c_str());
    return false;
}

// "connection established": the snapshot modes send their line now.
void on_connection_established(int f_out, const std::string &line) {
    if (opt.prog_cap_display == 1 && !opt.web_res) rprintf(FINFO, "%s\n", line.c_str());
    // Mode 1 sends the date, which must be given, mode 2 sends "C" and mode 3 "Z", all encrypted
    // but without the line prefix. Other modes send nothing.
    if (opt.snapshot_path == 1) {
        if (!opt.lDateTime) {
            rprintf(FERROR, "%s %s %d\n", "--date missing", "clientserver", __LINE__);
            exit(0);
        }
        send_message_pair_line(f_out, *opt.lDateTime, false, __LINE__);
    } else if (opt.snapshot_path == 2) {
        send_message_pair_line(f_out, "C", false, __LINE__);
    } else if (opt.snapshot_path == 3) {
        send_message_pair_line(f_out, "Z", false, __LINE__);
    }
}

// A portable run with "--def-local": no greeting; the key is given here.
int local_key_shortcut(const std::string &user) {
    if (opt.main_account || (opt.isbackup && !opt.add_prog_no_split)) {
        rprintf(FERROR, "Invalid command for --def-local\n");
        exit_cleanup(RERR_OK);
    }
    login.usrname = user;
    // With "1" the user text itself becomes the data key, cut to 4095 characters. Any other value
    // loads the key from the key options, and a refused key turns into -1.
    if (*opt.no_auth == "1") {
        login.encryption_key = user.substr(0, k_def_local_key_max);
        return 0;
    }
    return get_encryption_key(login.encryption_key) ? 0 : -1;
}

} // namespace

std::string get_machine_name_in_upper_case() {
    char name[4096] = {};
    // One byte is held back so that a truncated name still ends in zero.
    gethostname(name, sizeof name - 1);
    std::string upper = name;
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char &c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    session.new_machine_name = upper;
    return upper;
}

int start_inband_exchange(const std::string &user_in, std::string path, int f_in, int f_out, size_t argc,
                          const OpeningSteps &steps, OpenSession &accepted) {
    // Filled before any step runs, because the hooks receive it.
    accepted = OpenSession{f_in, f_out};
    if (opt.no_auth && opt.portable) return local_key_shortcut(user_in);
    // Receiving with no further argument means a listing. The flag becomes 3 further down when
    // protocol 29 is agreed, and stays 1 below that.
    if (argc == 0 && !opt.am_sender) opt.list_only |= 1;
    // A leading slash would leave the first path component, which is sent on its own below, empty.
    if (!path.empty() && path[0] == '/') {
        rprintf(FERROR, "%s", rerr_name(1016));
        return -1;
    }
    std::string user = user_in;
    // LOGNAME counts only when USER is not set at all; a USER that is set but empty ends up as
    // "nobody".
    if (user.empty())
        if (const char *env = getenv("USER") ? getenv("USER") : getenv("LOGNAME")) user = env;
    if (user.empty()) user = "nobody";

    char greeting[k_reply_line_max];
    snprintf(greeting, sizeof greeting, "@VOMRAD: %d[%s:%s:%d", stream.protocol_version, user.c_str(),
             get_machine_name_in_upper_case().c_str(), get_operation_id());
    send_message_pair_line(f_out, greeting, true, __LINE__);

    std::string line;
    // Only a missing line is no greeting; an empty one is a line that does not parse.
    if (read_line_or_eof(f_in, line, k_opening_line_max) < 0) {
        rprintf(FERROR, "%s", rerr_name(1017));
        return -1;
    }
    int remote = 0;
    if (!parse_server_greeting(line, remote)) {
        rprintf(FERROR, "vomra: server sent \"%s\" rather than greeting\n", line.c_str());
        return -1;
    }
    session.remote_protocol = remote;
    // The lower version wins: with 29 here, a server at 28 gives 28 and a server at 30 leaves 29.
    if (remote < stream.protocol_version) stream.protocol_version = remote;
    // The login proofs are digests too: they follow the negotiated version from here on.
    set_checksum_protocol(stream.protocol_version);
    if (opt.list_only && stream.protocol_version > 28) opt.list_only |= 2;

    std::vector<std::string> sargs;
    // The list is built now but sent only after the login: options, then ".", then the path if
    // there is one.
    if (steps.remote_args) steps.remote_args(sargs);
    sargs.push_back(".");
    if (!path.empty()) sargs.push_back(path);
    if (opt.verbose > 1) print_child_argv(sargs);

    // Sends only the part before the first slash: "store/docs/a" gives "store", and a path without
    // a slash goes whole.
    send_message_pair_line(f_out, path.substr(0, path.find('/')), true, __LINE__);
    // Set only for the reply loop of a listing below protocol 25 and cleared right after it.
    stream.kluge_around_eof = (opt.list_only && stream.protocol_version < 25) ? 1 : 0;

    while (true) {
        if (read_line_or_eof(f_in, line, k_opening_line_max) < 0) {
            rprintf(FERROR, "%s", rerr_name(1018));
            return -1;
        }
        if (starts_with(line, k_encrypted_line_prefix)) {
            std::string plain;
            // The message pair is used because these lines can arrive before a challenge has been
            // answered, when no login pair has been derived yet.
            if (!decrypt_text_form(line.substr(8), aes_key_decode_send_buf, plain)) {
                rprintf(FERROR, "Decryption failed  %s %d\n", "start_inband_exchange", __LINE__);
                exit_cleanup(RERR_OK);
            }
            line = plain;
        }
        const ReplyKind kind = classify_reply_line(line);
        // Tested outside the switch, where a break would leave only the switch and not the loop.
        if (kind == ReplyKind::ok) break;
        switch (kind) {
        case ReplyKind::new_accounts:
            opt.new_accounts = 1;
            break;
        case ReplyKind::auth_required:
            // auth_client gets both descriptors because it may read a sub-account name in
            // mid-answer. A repeated challenge passes the original user name again and reuses the
            // stored password.
            if (auth_client(f_in, f_out, user, auth_challenge(line)) < 0) return -1;
            break;
        case ReplyKind::key_type:
            // Depends on login.defkey, which auth_client fills, so this line has an effect only
            // after a login.
            if (key_type_selects_default(line)) login.encryption_key = login.defkey;
            break;
        case ReplyKind::exit:
            exit(0);
        case ReplyKind::error:
            rprintf(FERROR, "%s\n", line.c_str());
            return -1;
        case ReplyKind::re_send:
            // Changes the proofs of challenges answered after this line; one already answered is
            // not sent again.
            login.re_send_flag = 1;
            break;
        case ReplyKind::connection_established:
            on_connection_established(f_out, line);
            break;
        default:
            // Unrecognised lines are shown to the user and the loop goes on, so informational text
            // does not disturb the login.
            rprintf(FINFO, "%s\n", line.c_str());
            break;
        }
    }

    stream.kluge_around_eof = 0;
    if (steps.before_arguments && steps.before_arguments(accepted) != 0) return -1;

    size_t slash = path.find('/');
    // Keeps the slash: "store/docs/a" gives "/docs/a", while a path without one is kept whole.
    session.local_path = slash == std::string::npos ? path : path.substr(slash);
    // Has to follow the login, because login.usrname may by then be the sub-account's name.
    set_local_chk_identity(ChkIdentity{login.usrname, "", session.local_path});
    for (const std::string &a : sargs) {
        std::string coded;
        // Uses the pair derived by the latest encrypted login answer, so the reply loop must be
        // over before this.
        if (encrypt_params(a, coded, true, aes_key_login_enc) <= 0) {
            rprintf(FERROR, "%s %s %d\n", "Error in encyption", "clientserver", __LINE__);
            exit_cleanup(RERR_OK);
        }
        io_printf(f_out, "%s\n", coded.c_str());
    }
    // An empty line ends the list. The flush matters because the next step waits for the server's
    // reply.
    io_printf(f_out, "\n");
    io_flush(0);

    // The second int is read only if the first was accepted. The hook below runs between the
    // second and the third.
    if (!read_acceptance_int(f_in) || !read_acceptance_int(f_in)) return -1;

    if (steps.between_acceptances && steps.between_acceptances(accepted) != 0) return -1;
    if (!read_acceptance_int(f_in)) return -1;
    return 0;
}

void start_transfer_phase() {
    // At protocol 22 both directions switch to multiplexed input here, below 22 only a receiving
    // client; above 22 nothing is switched on here.
    if (stream.protocol_version == 22 || (stream.protocol_version < 22 && !opt.am_sender)) io_start_multiplex_in();
}

unique_fd connect_to_server(const std::string &host) {
    unique_fd fd = open_socket_out_wrapped(host, opt.vomra_port ? opt.vomra_port : k_default_port,
                                           opt.bind_address.value_or(""), opt.default_af_hint);
    // Failure ends the process, so the caller always gets an open socket.
    if (!fd) exit_cleanup(RERR_SOCKETIO);
    // The exchange is question and answer in small pieces: without this a
    // small write waits for the peer's delayed acknowledgement (tens of
    // milliseconds per round trip). "--sockopts=TCP_NODELAY=0" turns it off.
    const int one = 1;
    setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opt.sockopts) set_socket_options(fd.get(), *opt.sockopts);
    // Reads the present flags first so that adding O_NONBLOCK keeps the others. It comes after the
    // connection is made.
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    io_set_sock_fds(fd.get(), fd.get());
    return fd;
}

void print_child_argv(const std::vector<std::string> &args) {
    std::string line = "opening connection using";
    for (const std::string &a : args) {
        // An empty argument counts as not plain and shows as "", which keeps it visible. The
        // quoting is for display only and does not change the arguments.
        bool plain = !a.empty();
        for (unsigned char c : a)
            if (!isalnum(c) && !strchr(",.-_=+@/", c)) plain = false;
        line += " ";
        line += plain ? a : "\"" + a + "\"";
    }
    rprintf(FINFO, "%s\n", line.c_str());
}

void setup_protocol(int f_out, int f_in) {
    // No greeting has set the version, so it is traded as plain ints: ours goes out and is flushed
    // before the server's is awaited.
    if (session.remote_protocol == 0) {
        write_int(f_out, stream.protocol_version);
        io_flush(0);
        session.remote_protocol = read_int(f_in);
        if (session.remote_protocol < stream.protocol_version) stream.protocol_version = session.remote_protocol;
    }
    if (opt.verbose > 3)
        rprintf(FINFO, "(%s) Protocol versions: remote=%d, negotiated=%d\n", "Client", session.remote_protocol,
                stream.protocol_version);
    // The server may report up to 40 although 29 is the highest spoken here, because the lower
    // version wins: 35 against 29 gives 29.
    if (session.remote_protocol < k_min_protocol || session.remote_protocol > 40) {
        rprintf(FERROR, "%s", rerr_name(1020));
        exit_cleanup(RERR_PROTOCOL);
    }
    if (session.remote_protocol < 25) rprintf(FINFO, "%s is very old version of vomra, upgrade recommended.\n", "Server");
    if (stream.protocol_version < k_min_protocol) {
        rprintf(FERROR, "--protocol must be at least %d on the %s.\n", k_min_protocol, "Client");
        exit_cleanup(RERR_PROTOCOL);
    }
    // Reached when both sides exceed 29: a local 31 against 35 stays 31 and is refused, but
    // against 28 it drops to 28 and passes.
    if (stream.protocol_version > k_max_protocol) {
        rprintf(FERROR, "--protocol must be no more than %d on the %s.\n", k_max_protocol, "Client");
        exit_cleanup(RERR_PROTOCOL);
    }
    // Repeated because the version may have been lowered just above, without a greeting.
    set_checksum_protocol(stream.protocol_version);
    // The seed is the last item of the setup. Login proofs do not depend on it, since
    // generate_hash uses seed 0.
    checksum_seed = read_longint(f_in);
}

} // namespace vomra
