/*
 * Reads a local list of paths or names, sends the entries to the server in the form each request
 * expects, and prints the lines that come back. A list handler reads its list through a status
 * switch, writes its entries followed by a closing int (0 after coded chunks or dedup records, -1
 * after single strings), and then reads the reply. In a reply, a positive int is the length of the
 * next piece, and zero or a negative int ends it. The handlers share the global settings and the
 * two descriptors, so the order of writes and reads is the protocol itself.
 */
#include "ops/verify.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ops/listfile.h"
#include "ops/reply_forms.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "session/clientserver.h"
#include "transfer/checksum.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// Entries coded together in one request chunk or record.
constexpr size_t k_entries_per_chunk = 5;
// Room of the coded chunks of each request and reply.
constexpr int k_status_chunk_capacity = 65536;
constexpr int k_sync_chunk_capacity = 4096000;
// This is 1048576 bytes. It bounds one decoded chunk, not the whole reply, which may consist of
// many chunks.
constexpr int k_status_reply_capacity = 1 << 20;
constexpr int k_checksum_reply_capacity = 163840;
constexpr int k_verify_reply_capacity = 327680;
// Longest local path of a sync or metadata entry.
constexpr size_t k_local_path_max = 4096;
// Longest local path (metadata check, with stat) and target.
constexpr size_t k_dedup_name_max = 245;
// Pieces in which the checksum lists are read.
constexpr size_t k_checksum_piece = 4095;
constexpr size_t k_dedup_piece = 4160;
// Seek ids and repository numbers are cut to this.
constexpr size_t k_seek_len = 32;
// Longest reply of the integrity list and of one verification error line.
constexpr size_t k_integrity_reply_max = 1 << 20;
constexpr size_t k_error_line_max = 5119;

// The opening and closing tree tags are both printed under this test, so neither setting may
// change while a reply is being read.
bool web_tree() { return opt.xml_output && opt.web_res; }

// The text goes out through rputs rather than as a format string, so a "%" in a server line is
// printed as it stands. Empty lines are dropped.
void print_lines(int code, const std::string &text) {
    for (const std::string &line : split_lines(text))
        if (!line.empty()) rputs(code, line + "\n");
}

std::string the_list_name() { return opt.files_from.value_or(""); }

// Resetting the field to -1 makes a second call harmless; otherwise the same number could be
// closed again after the system had given it to another file.
void close_earlier_list() {
    if (opt.filesfrom_fd >= 0) {
        close(opt.filesfrom_fd);
        opt.filesfrom_fd = -1;
    }
}

// The XML item or the text of a failed request: "<item op_status="failed"
// desc="DESC"/>" or PREFIX + DESC.
void report_failed(int code, const char *prefix, const std::string &desc) {
    // The prefix appears in the text form alone. The description is put into the XML attribute
    // unescaped, so pass fixed wording without quotes or markup, as the callers here do.
    if (opt.xml_output)
        rprintf(code, "<item op_status=\"failed\" desc=\"%s\"/>\n", desc.c_str());
    else
        rprintf(code, "%s%s\n", prefix, desc.c_str());
}

// Sends entries in coded chunks of five.
struct ChunkedSender {
    // The sender borrows the descriptor and does not close it.
    int f;
    // Handed to send_coded_chunk as the room for one chunk. The sender itself counts entries and
    // does not compare the length of the text with this value.
    int capacity;
    std::string text;
    size_t entries = 0;
    // The fifth entry sends the chunk at once. With 12 entries, add sends two chunks of five, and
    // the last two wait for the caller's own flush.
    void add(const std::string &entry) {
        text += entry;
        if (++entries == k_entries_per_chunk) flush();
    }
    // Must be called once more after the last add and before the closing int, or a partial chunk
    // stays unsent. With nothing collected it writes nothing, so calling it after a full chunk
    // does no harm.
    void flush() {
        if (entries == 0) return;
        if (!send_coded_chunk(f, text, capacity)) {
            rprintf(FERROR, "error in compression\n");
            exit_cleanup(RERR_OK);
        }
        text.clear();
        entries = 0;
    }
};

