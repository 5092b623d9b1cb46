/*
 * Plays the client's side of backups and restores against a running vomrad, in steps a test can
 * call one by one. A TransferSession logs in and brings the stream to the point where lists and
 * requests flow. A backup then sends its list, answers requests that name files by their index in
 * the sorted list, and closes the phases; a restore reads lists and file answers. The steps share
 * process-wide state: the login keys, checksum_seed, opt.am_sender and a running sum that has no
 * handle. So seeds are copied out once read, and two files cannot be summed at the same time.
 */
#include "vomrad_transfer_script.h"

#include <gtest/gtest.h>
#include <memory>
#include <sys/socket.h>
#include <sys/stat.h>

#include "session/authenticate.h"
#include "transfer/flist.h"
#include "transfer/io.h"
#include "transfer/sums.h"
#include "transfer/token.h"
#include "util/settings.h"

namespace vomra::test {

// A nonzero mode is returned untouched, so it must carry its file type bits itself: `dir` with
// mode 0 gives 040755, but `dir` with mode 0700 stays 0700 and is no directory.
uint32_t LocalEntry::full_mode() const {
    if (mode) return mode;
    return dir ? (S_IFDIR | 0755) : (S_IFREG | 0644);
}

// The key is derived on the first call and kept, so ciphertexts of separate calls share one key.
// The null argument leaves out the decryption half, which nothing here needs.
const AesKey &script_data_key() {
    static AesKey key;
    if (!key.loaded()) derive_aes_keys("scripted data key", "scripted data key", &key, nullptr);
    return key;
}

// A xorshift generator gives the bytes, so a shorter result with the same seed is a prefix of a
// longer one. The + 1 keeps seed 0 from starting at 0, a state xorshift cannot leave; seed 0
// starts at x = 1, which becomes 270369 (0x42021), so the first byte is 0x21.
std::string test_bytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x & 0xFF);
    }
    return s;
}

// After a refusal the constructor returns early: `seed` stays 0 and the input is not
// demultiplexed, so a caller has to look at `refusal` before going on.
TransferSession::TransferSession(int port, const Login &login, const std::vector<std::string> &args,
                                 int version)
    : client(port) {
    client.full_login(login, false, version);
    client.send_args(args);
    refusal = client.acceptance();
    if (!refusal.empty()) return;
    // The seed comes as plain bytes ahead of the multiplexed stream. Switching the demultiplexer
    // on first would make it take the seed for a frame header.
    seed = read_longint(fd());
    io_start_multiplex_in();
    stream.protocol_version = version;
    set_checksum_protocol(version);
}

std::vector<std::string> backup_args(const std::vector<std::string> &extra) {
    std::vector<std::string> a = {"--server",      "--attrib",       "--share",
                                  "--save-time",   "-vtrR",          "-B32768",
                                  "--timeout=900", "--nick-name=NA", "--device-id=" + k_test_device,
                                  "--inplace"};
    // Extra options go in before the "." so that the "." and the path stay the last two arguments.
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(".");
    a.push_back("pelmora/");
    return a;
}

std::vector<std::string> restore_args(const std::vector<std::string> &extra, const std::string &remote) {
    std::vector<std::string> a = {
        "--server", "--sender", "--attrib",      "--share",        "--save-time",
        "-vtrR",    "-B32768",  "--timeout=900", "--nick-name=NA", "--device-id=" + k_test_device,
        "--inplace"};
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(".");
    // With an empty `remote` the vector ends at the ".", for tests that name no path.
    if (!remote.empty()) a.push_back(remote);
    return a;
}

// Sorts with the shared list code instead of a sort of its own, because the server's request
// indexes count in that order. An index taken from the order of `entries` would pick the wrong
// file.
std::vector<std::string> sorted_names(const std::vector<LocalEntry> &entries, int protocol) {
    file_list flist;
    for (size_t i = 0; i < entries.size(); ++i) {
        auto f = std::make_unique<file_struct>();
        const std::string &n = entries[i].name;
        // The split is at the last slash: "a/b/c" becomes dirname "a/b" and basename "c".
        size_t slash = n.rfind('/');
        if (slash == std::string::npos) {
            f->basename = n;
        } else {
            f->dirname = n.substr(0, slash);
            f->basename = n.substr(slash + 1);
        }
        f->mode = entries[i].full_mode();
        // The position in `entries` travels with the record through the sort and leads back to the
        // full name below.
        f->file_index = static_cast<int64_t>(i);
        flist_add(flist, std::move(f));
    }
    clean_flist(flist, 0, 0, protocol);
    std::vector<std::string> names;
    for (const file_struct *f : flist.files)
        names.push_back(entries[static_cast<size_t>(f->file_index)].name);
    return names;
}

