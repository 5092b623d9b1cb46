// The option table and its parser. The table is data: each row names the long
// option, its letter, its kind, the settings member it fills and a value.
// parse_arguments runs popt over it, applies the per-option handling and the
// checks after the loop, chooses the operation code, opens the files-from
// list and leaves only the path arguments.
#pragma once

#include <string>
#include <vector>

#include "util/settings.h"

namespace vomra {

enum class OptKind {
    Flag,   // no argument; sets its member to 1, or returns its value as a code
    Value,  // no argument; stores its value into its member
    String, // takes a text; the member holds it; a non-zero value is a code
    Int,    // takes a decimal int
    Real,   // takes a real number
};

struct OptionRow {
    const char *long_name;
    char short_name;
    OptKind kind;
    int Settings::*int_member;
    OptText Settings::*text_member;
    double Settings::*real_member;
    int value;
};

// Codes that options return to parse_arguments for special handling.
enum OptCode : int {
    OPT_FILELIST_B = 74,
    OPT_FILELIST_A = 106,
    OPT_VERBOSE = 118,
    OPT_CLIENT_VERSION = 1000,
    OPT_DAEMON = 1001,
    OPT_SENDER = 1002,
    OPT_CHMOD = 1013,
    OPT_PASSWORD_FILE = 1018,
    OPT_SERVER = 1020,
    OPT_PVT_KEY = 1021,
    OPT_BW_FILE = 1022,
    OPT_CHK_CANCEL = 1023,
    OPT_TEMP = 1024,
    OPT_FILES_FROM = 1025,
    OPT_SAVE_EVENT = 1027,
    OPT_OUT_FILE = 1028,
    OPT_O = 1029,
    OPT_E = 1030,
    OPT_PORTABLE_DEST = 1031,
};

// The 264 entries of the option table (without popt's end entry).
const std::vector<OptionRow> &option_table();

// Parses `args` (program name first) into the settings record. On success
// returns true and leaves the program name followed by the path arguments in
// `args`. On failure returns false with a message in err_buf. Usage and
// combination failures end the process themselves.
bool parse_arguments(std::vector<std::string> &args, bool frommain);

// Message of the last parsing failure (at most 200 bytes).
extern std::string err_buf;

// "--temp", "--save-event" and "--out-file": the directories along the value
// are created below "/" (the process changes there first); with `whole_path`
// the last element is a directory too, else it is a file name. Returns the
// normalised value in absolute form, so that later use finds what was made.
// A creation failure other than "permission denied" or "already exists"
// prints "@ERROR: unable to create %s path. reason: %s\n" and exits with 0.
std::string make_directory_value(const std::string &value, const char *option_name, bool whole_path);

// Reports a parsing failure on FERROR ("vomra: %s") and pauses 20 ms.
void option_error();

// The help text and the version banner on a channel.
void usage(int channel);
void print_vomra_version(int channel);
std::string usage_text();

// Always succeeds and fills nothing.
int get_hardware_address(std::string &);

} // namespace vomra
