// The verification, status and link requests, answered from what is stored:
// item status, sync check, metadata check and links, checksum check, the
// links from local checksums, file verification, the last file index and the
// integrity list.
#include <sys/stat.h>
#include <vector>

#include "operations.h"
#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "store.h"
#include "transfer.h"
#include "transfer/flist.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

// Lines of one status request at most (the client sends 4000).
constexpr size_t k_status_lines_max = 100000;
// Paths of one verification batch.
constexpr size_t k_verify_batch = 1000;
// Damaged versions named one by one in an integrity report.
constexpr size_t k_damaged_named_max = 100;

std::string x(const std::string &v) { return replace_items_for_xml(v); }

std::string base_of(const OpSession &s) { return base_of_remote_path(s.args->remote_path); }

// Splits `text` at line feeds (carriage returns dropped, empty lines skipped).
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Text after the last line feed still counts as a line, so "a\r\n\nb" gives "a" and "b".
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) out.push_back(std::move(line));
        start = nl + 1;
    }
    return out;
}

// Reads coded chunks of lines up to the int 0. False when one does not decode
// (the rest is still read).
bool read_chunk_lines(OpWire &w, std::vector<std::string> &lines, const char *what) {
    bool decoded = true;
    while (true) {
        const int32_t n = w.get_int();
        if (n == 0) return decoded;
        std::optional<std::string> text = w.get_chunk(n, what);
        if (!text) {
            // Reading goes on after a chunk that does not decode, so the stream stays in step and
            // the caller can still answer with a status.
            decoded = false;
            continue;
        }
        // Each chunk is split on its own, so a line has to lie whole within one chunk; a line cut
        // across two chunks would come out as two entries.
        for (std::string &l : lines_of(*text)) {
            if (lines.size() >= k_status_lines_max) w.violation(std::string(what) + ": too many lines");
            lines.push_back(std::move(l));
        }
    }
}

// The report of a status request: coded chunks, then the status int; -2 when
// the request did not decode.
void reply_report(OpWire &w, bool decoded, const std::string &report) {
    // A failed decode sends the status alone, without report chunks, even when some of the lines
    // were read and looked up.
    if (!decoded) {
        w.put_int(-2);
        return;
    }
    w.put_chunks(report);
    w.put_int(0);
}

// A refused path arrives here as "" and counts as not stored without asking the catalogue. A
// catalogue error goes to violation instead, so callers can take an empty result as "no such
// item".
std::optional<ItemRow> lookup(OpSession &s, const std::string &path) {
    std::string err;
    std::optional<ItemRow> item =
        path.empty() ? std::nullopt : s.catalogue->find_item(s.account->id, s.device(), path, err);
    if (!err.empty()) {
        log_event("error", "catalogue: " + err);
        s.violation("the catalogue cannot be read");
    }
    return item;
}

std::string kind_of(const ItemRow &it) { return it.is_dir ? "D" : "F"; }

// "available", "in trash" or "not found".
std::string status_of(const std::optional<ItemRow> &it) {
    return !it ? "not found" : it->trash ? "in trash" : "available";
}

std::string item_status_line(bool xml, const std::string &shown, const std::optional<ItemRow> &it) {
    // The buffer takes just the short fixed fields. The name is joined as a string outside it, so
    // a long path is not cut off.
    char buf[256];
    if (xml) {
        std::string line = "<item fname=\"" + x(shown) + "\" status=\"" + status_of(it) + "\"";
        if (it) {
            snprintf(buf, sizeof buf, " restype=\"%s\" size=\"%lld\" file_ver=\"%d\" mod_time=\"%s\" in_trash=\"%d\"",
                     kind_of(*it).c_str(), static_cast<long long>(it->size), it->versions,
                     timestring(static_cast<time_t>(it->mtime)).c_str(), it->trash);
            line += buf;
        }
        return line + "/>\n";
    }
    if (!it) return "[not found] " + shown + "\n";
    snprintf(buf, sizeof buf, "[%s] [%s] [%11lld] [%3d] [%s] ", status_of(it).c_str(), kind_of(*it).c_str(),
             static_cast<long long>(it->size), it->versions, timestring(static_cast<time_t>(it->mtime)).c_str());
    return buf + shown + "\n";
}

