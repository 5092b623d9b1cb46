/*
 * Runs two exchanges with the server, each of which ends the process. The event request goes out
 * as four fields in a fixed order; the answer is then either printed row by row as a list or
 * decoded chunk by chunk into a local file. The cleaning request sends the lines of a list, closes
 * them with 0 and prints the single string that comes back. Both flush FINFO before they call
 * exit(0).
 */
#include "ops/events.h"

#include <cstdio>
#include <fcntl.h>
#include <vector>

#include "ops/listfile.h"
#include "ops/reply.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/unique_fd.h"
#include "util/util.h"

namespace vomra {

namespace {

// Plain bytes of one event-log chunk at most.
constexpr int k_event_chunk_plain_max = 65536;

// The length goes first, so an empty text would go out as a bare 0, which the requests here use
// for an absent field or the end of a list. Callers test for empty text beforehand.
void send_text(int f, const std::string &text) {
    write_int(f, static_cast<int32_t>(text.size()));
    write_buf(f, text.data(), text.size());
}

void read_log_file_lists(int f) {
    const char *const handler = "read_log_file_lists";
    if (opt.xml_output) {
        if (opt.web_res) rprintf(FINFO, "<tree>\n");
    } else {
        const std::string rule(30, '=');
        rputs(FINFO, rule + "\n| OPERATION | DATE | EVENT ID  \n" + rule + "\n");
    }
    for (;;) {
        const int32_t n = read_int(f);
        if (n > 0) {
            // A length above k_reply_string_max is refused before the bytes are read; whatever
            // follows a zero byte in the row is not printed.
            std::string row = read_reply_bytes(f, n, k_reply_string_max, handler);
            if (size_t z = row.find('\0'); z != std::string::npos) row.resize(z);
            rputs(FINFO, row + "\n");
            continue;
        }
        // Only -1 and -2 have an error string behind them; after 0 nothing more is read.
        if (n == -1 || n == -2) rputs(FERROR, read_plain_string(f, handler) + "\n");
        return;
    }
}

void read_log_file_contents(int f) {
    const char *const handler = "read_log_file_contents";
    const std::string fname = opt.save_event.value_or("") + "/" + opt.eventid.value_or("");
    create_directory_path(fname);
    // The first length is read before the file is opened, so a reply that starts with 0 or an
    // error does not truncate a log already on disk.
    int32_t n = read_int(f);
    unique_fd out;
    if (n > 0) {
        // The file is written anew: a shorter log must not leave bytes of an
        // earlier one behind it.
        out.reset(open(fname.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
        if (!out) rprintf(FERROR, rerr_name(MSG_EVENT_FILE_OPEN), fname.c_str());
    }
    std::vector<unsigned char> plain(k_event_chunk_plain_max);
    for (; n > 0; n = read_int(f)) {
        // The compressed length stands between the coded length n and the n coded bytes, so these
        // two reads must keep their order.
        const int32_t clen = read_int(f);
        const std::string cipher = read_reply_bytes(f, n, k_reply_chunk_cipher_max, handler);
        const int len = decrypt_decompress_reply(reinterpret_cast<const unsigned char *>(cipher.data()), n,
                                                 plain.data(), clen, k_event_chunk_plain_max, aes_key_login_dec);
        if (len < 0) {
            rprintf(FERROR, rerr_name(MSG_DECRYPTION_FAILED), fname.c_str(), static_cast<long>(len));
            exit_cleanup(RERR_OK);
        }
        if (out && !write_all(out.get(), plain.data(), static_cast<size_t>(len))) {
            rprintf(FERROR, "%s", rerr_name(MSG_WRITE_FAILED));
            out.reset();
        }
    }
    const bool tree = opt.xml_output && opt.web_res;
    // n now holds the int that ended the loop: 0 after a complete log, negative when an error
    // string follows.
    if (n == 0) {
        if (tree) rprintf(FINFO, "<tree>\n");
        if (opt.xml_output)
            rputs(FINFO, "<item op=\"download\" status=\"success\" eventid=\"" + opt.eventid.value_or("") + "\"/>\n");
        else
            rputs(FINFO, "[" + opt.eventid.value_or("") + "] downloaded successfully\n");
        return;
    }
    rputs(FERROR, read_plain_string(f, handler) + "\n");
    if (tree) rprintf(FINFO, "<tree>\n");
}

} // namespace

std::string event_period_text(long long month, long long year, bool portable_log) {
    char buf[64];
    // The month is padded to two digits and the year to four: month 3 of 2024 gives "032024", or
    // "032024:1" with portable_log.
    snprintf(buf, sizeof buf, "%02lld%04lld", month, year);
    return std::string(buf) + (portable_log ? ":1" : "");
}

int get_event_details(const OpenSession &session) {
    const int f_out = session.f_out, f_in = session.f_in;
    // One of the two options is enough to send the period; the other number then goes out as its
    // field stands.
    if (opt.event_month || opt.event_year)
        send_text(f_out, event_period_text(opt.nevent_month, opt.nevent_year, opt.portable_log != 0));
    else
        write_int(f_out, 0);
    if (!opt.eventid) {
        write_int(f_out, 0);
    } else if (opt.eventid->empty()) {
        // Sent directly because send_text would turn the empty id into 0, the mark of an absent
        // one. No reply is read for this case below.
        write_int(f_out, -1);
        rprintf(FERROR, "%s", rerr_name(MSG_EVENT_ID_INVALID));
    } else {
        send_text(f_out, *opt.eventid);
    }
    write_int(f_out, opt.xml_output ? 1 : 0);
    write_int(f_out, opt.blockedip ? 1 : 0);
    if (opt.nevent_month > 0 || opt.nevent_year > 2010) {
        if (!opt.eventid)
            read_log_file_lists(f_in);
        else if (!opt.eventid->empty())
            read_log_file_contents(f_in);
    }
    if (opt.xml_output)
        rprintf(FINFO, "<item op_end=\"End of operation\"/>\n");
    else
        rprintf(FINFO, "End of operation\n");
    if (opt.xml_output && opt.web_res) rprintf(FINFO, "</tree>\n");
    rflush(FINFO);
    exit(0);
}

int clean_versions_files(const OpenSession &session) {
    const int f_out = session.f_out;
    // With valkey 57 or 59 no list is read, and the closing 0 is the whole request.
    if (opt.valkey != 57 && opt.valkey != 59) {
        const std::string name = opt.files_from.value_or("");
        const ListFile lf = read_list_file(name);
        if (lf.status == ListStatus::ok || lf.status == ListStatus::one_byte || lf.status == ListStatus::empty) {
            for (const std::string &line : split_lines(lf.text))
                if (!line.empty()) send_text(f_out, line);
        } else {
            printf("unable to open file [%s]\n", name.c_str());
            fflush(stdout);
        }
    }
    // Sent on each path, also when the list could not be opened, because the reply is read next.
    write_int(f_out, 0);
    rputs(FINFO, read_plain_string(session.f_in, "clean_versions_files"));
    rprintf(FINFO, "End of operation\n");
    rflush(FINFO);
    exit(0);
}

} // namespace vomra
