#include "cli/client.h"

#include <cstring>
#include <unistd.h>

#include "cli/hostspec.h"
#include "cli/options.h"
#include "cli/pipe.h"
#include "cli/remote_args.h"
#include "ops/dispatch.h"
#include "ops/pending.h"
#include "session/clientserver.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/unique_fd.h"
#include "util/util.h"
#include "webapi/webapi.h"

namespace vomra {

namespace {

constexpr int k_transfer_timeout = 900;
constexpr int k_default_timeout = 700;
constexpr int k_corrupt_db_timeout = 432000;
constexpr const char *k_module = "pelmora/";

// USER@HOST::home/REST becomes USER@HOST::pelmora/REST; any other module
// without a path after it gets a "/".
void rewrite_module(std::vector<std::string> &args) {
    for (size_t i = 1; i < args.size(); ++i) {
        std::string &a = args[i];
        size_t at = a.find('@');
        if (at == std::string::npos) continue;
        size_t colons = a.find("::", at);
        if (colons == std::string::npos) continue;
        const size_t mod_start = colons + 2;
        if (a.compare(mod_start, strlen(k_module), k_module) == 0) return;
        size_t slash = a.find('/', mod_start);
        std::string module = a.substr(mod_start, slash == std::string::npos ? std::string::npos : slash - mod_start);
        if (module == "home")
            a.replace(mod_start, slash == std::string::npos ? std::string::npos : slash + 1 - mod_start, k_module);
        else if (slash == std::string::npos)
            a += "/";
        return;
    }
}

void settle_io_timeout() {
    int t = (opt.isbackup == 1 || opt.isbackup == 2) ? k_transfer_timeout
                                                      : (opt.io_timeout ? opt.io_timeout : k_default_timeout);
    if (opt.corrupt_db) t = k_corrupt_db_timeout;
    opt.io_timeout = t;
    set_io_timeout(t);
}

[[noreturn]] void both_remote() {
    rprintf(FERROR, "%s", rerr_name(1030));
    exit_cleanup(RERR_SYNTAX);
}

// A remote files-from list must live on the host of the transfer.
void check_files_from_host(const std::string &host) {
    if (!opt.filesfrom_host) return;
    std::string bare = host.substr(host.rfind('@') == std::string::npos ? 0 : host.rfind('@') + 1);
    if (*opt.filesfrom_host != host && *opt.filesfrom_host != bare) {
        rprintf(FERROR, "%s", rerr_name(1031));
        exit_cleanup(RERR_SYNTAX);
    }
}

// A remote-shell session: the shell child runs the remote program, and this
// client plays its role on the child's pipes.
int start_rsh_session(const std::string &host, const std::string &path, std::vector<std::string> &paths) {
    std::string user, machine = host;
    if (size_t at = host.rfind('@'); at != std::string::npos) {
        user = host.substr(0, at);
        machine = host.substr(at + 1);
    }
    if (opt.verbose > 3)
        rprintf(FINFO, "cmd=%s machine=%s user=%s path=%s\n", "<NULL>", machine.c_str(), user.c_str(), path.c_str());
    if (!opt.am_sender) {
        if (paths.size() >= 2) {
            usage(FERROR);
            exit_cleanup(RERR_SYNTAX);
        }
        if (paths.empty()) opt.list_only = 1;
    }
    int f_in = -1, f_out = -1;
    pid_t pid = do_cmd(nullptr, machine, user, path, &f_in, &f_out);
    return client_run(f_in, f_out, pid, paths);
}

// The store folder of a portable run: the remote argument's path from its
// first "/" as "/%s/", cleaned, with a trailing "/" except for a version
// listing (the last argument for listings and item operations, else the one
// the direction places from the end).
void settle_portable_path(const std::vector<std::string> &args) {
    if (args.size() < 2) return;
    const bool last = opt.version_info || is_item_operation() || opt.isbackup != 2 || args.size() < 3;
    const std::string &a = last ? args.back() : args[args.size() - 2];
    const size_t slash = a.find('/');
    std::string path = clean_fname("/" + (slash == std::string::npos ? std::string("/") : a.substr(slash)) + "/");
    if (!opt.version_info && path.back() != '/') path += '/';
    opt.portable_path = path;
    if (opt.verbose > 2) printf("portable path = %s\n", path.c_str());
}

// The server folder of a hand-over: the remote argument's path from its
// first "/", cleaned, with a trailing "/".
void settle_handover_paths(const std::vector<std::string> &args) {
    if (args.size() < 2) return;
    const bool to_server = opt.portable_to_server != 0;
    const std::string &a = to_server || args.size() < 3 ? args.back() : args[args.size() - 2];
    const size_t slash = a.find('/');
    std::string path;
    if (slash != std::string::npos) {
        path = clean_fname(a.substr(slash));
    } else if (opt.integrity_check) {
        path = "/";
    } else {
        rprintf(FINFO, "invalid server path\n");
        exit(0);
    }
    if (path.back() != '/') path += '/';
    (to_server ? session.portable_dest : session.portable_src) = path;
}

// A session with the storage server over a socket: the connection, the
// opening with the remote arguments, the management operation or, when none
// ends the run, this client's role in the transfer on the same connection.
int start_socket_client(const std::string &host_spec, const std::string &path, std::vector<std::string> &args) {
    if (!path.empty() && path[0] == '/') {
        rprintf(FERROR, "%s", rerr_name(1015));
        return -1;
    }
    std::string user, host = host_spec;
    if (size_t at = host_spec.rfind('@'); at != std::string::npos) {
        user = host_spec.substr(0, at);
        host = host_spec.substr(at + 1);
    }
    unique_fd fd;
    if (!(opt.no_auth && opt.portable)) fd = connect_to_server(host);
    if (args.size() == 1) {
        if (opt.portable_to_server) {
            if (opt.isbackup != 1) {
                rprintf(FINFO, "%s", rerr_name(1161));
                exit(0);
            }
            session.portable_src = args[0];
        } else if (opt.server_to_portable) {
            if (opt.isbackup != 2 || args[0].empty() || args[0][0] != '/') {
                rprintf(FINFO, "%s", rerr_name(1161));
                exit(0);
            }
            session.portable_dest = args[0];
        }
    }
    const OpeningSteps steps{server_options, run_before_arguments, run_between_acceptances};
    OpenSession accepted;
    if (int ret = start_inband_exchange(user, path, fd.get(), fd.get(), args.size(), steps, accepted)) return ret;
    // A portable run with the key given locally has no session: the store is
    // all it works on.
    if (!(opt.no_auth && opt.portable)) {
        if (dispatch_operation(accepted) != 0) return -1;
        start_transfer_phase();
    }
    // The transfer roles run on this connection; it stays open until the process ends.
    const int sock = fd.release();
    return client_run(sock, sock, -1, args);
}

} // namespace

int start_client(std::vector<std::string> &args) {
    if (opt.portable) settle_portable_path(args);
    if (opt.portable_to_server || opt.server_to_portable) settle_handover_paths(args);
    if (opt.config_acc) {
        if (args.size() > 1 && !opt.web_server_dns) {
            usage(FERROR);
            exit_cleanup(RERR_SYNTAX);
        }
        // Without a path the account run goes to the storage server that
        // the account lookup named.
        if (args.size() <= 1) {
            const std::string server = account_server_host();
            if (server.empty() || !opt.config_user) {
                usage(FERROR);
                exit_cleanup(RERR_SYNTAX);
            }
            args.resize(1);
            args.push_back(*opt.config_user + "@" + server + "::pelmora/");
        }
    }
    rewrite_module(args);
    settle_io_timeout();

    std::vector<std::string> paths(args.begin() + 1, args.end());
    if (paths.empty()) {
        usage(FERROR);
        exit_cleanup(RERR_SYNTAX);
    }
    if (std::optional<HostSpec> first = check_for_hostspec(paths.front())) {
        // Download or server-side operation: the server sends.
        if (paths.size() > 1 && check_for_hostspec(paths.back())) both_remote();
        check_files_from_host(first->host);
        paths.erase(paths.begin());
        opt.am_sender = 0;
        if (first->port == 0) return start_rsh_session(first->host, first->path, paths);
        if (!opt.vomra_port) opt.vomra_port = first->port;
        return start_socket_client(first->host, first->path, paths);
    }
    // Upload: the last argument is the destination.
    opt.am_sender = 1;
    std::string dest = paths.back();
    if (paths.size() == 1) {
        dest = ".";
        opt.list_only = 1;
    } else {
        paths.pop_back();
    }
    std::optional<HostSpec> remote = check_for_hostspec(dest);
    if (!remote) {
        rprintf(FERROR, "vomrautil: neither the source nor the destination is remote; there is no local transfer\n");
        exit_cleanup(RERR_SYNTAX);
    }
    check_files_from_host(remote->host);
    if (remote->port == 0) return start_rsh_session(remote->host, remote->path, paths);
    if (!opt.vomra_port) opt.vomra_port = remote->port;
    return start_socket_client(remote->host, remote->path, paths);
}

} // namespace vomra
