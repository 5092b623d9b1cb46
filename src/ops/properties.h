// Small reports on the stored items and the server: properties and existence
// status of an item, the versions of a file, quota and folder sizes, the
// quota update, the server version, the database type and corruption check,
// and the embedded-backup deletion status and indicator.
//
// Each handler reads its reply (ops/reply.h gives the element forms), prints
// its report and ends the process with 0; a reply that does not decrypt ends
// it through the exit routine after "Decryption failed" naming the handler.
#pragma once

#include <cstdint>
#include <string>

#include "session/clientserver.h"

namespace vomra {

// An item is a folder when its mode's type bits are 0x4000.
inline bool is_folder_mode(int64_t mode) { return (mode & 0xF000) == 0x4000; }

// The figures a properties reply carries.
struct ItemProperties {
    int64_t mode = 0;
    int64_t create_time = 0, access_time = 0, mod_time = 0;
    int64_t files = 0; // folders: files contained
    int64_t size = 0;
    int32_t version = 0; // "--file-status" of a file
    std::string name;    // "--file-status"
};
// The report lines of the properties of an item, for the settings' output
// form ("--xml-output", "--web-res", "--file-status").
std::string properties_report(const ItemProperties &p);

// The printed line of one version line ("TIME]REST"): an item element in
// XML, else the text row with the date written over the time.
std::string version_report_line(std::string_view line, bool xml);

[[noreturn]] int read_properties(const OpenSession &session);
[[noreturn]] int read_version_info(const OpenSession &session);
[[noreturn]] int read_account_quota(const OpenSession &session);
[[noreturn]] int update_quota_call(const OpenSession &session);
[[noreturn]] int get_server_version_details(const OpenSession &session);
[[noreturn]] int get_db_type2(const OpenSession &session);
[[noreturn]] int display_for_corrupt_db(const OpenSession &session);
[[noreturn]] int process_system_backup_delete_status_result(const OpenSession &session);
[[noreturn]] int process_system_bkp_delete_indicator(const OpenSession &session);

} // namespace vomra
