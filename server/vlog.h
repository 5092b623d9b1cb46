// The server log, DIR/vomrad.log: one event per line, appended by the
// listening process and by every session process (each line is one write on
// a descriptor opened with O_APPEND, so lines of concurrent sessions never mix).
//
// Line layout (fields separated by one tab, the line ends with a line feed):
//
//   TIME   UTC, "%Y-%m-%dT%H:%M:%SZ"
//   PID    decimal process id of the writer
//   KIND   one word: listening, session, greeting, login, argv, operation,
//          not-implemented, violation, report, exit, end, stopping, stopped,
//          error, refused (a connection or session not served, and why),
//          waiting (a connection waiting for a session slot), note
//   TEXT   the event text; bytes below 0x20 (tab and line feed included) and
//          0x7F are written as \xHH so that a line stays one line
//
// For KIND "argv" the TEXT is the decoded argument vector of the session as a
// JSON array of strings (see encode_json_string_array); the array holds no
// control byte, so it passes the escaping above unchanged.
//
// Secrets (passwords, keys, login answers) are never written to the log.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vomra::vomrad {

inline constexpr const char *k_log_name = "vomrad.log";

// Opens (creates, mode 0600) DIR/vomrad.log for appending; false with errno
// set when it cannot be opened. The descriptor is inherited by session
// processes.
bool log_open(const std::string &root);
void log_close();

// Appends one line of `kind` and `text` (escaped as above). Does nothing
// before log_open.
void log_event(std::string_view kind, std::string_view text);
// Appends one line of `kind` for each of `texts`, as log_event would, in as
// few writes as their length allows (one for up to 64 KiB of lines).
void log_events(std::string_view kind, const std::vector<std::string> &texts);

// Keeps a copy of the lines this process appends from now on (the session's
// own log), at most `max` bytes; the lines beyond are counted, not kept.
void log_capture_start(size_t max);
// The lines kept so far (and a closing line naming those that were not).
std::string log_captured();

// Escapes the bytes that would break a log line (see the layout above).
std::string escape_log_text(std::string_view text);

// JSON array of strings: "[" "s1" "," "s2" ... "]", no blanks. Inside a string
// the double quote and the backslash are escaped with a backslash; bytes below
// 0x20 and 0x7F become \u00XX (\n, \r, \t keep their short forms); bytes from
// 0x80 on pass unchanged, so UTF-8 names stay readable.
std::string encode_json_string_array(const std::vector<std::string> &items);

// Decodes a JSON array of strings as encode_json_string_array writes it (no
// blanks between the elements); every JSON string escape is understood, a \u
// code (surrogate pairs included) becomes its UTF-8 bytes. Anything else
// (other JSON values, blanks, a lone surrogate, trailing bytes) gives nothing.
std::optional<std::vector<std::string>> decode_json_string_array(std::string_view text);

// One parsed log line.
struct LogLine {
    std::string time;
    long pid = 0;
    std::string kind;
    std::string text; // still escaped
};

// Splits a log line (without its line feed) into its four fields; nothing when
// it does not have them.
std::optional<LogLine> parse_log_line(std::string_view line);

} // namespace vomra::vomrad
