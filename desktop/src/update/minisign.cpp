/*
 * Reads minisign public keys and signature files and checks data against them with Ed25519. Both
 * verify functions first call checked_signature, which starts libsodium, parses the signature text
 * and compares key ids before any package byte is read. They then settle what was signed, the raw
 * bytes or their 64-byte BLAKE2b hash, and pass it to finish. There the signature over that
 * message is checked first and the one over the trusted comment second, and the comment is
 * returned only when both hold. The parsers work on views into the given text, so that text must
 * outlive them.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <QFile>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"

namespace quillon {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

bool sodium_ready() {
  // sodium_init gives 0 the first time, 1 when it was already done and -1 on failure. The static
  // makes it run once, even with several threads.
  static const bool ok = ::sodium_init() >= 0;
  return ok;
}

// The views point into text. Empty lines at the end are dropped but inner ones stay, so
// "a\n\nb\n\n" gives "a", "" and "b", and a stray blank line inside a file still breaks the line
// count.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline nl is npos, and substr then takes the whole rest.
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parsed fields prove nothing by themselves; trusted_comment may be relied on only after
// finish has accepted it.
struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> sig{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_sig{};
};

base::Result<Signature> parse_signature(std::string_view text) {
  const auto lines = lines_of(text);
  if (lines.size() != 4) return base::Error::make("the signature is not four lines");
  if (!lines[0].starts_with(kUntrustedPrefix)) return base::Error::make("the signature's first line is not a comment");
  auto sig = base::base64_decode(trim(lines[1]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The copies below
  // rely on this length.
  if (!sig || sig->size() != 74) return base::Error::make("the signature line is malformed");
  Signature s;
  if (sig->compare(0, 2, "ED") == 0) {
    s.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") != 0) {
    return base::Error::make("the signature's algorithm is unknown");
  }
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.sig.data(), sig->data() + 10, 64);
  if (!lines[2].starts_with(kTrustedPrefix)) return base::Error::make("the trusted comment is missing");
  // Not trimmed, because the global signature covers the comment's exact bytes; a dropped space
  // would make it fail.
  s.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  auto global = base::base64_decode(trim(lines[3]));
  if (!global || global->size() != 64) return base::Error::make("the global signature is malformed");
  std::memcpy(s.global_sig.data(), global->data(), 64);
  return s;
}

// The rest of the check once the signed message (the data, or its hash) is known.
base::Result<std::string> finish(const MinisignKey& key, const Signature& s, const unsigned char* message,
                                 std::size_t size) {
  // libsodium returns 0 for a valid signature, so every other value is a refusal.
  if (::crypto_sign_verify_detached(s.sig.data(), message, size, key.public_key.data()) != 0) {
    return base::Error::make("the signature does not match the file");
  }
  // The global signature covers the 64 raw signature bytes followed by the comment, without the
  // prefix; a 20-byte comment gives an 84-byte message. This ties the comment to this one
  // signature, so it cannot be moved to another.
  std::string global(reinterpret_cast<const char*>(s.sig.data()), s.sig.size());
  global += s.trusted_comment;
  if (::crypto_sign_verify_detached(s.global_sig.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.public_key.data()) != 0) {
    return base::Error::make("the trusted comment's signature does not verify");
  }
  return s.trusted_comment;
}

base::Result<Signature> checked_signature(const MinisignKey& key, std::string_view signature_text) {
  if (!sodium_ready()) return base::Error::make("libsodium cannot start");
  auto s = parse_signature(signature_text);
  if (!s) return s.error();
  // The id is public and proves nothing; comparing it gives a clear message when another key was
  // used. The proof is left to finish.
  if (s->key_id != key.key_id) {
    return base::errorf("the signature's key id {} is not the trusted key's {}", key_id_hex(s->key_id),
                        key_id_hex(key.key_id));
  }
  return s;
}

}  // namespace

std::string key_id_hex(const std::array<std::uint8_t, 8>& id) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // For example the stored bytes 26 0A F6 4D 7F 0C 81 0E give "0E810C7F4DF60A26".
  for (int i = 7; i >= 0; --i) {  // stored little-endian, printed as a number
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

base::Result<MinisignKey> parse_minisign_key(std::string_view text) {
  text = trim(text);
  std::string decoded;
  if (!text.starts_with(kUntrustedPrefix)) {
    auto d = base::base64_decode(text);
    if (!d) return base::Error::make("the public key is neither a key file nor its Base64 form");
    decoded = std::move(*d);
    // text now points into decoded, which is why decoded is declared outside this block: the lines
    // below are views into it.
    text = decoded;
  }
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrustedPrefix)) {
    return base::Error::make("the public key file is not a comment line and a key line");
  }
  auto raw = base::base64_decode(trim(lines[1]));
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. A key says "Ed" for
  // both signature forms; only signatures use "ED".
  if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) {
    return base::Error::make("the public key line is malformed");
  }
  MinisignKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.public_key.data(), raw->data() + 10, 32);
  return key;
}

base::Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_text) {
  auto s = checked_signature(key, signature_text);
  if (!s) return s.error();
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (!s->prehashed) return finish(key, *s, bytes, data.size());
  // The length is part of the BLAKE2b computation, so a shorter hash would not be a prefix of this
  // one and the signature would not match.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  ::crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
  return finish(key, *s, hash.data(), hash.size());
}

base::Result<std::string> verify_minisign_file(const MinisignKey& key, const std::string& path,
                                               std::string_view signature_text) {
  auto s = checked_signature(key, signature_text);
  if (!s) return s.error();
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) return base::errorf("open the package: {}", file.errorString().toStdString());
  if (!s->prehashed) {
    // The legacy form signs the whole file at once.
    const qint64 size = file.size();
    // An empty file cannot be mapped, so the empty message is passed directly.
    if (size == 0) return finish(key, *s, reinterpret_cast<const unsigned char*>(""), 0);
    uchar* map = file.map(0, size);
    if (!map) return base::errorf("map the package: {}", file.errorString().toStdString());
    // finish has to run while the file is mapped. Its result owns its string, so it stays valid
    // after unmap.
    auto r = finish(key, *s, map, static_cast<std::size_t>(size));
    file.unmap(map);
    return r;
  }
  crypto_generichash_state st;
  ::crypto_generichash_init(&st, nullptr, 0, crypto_generichash_BYTES_MAX);
  // The hash is built from pieces of 1 MiB, so memory use does not grow with the package.
  std::vector<char> buf(1 << 20);
  for (;;) {
    const qint64 n = file.read(buf.data(), static_cast<qint64>(buf.size()));
    // A read error must not be taken for the end of the file, or the hash would cover only a part
    // of it.
    if (n < 0) return base::errorf("read the package: {}", file.errorString().toStdString());
    if (n == 0) break;
    ::crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(buf.data()), static_cast<std::size_t>(n));
  }
  // The size must equal the one given to init above.
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  ::crypto_generichash_final(&st, hash.data(), hash.size());
  return finish(key, *s, hash.data(), hash.size());
}

std::string trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  std::size_t at = 0;
  while ((at = comment.find(kField, at)) != std::string_view::npos) {
    // The field counts only at the start or after a space or tab. In "xversion:2.0.0
    // version:1.2.3" the hit at 1 follows an 'x' and is passed over; the one at 15 gives "1.2.3".
    if (at == 0 || comment[at - 1] == ' ' || comment[at - 1] == '\t') {
      std::string_view v = comment.substr(at + kField.size());
      return std::string(v.substr(0, v.find_first_of(" \t")));
    }
    // Moves past the rejected hit; otherwise find would return it again without end.
    at += kField.size();
  }
  return "";
}

}  // namespace quillon
