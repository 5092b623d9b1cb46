// Intake of the raw command line before option parsing: the scan for the
// options that must be known early, and the UTF-8 argument file that can
// replace the whole command line.
#pragma once

#include <string>
#include <vector>

namespace vomra {

// What the raw scan found.
struct RawScan {
    int nArgReadFromFile = 0;    // 1: the arguments come from "--utf8-cmd"
    std::string utf8filepath;
    std::string passwd;          // "--password-file" value
    std::string pvtkey;          // "--pvt-key" value
    int ntoencryptstr = 0;       // 0 none, 1 "--string-encode", 2 "--psd-enc"
    std::string enc_input;       // value of the encoding option
    std::string out_filepath;    // "--out-file" value
    std::string encrypt_pwd_user; // "--user" value
};

// Scans every argument (the program name included) with prefix comparisons.
// Sets opt.decode_input_param and opt.command_event2_call as it goes. Bad
// values print their usage line and end the process with 0; "/h" prints the
// help and ends with 0.
RawScan load_utf8_params(const std::vector<std::string> &args);

// Largest argument file accepted, and most entries taken from it (program
// name included).
inline constexpr long k_argfile_max = 20480;
inline constexpr size_t k_argfile_max_entries = 100;

// Replaces the command line by the lines of the argument file named in `scan`;
// the values of the real command line that the scan kept are appended. Ends
// the process with 0 and a message when the file is missing, unreadable,
// empty or too large.
std::vector<std::string> read_argument_file(const RawScan &scan, const std::string &exe_name);

// The entries of an argument file's text (after its byte-order mark), with
// `exe_name` as entry 0.
std::vector<std::string> split_argument_text(const std::string &text, const std::string &exe_name);

} // namespace vomra
