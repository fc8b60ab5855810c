/*
 * Checks the digest, hex, random-byte, base64 and id helpers through their public calls. Digests
 * are held against fixed values, base64 against round trips and a list of bad texts, and ids
 * against their exact layout and order. Random output cannot be compared with a fixed value, so
 * those tests look at length, difference and shape.
 */
#include "crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "text.h"

namespace base {
namespace {

TEST(Crypto, DigestsMatchKnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex_lower(sha256("abc")), sha256_hex("abc"));
  EXPECT_EQ(sha256("abc")[0], 0xba);

  // One hasher serves two rounds: pieces of one, zero and two bytes must give the digest of the
  // whole "abc", with the empty piece changing nothing.
  Sha256 h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
  h.update("abc");  // starts over after finish
  EXPECT_EQ(h.finish(), sha256("abc"));
}

TEST(Crypto, HexLower) {
  EXPECT_EQ(hex_lower(""), "");
  // The explicit length 4 keeps the leading zero byte, at which a plain C string would end.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
}

TEST(Crypto, RandomBytes) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto none = random_bytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Filled whole across the source's 256-byte pieces: no piece left at zero.
  for (std::size_t n : {256u, 257u, 1000u}) {
    auto r = random_bytes(n);
    ASSERT_TRUE(r.ok()) << n;
    ASSERT_EQ(r->size(), n);
    for (std::size_t off = 0; off < n; off += 256) {
      const std::string piece = r->substr(off, 256);
      EXPECT_NE(piece, std::string(piece.size(), '\0')) << n << " at " << off;
    }
  }
}

TEST(Crypto, Base64RoundTripsEveryPaddingLength) {
  std::string data;
  // The data grows from 0 to 39 bytes, so every remainder modulo 3, and with it each padding
  // length, comes up many times.
  for (int i = 0; i < 40; ++i) {
    const std::string enc = base64_encode(data);
    // A started group of three bytes costs four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    EXPECT_EQ(enc.size(), (data.size() + 2) / 3 * 4);
    auto dec = base64_decode(enc);
    ASSERT_TRUE(dec.ok()) << enc << ": " << dec.error().text();
    EXPECT_EQ(*dec, data) << enc;
    data.push_back(static_cast<char>(i * 37 + 200));  // includes zero and high bytes
  }
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(*base64_decode("Zm9v\r\nYmFy"), "foobar");
  // Trailing zero bytes are real data, not padding.
  EXPECT_EQ(*base64_decode("AA=="), std::string(1, '\0'));
  EXPECT_EQ(*base64_decode("AAA="), std::string(2, '\0'));
}

TEST(Crypto, Base64RejectsBadInput) {
  // Covers wrong lengths, padding that is missing, too long or followed by more text, and
  // characters outside the alphabet, such as the "-" of URL-safe base64.
  for (const char* bad : {"Zg", "Zg=", "Zm9", "Z===", "Zg=a", "Zm9v=", "Zm9vYg===", "Zg==Zg==", "Zm 9v", "Zm9v!A==",
                          "Zm9-", "=Zm9", "===="}) {
    auto got = base64_decode(bad);
    EXPECT_FALSE(got.ok()) << bad;
    if (!got.ok()) {
      EXPECT_NE(got.error().text().find("illegal base64 data"), std::string::npos);
    }
  }
}

TEST(Crypto, NewIdShapeAndOrder) {
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 200; ++i) {
    auto id = new_id("room");
    ASSERT_TRUE(id.ok());
    // "room-" + 12 base-36 digits + "-" + 8 hex digits
    ASSERT_EQ(id->size(), 5u + 12 + 1 + 8) << *id;
    EXPECT_TRUE(has_prefix(*id, "room-")) << *id;
    EXPECT_EQ((*id)[17], '-') << *id;
    // The search starts after "room-", so finding the first other character at 5 + 12 = 17 proves
    // twelve base-36 digits before the dash.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz", 5), 17u) << *id;
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 18), std::string::npos) << *id;
    // Only prefix and time are compared, since the random tail has no order. In the first round
    // last is empty, which sorts before any id.
    EXPECT_GE(id->substr(0, 17), last.substr(0, 17));
    last = *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
  auto p = new_id("p");
  ASSERT_TRUE(p.ok());
  EXPECT_TRUE(has_prefix(*p, "p-"));
}

}  // namespace
}  // namespace base
