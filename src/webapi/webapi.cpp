#include "webapi/webapi.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "protect/strencode.h"
#include "session/authenticate.h"
#include "session/socket.h"
#include "util/deploy.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"
#include "webapi/https.h"
#include "webapi/reply.h"

namespace vomra {

WebApiHooks webapi_hooks;

namespace {

constexpr const char *k_lookup_path = "/cgi-bin/get_vomra_server_ip.pl";
constexpr const char *k_query_paths[] = {"", "/klq/getSubAccounts", "/klq/getAccountDetails"};
constexpr const char *k_retrieve_failed = "Unable to retrieve server address. Try again.\n\n";
constexpr const char *k_user_missing = "\nInvalid command. --user parameter is missing.\n\n";

// Longest password text taken from a source (it may be in the encoded
// form), longest password once decoded, and longest form-encoded user name
// or password in a query.
constexpr size_t k_password_input_max = 4095;
constexpr size_t k_password_max = 255;
constexpr size_t k_query_field_max = 511;
constexpr size_t k_server_field_max = 4095;

// The storage server the lookup named, as the remote path takes it.
std::string g_cmd_server;

[[noreturn]] void usage_failure() {
    if (webapi_hooks.usage_failure) webapi_hooks.usage_failure();
    exit_cleanup(RERR_SYNTAX);
}

// The account password: KLQ_PASSWORD, the first line of the password file,
// the file option's text itself, or (without a password file) the prompt.
// Decoded with "--encode", trimmed. Too long a password ends the program.
std::string gather_password(const std::optional<std::string> &file_value) {
    std::optional<std::string> pw;
    if (const char *env = getenv("KLQ_PASSWORD"); env && *env) pw = env;
    if (!pw && file_value) pw = getpassf(*file_value);
    if (!pw && file_value && !file_value->empty()) pw = *file_value;
    if (!pw && !file_value && isatty(STDIN_FILENO))
        if (const char *typed = getpass("Password: ")) pw = typed;
    std::string password = pw.value_or("");
    if (password.size() <= k_password_input_max) {
        if (opt.decode_input_param) password = string_decode(password, 1, "");
        password = trim(password);
    }
    if (password.size() > k_password_max) {
        rprintf(FERROR, "Unable to proceed; password must not be longer than %zu characters.\n",
                k_password_max);
        exit(0);
    }
    return password;
}

// The web API's proxy: the one on the command line (`argument` is a whole
// "--proxy=..." argument), else KLQ_PROXY. A malformed proxy text ends
// the program (stripProxyDetails).
std::optional<ProxySpec> web_proxy(const std::optional<std::string> &argument) {
    ProxySpec p;
    if (argument && stripProxyDetails(*argument, p)) return p;
    if (const char *env = getenv("KLQ_PROXY");
        env && *env && stripProxyDetails(std::string("KLQ_PROXY=") + env, p))
        return p;
    return std::nullopt;
}

// The "--proxy" setting as a whole argument.
std::optional<std::string> proxy_argument() {
    if (!opt.io_proxy) return std::nullopt;
    return "--proxy=" + *opt.io_proxy;
}

std::string encoded(const std::string &text) {
    std::string out;
    url_encode(text, out);
    return out;
}

// Asks the front end where the account lives. Configuring, the storage
// server and the web API host are kept for the account run; otherwise the
// answer is printed. Failures are printed either way.
void lookup_server_address(const std::string &user, const std::string &password,
                           const std::optional<ProxySpec> &proxy, bool configuring, bool retry_direct) {
    const std::string body = "username=" + encoded(user) + "&password=" + encoded(password);
    auto request = [&](const std::string &host) {
        return std::string("POST ") + k_lookup_path + " HTTP/1.1\r\nHost: " + host +
               "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body + "\r\n";
    };
    WebExchange x = web_exchange(deploy::value(deploy::web_host), proxy ? &*proxy : nullptr, retry_direct,
                                 request, lookup_reply_complete);
    switch (x.step) {
    case WebStep::done:
        break;
    case WebStep::proxy:
        rprintf(FERROR, "\nFailed to connect. Verify proxy details\n");
        return;
    case WebStep::resolve:
        rprintf(FERROR, "\nUnable to continue,reason: failed to get the host name\n");
        return;
    case WebStep::connect:
    case WebStep::handshake:
        rprintf(FERROR, "\nUnable to continue,reason: connect() failed\n");
        return;
    case WebStep::too_long:
        rprintf(FERROR, "\nUnable to continue,reason: the request is too long\n");
        return;
    case WebStep::write:
        rprintf(FERROR, "\nUnable to continue,reason: write() failed\n");
        return;
    }

    if (x.reply.find(k_lookup_found_marker) != std::string::npos) {
        std::optional<ServerAddressReply> r = parse_server_address(x.reply);
        if (!r) {
            rprintf(FERROR, "%s", k_retrieve_failed);
            return;
        }
        if (!configuring) {
            rprintf(FINFO,
                    "\n<tree message=\"SUCCESS\" cmdUtilityServer=%s cmdUtilityServerIP=%s webApiServer=%s "
                    "webApiServerIP=%s/>\n\n",
                    r->cmd_util_dns.c_str(), r->cmd_util_ip.c_str(), r->web_api_dns.c_str(),
                    r->web_api_ip.c_str());
            return;
        }
        // The storage server's address becomes the host of a remote path:
        // only a plain host name or address may stand there.
        const std::string cmd = strip_quotes(r->cmd_util_ip);
        const std::string web = strip_quotes(r->web_api_dns);
        if (!usable_server_host(cmd) || web.size() > k_server_field_max) {
            rprintf(FERROR, "%s", k_retrieve_failed);
            return;
        }
        g_cmd_server = cmd;
        login.web_server = web;
        return;
    }
    if (x.reply.find(k_lookup_failure_marker) != std::string::npos) {
        if (std::optional<std::string> desc = failure_description(x.reply))
            rprintf(FERROR, "\n<tree message=\"ERROR\" %s/>\n\n", desc->c_str());
        else
            rprintf(FERROR, "%s", k_retrieve_failed);
        return;
    }
    rprintf(FERROR, "%s", k_retrieve_failed);
}

// The "--password-file" value among the raw arguments of a lookup that runs
// before option parsing: the first argument with a value counts. A value
// holding "/" that does not start with it is taken from "/" unless it names
// a file from the current folder.
std::optional<std::string> raw_password_file(const std::vector<std::string> &args) {
    const std::string name = "--password-file";
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a.compare(0, name.size(), name) != 0) continue;
        size_t eq = a.find('=');
        if (eq == std::string::npos) {
            rprintf(FINFO, "\ninvalid usage %s: path not found\n", a.c_str());
            continue;
        }
        std::string value = a.substr(eq + 1);
        if (trim(value).empty()) {
            rprintf(FINFO, "\ninvalid usage %s: path not found\n", name.c_str());
            exit(0);
        }
        struct stat st {};
        if (value.find('/') != std::string::npos && value[0] != '/' && stat(value.c_str(), &st) != 0)
            value = "/" + value;
        std::string collapsed;
        for (char c : value)
            if (c != '/' || collapsed.empty() || collapsed.back() != '/') collapsed += c;
        return collapsed;
    }
    return std::nullopt;
}

