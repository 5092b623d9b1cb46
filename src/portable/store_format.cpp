/*
 * Turns the parts of store files into fixed-width text and back, derives store names from paths,
 * and picks slots in the ring of versions. A plain path gives the bucket through its folder part
 * and its framed ciphertext gives the file name; both meet in a StoreLocation, whose methods build
 * the data, side and version paths. Decoders test length and literal markers before they read
 * numbers, and report bad bytes through their result. The slot functions keep no state: what is in
 * use comes from the caller's test, and the lowest free slot tells where the newest version ends.
 */
#include "portable/store_format.h"

#include <cstdio>
#include <cstring>

#include "protect/pathcrypt.h"
#include "report/escape.h"
#include "util/util.h"

namespace vomra {

namespace {

// Exactly 16 characters, the length of a real checksum, so an unused entry keeps the 56-byte size.
constexpr const char *k_unused_entry_sum = "NA00000000000000";

// A negative value would put its sign inside the 20 characters, and parse_digits refuses a sign,
// so only values from zero up survive a round trip.
std::string fmt_020(int64_t v) {
    char buf[32];
    snprintf(buf, sizeof buf, "%020lld", static_cast<long long>(v));
    return buf;
}

// `n` decimal digits at the front of `s` as a number; false when any is not
// a digit.
bool parse_digits(std::string_view s, size_t n, int64_t &out) {
    if (s.size() < n) return false;
    int64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        const char c = s[i];
        if (c < '0' || c > '9') return false;
        // Tested before the multiplication, so `v` cannot overflow. The bound allows for a last
        // digit of 9 whatever the digit is, which makes 9223372036854775799 the largest number
        // read.
        if (v > (INT64_MAX - 9) / 10) return false;
        v = v * 10 + (c - '0');
    }
    // `out` is written only on success; a caller's default survives a bad field.
    out = v;
    return true;
}

// A signed decimal number up to the next blank or the end; advances `pos`.
// False for a number whose magnitude does not fit in 64 bits.
bool parse_signed(std::string_view s, size_t &pos, int64_t &out) {
    bool neg = false;
    if (pos < s.size() && s[pos] == '-') {
        neg = true;
        ++pos;
    }
    const size_t start = pos;
    int64_t v = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        const int d = s[pos] - '0';
        // At most 19 digits are taken, leading zeros included. The second test uses the actual
        // digit, so INT64_MAX itself is still accepted, while the magnitude of INT64_MIN is one
        // too large and is refused.
        if (pos - start >= 19 || v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
        ++pos;
    }
    // No digit was read: an empty field or a lone "-" is not a number.
    if (pos == start) return false;
    out = neg ? -v : v;
    return true;
}

// The root folder already ends in its separator; without the special case the result would start
// with "//".
std::string join_path(const std::string &dir, const std::string &name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

// The bucket comes from the plain path but the name from the ciphertext, so both arguments must
// belong to the same path or the location points at a file that was never written.
StoreLocation make_location(const std::string &store_dir, const std::string &plain, std::string_view framed,
                            const std::string &user) {
    StoreLocation loc;
    // One trailing "/" is dropped because join_path adds its own; the size test keeps "/" from
    // becoming an empty string.
    loc.store_dir = store_dir.size() > 1 && store_dir.back() == '/' ? store_dir.substr(0, store_dir.size() - 1)
                                                                    : store_dir;
    loc.bucket = bucket_folder(bucket_number(plain));
    loc.name = store_file_name(framed);
    loc.user = user;
    return loc;
}

} // namespace

// ---------------------------------------------------------------- headers

std::string encode_data_header(const std::string &user, int64_t mtime) {
    char tail[80];
    // The 35 zeros fill two fields at once: 32 for the MD5 and the three constant "000" after it.
    // The tail is 1+20+1+20+1+35 = 78 characters, which with the 8+u before it makes u+86.
    snprintf(tail, sizeof tail, ":%020lld:%020lld:%035lld", static_cast<long long>(mtime), 0LL, 0LL);
    return std::string(k_pm_head) + ":" + user + tail;
}

// 20 + 1 + 32 = 53 bytes, provided `md5_hex` has 32 characters. They overwrite the zero size, the
// colon and the zero MD5 in place and leave the "000" behind them alone.
std::string encode_final_fields(int64_t data_size, const std::string &md5_hex) {
    return fmt_020(data_size) + ":" + md5_hex;
}

// For a user of 5 bytes the name lies at 8..12, the colons at 13 and 34, the numbers at 14..33 and
// 35..54, so 55 bytes are needed. The colon test after the name rejects a stored name that merely
// begins with `user`. `out.mtime` may already be set when the size proves bad, so use `out` only
// after true.
bool decode_store_header(std::string_view bytes, const std::string &user, StoreHeader &out) {
    const size_t u = user.size();
    if (bytes.size() < side_header_len(u)) return false;
    if (bytes.compare(0, 7, k_pm_head) != 0 || bytes[7] != ':') return false;
    if (bytes.compare(8, u, user) != 0 || bytes[u + 8] != ':' || bytes[u + 29] != ':') return false;
    return parse_digits(bytes.substr(u + 9), 20, out.mtime) && parse_digits(bytes.substr(u + 30), 20, out.size);
}

// The zeros of a header that is not complete yet are valid hex digits, so they come back as 32 "0"
// and not as "". A caller tells that state by the text or by the recorded size.
std::string decode_header_md5(std::string_view header, size_t u) {
    if (header.size() < header_len(u) || header[u + 50] != ':') return "";
    std::string md5(header.substr(u + 51, 32));
    for (char c : md5)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return "";
    return md5;
}

std::string encode_side_header(const std::string &user, int64_t source_size, int64_t side_size) {
    return std::string(k_pm_head) + ":" + user + ":" + fmt_020(source_size) + ":" + fmt_020(side_size);
}

// ---------------------------------------------------------------- check block

std::vector<CheckEntry> check_entry_ranges(int64_t file_size, size_t u) {
    const int64_t h = static_cast<int64_t>(version_field_offset(u));
    const int64_t d = file_size - h;
    std::vector<CheckEntry> out;
    if (d <= 0) return out;
    if (d <= k_store_small_max) {
        out.push_back({h, h + d});
        return out;
    }
    out.push_back({h, h + k_store_small_max});
    if (d / 2 + k_store_small_max < d) out.push_back({h + d / 2, h + d / 2 + k_store_small_max});
    // The third entry's offsets count from the start of the file.
    if (d / 2 + 2 * k_store_small_max < d) out.push_back({d - k_store_small_max, d});
    return out;
}

std::string encode_check_block(const std::vector<CheckEntry> &ranges, const std::vector<std::string> &sums) {
    std::string out;
    for (size_t i = 0; i < 3; ++i) {
        // A range without a 16-byte checksum is written as unused, so the block is 168 bytes long
        // whatever the caller passes.
        if (i < ranges.size() && i < sums.size() && sums[i].size() == size_t(k_sum_length)) {
            out += fmt_020(ranges[i].start) + fmt_020(ranges[i].end) + sums[i];
        } else {
            out += fmt_020(0) + fmt_020(0) + k_unused_entry_sum;
        }
    }
    return out;
}

std::string default_check_block() {
    return encode_check_block({}, {});
}

bool decode_check_block(std::string_view block, std::vector<CheckEntry> &ranges, std::vector<std::string> &sums) {
    ranges.clear();
    sums.clear();
    if (block.size() < k_check_block_len) return false;
    for (size_t i = 0; i < 3; ++i) {
        std::string_view e = block.substr(i * k_check_entry_len, k_check_entry_len);
        CheckEntry r;
        if (!parse_digits(e, 20, r.start) || !parse_digits(e.substr(20), 20, r.end)) return false;
        // All three parts must match to count as unused; a 0..0 range with another checksum is
        // kept as a real entry. Skipped entries leave no gap, so an index in the results need not
        // be the position in the block.
        if (r.start == 0 && r.end == 0 && e.substr(40) == k_unused_entry_sum) continue;
        if (r.end < r.start) return false;
        ranges.push_back(r);
        sums.emplace_back(e.substr(40, k_sum_length));
    }
    // Both vectors stay in step, one checksum for each range. After a false return they may hold
    // the entries read before the bad one.
    return true;
}

// ---------------------------------------------------------------- fields

std::string encode_version_field(int count) {
    char buf[16];
    // The remainder keeps the field at nine bytes: a count of 1005 is written as "005", and a
    // negative one as "000".
    snprintf(buf, sizeof buf, "%s%03d", k_pm_version, count < 0 ? 0 : count % 1000);
    return buf;
}

int decode_version_field(std::string_view bytes) {
    int64_t v = 0;
    if (bytes.size() < k_version_field_len || bytes.compare(0, 6, k_pm_version) != 0 ||
        !parse_digits(bytes.substr(6), 3, v))
        return -1;
    return static_cast<int>(v);
}

// `framed` must not exceed k_enchead_max bytes: a fifth digit would shift the path away from
// framed_path_offset. The ciphertext is appended by its size, so zero bytes in it are kept.
std::string encode_enchead(const std::string &framed) {
    char buf[24];
    snprintf(buf, sizeof buf, "%s%04d", k_enc_head, static_cast<int>(framed.size()));
    return buf + framed;
}

int decode_enchead(std::string_view bytes) {
    int64_t v = 0;
    if (bytes.size() < k_enchead_len || bytes.compare(0, 9, k_enc_head) != 0 || !parse_digits(bytes.substr(9), 4, v))
        return -1;
    return static_cast<int>(v);
}

std::string encode_trailer(int64_t source_size, int32_t compressed_len) {
    char buf[48];
    // Zero padding puts the sign first, so -5 becomes "-000000005" and still fills ten characters.
    snprintf(buf, sizeof buf, "%s%010lld%010ld", k_pm_small, static_cast<long long>(source_size),
             static_cast<long>(compressed_len));
    return buf;
}

bool decode_trailer(std::string_view bytes, int64_t &source_size, int32_t &compressed_len) {
    if (bytes.size() < k_trailer_len || bytes.compare(0, 9, k_pm_small) != 0) return false;
    // Each number fills its ten characters; a negative compressed length
    // carries its sign inside them.
    int64_t size = 0;
    if (!parse_digits(bytes.substr(9), 10, size)) return false;
    std::string_view c = bytes.substr(19, 10);
    size_t lead = 0;
    // Leading blanks are accepted as padding too, since parse_signed itself does not skip any.
    while (lead < c.size() && c[lead] == ' ')
        ++lead;
    size_t pos = lead;
    int64_t clen = 0;
    // The number has to end exactly at the tenth character. Ten digits can exceed 32 bits, hence
    // the range test before the cast below.
    if (!parse_signed(c, pos, clen) || pos != c.size() || clen < INT32_MIN || clen > INT32_MAX) return false;
    source_size = size;
    compressed_len = static_cast<int32_t>(clen);
    return true;
}

// ---------------------------------------------------------------- side records

std::string encode_side_record(const sum_buf &b) {
    // The zero fill does real work: the decoder finds the end of the text by the first zero byte.
    std::string out(k_side_record_len, '\0');
    char text[k_side_record_text + 1];
    const int n = snprintf(text, sizeof text, "%lld %lld %lld %ld %ld %ld %ld %lld",
                           static_cast<long long>(b.offset), static_cast<long long>(b.file_relative_offset),
                           static_cast<long long>(b.encrypted_offset), static_cast<long>(b.len),
                           static_cast<long>(b.compressed_len), static_cast<long>(b.encrypted_len),
                           static_cast<long>(b.sum1), static_cast<long long>(b.version));
    // The copy stops at 150 bytes, so the text cannot reach the checksums, and the terminating
    // zero is left out.
    memcpy(out.data(), text, std::min<size_t>(size_t(n), k_side_record_text));
    memcpy(out.data() + k_side_record_text, b.sum2, k_sum_length);
    memcpy(out.data() + k_side_record_text + k_sum_length, b.compressed_sum2, k_sum_length);
    return out;
}

bool decode_side_record(std::string_view bytes, sum_buf &out) {
    if (bytes.size() < k_side_record_len) return false;
    std::string_view text = bytes.substr(0, k_side_record_text);
    // Without a zero byte, find returns npos and the text keeps its full 150 bytes, which the next
    // line refuses.
    text = text.substr(0, text.find('\0'));
    if (text.size() == k_side_record_text) return false; // no zero fill before the checksums
    int64_t v[8];
    size_t pos = 0;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) {
            // Exactly one blank separates two numbers; a second blank would fail in parse_signed.
            if (pos >= text.size() || text[pos] != ' ') return false;
            ++pos;
        }
        if (!parse_signed(text, pos, v[i])) return false;
    }
    if (pos != text.size()) return false;
    // Fields 3 to 5 are the three lengths, held in 32 bits; checking them here keeps the casts
    // below from changing a value.
    for (int i = 3; i < 6; ++i)
        if (v[i] < INT32_MIN || v[i] > INT32_MAX) return false;
    if (v[6] < 0 || v[6] > UINT32_MAX) return false;
    // Assigned only after every test has passed, so a failed decode leaves the caller's record as
    // it was. Fields that the record does not store are reset.
    out = sum_buf{};
    out.offset = v[0];
    out.file_relative_offset = v[1];
    out.encrypted_offset = v[2];
    out.len = static_cast<int32_t>(v[3]);
    out.compressed_len = static_cast<int32_t>(v[4]);
    out.encrypted_len = static_cast<int32_t>(v[5]);
    out.sum1 = static_cast<uint32_t>(v[6]);
    out.version = v[7];
    memcpy(out.sum2, bytes.data() + k_side_record_text, k_sum_length);
    memcpy(out.compressed_sum2, bytes.data() + k_side_record_text + k_sum_length, k_sum_length);
    return true;
}

