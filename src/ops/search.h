// Searches and snapshot listings of the stored items: a search over the
// account ("--search" family), the same at a point in time ("--timeid"), the
// snapshot listings ("--snap-shot", "--snap-shot2"), the ZFS snapshot list
// ("--zfs-snapshot-authlist", "--zfs-snapshot-authlist1") and the existence
// check of the folders a list file names ("--enum-search").
//
// A search result line is "HEAD]REST". The head holds the modification time
// in seconds since 1970, optionally a blank and a trash time, then optionally
// a blank and a save time (more than 10 digits: microseconds). In text output
// the line starts with a character of its own ("[") and the head follows it;
// the date of the head (19 characters) is written over the line from its
// second character on. In XML and JSON output the client wraps the rest in an
// item element or object; the rest carries the server's other columns and
// ends the element or object itself.
//
// Every handler ends the process: 0 normally, 36 for a folder the server
// reports as not found, the exit routine's code after a reply it cannot
// decode (ops/reply.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "session/clientserver.h"

namespace vomra {

// Plain-text room of one search chunk and of one snapshot chunk.
inline constexpr int k_search_chunk_plain_max = 327680;
inline constexpr int k_snapshot_chunk_plain_max = 163840;

// How a search prints its result lines; taken from the settings.
struct SearchForm {
    enum Mode { text, xml, json } mode = text;
    bool trash_level = false; // "--trash" with "--level": the head carries a trash time
    bool save_time = false;   // "--save-time"
    bool order = false;       // one of "--torder", "--dorder", "--lorder"
    bool dedup = false;       // one of the dedup searches
    bool attrib = false;      // "--attrib" (header of the text form)
};
SearchForm search_form();

// The output line (without its line feed) of one result line of a search;
// nothing when the line gives no output.
std::optional<std::string> format_search_line(std::string_view line, const SearchForm &form);
// The same for a search at a point in time (XML, or text rows).
std::optional<std::string> format_timeid_line(std::string_view line, bool xml);
// A snapshot line: "<item mod_time=\"DATE\"" + the rest (which closes the
// element); the time is read from the second character on. Nothing for a
// line without "]".
std::optional<std::string> format_snapshot_line(std::string_view line);

// The handlers, called by the dispatcher after the arguments are accepted.
[[noreturn]] int display_search_items(const OpenSession &session);
[[noreturn]] int display_timeid_information(const OpenSession &session);
// "--snap-shot" needs "--snapshot-sdate" and a 16-digit "--snapshot-edate"
// after it; a missing or wrong date is reported on FERROR and ends the run
// with 0. Returns 0 when the dates are usable.
int check_snapshot_dates(const OpenSession &session);
[[noreturn]] int process_snap_shot_request(const OpenSession &session);
[[noreturn]] int process_snapshot_auth_list(const OpenSession &session);
[[noreturn]] int enumerate_and_display_input_files_list(const OpenSession &session);

// The search handler the settings select: point in time with "--timeid".
[[noreturn]] int run_search(const OpenSession &session);

} // namespace vomra
