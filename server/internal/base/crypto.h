// Hashes, secure random bytes, hex and base64, and record ids (OpenSSL libcrypto).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "result.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace base {

std::array<std::uint8_t, 32> sha256(std::string_view data);
// Lower-case hex digests.
std::string sha256_hex(std::string_view data);
std::string sha1_hex(std::string_view data);

// A SHA-256 over data that arrives in pieces (files streamed from disk).
class Sha256 {
 public:
  // Aborts the process if libcrypto cannot make a digest context (out of memory).
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The digest of everything added; the hasher starts over afterwards.
  std::array<std::uint8_t, 32> finish();

 private:
  ::evp_md_ctx_st* ctx_;
};

// Lower-case hex of raw bytes.
std::string hex_lower(std::string_view bytes);
template <std::size_t N>
std::string hex_lower(const std::array<std::uint8_t, N>& bytes) {
  return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes.data()), N));
}

// n bytes from the system's secure random source.
Result<std::string> random_bytes(std::size_t n);

// Standard base64 (RFC 4648 alphabet "+/", "=" padding).
std::string base64_encode(std::string_view data);
// Decodes padded standard base64; CR and LF are skipped. Any other character outside the
// alphabet, a missing or misplaced "=", or a length that is not a multiple of 4 is an error.
Result<std::string> base64_decode(std::string_view text);

// A new record id: prefix, "-", the Unix time in nanoseconds in base 36, "-", 8 lower-case hex
// characters from 4 secure random bytes, e.g. "p-lq3h2kx0t8w1-3fa2b0c1". For present-day times
// the time part has 12 digits, so ids with one prefix sort as texts in the order they were made
// (as long as the clock does not step back).
Result<std::string> new_id(std::string_view prefix);

}  // namespace base
