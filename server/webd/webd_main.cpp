/*
 * Runs the HTTPS front end: webd_main reads the options, tries the catalogue, sets up TLS,
 * registers the routes, binds and then serves until a signal arrives. Each handler goes through
 * serve, which opens a catalogue for that one request and passes it to the matching answer
 * function. Signals must be blocked before any thread starts, since a single stopper thread waits
 * for them and ends the server. The log mutex is shared by the request threads.
 */
#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <getopt.h>
#include <httplib.h>
#include <mutex>
#include <openssl/ssl.h>
#include <pthread.h>
#include <thread>

#include "util/errcode.h"
#include "webapi/reply.h"
#include "webd.h"

namespace vomra::vomrad {

namespace {

// Limits of one request: the client's requests fit in 4096 bytes.
constexpr size_t k_payload_max = 16384;
// Applies to reading and to writing alike, so that a silent peer cannot hold a worker for long.
constexpr time_t k_io_timeout_s = 10;

const char *k_help = R"(vomra-webd: the account web front end (HTTPS) beside vomrad.

Usage:
  vomra-webd --root DIR --port N --cert FILE --key FILE [options]
  vomra-webd --help

It answers the web API requests of vomrautil (server-address lookup,
sub-accounts, account details) from vomrad's catalogue DIR/vomrad.db, which
it only reads. Once its socket listens it prints "listening on ADDR:PORT";
it stops cleanly on SIGTERM or SIGINT. One log line per request goes to
standard error; passwords are never logged.

  --root DIR             vomrad's server folder (the catalogue must exist)
  --port N               TCP port; 0 takes a free port
  --listen ADDR          address to bind (default 127.0.0.1)
  --cert FILE            PEM certificate chain of the server
  --key FILE             PEM private key of the certificate
  --vomrad-address ADDR  storage server address announced to clients
                         (cmdUtilServerIP, default 127.0.0.1)
  --vomrad-name NAME     its host name (cmdUtilServerDNS, default the address)
  --web-name NAME        this front end's host name (webApiServerDNS,
                         default localhost)
  --web-address ADDR     this front end's address (webApiServerIP, default
                         127.0.0.1)
)";

int usage_error(const std::string &err) {
    fprintf(stderr, "vomra-webd: %s\nTry \"vomra-webd --help\".\n", err.c_str());
    return RERR_SYNTAX;
}

// strtol stops at the first character that is no digit, so "80x" leaves *end at 'x' and is
// refused. A number too large for long comes back as LONG_MAX and fails the range test. It also
// skips leading white space and takes a plus sign: "+80" gives 80.
bool parse_port(const char *text, int &out) {
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (!*text || *end || v < 0 || v > 65535) return false;
    out = static_cast<int>(v);
    return true;
}

// Parses the command line into `cfg`; an empty result means success, "help"
// that the help was asked for, anything else is the usage error.
std::string parse_args(int argc, char **argv, WebdConfig &cfg) {
    // The codes run from 1 to 10 and so stay clear of '?', which getopt_long returns for an option
    // it cannot accept, and of the 0 in the closing table entry.
    enum { o_root = 1, o_port, o_listen, o_cert, o_key, o_vaddr, o_vname, o_wname, o_waddr, o_help };
    static const option options[] = {
        {"root", required_argument, nullptr, o_root},
        {"port", required_argument, nullptr, o_port},
        {"listen", required_argument, nullptr, o_listen},
        {"cert", required_argument, nullptr, o_cert},
        {"key", required_argument, nullptr, o_key},
        {"vomrad-address", required_argument, nullptr, o_vaddr},
        {"vomrad-name", required_argument, nullptr, o_vname},
        {"web-name", required_argument, nullptr, o_wname},
        {"web-address", required_argument, nullptr, o_waddr},
        {"help", no_argument, nullptr, o_help},
        {nullptr, 0, nullptr, 0},
    };
    // Silences getopt's own messages; the default case below words the error instead.
    opterr = 0;
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, "", options, nullptr)) != -1) {
        switch (c) {
        case o_root:
            cfg.root = optarg;
            break;
        case o_port:
            if (!parse_port(optarg, cfg.port)) return std::string("invalid port \"") + optarg + "\"";
            break;
        case o_listen:
            cfg.listen = optarg;
            break;
        case o_cert:
            cfg.cert = optarg;
            break;
        case o_key:
            cfg.key = optarg;
            break;
        case o_vaddr:
            cfg.vomrad_address = optarg;
            break;
        case o_vname:
            // May be empty: the host check at the end exempts this one option, and the lookup then
            // announces the address in its place.
            cfg.vomrad_name = optarg;
            break;
        case o_wname:
            cfg.web_name = optarg;
            break;
        case o_waddr:
            cfg.web_address = optarg;
            break;
        case o_help:
            // Returns at once, so "--help" works without the required options.
            return "help";
        default:
            // optind already points past the element that failed, hence the step back by one.
            return std::string("unknown or incomplete option \"") + argv[optind - 1] + "\"";
        }
    }
    // Arguments that are not options are left over once getopt_long has returned -1.
    if (optind < argc) return std::string("unexpected argument \"") + argv[optind] + "\"";
    if (cfg.root.empty()) return "--root is required";
    // The default of -1 marks a port that was not given; 0 is a valid request for a free one.
    if (cfg.port < 0) return "--port is required";
    if (cfg.cert.empty() || cfg.key.empty()) return "--cert and --key are required";
    // The announced names and addresses travel as attribute values that the
    // client cuts at white space and uses as the host of a remote path.
    for (const auto &[name, value] :
         {std::pair{"--vomrad-address", cfg.vomrad_address}, std::pair{"--vomrad-name", cfg.vomrad_name},
          std::pair{"--web-name", cfg.web_name}, std::pair{"--web-address", cfg.web_address}})
        if (!(value.empty() && std::string(name) == "--vomrad-name") && !usable_server_host(value))
            return std::string(name) + " must be a host name or address";
    return std::string();
}

