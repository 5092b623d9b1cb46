/*
 * Starts a remote shell as a child process joined to this one by two pipes. do_cmd collects the
 * remote arguments, build_rsh_command merges them with the shell's own words into one vector, and
 * piped_child forks and hands that vector to execvp entry by entry. Quoting is therefore meant for
 * the shell on the remote host, not for this side. Failures in the parent end through
 * exit_cleanup, while the forked child leaves through _exit.
 */
#include "cli/pipe.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/remote_args.h"
#include "session/clientserver.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

namespace {

[[noreturn]] void command_overflow() {
    rprintf(FERROR, "%s", rerr_name(MSG_RSH_ARGS_OVERFLOW));
    exit_cleanup(RERR_SYNTAX);
}

bool shell_safe(const std::string &word) {
    // An empty word has to be quoted as '', since a shell drops an unquoted empty word and the
    // later arguments would move up one place.
    if (word.empty()) return false;
    for (unsigned char c : word)
        if (!isalnum(c) && !strchr(",.-_=+@/:%", c)) return false;
    return true;
}

// The word as a POSIX shell reads it back: unchanged when it holds only safe
// characters, else in single quotes with each quote written as '\''.
std::string shell_quote(const std::string &word) {
    if (shell_safe(word)) return word;
    // For example, it's becomes 'it'\''s': close the quote, add an escaped quote, open again.
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += "'";
    return out;
}

void set_blocking(int fd) {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK)) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// Call it directly after the failing system call, because it reads errno on entry.
[[noreturn]] void ipc_failure(const char *what) {
    rsyserr(FERROR, errno, "%s", what);
    exit_cleanup(RERR_IPC);
}

} // namespace

// For example, ssh -o "A B" gives the three words ssh, -o and A B. Only a space separates; a tab
// or a backslash is an ordinary character. in_word is kept apart from word so that a quoted empty
// string still yields an empty word.
std::vector<std::string> split_rsh_words(const std::string &text) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    char quote = 0;
    for (char c : text) {
        if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '\'' || c == '"') {
            quote = c;
            in_word = true;
        } else if (c == ' ') {
            if (in_word) {
                words.push_back(word);
                word.clear();
                in_word = false;
                if (words.size() > k_rsh_words_max) command_overflow();
            }
        } else {
            word += c;
            in_word = true;
        }
    }
    if (quote) {
        rprintf(FERROR, "Missing trailing-%c in remote-shell command.\n", quote);
        exit_cleanup(RERR_SYNTAX);
    }
    // The last word has no space after it, so it is stored here and the limit is tested once more.
    if (in_word) words.push_back(word);
    if (words.size() > k_rsh_words_max) command_overflow();
    return words;
}

std::vector<std::string> build_rsh_command(const char *cmd, const std::string &machine,
                                           const std::string &user,
                                           const std::vector<std::string> &remote_args,
                                           const std::string &path) {
    std::string program = cmd ? cmd : "";
    if (!cmd) {
        const char *env = getenv("vomra_RSH");
        program = env ? env : "ssh";
    }
    std::vector<std::string> command = split_rsh_words(program);
    // A text that is empty or only spaces splits into no words, and do_cmd needs a first entry to
    // execute.
    if (command.empty()) command.push_back("ssh");
    if (!user.empty()) {
        bool has_l = false;
        // A prefix match, so both "-l" with a separate name and "-lname" keep the given user from
        // being added.
        for (const std::string &w : command)
            if (w.compare(0, 2, "-l") == 0) has_l = true;
        if (!has_l) {
            command.push_back("-l");
            command.push_back(user);
        }
    }
    command.push_back(machine);
    command.push_back(opt.vomra_path.value_or("vomra"));
    for (const std::string &a : remote_args) {
        command.push_back(shell_quote(a));
        if (command.size() > k_rsh_command_max) command_overflow();
    }
    command.push_back(".");
    if (!path.empty()) command.push_back(shell_quote(path));
    if (command.size() > k_rsh_command_max) command_overflow();
    return command;
}

pid_t do_cmd(const char *cmd, const std::string &machine, const std::string &user, const std::string &path,
             int *f_in, int *f_out) {
    std::vector<std::string> remote_args;
    // This runs before the fork because it may change the settings or end the process on a bad
    // combination.
    server_options(remote_args);
    std::vector<std::string> command = build_rsh_command(cmd, machine, user, remote_args, path);
    const std::string &program = command.front();
    // Only the last path element counts, so /usr/bin/rsh is treated like rsh.
    const std::string base =
        program.substr(program.rfind('/') == std::string::npos ? 0 : program.rfind('/') + 1);
    const bool blocking_out = base == "rsh" || base == "remsh";
    if (opt.verbose > 3) {
        for (size_t i = 0; i < command.size(); ++i)
            rprintf(FCLIENT, "cmd[%zu]=%s ", i, command[i].c_str());
        rprintf(FCLIENT, "\n");
    }
    return piped_child(command, f_in, f_out, blocking_out);
}

pid_t piped_child(const std::vector<std::string> &command, int *f_in, int *f_out, bool blocking_out) {
    if (opt.verbose > 1) print_child_argv(command);
    int to_child[2], from_child[2];
    if (pipe(to_child) < 0) ipc_failure("pipe");
    if (pipe(from_child) < 0) ipc_failure("pipe");
    // Buffered output would otherwise be copied by fork and could be written twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) ipc_failure("fork");
    if (pid == 0) {
        // The child only rearranges descriptors and executes; it must not run
        // the exit routine, whose hooks belong to the parent's run.
        if (dup2(to_child[0], STDIN_FILENO) < 0 || dup2(from_child[1], STDOUT_FILENO) < 0) {
            rsyserr(FERROR, errno, "Failed to dup/close");
            _exit(RERR_IPC);
        }
        // A copy of to_child[1] left open here would keep the child from seeing end of input.
        // Descriptors 0 and 1 are skipped because they are now the child's standard streams.
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) {
            if (fd > STDOUT_FILENO && close(fd) < 0) {
                rsyserr(FERROR, errno, "Failed to dup/close");
                _exit(RERR_IPC);
            }
        }
        umask(static_cast<mode_t>(opt.orig_umask));
        set_blocking(STDIN_FILENO);
        if (blocking_out) set_blocking(STDOUT_FILENO);
        std::vector<char *> argv;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        rsyserr(FERROR, errno, "Failed to exec %s", argv[0]);
        // _exit runs no exit handlers, so the message is flushed by hand.
        rflush(FERROR);
        _exit(RERR_IPC);
    }
    // While the parent held the child's write end, reading *f_in would never reach end of file.
    if (close(from_child[1]) < 0 || close(to_child[0]) < 0) ipc_failure("Failed to close");
    *f_in = from_child[0];
    *f_out = to_child[1];
    return pid;
}

} // namespace vomra