// A reply chunk that does not decode ends the run; the report makes its
// code a failure (23), since the verdicts it carried are lost.
[[noreturn]] void decompression_failed() {
    rprintf(FERROR, "\ndecompression failed");
    exit_cleanup(RERR_OK);
}

// The end of a status reply: -2 and -3 carry their texts.
void status_end(int f, int32_t status, const char *compression_text, const char *handler) {
    // The tree is closed before the status is looked at, so the XML stays balanced after an error
    // status too.
    if (web_tree()) rprintf(FINFO, "</tree>\n");
    // Status -2 has no data after it and prints the caller's wording, which brings its own line
    // feed. Status -3 is followed by a length and a plain string that must be read here. Other
    // values print nothing.
    if (status == -2) {
        rprintf(FERROR, "%s", compression_text);
    } else if (status == -3) {
        std::optional<std::string> text = read_plain_string(f, read_int(f));
        if (!text) malformed_reply(handler);
        rputs(FERROR, *text);
    }
}

// The reply of the item status and the sync check: coded chunks of lines up
// to a status int.
void read_status_reply(int f, const char *compression_text, const char *handler) {
    // Opened before the first read, so an empty reply still prints a complete, empty tree.
    if (web_tree()) rprintf(FINFO, "<tree>\n");
    int32_t n;
    // The int has two meanings: above zero it is the size of the coded chunk that follows,
    // otherwise it is the final status. The value that stops the loop is therefore kept and handed
    // to status_end.
    while ((n = read_int(f)) > 0) {
        std::optional<std::string> text = read_coded_chunk(f, n, k_status_reply_capacity);
        if (!text) decompression_failed();
        print_lines(FINFO, *text);
    }
    status_end(f, n, compression_text, handler);
}

// The list of the item status and the sync check; nothing after a report.
// `sync`: a list that cannot be opened or holds one byte is sent as empty.
std::optional<std::vector<std::string>> status_list(const char *prefix, bool sync) {
    // An empty vector and nullopt differ for the caller. With an empty vector it still sends the
    // closing int and reads the reply; with nullopt it returns before writing anything to the
    // server.
    close_earlier_list();
    const ListFile lf = read_list_file(the_list_name());
    switch (lf.status) {
    case ListStatus::ok:
        return list_lines(lf.text);
    case ListStatus::one_byte:
        if (sync) return std::vector<std::string>{};
        return list_lines(lf.text);
    case ListStatus::cannot_open:
        if (sync) return std::vector<std::string>{};
        rprintf(FERROR, "unable to open the --files-from file \n");
        exit_cleanup(RERR_OK);
    case ListStatus::empty:
        report_failed(FERROR, prefix, "unable to read --files-from file is empty");
        return std::nullopt;
    default:
        report_failed(FERROR, prefix, "unable to read --files-from file");
        return std::nullopt;
    }
}

// The local path of an entry: the text before its last ":".
std::string local_part(const std::string &line) { return line.substr(0, line.rfind(':')); }

} // namespace

// Without a list option the handler returns before any exchange with the server.
void process_item_status(int f_in, int f_out) {
    if (!opt.files_from) return;
    std::optional<std::vector<std::string>> lines = status_list("@ERROR: item-status failed, reason:", false);
    if (!lines) return;
    ChunkedSender out{f_out, k_status_chunk_capacity, "", 0};
    // The limit counts list lines, so the lines after the 4000th are left out without a message.
    for (size_t i = 0; i < lines->size() && i < k_status_lines_max; ++i) {
        const std::string &l = (*lines)[i];
        // "data/a" is sent as "/data/a", and "/data/a" stays as it is. Looking at the first
        // character is defined even for an empty string, where it yields the null character.
        out.add((l[0] == '/' ? "" : "/") + l + "\n");
    }
    // The leftover entries have to go before the 0, because the 0 tells the server that the list
    // is complete.
    out.flush();
    write_int(f_out, 0);
    read_status_reply(f_in, "error in compression\n", "process_item_status");
}

