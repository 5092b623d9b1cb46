/*
 * Turns file-list entries into lines of text, XML or JSON and prints them in batches to the FINFO
 * output. listing_entry is the entry point for each file: it puts the header out first, has
 * listing_line derive the shared values and pick one of the three formatters, and queues the
 * result. The queue, the counters and the open <tree> element live in the single state `ls`, so
 * one listing can run at a time. The order is listing_begin, then listing_entry per file, then
 * listing_end, which writes what is still queued and closes the tree.
 */
#include "transfer/listing.h"

#include <cstdarg>
#include <cstdio>
#include <sys/stat.h>

#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "report/jwrite.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// Limits in bytes on the text gathered before a write. They are not limits on a line: one that is
// longer still goes whole into an empty buffer.
constexpr size_t k_listing_buffer = 51200;
constexpr size_t k_listing_buffer_web = 5120;
constexpr int k_listing_batch = 10;
// A whole JSON object, with its names already escaped, has to fit into this many bytes.
constexpr uint32_t k_json_line_max = 8192;
constexpr const char *k_trash_prefix = "[IN TRASH]";
// Must stay equal to the length of k_trash_prefix, since names are both compared and cut with it.
constexpr size_t k_trash_prefix_len = 10;

struct ListingState {
    bool first_seen = false;
    // Set once the <tree> header has been queued, so that listing_end knows a closing tag is due.
    bool tree_open = false;
    int printed = 0;
    // Lines queued since the last write; the header is not counted.
    int since_flush = 0;
    std::string buffer;
};
ListingState ls;

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Formats in two passes: the first only measures, the second writes into a string of exactly that
// size. A formatting error gives an empty string.
std::string format(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // Measuring uses up an argument list, so it works on a copy and leaves `ap` for the second
    // pass.
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    // The extra byte is for the terminating zero, which lands on the one std::string already keeps
    // after its text.
    if (n > 0) vsnprintf(out.data(), out.size() + 1, fmt, ap);
    va_end(ap);
    return out;
}

bool is_item_run() {
    return opt.clear_items || opt.items_status || opt.set_attrorn || opt.set_attrstar || opt.set_attrgen;
}

// A name shorter than the prefix compares as unequal, so no length check is needed first.
bool starts_with_trash(const std::string &name) {
    return name.compare(0, k_trash_prefix_len, k_trash_prefix) == 0;
}

// substr throws when the start lies beyond the end; here a string of n characters or fewer gives
// an empty result instead.
std::string tail_from(const std::string &s, size_t n) {
    return n < s.size() ? s.substr(n) : std::string();
}

// The values every form derives from one entry.
struct Derived {
    bool dir = false;
    std::string kind, plain, name, size, mtime, save_time;
};

Derived derive(const file_struct &file) {
    Derived d;
    // Either mark is enough to make the entry a directory: the mode bits or is_dir.
    d.dir = S_ISDIR(file.mode) || file.is_dir == 1;
    d.kind = d.dir ? "D" : "F";
    const std::string full = f_name(file);
    // The name loses its first character here, so "/docs/a.txt" becomes "docs/a.txt". The trash
    // tests and the XML and JSON names build on this shortened form, while the plain text form
    // prints the full one.
    d.plain = tail_from(full, 1);
    d.name = opt.b64_output ? base64_encode1(d.plain.data(), d.plain.size()) : d.plain;
    // Goes through a double, which holds whole numbers exactly up to 2^53.
    d.size = format("%.0f", static_cast<double>(file.length));
    d.mtime = timestring(file.modtime);
    d.save_time = timestring(static_cast<time_t>(file.save_time));
    return d;
}

// Without a selector: 1 when the name is in the trash. Tested on the plain
// name, so that --b64 does not hide it.
int in_trash(const Derived &d) {
    return (!d.dir && starts_with_trash(d.plain)) ? 1 : 0;
}

// The name without the trash prefix, XML-escaped; names outside the trash
// are shown whole.
std::string trash_name_xml(const Derived &d) {
    if (opt.b64_output || !starts_with_trash(d.plain)) return replace_items_for_xml(d.name);
    // The prefix is cut before escaping and one more character after it, so "[IN TRASH]/a&b"
    // becomes "/a&amp;b" and then "a&amp;b". A name that is only the prefix comes out empty.
    return tail_from(replace_items_for_xml(d.plain.substr(k_trash_prefix_len)), 1);
}