// Entries are coded in the order given, without sorting. One EntryPrev runs through the entries
// and the list end, so the calls must stay in this order, and the login key must be set up before.
std::string encode_sent_list(const std::vector<LocalEntry> &entries, int protocol) {
    std::string out;
    EntryPrev prev;
    const SentLayout layout{protocol, false};
    for (const LocalEntry &l : entries) {
        SentEntry e;
        e.name = l.name;
        e.mode = l.full_mode();
        e.modtime = l.mtime;
        // A directory is announced with length 0 even if its `content` is filled.
        e.length = l.dir ? 0 : static_cast<int64_t>(l.content.size());
        e.top_dir = false;
        EXPECT_EQ(encode_sent_entry(out, e, prev, layout, aes_key_login_enc), WireStatus::ok);
    }
    encode_list_end(out, prev);
    return out;
}

// Blocks until the server's reply line arrives. A different reply is recorded as a test failure,
// but the function still returns normally.
void send_backup_list(TransferSession &t, const std::vector<LocalEntry> &entries, int protocol) {
    std::string bytes = encode_sent_list(entries, protocol);
    append_int32(bytes, 0);  // io-error flags
    append_int32(bytes, -1); // no upload-rate records
    write_buf(t.fd(), bytes.data(), bytes.size());
    std::string line;
    read_line(t.fd(), line, 4095);
    EXPECT_EQ(line, "bd3be0d7");
}

bool read_backup_request(int fd, BackupRequest &r, int protocol) {
    r = BackupRequest{};
    r.ndx = read_int(fd);
    if (r.ndx == -1) return false;
    // Below protocol 29 no flags are on the wire, so 0x8000 stands in for them. The basis byte
    // follows only when bit 0x800 is set, as in 0x8800; reading it otherwise would shift the
    // stream by one byte.
    r.flags = protocol >= 29 ? read_shortint(fd) : 0x8000u;
    if (r.flags & 0x800) r.basis = read_byte(fd);
    // The sender's reader skips the ints before the list up to -1.
    const int saved = opt.am_sender;
    opt.am_sender = 1;
    r.sums = receive_sums(fd);
    opt.am_sender = saved;
    // Copied at once, since checksum_seed is shared and code_backup_file overwrites it.
    r.seed = checksum_seed;
    return true;
}

// The order is coded length, ciphertext, compressed length. encode_names differs: it puts both
// lengths in front of the data.
std::string user_block(const std::string &user) {
    unsigned char coded[4196];
    int clen = 0;
    int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(user.data()),
                                  static_cast<int>(user.size()), coded, &clen, sizeof coded,
                                  aes_key_login_enc, true);
    EXPECT_GT(n, 0);
    std::string out;
    append_int32(out, n);
    out.append(reinterpret_cast<char *>(coded), static_cast<size_t>(n));
    append_int32(out, clen);
    return out;
}

