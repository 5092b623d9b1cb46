/*
 * Carries out the device and bucket operations on an open session: sends the request fields where
 * the operation has them, reads the reply and prints it as XML items, JSON objects or plain text.
 * The fields on the stream carry no labels, so every handler depends on reading and writing them
 * in the agreed order; one read too many or too few shifts all that follow. An int before a text
 * does double duty, as its length when positive and as a status otherwise. A field that cannot be
 * decrypted or sent ends the process, while an error text from the server is printed and the
 * handler returns.
 */
#include "ops/devices.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <sys/time.h>
#include <vector>

#include "ops/reply_forms.h"
#include "report/escape.h"
#include "report/jwrite.h"
#include "tools/json_escape.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_json_buffer = 8192;
// The largest int64_t has 19 digits, so an index always fits this width.
constexpr size_t k_identifier_digits = 20;
// Longest text of a bucket or device reply.
constexpr size_t k_device_reply_max = 16384;

bool web_tree() { return opt.xml_output && opt.web_res; }

std::string x(const std::string &v) { return replace_items_for_xml(v); }

// The code passed on is RERR_OK, so the failure shows in the FERROR text and not in that code.
// `line` is the place of the failed read.
[[noreturn]] void field_failed(int line) {
    rprintf(FERROR, "Decryption failed %s %d\n", "read_all_deviceid", line);
    exit_cleanup(RERR_OK);
}

// Takes the length from the caller because the caller may need to test that int first: in the
// device list the same int can also end the records or mark a bucket without a device.
std::string framed_field(int f, int32_t n, int line) {
    std::optional<std::string> v = read_framed_string(f, n);
    if (!v) field_failed(line);
    return *v;
}

// One record of the device list. Time and trash state are held as text too, so that "NA" can stand
// in for a missing value and both output forms treat all members alike.
struct DeviceRecord {
    std::string server_root, device_id, nick_name, os, loc, ip, bucket_ctime, bucket_type, uid, in_trash;
};

void print_json(const DeviceRecord &r) {
    char buf[k_json_buffer];
    jwOpen(buf, sizeof buf, JW_OBJECT, 1);
    const std::pair<const char *, const std::string *> members[] = {
        {"server_root", &r.server_root}, {"device_id", &r.device_id},   {"nick_name", &r.nick_name},
        {"os", &r.os},                   {"loc", &r.loc},               {"ip", &r.ip},
        {"bucket_ctime", &r.bucket_ctime}, {"bucket_type", &r.bucket_type}, {"uid", &r.uid},
        {"in_trash", &r.in_trash},
    };
    // The values are escaped so that every object parses, whatever bytes a
    // name holds.
    for (const auto &[key, value] : members)
        jwObj_string(key, json_escaped(*value).c_str());
    // Errors of the calls above surface here, with the number of the call that failed. Such an
    // object is reported and not printed, and the listing goes on with the next record.
    if (int err = jwClose()) {
        rprintf(FERROR, "Error: %s at function call %d\n", jwErrorToString(err), jwErrorPos());
        return;
    }
    rprintf(FINFO, "%s\n", buf);
}

// The bytes of a bucket or nick-name error text: prefixed ones decrypted.
std::optional<std::string> error_text(int f, int32_t n) { return read_prefixed_text(f, n, k_device_reply_max); }

[[noreturn]] void create_decrypt_failed(int line) {
    rprintf(FERROR, "decrypt_command_parameter error %s %d\n", "process_create_bucket_request", line);
    exit_cleanup(RERR_OK);
}

// The request is a fixed sequence of fields, so a field that fails to go out ends the process
// before a later one could take its place.
void send_or_fail(int f, const std::string &text, int line) {
    if (!send_framed_string(f, text)) {
        rprintf(FERROR, "%s %s %d\n", "Error in encyption", "devices", line);
        exit_cleanup(RERR_OK);
    }
}

// The reply of a nick-name or unique-id update.
void name_update_reply(int f, const std::string &item) {
    // A positive int is the length of an error text, -1 means done, and other values print
    // nothing.
    const int32_t n = read_int(f);
    if (n > 0) {
        std::optional<std::string> text = error_text(f, n);
        if (!text) {
            rprintf(FERROR, "error in decryption %s %d\n", "devices", __LINE__);
            exit_cleanup(RERR_OK);
        }
        rputs(FERROR, *text + "\n");
        return;
    }
    if (n != -1) return;
    if (web_tree()) rprintf(FINFO, "<tree>\n");
    rputs(FINFO, item);
    if (web_tree()) rprintf(FINFO, "</tree>\n");
}

} // namespace

