// The operation table and the item operations with a list of their own:
// attributes and share ids from a list, orientation records, one share id.
#include "operations.h"

#include <vector>

#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "session.h"
#include "transfer.h"
#include "vlog.h"

namespace vomra::vomrad {

// Both login keys must be set, and they must outlive the result, which keeps references to them.
// Each call starts with record and byte counts of zero, so a handler takes one wire and keeps it
// for the whole request.
OpWire OpSession::wire() const { return OpWire(fd, *login_enc, *login_dec, violation); }

ItemTree OpSession::tree() const {
    ItemTree t(*catalogue, cfg->root, account->id, device());
    t.checkpoint = checkpoint;
    return t;
}

const std::string &OpSession::device() const {
    // The method returns a reference, so the empty case needs a string that outlives the call.
    static const std::string none;
    return args ? args->transfer.device : none;
}

bool OpSession::xml() const { return args && args->xml_output; }

std::optional<std::string> arg_value(const RemoteArgs &args, std::string_view name) {
    // The "=" belongs to the match, so "share-id" does not find "--share-id2=5". For
    // "--share-id=42" the head is 11 characters long and the rest, "42", is returned.
    // "--share-id=" gives an empty string, which differs from nothing, and the first match wins.
    const std::string head = "--" + std::string(name) + "=";
    for (const std::string &a : args.argv) {
        // Arguments after "." are not searched, even when they look like options.
        if (a == ".") break;
        if (a.compare(0, head.size(), head) == 0) return a.substr(head.size());
    }
    return std::nullopt;
}

std::string reply_text(std::string text) {
    if (text.size() > k_reply_text_max) text.resize(k_reply_text_max);
    return text;
}

namespace {

// The share access of the request: "--share-access=SA:VALUE" carries VALUE.
std::optional<std::string> share_access(const RemoteArgs &args) {
    std::optional<std::string> v = arg_value(args, "share-access");
    // Only a leading "SA:" is removed: "SA:rw" gives "rw", and a value without it passes
    // unchanged. A missing option stays nullopt, which the handlers take as no access to set.
    if (v && v->rfind("SA:", 0) == 0) v->erase(0, 3);
    return v;
}

std::string xml_attr(const std::string &v) { return replace_items_for_xml(v); }

// The item a listed path names below the remote path.
std::string listed_item(const OpSession &s, const std::string &listed) {
    return item_path_of(base_of_remote_path(s.args->remote_path), listed);
}

// The failure is recognised by the wording of its reason. If that wording changes, reply_changes
// would treat a catalogue failure as one refused item and carry on with the list.
bool catalogue_failure(const TreeResult &r) { return r.reason.rfind("the catalogue", 0) == 0; }

// One reply line of a list of item changes.
struct ChangeReply {
    const char *what;      // "orientation", ... (text form)
    const char *attribute; // XML attribute of the value ("" none)
};

std::string change_line(const OpSession &s, const ChangeReply &c, const TreeResult &r, const std::string &shown,
                        const std::string &value) {
    if (s.xml()) {
        if (!r.ok)
            return reply_text("<item op_status=\"failed\" desc=\"" + xml_attr(r.reason) + "\" fname=\"" +
                              xml_attr(shown) + "\"/>");
        std::string line = "<item op_status=\"success\" fname=\"" + xml_attr(shown) + "\"";
        // An empty attribute name leaves the value out. With "share_id", path "/a" and value "7",
        // the line is <item op_status="success" fname="/a" share_id="7"/>.
        if (*c.attribute) line += std::string(" ") + c.attribute + "=\"" + xml_attr(value) + "\"";
        return reply_text(line + "/>");
    }
    if (!r.ok) return reply_text(std::string("@ERROR: failed to set ") + c.what + " of " + shown + ", reason: " + r.reason);
    return reply_text(std::string(c.what) + " set: " + shown);
}

// Reads framed records of `fields` strings each up to the int -1; a field
// that does not decrypt leaves its record empty.
std::vector<std::vector<std::string>> read_records(OpWire &w, size_t fields, const char *what) {
    std::vector<std::vector<std::string>> out;
    while (true) {
        int32_t n = w.get_int();
        // The end mark counts only where a record would start. A -1 in the place of a later
        // field's length reaches get_framed and is a violation.
        if (n == -1) break;
        std::vector<std::string> rec;
        bool good = true;
        for (size_t i = 0; i < fields; ++i) {
            // The first field's length is the int already read above, so only the later fields
            // read one.
            if (i) n = w.get_int();
            std::optional<std::string> f = w.get_framed(n, what);
            // A bad field does not stop the loop: the record's other fields must still be taken
            // off the wire, or the next length would be read from the middle of a record.
            good = good && f.has_value();
            rec.push_back(f.value_or(""));
        }
        // The empty record keeps its place in the list, so reply_changes can send a refusal for it
        // in the order the client sent its records.
        if (!good) rec.clear();
        out.push_back(std::move(rec));
    }
    return out;
}

// Sends the reply lines of a list of changes; a catalogue failure ends the
// replies with "@ERROR:RD" (the client stops reading them). Then int 0.
void reply_changes(OpSession &s, OpWire &w, const std::vector<std::vector<std::string>> &records,
                   const ChangeReply &c, const std::function<TreeResult(const std::vector<std::string> &)> &apply) {
    size_t done = 0, failed = 0;
    for (const std::vector<std::string> &rec : records) {
        if (rec.empty()) {
            w.put_text_line(change_line(s, c, TreeResult{false, "the record cannot be decrypted", "", {}}, "", ""));
            ++failed;
            continue;
        }
        const TreeResult r = apply(rec);
        // The reason goes to the log, and the client gets a general text instead. The remaining
        // records are not applied, changes already made are not undone here, and the failing
        // record enters neither count.
        if (catalogue_failure(r)) {
            log_event("error", r.reason);
            w.put_text_line("@ERROR:RD the server cannot change its catalogue");
            break;
        }
        // The path the tree reports is shown when there is one, else the path as the client sent
        // it. The second field is the value for the XML attribute.
        w.put_text_line(change_line(s, c, r, r.path.empty() ? rec[0] : r.path, rec.size() > 1 ? rec[1] : ""));
        // Both operands are size_t variables, so the conditional names the counter itself and the
        // increment changes it.
        ++(r.ok ? done : failed);
    }
    w.put_int(0);
    log_event("operation", std::string(c.what) + ": " + std::to_string(done) + " set, " + std::to_string(failed) +
                               " refused");
}

} // namespace

void serve_attribute_list(OpSession &s) {
    const bool share = s.args->op_name == "--share-id2";
    OpWire w = s.wire();
    // The whole list is read before the first change, so a violation in the middle of it ends the
    // session with no item touched.
    const auto records = read_records(w, 2, share ? "share-id record" : "attribute record");
    ItemTree tree = s.tree();
    const std::optional<std::string> access = share_access(*s.args);
    const ChangeReply c = share ? ChangeReply{"share information", "share_id"} : ChangeReply{"orientation", "attrib_ornt"};
    reply_changes(s, w, records, c, [&](const std::vector<std::string> &rec) {
        const std::string path = listed_item(s, rec[0]);
        TreeResult r = tree.set_text(path, share ? ItemText::share_id : ItemText::ornt, rec[1]);
        // The access is set only once the share id has been, and its result replaces the first
        // one, so a record is reported as set only when both changes succeeded.
        if (r.ok && share && access) r = tree.set_text(path, ItemText::share_access, *access);
        return r;
    });
}

void serve_orientation_list(OpSession &s) {
    OpWire w = s.wire();
    const auto records = read_records(w, 4, "orientation record");
    ItemTree tree = s.tree();
    // Indexes up to 3 are valid because read_records fills four fields and reply_changes does not
    // pass on a record it had to empty.
    reply_changes(s, w, records, ChangeReply{"orientation information", ""}, [&](const std::vector<std::string> &rec) {
        return tree.set_orientation(listed_item(s, rec[0]), rec[1], rec[2], rec[3]);
    });
}

void serve_share_id(OpSession &s) {
    OpWire w = s.wire();
    // Nothing is read from the client here: the id and the item both come from the arguments. A
    // missing option is handed on as an empty id.
    const std::string id = arg_value(*s.args, "share-id").value_or("");
    const std::string path = base_of_remote_path(s.args->remote_path);
    ItemTree tree = s.tree();
    TreeResult r = tree.set_text(path == "/" ? std::string() : path, ItemText::share_id, id);
    const std::optional<std::string> access = share_access(*s.args);
    if (r.ok && access) r = tree.set_text(path, ItemText::share_access, *access);
    log_event("operation", "share " + path + ": " + (r.ok ? "done" : r.reason));
    if (!r.ok) {
        // The client tells the outcomes apart by the first int: -1 announces an error line, while
        // a success starts with the length of its text.
        w.put_int(-1);
        w.put_text_line(reply_text("@ERROR: failed to share " + (r.path.empty() ? path : r.path) + ", reason: " + r.reason));
        return;
    }
    const std::string text = s.xml() ? "<item op_status=\"success\" share_id=\"" + xml_attr(id) + "\" fname=\"" +
                                           xml_attr(r.path) + "\"/>"
                                     : "share id " + id + " set: " + r.path;
    std::string coded;
    // The text form is coded here and sent with put_plain, because put_prefixed would add the
    // prefix that marks an error text.
    if (encrypt_params(reply_text(text), coded, true, *s.login_enc) <= 0) s.violation("a reply that cannot be coded");
    w.put_plain(coded);
}

OpHandler operation_handler(const std::string &op_name) {
    // Names must match exactly, so the order of the rows does not matter. Some handlers serve
    // several options; serve_attribute_list, for one, looks at op_name again to tell which was
    // asked for.
    static const std::pair<const char *, OpHandler> table[] = {
        {"--attrib-ornt2", serve_attribute_list},
        {"--share-id2", serve_attribute_list},
        {"--attrib-ornt3", serve_orientation_list},
        {"--share-id", serve_share_id},
        {"--items-status3", serve_item_status},
        {"--sync-check", serve_sync_check},
        {"--mdt-check", serve_links},
        {"--create-link", serve_links},
        {"--checksum-check", serve_checksum_check},
        {"--verify-files2", serve_verify_files},
        {"--verify-files3", serve_verify_files},
        {"--fileindex-last", serve_last_file_index},
        {"--list-device", serve_device_list},
        {"--device-update", serve_device_update},
        {"--devicelist-recreate", serve_device_list_rebuild},
    };
    for (const auto &[name, h] : table)
        if (op_name == name) return h;
    // Callers must test for nullptr before calling the result.
    return nullptr;
}

} // namespace vomra::vomrad
