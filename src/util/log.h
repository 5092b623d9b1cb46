// Reporting channels. Every text the program reports goes through rprintf,
// rsyserr or rwrite with a channel number that decides where it lands:
//
//   FNONE    0  nothing
//   FERROR   1  "--e" file or standard error, also appended to "--errlog-from"
//   FINFO    2  "--o" file or standard output (standard error in a server process)
//   FLOG     3  dropped: the client keeps no log file
//   FCLIENT  4  like FINFO; a server process sends it as FINFO
//   FSOCKERR 5  treated as FERROR
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>

namespace vomra {

enum LogCode : int { FNONE = 0, FERROR = 1, FINFO = 2, FLOG = 3, FCLIENT = 4, FSOCKERR = 5 };

// Longest report text, terminator included; longer texts are cut to
// k_report_max - 1 bytes ending in "[...]".
inline constexpr size_t k_report_max = 5120;

// io_error bits set by the transfer layer.
enum IoErrorBits : int { IOERR_GENERAL = 1, IOERR_VANISHED = 2, IOERR_DEL_LIMIT = 4 };

// Report state of this process.
struct ReportState {
    FILE *outfile_fp = nullptr; // "--o" file
    FILE *errfile_fp = nullptr; // "--e" file
    int log_got_error = 0;      // some FERROR text was written
    int is_hardlimit = 0;       // the server reported the storage quota as exceeded
    int io_error = 0;           // IoErrorBits
    int delete_count = 0;       // items reported as deleted, moved or copied
    int item_header_shown = 0;  // the header before the first such item was printed
    int am_starting_up = 1;     // option parsing has not finished yet
    int am_generator = 0;       // the generator of a restore is running
};
extern ReportState report;

// A server process with an open message channel sends every report to its
// peer instead of writing it; the stream layer installs this hook. It returns
// true when it took the text.
using PeerLogHook = bool (*)(int code, const char *text, size_t len);
void set_peer_log_hook(PeerLogHook hook);

[[gnu::format(printf, 2, 3)]] void rprintf(int code, const char *format, ...);
void vrprintf(int code, const char *format, va_list ap);
// A notice the run goes on past: written on FERROR like rprintf, but it
// does not count as an error of the run (a complete run still ends with 0).
[[gnu::format(printf, 1, 2)]] void rnotice(const char *format, ...);
// "vomra: " + message + ": <system error text> (<errno>)\n".
[[gnu::format(printf, 3, 4)]] void rsyserr(int code, int errcode, const char *format, ...);
// Routes a finished text; a negative length ends the run with code 13.
void rwrite(int code, const char *text, long len);
void rflush(int code);
// Writes a text of any length on a channel (FERROR texts also go to the
// "--errlog-from" file), as rprintf does for formatted texts.
void rputs(int code, const std::string &text);

// Opens a converter from the locale's character set to itself for report
// output (bytes it cannot convert pass unchanged); prints a note at verbosity
// above 3.
void setup_iconv();

// "client"/"server" until option parsing is over, then "sender",
// "generator" or "receiver".
const char *who_am_i();

// Closes the "--o" and "--e" files.
void close_redirect_logs();

} // namespace vomra
