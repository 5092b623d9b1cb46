// Item changes made inside the session: a new folder ("--create-dir") and a
// rename ("--old-path"/"--new-path"). The server answers each with one line:
// encrypted with the login pair (text form of a framed ciphertext, at most
// 5120 bytes) for a new folder, plain (at most 4096 bytes) for a rename. A
// line starting with "@ERROR:" goes to FERROR, any other to FINFO (inside
// "<tree>" lines with "--xml-output" and "--web-res"); the run ends with 0.
// A rename the server carried out moves the local version stamp along.
#pragma once

#include "session/clientserver.h"

namespace vomra {

[[noreturn]] int create_dir_reply(const OpenSession &session);
[[noreturn]] int rename_reply(const OpenSession &session);

} // namespace vomra