// The checksum a listed entry names matches what the backups recorded for
// the version (its list checksum or its MD5 text), and the size agrees.
bool same_content(const std::string &chk, int64_t size, const VersionRow &v) {
    // An empty checksum or "NA" matches nothing, so an entry without a checksum cannot pass as
    // equal on its size alone.
    if (chk.empty() || chk == "NA" || size != v.size) return false;
    return chk == v.checks.chk || chk == v.md5;
}

// Takes the last `n` "$"-separated fields off `text` (left to right into `f`).
bool take_fields(std::string &text, std::vector<std::string> &f, size_t n) {
    f.assign(n, "");
    // Fields are cut from the right because the path at the front may itself hold "$". With n = 2,
    // "/a$b$5$x" yields "5" and "x" and leaves "/a$b". When too few separators exist, the result
    // is false and the text has already lost the fields cut so far.
    for (size_t i = n; i-- > 0;) {
        const size_t d = text.rfind('$');
        if (d == std::string::npos) return false;
        f[i] = text.substr(d + 1);
        text.resize(d);
    }
    return true;
}

// One link request: the place of the new item, the content it should have
// and the stored version that has it.
struct LinkRequest {
    std::string path;   // item path of the new item
    std::string chk;    // the content checksum the client gave
    // The time is given to the new item; the size is part of the content check against the stored
    // version.
    int64_t mtime = 0, size = 0;
    std::string target; // item path of the stored file ("" : found by the checksum)
    int64_t version = 0; // its version number (0 : the current one)
    // Compared with the session's device when link is 1; for other values it is not looked at.
    std::string repository;
    int link = 0;
};

// The outcome of one request, as link_line prints it. An empty target or reason and a version of 0
// are left out of the line.
struct LinkVerdict {
    const char *status; // "LINK CREATED", "METADATA OK", "DEDUP FAILED", "INVALID CHECKSUM"
    std::string reason;
    std::string target;
    int32_t version = 0;
    // Success is read from the first letter of the status: "LINK CREATED" and "METADATA OK" pass,
    // "DEDUP FAILED" and "INVALID CHECKSUM" do not. A new failure status must not begin with L or
    // M.
    bool ok() const { return status[0] == 'L' || status[0] == 'M'; }
};

// Checks a request against the stored target and, when `make` is set,
// makes the link.
LinkVerdict check_link(OpSession &s, const LinkRequest &q, bool make) {
    if (q.path.empty()) return {"DEDUP FAILED", "invalid path", "", 0};
    if (q.link == 1 && q.repository != s.device())
        return {"DEDUP FAILED", "links to another repository are not supported", q.target, 0};
    std::string err;
    std::optional<VersionRow> v;
    std::string target = q.target;
    // Without a target the version is searched by checksum and size, so no further content check
    // is needed. Callers whose request must name a target refuse an empty one beforehand;
    // otherwise a refused target path would turn into this search.
    if (target.empty()) {
        v = s.catalogue->find_version_by_check(s.account->id, s.device(), q.chk, q.size, err);
        // A missing row with an empty err means "not found". With err set, the code falls through
        // to the catalogue error below, so the two cases get different reasons.
        if (!v && err.empty()) return {"DEDUP FAILED", "no stored file has this checksum and size", "", 0};
        if (v) {
            // This path serves the report and the log; the link itself is made from the version
            // row.
            std::optional<ItemRow> it = s.catalogue->find_item_by_id(v->item_id, err);
            if (it) target = it->path;
        }
    } else {
        std::optional<ItemRow> it = lookup(s, target);
        // A target must be a file outside the trash with a current version. The trash gets its own
        // reason, the other cases share one.
        if (!it || it->is_dir || !it->current || it->trash)
            return {"DEDUP FAILED", it && it->trash ? "the target is in the trash" : "the target is not stored", target, 0};
        // Version 3 picks the row numbered 3 of this item; 0 or a negative number picks the
        // current version by its id.
        v = q.version > 0 ? s.catalogue->find_version_number(it->id, static_cast<int32_t>(q.version), err)
                          : s.catalogue->find_version(it->current, err);
        if (!v && err.empty()) return {"DEDUP FAILED", "the target has no such version", target, 0};
        if (v && !same_content(q.chk, q.size, *v))
            return {"INVALID CHECKSUM", "the checksum or size differs from the stored version", target, v->number};
    }
    // The "not found" cases have returned by now, so a version still missing here means the
    // catalogue reported an error.
    if (!v) {
        log_event("error", "catalogue: " + err);
        return {"DEDUP FAILED", "the server cannot read its catalogue", target, 0};
    }
    // A pure check stops here, after the same tests as a real link but before the tree is touched.
    if (!make) return {"METADATA OK", "", target, v->number};
    ItemTree tree = s.tree();
    const TreeResult r = tree.link(q.path, *v, q.mtime);
    if (!r.ok) return {"DEDUP FAILED", r.reason, target, v->number};
    log_event("operation", "link " + r.path + " to " + target + " version " + std::to_string(v->number));
    return {"LINK CREATED", "", target, v->number};
}