// Returns the name unescaped; json_line escapes it. A directory keeps the character after the
// prefix and a file loses it: "[IN TRASH]/a" gives "/a" for a directory and "a" for a file.
std::string trash_name_json(const Derived &d) {
    if (opt.b64_output || !starts_with_trash(d.plain)) return d.name;
    return tail_from(d.plain, d.dir ? k_trash_prefix_len : k_trash_prefix_len + 1);
}

std::string text_line(const file_struct &file, const ListingFields &f, const Derived &d, int selector) {
    const std::string shown = opt.b64_output ? d.name : f_name(file);
    const double size = static_cast<double>(file.length);
    const long ver = file.file_versions;
    std::string line;
    if (!selector) {
        if (d.dir)
            return format("[%s] [%11.0f] [%3s] [%s] %s\n", d.kind.c_str(), size, "-", d.mtime.c_str(),
                          shown.c_str());
        return format("[%s] [%11.0f] [%3ld] [%s] %s\n", d.kind.c_str(), size, ver, d.mtime.c_str(),
                      shown.c_str());
    }
    // Both forms are padded to three characters so that the columns line up: version 5 gives "[
    // 5]" and a directory "[  -]".
    std::string version = d.dir ? format("%3s", "-") : format("%3ld", ver);
    line = format("[%s] [%11.0f] [%s] [%s] [%3d] ", d.kind.c_str(), size, version.c_str(), d.mtime.c_str(),
                  file.thumb_exists);
    if (opt.attrib_display)
        line += format("[%20s] [%3s] [%30s] ", f.ornt.c_str(), f.star.c_str(), f.gen.c_str());
    line += shown;
    if (selector == 79) line += format(" [%s]", f.row_id.c_str());
    line += "\n";
    return line;
}

std::string xml_line(const file_struct &file, const ListingFields &f, const Derived &d, int selector) {
    // The strings this returns are temporaries that live until the end of the full expression, so
    // their c_str() may be passed straight to format but must not be stored.
    auto x = [](const std::string &s) { return replace_items_for_xml(s); };
    const std::string name = x(d.name);
    if (!selector) {
        if (d.dir)
            return format("<item restype=\"%s\" size=\"%s\" file_ver=\"%s\" mod_time=\"%s\" in_trash=\"%s\" "
                          "fname=\"%s\"/>\n",
                          d.kind.c_str(), d.size.c_str(), "-", d.mtime.c_str(), "0",
                          trash_name_xml(d).c_str());
        // Without a selector the trash state is worked out from the name; the selector form below
        // prints trash_flag instead.
        return format("<item restype=\"%s\" size=\"%s\" file_ver=\"%ld\" mod_time=\"%s\" in_trash=\"%d\" "
                      "fname=\"%s\"/>\n",
                      d.kind.c_str(), d.size.c_str(), static_cast<long>(file.file_versions), d.mtime.c_str(),
                      in_trash(d), trash_name_xml(d).c_str());
    }
    std::string line;
    // Both branches leave the element open, so that optional attributes can still be appended
    // before "/>" closes it.
    if (d.dir) {
        line = format(
            "<item restype=\"%s\" size=\"%s\" file_ver=\"%s\" mod_time=\"%s\" thumb=\"%ld\" "
            "attrib_ornt=\"%s\" attrib_star=\"%s\" attrib_desc=\"%s\" share_id=\"%s\" share_access=\"%s\" "
            "save_time=\"%s\" fname=\"%s\" split_backup=\"%d\"",
            d.kind.c_str(), d.size.c_str(), "-", d.mtime.c_str(), static_cast<long>(file.thumb_exists),
            x(f.ornt).c_str(), x(f.star).c_str(), x(f.gen).c_str(), x(f.share_id).c_str(),
            x(f.share_access).c_str(), d.save_time.c_str(), name.c_str(), f.split_flag);
    } else {
        line = format(
            "<item restype=\"%s\" size=\"%s\" file_ver=\"%ld\" mod_time=\"%s\" thumb=\"%ld\" "
            "in_trash=\"%ld\" share_id=\"%s\" save_time=\"%s\" chk=\"%s\" share_access=\"%s\" "
            "attrib_ornt=\"%s\" attrib_star=\"%s\" attrib_desc=\"%s\" fname=\"%s\" split_backup=\"%d\"",
            d.kind.c_str(), d.size.c_str(), static_cast<long>(file.file_versions), d.mtime.c_str(),
            static_cast<long>(file.thumb_exists), static_cast<long>(file.trash_flag), x(f.share_id).c_str(),
            d.save_time.c_str(), x(f.checksum).c_str(), x(f.share_access).c_str(), x(f.ornt).c_str(),
            x(f.star).c_str(), x(f.gen).c_str(), name.c_str(), f.split_flag);
        if (opt.web_res)
            line += format(" live_image=\"%s\" c_loc=\"%s\"", x(f.live_image).c_str(), x(f.c_loc).c_str());
    }
    if (selector == 79) line += format(" row_id=\"%s\"", x(f.row_id).c_str());
    line += "/>\n";
    return line;
}

