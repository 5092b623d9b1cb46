/*
 * Prints what the server streams back for searches, snapshot requests and folder checks. A listing
 * is a sequence of records, each led by a positive int; the handler decodes a record, splits it
 * into lines, turns each line into a text row, an XML item or a JSON entry and gathers the rows in
 * a ListingOutput. The first int of 0 or below ends the sequence and decides which closing text is
 * read and how the process exits. Output form and tags depend on the global `opt`, and the
 * handlers that read replies end the process instead of returning.
 */
#include "ops/search.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ops/listfile.h"
#include "ops/reply.h"
#include "protect/pathcrypt.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// The output of a listing. Its lines are gathered and written in one write
// per pause and per record: a paced listing pauses 1 ms after every 100
// lines (30 with "--web-res") so that a reader on a pipe keeps up, and what
// was gathered is written just before each pause. The handler writes what is
// left (`write_out`) before it reads the next record, so every line of the
// records read so far is out before anything the reading may report on the
// error stream or end the run with.
class ListingOutput {
  public:
    // The slack is given in nanoseconds and belongs to the calling thread, so the object has to be
    // built on the thread that prints. It stays changed after the object is gone.
    explicit ListingOutput(bool paced) : paced_(paced) {
        // Each pause then ends close to its 1 ms instead of up to the
        // default slack (50 us) later.
        if (paced_) prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    }
    // Text that is not a line of the listing (a header): not counted.
    void text(const std::string &t) { batch_ += t; }
    void line(std::string_view l) {
        batch_ += l;
        batch_ += '\n';
        if (paced_ && ++lines_ % (opt.web_res ? 30 : 100) == 0) {
            write_out();
            msleep(1);
        }
    }
    void write_out() {
        if (batch_.empty()) return;
        rputs(FINFO, batch_);
        batch_.clear();
    }

  private:
    bool paced_;
    long lines_ = 0;
    std::string batch_;
};

// The header of a text listing, given once before its first row.
class Header {
  public:
    explicit Header(std::string text) : text_(std::move(text)) {}
    // Called before each row, but only the first call adds the text, so a listing without a valid
    // row prints no header.
    void before_row(ListingOutput &out) {
        if (shown_) return;
        shown_ = true;
        out.text(text_);
    }

  private:
    std::string text_;
    bool shown_ = false;
};

std::string rule(size_t n) {
    return std::string(n, '=') + "\n";
}

std::string search_header(bool attrib) {
    if (attrib)
        return rule(87) + "| MOD DATE-TIME | SIZE | VERSION | TRASH | THUMB | ORNT | STAR | GENERAL | FILE NAME |\n" +
               rule(88);
    return rule(54) + "| MOD DATE-TIME | SIZE | VERSION | TRASH | THUMB | FILE NAME |\n" + rule(54);
}

std::string timeid_header() {
    return rule(64) + "| MOD DATE-TIME | SIZE | VERSION |TIMESTAMP | TRASH |FILE NAME |\n" + rule(64);
}

// The blank-separated fields of a head.
std::vector<std::string_view> head_fields(std::string_view head) {
    // Runs of blanks separate like a single one: " 17  18 " gives "17" and "18". The views point
    // into `head`, so the record's buffer must outlive them.
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < head.size()) {
        while (i < head.size() && head[i] == ' ')
            ++i;
        size_t j = i;
        while (j < head.size() && head[j] != ' ')
            ++j;
        // Trailing blanks leave j equal to i; without this test they would add an empty field.
        if (j > i) out.push_back(head.substr(i, j - i));
        i = j;
    }
    return out;
}

// A field the head does not have comes back empty, which result_head_time reads as 0, so a short
// head gives the date of time 0 instead of an access out of range.
std::string_view field(const std::vector<std::string_view> &f, size_t i) {
    return i < f.size() ? f[i] : std::string_view();
}

std::string str(std::string_view v) {
    return std::string(v);
}