std::string link_line(bool xml, const std::string &shown, const LinkVerdict &v) {
    if (xml) {
        std::string line = std::string("<item status=\"") + v.status + "\" fname=\"" + x(shown) + "\"";
        if (!v.target.empty()) line += " target=\"" + x(v.target) + "\"";
        if (v.version) line += " file_ver=\"" + std::to_string(v.version) + "\"";
        if (!v.reason.empty()) line += " desc=\"" + x(v.reason) + "\"";
        return line + "/>\n";
    }
    // A full plain line reads "LINK CREATED [/b] -> /a (version 2)"; a failure adds its reason
    // after a colon.
    std::string line = std::string(v.status) + " [" + shown + "]";
    if (!v.target.empty()) line += " -> " + v.target;
    if (v.version) line += " (version " + std::to_string(v.version) + ")";
    if (!v.reason.empty()) line += ": " + v.reason;
    return line + "\n";
}

// An entry of the metadata check: "/" local path ":" checksum "$" mtime "$"
// size "$" three seek ids "$" target "$" version "$" repository "$" link.
std::optional<LinkRequest> parse_metadata_entry(const OpSession &s, std::string entry) {
    std::vector<std::string> f;
    // The four fields after the seek ids come off first, so the shared parser sees an entry that
    // ends with them. An ending of "$/docs/a$2$dev$1" gives target "/docs/a", version 2,
    // repository "dev" and link 1. Allowing just "0" or "1" for the last field keeps the digit
    // conversion below valid.
    if (!take_fields(entry, f, 4) || (f[3] != "0" && f[3] != "1")) return std::nullopt;
    ChkInfo info;
    if (!get_chk_info_from_file_list(entry, info)) return std::nullopt;
    LinkRequest q;
    // The parser has cut entry down to the local path, which is placed below the session's base
    // folder. The target below is taken from the account's root instead.
    q.path = item_path_of(base_of(s), entry);
    q.chk = info.checksum;
    q.mtime = info.mtime;
    q.size = info.size;
    q.target = normalise_item_path(f[0]);
    // Text that does not start with a number becomes 0, which check_link takes as the current
    // version.
    q.version = atoll(f[1].c_str());
    q.repository = f[2];
    q.link = f[3][0] - '0';
    if (q.target.empty()) return std::nullopt;
    return q;
}