std::string json_line(const file_struct &file, const ListingFields &f, const Derived &d, int selector) {
    auto j = [](const std::string &s) { return replace_items_for_json(s); };
    char buf[k_json_line_max];
    // The jwObj calls take no handle: the writer remembers this buffer itself, so the object must
    // be closed before another is opened. The last argument turns pretty-printing off, which keeps
    // the object on one line.
    jwOpen(buf, sizeof buf, JW_OBJECT, 0);
    jwObj_string("item restype", d.kind.c_str());
    jwObj_string("size", d.size.c_str());
    if (!selector) {
        if (d.dir) {
            jwObj_string("file_ver", "-");
            jwObj_string("mod_time", d.mtime.c_str());
            jwObj_string("in_trash", "0");
        } else {
            jwObj_int("file_ver", file.file_versions);
            jwObj_string("mod_time", d.mtime.c_str());
            jwObj_int("in_trash", file.trash_flag);
        }
        jwObj_string("fname", j(trash_name_json(d)).c_str());
    } else if (d.dir) {
        jwObj_string("file_ver", "-");
        jwObj_string("mod_time", d.mtime.c_str());
        jwObj_int("thumb", file.thumb_exists);
        jwObj_string("attrib_ornt", j(f.ornt).c_str());
        jwObj_string("attrib_star", j(f.star).c_str());
        jwObj_string("attrib_desc", j(f.gen).c_str());
        jwObj_string("share_id", j(f.share_id).c_str());
        jwObj_string("share_access", j(f.share_access).c_str());
        jwObj_string("save_time", d.save_time.c_str());
        jwObj_string("fname", j(d.name).c_str());
        jwObj_int("split_backup", f.split_flag);
    } else {
        jwObj_int("file_ver", file.file_versions);
        jwObj_string("mod_time", d.mtime.c_str());
        jwObj_int("thumb", file.thumb_exists);
        jwObj_int("in_trash", file.trash_flag);
        jwObj_string("share_id", j(f.share_id).c_str());
        jwObj_string("save_time", d.save_time.c_str());
        jwObj_string("chk", j(f.checksum).c_str());
        jwObj_string("share_access", j(f.share_access).c_str());
        jwObj_string("attrib_ornt", j(f.ornt).c_str());
        jwObj_string("attrib_star", j(f.star).c_str());
        jwObj_string("attrib_desc", j(f.gen).c_str());
        jwObj_string("fname", j(d.name).c_str());
        jwObj_int("split_backup", f.split_flag);
        if (opt.web_res) {
            jwObj_string("live_image", j(f.live_image).c_str());
            jwObj_string("c_loc", j(f.c_loc).c_str());
        }
        if (selector == 79) jwObj_string("row_id", j(f.row_id).c_str());
    }
    // The calls above are not checked one by one; the writer keeps its error, and it is picked up
    // here when the object is closed.
    int err = jwClose();
    if (err != JWRITE_OK)
        rprintf(FERROR, "Error: %s at function call %d\n", jwErrorToString(err), jwErrorPos());
    return std::string(buf) + "\n";
}

