// Minisign signatures, checked with libsodium: the public key (a two-line key file, or that file
// as Base64 as the application configuration carries it), the four-line signature file, and the
// check of a file against both. Both signature forms are accepted: "Ed" (Ed25519 over the file's
// bytes) and "ED" (Ed25519 over the file's BLAKE2b-512 hash). The trusted comment is signed
// together with the signature (the global signature), so it cannot be changed either.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillon {

struct MinisignKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> public_key{};
};

// The key from the key file's text (comment line, then the key line) or from its Base64 form.
base::Result<MinisignKey> parse_minisign_key(std::string_view text);

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string key_id_hex(const std::array<std::uint8_t, 8>& id);

// Checks the file at path against the signature file's text. On success, the trusted comment
// (the text after "trusted comment: "). Every failure is an error that says why.
base::Result<std::string> verify_minisign_file(const MinisignKey& key, const std::string& path,
                                               std::string_view signature_text);
// The same for bytes held in memory.
base::Result<std::string> verify_minisign(const MinisignKey& key, std::string_view data, std::string_view signature_text);

// The value of the "version:" field of a trusted comment ("timestamp:... version:1.0.25"); empty
// when there is none.
std::string trusted_comment_version(std::string_view comment);

}  // namespace quillon