// Cuts the content into 32768-byte blocks: 70000 bytes give 32768, 32768 and 4464. The running sum
// covers the ciphertext of literal blocks only, while the MD5 covers the whole plain content,
// matched blocks included. Empty content skips the loop and yields just the end token, the digest
// and the MD5 text.
CodedFile code_backup_file(const std::string &content, const sum_struct &sums, int64_t seed, int64_t stamp) {
    CodedFile cf;
    checksum_seed = seed;
    sum_init(static_cast<int32_t>(seed));
    // Exactly 32768 bytes is still one block without a record; its compressed length follows as a
    // bare int instead. One byte more and the literals carry records.
    const bool records = content.size() > 32768;
    int64_t literal_total = 0, cipher_total = 0;
    for (size_t p = 0; p < content.size(); p += 32768) {
        const std::string block = content.substr(p, 32768);
        const int32_t len = static_cast<int32_t>(block.size());
        const uint32_t s1 = get_checksum1(block.data(), len);
        char s2[16];
        get_checksum2(block.data(), len, s2);
        int32_t found = -1;
        // The first stored record with equal length and both sums equal wins, wherever it lies in
        // the old file. A short last block can therefore match only a record of the same short
        // length.
        for (size_t i = 0; i < sums.sums.size() && found < 0; ++i) {
            const sum_buf &b = sums.sums[i];
            if (b.len == len && b.sum1 == s1 && memcmp(b.sum2, s2, 16) == 0) found = static_cast<int32_t>(i);
        }
        if (found >= 0) {
            encode_token(cf.stream, found);
            sum_buf rec = sums.sums[static_cast<size_t>(found)];
            // The echoed record keeps its stored values but takes the block's place in the new
            // file: old block 0 found again as the second block goes out with offset 32768.
            rec.offset = static_cast<int64_t>(p);
            std::string r;
            encode_block_record(r, rec);
            cf.stream += r;
            cf.records.push_back(r);
            ++cf.matches;
            continue;
        }
        unsigned char coded[65536];
        int clen = 0;
        const int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(block.data()), len, coded,
                                            &clen, sizeof coded, script_data_key(), true);
        EXPECT_GT(n, 0);
        sum_update(reinterpret_cast<const char *>(coded), static_cast<size_t>(n));
        encode_data_token(cf.stream, coded, static_cast<size_t>(n));
        cf.literals.emplace_back(reinterpret_cast<char *>(coded), static_cast<size_t>(n));
        if (records) {
            sum_buf rec;
            fill_info(block.data(), coded, len, clen, n, cipher_total, rec, static_cast<int64_t>(p),
                      literal_total, stamp);
            std::string r;
            encode_block_record(r, rec);
            cf.stream += r;
            cf.records.push_back(r);
        } else {
            append_int32(cf.stream, clen);
        }
    }
    // Block indexes start at 0, so -1 cannot be mistaken for a match.
    encode_token(cf.stream, -1);
    char digest[16];
    sum_end(digest);
    cf.stream.append(digest, 16);
    const std::string md5 = str2md5(content.data(), content.size());
    append_int32(cf.stream, static_cast<int32_t>(md5.size()));
    cf.stream += md5;
    return cf;
}

// Answers requests until the server has ended three phases with -1. A file requested twice appears
// twice in `requested`, but `requests` and `sent` keep the last round only.
BackupRun scripted_backup(int port, const Login &login, const std::vector<LocalEntry> &entries,
                          const std::vector<std::string> &extra_args) {
    BackupRun run;
    TransferSession t(port, login, backup_args(extra_args));
    EXPECT_EQ(t.refusal, "");
    send_backup_list(t, entries);
    const std::vector<std::string> names = sorted_names(entries);
    std::map<std::string, const LocalEntry *> by_name;
    for (const LocalEntry &e : entries)
        by_name[e.name] = &e;
    int phase = 0;
    bool user_due = true;
    int64_t stamp = 1700000000000000;
    while (true) {
        BackupRequest r;
        if (!read_backup_request(t.fd(), r)) {
            // The -1 is echoed and the next phase starts with the user block due again. The third
            // one (phase becomes 3) leaves the loop.
            write_int(t.fd(), -1);
            user_due = true;
            if (++phase > 2) break;
            continue;
        }
        EXPECT_GE(r.ndx, 0);
        EXPECT_LT(static_cast<size_t>(r.ndx), names.size());
        // The expectations above only record a failure; this test keeps a bad index from reaching
        // names[].
        if (r.ndx < 0 || static_cast<size_t>(r.ndx) >= names.size()) break;
        const std::string &name = names[static_cast<size_t>(r.ndx)];
        run.requested.push_back(name);
        std::string out;
        append_int32(out, r.ndx);
        // The flags go back low byte first: 0x8800 is sent as 0x00, 0x88.
        out += static_cast<char>(r.flags & 0xFF);
        out += static_cast<char>((r.flags >> 8) & 0xFF);
        if (r.flags & 0x800) out += static_cast<char>(r.basis);
        // The stamp is raised before use, so the files get different ones, and the same value goes
        // into the file's block records.
        out += encode_longint(++stamp);
        if (user_due) out += user_block(vomra::login.usrname);
        user_due = false;
        out += encode_longint(r.seed);
        CodedFile cf = code_backup_file(by_name[name]->content, r.sums, r.seed, stamp);
        out += cf.stream;
        write_buf(t.fd(), out.data(), out.size());
        run.sent[name] = std::move(cf);
        run.requests[name] = std::move(r);
    }
    EXPECT_EQ(read_int(t.fd()), -1); // the end of the run
    // Closes the sending direction only; the receiving one stays open until the session object
    // goes away.
    shutdown(t.fd(), SHUT_WR);
    return run;
}