// Also ends runs that have reported a failure as text, so exit code 0 does not tell a caller that
// the listing succeeded.
[[noreturn]] void end_ok() {
    rflush(FINFO);
    exit(0);
}

// The status after the last record of a search: 0 brings the server's
// summary line, -2 a not-found reason (the run ends with 36).
void search_end_status(int f, int32_t status, bool plain_summary, const char *handler, bool json_close) {
    if (status == 0) {
        std::string line = read_reply_line(f);
        // The summary of a time id listing is printed as it arrives; that of a search is a
        // ciphertext and must decrypt first.
        if (!plain_summary) {
            std::optional<std::string> text = decode_text_line(line, aes_key_login_dec);
            if (!text) reply_decryption_failed(handler, __LINE__);
            line = *text;
        }
        rprintf(FINFO, "\n%s\n", line.c_str());
        // Has to be the same test under which the handlers print "<tree>", or the tags do not pair
        // up.
        if (opt.xml_output && opt.web_res) rprintf(FINFO, "</tree>\n");
        if (json_close) rprintf(FINFO, "]\n");
        end_ok();
    }
    if (status == -2) {
        std::string line;
        // The reason is taken off the stream but not shown. When no line can be read, the run ends
        // with 0, as it does for any other negative status.
        if (read_line_or_eof(f, line, k_reply_line_text_max) >= 0) exit_cleanup(RERR_NOT_FOUND);
    }
    end_ok();
}

} // namespace

SearchForm search_form() {
    SearchForm f;
    // XML wins when both XML and JSON are asked for. The options are gathered here once, so that
    // format_search_line reads none itself.
    f.mode = opt.xml_output ? SearchForm::xml : opt.json_output ? SearchForm::json : SearchForm::text;
    f.trash_level = opt.trash_info && opt.level_no;
    f.save_time = opt.save_time != 0;
    f.order = opt.orderby_display != 0;
    f.dedup = opt.dedup_search || opt.dedup_search2 || opt.dedup_search3;
    f.attrib = opt.attrib_display != 0;
    return f;
}

std::optional<std::string> format_search_line(std::string_view line, const SearchForm &form) {
    if (form.mode == SearchForm::text) return result_text_row(line);
    // Deduplicated results carry no times to convert, and they get this same wrapping in JSON mode
    // too, which is why display_search_items leaves out the list brackets for them.
    if (form.dedup) return line.empty() ? std::nullopt : std::optional<std::string>("<item " + str(line) + "/>");
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::vector<std::string_view> f = head_fields(line.substr(0, close));
    const std::string rest = str(line.substr(close + 1));
    // The save time follows the trash time when there is one, so its index moves from 1 to 2. With
    // trash_level, the head "1700000000 1700000100 1700000200000000" gives the save time from
    // field 2: its 16 digits are microseconds and become 1700000200.
    const std::string mod = date19(result_head_time(field(f, 0), false));
    const std::string trash = form.trash_level ? date19(result_head_time(field(f, 1), false)) : std::string();
    const std::string save = date19(result_head_time(field(f, form.trash_level ? 2 : 1), true));
    if (form.mode == SearchForm::xml) {
        // The form with both times is tested first, since the single tests below would match it as
        // well and drop one of the times.
        if (form.trash_level && form.save_time)
            return "<item mod_time=\"" + mod + "\" trash_time=\"" + trash + "\" save_time=\"" + save + "\" " + rest +
                   "/>";
        if (form.trash_level) return "<item mod_time=\"" + mod + "\" trash_time=\"" + trash + "\" " + rest + "/>";
        if (form.order || form.save_time)
            return "<item mod_time=\"" + mod + "\" save_time=\"" + save + "\" " + rest + "/>";
        return "<item mod_time=\"" + mod + "\" " + rest + "/>";
    }
    // Unlike the XML forms, nothing is added after the rest: a closing brace and any comma between
    // entries have to come with the line itself.
    if (form.trash_level && form.save_time)
        return "{\"mod_time\":\"" + mod + "\", \"trash_time\":\"" + trash + "\", \"save_time\":\"" + save + "\", " +
               rest;
    if (form.trash_level) return "{\"item mod_time\":\"" + mod + "\", \"trash_time\":\"" + trash + "\", " + rest;
    if (form.order || form.save_time)
        return "{\"item mod_time\":\"" + mod + "\", \"save_time\":\"" + save + "\", " + rest;
    return "{\"item mod_time\":\"" + mod + "\", " + rest;
}

