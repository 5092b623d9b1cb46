// The remote-shell start: a child process that runs the remote shell
// program, connected to this process through two pipes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace vomra {

// Most words of the remote-shell program text and most entries of the
// whole command.
inline constexpr size_t k_rsh_words_max = 860;
inline constexpr size_t k_rsh_command_max = 997;

// Splits a remote-shell program text into words at spaces; single or double
// quotes group (and are removed). A missing closing quote prints
// "Missing trailing-%c in remote-shell command.\n" and ends with code 1; more
// than k_rsh_words_max words print message 1026 and end with code 1.
std::vector<std::string> split_rsh_words(const std::string &text);

// The command vector of a remote-shell session: the words of `cmd` (or of
// the environment variable vomra_RSH, else "ssh"), "-l USER" when a user is
// given and the words hold no "-l" option, the machine, `vomra_path`, the
// remote arguments, ".", and the path when it is not empty. The entries from
// `vomra_path` on reach a shell on the remote host, so the remote arguments
// and the path are quoted for it when they hold anything but letters,
// digits and ",.-_=+@/:%". More than k_rsh_command_max entries print message
// 1026 and end with code 1.
std::vector<std::string> build_rsh_command(const char *cmd, const std::string &machine,
                                           const std::string &user,
                                           const std::vector<std::string> &remote_args,
                                           const std::string &path);

// Starts the remote shell for `machine`, `user` and `path` with this
// session's remote arguments. Returns the child's pid with the descriptors
// to read from (`*f_in`) and write to (`*f_out`) it.
pid_t do_cmd(const char *cmd, const std::string &machine, const std::string &user, const std::string &path,
             int *f_in, int *f_out);

// Runs `command` (searched in PATH) with its standard input and output on
// two new pipes; its standard input (and standard output with
// `blocking_out`) is set to blocking. Returns the child's pid; `*f_in` reads
// the child's output and `*f_out` writes its input. Failures to make a pipe,
// fork, or rearrange descriptors print "pipe", "fork", "Failed to dup/close"
// or "Failed to close" with the system error and end with code 14; a failed
// exec prints "Failed to exec %s" and the child ends with 14.
pid_t piped_child(const std::vector<std::string> &command, int *f_in, int *f_out, bool blocking_out);

} // namespace vomra
