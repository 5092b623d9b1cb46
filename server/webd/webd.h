// vomra-webd: the account web front end for local use and tests. A small
// HTTPS server (cpp-httplib over OpenSSL) that answers the client's web API
// requests from vomrad's account catalogue DIR/vomrad.db, which it opens for
// reading only.
//
//   vomra-webd --root DIR --port N --cert FILE --key FILE [options]
//
// Requests and replies (every reply body is one "<tree" element and a line
// feed; each connection carries one request and is then closed):
//
//   POST /cgi-bin/get_vomra_server_ip.pl   form body username=U&password=P
//     200  <tree message="SUCCESS" webApiServerDNS="W" cmdUtilServerIP="C"
//                cmdUtilServerDNS="N" webApiServerIP="A" />
//     403  <tree desc="invalid user name or password" message="FAILURE"/>
//   POST [http://HOST]/klq/getSubAccounts?uid=U&pwd=P
//     200  <tree message="SUCCESS" user="U" count="K">
//          <account user="S" keyType="T"/>          (K lines)
//          </tree>
//   POST [http://HOST]/klq/getAccountDetails?uid=U&pwd=P
//     200  <tree message="SUCCESS" user="U" keyType="T" newAccount="yes|no"
//                subAccount="S" files="F" folders="D" versions="V" bytes="B"/>
//   failures of the queries
//     4xx/5xx <tree message="ERROR" desc="TEXT"/>
//
// Passwords are checked against the catalogue; an unknown user and a wrong
// password get the same answer. Nothing that carries a password (request
// targets, bodies) is ever logged: the log on standard error has one line per
// request with its time, peer, route, user and status.
#pragma once

#include <string>

#include "catalogue.h"

namespace vomra::vomrad {

struct WebdConfig {
    std::string root;                         // server folder holding vomrad.db
    std::string listen = "127.0.0.1";         // address to bind
    int port = -1;                            // 0: any free port
    std::string cert, key;                    // PEM certificate chain and private key
    std::string vomrad_address = "127.0.0.1"; // announced as cmdUtilServerIP
    std::string vomrad_name;                  // cmdUtilServerDNS ("" : vomrad_address)
    std::string web_name = "localhost";       // webApiServerDNS
    std::string web_address = "127.0.0.1";    // webApiServerIP
};

// One answer: the HTTP status and the body.
struct WebAnswer {
    int status = 200;
    std::string body;
};

// The answers, given the opened catalogue and the request's fields (absent
// fields are passed as nullptr).
WebAnswer answer_lookup(Catalogue &cat, const WebdConfig &cfg, const std::string *user,
                        const std::string *password);
WebAnswer answer_sub_accounts(Catalogue &cat, const std::string *user, const std::string *password);
WebAnswer answer_account_details(Catalogue &cat, const std::string *user, const std::string *password);

// The answer for a request the front end does not serve.
WebAnswer answer_unknown_request(int status);

// Runs vomra-webd with its command line (program name first); returns the
// exit code: 0 after a clean stop (SIGTERM or SIGINT), RERR_SYNTAX for a
// usage error, RERR_FILEIO when the catalogue, certificate or key cannot be
// used, RERR_SOCKETIO when the address cannot be bound.
int webd_main(int argc, char **argv);

} // namespace vomra::vomrad
