/*
 * Scans the raw command line for the options that must act before normal parsing, and builds a
 * replacement argument list from a text file. load_utf8_params runs first: it fills a RawScan and
 * sets flags in the global opt. read_argument_file then takes that RawScan, loads the file it
 * names, adds the scanned values as extra lines and passes the text to split_argument_text, which
 * yields the final entries. Bad input ends the process with status 0 instead of returning an
 * error.
 */
#include "cli/argfile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

// Longer lines of the argument file are cut to this many bytes, not rejected.
constexpr size_t k_max_line = 4095;

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not searched.
bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// The format must hold exactly one %s. Because this never returns, callers can use the checked
// value straight after the call.
[[noreturn]] void invalid_usage(const char *format, const char *option) {
    printf(format, option);
    fflush(stdout);
    exit(0);
}

// The value after "=", trimmed; nullopt when there is no "=".
std::optional<std::string> value_after_equals(const std::string &arg) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos) return std::nullopt;
    return trim(arg.substr(eq + 1));
}

// "--utf8-cmd" and "--out-file": a relative value with a "/" is taken from the
// root, then normalised.
std::string path_value(const std::string &arg, const char *option) {
    std::optional<std::string> v = value_after_equals(arg);
    if (!v || v->empty()) invalid_usage("\ninvalid usage %s: path not found\n", option);
    std::string path = *v;
    // "lists/a.txt" becomes "/lists/a.txt", while "a.txt" has no slash and stays relative. The
    // empty check above makes path[0] a real character.
    if (path.find('/') != std::string::npos && path[0] != '/') path = "/" + path;
    return clean_fname(path);
}

// Unlike path_value, this leaves a relative value as it was typed, apart from the trimming.
std::string plain_value(const std::string &arg, const char *option) {
    std::optional<std::string> v = value_after_equals(arg);
    if (!v || v->empty()) invalid_usage("\ninvalid usage %s: path not found\n", option);
    return *v;
}

} // namespace

RawScan load_utf8_params(const std::vector<std::string> &args) {
    RawScan scan;
    bool have_utf8 = false, have_passwd = false, have_pvtkey = false, have_out = false;
    for (const std::string &arg : args) {
        if (starts_with(arg, "--utf8-cmd")) {
            // The first occurrence wins. The test comes before the value is parsed, so a malformed
            // repeat is skipped without a usage error.
            if (have_utf8) continue;
            have_utf8 = true;
            scan.utf8filepath = path_value(arg, "--utf8-cmd");
            scan.nArgReadFromFile = 1;
        } else if (starts_with(arg, "--password-file")) {
            if (have_passwd) continue;
            have_passwd = true;
            scan.passwd = plain_value(arg, "--password-file");
        } else if (starts_with(arg, "--pvt-key")) {
            if (have_pvtkey) continue;
            have_pvtkey = true;
            scan.pvtkey = plain_value(arg, "--pvt-key");
        } else if (starts_with(arg, "--string-encode")) {
            size_t eq = arg.find('=');
            // ntoencryptstr is shared with "--psd-enc", so a second encoding option of either kind
            // ends in the usage message.
            if (scan.ntoencryptstr || eq == std::string::npos || trim(arg.substr(eq + 1)).empty())
                invalid_usage("\ninvalid usage %s:\n", "--string-encode");
            // The trimmed copy only serves to reject a blank value; the stored one keeps its
            // surrounding spaces.
            scan.enc_input = arg.substr(eq + 1);
            scan.ntoencryptstr = 1;
        } else if (starts_with(arg, "--psd-enc")) {
            std::optional<std::string> v = value_after_equals(arg);
            if (scan.ntoencryptstr || !v || v->empty()) invalid_usage("\ninvalid usage %s:\n", "--psd-enc");
            scan.enc_input = *v;
            scan.ntoencryptstr = 2;
        } else if (starts_with(arg, "--out-file")) {
            if (have_out) continue;
            have_out = true;
            scan.out_filepath = path_value(arg, "--out-file");
        } else if (starts_with(arg, "--encode")) {
            opt.decode_input_param = 1;
        } else if (starts_with(arg, "--event-month2") || starts_with(arg, "--event-year2")) {
            opt.command_event2_call = 1;
        } else if (arg == "/h") {
            usage(FINFO);
            exit_cleanup(0);
        } else if (starts_with(arg, "--user")) {
            size_t eq = arg.find('=');
            if (eq == std::string::npos) invalid_usage("\ninvalid usage %s:\n", "--user");
            if (eq + 1 == arg.size()) invalid_usage("\ninvalid usage %s\n", "--user");
            scan.encrypt_pwd_user += arg.substr(eq + 1);
        }
    }
    return scan;
}