// The server's TLS context: its certificate chain and key, TLS 1.2 or newer.
bool setup_tls(SSL_CTX &ctx, const WebdConfig &cfg) {
    // The order matters: the last call compares the private key with the certificate, so both must
    // be loaded by then. The chain stops at the first failure.
    return SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) == 1 &&
           SSL_CTX_use_certificate_chain_file(&ctx, cfg.cert.c_str()) == 1 &&
           SSL_CTX_use_PrivateKey_file(&ctx, cfg.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
           SSL_CTX_check_private_key(&ctx) == 1;
}

// Gives nullptr for an absent field, which the login later reports as missing. Otherwise the
// result points into `holder`, so the holder must outlive its use and each field needs its own.
const std::string *field(const httplib::Request &req, const char *name, std::string &holder) {
    if (!req.has_param(name)) return nullptr;
    holder = req.get_param_value(name);
    return &holder;
}

// Opens the catalogue for one request (each request thread has its own
// connection) and answers with `fn`.
template <class Fn> void serve(const WebdConfig &cfg, httplib::Response &res, Fn fn) {
    // Local to the call, so request threads share no catalogue object.
    Catalogue cat;
    std::string err;
    // When the catalogue cannot be opened, `fn` is not called and the client gets a 500 without
    // the reason.
    WebAnswer a = cat.open_read_only(cfg.root, err) ? fn(cat) : answer_unknown_request(500);
    res.status = a.status;
    res.set_content(a.body, "text/xml");
}

std::mutex g_log_mutex;

// One line per request on standard error: time, peer, route, user, status.
void log_request(const httplib::Request &req, const httplib::Response &res) {
    // The stamp takes 20 characters and a terminator for a four-digit year.
    char when[32];
    time_t now = time(nullptr);
    struct tm tm {};
    // The reentrant form, because several request threads may log at once and gmtime would share
    // one buffer.
    gmtime_r(&now, &tm);
    strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // The queries name the user "uid" and the lookup form "username"; with neither, the column
    // stays empty.
    std::string user = req.has_param("uid") ? req.get_param_value("uid") : req.get_param_value("username");
    // A tab or line feed in the name would otherwise break the line into extra columns or records.
    for (char &ch : user)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    // The path comes without the query string, which is where the queries carry their password.
    std::string route = req.path;
    for (char &ch : route)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    // Taken only for the output, so that formatting does not hold up other threads and lines do
    // not mix.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    fprintf(stderr, "%s\t%s\t%s %s\tuser=%s\t%d\n", when, req.remote_addr.c_str(), req.method.c_str(),
            route.c_str(), user.c_str(), res.status);
    fflush(stderr);
}

} // namespace

