// Runs a program as a user would: argument vector in, exit status, standard
// output and standard error out.
#pragma once

#include <functional>
#include <map>
#include <sys/types.h>
#include <string>
#include <vector>

namespace vomra::test {

struct RunResult {
    int status = -1;         // exit status, or 128 + signal number
    std::string out;         // standard output
    std::string err;         // standard error
    bool timed_out = false;  // killed for the time-out
    long max_rss_kb = 0;     // the child's peak resident memory
};

struct RunOptions {
    std::string cwd;                          // working directory ("" = inherit)
    std::map<std::string, std::string> env;   // added to (or replacing in) the environment
    std::vector<std::string> unset_env;       // removed from the environment
    std::string input;                        // fed to standard input
    int timeout_seconds = 60;                 // the child is killed after this
    std::function<void(pid_t)> started;       // told the child's process id once it runs
};

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

// A fresh temporary directory, removed with its contents on destruction.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};

// A socket listening on a free loopback port (its number in `port`); -1
// when none can be had.
int listen_loopback(int &port);

// Reads `n` bytes from `fd`, fewer when it ends or fails first.
std::string read_up_to(int fd, size_t n);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &content);

// `n` bytes that look random and are the same for the same seed.
std::string bytes_of(size_t n, unsigned seed);

bool contains(const std::string &text, const std::string &part);

// Replaces "at FILE(LINE)" in closing report lines by "at <src>(<line>)" so
// that expected texts do not depend on source line numbers.
std::string normalize_source_positions(const std::string &text);

} // namespace vomra::test
