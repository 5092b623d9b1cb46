/*
 * Builds the report lines for transferred items and for items deleted, moved or copied. Both paths
 * expand a percent format through log_formatted and send the line to FCLIENT. maybe_log_item
 * filters transfer items by their flags before log_item applies the settings' format, while
 * log_delete and log_copied share log_server_item, which makes its own format, prints a header
 * before the first item of an item operation and counts items in the shared report state. Copies
 * are dropped until set_copy_operation_active turns them on.
 */
#include "report/itemlog.h"

#include <cctype>
#include <sys/stat.h>

#include "report/escape.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"

namespace vomra {

namespace {

constexpr size_t k_format_max = 4096;
bool copy_operation_active = false;

} // namespace

std::string log_formatted(const std::string &format, const file_struct &file, const std::string &hlink,
                          const std::string *item_text) {
    if (format.size() > k_format_max) {
        rprintf(FERROR, "log-format string is WAY too long!\n");
        exit_cleanup(RERR_MESSAGEIO);
    }
    // The added line feed also ends a trailing "%": it is taken as an unknown letter and copied,
    // so "50%" comes out unchanged.
    const std::string fmt = format + "\n";
    std::string out;
    for (size_t i = 0; i < fmt.size(); ++i) {
        if (fmt[i] != '%') {
            out += fmt[i];
            continue;
        }
        size_t j = i + 1;
        bool left = false;
        if (j < fmt.size() && fmt[j] == '-') {
            left = true;
            ++j;
        }
        size_t width = 0;
        while (j < fmt.size() && isdigit(static_cast<unsigned char>(fmt[j]))) {
            width = width * 10 + static_cast<size_t>(fmt[j] - '0');
            // Clamping after each digit keeps a long number from wrapping around. A clamped width
            // pads the text to k_report_max, which the size check below rejects.
            if (width > k_report_max) width = k_report_max;
            ++j;
        }
        if (j >= fmt.size()) {
            out += fmt.substr(i);
            break;
        }
        char letter = fmt[j];
        std::string text;
        switch (letter) {
        case 'n':
            text = item_text ? *item_text : f_name(file);
            if (S_ISDIR(file.mode)) text += '/';
            break;
        case 'L':
            if (!hlink.empty())
                text = " => " + hlink;
            else if (S_ISLNK(file.mode))
                text = " -> " + file.link;
            break;
        default: // an unknown letter stays as it is
            out += fmt.substr(i, j - i + 1);
            i = j;
            continue;
        }
        // The width is a minimum and never cuts: for "abc", "%6n" puts three spaces before the
        // name and "%-6n" three after it.
        if (text.size() < width) {
            std::string pad(width - text.size(), ' ');
            text = left ? text + pad : pad + text;
        }
        if (out.size() + text.size() > k_report_max - 1) {
            rprintf(FERROR, "buffer overflow expanding %%%c -- exiting\n", letter);
            exit_cleanup(RERR_MESSAGEIO);
        }
        out += text;
        i = j;
    }
    return out;
}

void log_item(int code, const file_struct &file, const stats_struct &, int, const std::string &hlink) {
    if (code == FLOG || opt.am_server) return;
    rputs(FCLIENT, log_formatted(opt.stdout_format, file, hlink));
}

void maybe_log_item(const file_struct &file, int iflags, bool itemizing, const std::string &buf) {
    if (opt.am_server) return;
    const int significant = iflags & ~(ITEM_BASIS_TYPE_FOLLOWS | ITEM_XNAME_FOLLOWS | ITEM_LOCAL_CHANGE);
    // A local change with a significant bit is reported even without itemizing: 0x4008 leaves
    // 0x0008 after the mask. 0x4000 alone leaves 0 and needs a non-empty buf.
    const bool report_it = (itemizing && (significant || !buf.empty())) ||
                           ((iflags & ITEM_LOCAL_CHANGE) && significant) || !buf.empty() ||
                           (S_ISDIR(file.mode) && significant);
    if (!report_it) return;
    stats_struct unused;
    log_item(significant ? FINFO : FCLIENT, file, unused, iflags, buf);
}

namespace {

// One deleted, moved or copied item: the item text, the header before the
// first item of an item operation, then the line on FCLIENT.
void log_server_item(const std::string &name, mode_t mode, const char *xml_op, const char *text_op) {
    // Leaving this early means a thumbnail neither triggers the header nor adds to delete_count.
    if (is_thumbnail_name(name)) return;
    const bool xml = opt.xml_output != 0;
    if (is_item_operation() && !report.item_header_shown) {
        report.item_header_shown = 1;
        if (xml) {
            if (opt.web_res) rprintf(FINFO, "<tree>\n");
        } else {
            rprintf(FINFO, "=========================\n");
            rprintf(FINFO, "| OPERATION | FILE NAME |\n");
            rprintf(FINFO, "=========================\n");
        }
    }
    file_struct file;
    file.mode = S_ISDIR(mode) ? mode : (mode | S_IFREG);
    std::string item_text;
    if (xml) {
        // A directory's "/" belongs to its name, inside the attribute value.
        std::string shown = S_ISDIR(mode) ? name + "/" : name;
        item_text = "fname=\"" + replace_items_for_xml(shown) + "\"/>";
        // Dropping the directory type keeps log_formatted from adding a second slash after the
        // closing quote.
        file.mode = S_IFREG;
    } else {
        // Here log_formatted adds the slash of a directory outside the brackets, as in "[dir]/".
        item_text = "[" + name + "]";
    }
    // The name travels as item_text, not inside the format, so a percent sign in it is not
    // expanded.
    std::string format = xml ? std::string("<item op=\"") + xml_op + "\" %n" : std::string("[") + text_op + "] %n";
    rputs(FCLIENT, log_formatted(format, file, "", &item_text));
    // Moved and copied items raise this counter too.
    report.delete_count++;
}

} // namespace

void log_delete(const std::string &name, mode_t mode) {
    if (opt.clear_items == 3)
        log_server_item(name, mode, "moved successfully", "moved successfully");
    else
        log_server_item(name, mode, "deleted", "deleted");
}

void log_copied(const std::string &name, mode_t mode) {
    if (!copy_operation_active) return;
    log_server_item(name, mode, "copied", "copied");
}

void set_copy_operation_active(bool active) { copy_operation_active = active; }

} // namespace vomra
