// Events: every session of an account is recorded as one event (what it did,
// when, how it ended, its log lines), and the event request lists them by
// month and year or sends one event's log.
//
// Event request (codes 6, 39; after "@VOMRAD: OK", src/ops/events.h gives
// the client's side):
//   in    int n + n bytes "MMYYYY" (":1" after it: only the events of the
//         portable store hand-over), or int 0; int n + n bytes event id, -1
//         for an empty one, or 0; int xml; int blocked-ip
//   out   only for a month above 0 or a year above 2010 (the client reads
//         nothing else); a month of 00 lists the whole year, a year of 0000
//         the current one (server's local time):
//         list      one plain string per event, oldest first, then int 0;
//                   int -1 and a plain string for a period it cannot read
//         download  the log in coded chunks (32768 plain bytes each), then
//                   int 0; int -1 and a plain string for an unknown event
#include <cstdio>
#include <ctime>
#include <openssl/rand.h>

#include "ops.h"
#include "ops/reply.h"
#include "transfer/io.h"
#include "util/errcode.h"
#include "util/util.h"
#include "vlog.h"

namespace vomra::vomrad {

namespace {

constexpr int32_t k_period_max = 64;
constexpr int32_t k_event_id_max = 256;

std::optional<std::string> read_text(const OpContext &c, int32_t n, int32_t max, const char *what) {
    if (n <= 0) return std::nullopt;
    if (n > max) c.finish(RERR_PROTOCOL, std::string("event request: ") + what + " of " + std::to_string(n) + " bytes");
    return read_sbuf(c.fd, static_cast<size_t>(n));
}

bool digits(const std::string &s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

int64_t local_time(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&tm));
}

std::string event_row(const EventRow &e, bool xml) {
    const std::string when = timestring(static_cast<time_t>(e.started));
    if (xml)
        return "<item operation=\"" + e.operation + "\" date=\"" + when + "\" eventid=\"" + e.event_id +
               "\" status=\"" + std::to_string(e.status) + "\"/>";
    return "| " + e.operation + " | " + when + " | " + e.event_id + "  ";
}

void send_error(const OpContext &c, const std::string &text) {
    write_int(c.fd, -1);
    c.send(plain_string_record(text));
}

} // namespace

std::string new_event_id() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) return std::string();
    static const char *hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool valid_event_id(const std::string &id) {
    return id.size() == 16 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool record_session_event(Catalogue &cat, int64_t account, EventRow &e, std::string &err) {
    // Operation names are option names or plain words; nothing in them needs
    // escaping in the list rows.
    for (char &ch : e.operation)
        if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == ' ')) ch = '_';
    for (int attempt = 0; attempt < 3; ++attempt) {
        e.event_id = new_event_id();
        if (e.event_id.empty()) {
            err = "no random bytes for an event id";
            return false;
        }
        if (cat.add_event(account, e, err)) return true;
    }
    return false;
}

void serve_event_request(const OpContext &c) {
    const std::optional<std::string> period = read_text(c, read_int(c.fd), k_period_max, "period");
    const int32_t id_len = read_int(c.fd);
    const std::optional<std::string> event_id = read_text(c, id_len, k_event_id_max, "event id");
    const bool xml = read_int(c.fd) != 0;
    read_int(c.fd); // "--blocked-ip": nothing here is blocked by address
    int month = 0, year = 0;
    bool portable_only = false, period_ok = false;
    if (period) {
        std::string p = *period;
        if (p.size() > 2 && p.compare(p.size() - 2, 2, ":1") == 0) {
            portable_only = true;
            p.resize(p.size() - 2);
        }
        if (p.size() == 6 && digits(p)) {
            month = std::stoi(p.substr(0, 2));
            year = std::stoi(p.substr(2, 4));
            period_ok = month <= 12;
        }
    }
    // The client reads a reply only in these cases.
    if (!(month > 0 || year > 2010)) {
        log_event("operation", "events: no period");
        c.finish(RERR_OK);
    }
    if (!period_ok) {
        send_error(c, "@ERROR: invalid month or year");
        c.finish(RERR_OK);
    }
    std::string err;
    if (event_id) {
        std::optional<EventRow> e =
            valid_event_id(*event_id) ? c.catalogue->find_event(c.account->id, *event_id, err) : std::nullopt;
        if (!err.empty()) c.catalogue_failed(err);
        if (!e) {
            send_error(c, "@ERROR: no event with the id " + (valid_event_id(*event_id) ? *event_id : std::string("given")));
            log_event("operation", "event download: unknown id");
            c.finish(RERR_OK);
        }
        ChunkPacker packer(static_cast<size_t>(k_chunk_max));
        auto flush = [&](const std::string &text) {
            if (text.empty()) return;
            std::optional<std::string> rec = coded_chunk_record(text, *c.login_enc);
            if (!rec) c.finish(RERR_PROTOCOL, "event log cannot be coded");
            c.send(*rec);
        };
        for (std::string_view line : reply_lines(e->log))
            if (std::optional<std::string> full = packer.add(line)) flush(*full);
        flush(packer.finish());
        write_int(c.fd, 0);
        log_event("operation", "event download " + e->event_id);
        c.finish(RERR_OK);
    }
    if (year == 0) {
        const time_t now = time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        year = tm.tm_year + 1900;
    }
    const int64_t from = local_time(year, month ? month : 1, 1, 0, 0, 0);
    const int64_t to = month ? local_time(month == 12 ? year + 1 : year, month == 12 ? 1 : month + 1, 1, 0, 0, 0) - 1
                             : local_time(year + 1, 1, 1, 0, 0, 0) - 1;
    std::vector<EventRow> events;
    if (!c.catalogue->events_between(c.account->id, from, to, events, err)) c.catalogue_failed(err);
    size_t listed = 0;
    for (const EventRow &e : events) {
        const bool portable = e.operation.find("portable") != std::string::npos;
        if (portable != portable_only) continue;
        c.send(plain_string_record(event_row(e, xml)));
        ++listed;
    }
    write_int(c.fd, 0);
    log_event("operation", "events of " + std::to_string(month) + "/" + std::to_string(year) + ": " +
                               std::to_string(listed));
    c.finish(RERR_OK);
}

} // namespace vomra::vomrad
