/*
 * Turns reports into finished text and puts each on the stream its channel stands for. The
 * formatting functions and rputs first append error texts to the error log, then meet in rwrite,
 * which offers the text to the peer hook in a server process or picks a stream and writes through
 * write_text. A failed write ends the run, and because the exit routine reports through these same
 * functions, a flag keeps them from writing again. The shared report state also feeds the exit
 * code: log_got_error can turn a 0 into an error code.
 */
#include "util/log.h"

#include <cerrno>
#include <clocale>
#include <cstring>
#include <iconv.h>
#include <langinfo.h>

#include "util/errcode.h"
#include "util/exit.h"
#include "util/settings.h"

namespace vomra {

ReportState report;

namespace {

PeerLogHook peer_hook = nullptr;
// The value iconv_open returns on failure doubles as "no converter", so a failed open simply
// leaves output unconverted.
iconv_t ic_chck = reinterpret_cast<iconv_t>(-1);
bool writing_failed = false; // a write on an output stream failed; stop writing

// Writes `len` bytes to `f`, through the character-set converter when one is
// open. A byte that cannot be converted is written unchanged and conversion
// goes on with the next one, so the bytes written equal the text.
bool write_text(FILE *f, const char *buf, size_t len) {
    if (ic_chck == reinterpret_cast<iconv_t>(-1))
        return len == 0 || fwrite(buf, 1, len, f) == len;
    char out[4096];
    while (len > 0) {
        // A piece may end inside a multibyte character; its bytes then count as incomplete or
        // invalid and are copied one by one, so they still arrive unchanged.
        size_t piece = len < 1023 ? len : 1023;
        char *in = const_cast<char *>(buf);
        size_t inleft = piece;
        char *op = out;
        size_t outleft = sizeof out;
        // Resets the conversion state, so a piece does not inherit shift state from the one
        // before.
        iconv(ic_chck, nullptr, nullptr, nullptr, nullptr);
        while (inleft > 0) {
            if (iconv(ic_chck, &in, &inleft, &op, &outleft) != static_cast<size_t>(-1)) break;
            if (errno == E2BIG) break;
            // Unconvertible or incomplete: copy one byte as it is.
            if (outleft == 0) break;
            *op++ = *in++;
            --inleft;
            --outleft;
        }
        // Only consumed input is skipped; what did not fit in the output buffer is taken up again
        // by the next piece.
        size_t used = piece - inleft;
        size_t n = static_cast<size_t>(op - out);
        if (n && fwrite(out, 1, n, f) != n) return false;
        if (used == 0) { // no progress: write the rest unchanged
            return fwrite(buf, 1, len, f) == len;
        }
        buf += used;
        len -= used;
    }
    return true;
}

void append_errlog(const char *text, size_t len) {
    if (!opt.errlog_from || opt.errlog_from->empty()) return;
    FILE *f = fopen(opt.errlog_from->c_str(), "a");
    // A log that cannot be opened is passed over, so it never stops the report itself.
    if (!f) return;
    fwrite(text, 1, len, f);
    fclose(f);
}

} // namespace

void set_peer_log_hook(PeerLogHook hook) { peer_hook = hook; }

void rwrite(int code, const char *buf, long len) {
    if (len < 0) exit_cleanup(RERR_MESSAGEIO);
    // The hook sees the channel number before FSOCKERR is folded into FERROR. A text it takes does
    // not set log_got_error here.
    if (opt.am_server && peer_hook && peer_hook(code, buf, static_cast<size_t>(len))) return;

    if (code == FSOCKERR) code = FERROR;
    FILE *f = nullptr;
    switch (code) {
    case FNONE:
    case FLOG:
        return;
    case FERROR:
        report.log_got_error = 1;
        f = report.errfile_fp ? report.errfile_fp : stderr;
        break;
    case FCLIENT:
    case FINFO:
        f = opt.am_server ? stderr : (report.outfile_fp ? report.outfile_fp : stdout);
        break;
    default:
        exit_cleanup(RERR_MESSAGEIO);
    }
    if (writing_failed) return;

    size_t n = static_cast<size_t>(len);
    char held = 0;
    // The final line end is held back from the converter and written as a plain byte after the
    // text.
    if (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) held = buf[--n];
    bool ok = write_text(f, buf, n);
    if (ok && held) ok = fputc(held, f) != EOF;
    if (ok) ok = fflush(f) == 0;
    if (!ok) {
        // Set before the exit routine runs: its closing report comes back into rwrite and must
        // return instead of failing again.
        writing_failed = true;
        exit_cleanup(RERR_MESSAGEIO);
    }
}

void vrprintf(int code, const char *format, va_list ap) {
    char buf[k_report_max];
    int len = vsnprintf(buf, sizeof buf, format, ap);
    if (len < 0) exit_cleanup(RERR_MESSAGEIO);
    // vsnprintf returns the length the whole text would have had, so a larger value means it was
    // cut.
    if (static_cast<size_t>(len) > sizeof buf - 1) {
        // Cut to 5119 bytes ending in "[...]", keeping a final newline.
        const char *tail = "[...]";
        size_t flen = strlen(format);
        bool nl = flen > 0 && format[flen - 1] == '\n';
        // With a newline 5120 - 1 - 5 - 1 = 5113 bytes stay, and the tail and newline bring them
        // to 5119. The format decides about the newline because the text's own end is already
        // lost.
        size_t keep = sizeof buf - 1 - strlen(tail) - (nl ? 1 : 0);
        memcpy(buf + keep, tail, strlen(tail));
        len = static_cast<int>(keep + strlen(tail));
        if (nl) buf[len++] = '\n';
        buf[len] = '\0';
    }
    if (code == FERROR || code == FSOCKERR) append_errlog(buf, static_cast<size_t>(len));
    rwrite(code, buf, len);
}

void rprintf(int code, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vrprintf(code, format, ap);
    va_end(ap);
}

void rnotice(const char *format, ...) {
    const int had_error = report.log_got_error;
    va_list ap;
    va_start(ap, format);
    vrprintf(FERROR, format, ap);
    va_end(ap);
    // Restores the earlier value rather than 0, so a real error before the notice still counts.
    report.log_got_error = had_error;
}

void rsyserr(int code, int errcode, const char *format, ...) {
    char buf[k_report_max];
    size_t len = strlen("vomra: ");
    memcpy(buf, "vomra: ", len);
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf + len, sizeof buf - len, format, ap);
    va_end(ap);
    // Unlike vrprintf, a text that does not fit is not shortened: the run ends with
    // RERR_MESSAGEIO.
    if (n < 0 || len + static_cast<size_t>(n) >= sizeof buf) exit_cleanup(RERR_MESSAGEIO);
    len += static_cast<size_t>(n);
    n = snprintf(buf + len, sizeof buf - len, ": %s (%d)\n", strerror(errcode), errcode);
    if (n < 0 || len + static_cast<size_t>(n) >= sizeof buf) exit_cleanup(RERR_MESSAGEIO);
    len += static_cast<size_t>(n);
    if (code == FERROR || code == FSOCKERR) append_errlog(buf, len);
    rwrite(code, buf, static_cast<long>(len));
}