std::vector<std::string> split_argument_text(const std::string &text, const std::string &exe_name) {
    std::vector<std::string> entries;
    size_t start = 0;
    while (start <= text.size() && entries.size() < k_argfile_max_entries) {
        size_t nl = text.find('\n', start);
        // The last line needs no newline: for "a\nb", nl becomes 3 and start 4, which is past the
        // size and ends the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = trim(text.substr(start, nl - start));
        start = nl + 1;
        if (line.empty()) continue;
        if (entries.empty()) {
            entries.push_back(exe_name);
            // The first line is the program itself when one name contains the other.
            if (line.find(exe_name) != std::string::npos || exe_name.find(line) != std::string::npos) continue;
        }
        if (entries.size() >= k_argfile_max_entries) break;
        if (line.size() > k_max_line) line.resize(k_max_line);
        // These lines come from the file, so the scan of the real command line has not seen them
        // and the flags must be set here.
        if (line.rfind("--encode", 0) == 0) opt.decode_input_param = 1;
        if (line.rfind("--event-month2", 0) == 0 || line.rfind("--event-year2", 0) == 0) opt.command_event2_call = 1;
        entries.push_back(std::move(line));
    }
    // Blank text still gives a list whose entry 0 is the program name.
    if (entries.empty()) entries.push_back(exe_name);
    return entries;
}

std::vector<std::string> read_argument_file(const RawScan &scan, const std::string &exe_name) {
    const std::string &path = scan.utf8filepath;
    struct stat st {};
    if (stat(path.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) invalid_usage("invalid usage %s: path not found\n", "--utf8-cmd");
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) invalid_usage("file not found : %s\n", path.c_str());
    // The size is taken from the open descriptor, so it describes the file that will be read even
    // if the path has changed since stat. Sizes from 1 to 20480 pass.
    if (fstat(fd, &st) < 0 || st.st_size < 1 || st.st_size > k_argfile_max) {
        close(fd);
        invalid_usage("Invalid parameters : %s\n", path.c_str());
    }
    skip_bom_fd(fd);
    std::string text;
    char buf[4096];
    ssize_t n;
    // The size limit is tested again here, which bounds the text if the file grows while it is
    // being read.
    while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < static_cast<size_t>(k_argfile_max))
        text.append(buf, static_cast<size_t>(n));
    close(fd);
    // The text ends at its first zero byte, as a C string would.
    if (size_t z = text.find('\0'); z != std::string::npos) text.resize(z);

    text = trim(text);
    // Each kept value becomes a line of its own, so it goes through the same splitting as the
    // file: "tool\n/src" with password file "p" becomes "tool\n/src\n--password-file=p". These
    // lines count towards k_argfile_max_entries too.
    if (!scan.passwd.empty()) text += "\n--password-file=" + scan.passwd;
    if (!scan.pvtkey.empty()) text += "\n--pvt-key=" + scan.pvtkey;
    if (!scan.enc_input.empty()) text += "\n--string-encode=" + scan.enc_input;
    if (!scan.out_filepath.empty()) text += "\n--out-file=" + scan.out_filepath;
    if (opt.decode_input_param) text += "\n--encode";
    return split_argument_text(text, exe_name);
}

} // namespace vomra
