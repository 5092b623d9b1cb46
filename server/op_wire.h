// The server side of the element forms the management operations exchange
// after the argument acceptance (all integers little-endian, transfer/wire.h):
//
//   plain string   int n, then n bytes
//   framed string  int n, then n bytes of a framed ciphertext (login pair)
//   text line      the text form of a framed ciphertext, then a line feed
//   prefixed text  int n, then "bd3be0d7" and a text form (an error text)
//   coded chunk    int n, int compressed length, n bytes of a coded chunk
//   dedup record   int n, then n bytes of a long framed ciphertext
//
// A sequence of records ends with a status int (0, -1, -2 or -3) in place of
// a length. Every length the client sends is checked against the limit of
// its form before anything is read; a record that breaks one is a protocol
// violation that ends the session.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "protect/cipher.h"

namespace vomra::vomrad {

// Longest plain string a client may send.
inline constexpr int32_t k_plain_string_max = 8192;
// Longest text put into one coded chunk.
inline constexpr size_t k_chunk_text_max = 32768;
// Records (list entries) one request may carry at most.
inline constexpr size_t k_request_records_max = 1000000;
// Bytes one request's records may hold in total.
inline constexpr size_t k_request_bytes_max = 64u << 20;

class OpWire {
  public:
    // `violation` logs a protocol violation and ends the session.
    OpWire(int fd, const AesKey &enc, const AesKey &dec, std::function<void(const std::string &)> violation)
        : fd_(fd), enc_(enc), dec_(dec), violation_(std::move(violation)) {}

    int32_t get_int();
    int64_t get_longint();
    // n bytes of a plain string whose length int was read already.
    std::string get_plain(int32_t n, const char *what);
    // A framed string of n bytes (n read already), decrypted; nothing when
    // it does not decrypt.
    std::optional<std::string> get_framed(int32_t n, const char *what);
    // n bytes (n read already) of a record of at most `max` bytes.
    std::string get_raw(int32_t n, size_t max, const char *what);
    // The text of a dedup record's bytes; nothing when they do not unframe.
    std::optional<std::string> unframe_dedup(const std::string &bytes) const;
    // A coded chunk whose length int n was read already: its compressed
    // length and bytes, decoded; nothing when it does not decode.
    std::optional<std::string> get_chunk(int32_t n, const char *what);

    void put_int(int32_t v);
    void put_longint(int64_t v);
    void put_plain(const std::string &text);
    void put_framed(const std::string &text);
    void put_text_line(const std::string &text);
    void put_prefixed(const std::string &text);
    // `text` in coded chunks of at most k_chunk_text_max bytes each.
    void put_chunks(const std::string &text);
    // `text` in dedup records.
    void put_dedup(const std::string &text);

    // Counts the records and bytes of one request; a violation beyond the limits.
    void count_record(size_t bytes);

    [[noreturn]] void violation(const std::string &what);

  private:
    int fd_;
    const AesKey &enc_;
    const AesKey &dec_;
    std::function<void(const std::string &)> violation_;
    size_t records_ = 0, bytes_ = 0;
};

} // namespace vomra::vomrad
