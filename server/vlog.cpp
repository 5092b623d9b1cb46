/*
 * Formats events as escaped, tab-separated lines and appends them to a log file, and converts
 * string lists to and from JSON arrays. Both logging calls build their text through append_line,
 * which also feeds the optional in-memory capture, and then hand it to write_lines. The descriptor
 * and the capture are per-process globals: logging does nothing until log_open succeeds, and the
 * capture receives lines only while the log is open. The JSON functions and parse_log_line use
 * none of that state.
 */
#include "vlog.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace vomra::vomrad {

namespace {

// -1 means closed; log_event and log_events test for it before doing any work.
int log_fd = -1;

// Holds whole lines only: a line that would push text past max is left out entirely and counted in
// dropped.
struct Capture {
    bool on = false;
    size_t max = 0;
    std::string text;
    size_t dropped = 0;
};
Capture capture;

// Takes an unsigned char so that bytes from 0x80 on, negative where char is signed, do not compare
// as below 0x20.
bool is_control(unsigned char c) {
    return c < 0x20 || c == 0x7F;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point up to 0x10FFFF that is not a surrogate; the decoder checks this before
// calling. For example 0xE9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3
// A9.
void append_utf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

bool log_open(const std::string &root) {
    // Closing first keeps a repeated call from leaking the earlier descriptor. If the open then
    // fails, log_fd is -1 and logging is off.
    log_close();
    const std::string path = root + "/" + k_log_name;
    // O_NOFOLLOW makes the open fail when the log name itself is a symbolic link. O_CLOEXEC closes
    // the descriptor on exec, while a plain fork still inherits it.
    log_fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    return log_fd >= 0;
}

void log_close() {
    if (log_fd >= 0) close(log_fd);
    log_fd = -1;
}

void log_capture_start(size_t max) {
    // Starting again discards the text and the dropped count of an earlier capture.
    capture = Capture{};
    capture.on = true;
    capture.max = max;
}

std::string log_captured() {
    if (!capture.dropped) return capture.text;
    return capture.text + "(" + std::to_string(capture.dropped) + " more lines are in the server log)\n";
}

std::string escape_log_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (is_control(c)) {
            // Room for the backslash, the x, two hex digits and the terminating NUL; a tab becomes
            // \x09.
            char buf[5];
            snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

namespace {

// One log line, kept by the session's capture too.
void append_line(std::string &out, std::string_view kind, std::string_view text, time_t now, long pid) {
    char stamp[32];
    struct tm tm {};
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::string line = stamp;
    line += '\t';
    line += std::to_string(pid);
    line += '\t';
    // Escaping both fields keeps a tab inside them from adding a field, which parse_log_line
    // relies on when it splits at the first three tabs.
    line += escape_log_text(kind);
    line += '\t';
    line += escape_log_text(text);
    line += '\n';
    if (capture.on) {
        // A line that fits exactly is kept: with max 100 and 90 bytes held, a 10-byte line goes in
        // and an 11-byte one is counted as dropped.
        if (capture.text.size() + line.size() <= capture.max)
            capture.text += line;
        else
            ++capture.dropped;
    }
    out += line;
}

// One write of whole lines: O_APPEND keeps concurrent writers' lines whole.
void write_lines(const std::string &lines) {
    const char *p = lines.data();
    size_t left = lines.size();
    while (left) {
        // write may accept only part of the buffer, so the loop goes on from the first unwritten
        // byte; an interrupted call is simply repeated.
        ssize_t n = write(log_fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // a full disk loses log lines, never the session
        p += n;
        left -= static_cast<size_t>(n);
    }
}

// Checked after a line is added, so a batch can exceed this by part of its last line, but a line
// is never split between batches.
constexpr size_t k_lines_per_write = 64 * 1024;

} // namespace

void log_event(std::string_view kind, std::string_view text) {
    if (log_fd < 0) return;
    std::string line;
    append_line(line, kind, text, time(nullptr), static_cast<long>(getpid()));
    write_lines(line);
}

void log_events(std::string_view kind, const std::vector<std::string> &texts) {
    if (log_fd < 0 || texts.empty()) return;
    // Time and pid are read once, so the lines of one call share the same stamp. The pid is read
    // per call rather than cached, so a forked process logs its own.
    const time_t now = time(nullptr);
    const long pid = static_cast<long>(getpid());
    std::string lines;
    for (const std::string &text : texts) {
        append_line(lines, kind, text, now, pid);
        if (lines.size() >= k_lines_per_write) {
            write_lines(lines);
            lines.clear();
        }
    }
    // Writes the remainder; when the last line has just triggered a flush, lines is empty and this
    // does nothing.
    write_lines(lines);
}

std::string encode_json_string_array(const std::vector<std::string> &items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += '"';
        for (unsigned char c : items[i]) {
            switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (is_control(c)) {
                    char buf[7];
                    snprintf(buf, sizeof buf, "\\u%04X", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
            }
        }
        out += '"';
    }
    out += ']';
    return out;
}

// A single forward pass in which i is the next unread byte. Each read is preceded by a bounds
// check, so i never passes text.size() and the subtractions text.size() - i cannot wrap.
std::optional<std::vector<std::string>> decode_json_string_array(std::string_view text) {
    std::vector<std::string> items;
    size_t i = 0;
    auto at_end = [&] { return i >= text.size(); };
    if (at_end() || text[i++] != '[') return std::nullopt;
    // The empty array is settled here, because the loop below demands a string after each comma
    // and so rejects ["a",].
    if (!at_end() && text[i] == ']') return ++i == text.size() ? std::optional(items) : std::nullopt;
    while (true) {
        if (at_end() || text[i++] != '"') return std::nullopt;
        std::string item;
        while (true) {
            if (at_end()) return std::nullopt;
            char c = text[i++];
            if (c == '"') break;
            // Raw bytes below 0x20 must arrive escaped; a raw 0x7F is accepted, although the
            // encoder escapes it.
            if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
            if (c != '\\') {
                item += c;
                continue;
            }
            if (at_end()) return std::nullopt;
            char e = text[i++];
            switch (e) {
            case '"':
                item += '"';
                break;
            case '\\':
                item += '\\';
                break;
            case '/':
                item += '/';
                break;
            case 'b':
                item += '\b';
                break;
            case 'f':
                item += '\f';
                break;
            case 'n':
                item += '\n';
                break;
            case 'r':
                item += '\r';
                break;
            case 't':
                item += '\t';
                break;
            case 'u': {
                auto hex4 = [&](unsigned &v) {
                    if (text.size() - i < 4) return false;
                    v = 0;
                    for (int k = 0; k < 4; ++k) {
                        int h = hex_value(text[i++]);
                        if (h < 0) return false;
                        v = v * 16 + static_cast<unsigned>(h);
                    }
                    return true;
                };
                unsigned cp = 0;
                if (!hex4(cp)) return std::nullopt;
                // A low surrogate is valid only after a high one, where the branch below consumes
                // it.
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) { // a surrogate pair
                    unsigned lo = 0;
                    if (text.size() - i < 2 || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
                    i += 2;
                    if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                append_utf8(item, cp);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        items.push_back(std::move(item));
        if (at_end()) return std::nullopt;
        char sep = text[i++];
        if (sep == ']') break;
        if (sep != ',') return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    return items;
}

std::optional<LogLine> parse_log_line(std::string_view line) {
    size_t t1 = line.find('\t');
    if (t1 == std::string_view::npos) return std::nullopt;
    size_t t2 = line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos) return std::nullopt;
    size_t t3 = line.find('\t', t2 + 1);
    if (t3 == std::string_view::npos) return std::nullopt;
    LogLine l;
    l.time = std::string(line.substr(0, t1));
    std::string pid(line.substr(t1 + 1, t2 - t1 - 1));
    // Digits only, so no sign or blank gets through, and at most nine of them: 999999999 fits a
    // 32-bit long, so std::stol cannot throw.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos || pid.size() > 9)
        return std::nullopt;
    l.pid = std::stol(pid);
    l.kind = std::string(line.substr(t2 + 1, t3 - t2 - 1));
    // Everything after the third tab is text, further tabs included; it may be empty.
    l.text = std::string(line.substr(t3 + 1));
    return l;
}

} // namespace vomra::vomrad