std::optional<std::string> format_timeid_line(std::string_view line, bool xml) {
    if (!xml) return result_text_row(line);
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The whole head goes in as one field, because result_head_time takes only the number at its
    // start.
    return "<item mod_time=\"" + date19(result_head_time(line.substr(0, close), false)) + "\" " +
           str(line.substr(close + 1)) + "/>";
}

std::optional<std::string> format_snapshot_line(std::string_view line) {
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The head's first character is not part of the number: in "M1700000000]" the "]" is at 11, so
    // 10 characters from index 1 are taken. With "]" at 0, close - 1 would wrap around; the empty
    // view gives time 0 instead.
    const std::string_view number = close > 0 ? line.substr(1, close - 1) : std::string_view();
    // The rest follows the closing quote directly, so the blank before the next attribute and the
    // end of the item must come from the line.
    return "<item mod_time=\"" + date19(result_head_time(number, false)) + "\"" + str(line.substr(close + 1));
}

int display_search_items(const OpenSession &session) {
    const char *const handler = "display_search_items";
    const int f = session.f_in;
    const SearchForm form = search_form();
    if (opt.xml_output && opt.web_res) rprintf(FINFO, "<tree>\n");
    const bool json_list = form.mode == SearchForm::json && !form.dedup;
    if (json_list) rprintf(FINFO, "[\n");
    Header header(search_header(form.attrib));
    ListingOutput out(true);
    ChunkRoom room;
    int32_t n = read_int(f);
    for (; n > 0; out.write_out(), n = read_int(f)) {
        std::string_view text;
        // Declared outside the branch because `text` may point into it, and the loop over the
        // lines still needs it.
        std::string framed_text;
        if (!form.dedup) {
            // The rows of earlier records are already written at this point, as the loop's step
            // calls write_out before it reads the next int.
            if (!read_reply_chunk(f, n, k_reply_chunk_cipher_max, k_search_chunk_plain_max, handler, room))
                exit_cleanup(RERR_OK);
            text = room.text;
        } else {
            const std::string bytes = read_reply_bytes(f, n, k_reply_string_max, handler);
            // A record that does not decrypt gives no lines.
            if (decrypt_carvane_file_path_no_auth(bytes, framed_text, aes_key_login_dec) > 0)
                text = framed_text;
        }
        for (std::string_view line : reply_lines(text)) {
            // Lines without a usable head are left out silently, and the header waits for the
            // first line that does give a row.
            std::optional<std::string> row = format_search_line(line, form);
            if (!row) continue;
            if (form.mode == SearchForm::text) header.before_row(out);
            out.line(*row);
        }
    }
    search_end_status(f, n, false, handler, json_list);
    // Not reached, as search_end_status ends the run on every path; it is not declared
    // [[noreturn]], though, and this call keeps the function from running off its end.
    end_ok();
}

int display_timeid_information(const OpenSession &session) {
    const char *const handler = "display_timeid_information";
    const int f = session.f_in;
    const bool xml = opt.xml_output != 0;
    if (xml && opt.web_res) rprintf(FINFO, "<tree>\n");
    Header header(timeid_header());
    ListingOutput out(true);
    ChunkRoom room;
    int32_t n = read_int(f);
    for (; n > 0; out.write_out(), n = read_int(f)) {
        if (!read_reply_chunk(f, n, k_reply_chunk_cipher_max, k_search_chunk_plain_max, handler, room))
            exit_cleanup(RERR_OK);
        for (std::string_view line : reply_lines(room.text)) {
            std::optional<std::string> row = format_timeid_line(line, xml);
            if (!row) continue;
            if (!xml) header.before_row(out);
            out.line(*row);
        }
    }
    search_end_status(f, n, true, handler, false);
    end_ok();
}