// ---------------------------------------------------------------- names

void store_checksum2(const char *data, size_t len, char *sum16) {
    get_checksum2_seeded(data, static_cast<int32_t>(len), k_store_checksum_seed, sum16);
}

// One pass over the text, and replaced output is not scanned again: "&amp;lt;" becomes "&lt;" and
// not "<". An "&" that starts no known entity is copied as it is.
std::string xml_unescape(const std::string &text) {
    static const std::pair<const char *, char> k_entities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        if (text[i] == '&') {
            for (const auto &[entity, c] : k_entities) {
                const size_t n = strlen(entity);
                if (text.compare(i, n, entity) == 0) {
                    out += c;
                    i += n;
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

// Only `m` is escaped; the listed path goes in unchanged. With `flat`, "docs/a.txt" counts as
// "a.txt", so files of the same name from different folders share one store path.
std::string plain_store_path(const std::string &m, const std::string &listed, bool flat) {
    std::string path = listed;
    if (flat) {
        const std::string cleaned = clean_fname(listed);
        const size_t slash = cleaned.rfind('/');
        path = slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
    }
    return clean_fname("/" + replace_items_for_xml(m) + "/" + path);
}

// "/m/a/b" gives "m" and "/a/b", the rest keeping its leading slash; "/m" gives an empty rest. `m`
// is unescaped here to undo what plain_store_path did, so it is the real folder name on disk.
bool split_plain_store_path(const std::string &plain, std::string &m, std::string &rest) {
    const std::string cleaned = clean_fname(plain);
    if (cleaned.size() < 2 || cleaned[0] != '/') return false;
    const size_t slash = cleaned.find('/', 1);
    m = xml_unescape(cleaned.substr(1, slash == std::string::npos ? std::string::npos : slash - 1));
    rest = slash == std::string::npos ? std::string() : cleaned.substr(slash);
    return !m.empty();
}

// Only the folder part is hashed, so "/m/docs/a" and "/m/docs/b" fall into the same bucket. The
// result lies in 0..998.
uint32_t bucket_number(const std::string &plain) {
    const size_t slash = plain.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : plain.substr(0, slash);
    return get_checksum1(folder.data(), static_cast<int32_t>(folder.size())) % k_bucket_modulus;
}

std::string bucket_folder(uint32_t bucket) {
    return std::string(k_bucket_prefix) + std::to_string(bucket);
}

// 16 bytes are 128 bits, which take 22 base64 characters without padding. A lookup frames the path
// again to find the file, so equal paths must give equal ciphertext.
std::string store_file_name(std::string_view framed) {
    char sum[k_sum_length];
    store_checksum2(framed.data(), framed.size(), sum);
    return rs_carvanebase64(sum, sizeof sum);
}

std::string StoreLocation::data_path() const {
    return join_path(join_path(store_dir, bucket), name);
}

std::string StoreLocation::side_path() const {
    return data_path() + k_side_suffix;
}

std::string StoreLocation::version_dir() const {
    return join_path(join_path(store_dir, user + k_version_tree_suffix), bucket);
}

// Slot 7 of the data file "X" ends in "X.pmvn007"; its side file ends in "X_.chk.pmvn007".
std::string StoreLocation::version_path(int slot) const {
    char n[8];
    snprintf(n, sizeof n, "%03d", slot);
    return join_path(version_dir(), name) + k_version_file_suffix + n;
}

std::string StoreLocation::side_version_path(int slot) const {
    char n[8];
    snprintf(n, sizeof n, "%03d", slot);
    return join_path(version_dir(), name) + k_side_suffix + k_version_file_suffix + n;
}

StoreLocation location_for_backup(const std::string &p, const std::string &plain, std::string_view framed,
                                  const std::string &user) {
    return make_location(clean_fname(p), plain, framed, user);
}

// For `p` "/data" and the plain path "/store/a" the store folder is "/data/store", the same one a
// backup names directly. The result of the split is not tested: without a first component `m`
// stays empty and `p` itself is used.
StoreLocation location_for_lookup(const std::string &p, const std::string &plain, std::string_view framed,
                                  const std::string &user) {
    std::string m, rest;
    split_plain_store_path(plain, m, rest);
    return make_location(clean_fname(p + "/" + m), plain, framed, user);
}

bool is_reserved_store_name(const std::string &name) {
    if (name == "LDBNEW" || name == "6D8E774E749") return true;
    if (name.find(k_version_tree_suffix) != std::string::npos) return true;
    // Tested apart because ".serverbackup" does not contain ".ver"; only this comparison ignores
    // case.
    return strcasecmp(name.c_str(), ".serverbackup") == 0;
}

bool is_side_file_name(const std::string &name) {
    const size_t n = strlen(k_side_suffix);
    return name.size() >= n && name.compare(name.size() - n, n, k_side_suffix) == 0;
}

// ---------------------------------------------------------------- versions

int lowest_free_slot(const SlotTest &exists) {
    // The used slots of the range are taken to be a run from its start.
    const int range = exists(k_version_slots) ? k_versions_kept : k_version_slots;
    int lo = 1, hi = range + 1;
    while (lo < hi) {
        const int mid = (lo + hi) / 2;
        if (exists(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo > k_version_slots ? 1 : lo;
}

int slot_to_drop(int f) {
    // The slot half a ring away: 12 drops 2, and 3 drops 13. Filling `f` after that leaves at most
    // ten slots in use.
    return f <= k_versions_kept ? f + k_versions_kept : f - k_versions_kept;
}

int version_count(const SlotTest &exists) {
    // Ten consecutive slots of the ring always include 10 or 20, so either one means the full
    // count. Below that the result is one more than the used slots: with 1..3 used it is 4.
    if (exists(k_versions_kept) || exists(k_version_slots)) return k_versions_kept;
    return lowest_free_slot(exists);
}

std::vector<int> version_walk(const SlotTest &exists) {
    const int f = lowest_free_slot(exists);
    std::vector<int> walk;
    // The ring has not wrapped and the run starts at slot 1, so the oldest version is simply the
    // first slot.
    if (f >= 2 && f <= 11 && !exists(k_version_slots)) {
        for (int s = 1; s < f; ++s)
            walk.push_back(s);
        return walk;
    }
    // In a full ring the oldest version lies ten places before the free slot. With 3 free, the
    // walk is 13..20, then 21 and 22 become 1 and 2. Slots in the walk may be unused, as when
    // there are no versions at all, so callers test each one.
    const int start = f <= k_versions_kept ? f + k_versions_kept : f - k_versions_kept;
    for (int i = 0; i < k_versions_kept; ++i) {
        const int s = start + i;
        walk.push_back(s > k_version_slots ? s % 10 : s);
    }
    return walk;
}

// The slot before the free one, going from 1 back to 20. An empty ring also gives 20, so the
// result still has to be tested for existence.
int newest_slot(const SlotTest &exists) {
    const int f = lowest_free_slot(exists);
    return f == 1 ? k_version_slots : f - 1;
}

bool split_version_request(const std::string &name, std::string &base, int &number) {
    const size_t at = name.rfind(k_version_request);
    if (at == std::string::npos) return false;
    const std::string digits = name.substr(at + strlen(k_version_request));
    // Nine digits at most keep std::stoi within an int, so it cannot throw. "a.txt_PMVER3" gives
    // "a.txt" and 3; the last marker counts if there are several.
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    base = name.substr(0, at);
    number = std::stoi(digits);
    return true;
}

} // namespace vomra