void serve_metadata_links(OpSession &s, OpWire &w, int32_t n, std::string first) {
    const bool make = s.args->op_name == "--create-link";
    std::string report;
    size_t made = 0, failed = 0;
    while (n != 0) {
        if (n < 0) w.violation("metadata check: status " + std::to_string(n));
        // The first record was already read by serve_links to tell the request forms apart, so it
        // is used up before anything more is taken from the wire.
        const std::string bytes = first.empty() ? w.get_raw(n, k_framed_dedup_max, "metadata check") : first;
        first.clear();
        std::optional<std::string> text = w.unframe_dedup(bytes);
        for (const std::string &entry : text ? lines_of(*text) : std::vector<std::string>{}) {
            std::optional<LinkRequest> q = parse_metadata_entry(s, entry);
            const LinkVerdict v = q ? check_link(s, *q, make) : LinkVerdict{"DEDUP FAILED", "invalid entry", "", 0};
            report += link_line(s.xml(), q ? q->path : entry, v);
            ++(v.ok() ? made : failed);
        }
        n = w.get_int();
    }
    // One report answers all records together, and the int 0 closes it. This form ends its input
    // with 0, the checksum form with -1.
    w.put_dedup(report);
    w.put_int(0);
    log_event("operation", std::string(make ? "create links: " : "metadata check: ") + std::to_string(made) + " ok, " +
                               std::to_string(failed) + " failed");
}

// The checksum form: plain path, checksum, mtime, size and two seek ids per
// entry up to the int -1.
void serve_checksum_links(OpSession &s, OpWire &w, int32_t n, std::string first) {
    std::string report;
    size_t made = 0, failed = 0;
    // n is the length of the next path, or -1 at the end. On the first round it belongs to the
    // path already held in first, so nothing is read for it again.
    while (n != -1) {
        const std::string path = first.empty() ? w.get_plain(n, "link entry") : first;
        first.clear();
        LinkRequest q;
        q.path = normalise_item_path(path);
        // The reads stand in wire order, each in its own statement. The seek ids must be read as
        // well, although they go unused, or the next length would be taken from the wrong place.
        q.chk = w.get_plain(w.get_int(), "link entry");
        q.mtime = w.get_longint();
        q.size = w.get_longint();
        w.get_plain(w.get_int(), "link entry"); // the seek ids say where the file lives;
        w.get_plain(w.get_int(), "link entry"); // the path says it already
        // The target stays empty in this form, so check_link finds the stored file by checksum and
        // size and then makes the link.
        const LinkVerdict v = check_link(s, q, true);
        report += link_line(s.xml(), q.path.empty() ? path : q.path, v);
        ++(v.ok() ? made : failed);
        n = w.get_int();
    }
    w.put_chunks(report);
    // -3 needs at least one link and no failure: three made and none failed gives -3, three made
    // and one failed gives 0, and so does an empty request.
    w.put_int(made > 0 && failed == 0 ? -3 : 0);
    log_event("operation", "links from checksums: " + std::to_string(made) + " made, " + std::to_string(failed) +
                               " failed");
}

// A framed ciphertext starts with its decimal length and ":".
bool looks_framed(const std::string &bytes) {
    // The first character that is not a digit must be the first colon, with at least one digit
    // before it. "24:..." passes; "/a:b" fails because its first non-digit is at 0 while the colon
    // is at 2.
    const size_t colon = bytes.find(':');
    return colon != std::string::npos && colon > 0 && bytes.find_first_not_of("0123456789") == colon;
}

} // namespace

void serve_item_status(OpSession &s) {
    OpWire w = s.wire();
    std::vector<std::string> lines;
    const bool decoded = read_chunk_lines(w, lines, "item status");
    std::string report;
    for (const std::string &l : lines) {
        const std::string path = item_path_of(base_of(s), l);
        // A refused path is reported as "not found" under the text the client sent, so the client
        // can still match the line to its request.
        report += item_status_line(s.xml(), path.empty() ? l : path, lookup(s, path));
    }
    reply_report(w, decoded, report);
    log_event("operation", "item status of " + std::to_string(lines.size()) + " paths");
}