// Relies on both handlers ending the process: if display_timeid_information came to return, the
// search listing would start on a stream already used up.
int run_search(const OpenSession &session) {
    if (opt.timeid) display_timeid_information(session);
    display_search_items(session);
}

int check_snapshot_dates(const OpenSession &) {
    // The start date must be known to exist before the comparison below dereferences it.
    if (!opt.snapshot_sdate) {
        rprintf(FERROR, "[%s] is mandatory, check the values\n", "--snapshot-sdate");
        exit(0);
    }
    // Exactly 16 characters are required, few enough for strtoll to convert without overflow when
    // they are digits.
    if (!opt.snapshot_edate || opt.snapshot_edate->size() != 16) {
        rprintf(FERROR, "wrong edate value.\n");
        exit(0);
    }
    // Equal dates are refused too; the end has to lie strictly after the start. Only a valid pair
    // lets the function return.
    if (strtoll(opt.snapshot_edate->c_str(), nullptr, 10) <= strtoll(opt.snapshot_sdate->c_str(), nullptr, 10)) {
        rprintf(FERROR, "invalid entry.\n");
        exit(0);
    }
    return 0;
}

int process_snap_shot_request(const OpenSession &session) {
    const char *const handler = "process_snap_shot_request";
    const int f = session.f_in;
    if (opt.web_res) rprintf(FINFO, "<tree>\n");
    ListingOutput out(false);
    ChunkRoom room;
    int32_t n = read_int(f);
    for (; n > 0; out.write_out(), n = read_int(f)) {
        // Nothing of a chunk that does not decode is shown.
        if (!read_reply_chunk(f, n, k_reply_chunk_cipher_max, k_snapshot_chunk_plain_max, handler, room))
            exit_cleanup(RERR_OK);
        // Here the chunk is printed whole as the inside of one item, past ListingOutput and
        // without splitting. The copy is needed because a view has no terminating zero byte for
        // "%s".
        if (opt.fld_size) {
            rprintf(FINFO, "<item %s", std::string(room.text).c_str());
            continue;
        }
        for (std::string_view line : reply_lines(room.text))
            if (std::optional<std::string> row = format_snapshot_line(line)) out.line(*row);
    }
    // Whatever the ending status is, one encrypted line is read after it, and it must decrypt
    // before the status is looked at.
    std::string line = read_reply_line(f);
    std::optional<std::string> text = decode_text_line(line, aes_key_login_dec);
    if (!text) reply_decryption_failed(handler, __LINE__);
    if (n == 0) {
        rprintf(FINFO, "%s\n", text->c_str());
        if (opt.xml_output && opt.web_res) rprintf(FINFO, "</tree>\n");
        end_ok();
    }
    // Only -2 shows its reason, but each nonzero status ends the run with the same code.
    if (n == -2) rprintf(FERROR, "%s\n", text->c_str());
    exit_cleanup(RERR_NOT_FOUND);
}

int process_snapshot_auth_list(const OpenSession &session) {
    const int f = session.f_in;
    ChunkRoom room;
    // A single record is read, not a sequence. With an int of 0 or below the room keeps its empty
    // text, and the output is a tree without items.
    const int32_t n = read_int(f);
    if (n > 0) {
        if (!read_reply_chunk(f, n, k_reply_chunk_cipher_max, k_search_chunk_plain_max,
                              "process_snapshot_auth_list", room)) {
            rprintf(FERROR, "\ndecompression failed");
            exit_cleanup(RERR_OK);
        }
    }
    const std::string_view text = room.text;
    rprintf(FINFO, "<tree>\n");
    for (std::string_view line : reply_lines(text))
        rprintf(FINFO, "%s\n", std::string(line).c_str());
    rprintf(FINFO, "</tree>\n");
    end_ok();
}

