// Searches, point-in-time searches, snapshot listings, the ZFS snapshot list
// and the folder-existence check, answered from the catalogue.
//
// Search (codes 27, 49, 75, 83), reply:
//   { int n, int clen, n bytes: coded chunk of result lines } ...
//   int 0, text line: the summary     (or int -2, text line: the folder was
//                                       not found)
//   The dedup searches send framed strings (int n, n bytes) in place of the
//   coded chunks.
// A result line is "HEAD]REST" (src/ops/search.h). The server knows the
// client's output form from the argument list and writes each line for it:
//   text   "[" MTIME padded to 19 "] [SIZE] [VER] [TRASH] [THUMB] ..." so that
//          the date the client writes over the padded number keeps the
//          columns in place;
//   XML    head "MTIME[ TRASHTIME] SAVETIME", rest the attributes without
//          the element's end (the client closes it);
//   JSON   the same head, rest the object's remaining members, its closing
//          brace and a comma. The summary line is itself a JSON object, so
//          the client's "[", the rows, the summary and its "]" make one
//          JSON array that any parser reads.
// A point-in-time search ("--timeid") lists the versions that were current
// at the end of the named minute; its summary line travels as plain text.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <map>

#include "ops.h"
#include "ops/reply.h"
#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "store.h"
#include "tools/json_escape.h"
#include "transfer.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

enum class Form { text, xml, json };

Form form_of(const RemoteArgs &args) {
    if (args.xml_output) return Form::xml;
    if (has_option(args, "json-output")) return Form::json;
    return Form::text;
}

// Bytes below 0x20 would break a result line: they are written as "\xHH"
// (text, as the log writes them) or a character reference (XML).
std::string text_name(const std::string &name) {
    return escape_log_text(name);
}

