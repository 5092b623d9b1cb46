// A vomra-webd for one test: started on a free loopback port over the
// server folder of a vomrad (its catalogue), with a certificate from the
// test PKI; stopped (SIGTERM) when the fixture goes away. Ready when the
// constructor returns (it waits for "listening on ADDR:PORT").
#pragma once

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "run.h"
#include "test_pki.h"

namespace vomra::test {

class WebdServer {
  public:
    WebdServer(const std::string &root, const CertPair &cert, std::vector<std::string> extra_args = {});
    ~WebdServer();
    WebdServer(const WebdServer &) = delete;
    WebdServer &operator=(const WebdServer &) = delete;

    int port() const { return port_; }
    std::string stderr_text() const; // its request log

    // The environment of a client run against this front end: its host and
    // port, and the test CA as the trusted root.
    std::map<std::string, std::string> client_env() const;

    int stop();

  private:
    TempDir dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace vomra::test
