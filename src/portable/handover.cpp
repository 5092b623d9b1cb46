/*
 * Runs the client's half of two list exchanges with the server and then ends the process. Both
 * send a list line as one length-prefixed record, flush it, and read the server's answer before
 * sending the next, so the two sides move in step. The hand-over also sends a parameter head
 * before the list and reads counters after it; the account verification has neither. The order of
 * reads and writes is the protocol itself, so moving one leaves both sides out of step. The encode
 * and decode functions build and parse the same layouts in memory.
 */
#include "portable/handover.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "session/clientserver.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/unique_fd.h"

namespace vomra {

namespace {

// A message record from the server: int n (0 ends), n bytes. A length out of
// bounds is a broken stream.
bool read_text(int f_in, std::string &text) {
    // The length comes off the wire and is checked before any bytes are read for it. On 0 the
    // caller's text is left as it was.
    const int32_t n = read_int(f_in);
    if (n == 0) return false;
    if (n < 0 || n > k_handover_text_max) {
        rprintf(FERROR, "invalid message length %d from the server\n", n);
        exit_cleanup(RERR_STREAMIO);
    }
    text = read_sbuf(f_in, size_t(n));
    // Text is cut at its first NUL, so "done" sent with its terminator prints cleanly. A record
    // that becomes empty this way still returns true and counts as a message.
    if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
    return true;
}

// The list descriptor: the one option parsing opened, else the named file.
int open_list() {
    if (opt.filesfrom_fd >= 0) return opt.filesfrom_fd;
    const std::string name = opt.files_from.value_or("");
    const int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("unable to open file [%s]\n", name.c_str());
        exit_at_once(0);
    }
    // The descriptor is kept in the options, so a later call gets the same one instead of opening
    // the file again.
    opt.filesfrom_fd = fd;
    return fd;
}

void send_line(int f_out, const std::string &line) {
    // A length of 0 marks the end of the list, so the line must not be empty.
    write_int(f_out, static_cast<int32_t>(line.size()));
    write_buf(f_out, line.data(), line.size());
    // The callers wait for an answer next; a line still in the output buffer would leave both
    // sides waiting.
    io_flush(0);
}

} // namespace

// Each parameter ends at its newline, so a value must not contain one. The marker is appended
// whole while its length is sent from a constant, so the two have to be changed together.
std::string encode_handover_head(const HandoverParams &p, int thumbnail) {
    std::string out = p.port_dest + "\n" + p.dbpath + "\n" + p.server_root + "\n" + p.db_store + "\n" + p.port_src +
                      "\n";
    append_int32(out, thumbnail);
    append_int32(out, k_handover_marker_len);
    out += k_handover_marker;
    return out;
}

std::string encode_handover_text(const std::string &text) {
    std::string out;
    append_int32(out, static_cast<int32_t>(text.size()));
    return out + text;
}

std::string encode_handover_counters(const HandoverCounters &c, bool to_server) {
    std::string out = encode_longint(c.total) + encode_longint(c.ported) + encode_longint(c.in_sync);
    if (to_server)
        for (int64_t r : c.reasons)
            out += encode_longint(r);
    return out;
}

// Values are stored as they are read, so after a false return the counters may be partly filled.
bool decode_handover_counters(WireReader &r, HandoverCounters &c, bool to_server) {
    if (!r.get_longint(c.total) || !r.get_longint(c.ported) || !r.get_longint(c.in_sync)) return false;
    if (to_server)
        for (int64_t &v : c.reasons)
            if (!r.get_longint(v)) return false;
    return true;
}

void portable_data_generation(int f_in, int f_out) {
    stream.ignore_timeout = 1;
    const bool to_server = opt.portable_to_server != 0;
    std::string text;
    // The option is tested first because only then does the server send a record here; otherwise
    // this read would wait for nothing.
    if (opt.cancel_integrity && read_text(f_in, text)) {
        rprintf(FINFO, "%s\n", text.c_str());
        exit_at_once(0);
    }
    HandoverParams p;
    // Empty session values keep the defaults of HandoverParams, whereas an option that is set
    // replaces its default even with empty text.
    if (!session.portable_dest.empty()) p.port_dest = session.portable_dest;
    if (opt.portable_dbpath) p.dbpath = *opt.portable_dbpath;
    if (opt.server_root) p.server_root = *opt.server_root;
    if (opt.db_store) p.db_store = *opt.db_store;
    if (!session.portable_src.empty()) p.port_src = session.portable_src;
    const std::string head = encode_handover_head(p, opt.thumb_nail);
    write_buf(f_out, head.data(), head.size());
    io_flush(0);

    ListReader list(open_list());
    std::string line;
    while (list.next(line) > 0) {
        send_line(f_out, line);
        // An integrity check gets exactly one record per line: 0 goes on to the next line, and a
        // text ends the run with the rest of the list unsent.
        if (opt.integrity_check) {
            if (read_text(f_in, text)) {
                rprintf(FINFO, "%s\n", text.c_str());
                exit_at_once(0);
            }
            continue;
        }
        while (read_text(f_in, text))
            rprintf(FINFO, "%s\n", text.c_str());
    }
    write_int(f_out, 0);
    io_flush(0);

    HandoverCounters c;
    c.total = read_longint(f_in);
    c.ported = read_longint(f_in);
    c.in_sync = read_longint(f_in);
    if (to_server)
        for (int64_t &v : c.reasons)
            v = read_longint(f_in);
    if (read_text(f_in, text)) rprintf(FINFO, "\n%s\n", text.c_str());
    rprintf(FINFO, "Number of files ported [%.0f]\n", static_cast<double>(c.ported));
    if (c.in_sync) rprintf(FINFO, "Number of files in sync [%.0f]\n", static_cast<double>(c.in_sync));
    // With 10 in total, 7 ported and 2 in sync this gives 1. The clamp prints 0 when the total is
    // below the sum of the others.
    const int64_t failed = std::max<int64_t>(0, c.total - c.ported - c.in_sync);
    rprintf(FINFO, "Number of files failed to port [%.0f]\n", static_cast<double>(failed));
    if (to_server) {
        // Each line is a format taking one double, in the order the reasons arrive. A new reason
        // needs its line here, or its pointer would be null.
        static const char *const k_lines[k_handover_reasons] = {
            "Number of files \"File already exists\"  [%.0f]\n",
            "Number of files \"Transport endpoint is not connected\" [%.0f]\n",
            "Number of files \"File name is too long\"  [%.0f]\n",
            "Number of files \"Missing supported files\"  [%.0f]\n",
            "Number of files \"No Such file or directory\"  [%.0f]\n",
            "Number of files \"Input Output error\"  [%.0f]\n",
            "Number of files \"Invalid file for user\"  [%.0f]\n"};
        for (size_t i = 0; i < k_handover_reasons; ++i)
            rprintf(FINFO, k_lines[i], static_cast<double>(c.reasons[i]));
    }
    rprintf(FINFO, "End of operation\n");
    exit_at_once(0);
}

void verified_account_details(int f_in, int f_out) {
    stream.ignore_timeout = 1;
    ListReader list(open_list());
    std::string line, text;
    while (list.next(line) > 0) {
        send_line(f_out, line);
        while (read_text(f_in, text))
            rprintf(FINFO, "%s\n", text.c_str());
    }
    write_int(f_out, 0);
    io_flush(0);
    rprintf(FINFO, "End of operation\n");
    exit_at_once(0);
}

} // namespace vomra
