#include "ops/items.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ops/listfile.h"
#include "ops/reply_forms.h"
#include "protect/cipher.h"
#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "transfer/checkfiles.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

namespace {

constexpr size_t k_rename_line_max = 4096;

bool is_error_line(const std::string &line) { return line.rfind("@ERROR:", 0) == 0; }

[[noreturn]] void one_line_reply(int f_in, bool encrypted) {
    std::string line;
    read_line(f_in, line, encrypted ? k_reply_line_max : k_rename_line_max);
    if (encrypted) {
        std::string plain;
        if (decrypt_command_parameter(line, plain, true, aes_key_login_dec) <= 0) {
            rprintf(FERROR, "Decryption failed %s %d\n", "start_inband_exchange", __LINE__);
            exit_cleanup(RERR_OK);
        }
        line = plain;
    }
    if (is_error_line(line)) {
        rprintf(FERROR, "%s\n", line.c_str());
    } else if (opt.xml_output && opt.web_res) {
        rprintf(FINFO, "<tree>\n%s\n</tree>\n", line.c_str());
    } else {
        rprintf(FINFO, "%s\n", line.c_str());
    }
    if (!encrypted && !is_error_line(line))
        rename_local_chk_file_folder(opt.old_path.value_or(""), opt.new_path.value_or(""));
    exit(0);
}


// Longest verdict line of a list request.
constexpr size_t k_verdict_line_max = 4096;
// Longest reply of one share request.
constexpr size_t k_share_reply_max = 16384;

// "<tree>" once before the first item line, with "--xml-output" and "--web-res".
struct TreeOpen {
    bool open = false;
    void once() {
        if (open || !opt.xml_output || !opt.web_res) return;
        rprintf(FINFO, "<tree>\n");
        open = true;
    }
};

[[noreturn]] void encryption_failed(int line) {
    rprintf(FERROR, "%s %s %d\n", "Error in encyption", "items", line);
    exit_cleanup(RERR_OK);
}

// The list of a list request: its lines; or, after reporting a list that
// cannot be used, nothing (the caller then sends only the end of the
// records); or, for a list that is not a regular file, `no_request` is set
// and nothing at all is sent.
struct ListTexts {
    const char *failed; // "@ERROR: failed to set orientation, reason:" ...
};

std::optional<std::vector<std::string>> request_lines(const ListTexts &t, TreeOpen &tree, bool &no_request) {
    // The list is read whole here; a descriptor of an earlier use goes.
    if (opt.filesfrom_fd >= 0) {
        close(opt.filesfrom_fd);
        opt.filesfrom_fd = -1;
    }
    const std::string name = opt.files_from.value_or("");
    const ListFile lf = read_list_file(name);
    const char *xml_desc = nullptr;
    std::string text;
    switch (lf.status) {
    case ListStatus::ok:
        return list_lines(lf.text);
    case ListStatus::absent:
    case ListStatus::not_regular:
        rprintf(FINFO, "invalid usage %s : path not found\n", name.c_str());
        no_request = true;
        return std::nullopt;
    case ListStatus::cannot_open:
        xml_desc = "unable to open --files-from file";
        text = std::string(t.failed) + xml_desc;
        break;
    case ListStatus::cannot_read:
        xml_desc = "unable to read --files-from file";
        text = std::string(t.failed) + xml_desc;
        break;
    case ListStatus::empty:
    case ListStatus::one_byte:
        xml_desc = "empty source";
        text = "@ERROR: failed, reason:empty source";
        break;
    }
    tree.once();
    if (opt.xml_output)
        rprintf(FINFO, "<item op_status=\"failed\" desc=\"%s\"/>\n", xml_desc);
    else
        rprintf(FINFO, "%s\n", text.c_str());
    return std::nullopt;
}

// A refused line or group: the XML item (with the escaped line when one is
// named) or the text form.
void refuse_source(TreeOpen &tree, const std::string *line, const std::string &text) {
    tree.once();
    if (!opt.xml_output)
        rprintf(FINFO, "%s\n", text.c_str());
    else if (line)
        rprintf(FINFO, "<item op_status=\"failed\" desc=\"invalid source\" fname=\"%s\"/>\n",
                replace_items_for_xml(*line).c_str());
    else
        rprintf(FINFO, "<item op_status=\"failed\" desc=\"invalid source\"/>\n");
}

void send_record(int f_out, const std::vector<std::string> &fields, int line) {
    for (const std::string &field : fields)
        if (!send_framed_string(f_out, field)) encryption_failed(line);
}

// The verdicts of `records` records, then the closing int.
void read_verdicts(int f_in, size_t records, TreeOpen &tree, const char *handler) {
    for (size_t i = 0; i < records; ++i) {
        const std::optional<std::string> text = read_text_line(f_in, k_verdict_line_max);
        if (!text) {
            rprintf(FERROR, "Decryption failed  %s %d\n", handler, __LINE__);
            exit_cleanup(RERR_OK);
        }
        if (is_error_line(*text) || text->find("op_status=\"failed\"") != std::string::npos) {
            if (text->rfind("@ERROR:RD", 0) == 0) {
                // The server cannot go on: it sends no further verdicts.
                rputs(FERROR, "@ERROR:" + text->substr(9) + "\n");
                break;
            }
            rputs(FERROR, *text + "\n");
        } else {
            tree.once();
            rputs(FINFO, *text + "\n");
        }
    }
    if (read_int(f_in) == 0 && tree.open) rprintf(FINFO, "</tree>\n");
}

// The value of a tagged line ("--F=value").
std::string tag_value(const std::string &line) { return line.substr(4); }

} // namespace

