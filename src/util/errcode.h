// Error codes and message keys. A code meets its text only in the error table
// (errtable.cpp); call sites use these names. Codes below 256 are also exit
// codes (the process status is the code modulo 256).
#pragma once

namespace vomra {

enum Rerr : int {
    // Exit codes.
    RERR_OK = 0,
    RERR_SYNTAX = 1,       // syntax or usage error
    RERR_PROTOCOL = 2,     // protocol incompatibility
    RERR_FILESELECT = 3,   // errors selecting input/output files, dirs
    RERR_UNSUPPORTED = 4,  // requested action not supported
    RERR_STARTCLIENT = 5,  // error starting client-server protocol
    RERR_SOCKETIO = 10,    // error in socket IO
    RERR_FILEIO = 11,      // error in file IO
    RERR_STREAMIO = 12,    // error in vomra protocol data stream
    RERR_MESSAGEIO = 13,   // errors with program diagnostics
    RERR_IPC = 14,         // error in IPC code
    RERR_CRASHED = 15,     // sibling process crashed
    RERR_TERMINATED = 16,  // sibling process terminated abnormally
    RERR_SIGNAL1 = 19,     // received SIGUSR1
    RERR_SIGNAL = 20,      // received SIGINT, SIGTERM, or SIGHUP
    RERR_WAITCHILD = 21,   // waitpid() failed
    RERR_MALLOC = 22,      // error allocating core memory buffers
    RERR_PARTIAL = 23,     // some files could not be transferred
    RERR_VANISHED = 24,    // some files vanished before they could be transferred
    RERR_DEL_LIMIT = 25,   // the --max-delete limit stopped deletions
    RERR_TIMEOUT = 30,     // timeout in data send/receive
    RERR_VERSION_INFO = 31,
    RERR_AUTH_LIST = 35,
    RERR_NOT_FOUND = 36,   // operations that report "not found"
    RERR_PROPERTIES = 50,
    RERR_QUOTA = 51,       // some files could not be transferred due to quota over limit
    RERR_CMD_FAILED = 124,
    RERR_CMD_KILLED = 125,
    RERR_CMD_RUN = 126,
    RERR_CMD_NOTFOUND = 127,
    RERR_AUTH_LIST2 = 1137,

    // Operation codes of the combination check; each has its own message.
    RERR_OP_RENAME = 38,
    RERR_OP_MPC = 39,
    RERR_OP_SERVER_ADDRESS = 40,
    RERR_OP_DEFAULT_KEY = 41,
    RERR_OP_VAL_KEY = 42,
    RERR_OP_BACKUP_LOG = 47,
    RERR_OP_TRF_DOWNRATE = 48,
    RERR_OP_TRF_UPRATE = 49,
    RERR_OP_SERVER_TO_PORTABLE = 52,
    RERR_OP_PORTABLE_TO_SERVER = 53,
    RERR_OP_DELETE_ITEMS = 1041,
    RERR_OP_AUTH_LIST = 1042,
    RERR_OP_VERSION_INFO = 1043,
    RERR_OP_CALC_QUOTA = 1044,
    RERR_OP_GET_SIZE = 1045,
    RERR_OP_SEARCH = 1046,
    RERR_OP_DRY_RUN = 1047,
    RERR_OP_MAKE_CURRENT = 1107,
    RERR_OP_CREATE_DIR = 1133,
    RERR_OP_LIST_DEVICE = 1134,
    RERR_OP_COPY_WITHIN = 1135,
    RERR_OP_PROPERTIES = 1136,
    RERR_OP_ITEMS_STATUS = 1138,
    RERR_OP_SERVER_VERSION = 1141,
    RERR_OP_EVENT_MONTH = 1147,
    RERR_OP_EVENT_YEAR = 1148,
    RERR_OP_EVENTID = 1149,
    RERR_OP_SAVE_EVENT = 1150,
    RERR_OP_DELETEFROM_TRASH = 1151,
    RERR_OP_MOVETO_ORIGINAL = 1152,
    RERR_OP_CONFIG_ACCOUNT = 1153,
    RERR_OP_GET_QUOTA = 1155,
    RERR_OP_QUOTA_FROMFILE = 1156,
    RERR_OP_ATTRIB = 1159,
    RERR_OP_RENAME2 = 1160,
    RERR_OP_GET_ACCOUNT_DETAILS = 1174,
    RERR_OP_GET_SUB_ACCOUNT = 1175,
    RERR_OP_CREATE_LINK = 1176,
    RERR_OP_SNAP_SHOT = 1177,
    RERR_OP_MDT_CHECK = 1178,
    RERR_OP_NICK_UPDATE = 1179,
    RERR_OP_UPDATE_UID = 1181,

