// The elements of a management operation's reply, both ways: the decoders
// the client's handlers read with and the encoders vomrad answers with.
//
//   plain string     int n, then n bytes: text as it is
//   framed string    int n, then n bytes of a framed ciphertext (protect/
//                    pathcrypt.h) under the login pair
//   text line        one line of at most 5119 bytes: the text form of a framed
//                    ciphertext under the login pair, then a line feed
//   prefixed string  int n, then n bytes: "bd3be0d7" followed by a text form,
//                    or, without the prefix, plain text
//   coded chunk      int n, int compressed length, then n bytes of a coded
//                    chunk (protect/cipher.h) under the login pair; its plain
//                    text holds one report line per line feed
//   status           an int of 0 or below in place of a length: it ends a
//                    sequence of records (0 end of data, -1 a message follows,
//                    -2 not found or failed, -3 an error text follows)
//
// Integers are 4-byte little-endian (transfer/io.h). Every length the peer
// sends is checked against the element's bound before anything is allocated;
// a length beyond it means the reply is not one the client can follow, and
// the run ends with the stream error code (12) after naming the handler.
// Nothing here throws: decoders give an empty result for bytes that do not
// decode, and the handlers report that with their own texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protect/cipher.h"

namespace vomra {

// Longest text line of a reply (the line feed not counted).
inline constexpr size_t k_reply_line_text_max = 5119;
// Largest plain, framed or prefixed string a reply may carry.
inline constexpr int32_t k_reply_string_max = 655360;

// ---------------------------------------------------------------- decoding

// The text of a framed ciphertext; nothing when it does not decrypt.
std::optional<std::string> decode_framed_string(std::string_view bytes, const AesKey &key);
// The text of a text line (the text form of a framed ciphertext); nothing
// when it does not decrypt or holds no text.
std::optional<std::string> decode_text_line(std::string_view line, const AesKey &key);
// A prefixed string: decrypted from its ninth byte on when it starts with the
// prefix (nothing when that fails), else the bytes themselves.
std::optional<std::string> decode_prefixed_string(std::string_view bytes, const AesKey &key);
// The plain text of a coded chunk of at most `plain_max` bytes; nothing when
// it does not decode, with the decoder's negative result in `*code`.
std::optional<std::string> decode_reply_chunk(std::string_view cipher, int32_t compressed_len, int plain_max,
                                              const AesKey &key, int *code = nullptr);
// The lines of a plain text split at line feeds, empty lines left out.
std::vector<std::string_view> reply_lines(std::string_view text);

// Result lines ("HEAD]REST") of listings that carry times: the head holds
// seconds since 1970, in text form after a first character of its own.

// A time of a result head: the decimal number at the start of `field` (0 when
// there is none); a save time of more than 10 digits is in microseconds and
// is divided by 1000000.
int64_t result_head_time(std::string_view field, bool save_time = false);
// The 19-character date of `t` ("%Y/%m/%d %H:%M:%S", local time).
std::string date19(int64_t t);
// The text row of a result line: the date of the number between the first
// character and the first "]" written over 19 characters from the second
// character on (a shorter line ends with the date). Nothing when no "]"
// follows the first character.
std::optional<std::string> result_text_row(std::string_view line);

// ---------------------------------------------------------------- encoding

// int n + the bytes.
std::string plain_string_record(std::string_view text);
// int n + the framed ciphertext of `text` (at most k_reply_string_max bytes);
// nothing for an empty text or one too long.
std::optional<std::string> framed_string_record(std::string_view text, const AesKey &key);
// The text form of the framed ciphertext of `text` and a line feed; nothing
// for an empty text or one whose line would exceed k_reply_line_text_max.
std::optional<std::string> reply_text_line(std::string_view text, const AesKey &key);
// int n + "bd3be0d7" + the text form of `text`.
std::optional<std::string> prefixed_string_record(std::string_view text, const AesKey &key);
// int n, int compressed length + the coded chunk of `plain` (1 to 32768
// bytes, deflated); nothing when it cannot be coded.
std::optional<std::string> coded_chunk_record(std::string_view plain, const AesKey &key);

// Packs report lines into the plain texts of records: whole lines only, each
// text at most `capacity` bytes (a longer line goes alone, cut to fit).
class ChunkPacker {
  public:
    explicit ChunkPacker(size_t capacity = static_cast<size_t>(k_chunk_max)) : capacity_(capacity) {}
    // Adds a line (the line feed is added); returns the finished text when
    // this line did not fit into the current one.
    std::optional<std::string> add(std::string_view line);
    // The text still open (may be empty).
    std::string finish();

  private:
    size_t capacity_;
    std::string open_;
};

// ---------------------------------------------------------------- reading

// Reads the n bytes of an element whose int `n` was just read; `n` must lie
// in 1..max, otherwise the reply is malformed (see above).
std::string read_reply_bytes(int f, int32_t n, int32_t max, const char *handler);
// Reads a plain string: int n, then n bytes (1..k_reply_string_max); an n of
// 0 or below gives "". The text ends at a zero byte, as a C string would.
std::string read_plain_string(int f, const char *handler);
// Reads one text line (at most k_reply_line_text_max bytes).
std::string read_reply_line(int f);

// A coded chunk whose int n was just read: reads its compressed length and n
// bytes (n in 1..cipher_max, else malformed) and decodes them into `room`.
// The room's buffer is kept from one chunk to the next, so a listing of many
// chunks decodes each into the same memory. False when the chunk does not
// decode (the decoder's result in `room.code`).
struct ChunkRoom {
    std::string buffer;    // at least the largest plain size asked for so far
    std::string_view text; // the last chunk's plain text, in `buffer`
    int code = 0;          // the decoder's result when the last chunk did not decode
};
bool read_reply_chunk(int f, int32_t n, int32_t cipher_max, int plain_max, const char *handler,
                      ChunkRoom &room);

// "Decryption failed %s %d\n" with the handler's name and `line` on FERROR,
// then the run ends through the exit routine with code 0.
[[noreturn]] void reply_decryption_failed(const char *handler, int line);
// Names the handler and the length it cannot accept on FERROR and ends the
// run with the stream error code.
[[noreturn]] void reply_malformed(const char *handler, const char *what, int64_t value);

} // namespace vomra