void process_sync_check_request(int f_in, int f_out) {
    std::optional<std::vector<std::string>> lines = status_list("@ERROR: failed, reason:", true);
    if (!lines) return;
    ChunkedSender out{f_out, k_sync_chunk_capacity, "", 0};
    // Counts accepted entries, so skipped lines do not use up the limit. The item status and
    // metadata requests count list lines instead.
    size_t sent = 0;
    for (const std::string &line : *lines) {
        if (sent == k_status_lines_max) break;
        // Lines without a colon are passed over silently here, while the metadata request reports
        // them.
        if (line.find(':') == std::string::npos) continue;
        // The cut is at the last colon, so a path may contain colons itself: "/a:b:12$3" gives
        // "/a:b". This value serves the length test; the parsed path replaces it below.
        std::string path = local_part(line);
        // The longest path accepted is 4095 characters.
        if (path.size() >= k_local_path_max) {
            rprintf(FERROR, "IOERROR [%s]: File path too long\n", line.c_str());
            continue;
        }
        // The parser works on a copy and leaves the path in it, so the untouched line is still
        // there for the error message.
        std::string parsed = line;
        SyncCheckInfo info;
        if (!get_mdt_size_info_from_file_list_sync_check(parsed, info)) {
            rprintf(FERROR, "invalid entry found in --files-from file [%s]\n", line.c_str());
            continue;
        }
        path = parsed;
        // The values from the list are the starting point. They are sent unchanged with the
        // no-stat setting; otherwise the local file's current time and size replace them.
        int64_t mtime = info.mtime, size = info.size;
        if (!opt.no_stat) {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0) {
                if (opt.xml_output)
                    rprintf(FERROR, "<item op_status=\"failed\" desc=\"No such file or directory\" fname=\"%s\"/>\n",
                            replace_items_for_xml(path).c_str());
                else
                    rprintf(FERROR, "IOERROR [%s], : %s\n", path.c_str(), "No such file or directory");
                continue;
            }
            mtime = static_cast<int64_t>(st.st_mtime);
            size = static_cast<int64_t>(st.st_size);
        }
        // With time 1700000000, size 512 and count 1, the cleaned path is followed by
        // ":1700000000$512$1" and a line feed. The count comes from the list even when the file
        // was examined.
        out.add(clean_fname("/" + path) + ":" + std::to_string(mtime) + "$" + std::to_string(size) + "$" +
                std::to_string(info.count) + "\n");
        ++sent;
    }
    out.flush();
    // Sent even when no entry was accepted, since the reply is read next in either case.
    write_int(f_out, 0);
    read_status_reply(f_in, "error in compression in mdt check\n", "process_sync_check_request");
}