// For second 1700000000 and microsecond 250000 the result is 1700000000000250000. Two calls within
// the same microsecond give the same index, so callers that need distinct values must keep them
// apart.
int64_t time_based_index() {
    timeval tv{};
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return static_cast<int64_t>(tv.tv_sec) * 1000000000 + static_cast<int64_t>(tv.tv_usec);
}

// Letter D with index 42 gives "D", eighteen zeros and "42". That is 21 characters and the
// terminator, well within the buffer.
std::string bucket_identifier(char letter, int64_t index) {
    char buf[32];
    snprintf(buf, sizeof buf, "%c%020lld", letter, static_cast<long long>(index));
    return buf;
}

// Only a one-character type can select D or R, so "d" gives 'D' while an empty text or "DR" gives
// 'O'. The cast to unsigned char is needed because toupper is undefined for negative values.
char bucket_letter(const std::string &bucket_type) {
    if (bucket_type.size() != 1) return 'O';
    const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(bucket_type[0])));
    return c == 'D' || c == 'R' ? c : 'O';
}

// The length test comes first, so the accesses that follow stay inside the text. A lower-case
// letter is refused here, although bucket_letter accepts one in a type.
bool is_bucket_identifier(const std::string &id) {
    if (id.size() != k_identifier_digits + 1 || (id[0] != 'D' && id[0] != 'R' && id[0] != 'O')) return false;
    return id.find_first_not_of("0123456789", 1) == std::string::npos;
}

void read_all_deviceid(int f) {
    // `records` counts every record read and decides about the tree tags; `matched` counts those
    // that pass the unique-id filter.
    size_t records = 0, matched = 0;
    int32_t n = read_int(f);
    while (n > 0) {
        DeviceRecord r;
        r.server_root = framed_field(f, n, __LINE__);
        // The opening tag waits for the first record, so an empty list prints neither this tag nor
        // the closing one.
        if (records++ == 0 && web_tree()) rprintf(FINFO, "<tree>\n");
        const int32_t m = read_int(f);
        // No further fields follow for such a bucket; the next int already belongs to the next
        // record.
        if (m == -3) {
            n = read_int(f);
            continue;
        }
        r.device_id = framed_field(f, m, __LINE__);
        // The order here is the order on the stream, and each field has its own length int in
        // front.
        std::string *fields[] = {&r.nick_name, &r.os, &r.loc, &r.ip, &r.bucket_ctime, &r.bucket_type, &r.uid};
        for (std::string *field : fields)
            *field = framed_field(f, read_int(f), __LINE__);
        // The int is read only with opt.all_search. Reading it in other runs would swallow the
        // start of the next record.
        r.in_trash = opt.all_search ? std::to_string(read_int(f)) : std::string("NA");
        // atoll gives 0 for text that is not a number, so such a time is shown as "NA", like zero
        // and negative ones.
        const long long ctime = atoll(r.bucket_ctime.c_str());
        r.bucket_ctime = ctime <= 0 ? std::string("NA") : timestring(static_cast<time_t>(ctime));
        // Read before the `continue` statements below, so that each of them returns to the loop
        // with the next record's int in `n`.
        n = read_int(f);
        if (opt.debug_request) {
            rprintf(FINFO, "device_id=\"%s\"  nick_name=\"%s\" os=\"%s\" ip=\"%s\" bucket_type=\"%s\" \n",
                    r.device_id.c_str(), replace_items_for_json(r.nick_name).c_str(),
                    replace_items_for_json(r.os).c_str(), r.ip.c_str(), r.bucket_type.c_str());
            continue;
        }
        if (opt.unique_id && x(r.uid) != *opt.unique_id) continue;
        ++matched;
        if (opt.json_output) {
            print_json(r);
            continue;
        }
        rprintf(FINFO,
                "<item server_root=\"%s\" device_id=\"%s\" nick_name=\"%s\" os=\"%s\" loc=\"%s\" ip=\"%s\" "
                "bucket_ctime=\"%s\" bucket_type=\"%s\" uid=\"%s\" in_trash=\"%s\"/>\n",
                r.server_root.c_str(), r.device_id.c_str(), x(r.nick_name).c_str(), r.os.c_str(), x(r.loc).c_str(),
                r.ip.c_str(), r.bucket_ctime.c_str(), r.bucket_type.c_str(), x(r.uid).c_str(), r.in_trash.c_str());
    }
    if (records > 0 && web_tree()) rprintf(FINFO, "</tree>\n");
    // These two end marks bring a closing text line: information for -1, an error for -3.
    if (n == -1 || n == -3) {
        std::optional<std::string> text = read_text_line(f, 5119);
        if (!text) field_failed(__LINE__);
        rputs(n == -1 ? FINFO : FERROR, *text + "\n");
    } else if (opt.unique_id && matched == 0) {
        rprintf(FINFO, "No devices found\n");
    }
}