namespace {

// The folder check's answer for one sent line: ints up to 0.
void display_enumerate_search_files_info(int f, const std::string &folder_fname) {
    // Values other than the three handled are passed over. Reading on up to the 0 keeps requests
    // and answers in step; anything left unread would be taken as the answer for the next folder.
    for (int32_t v = read_int(f); v != 0; v = read_int(f)) {
        if (v == 1)
            rprintf(FINFO, "<item fname=\"%s\" file_present=\"true\"/>\n", folder_fname.c_str());
        else if (v == -1)
            rprintf(FERROR, "<item fname=\"%s\" file_present=\"false\"/>\n", folder_fname.c_str());
        else if (v == -3)
            rprintf(FERROR, "<item op_status=\"ERROR\" fname=\"%s\" desc=\"folder with this name does not exist\"/>\n",
                    folder_fname.c_str());
    }
}

void list_failure(const char *text, const char *xml_desc) {
    if (opt.xml_output)
        rprintf(FERROR, "<item op_status=\"failed\" desc=\"%s\"/>\n", xml_desc);
    else
        rprintf(FERROR, "%s", text);
}

} // namespace

int enumerate_and_display_input_files_list(const OpenSession &session) {
    // Without the option the name is empty, stat fails on it, and the path not found message is
    // given.
    const std::string name = opt.files_from.value_or("");
    struct stat st {};
    if (stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        rprintf(FINFO, "invalid usage %s : path not found\n", name.c_str());
        end_ok();
    }
    ListFile got = read_list_file(name);
    if (got.status == ListStatus::cannot_open) {
        list_failure("@ERROR: failed to get information, reason:unable to open --files-from file\n",
                     "unable to open --files-from file");
        end_ok();
    }
    // Absent and not_regular can still occur after the stat above, since the file may change
    // between the two calls.
    if (got.status == ListStatus::cannot_read || got.status == ListStatus::absent ||
        got.status == ListStatus::not_regular) {
        list_failure("@ERROR: failed to get information, reason:unable to read --files-from file\n",
                     "unable to read --files-from file");
        end_ok();
    }
    if (got.text.empty()) {
        list_failure("@ERROR: failed, reason:empty source\n", "empty source");
        end_ok();
    }
    std::string text = std::move(got.text);
    // Each search for a line feed below must succeed: with npos, lf + 1 would wrap to 0 and the
    // loop would start over at the first line without end.
    if (text.empty() || text.back() != '\n') text += '\n';
    const bool tree = opt.xml_output && opt.web_res && opt.enum_search;
    if (tree) rprintf(FINFO, "<tree>\n");
    for (size_t start = 0; start < text.size();) {
        const size_t lf = text.find('\n', start);
        std::string line = text.substr(start, lf - start);
        start = lf + 1;
        // Cuts at the last carriage return wherever it stands: "a/" with a trailing one gives
        // "a/", and anything after it in the line is dropped as well.
        if (size_t cr = line.rfind('\r'); cr != std::string::npos) line.resize(cr);
        // Only names ending in "/" are sent. Others, empty lines included, are reported and
        // skipped, and the loop goes on.
        if (line.empty() || line.back() != '/') {
            rputs(FERROR, "<item op_status=\"ERROR\" fname=\"" + line + "\" desc=\"invalid input\"/>\n");
            continue;
        }
        std::string framed;
        if (encrypt_params(line, framed, false, aes_key_login_enc) <= 0) {
            list_failure("@ERROR: failed to get information, reason:invalid source\n",
                         "invalid source encryption failed");
            // Leaves the loop instead of ending the run, so that the end mark below is still sent.
            break;
        }
        // One request, then its whole answer: the next name is not sent until the answer has been
        // read to its 0.
        write_int(session.f_out, static_cast<int32_t>(framed.size()));
        write_buf(session.f_out, framed.data(), framed.size());
        display_enumerate_search_files_info(session.f_in, line);
    }
    // Takes the place of a length and so tells the server that no more names follow.
    write_int(session.f_out, -1);
    if (tree) rprintf(FINFO, "</tree>\n");
    end_ok();
}

} // namespace vomra