// Builds its own batches instead of using ChunkedSender, because five entries are encrypted
// together into one framed record and sent as a string. The whole list is sent before the first
// reply record is read.
void process_mdt_request(int f_in, int f_out) {
    std::optional<std::vector<std::string>> lines = status_list("@ERROR: failed, reason:", true);
    if (!lines) return;
    std::string batch;
    size_t in_batch = 0;
    // Works on the enclosing batch and its counter, and clears both after sending so that the next
    // entry starts a new record. An empty batch sends nothing, which makes the final call after
    // the loop valid for any number of entries.
    auto flush = [&] {
        if (in_batch == 0) return;
        std::string framed;
        if (!encrypt_carvane_file_path_no_auth_dedup(batch, framed, aes_key_login_enc)) {
            rprintf(FERROR, "error in compression\n");
            exit_cleanup(RERR_OK);
        }
        send_plain_string(f_out, framed);
        batch.clear();
        in_batch = 0;
    };
    // Rejected lines count towards the limit here: if 10 of the first 4000 lines are invalid, at
    // most 3990 entries are sent.
    for (size_t i = 0; i < lines->size() && i < k_status_lines_max; ++i) {
        const std::string &line = (*lines)[i];
        if (line.find(':') == std::string::npos) {
            rprintf(FERROR, "invalid entry found in --files-from file [%s]\n", line.c_str());
            continue;
        }
        if (local_part(line).size() >= k_local_path_max) {
            rprintf(FERROR, "IOERROR [%s]: File path too long\n", line.c_str());
            continue;
        }
        // The parser receives the whole line in this variable and leaves the local path in it; the
        // later messages and the stat call rely on that.
        std::string path = line;
        ChkInfo info;
        ChkTarget target;
        if (!get_chk_info_from_file_list(path, info, &target)) {
            rprintf(FERROR, "invalid entry found in --files-from file [%s]\n", line.c_str());
            continue;
        }
        // The cuts apply to what is sent. The failure report below prints the checksum and the
        // seek ids at full length. Shorter values pass through unchanged.
        const std::string cut_chk = info.checksum.substr(0, k_seek_len);
        const std::string fseek = info.file_seek_id.substr(0, k_seek_len);
        const std::string dseek = info.folder_seek_id.substr(0, k_seek_len);
        const std::string cseek = info.complete_path_seek_id.substr(0, k_seek_len);
        // Reports the time and size from the list, not those found by stat. It writes the XML item
        // whatever the output form, because the target check calls it without testing the form.
        auto dedup_failed = [&] {
            rprintf(FERROR, "<item status=\"DEDUP FAILED\" fname=\"%s:%s$%lld$%lld$%s$%s$%s\"/>\n",
                    replace_items_for_xml(path).c_str(), info.checksum.c_str(), static_cast<long long>(info.mtime),
                    static_cast<long long>(info.size), info.file_seek_id.c_str(), info.folder_seek_id.c_str(),
                    info.complete_path_seek_id.c_str());
        };
        int64_t mtime = info.mtime, size = info.size;
        if (!opt.no_stat) {
            struct stat st {};
            // The length is tested first, so a path of 246 characters or more is reported like a
            // missing file without calling stat. With the no-stat setting just the larger limit
            // above applies.
            if (path.size() > k_dedup_name_max || stat(path.c_str(), &st) != 0) {
                if (opt.xml_output)
                    dedup_failed();
                else
                    rprintf(FERROR, "IOERROR [%s], : %s\n", path.c_str(), "No such file or directory");
                continue;
            }
            mtime = static_cast<int64_t>(st.st_mtime);
            size = static_cast<int64_t>(st.st_size);
        }
        const std::string &t = target.target;
        // The target has to be an absolute path of at most 245 characters. A "$" is refused
        // because it separates the fields of the record and would shift the ones after the target.
        // The empty test must stay ahead of the look at the first character.
        if (t == "NA" || t.empty() || t[0] != '/' || t.size() > k_dedup_name_max || t.find('$') != std::string::npos) {
            dedup_failed();
            continue;
        }
        // Field order is path, checksum, time, size, file seek id, folder seek id, whole-path seek
        // id, target, version, repository, link. A colon follows the path and "$" stands between
        // the others, so the order is part of the protocol.
        batch += clean_fname("/" + path) + ":" + cut_chk + "$" + std::to_string(mtime) + "$" + std::to_string(size) +
                 "$" + fseek + "$" + dseek + "$" + cseek + "$" + t + "$" + std::to_string(target.version) + "$" +
                 target.repository.substr(0, k_seek_len) + "$" + std::to_string(target.link) + "\n";
        if (++in_batch == k_entries_per_chunk) flush();
    }
    // Sends the last one to four entries; with 12 accepted entries these are the final two.
    flush();
    write_int(f_out, 0);

    if (web_tree()) rprintf(FINFO, "<tree>\n");
    int32_t n;
    while ((n = read_int(f_in)) > 0) {
        // A record that cannot be read within the bound ends the run, since the position in the
        // stream is then lost. A record that was read whole but does not decrypt is skipped,
        // because the next int still follows in its place.
        std::optional<std::string> framed = read_record_bytes(f_in, n, k_framed_dedup_max);
        if (!framed) malformed_reply("process_mdt_request");
        std::string text;
        if (decrypt_carvane_file_path_no_auth(*framed, text, aes_key_login_dec) <= 0) continue;
        for (const std::string &l : split_lines(text)) {
            if (l.empty()) continue;
            // This line ends the process at once with code 0: the remaining records are not read
            // and status_end is not reached.
            if (l.find("skipped-over limit") != std::string::npos) {
                rputs(FERROR, l + "\n");
                exit(0);
            }
            // Server verdicts are sorted by their wording, so these two phrases must match the
            // server's text exactly. Other lines count as normal output.
            const bool failed = l.find("DEDUP FAILED") != std::string::npos || l.find("INVALID CHECKSUM") != std::string::npos;
            rputs(failed ? FERROR : FINFO, l + "\n");
        }
    }
    status_end(f_in, n, "error in compression in mdt check\n", "process_mdt_request");
}

