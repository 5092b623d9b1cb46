/*
 * Runs a webd process for the life of a test through the shared start and stop helpers, with its
 * standard error kept in a temporary folder.
 */
#include "webd_fixture.h"

#include "server_process.h"

namespace vomra::test {

WebdServer::WebdServer(const std::string &root, const CertPair &cert, std::vector<std::string> extra_args) {
    std::vector<std::string> argv = {VOMRA_WEBD_BIN, "--root",  root,    "--port", "0",
                                     "--cert",       cert.cert, "--key", cert.key};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    port_ = start_listening_server(argv, dir_ / "webd.stderr", pid_);
}

WebdServer::~WebdServer() {
    stop();
}

int WebdServer::stop() {
    return stop_server(pid_);
}

std::string WebdServer::stderr_text() const {
    return read_file(dir_ / "webd.stderr");
}

// Starts from the test CA's variables; host and port are set afterwards and replace entries of the
// same name.
std::map<std::string, std::string> WebdServer::client_env() const {
    std::map<std::string, std::string> env = TestPki::shared().trust_env();
    env["KLQ_WEB_HOST"] = "localhost";
    env["KLQ_WEB_PORT"] = std::to_string(port_);
    return env;
}

} // namespace vomra::test