void rputs(int code, const std::string &text) {
    if (code == FERROR || code == FSOCKERR) append_errlog(text.data(), text.size());
    rwrite(code, text.data(), static_cast<long>(text.size()));
}

void rflush(int code) {
    // The choice of stream must match the one in rwrite, or the wrong stream is flushed.
    FILE *f;
    if (code == FERROR || code == FSOCKERR)
        f = report.errfile_fp ? report.errfile_fp : stderr;
    else
        f = opt.am_server ? stderr : (report.outfile_fp ? report.outfile_fp : stdout);
    fflush(f);
}

void setup_iconv() {
    if (ic_chck != reinterpret_cast<iconv_t>(-1)) return;
    // Names the character set of the current locale, so setlocale has to run earlier for the
    // user's own to be found.
    const char *charset = nl_langinfo(CODESET);
    ic_chck = iconv_open(charset, charset);
    if (opt.verbose > 3) {
        if (ic_chck == reinterpret_cast<iconv_t>(-1))
            rprintf(FINFO, "note: iconv_open(\"%s\", \"%s\") failed (%d) -- using isprint() instead of iconv().\n",
                    charset, charset, errno);
        else
            rprintf(FINFO, "note: iconv_open(\"%s\", \"%s\") succeeded.\n", charset, charset);
    }
}

const char *who_am_i() {
    if (report.am_starting_up) return opt.am_server ? "server" : "client";
    if (opt.am_sender) return "sender";
    return report.am_generator ? "generator" : "receiver";
}

void close_redirect_logs() {
    if (report.outfile_fp) {
        fclose(report.outfile_fp);
        // Cleared so that later reports fall back to the standard streams and a second call closes
        // nothing twice.
        report.outfile_fp = nullptr;
    }
    if (report.errfile_fp) {
        fclose(report.errfile_fp);
        report.errfile_fp = nullptr;
    }
}

} // namespace vomra