namespace {

// The list of the checksum check and of the links from local checksums: its
// lines in pieces; nothing (after reporting on `xml_code`/`text_code`) when
// it cannot be read.
std::vector<std::string> checksum_list(size_t piece, int xml_code, int text_code) {
    // Each failure gives an empty list rather than a stop, so the callers still send their closing
    // -1 and read the reply. An empty file does this without a message.
    close_earlier_list();
    const ListFile lf = read_list_file(the_list_name());
    switch (lf.status) {
    case ListStatus::ok:
    case ListStatus::one_byte:
        return in_pieces(list_lines(lf.text), piece);
    case ListStatus::empty:
        return {};
    default:
        report_failed(opt.xml_output ? xml_code : text_code, "@ERROR: dedup failed, reason:",
                      "unable to read --files-from file");
        return {};
    }
}

// The reply of the checksum check and of the links from local checksums;
// its closing status (-3: every link was made).
int32_t read_checksum_reply(int f, int compression_code) {
    int32_t n;
    while ((n = read_int(f)) > 0) {
        std::optional<std::string> text = read_coded_chunk(f, n, k_checksum_reply_capacity);
        if (!text) decompression_failed();
        // The decoded chunk is printed whole with one line feed after it; unlike in a status
        // reply, empty lines inside it are kept.
        rputs(FINFO, *text + "\n");
    }
    if (n == -2) rprintf(compression_code, "error in compression\n");
    if (n == -3) rprintf(FINFO, "All links created sucessfully\n");
    // The caller needs the closing status to tell "all links made" (-3) from a plain end or an
    // error.
    return n;
}

// Of the whole entry just the path travels; the other fields keep their defaults.
void send_checksum_entry(const dedup_struct &dedup_data, int f_out) { send_plain_string(f_out, dedup_data.file_path); }

// Six values in a fixed order without field names, so any change here needs the same change on the
// server. The whole-path seek id is computed for the entry but not sent.
void send_dedup_entry_create_chk(const dedup_struct &dedup_data, int f_out) {
    send_plain_string(f_out, dedup_data.file_path);
    send_plain_string(f_out, dedup_data.file_chk);
    write_longint(f_out, dedup_data.file_mdt);
    write_longint(f_out, dedup_data.file_size);
    send_plain_string(f_out, dedup_data.full_path_seek_id);
    send_plain_string(f_out, dedup_data.folder_seek_id);
}

} // namespace

void process_checksum_request(int f_in, int f_out) {
    for (const std::string &line : checksum_list(k_checksum_piece, FINFO, FERROR)) {
        dedup_struct d;
        d.file_path = line;
        send_checksum_entry(d, f_out);
    }
    // Goes out even for an empty list, and before the reply is read, so that the server knows no
    // further path follows.
    write_int(f_out, -1);
    read_checksum_reply(f_in, FERROR);
}

void fill_seek_ids(const std::string &full_path, dedup_struct &d) {
    // "/a/b.txt" gives base "b.txt" and folder "/a/"; "/b" gives folder "/". A name without a
    // slash counts as lying in "/". A path ending in a slash has an empty base, for which "NA"
    // stands in place of an MD5 text.
    const size_t slash = full_path.rfind('/');
    const std::string base = slash == std::string::npos ? full_path : full_path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? std::string("/") : full_path.substr(0, slash + 1);
    d.full_path_seek_id = base.empty() ? "NA" : str2md5(base.data(), base.size());
    d.folder_seek_id = str2md5(folder.data(), folder.size());
    d.complete_seek_id = str2md5(full_path.data(), full_path.size());
}