void serve_sync_check(OpSession &s) {
    OpWire w = s.wire();
    std::vector<std::string> lines;
    const bool decoded = read_chunk_lines(w, lines, "sync check");
    std::string report;
    for (std::string entry : lines) {
        SyncCheckInfo info;
        std::string verdict, detail;
        // The parser trims its argument down to the name, so it works on a copy.
        std::string path = entry;
        if (!get_mdt_size_info_from_file_list_sync_check(path, info)) {
            verdict = "INVALID ENTRY";
        } else {
            path = item_path_of(base_of(s), path);
            const std::optional<ItemRow> it = lookup(s, path);
            if (!it) {
                verdict = "NOT FOUND";
            } else if (it->trash) {
                verdict = "IN TRASH";
            } else if (it->is_dir) {
                std::vector<ItemRow> below;
                std::string err;
                if (!s.catalogue->items_under(s.account->id, s.device(), it->path, below, err))
                    s.violation("the catalogue cannot be read");
                // A folder is compared by the number of files at any depth outside the trash; its
                // time and size play no part. Three files, one subfolder and one trashed file
                // count as 3.
                int files = 0;
                for (const ItemRow &r : below)
                    files += !r.is_dir && !r.trash;
                verdict = files == info.count ? "IN SYNC" : "OUT OF SYNC";
                detail = "stored files " + std::to_string(files);
            } else {
                // Both values must be equal to the second and the byte; a stored file newer than
                // the client's is "OUT OF SYNC" too.
                verdict = it->size == info.size && it->mtime == info.mtime ? "IN SYNC" : "OUT OF SYNC";
                detail = "stored mtime " + std::to_string(it->mtime) + " size " + std::to_string(it->size);
            }
        }
        if (s.xml())
            report += "<item sync_status=\"" + verdict + "\" fname=\"" + x(path) + "\"" +
                      (detail.empty() ? "" : " desc=\"" + x(detail) + "\"") + "/>\n";
        else
            report += "[" + verdict + "] " + path + (detail.empty() ? "" : " (" + detail + ")") + "\n";
    }
    reply_report(w, decoded, report);
    log_event("operation", "sync check of " + std::to_string(lines.size()) + " entries");
}

void serve_links(OpSession &s) {
    OpWire w = s.wire();
    // The two request forms are told apart by their first record: a dedup
    // record starts with the framed length, a path with "/"; an empty
    // request is a lone 0 (metadata form) or -1 (checksum form). No link
    // was made for it, so it never gets the "every link made" status.
    const int32_t n = w.get_int();
    if (n == 0 || n == -1) {
        w.put_int(0);
        return;
    }
    // The form is not known yet, so the record is read raw under the larger dedup limit. The
    // smaller limit for plain strings is applied once it turns out to be a path.
    const std::string first = w.get_raw(n, k_framed_dedup_max, "link request");
    if (looks_framed(first)) return serve_metadata_links(s, w, n, first);
    if (static_cast<size_t>(n) > k_plain_string_max || first[0] != '/') w.violation("link request: unknown form");
    // A raw record may carry a zero byte, and the path ends at the first one. Without one the
    // whole record is the path.
    serve_checksum_links(s, w, n, first.substr(0, first.find('\0')));
}

void serve_checksum_check(OpSession &s) {
    OpWire w = s.wire();
    std::string report;
    size_t made = 0, failed = 0;
    for (int32_t n = w.get_int(); n != -1; n = w.get_int()) {
        std::string line = w.get_plain(n, "checksum check");
        // Parsing shortens line to the path, so the text as sent is kept for reporting an entry
        // that yields no item path.
        const std::string shown = line;
        ChkInfo info;
        ChkTarget target;
        // This verdict stands when the entry does not parse; otherwise it is replaced below.
        LinkVerdict v{"DEDUP FAILED", "invalid entry", "", 0};
        LinkRequest q;
        if (get_chk_info_from_file_list(line, info, &target)) {
            q.path = item_path_of(base_of(s), line);
            q.chk = info.checksum;
            q.mtime = info.mtime;
            q.size = info.size;
            q.target = normalise_item_path(target.target);
            q.version = target.version;
            q.repository = target.repository;
            q.link = target.link;
            // An empty target is stopped here, since check_link would take it as a request to
            // search by checksum.
            v = q.target.empty() ? LinkVerdict{"DEDUP FAILED", "invalid target", "", 0} : check_link(s, q, true);
        }
        report += link_line(s.xml(), q.path.empty() ? shown : q.path, v);
        ++(v.ok() ? made : failed);
    }
    w.put_chunks(report);
    w.put_int(made > 0 && failed == 0 ? -3 : 0);
    log_event("operation", "checksum check: " + std::to_string(made) + " links, " + std::to_string(failed) + " failed");
}