// The first "--proxy" argument among the raw arguments.
std::optional<std::string> raw_proxy(const std::vector<std::string> &args) {
    for (size_t i = 1; i < args.size(); ++i)
        if (args[i].compare(0, 7, "--proxy") == 0) return args[i];
    return std::nullopt;
}

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// One account query. Returns 1 with the reply from "<tree" on in `out`, 0
// with the reason of a connection failure in `out`, -1 when no reply
// element arrived.
int execute_web_api(const std::string &path_and_query, const std::optional<ProxySpec> &proxy,
                    std::string &out) {
    auto request = [&](const std::string &host) {
        return "POST http://" + path_and_query + " HTTP/1.1\r\nHost: " + host +
               "\r\nConnection: Close\r\n\r\n";
    };
    WebExchange x = web_exchange(deploy::value(deploy::web_host), proxy ? &*proxy : nullptr, true, request,
                                 query_reply_complete);
    switch (x.step) {
    case WebStep::done:
        break;
    case WebStep::proxy:
    case WebStep::resolve:
        out = "Unable to continue,reason: failed to get the host name";
        return 0;
    case WebStep::connect:
        out = std::string("Unable to continue,reason: connect failed with error ") + strerror(x.sys_errno);
        return 0;
    case WebStep::handshake:
        out = "\nUnable to continue,reason: connect() failed\n";
        return 0;
    case WebStep::too_long:
        out = "Unable to continue,reason: the request is too long";
        return 0;
    case WebStep::write:
        out = "\nUnable to continue,reason: write() failed\n";
        return 0;
    }
    size_t at = x.reply.find(k_query_marker);
    if (at == std::string::npos) return -1;
    out = x.reply.substr(at);
    return 1;
}

} // namespace

