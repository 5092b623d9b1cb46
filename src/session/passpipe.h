// Records on the password pipe between a batch child and its parent.
//
// Record layout:
//   length   5 bytes   ASCII decimal, zero-padded ("%05d"), 0 to 99999
//   bytes    length    the payload
//
// The child's login writes the private key (only with "--pvt-key" or
// "--main-account"), the default key and the password, each with its
// terminating zero byte (an empty password as two zero bytes). The list
// session of a restore then writes the suffixes of its list files as one
// record without a zero byte; an empty record ("00000") marks a failed list
// session.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vomra {

inline constexpr size_t k_pass_record_len_digits = 5;
inline constexpr size_t k_pass_record_max = 99999;

// The record for `bytes`; `bytes` longer than k_pass_record_max are cut.
std::string encode_pass_record(std::string_view bytes);

// The record of a login text: the text, its zero byte, and a second zero
// byte when the text is empty.
std::string encode_pass_text_record(std::string_view text);

// Reads one record from `fd` (blocking or not). Returns 1 with the payload
// in `bytes`; 0 when the descriptor holds no more data before a record
// starts; -1 when a record is cut short, its length is not five digits, or
// it is longer than `max_len` (errno: ENODATA, EPROTO or EMSGSIZE, or the
// read error).
int read_pass_record(int fd, std::string &bytes, size_t max_len);

// Writes `data` completely; false with errno set on failure.
bool write_pass_bytes(int fd, std::string_view data);

} // namespace vomra