void serve_verify_files(OpSession &s) {
    OpWire w = s.wire();
    const bool with_value = s.args->op_name == "--verify-files3";
    std::string report;
    size_t in_batch = 0, total = 0;
    // Sends the lines gathered so far and closes them with 0, then starts an empty batch. The
    // client gets one such reply per batch, not one for the whole list.
    auto send_batch = [&] {
        w.put_chunks(report);
        w.put_int(0);
        report.clear();
        in_batch = 0;
    };
    for (int32_t n = w.get_int(); n != -1; n = w.get_int()) {
        std::optional<std::string> listed = w.get_framed(n, "verify list");
        std::string path = listed.value_or(""), value = "NA";
        if (with_value) {
            const size_t colon = path.rfind(':');
            // The last colon separates the value, so a path may hold colons itself: "/a:b:9f"
            // gives "/a:b" and "9f". Without a colon the value stays "NA" and no checksum is
            // compared.
            if (colon != std::string::npos) {
                value = path.substr(colon + 1);
                path.resize(colon);
            }
        }
        const std::string item = item_path_of(base_of(s), path);
        const std::optional<ItemRow> it = lookup(s, item);
        std::string status = status_of(it) == "available" ? "verified" : status_of(it);
        if (!listed) status = "invalid entry";
        std::optional<VersionRow> v;
        if (it && !it->is_dir && it->current) {
            std::string err;
            v = s.catalogue->find_version(it->current, err);
        }
        // The list carries no size, so the version's own size is passed and the checksum alone
        // decides. An item without a version row, such as a folder, cannot match a given value.
        if (status == "verified" && value != "NA" && (!v || !same_content(value, v->size, *v)))
            status = "checksum differs";
        const std::string shown = item.empty() ? path : item;
        if (s.xml()) {
            report += "<item fname=\"" + x(shown) + "\" status=\"" + status + "\"";
            // The chk attribute prefers the checksum from the client's list, then the item's MD5
            // text, and is "NA" when both are empty.
            if (it)
                report += " restype=\"" + kind_of(*it) + "\" size=\"" + std::to_string(it->size) + "\" file_ver=\"" +
                          std::to_string(it->versions) + "\" mod_time=\"" +
                          timestring(static_cast<time_t>(it->mtime)) + "\" chk=\"" +
                          x(v && !v->checks.chk.empty() ? v->checks.chk : it->md5.empty() ? "NA" : it->md5) + "\"";
            report += "/>\n";
        } else {
            report += "[" + status + "] " + shown + "\n";
        }
        ++total;
        if (++in_batch == k_verify_batch) send_batch();
    }
    // Sends the remainder: 2500 paths give replies of 1000, 1000 and 500 lines. Exactly 1000 leave
    // nothing over, and an empty list gets no reply.
    if (in_batch > 0) send_batch();
    log_event("operation", "verify files: " + std::to_string(total) + " paths");
}

void serve_last_file_index(OpSession &s) {
    OpWire w = s.wire();
    std::string err;
    const std::optional<int64_t> last = s.catalogue->last_item_id(s.account->id, s.device(), err);
    if (!last) s.violation("the catalogue cannot be read: " + err);
    const std::string text = s.xml() ? "<item last_file_index=\"" + std::to_string(*last) + "\"/>"
                                     : "last file index: " + std::to_string(*last);
    std::string coded;
    // This reply is coded with the login key first and then sent as one plain string, unlike the
    // chunked reports of the other requests.
    if (encrypt_params(text, coded, false, *s.login_enc) <= 0) s.violation("a reply that cannot be coded");
    w.put_plain(coded);
    log_event("operation", "last file index " + std::to_string(*last));
}