std::string xml_name(const std::string &name) {
    std::string escaped = replace_items_for_xml(name), out;
    for (unsigned char ch : escaped) {
        if (ch < 0x20 || ch == 0x7F) {
            char b[8];
            snprintf(b, sizeof b, "&#x%02X;", ch);
            out += b;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out;
}

// The last element of an item path.
std::string last_element(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string lower_ascii(std::string s) {
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// How the search selects items.
struct Query {
    std::string base;
    std::string device; // "" every device
    std::vector<std::string> keys;
    bool case_sensitive = false;
    bool full_path = false;  // "--file-search": keys match the whole path
    bool files_only = false; // "--file"
    bool trash = false;      // "--trash": the items in the trash
    bool all = false;        // "--all": in the trash or not
    bool level = false;      // "--level": only the first level below the folder
    int order = 0;           // 1 "--torder", 2 "--dorder", 3 "--lorder"
    int64_t offset = 0, limit = -1;

    const std::string *device_filter() const { return device.empty() ? nullptr : &device; }
};

int64_t number_or(const std::optional<std::string> &v, int64_t fallback) {
    if (!v || v->empty() || v->find_first_not_of("0123456789") != std::string::npos || v->size() > 18)
        return fallback;
    return strtoll(v->c_str(), nullptr, 10);
}

Query query_of(const RemoteArgs &args) {
    Query q;
    q.base = base_of_remote_path(args.remote_path);
    q.device = args.transfer.device;
    for (const char *k : {"search-key", "search-key2", "search-criteria"})
        if (std::optional<std::string> v = option_value(args, k); v && !v->empty()) q.keys.push_back(*v);
    q.case_sensitive = has_option(args, "case");
    q.full_path = has_option(args, "file-search");
    q.files_only = has_option(args, "file");
    q.trash = has_option(args, "trash");
    q.all = has_option(args, "all");
    q.level = has_option(args, "level");
    q.order = has_option(args, "torder") ? 1 : has_option(args, "dorder") ? 2 : has_option(args, "lorder") ? 3 : 0;
    q.offset = number_or(option_value(args, "offset"), 0);
    const int64_t limit = number_or(option_value(args, "limit"), 0);
    q.limit = limit > 0 ? limit : -1;
    if (!q.case_sensitive)
        for (std::string &k : q.keys)
            k = lower_ascii(k);
    return q;
}

// A key with "*" or "?" is a pattern for the whole name; any other key
// matches a part of it.
bool key_matches(const std::string &key, const std::string &subject, bool case_sensitive) {
    if (key.find_first_of("*?[") != std::string::npos)
        return fnmatch(key.c_str(), subject.c_str(), case_sensitive ? 0 : FNM_CASEFOLD) == 0;
    return subject.find(key) != std::string::npos;
}

bool selected(const Query &q, const ItemRow &r) {
    if (q.base != "/" && r.path == q.base && r.is_dir) return false; // the folder searched itself
    if (q.files_only && r.is_dir) return false;
    if (!q.all && (r.trash != 0) != q.trash) return false;
    if (q.level) {
        const size_t slash = r.path.rfind('/');
        const std::string parent = slash == 0 ? "/" : r.path.substr(0, slash);
        if (parent != q.base) return false;
    }
    if (q.keys.empty()) return true;
    std::string subject = q.full_path ? r.path : last_element(r.path);
    if (!q.case_sensitive) subject = lower_ascii(subject);
    for (const std::string &k : q.keys)
        if (!key_matches(k, subject, q.case_sensitive)) return false;
    return true;
}

// The text of a padded head: the number left-aligned in 19 characters, so
// that the client's date replaces exactly it.
std::string padded_time(int64_t t) {
    char b[32];
    snprintf(b, sizeof b, "%-19lld", static_cast<long long>(t));
    return b;
}

std::string version_text(const ItemRow &r) {
    return r.is_dir ? "-" : std::to_string(r.versions);
}

struct LineStyle {
    Form form = Form::text;
    bool trash_level = false; // head with a trash time
    bool save_time = false;   // head with a save time
    bool attrib = false;
};

// A text row under the search's header: `version` and `name` as given.
std::string text_row(const ItemRow &r, const std::string &version, const std::string &name, bool attrib) {
    char b[512];
    if (attrib)
        snprintf(b, sizeof b, "[%s] [%11lld] [%3s] [%5d] [%5d] [%20s] [%3s] [%30s] ", padded_time(r.mtime).c_str(),
                 static_cast<long long>(r.size), version.c_str(), r.trash, 0, r.ornt.c_str(), r.star.c_str(),
                 r.gen.c_str());
    else
        snprintf(b, sizeof b, "[%s] [%11lld] [%3s] [%5d] [%5d] ", padded_time(r.mtime).c_str(),
                 static_cast<long long>(r.size), version.c_str(), r.trash, 0);
    return b + text_name(name);
}

std::string result_line(const ItemRow &r, const LineStyle &st) {
    if (st.form == Form::text) return text_row(r, version_text(r), r.path, st.attrib);
    std::string head = std::to_string(r.mtime);
    if (st.trash_level) head += " " + std::to_string(r.trash_time);
    if (st.save_time) head += " " + std::to_string(r.saved);
    const char *type = r.is_dir ? "D" : "F";
    const std::string share = r.share_id.empty() ? "NA" : r.share_id;
    if (st.form == Form::xml) {
        std::string rest = "restype=\"" + std::string(type) + "\" size=\"" + std::to_string(r.size) +
                           "\" file_ver=\"" + version_text(r) + "\" in_trash=\"" + std::to_string(r.trash) +
                           "\" thumb=\"0\" share_id=\"" + xml_name(share) + "\"";
        if (!r.is_dir) rest += " chk=\"" + xml_name(r.md5) + "\"";
        if (st.attrib)
            rest += " attrib_ornt=\"" + xml_name(r.ornt) + "\" attrib_star=\"" + xml_name(r.star) +
                    "\" attrib_desc=\"" + xml_name(r.gen) + "\"";
        if (!r.device.empty()) rest += " device=\"" + xml_name(r.device) + "\"";
        rest += " fname=\"" + xml_name(r.path) + "\"";
        return head + "]" + rest;
    }
    std::string rest = "\"restype\":\"" + std::string(type) + "\", \"size\":" + std::to_string(r.size) +
                       ", \"file_ver\":" + (r.is_dir ? std::string("\"-\"") : std::to_string(r.versions)) +
                       ", \"in_trash\":" + std::to_string(r.trash) + ", \"thumb\":0, \"share_id\":\"" +
                       json_escaped(share) + "\"";
    if (!r.is_dir) rest += ", \"chk\":\"" + json_escaped(r.md5) + "\"";
    if (st.attrib)
        rest += ", \"attrib_ornt\":\"" + json_escaped(r.ornt) + "\", \"attrib_star\":\"" + json_escaped(r.star) +
                "\", \"attrib_desc\":\"" + json_escaped(r.gen) + "\"";
    if (!r.device.empty()) rest += ", \"device\":\"" + json_escaped(r.device) + "\"";
    rest += ", \"fname\":\"" + json_escaped(r.path) + "\"},";
    return head + "]" + rest;
}

// Sends result lines as coded chunks (or, for the dedup searches, framed
// strings), packed whole.
class ResultSender {
  public:
    ResultSender(const OpContext &c, bool framed)
        : c_(c), framed_(framed), packer_(framed ? size_t(k_reply_string_max) / 2 : size_t(k_chunk_max)) {}
    void line(const std::string &l) {
        if (std::optional<std::string> full = packer_.add(l)) flush(*full);
    }
    void finish() {
        std::string rest = packer_.finish();
        if (!rest.empty()) flush(rest);
    }

  private:
    void flush(const std::string &text) {
        std::optional<std::string> rec = framed_ ? framed_string_record(text, *c_.login_enc)
                                                 : coded_chunk_record(text, *c_.login_enc);
        if (!rec) c_.finish(RERR_PROTOCOL, "search: a result record cannot be coded");
        c_.send(*rec);
    }
    const OpContext &c_;
    bool framed_;
    ChunkPacker packer_;
};

void send_line(const OpContext &c, const std::string &text) {
    std::optional<std::string> l = reply_text_line(text, *c.login_enc);
    if (!l) c.finish(RERR_PROTOCOL, "a reply line cannot be coded");
    c.send(*l);
}

// Whether the folder (or item) searched exists on the devices searched.
bool base_exists(const OpContext &c, const Query &q) {
    if (q.base == "/") return true;
    std::vector<ItemRow> rows;
    std::string err;
    if (!c.catalogue->find_items(c.account->id, q.base, rows, err)) c.catalogue_failed(err);
    for (const ItemRow &r : rows)
        if (q.device.empty() || r.device == q.device) return true;
    return false;
}

[[noreturn]] void not_found(const OpContext &c, const Query &q, const std::string &what) {
    write_int(c.fd, -2);
    send_line(c, "not able to search: " + text_name(q.base) + ": " + what);
    log_event("operation", "search: " + q.base + ": " + what);
    c.finish(RERR_OK);
}

bool order_less(int order, const ItemRow &a, const ItemRow &b) {
    switch (order) {
    case 1:
        return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
    case 2:
        return a.mtime != b.mtime ? a.mtime > b.mtime : a.path < b.path;
    default: {
        const auto depth = [](const std::string &p) { return std::count(p.begin(), p.end(), '/'); };
        const auto da = depth(a.path), db = depth(b.path);
        return da != db ? da < db : a.path < b.path;
    }
    }
}

// Every selected item, in the order asked for, paged by "--offset" and
// "--limit"; `emit` gets each. When `keep` is given it runs before the
// paging: it may change the row (to show it as it was at a point in time)
// and returns false for one that is left out, so that such a row takes no
// place in a page.
void select_items(const OpContext &c, const Query &q, const std::function<bool(ItemRow &)> &keep,
                  const std::function<void(const ItemRow &)> &emit) {
    std::string err;
    int64_t seen = 0, sent = 0;
    auto page = [&](const ItemRow &item) {
        std::optional<ItemRow> then;
        if (keep) {
            then = item;
            if (!keep(*then)) return true;
        }
        const ItemRow &r = then ? *then : item;
        if (seen++ < q.offset) return true;
        if (q.limit >= 0 && sent >= q.limit) return false;
        ++sent;
        emit(r);
        return true;
    };
    if (q.order == 0) {
        if (!c.catalogue->for_each_item(c.account->id, q.device_filter(), q.base,
                                        [&](const ItemRow &r) { return !selected(q, r) || page(r); }, err))
            c.catalogue_failed(err);
        return;
    }
    std::vector<ItemRow> rows;
    if (!c.catalogue->for_each_item(c.account->id, q.device_filter(), q.base,
                                    [&](const ItemRow &r) {
                                        if (selected(q, r)) rows.push_back(r);
                                        return true;
                                    },
                                    err))
        c.catalogue_failed(err);
    std::sort(rows.begin(), rows.end(), [&](const ItemRow &a, const ItemRow &b) { return order_less(q.order, a, b); });
    for (const ItemRow &r : rows)
        if (!page(r)) break;
}

std::string summary(Form form, int64_t files, int64_t folders) {
    if (form == Form::json)
        return "{\"summary\":{\"files\":" + std::to_string(files) + ", \"folders\":" + std::to_string(folders) + "}}";
    if (form == Form::xml)
        return "<item tot_files=\"" + std::to_string(files) + "\" tot_folders=\"" + std::to_string(folders) + "\"/>";
    return std::to_string(files) + " file(s) and " + std::to_string(folders) + " folder(s) found";
}

// --- Dedup searches: files of the same content (MD5 and size), grouped by
// content; text rows keep the search's columns.

struct DupKey {
    std::string md5;
    int64_t size;
    bool operator<(const DupKey &o) const { return md5 != o.md5 ? md5 < o.md5 : size < o.size; }
};

[[noreturn]] void serve_dedup(const OpContext &c, const RemoteArgs &args, const Query &q, Form form) {
    const int kind = has_option(args, "dedup-search3") ? 3 : has_option(args, "dedup-search2") ? 2 : 1;
    // Copies count over the whole account (every device), outside the trash.
    std::map<DupKey, std::vector<ItemRow>> groups;
    std::string err;
    const std::string wanted = lower_ascii(option_value(args, "search-key").value_or(""));
    if (!c.catalogue->for_each_item(c.account->id, nullptr, "/",
                                    [&](const ItemRow &r) {
                                        if (r.is_dir || r.trash || r.md5.empty()) return true;
                                        if (kind == 3 && lower_ascii(r.md5) != wanted) return true;
                                        groups[{r.md5, r.size}].push_back(r);
                                        return true;
                                    },
                                    err))
        c.catalogue_failed(err);
    const auto under_base = [&](const ItemRow &r) {
        return q.base == "/" || r.path == q.base || r.path.compare(0, q.base.size() + 1, q.base + "/") == 0;
    };
    const bool attrib = has_option(args, "attrib");
    LineStyle text_style;
    text_style.attrib = attrib;
    ResultSender out(c, true);
    int64_t files = 0, sets = 0;
    for (const auto &[key, rows] : groups) {
        if (kind != 3 && rows.size() < 2) continue;
        std::vector<const ItemRow *> shown;
        for (const ItemRow &r : rows)
            if (under_base(r) && (q.device.empty() || r.device == q.device)) shown.push_back(&r);
        if (shown.empty()) continue;
        ++sets;
        const std::string md5 = form == Form::text ? key.md5 : xml_name(key.md5);
        if (kind == 2) {
            int64_t newest = 0;
            for (const ItemRow *r : shown)
                newest = std::max(newest, r->mtime);
            const int64_t copies = static_cast<int64_t>(rows.size());
            if (form == Form::text) {
                // One row per set, in the search's columns: the newest copy's
                // time, the size, and the content with its copies as the name.
                ItemRow set;
                set.mtime = newest;
                set.size = key.size;
                out.line(text_row(set, "-",
                                  md5 + " (" + std::to_string(copies) + " copies, " +
                                      std::to_string((copies - 1) * key.size) + " bytes reclaimable)",
                                  attrib));
            } else
                out.line("chk=\"" + md5 + "\" size=\"" + std::to_string(key.size) + "\" copies=\"" +
                         std::to_string(copies) + "\" reclaimable=\"" + std::to_string((copies - 1) * key.size) +
                         "\"");
            files += copies;
            continue;
        }
        for (const ItemRow *r : shown) {
            ++files;
            if (form == Form::text)
                out.line(result_line(*r, text_style));
            else
                out.line("chk=\"" + md5 + "\" size=\"" + std::to_string(r->size) + "\" file_ver=\"" +
                         std::to_string(r->versions) + "\" mod_time=\"" + std::to_string(r->mtime) + "\" fname=\"" +
                         xml_name(r->path) + "\"");
        }
    }
    out.finish();
    write_int(c.fd, 0);
    send_line(c, std::to_string(files) + " file(s) in " + std::to_string(sets) + " set(s) of the same content");
    log_event("operation", "dedup search " + std::to_string(kind) + ": " + std::to_string(files) + " files");
    c.finish(RERR_OK);
}

// --- Point in time.

// `r` as it was at `when`: a file shows the version current then; false when
// neither the item nor a version of it existed yet.
bool item_at(const OpContext &c, const Query &q, int64_t when, ItemRow &r) {
    if (r.is_dir) return r.saved <= when;
    std::string err;
    std::optional<VersionRow> v = c.catalogue->version_at(r.id, when, q.trash || q.all, err);
    if (!err.empty()) c.catalogue_failed(err);
    if (!v) return false;
    r.mtime = v->mtime;
    r.size = v->size;
    r.versions = v->number;
    r.saved = v->saved;
    return true;
}

[[noreturn]] void serve_timeid(const OpContext &c, const RemoteArgs &args, const Query &q, int64_t when,
                               const std::string &label) {
    const bool xml = args.xml_output;
    ResultSender out(c, false);
    int64_t files = 0, folders = 0;
    const auto then = [&](ItemRow &r) { return item_at(c, q, when, r); };
    select_items(c, q, then, [&](const ItemRow &r) {
        const int64_t saved = r.saved;
        (r.is_dir ? folders : files)++;
        if (xml)
            out.line(std::to_string(r.mtime) + "]size=\"" + std::to_string(r.size) + "\" file_ver=\"" +
                     version_text(r) + "\" save_time=\"" + timestring(static_cast<time_t>(saved)) +
                     "\" in_trash=\"" + std::to_string(r.trash) + "\" fname=\"" + xml_name(r.path) + "\"");
        else {
            char b[256];
            snprintf(b, sizeof b, "[%s] [%11lld] [%3s] [%s] [%5d] ", padded_time(r.mtime).c_str(),
                     static_cast<long long>(r.size), version_text(r).c_str(), timestring(static_cast<time_t>(saved)).c_str(),
                     r.trash);
            out.line(b + text_name(r.path));
        }
    });
    out.finish();
    write_int(c.fd, 0);
    // This summary travels as plain text; in XML it is an element too.
    const std::string text =
        xml ? "<item tot_files=\"" + std::to_string(files) + "\" tot_folders=\"" + std::to_string(folders) +
                  "\" timeid=\"" + xml_name(label) + "\"/>"
            : std::to_string(files) + " file(s) and " + std::to_string(folders) + " folder(s) as of " + label;
    c.send(text + "\n");
    log_event("operation", "search at " + label + ": " + std::to_string(files + folders) + " items");
    c.finish(RERR_OK);
}

// The end of the backup run a snapshot name names.
std::optional<int64_t> snapshot_end(const OpContext &c, const std::string &name) {
    std::vector<BackupRunRow> runs;
    std::string err;
    if (!c.catalogue->backup_runs(c.account->id, nullptr, 0, INT64_MAX, runs, err)) c.catalogue_failed(err);
    std::optional<int64_t> end;
    for (const BackupRunRow &r : runs)
        if (snapshot_name(r.ended) == name) end = std::max(end.value_or(0), r.ended);
    return end;
}

// A time argument of the snapshot listing: seconds, or microseconds when it
// has more than 10 digits.
int64_t snapshot_time(const std::optional<std::string> &v, int64_t fallback) {
    if (!v || v->empty() || v->size() > 18 || v->find_first_not_of("0123456789") != std::string::npos)
        return fallback;
    int64_t t = strtoll(v->c_str(), nullptr, 10);
    return v->size() > 10 ? t / 1000000 : t;
}

} // namespace

std::string snapshot_name(int64_t ended) {
    const time_t t = static_cast<time_t>(ended);
    struct tm tm {};
    localtime_r(&t, &tm);
    char b[32];
    strftime(b, sizeof b, "%Y-%m-%d-%H%M%S", &tm);
    return b;
}

std::optional<int64_t> timeid_end(const std::string &text) {
    int day = 0, month = 0, year = 0, hour = 0, minute = 0;
    if (sscanf(text.c_str(), "%d-%d-%d %d:%d", &day, &month, &year, &hour, &minute) < 3) return std::nullopt;
    if (day < 1 || day > 31 || month < 1 || month > 12 || year < 1970 || year > 9999 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59)
        return std::nullopt;
    struct tm tm {};
    tm.tm_mday = day;
    tm.tm_mon = month - 1;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = 59;
    tm.tm_isdst = -1;
    const time_t t = mktime(&tm);
    if (t == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(t);
}

void serve_search(const OpContext &c, const RemoteArgs &args) {
    const Query q = query_of(args);
    if (q.base.empty()) not_found(c, q, "invalid path");
    if (!base_exists(c, q)) not_found(c, q, "No such file or directory");
    const Form form = form_of(args);
    if (has_option(args, "dedup-search") || has_option(args, "dedup-search2") || has_option(args, "dedup-search3"))
        serve_dedup(c, args, q, form);
    if (std::optional<std::string> t = option_value(args, "timeid")) {
        std::optional<int64_t> when = timeid_end(*t);
        if (!when) not_found(c, q, "invalid --timeid " + text_name(*t));
        serve_timeid(c, args, q, *when, *t);
    }
    // A search in a snapshot ("--zfs-snapshot --date=NAME"): the search's own
    // lines, with the items as they were when that backup run ended.
    std::optional<int64_t> at;
    if (c.op_code >= 1000) {
        at = snapshot_end(c, c.snapshot_line);
        if (!at) not_found(c, q, "no snapshot " + text_name(c.snapshot_line));
    }
    LineStyle st;
    st.form = form;
    st.trash_level = q.trash && q.level;
    st.save_time = has_option(args, "save-time") || q.order != 0 || st.trash_level;
    st.attrib = has_option(args, "attrib");
    ResultSender out(c, false);
    int64_t files = 0, folders = 0;
    std::function<bool(ItemRow &)> keep;
    if (at) keep = [&](ItemRow &r) { return item_at(c, q, *at, r); };
    select_items(c, q, keep, [&](const ItemRow &r) {
        (r.is_dir ? folders : files)++;
        out.line(result_line(r, st));
    });
    out.finish();
    write_int(c.fd, 0);
    send_line(c, summary(form, files, folders));
    log_event("operation", "search " + q.base + ": " + std::to_string(files) + " files, " + std::to_string(folders) +
                               " folders");
    c.finish(RERR_OK);
}

// Snapshot listing ("--snap-shot", "--snap-shot2"), reply: coded chunks (at
// most 163840 plain bytes; ours 32768) of lines "[TIME]REST" whose rest
// closes the client's item element, or, with "--folder-size", one chunk that
// is the rest of one item element; then int 0 and a text line (summary), or
// int -2 and a text line (nothing found: the client ends with 36).
//   "--snap-shot"    one line per backup run that started in the range
//   "--snap-shot2"   one line per file version those runs stored
//   "--folder-size"  the folder's size as it was at the end date
void serve_snapshots(const OpContext &c, const RemoteArgs &args) {
    const int64_t from = snapshot_time(option_value(args, "snapshot-sdate"), 0);
    const int64_t to = snapshot_time(option_value(args, "snapshot-edate"), INT64_MAX);
    const std::string base = base_of_remote_path(args.remote_path);
    const std::string *device = args.transfer.device.empty() ? nullptr : &args.transfer.device;
    const bool xml_tree = args.xml_output;
    auto fail = [&](const std::string &what) {
        write_int(c.fd, -2);
        send_line(c, what);
        log_event("operation", "snapshots: " + what);
        c.finish(RERR_OK);
    };
    std::string err;
    if (has_option(args, "folder-size")) {
        Query q;
        q.base = base;
        if (!args.transfer.device.empty()) q.device = args.transfer.device;
        if (base.empty() || !base_exists(c, q)) fail("folder not found: " + text_name(base));
        int64_t files = 0, bytes = 0;
        if (!c.catalogue->for_each_item(c.account->id, device, base,
                                        [&](const ItemRow &r) {
                                            if (r.is_dir || r.trash) return true;
                                            std::string verr;
                                            std::optional<VersionRow> v =
                                                c.catalogue->version_at(r.id, to, false, verr);
                                            if (!verr.empty()) c.catalogue_failed(verr);
                                            if (v) {
                                                ++files;
                                                bytes += v->size;
                                            }
                                            return true;
                                        },
                                        err))
            c.catalogue_failed(err);
        const std::string text = "fname=\"" + xml_name(base) + "\" size=\"" + std::to_string(bytes) +
                                 "\" files_count=\"" + std::to_string(files) + "\" snapshot_time=\"" +
                                 timestring(static_cast<time_t>(to == INT64_MAX ? time(nullptr) : to)) + "\"/>\n";
        std::optional<std::string> rec = coded_chunk_record(text, *c.login_enc);
        if (!rec) c.finish(RERR_PROTOCOL, "snapshot: the folder size cannot be coded");
        c.send(*rec);
        write_int(c.fd, 0);
        send_line(c, xml_tree ? "<item tot_folders=\"1\"/>" : "folder size as of the snapshot");
        c.finish(RERR_OK);
    }
    std::vector<BackupRunRow> runs;
    if (!c.catalogue->backup_runs(c.account->id, device, from, to, runs, err)) c.catalogue_failed(err);
    if (runs.empty()) fail("no snapshot in the range given");
    const bool files = c.op_code % 1000 == 72 || has_option(args, "snap-shot2");
    ResultSender out(c, false);
    int64_t lines = 0;
    if (!files) {
        for (const BackupRunRow &r : runs) {
            out.line("[" + std::to_string(r.ended) + "] snapshot_id=\"" + std::to_string(r.id) + "\" device=\"" +
                     xml_name(r.device) + "\" start_time=\"" + timestring(static_cast<time_t>(r.started)) +
                     "\" files=\"" + std::to_string(r.files) + "\" size=\"" + std::to_string(r.bytes) + "\"" +
                     " snapshot=\"" + snapshot_name(r.ended) + "\"/>");
            ++lines;
        }
    } else {
        // The file versions these runs stored, below the folder asked for.
        std::map<int64_t, const BackupRunRow *> by_id;
        for (const BackupRunRow &r : runs)
            by_id[r.id] = &r;
        if (!c.catalogue->for_each_item(
                c.account->id, device, base.empty() ? "/" : base,
                [&](const ItemRow &item) {
                    if (item.is_dir) return true;
                    std::vector<VersionRow> vs;
                    std::string verr;
                    if (!c.catalogue->versions_of(item.id, vs, verr)) c.catalogue_failed(verr);
                    for (const VersionRow &v : vs) {
                        auto run = by_id.find(v.run_id);
                        if (run == by_id.end()) continue;
                        out.line("[" + std::to_string(v.mtime) + "] snapshot_id=\"" + std::to_string(v.run_id) +
                                 "\" device=\"" + xml_name(item.device) + "\" size=\"" + std::to_string(v.size) +
                                 "\" file_ver=\"" + std::to_string(v.number) + "\" fname=\"" + xml_name(item.path) +
                                 "\"/>");
                        ++lines;
                    }
                    return true;
                },
                err))
            c.catalogue_failed(err);
    }
    out.finish();
    write_int(c.fd, 0);
    const std::string total = std::to_string(runs.size()) + " snapshot(s)" +
                              (files ? ", " + std::to_string(lines) + " file version(s)" : std::string());
    send_line(c, xml_tree ? "<item tot_snapshots=\"" + std::to_string(runs.size()) + "\"/>" : total);
    log_event("operation", "snapshots: " + total);
    c.finish(RERR_OK);
}

// ZFS snapshot list (code 82), reply: one coded chunk of item elements, one
// per snapshot (backup run), newest first ("C": the device of the session,
// or every device without one; "Z": every device), or int 0 when there is
// none. The snapshot's name is what "--search --zfs-snapshot --date=" takes.
void serve_zfs_snapshot_list(const OpContext &c, const RemoteArgs &args) {
    const bool every_device = c.snapshot_line == "Z" || args.transfer.device.empty();
    const std::string *device = every_device ? nullptr : &args.transfer.device;
    std::vector<BackupRunRow> runs;
    std::string err;
    if (!c.catalogue->backup_runs(c.account->id, device, 0, INT64_MAX, runs, err)) c.catalogue_failed(err);
    std::string text;
    size_t listed = 0;
    for (auto r = runs.rbegin(); r != runs.rend(); ++r) {
        const std::string line = "<item snapshot=\"" + snapshot_name(r->ended) + "\" time=\"" +
                                 timestring(static_cast<time_t>(r->ended)) + "\" files=\"" + std::to_string(r->files) +
                                 "\" size=\"" + std::to_string(r->bytes) + "\"" +
                                 (every_device ? " device=\"" + xml_name(r->device) + "\"" : std::string()) + "/>\n";
        // One record holds the list: the oldest snapshots beyond it are left out.
        if (text.size() + line.size() > size_t(k_chunk_max)) break;
        text += line;
        ++listed;
    }
    if (text.empty()) {
        write_int(c.fd, 0);
    } else {
        std::optional<std::string> rec = coded_chunk_record(text, *c.login_enc);
        if (!rec) c.finish(RERR_PROTOCOL, "snapshot list cannot be coded");
        c.send(*rec);
    }
    log_event("operation", "zfs snapshot list: " + std::to_string(listed) + " snapshots");
    c.finish(RERR_OK);
}

// Folder-existence check (code 81): the client sends framed strings (int n,
// n bytes, login pair), each a folder path ending in "/", and ends with int
// -1; each is answered by int 1 (a folder), -1 (nothing there) or -3 (a file
// of that name), then int 0.
void serve_enum_search(const OpContext &c, const RemoteArgs &args) {
    int64_t checked = 0;
    for (;;) {
        const int32_t n = read_int(c.fd);
        if (n <= 0) break;
        if (n > static_cast<int32_t>(k_framed_max)) c.finish(RERR_PROTOCOL, "enum-search: entry of " + std::to_string(n));
        std::string bytes = read_sbuf(c.fd, static_cast<size_t>(n)), path;
        if (decrypt_command_parameter(bytes, path, false, *c.login_dec) <= 0)
            c.finish(RERR_PROTOCOL, "enum-search: an entry cannot be decrypted");
        ++checked;
        const std::string item = normalise_item_path(path);
        int32_t answer = -1;
        if (!item.empty()) {
            std::vector<ItemRow> rows;
            std::string err;
            if (!c.catalogue->find_items(c.account->id, item, rows, err)) c.catalogue_failed(err);
            for (const ItemRow &r : rows) {
                if (!args.transfer.device.empty() && r.device != args.transfer.device) continue;
                if (r.trash) continue;
                answer = r.is_dir ? 1 : (answer == 1 ? 1 : -3);
            }
        }
        write_int(c.fd, answer);
        write_int(c.fd, 0);
    }
    log_event("operation", "enum-search: " + std::to_string(checked) + " folders checked");
    c.finish(RERR_OK);
}

} // namespace vomra::vomrad
