/*
 * Gives each test its own vomrad server with a private store in a temporary folder, and reads back
 * what the server logged. Both constructors make the folder and then start the server, whose port
 * is taken from its announcement. Accounts are added by running the same program's account command
 * on the same root. The log helpers read the file afresh on each call, so they see what has been
 * written up to that moment, and the destructor stops the server before it removes the folder.
 */
#include "vomrad_fixture.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "server_process.h"
#include "vlog.h"

namespace vomra::test {

namespace {

// The monotonic clock keeps deadlines right when the system time is changed.
double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

VomradServer::VomradServer(std::vector<std::string> extra_args) {
    if (!make_folder()) return;
    // Port 0 lets the system choose a free port, so tests can run side by side.
    std::vector<std::string> argv = {VOMRAD_BIN, "--root", root_, "--port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    start(argv);
}

VomradServer::VomradServer(const std::function<std::vector<std::string>(const std::string &root)> &command) {
    if (make_folder()) start(command(root_));
}

bool VomradServer::make_folder() {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vomrad-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs the string's own writable
    // buffer. On failure `dir_` stays empty, which tells the destructor there is nothing to
    // remove.
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp failed";
        return false;
    }
    dir_ = templ;
    root_ = dir_ + "/root";
    return true;
}

void VomradServer::start(std::vector<std::string> argv) {
    port_ = start_listening_server(argv, dir_ + "/vomrad.stderr", pid_);
}

VomradServer::~VomradServer() {
    stop();
    if (dir_.empty()) return;
    // After a failure in the current test the folder stays, so its log and store can be examined;
    // setting VOMRAD_TEST_KEEP keeps it for passing tests too.
    if (::testing::Test::HasFailure() || getenv("VOMRAD_TEST_KEEP")) {
        fprintf(stderr, "vomrad folder kept: %s\n", dir_.c_str());
        return;
    }
    // With an error code, remove_all reports a file system error instead of throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int VomradServer::stop() {
    return stop_server(pid_);
}

std::string VomradServer::log() const {
    return read_file(log_path());
}

std::string VomradServer::stderr_text() const {
    return read_file(dir_ + "/vomrad.stderr");
}

RunResult VomradServer::add_account(const VomradAccount &a) const {
    // The counter gives each call its own file names, so adding a second account does not
    // overwrite the first one's files.
    static int counter = 0;
    const std::string base = dir_ + "/account" + std::to_string(++counter);
    write_file(base + ".pw", a.password + "\n");
    std::vector<std::string> argv = {VOMRAD_BIN, "account",         "add",       "--root", root_, "--user",
                                     a.user,     "--password-file", base + ".pw"};
    // An empty field leaves its option off the command line, so the program's own default applies.
    // The result is returned unchecked, which lets a test expect a refusal.
    if (!a.private_key.empty()) {
        write_file(base + ".key", a.private_key + "\n");
        argv.insert(argv.end(), {"--private-key-file", base + ".key"});
    }
    if (!a.default_key.empty()) {
        write_file(base + ".def", a.default_key + "\n");
        argv.insert(argv.end(), {"--default-key-file", base + ".def"});
    }
    if (!a.key_type.empty()) argv.insert(argv.end(), {"--key-type", a.key_type});
    if (a.new_account) argv.push_back("--new-account");
    if (!a.sub_account.empty()) argv.insert(argv.end(), {"--sub-account", a.sub_account});
    return run_program(argv);
}

void VomradServer::expect_healthy() const {
    EXPECT_EQ(stderr_text(), "");
    // Ordinary error entries are allowed, as tests may provoke them; only those that mention a
    // crash fail.
    for (const std::string &e : log_texts("error"))
        EXPECT_EQ(e.find("crashed"), std::string::npos) << e;
}

std::vector<std::string> VomradServer::log_texts(const std::string &kind) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    std::string line;
    while (std::getline(in, line))
        if (auto l = vomrad::parse_log_line(line); l && l->kind == kind) out.push_back(l->text);
    return out;
}

std::vector<std::vector<std::string>> VomradServer::logged_argvs() const {
    std::vector<std::vector<std::string>> out;
    for (const std::string &t : log_texts("argv")) {
        auto v = vomrad::decode_json_string_array(t);
        EXPECT_TRUE(v.has_value()) << "undecodable argv line: " << t;
        // An entry that cannot be decoded adds a test failure and is left out, so the result may
        // be shorter than the number of argv entries.
        if (v) out.push_back(*v);
    }
    return out;
}

bool VomradServer::wait_for_log(const std::function<bool(const std::string &)> &pred,
                                int timeout_seconds) const {
    const double deadline = now_s() + timeout_seconds;
    while (true) {
        // The test comes before the deadline check, so a time-out of 0 still looks once. `pred`
        // gets the whole log text each time, not just the new lines.
        if (pred(log())) return true;
        if (now_s() >= deadline) return false;
        usleep(10000);
    }
}

} // namespace vomra::test
