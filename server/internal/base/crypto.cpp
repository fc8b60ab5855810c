#include "crypto.h"

#include <openssl/evp.h>
#include <sys/types.h>  // before sys/random.h, whose declarations use its types on macOS

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "text.h"

namespace base {

namespace {

// The digest of data under md, written to out (which must hold EVP_MD_size(md) bytes).
void digest(const EVP_MD* md, std::string_view data, unsigned char* out) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) {
    // Only an allocation failure inside libcrypto gets here; there is no sane way on.
    std::abort();
  }
}

}  // namespace

std::array<std::uint8_t, 32> sha256(std::string_view data) {
  std::array<std::uint8_t, 32> out{};
  digest(EVP_sha256(), data, out.data());
  return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string sha1_hex(std::string_view data) {
  std::array<std::uint8_t, 20> out{};
  digest(EVP_sha1(), data, out.data());
  return hex_lower(out);
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) std::abort();
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) std::abort();
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1 || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return out;
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

Result<std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  // The system's source itself, not the crypto library's generator over it: that one sets the
  // library up at its first use, milliseconds a start would pay before its hand-shake for its
  // token. getentropy fills at most 256 bytes a call.
  constexpr std::size_t kChunk = 256;
  for (std::size_t off = 0; off < n; off += kChunk) {
    const std::size_t len = std::min(kChunk, n - off);
    if (::getentropy(out.data() + off, len) != 0) {
      return errorf("crypto: secure random source failed: {}", std::strerror(errno));
    }
  }
  return out;
}

std::string base64_encode(std::string_view data) {
  std::string out;
  constexpr std::size_t kChunk = 3 * (1 << 20);  // EVP_EncodeBlock takes an int length
  out.reserve((data.size() + 2) / 3 * 4 + 1);
  for (std::size_t off = 0; off < data.size(); off += kChunk) {
    const std::size_t len = std::min(kChunk, data.size() - off);
    const std::size_t at = out.size();
    out.resize(at + (len + 2) / 3 * 4 + 1);
    const int wrote = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                      reinterpret_cast<const unsigned char*>(data.data() + off), static_cast<int>(len));
    out.resize(at + static_cast<std::size_t>(wrote));
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  // Check everything first: EVP_DecodeBlock is lenient about white space and reads "=" as
  // zero bits, so it can neither reject bad input nor tell the real length.
  std::string clean;
  clean.reserve(text.size());
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    const bool ok = c == '=' ? clean.size() % 4 >= 2 && pad < 2 : in_alphabet(c) && pad == 0;
    if (!ok) return errorf("illegal base64 data at input byte {}", i);
    if (c == '=') ++pad;
    clean.push_back(c);
  }
  // The text must end on a full quantum ("xy" needs "==", "xyz" needs "=").
  if (clean.size() % 4 != 0) {
    return errorf("illegal base64 data at input byte {}", text.size());
  }
  if (clean.empty()) return std::string();
  if (clean.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Error::make("base64: input too large");
  }
  std::string out(clean.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
  if (n < 0 || static_cast<std::size_t>(n) != out.size()) return Error::make("illegal base64 data");
  out.resize(out.size() - pad);
  return out;
}

Result<std::string> new_id(std::string_view prefix) {
  auto rnd = random_bytes(4);
  if (!rnd.ok()) return rnd.error();
  const auto nanos = static_cast<std::uint64_t>(unix_nanos_now());
  std::string id(prefix);
  id += '-';
  id += base36(nanos);
  id += '-';
  id += hex_lower(*rnd);
  return id;
}

}  // namespace base