// 33 and 68 ask for a check, 34 and 69 for a cancel, as serve_integrity_list tells them apart.
bool is_integrity_code(int code) { return code == 33 || code == 68 || code == 34 || code == 69; }

namespace {

// Checks that every version of the account can be read back: its piece list
// decodes and each piece's ciphertext lies inside its chunk file.
std::string integrity_report(OpSession &s) {
    // Walks devices, items and versions, trashed items included, and compares recorded positions
    // with file sizes. The ciphertext is not read, so changed bytes inside a file of sufficient
    // length do not show up.
    std::string err;
    std::vector<std::string> devices;
    if (!s.catalogue->stored_devices(s.account->id, devices, err)) return "the server cannot read its catalogue\n";
    size_t versions = 0, damaged = 0;
    std::string named;
    for (const std::string &device : devices) {
        const std::string vdir = versions_dir(s.cfg->root, s.account->id, device);
        std::vector<ItemRow> items;
        if (!s.catalogue->items_under(s.account->id, device, "/", items, err)) return "the server cannot read its catalogue\n";
        for (const ItemRow &it : items) {
            std::vector<VersionRow> rows;
            if (it.is_dir || !s.catalogue->versions_of(it.id, rows, err)) continue;
            for (const VersionRow &v : rows) {
                ++versions;
                std::vector<Piece> pieces;
                std::string why;
                if (!load_piece_list(vdir, v.id, pieces, why)) {
                    why = "its piece list cannot be read";
                } else {
                    for (const Piece &p : pieces) {
                        struct stat st {};
                        // A piece with source 0 lies in the version's own chunk file, any other
                        // source in that of an earlier receiver: for version 12, source 0 means
                        // file 12 and source 7 means file 7.
                        const int64_t source = p.source ? p.source : v.id;
                        // The file must reach the end of the piece: offset 4096 with length 512
                        // needs at least 4608 bytes. One bad piece settles the version, which
                        // therefore counts once however many pieces are affected.
                        if (stat(chunk_file_path(vdir, source).c_str(), &st) != 0 ||
                            st.st_size < p.data_offset + p.cipher_len) {
                            why = "stored chunks are missing";
                            break;
                        }
                    }
                }
                if (why.empty()) continue;
                // Counting goes on past the limit while the naming stops: with 130 damaged
                // versions the total says 130 and the first 100 are listed.
                if (++damaged <= k_damaged_named_max)
                    named += "damaged: " + it.path + " version " + std::to_string(v.number) + " (" + why + ")\n";
            }
        }
    }
    return std::to_string(versions) + " versions checked, " + std::to_string(damaged) + " damaged\n" + named;
}

} // namespace

void serve_integrity_list(OpSession &s, int code) {
    OpWire w = s.wire();
    std::vector<std::string> users;
    for (int32_t n = w.get_int(); n != -1; n = w.get_int())
        users.push_back(w.get_plain(n, "integrity list"));
    const bool cancel = code == 34 || code == 69;
    // An empty list stands for the login's own account. Names of other accounts get a refusal line
    // each, so one foreign name does not stop the rest of the request.
    if (users.empty()) users.push_back(s.account->user);
    std::string report;
    for (const std::string &u : users) {
        if (u != s.account->user) {
            report += "integrity check of " + u + ": not permitted for this login\n";
        } else if (cancel) {
            // A check runs inside the session that asked for it and is over
            // when its report is sent: there is never one to cancel.
            report += "integrity check of " + u + ": none is running\n";
        } else {
            report += "integrity check of " + u + ": " + integrity_report(s);
        }
    }
    w.put_plain(report);
    log_event("operation", std::string(cancel ? "integrity cancel for " : "integrity check for ") +
                               std::to_string(users.size()) + " names");
}

} // namespace vomra::vomrad
