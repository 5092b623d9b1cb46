// The receiver of a restore: reads the server's answer to each request of
// the generator and rebuilds the file, then verifies it against the server's
// transfer checksum before it replaces anything at the destination.
//
// Answer to one request, server to client (integers little-endian):
//   int ndx, then the item flags (transfer/sender.h: read_item_attrs)
//   "--metadata-receive" only:
//     int split count, longint size, longint mtime, one int version per split
//   delta requested (want_delta 1):
//     the restore block list (transfer/sums.h: receive_sums_for_restore);
//     the client answers with int i for every block i its old copy holds
//     (never the last block) and int -2
//   whole file (want_delta 0):
//     longint checksum_seed, the block-list header (count, blength,
//     s2length, remainder), then count ints: the compressed length of each
//     coded chunk in order
//   the token stream (transfer/token.h): data tokens carry coded chunks; with
//   a delta, -(i+1) places the next chunk at the stored offset of block i;
//   the 18-byte filler chunk is skipped; 0 ends the file
//   16 bytes: the transfer checksum over the seed and every ciphertext
//
// A file is built under a temporary name beside its destination
// (".NAME.XXXXXX", owner-only until its mode is set) and renamed over the
// destination only after its checksum matched; an older local copy stays
// untouched until then. When no temporary file can be made in that
// directory, the destination itself is written (its old content copied aside
// first when it serves as the basis of a delta).
//
// A file that fails (checksum mismatch, a chunk that does not decode, a
// refused token or chunk, a token above 65536, an old copy that cannot be
// read) is reported on FINFO in phase 0 as
//   "WARNING: NAME failed verification -- update WORD.\n"
// (ERROR on FERROR in a later phase), and the run ends with code 23. WORD
// names what became of the destination:
//   discarded   the received data were thrown away; the destination is as it
//               was before (an older copy untouched, a new file not created)
//   removed     the destination itself had been partly rewritten: deleted
//   emptied     ... and its folder keeps it: cut to nothing
//   incomplete  ... and not even that was possible (reported)
// The answer is read to its end, so the other files of the run go on.
//
// Refusals (each FERROR, then the line above; ROLE is the role word):
//   "invalid block token %ld for %s: the block list has %ld blocks [ROLE]"
//       a positioning token names no block of the restore block list
//   "invalid block offset %.0f for %s [ROLE]"
//       a block (of the list or named by a token) lies before the start or
//       past the end of the file
//   "invalid data chunk %ld for %s: %ld were announced [ROLE]"
//       whole file: a chunk beyond the compressed lengths of the header
//   "invalid data chunk for %s: no block named before it [ROLE]"
//       delta: a chunk that no positioning token announced
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "transfer/checksum.h"

namespace vomra {

struct file_list;
struct file_struct;

// The receiver loop. `local_name` is the name of a single-file destination.
// Returns 0 when all phases ended, 1 when a block list could not be read.
int recv_files(int f_in, int f_out, file_list &flist, const std::optional<std::string> &local_name);

// Reads the data of one file after its answer header.
//   s, compressed_len, offset_large  the restore block list and its
//                  per-record arrays (delta), or for a whole file an empty
//                  list and the announced compressed lengths
//   fname_r, fd_r, size_r   the old local copy (fd_r -1: none)
//   fname, fd      the file being written (fd -1: the data are dropped)
//   total_size     the entry's length; nProgress the progress line kind
//   file_presence  1 when the generator asked for a delta
//   display_buf    the name shown in progress lines and messages
// Returns 1 when the file was received and its checksum matched, else 0.
int receive_data_for_restore(int f_in, int f_out, sum_struct &s, const std::string &fname_r, int fd_r,
                             int64_t size_r, const std::string &fname, int fd, int64_t total_size,
                             int nProgress, int file_presence, const std::string &display_buf,
                             const std::vector<int32_t> &compressed_len_large,
                             const std::vector<int64_t> &offset_large);

// Reads and drops the rest of one file's answer (its data tokens and
// checksum); with `file_presence` 1 it first tells the server that no block
// is held (int -2).
void discard_receive_data(int f_in, int f_out, int64_t length, int file_presence);

// --- Restore to the location a file was backed up from ("--restore-orgloc").

// The target of `sFileName` is "/" + the name, cleaned. Its parent folders
// are made when missing (not in a dry run); when that fails, `bPrintError` is cleared and,
// unless `generator_call` or the folder already exists, "permission denied
// for path [%s]" is reported. When the target exists but cannot be opened
// for reading and writing, get_fname_for_org_location_restore picks another
// name. `sRstFile` receives the target, `display_buf` the entry's name.
// `sCompName` and `sRstDstLocation` (the machine name and the destination
// kept as the restore base) do not change the target. Returns 1.
int OrgLocationRestore(const std::string &sFileName, const std::string &sCompName,
                       const std::string &sRstDstLocation, std::string &sRstFile, bool &bPrintError,
                       bool generator_call, std::string &display_buf);

// "DIR/BASE.restore.N.EXT" (or "DIR/BASE.restore.N" when the last component
// has no extension), for N = 1 .. 20: the first that does not exist or can
// be opened for reading and writing; number 20 when none can.
std::string get_fname_for_org_location_restore(const std::string &orgfname);

// Makes every missing parent folder of `fname` (mode 0777 without the umask
// bits). 0, or -1 with errno set.
int create_directory_orgloc_restore(const std::string &fname);

// Folders that a restore to the backed-up location leaves alone
// (":"-separated). No option sets them in this client; the list is empty
// unless set here.
void set_orgloc_exclusions(const std::string &folders);
// True when `filepath` is one of the excluded folders or lies below one.
// The generator neither requests nor writes such a file.
bool is_exclude_file_for_orgloc_restore(const std::string &filepath);

} // namespace vomra