int create_dir_reply(const OpenSession &session) { one_line_reply(session.f_in, true); }

int rename_reply(const OpenSession &session) { one_line_reply(session.f_in, false); }

void process_ornt_set_requests(int f_in, int f_out) {
    const bool share = opt.set_shareid2 != 0;
    const std::string failed =
        share ? "@ERROR: failed to set share information, reason:" : "@ERROR: failed to set orientation, reason:";
    TreeOpen tree;
    size_t records = 0;
    bool no_request = false;
    std::optional<std::vector<std::string>> lines = request_lines({failed.c_str()}, tree, no_request);
    if (no_request) return;
    if (lines) {
        std::optional<std::string> pending;
        for (const std::string &line : *lines) {
            if (!has_tag(line, "--F=") && !has_tag(line, "--A=")) {
                refuse_source(tree, &line, failed + "invalid source");
                continue;
            }
            if (!pending) {
                pending = line;
                continue;
            }
            const std::string &first = *pending;
            const std::string *path = has_tag(first, "--F=") ? &first : has_tag(line, "--F=") ? &line : nullptr;
            const std::string *value = has_tag(first, "--A=") ? &first : has_tag(line, "--A=") ? &line : nullptr;
            const bool good = path && value && path != value && tag_value(*path).size() && tag_value(*value).size();
            if (good) {
                send_record(f_out, {tag_value(*path), tag_value(*value)}, __LINE__);
                ++records;
            } else {
                refuse_source(tree, nullptr, failed + "invalid source");
            }
            pending.reset();
        }
        if (pending) refuse_source(tree, nullptr, failed + " invalid source");
    }
    write_int(f_out, -1);
    read_verdicts(f_in, records, tree, "process_ornt_set_requests");
}

namespace {

// One orientation record folded from a group of tagged lines.
struct ornt_struct {
    std::string path, ornt, ctime, cdetails, cloc;
};

// Takes one line of a group into `ornt_data`: each tag once (a repeated tag
// is ignored), an empty time, details or location becomes "NA"; a path line
// without a path sets `path_error`. False for a line with another tag.
bool fill_ornt_struct_items(const std::string &strItem, ornt_struct &ornt_data, int item_found[4], bool &path_error) {
    static const char *const tags[] = {"--F=", "--T=", "--D=", "--L="};
    std::string *fields[] = {&ornt_data.path, &ornt_data.ctime, &ornt_data.cdetails, &ornt_data.cloc};
    for (int i = 0; i < 4; ++i) {
        if (!has_tag(strItem, tags[i])) continue;
        if (item_found[i]) return true;
        item_found[i] = 1;
        const std::string value = tag_value(strItem);
        if (i == 0 && value.empty()) path_error = true;
        *fields[i] = value.empty() && i > 0 ? "NA" : value;
        return true;
    }
    return false;
}

} // namespace

void process_ornt3_set_requests(int f_in, int f_out) {
    const std::string failed = "@ERROR: failed to set orientation information, reason:";
    TreeOpen tree;
    size_t records = 0;
    bool no_request = false;
    std::optional<std::vector<std::string>> lines = request_lines({failed.c_str()}, tree, no_request);
    if (no_request) return;
    if (lines) {
        size_t i = 0;
        bool stopped = false;
        for (; i + 4 <= lines->size() && !stopped; i += 4) {
            ornt_struct rec;
            int found[4] = {0, 0, 0, 0};
            bool path_error = false, bad_line = false;
            for (size_t j = i; j < i + 4 && !bad_line; ++j)
                if (!fill_ornt_struct_items((*lines)[j], rec, found, path_error)) {
                    refuse_source(tree, &(*lines)[j], failed + "invalid source");
                    bad_line = true;
                }
            if (!bad_line && (path_error || !(found[0] && found[1] && found[2] && found[3])))
                refuse_source(tree, nullptr, failed + "invalid source");
            stopped = bad_line || path_error || !(found[0] && found[1] && found[2] && found[3]);
            if (stopped) continue;
            send_record(f_out, {rec.path, rec.ctime, rec.cdetails, rec.cloc}, __LINE__);
            ++records;
        }
        if (!stopped && i < lines->size()) refuse_source(tree, nullptr, failed + " invalid source");
    }
    write_int(f_out, -1);
    read_verdicts(f_in, records, tree, "process_ornt3_set_requests");
}

void set_share_id(int f) {
    const int32_t i = read_int(f);
    std::optional<std::string> text;
    if (i > 0) {
        text = read_plain_string(f, i, k_share_reply_max);
        if (text) text = decrypt_text_form(*text);
    } else if (i == -1) {
        text = read_text_line(f, k_reply_line_max);
    } else {
        return;
    }
    if (!text) {
        rprintf(FERROR, "error in decryption %s %d\n", "items", __LINE__);
        exit_cleanup(RERR_OK);
    }
    if (i == -1) {
        rputs(FINFO, *text + "\n");
        return;
    }
    const bool tree = opt.xml_output && opt.web_res;
    if (tree) rprintf(FCLIENT, "<tree>\n");
    rputs(FCLIENT, *text + "\n");
    if (tree) rprintf(FCLIENT, "</tree>\n");
}

} // namespace vomra