void process_dedup_request_create_check_sum(int f_in, int f_out) {
    for (const std::string &line : checksum_list(k_dedup_piece, FINFO, FINFO)) {
        dedup_struct d;
        // The server path is built from the session's path and the line, while stat and the
        // checksum below use the line itself. A relative line is thus looked up from the client's
        // working directory.
        d.file_path = clean_fname(session.local_path + "/" + line);
        fill_seek_ids(d.file_path, d);
        struct stat st {};
        // Room for 32 characters and the terminating null. The starting value stays in place when
        // stat fails, and the time and size are then sent as 0.
        char sum[33] = "NA";
        if (stat(line.c_str(), &st) != 0) {
            // The entry still goes: the server finds no file with checksum
            // "NA" and reports the line.
            printf("File stat failed for  %s", line.c_str());
            fflush(stdout);
        } else {
            d.file_mdt = static_cast<int64_t>(st.st_mtime);
            d.file_size = static_cast<int64_t>(st.st_size);
            // The marker is written again after a failure, so whatever the checksum routine left
            // in the buffer is not sent. The real time and size still go with it.
            if (create_file_checksum(line, sum, d.file_size) != 0) snprintf(sum, sizeof sum, "NA");
        }
        d.file_chk = sum;
        send_dedup_entry_create_chk(d, f_out);
    }
    write_int(f_out, -1);
    // The closing line claims every link: it is written only when the
    // server says so, never after a refused or unreadable entry.
    if (read_checksum_reply(f_in, FINFO) != -3) return;
    printf("All links created sucessfully\n\n");
    fflush(stdout);
}

void display_verify_files_info(int f) {
    if (web_tree() && opt.verify_files != 3) rprintf(FINFO, "<tree>\n");
    while (true) {
        const int32_t n = read_int(f);
        // Zero ends the verdicts of one batch, not the connection; the caller may go on sending
        // lines.
        if (n == 0) return;
        if (n > 0) {
            std::optional<std::string> text = read_coded_chunk(f, n, k_verify_reply_capacity);
            if (!text) decompression_failed();
            // Printed without an added line feed, so the line breaks are those the server put into
            // the text.
            rputs(FINFO, *text);
            msleep(1);
            continue;
        }
        std::string line;
        // A negative int announces one encoded error line. If the input ends before that line
        // arrives, the function returns quietly; once the line is decoded and printed, the process
        // ends with the not-found code.
        if (read_line_or_eof(f, line, k_error_line_max) < 0) return;
        std::optional<std::string> text = decrypt_text_form(line);
        if (!text) {
            rprintf(FERROR, "Decryption failed %s %d\n", "display_verify_files_info", __LINE__);
            exit_cleanup(RERR_OK);
        }
        rputs(FERROR, *text + "\n");
        exit_cleanup(RERR_NOT_FOUND);
    }
}