// Also restarts the batch count, so a write forced by a full buffer begins a new batch of lines.
void flush_buffer() {
    if (!ls.buffer.empty()) rputs(FINFO, ls.buffer);
    ls.buffer.clear();
    ls.since_flush = 0;
}

void add_to_buffer(const std::string &text) {
    // With the web limit of 5120, a buffer holding 5000 bytes is written out before a line of 200
    // is added, as 5200 would exceed it.
    const size_t cap = opt.web_res ? k_listing_buffer_web : k_listing_buffer;
    // Lines are never cut: a buffer that cannot take the line is written first.
    if (!ls.buffer.empty() && ls.buffer.size() + text.size() > cap) flush_buffer();
    ls.buffer += text;
}

} // namespace

// Reduces auth_list to the listing form: 0 is the short one, 21 (also chosen by 48) the detailed
// one, and 79 the detailed one with row ids. The formatters test for nonzero and for 79, so a new
// value has to be mapped here.
int listing_selector() {
    if (opt.auth_list == 79) return 79;
    if (opt.auth_list == 21 || opt.auth_list == 48) return 21;
    return 0;
}

// A listing is printed only in a dry run that has no item option set and is not a split restore.
bool listing_active() {
    return opt.dry_run && !is_item_run() && opt.split_restore != 1;
}

std::string listing_header() {
    if (!listing_active()) return {};
    // XML gets a root element only for web output; otherwise the items follow each other with
    // nothing around them.
    if (opt.xml_output) return opt.web_res ? "<tree>\n" : "";
    if (listing_selector()) {
        if (opt.attrib_display) {
            const std::string rule =
                "=============================================================================\n";
            return rule +
                   "| TYPE | SIZE | VERSION | MOD DATE-TIME | THUMBNAIL | ORNT | STAR | GEN | FILE NAME |\n" +
                   rule;
        }
        const std::string rule = "================================================================\n";
        return rule + "| TYPE | SIZE | VERSION | MOD DATE-TIME | THUMBNAIL | FILE NAME |\n" + rule;
    }
    const std::string rule = "====================================================================\n";
    return rule + "| TYPE | SIZE | VERSION | MOD DATE-TIME | TRASH | FILE NAME |\n" + rule;
}

// An empty result means the entry is not shown: it was cleared, has no name or is a thumbnail.
// When both XML and JSON are asked for, XML wins.
std::string listing_line(const file_struct &file, const ListingFields &fields) {
    if (is_cleared(file)) return {};
    const std::string full = f_name(file);
    if (full.empty() || is_thumbnail_name(full)) return {};
    const Derived d = derive(file);
    const int selector = listing_selector();
    if (opt.xml_output) return xml_line(file, fields, d, selector);
    if (opt.json_output) return json_line(file, fields, d, selector);
    return text_line(file, fields, d, selector);
}

// Text still queued from an earlier listing is dropped here, not written; listing_end is what
// writes it.
void listing_begin() {
    ls = ListingState{};
}

void listing_entry(const file_struct &file, const ListingFields &fields) {
    if (!listing_active()) return;
    // The header waits for the first entry, so a listing without entries prints none. It is queued
    // even when that first entry itself yields no line.
    if (!ls.first_seen) {
        ls.first_seen = true;
        const std::string header = listing_header();
        if (opt.xml_output && opt.web_res) ls.tree_open = true;
        if (!header.empty()) add_to_buffer(header);
    }
    const std::string line = listing_line(file, fields);
    if (line.empty()) return;
    add_to_buffer(line);
    ++ls.printed;
    // Web output is written after each line. Otherwise ten lines make a batch, unless the size
    // limit in add_to_buffer forces a write earlier.
    if (opt.web_res || ++ls.since_flush >= k_listing_batch) flush_buffer();
}

void listing_end() {
    // Must come before the closing tag, which goes straight to the output and would otherwise
    // overtake the queued lines.
    flush_buffer();
    if (ls.tree_open) rputs(FINFO, "</tree>\n");
    // The reset clears tree_open too, so a second call writes nothing.
    ls = ListingState{};
}

} // namespace vomra
