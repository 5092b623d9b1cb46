// The transfer half of the scripted client (support/vomrad_client.h): a
// backup sender and a restore receiver made of the shared encoders
// (flist_wire.h, sums.h, token.h, cipher.h) and the stream primitives, with
// every step separate so that tests can change or cut any of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protect/cipher.h"
#include "transfer/checksum.h"
#include "transfer/flist_wire.h"
#include "vomrad_client.h"

namespace vomra::test {

inline const std::string k_test_device = "1234567890";

// One entry of a scripted file list.
struct LocalEntry {
    std::string name;
    std::string content; // regular files
    bool dir = false;
    int32_t mtime = 1700000000;
    uint32_t mode = 0; // 0: S_IFREG | 0644, or S_IFDIR | 0755
    uint32_t full_mode() const;
};

// The data key of the scripted client. Any key will do: the server never
// decodes content.
const AesKey &script_data_key();

// Deterministic bytes for test files.
std::string test_bytes(size_t n, uint32_t seed);

// A transfer session: logged in, arguments accepted, the checksum seed read,
// and the server's output demultiplexed from then on (its texts reach the
// report channels).
class TransferSession {
  public:
    TransferSession(int port, const Login &login, const std::vector<std::string> &args, int version = 29);
    int fd() const { return client.fd(); }
    ScriptedClient client;
    std::string refusal; // the refusal text when the arguments were refused
    int64_t seed = 0;
};

// The argument vectors the real client sends (with the device number).
std::vector<std::string> backup_args(const std::vector<std::string> &extra = {});
std::vector<std::string> restore_args(const std::vector<std::string> &extra = {},
                                      const std::string &remote = "pelmora/");

// The names of `entries` in list order (as both sides sort them).
std::vector<std::string> sorted_names(const std::vector<LocalEntry> &entries, int protocol = 29);

// --- Backup.

std::string encode_sent_list(const std::vector<LocalEntry> &entries, int protocol = 29);
// The list, the io-error int, the end of the upload-rate records; checks the
// reply line.
void send_backup_list(TransferSession &t, const std::vector<LocalEntry> &entries, int protocol = 29);

struct BackupRequest {
    int32_t ndx = -1;
    unsigned flags = 0;
    unsigned char basis = 0x80;
    sum_struct sums; // the block list of the stored version
    int64_t seed = 0;
};
// Reads the next request; false at an end of phase (-1).
bool read_backup_request(int fd, BackupRequest &r, int protocol = 29);

// One file as the sender codes it, against the block list `sums`: every
// 32768-byte aligned block that a record matches goes as a match token with
// the echoed record, everything else as literal chunks.
struct CodedFile {
    std::string stream;                // items, end token, checksum, MD5 text
    std::vector<std::string> literals; // the ciphertexts sent, in order
    std::vector<std::string> records;  // the block records sent, in order (literal and matched)
    int matches = 0;
};
CodedFile code_backup_file(const std::string &content, const sum_struct &sums, int64_t seed, int64_t stamp);

// The user-name block (login key).
std::string user_block(const std::string &user);

// Answers every request of a backup with the files of `entries` and ends the
// run; returns the requested names in request order and what was sent.
struct BackupRun {
    std::vector<std::string> requested;
    std::map<std::string, BackupRequest> requests;
    std::map<std::string, CodedFile> sent;
};
BackupRun scripted_backup(int port, const Login &login, const std::vector<LocalEntry> &entries,
                          const std::vector<std::string> &extra_args = {});

// --- Restore and listings.

// The forwarded files-from list: coded chunks of zero-ended names, then the
// end marker.
std::string encode_names(const std::vector<std::string> &names);

// Reads a file list (and its io-error int) with the given layout.
std::vector<RecvEntry> read_file_list(int fd, const RecvLayout &layout, int32_t *io_error = nullptr);

// The restore list of a list phase: one text per list file.
std::vector<std::string> read_restore_list(int fd);

struct RestoreAnswer {
    int32_t ndx = 0;
    unsigned flags = 0;
    bool delta = false;
    sum_struct sums;                 // delta: the block list
    std::vector<int32_t> compressed; // whole file: the announced compressed lengths
    std::vector<int32_t> positions;  // delta: the positioning tokens, in order
    std::vector<std::string> chunks; // the data chunks, in order
    std::string checksum;            // the 16 bytes sent
    int64_t seed = 0;
    int32_t end_token = 0;    // 0, or the token that ended the file
    bool checksum_ok() const; // over the chunks with the seed
};
// Reads one answer after the requests went out; for a delta the client
// reports `held` (block indexes) and -2 first.
RestoreAnswer read_restore_answer(int fd, bool delta, const std::vector<int32_t> &held = {});

} // namespace vomra::test
