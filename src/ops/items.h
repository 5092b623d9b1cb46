// Item changes made inside the session.
//
// A new folder ("--create-dir") and a rename ("--old-path"/"--new-path"):
// the server answers each with one line: encrypted with the login pair (text
// form of a framed ciphertext, at most 5120 bytes) for a new folder, plain
// (at most 4096 bytes) for a rename. A line starting with "@ERROR:" goes to
// FERROR, any other to FINFO (inside "<tree>" lines with "--xml-output" and
// "--web-res"); the run ends with 0. A rename the server carried out moves
// the local version stamp along.
//
// Attributes and share ids from a list ("--attrib-ornt2", "--share-id2"):
// the "--files-from" lines come in pairs of a path line "--F=PATH" and a
// value line "--A=VALUE" (either order, tags in any letter case); each pair
// is sent as two framed strings. Orientation records ("--attrib-ornt3"):
// groups of four lines "--F=", "--T=", "--D=", "--L=" (path, time, details,
// location; an empty time, details or location is sent as "NA"), sent as
// four framed strings. After the records: int -1; then one text line per
// record (at most 4096 characters) with the server's verdict, and an int.
//
// One share id ("--share-id=ID" on the remote path): int n and n bytes of a
// text form (the result, on FCLIENT), or int -1 and a text line (FINFO).
//
// The handlers return when the reply is read; the dispatcher ends the run
// with 0. Undecryptable replies end the run through the exit routine.
#pragma once

#include "session/clientserver.h"

namespace vomra {

[[noreturn]] int create_dir_reply(const OpenSession &session);
[[noreturn]] int rename_reply(const OpenSession &session);

void process_ornt_set_requests(int f_in, int f_out);
void process_ornt3_set_requests(int f_in, int f_out);
void set_share_id(int f);

} // namespace vomra
