// Key derivation and chunk coding.
//
// Keys: a keyword and a challenge text give a 32-byte AES-256 key through
// OpenSSL's EVP_BytesToKey with MD5 (generate_key). The key is then loaded
// into an AesKey, a schedule that codes in one direction only.
//
// Coded chunk (the unit in which file content leaves the client):
//
//   ciphertext       n bytes, n a multiple of 16: the deflated (or plain)
//                    bytes, zero-filled to a multiple of 16, each 16-byte block
//                    AES-256 encrypted on its own (ECB, no IV)
//   compressed len   signed int carried beside the ciphertext:
//                      > 0  the chunk was deflated; the deflate stream length
//                     <= 0  stored without deflate; minus the zero fill bytes
//                           of the last block (0 when none)
//
// At most 32768 plain bytes go into one chunk so that its coded form always
// fits the 65536-byte buffers of the transfer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

namespace vomra {

inline constexpr int k_aes_block = 16;
inline constexpr int k_aes256_key_len = 32;
inline constexpr int k_chunk_max = 32768;       // plain bytes of one chunk
inline constexpr int k_coded_chunk_max = 65536; // room of every coded-chunk buffer

// An AES-256 key schedule for one direction, coding whole 16-byte blocks each
// on its own. Move-only; an unloaded schedule refuses to code.
class AesKey {
  public:
    AesKey() = default;
    ~AesKey();
    AesKey(const AesKey &) = delete;
    AesKey &operator=(const AesKey &) = delete;
    AesKey(AesKey &&other) noexcept;
    AesKey &operator=(AesKey &&other) noexcept;

    // Load a 32-byte key for encryption or decryption; false when OpenSSL
    // refuses (the schedule is then unloaded).
    bool set_encrypt_key(const unsigned char *key32);
    bool set_decrypt_key(const unsigned char *key32);
    void clear();
    // Loads a second context with the same key and direction, for a thread of
    // its own (one context must not be used by two threads at once).
    bool copy_from(const AesKey &other);

    bool loaded() const { return ctx_ != nullptr; }
    bool encrypting() const { return ctx_ && encrypt_; }
    bool decrypting() const { return ctx_ && !encrypt_; }

    // Codes `n` bytes (a multiple of 16) from `in` to `out` in one call; `in`
    // and `out` may be the same buffer. False when unloaded or n is not a
    // multiple of 16.
    bool ecb(const unsigned char *in, unsigned char *out, size_t n) const;

  private:
    bool load(const unsigned char *key32, bool encrypt);
    EVP_CIPHER_CTX *ctx_ = nullptr;
    bool encrypt_ = false;
};

// `n` contexts with the same key and direction as `key`, one per worker
// thread; false when one could not be made.
bool copy_keys(const AesKey &key, size_t n, std::vector<AesKey> &out);

// The process-wide schedules.
//   aes_key                 file content (coded chunks); set by the login
//   aes_key_login_enc/_dec  the login pair, from the server's login challenge
//   aes_key_encode_send_buf/aes_key_decode_send_buf
//                           the message pair, from the greeting keyword; set
//                           by Initialize_generate_hash_for_send_msg
extern AesKey aes_key;
extern AesKey aes_key_login_enc, aes_key_login_dec;
extern AesKey aes_key_encode_send_buf, aes_key_decode_send_buf;

// The cipher of one key derivation with its derived key and IV.
struct cipher {
    const EVP_CIPHER *type = nullptr; // always AES-256 in CBC form here
    size_t keylen = 0;                // 32
    size_t ivlen = 0;                 // 16
    std::vector<unsigned char> key;   // derived key
    std::vector<unsigned char> iv;    // derived IV (computed, never used for coding)
};

// Key set-up record; lives for one derivation. Its destructor clears it like
// cleanup_config.
struct config {
    unsigned char salt[9] = {}; // 8 bytes from the keyword, then a zero byte
    std::string keyword;
    std::unique_ptr<struct cipher> cipher;