int webd_main(int argc, char **argv) {
    WebdConfig cfg;
    std::string err = parse_args(argc, argv, cfg);
    if (err == "help") {
        fputs(k_help, stdout);
        return 0;
    }
    if (!err.empty()) return usage_error(err);
    {
        // A trial run that makes a wrong folder fail at start-up rather than at the first request.
        // The block closes this catalogue again, as each request opens its own.
        Catalogue cat;
        if (!cat.open_read_only(cfg.root, err)) {
            fprintf(stderr, "vomra-webd: cannot read the catalogue: %s\n", err.c_str());
            return RERR_FILEIO;
        }
    }

    // SIGTERM and SIGINT are taken by one thread that stops the server; every
    // other thread (the server's workers included) has them blocked.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Has to come before the server and the stopper create threads, because a new thread inherits
    // the mask of its creator.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A peer that hangs up early then causes a failed write instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    httplib::SSLServer svr([&cfg](SSL_CTX &ctx) { return setup_tls(ctx, cfg); });
    // Also false when setup_tls has returned false, so a certificate that does not fit its key is
    // reported here.
    if (!svr.is_valid()) {
        fprintf(stderr, "vomra-webd: cannot use the certificate %s with the key %s\n", cfg.cert.c_str(),
                cfg.key.c_str());
        return RERR_FILEIO;
    }
    // One request for each connection, after which it is closed.
    svr.set_keep_alive_max_count(1);
    svr.set_read_timeout(k_io_timeout_s);
    svr.set_write_timeout(k_io_timeout_s);
    svr.set_payload_max_length(k_payload_max);
    svr.set_logger(log_request);

    svr.Post("/cgi-bin/get_vomra_server_ip.pl", [&cfg](const httplib::Request &req, httplib::Response &res) {
        // Declared outside the inner lambda, because the pointers from field refer to these
        // strings while the answer is built. serve runs the lambda before it returns, so capturing
        // them by reference is sound.
        std::string u, p;
        serve(cfg, res, [&](Catalogue &cat) {
            return answer_lookup(cat, cfg, field(req, "username", u), field(req, "password", p));
        });
    });
    // The queries' request target is "http://" followed directly by the
    // path. They carry no body and no Content-Length, which in HTTP/1.1 means
    // an empty body: their handlers take the content reader and never read.
    svr.Post(R"((?:http://[^/?]*)?/klq/getSubAccounts)",
             [&cfg](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &) {
                 std::string u, p;
                 serve(cfg, res, [&](Catalogue &cat) {
                     return answer_sub_accounts(cat, field(req, "uid", u), field(req, "pwd", p));
                 });
             });
    svr.Post(R"((?:http://[^/?]*)?/klq/getAccountDetails)",
             [&cfg](const httplib::Request &req, httplib::Response &res, const httplib::ContentReader &) {
                 std::string u, p;
                 serve(cfg, res, [&](Catalogue &cat) {
                     return answer_account_details(cat, field(req, "uid", u), field(req, "pwd", p));
                 });
             });
    svr.set_error_handler([](const httplib::Request &, httplib::Response &res) {
        // Failures from the handlers already have their body and keep it; only errors raised by
        // the library itself, such as a 404 for an unknown route, get one here.
        if (!res.body.empty()) return;
        WebAnswer a = answer_unknown_request(res.status);
        res.set_content(a.body, "text/xml");
    });

    // Ends up as the port really bound, or as 0 or less when binding failed.
    int port = cfg.port;
    if (port == 0)
        port = svr.bind_to_any_port(cfg.listen);
    else if (!svr.bind_to_port(cfg.listen, port))
        port = -1;
    if (port <= 0) {
        fprintf(stderr, "vomra-webd: cannot listen on %s:%d\n", cfg.listen.c_str(), cfg.port);
        return RERR_SOCKETIO;
    }
    printf("listening on %s:%d\n", cfg.listen.c_str(), port);
    // stdout is buffered in blocks when it is not a terminal, and a program waiting for this line
    // would not see it in time.
    fflush(stdout);

    std::atomic<bool> stopping{false};
    // Takes the signal set by value but the server and the flag by reference, so both must live
    // until the join below.
    std::thread stopper([&svr, &stopping, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        // Set before stop(), so that once the listening call returns because of a signal the main
        // thread finds the flag set.
        stopping = true;
        svr.stop();
    });
    // Blocks until stop() is called or the server fails by itself.
    const bool ok = svr.listen_after_bind();
    // A server that ended by itself still has the stopper waiting.
    if (!stopping) pthread_kill(stopper.native_handle(), SIGTERM);
    // Required on every way out from here, since destroying a thread that was not joined would
    // terminate the process.
    stopper.join();
    return ok ? 0 : RERR_SOCKETIO;
}

} // namespace vomra::vomrad
