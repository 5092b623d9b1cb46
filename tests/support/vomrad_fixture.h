// A vomrad for one test: started on a free loopback port with a fresh server
// folder, stopped (SIGTERM) when the fixture goes away. The folder is removed
// unless the running test has failed (or VOMRAD_TEST_KEEP is set); then its
// path is printed so the log and the store can be examined.
//
// The server is ready when the fixture returns from its constructor: vomrad
// prints "listening on ADDR:PORT" only after its socket listens, and the
// fixture waits for that line.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "run.h"

namespace vomra::test {

struct VomradAccount {
    std::string user = "alice";
    std::string password = "pass word 1";
    std::string private_key; // "" : no private key
    std::string key_type;    // "" : vomrad's default rule
    std::string default_key; // "" : the user name
    bool new_account = false;
    std::string sub_account;
};

class VomradServer {
  public:
    // `extra_args` are added to "--root DIR --port 0".
    explicit VomradServer(std::vector<std::string> extra_args = {});
    // Runs the vomrad command line `command` makes for the server folder
    // (an installed vomrad, a service's command line); it must announce its
    // port like the built one does with "--port 0".
    explicit VomradServer(const std::function<std::vector<std::string>(const std::string &root)> &command);
    ~VomradServer();
    VomradServer(const VomradServer &) = delete;
    VomradServer &operator=(const VomradServer &) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    const std::string &root() const { return root_; } // the server folder (--root)
    std::string log_path() const { return root_ + "/vomrad.log"; }
    std::string log() const;         // the whole log
    std::string stderr_text() const; // what vomrad wrote on standard error
    // Test expectations: no session crashed and nothing reached standard
    // error (sanitizer reports included).
    void expect_healthy() const;

    // Runs "vomrad account add" for `a` in this server's folder.
    RunResult add_account(const VomradAccount &a) const;

    // The argument vectors the sessions logged, in order.
    std::vector<std::vector<std::string>> logged_argvs() const;
    // The texts of the log lines of `kind`, in order.
    std::vector<std::string> log_texts(const std::string &kind) const;
    // Waits (at most `timeout_seconds`) until `pred` holds for the log.
    bool wait_for_log(const std::function<bool(const std::string &)> &pred, int timeout_seconds = 30) const;

    // Sends SIGTERM and waits; returns the exit status (128 + signal when
    // killed), or -1 when it was not running.
    int stop();

  private:
    bool make_folder();
    void start(std::vector<std::string> argv);
    std::string dir_; // temporary folder holding root/ and the stderr file
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace vomra::test