    config() = default;
    config(const config &) = delete;
    config &operator=(const config &) = delete;
    ~config();
};

// Fills `conf`: salt from the keyword (first 8 bytes of its MD5), then key and
// IV of AES-256-CBC from the salt and the challenge with iteration count 2.
// Returns 1, or 0 when OpenSSL fails (never for "aes-256").
int generate_key(config &conf, const std::string &keyword, const std::string &challenge);

// Zeroes key and IV and releases keyword and cipher.
void cleanup_config(config &conf);

// Creates the cipher for `name` and derives key and IV; 1 on success, 0 when
// the name is unknown (reported at FINFO level) or the derivation fails.
int conf_cipher(config &conf, const std::string &name, const std::string &challenge);

// Maps a cipher name to OpenSSL's description: "bfish"/"blowfish" become "bf",
// "null" is the null cipher, "-cbc" is appended when missing. `name` is
// changed in place; nullptr for a name OpenSSL does not know.
const EVP_CIPHER *cipher_type(std::string &name);

// Salt from the keyword; returns 1 (0 when OpenSSL fails).
int cipher_keyword_conf(config &conf);
// Key and IV from the salt and the challenge; returns 1 (0 on failure).
int cipher_key_iv(config &conf, const std::string &challenge);

// Derives the key for keyword and challenge and loads one schedule of each
// direction (either pointer may be null). Returns true on success.
bool derive_aes_keys(const std::string &keyword, const std::string &challenge, AesKey *enc, AesKey *dec);

// Derives the message pair from the greeting keyword of the deployment
// settings (keyword and challenge alike); called once at start.
void Initialize_generate_hash_for_send_msg();

// The deflater of a coded chunk. Both write a zlib stream (zlib wrapper) that
// inflate reads back: `zlib` at its default level 6, the reference coding;
// `fast` libdeflate at its level 5, which on real files (32 KiB chunks of
// /usr/share) is about 2.4 times as fast as zlib 6 and a little smaller.
enum class Deflater { zlib, fast };

// Codes one chunk of `in_len` bytes into `out`.
//   capacity        room of `out` and of the deflate output (at most 65536 is
//                   used); the ciphertext must fit it
//   compressed_len  receives the signed compressed length
//   do_deflate      deflate first (default level, zlib wrapper), with `engine`
// Returns the ciphertext length (a multiple of 16), -1 when there is no
// input, or a negative zlib error: Z_MEM_ERROR, Z_DATA_ERROR (also for a
// need-dictionary result) or Z_BUF_ERROR when the coded form would not fit
// (a cut deflate stream is never handed on). Returns -1 too for an unloaded
// or decrypting key.
int compress_encrypt_data(const unsigned char *in, int in_len, unsigned char *out, int *compressed_len,
                          int capacity, const AesKey &key, bool do_deflate, Deflater engine = Deflater::zlib);

// Decodes one chunk: decrypts floor(in_len / 16) blocks, then takes the
// stored bytes (compressed_len <= 0) or inflates compressed_len bytes.
// Returns the plain length written to `out` (at most `capacity`), or a
// negative zlib error: Z_BUF_ERROR when the ciphertext exceeds 65536 bytes or
// the plain data exceed `capacity`; Z_DATA_ERROR for a compressed length that
// does not fit the decrypted text (fill beyond -15, stored length below 0,
// deflate length past the end), a corrupt, truncated or dictionary-bound
// deflate stream; Z_MEM_ERROR; Z_STREAM_ERROR for an unloaded or encrypting
// key. With --web-res it pauses 1 ms after every 500 blocks.
int decrypt_decompress_data(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                            int capacity, const AesKey &key);
// The same for a ciphertext of any length (the caller bounds it): the
// decrypted text goes to `scratch`, grown as needed, instead of the 65536-byte
// buffer.
int decrypt_decompress_data(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                            int capacity, const AesKey &key, std::vector<unsigned char> &scratch);

// The chunks of operation replies (search results, listings of the server)
// may carry up to 655360 ciphertext bytes.
inline constexpr int k_reply_chunk_cipher_max = 655360;

// decrypt_decompress_data for a reply chunk: the same results, but the
// ciphertext may be up to k_reply_chunk_cipher_max bytes (Z_BUF_ERROR above).
int decrypt_decompress_reply(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                             int capacity, const AesKey &key);

// The part of `name` from its last dot, or "" when it has none.
std::string get_file_extension(const std::string &name);

// 1 when content with extension `ext` is stored without deflate: only for new
// accounts (opt.new_accounts), when ":" ext ":" cut to 9 characters occurs in
// the fixed list, ignoring case. Else 0.
int is_compressed_extension(const std::string &ext);

// True when a file of `size` bytes named `fname` is stored without deflate:
// larger than one chunk and its extension is in the list.
bool skip_deflate_for_file(const std::string &fname, int64_t size);

} // namespace vomra
