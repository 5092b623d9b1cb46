// The "--files-from" lists of the list-driven operations, read whole: how
// the file turned out (each operation reports the failures with texts of
// its own) and its lines.
//
// A byte-order mark at the start is skipped: EF BB BF, FE FF, or 00 00 and
// two more bytes. Lines end at line feeds; a carriage return cuts its line
// (at the first one, or at the last one for the lists that say so); empty
// lines are left out.
#pragma once

#include <string>
#include <vector>

namespace vomra {

enum class ListStatus {
    ok,
    absent,      // it cannot be examined (does not exist, ...)
    not_regular, // it is not a regular file
    empty,       // it holds no byte
    one_byte,    // it holds a single byte
    cannot_open,
    cannot_read,
};

struct ListFile {
    ListStatus status = ListStatus::ok;
    std::string text; // the content after the byte-order mark (status ok or one_byte)
};

// Reads the list `path`.
ListFile read_list_file(const std::string &path);

// Tests replace the reader to produce the states a real file cannot (a
// file that opens but cannot be read); nullptr restores it.
void set_list_reader_for_tests(ListFile (*reader)(const std::string &path));

enum class CarriageReturn { cuts_at_first, cuts_at_last };

// The non-empty lines of `text`.
std::vector<std::string> list_lines(const std::string &text, CarriageReturn cr = CarriageReturn::cuts_at_first);

// `lines` with each line longer than `piece` characters split into pieces of
// at most that many (a list read through a fixed buffer).
std::vector<std::string> in_pieces(const std::vector<std::string> &lines, size_t piece);

// A four-character line tag such as "--F=", compared without regard to case.
bool has_tag(const std::string &line, const char *tag);

} // namespace vomra