    // Message keys.
    MSG_FILES_FROM_MISSING = 1001,     // "--files-from parameter is missing.try again.\n"
    MSG_RECEIVE_SUMS_FAILED = 1004,    // "receive_sums failed\n"
    MSG_ERROR_IN_COMPRESSION = 1005,   // "error in compression\n"
    MSG_PATH_NOT_FOUND = 1022,         // "IOERROR %s, Reason: Path not Found\n"
    MSG_PATH_NOT_FOUND_SEEKID = 1182,  // "IOERROR %s$$$%s$$$%s], Reason: Path not Found\n"
    MSG_SKIP_LONG_DIR = 1023,          // "skipping long-named directory: %s\n"
    MSG_SKIP_LONG_NAME = 1091,         // "skipping overly long name: %s\n"
    MSG_SKIP_DIRECTORY = 1092,         // "skipping directory %s\n"
    MSG_LONG_NAMED_FILE = 1093,        // "cannot send long-named file %s\n"
    MSG_FILTER_TOO_MODERN = 1116,      // "filter rules are too modern for remote vomra.\n"
    MSG_PROXY_AUTH_TOO_LONG = 1058,    // "authentication information is too long\n"
    MSG_PROXY_BAD_RESPONSE = 1059,     // "bad response from proxy -- %s\n"
    MSG_PROXY_SPEC_INVALID = 1060,     // "invalid proxy specification: should be USER:PASS@HOST:PORT\n"
    MSG_SOCKOPT_TAKES_NO_VALUE = 1062, // "syntax error -- %s does not take a value\n"
    MSG_FILES_FROM_OPEN = 1066,        // "failed to open files-from file \"%s\": %s\n"
    MSG_FILES_FROM_HOST = 1069,        // "The --files-from sent to the server cannot specify a host.\n"
    MSG_FILES_FROM_REMOTE_NAME = 1070, // "Invalid --files-from remote filename\n"
    MSG_CHMOD_INVALID = 1077,          // "Invalid argument passed to --chmod (%s)\n"
    MSG_SOCKOPT_UNKNOWN = 1087,        // "Unknown socket option %s\n"
    MSG_OUT_OF_MEMORY_AT = 1099,       // "out of memory at %s(%d)\n"
    MSG_NO_FILES_FROM = 1100,          // "invalid parameter : --files-from is missing\n"
    MSG_PASS_PIPE_WRITE = 1013,        // "error in writing to pass_pipe : %s\n"
    MSG_RSH_ARGS_OVERFLOW = 1026,      // "internal: args[] overflowed in do_cmd()\n"
    MSG_DEST_MUST_BE_DIR = 1027,       // "ERROR: destination must be a directory when copying more than 1 file\n"
    MSG_DEST_OVERWRITE_NONDIR = 1028,  // "ERROR: cannot overwrite non-directory with a directory\n"
    MSG_DEST_NOT_DIR = 1029,           // "ERROR: destination path is not a directory\n"
    MSG_KEY_PIPE_OPEN = 1101,          // "failed to open pipe for reading password from child: %s\n"
    MSG_KEY_PIPE_READ = 1102,          // "Error in getting password from child : %s\n"
    MSG_OPENDIR_FAILED = 1103,         // "open directory failed for [%s]\n"
    MSG_TEMP_FILE_FAILED = 1131,       // "temporary file creation has failed.\n"
    MSG_OUT_OF_MEMORY = 1108,          // "ERROR: out of memory in %s [%s]\n"
    MSG_BUFFER_OVERFLOW = 1109,        // "ERROR: buffer overflow in %s [%s]\n"
    MSG_MERGE_NAME_OVERFLOW = 1021,    // "merge-file name overflows: %s\n"
    MSG_WRITE_FAILED = 44,             // "failed to write in file"
    MSG_DECRYPTION_FAILED = 1056,      // "decryption failed for file %s : data error : %ld\n"
    MSG_INVALID_CHK_COUNT = 1122,      // "invalid chk count %ld [%s]\n"
    MSG_INVALID_BLOCK_LENGTH = 1123,   // "invalid block length %ld [%s]\n"
    MSG_INVALID_CHK_LENGTH = 1124,     // "invalid chk length %d [%s]\n"
    MSG_INVALID_REMAINDER = 1125,      // "invalid remainder length %ld [%s]\n"
    MSG_DAEMON_WITHOUT_DAEMON = 1128,  // "Daemon option(s) used without --daemon.\n"
    MSG_DAEMON_HELP_HINT = 1129,
    MSG_COMPRESSED_LEN_NEGATIVE = 1130, // "Compressed length is less than zero\n"
    MSG_TIMEID_INVALID = 1132,         // "invalid entry for timeid\n"
    MSG_MONTH_INVALID = 1139,          // "@ERROR: invalid month\n"
    MSG_YEAR_INVALID = 1140,           // "@ERROR: invalid year\n"
    MSG_SAVE_EVENT_MISSING = 1142,     // "@ERROR: --save-event parameter is missing\n"
    MSG_EVENT_ID_INVALID = 1143,       // "@ERROR: invalid event-id\n"
    MSG_EVENT_FILE_OPEN = 1144,        // "@ERROR: unable to open file [%s] to save event details\n"
    MSG_CREATE_PATH_FAILED = 1145,     // "@ERROR: unable to create %s path. reason: %s\n"
    MSG_INVALID_PATH_PARAM = 1146,     // "@ERROR: invalid path for %s parameter\n"
};

struct RerrEntry {
    int code;
    const char *message;
};

// The table, ended by an entry with code 0 and no message.
extern const RerrEntry rerr_names[];

// The message of `code`: "syntax or usage error" for 1, else the first table
// entry with that code, or nullptr when the code has no entry.
const char *rerr_name(int code);

} // namespace vomra
