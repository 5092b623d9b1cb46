// Settings of one vomrad run, filled from its command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vomra::vomrad {

inline constexpr int k_default_protocol = 29;
inline constexpr int k_default_session_timeout = 60;
inline constexpr int k_default_max_sessions = 64;
inline constexpr int k_default_session_wait = 5;

// Faults the server can be told to make, for the client's fault tests. Each
// applies once per session, to the file named in the knob or, without a
// name, to the first file it can apply to.
enum class Fault {
    wrong_checksum, // restore: the transfer checksum of a file is wrong
    corrupt_chunk,  // restore: one chunk's ciphertext is damaged (the checksum covers the stored bytes)
    bad_position,   // restore, delta: a positioning token names a block outside the list
    extra_chunk,    // restore, whole file: one chunk more than the header announced
    bad_index,      // backup: a request for an index outside the file list
    bad_header,     // backup or restore: a block-list header with a strong-checksum length of 17
    close_mid_file, // backup or restore: the server closes the connection inside a file
    reset_mid_file, // backup or restore: the server resets the connection inside a file
    hold,           // backup: before requesting the file, restore: before answering for it, wait until
                    // ROOT/release exists (then remove it)
    disk_full,      // backup: storing the file's chunks fails as on a full disk (ENOSPC)
    // Item changes (trash, removal, links): the session process is killed
    // (SIGKILL) at that point, as a crash or a power cut would stop it.
    stop_before_commit, // once the catalogue changes are made, before they are committed
    stop_after_commit,  // after the commit, before the stored chunks of removed versions are freed
};

// The file a held backup waits for, in the server's root folder.
inline constexpr const char *k_release_name = "release";

// Which transfers a knob applies to.
enum class FaultScope { both, backup, restore };

struct FaultKnob {
    Fault kind;
    std::string file; // item path ("/a/b") or base name; "" : the first file
    FaultScope scope = FaultScope::both;
};

// True when the knob applies to the item `path` (its file names that path
// or its base name, or the knob names no file).
inline bool fault_names(const FaultKnob &k, const std::string &path) {
    if (k.file.empty() || k.file == path) return true;
    const size_t slash = path.rfind('/');
    return k.file == (slash == std::string::npos ? path : path.substr(slash + 1));
}

// "--fault" values: the kind's name, optionally ":" and the file. The two
// kinds of both directions may be limited to one with the prefix "backup-"
// or "restore-".
bool parse_fault(const std::string &text, FaultKnob &out);

struct ServerConfig {
    std::string root;                                // the server folder: catalogue, log, store
    std::string listen = "127.0.0.1";                // address to bind
    int port = -1;                                   // 0: any free port (announced on stdout)
    int session_timeout = k_default_session_timeout; // seconds a session may wait for its peer
    int max_sessions = k_default_max_sessions;       // sessions served at once
    int session_wait = k_default_session_wait;       // seconds a connection waits for a free session
    std::string drive_root;                          // where the drives of store hand-overs are
                                                     // attached ("" none: hand-overs are refused)

    // Test settings: make the server produce the replies a client must handle.
    int announce_version = k_default_protocol; // version in the server greeting
    bool re_send = false;                      // "@RE-SEND" before the challenge
    std::optional<std::string> error_reply;    // "@ERROR: TEXT" instead of the challenge
    bool exit_reply = false;                   // "@VOMRAD: EXIT" instead of the challenge
    std::vector<std::string> motd;             // message lines before the challenge
    bool encrypt_status_lines = false;         // status lines go out encrypted (message pair)
    std::vector<FaultKnob> faults;             // "--fault"
};

} // namespace vomra::vomrad
