#include "ops/properties.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "ops/reply.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

[[gnu::format(printf, 1, 2)]] std::string sfmt(const char *format, ...) {
    char buf[k_report_max];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string big(static_cast<size_t>(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(big.data(), big.size(), format, ap);
    va_end(ap);
    big.resize(static_cast<size_t>(n));
    return big;
}

std::string date(int64_t t) {
    return timestring(static_cast<time_t>(t));
}

[[noreturn]] void end_ok() {
    rflush(FINFO);
    exit(0);
}

// A framed string whose int n was just read, decrypted; the handler's
// decryption failure otherwise.
std::string framed_text(int f, int32_t n, const char *handler, int line) {
    const std::string bytes = read_reply_bytes(f, n, k_reply_string_max, handler);
    std::optional<std::string> text = decode_framed_string(bytes, aes_key_login_dec);
    if (!text) reply_decryption_failed(handler, line);
    return *text;
}

// A text line, decrypted; the handler's decryption failure otherwise.
std::string line_text(int f, const char *handler, int line) {
    std::optional<std::string> text = decode_text_line(read_reply_line(f), aes_key_login_dec);
    if (!text) reply_decryption_failed(handler, line);
    return *text;
}

constexpr const char *k_db_failure_item = "<item status=\"DB_CORRUPTED\" errno=\"-1\" msg=\"Failed to check DB details\"/>";

} // namespace

std::string properties_report(const ItemProperties &p) {
    const bool xml = opt.xml_output != 0;
    std::string out;
    if (xml && opt.web_res) out += "<tree>\n";
    const double size = static_cast<double>(p.size);
    if (is_folder_mode(p.mode)) {
        if (xml) {
            out += sfmt("<item create_time=\"%s\"/>\n", date(p.create_time).c_str());
            out += sfmt("<item files_count=\"%.0f\"/>\n", static_cast<double>(p.files));
            out += sfmt("<item size=\"%.0f bytes\"/>\n", size);
        } else {
            out += sfmt("%-20s[%s]\n", "creation time:", date(p.create_time).c_str());
            out += sfmt("%-20s[%.0f]\n", "contain files:", static_cast<double>(p.files));
            out += sfmt("%-20s[%.0f] bytes\n", "size:", size);
        }
    } else if (opt.file_status) {
        if (xml) {
            out += sfmt("<item status=\"%s\" size=\"%.0f\" file_ver=\"%d\" mod_time=\"%s\" fname=\"%s\"/>\n",
                        "file exists", size, p.version, date(p.mod_time).c_str(), p.name.c_str());
        } else {
            const std::string rule(55, '=');
            out += rule + "\n| STATUS | SIZE | VERSION | MOD DATE-TIME | FILE NAME |\n" + rule + "\n\n";
            out += sfmt("[%25s] [%11.0f] [%3ld] [%s] [%s]\n", "file exists", size, static_cast<long>(p.version),
                        date(p.mod_time).c_str(), p.name.c_str());
        }
    } else if (xml) {
        out += sfmt("<item create_time=\"%s\"/>\n", date(p.create_time).c_str());
        out += sfmt("<item access_time=\"%s\"/>\n", date(p.access_time).c_str());
        out += sfmt("<item mod_time=\"%s\"/>\n", date(p.mod_time).c_str());
        out += sfmt("<item size=\"%.0f bytes\"/>\n", size);
    } else {
        out += sfmt("%-25s[%s]\n", "creation time:", date(p.create_time).c_str());
        out += sfmt("%-25s[%s]\n", "last access time:", date(p.access_time).c_str());
        out += sfmt("%-25s[%s]\n", "last modification time:", date(p.mod_time).c_str());
        out += sfmt("%-25s[%.0f] bytes\n", "size:", size);
    }
    if (xml && opt.web_res) out += "</tree>\n";
    return out;
}

int read_properties(const OpenSession &session) {
    const char *const handler = "read_properties";
    const int f = session.f_in;
    const int32_t rc = read_int(f);
    if (rc == -1) {
        const std::string text = line_text(f, handler, __LINE__);
        if (!opt.file_status || !opt.xml_output) {
            rputs(FINFO, text + "\n");
            end_ok();
        }
        if (opt.web_res) rprintf(FINFO, "<tree>\n");
        rputs(FINFO, "<item status=" + text + "/>\n");
        if (opt.web_res) rprintf(FINFO, "</tree>\n");
        end_ok();
    }
    ItemProperties p;
    p.mode = rc;
    p.create_time = read_longint(f);
    if (is_folder_mode(p.mode)) {
        p.files = read_longint(f);
        if (opt.file_status) p.name = framed_text(f, read_int(f), handler, __LINE__);
        p.size = read_longint(f);
    } else {
        p.access_time = read_longint(f);
        p.mod_time = read_longint(f);
        if (opt.file_status) {
            p.version = read_int(f);
            p.name = framed_text(f, read_int(f), handler, __LINE__);
        }
        p.size = read_longint(f);
    }
    rputs(FINFO, properties_report(p));
    end_ok();
}

std::string version_report_line(std::string_view line, bool xml) {
    const size_t close = line.find(']');
    if (xml)
        return "<item mod_time=\"" + date19(result_head_time(line.substr(0, close))) + "\" " +
               std::string(line.substr(close + 1)) + "/>";
    return result_text_row(line).value_or(std::string(line));
}

int read_version_info(const OpenSession &session) {
    const char *const handler = "read_version_info";
    const int f = session.f_in;
    const bool xml = opt.xml_output != 0;
    bool printed = false;
    for (;;) {
        const int32_t v = read_int(f);
        if (v == -1) continue;
        if (v == -2) {
            rputs(FINFO, line_text(f, handler, __LINE__) + "\n");
            break;
        }
        if (v <= 0) break;
        const std::string text = framed_text(f, v, handler, __LINE__);
        for (std::string_view line : reply_lines(text)) {
            if (line.find(']') == std::string_view::npos) continue;
            if (!printed) {
                if (xml && opt.web_res) rprintf(FINFO, "<tree>\n");
                if (!xml) {
                    const std::string rule(33, '=');
                    rputs(FINFO, rule + "\n| MOD DATE-TIME |SIZE | VERSION |\n" + rule + "\n");
                }
                printed = true;
            }
            rputs(FCLIENT, version_report_line(line, xml) + "\n");
        }
    }
    if (printed && xml && opt.web_res) rprintf(FCLIENT, "</tree>\n");
    end_ok();
}

int read_account_quota(const OpenSession &session) {
    const char *const handler = "read_account_quota";
    const int f = session.f_in;
    if (opt.getsize_limit) {
        // The server sends -3 while it is still counting.
        while (read_int(f) == -3) {
        }
    }
    const bool tree = opt.xml_output && opt.web_res;
    bool printed = false;
    for (;;) {
        const int32_t n = read_int(f);
        if (n > 0) {
            const std::string text = framed_text(f, n, handler, __LINE__);
            if (tree && !printed) rprintf(FINFO, "<tree>\n");
            printed = true;
            rputs(FCLIENT, text);
        } else if (n == -1) {
            rputs(FINFO, line_text(f, handler, __LINE__) + "\n");
        } else {
            break;
        }
    }
    if (tree && printed) rprintf(FINFO, "</tree>\n");
    end_ok();
}

int update_quota_call(const OpenSession &session) {
    rputs(FINFO, read_plain_string(session.f_in, "update_quota_call"));
    end_ok();
}

int get_server_version_details(const OpenSession &session) {
    const int f = session.f_in;
    const int32_t n = read_int(f);
    if (n > 0) {
        std::string text = read_reply_bytes(f, n, k_reply_string_max, "get_server_version_details");
        if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);
        rputs(FCLIENT, text);
    } else {
        rprintf(FERROR, "unable to get version details from server\n");
    }
    end_ok();
}