void verifyfiles2_input_files_list(int f_in, int f_out) {
    close_earlier_list();
    const ListFile lf = read_list_file(the_list_name());
    const char *failure = nullptr;
    const char *text_prefix = "@ERROR: failed to get information, reason:";
    switch (lf.status) {
    case ListStatus::ok:
        break;
    case ListStatus::absent:
    // For a missing or irregular list the function returns without sending even the closing -1.
    // The failures below do send it.
    case ListStatus::not_regular:
        rprintf(FINFO, "invalid usage %s : path not found\n", the_list_name().c_str());
        return;
    case ListStatus::cannot_open:
        failure = "unable to open --files-from file";
        break;
    case ListStatus::empty:
    case ListStatus::one_byte:
        failure = "empty source";
        text_prefix = "@ERROR: failed, reason:";
        break;
    case ListStatus::cannot_read:
        failure = "unable to read --files-from file";
        break;
    }
    // Lines sent whose verdicts are still unread. For 2500 lines the verdicts are read after 1000
    // and 2000, and the last 500 after the closing -1.
    size_t since_batch = 0;
    if (failure) {
        report_failed(FINFO, text_prefix, failure);
    } else {
        // Takes a copy of the line because the next step may extend it.
        for (std::string line : list_lines(lf.text, CarriageReturn::cuts_at_last)) {
            // In mode 3 an entry carries a second field after a colon: "/a/b" becomes "/a/b:NA",
            // while a line that already has a colon is left alone.
            if (opt.verify_files == 3 && line.find(':') == std::string::npos) line += ":NA";
            if (!send_framed_string(f_out, line)) {
                if (opt.xml_output)
                    rprintf(FINFO, "<item op_status=\"failed\" desc=\"invalid source encryption failed\"/>\n");
                else
                    rprintf(FINFO, "@ERROR: failed to get information, reason:invalid source\n");
                // Stops the list at the first line that cannot be framed. The lines already sent
                // are still closed with -1 and their verdicts read below.
                break;
            }
            if (++since_batch == k_verify_batch) {
                display_verify_files_info(f_in);
                since_batch = 0;
            }
        }
    }
    write_int(f_out, -1);
    // After exactly 2000 lines the counter is 0 and nothing is read here; another read would wait
    // for a batch that was not sent.
    if (since_batch > 0) display_verify_files_info(f_in);
    if (opt.verify_files == 2 && web_tree()) rprintf(FINFO, "</tree>\n");
}

void send_integrity_user_list(int f_in, int f_out) {
    // With both settings on, no list is read: just the -1 goes out and the reply is printed. Every
    // other combination needs a list.
    if (!(opt.integrity_check && opt.cancel_integrity)) {
        const char *failure = nullptr;
        if (!opt.files_from) {
            rprintf(FINFO, "invalid usage --files-from : path not found\n");
        } else {
            close_earlier_list();
            const ListFile lf = read_list_file(the_list_name());
            switch (lf.status) {
            case ListStatus::ok:
                for (std::string user : list_lines(lf.text)) {
                    // Strips blanks from the end of the name but not from its start. A line of
                    // blanks becomes empty and is not sent.
                    while (!user.empty() && is_trim_space(user.back()))
                        user.pop_back();
                    if (!user.empty()) send_plain_string(f_out, user);
                }
                break;
            case ListStatus::absent:
            case ListStatus::not_regular:
                rprintf(FINFO, "invalid usage %s : path not found\n", the_list_name().c_str());
                break;
            case ListStatus::cannot_open:
                failure = "unable to open --files-from file";
                break;
            case ListStatus::empty:
            case ListStatus::one_byte:
                failure = "empty list";
                break;
            case ListStatus::cannot_read:
                failure = "unable to read --files-from file";
                break;
            }
        }
        if (failure) rprintf(FINFO, "@ERROR: request failed, reason:%s\n", failure);
    }
    // Reached from every branch above, including the failed ones, so the server gets an end mark
    // and the single reply can be read.
    write_int(f_out, -1);
    std::optional<std::string> reply = read_plain_string(f_in, read_int(f_in), k_integrity_reply_max);
    if (!reply) malformed_reply("send_integrity_user_list");
    rputs(FINFO, *reply);
}

// Sends nothing, so the output descriptor is unnamed; the parameter keeps the signature in line
// with the other handlers.
void process_app_fileindex_last_update_request(int f_in, int) {
    const int32_t n = read_int(f_in);
    // Zero or a negative length means there is no string to read, and the handler returns without
    // output.
    if (n <= 0) return;
    std::optional<std::string> text = read_framed_string(f_in, n);
    if (!text) {
        rprintf(FERROR, "\nDecryption failed %s %d", "process_app_fileindex_last_update_request", __LINE__);
        exit_cleanup(RERR_OK);
    }
    rputs(FINFO, *text + "\n");
}

} // namespace vomra