// An empty name ends the list: {"a", "bc"} becomes "a", 0, "bc", 0, 0, six bytes. Pieces are cut
// every 2048 bytes without regard to names, so a name may straddle two of them.
std::string encode_names(const std::vector<std::string> &names) {
    std::string plain;
    for (const std::string &n : names)
        plain += n + std::string(1, '\0');
    plain += std::string(1, '\0');
    std::string out;
    for (size_t pos = 0; pos < plain.size(); pos += 2048) {
        const std::string piece = plain.substr(pos, 2048);
        unsigned char coded[4196];
        int clen = 0;
        int n = compress_encrypt_data(reinterpret_cast<const unsigned char *>(piece.data()),
                                      static_cast<int>(piece.size()), coded, &clen, sizeof coded,
                                      aes_key_login_enc, true);
        EXPECT_GT(n, 0);
        append_int32(out, n);
        append_int32(out, clen);
        out.append(reinterpret_cast<char *>(coded), static_cast<size_t>(n));
    }
    return out;
}

std::vector<RecvEntry> read_file_list(int fd, const RecvLayout &layout, int32_t *io_error) {
    std::vector<RecvEntry> out;
    EntryPrev prev;
    while (true) {
        RecvEntry e;
        WireDiag diag;
        WireStatus st = read_received_entry(fd, e, prev, layout, aes_key_login_dec, diag);
        if (st == WireStatus::end) break;
        EXPECT_EQ(st, WireStatus::ok);
        if (st != WireStatus::ok) break;
        out.push_back(std::move(e));
    }
    // Read even if the caller does not want it, or the int would be taken for the start of what
    // follows.
    const int32_t err = read_int(fd);
    if (io_error) *io_error = err;
    return out;
}

// A length of -1 opens the next list and 0 ends them: pieces A1, A2, -1, B1, 0 give {A1A2, B1}.
// The result has at least one text, empty if no piece came.
std::vector<std::string> read_restore_list(int fd) {
    std::vector<std::string> lists(1);
    std::vector<unsigned char> plain(4096000);
    while (true) {
        const int32_t n = read_int(fd);
        if (n == 0) break;
        if (n == -1) {
            lists.emplace_back();
            continue;
        }
        const int32_t clen = read_int(fd);
        std::string coded = read_sbuf(fd, static_cast<size_t>(n));
        int len =
            decrypt_decompress_data(reinterpret_cast<const unsigned char *>(coded.data()), n, plain.data(),
                                    clen, static_cast<int>(plain.size()), aes_key_login_dec);
        EXPECT_GE(len, 0);
        if (len > 0) lists.back().append(reinterpret_cast<char *>(plain.data()), static_cast<size_t>(len));
    }
    return lists;
}

// Sums the chunks as received, without decrypting, in their order. It restarts the shared running
// sum, so it must not be called while another file is being summed.
bool RestoreAnswer::checksum_ok() const {
    sum_init(static_cast<int32_t>(seed));
    for (const std::string &c : chunks)
        sum_update(c.data(), c.size());
    char digest[16];
    sum_end(digest);
    return checksum == std::string(digest, 16);
}

RestoreAnswer read_restore_answer(int fd, bool delta, const std::vector<int32_t> &held) {
    RestoreAnswer a;
    a.delta = delta;
    a.ndx = read_int(fd);
    a.flags = read_shortint(fd);
    if (delta) {
        std::vector<int32_t> clens;
        std::vector<int64_t> offsets;
        receive_sums_for_restore(fd, a.sums, clens, offsets);
        a.seed = checksum_seed;
        for (int32_t i : held)
            write_int(fd, i);
        // The -2 ends the report of held blocks and is sent even when `held` is empty. The report
        // has to go out before the tokens are read.
        write_int(fd, -2);
    } else {
        a.seed = read_longint(fd);
        sum_struct head;
        read_sum_head(fd, head);
        for (int32_t i = 0; i < head.count; ++i)
            a.compressed.push_back(read_int(fd));
    }
    while (true) {
        std::vector<unsigned char> data;
        const int32_t t = recv_token(fd, data);
        // Tokens from 1 to 65536 carry data, negative ones position, and 0 or anything larger ends
        // the file. After a nonzero end no checksum is read, so checksum_ok() is false.
        if (t > 0 && t <= 65536) {
            a.chunks.emplace_back(reinterpret_cast<char *>(data.data()), data.size());
            continue;
        }
        if (t < 0) {
            a.positions.push_back(t);
            continue;
        }
        a.end_token = t;
        break;
    }
    if (a.end_token == 0) a.checksum = read_sbuf(fd, 16);
    return a;
}

} // namespace vomra::test
