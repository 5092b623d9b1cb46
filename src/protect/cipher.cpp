#include "protect/cipher.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include <libdeflate.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include "util/deploy.h"
#include "util/exit.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/util.h"

namespace vomra {

AesKey aes_key;
AesKey aes_key_login_enc, aes_key_login_dec;
AesKey aes_key_encode_send_buf, aes_key_decode_send_buf;

// ---------------------------------------------------------------- AesKey

AesKey::~AesKey() {
    clear();
}

AesKey::AesKey(AesKey &&other) noexcept : ctx_(other.ctx_), encrypt_(other.encrypt_) {
    other.ctx_ = nullptr;
}

AesKey &AesKey::operator=(AesKey &&other) noexcept {
    if (this != &other) {
        clear();
        ctx_ = other.ctx_;
        encrypt_ = other.encrypt_;
        other.ctx_ = nullptr;
    }
    return *this;
}

void AesKey::clear() {
    if (ctx_) EVP_CIPHER_CTX_free(ctx_); // also wipes the schedule
    ctx_ = nullptr;
}

bool AesKey::copy_from(const AesKey &other) {
    clear();
    if (!other.ctx_) return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    if (EVP_CIPHER_CTX_copy(ctx, other.ctx_) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    encrypt_ = other.encrypt_;
    return true;
}

bool copy_keys(const AesKey &key, size_t n, std::vector<AesKey> &out) {
    out.resize(n);
    for (AesKey &k : out)
        if (!k.copy_from(key)) return false;
    return true;
}

bool AesKey::load(const unsigned char *key32, bool encrypt) {
    clear();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return false;
    if (EVP_CipherInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key32, nullptr, encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
        EVP_CIPHER_CTX_free(ctx);
        return false;
    }
    ctx_ = ctx;
    encrypt_ = encrypt;
    return true;
}

bool AesKey::set_encrypt_key(const unsigned char *key32) {
    return load(key32, true);
}
bool AesKey::set_decrypt_key(const unsigned char *key32) {
    return load(key32, false);
}

bool AesKey::ecb(const unsigned char *in, unsigned char *out, size_t n) const {
    if (!ctx_ || n % k_aes_block != 0) return false;
    // ECB without padding keeps no state between calls, so one context serves
    // every call; large inputs go in slices that fit an int.
    constexpr size_t k_slice = size_t(1) << 30;
    while (n > 0) {
        size_t part = std::min(n, k_slice);
        int outl = 0;
        if (EVP_CipherUpdate(ctx_, out, &outl, in, static_cast<int>(part)) != 1 || size_t(outl) != part)
            return false;
        in += part;
        out += part;
        n -= part;
    }
    return true;
}

// ---------------------------------------------------------------- key derivation

config::~config() {
    cleanup_config(*this);
}

void cleanup_config(config &conf) {
    if (conf.cipher) {
        if (!conf.cipher->key.empty()) OPENSSL_cleanse(conf.cipher->key.data(), conf.cipher->key.size());
        if (!conf.cipher->iv.empty()) OPENSSL_cleanse(conf.cipher->iv.data(), conf.cipher->iv.size());
        conf.cipher.reset();
    }
    if (!conf.keyword.empty()) OPENSSL_cleanse(conf.keyword.data(), conf.keyword.size());
    conf.keyword.clear();
    OPENSSL_cleanse(conf.salt, sizeof conf.salt);
}

int cipher_keyword_conf(config &conf) {
    // EVP_BytesToKey with DES-CBC sizes, MD5, no salt and one round: the 8-byte
    // key is the first 8 bytes of MD5(keyword).
    unsigned char key[EVP_MAX_KEY_LENGTH], iv[EVP_MAX_IV_LENGTH];
    int n = EVP_BytesToKey(EVP_des_cbc(), EVP_md5(), nullptr,
                           reinterpret_cast<const unsigned char *>(conf.keyword.data()),
                           static_cast<int>(conf.keyword.size()), 1, key, iv);
    int ok = n >= 8 ? 1 : 0;
    if (ok) memcpy(conf.salt, key, 8);
    conf.salt[8] = 0;
    OPENSSL_cleanse(key, sizeof key);
    OPENSSL_cleanse(iv, sizeof iv);
    return ok;
}

int cipher_key_iv(config &conf, const std::string &challenge) {
    struct cipher *c = conf.cipher.get();
    if (!c || !c->type) return 0;
    c->keylen = static_cast<size_t>(EVP_CIPHER_get_key_length(c->type));
    c->ivlen = static_cast<size_t>(EVP_CIPHER_get_iv_length(c->type));
    c->key.assign(std::max<size_t>(c->keylen, 1), 0);
    c->iv.assign(std::max<size_t>(c->ivlen, 1), 0);
    int n = EVP_BytesToKey(c->type, EVP_md5(), conf.salt,
                           reinterpret_cast<const unsigned char *>(challenge.data()),
                           static_cast<int>(challenge.size()), 2, c->key.data(), c->iv.data());
    c->key.resize(c->keylen);
    c->iv.resize(c->ivlen);
    return n == static_cast<int>(c->keylen) ? 1 : 0;
}

const EVP_CIPHER *cipher_type(std::string &name) {
    if (name == "bfish" || name == "blowfish") name = "bf";
    if (name == "null") return EVP_enc_null();
    if (name.find("-cbc") == std::string::npos) name += "-cbc";
    return EVP_get_cipherbyname(name.c_str());
}

int conf_cipher(config &conf, const std::string &name_in, const std::string &challenge) {
    // Names are held in a 30-byte field: at most 29 characters.
    std::string name = name_in.substr(0, 29);
    if (name.size() > 24) rprintf(FINFO, "Proposed cipher name is too long");
    conf.cipher = std::make_unique<struct cipher>();
    conf.cipher->type = cipher_type(name);
    if (!conf.cipher->type) {
        rprintf(FINFO, "Unsupported cipher type (%s), run openssl to get a list of -cbc ciphers available",
                name.c_str());
        conf.cipher.reset();
        return 0;
    }
    return cipher_key_iv(conf, challenge);
}

int generate_key(config &conf, const std::string &keyword, const std::string &challenge) {
    cleanup_config(conf);
    conf.keyword = keyword;
    if (!cipher_keyword_conf(conf)) return 0;
    return conf_cipher(conf, "aes-256", challenge);
}

bool derive_aes_keys(const std::string &keyword, const std::string &challenge, AesKey *enc, AesKey *dec) {
    config conf;
    if (!generate_key(conf, keyword, challenge) || conf.cipher->keylen != k_aes256_key_len) return false;
    bool ok = true;
    if (enc) ok = enc->set_encrypt_key(conf.cipher->key.data()) && ok;
    if (dec) ok = dec->set_decrypt_key(conf.cipher->key.data()) && ok;
    cleanup_config(conf);
    return ok;
}

void Initialize_generate_hash_for_send_msg() {
    const std::string keyword = deploy::value(deploy::greeting_keyword);
    if (!derive_aes_keys(keyword, keyword, &aes_key_encode_send_buf, &aes_key_decode_send_buf))
        out_of_memory("Initialize_generate_hash_for_send_msg");
}

// ---------------------------------------------------------------- chunk coding

namespace {

// One deflate and one inflate stream per thread, reset for every chunk
// instead of being set up anew.
struct ZStreams {
    z_stream def{};
    z_stream inf{};
    bool def_ready = false;
    bool inf_ready = false;
    ~ZStreams() {
        if (def_ready) deflateEnd(&def);
        if (inf_ready) inflateEnd(&inf);
    }
};
thread_local ZStreams zs;

int ready_deflate() {
    if (zs.def_ready) return deflateReset(&zs.def);
    zs.def = z_stream{};
    int rc = deflateInit(&zs.def, Z_DEFAULT_COMPRESSION);
    if (rc == Z_OK) zs.def_ready = true;
    return rc;
}

// The fast deflater of this thread: libdeflate at level 5. On the whole of
// /usr/share its level 6 takes 12% longer for 0.4% less output, and level 4
// is 13% faster but stores 0.9% more than zlib 6, too close to the 1% a
// backup may grow by.
libdeflate_compressor *fast_deflater() {
    struct Owner {
        libdeflate_compressor *c = libdeflate_alloc_compressor(5);
        ~Owner() {
            if (c) libdeflate_free_compressor(c);
        }
    };
    thread_local Owner owner;
    return owner.c;
}

// The inflater of this thread (libdeflate: about twice zlib's speed on the
// same stream). Null when it cannot be had; zlib then does the work.
libdeflate_decompressor *fast_inflater() {
    struct Owner {
        libdeflate_decompressor *d = libdeflate_alloc_decompressor();
        ~Owner() {
            if (d) libdeflate_free_decompressor(d);
        }
    };
    thread_local Owner owner;
    return owner.d;
}

int ready_inflate() {
    if (zs.inf_ready) return inflateReset(&zs.inf);
    zs.inf = z_stream{};
    int rc = inflateInit(&zs.inf);
    if (rc == Z_OK) zs.inf_ready = true;
    return rc;
}

// The decoder's decryption buffer, one per thread (chunks may be decoded on
// worker threads): allocated on first use, kept until the thread ends.
unsigned char *decrypt_buffer() {
    thread_local std::unique_ptr<unsigned char[]> buf;
    if (!buf) {
        buf.reset(new (std::nothrow) unsigned char[k_coded_chunk_max]);
        if (!buf) out_of_memory("decrypt_decompress_data");
    }
    return buf.get();
}

inline int round_up16(int n) {
    return (n + k_aes_block - 1) / k_aes_block * k_aes_block;
}

// Decrypts `n` bytes (a multiple of 16); with --web-res the work is cut into
// runs of 500 blocks with a 1 ms pause after each full run.
bool decrypt_blocks(const AesKey &key, const unsigned char *in, unsigned char *out, int n) {
    if (!opt.web_res) return key.ecb(in, out, size_t(n));
    constexpr int k_run = 500 * k_aes_block;
    while (n > 0) {
        int part = std::min(n, k_run);
        if (!key.ecb(in, out, size_t(part))) return false;
        in += part;
        out += part;
        n -= part;
        if (part == k_run) msleep(1);
    }
    return true;
}

} // namespace

int compress_encrypt_data(const unsigned char *in, int in_len, unsigned char *out, int *compressed_len,
                          int capacity, const AesKey &key, bool do_deflate, Deflater engine) {
    if (!in || in_len <= 0 || !out || !compressed_len) return -1;
    if (!key.encrypting()) return -1;
    *compressed_len = 0;

    if (do_deflate && engine == Deflater::fast) {
        const int room = std::min(capacity, k_coded_chunk_max);
        if (room <= 0) return Z_BUF_ERROR;
        libdeflate_compressor *c = fast_deflater();
        if (!c) return Z_MEM_ERROR;
        // 0: the stream does not fit the room; it is never handed on cut.
        const size_t n = libdeflate_zlib_compress(c, in, size_t(in_len), out, size_t(room));
        if (n == 0) return Z_BUF_ERROR;
        const int clen = static_cast<int>(n);
        const int padded = round_up16(clen);
        if (padded > capacity) return Z_BUF_ERROR;
        memset(out + clen, 0, size_t(padded - clen));
        if (!key.ecb(out, out, size_t(padded))) return Z_STREAM_ERROR;
        *compressed_len = clen;
        return padded;
    }
    if (do_deflate) {
        int room = std::min(capacity, k_coded_chunk_max);
        if (room <= 0) return Z_BUF_ERROR;
        int rc = ready_deflate();
        if (rc != Z_OK) return rc == Z_MEM_ERROR ? Z_MEM_ERROR : Z_STREAM_ERROR;
        zs.def.next_in = const_cast<unsigned char *>(in);
        zs.def.avail_in = static_cast<uInt>(in_len);
        zs.def.next_out = out;
        zs.def.avail_out = static_cast<uInt>(room);
        rc = deflate(&zs.def, Z_FINISH);
        if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR) return rc;
        if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
        // Anything short of the stream's end means the output room ran out: the
        // stream would be cut, so the chunk is refused.
        if (rc != Z_STREAM_END) return Z_BUF_ERROR;
        int clen = static_cast<int>(zs.def.total_out);
        int padded = round_up16(clen);
        if (padded > capacity) return Z_BUF_ERROR;
        memset(out + clen, 0, size_t(padded - clen));
        if (!key.ecb(out, out, size_t(padded))) return Z_STREAM_ERROR;
        *compressed_len = clen;
        return padded;
    }

    int padded = round_up16(in_len);
    if (padded > capacity) return Z_BUF_ERROR;
    int full = in_len / k_aes_block * k_aes_block;
    int rest = in_len - full;
    if (full > 0 && !key.ecb(in, out, size_t(full))) return Z_STREAM_ERROR;
    if (rest > 0) {
        unsigned char last[k_aes_block] = {};
        memcpy(last, in + full, size_t(rest));
        if (!key.ecb(last, out + full, k_aes_block)) return Z_STREAM_ERROR;
        *compressed_len = rest - k_aes_block;
    }
    return padded;
}

namespace {

// Decodes one chunk of `dec_len` whole blocks; `scratch()` gives room for the
// decrypted text when it cannot go straight to `out` (at least dec_len bytes).
template <class Scratch>
int decode_chunk(const unsigned char *in, int dec_len, unsigned char *out, int compressed_len, int capacity,
                 const AesKey &key, Scratch scratch) {
    if (compressed_len <= 0) {
        // Stored chunk: the last block carries -compressed_len bytes of fill.
        if (compressed_len <= -k_aes_block) return Z_DATA_ERROR;
        const int plain = dec_len + compressed_len;
        if (plain < 0) return Z_DATA_ERROR;
        if (plain > capacity) return Z_BUF_ERROR;
        if (plain == 0) return 0;
        if (!out) return Z_BUF_ERROR;
        if (dec_len <= capacity) {
            if (!decrypt_blocks(key, in, out, dec_len)) return Z_STREAM_ERROR;
        } else {
            unsigned char *buf = scratch();
            if (!decrypt_blocks(key, in, buf, dec_len)) return Z_STREAM_ERROR;
            memcpy(out, buf, size_t(plain));
        }
        return plain;
    }

    if (compressed_len > dec_len) return Z_DATA_ERROR;
    unsigned char *buf = scratch();
    if (!decrypt_blocks(key, in, buf, dec_len)) return Z_STREAM_ERROR;
    unsigned char dummy;
    if (libdeflate_decompressor *d = fast_inflater()) {
        // Bytes after the end of the stream are ignored, as zlib does. Only a
        // complete stream is taken from here: for any other outcome zlib
        // below says what is wrong, so every error stays the one zlib gives.
        size_t used = 0, made = 0;
        if (libdeflate_zlib_decompress_ex(d, buf, size_t(compressed_len), out ? out : &dummy,
                                          out ? size_t(capacity) : 0, &used, &made) == LIBDEFLATE_SUCCESS)
            return static_cast<int>(made);
    }
    int rc = ready_inflate();
    if (rc != Z_OK) return rc == Z_MEM_ERROR ? Z_MEM_ERROR : Z_STREAM_ERROR;
    zs.inf.next_in = buf;
    zs.inf.avail_in = static_cast<uInt>(compressed_len);
    zs.inf.next_out = out ? out : &dummy;
    zs.inf.avail_out = out ? static_cast<uInt>(capacity) : 0;
    rc = inflate(&zs.inf, Z_FINISH);
    if (rc == Z_STREAM_END) return static_cast<int>(zs.inf.total_out);
    if (rc == Z_MEM_ERROR || rc == Z_DATA_ERROR) return rc;
    if (rc == Z_NEED_DICT) return Z_DATA_ERROR;
    // The stream did not end: either the output room ran out or the deflate
    // bytes stopped early. Neither is reported as a plain length.
    return zs.inf.avail_out == 0 ? Z_BUF_ERROR : Z_DATA_ERROR;
}

} // namespace

int decrypt_decompress_data(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                            int capacity, const AesKey &key) {
    if (!key.decrypting()) return Z_STREAM_ERROR;
    if (in_len < 0 || (in_len > 0 && !in)) return Z_DATA_ERROR;
    if (in_len > k_coded_chunk_max || capacity < 0) return Z_BUF_ERROR;
    return decode_chunk(in, in_len / k_aes_block * k_aes_block, out, compressed_len, capacity, key,
                        [] { return decrypt_buffer(); });
}

int decrypt_decompress_data(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                            int capacity, const AesKey &key, std::vector<unsigned char> &scratch) {
    if (!key.decrypting()) return Z_STREAM_ERROR;
    if (in_len < 0 || (in_len > 0 && !in)) return Z_DATA_ERROR;
    if (capacity < 0) return Z_BUF_ERROR;
    const int dec_len = in_len / k_aes_block * k_aes_block;
    return decode_chunk(in, dec_len, out, compressed_len, capacity, key, [&scratch, dec_len] {
        if (scratch.size() < size_t(dec_len)) scratch.resize(size_t(dec_len));
        return scratch.data();
    });
}

int decrypt_decompress_reply(const unsigned char *in, int in_len, unsigned char *out, int compressed_len,
                             int capacity, const AesKey &key) {
    if (in_len > k_reply_chunk_cipher_max) return Z_BUF_ERROR;
    // Room for the larger chunks of operation replies, kept for the thread.
    thread_local std::vector<unsigned char> scratch;
    return decrypt_decompress_data(in, in_len, out, compressed_len, capacity, key, scratch);
}

// ---------------------------------------------------------------- deflate choice

namespace {
// Extensions whose content is already compressed; stored without deflate.
constexpr const char *k_compressed_extensions = ":.mp4:.gif:.heic:.3g2:.3gp:.3gpp:.PNG:.JPG:.JPEG:.MOV:.VOB:."
                                                "flac:.flv:.mkv:.m2ts:.jfif:.wmv:.ts:.rar:.webm:.dng:"
                                                ".iso:.tar.gz:.7Z:.gz:.bz2:.esd:.cr3:.qbb:.dts:.mp3:";

std::string lower(std::string s) {
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
} // namespace

std::string get_file_extension(const std::string &name) {
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

int is_compressed_extension(const std::string &ext) {
    if (!opt.new_accounts) return 0;
    std::string probe = (":" + ext + ":").substr(0, 9);
    static const std::string list = lower(k_compressed_extensions);
    return list.find(lower(probe)) != std::string::npos ? 1 : 0;
}

bool skip_deflate_for_file(const std::string &fname, int64_t size) {
    return size > k_chunk_max && is_compressed_extension(get_file_extension(fname));
}

} // namespace vomra
