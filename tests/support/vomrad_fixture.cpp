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

#include "vlog.h"

namespace vomra::test {

namespace {

constexpr int k_start_timeout_s = 30;
constexpr int k_stop_timeout_s = 30;

double now_s() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

VomradServer::VomradServer(std::vector<std::string> extra_args) {
    const char *tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/vomrad-test-XXXXXX";
    if (!mkdtemp(templ.data())) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    dir_ = templ;
    root_ = dir_ + "/root";
    start(std::move(extra_args));
}

void VomradServer::restart(std::vector<std::string> extra_args) {
    stop();
    port_ = 0;
    start(std::move(extra_args));
}

void VomradServer::start(std::vector<std::string> extra_args) {
    std::vector<std::string> argv = {VOMRAD_BIN, "--root", root_, "--port", "0"};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    int out[2];
    if (pipe(out) < 0) {
        ADD_FAILURE() << "pipe failed";
        return;
    }
    const std::string err_path = dir_ + "/vomrad.stderr";
    // Built before the fork: a child that allocates can hang on a lock
    // another thread of the test held at the fork.
    std::vector<char *> args;
    for (std::string &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (err >= 0) dup2(err, 2);
        close(out[0]);
        close(out[1]);
        execv(args[0], args.data());
        _exit(127);
    }
    close(out[1]);
    // The announcement line; nothing else comes on standard output.
    std::string line;
    const double deadline = now_s() + k_start_timeout_s;
    while (line.find('\n') == std::string::npos && now_s() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    const std::string head = "listening on ";
    size_t colon = line.rfind(':');
    if (line.compare(0, head.size(), head) != 0 || colon == std::string::npos) {
        ADD_FAILURE() << "vomrad did not announce its port: \"" << line << "\" " << stderr_text();
        stop();
        return;
    }
    port_ = atoi(line.c_str() + colon + 1);
}

VomradServer::~VomradServer() {
    stop();
    if (dir_.empty()) return;
    if (::testing::Test::HasFailure() || getenv("VOMRAD_TEST_KEEP")) {
        fprintf(stderr, "vomrad folder kept: %s\n", dir_.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

int VomradServer::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const double deadline = now_s() + k_stop_timeout_s;
    pid_t r = 0;
    while ((r = waitpid(pid_, &status, WNOHANG)) == 0 && now_s() < deadline)
        usleep(10000);
    if (r == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

std::string VomradServer::log() const {
    return read_file(log_path());
}

std::string VomradServer::stderr_text() const {
    return read_file(dir_ + "/vomrad.stderr");
}

RunResult VomradServer::add_account(const VomradAccount &a) const {
    static int counter = 0;
    const std::string base = dir_ + "/account" + std::to_string(++counter);
    write_file(base + ".pw", a.password + "\n");
    std::vector<std::string> argv = {VOMRAD_BIN, "account",         "add",       "--root", root_, "--user",
                                     a.user,     "--password-file", base + ".pw"};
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
        if (v) out.push_back(*v);
    }
    return out;
}

bool VomradServer::wait_for_log(const std::function<bool(const std::string &)> &pred,
                                int timeout_seconds) const {
    const double deadline = now_s() + timeout_seconds;
    while (true) {
        if (pred(log())) return true;
        if (now_s() >= deadline) return false;
        usleep(10000);
    }
}

} // namespace vomra::test