// Serves both creating and linking a bucket; opt.create_bucket tells them apart. The same
// descriptor is written and then read, and the whole request must be out before the reply int is
// awaited.
void process_create_bucket_request(int f) {
    const char letter = bucket_letter(opt.bucket_type.value_or(""));
    std::string server_root;
    if (opt.create_bucket) {
        const int64_t index = time_based_index();
        // An index of 0 means that the clock could not be read; the process ends before any field
        // is sent.
        if (index == 0) {
            rprintf(FERROR, "%s %s %d\n", "Failed to generate bucket info", "devices", __LINE__);
            exit_cleanup(RERR_OK);
        }
        server_root = bucket_identifier(letter, index);
        send_or_fail(f, server_root, __LINE__);
    }
    // A short random wait keeps the device's identifier apart from the
    // bucket's, which was taken in the same microsecond otherwise.
    std::mt19937 random(static_cast<unsigned>(time(nullptr)));
    // The remainder is 0 to 9, so the wait is 1 to 10 milliseconds.
    msleep(static_cast<int>(random() % 10) + 1);
    const std::string device_id = bucket_identifier(letter, time_based_index() + 1);
    send_or_fail(f, device_id, __LINE__);
    // "NA" fills in for an unset option, so the number of fields stays the same.
    send_or_fail(f, opt.os_type.value_or("NA"), __LINE__);
    send_or_fail(f, opt.user_location.value_or("NA"), __LINE__);
    write_longint(f, static_cast<int64_t>(time(nullptr)));

    const int32_t r = read_int(f);
    if (r > 0) {
        std::optional<std::string> text = error_text(f, r);
        if (!text) create_decrypt_failed(__LINE__);
        rputs(FERROR, *text + "\n");
        return;
    }
    if (r != -1) return;
    if (web_tree()) rprintf(FINFO, "<tree>\n");
    const std::string nick = x(opt.nick_name.value_or(""));
    if (opt.create_bucket) {
        rprintf(FINFO, "<item status=\"%s\" device_id=\"%s\" server_root=\"%s\" nick_name=\"%s\" uid=\"%s\"/>\n",
                "success", device_id.c_str(), server_root.c_str(), nick.c_str(),
                x(opt.unique_id.value_or("")).c_str());
    } else {
        std::optional<std::string> path = read_framed_string(f, read_int(f));
        if (!path) create_decrypt_failed(__LINE__);
        // Keeps what lies between the first character and the last slash: "/abc/def" is cut to
        // "/abc" and printed as "abc". A path of "/abc" is cut to nothing and gives an empty
        // attribute.
        const size_t slash = path->rfind('/');
        if (slash != std::string::npos) path->resize(slash);
        rprintf(FINFO, "<item status=\"%s\" device_id=\"%s\" server_root=\"%s\" nick_name=\"%s\"/>\n", "success",
                device_id.c_str(), path->size() > 1 ? path->c_str() + 1 : "", nick.c_str());
    }
    if (web_tree()) rprintf(FINFO, "</tree>\n");
}

// The reply holds no name on success, so the confirmation quotes the one from the settings,
// escaped for XML.
void process_nick_name_update_request(int f) {
    name_update_reply(f, "<item status=\"success\" nick_name=\"" + x(opt.nick_name.value_or("")) +
                             "\" desc=\"nick name has been set successfully\"/>\n");
}

void process_update_uid_request(int f) {
    name_update_reply(f, "<item status=\"success\" uid=\"" + x(opt.unique_id.value_or("")) + "\" nick_name=\"" +
                             x(opt.nick_name.value_or("")) + "\" desc=\"Unique-id has been set successfully\"/>\n");
}

// Success needs both the int 1 and a readable message. Everything else falls through to the
// failure line.
void set_device_details(int f_in) {
    if (read_int(f_in) == 1) {
        std::optional<std::string> message = read_plain_string(f_in, read_int(f_in), k_device_reply_max);
        if (message) {
            rprintf(FCLIENT, "<tree message=\"%s\" desc=\"Device details updated\"/>\n", message->c_str());
            return;
        }
    }
    rprintf(FCLIENT, "Failed to update device details");
}

void process_recreate_device_list(int f_in) {
    std::optional<std::string> text = read_plain_string(f_in, read_int(f_in), k_device_reply_max);
    // The next line dereferences `text`, so this relies on malformed_reply not returning.
    if (!text) malformed_reply("process_recreate_device_list");
    rputs(FINFO, *text);
}

} // namespace vomra
