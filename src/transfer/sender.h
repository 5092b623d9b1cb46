// The sender of a backup: for each file the server asks for, the stored
// version's block list is read, the local file searched for those blocks and
// the rest sent as coded chunks.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

struct file_list;

// Item flag word that follows an index: protocol 29 reads the shortint
// flags (with 0x800 a basis-type byte, with 0x1000 a vstring into `xname`);
// protocol 28 and earlier read nothing and answer 0x18000. Items without the
// transfer bit are echoed at once to `f_out` (when it is not negative).
int read_item_attrs(int f_in, int f_out, int ndx, unsigned char &basis_type, std::string &xname);

// Index, and with protocol 29 the flags, the basis-type byte and the name.
void write_ndx_and_attrs(int f_out, int ndx, int iflags, unsigned char basis_type, const std::string &xname);

// The user name, compressed and encrypted with the login key: int coded
// length, the coded bytes, int compressed length.
void handshaking_at_client(int f);

// The sender loop; returns after the final end of phase.
void send_files(file_list &flist, int f_out, int f_in);

// Seconds * 1000000000 + microseconds of now.
int64_t get_timebased_index();

} // namespace vomra