int get_db_type2(const OpenSession &session) {
    const int f = session.f_in;
    if (read_int(f) == 1) {
        const std::string size = read_plain_string(f, "get_db_type2");
        rputs(FCLIENT, "<tree message=\"SUCCESS\" db_size=\"" + size + "\" n_acc=\"" +
                           std::to_string(opt.new_accounts) + "\"/>\n");
    } else {
        rprintf(FCLIENT, "<tree message=\"ERROR\" db_size=\"%s\"/>", "Failed to retrieve the information. Try later.");
    }
    end_ok();
}

int display_for_corrupt_db(const OpenSession &session) {
    const char *const handler = "display_for_corrupt_db";
    const int f = session.f_in;
    const int32_t first = read_int(f);
    if (first <= 0) {
        rprintf(FINFO, "%s\n", k_db_failure_item);
        end_ok();
    }
    const std::string summary = framed_text(f, first, handler, __LINE__);
    const bool tree = opt.xml_output && opt.web_res;
    if (tree) rprintf(FINFO, "<tree>\n");
    rputs(FINFO, summary + "\n");
    const int32_t second = read_int(f);
    const std::string status = second > 0 ? framed_text(f, second, handler, __LINE__) : k_db_failure_item;
    rputs(FINFO, status + "\n");
    if (tree) rprintf(FINFO, "</tree>\n");
    end_ok();
}

int process_system_backup_delete_status_result(const OpenSession &session) {
    const int32_t a = read_int(session.f_in);
    rprintf(FINFO, "<tree>\n<item emb_delete_status=\"%s\"/>\n</tree>\n", a != 0 ? "Yes" : "No");
    end_ok();
}

int process_system_bkp_delete_indicator(const OpenSession &session) {
    read_int(session.f_in);
    rprintf(FINFO, "<tree>\n<item emb_indicator_delete_status=\"success\"/>\n</tree>\n");
    end_ok();
}

} // namespace vomra
