/*
 * Turns the decrypted argument entries of one session into a RemoteArgs, or into an error text
 * when an entry does not fit. parse_remote_args first finds the "." that ends the options, then
 * walks the options once, filling some fields itself and handing the rest to read_transfer_option.
 * The option names gathered on the way are matched against two tables afterwards, so the operation
 * follows from table order and not from the order in which the client sent its options.
 * option_value and has_option search the stored argv again for callers that need an option by
 * name.
 */
#include "server_args.h"

#include <string_view>

namespace vomra::vomrad {

namespace {

// The empty name fails first because front() needs at least one character. A leading "-" is
// refused as well: "---all" yields the name "-all", which is no option.
bool valid_option_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return name.front() != '-';
}

// True for an empty string too, so the caller checks first that the entry is longer than one
// character; otherwise a lone "-" would pass as a switch entry.
bool all_letters(std::string_view s) {
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// False for an empty string, unlike all_letters. A bare "-B" therefore fails here and is accepted
// afterwards as a switch entry holding the letter "B".
bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The option name of a "--NAME[=VALUE]" entry.
std::string_view option_name(std::string_view entry) {
    // The entry must have at least two characters, or substr throws. Without a "=" find gives npos
    // and the whole rest is the name; "--device-id=7" gives "device-id".
    std::string_view body = entry.substr(2);
    return body.substr(0, body.find('='));
}

// Selecting options in the order the client's dispatcher tests them, each
// with the server operation it leads to. Names match the whole option name.
struct Selector {
    const char *name;
    ServerOp op;
};
// The first row whose name was given wins, so moving a row changes the result when two of these
// options arrive together: "--search" with "--get-size" selects get-size, which stands higher.
constexpr Selector k_selectors[] = {
    {"pvtkey-validate", ServerOp::PvtKeyValidate},
    {"calc-quota", ServerOp::Other},
    {"quota-fromfile", ServerOp::Other},
    {"get-size", ServerOp::Other},
    {"update-quota", ServerOp::Other},
    {"update-quota-status", ServerOp::Other},
    {"devicelist-recreate", ServerOp::Other},
    {"share-id", ServerOp::Other},
    {"device-update", ServerOp::Other},
    {"db-type2", ServerOp::Other},
    {"corrupt-db", ServerOp::Other},
    {"server-version", ServerOp::Other},
    {"version-info", ServerOp::Other},
    {"properties", ServerOp::Other},
    {"file-status", ServerOp::Other},
    {"list-device", ServerOp::Other},
    {"search", ServerOp::Other},
    {"search4", ServerOp::Other},
    {"trf-uprate", ServerOp::Other},
    {"trf-downrate", ServerOp::Other},
    {"create-dir", ServerOp::CreateDir},
    {"create-link", ServerOp::Other},
    {"sync-check", ServerOp::Other},
    {"emb-deletestatus", ServerOp::Other},
    {"emb-deleteindicator", ServerOp::Other},
    {"mdt-check", ServerOp::Other},
    {"items-status3", ServerOp::Other},
    {"checksum-check", ServerOp::Other},
    {"snap-shot", ServerOp::Other},
    {"snap-shot2", ServerOp::Other},
    {"fileindex-last", ServerOp::Other},
    {"old-path", ServerOp::Rename},
    {"new-path", ServerOp::Rename},
    {"attrib-ornt2", ServerOp::Other},
    {"share-id2", ServerOp::Other},
    {"attrib-ornt3", ServerOp::Other},
    {"verify-files2", ServerOp::Other},
    {"verify-files3", ServerOp::Other},
    {"enum-search", ServerOp::Other},
};

// The options a transfer acts on. False (with `err`) for a value it cannot use.
bool read_transfer_option(std::string_view name, bool has_value, const std::string &value, TransferArgs &t,
                          std::string &err) {
    // Only the bare form sets a flag. "--all=1" has the right name but leaves t.all false, and no
    // error is raised for it.
    auto flag = [&](const char *n, bool &dst) {
        if (name == n && !has_value) dst = true;
    };
    flag("all", t.all);
    flag("list-only", t.list_only);
    flag("no-implied-dirs", t.no_implied_dirs);
    flag("backup-log", t.backup_log);
    flag("add-progress", t.add_progress);
    flag("type", t.type);
    flag("split-backup", t.split_fields);
    flag("metadata-send", t.split_fields);
    flag("trash", t.trash);
    static const std::pair<const char *, int> clearing[] = {
        {"delete-items", 2}, {"moveto-original", 3}, {"empty-trash", 4}, {"delete-emptyfolders", 5}};
    // The function runs once per option, so when several of these are given the last one in the
    // list decides clear_items.
    for (const auto &[n, v] : clearing)
        if (name == n && !has_value) t.clear_items = v;
    if (has_value && name == "attrib-ornt") t.attrib_ornt = value;
    if (has_value && name == "attrib-star") t.attrib_star = value;
    if (has_value && name == "attrib-desc") t.attrib_desc = value;
    if (name == "auth-list2" && !has_value) t.selector = 21;
    if (name == "auth-list4" && !has_value) t.selector = 79;
    if (name == "files-from" && has_value && value == "-") t.files_from_stream = true;
    if (name == "split-restore") {
        // The bare option arrives with an empty value and is refused here too. After this check
        // the value is one digit, so the subtraction below is exact: '2' - '0' is 2.
        if (value != "1" && value != "2") {
            err = "--split-restore must be 1 or 2";
            return false;
        }
        t.split_restore = value[0] - '0';
    }
    if (name == "device-id") {
        if (!valid_device(value)) {
            err = "invalid device id";
            return false;
        }
        t.device = value;
    }
    return true;
}

// Requests the client makes between the second and the third acceptance int.
constexpr const char *k_bucket_requests[] = {"create-bucket", "link-bucket", "nick-update", "update-uid"};

} // namespace

// With letters and digits only, the value can hold no "/" or ".", which matters because the
// session passes it to versions_dir to name a folder. An empty number fails, so a client without a
// device must leave the option out.
bool valid_device(std::string_view d) {
    if (d.empty() || d.size() > k_device_max) return false;
    for (char c : d)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

std::optional<RemoteArgs> parse_remote_args(const std::vector<std::string> &argv, std::string &err) {
    if (argv.empty()) {
        err = "empty argument list";
        return std::nullopt;
    }
    if (argv.size() > k_max_args) {
        err = "too many arguments";
        return std::nullopt;
    }
    if (argv.front() != "--server") {
        err = "the argument list does not start with --server";
        return std::nullopt;
    }
    RemoteArgs r;
    r.argv = argv;
    // argv.size() stands for "no dot found"; a real index is always smaller.
    size_t dot = argv.size();
    for (size_t i = 0; i < argv.size(); ++i)
        if (argv[i] == ".") {
            dot = i;
            break;
        }
    if (dot == argv.size()) {
        err = "no \".\" entry";
        return std::nullopt;
    }
    // With "." at index 3, five entries leave 5 - 3 = 2, the dot and its path. Six entries leave 3
    // and are refused.
    if (argv.size() - dot > 2) {
        err = "more than one path after \".\"";
        return std::nullopt;
    }
    if (dot + 1 < argv.size()) r.remote_path = argv[dot + 1];

    // These views point into the caller's argv, which outlives the call. Views into the local
    // `value` would dangle after each pass.
    std::vector<std::string_view> names;
    for (size_t i = 0; i < dot; ++i) {
        const std::string &a = argv[i];
        if (a.size() > k_max_arg_len) {
            err = "argument " + std::to_string(i + 1) + " is too long";
            return std::nullopt;
        }
        if (a.size() > 2 && a[0] == '-' && a[1] == '-') {
            std::string_view name = option_name(a);
            if (!valid_option_name(name)) {
                err = "argument " + std::to_string(i + 1) + " is not an option";
                return std::nullopt;
            }
            names.push_back(name);
            // For "--old-path=a" the name has 8 characters and the entry 12, more than 10, so the
            // value starts at index 8 + 3 = 11. "--old-path=" counts as having a value, the empty
            // one.
            const bool has_value = a.size() > name.size() + 2;
            std::string value = has_value ? a.substr(name.size() + 3) : std::string();
            if (name == "create-dir" && has_value) r.create_dir = value;
            if (name == "old-path" && has_value) r.old_path = value;
            if (name == "new-path" && has_value) r.new_path = value;
            if (name == "sender" && !has_value) r.sender = true;
            if (name == "xml-output" && !has_value) r.xml_output = true;
            if (name == "web-res" && !has_value) r.web_res = true;
            if (!read_transfer_option(name, has_value, value, r.transfer, err)) return std::nullopt;
            if (name == "files-from" && !has_value) {
                // A list on the server: its name is the next entry.
                if (i + 1 >= dot) {
                    err = "--files-from without a list name";
                    return std::nullopt;
                }
                // Steps over the list name, which is free text and would fail the option checks.
                // The bound tested above is the dot, so "." itself is not taken for a name.
                ++i;
            }
            continue;
        }
        if (a.size() > 1 && a[0] == '-' && a[1] == 'B' && all_digits(std::string_view(a).substr(2))) continue;
        // Letters other than n, r and R are accepted and ignored, so a switch entry with further
        // letters still parses.
        if (a.size() > 1 && a[0] == '-' && all_letters(std::string_view(a).substr(1))) {
            for (char c : std::string_view(a).substr(1)) {
                if (c == 'n') r.transfer.dry_run = true;
                if (c == 'r') r.transfer.recurse = true;
                if (c == 'R') r.transfer.relative = true;
            }
            continue;
        }
        err = "argument " + std::to_string(i + 1) + " is not an option";
        return std::nullopt;
    }

    auto given = [&](std::string_view n) {
        for (std::string_view x : names)
            if (x == n) return true;
        return false;
    };
    // Bucket requests are tested first and return at once, so they win over a selector such as
    // "--search" in the same list.
    for (const char *b : k_bucket_requests)
        if (given(b)) {
            r.op = ServerOp::Bucket;
            r.op_name = std::string("--") + b;
            return r;
        }
    for (const Selector &s : k_selectors)
        if (given(s.name)) {
            r.op = s.op;
            r.op_name = std::string("--") + s.name;
            break;
        }
    // A portable run only logs in: its files go to a local store.
    if (r.op == ServerOp::Transfer && given("portable")) {
        r.op = ServerOp::Portable;
        r.op_name = "--portable";
    }
    // do_create_dir dereferences create_dir without a test, so the bare option has to stop here.
    // "--create-dir=" passes with an empty path.
    if (r.op == ServerOp::CreateDir && !r.create_dir) {
        err = "--create-dir without a value";
        return std::nullopt;
    }
    return r;
}

// The "=" must come right after the name, which keeps prefixes apart: for "share-id" the entry
// "--share-id2=5" has "2" at index 10 and is skipped. An empty value comes back as "", not as
// nothing.
std::optional<std::string> option_value(const RemoteArgs &args, std::string_view name) {
    for (const std::string &a : args.argv) {
        if (a == ".") break;
        if (a.size() > name.size() + 2 && a.compare(0, 2, "--") == 0 && a.compare(2, name.size(), name) == 0 &&
            a[name.size() + 2] == '=')
            return a.substr(name.size() + 3);
    }
    return std::nullopt;
}

// The size test comes before the index: an entry that ends with the name is a match by itself, and
// only a longer one is read at the position where "=" must stand.
bool has_option(const RemoteArgs &args, std::string_view name) {
    for (const std::string &a : args.argv) {
        if (a == ".") break;
        if (a.size() >= name.size() + 2 && a.compare(0, 2, "--") == 0 && a.compare(2, name.size(), name) == 0 &&
            (a.size() == name.size() + 2 || a[name.size() + 2] == '='))
            return true;
    }
    return false;
}

} // namespace vomra::vomrad