void get_server_address(const std::vector<std::string> &args, size_t index, bool retry_direct) {
    if (index + 1 >= args.size()) {
        rprintf(FINFO, "\ninvalid usage %s:\n", args[index].c_str());
        exit(0);
    }
    const std::string &user = args[index + 1];
    const std::string password = gather_password(raw_password_file(args));
    lookup_server_address(user, password, web_proxy(raw_proxy(args)), false, retry_direct);
    // Success and failure alike end with 0: the calling application reads the text.
    exit(0);
}

int config_account(std::vector<std::string> &args, int config_acc, int retry) {
    const bool configure = config_acc == 28 || config_acc == 70;
    bool private_key = false;
    if (configure) {
        if (!opt.enc_type) {
            rprintf(FINFO, "\nInvalid command. --enc-type parameter is missing.\n");
            return 0;
        }
        const std::string type = lower(*opt.enc_type);
        if (type == "private") {
            if (!opt.pvtkeyfile) {
                rprintf(FINFO, "\nInvalid command. --pvt-key parameter is missing.\n");
                return 0;
            }
            private_key = true;
        } else if (type != "default") {
            rprintf(FINFO, "\nInvalid command. --enc-type should be either DEFAULT or PRIVATE.\n");
            return 0;
        }
    }
    if (opt.config_user) {
        if (args.size() > 1) usage_failure();
        const std::string password = gather_password(opt.password_file);
        login.FullPassword = password;
        lookup_server_address(*opt.config_user, password, web_proxy(proxy_argument()), true, retry != 0);
        login.web_server = trim(login.web_server);
        if (login.web_server.empty()) {
            rprintf(FERROR, configure ? "\nUnable to reach the server; account configuration has failed\n\n"
                                      : "\nUnable to reach the server; account validation has failed\n\n");
            return 0;
        }
    } else {
        if (!opt.web_server_dns) {
            rprintf(FINFO, "%s", k_user_missing);
            exit(0);
        }
        login.web_server = *opt.web_server_dns;
    }
    // The lookup settled the password, so the login will not consult the
    // key sources: a key given for a validation is loaded here as well.
    if (private_key || (!configure && opt.pvtkeyfile && login.FullPassword))
        return get_encryption_key(login.encryption_key);
    return 1;
}

std::string account_server_host() {
    if (g_cmd_server.find(':') != std::string::npos) return "[" + g_cmd_server + "]";
    return g_cmd_server;
}

void execute_web_calls_for_user(std::vector<std::string> &args, int web_api_call) {
    if (!opt.config_user) {
        rprintf(FINFO, "%s", k_user_missing);
        exit(0);
    }
    if (args.size() > 1) usage_failure();
    const std::optional<ProxySpec> proxy = web_proxy(proxy_argument());
    const std::string password = gather_password(opt.password_file);
    const std::string uid = encoded(*opt.config_user), pwd = encoded(password);
    std::string out;
    int result = 0;
    if (uid.size() > k_query_field_max || pwd.size() > k_query_field_max) {
        out = "Unable to continue,reason: the user name or password is too long";
    } else {
        const std::string path =
            std::string(k_query_paths[web_api_call == 1 ? 1 : 2]) + "?uid=" + uid + "&pwd=" + pwd;
        result = execute_web_api(path, proxy, out);
    }
    if (result == 1) {
        if (std::optional<std::string> text = query_result_text(out)) {
            rputs(FINFO, *text);
            exit(0);
        }
        result = -1;
    }
    if (result == -1)
        rprintf(FERROR, "\nFailed to retreive information. Try again.\n\n");
    else
        rprintf(FERROR, "\n<tree message=\"ERROR\" desc=\"%s\"/>\n\n", out.c_str());
    exit(0);
}

} // namespace vomra
