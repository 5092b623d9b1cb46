// Devices and buckets of the account.
//
//   --list-device       reply: per record int n and the framed server root,
//                       then int -3 (a bucket without a device: no line) or
//                       the framed device id, nick name, operating system,
//                       location, IP address, creation time (text), bucket
//                       type and unique id, and with --all the in-trash int;
//                       the records end with 0, or -1 / -3 and a text line
//   --create-bucket     framed server root, then as --link-bucket
//   --link-bucket       framed device id, "--os", "--location", the time
//                       (long int); reply int: -1 done (a link then sends the
//                       framed server root path), above 0 an error text
//   --nick-update,      reply int: -1 done, above 0 an error text
//   --update-uid
//   --device-update     reply int 1 and a plain message, or another int
//   --devicelist-recreate  reply: one plain string
//
// Bucket and device identifiers are a letter ("D" for the bucket type D,
// "R" for R, else "O") and a 20-digit zero-padded time-based index.
#pragma once

#include <cstdint>
#include <string>

namespace vomra {

// Seconds since 1970 times 1000000000 plus the microseconds of the current
// second; 0 when the clock cannot be read.
int64_t time_based_index();

// "D%020lld" and its kin.
std::string bucket_identifier(char letter, int64_t index);

// The identifier letter of a bucket type: "D" or "R" in either case, else "O".
char bucket_letter(const std::string &bucket_type);

// True for a letter D, R or O followed by exactly 20 digits.
bool is_bucket_identifier(const std::string &id);

void read_all_deviceid(int f);
void process_create_bucket_request(int f);
void process_nick_name_update_request(int f);
void process_update_uid_request(int f);
void set_device_details(int f_in);
void process_recreate_device_list(int f_in);

} // namespace vomra
