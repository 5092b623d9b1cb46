/*
 * Builds a small certificate authority and a set of good and deliberately unsuitable server
 * certificates by running the openssl command. The constructor does all the work in order: the CA
 * first, then one key and signing request, then the certificates signed from that request, and
 * last a self-signed pair. The files live in the object's temporary folder, so the paths it hands
 * out are valid only as long as the object.
 */
#include "test_pki.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace vomra::test {

namespace {

const char *k_openssl = "/usr/bin/openssl";
// -nodes leaves the key unencrypted, so neither openssl nor a server loading it asks for a
// passphrase.
const std::vector<std::string> k_new_key = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                            "-nodes"};

void openssl(std::vector<std::string> args) {
    args.insert(args.begin(), k_openssl);
    RunResult r = run_program(args);
    // The program path now sits at index 0, so args[1] is the openssl subcommand.
    EXPECT_EQ(r.status, 0) << args[1] << ": " << r.err;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

TestPki::TestPki() {
    const TempDir &d = dir_;
    ca_ = d / "ca.pem";
    openssl(std::vector<std::string>{"req", "-x509"} + k_new_key +
            std::vector<std::string>{"-keyout", d / "ca.key", "-out", ca_, "-days", "2", "-subj",
                                     "/CN=vomra test CA"});
    ca_dir_ = d / "trusted";
    std::filesystem::create_directories(ca_dir_);
    std::filesystem::copy_file(ca_, ca_dir_ + "/ca.pem");
    // The TLS library finds certificates in a folder by subject hash; rehash adds the links with
    // those names.
    openssl({"rehash", ca_dir_});

    // One key for the certificates the CA signs; `days` -1 makes one whose
    // validity ended a day before it began.
    const std::string key = d / "server.key";
    openssl(std::vector<std::string>{"req"} + k_new_key +
            std::vector<std::string>{"-keyout", key, "-out", d / "server.csr", "-subj", "/CN=localhost"});
    // The names go in through an extension file at signing, since the request carries only the
    // subject. Each call needs its own `name`, which forms the file names, and its own serial, as
    // one CA must not repeat a serial.
    auto sign = [&](const std::string &name, const std::string &names, const std::string &days, int serial) {
        write_file(d / (name + ".ext"),
                   "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
        openssl({"x509", "-req", "-in", d / "server.csr", "-CA", ca_, "-CAkey", d / "ca.key", "-set_serial",
                 std::to_string(serial), "-days", days, "-extfile", d / (name + ".ext"), "-out",
                 d / (name + ".pem")});
        return CertPair{d / (name + ".pem"), key};
    };
    server_ = sign("server", "DNS:localhost,IP:127.0.0.1", "2", 2);
    expired_ = sign("expired", "DNS:localhost,IP:127.0.0.1", "-1", 3);
    other_ = sign("other", "DNS:other.example", "2", 4);

    self_ = {d / "self.pem", d / "self.key"};
    openssl(std::vector<std::string>{"req", "-x509"} + k_new_key +
            std::vector<std::string>{"-keyout", self_.key, "-out", self_.cert, "-days", "2", "-subj",
                                     "/CN=localhost", "-addext",
                                     "subjectAltName=DNS:localhost,IP:127.0.0.1"});
}

const TestPki &TestPki::shared() {
    // Built once even if threads race here, and destroyed at program exit, which removes the
    // folder.
    static TestPki pki;
    return pki;
}

} // namespace vomra::test
