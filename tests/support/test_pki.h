// Certificates for TLS tests, made at test time with the openssl command in
// a temporary folder: a test CA and server certificates for the loopback
// front end. Nothing here is trusted by the platform; a program under test
// trusts the test CA only through the TLS library's SSL_CERT_FILE or
// SSL_CERT_DIR variables (see trust_env).
#pragma once

#include <map>
#include <string>

#include "run.h"

namespace vomra::test {

struct CertPair {
    std::string cert, key; // PEM files
};

class TestPki {
  public:
    // Makes the CA and every certificate (EC P-256 keys); adds a test
    // failure when openssl fails.
    TestPki();

    // The instance shared by the tests of one program (made on first use).
    static const TestPki &shared();

    const std::string &ca() const { return ca_; }         // the test CA's certificate
    const std::string &ca_dir() const { return ca_dir_; } // a hashed folder holding only the CA
    const CertPair &server() const { return server_; }    // by the CA for DNS:localhost, IP:127.0.0.1
    const CertPair &expired() const { return expired_; }  // the same names, validity ended yesterday
    const CertPair &other_name() const { return other_; } // by the CA for DNS:other.example only
    const CertPair &self_signed() const { return self_; } // localhost, signed by itself

    // The environment that makes the TLS library trust the test CA.
    std::map<std::string, std::string> trust_env() const { return {{"SSL_CERT_FILE", ca_}}; }

  private:
    TempDir dir_;
    std::string ca_, ca_dir_;
    CertPair server_, expired_, other_, self_;
};

} // namespace vomra::test
