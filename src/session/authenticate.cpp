/*
 * Answers the server's login challenge and gathers the secrets that the answer needs. The first
 * call of auth_client collects key and password, later calls reuse what it left in `login`, and
 * the options then pick one of three answer forms. The standard form can be followed by a second
 * answer when the server names a sub-account. Proofs come from generate_hash, and encrypted
 * answers pass through encrypt_login_data, which also leaves the derived key pair in globals for
 * the rest of the session.
 */
#include "session/authenticate.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "protect/cipher.h"
#include "protect/strencode.h"
#include "session/passpipe.h"
#include "transfer/checksum.h"
#include "transfer/io.h"
#include "util/deploy.h"
#include "util/errcode.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

namespace {

constexpr size_t k_key_file_max = 4095;
constexpr size_t k_password_file_max = 511;
constexpr const char *k_b64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_key_validation() { return opt.valkey != 0; }

// Reads at most `max` bytes, looping because read() may return fewer than asked. End of file and a
// read error both end the loop, so a failed read yields the text gathered so far. The caller still
// owns and closes `fd`.
std::string read_after_bom(int fd, size_t max) {
    skip_bom_fd(fd);
    std::string text;
    char buf[4096];
    while (text.size() < max) {
        ssize_t n = read(fd, buf, sizeof buf < max - text.size() ? sizeof buf : max - text.size());
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

// The password from its sources, in order; nothing when the private key
// cannot be loaded.
std::optional<std::string> obtain_password() {
    std::optional<std::string> pw;
    if (opt.password_file) pw = getpassf(*opt.password_file);
    if (!pw)
        if (const char *env = getenv("KLQ_PASSWORD")) pw = env;
    // When the option's value did not yield a line as a file, the value itself becomes the
    // password; the prompt is reached only without the option.
    if (!pw && opt.password_file) pw = *opt.password_file;
    if (!pw && isatty(STDIN_FILENO))
        if (const char *typed = getpass("Password: ")) pw = typed;
    // The result holds a value on every path, which auth_client relies on when it dereferences it
    // unchecked.
    if (!pw) pw = std::string();
    return pw;
}

std::string cut_at_zero(std::string s) {
    if (size_t z = s.find('\0'); z != std::string::npos) s.resize(z);
    return s;
}

// The operation code of the standard answer: a backup carries 17 or 9, and
// 1000 more with a snapshot mode.
int adjusted_operation_code() {
    if (opt.isbackup == 1 && !opt.integrity_check) {
        // With defaultkey 44 and a snapshot mode the code becomes 17 and then 1017; with 3 it
        // becomes 9 and then 1009.
        opt.defaultkey = (opt.defaultkey == 44 || opt.defaultkey == 8) ? 17 : 9;
        if (opt.snapshot_path) opt.defaultkey += 1000;
    }
    return opt.defaultkey;
}

// The challenge serves as both keyword and challenge of the key derivation. The length sent is
// that of the padded ciphertext, so it is a multiple of 16.
void send_encrypted_answer(int f_out, int code, const std::string &text, const std::string &challenge) {
    std::string coded;
    encrypt_login_data(text, challenge, coded, challenge);
    write_int(f_out, code);
    write_int(f_out, static_cast<int32_t>(coded.size()));
    write_buf(f_out, coded.data(), coded.size());
}

void send_standard_answer(int f_out, const std::string &user, const std::string &pw_proof,
                          const std::string &challenge) {
    const std::string &owner = opt.main_account ? *opt.main_account : user;
    std::string key_proof, def_proof;
    // generate_hash joins its operands in order, so the two forms give different proofs;
    // re_send_flag picks the one with the user name last. An empty key leaves an empty proof, seen
    // as two spaces in a row in the text.
    if (!login.encryption_key.empty())
        key_proof = login.re_send_flag ? generate_hash(login.encryption_key, user)
                                       : generate_hash(owner, login.encryption_key);
    if (!login.defkey.empty())
        def_proof = login.re_send_flag ? generate_hash(login.defkey, user) : generate_hash(user, login.defkey);
    const std::string client_id = deploy::value(deploy::client_id);
    std::string text = user + " " + pw_proof + " " + key_proof + " " + client_id + " dedup";
    if (opt.admin_access) text += deploy::value(deploy::admin_marker);
    text += "stream " + def_proof;
    send_encrypted_answer(f_out, adjusted_operation_code(), text, challenge);
}

// Hands keys and password to the batch parent (records in session/passpipe.h).
void write_pass_pipe(const std::string &password) {
    // A negative descriptor means there is no parent to feed. The key record goes out only when a
    // key option was given, so the reader gets three records or two, with the password last. A
    // failed write is reported but does not fail the login.
    if (login.pass_pipe_w < 0) return;
    std::string out;
    if (opt.pvtkeyfile || opt.main_account) out += encode_pass_text_record(login.encryption_key);
    out += encode_pass_text_record(login.defkey);
    out += encode_pass_text_record(password);
    if (!write_pass_bytes(login.pass_pipe_w, out)) rprintf(FERROR, rerr_name(MSG_PASS_PIPE_WRITE), strerror(errno));
}

} // namespace

std::string base64_encode(const void *buf_, size_t len, bool pad) {
    const auto *buf = static_cast<const unsigned char *>(buf_);
    std::string out;
    // Rounds up to whole 6-bit groups: 16 bytes are 128 bits and give 133 / 6 = 22 characters.
    const size_t count = (len * 8 + 5) / 6;
    for (size_t i = 0; i < count; ++i) {
        size_t bit = i * 6;
        size_t byte = bit / 8;
        // Two neighbouring bytes form a 16-bit window from which six bits are cut. For i = 1 the
        // group starts at bit 6 of byte 0, so the shift is 4 and it takes two bits of byte 0 and
        // four of byte 1. Past the last byte the window is filled with zeros.
        unsigned v = static_cast<unsigned>(buf[byte]) << 8;
        if (byte + 1 < len) v |= buf[byte + 1];
        v >>= (10 - bit % 8);
        out += k_b64[v & 0x3F];
    }
    if (pad)
        while (out.size() % 4) out += '=';
    return out;
}

std::string generate_hash(std::string_view in, std::string_view challenge) {
    char digest[16];
    // The sum calls take no context argument and share one running state, so no other checksum may
    // be in progress here. The digest follows the protocol version set last, which must therefore
    // be settled before a proof is made.
    sum_init(0);
    sum_update(in.data(), in.size());
    sum_update(challenge.data(), challenge.size());
    sum_end(digest);
    return base64_encode(digest, sizeof digest, false);
}

void encrypt_login_data(std::string_view data_in, std::string_view pass, std::string &data_out,
                        std::string_view challenge) {
    // Replaces the global login pair on each call; start_inband_exchange later encrypts the
    // arguments with it and decrypts refusal texts with its other half.
    derive_aes_keys(std::string(pass), std::string(challenge), &aes_key_login_enc, &aes_key_login_dec);
    // Rounds up to whole blocks: 50 bytes become 64, 48 stay 48. The unpadded length is not part
    // of the output.
    const size_t padded = (data_in.size() + 15) / 16 * 16;
    std::string plain(data_in);
    plain.resize(padded, '\0');
    data_out.assign(padded, '\0');
    aes_key_login_enc.ecb(reinterpret_cast<const unsigned char *>(plain.data()),
                          reinterpret_cast<unsigned char *>(data_out.data()), padded);
}

int get_encryption_key(std::string &enc_key) {
    // The main account wins over the key option and skips both decoding and the length check.
    // Without either option an empty key counts as success.
    if (opt.main_account) {
        enc_key = *opt.main_account;
        return 1;
    }
    if (!opt.pvtkeyfile) {
        enc_key.clear();
        return 1;
    }
    const std::string &value = *opt.pvtkeyfile;
    struct stat st {};
    // Only an existing regular file is read; any other value is the key text itself. A file that
    // cannot be opened leaves the key empty, to be refused by the length check below.
    if (stat(value.c_str(), &st) < 0 || !S_ISREG(st.st_mode)) {
        enc_key = value;
    } else {
        enc_key.clear();
        int fd = open(value.c_str(), O_RDONLY);
        if (fd >= 0) {
            enc_key = cut_at_zero(read_after_bom(fd, k_key_file_max));
            close(fd);
        }
    }
    while (!enc_key.empty() && is_trim_space(enc_key.back())) enc_key.pop_back();
    // Decoding follows the trimming and precedes the check, so the limits apply to the decoded
    // key.
    if (opt.decode_input_param) enc_key = string_decode(enc_key, 1, "");
    if (enc_key.size() < 4 || enc_key.size() > k_key_max) {
        rprintf(FERROR, "%s", rerr_name(1038));
        return 0;
    }
    return 1;
}

std::optional<std::string> getpassf(const std::string &filename) {
    if (filename.empty()) return std::nullopt;
    int fd = open(filename.c_str(), O_RDONLY);
    if (fd < 0) return std::nullopt;
    // Only a message: the file still takes precedence over the environment variable.
    if (getenv("KLQ_PASSWORD")) rprintf(FERROR, "%s", rerr_name(1012));
    std::string text = cut_at_zero(read_after_bom(fd, k_password_file_max));
    close(fd);
    // Skips leading line breaks, so "\n\nabc\r\nx" gives "abc". Spaces are kept, and a file of
    // line breaks alone counts as no password.
    size_t start = text.find_first_not_of("\r\n");
    if (start == std::string::npos) return std::nullopt;
    size_t end = text.find_first_of("\r\n", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int auth_client(int f_in, int f_out, const std::string &user_in, const std::string &challenge) {
    std::string user = user_in.empty() ? std::string("nobody") : user_in;
    const bool first_password = !login.FullPassword;
    std::string password;
    if (first_password) {
        // Operation codes 4 and 5 and key validation go on without loading a data key.
        if (opt.defaultkey != 4 && opt.defaultkey != 5 && !is_key_validation())
            if (!get_encryption_key(login.encryption_key)) return -1;
        password = *obtain_password();
        // The limit applies to the password as entered, before any decoding.
        if (password.size() > k_password_max) {
            rprintf(FERROR, "%s", rerr_name(1171));
            return -1;
        }
        if (opt.decode_input_param) {
            password = string_decode(password, 1, "");
            if (opt.web_server_dns) login.web_server = string_decode(*opt.web_server_dns, 1, "");
        } else if (opt.web_server_dns && login.web_server.empty()) {
            login.web_server = *opt.web_server_dns;
        }
        // Besides feeding a proof, this value can become the data key when a later key-type line
        // selects the default.
        if (!is_key_validation()) login.defkey = opt.main_account ? *opt.main_account : user;
    } else {
        password = *login.FullPassword;
    }

    // Computed once, because a sub-account answer repeats the same password and challenge.
    const std::string pw_proof = generate_hash(password, challenge);
    if (opt.config_acc) {
        std::string text = user + " " + password + " " + login.encryption_key + " dedup";
        if (opt.admin_access) text += deploy::value(deploy::admin_marker);
        text += login.web_server;
        send_encrypted_answer(f_out, opt.defaultkey, text, challenge);
    } else if (is_key_validation()) {
        std::string line = user + " dedup";
        if (opt.admin_access) line += deploy::value(deploy::admin_marker);
        line += pw_proof + "\n";
        // This form carries no length; the newline ends it.
        write_int(f_out, opt.valkey);
        write_buf(f_out, line.data(), line.size());
    } else {
        send_standard_answer(f_out, user, pw_proof, challenge);
        // Sub-account exchange: a user name with "@" may name a sub-account.
        if (user.find('@') == std::string::npos) {
            write_int(f_out, 0);
        } else {
            // The 1 announces that the client now waits for a length. Zero or less means no
            // sub-account, and the first answer stands.
            write_int(f_out, 1);
            int32_t n = read_int(f_in);
            if (n > 0) {
                // Checked before reading, so at most 256 bytes are taken: 255 characters and a
                // closing zero.
                if (static_cast<size_t>(n) > k_password_max + 1) {
                    rprintf(FERROR, "vomra: the server named a sub-account of %d bytes\n", n);
                    return -1;
                }
                user = cut_at_zero(read_sbuf(f_in, static_cast<size_t>(n)));
                if (user.empty()) user = "nobody";
                // The default key follows the new name, so its proof has to be made again in the
                // second answer.
                login.defkey = opt.main_account ? *opt.main_account : user;
                send_standard_answer(f_out, user, pw_proof, challenge);
            }
        }
    }
    io_flush(0);

    login.usrname = user;
    // Later logins end here, so the pipe gets its records only once.
    if (!first_password) return 1;
    if (opt.isbackup && !opt.add_prog_no_split && (!opt.web_res || (opt.portable && opt.isbackup == 2)))
        write_pass_pipe(password);
    // Stored last: a first login that failed leaves it unset, and the next call gathers everything
    // again.
    login.FullPassword = password;
    return 1;
}

} // namespace vomra
