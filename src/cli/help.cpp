// The help text and the version banner.
#include <cstdio>
#include <string>

#include "cli/options.h"
#include "util/log.h"

namespace vomra {

namespace {

// The banner and the sentence printed below it take the name from here. The example commands and
// the note about the executable file name spell it out in their own literals, so a rename has to
// change those as well.
constexpr const char *k_program = "vomrautil";
constexpr const char *k_version = "2.0.0.1";
// Printed as it stands after "release date" in the banner. It is a separate literal and not built
// from k_version, so changing one leaves the other as it was.
constexpr const char *k_release = "[CYGWIN-1.7.7] [DEDUP] [RELEASE] [2.0.0.6] [19/SEP/2024]";
// Counted from the start of the line, indent included. An unlettered row begins with 5 spaces, so
// its synopsis can take up to 36 characters and still keep a space before the description. For
// example, "--files-from=PATH_OF_FILE_LIST_FILE" has 35 characters, which makes 40 with the indent
// and leaves 2 spaces of padding.
constexpr size_t k_description_column = 42;

// One row of the option list. The table is local to this file and only usage_text() reads it, so
// adding or removing a row changes the help but not which options the program accepts. Both texts
// must be non-null, because they are appended without a test.
struct HelpLine {
    // Only tested against zero, to choose the indent; the letter the user sees comes from the
    // synopsis. The row for "-0" holds the character '0', which is not the value 0, so it counts
    // as lettered.
    char letter; // one-letter form, or 0
    const char *synopsis;
    // Not wrapped when printed. A description that needs several lines carries its own "\n" and
    // tabs, as the "--create-bucket" row does, because padding is applied only in front of its
    // first line.
    const char *description;
};

// The synopsis of a lettered option already carries "-X, ".
const HelpLine k_help_lines[] = {
    {0, "(-h or /h) --help", "Displays the help options. -h command cannot be combined with any other commands"},
    {0, "--address=ADDRESS", "Bind address for outgoing socket to daemon"},
    {0, "--auth-list", "List the files/folders as per levels"},
    {0, "--bw-file=PATH_OF_BW_FILE", "Read bandwidth throttle value from the FILE"},
    {0, "--bwlimit=KBPS", "Limit the I/O bandwidth for kilo bytes per second"},
    {0, "--config-account", "Configure your account with encryption"},
    {0, "--create-dir=DIR_PATH", "Create a directory at server side"},
    {0, "--delete-items", "Delete file(s)/folder(s)"},
    {0, "--verify-files2", "Verify details of a file"},
    {0, "--empty-trash", "Permanently delete file(s)/folder(s) from trash"},
    {0, "--enc-type=DEFAULT",
     "Specify the type of encryption (DEFAULT or PRIVATE) you wish to configure to your account"},
    {0, "--event-month=MM", "Specify the month for events"},
    {0, "--event-year=YYYY", "Specify the year for events"},
    {0, "--eventid=EVENT_ID", "Get details for the specific event ID"},
    {0, "--get-quota", "Get information such as total quota alloted, total space used etc., for a particular account"},
    {0, "--save-event=DIR_PATH", "Destination directory for the event file download"},
    {0, "--files-from=PATH_OF_FILE_LIST_FILE", "Read the list of source-file names from FILE"},
    {'0', "-0, --from0", "All *-from/filter files are determined by null characters (0)"},
    {0, "--get-size", "Display size of the folder"},
    {0, "--getServerAddress", "Retrieve server address"},
    {'4', "-4, --ipv4", "Prefer IPv4"},
    {'6', "-6, --ipv6", "Prefer IPv6"},
    {0, "--items-status3", "File(s)/folder(s) status"},
    {0, "--list-device", "Display list of all the device(s)"},
    {0, "--moveto-original", "Move file(s)/folder(s) to original location from trash"},
    {0, "--password-file=PATH_OF_PSWD_FILE", "Read the daemon-access password from FILE"},
    {0, "--port=PORT", "Specify double-colon after every alternate port number"},
    {0, "--properties", "File/folder properties"},
    {0, "--proxy=PROX_INFO",
     "Connect the server via proxy. For example --proxy=PROX_USR:PROX_PWD@PROX_IP:PROX_PORT"},
    {0, "--pvt-key=PATH_OF_PVT_KEY_FILE", "Read the private encryption key from FILE"},
    {'r', "-r, --recursive", "Recurse into directories"},
    {'R', "-R, --relative", "Use relative path names"},
    {0, "--search", "Search for file(s)"},
    {0, "--sockopts=OPTIONS", "Specify custom TCP options"},
    {0, "--temp=PATH_OF_TEMP_DIR", "Temporary directory path"},
    {'t', "-t, --times", "Preserves the modification timestamp of the file while transfering"},
    {0, "--timeid=DATE",
     "Remember upload session with time value as reference. For example: --timeid='DD-MM-YYYY HH:MM'"},
    {0, "--trf-uprate", "Calculate the upload transfer rate"},
    {0, "--trf-downrate", "Calculate the download transfer rate"},
    {0, "--type", "Display the type (FULL/INCREMENTAL/SYNC) of upload/download"},
    {0, "--user=USERNAME", "Specify the username"},
    {'v', "-v, --verbose", "Increase the verbosity"},
    {0, "--client-version", "Display client version number"},
    {0, "--server-version", "Display server version number"},
    {0, "--version-info", "File version details"},
    {0, "--validate", "Validate your account"},
    {0, "--create-bucket",
     "Create a bucket. Different type of buckets can be created by passing \"D\",\"R\" and \"O\" values as "
     "bucket-type parameter.\n\t\t\t                  'D' stands for desktop, 'R' for Mobile, and 'O' for other "
     "applications"},
    {0, "--link bucket", "Link a bucket"},
    {0, "--list-device",
     "List all the devices in the account. Command (--all) displays all the buckets present in the account, "
     "including ones in trash)"},
    {0, "--nick-update", "Update nick name"},
    {0, "--create-chk", "Creates checksum for files/folders. User needs to pass the path of files in the file list"},
    {0, "--debug-request",
     "Display files/folders that are deleted or moved to original location with respect to index value"},
    {0, "--app-index64",
     "Display files/folders that are deleted or moved to original location with respect to index value"},
    {0, "--snap-shot",
     "Display output depending on the backed up time in the account. User needs to specify the start and end "
     "date. \n\t\t\t                  For example: --snapshot-sdate=0 --snapshot-edate=1495636096932679"},
    {0, "--folder-size", "Display the size of a folder on the particular time mentioned in the snapshot"},
    {0, "--send-chk", "Backup commands for mobile"},
    {0, "--portable", "Perform portable restores locally"},
    {0, "--server-root", "Restore data from server to portable drive. User needs to pass server root value"},
    {0, "--calc-quota", "Check quota"},
    {0, "--share-id", "Set share configuration"},
    {0, "--share-id2", "Set share configuration for multiple files"},
    {0, "--attrib", "Set attribute configuration"},
    {0, "--attrib-ornt2", "Set attribute configuration for multiple files"},
    {0, "--attrib-ornt3", "Set multiple parameters for attribute configuration"},
};

// A macro, because only string literals can be joined with their neighbours at compile time; a
// const char * could not stand inside an entry like this. No space is added at a joint, so entries
// write " " between the parts, while REMOTE "<folder>/" needs none and ends in "::home/<folder>/".
// Users type "home" as the module: rewrite_module() in the client start turns "::home/docs/" into
// "::pelmora/docs/" before the argument is parsed.
#define REMOTE "<username>@<server address>::home/"
// The examples built with this show --pvt-key even where an account does not need it; the first
// entry of k_notes tells the reader when to leave it out.
#define AUTH "--user=<username> --password-file=<password file> --pvt-key=<private key file>"
#define DEV "--device-id=<device id>"

// One example command. A null heading means the entry continues the section above it, so such
// entries must stay directly behind the one that carries the heading: "--attrib-ornt2" and
// "--attrib-ornt3" print under "Attribute configuration:" only because of their place in the
// table. The command must not be null.
struct Example {
    const char *heading;  // heading line
    const char *subhead;  // "\t--option" line before the command, or nullptr
    const char *command;  // the example command line
};

// Each example: heading, command, then " \n". Headings repeated for one
// section print once.
const Example k_examples[] = {
    {"Validate Account:", nullptr, "vomrautil --validate " AUTH " " REMOTE},
    {"Configure Account:", nullptr, "vomrautil --config-account --enc-type=DEFAULT " AUTH " " REMOTE},
    {"Get server address:", nullptr, "vomrautil --getServerAddress <username> " REMOTE},
    {"Create new device:", nullptr,
     "vomrautil --create-bucket --nick-name=<device name> --bucket-type=D --uid=<unique id> " AUTH " " REMOTE},
    {"Get device list:", nullptr, "vomrautil --list-device " AUTH " " REMOTE},
    {"Link new device to existing device:", nullptr,
     "vomrautil --link-bucket --nick-name=<device name> " DEV " --uid=<unique id> " AUTH " " REMOTE},
    {"Upload: ", nullptr, "vomrautil " AUTH " " DEV " --files-from=<file list> / " REMOTE},
    {"Download: ", nullptr, "vomrautil " AUTH " " DEV " --files-from=<file list> " REMOTE " <destination folder>"},
    {"Display files/folders level by level: ", nullptr, "vomrautil --auth-list " AUTH " " DEV " " REMOTE "<folder>/"},
    {"Search files: ", nullptr, "vomrautil --search " AUTH " " REMOTE "<folder>/"},
    {"Search file with keyword in a device: ", nullptr,
     "vomrautil --search --search-key=<keyword> " AUTH " " DEV " " REMOTE},
    {"Modify device name:", nullptr,
     "vomrautil --nick-update --nick-name=<new device name> " AUTH " " DEV " " REMOTE},
    {"Create files checksum:", nullptr, "vomrautil --create-chk --files-from=<file list> " REMOTE},
    {"Get last index value from account:", nullptr, "vomrautil --fileindex-last " AUTH " " DEV " " REMOTE},
    {"Snapshot:", nullptr,
     "vomrautil --snap-shot --snapshot-sdate=<start time> --snapshot-edate=<end time> " AUTH " " DEV " " REMOTE},
    {"Snapshot folder size:", nullptr,
     "vomrautil --snap-shot --folder-size --snapshot-edate=<end time> " AUTH " " DEV " " REMOTE "<folder>/"},
    {"Snapshot Search:", nullptr,
     "vomrautil --search --zfs-snapshot --date=<snapshot date> " AUTH " " DEV " " REMOTE "<folder>/"},
    {"Mobile Upload  (Send chk):", nullptr,
     "vomrautil --send-chk --mobile --chk=<checksum> " AUTH " " DEV " --files-from=<file list> / " REMOTE},
    {"Calc quota:", nullptr, "vomrautil --calc-quota " AUTH " " REMOTE},
    {"Version history: ", nullptr, "vomrautil --version-info " AUTH " " DEV " " REMOTE "<file path>"},
    {"items-status3: ", nullptr, "vomrautil --items-status3 " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Verify file information ", nullptr,
     "vomrautil --verify-files2 " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Delete files/folders: ", nullptr, "vomrautil --delete-items " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Move files/folders from trash to original location: ", nullptr,
     "vomrautil --moveto-original " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Delete files/folders from trash: ", nullptr,
     "vomrautil --empty-trash " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Display quota: ", nullptr, "vomrautil --get-quota " AUTH " " REMOTE},
    {"Find the details of a particular folder: ", nullptr, "vomrautil --get-size " AUTH " " DEV " " REMOTE "<folder>/"},
    {"Attribute configuration:", "\t--attrib",
     "vomrautil --attrib-ornt=<orientation> --attrib-star=<star> " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {nullptr, "\t--attrib-ornt2",
     "vomrautil --attrib-ornt2 " AUTH " " DEV " --files-from=<file list with attributes> " REMOTE},
    {nullptr, "\t--attrib-ornt3",
     "vomrautil --attrib-ornt3 " AUTH " " DEV " --files-from=<file list with attributes> " REMOTE},
    {"Share-id configuration:", "\t--share-id",
     "vomrautil --share-id=<share id> " AUTH " " DEV " " REMOTE "<file path>"},
    {nullptr, "\t--share-id2", "vomrautil --share-id2 " AUTH " " DEV " --files-from=<file list> " REMOTE},
    {"Restore to original:", nullptr,
     "vomrautil --restore-orgloc " AUTH " " DEV " --files-from=<file list> " REMOTE " /"},
    {"Calculate upload transfer rate: ", nullptr, "vomrautil --trf-uprate " AUTH " " REMOTE},
    {"Calculate download transfer rate: ", nullptr, "vomrautil --trf-downrate " AUTH " " REMOTE},
    {"Directory creation: ", nullptr, "vomrautil --create-dir=<folder path> " AUTH " " DEV " " REMOTE},
    {"Display file/folder properties: ", nullptr, "vomrautil --properties " AUTH " " DEV " " REMOTE "<file path>"},
    {"Events detail for the specified month and year: ", nullptr,
     "vomrautil --event-month=<MM> --event-year=<YYYY> " AUTH " " REMOTE},
    {"Download event details for the specified month and year :", nullptr,
     "vomrautil --eventid=<event id> --event-month=<MM> --event-year=<YYYY> --save-event=<folder> " AUTH " " REMOTE},
    {"Display version number for client:", nullptr, "vomrautil --client-version " REMOTE},
    {"Display version number for server :", nullptr, "vomrautil --server-version " AUTH " " REMOTE},
};

// Each note ends with its own "\n", and usage_text() adds the separator line. The first note is
// two adjacent literals that form one entry; a comma between them would make two notes and break
// the sentence apart.
const char *const k_notes[] = {
    "Note: (--pvt-key) parameter is optional and it is not required if you choose default encryption key during "
    "account sign up\n",
    "Note: (--no-recursive) parameter avoids checking of subfolders during file/folder uploads\n",
    "Note: (--100percent-progress) parameter displays file upload/download progress on 100 percent completion\n",
    "Note: KLQ_TEMP_DIR environment variable sets temporary directory\n",
};

// Builds the three banner lines as text without printing them, so that the help can start with the
// same lines that print_vomra_version() shows alone.
std::string version_banner() {
    // Reused for each line, so its content is appended to the result before the next snprintf
    // overwrites it. A line longer than 511 characters would be cut there and lose its closing
    // newline, which matters if k_release grows.
    char buf[512];
    std::string out;
    snprintf(buf, sizeof buf, "%s version %s release date %s\n", k_program, k_version, k_release);
    out += buf;
    // The bit widths here and in the next line are fixed literals. They are not taken from sizeof,
    // so they do not follow a change of the types in use.
    snprintf(buf, sizeof buf, "Capabilities: %d-bit files, %ssocketpairs\n", 64, "");
    out += buf;
    snprintf(buf, sizeof buf, "              %sIPv6, %d-bit system inums, %d-bit internal inums\n", "", 64, 64);
    out += buf;
    return out;
}

} // namespace

// Assembles the whole help as one string: banner, option rows, examples, then notes. It reads only
// constants of this file, so the result is the same whatever options were given, even when parsing
// or checking them has failed.
std::string usage_text() {
    std::string out = version_banner();
    out += "\n";
    out += k_program;
    out += " is a file transfer program capable of efficient remote update\n";
    out += "via a fast differencing algorithm.\n";
    out += "\n";
    out += "Options\n";
    // Rows appear in table order; nothing sorts or groups them.
    for (const HelpLine &h : k_help_lines) {
        // The two indents make the long names line up. A lettered synopsis brings "-r, " (4
        // characters) after 1 space, so "--recursive" starts after 5 characters, just like an
        // unlettered name after its 5 spaces.
        std::string line = h.letter ? std::string(" ") : std::string("     ");
        line += h.synopsis;
        // The test also guards the subtraction: the sizes are unsigned, so for a longer line the
        // difference would wrap to a huge count and append would throw. A line of 42 characters or
        // more gets no padding, and its description follows without a space.
        if (line.size() < k_description_column) line.append(k_description_column - line.size(), ' ');
        line += h.description;
        line += "\n";
        out += line;
    }
    out += "\n\nGeneral Syntax for important features:\n";
    out += "Note: 'vomrautil' is the executable file name\n\n";
    for (const Example &e : k_examples) {
        // Skipped for entries that continue a section, which is how three attribute commands share
        // one heading.
        if (e.heading) {
            out += e.heading;
            out += "\n";
        }
        if (e.subhead) {
            out += e.subhead;
            out += "\n";
        }
        // Appended without a null test, unlike the heading and the subhead.
        out += e.command;
        out += "\n";
        // The separator is a line holding one space, not an empty line. It follows each command,
        // so entries sharing a heading are set apart too.
        out += " \n";
    }
    for (const char *note : k_notes) {
        out += note;
        out += " \n";
    }
    return out;
}

// Only prints, then returns. Ending the run is left to the caller: start_client() follows it with
// exit_cleanup(RERR_SYNTAX) when the path arguments do not fit.
void usage(int channel) { rputs(channel, usage_text()); }

// Prints the same text that opens the help, so a change in version_banner() shows in both places.
void print_vomra_version(int channel) { rputs(channel, version_banner()); }

} // namespace vomra
