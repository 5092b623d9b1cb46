// The one exit routine and what it cleans up. Every ending of a run goes
// through _exit_cleanup (or the exit_cleanup macro, which supplies the source
// file name and line). Its numbered steps survive re-entry: the step counter
// is raised before each step, so a failure inside a step that calls the
// routine again continues with the next step instead of looping.
#pragma once

#include <sys/types.h>

namespace vomra {

[[noreturn]] void _exit_cleanup(int code, const char *file, int line);
#define exit_cleanup(code) ::vomra::_exit_cleanup((code), __FILE_NAME__, __LINE__)

// Ends the process at once with `code` as it is: the code is not mapped (a
// report on FERROR does not turn 0 into 23) and no closing report is written.
// Worker threads stop, this process's temporary file lists go and the report
// files are flushed and closed. For the endings that report their own reason
// and end with a fixed status.
[[noreturn]] void exit_at_once(int code);

// Hooks that higher layers install so that the exit routine can reach them.
struct ExitHooks {
    void (*flush_stream)() = nullptr;        // write out the buffered server stream
    void (*cleanup_temp_files)() = nullptr;  // remove this process's temporary file lists (in every
                                             // process; a batch child keeps its parent's lists)
    void (*close_files_from)() = nullptr;    // close an open files-from descriptor
    void (*stop_workers)() = nullptr;        // let worker threads finish what they hold and start nothing
                                             // more (safe in a signal handler)
};
extern ExitHooks exit_hooks;

// Process id of a forked batch client: -1 while no batch fork happened, 0 in
// a batch child.
extern pid_t g_tpid;

// Registers the file that the receiver is building, so that it is removed
// (or, when its folder does not allow that, emptied) when the run ends early.
struct file_struct;
void cleanup_set(const char *fnametmp, const char *fname, file_struct *file, int fd_r, int fd_w);
void cleanup_disable();
void cleanup_set_pid(pid_t pid);

// A small file written under a temporary name and then renamed (a version
// stamp): an early end removes it. stamp_temp_begin copies `name_template`
// (ending in "XXXXXX") into a fixed buffer and returns it, or null when it is
// too long; the caller creates the file with mkstemp on that buffer, so the
// name an early end removes is always the one created. stamp_temp_end after
// the rename or removal. Safe against signals arriving on any thread.
char *stamp_temp_begin(const char *name_template);
void stamp_temp_end();
void cleanup_set_child_pid(pid_t pid); // a child to wait for before exiting (-1: none)

// Remembers a child of this run so that kill_all reaches it.
void remember_pid(pid_t pid);
// Sends `sig` to every remembered process of this run except this one.
void kill_all(int sig);

// Message 1108 / 1109 with `where` and the role word, then code 22.
[[noreturn]] void out_of_memory(const char *where);
[[noreturn]] void overflow_exit(const char *where);

// The closing report line for a non-zero code.
void log_exit(int code, const char *file, int line);

// The summary lines (flag: -1 normal end, 20 failed item operation,
// 23 nothing found, or the final code).
void output_summary(int flag);

// Signal handlers: interrupt/hang-up/terminate, user signals 1 and 2. User
// signal 2 ends the process at once, after the summary, the removal of the
// temporary lists and of a file the receiver was building.
void sig_int(int);
void sigusr1_handler(int);
void sigusr2_handler(int);

// For tests: the code the exit routine would end with after mapping.
int map_exit_code(int code);

} // namespace vomra
