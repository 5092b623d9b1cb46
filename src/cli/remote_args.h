// The remote argument list: the settings record turned into the argument
// vector the storage server parses as its own command line (its role, the
// operation, its parameters and the transfer switches). The session layer
// calls server_options on an empty vector, appends "." and the remote path,
// and sends every entry as one encrypted line.
#pragma once

#include <string>
#include <vector>

namespace vomra {

// Longest copy of the texts that are cut before use ("--live", "--size-limit",
// "--lower-limit", "--location", "--os", "--uid", "--uid-old", "--nick-name").
inline constexpr size_t k_remote_text_max = 70;
// Length of a server root ("--server-root") after cutting; anything else is
// refused.
inline constexpr size_t k_server_root_len = 21;
// Length of a device id ("--device-id").
inline constexpr size_t k_device_id_len = 29;
// Most letters of the switch entry ("-" followed by single letters).
inline constexpr size_t k_switch_letters_max = 4095;

// Appends the remote arguments for this session to `args`. Makes the last
// checks of option combinations that involve device, account and paging
// parameters; a failed check reports and ends the process (usage text and
// code 1, or a message on FERROR and code 0, as each check says), so nothing
// is sent. With "--merge-file" and a "--destination-file" the split parts are
// joined locally and the process ends with 0.
//
// Settings it changes persist for the rest of the process: `auth_list` 48
// becomes 21, `index_no` toggles between 0 and -1, `defaultkey` may become 5,
// cut or replaced texts stay cut or replaced, a device id is dropped with
// "--backup-log".
void server_options(std::vector<std::string> &args);

// The device number carried by a device id: the characters after the marker
// prefix up to the first occurrence of the marker group after it (the rest
// of the id when the group does not follow).
std::string device_number(const std::string &device_id);

// 1 when `text` is empty, or at most 16 characters of digits and dots; else 0.
int isValidIpAddress(const std::string &text);

// 1 when `text` is empty or made only of decimal digits; else 0.
int isnumber_str(const std::string &text);

// Joins the split parts "<dest>_0000", "<dest>_0001", ... (`count` of them)
// into `dest`, created when missing (mode 0777) and truncated when present.
// Stops at the first part that cannot be opened, read or written, after
// reporting it on FERROR. Returns 0 when every part was joined, else -1.
int copy_file_split_file(const std::string &dest, long count);

} // namespace vomra
